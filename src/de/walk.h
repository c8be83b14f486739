// The structural grammar of a JSON document, written once for the decoder and the validating
// scanner: which byte starts which kind of value, arrays, objects, their separators and closing
// brackets, and what may follow a complete value. The walk drives a sink that owns everything the
// grammar does not: the values (the decoder makes objects, the validator makes nothing), the
// nesting stack, and the record of a failure. Tokens come from the lexical layer (de/lex.h) and
// the number grammar (de/number.h) through the sink. Free of Python.h.
#pragma once

#include <cstdint>

#include "de/decode_error.h"
#include "de/lex.h"

namespace tarnix::de {

// A sink provides (V is Sink::Value, O is Sink::Object, F& is what top() gives):
//   bool ok(V) / ok(O)                  false: the step failed and recorded why
//   V string(Cursor&)                   a string; the opening quote is consumed
//   V number(Cursor&)                   a number; the cursor is at its first byte
//   V literal(std::uint8_t first)       null, true or false, already read
//   V empty_array()
//   bool open_array()                   pushes an array frame
//   O new_object()                      at `{`, before anything after it is read
//   void drop_object(O)                 an object abandoned before its frame was pushed
//   V empty_object(O)                   `{}`
//   V key(Cursor&)                      a member key; its opening quote is consumed
//   void drop_key(V)                    a key whose colon is missing
//   bool open_object(O, V key)          pushes an object frame with its pending key
//   bool nested()                       whether a container is open
//   F& top()                            the innermost open container
//   bool is_object(const F&)
//   bool add_member(F&, V)              stores a value under the pending key
//   void set_key(F&, V)                 the next member's key
//   V close_object(F&)                  pops the frame and finishes the object
//   bool add_item(F&, V)                appends a value to an array
//   V close_array(F&)                   finishes the array and pops the frame
//   void fail(DecodeError)              records a grammar failure at the cursor
//   void release_top()                  a failure while continuing the innermost frame: it goes
//                                       first
//   R done(V)                           the document is one value followed by whitespace
//   R trailing(V, const Cursor&)        something follows the value ("expected EOF")
//   R failure(const Cursor&)            whatever was recorded, at the cursor
template <typename Sink>
[[gnu::always_inline]] inline auto walk(Cursor& c, Sink& s) -> decltype(s.failure(c)) {
  typename Sink::Value value;
  skip_whitespace(c);

next_value:  // the cursor stands at the first byte of a value (whitespace skipped)
  if (c.at_end()) {
    s.fail(DecodeError::UnexpectedEof);
    goto failure;
  }
  switch (c.peek()) {
    case '"':
      ++c.pos;
      value = s.string(c);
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
    case '9': value = s.number(c); break;
    case 'n':
    case 't':
    case 'f': {
      const std::uint8_t first = c.peek();
      if (DecodeError e = read_literal(c); e != DecodeError::None) {
        s.fail(e);
        goto failure;
      }
      value = s.literal(first);
      break;
    }
    case '[': {
      ++c.pos;
      skip_whitespace(c);
      if (c.at_end()) {
        s.fail(DecodeError::UnexpectedEof);
        goto failure;
      }
      if (c.peek() == ']') {
        ++c.pos;
        value = s.empty_array();
        break;
      }
      if (!s.open_array()) goto failure;
      goto next_value;
    }
    case '{': {
      ++c.pos;
      const typename Sink::Object object = s.new_object();
      if (!s.ok(object)) goto failure;
      skip_whitespace(c);
      if (c.at_end()) {
        s.drop_object(object);
        s.fail(DecodeError::UnexpectedEof);
        goto failure;
      }
      const std::uint8_t b = c.take();
      if (b == '}') {
        value = s.empty_object(object);
        break;
      }
      if (b != '"') {
        s.drop_object(object);
        s.fail(DecodeError::ExpectedMapItem);
        goto failure;
      }
      const typename Sink::Value key = s.key(c);
      if (!s.ok(key)) {
        s.drop_object(object);
        goto failure;
      }
      skip_whitespace(c);
      if (c.at_end() || c.peek() != ':') {
        s.drop_key(key);
        s.drop_object(object);
        s.fail(DecodeError::ExpectedMapItem);
        goto failure;
      }
      ++c.pos;
      skip_whitespace(c);
      if (!s.open_object(object, key)) goto failure;
      goto next_value;
    }
    default: s.fail(DecodeError::ExpectedValue); goto failure;
  }
  if (!s.ok(value)) goto failure;

have_value:  // `value` is complete
  if (!s.nested()) {
    skip_whitespace(c);
    if (c.at_end()) return s.done(value);
    return s.trailing(value, c);
  }
  {
    auto&& top = s.top();
    if (s.is_object(top)) {
      if (!s.add_member(top, value)) goto abandon;
      skip_whitespace(c);
      if (c.at_end()) {
        s.fail(DecodeError::UnexpectedEof);
        goto abandon;
      }
      const std::uint8_t b = c.take();
      if (b == ',') {
        skip_whitespace(c);
        if (c.at_end() || c.peek() != '"') {
          s.fail(DecodeError::ExpectedMapItem);
          goto abandon;
        }
        ++c.pos;
        const typename Sink::Value key = s.key(c);
        if (!s.ok(key)) goto abandon;
        skip_whitespace(c);
        if (c.at_end() || c.peek() != ':') {
          s.drop_key(key);
          s.fail(DecodeError::ExpectedMapItem);
          goto abandon;
        }
        ++c.pos;
        skip_whitespace(c);
        s.set_key(top, key);
        goto next_value;
      }
      if (b != '}') {
        s.fail(DecodeError::ExpectedMapItem);
        goto abandon;
      }
      value = s.close_object(top);
      if (!s.ok(value)) goto failure;
      goto have_value;
    }
    if (!s.add_item(top, value)) goto abandon;
    skip_whitespace(c);
    if (c.at_end()) {
      s.fail(DecodeError::UnexpectedEof);
      goto abandon;
    }
    const std::uint8_t b = c.take();
    if (b == ',') {
      skip_whitespace(c);
      goto next_value;
    }
    if (b != ']') {
      s.fail(DecodeError::ExpectedListItem);
      goto abandon;
    }
    value = s.close_array(top);
    if (!s.ok(value)) goto failure;
    goto have_value;
  }

abandon:
  s.release_top();
failure:
  return s.failure(c);
}

}  // namespace tarnix::de
