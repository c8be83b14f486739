// The decimal text of an unsigned 64-bit integer. Free of Python.h.
//
// Digits are made eight at a time in one 64-bit register (two splits by 10^4, 10^2 and 10 done
// on all lanes at once by multiplication), so no loop runs per digit and the digit count falls
// out of a bit scan instead of a table of powers of ten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnix::ser {

// At most 20 digits; the whole 8-byte stores of the writer need the rest of the area.
inline constexpr std::size_t kIntTextCapacity = 24;

namespace detail {

// The eight decimal digits of n < 10^8 as byte values 0 to 9, the most significant in the lowest
// byte (first in memory).
inline std::uint64_t eight_digits(std::uint32_t n) {
  const std::uint64_t high = (static_cast<std::uint64_t>(n) * 109951163) >> 40;  // n / 10^4
  const std::uint64_t low = n - high * 10000;
  // Two 32-bit lanes, each below 10^4: split by 100 into two 16-bit lanes each.
  const std::uint64_t x = high | (low << 32);
  const std::uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007FULL;
  const std::uint64_t pairs = hundreds | ((x - hundreds * 100) << 16);
  // Four 16-bit lanes, each below 100: split by 10 into two bytes each.
  const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000FULL;
  return tens | ((pairs - tens * 10) << 8);
}

inline void store8(char* out, std::uint64_t v) { std::memcpy(out, &v, 8); }

constexpr std::uint64_t kAsciiZeros = 0x3030303030303030ULL;

// Writes n < 10^8 without leading zeros (the single digit 0 for zero); returns the count.
inline std::size_t leading_chunk(char* out, std::uint32_t n) {
  const std::uint64_t d = eight_digits(n);
  // The lowest nonzero byte is the first significant digit; the marker on the last byte keeps
  // one digit for zero.
  const unsigned skip = static_cast<unsigned>(__builtin_ctzll(d | (1ULL << 56))) >> 3;
  store8(out, (d + kAsciiZeros) >> (8 * skip));
  return 8 - skip;
}

}  // namespace detail

// Writes the decimal digits of n (no leading zeros; 0 for zero) to `out`, which has
// kIntTextCapacity bytes, and returns their count. The bytes after the digits are overwritten.
inline std::size_t format_u64(std::uint64_t n, char* out) {
  if (n < 100000000) return detail::leading_chunk(out, static_cast<std::uint32_t>(n));
  std::uint64_t rest = n;
  std::size_t length;
  if (n < 10000000000000000ULL) {
    length = detail::leading_chunk(out, static_cast<std::uint32_t>(n / 100000000));
  } else {
    const std::uint64_t top = n / 10000000000000000ULL;  // at most 1844
    rest = n - top * 10000000000000000ULL;
    length = detail::leading_chunk(out, static_cast<std::uint32_t>(top));
    const std::uint64_t middle = rest / 100000000;
    detail::store8(out + length, detail::eight_digits(static_cast<std::uint32_t>(middle)) +
                                     detail::kAsciiZeros);
    length += 8;
  }
  const std::uint64_t low = rest % 100000000;
  detail::store8(out + length,
                 detail::eight_digits(static_cast<std::uint32_t>(low)) + detail::kAsciiZeros);
  return length + 8;
}

}  // namespace tarnix::ser
