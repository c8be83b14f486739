// The third reader of the one grammar (de/walk.h): a document read into a compact tape, for a
// builder that makes the objects elsewhere (on PyPy, Python code the JIT compiles, where objects
// made in C would each cost a crossing of the C-API layer). Nothing is built here and nothing is
// reported: a document the tape cannot hold exactly, for whatever reason, makes read_tape answer
// false, and the caller reads it again with the decoder, which reports the failure. Free of
// Python.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/buffer.h"

namespace tarnix::de {

// One opcode per token, in document order. A value's code says where it goes: appended to the
// open list (or the top level), or stored under the next key in the open dict (kInObject added).
// A closing code says the same of the finished container. The builder therefore never asks what
// kind of container it is filling.
namespace op {
inline constexpr std::uint8_t kString = 0;  // operand: a string index
inline constexpr std::uint8_t kInt = 1;     // operand: the value
inline constexpr std::uint8_t kFloat = 2;   // operand: the double's bits
inline constexpr std::uint8_t kTrue = 3;
inline constexpr std::uint8_t kFalse = 4;
inline constexpr std::uint8_t kNull = 5;
inline constexpr std::uint8_t kBigInt = 6;  // operand: the string index of its digits
inline constexpr std::uint8_t kEmptyList = 7;
inline constexpr std::uint8_t kEmptyDict = 8;  // finished at once (the hook sees it)
inline constexpr std::uint8_t kOpenList = 9;
inline constexpr std::uint8_t kOpenDict = 10;
inline constexpr std::uint8_t kInObject = 16;  // added: the value goes under a key (operand first)
inline constexpr std::uint8_t kCloseList = 32;
inline constexpr std::uint8_t kCloseDict = 33;
}  // namespace op

// Strings of up to this many bytes, and every key, are stored once per document: each distinct
// text becomes one str however often it occurs. Only the first kSharedTexts distinct texts are
// shared; later new ones are stored at each occurrence. Texts that recur (keys, short values of a
// few kinds) come early, and a document of a million distinct names would otherwise spend most of
// its reading in an index far larger than the caches.
inline constexpr std::size_t kSharedStringLimit = 64;
inline constexpr std::size_t kSharedTexts = 8192;

// Key sequences recorded per document, and the most keys of one: other dicts have no shape.
inline constexpr std::size_t kShapes = 1024;
inline constexpr std::size_t kShapeKeys = 32;

// Documents of up to this many bytes can be read into a TapeRoom, which holds every array of the
// tape and of its reading: one block for the caller to provide instead of seven allocations. (On
// PyPy, where this route serves documents of a few hundred bytes, the seven cost about as much as
// the reading.)
inline constexpr std::size_t kInlineDocument = 512;
// Slots of the table of shared texts kept in the room: up to half as many distinct texts.
inline constexpr std::size_t kInlineTextSlots = 64;

// The most that a document of kInlineDocument bytes can give each array. A token takes at least
// one byte; a string, number or key at least two with what follows it (a separator, a colon), but
// for the last value.
struct TapeRoom {
  static constexpr std::size_t kHalf = kInlineDocument / 2 + 1;
  std::uint8_t ops[kInlineDocument + 1];
  std::uint8_t text[kInlineDocument];
  std::uint8_t nesting[kInlineDocument];
  std::uint8_t scratch[kInlineDocument];
  std::int64_t operands[kHalf];
  std::int64_t string_ends[kHalf];
  std::size_t locations[kHalf];
  struct Slot {
    std::uint64_t hash;
    std::int64_t entry;  // the text's index + 1; 0: empty (so that a table is cleared by memset)
  } slots[kInlineTextSlots];
};

struct Tape {
  ByteBuffer ops;
  // The operands of the opcodes that have one, in document order: for a value in an object the
  // index of its key first, then its own operand (a string index, an int, a float's bits).
  GrowArray<std::int64_t> operands;
  // The distinct strings (and the digits of big integers) as UTF-8, one after another, and where
  // each ends in `text`, in bytes.
  ByteBuffer text;
  GrowArray<std::int64_t> string_ends;
  // The input offset just after each step that may run Python code, in tape order: a big integer
  // (converted by the int type), and with `hooked` every finished dict (passed to the hook). A
  // failure of that step is reported at that offset.
  GrowArray<std::size_t> locations;
  // The shape of each dict opened (in the order of their kOpenDict codes): the index of its key
  // sequence among `shapes`, or -1 for a sequence that no other dict of the document has. Empty
  // when shapes are not recorded (a document read into a TapeRoom).
  GrowArray<std::int64_t> dict_shapes;
  // The key sequences that more than one dict has: their count, then where each starts in the
  // key list that follows (and where the last ends), then the key list (string indices). A
  // builder can make each such dict in a layout of its keys, once for all of them.
  GrowArray<std::int64_t> shapes;
  // When memory ran out: the request that failed, and the input offset the reading had reached.
  AllocFault fault;
  std::size_t fault_at = 0;

  // Whether the op runs Python code in the builder (and so has an entry in `locations`).
  static bool runs_code(std::uint8_t code, bool hooked) {
    const std::uint8_t base = code & static_cast<std::uint8_t>(~op::kInObject);
    return base == op::kBigInt || (hooked && (base == op::kEmptyDict || base == op::kCloseDict));
  }
};

// Reads the document into `tape` (empty before the call). False when the document is not exactly
// one well-formed JSON value whose strings are well-formed UTF-8, or memory ran out (then
// `tape.fault` says so); the tape's contents are then of no use. A document of up to
// kInlineDocument bytes is read into `room` when one is given, which must then outlive the tape.
// With `shapes` (for a document not read into a room), the dicts' shapes are recorded.
bool read_tape(const std::uint8_t* data, std::size_t length, bool hooked, Tape& tape,
               TapeRoom* room = nullptr, bool shapes = false);

}  // namespace tarnix::de
