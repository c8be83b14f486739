// SipHash (Aumasson and Bernstein), the keyed hash that CPython computes over a str's bytes:
// SipHash-1-3 from 3.11 on, SipHash-2-4 before. The decoder computes a fresh key's hash itself, the
// same value as the interpreter's, without the interpreter's calls around it. Little-endian
// machines only (the byte order of the message words). Free of Python.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnix::siphash {

namespace detail {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  [[gnu::always_inline]] void round() {
    v0 += v1;
    v1 = rotl(v1, 13) ^ v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = rotl(v1, 17) ^ v2;
    v2 = rotl(v2, 32);
  }
  template <int kRounds>
  [[gnu::always_inline]] void absorb(std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < kRounds; ++i) round();
    v0 ^= m;
  }
};

}  // namespace detail

// SipHash-c-d of the n bytes at `data` under the key (k0, k1): c rounds per 8-byte word, d to
// finish.
template <int kWordRounds, int kFinalRounds>
std::uint64_t hash(std::uint64_t k0, std::uint64_t k1, const std::uint8_t* data, std::size_t n) {
  detail::State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                  k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  const std::uint8_t* const end = data + (n & ~std::size_t{7});
  for (; data != end; data += 8) {
    std::uint64_t m;
    std::memcpy(&m, data, 8);
    s.absorb<kWordRounds>(m);
  }
  // The last word: the r bytes left over, and the length's low byte on top. They are read in
  // whole words that end at the text's end, overlapping (the same bytes in the same places) where
  // r is not a word's size, and never past the text.
  const std::size_t r = n & 7;
  std::uint64_t last = 0;
  if (n >= 8) {
    if (r != 0) {
      std::memcpy(&last, data + r - 8, 8);
      last >>= 64 - 8 * r;
    }
  } else if (r >= 4) {
    std::uint32_t low, high;
    std::memcpy(&low, data, 4);
    std::memcpy(&high, data + r - 4, 4);
    last = low | (std::uint64_t{high} << (8 * (r - 4)));
  } else if (r >= 2) {
    std::uint16_t low, high;
    std::memcpy(&low, data, 2);
    std::memcpy(&high, data + r - 2, 2);
    last = low | (std::uint64_t{high} << (8 * (r - 2)));
  } else if (r == 1) {
    last = data[0];
  }
  s.absorb<kWordRounds>(last | (static_cast<std::uint64_t>(n) << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < kFinalRounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tarnix::siphash
