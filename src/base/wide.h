// 128-bit products for the numeric cores (the decimal-to-double step and the shortest float
// digits), written once. GCC and clang's unsigned __int128 compiles to one 64 x 64 multiply.
#pragma once

#include <cstdint>

namespace tarnix {

__extension__ typedef unsigned __int128 u128;

// The high 64 bits of the 128-bit product a * b.
inline std::uint64_t mul_high(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint64_t>((static_cast<u128>(a) * b) >> 64);
}

}  // namespace tarnix
