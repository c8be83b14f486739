// The native side of PyPy's entries: what their Python code (builder.py, writer.py, entry.py)
// calls through cffi, which PyPy's JIT compiles into plain calls. Only native memory and plain
// numbers cross here, never a Python object, so none goes through the C-API layer. Free of
// Python.h.
//
// A block that a function returns starts with an int64: the number of bytes that follow it.
// When memory ran out the function returns instead the calling thread's fault record, whose
// first int64 is -1, then the size of the request that failed (-2: a size too large to compute)
// and the input offset reached. Every block, and the fault record, goes back by release().
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnix::pypy {

// The head of a tape block (after its size): the counts of strings, operands, locations, dict
// shapes, shape words and codes. Then, one after another: where each string ends in the text
// (int64s), the operands (int64s), the locations (int64s), the dicts' shapes and the shared key
// sequences (int64s), the codes (one byte each) and the text (de/tape.h).
inline constexpr std::size_t kTapeHead = 7 * sizeof(std::int64_t);

// The document read into a tape block; null when it is not exactly one well-formed JSON value
// whose strings are well-formed UTF-8 (the decoder then reports the failure).
std::int64_t* read_tape(const std::uint8_t* data, std::size_t length, int hooked);

// Whether the document is plain: one well-formed JSON value whose strings are well-formed UTF-8
// (so that loads accepts it), nested at most kPlainDepth deep, of at most kPlainLength bytes, in
// which numbers never outnumber members by more than kPlainExcess. Such a document the
// interpreter's own JSON reader, which recurses, reads to the very objects that the builder would
// make, and on PyPy 7.3.11 in less time: a 40-byte object 260 ns against 325 on the tape's road, a
// 540-byte record 2.9 us against 3.2. Not so a list of numbers (141 bytes of ints: 1.5 us against
// 0.7), nor larger documents, where the tape's road is as fast or faster (pypy/entry.py).
inline constexpr std::size_t kPlainDepth = 128;
inline constexpr std::size_t kPlainLength = 1024;
inline constexpr std::size_t kPlainExcess = 2;
int plain_document(const std::uint8_t* data, std::size_t length);

// The writer's text with each NUL byte replaced by the text of the next of `float_count` doubles,
// and each 0x01 byte by the decimal text of the next of `int_count` integers (a JSON string
// holds neither byte: control characters are escaped). Null when the text holds fewer such bytes
// than that.
std::int64_t* place_numbers(const std::uint8_t* text, std::size_t length, const double* floats,
                            std::size_t float_count, const std::int64_t* ints,
                            std::size_t int_count);

// The JSON text of a string's UTF-8 (from str.encode with surrogates let through): its bytes with
// `"`, `\` and the bytes below 0x20 escaped as the encoder escapes them, without the quotes. Null
// when the text holds a lone surrogate, which UTF-8 cannot hold.
std::int64_t* escape_text(const std::uint8_t* text, std::size_t length);

void release(std::int64_t* block);

}  // namespace tarnix::pypy
