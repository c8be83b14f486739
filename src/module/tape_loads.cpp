#include "module/tape_loads.h"

#include "base/buffer.h"
#include "base/mem.h"
#include "de/decode.h"
#include "de/tape.h"
#include "module/embedded.h"
#include "py/errors.h"
#include "py/once.h"
#include "py/pyref.h"
#include "tape_builder_source.h"  // kTapeBuilderSource, made by the build from tape_builder.py

namespace tarnix {

namespace {

// What the route keeps for the life of the process, made at first use: the builder function and
// the class of its failure report.
enum : Py_ssize_t { kBuild, kFailed, kRouteParts };
OnceCell route_cell;

PyObject* make_route() {
  // Its own names only: int is the type itself, as the decoder calls it, whatever builtins say.
  Ref module = run_embedded(kTapeBuilderSource, "tarnix/tape_builder.py", "tarnix.tape_builder",
                            "int", reinterpret_cast<PyObject*>(&PyLong_Type));
  if (!module) return nullptr;
  PyObject* globals = PyModule_GetDict(module.get());          // borrowed
  PyObject* build = PyDict_GetItemString(globals, "build");    // borrowed
  PyObject* failed = PyDict_GetItemString(globals, "Failed");  // borrowed
  if (!build || !failed) {
    PyErr_SetString(PyExc_SystemError, "the tape builder lacks build() or Failed");
    return nullptr;
  }
  Ref parts = Ref::steal(PyTuple_New(kRouteParts));
  if (!parts) return nullptr;
  Py_INCREF(build);
  PyTuple_SET_ITEM(parts.get(), kBuild, build);
  Py_INCREF(failed);
  PyTuple_SET_ITEM(parts.get(), kFailed, failed);
  return parts.release();
}

// The head of a packed tape: four int64s.
constexpr std::size_t kHead = 4 * sizeof(std::int64_t);
// The largest packed tape of a document that fits a TapeRoom: its ends and operands, codes, text.
constexpr std::size_t kInlineBlock =
    kHead + 8 * 2 * de::TapeRoom::kHalf + (de::kInlineDocument + 1) + de::kInlineDocument;

// What a small document's reading needs, in one allocation: the tape's room and the largest block
// that such a tape can be packed into. Kept off the native stack: a thread may have as little as
// 32 KiB of it (its 14 KiB there crashed such a thread), and a hook that calls loads again would
// use it up a room at a time.
struct SmallRoom {
  de::TapeRoom tape;
  std::uint8_t block[kInlineBlock];
};

class SmallRoomHolder {
 public:
  explicit SmallRoomHolder(bool wanted)
      : room_(wanted ? static_cast<SmallRoom*>(mem::allocate(sizeof(SmallRoom))) : nullptr) {}
  SmallRoomHolder(const SmallRoomHolder&) = delete;
  SmallRoomHolder& operator=(const SmallRoomHolder&) = delete;
  ~SmallRoomHolder() {
    if (room_) mem::deallocate(room_);
  }
  SmallRoom* get() const { return room_; }

