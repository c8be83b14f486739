// Shared by the number tests and the number fuzz target: parse_number's outcome for a text, and
// the outcome the same text should have, built from the grammar alone (scan_number) and the
// standard library's conversions (std::from_chars, strtod for the ends of the range, strtoll and
// strtoull for integers). Texts are read from heap blocks of exactly their size, so a read past
// the end is an AddressSanitizer report.
#pragma once

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "de/number.h"

namespace tarnix::testing {

struct NumberOutcome {
  de::ParsedNumber::Kind kind;
  de::DecodeError error;
  std::uint64_t value;   // Signed, Unsigned: the integer's bits; Double: the double's bits
  std::size_t location;  // the cursor afterwards
  std::size_t length;    // of the text read

  bool operator==(const NumberOutcome&) const = default;

  std::string str() const {
    static const char* const kinds[] = {"Failed", "Signed", "Unsigned", "Double", "Big"};
    char buf[160];
    if (kind == de::ParsedNumber::Double) {
      double d;
      std::memcpy(&d, &value, sizeof d);
      std::snprintf(buf, sizeof buf, "Double %a (%.17g)", d, d);
    } else if (kind == de::ParsedNumber::Failed) {
      std::snprintf(buf, sizeof buf, "Failed \"%s\"", de::message(error));
    } else {
      std::snprintf(buf, sizeof buf, "%s %lld / %llu", kinds[kind], static_cast<long long>(value),
                    static_cast<unsigned long long>(value));
    }
    return std::string(buf) + " at " + std::to_string(location) + ", length " +
           std::to_string(length);
  }
};

// A copy of the text in a heap block of its exact size.
class ExactBytes {
 public:
  explicit ExactBytes(std::string_view text)
      : size_(text.size()), data_(new std::uint8_t[text.size() ? text.size() : 1]) {
    if (size_) std::memcpy(data_.get(), text.data(), size_);
  }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> data_;
};

inline std::uint64_t bits_of_double(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// The text must start with `-` or a digit.
inline NumberOutcome parse_outcome(const std::uint8_t* data, std::size_t size) {
  de::Cursor c(data, size);
  const de::ParsedNumber n = de::parse_number(c);
  NumberOutcome o{n.kind, n.error, 0, c.location(), n.start == data ? n.length : ~std::size_t{0}};
  switch (n.kind) {
    case de::ParsedNumber::Signed: o.value = static_cast<std::uint64_t>(n.i); break;
    case de::ParsedNumber::Unsigned: o.value = n.u; break;
    case de::ParsedNumber::Double: o.value = bits_of_double(n.d); break;
    default: break;
  }
  return o;
}

inline NumberOutcome reference_outcome(const std::uint8_t* data, std::size_t size) {
  de::Cursor c(data, size);
  const de::NumberText t = de::scan_number(c);
  NumberOutcome o{de::ParsedNumber::Failed, t.error, 0, c.location(),
                  static_cast<std::size_t>(c.pos - data)};
  if (t.error != de::DecodeError::None) return o;
  const std::string text(reinterpret_cast<const char*>(t.start), t.length);
  if (t.integral) {
    errno = 0;
    if (text[0] == '-') {
      const long long v = std::strtoll(text.c_str(), nullptr, 10);
      o.kind = errno == ERANGE ? de::ParsedNumber::Big : de::ParsedNumber::Signed;
      if (o.kind == de::ParsedNumber::Signed) o.value = static_cast<std::uint64_t>(v);
    } else {
      const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
      o.kind = errno == ERANGE ? de::ParsedNumber::Big : de::ParsedNumber::Unsigned;
      if (o.kind == de::ParsedNumber::Unsigned) o.value = v;
    }
    return o;
  }
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    // std::from_chars only says "out of range"; strtod rounds to zero or infinity.
    d = std::strtod(text.c_str(), nullptr);
  }
  if (std::isinf(d)) {
    o.error = de::DecodeError::InvalidNumber;
    return o;
  }
  o.kind = de::ParsedNumber::Double;
  o.value = bits_of_double(d);
  return o;
}

inline NumberOutcome parse_outcome(std::string_view text) {
  const ExactBytes b(text);
  return parse_outcome(b.data(), b.size());
}

inline NumberOutcome reference_outcome(std::string_view text) {
  const ExactBytes b(text);
  return reference_outcome(b.data(), b.size());
}

}  // namespace tarnix::testing
