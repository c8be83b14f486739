// An independent UTF-8 oracle for the tests. It knows nothing of lead-byte tables or bit
// arithmetic on the way in: the well-formed sequences are found by encoding every Unicode scalar
// value (U+0000 to U+10FFFF without the surrogates) with the textbook encoder, and a byte string is
// judged by matching those sequences. The maximal ill-formed subpart is, by its definition, the
// longest run at the failing offset that starts some well-formed sequence, or one byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnix::testing {

struct Utf8Verdict {
  bool ok;
  std::size_t index;
  std::size_t bad_length;  // 0: the bytes end inside a sequence
};

inline std::size_t encode_utf8(std::uint32_t cp, std::uint8_t* out) {
  if (cp < 0x80) {
    out[0] = static_cast<std::uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
  out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

class Utf8Oracle {
 public:
  static const Utf8Oracle& instance() {
    static const Utf8Oracle oracle;
    return oracle;
  }

  Utf8Verdict judge(const std::uint8_t* p, std::size_t n) const {
    std::size_t i = 0;
    while (i < n) {
      std::size_t matched = 0;
      for (std::size_t k = 1; k <= 4 && i + k <= n && !matched; ++k)
        if (is_sequence(p + i, k)) matched = k;
      if (matched) {
        i += matched;
        continue;
      }
      std::size_t longest = 0;
      for (std::size_t k = std::min<std::size_t>(3, n - i); k >= 1 && !longest; --k)
        if (is_proper_prefix(p + i, k)) longest = k;
      if (longest && i + longest == n) return {false, i, 0};
      return {false, i, longest ? longest : 1};
    }
    return {true, 0, 0};
  }

  bool is_sequence(const std::uint8_t* p, std::size_t k) const {
    const std::uint32_t key = key_of(p, k);
    if (k == 4) return std::binary_search(full4_.begin(), full4_.end(), key);
    return full_[k - 1][key];
  }

  bool is_proper_prefix(const std::uint8_t* p, std::size_t k) const {
    return prefix_[k - 1][key_of(p, k)];
  }

 private:
  Utf8Oracle() {
    for (std::size_t k = 0; k < 3; ++k) {
      full_[k].assign(std::size_t{1} << (8 * (k + 1)), false);
      prefix_[k].assign(std::size_t{1} << (8 * (k + 1)), false);
    }
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      std::uint8_t b[4];
      const std::size_t n = encode_utf8(cp, b);
      if (n == 4)
        full4_.push_back(key_of(b, 4));
      else
        full_[n - 1][key_of(b, n)] = true;
      for (std::size_t k = 1; k < n; ++k) prefix_[k - 1][key_of(b, k)] = true;
    }
    std::sort(full4_.begin(), full4_.end());
  }

  static std::uint32_t key_of(const std::uint8_t* p, std::size_t k) {
    std::uint32_t key = 0;
    for (std::size_t i = 0; i < k; ++i) key = (key << 8) | p[i];
    return key;
  }

  std::vector<bool> full_[3];    // sequences of 1 to 3 bytes
  std::vector<bool> prefix_[3];  // proper prefixes of 1 to 3 bytes
  std::vector<std::uint32_t> full4_;
};

}  // namespace tarnix::testing
