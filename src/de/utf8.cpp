#include "de/utf8.h"

#include <emmintrin.h>

#include <cstring>

#include "simd/scan.h"
#include "simd/search.h"

namespace tarnix::utf8 {

namespace {

// Accepted range of the second byte for each lead byte; the third and fourth bytes are always
// 0x80..0xBF. Lead bytes 0x80..0xC1 and 0xF5..0xFF are never valid.
struct Lead {
  std::uint8_t length;  // 0 for an invalid lead byte
  std::uint8_t second_low;
  std::uint8_t second_high;
};

constexpr Lead lead_of(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Checks the sequence at data[i] (a non-ASCII lead byte). Returns the sequence length on
// success; on failure fills `out` and returns 0.
inline std::size_t check_sequence(const std::uint8_t* data, std::size_t length, std::size_t i,
                                  Check& out) {
  const Lead lead = lead_of(data[i]);
  if (lead.length == 0) {
    out = {false, i, 1};
    return 0;
  }
  for (std::size_t k = 1; k < lead.length; ++k) {
    if (i + k >= length) {
      out = {false, i, 0};  // ends inside a sequence that was well formed so far
      return 0;
    }
    const std::uint8_t b = data[i + k];
    const std::uint8_t low = k == 1 ? lead.second_low : 0x80;
    const std::uint8_t high = k == 1 ? lead.second_high : 0xBF;
    if (b < low || b > high) {
      out = {false, i, k};  // the maximal subpart is the lead and the k-1 good bytes after it
      return 0;
    }
  }
  return lead.length;
}

inline std::uint64_t load8(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The end of the ASCII run that starts at i: in blocks, then in words, then bytes. Most strings
// are short, and a byte at a time (with the block test for each) was most of their cost. A
// non-ASCII character right after another does not come here.
inline std::size_t ascii_run_end(const std::uint8_t* data, std::size_t i, std::size_t length) {
  i = simd::ascii_blocks_end(data, i, length);
  while (length - i >= 8 && (load8(data + i) & 0x8080808080808080ULL) == 0) i += 8;
  while (i < length && data[i] < 0x80) ++i;
  return i;
}

}  // namespace

Check check(const std::uint8_t* data, std::size_t length) {
  std::size_t i = 0;
  Check result{true, 0, 0};
  while (i < length) {
    if (data[i] < 0x80) {
      i = ascii_run_end(data, i, length);
      if (i >= length) break;
    }
    const std::size_t n = check_sequence(data, length, i, result);
    if (n == 0) return result;
    i += n;
  }
  return result;
}

namespace {

// The continuation bytes (0x80 to 0xBF) among the bytes of one register: as signed bytes they are
// the ones below -64 (0xC0).
inline std::size_t continuation_bytes(__m128i b) {
  const __m128i ones = _mm_and_si128(_mm_cmplt_epi8(b, _mm_set1_epi8(-64)), _mm_set1_epi8(1));
  const __m128i sums = _mm_sad_epu8(ones, _mm_setzero_si128());
  return static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
}

// The r (fewer than 16) bytes at p as one register, the lanes from r on zero. They are loaded at
// once where the 16 bytes from p lie in p's page, as the string scanner loads a short run
// (scan.h); under AddressSanitizer, which knows the bytes past an object as poisoned, they are
// copied.
inline __m128i partial_block(const std::uint8_t* p, std::size_t r) {
  alignas(16) static constexpr std::uint8_t kFirstLanes[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                               0xFF, 0xFF, 0xFF, 0xFF};
  if (!simd::kAddressSanitizer && (reinterpret_cast<std::uintptr_t>(p) & 4095) <= 4096 - 16) {
    const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kFirstLanes + 16 - r));
    return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), keep);
  }
  alignas(16) std::uint8_t block[16] = {};
  std::memcpy(block, p, r);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(block));
}

}  // namespace

Measure measure(const std::uint8_t* data, std::size_t length) {
  std::size_t i = 0;
  std::size_t continuation = 0;  // bytes 0x80 to 0xBF, which do not start a character
  const __m128i below_lead = _mm_set1_epi8(-64);
  __m128i largest = _mm_setzero_si128();
  while (length - i >= 16) {
    // Counts per byte lane, summed before any lane can pass 255.
    std::size_t blocks = (length - i) / 16;
    if (blocks > 255) blocks = 255;
    __m128i counts = _mm_setzero_si128();
    for (std::size_t k = 0; k < blocks; ++k, i += 16) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      largest = _mm_max_epu8(largest, b);
      counts = _mm_sub_epi8(counts, _mm_cmplt_epi8(b, below_lead));
    }
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    continuation += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                    static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
  if (i != length) {
    const __m128i b = partial_block(data + i, length - i);
    largest = _mm_max_epu8(largest, b);
    continuation += continuation_bytes(b);
  }
  largest = _mm_max_epu8(largest, _mm_srli_si128(largest, 8));
  largest = _mm_max_epu8(largest, _mm_srli_si128(largest, 4));
  largest = _mm_max_epu8(largest, _mm_srli_si128(largest, 2));
  largest = _mm_max_epu8(largest, _mm_srli_si128(largest, 1));
  const auto top = static_cast<std::uint8_t>(_mm_cvtsi128_si32(largest));
  return {length - continuation, top >= 0x80 ? top : std::uint8_t{0}};
}

