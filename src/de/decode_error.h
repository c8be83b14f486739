// What can go wrong in a document, for the decoder and the validator alike: the error kinds and
// their messages. Free of Python.h.
#pragma once

#include <cstdint>

namespace tarnix::de {

// The decode error kinds. `None` is success; `OutOfMemory` is not a kind of its own but marks a
// failed scratch-buffer allocation, whose details travel beside it.
enum class DecodeError : std::uint8_t {
  None,
  UnexpectedEof,
  ExpectedEof,
  ExpectedNull,
  ExpectedTrue,
  ExpectedFalse,
  ExpectedListItem,
  ExpectedMapItem,
  ExpectedDigit,
  ExpectedValue,
  InvalidUtf8Encoding,
  InvalidEscape,
  InvalidNumber,
  UnescapedControl,
  // Only the validating scanner reports this one: a string's content is not well-formed UTF-8.
  // Its text is formatted from the position and length of the bad sequence.
  IllFormedUtf8,
  OutOfMemory,
};

inline const char* message(DecodeError kind) {
  switch (kind) {
    case DecodeError::UnexpectedEof: return "unexpected EOF";
    case DecodeError::ExpectedEof: return "expected EOF";
    case DecodeError::ExpectedNull: return "expected \"null\"";
    case DecodeError::ExpectedTrue: return "expected \"true\"";
    case DecodeError::ExpectedFalse: return "expected \"false\"";
    case DecodeError::ExpectedListItem: return "expected list item";
    case DecodeError::ExpectedMapItem: return "expected map item";
    case DecodeError::ExpectedDigit: return "expected a decimal digit";
    case DecodeError::ExpectedValue: return "expected a JSON value";
    case DecodeError::InvalidUtf8Encoding: return "invalid UTF-8 encoding";
    case DecodeError::InvalidEscape: return "invalid string escape sequence";
    case DecodeError::InvalidNumber: return "invalid number";
    case DecodeError::UnescapedControl: return "unescaped control character in string";
    case DecodeError::None:
    case DecodeError::IllFormedUtf8:
    case DecodeError::OutOfMemory: break;
  }
  return "";
}

}  // namespace tarnix::de
