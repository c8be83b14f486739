// Two plain readings of the JSON grammar that share no code with the validator, for the unit tests
// and the fuzzer to compare it against: `accepts` gives the verdict alone, `predict` also the
// error kind and location the validator must report.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "de/lex.h"
#include "utf8_oracle.h"

namespace tarnix::testing::json_model {

// The verdict model: the whole input is first cut into tokens (any lexical defect rejects it), then
// the tokens are matched by a table-driven predictive parser with an explicit stack. Strings are
// unescaped and their content judged by the UTF-8 oracle; numbers with a fraction or exponent are
// converted with strtod.

inline bool is_ws(unsigned char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }
inline bool is_dig(unsigned char b) { return b >= '0' && b <= '9'; }

inline int hex4(const std::string& s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return -1;
    v = v * 16 + d;
  }
  return v;
}

inline bool lex_string(const std::string& s, std::size_t& i) {
  ++i;  // the opening quote
  std::vector<std::uint8_t> content;
  for (;;) {
    if (i >= s.size()) return false;
    const unsigned char b = static_cast<unsigned char>(s[i++]);
    if (b == '"') break;
    if (b < 0x20) return false;
    if (b != '\\') {
      content.push_back(b);
      continue;
    }
    if (i >= s.size()) return false;
    const char e = s[i++];
    std::uint32_t cp;
    switch (e) {
      case '"': cp = '"'; break;
      case '\\': cp = '\\'; break;
      case '/': cp = '/'; break;
      case 'b': cp = 8; break;
      case 'f': cp = 12; break;
      case 'n': cp = 10; break;
      case 'r': cp = 13; break;
      case 't': cp = 9; break;
      case 'u': {
        const int hi = hex4(s, i);
        if (hi < 0) return false;
        i += 4;
        cp = static_cast<std::uint32_t>(hi);
        if (hi >= 0xDC00 && hi <= 0xDFFF) return false;
        if (hi >= 0xD800 && hi <= 0xDBFF) {
          if (s.compare(i, 2, "\\u") != 0) return false;
          const int lo = hex4(s, i + 2);
          if (lo < 0xDC00 || lo > 0xDFFF) return false;
          i += 6;
          cp = 0x10000 + static_cast<std::uint32_t>((hi - 0xD800) * 1024 + (lo - 0xDC00));
        }
        break;
      }
      default: return false;
    }
    std::uint8_t buf[4];
    content.insert(content.end(), buf, buf + tarnix::testing::encode_utf8(cp, buf));
  }
  return tarnix::testing::Utf8Oracle::instance().judge(content.data(), content.size()).ok;
}

inline bool lex_number(const std::string& s, std::size_t& i) {
  const std::size_t start = i;
  auto at = [&](std::size_t k) -> unsigned char {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0;
  };
  if (at(i) == '-') ++i;
  if (at(i) == '0') {
    ++i;
  } else if (at(i) >= '1' && at(i) <= '9') {
    while (is_dig(at(i))) ++i;
  } else {
    return false;
  }
  bool real = false;
  if (at(i) == '.') {
    real = true;
    ++i;
    if (!is_dig(at(i))) return false;
    while (is_dig(at(i))) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    real = true;
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    if (!is_dig(at(i))) return false;
    while (is_dig(at(i))) ++i;
  }
  if (real) {
    const std::string text = s.substr(start, i - start);
    if (std::isinf(std::strtod(text.c_str(), nullptr))) return false;
  }
  return true;
}

// Tokens: the six punctuation bytes, 's' for a string, '#' for a number, 'l' for a literal.
inline bool tokenize(const std::string& s, std::string& tokens) {
  std::size_t i = 0;
  for (;;) {
    while (i < s.size() && is_ws(static_cast<unsigned char>(s[i]))) ++i;
    if (i == s.size()) return true;
    const char b = s[i];
    if (b == '[' || b == ']' || b == '{' || b == '}' || b == ',' || b == ':') {
      tokens += b;
      ++i;
    } else if (b == '"') {
      if (!lex_string(s, i)) return false;
      tokens += 's';
    } else if (b == '-' || is_dig(static_cast<unsigned char>(b))) {
      if (!lex_number(s, i)) return false;
      tokens += '#';
    } else if (s.compare(i, 4, "null") == 0 || s.compare(i, 4, "true") == 0) {
      i += 4;
      tokens += 'l';
    } else if (s.compare(i, 5, "false") == 0) {
      i += 5;
      tokens += 'l';
    } else {
      return false;
    }
  }
}

// value    -> s | # | l | '[' arr_first | '{' obj_first
// arr_first -> ']' | value arr_next        arr_next -> ']' | ',' value arr_next
// obj_first -> '}' | s ':' value obj_next  obj_next -> '}' | ',' s ':' value obj_next
enum Symbol : int { kValue = 256, kArrFirst, kArrNext, kObjFirst, kObjNext };

