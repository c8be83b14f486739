// The first bytes of a test input, with everything outside printable ASCII as \xNN, for failure
// messages.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace tarnix::testing {

inline std::string printable(std::string_view s, std::size_t limit = 120) {
  std::string out;
  for (unsigned char b : s.substr(0, limit)) {
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    }
  }
  if (s.size() > limit) out += "...";
  return out;
}

}  // namespace tarnix::testing
