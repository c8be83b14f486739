// The UTF-8 check defined one byte at a time, kept simple on purpose: the reference that the unit
// tests and the fuzz target compare the module's check against.
#pragma once

#include <cstddef>
#include <cstdint>

#include "de/utf8.h"

namespace tarnix::testing {

inline utf8::Check check_reference(const std::uint8_t* data, std::size_t length) {
  std::size_t i = 0;
  while (i < length) {
    const std::uint8_t b = data[i];
    std::size_t need;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
    } else {
      return utf8::Check{false, i, 1};
    }
    // Decode continuation bytes one at a time; a byte that makes the prefix impossible ends the
    // maximal subpart before it.
    std::size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= length) return utf8::Check{false, i, 0};
      const std::uint8_t c = data[i + k];
      if ((c & 0xC0) != 0x80) return utf8::Check{false, i, k};
      cp = (cp << 6) | (c & 0x3F);
      // After the second byte the prefix decides overlongs, surrogates and the upper bound.
      if (k == 1) {
        const std::uint32_t shift = 6 * static_cast<std::uint32_t>(need - 1);
        const std::uint32_t low = cp << shift;
        const std::uint32_t high = low | ((1u << shift) - 1);
        const bool overlong = (need == 2 && high < 0x800) || (need == 3 && high < 0x10000);
        const bool surrogate = need == 2 && low >= 0xD800 && high <= 0xDFFF;
        const bool too_big = low > 0x10FFFF;
        if (overlong || surrogate || too_big) return utf8::Check{false, i, 1};
      }
    }
    i += need + 1;
  }
  return utf8::Check{true, 0, 0};
}

}  // namespace tarnix::testing