inline bool parse(const std::string& tokens) {
  std::vector<int> stack = {kValue};
  std::size_t t = 0;
  while (!stack.empty()) {
    const int top = stack.back();
    stack.pop_back();
    if (t == tokens.size()) return false;
    const char k = tokens[t];
    switch (top) {
      case kValue:
        if (k == 's' || k == '#' || k == 'l') {
          ++t;
        } else if (k == '[') {
          ++t;
          stack.push_back(kArrFirst);
        } else if (k == '{') {
          ++t;
          stack.push_back(kObjFirst);
        } else {
          return false;
        }
        break;
      case kArrFirst:
        if (k == ']') {
          ++t;
        } else {
          stack.insert(stack.end(), {kArrNext, kValue});
        }
        break;
      case kArrNext:
        if (k == ']') {
          ++t;
        } else if (k == ',') {
          ++t;
          stack.insert(stack.end(), {kArrNext, kValue});
        } else {
          return false;
        }
        break;
      case kObjFirst:
        if (k == '}') {
          ++t;
        } else if (k == 's') {
          ++t;
          stack.insert(stack.end(), {kObjNext, kValue, ':'});
        } else {
          return false;
        }
        break;
      case kObjNext:
        if (k == '}') {
          ++t;
        } else if (k == ',') {
          ++t;
          stack.insert(stack.end(), {kObjNext, kValue, ':', 's'});
        } else {
          return false;
        }
        break;
      default:  // a terminal
        if (k != top) return false;
        ++t;
        break;
    }
  }
  return t == tokens.size();
}

inline bool accepts(const std::string& s) {
  std::string tokens;
  return tokenize(s, tokens) && parse(tokens);
}

// The error model: the table of error kinds and locations, read off one byte at a time. Strings are
// never measured in blocks, their content is judged by the UTF-8 oracle, and numbers with a
// fraction or exponent go through strtod instead of the library conversion and its underflow
// handling.
struct Outcome {
  de::DecodeError kind = de::DecodeError::None;
  std::size_t location = 0;
  std::size_t index = 0;       // ill-formed UTF-8 only
  std::size_t bad_length = 0;  // ill-formed UTF-8 only
  std::string content;         // ill-formed UTF-8 only: the string's content, unescaped
};

class ErrorModel {
 public:
  explicit ErrorModel(const std::string& s) : s_(s) {}

  Outcome run() {
    document();
    return out_;
  }

 private:
  using K = de::DecodeError;

  bool document() {
    std::vector<char> open;
    skip_ws();
    for (;;) {
      // A value starts here.
      if (at_end()) return fail(K::UnexpectedEof, s_.size());
      bool opened = false;
      switch (byte()) {
        case '[':
          ++i_;
          skip_ws();
          if (at_end()) return fail(K::UnexpectedEof, s_.size());
          if (byte() == ']') {
            ++i_;
          } else {
            open.push_back('[');
            opened = true;
          }
          break;
        case '{': {
          ++i_;
          skip_ws();
          if (at_end()) return fail(K::UnexpectedEof, s_.size());
          const unsigned char b = take();
          if (b == '}') break;
          if (b != '"') return fail(K::ExpectedMapItem, i_);
          if (!key()) return false;
          open.push_back('{');
          opened = true;
          break;
        }
        case '"':
          ++i_;
          if (!string()) return false;
          break;
        case 'n':
        case 't':
        case 'f':
          if (!literal()) return false;
          break;
        default:
          if (byte() == '-' || is_dig(byte())) {
            if (!number()) return false;
            break;
          }
          return fail(K::ExpectedValue, i_);
      }
      if (opened) continue;
      // A value is complete: close what its end closes, up to a separator or the end.
      for (;;) {
        skip_ws();
        if (open.empty()) return at_end() || fail(K::ExpectedEof, i_);
        if (at_end()) return fail(K::UnexpectedEof, s_.size());
        const unsigned char b = take();
        if (b == ',') {
          skip_ws();
          if (open.back() == '{') {
            if (at_end()) return fail(K::ExpectedMapItem, s_.size());
            if (byte() != '"') return fail(K::ExpectedMapItem, i_);
            ++i_;
            if (!key()) return false;
          }
          break;
        }
        if (b != (open.back() == '[' ? ']' : '}')) {
          return fail(open.back() == '[' ? K::ExpectedListItem : K::ExpectedMapItem, i_);
        }
        open.pop_back();
      }
    }
  }

  bool at_end() const { return i_ == s_.size(); }
  unsigned char byte() const { return static_cast<unsigned char>(s_[i_]); }
  unsigned char take() { return static_cast<unsigned char>(s_[i_++]); }
  void skip_ws() {
    while (!at_end() && is_ws(byte())) ++i_;
  }
  bool fail(K kind, std::size_t location) {
    out_.kind = kind;
    out_.location = location;
    return false;
  }

