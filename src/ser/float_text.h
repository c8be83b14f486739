// The JSON text of a finite double. Free of Python.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnix::ser {

// The longest text is 24 bytes; the digit writer's 16-byte stores need the rest of the area.
inline constexpr std::size_t kFloatTextCapacity = 32;

// Writes the text of the finite double with these bits to `out` (kFloatTextCapacity bytes) and
// returns its length.
std::size_t format_float(std::uint64_t bits, char* out);

}  // namespace tarnix::ser
