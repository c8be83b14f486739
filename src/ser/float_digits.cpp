// Shortest round-trip digits of a double.
//
// The value x = c * 2^q is scaled by 10^-k, with k = floor(q log10 2), so that x * 10^-k has 16 or
// 17 digits. The fast route computes that product once with a 128-bit table entry and decides
// from its integer and fraction parts; whenever that decision is too close to call with the
// truncated table it hands over to the Schubfach method, which works with round-to-odd products
// of the interval bounds and is exact. Powers of two (asymmetric interval) and subnormals (fewer
// significant bits) always take the exact method.
#include "ser/float_digits.h"

#include "base/wide.h"
#include "ser/pow10_table.h"

namespace tarnix::ser {
namespace {

constexpr std::uint64_t kFractionMask = (std::uint64_t{1} << 52) - 1;
constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << 52;

// floor(q * log10 2) for q = e - 1075 and every e in 1..2046: 315653 = floor(2^20 * log10 2),
// 339326975 = 1075 * 315653. The product stays below 2^31 for e < 2048.
inline int k_regular(int e) { return (e * 315653 - 339326975) >> 20; }

// floor(log10(3/4 * 2^q)): 131072 = 2^17 is one eighth in this 20-bit fixed point, standing for
// log10(4/3) = 0.1249...; tools/gen_pow10.py checks the result for every e in 1..2046.
inline int k_irregular(int e) { return (e * 315653 - 339326975 - 131072) >> 20; }

// q + floor(log2 10^-k) + 1 for e >= 1: 3976597 / 2^16 is close enough to 64 - log2 10 that over
// the table's range of k the shifted product is floor(-k log2 10) plus a multiple of 64, which
// the final reduction drops; 14 is -1074 mod 64. tools/gen_pow10.py checks it for every e.
inline int h_shift(int k, int e) {
  const std::uint32_t p = static_cast<std::uint32_t>(k) * 3976597u;
  return static_cast<int>(((p >> 16) + static_cast<std::uint32_t>(e) + 14u) & 63u);
}

inline const std::uint64_t* pow10_entry(int k) { return POW10_SIGNIFICANDS[292 - k]; }

// floor(g * y / 2^128) with g = (g1, g0p), rounded to odd: the lowest bit is set when the dropped
// part is not (close to) zero. g0p is the table's low word plus one, so g overestimates the scaled
// 10^-k; a dropped part of at most 1 (in units of 2^-64) is that overestimate, not a fraction.
inline std::uint64_t round_to_odd(std::uint64_t g1, std::uint64_t g0p, std::uint64_t y) {
  const u128 hi = static_cast<u128>(g1) * y;
  const std::uint64_t x1 = mul_high(g0p, y);
  const std::uint64_t z = static_cast<std::uint64_t>(hi) + x1;
  const std::uint64_t y1 = static_cast<std::uint64_t>(hi >> 64) + (z < x1 ? 1 : 0);
  return y1 | (z > 1 ? 1 : 0);
}

// Schubfach: the bounds of the rounding interval and the value itself, scaled by 4 * 10^-k.
// delta is 2 for the regular interval and 1 below a power of two, whose lower neighbour is only
// half as far away. The interval spans fewer than 40 units (10 digits' worth), so it holds at
// most one multiple of 10 digits: if it does, that one is the shortest.
Decimal exact_digits(std::uint64_t c, int k, int h, std::uint64_t delta) {
  const std::uint64_t* g = pow10_entry(k);
  const std::uint64_t g1 = g[0];
  const std::uint64_t g0p = g[1] + 1;  // never carries: no low word is 2^64 - 1
  const std::uint64_t out = c & 1;     // an odd significand excludes the interval's ends
  const std::uint64_t cb = c << 2;
  const std::uint64_t lower = round_to_odd(g1, g0p, (cb - delta) << h) + out;
  const std::uint64_t upper = round_to_odd(g1, g0p, (cb + 2) << h) - out;

  // floor(upper / 40): 0xCCCCCCCCCCCCCCCD = ceil(2^66 / 5), exact for every 64-bit dividend.
  const std::uint64_t sp = mul_high(upper, 0xCCCCCCCCCCCCCCCDu) >> 5;
  if (40 * sp >= lower) return {10 * sp, k};

  const std::uint64_t vb = round_to_odd(g1, g0p, cb << h);
  const std::uint64_t s = vb >> 2;
  std::uint64_t d;
  if (4 * s < lower) {
    d = s + 1;  // s lies below the interval, so s + 1 (which the width guarantees) is it
  } else if (vb < 4 * s + 2) {
    d = s;
  } else if (vb > 4 * s + 2) {
    d = s + 1;
  } else {
    d = s + (s & 1);  // exactly half way: the even one
  }
  return {d, k};
}

Decimal subnormal_digits(std::uint64_t f) {
  // q = -1074 for every subnormal: k = floor(-1074 log10 2) = -324 and h = 3 are constants.
  Decimal r = exact_digits(f, -324, 3, 2);
  // Fewer significant bits than a normal double: widen to at least 17 digits. The smallest
  // subnormal (D = 5) takes 16 steps.
  while (r.digits < 10'000'000'000'000'000u) {
    r.digits *= 10;
    r.exponent -= 1;
  }
  return r;
}

}  // namespace

Decimal exact_shortest_digits(std::uint64_t bits) {
  const std::uint64_t f = bits & kFractionMask;
  const int e = static_cast<int>((bits >> 52) & 0x7FF);
  if (e == 0) return subnormal_digits(f);
  const std::uint64_t c = kHiddenBit | f;
  if (f == 0) {
    const int k = k_irregular(e);
    return exact_digits(c, k, h_shift(k, e), 1);
  }
  return exact_digits(c, k_regular(e), PRODUCT_SHIFT[e], 2);
}

Decimal shortest_digits(std::uint64_t bits) {
  const std::uint64_t f = bits & kFractionMask;
  const int e = static_cast<int>((bits >> 52) & 0x7FF);
  // Subnormals and powers of two never take the fast route.
  if (e == 0 || f == 0) return exact_shortest_digits(bits);
  const std::uint64_t c = kHiddenBit | f;

  const int k = k_regular(e);
  const int s = PRODUCT_SHIFT[e];
  const std::uint64_t* g = pow10_entry(k);
  const std::uint64_t g1 = g[0];
  const std::uint64_t g0 = g[1];

  // x * 10^-k = m * g / 2^128 with m = c << s (at most 57 bits). The low word of m * g0 is
  // dropped: I and F (integer part, 64 fraction bits) are at most one unit of F below the value
  // the truncated entry gives, which in turn is at most m / 2^128 below the exact one.
  // tools/gen_pow10.py --check proves, over every exponent and significand, that this error never
  // changes one of the decisions below that is not handed over.
  const std::uint64_t m = c << s;
  const u128 a = static_cast<u128>(m) * g1;
  const std::uint64_t b1 = mul_high(m, g0);
  const std::uint64_t frac = static_cast<std::uint64_t>(a) + b1;
  const std::uint64_t integral = static_cast<std::uint64_t>(a >> 64) + (frac < b1 ? 1 : 0);

  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  if (frac != kHalf) {
    // r = I mod 10. 0x199999999999999A = ceil(2^64 / 10); its excess times I < 2^57 stays below
    // one tenth, so the high word is floor(I / 10).
    const std::uint64_t r = integral - 10 * mul_high(integral, 0x199999999999999Au);
    // t: how far the value lies above the multiple of ten I - r, with ten = 10 << 60.
    const std::uint64_t t = (r << 60) | (frac >> 4);
    // Half the gap between neighbouring doubles in the same fixed point: the gap, 2^q * 10^-k
    // digits, is g * 2^(s - 128), which at 2^60 units per digit is g1 * 2^(s - 4).
    const std::uint64_t half = g1 >> (5 - s);
    constexpr std::uint64_t kTen = std::uint64_t{10} << 60;  // 0xA000000000000000
    // Exactly at a bound, or one unit short of the upper one (where the truncated product may
    // hide a value just above it): too close to call with this precision. u + 0x6000000000000001
    // wraps below 2 exactly for u = 0x9FFFFFFFFFFFFFFF and u = ten.
    const std::uint64_t u = t + half;  // t < ten and half < 5 units: no overflow
    if (t != half && u + 0x6000000000000001u >= 2) {
      std::uint64_t d;
      if (u > kTen) {
        d = integral - r + 10;  // the next multiple of ten is within half a gap above
      } else if (t < half) {
        d = integral - r;  // the multiple of ten below is within half a gap
      } else {
        d = integral + (frac >> 63);  // no shorter candidate: round to nearest
      }
      return {d, k};
    }
  }
  return exact_digits(c, k, s, 2);
}

}  // namespace tarnix::ser
