// Search kernels: each finds where a class of values starts or ends in memory, 16 bytes per step
// with baseline SSE2, and reads nothing outside the range it is given. Every vector search of the
// project lives in this folder, beside the string scanner (scan.h), and has a plain loop as its
// reference in the tests. Vector code that is a core's own arithmetic rather than a search (the
// float writer's digit conversion) stays in that core.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace tarnix::simd {

// The first position from i on whose block of 16 bytes holds a byte of 0x80 or above, or from
// which fewer than 16 bytes are left: the blocks of pure ASCII are passed whole.
inline std::size_t ascii_blocks_end(const std::uint8_t* data, std::size_t i, std::size_t length) {
  while (length - i >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    if (_mm_movemask_epi8(block) != 0) break;
    i += 16;
  }
  return i;
}

// Whether `needle` is among the first n entries.
inline bool contains_pointer(const void* const* entries, std::size_t n, const void* needle) {
  const auto wanted_bits = reinterpret_cast<std::uintptr_t>(needle);
  const __m128i wanted = _mm_set1_epi64x(static_cast<long long>(wanted_bits));
  auto compare = [wanted](const void* const* at) {
    return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), wanted);
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // SSE2 compares 32-bit halves. Heap addresses share their high halves, so a block is looked
    // at closely only when some low half matches, which a real entry does.
    const __m128i any =
        _mm_or_si128(_mm_or_si128(compare(entries + i), compare(entries + i + 2)),
                     _mm_or_si128(compare(entries + i + 4), compare(entries + i + 6)));
    if ((_mm_movemask_epi8(any) & 0x0F0F) != 0) {
      for (std::size_t k = i; k < i + 8; ++k)
        if (entries[k] == needle) return true;
    }
  }
  for (; i < n; ++i)
    if (entries[i] == needle) return true;
  return false;
}

}  // namespace tarnix::simd
