#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>

#include "float_reference.h"
#include "ser/float_digits.h"

namespace {

using tarnix::ser::Decimal;
using tarnix::ser::exact_shortest_digits;
using tarnix::ser::shortest_digits;
using tarnix::testing::bits_of;
using tarnix::testing::double_of;
using tarnix::testing::reference_digits;
using tarnix::testing::sci_from_decimal;

constexpr std::uint64_t kTenPow15 = 1'000'000'000'000'000u;
constexpr std::uint64_t kTenPow16 = 10'000'000'000'000'000u;
constexpr std::uint64_t kTenPow17 = 100'000'000'000'000'000u;

// Checks both routes against the reference, and the shape of (D, K). Returns a failure message
// (empty when all is well) so that the sweeps stay cheap.
std::string check_bits(std::uint64_t bits) {
  const double x = double_of(bits);
  const Decimal fast = shortest_digits(bits);
  const Decimal exact = exact_shortest_digits(bits);
  const bool subnormal = ((bits >> 52) & 0x7FF) == 0;
  const std::uint64_t lowest = subnormal ? kTenPow16 : kTenPow15;
  const auto hex = [x] {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%a", x);
    return std::string(buf);
  };
  if (fast.digits < lowest || fast.digits >= kTenPow17) {
    return hex() + ": D out of range: " + std::to_string(fast.digits);
  }
  if (fast.digits != exact.digits || fast.exponent != exact.exponent) {
    return hex() + ": fast " + std::to_string(fast.digits) + "e" + std::to_string(fast.exponent) +
           " exact " + std::to_string(exact.digits) + "e" + std::to_string(exact.exponent);
  }
  const auto want = reference_digits(x);
  const auto got = sci_from_decimal(fast.digits, fast.exponent);
  if (!(want == got)) return hex() + ": " + got.str() + " want " + want.str();
  return {};
}

// Runs check_bits over a range of inputs, reporting the first few failures and the count.
template <typename Gen>
void expect_all_agree(std::uint64_t count, Gen&& bits_at) {
  std::uint64_t failures = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string msg = check_bits(bits_at(i));
    if (!msg.empty() && ++failures <= 10) ADD_FAILURE() << msg;
  }
  EXPECT_EQ(failures, 0u) << "of " << count;
}

