/*
 * Checks format_float by building the expected text a second way and comparing the two. The sweeps
 * take the bits of a double, get its digits from reference_digits, lay them out with layout, and
 * compare that with what format returns for the same bits. The listed cases compare against
 * literal texts instead, so they also pin down the notation that layout itself assumes. A broken
 * buffer limit comes back from format as a message in place of the text, so it shows up as an
 * ordinary mismatch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "float_reference.h"
#include "ser/float_text.h"

namespace {

using tarnix::ser::format_float;
using tarnix::ser::kFloatTextCapacity;
using tarnix::testing::bits_of;
using tarnix::testing::double_of;
using tarnix::testing::SciDigits;

// The text layout, written out plainly from a digit string and the exponent of its first digit.
// Builds into a fixed buffer: the sweeps call it tens of millions of times.
struct Text {
  // Neither put checks for room. The longest layout of 17 digits is 24 bytes and the longest
  // message from format is 25, so 64 is ample; longer pieces need a larger array.
  char bytes[64];
  std::size_t len = 0;

  void put(char c) { bytes[len++] = c; }
  void put(const char* s, std::size_t n) {
    std::memcpy(bytes + len, s, n);
    len += n;
  }
  void zeros(int n) {
    for (int i = 0; i < n; ++i) put('0');
  }
  std::string str() const { return std::string(bytes, len); }
  // Compares only the first len bytes, because the rest of the array is never initialised.
  bool operator==(const Text& o) const {
    return len == o.len && std::memcmp(bytes, o.bytes, len) == 0;
  }
};

Text layout(bool negative, const SciDigits& d) {
  const int n = d.count;
  const int e = d.exp10;
  Text t;
  if (negative) t.put('-');
  if (e >= -5 && e <= 15) {
    if (e < 0) {
      t.put("0.", 2);
      // The first digit stands at decimal place -e, so -e - 1 zeros precede it: 1.5e-5 has digits
      // 15 and e = -5, giving four zeros and 0.000015.
      t.zeros(-e - 1);
      t.put(d.digits, n);
    } else if (n <= e + 1) {
      // All digits lie left of the point, so zeros fill the places up to the units: 100 has the
      // single digit 1 and e = 2, giving 1, two zeros and then .0.
      t.put(d.digits, n);
      t.zeros(e + 1 - n);
      t.put(".0", 2);
    } else {
      // The point falls inside the digits, after the first e + 1 of them: 3.14 has n = 3 and e =
      // 0, so one digit goes before it and two after.
      t.put(d.digits, e + 1);
      t.put('.');
      t.put(d.digits + e + 1, n - e - 1);
    }
  } else {
    t.put(d.digits[0]);
    if (n > 1) {
      t.put('.');
      t.put(d.digits + 1, n - 1);
    }
    t.put(e < 0 ? "e-" : "e+", 2);
    // The exponent is written without padding, so 1e-6 stays 1e-6 where printf would give 1e-06.
    const std::string mag = std::to_string(e < 0 ? -e : e);
    t.put(mag.data(), mag.size());
  }
  return t;
}

// Formats into a larger area whose tail must stay untouched.
Text format(std::uint64_t bits) {
  constexpr std::size_t kGuard = 16;
  char area[kFloatTextCapacity + kGuard];
  // The fill byte is the letter Z, which no number text contains, so a stray character of the text
  // in the guard changes it.
  std::memset(area, 0x5A, sizeof area);
  Text t;
  const std::size_t len = format_float(bits, area);
  // Bytes between the returned length and the capacity may be overwritten freely; only those from
  // kFloatTextCapacity on must keep the fill.
  for (std::size_t i = kFloatTextCapacity; i < sizeof area; ++i) {
    if (area[i] != 0x5A) {
      t.put("<wrote past the capacity>", 25);
      return t;
    }
  }
  // Tested before the copy, so an excessive length can't overrun the array in Text.
  if (len > 24) {
    t.put("<longer than 24 bytes>", 22);
    return t;
  }
  t.put(area, len);
  return t;
}

// Goes through the bits, which keeps the sign of -0.0.
std::string text_of(double x) { return format(bits_of(x)).str(); }

TEST(FormatFloat, ListedTexts) {
  const double denorm = std::numeric_limits<double>::denorm_min();
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {3.14, "3.14"},
      {123456.789, "123456.789"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1000000000000000.5, "1000000000000000.5"},
      {999999999999999.9, "999999999999999.9"},
      {1e16, "1e+16"},
      {1e17, "1e+17"},
      {1e22, "1e+22"},
      {1e23, "1e+23"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {9223372036854775808.0, "9.223372036854776e+18"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {2.5e-5, "0.000025"},
      {1e-6, "1e-6"},
      {2.5e-6, "2.5e-6"},
      {1.5e-7, "1.5e-7"},
      {1e-300, "1e-300"},
      {1e300, "1e+300"},
      {denorm, "5e-324"},
      {3 * denorm, "1.5e-323"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      // The longest texts: 24 bytes.
      {-1.2345678901234568e-5, "-0.000012345678901234568"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.value), c.text) << c.text;
}

// Where plain notation ends: first-digit exponents 15 and -5 are plain, 16 and -6 are not.
TEST(FormatFloat, NotationBoundaries) {
  struct Case {
    double value;
    const char* text;
  };
  // Doubles near 1e15 are 0.125 apart, so 1e15 + 0.25 is exact, yet one decimal already identifies
  // it; .2 and .3 are equally near, and the even digit is expected.
  const Case cases[] = {
      {9999999999999998.0, "9999999999999998.0"},  // the largest double below 10^16
      {std::nextafter(1e16, 2e16), "1.0000000000000002e+16"},
      {1234567890123456.8, "1234567890123456.8"},  // 17 digits, exponent 15
      {123456789012345.67, "123456789012345.67"},
      {1e15 + 0.25, "1000000000000000.2"},
      {1.2345678901234567, "1.2345678901234567"},  // 17 digits, exponent 0
      {9.5, "9.5"},
      {10.0, "10.0"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.000099999, "0.000099999"},
      {std::nextafter(1e-5, 1.0), "0.000010000000000000003"},
      {std::nextafter(1e-5, 0.0), "9.999999999999999e-6"},
      {9e-6, "9e-6"},
      {1.25e-10, "1.25e-10"},
      {1e-100, "1e-100"},
      {1e100, "1e+100"},
      {1.5e16, "1.5e+16"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(c.value), c.text) << c.text;
    EXPECT_EQ(text_of(-c.value), std::string("-") + c.text) << c.text;
  }
}

template <typename Gen>
void expect_texts_agree(std::uint64_t count, Gen&& bits_at) {
  std::uint64_t failures = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The sign is cleared so that the reference digits, the costly part, are computed once and
    // serve both signs.
    const std::uint64_t bits = bits_at(i) & ~(std::uint64_t{1} << 63);
    const SciDigits d = tarnix::testing::reference_digits(double_of(bits));
    for (const bool negative : {false, true}) {
      const std::uint64_t b = bits | (negative ? std::uint64_t{1} << 63 : 0);
      const Text want = layout(negative, d);
      const Text got = format(b);
      // Each mismatch is counted, but only the first ten are printed, which keeps a broad failure
      // readable.
      if (!(got == want) && ++failures <= 10) {
        ADD_FAILURE() << std::hexfloat << double_of(b) << ": " << got.str() << " want "
                      << want.str();
      }
    }
  }
  EXPECT_EQ(failures, 0u) << "of " << 2 * count;
}

TEST(FormatFloat, PowersOfTwoAndSubnormalEdges) {
  // Biased exponents 1 to 2046 with a zero fraction: each normal power of two. Above the smallest,
  // the gap to the next lower double is half the gap to the next higher one, so the rounding
  // interval is lopsided.
  expect_texts_agree(2046, [](std::uint64_t i) { return (i + 1) << 52; });
  const std::uint64_t top = std::uint64_t{1} << 51;
  // From the smallest subnormal, through both sides of the top fraction bit, to the largest
  // subnormal, 2^52 - 1.
  const std::uint64_t edges[] = {1, 2, 3, 10, 99, top - 1, top, top + 1, 2 * top - 1};
  expect_texts_agree(std::size(edges), [&](std::uint64_t i) { return edges[i]; });
}

// Every power of ten in range and its neighbours: each digit count and exponent width.
TEST(FormatFloat, PowersOfTenAndNeighbours) {
  // Exponents run from -323 to 308, with i % 3 choosing the double below, the power itself or the
  // one above. 1e-323 has the bits 2, so even its lower neighbour isn't zero. An inexact pow does
  // no harm, since the expected text comes from the same bits.
  expect_texts_agree(3 * 632, [](std::uint64_t i) {
    const double p = std::pow(10.0, static_cast<double>(static_cast<int>(i / 3) - 323));
    return bits_of(p) + (i % 3) - 1;
  });
}

class FormatFloatSweep : public ::testing::TestWithParam<int> {};

// Shard n covers the indices from n * kSweepShardSize up to the start of shard n + 1, so shards
// don't overlap.
TEST_P(FormatFloatSweep, MatchesLayoutOfToCharsDigits) {
  const std::uint64_t first =
      static_cast<std::uint64_t>(GetParam()) * tarnix::testing::kSweepShardSize;
  expect_texts_agree(tarnix::testing::kSweepShardSize,
                     [&](std::uint64_t i) { return tarnix::testing::sweep_bits(first + i); });
}

INSTANTIATE_TEST_SUITE_P(Shard, FormatFloatSweep,
                         ::testing::Range(0, tarnix::testing::kSweepShards));
#if defined(TARNIX_FLOAT_SWEEP)
// Continues at the index where the regular shards stop, so the long run adds new inputs and
// doesn't repeat theirs.
INSTANTIATE_TEST_SUITE_P(LongShard, FormatFloatSweep,
                         ::testing::Range(tarnix::testing::kSweepShards,
                                          tarnix::testing::kSweepShards +
                                              tarnix::testing::kLongSweepShards));
#endif

}  // namespace
