// Byte-class scanner: the length of the leading run of a byte range that holds no quote (0x22),
// no backslash (0x5C) and no control byte (below 0x20).
//
// Guarantees of scan_plain_prefix(data, length) -> p:
//   1. p is a multiple of 4 and p <= length;
//   2. no special byte lies in [0, p);
//   3. at most three plain bytes lie between p and the first special byte at or after p (or the
//      end), so a caller's byte-by-byte loop needs at most four steps to reach it.
// Callers rely on 1 and 2 only. Only baseline SSE2 is used, and nothing outside the range is read.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnix::simd {

// Whether AddressSanitizer instruments this build: GCC says so with a macro, clang through
// __has_feature. Such a build must not read past an object even where the page allows it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

namespace detail {

// Lanes 0-7 look for the backslash, lanes 8-15 (a copy of the same bytes) for the quote.
alignas(16) inline constexpr std::uint8_t kEqualityPattern[16] = {
    0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
// max(byte, 0x20) == byte exactly when byte >= 0x20; the zero half leaves lanes 8-15 out.
alignas(16) inline constexpr std::uint8_t kBlockThreshold[16] = {
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0, 0, 0, 0, 0, 0, 0, 0};
// The probe loads four bytes; only those four lanes take part in the control test.
alignas(16) inline constexpr std::uint8_t kProbeThreshold[16] = {
    0x20, 0x20, 0x20, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

inline __m128i load_pattern(const std::uint8_t (&pattern)[16]) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(pattern));
}

// Lanes that are all ones where the byte is below 0x20 (zero where the threshold is zero).
inline __m128i below_threshold(__m128i bytes, __m128i threshold) {
  __m128i at_least = _mm_cmpeq_epi8(_mm_max_epu8(bytes, threshold), bytes);
  return _mm_xor_si128(at_least, _mm_set1_epi32(-1));
}

// True when one of the 8 bytes at `p` is special.
inline bool block_has_special(const std::uint8_t* p) {
  __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  __m128i doubled = _mm_unpacklo_epi64(bytes, bytes);
  __m128i equal = _mm_cmpeq_epi8(doubled, load_pattern(kEqualityPattern));
  __m128i control = below_threshold(bytes, load_pattern(kBlockThreshold));
  return _mm_movemask_epi8(_mm_or_si128(equal, control)) != 0;
}

// True when one of the 4 bytes at `p` is special. Each byte is spread over a pair of lanes so
// that one register holds the backslash and control tests (lanes 0-7) and the quote test
// (lanes 8-15); one bit of each pair decides.
inline bool probe_has_special(const std::uint8_t* p) {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(word));
  __m128i control = below_threshold(bytes, load_pattern(kProbeThreshold));
  __m128i spread = _mm_unpacklo_epi8(bytes, bytes);
  __m128i doubled = _mm_unpacklo_epi64(spread, spread);
  __m128i equal = _mm_cmpeq_epi8(doubled, load_pattern(kEqualityPattern));
  __m128i control_spread = _mm_unpacklo_epi8(control, control);
  int mask = _mm_movemask_epi8(_mm_or_si128(equal, control_spread));
  return (mask & 0xAAAA) != 0;
}

}  // namespace detail

inline std::size_t scan_plain_prefix(const std::uint8_t* data, std::size_t length) {
  std::size_t p = 0;
  const std::size_t block_limit = length & ~static_cast<std::size_t>(7);
  while (p < block_limit) {
    if (detail::block_has_special(data + p)) break;
    p += 8;
  }
  if (length - p >= 4 && !detail::probe_has_special(data + p)) p += 4;
  return p;
}

inline std::size_t scan_plain_prefix(const char* data, std::size_t length) {
  return scan_plain_prefix(reinterpret_cast<const std::uint8_t*>(data), length);
}

namespace detail {

// Bit i set when lane i of the 16 bytes is special.
inline unsigned special_lanes(__m128i bytes) {
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x22));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x5C));
  // min(byte, 0x1F) == byte exactly when byte is below 0x20
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}

}  // namespace detail

// A range of fewer than 16 bytes with no special byte, as one 16-byte register (the lanes from
// `length` on hold whatever follows the range). With kMayReadPast the load reads up to 15 bytes
// past the range, but never into the next page, which is therefore mapped like the range's first
// byte; an empty range (which may stand just past the end of its memory) and a range near the
// end of its page are copied into a local block first. Under AddressSanitizer, which knows the
// bytes past an object as poisoned, every range is copied; the tests run both forms. False when
// the range is 16 bytes or longer or holds a special byte.
template <bool kMayReadPast = !kAddressSanitizer>
inline bool short_plain_block(const std::uint8_t* data, std::size_t length, __m128i* bytes) {
  if (length >= 16) return false;
  if (kMayReadPast && length != 0 && (reinterpret_cast<std::uintptr_t>(data) & 4095) <= 4096 - 16) {
    *bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
  } else {
    alignas(16) std::uint8_t block[16] = {};
    std::memcpy(block, data, length);
    *bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
  }
  return (detail::special_lanes(*bytes) & ((1u << length) - 1)) == 0;
}

