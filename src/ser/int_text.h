// The decimal text of an unsigned 64-bit integer. Free of Python.h.
//
// Digits are made eight at a time in one 64-bit register, or sixteen at a time in an SSE2
// register (splits by 10^4, 10^2 and 10 done on all lanes at once by multiplication), so no loop
// runs per digit and the digit count falls out of a bit scan instead of a table of powers of ten.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnix::ser {

// At most 20 digits; the whole 8-byte stores of the writer need the rest of the area.
inline constexpr std::size_t kIntTextCapacity = 24;

// The 16 decimal digits of hi8 * 10^8 + lo8 (each below 10^8) as byte values 0..9, most
// significant first. Shared with the float writer.
inline __m128i digit_values16(std::uint64_t hi8, std::uint64_t lo8) {
  // 109951163 = ceil(2^40 / 10^4): exact quotient for dividends below 10^8 (error < 2^-13).
  const __m128i div1e4 = _mm_set1_epi64x(109951163);
  // 2^32 - 10000: adding quotient * this leaves the remainder low and the quotient high.
  const __m128i neg1e4 = _mm_set1_epi64x(0x100000000LL - 10000);
  // 5243 = ceil(2^19 / 100): with the high half of mulhi and 3 more bits, exact below 10^4.
  const __m128i div100 = _mm_set1_epi32(5243);
  const __m128i hundred = _mm_set1_epi32(100);
  // 6554 = ceil(2^16 / 10): exact tens digit below 100.
  const __m128i div10 = _mm_set1_epi16(6554);
  // z * 256 - (z / 10) * (10 * 256 - 1) = units * 256 + tens: the tens digit lands first in memory.
  const __m128i pair_mul = _mm_set1_epi16(2559);

  const __m128i x = _mm_set_epi64x(static_cast<long long>(lo8), static_cast<long long>(hi8));
  const __m128i q4 = _mm_srli_epi64(_mm_mul_epu32(x, div1e4), 40);
  __m128i y = _mm_add_epi64(x, _mm_mul_epu32(q4, neg1e4));  // 32-bit lanes: r, q, r, q
  y = _mm_shuffle_epi32(y, _MM_SHUFFLE(2, 3, 0, 1));        // q, r, q, r: leading group first
  const __m128i q2 = _mm_srli_epi16(_mm_mulhi_epu16(y, div100), 3);
  const __m128i r2 = _mm_sub_epi16(y, _mm_mullo_epi16(q2, hundred));
  const __m128i z = _mm_or_si128(q2, _mm_slli_epi32(r2, 16));  // 16-bit lanes, leading first
  const __m128i tens = _mm_mulhi_epu16(z, div10);
  return _mm_sub_epi16(_mm_slli_epi16(z, 8), _mm_mullo_epi16(tens, pair_mul));
}

namespace detail {

// The eight decimal digits of n < 10^8 as byte values 0 to 9, the most significant in the lowest
// byte (first in memory).
inline std::uint64_t eight_digits(std::uint32_t n) {
  const std::uint64_t high = (static_cast<std::uint64_t>(n) * 109951163) >> 40;  // n / 10^4
  const std::uint64_t low = n - high * 10000;
  // Two 32-bit lanes, each below 10^4: split by 100 into two 16-bit lanes each.
  const std::uint64_t x = high | (low << 32);
  const std::uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007FULL;
  const std::uint64_t pairs = hundreds | ((x - hundreds * 100) << 16);
  // Four 16-bit lanes, each below 100: split by 10 into two bytes each.
  const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000FULL;
  return tens | ((pairs - tens * 10) << 8);
}

inline void store8(char* out, std::uint64_t v) { std::memcpy(out, &v, 8); }

constexpr std::uint64_t kAsciiZeros = 0x3030303030303030ULL;

// Writes n < 10^8 without leading zeros (the single digit 0 for zero); returns the count.
inline std::size_t leading_chunk(char* out, std::uint32_t n) {
  const std::uint64_t d = eight_digits(n);
  // The lowest nonzero byte is the first significant digit; the marker on the last byte keeps
  // one digit for zero.
  const unsigned skip = static_cast<unsigned>(__builtin_ctzll(d | (1ULL << 56))) >> 3;
  store8(out, (d + kAsciiZeros) >> (8 * skip));
  return 8 - skip;
}

}  // namespace detail

// Writes the decimal digits of n (no leading zeros; 0 for zero) to `out`, which has
// kIntTextCapacity bytes, and returns their count. The bytes after the digits are overwritten.
inline std::size_t format_u64(std::uint64_t n, char* out) {
  if (n < 100000000) return detail::leading_chunk(out, static_cast<std::uint32_t>(n));
  if (n < 10000000000000000ULL) {
    // 9 to 16 digits: all 16 at once, less the 0 to 7 leading zeros, as two 8-byte stores.
    const std::uint64_t high = n / 100000000;
    const __m128i digits =
        _mm_add_epi8(digit_values16(high, n - high * 100000000), _mm_set1_epi8('0'));
    const unsigned zeros = _mm_movemask_epi8(_mm_cmpeq_epi8(digits, _mm_set1_epi8('0')));
    const unsigned skip = static_cast<unsigned>(__builtin_ctz(~zeros));  // below 8
    const auto first = static_cast<std::uint64_t>(_mm_cvtsi128_si64(digits));
    const auto second =
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(digits, digits)));
    // (second << 1) << (63 - 8 * skip) is second << (64 - 8 * skip), also for skip 0.
    detail::store8(out, (first >> (8 * skip)) | ((second << 1) << (63 - 8 * skip)));
    detail::store8(out + 8, second >> (8 * skip));
    return 16 - skip;
  }
  const std::uint64_t top = n / 10000000000000000ULL;  // at most 1844
  const std::uint64_t rest = n - top * 10000000000000000ULL;
  const std::size_t length = detail::leading_chunk(out, static_cast<std::uint32_t>(top));
  const std::uint64_t high = rest / 100000000;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + length),
                   _mm_add_epi8(digit_values16(high, rest - high * 100000000), _mm_set1_epi8('0')));
  return length + 16;
}

}  // namespace tarnix::ser
