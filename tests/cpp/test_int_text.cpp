#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "ser/int_text.h"

namespace {

using tarnix::ser::format_u64;
using tarnix::ser::kIntTextCapacity;

std::string text_of(std::uint64_t n) {
  char out[kIntTextCapacity];
  std::memset(out, 'x', sizeof out);
  return std::string(out, format_u64(n, out));
}

// Every digit count and every chunk boundary of the writer (10^8 and 10^16), the ends of the
// range, and values whose chunks have leading or trailing zeros.
TEST(FormatU64, Boundaries) {
  std::uint64_t power = 1;
  for (int k = 0; k <= 19; ++k, power *= 10) {
    for (std::uint64_t v : {power - 1, power, power + 1, 2 * power - 1})
      EXPECT_EQ(text_of(v), std::to_string(v)) << v;
  }
  for (std::uint64_t v : {100000001ULL, 10000000000000001ULL, 1000000010000000ULL,
                          18446744073709551615ULL, 12345678901234567890ULL})
    EXPECT_EQ(text_of(v), std::to_string(v)) << v;
}

// Below 10^6 every value; above, random values of every bit length.
TEST(FormatU64, AgreesWithToString) {
  for (std::uint64_t v = 0; v < 1000000; ++v) ASSERT_EQ(text_of(v), std::to_string(v));
  std::mt19937_64 rng(2026);
  for (int round = 0; round < 200000; ++round) {
    const std::uint64_t v = rng() >> (rng() % 64);
    ASSERT_EQ(text_of(v), std::to_string(v));
  }
}

}  // namespace
