// Shared by the float digit and float text tests: the reference digits from the standard
// library's shortest formatting, and the deterministic stream of test doubles.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

namespace tarnix::testing {

inline std::uint64_t bits_of(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline double double_of(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// A digit string without trailing zeros and the decimal exponent of its first digit:
// |x| = d1.d2d3... * 10^exp10.
struct SciDigits {
  char digits[20];
  int count;
  int exp10;

  bool operator==(const SciDigits& o) const {
    return count == o.count && exp10 == o.exp10 && std::memcmp(digits, o.digits, count) == 0;
  }
  std::string str() const { return std::string(digits, count) + "e" + std::to_string(exp10); }
};

// Shortest round-trip digits of |x| (finite, nonzero) as std::to_chars gives them.
inline SciDigits reference_digits(double x) {
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, x < 0 ? -x : x, std::chars_format::scientific);
  SciDigits r{};
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') r.digits[r.count++] = *p;
  }
  // to_chars gives no trailing zeros in the shortest form, but do not rely on it.
  while (r.count > 1 && r.digits[r.count - 1] == '0') --r.count;
  ++p;  // 'e'
  const bool negative = *p == '-';
  ++p;  // sign
  int e = 0;
  for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
  r.exp10 = negative ? -e : e;
  return r;
}

// D * 10^K in the same form.
inline SciDigits sci_from_decimal(std::uint64_t d, int k) {
  SciDigits r{};
  const auto res = std::to_chars(r.digits, r.digits + sizeof r.digits, d);
  r.count = static_cast<int>(res.ptr - r.digits);
  const int len = r.count;
  while (r.count > 1 && r.digits[r.count - 1] == '0') --r.count;
  r.exp10 = k + len - 1;
  return r;
}

// splitmix64: a well-mixed 64-bit value for every index, so the stream of test doubles does not
// depend on how it is cut into shards.
inline std::uint64_t mix64(std::uint64_t i) {
  std::uint64_t z = i + 0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// The i-th test double: biased exponent i mod 2047 (so every exponent 0..2046 gets the same share),
// random fraction and sign. Zero is replaced by the smallest subnormal.
inline std::uint64_t sweep_bits(std::uint64_t i) {
  const std::uint64_t r = mix64(i);
  const std::uint64_t e = i % 2047;
  std::uint64_t f = r & ((std::uint64_t{1} << 52) - 1);
  if (e == 0 && f == 0) f = 1;
  return (r & (std::uint64_t{1} << 63)) | (e << 52) | f;
}

// The default run covers kSweepShards * kSweepShardSize doubles; TARNIX_FLOAT_SWEEP builds add
// kLongSweepShards more shards after them (10^9 doubles in all).
inline constexpr std::uint64_t kSweepShardSize = 500'000;
inline constexpr int kSweepShards = 20;
inline constexpr int kLongSweepShards = 2000 - kSweepShards;

}  // namespace tarnix::testing
