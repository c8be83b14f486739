// The string writer defined one byte at a time, kept simple on purpose: the reference that the unit
// tests and the fuzz target compare the module's writer against, byte for byte and allocation for
// allocation (through the block source beside it, which logs the requests). It makes room for the
// string and its quotes first, then writes the output of each byte in one step: a plain byte with
// push, an escape with append (which reserves its bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/buffer.h"
#include "base/mem.h"

namespace tarnix::testing {

// Where LoggedBlocks writes the size of each block request, in order (null: nowhere). With the
// final capacity, that is a buffer's whole capacity sequence.
inline std::vector<std::size_t>* g_block_requests = nullptr;

// Heap blocks that log each request. With kLosesBlock a failed reallocation frees the old block,
// as the encoder's output does once it lives in the result bytes object.
template <bool kLosesBlock>
struct LoggedBlocks {
  static constexpr std::size_t header(std::size_t) { return 0; }
  static constexpr bool loses_block(std::size_t) { return kLosesBlock; }
  static void* allocate(std::size_t size) {
    if (g_block_requests) g_block_requests->push_back(size);
    return mem::allocate(size);
  }
  static void* reallocate(void* block, std::size_t, std::size_t, std::size_t size) {
    if (g_block_requests) g_block_requests->push_back(size);
    void* moved = mem::reallocate(block, size);
    if (!moved && kLosesBlock) mem::deallocate(block);
    return moved;
  }
  static void deallocate(void* block, std::size_t) { mem::deallocate(block); }
};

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
