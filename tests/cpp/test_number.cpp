#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "float_reference.h"
#include "number_reference.h"

namespace {

using tarnix::de::DecodeError;
using tarnix::de::ParsedNumber;
using tarnix::testing::bits_of;
using tarnix::testing::mix64;
using tarnix::testing::NumberOutcome;
using tarnix::testing::parse_outcome;
using tarnix::testing::reference_outcome;

// Tails put after a text. Numbers with 40 or more bytes of input left are read in eight-byte
// chunks from their first byte, others digit run by digit run; every text is tried on both roads,
// with digits after the delimiter that must not be taken in.
const std::string kTails[] = {
    std::string(),
    "," + std::string(48, '9'),
    "] " + std::string(48, ' '),
};

// The first few disagreements with the reference, then how many there were.
class Disagreements {
 public:
  void check(std::string_view text) {
    for (const std::string& tail : kTails) {
      const std::string input = std::string(text) + tail;
      const NumberOutcome got = parse_outcome(input);
      const NumberOutcome want = reference_outcome(input);
      if (got == want) continue;
      if (++count_ <= 10)
        ADD_FAILURE() << "\"" << input << "\": " << got.str() << ", reference " << want.str();
    }
  }
  ~Disagreements() { EXPECT_EQ(count_, 0u); }