  // After the key's opening quote: the key, the colon and the whitespace around it.
  bool key() {
    if (!string()) return false;
    skip_ws();
    if (at_end()) return fail(K::ExpectedMapItem, s_.size());
    if (byte() != ':') return fail(K::ExpectedMapItem, i_);
    ++i_;
    skip_ws();
    return true;
  }

  bool literal() {
    const char* word = byte() == 'n' ? "null" : byte() == 't' ? "true" : "false";
    const K kind = byte() == 'n'   ? K::ExpectedNull
                   : byte() == 't' ? K::ExpectedTrue
                                   : K::ExpectedFalse;
    const std::size_t n = std::strlen(word);
    if (s_.compare(i_, n, word) != 0) return fail(kind, i_ + 1);
    i_ += n;
    return true;
  }

  bool digits_after_marker() {
    if (at_end()) return fail(K::UnexpectedEof, s_.size());
    if (!is_dig(take())) return fail(K::ExpectedDigit, i_);
    while (!at_end() && is_dig(byte())) ++i_;
    return true;
  }

  bool number() {
    const std::size_t start = i_;
    if (byte() == '-') {
      ++i_;
      if (at_end()) return fail(K::UnexpectedEof, s_.size());
    }
    const unsigned char first = take();
    if (first != '0') {
      if (!is_dig(first)) return fail(K::ExpectedDigit, i_);
      while (!at_end() && is_dig(byte())) ++i_;
    }
    bool real = false;
    if (!at_end() && byte() == '.') {
      real = true;
      ++i_;
      if (!digits_after_marker()) return false;
    }
    if (!at_end() && (byte() == 'e' || byte() == 'E')) {
      real = true;
      ++i_;
      if (!at_end() && (byte() == '+' || byte() == '-')) ++i_;
      if (!digits_after_marker()) return false;
    }
    if (real && std::isinf(std::strtod(s_.substr(start, i_ - start).c_str(), nullptr)))
      return fail(K::InvalidNumber, i_);
    return true;
  }

  static int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four bytes after a `\u`.
  bool unit(std::uint32_t* out) {
    if (s_.size() - i_ < 4) return fail(K::UnexpectedEof, i_);
    const auto* w = reinterpret_cast<const std::uint8_t*>(s_.data() + i_);
    if (!Utf8Oracle::instance().judge(w, 4).ok) return fail(K::InvalidUtf8Encoding, i_);
    i_ += 4;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(w[k]);
      if (d < 0) return fail(K::InvalidEscape, i_);
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    *out = v;
    return true;
  }

  // After the opening quote.
  bool string() {
    std::string content;
    bool escaped = false;  // a backslash came earlier in this string
    for (;;) {
      if (at_end()) return fail(K::UnexpectedEof, s_.size());
      const unsigned char b = byte();
      if (b == '"') {
        ++i_;
        const Utf8Verdict v = Utf8Oracle::instance().judge(
            reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
        if (v.ok) return true;
        out_.index = v.index;
        out_.bad_length = v.bad_length;
        out_.content = content;
        return fail(K::IllFormedUtf8, i_);
      }
      // Before any backslash the control byte is where the scan stops; after one it is consumed.
      if (b < 0x20) return fail(K::UnescapedControl, escaped ? i_ + 1 : i_);
      ++i_;
      if (b != '\\') {
        content += static_cast<char>(b);
        continue;
      }
      escaped = true;
      if (at_end()) return fail(K::UnexpectedEof, s_.size());
      std::uint32_t cp;
      switch (take()) {
        case '"': cp = '"'; break;
        case '\\': cp = '\\'; break;
        case '/': cp = '/'; break;
        case 'b': cp = 8; break;
        case 'f': cp = 12; break;
        case 'n': cp = 10; break;
        case 'r': cp = 13; break;
        case 't': cp = 9; break;
        case 'u': {
          if (!unit(&cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(K::InvalidEscape, i_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.compare(i_, 2, "\\u") != 0) return fail(K::InvalidEscape, i_);
            i_ += 2;
            std::uint32_t low;
            if (!unit(&low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail(K::InvalidEscape, i_);
            cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
          }
          break;
        }
        default: return fail(K::InvalidEscape, i_);
      }
      std::uint8_t buf[4];
      content.append(reinterpret_cast<const char*>(buf), encode_utf8(cp, buf));
    }
  }

  const std::string& s_;
  std::size_t i_ = 0;
  Outcome out_;
};

inline Outcome predict(const std::string& s) { return ErrorModel(s).run(); }

}  // namespace tarnix::testing::json_model
