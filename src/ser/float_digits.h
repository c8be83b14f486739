// Shortest round-trip decimal digits of a double. Free of Python.h.
#pragma once

#include <cstdint>

namespace tarnix::ser {

// |x| = digits * 10^exponent, with digits of 16 or 17 decimal places (trailing zeros allowed).
struct Decimal {
  std::uint64_t digits;
  int exponent;
};

// Precondition: the double with these bits is finite and not zero; its sign is ignored.
Decimal shortest_digits(std::uint64_t bits);

// The same digits by the exact (slower) method alone, which shortest_digits falls back on when
// its fast route cannot decide. Exposed so that tests can check it on every kind of input.
Decimal exact_shortest_digits(std::uint64_t bits);

}  // namespace tarnix::ser