 private:
  std::uint64_t count_ = 0;
};

struct Expected {
  const char* text;
  ParsedNumber::Kind kind;
  DecodeError error;
  std::uint64_t value;
  std::size_t location;
};

constexpr auto F = ParsedNumber::Failed;
constexpr auto S = ParsedNumber::Signed;
constexpr auto U = ParsedNumber::Unsigned;
constexpr auto D = ParsedNumber::Double;
constexpr auto B = ParsedNumber::Big;
constexpr auto kOk = DecodeError::None;
constexpr auto kEof = DecodeError::UnexpectedEof;
constexpr auto kDigit = DecodeError::ExpectedDigit;
constexpr auto kInvalid = DecodeError::InvalidNumber;
constexpr std::uint64_t kNegZero = std::uint64_t{1} << 63;

std::uint64_t dbits(double d) { return bits_of(d); }

void expect_table(const std::vector<Expected>& table) {
  for (const Expected& e : table) {
    const NumberOutcome got = parse_outcome(e.text);
    EXPECT_EQ(got.kind, e.kind) << e.text << ": " << got.str();
    EXPECT_EQ(got.error, e.error) << e.text << ": " << got.str();
    EXPECT_EQ(got.location, e.location) << e.text << ": " << got.str();
    if (e.kind != F && e.kind != B) {
      EXPECT_EQ(got.value, e.value) << e.text << ": " << got.str();
    }
    // The grammar alone and the standard library agree on every row, with any tail.
    for (const std::string& tail : kTails) {
      const std::string input = e.text + tail;
      EXPECT_EQ(parse_outcome(input), reference_outcome(input)) << input;
    }
  }
}

TEST(ParseNumber, MalformedNumbersFailWhereTheGrammarDoes) {
  expect_table({
      {"-", F, kEof, 0, 1},
      {"-a", F, kDigit, 0, 2},
      {"--1", F, kDigit, 0, 2},
      {"-.5", F, kDigit, 0, 2},
      {"-Infinity", F, kDigit, 0, 2},
      {"1.", F, kEof, 0, 2},
      {"1.a", F, kDigit, 0, 3},
      {"1.e5", F, kDigit, 0, 3},
      {"1.]", F, kDigit, 0, 3},
      {"1e", F, kEof, 0, 2},
      {"1E+", F, kEof, 0, 3},
      {"1e-", F, kEof, 0, 3},
      {"1ea", F, kDigit, 0, 3},
      {"1e+-1", F, kDigit, 0, 4},
      {"12345678901234567.", F, kEof, 0, 18},
      {"12345678901234567.x", F, kDigit, 0, 19},
      {"-1234567890.1234567890e", F, kEof, 0, 23},
      {"-1234567890.1234567890E+x123", F, kDigit, 0, 25},
      // The number ends before the first byte outside the grammar.
      {"01", U, kOk, 0, 1},
      {"-01", S, kOk, 0, 2},
      {"1e5.0", D, kOk, dbits(1e5), 3},
      {"12345678,", U, kOk, 12345678, 8},
      {"123456789]", U, kOk, 123456789, 9},
      {"1234567890123456.5e1x", D, kOk, dbits(12345678901234565.0), 20},
      {"0.0000000000000000000000000001e28 ", D, kOk, dbits(1.0), 33},
  });
}

TEST(ParseNumber, IntegersAtTheMachineEdges) {
  expect_table({
      {"0", U, kOk, 0, 1},
      {"-0", S, kOk, 0, 2},
      {"7", U, kOk, 7, 1},
      {"-7", S, kOk, static_cast<std::uint64_t>(-7), 2},
      {"999999999999999999", U, kOk, 999999999999999999u, 18},
      {"-999999999999999999", S, kOk, static_cast<std::uint64_t>(-999999999999999999), 19},
      {"9223372036854775807", U, kOk, 9223372036854775807u, 19},
      {"9223372036854775808", U, kOk, 9223372036854775808u, 19},
      {"-9223372036854775807", S, kOk, static_cast<std::uint64_t>(-9223372036854775807), 20},
      {"-9223372036854775808", S, kOk, std::uint64_t{1} << 63, 20},
      {"-9223372036854775809", B, kOk, 0, 20},
      {"-9999999999999999999", B, kOk, 0, 20},
      {"-10000000000000000000", B, kOk, 0, 21},
      {"9999999999999999999", U, kOk, 9999999999999999999u, 19},
      {"10000000000000000000", U, kOk, 10000000000000000000u, 20},
      {"18446744073709551615", U, kOk, 18446744073709551615u, 20},
      {"18446744073709551616", B, kOk, 0, 20},
      {"18446744073709551620", B, kOk, 0, 20},
      {"36893488147419103232", B, kOk, 0, 20},  // 2^65: the same low 64 bits as 0
      {"99999999999999999999", B, kOk, 0, 20},
      {"100000000000000000000", B, kOk, 0, 21},
      {"123456789012345678901234567890", B, kOk, 0, 30},
  });
}

TEST(ParseNumber, RangeEndsSubnormalsAndSignedZeros) {
  expect_table({
      {"0.0", D, kOk, 0, 3},
      {"-0.0", D, kOk, kNegZero, 4},
      {"-0e3", D, kOk, kNegZero, 4},
      {"0e999999999999999999999", D, kOk, 0, 23},
      {"1e-400", D, kOk, 0, 6},
      {"-1e-400", D, kOk, kNegZero, 7},
      {"1e-99999999999999999999999", D, kOk, 0, 26},
      {"1e-324", D, kOk, 0, 6},
      {"2.4703282292062327e-324", D, kOk, 0, 23},
      {"2.4703282292062328e-324", D, kOk, 1, 23},
      {"-3e-324", D, kOk, kNegZero | 1, 7},
      {"4.9406564584124654e-324", D, kOk, 1, 23},
      {"7.4109846876186982e-324", D, kOk, 2, 23},  // above 1.5 units: 2
      {"2.2250738585072009e-308", D, kOk, 0x000FFFFFFFFFFFFF, 23},
      {"2.2250738585072011e-308", D, kOk, 0x000FFFFFFFFFFFFF, 23},
      {"2.2250738585072012e-308", D, kOk, 0x0010000000000000, 23},
      {"2.2250738585072014e-308", D, kOk, 0x0010000000000000, 23},
      {"1.7976931348623157e308", D, kOk, 0x7FEFFFFFFFFFFFFF, 22},
      {"1.7976931348623158e308", D, kOk, 0x7FEFFFFFFFFFFFFF, 22},
      {"-1.7976931348623158e+308", D, kOk, 0xFFEFFFFFFFFFFFFF, 24},
      {"1.7976931348623159e308", F, kInvalid, 0, 22},
      // Just above and just below halfway between the largest double and 2^1024.
      {"1.7976931348623158080e308", F, kInvalid, 0, 25},
      {"1.797693134862315807937289714053e308", D, kOk, 0x7FEFFFFFFFFFFFFF, 36},
      {"1e309", F, kInvalid, 0, 5},
      {"1e400", F, kInvalid, 0, 5},
      {"-1e400", F, kInvalid, 0, 6},
      {"1e99999999999999999999999", F, kInvalid, 0, 25},
      {"0.000000000000000000000000000000000000000001e351", F, kInvalid, 0, 48},
  });
}

TEST(ParseNumber, ExactCasesAndLongMantissas) {
  const std::string zeros400(400, '0');
  const std::string one_then_400_zeros = "1" + zeros400;
  const std::string tiny = "0." + zeros400 + "1e401";
  const std::string huge = "1" + std::string(309, '0') + ".0";
  expect_table({
      {"1E2", D, kOk, dbits(100.0), 3},
      {"1.5e3", D, kOk, dbits(1500.0), 5},
      {"-2.5", D, kOk, dbits(-2.5), 4},
      {"0.1", D, kOk, dbits(0.1), 3},
      {"123456789012345678e-18", D, kOk, dbits(0.123456789012345678), 22},
      // 2^53 + 1 is halfway between two doubles: to even, below; anything above it rounds up.
      {"9007199254740993.0", D, kOk, dbits(9007199254740992.0), 18},
      {"9007199254740993.00000000000000000001", D, kOk, dbits(9007199254740994.0), 37},
      {"9007199254740995e0", D, kOk, dbits(9007199254740996.0), 18},
      {"1.00000000000000000000000000001", D, kOk, dbits(1.0), 31},
      {"1.0000000000000002220446049250313080847263336181640625", D, kOk, dbits(1.0000000000000002),
       54},
      {"100000000000000000000000e-23", D, kOk, dbits(1.0), 28},
      {"10000000000000000000000000000000000000000.0", D, kOk, dbits(1e40), 43},
      {tiny.c_str(), D, kOk, dbits(1.0), tiny.size()},
      {(one_then_400_zeros + "e-400").c_str(), D, kOk, dbits(1.0), 406},
      {huge.c_str(), F, kInvalid, 0, huge.size()},
  });
}

TEST(ParseNumber, EveryPowerOfTen) {
  Disagreements d;
  for (int q = -360; q <= 330; ++q) {
    const std::string e = std::to_string(q);
    d.check("1e" + e);
    d.check("-1E" + e);
    d.check("10e" + std::to_string(q - 1));
    d.check("0.1e" + std::to_string(q + 1));
    d.check("1000000000000000000e" + std::to_string(q - 18));
  }
  for (int n = 0; n <= 40; ++n) {
    d.check("1" + std::string(n, '0') + ".0");
    d.check("0." + std::string(n, '0') + "1");
  }
  // The listed values are the correctly rounded ones.
  EXPECT_EQ(parse_outcome("1e22").value, dbits(1e22));
  EXPECT_EQ(parse_outcome("1e23").value, dbits(1e23));
  EXPECT_EQ(parse_outcome("1e-22").value, dbits(1e-22));
  EXPECT_EQ(parse_outcome("1e308").value, dbits(1e308));
  EXPECT_EQ(parse_outcome("1e-307").value, dbits(1e-307));
}

// Integer and fraction parts of every length around the eight-byte chunks (and the 19 digits that
// a machine word holds exactly), with and without a sign and an exponent.
TEST(ParseNumber, DigitRunsOfEveryLength) {
  Disagreements d;
  const std::string nines(20, '9');
  const std::string mixed = "98765432109876543210";
  const std::string zeros(20, '0');
  for (std::size_t i = 1; i <= 18; ++i) {
    for (std::size_t f = 0; f <= 18; ++f) {
      for (const char* sign : {"", "-"}) {
        for (const char* exponent : {"", "e7", "E-2"}) {
          const std::string fraction = f ? "." + mixed.substr(20 - f) : "";
          d.check(sign + mixed.substr(0, i) + fraction + exponent);
          d.check(sign + nines.substr(0, i) + (f ? "." + nines.substr(0, f) : "") + exponent);
          d.check(sign + ("0" + (f ? "." + zeros.substr(0, f - 1) + "7" : "")) + exponent);
        }
      }
    }
  }
}

// Every prefix of a text, at the end of input and followed by a delimiter: the eight-byte reads
// must stop at the end of the input and find the end of each digit run.
TEST(ParseNumber, EveryPrefixAgreesWithTheReference) {
  Disagreements d;
  const char* texts[] = {
      "-12345678901234567890.12345678901234567890e+12345",
      "98765432109876543210987654321",
      "0.000000000000000000000000012345678901234567e-3",
      "18446744073709551616",
      "-9223372036854775808",
      "1.7976931348623157e308",
      "2.2250738585072011e-308",
      "123456781234567812345678.1234567812345678E-00000000000000000000000000000000001",
  };
  for (std::string_view text : texts) {
    for (std::size_t n = 1; n <= text.size(); ++n) {
      const std::string prefix(text.substr(0, n));
      d.check(prefix);
      d.check(prefix + ",");
      d.check(prefix + "]       ");
    }
  }
}

// The decimal digits of an exact value between two doubles, to `digits` significant digits, and
// the two texts one unit in the last digit away from it. Long double holds every midpoint of two
// doubles exactly, and the C library prints it correctly rounded.
void check_around(Disagreements& d, long double exact, int digits) {
  char buf[1200];
  std::snprintf(buf, sizeof buf, "%.*Le", digits - 1, exact);
  std::string text(buf);
  d.check(text);
  const std::size_t e = text.find('e');
  for (int step : {+1, -1}) {
    std::string t = text;
    // Add or take one unit in the last digit, carrying through the digits (a carry out of the
    // first digit, 9.99 -> 10.00, still gives a number of the grammar).
    std::size_t i = e;
    while (i-- > 0) {
      if (t[i] == '.') continue;
      if (step > 0 ? t[i] != '9' : t[i] != '0') {
        t[i] = static_cast<char>(t[i] + step);
        break;
      }
      t[i] = step > 0 ? '0' : '9';
      if (i == 0 && step > 0) t.insert(0, "1");
    }
    d.check(t);
  }
}

void check_midpoints(Disagreements& d, double x) {
  const double up = std::nextafter(x, std::numeric_limits<double>::infinity());
  const long double mid = std::isinf(up)
                              ? static_cast<long double>(x) + std::ldexp(1.0L, 970)
                              : (static_cast<long double>(x) + static_cast<long double>(up)) / 2;
  for (int digits = 17; digits <= 40; ++digits) check_around(d, mid, digits);
  check_around(d, mid, 800);  // exact, trailing zeros and all
}

TEST(ParseNumber, HalfwayAndNearHalfwayCases) {
  Disagreements d;
  std::vector<double> values = {
      0.0,  // between zero and the smallest subnormal
      tarnix::testing::double_of(1),
      tarnix::testing::double_of(0x000FFFFFFFFFFFFF),  // the subnormal/normal edge
      tarnix::testing::double_of(0x0010000000000000),
      std::numeric_limits<double>::max(),
      9007199254740992.0,
      1.0,
      0.1,
      1e23,
  };
  for (int e = -1074; e <= 1023; e += 7) values.push_back(std::ldexp(1.0, e));
  for (std::uint64_t i = 0; i < 3000; ++i) {
    const double x = tarnix::testing::double_of(tarnix::testing::sweep_bits(i * 7919) &
                                                ~(std::uint64_t{1} << 63));
    if (!std::isinf(x)) values.push_back(x);
  }
  for (double x : values) check_midpoints(d, x);
}

// A random digit string: sign, up to 25 digits with a point anywhere among them or none, and an
// exponent or none, spanning the whole range of doubles and beyond.
std::string random_text(std::uint64_t r, std::uint64_t s) {
  std::string t;
  if (r & 1) t += '-';
  const int digits = 1 + static_cast<int>((r >> 1) % 25);
  const int point = static_cast<int>((r >> 6) % (digits + 1));
  std::uint64_t pool = s;
  for (int i = 0; i < digits; ++i) {
    if (i == point && i != 0) t += '.';
    if (i % 16 == 15) pool = mix64(pool);
    char c = static_cast<char>('0' + (pool >> (4 * (i % 16))) % 10);
    if (i == 0 && (point > 1 || point == 0) && digits > 1) c = static_cast<char>('1' + c % 9);
    t += c;
  }
  switch ((r >> 12) % 4) {
    case 0: break;
    case 1: t += 'e' + std::to_string(static_cast<int>((r >> 16) % 700) - 360); break;
    case 2: t += "E+" + std::to_string((r >> 16) % 40); break;
    default: t += "e-" + std::to_string((r >> 16) % 40); break;
  }
  return t;
}

// Random doubles over every exponent, printed with 17 digits and as their shortest text, and
// random digit strings; in shards that CTest runs in parallel.
constexpr std::uint64_t kShardSize = 200'000;
class ParseNumberSweep : public ::testing::TestWithParam<int> {};

TEST_P(ParseNumberSweep, AgreesWithTheStandardLibrary) {
  Disagreements d;
  const std::uint64_t first = static_cast<std::uint64_t>(GetParam()) * kShardSize;
  char buf[64];
  for (std::uint64_t i = first; i < first + kShardSize; ++i) {
    const std::uint64_t bits = tarnix::testing::sweep_bits(i);
    const double x = tarnix::testing::double_of(bits);
    std::snprintf(buf, sizeof buf, "%.17g", x);
    if (buf[0] != '-' && (buf[0] < '0' || buf[0] > '9')) continue;
    d.check(buf);
    const auto shortest = std::to_chars(buf, buf + sizeof buf, x);
    d.check(std::string_view(buf, static_cast<std::size_t>(shortest.ptr - buf)));
    d.check(random_text(mix64(i ^ 0x5A5A5A5A), mix64(i + 0x1234567)));
  }
}

INSTANTIATE_TEST_SUITE_P(Shard, ParseNumberSweep, ::testing::Range(0, 5));

}  // namespace
