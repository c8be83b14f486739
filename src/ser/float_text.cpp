// JSON text of a finite double: shortest round-trip digits laid out in plain notation for decimal
// exponents -5..15 and in exponent notation otherwise (1e+16, 1.5e-7).
//
// The digits are made all at once with SSE2 and laid out with a few overlapping stores, so the
// text never needs more than kFloatTextCapacity bytes even though some stores run past its end.
#include "ser/float_text.h"

#include <emmintrin.h>

#include <bit>
#include <cstring>

#include "ser/float_digits.h"
#include "ser/int_text.h"

namespace tarnix::ser {
namespace {

constexpr char DIGIT_PAIRS[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr std::uint64_t kTenPow16 = 10'000'000'000'000'000u;
constexpr std::uint64_t kTenPow8 = 100'000'000u;

inline std::uint64_t mul_high(std::uint64_t a, std::uint64_t b) {
  __extension__ typedef unsigned __int128 u128;
  return static_cast<std::uint64_t>((static_cast<u128>(a) * b) >> 64);
}

inline void store16(char* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

}  // namespace

std::size_t format_float(std::uint64_t bits, char* out) {
  out[0] = '-';
  char* const p = out + (bits >> 63);
  if ((bits << 1) == 0) {
    std::memcpy(p, "0.0", 4);
    return static_cast<std::size_t>(p - out) + 3;
  }

  const Decimal dec = shortest_digits(bits);
  const std::uint64_t d = dec.digits;
  const int z = d >= kTenPow16 ? 1 : 0;     // 17 digits: one leading digit ahead of the vector
  const int exp10 = dec.exponent + 15 + z;  // of the first significant digit

  // d = top * 10^16 + mid8 * 10^8 + lo8. 0xABCC77118461CEFD = ceil(2^90 / 10^8), exact for
  // d < 2^64 with the total shift of 90; 0x55E63B89 = ceil(2^57 / 10^8), exact below 10^9.
  const std::uint64_t q8 = mul_high(d, 0xABCC77118461CEFDu) >> 26;
  const std::uint64_t lo8 = d - q8 * kTenPow8;
  const std::uint64_t top = (q8 * 0x55E63B89u) >> 57;
  const std::uint64_t mid8 = q8 - top * kTenPow8;
  const __m128i values = digit_values16(mid8, lo8);
  const unsigned zero_mask =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(values, _mm_setzero_si128())));
  // Significant digits: up to the last nonzero one. An empty mask means d = top * 10^16.
  const int n = std::bit_width(~zero_mask & 0xFFFFu) + z;
  const __m128i digits = _mm_add_epi8(values, _mm_set1_epi8('0'));
  const char top_char = static_cast<char>('0' + top);

  if (exp10 >= 0 && exp10 <= 15) {
    // The digits go one byte right of their final place; the first exp10 + 1 move back left and
    // the point takes the freed byte. Done in a register: bytes before the split come from the
    // digits, the byte at it is the point, those after from the digits shifted right by one.
    p[0] = top_char;
    store16(p + z + 1, digits);
    const int split = exp10 + 1 - z;  // position of the point within the vector, 0..16
    const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i split_v = _mm_set1_epi8(static_cast<char>(split));
    const __m128i before = _mm_cmpgt_epi8(split_v, lane);
    const __m128i at = _mm_cmpeq_epi8(split_v, lane);
    const __m128i shifted = _mm_slli_si128(digits, 1);
    const __m128i text = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(before, digits), _mm_and_si128(at, _mm_set1_epi8('.'))),
        _mm_andnot_si128(_mm_or_si128(before, at), shifted));
    store16(p + z, text);
    if (n <= exp10 + 1) {
      // An integer: the digits up to the point are already its digits and zeros.
      std::memcpy(p + exp10 + 1, ".0", 2);
      return static_cast<std::size_t>(p - out + exp10 + 3);
    }
    return static_cast<std::size_t>(p - out + n + 1);
  }

  if (exp10 < 0 && exp10 >= -5) {
    // 0., then -exp10 - 1 zeros, then the digits.
    std::memcpy(p, "0.000000", 8);
    char* const first = p + 1 - exp10;
    first[0] = top_char;
    store16(first + z, digits);
    return static_cast<std::size_t>(p - out + 1 - exp10 + n);
  }

  // Exponent notation: d1, then the point and the other digits when there are any.
  const char lead = z ? top_char : static_cast<char>(_mm_cvtsi128_si32(digits));
  p[1] = top_char;
  store16(p + 1 + z, digits);
  p[0] = lead;
  p[1] = '.';
  char* const tail = p + (n >= 2 ? n + 1 : 1);
  const unsigned a = static_cast<unsigned>(exp10 < 0 ? -exp10 : exp10);  // 6..324
  // a * 5243 >> 19 = a / 100 for a < 4096.
  const unsigned hundreds = (a * 5243u) >> 19;
  const char* pair = DIGIT_PAIRS + 2 * (a - 100 * hundreds);
  const int width = 1 + (a >= 10 ? 1 : 0) + (a >= 100 ? 1 : 0);
  // "e", sign, then the exponent digits without leading zeros, as one little-endian store.
  std::uint64_t word = static_cast<std::uint64_t>('0' + hundreds) |
                       static_cast<std::uint64_t>(static_cast<unsigned char>(pair[0])) << 8 |
                       static_cast<std::uint64_t>(static_cast<unsigned char>(pair[1])) << 16;
  word >>= 8 * (3 - width);
  word = word << 16 | static_cast<std::uint64_t>(exp10 < 0 ? '-' : '+') << 8 | 'e';
  std::memcpy(tail, &word, 8);
  return static_cast<std::size_t>(tail - out + 2 + width);
}

}  // namespace tarnix::ser
