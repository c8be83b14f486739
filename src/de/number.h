// Numbers: the grammar of RFC 8259, written once and read by both the validating scanner (grammar
// only, `scan_number`) and the decoder (grammar and value, `parse_number`), and the conversions to
// machine integers and doubles. Free of Python.h.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/wide.h"
#include "de/lex.h"
#include "de/pow5_table.h"

namespace tarnix::de {

// One number read by the grammar. The cursor stands at `-` or the first digit; on success it
// stands just after the last digit, on failure where the failure was detected.
struct NumberText {
  DecodeError error;
  bool integral;  // no fraction and no exponent
  bool exponent;  // an exponent part is present
  const std::uint8_t* start;
  std::size_t length;
};

// One number with its value. Signed: a negative integer in the int64 range (-0 is Signed 0).
// Unsigned: a non-negative integer up to 2^64 - 1. Big: any other integer, whose text goes to
// whoever can hold it. Double: a number with a fraction or an exponent, correctly rounded, an
// underflow giving a zero of the text's sign; one that rounds to infinity is Failed with
// InvalidNumber and the cursor just after the number.
struct ParsedNumber {
  enum Kind : std::uint8_t { Failed, Signed, Unsigned, Double, Big };
  Kind kind;
  DecodeError error;  // when Failed
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
  };
  const std::uint8_t* start;  // the number's text, sign included
  std::size_t length;
};

// The number at the cursor: the common shapes inline (detail::read_short_number), all others by
// parse_other_number.
inline ParsedNumber parse_number(Cursor& c);
ParsedNumber parse_other_number(Cursor& c);

