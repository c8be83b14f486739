#include "de/validate.h"

#include "base/buffer.h"
#include "de/lex.h"
#include "de/number.h"
#include "de/utf8.h"

namespace tarnix::de {

namespace {

// Entries of the nesting stack: one byte per open container.
constexpr std::uint8_t kArray = 0;
constexpr std::uint8_t kObject = 1;

ValidationError failure(DecodeError kind, const Cursor& c) {
  return {kind, c.location(), 0, 0, {}};
}

ValidationError out_of_memory(AllocFault fault, const Cursor& c) {
  return {DecodeError::OutOfMemory, c.location(), 0, 0, fault};
}

// The opening quote has been consumed. Checks the string's grammar, then the UTF-8 of its content
// (on the escape path the unescaped content in the scratch buffer). The scratch buffer is empty
// again on every way out, so no memory is held between strings.
inline ValidationError validate_string(Cursor& c, ByteBuffer& scratch, ByteBuffer* bad_content) {
  const StringText t = scan_string(c, scratch);
  if (t.error != DecodeError::None) [[unlikely]] {
    scratch.discard();
    return {t.error, c.location(), 0, 0, t.fault};
  }
  const utf8::Check u = utf8::check(t.start, t.length);
  if (!u.ok && bad_content) [[unlikely]] {
    // A copy for the error report; without memory for it the report goes without the bytes.
    (void)bad_content->assign_exact(t.start, t.length);
  }
  if (t.escaped) scratch.discard();
  if (!u.ok) [[unlikely]]
    return {DecodeError::IllFormedUtf8, c.location(), u.index, u.bad_length, {}};
  return {};
}

// After the opening quote of a member key: the key, whitespace, the colon and the whitespace
// before the member value. A missing colon is an "expected map item" at the byte found there.
inline ValidationError validate_key(Cursor& c, ByteBuffer& scratch, ByteBuffer* bad_content) {
  if (ValidationError e = validate_string(c, scratch, bad_content); e.kind != DecodeError::None)
    return e;
  skip_whitespace(c);
  if (c.at_end() || c.peek() != ':') return failure(DecodeError::ExpectedMapItem, c);
  ++c.pos;
  skip_whitespace(c);
  return {};
}

// True when a number with a fraction but no exponent is known to be finite: fewer than 309 integer
// digits keep it below 1e308, which is below the largest double.
inline bool surely_finite(const NumberText& n) {
  if (n.length > 309) return false;
  for (std::size_t i = 0; i < n.length; ++i)
    if ((n.start[i] | 0x20) == 'e') return false;
  return true;
}

inline ValidationError validate_number(Cursor& c) {
  const NumberText n = scan_number(c);
  if (n.error != DecodeError::None) return failure(n.error, c);
  // Integers are accepted at any length; other numbers are converted only to refuse infinities,
  // and the common short decimal fraction cannot be one.
  if (!n.integral && !surely_finite(n)) {
    double value;
    if (!text_to_double(n.start, n.length, &value)) return failure(DecodeError::InvalidNumber, c);
  }
  return {};
}

}  // namespace

ValidationError validate_json(const std::uint8_t* data, std::size_t length,
                              ByteBuffer* bad_content) {
  Cursor c(data, length);
  ByteBuffer nesting;  // the NestingStack
  ByteBuffer scratch;  // unescaped content of the string being checked, from its first backslash
  skip_whitespace(c);
  for (;;) {
    // A value starts at the cursor; whitespace before it has been skipped.
    if (c.at_end()) return failure(DecodeError::UnexpectedEof, c);
    switch (c.peek()) {
      case '[':
        ++c.pos;
        skip_whitespace(c);
        if (c.at_end()) return failure(DecodeError::UnexpectedEof, c);
        if (c.peek() != ']') {
          if (AllocFault f = nesting.push(kArray)) return out_of_memory(f, c);
          continue;  // the first element
        }
        ++c.pos;
        break;
      case '{': {
        ++c.pos;
        skip_whitespace(c);
        if (c.at_end()) return failure(DecodeError::UnexpectedEof, c);
        const std::uint8_t b = c.take();
        if (b == '}') break;
        if (b != '"') return failure(DecodeError::ExpectedMapItem, c);
        if (ValidationError e = validate_key(c, scratch, bad_content); e.kind != DecodeError::None)
          return e;
        if (AllocFault f = nesting.push(kObject)) return out_of_memory(f, c);
        continue;  // the first member value
      }
      case '"':
        ++c.pos;
        if (ValidationError e = validate_string(c, scratch, bad_content);
            e.kind != DecodeError::None)
          return e;
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (ValidationError e = validate_number(c); e.kind != DecodeError::None) return e;
        break;
      case 'n':
      case 't':
      case 'f':
        if (DecodeError e = read_literal(c); e != DecodeError::None) return failure(e, c);
        break;
      default: return failure(DecodeError::ExpectedValue, c);
    }

    // A value is complete: close the containers whose ends follow, until a separator asks for
    // the next value or the outermost value is done.
    for (;;) {
      skip_whitespace(c);
      if (nesting.empty()) {
        if (!c.at_end()) return failure(DecodeError::ExpectedEof, c);
        return {};
      }
      if (c.at_end()) return failure(DecodeError::UnexpectedEof, c);
      const std::uint8_t b = c.take();
      if (nesting.back() == kArray) {
        if (b == ',') {
          skip_whitespace(c);
          break;
        }
        if (b != ']') return failure(DecodeError::ExpectedListItem, c);
      } else {
        if (b == ',') {
          skip_whitespace(c);
          if (c.at_end() || c.peek() != '"') return failure(DecodeError::ExpectedMapItem, c);
          ++c.pos;
          if (ValidationError e = validate_key(c, scratch, bad_content);
              e.kind != DecodeError::None)
            return e;
          break;
        }
        if (b != '}') return failure(DecodeError::ExpectedMapItem, c);
      }
      nesting.pop();
    }
  }
}

}  // namespace tarnix::de
