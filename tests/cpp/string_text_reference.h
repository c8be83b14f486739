// The string writer defined one byte at a time, kept simple on purpose: the reference that the unit
// tests and the fuzz target compare the module's writer against, byte for byte and allocation for
// allocation. It makes room for the string and its quotes first, then writes the output of each
// byte in one step: a plain byte with push, an escape with append (which reserves its bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/buffer.h"
#include "base/mem.h"

namespace tarnix::testing {

template <typename Blocks>
AllocFault write_string_reference(BasicByteBuffer<Blocks>& out, const std::uint8_t* bytes,
                                  std::size_t n) {
  if (n > SIZE_MAX - 2) return AllocFault::overflow();
  if (AllocFault f = out.reserve(n + 2)) return f;
  if (AllocFault f = out.push('"')) return f;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = bytes[i];
    if (b == '"' || b == '\\') {
      const std::uint8_t escape[2] = {'\\', b};
      if (AllocFault f = out.append(escape, 2)) return f;
    } else if (b < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", b);
      if (AllocFault f = out.append(escape, 6)) return f;
    } else {
      if (AllocFault f = out.push(b)) return f;
    }
  }
  return out.push('"');
}

}  // namespace tarnix::testing
