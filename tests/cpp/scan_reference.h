// The plain-prefix scan defined one byte at a time: the reference that the unit tests and the
// fuzz target compare the vector scan against.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnix::testing {

inline bool is_special_byte(std::uint8_t b) { return b < 0x20 || b == 0x22 || b == 0x5C; }

inline std::size_t scan_plain_prefix_scalar(const std::uint8_t* data, std::size_t length) {
  auto clean = [data](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
      if (is_special_byte(data[i])) return false;
    return true;
  };
  std::size_t p = 0;
  const std::size_t block_limit = length & ~static_cast<std::size_t>(7);
  while (p < block_limit && clean(p, 8)) p += 8;
  if (length - p >= 4 && clean(p, 4)) p += 4;
  return p;
}

}  // namespace tarnix::testing
