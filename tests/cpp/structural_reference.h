// The structural index by its definition, a byte at a time, for the tests and the fuzzer, and
// the index that de/structural.h hands out, gathered in the same form.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "de/structural.h"
#include "de/utf8.h"

namespace tarnix::testing::structural_reference {

inline const std::uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

struct Index {
  std::vector<std::uint32_t> positions;  // without the final length
  bool vouched;
  bool operator==(const Index&) const = default;
};

inline Index indexed(std::string_view s) {
  de::StructuralIndex ix(bytes(s), s.size());
  Index out{{}, false};
  for (;;) {
    const std::uint32_t p = ix.next();
    if (p == s.size()) break;
    out.positions.push_back(p);
  }
  out.vouched = ix.vouched();
  if (!out.vouched) out.positions.clear();
  return out;
}

inline int hex(unsigned char b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

// The unit of the \u escape whose backslash is at i, or -1.
inline long unit_at(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int d = hex(static_cast<unsigned char>(s[k]));
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The index by its definition, a byte at a time: a backslash escapes the byte after it (inside
// strings and out), a quote that is not escaped opens or closes a string, and outside strings
// every bracket, colon and comma, every opening quote and the first byte of every other run of
// bytes that are not whitespace are positions.
inline Index reference(std::string_view s) {
  Index out{{}, true};
  bool in_string = false, escaped = false, in_run = false;
  std::size_t pair_second = SIZE_MAX;  // the backslash of a low surrogate read with its high one
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const bool this_escaped = escaped;
    escaped = b == '\\' && !this_escaped;
    if (in_string) {
      if (b == '"' && !this_escaped) {
        in_string = false;
      } else if (b < 0x20) {
        out.vouched = false;
      } else if (b == '\\' && !this_escaped && i != pair_second) {
        const char e = i + 1 < s.size() ? s[i + 1] : 0;
        if (e == 'u') {
          const long u = unit_at(s, i);
          if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) out.vouched = false;
          if (u >= 0xD800 && u <= 0xDBFF) {
            const long low = unit_at(s, i + 6);
            if (low < 0xDC00 || low > 0xDFFF) out.vouched = false;
            pair_second = i + 6;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos || e == 0) {
          out.vouched = false;
        }
      }
      continue;
    }
    const bool ws = b == ' ' || b == '\t' || b == '\n' || b == '\r';
    const bool op = b == '[' || b == ']' || b == '{' || b == '}' || b == ':' || b == ',';
    if (b == '"' && !this_escaped) {
      out.positions.push_back(static_cast<std::uint32_t>(i));
      in_string = true;
      in_run = false;
    } else if (op) {
      out.positions.push_back(static_cast<std::uint32_t>(i));
      in_run = false;
    } else if (ws) {
      in_run = false;
    } else {
      if (!in_run) out.positions.push_back(static_cast<std::uint32_t>(i));
      in_run = true;
    }
  }
  if (in_string) out.vouched = false;
  if (!utf8::check(bytes(s), s.size()).ok) out.vouched = false;
  if (!out.vouched) out.positions.clear();
  return out;
}

}  // namespace tarnix::testing::structural_reference
