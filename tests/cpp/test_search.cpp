#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "simd/search.h"

namespace {

using tarnix::simd::ascii_blocks_end;
using tarnix::simd::contains_pointer;

// The plain definition: blocks of 16 are passed while every byte in them is below 0x80.
std::size_t ascii_blocks_end_reference(const std::vector<std::uint8_t>& v, std::size_t i) {
  while (v.size() - i >= 16 &&
         std::all_of(v.begin() + i, v.begin() + i + 16, [](std::uint8_t b) { return b < 0x80; }))
    i += 16;
  return i;
}

TEST(AsciiBlocksEnd, HighByteAtEveryPositionFromEveryStart) {
  for (std::size_t length = 0; length <= 70; ++length) {
    for (std::size_t high = 0; high <= length; ++high) {  // high == length: none
      std::vector<std::uint8_t> v(length, 0x7F);
      if (high < length) v[high] = 0x80;
      for (std::size_t start = 0; start <= length; ++start)
        ASSERT_EQ(ascii_blocks_end(v.data(), start, length), ascii_blocks_end_reference(v, start))
            << "length " << length << " high " << high << " start " << start;
    }
  }
}

TEST(ContainsPointer, AgreesWithFindForEveryPlaceAndNearMisses) {
  std::mt19937_64 rng(7);
  for (std::size_t n = 0; n <= 40; ++n) {
    std::vector<std::uintptr_t> bits(n);
    for (auto& b : bits) b = rng() & ~std::uintptr_t{7};
    // Entries that share the needle's low or high half: the vector test compares 32-bit halves.
    const std::uintptr_t needle = 0x00007f1234567890u;
    for (std::size_t i = 0; i < n; i += 3)
      bits[i] = (bits[i] & ~std::uintptr_t{0xFFFFFFFF}) | 0x34567890u;
    for (std::size_t i = 1; i < n; i += 3) bits[i] = 0x00007f1200000000u | (bits[i] & 0xFFFFFFF0u);
    std::vector<const void*> entries(n);
    for (std::size_t i = 0; i < n; ++i) entries[i] = reinterpret_cast<const void*>(bits[i]);
    const auto* p = reinterpret_cast<const void*>(needle);
    ASSERT_EQ(contains_pointer(entries.data(), n, p),
              std::find(entries.begin(), entries.end(), p) != entries.end())
        << "n " << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::vector<const void*> with = entries;
      with[at] = p;
      ASSERT_TRUE(contains_pointer(with.data(), n, p)) << "n " << n << " at " << at;
      // Only the first `at` entries are searched when the count stops before it.
      ASSERT_EQ(contains_pointer(with.data(), at, p),
                std::find(with.begin(), with.begin() + at, p) != with.begin() + at);
    }
  }
}

}  // namespace