namespace {

// The characters of well-formed bytes in code units of one width, judged as they are read: a
// branch for each length of sequence, the longest ones (which a narrow unit cannot hold) last.
// An ASCII run is copied a word at a time. Returns the end of what was written; null when the
// bytes are not well formed or a character does not fit. With kOr, every character beyond ASCII
// is ORed into `bits`.
template <typename Unit, bool kOr = false>
Unit* decode_units(const std::uint8_t* p, std::size_t length, Unit* out,
                   [[maybe_unused]] std::uint32_t* bits = nullptr) {
  const std::uint8_t* const end = p + length;
  while (p != end) {
    const std::uint32_t b = *p;
    if (b < 0x80) {
      // One character (a space between words), or a run taken a word at a time.
      *out++ = static_cast<Unit>(b);
      if (++p == end || *p >= 0x80) continue;
      while (end - p >= 8 && (load8(p) & 0x8080808080808080ULL) == 0) {
        for (int k = 0; k < 8; ++k) out[k] = p[k];
        p += 8;
        out += 8;
      }
      while (p != end && *p < 0x80) *out++ = *p++;
      continue;
    }
    const auto left = static_cast<std::size_t>(end - p);
    if (b < 0xE0) {
      // C2-DF: two bytes, U+0080 to U+07FF (C0 and C1 would be overlong).
      if (b < 0xC2 || left < 2 || (p[1] & 0xC0) != 0x80) return nullptr;
      const std::uint32_t cp = ((b & 0x1F) << 6) | (p[1] & 0x3Fu);
      if (sizeof(Unit) == 1 && cp > 0xFF) return nullptr;
      if constexpr (kOr) *bits |= cp;
      *out++ = static_cast<Unit>(cp);
      p += 2;
      continue;
    }
    if (sizeof(Unit) > 1 && b < 0xF0 && left >= 4) {
      // A three-byte character (most of CJK text) read as one word: the lead's high nibble and
      // both continuation bytes' top bits tested at once.
      std::uint32_t w;
      std::memcpy(&w, p, 4);
      if ((w & 0xC0C0F0) == 0x8080E0) {
        const std::uint32_t cp = ((w & 0x0F) << 12) | ((w >> 2) & 0xFC0) | ((w >> 16) & 0x3F);
        if (cp < 0x800 || cp - 0xD800 < 0x800) return nullptr;
        if constexpr (kOr) *bits |= cp;
        *out++ = static_cast<Unit>(cp);
        p += 3;
        continue;
      }
    }
    if (b < 0xF0) {
      // E0-EF: three bytes, U+0800 to U+FFFF without the surrogates.
      if (sizeof(Unit) == 1 || left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80)
        return nullptr;
      const std::uint32_t cp = ((b & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      if (cp < 0x800 || cp - 0xD800 < 0x800) return nullptr;
      if constexpr (kOr) *bits |= cp;
      *out++ = static_cast<Unit>(cp);
      p += 3;
    } else {
      // F0-F4: four bytes, U+10000 to U+10FFFF.
      if (sizeof(Unit) < 4 || left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 ||
          (p[3] & 0xC0) != 0x80)
        return nullptr;
      const std::uint32_t cp =
          ((b & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
      if (b > 0xF4 || cp < 0x10000 || cp > 0x10FFFF) return nullptr;
      if constexpr (kOr) *bits |= cp;
      *out++ = static_cast<Unit>(cp);
      p += 4;
    }
  }
  return out;
}

}  // namespace

bool decode(const std::uint8_t* data, std::size_t length, std::uint8_t* out) {
  return decode_units(data, length, out) != nullptr;
}
bool decode(const std::uint8_t* data, std::size_t length, std::uint16_t* out) {
  return decode_units(data, length, out) != nullptr;
}
bool decode(const std::uint8_t* data, std::size_t length, std::uint32_t* out) {
  return decode_units(data, length, out) != nullptr;
}

Widened widen(const std::uint8_t* data, std::size_t length, std::uint32_t* out) {
  std::uint32_t bits = 0;
  const std::uint32_t* end = decode_units<std::uint32_t, true>(data, length, out, &bits);
  if (!end) return {false, 0, 0};
  return {true, static_cast<std::size_t>(end - out), bits};
}

}  // namespace tarnix::utf8