TEST(ShortestDigits, ListedValues) {
  struct Case {
    double value;
    std::uint64_t digits;
    int exponent;
  };
  const Case cases[] = {
      {1.0, kTenPow16, -16},
      {0.1, kTenPow16, -17},
      {0.3, 3 * kTenPow16, -17},
      {0.1 + 0.2, 30000000000000004u, -17},
      {123.456, 123456u * 100'000'000'000u, -14},
      {1024.0, 1024u * 10'000'000'000'000u, -13},
      {1e23, kTenPow16, 7},
      {std::numeric_limits<double>::max(), 17976931348623157u, 292},
      {std::numeric_limits<double>::min(), 22250738585072014u, -324},
      {std::numeric_limits<double>::denorm_min(), 5 * kTenPow16, -340},
      {double_of(std::uint64_t{1} << 51), 11125369292536007u, -324},
      // The sign is ignored.
      {-0.1, kTenPow16, -17},
  };
  for (const Case& c : cases) {
    const Decimal d = shortest_digits(bits_of(c.value));
    EXPECT_EQ(d.digits, c.digits) << c.value;
    EXPECT_EQ(d.exponent, c.exponent) << c.value;
  }
}

TEST(ShortestDigits, EveryPowerOfTwo) {
  expect_all_agree(2046, [](std::uint64_t i) { return (i + 1) << 52; });
}

TEST(ShortestDigits, SubnormalEdges) {
  const std::uint64_t top = std::uint64_t{1} << 51;
  const std::uint64_t all = (std::uint64_t{1} << 52) - 1;
  const std::uint64_t edges[] = {1,  2,   3,       4,   5,       9,       10,
                                 99, 100, top - 1, top, top + 1, all - 1, all};
  expect_all_agree(std::size(edges), [&](std::uint64_t i) { return edges[i]; });
  std::mt19937_64 rng(2024);
  expect_all_agree(200'000, [&](std::uint64_t) { return (rng() & all) | 1; });
  // Small fractions, where the digits are few and get widened the most.
  expect_all_agree(
      100'000, [&](std::uint64_t i) { return (rng() & ((std::uint64_t{1} << (i % 20)) - 1)) | 1; });
}

// Doubles at the decision boundaries of the fast route, found by searching every exponent with
// first_hit of tools/gen_pow10.py: a bound of the rounding interval lies on, or within 2^-58
// digits of, a multiple of ten digits, or the scaled value lies that close to a half digit.
TEST(ShortestDigits, NearDecisionBoundaries) {
  // clang-format off
  const std::uint64_t cases[] = {
      // Lower bound of the interval at a multiple of ten digits.
      0x20E8823A57ADBEF9, 0x4370000000000011, 0x43B0000000000043, 0x43F00000000001BA,
      0x4430000000000B7E, 0x447000000000301D, 0x44B0000000029277, 0x44F0000000088858,
      0x453000000061F087, 0x457000000061F087, 0x45B0000031DBED34, 0x45F000010C2347F3,
      0x46300003E3BBCBC5, 0x4670001934B3A86C, 0x46B00060429887EE, 0x46F0069EFB362CDB,
      0x473017F7DF96BE18, 0x477017F7DF96BE18, 0x47B52D02C7E14AF7, 0x47F52D02C7E14AF7,
      // Upper bound of the interval at a multiple of ten digits.
      0x20E8823A57ADBEF8, 0x4370000000000010, 0x43B0000000000042, 0x43F00000000001B9,
      0x4430000000000B7D, 0x447000000000301C, 0x44B0000000029276, 0x44F0000000088857,
      0x453000000061F086, 0x457000000061F086, 0x45B0000031DBED33, 0x45F000010C2347F2,
      0x46300003E3BBCBC4, 0x4670001934B3A86B, 0x46B00060429887ED, 0x46F0069EFB362CDA,
      0x473017F7DF96BE17, 0x477017F7DF96BE17, 0x47B52D02C7E14AF6, 0x47F52D02C7E14AF6,
      // Scaled value at or next to a half digit.
      0x0D17C0747BD76FA1, 0x3EC1000000000000, 0x3F10200000000000, 0x3F60020000000000,
      0x3FB0004000000000, 0x4000000400000000, 0x4050000080000000, 0x40A0000008000000,
      0x40F0000001000000, 0x4140000000100000, 0x4190000000020000, 0x41E0000000002000,
      0x4230000000000400, 0x4280000000000040, 0x42D0000000000008, 0x4D73DE005BD620DF,
  };
  // clang-format on
  expect_all_agree(std::size(cases), [&](std::uint64_t i) { return cases[i]; });
  // Neighbours of powers of ten; then values in [2^49, 2^53), whose products are exact and often
  // end in exactly half a digit or put a bound exactly on a multiple of ten.
  expect_all_agree(2 * 600, [](std::uint64_t i) {
    const double p = std::pow(10.0, static_cast<double>(static_cast<int>(i / 2) - 300));
    return bits_of(p) + (i % 2 == 0 ? std::uint64_t{1} : ~std::uint64_t{0});
  });
  std::mt19937_64 rng(7);
  expect_all_agree(100'000, [&](std::uint64_t i) {
    return (std::uint64_t{1072 + i % 4} << 52) | (rng() & ((std::uint64_t{1} << 52) - 1)) | 1;
  });
}

// Random fractions spread evenly over every biased exponent 0..2046, in shards that CTest can run
// in parallel.
class ShortestDigitsSweep : public ::testing::TestWithParam<int> {};

TEST_P(ShortestDigitsSweep, AgreesWithToChars) {
  const std::uint64_t first =
      static_cast<std::uint64_t>(GetParam()) * tarnix::testing::kSweepShardSize;
  expect_all_agree(tarnix::testing::kSweepShardSize,
                   [&](std::uint64_t i) { return tarnix::testing::sweep_bits(first + i); });
}

INSTANTIATE_TEST_SUITE_P(Shard, ShortestDigitsSweep,
                         ::testing::Range(0, tarnix::testing::kSweepShards));
#if defined(TARNIX_FLOAT_SWEEP)
INSTANTIATE_TEST_SUITE_P(LongShard, ShortestDigitsSweep,
                         ::testing::Range(tarnix::testing::kSweepShards,
                                          tarnix::testing::kSweepShards +
                                              tarnix::testing::kLongSweepShards));
#endif

}  // namespace
