// The lexical layer shared by the decoder and the validating scanner: the cursor, whitespace,
// literals and string bodies with their escapes (numbers: de/number.h). Both readers take every
// token through these functions, which is what makes them report the same error kind at the same
// location for the same bytes. Free of Python.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/buffer.h"
#include "de/decode_error.h"
#include "de/utf8.h"
#include "simd/scan.h"

namespace tarnix::de {

// A read position in a borrowed byte range. The location of a failure is the number of bytes
// consumed so far, which at the end of input equals the input length.
struct Cursor {
  const std::uint8_t* begin;
  const std::uint8_t* pos;
  const std::uint8_t* end;

  Cursor(const std::uint8_t* data, std::size_t length)
      : begin(data), pos(data), end(data + length) {}

  bool at_end() const { return pos == end; }
  std::size_t remaining() const { return static_cast<std::size_t>(end - pos); }
  std::size_t location() const { return static_cast<std::size_t>(pos - begin); }
  std::uint8_t peek() const { return *pos; }
  std::uint8_t take() { return *pos++; }
};

// Space, tab, line feed and carriage return: bit b of the mask for byte b, bytes above 0x20 never.
inline constexpr std::uint64_t kWhitespaceMask = 0x100002600ULL;

inline bool is_whitespace(std::uint8_t b) { return b <= 0x20 && ((kWhitespaceMask >> b) & 1); }

// Compact text has no whitespace at all and pretty-printed text has runs of it (a line break and
// the indentation), so one byte is looked at first and runs are taken 16 bytes at a time.
// The first test is made at every call site; the rest of the work out of line.
[[gnu::noinline]] inline void skip_whitespace_after_first(Cursor& c) {
  ++c.pos;
  if (c.pos == c.end || !is_whitespace(*c.pos)) return;
  c.pos += simd::whitespace_run(c.pos, c.remaining());
}

[[gnu::always_inline]] inline void skip_whitespace(Cursor& c) {
  if (c.pos == c.end || !is_whitespace(*c.pos)) return;
  skip_whitespace_after_first(c);
}

// Reads null, true or false; the cursor is at the first letter. A mismatch leaves the cursor just
// after the first letter and names the literal that was expected.
inline DecodeError read_literal(Cursor& c) {
  const std::uint8_t first = c.take();
  const char* rest;
  std::size_t n;
  DecodeError kind;
  switch (first) {
    case 'n':
      rest = "ull";
      n = 3;
      kind = DecodeError::ExpectedNull;
      break;
    case 't':
      rest = "rue";
      n = 3;
      kind = DecodeError::ExpectedTrue;
      break;
    default:
      rest = "alse";
      n = 4;
      kind = DecodeError::ExpectedFalse;
      break;
  }
  if (c.remaining() < n) return kind;
  for (std::size_t i = 0; i < n; ++i)
    if (c.pos[i] != static_cast<std::uint8_t>(rest[i])) return kind;
  c.pos += n;
  return DecodeError::None;
}

constexpr bool is_digit(std::uint8_t b) { return static_cast<std::uint8_t>(b - '0') < 10; }

// A string body: the cursor stands just after the opening quote. On success the cursor stands
// just after the closing quote and the content is either the input bytes in place (no backslash)
// or the unescaped bytes in the scratch buffer.
struct StringText {
  DecodeError error;
  bool escaped;
  const std::uint8_t* start;  // content in place when not escaped
  std::size_t length;
  AllocFault fault;    // when error is OutOfMemory
  bool ascii = false;  // in place with no byte above 0x7F: well-formed UTF-8 as it stands
};

namespace detail {

constexpr int hex_value(std::uint8_t b) {
  if (is_digit(b)) return b - '0';
  const std::uint8_t lower = b | 0x20;
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// The value of each byte as a hex digit; 0xFF for any other byte.
inline constexpr auto kHexDigits = [] {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    const int d = hex_value(static_cast<std::uint8_t>(b));
    t[static_cast<std::size_t>(b)] = d < 0 ? 0xFF : static_cast<std::uint8_t>(d);
  }
  return t;
}();

// Reads the four digits of a \u escape (the `\u` consumed) into a 16-bit unit.
inline DecodeError read_unicode_unit(Cursor& c, std::uint32_t* unit) {
  if (c.remaining() < 4) return DecodeError::UnexpectedEof;
  // The window must be UTF-8 on its own: a multi-byte character cut off inside it is an encoding
  // error, reported before the digits are judged.
  const std::uint8_t* w = c.pos;
  if ((w[0] | w[1] | w[2] | w[3]) >= 0x80 && !utf8::check(w, 4).ok)
    return DecodeError::InvalidUtf8Encoding;
  c.pos += 4;
  // Text with many escapes spends its time here: the digits go through a table, without a branch
  // each, and a digit that is not one sets a bit above the unit's sixteen.
  const std::uint32_t v = (std::uint32_t{kHexDigits[w[0]]} << 12) |
                          (std::uint32_t{kHexDigits[w[1]]} << 8) |
                          (std::uint32_t{kHexDigits[w[2]]} << 4) | kHexDigits[w[3]];
  const std::uint32_t bad =
      kHexDigits[w[0]] | kHexDigits[w[1]] | kHexDigits[w[2]] | kHexDigits[w[3]];
  if (bad & 0xF0) return DecodeError::InvalidEscape;
  *unit = v;
  return DecodeError::None;
}

// Reads a \u escape with its surrogate pair, if any, into the code point it stands for (never a
// surrogate).
inline DecodeError read_unicode_point(Cursor& c, std::uint32_t* point) {
  std::uint32_t v;
  if (DecodeError e = read_unicode_unit(c, &v); e != DecodeError::None) return e;
  if (v >= 0xDC00 && v <= 0xDFFF) return DecodeError::InvalidEscape;
  if (v >= 0xD800 && v <= 0xDBFF) {
    if (c.remaining() < 2 || c.pos[0] != '\\' || c.pos[1] != 'u') return DecodeError::InvalidEscape;
    c.pos += 2;
    std::uint32_t w;
    if (DecodeError e = read_unicode_unit(c, &w); e != DecodeError::None) return e;
    if (w < 0xDC00 || w > 0xDFFF) return DecodeError::InvalidEscape;
    v = 0x10000 + ((v - 0xD800) << 10) + (w - 0xDC00);
  }
  *point = v;
  return DecodeError::None;
}

// Reads a \u escape with its surrogate pair, if any, and appends the code point's UTF-8 form.
inline DecodeError read_unicode_escape(Cursor& c, ByteBuffer& scratch, AllocFault& fault) {
  std::uint32_t cp;
  if (DecodeError e = read_unicode_point(c, &cp); e != DecodeError::None) return e;
  std::uint8_t out[4];
  std::size_t n;
  if (cp < 0x80) {
    out[0] = static_cast<std::uint8_t>(cp);
    n = 1;
  } else if (cp < 0x800) {
    out[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    out[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    out[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
    out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    n = 4;
  }
  if ((fault = scratch.append(out, n))) return DecodeError::OutOfMemory;
  return DecodeError::None;
}

// The code point of the escape whose backslash has been consumed.
inline DecodeError read_escape_point(Cursor& c, std::uint32_t* point) {
  if (c.at_end()) return DecodeError::UnexpectedEof;
  switch (c.take()) {
    case '"': *point = 0x22; break;
    case '\\': *point = 0x5C; break;
    case '/': *point = 0x2F; break;
    case 'b': *point = 0x08; break;
    case 'f': *point = 0x0C; break;
    case 'n': *point = 0x0A; break;
    case 'r': *point = 0x0D; break;
    case 't': *point = 0x09; break;
    case 'u': return read_unicode_point(c, point);
    default: return DecodeError::InvalidEscape;
  }
  return DecodeError::None;
}

// The backslash has been consumed.
inline DecodeError read_escape(Cursor& c, ByteBuffer& scratch, AllocFault& fault) {
  if (c.at_end()) return DecodeError::UnexpectedEof;
  std::uint8_t out;
  switch (c.take()) {
    case '"': out = 0x22; break;
    case '\\': out = 0x5C; break;
    case '/': out = 0x2F; break;
    case 'b': out = 0x08; break;
    case 'f': out = 0x0C; break;
    case 'n': out = 0x0A; break;
    case 'r': out = 0x0D; break;
    case 't': out = 0x09; break;
    case 'u': return read_unicode_escape(c, scratch, fault);
    default: return DecodeError::InvalidEscape;
  }
  if ((fault = scratch.push(out))) return DecodeError::OutOfMemory;
  return DecodeError::None;
}

// From the first backslash (not yet consumed) to the closing quote.
inline StringText scan_escaped(Cursor& c, const std::uint8_t* content, ByteBuffer& scratch) {
  StringText t{DecodeError::None, true, nullptr, 0, {}};
  if ((t.fault = scratch.assign_exact(content, static_cast<std::size_t>(c.pos - content))))
    return t.error = DecodeError::OutOfMemory, t;
  for (;;) {
    const std::uint8_t b = c.take();
    if (b == '\\') {
      if ((t.error = read_escape(c, scratch, t.fault)) != DecodeError::None) return t;
    } else if (b == '"') {
      t.start = scratch.data();
      t.length = scratch.size();
      return t;
    } else {
      return t.error = DecodeError::UnescapedControl, t;  // a control byte, consumed
    }
    if (c.at_end()) return t.error = DecodeError::UnexpectedEof, t;
    // The plain run up to the next quote, backslash or control byte, copied in one block.
    const simd::StringRun run = simd::find_special(c.pos, c.remaining());
    if (run.length) {
      if ((t.fault = scratch.append(c.pos, run.length)))
        return t.error = DecodeError::OutOfMemory, t;
      c.pos += run.length;
      if (c.at_end()) return t.error = DecodeError::UnexpectedEof, t;
    }
  }
}

}  // namespace detail

// The offset, within a string's raw content (the bytes between its quotes, escapes as written), of
// the byte that unescaping puts at `index`. The escapes must be well formed, as they are once the
// string has been read, and `index` must fall on a raw byte, never inside an escape's output. Any
// ill-formed UTF-8 sequence does: escapes yield whole, well-formed characters, and none of their
// bytes can continue a sequence begun before them.
inline std::size_t raw_offset(const std::uint8_t* raw, std::size_t index) {
  std::size_t in = 0;
  for (std::size_t out = 0; out < index;) {
    if (raw[in] != '\\') {
      ++in;
      ++out;
    } else if (raw[in + 1] != 'u') {
      in += 2;
      ++out;
    } else {
      std::uint32_t unit = 0;
      for (int i = 2; i < 6; ++i)
        unit = (unit << 4) | static_cast<std::uint32_t>(detail::hex_value(raw[in + i]));
      if (unit >= 0xD800 && unit <= 0xDBFF) {  // a surrogate pair: two escapes, four bytes
        in += 12;
        out += 4;
      } else {
        in += 6;
        out += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
      }
    }
  }
  return in;
}

inline StringText scan_string(Cursor& c, ByteBuffer& scratch) {
  const std::uint8_t* content = c.pos;
  const simd::StringRun run = simd::find_special(content, c.remaining());
  c.pos = content + run.length;
  if (c.at_end()) return {DecodeError::UnexpectedEof, false, nullptr, 0, {}};
  const std::uint8_t b = *c.pos;
  if (b == '"') {
    ++c.pos;
    return {DecodeError::None, false, content, run.length, {}, !run.non_ascii};
  }
  if (b == '\\') return detail::scan_escaped(c, content, scratch);
  return {DecodeError::UnescapedControl, false, nullptr, 0, {}};
}

}  // namespace tarnix::de
