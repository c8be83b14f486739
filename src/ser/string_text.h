// The JSON text of a string: its UTF-8 bytes between quotes, with `"` and `\` escaped as two
// bytes and the other bytes below 0x20 as \u00XX (lowercase hex); every other byte is copied.
// Free of Python.h.
//
// The writers write through a sink: `sink.output()` is a byte buffer (BasicByteBuffer over any
// block source) and `sink.note(fault)` keeps a failed allocation for the caller, who checks it
// once per step (the first fault stays). The encoder is its own sink, so that one pointer reaches
// both, as in a member function; BufferSink pairs a buffer with a fault slot for other callers.
//
// The buffer grows by a fixed rule, which the unit tests check against a byte-at-a-time writer:
// room for the whole string and both quotes first, as if nothing needed escaping; from the first
// byte that needs escaping on, it grows exactly when writing the output of each byte in turn would
// (an escape reserves its own 2 or 6 bytes when they do not fit, a plain byte that finds the
// buffer full grows it as push does). After a failed allocation the bytes before the escape or
// byte that could not be written stay, and no closing quote follows.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "base/buffer.h"
#include "base/mem.h"
#include "simd/scan.h"

namespace tarnix::ser {

namespace detail {
inline constexpr char kHexDigitsLower[] = "0123456789abcdef";
}  // namespace detail

// A byte buffer and the first fault of the writes into it.
template <typename Blocks>
struct BufferSink {
  BasicByteBuffer<Blocks>& buffer;
  AllocFault fault;

  BasicByteBuffer<Blocks>& output() { return buffer; }
  void note(AllocFault f) {
    if (f && !fault) fault = f;
  }
};

// Any string: the plain runs copied whole, the bytes that need it escaped.
template <typename Sink>
[[gnu::noinline]] void write_escaped_string(Sink& sink, const std::uint8_t* bytes, std::size_t n) {
  auto& out = sink.output();
  // Room for the whole string and both quotes if nothing needs escaping.
  if (out.free_space() < n + 2 || n > SIZE_MAX - 2) {
    if (n > SIZE_MAX - 2) return sink.note(AllocFault::overflow());
    if (AllocFault f = out.reserve(n + 2)) return sink.note(f);
  }
  out.put_unchecked('"');
  std::size_t p = simd::plain_run_length(bytes, n);
  out.write_unchecked(bytes, p);
  if (p == n) return out.put_unchecked('"');
  // From the first special byte on: each special byte is escaped, and each plain run after it is
  // found whole and copied in blocks. The output position and the free room live in registers
  // while the buffer does not move.
  std::uint8_t* at = out.end_pointer();
  std::size_t room = out.free_space();
  auto grow = [&](std::size_t need, bool single) -> bool {
    out.commit(static_cast<std::size_t>(at - out.end_pointer()));
    if (AllocFault f = single ? out.room_for_push() : out.reserve(need)) {
      sink.note(f);
      return false;
    }
    at = out.end_pointer();
    room = out.free_space();
    return true;
  };
  while (p < n) {
    const std::uint8_t b = bytes[p++];
    if (b == '"' || b == '\\') {
      if (room < 2 && !grow(2, false)) return;
      at[0] = '\\';
      at[1] = b;
      at += 2;
      room -= 2;
    } else {
      if (room < 6 && !grow(6, false)) return;
      at[0] = '\\';
      at[1] = 'u';
      at[2] = '0';
      at[3] = '0';
      at[4] = static_cast<std::uint8_t>(detail::kHexDigitsLower[b >> 4]);
      at[5] = static_cast<std::uint8_t>(detail::kHexDigitsLower[b & 15]);
      at += 6;
      room -= 6;
    }
    std::size_t run = simd::plain_run_length(bytes + p, n - p);
    while (run > 0) {
      if (room == 0 && !grow(1, true)) return;
      const std::size_t k = run < room ? run : room;
      copy_bytes(at, bytes + p, k);
      at += k;
      room -= k;
      p += k;
      run -= k;
    }
  }
  out.commit(static_cast<std::size_t>(at - out.end_pointer()));
  if (out.free_space() != 0) [[likely]]
    return out.put_unchecked('"');
  sink.note(out.push('"'));
}

// Writes the string. Inline at its callers for the case of nearly all keys, a short plain
// string, and hands everything else to write_escaped_string: a call that saves and restores the
// registers of the general case costs more than the common case itself.
template <typename Sink>
[[gnu::always_inline]] inline void write_string(Sink& sink, const std::uint8_t* bytes,
                                                std::size_t n) {
  auto& out = sink.output();
  // One load, one test and one store, which may write up to 15 bytes past the closing quote
  // where the room is free anyway.
  __m128i block;
  if (out.free_space() >= 18 && simd::short_plain_block(bytes, n, &block)) [[likely]] {
    std::uint8_t* at = out.end_pointer();
    at[0] = '"';
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 1), block);
    at[n + 1] = '"';
    out.commit(n + 2);
    return;
  }
  write_escaped_string(sink, bytes, n);
}

}  // namespace tarnix::ser
