/*
 * Turns the number at the cursor into a signed or unsigned 64-bit integer, a double, a
 * too-big-integer mark or a failure. The token is split into its parts once, and the cursor's
 * advance gives its length. Integers are then sorted by digit count and sign; other numbers try
 * exact arithmetic, then the power table, then a second reading of the text.
 */
#include "de/number.h"

namespace tarnix::de {

namespace {

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

double double_of(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// 0.000ddd: the zeros after the point are not significant digits.
std::size_t leading_fraction_zeros(const detail::NumberParts& n) {
  const std::uint8_t* p = n.start + (n.negative ? 2 : 1) + 1;  // after "0."
  std::size_t zeros = 0;
  while (zeros < n.fraction_digits && p[zeros] == '0') ++zeros;
  return zeros;
}

// A 20-digit integer: below 2^64 or not.
bool twenty_digits(const std::uint8_t* s, std::uint64_t* out) {
  std::uint64_t v = 0;
  // Nineteen digits stay below 10^19 and so below 2^64; only the twentieth needs overflow checks.
  // 18446744073709551615 passes, while a final 6 overflows in the addition and leaves `*out`
  // untouched.
  for (int i = 0; i < 19; ++i) v = v * 10 + static_cast<unsigned>(s[i] - '0');
  return !__builtin_mul_overflow(v, 10u, &v) &&
         !__builtin_add_overflow(v, static_cast<unsigned>(s[19] - '0'), &v) && (*out = v, true);
}

}  // namespace

ParsedNumber parse_other_number(Cursor& c) {
  ParsedNumber r;
  const detail::NumberParts n = detail::read_number<true>(c);
  r.start = n.start;
  r.length = static_cast<std::size_t>(c.pos - n.start);
  r.error = n.error;
  r.u = 0;
  if (n.error != DecodeError::None) {
    r.kind = ParsedNumber::Failed;
    return r;
  }
  if (n.integral) {
    // Up to 19 digits the significand is exact.
    const std::size_t digits = n.integer_digits;
    if (n.negative) {
      if (digits < 19 || (digits == 19 && n.significand <= kSignBit)) {
        r.kind = ParsedNumber::Signed;
        // Negated while unsigned, so a significand of 2^63 wraps to the lowest int64 without
        // signed overflow.
        r.i = static_cast<std::int64_t>(0 - n.significand);
      } else {
        r.kind = ParsedNumber::Big;
      }
    } else if (digits < 20) {
      r.kind = ParsedNumber::Unsigned;
      r.u = n.significand;
    } else {
      r.kind =
          digits == 20 && twenty_digits(n.start, &r.u) ? ParsedNumber::Unsigned : ParsedNumber::Big;
    }
    return r;
  }

  r.kind = ParsedNumber::Double;
  const std::uint64_t sign = n.negative ? kSignBit : 0;
  std::size_t digits = n.integer_digits + n.fraction_digits;
  // Zeros before the first significant digit add nothing to the significand:
  // 0.00000000000000000001 has 20 fraction digits, 19 of them dropped here, leaving one.
  if (digits > 19 && n.integer_digits == 0) digits -= leading_fraction_zeros(n);
  if (digits <= 19) {
    const std::uint64_t w = n.significand;
    // Zero leaves before the exponent checks, so a huge exponent cannot make it fail, and -0.0
    // keeps its sign.
    if (w == 0) {
      r.d = double_of(sign);
      return r;
    }
    // 12.5e3 has significand 125 and one fraction digit, so q is 3 - 1 = 2.
    const std::int64_t q = n.exponent - static_cast<std::int64_t>(n.fraction_digits);
    if (w <= (std::uint64_t{1} << 53) && q >= -22 && q <= 22) {
      // Both operands are exact, so one correctly rounded operation gives the nearest double.
      const double m = static_cast<double>(w);
      r.d = q < 0 ? m / detail::kExactPow10[-q] : m * detail::kExactPow10[q];
      if (sign) r.d = -r.d;
      return r;
    }
    std::uint64_t bits;
    if (q < pow5::kMinExponent) {
      r.d = double_of(sign);
      return r;
    }
    if (q > pow5::kMaxExponent) {
      r.kind = ParsedNumber::Failed;
      r.error = DecodeError::InvalidNumber;
      return r;
    }
    if (detail::nearest_double(w, static_cast<int>(q), &bits)) {
      // An all-ones exponent field means the value rounded past the largest finite double.
      if (bits >= 0x7FF0000000000000) {
        r.kind = ParsedNumber::Failed;
        r.error = DecodeError::InvalidNumber;
        r.u = 0;
        return r;
      }
      r.d = double_of(bits | sign);
      return r;
    }
  }
  // More than 19 significant digits, or a rounding the table cannot decide.
  if (!text_to_double(n.start, r.length, &r.d)) {
    r.kind = ParsedNumber::Failed;
    r.error = DecodeError::InvalidNumber;
    r.u = 0;
  }
  return r;
}

}  // namespace tarnix::de
