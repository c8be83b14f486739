#include "de/utf8.h"

#include <cstring>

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

Measure measure(const std::uint8_t* data, std::size_t length) {
  const Measure bad{false, 0, 0};
  std::size_t i = 0;
  std::size_t continuation = 0;  // bytes that do not start a character
  std::uint8_t largest = 0;
  while (i < length) {
    if (data[i] < 0x80) {
      i = ascii_run_end(data, i, length);
      if (i >= length) break;
    }
    const std::uint8_t b = data[i];
    if (b > largest) largest = b;
    const std::size_t left = length - i;
    if (b < 0xE0) {
      if (b < 0xC2 || left < 2 || (data[i + 1] & 0xC0) != 0x80) return bad;
      i += 2;
      continuation += 1;
    } else if (b < 0xF0) {
      if (left < 3) return bad;
      const std::uint8_t b1 = data[i + 1];
      const std::uint8_t low = b == 0xE0 ? 0xA0 : 0x80;
      const std::uint8_t high = b == 0xED ? 0x9F : 0xBF;
      if (b1 < low || b1 > high || (data[i + 2] & 0xC0) != 0x80) return bad;
      i += 3;
      continuation += 2;
    } else {
      if (b > 0xF4 || left < 4) return bad;
      const std::uint8_t b1 = data[i + 1];
      const std::uint8_t low = b == 0xF0 ? 0x90 : 0x80;
      const std::uint8_t high = b == 0xF4 ? 0x8F : 0xBF;
      if (b1 < low || b1 > high || (data[i + 2] & 0xC0) != 0x80 || (data[i + 3] & 0xC0) != 0x80)
        return bad;
      i += 4;
      continuation += 3;
    }
  }
  return {true, length - continuation, largest};
}

Widened widen(const std::uint8_t* data, std::size_t length, std::uint32_t* out) {
  const Widened bad{false, 0, 0};
  std::size_t i = 0, n = 0;
  std::uint32_t bits = 0;
  while (i < length) {
    const std::uint32_t b = data[i];
    if (b < 0x80) {
      out[n++] = b;
      i += 1;
      continue;
    }
    const std::size_t left = length - i;
    std::uint32_t cp;
    if (b < 0xE0) {
      if (b < 0xC2 || left < 2 || (data[i + 1] & 0xC0) != 0x80) return bad;
      cp = ((b & 0x1F) << 6) | (data[i + 1] & 0x3Fu);
      i += 2;
    } else if (b < 0xF0) {
      if (left < 3) return bad;
      const std::uint8_t b1 = data[i + 1];
      const std::uint8_t low = b == 0xE0 ? 0xA0 : 0x80;
      const std::uint8_t high = b == 0xED ? 0x9F : 0xBF;
      if (b1 < low || b1 > high || (data[i + 2] & 0xC0) != 0x80) return bad;
      cp = ((b & 0x0F) << 12) | ((b1 & 0x3Fu) << 6) | (data[i + 2] & 0x3Fu);
      i += 3;
    } else {
      if (b > 0xF4 || left < 4) return bad;
      const std::uint8_t b1 = data[i + 1];
      const std::uint8_t low = b == 0xF0 ? 0x90 : 0x80;
      const std::uint8_t high = b == 0xF4 ? 0x8F : 0xBF;
      if (b1 < low || b1 > high || (data[i + 2] & 0xC0) != 0x80 || (data[i + 3] & 0xC0) != 0x80)
        return bad;
      cp = ((b & 0x07) << 18) | ((b1 & 0x3Fu) << 12) | ((data[i + 2] & 0x3Fu) << 6) |
           (data[i + 3] & 0x3Fu);
      i += 4;
    }
    out[n++] = cp;
    bits |= cp;
  }
  return {true, n, bits};
}

}  // namespace tarnix::utf8
