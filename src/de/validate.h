// The validating scanner: decides whether a byte range holds exactly one JSON value with optional
// surrounding whitespace, building nothing. It runs the decoder's grammar (de/walk.h), so it
// reports the same error kind at the same location, and checks the UTF-8 of string contents
// itself. Free of Python.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/buffer.h"
#include "base/mem.h"
#include "de/lex.h"

namespace tarnix::de {

struct ValidationError {
  DecodeError kind;        // None on success
  std::size_t location;    // byte offset of the failure in the input
  std::size_t index;       // IllFormedUtf8: start of the bad sequence within the string content
  std::size_t bad_length;  // IllFormedUtf8: 1 to 3, or 0 when the content ends inside a sequence
  AllocFault fault;        // OutOfMemory: the request that failed
  // IllFormedUtf8: the bad sequence's bytes in the input, [bad_start, bad_end). They are raw
  // bytes of the string, never an escape's output, so they stand together in the input.
  std::size_t bad_start = 0;
  std::size_t bad_end = 0;
};

// When the content of a string is not UTF-8 and `bad_content` is given, that content (unescaped)
// is copied there, for the error report.
ValidationError validate_json(const std::uint8_t* data, std::size_t length,
                              ByteBuffer* bad_content = nullptr);

// validate_json reading byte by byte alone, whatever the length: the reference of the indexed
// reading, for the tests.
ValidationError validate_bytewise(const std::uint8_t* data, std::size_t length,
                                  ByteBuffer* bad_content = nullptr);

// Whether the range holds exactly one JSON value, read through its structural index only
// (de/structural.h), as validate_json reads documents that are not short: true means valid;
// false means invalid, or too long to index, or out of memory for the nesting. For the tests.
bool indexed_validation(const std::uint8_t* data, std::size_t length);

// Whether the range holds exactly one JSON value, as validate_json decides, with at most `depth`
// containers open at once (256 at most), in which the numbers met never outnumber the object
// members met by more than `excess`: for a caller that chooses a reader by it (one that recurses
// and makes numbers slowly, say). Stops as soon as the answer is no; allocates nothing.
bool valid_and_sparse(const std::uint8_t* data, std::size_t length, std::size_t depth,
                      std::size_t excess);

}  // namespace tarnix::de
