#include "de/number.h"

#include "de/pow5_table.h"

namespace tarnix::de {

namespace {

__extension__ typedef unsigned __int128 u128;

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
  for (int i = 0; i < 19; ++i) v = v * 10 + static_cast<unsigned>(s[i] - '0');
  return !__builtin_mul_overflow(v, 10u, &v) &&
         !__builtin_add_overflow(v, static_cast<unsigned>(s[19] - '0'), &v) && (*out = v, true);
}

}  // namespace

namespace detail {

// The bits of the double nearest to w * 10^q (w nonzero, q within the table), or false when the
// truncated power of five leaves the rounding undecided. Infinity comes out as bits of 0x7FF0...
// or more.
//
// With w shifted up to a leading one, P = w * T (192 bits) for the table entry T, and the exact
// product X lies in [P, P + w): exactly P when T is exact, strictly above it otherwise. So P on a
// halfway point is a tie only when T is exact, and otherwise X is above it. Rounding P and X can
// only differ when X reaches the next boundary above P, which needs every bit of P below the round
// bit (in its top 128 bits) to be one; an exact tie seen through a truncated entry looks like that
// (w * 10^q for q just below zero) and is left to the fallback as well.
bool nearest_double(std::uint64_t w, int q, std::uint64_t* bits) {
  const int lz = std::countl_zero(w);
  w <<= lz;
  const std::uint64_t* t = pow5::kSignificands[q - pow5::kMinExponent];
  const u128 high = static_cast<u128>(w) * t[0];
  const u128 low = static_cast<u128>(w) * t[1];
  const u128 top = high + static_cast<std::uint64_t>(low >> 64);
  const std::uint64_t hi = static_cast<std::uint64_t>(top >> 64);
  const std::uint64_t lo = static_cast<std::uint64_t>(top);
  const std::uint64_t rest = static_cast<std::uint64_t>(low);
  const int upper = static_cast<int>(hi >> 63);
  // The weight of the leading bit of hi: 10^q = 5^q * 2^q, w was scaled by 2^lz, T by
  // 2^(127 - floor(log2 5^q)), and the product's leading bit is bit 190 or 191.
  const int e = ((q * 217706) >> 16) + 63 + upper - lz;
  // hi holds 63 + upper significant bits; a double keeps 53 of them, fewer below the normal range.
  int drop = 10 + upper;
  if (e < -1022) {
    drop += -1022 - e;
    if (drop >= 66) {  // below a quarter of the smallest subnormal: zero
      *bits = 0;
      return true;
    }
    if (drop >= 64) return false;
  }
  std::uint64_t kept = hi >> drop;
  const std::uint64_t round = (hi >> (drop - 1)) & 1;
  const std::uint64_t below_mask = (std::uint64_t{1} << (drop - 1)) - 1;
  const std::uint64_t below = hi & below_mask;
  // The round bit is added without a branch, as it is as often one as zero. Both exceptions need
  // the bits below it all zero or all one, and lo the same, which one rarely taken test finds.
  if (((below + 1) & below_mask) <= 1 && lo + 1 <= 1) {
    const bool exact = q >= 0 && q <= pow5::kExactMax;
    if (round && exact && below == 0 && lo == 0 && rest == 0) {
      kept -= ~kept & 1;  // halfway: to even (the round bit added below brings an odd one up)
    } else if (!round && !exact && below == below_mask && lo == ~std::uint64_t{0}) {
      return false;
    }
  }
  kept += round;
  // A normal significand carries its leading one into the exponent field, and rounding up to 2^53
  // moves to the next binade; a subnormal that rounds up to 2^52 becomes the smallest normal.
  *bits = e < -1022 ? kept : (static_cast<std::uint64_t>(e + 1022) << 52) + kept;
  return true;
}

}  // namespace detail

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
  if (digits > 19 && n.integer_digits == 0) digits -= leading_fraction_zeros(n);
  if (digits <= 19) {
    const std::uint64_t w = n.significand;
    if (w == 0) {
      r.d = double_of(sign);
      return r;
    }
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
