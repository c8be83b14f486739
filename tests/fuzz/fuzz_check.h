// Shared by the fuzz targets: a failed expectation prints what differed and aborts, which libFuzzer
// records as a crash and saves with the input that caused it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarnix::fuzz {

[[noreturn]] [[gnu::format(printf, 2, 3)]] inline void fail(const char* condition,
                                                            const char* format, ...) {
  std::fprintf(stderr, "\n== expectation failed: %s\n", condition);
  std::va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

// The first bytes of an input, with everything outside printable ASCII as \xNN.
inline std::string printable(const std::uint8_t* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size && i < 200; ++i) {
    const std::uint8_t b = data[i];
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += static_cast<char>(b);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    }
  }
  if (size > 200) out += "...";
  return out;
}

}  // namespace tarnix::fuzz

// The message arguments are evaluated only when the condition fails.
#define FUZZ_CHECK(condition, ...) \
  ((condition) ? static_cast<void>(0) : ::tarnix::fuzz::fail(#condition, __VA_ARGS__))
