// The identity scan of the cycle check: is this address among the open containers? A plain
// linear scan, eight entries per step with SSE2, the remainder one at a time. Free of Python.h.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace tarnix::ser {

inline bool contains_identity(const void* const* entries, std::size_t n, const void* needle) {
  const auto wanted_bits = reinterpret_cast<std::uintptr_t>(needle);
  const __m128i wanted = _mm_set1_epi64x(static_cast<long long>(wanted_bits));
  auto compare = [wanted](const void* const* at) {
    return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), wanted);
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // SSE2 compares 32-bit halves. Heap addresses share their high halves, so a block is looked
    // at closely only when some low half matches, which a real entry does.
    const __m128i any = _mm_or_si128(_mm_or_si128(compare(entries + i), compare(entries + i + 2)),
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

}  // namespace tarnix::ser
