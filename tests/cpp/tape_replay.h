// The tape read back as compact JSON text, by a reading of its own (not the builder's): for the
// unit tests and the fuzz target of the tape. Strings come out with only the quote, the backslash
// and control bytes escaped, ints in decimal, floats with 17 significant digits (and a point or an
// exponent), big integers as their digits. An inconsistent tape (codes and operands that do not
// fit) gives "<bad tape>".
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "de/tape.h"

namespace tarnix::testing {

inline std::string replay_tape(const de::Tape& t) {
  namespace op = de::op;
  const std::string bad = "<bad tape>";
  // Where each string ends in bytes: rising, the last at the end of the text.
  std::vector<std::size_t> byte_ends;
  for (const std::int64_t end : t.string_ends) {
    if (end < 0 || (!byte_ends.empty() && static_cast<std::size_t>(end) < byte_ends.back()))
      return bad;
    byte_ends.push_back(static_cast<std::size_t>(end));
  }
  if ((byte_ends.empty() ? 0 : byte_ends.back()) != t.text.size()) return bad;
  std::size_t k = 0;
  std::string out;
  std::vector<bool> first = {true};  // per open container (the top level first): no comma yet
  auto put_string = [&](std::int64_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= byte_ends.size()) return false;
    const std::size_t i = static_cast<std::size_t>(index);
    out += '"';
    for (std::size_t b = i ? byte_ends[i - 1] : 0; b < byte_ends[i]; ++b) {
      const std::uint8_t c = t.text.data()[b];
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char u[8];
        std::snprintf(u, sizeof u, "\\u%04x", c);
        out += u;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
    return true;
  };
  auto operand = [&](std::int64_t* v) {
    if (k >= t.operands.size()) return false;
    *v = t.operands[k++];
    return true;
  };
  for (std::size_t p = 0; p < t.ops.size(); ++p) {
    std::uint8_t code = t.ops.data()[p];
    if (code >= op::kCloseList) {
      if (first.size() < 2) return bad;
      first.pop_back();
      out += code == op::kCloseList || code == op::kCloseList + op::kInObject ? ']' : '}';
      continue;
    }
    if (!first.back()) out += ',';
    first.back() = false;
    std::int64_t v;
    if (code >= op::kInObject) {
      code = static_cast<std::uint8_t>(code - op::kInObject);
      if (!operand(&v) || !put_string(v)) return bad;
      out += ':';
    }
    switch (code) {
      case op::kString:
        if (!operand(&v) || !put_string(v)) return bad;
        break;
      case op::kInt:
        if (!operand(&v)) return bad;
        out += std::to_string(v);
        break;
      case op::kFloat: {
        if (!operand(&v)) return bad;
        double d;
        std::memcpy(&d, &v, sizeof d);
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", d);
        out += buf;
        if (!std::strpbrk(buf, ".e")) out += ".0";  // read back as a float, not an int
        break;
      }
      case op::kTrue: out += "true"; break;
      case op::kFalse: out += "false"; break;
      case op::kNull: out += "null"; break;
      case op::kBigInt: {
        if (!operand(&v) || !put_string(v)) return bad;
        out.erase(out.size() - 1);  // the digits without their quotes
        out.erase(out.rfind('"'), 1);
        break;
      }
      case op::kEmptyList: out += "[]"; break;
      case op::kEmptyDict: out += "{}"; break;
      case op::kOpenList:
        out += '[';
        first.push_back(true);
        break;
      case op::kOpenDict:
        out += '{';
        first.push_back(true);
        break;
      default: return bad;
    }
  }
  if (first.size() != 1 || k != t.operands.size()) return bad;
  return out;
}

// Whether two tapes hold the same codes, operands, texts, locations and shapes.
inline bool same_tape(const de::Tape& a, const de::Tape& b) {
  auto same_bytes = [](const ByteBuffer& x, const ByteBuffer& y) {
    return x.size() == y.size() &&
           (x.size() == 0 || std::memcmp(x.data(), y.data(), x.size()) == 0);
  };
  auto same = [](const auto& x, const auto& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i] != y[i]) return false;
    return true;
  };
  return same_bytes(a.ops, b.ops) && same_bytes(a.text, b.text) && same(a.operands, b.operands) &&
         same(a.string_ends, b.string_ends) && same(a.locations, b.locations) &&
         same(a.dict_shapes, b.dict_shapes) && same(a.shapes, b.shapes);
}

}  // namespace tarnix::testing