 private:
  SmallRoom* room_;
};

// The whole tape in one block, so that it crosses into Python as one address: the head (the size
// of the block, the counts of strings, operands and codes), then the string ends, the operands,
// the codes and the text, one after another. In the room when there is one.
AllocFault pack_tape(const de::Tape& tape, SmallRoom* room, ByteBuffer& block) {
  const std::size_t strings = tape.string_ends.size();
  const std::size_t operands = tape.operands.size();
  const std::size_t ops = tape.ops.size();
  const std::size_t size = kHead + 8 * (strings + operands) + ops + tape.text.size();
  if (room && size <= sizeof room->block)
    block.start_in(room->block, sizeof room->block);
  else if (AllocFault f = block.reserve(size))
    return f;
  const std::int64_t head[4] = {static_cast<std::int64_t>(size), static_cast<std::int64_t>(strings),
                                static_cast<std::int64_t>(operands),
                                static_cast<std::int64_t>(ops)};
  block.write_unchecked(head, sizeof head);
  block.write_unchecked(tape.string_ends.begin(), 8 * strings);
  block.write_unchecked(tape.operands.begin(), 8 * operands);
  block.write_unchecked(tape.ops.data(), ops);
  block.write_unchecked(tape.text.data(), tape.text.size());
  return {};
}

// The input location of the failing code: the offset recorded for it when it is a step that runs
// Python code; otherwise (only memory exhaustion or an asynchronous exception can stop another
// code) that of the next such step, or the end of the input.
std::size_t failure_location(const de::Tape& tape, std::size_t index, bool hooked,
                             std::size_t length) {
  std::size_t before = 0;
  for (std::size_t i = 0; i < index; ++i)
    before += de::Tape::runs_code(tape.ops.data()[i], hooked) ? 1 : 0;
  return before < tape.locations.size() ? tape.locations[before] : length;
}

// Raises the builder's exception as the decoder would have raised it from the same step: without
// the builder's own frame in its traceback, with the location note.
PyObject* raise_from_builder(PyObject* exception, std::size_t location) {
  Ref traceback = Ref::steal(PyException_GetTraceback(exception));
  Ref inner;
  if (traceback) {
    inner = Ref::steal(PyObject_GetAttrString(traceback.get(), "tb_next"));
    if (!inner) return Failure::fetch().raise();
    if (inner.get() == Py_None) inner.reset();
    if (PyException_SetTraceback(exception, inner ? inner.get() : Py_None) < 0)
      return Failure::fetch().raise();
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  Py_INCREF(type);
  Py_INCREF(exception);
  PyErr_Restore(type, exception, inner.release());
  return Failure::fetch().raise_at(location);
}

}  // namespace

PyObject* decode_by_tape(const std::uint8_t* data, std::size_t length, PyObject* hook) {
  const bool hooked = hook != nullptr;
  // Without the room (memory ran out) the reading allocates as for a larger document, and fails
  // alike.
  const SmallRoomHolder room(length <= de::kInlineDocument);
  de::Tape tape;
  if (!de::read_tape(data, length, hooked, tape, room.get() ? &room.get()->tape : nullptr))
    return de::decode(data, length, hook);
  PyObject* route = route_cell.get(make_route);
  if (!route) return Failure::fetch().raise();
  // The block's address, which the builder copies at once (through cffi, PyPy's own): one int
  // crosses the C-API layer, where a bytes object made here would be copied and hashed whole on
  // its way in and a bytearray costs a few crossings of its own; a memoryview of C memory is never
  // freed.
  ByteBuffer block;
  if (AllocFault f = pack_tape(tape, room.get(), block)) return Failure::allocation(f).raise();
  Ref address = Ref::steal(PyLong_FromVoidPtr(block.data()));
  if (!address) return Failure::fetch().raise();
  // Called with an array of arguments: PyPy makes the tuple on its own side, where a tuple made
  // here would be made in C, copied across and freed again.
  PyObject* const args[] = {address.get(), hooked ? hook : Py_None};
  Ref result = Ref::steal(PyObject_Vectorcall(PyTuple_GET_ITEM(route, kBuild), args, 2, nullptr));
  if (!result) return Failure::fetch().raise();
  if (reinterpret_cast<PyObject*>(Py_TYPE(result.get())) != PyTuple_GET_ITEM(route, kFailed))
    return result.release();
  Ref index = Ref::steal(PyObject_GetAttrString(result.get(), "index"));
  if (!index) return Failure::fetch().raise();
  Ref error = Ref::steal(PyObject_GetAttrString(result.get(), "error"));
  if (!error) return Failure::fetch().raise();
  const Py_ssize_t at = PyLong_AsSsize_t(index.get());
  if (at < 0) return Failure::fetch().raise();
  return raise_from_builder(error.get(),
                            failure_location(tape, static_cast<std::size_t>(at), hooked, length));
}

}  // namespace tarnix