namespace detail {

inline std::uint64_t load8(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Eight digit values (0..9, first digit in the lowest byte) as one number.
inline std::uint64_t eight_digits(std::uint64_t v) {
  v = v * 10 + (v >> 8);
  return (((v & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
          (((v >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
         32;
}

inline constexpr std::uint64_t kPow10[9] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000,
};

// Consumes the run of digits at the cursor; with kValue, appends them to `m` (modulo 2^64). Eight
// bytes at a time wherever eight remain, one at a time in the last seven, so nothing past the end
// is read.
template <bool kValue>
inline void digit_run(Cursor& c, std::uint64_t& m) {
  const std::uint8_t* p = c.pos;
  while (c.end - p >= 8) {
    const std::uint64_t chunk = load8(p);
    const std::uint64_t values = chunk - 0x3030303030303030;
    // Bit 7 of a byte is set when the byte is not a digit. Borrows and carries only travel up
    // from such a byte, so the lowest marked byte is the first non-digit.
    const std::uint64_t nondigit = (values | (chunk + 0x4646464646464646)) & 0x8080808080808080;
    if (nondigit == 0) {
      if constexpr (kValue) m = m * 100000000 + eight_digits(values);
      p += 8;
      continue;
    }
    const unsigned k = static_cast<unsigned>(std::countr_zero(nondigit)) >> 3;
    if constexpr (kValue) {
      // The k digits moved to the top, with zero digits in front of them.
      if (k != 0) m = m * kPow10[k] + eight_digits(values << (64 - 8 * k));
    }
    c.pos = p + k;
    return;
  }
  for (; p != c.end && is_digit(*p); ++p) {
    if constexpr (kValue) m = m * 10 + static_cast<unsigned>(*p - '0');
  }
  c.pos = p;
}

// What the grammar reads, and with kValue the pieces of the value: the significand digits of the
// integer and fraction parts (leading zeros included, so modulo 2^64 past 19 significant digits)
// and the explicit exponent, saturated far beyond the range of doubles.
struct NumberParts {
  DecodeError error;
  bool integral;
  bool has_exponent;
  bool negative;
  const std::uint8_t* start;
  std::uint64_t significand;
  std::size_t integer_digits;  // 0 for an integer part of 0
  std::size_t fraction_digits;
  std::int64_t exponent;
};

inline constexpr std::int64_t kExponentSaturation = std::int64_t{1} << 40;

template <bool kValue>
inline NumberParts read_number(Cursor& c) {
  NumberParts n{DecodeError::None, true, false, false, c.pos, 0, 0, 0, 0};
  if (*c.pos == '-') {
    n.negative = true;
    ++c.pos;
    if (c.at_end()) return n.error = DecodeError::UnexpectedEof, n;
  }
  const std::uint8_t* digits = c.pos;
  const std::uint8_t first = c.take();
  if (first == '0') {
    // a digit after a leading zero belongs to whoever reads next
  } else if (is_digit(first)) {
    n.significand = first - '0';
    digit_run<kValue>(c, n.significand);
    n.integer_digits = static_cast<std::size_t>(c.pos - digits);
  } else {
    return n.error = DecodeError::ExpectedDigit, n;
  }
  if (!c.at_end() && *c.pos == '.') {
    n.integral = false;
    ++c.pos;
    if (c.at_end()) return n.error = DecodeError::UnexpectedEof, n;
    if (!is_digit(*c.pos)) return ++c.pos, n.error = DecodeError::ExpectedDigit, n;
    digits = c.pos;
    digit_run<kValue>(c, n.significand);
    n.fraction_digits = static_cast<std::size_t>(c.pos - digits);
  }
  if (!c.at_end() && (*c.pos | 0x20) == 'e') {
    n.integral = false;
    n.has_exponent = true;
    ++c.pos;
    if (c.at_end()) return n.error = DecodeError::UnexpectedEof, n;
    bool negative = false;
    if (*c.pos == '+' || *c.pos == '-') {
      negative = *c.pos == '-';
      ++c.pos;
      if (c.at_end()) return n.error = DecodeError::UnexpectedEof, n;
    }
    const std::uint8_t d = c.take();
    if (!is_digit(d)) return n.error = DecodeError::ExpectedDigit, n;
    std::int64_t e = d - '0';
    for (; !c.at_end() && is_digit(*c.pos); ++c.pos) {
      if constexpr (kValue) {
        if (e < kExponentSaturation) e = e * 10 + (*c.pos - '0');
      }
    }
    n.exponent = negative ? -e : e;
  }
  return n;
}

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
[[gnu::always_inline]] inline bool nearest_double(std::uint64_t w, int q, std::uint64_t* bits) {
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

// The powers of ten that doubles hold exactly.
inline constexpr double kExactPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// 10^0 to 10^15.
constexpr auto kPow10Int = [] {
  std::array<std::uint64_t, 16> t{};
  std::uint64_t v = 1;
  for (std::uint64_t& x : t) x = std::exchange(v, v * 10);
  return t;
}();

// The number of leading digit bytes of a chunk (8 when all are digits), with the chunk's bytes
// turned into digit values.
inline unsigned leading_digits(std::uint64_t chunk, std::uint64_t& values) {
  values = chunk - 0x3030303030303030;
  const std::uint64_t nondigit = (values | (chunk + 0x4646464646464646)) & 0x8080808080808080;
  return nondigit ? static_cast<unsigned>(std::countr_zero(nondigit)) >> 3 : 8;
}

// The value of the first k digits of a chunk's digit values, 1 <= k <= 8.
inline std::uint64_t first_digits(std::uint64_t values, unsigned k) {
  return eight_digits(values << (64 - 8 * k));
}

// The length of the run of digits at p, read as two eight-byte chunks, and its value when the
// length is 1 to 15; 16 means the run is longer (and the value is meaningless).
[[gnu::always_inline]] inline unsigned short_digit_run(const std::uint8_t* p,
                                                       std::uint64_t& value) {
  std::uint64_t head;
  const unsigned k = leading_digits(load8(p), head);
  if (k < 8) {
    value = k != 0 ? first_digits(head, k) : 0;
    return k;
  }
  std::uint64_t tail;
  const unsigned k2 = leading_digits(load8(p + 8), tail);
  value = eight_digits(head);
  if (k2 != 0) value = value * kPow10[k2] + first_digits(tail, k2);
  return 8 + k2;
}

// The shapes that make up most documents, read with a few eight-byte loads and no loop: an integer
// of up to 15 digits, or a number of up to 15 integer digits and a fraction of up to 15, at most 19
// digits in all, neither followed by an exponent. It reads at most 33 bytes from the start of the
// number and is tried only where that many remain. False (the cursor untouched) for anything else,
// malformed numbers included, which the general reading takes from the start.
[[gnu::always_inline]] inline bool read_short_number(Cursor& c, ParsedNumber& r) {
  const std::uint8_t* const s = c.pos;
  const bool negative = *s == '-';
  const std::uint8_t* const p = s + negative;
  std::uint64_t w;
  const unsigned k = short_digit_run(p, w);
  // No digit, too many, or a leading zero followed by more digits.
  if (k - 1 >= 15 || (*p == '0' && k != 1)) return false;
  const std::uint8_t* end = p + k;
  if (*end != '.') {
    if ((*end | 0x20) == 'e') return false;
    c.pos = end;
    r.start = s;
    r.length = static_cast<std::size_t>(end - s);
    r.error = DecodeError::None;
    if (negative) {
      r.kind = ParsedNumber::Signed;
      r.i = static_cast<std::int64_t>(0 - w);
    } else {
      r.kind = ParsedNumber::Unsigned;
      r.u = w;
    }
    return true;
  }
  const std::uint8_t* const f = end + 1;
  std::uint64_t fraction;
  const unsigned fraction_digits = short_digit_run(f, fraction);
  if (fraction_digits - 1 >= 15 || k + fraction_digits > 19) return false;
  end = f + fraction_digits;
  if ((*end | 0x20) == 'e') return false;
  w = w * kPow10Int[fraction_digits] + fraction;
  const int q = -static_cast<int>(fraction_digits);
  std::uint64_t bits;
  if (w == 0) {
    bits = 0;
  } else if (w <= (std::uint64_t{1} << 53)) {
    // Both operands are exact, so one correctly rounded operation gives the nearest double.
    const double d = static_cast<double>(w) / kExactPow10[fraction_digits];
    std::memcpy(&bits, &d, sizeof bits);
  } else if (!nearest_double(w, q, &bits)) {
    return false;
  }
  c.pos = end;
  r.start = s;
  r.length = static_cast<std::size_t>(end - s);
  r.error = DecodeError::None;
  r.kind = ParsedNumber::Double;
  bits |= static_cast<std::uint64_t>(negative) << 63;
  std::memcpy(&r.d, &bits, sizeof bits);
  return true;
}

}  // namespace detail

[[gnu::always_inline]] inline ParsedNumber parse_number(Cursor& c) {
  ParsedNumber r;
  if (c.remaining() >= 40 && detail::read_short_number(c, r)) return r;
  return parse_other_number(c);
}

inline NumberText scan_number(Cursor& c) {
  const detail::NumberParts n = detail::read_number<false>(c);
  return {n.error, n.integral, n.has_exponent, n.start, static_cast<std::size_t>(c.pos - n.start)};
}

// Decimal exponent of the first significant digit of a grammatical number text, saturated far
// beyond the range of doubles. Only its sign is used: it tells an underflow from an overflow when
// the conversion reports that the value is out of range.
inline long long leading_exponent(const std::uint8_t* s, std::size_t n) {
  constexpr long long kSaturate = 1LL << 40;
  std::size_t i = (s[0] == '-') ? 1 : 0;
  // The integer part is 0 or starts with a nonzero digit (the grammar has been checked).
  long long exponent = -1;
  const bool integer_part_nonzero = s[i] != '0';
  for (; i < n && is_digit(s[i]); ++i)
    if (exponent < kSaturate) ++exponent;
  if (!integer_part_nonzero) exponent = 0;
  if (!integer_part_nonzero && i < n && s[i] == '.') {
    // 0.000ddd: the exponent of the first nonzero fraction digit
    long long position = 0;
    for (++i; i < n && s[i] == '0'; ++i)
      if (position > -kSaturate) --position;
    exponent = position - 1;
  }
  while (i < n && (is_digit(s[i]) || s[i] == '.')) ++i;
  if (i < n && (s[i] | 0x20) == 'e') {
    ++i;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
    long long e = 0;
    for (; i < n; ++i)
      if (e < kSaturate) e = e * 10 + (s[i] - '0');
    exponent += negative ? -e : e;
  }
  return exponent;
}

// The correctly rounded conversion of a number text with a fraction or an exponent. False when
// the value is infinite; an underflow gives a zero of the number's sign, as IEEE rounding does.
inline bool text_to_double(const std::uint8_t* s, std::size_t n, double* out) {
  const char* first = reinterpret_cast<const char*>(s);
  auto [ptr, ec] = std::from_chars(first, first + n, *out);
  if (ec == std::errc{} && ptr == first + n) return true;
  // The standard library reports both ends of the range as out of range and leaves the result
  // unset; the position of the leading digit tells which end was passed.
  if (ec == std::errc::result_out_of_range && ptr == first + n && leading_exponent(s, n) < 0) {
    *out = s[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  return false;
}

}  // namespace tarnix::de
