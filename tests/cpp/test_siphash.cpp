/*
 * Compares the two SipHash variants, hash<2, 4> and hash<1, 3>, with fixed 64-bit results. The
 * tables hold a length and a result per row, and counting() rebuilds the message from the length.
 * A separate example passes two different key words, so it also depends on the order in which they
 * are given.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/siphash.h"

namespace {

struct Vector {
  std::size_t length;  // the message is the bytes 0, 1, .., length - 1
  std::uint64_t expected;
};

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
  return m;
}

// CPython's hash of the same bytes with the all-zero key (gen_siphash_vectors.py): every length
// of the last word, in the first word and after whole ones.
constexpr Vector kSip24[] = {
    {1, 0x8b5a0baa49fbc58dULL},  {2, 0x62c3506f27376c25ULL},  {3, 0x680fa79f0e7fdfe9ULL},
    {4, 0xef7bdf3ee24abec8ULL},  {5, 0x68f1ce874c39785bULL},  {6, 0x1f01e817d7d793afULL},
    {7, 0xb3d67eaf2c11480bULL},  {8, 0xc72b1c24fc2f7938ULL},  {9, 0x610e7ab6ada60b22ULL},
    {10, 0x789ad31dad123412ULL}, {11, 0xca6dc49af65ed779ULL}, {12, 0x1176313427ceaaf0ULL},
    {13, 0x3c6f1970dd62f235ULL}, {14, 0xda6a048115121cabULL}, {15, 0xd0567cd44e891363ULL},
    {16, 0xc902632ed88f897fULL}, {17, 0xe05a24800edfeef2ULL}, {20, 0x4d4bdbca29b296e5ULL},
    {31, 0xa4523dbd26447cd9ULL}, {32, 0xab631e00063006f5ULL}, {63, 0x8825b5ec8cfb55c6ULL},
};
// The lengths are those of kSip24, so a row that fails in just one table points at the round
// counts rather than at how the message is read.
constexpr Vector kSip13[] = {
    {1, 0x68a914128e01e473ULL},  {2, 0x010bac45c41e3669ULL},  {3, 0x4d4c9a4a8ef6e0adULL},
    {4, 0x7cc43f98813e4dbdULL},  {5, 0x5abe2169dff36275ULL},  {6, 0xe3c25f87624f1cdbULL},
    {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},  {9, 0x75927f9d95124362ULL},
    {10, 0xaf9f77a65ab51a1dULL}, {11, 0xfe64ce8b6617fcffULL}, {12, 0xa6baf4fb0f9fe1c2ULL},
    {13, 0xa0cf3211850f8e0dULL}, {14, 0x7f86049379fbfe67ULL}, {15, 0xf30eb725bb91c9eaULL},
    {16, 0x8972188433a5c5b7ULL}, {17, 0x4883c49a2c009c1dULL}, {20, 0x639e355ae68c0100ULL},
    {31, 0x169739443111d49bULL}, {32, 0x31ef8061c910629bULL}, {63, 0x385d3e39e5f37359ULL},
};

TEST(SipHash, MatchesTheInterpretersHashOfBytes) {
  // SipHash reads 8-byte words: length 7 leaves seven bytes for the last word, length 8 leaves
  // none after a whole one.
  for (const Vector& v : kSip24) {
    const auto m = counting(v.length);
    // The extra parentheses keep the comma in hash<2, 4> from splitting the macro's arguments.
    EXPECT_EQ((tarnix::siphash::hash<2, 4>(0, 0, m.data(), m.size())), v.expected) << v.length;
  }
  for (const Vector& v : kSip13) {
    const auto m = counting(v.length);
    EXPECT_EQ((tarnix::siphash::hash<1, 3>(0, 0, m.data(), m.size())), v.expected) << v.length;
  }
}

TEST(SipHash, MatchesThePublishedExample) {
  // The reference example: key 00..0f, message 00..0e.
  const auto m = counting(15);
  // Each key word is little-endian: key bytes 00 to 07 become 0x0706050403020100.
  EXPECT_EQ((tarnix::siphash::hash<2, 4>(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, m.data(),
                                         m.size())),
            0xa129ca6149be45e5ULL);
}

}  // namespace