// The exact length of the leading run of plain bytes: the index of the first special byte, or
// `length` when there is none. 16 bytes per step; a range that does not fill a step is looked
// at as two overlapping loads from its two ends, so nothing outside the range is read.
inline std::size_t plain_run_length(const std::uint8_t* data, std::size_t length) {
  if (length >= 16) {
    std::size_t i = 0;
    for (; i + 16 <= length; i += 16) {
      const unsigned m =
          detail::special_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)));
      if (m) return i + static_cast<std::size_t>(__builtin_ctz(m));
    }
    if (i == length) return length;
    // The last 16 bytes again; lanes before i were clean.
    const std::size_t start = length - 16;
    const unsigned m =
        detail::special_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + start))) &
        (0xFFFFu << (i - start));
    return m ? start + static_cast<std::size_t>(__builtin_ctz(m)) : length;
  }
  if (length >= 4) {
    // Head and tail halves of 8 (or 4) bytes side by side in one register.
    __m128i bytes;
    std::size_t half;
    if (length >= 8) {
      half = 8;
      bytes =
          _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(data)),
                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(data + length - 8)));
    } else {
      half = 4;
      std::uint32_t head, tail;
      std::memcpy(&head, data, 4);
      std::memcpy(&tail, data + length - 4, 4);
      bytes = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(head)),
                                 _mm_cvtsi32_si128(static_cast<int>(tail)));
    }
    const unsigned m = detail::special_lanes(bytes) & ((1u << (2 * half)) - 1);
    if (!m) return length;
    const unsigned head_bits = m & ((1u << half) - 1);
    if (head_bits) return static_cast<std::size_t>(__builtin_ctz(head_bits));
    return length - half + static_cast<std::size_t>(__builtin_ctz(m >> half));
  }
  for (std::size_t i = 0; i < length; ++i)
    if (data[i] < 0x20 || data[i] == 0x22 || data[i] == 0x5C) return i;
  return length;
}

// The decoder's string run: the offset of the first special byte in [0, length), or length when
// there is none, 16 bytes per step; `non_ascii` tells whether a byte above 0x7F lies before it.
// Unlike scan_plain_prefix it finds the special byte itself, so the caller needs no byte loop.
struct StringRun {
  std::size_t length;
  bool non_ascii;
};

inline StringRun find_special(const std::uint8_t* data, std::size_t length) {
  const __m128i quote = _mm_set1_epi8(0x22);
  const __m128i backslash = _mm_set1_epi8(0x5C);
  const __m128i last_control = _mm_set1_epi8(0x1F);
  std::size_t p = 0;
  unsigned high = 0;
  while (length - p >= 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(b, last_control), b);
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)), control);
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    const unsigned top_bits = static_cast<unsigned>(_mm_movemask_epi8(b));
    if (mask) {
      // only the bytes before the special one count
      high |= top_bits & ((mask & (0u - mask)) - 1);
      return {p + static_cast<std::size_t>(__builtin_ctz(mask)), high != 0};
    }
    high |= top_bits;
    p += 16;
  }
  for (; p < length; ++p) {
    const std::uint8_t c = data[p];
    if (c < 0x20 || c == 0x22 || c == 0x5C) break;
    high |= c & 0x80u;
  }
  return {p, high != 0};
}

// The length of the leading run of JSON whitespace (space, tab, line feed, carriage return),
// 16 bytes per step.
inline std::size_t whitespace_run(const std::uint8_t* data, std::size_t length) {
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i tab = _mm_set1_epi8(0x09);
  const __m128i line_feed = _mm_set1_epi8(0x0A);
  const __m128i carriage_return = _mm_set1_epi8(0x0D);
  std::size_t p = 0;
  while (length - p >= 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
    const __m128i ws = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(b, space), _mm_cmpeq_epi8(b, tab)),
        _mm_or_si128(_mm_cmpeq_epi8(b, line_feed), _mm_cmpeq_epi8(b, carriage_return)));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
    if (other) return p + static_cast<std::size_t>(__builtin_ctz(other));
    p += 16;
  }
  for (; p < length; ++p) {
    const std::uint8_t c = data[p];
    if (!(c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0D)) break;
  }
  return p;
}

}  // namespace tarnix::simd
