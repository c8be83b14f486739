#include "ser/encode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/buffer.h"
#include "py/compat.h"
#include "py/errors.h"
#include "py/fragment_object.h"
#include "py/names.h"
#include "ser/float_text.h"
#include "ser/identity_path.h"
#include "ser/int_text.h"
#include "ser/string_text.h"

namespace tarnix::ser {

namespace {

// One open container. The frame owns one reference to `container` (and to `snapshot`). Frames
// are built in their stack slot, word by word: a frame assembled elsewhere from narrow fields and
// copied in costs a store-forwarding stall per container.
struct EncodeFrame {
  enum Kind : std::uint64_t { List, Tuple, Dict };
  PyObject* container;
  Kind kind;
  // list or tuple: the index of the next item; dict: PyDict_Next's iteration position
  Py_ssize_t position;
  // list or tuple: the length when it was opened (a cap for lists); dict: its size then
  Py_ssize_t size_at_open;
  // dict: members not yet taken; -1 once more were produced than it had. list: the limit of
  // the walk as last read (its size, capped by the size at open)
  Py_ssize_t remaining;
  // dict, on PyPy only: an owned list of its (key, value) pairs, taken where PyDict_Next is
  // unusable or slower; `items` then holds the pairs
  PyObject* snapshot;
  PyObject** items;  // list: its item array as last read
  // The encoder's count of moments when Python code may have run, when the container's size
  // (and a list's items) were last read: while it stands, they hold.
  std::uint64_t seen;
#if defined(PYPY_VERSION)
  // dict: each value is looked up by its key in the pairs, not taken from them (an exact dict,
  // once Python code may have changed it)
  bool look_up;
#endif
};

// How failures travel. A failure is recorded once, where it happens, as the exception it raises
// in the encoder's failure slot (`failure_`); what returns from there only says that it
// happened: Outcome::Failed from a step, false from a helper that answers yes or no. The one
// exception is the output buffer: its writers return nothing, and a buffer that cannot grow
// leaves its fault in `fault_`, which the driver turns into the failure before its next step, so
// that the writers' inner loops stay straight. Whatever fails, the driver ends the call: it
// releases every frame, discards the output and raises what the slot holds.

// How a value handed to a step was dealt with. A container that opens with members to come
// pushes its frame (Opened), and the driver goes on with it: one loop walks the whole value.
enum class Outcome : std::uint8_t {
  Written,   // the value has been written completely; no frame was pushed
  Opened,    // a container's frame was pushed: the driver continues with it
  Failed,    // the failure slot holds the exception
  Declined,  // not a value of the kinds this step takes; nothing was written
};

class Encoder {
 public:
  Encoder(PyObject* hook, bool check_circular)
      : hook_(hook), check_circular_(check_circular), fragment_type_(fragment_type_if_created()) {
    out_.start_in(first_block_, sizeof first_block_);
    stack_.start_in(first_frames_, kFirstFrames);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder() { release_stack(); }

  PyObject* run(PyObject* value);

 private:
  // Values of the exact built-in scalar types are written here without a step of their own: no
  // frame, no hook and no Python code is involved. Written, Failed or Declined.
  // Inlined at each of its few callers: it is the hot path of every container.
  [[gnu::always_inline]] Outcome write_scalar(PyObject* value);
  // Every kind of value but the hook's: Declined when none takes it.
  Outcome encode_value(PyObject* value);
  Outcome encode_with_hook(PyObject* value);
  // A member or item that write_scalar left: containers are opened on the spot, everything else
  // goes through the full dispatch and the hook.
  Outcome encode_child(PyObject* value);
  Outcome begin_sequence(PyObject* sequence, EncodeFrame::Kind kind, Py_ssize_t length);
  Outcome begin_dict(PyObject* dict);
  // Pushes the frame of a container that opens with members to come, taking a reference to it
  // (and the snapshot's), as the new top of the stack. False, with the snapshot released, when
  // the stack cannot grow.
  bool open_frame(PyObject* container, EncodeFrame::Kind kind, Py_ssize_t size, PyObject* snapshot);
  Outcome advance_sequence(EncodeFrame& frame);
  Outcome advance_dict(EncodeFrame& frame);
  bool write_key(PyObject* key);
  // The writers of the common cases are inline at their callers, and each hands the rest to a
  // function of its own: a call that saves and restores the registers of the general case costs
  // more than the common case itself.
  [[gnu::always_inline]] bool write_int(PyObject* value);
  [[gnu::noinline]] bool write_long_int(PyObject* value);
  [[gnu::always_inline]] void write_u64(std::uint64_t n);
  [[gnu::noinline]] void write_u64_aside(std::uint64_t n);
  // The string writer of string_text.h splits the same way; the encoder is its sink (output()
  // and note()).
  [[gnu::always_inline]] void write_string(const char* data, std::size_t n) {
    ser::write_string(*this, reinterpret_cast<const std::uint8_t*>(data), n);
  }
  template <typename Sink>
  friend void ser::write_string(Sink&, const std::uint8_t*, std::size_t);
  template <typename Sink>
  friend void ser::write_escaped_string(Sink&, const std::uint8_t*, std::size_t);
  compat::OutputBuffer& output() { return out_; }
  void write_float(double value);

  // Puts `value` on the identity path; false (with "cycle detected" taken) when it is already
  // there.
  bool enter_path(PyObject* value);
  // The same for a list, tuple or dict, whose frame holds a reference of its own while it is
  // open (see surely_closed).
  bool enter_container(PyObject* container) {
    if (!check_circular_) return true;
    if (surely_closed(container)) return push_path(container);
    return enter_path(container);
  }
  // True when a container cannot be on the path. An open container is held by its frame as well
  // as by whatever it is met through, so on CPython one that is held once is not open. (PyPy's
  // counts mix in its own references and say nothing of the kind.)
  static bool surely_closed([[maybe_unused]] PyObject* container) {
#if defined(PYPY_VERSION)
    return false;
#else
    return Py_REFCNT(container) == 1;
#endif
  }
  bool push_path(PyObject* container);
  void leave_path() {
    if (check_circular_) path_.leave();
  }
  // Called before Python code may run (a hook, or str() of an int subclass), which may change the
  // containers being encoded: they are read again after it. False with the failure taken.
  bool python_may_run();
  // Closes the top frame's container with `bracket` and pops the frame.
  Outcome close_top(std::uint8_t bracket);

  Outcome fail(Failure f) {
    failure_ = std::move(f);
    return Outcome::Failed;
  }
  // Memory faults of the output buffer are kept here and checked once per step, so the writers'
  // inner code stays straight.
  void note(AllocFault f) {
    if (f && !fault_) fault_ = f;
  }
  void push(std::uint8_t b) {
    if (out_.free_space() != 0) [[likely]]
      return out_.put_unchecked(b);
    note(out_.push(b));
  }
  void append(const void* data, std::size_t n) { note(out_.append(data, n)); }
  static void release(EncodeFrame& frame) {
    // A list that held containers gives its items back to PyPy's own storage (compat.h); a list
    // of scalars, written whole, keeps the converted storage, which holds nothing nested.
    if (frame.kind == EncodeFrame::List) compat::give_back_list_storage(frame.container);
    if (frame.snapshot) compat::give_back_pairs(frame.snapshot);
    Py_DECREF(frame.container);
    Py_XDECREF(frame.snapshot);
  }
  // Takes the top frame off the stack and releases what it holds.
  void release_top() {
    EncodeFrame top = stack_.back();
    stack_.pop();
#if defined(PYPY_VERSION)
    if (keys_taken_ > stack_.size()) keys_taken_ = stack_.size();
#endif
    release(top);
  }
  void release_stack() {
    for (EncodeFrame& f : stack_) release(f);
    stack_.clear();
  }

  PyObject* hook_;
  bool check_circular_;
  PyTypeObject* fragment_type_;
  compat::OutputBuffer out_;
  // Where the output starts: a small result is made without any allocation, and copied once
  // into its bytes object.
  alignas(16) std::uint8_t first_block_[256];
  IdentityPath path_;
  // The frames of a shallow value, likewise.
  static constexpr std::size_t kFirstFrames = 8;
  EncodeFrame first_frames_[kFirstFrames];
  GrowArray<EncodeFrame> stack_;
  AllocFault fault_;
  Failure failure_;
  // A child that a container met as it opened, and the driver encodes next (borrowed: the
  // container's frame holds it).
  PyObject* pending_ = nullptr;
  // Counts the moments when Python code may have run (a hook, or str() of an int subclass) and
  // may have changed the containers being encoded.
  std::uint64_t python_runs_ = 0;
#if defined(PYPY_VERSION)
  // The frames at the bottom of the stack that python_may_run has dealt with.
  std::size_t keys_taken_ = 0;
#endif
};

// ---- scalars ----------------------------------------------------------------------------------

inline void Encoder::write_u64(std::uint64_t n) {
  // With room for the whole digit area the digits are made in place; otherwise they are made
  // aside and appended with a reserve of exactly their count. Either way the buffer grows the
  // same.
  if (out_.free_space() >= kIntTextCapacity) [[likely]] {
    out_.commit(format_u64(n, reinterpret_cast<char*>(out_.end_pointer())));
    return;
  }
  write_u64_aside(n);
}

void Encoder::write_u64_aside(std::uint64_t n) {
  if (n == 0) return push('0');
  char text[kIntTextCapacity];
  append(text, format_u64(n, text));
}

// Integers in the signed or unsigned 64-bit range are formatted here without creating any
// object; beyond them the text of str() is used (a subclass's own str() only there).
inline bool Encoder::write_int(PyObject* value) {
  long long small;
  if (compat::small_int_value(value, &small)) [[likely]] {
    std::uint64_t magnitude = static_cast<std::uint64_t>(small);
    if (small < 0) {
      push('-');
      magnitude = 0 - magnitude;
    }
    write_u64(magnitude);
    return true;
  }
  return write_long_int(value);
}

bool Encoder::write_long_int(PyObject* value) {
  int overflow;
  const long long s = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0) {
    if (s == -1 && PyErr_Occurred()) {
      failure_ = Failure::fetch();
      return false;
    }
    if (s < 0) {
      push('-');
      write_u64(0 - static_cast<std::uint64_t>(s));
    } else {
      write_u64(static_cast<std::uint64_t>(s));
    }
    return true;
  }
  if (overflow > 0) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(value);
    if (u != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) {
      write_u64(u);
      return true;
    }
    PyErr_Clear();  // at least 2^64: the interpreter formats it
  }
  // The digits of the number itself, from int's own conversion, which no override of a
  // subclass reaches (a subclass's str() may give a name, or another number).
  Ref text = Ref::steal(PyLong_Type.tp_repr(value));
  Py_ssize_t length = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &length) : nullptr;
  if (!utf8) {
    failure_ = Failure::fetch();
    return false;
  }
  append(utf8, static_cast<std::size_t>(length));
  return true;
}

void Encoder::write_float(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // With room for the whole scratch area the text is made in place; otherwise it is made aside
  // and appended with a reserve of exactly its length. Either way the buffer grows the same.
  if (out_.free_space() >= kFloatTextCapacity) {
    out_.commit(format_float(bits, reinterpret_cast<char*>(out_.end_pointer())));
    return;
  }
  char text[kFloatTextCapacity];
  append(text, format_float(bits, text));
}

// ---- dispatch ---------------------------------------------------------------------------------

inline Outcome Encoder::write_scalar(PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyFloat_Type) {
    const double d = compat::float_value(value);
    if (!std::isfinite(d) || (d == -1.0 && PyErr_Occurred())) return Outcome::Declined;
    write_float(d);
    return Outcome::Written;
  }
  if (type == &PyUnicode_Type) {
    Py_ssize_t length;
    const char* utf8 = compat::utf8_of(value, &length);
    if (!utf8) {
      failure_ = Failure::fetch();
      return Outcome::Failed;
    }
    write_string(utf8, static_cast<std::size_t>(length));
    return Outcome::Written;
  }
  if (type == &PyLong_Type) {
    if (!write_int(value)) return Outcome::Failed;
    return Outcome::Written;
  }
  if (value == Py_None) {
    append("null", 4);
    return Outcome::Written;
  }
  if (value == Py_True) {
    append("true", 4);
    return Outcome::Written;
  }
  if (value == Py_False) {
    append("false", 5);
    return Outcome::Written;
  }
  return Outcome::Declined;
}

Outcome Encoder::encode_value(PyObject* value) {
  if (const Outcome outcome = write_scalar(value); outcome != Outcome::Declined) return outcome;
  PyTypeObject* type = Py_TYPE(value);
  if (PyType_HasFeature(type, Py_TPFLAGS_UNICODE_SUBCLASS)) {
    Py_ssize_t length;
    const char* utf8 = compat::utf8_of(value, &length);
    if (!utf8) return fail(Failure::fetch());
    write_string(utf8, static_cast<std::size_t>(length));
    return Outcome::Written;
  }
  if (PyType_HasFeature(type, Py_TPFLAGS_LONG_SUBCLASS)) {
    if (!write_int(value)) return Outcome::Failed;
    return Outcome::Written;
  }
  if (type == &PyFloat_Type || PyType_IsSubtype(type, &PyFloat_Type)) {
    // The double stored in the object: no method of a subclass is called.
    const double d = PyFloat_AS_DOUBLE(value);
    if (d == -1.0 && PyErr_Occurred()) return fail(Failure::fetch());
    if (!std::isfinite(d))
      return fail(Failure::error(PyExc_ValueError, "non-finite floating point number"));
    write_float(d);
    return Outcome::Written;
  }
  if (PyType_HasFeature(type, Py_TPFLAGS_LIST_SUBCLASS)) {
    if (!enter_container(value)) return Outcome::Failed;
    return begin_sequence(value, EncodeFrame::List, PyList_GET_SIZE(value));
  }
  if (PyType_HasFeature(type, Py_TPFLAGS_TUPLE_SUBCLASS)) {
    if (!enter_container(value)) return Outcome::Failed;
    return begin_sequence(value, EncodeFrame::Tuple, PyTuple_GET_SIZE(value));
  }
  if (PyType_HasFeature(type, Py_TPFLAGS_DICT_SUBCLASS)) {
    if (!enter_container(value)) return Outcome::Failed;
    return begin_dict(value);
  }
  if (fragment_type_ && (type == fragment_type_ || PyType_IsSubtype(type, fragment_type_))) {
    // Copied verbatim, unchecked: the fragment was validated when it was made, or its maker
    // chose not to.
    PyObject* contents = reinterpret_cast<FragmentObject*>(value)->contents;
    append(PyBytes_AsString(contents), static_cast<std::size_t>(PyBytes_Size(contents)));
    return Outcome::Written;
  }
  return Outcome::Declined;
}

Outcome Encoder::encode_with_hook(PyObject* value) {
  Outcome outcome = encode_value(value);
  if (outcome != Outcome::Declined) return outcome;
  if (!hook_) return fail(unsupported_type(Py_TYPE(value)));
  // The hooked value stands on the path in the place of whatever its replacement opens.
  if (!enter_path(value)) return Outcome::Failed;
  if (!python_may_run()) return Outcome::Failed;
  Ref result = Ref::steal(PyObject_CallOneArg(hook_, value));
  if (!result) return fail(Failure::fetch());
  // The replacement is dispatched once, without the hook: never hooked again.
  outcome = encode_value(result.get());
  Ref result_type;
  if (outcome == Outcome::Declined)
    result_type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(result.get())));
  result.reset();
  leave_path();
  if (result_type)
    return fail(unsupported_type(reinterpret_cast<PyTypeObject*>(result_type.get())));
  return outcome;
}

inline Outcome Encoder::encode_child(PyObject* value) {
  // Nothing more is opened, and no Python code runs, once the output buffer has failed to grow.
  if (fault_) return fail(Failure::allocation(fault_));
  // The built-in containers open here; they pass no other test of the dispatch.
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyList_Type) {
    const Py_ssize_t length = PyList_GET_SIZE(value);
    // An empty list is not open (an open list had items, and only Python code could have taken
    // them all), so it is written without going on the path.
    if (length == 0 && (python_runs_ == 0 || !check_circular_ || surely_closed(value))) {
      append("[]", 2);
      return Outcome::Written;
    }
    if (!enter_container(value)) return Outcome::Failed;
    return begin_sequence(value, EncodeFrame::List, length);
  }
  if (type == &PyDict_Type) {
    if (!enter_container(value)) return Outcome::Failed;
    return begin_dict(value);
  }
  if (type == &PyTuple_Type) {
    if (!enter_container(value)) return Outcome::Failed;
    return begin_sequence(value, EncodeFrame::Tuple, PyTuple_GET_SIZE(value));
  }
  // Held while the hook or str() of a subclass may run Python code that drops it elsewhere.
  Py_INCREF(value);
  const Outcome outcome = encode_with_hook(value);
  Py_DECREF(value);
  return outcome;
}

inline bool Encoder::push_path(PyObject* container) {
  if (AllocFault f = path_.push(container)) [[unlikely]] {
    failure_ = Failure::allocation(f);
    return false;
  }
  return true;
}

inline bool Encoder::enter_path(PyObject* value) {
  if (!check_circular_) return true;
  const PathEntry entry = path_.enter(value);
  if (entry.present) [[unlikely]] {
    failure_ = Failure::error(PyExc_ValueError, "cycle detected");
    return false;
  }
  if (entry.fault) [[unlikely]] {
    failure_ = Failure::allocation(entry.fault);
    return false;
  }
  return true;
}

// ---- containers -------------------------------------------------------------------------------

// Items that are exact scalars are written on the spot, and no Python code can run while they
// are: a sequence of plain values is written whole without a frame. The frame is opened only at
// the first other item, which is left to the driver as the pending child (it is held by the
// sequence, which the frame holds), so that nesting never becomes native recursion.
Outcome Encoder::begin_sequence(PyObject* sequence, EncodeFrame::Kind kind, Py_ssize_t length) {
  push('[');
  if (length == 0) {
    push(']');
    leave_path();
    return Outcome::Written;
  }
  PyObject** items =
      kind == EncodeFrame::Tuple ? &PyTuple_GET_ITEM(sequence, 0) : compat::list_items(sequence);
  if (!items) return fail(Failure::fetch());
  for (Py_ssize_t i = 0; i < length; ++i) {
    PyObject* item = items[i];
    if (!item) return fail(Failure::fetch());  // PyPy converts items as they are read
    if (i > 0) push(',');
    switch (write_scalar(item)) {
      case Outcome::Written:
        if (fault_) return Outcome::Written;  // the driver ends the call
        continue;
      case Outcome::Declined: break;
      default: return Outcome::Failed;
    }
    if (!open_frame(sequence, kind, length, nullptr)) {
      leave_path();
      return Outcome::Failed;
    }
    EncodeFrame& frame = stack_.back();
    frame.position = i + 1;
    frame.remaining = length;
    frame.items = items;
    pending_ = item;
    return Outcome::Opened;
  }
  push(']');
  leave_path();
  return Outcome::Written;
}

bool Encoder::open_frame(PyObject* container, EncodeFrame::Kind kind, Py_ssize_t size,
                         PyObject* snapshot) {
  EncodeFrame* frame = stack_.push_slot();
  if (!frame) {
    Py_XDECREF(snapshot);
    failure_ = Failure::allocation(stack_.last_fault());
    return false;
  }
  Py_INCREF(container);
  frame->container = container;
  frame->kind = kind;
  frame->position = 0;
  frame->size_at_open = size;
  frame->remaining = kind == EncodeFrame::Dict ? size : 0;
  frame->snapshot = snapshot;
  frame->items = nullptr;
#if defined(PYPY_VERSION)
  frame->look_up = false;
#endif
  // The size was read just now, except where making a subclass's snapshot came after it.
  frame->seen = snapshot && !PyDict_CheckExact(container) ? python_runs_ - 1 : python_runs_;
  return true;
}

Outcome Encoder::close_top(std::uint8_t bracket) {
  push(bracket);
  leave_path();
  release_top();
  return Outcome::Written;
}

// Writes items of the top frame's sequence until one opens a container (Opened: the driver goes
// on with the new frame), the sequence closes (Written) or a failure. Returns Written without
// closing when the output buffer has failed to grow; the driver checks that first.
Outcome Encoder::advance_sequence(EncodeFrame& frame) {
  const bool is_tuple = frame.kind == EncodeFrame::Tuple;
  // A list's size and items are read again whenever Python code may have run since they were
  // last read, and the size is capped by the size at open. (On PyPy each read is a call into its
  // C-API layer, and the item array once per read saves a call per item.)
  Py_ssize_t limit = frame.size_at_open;
  PyObject** items = is_tuple ? &PyTuple_GET_ITEM(frame.container, 0) : frame.items;
  auto read_list = [&] {
    const Py_ssize_t now = PyList_GET_SIZE(frame.container);
    limit = now < frame.size_at_open ? now : frame.size_at_open;
    items = limit > 0 ? compat::list_items(frame.container) : nullptr;
    frame.remaining = limit;
    frame.items = items;
    frame.seen = python_runs_;
    return items != nullptr || limit == 0;
  };
  if (!is_tuple) {
    if (frame.seen != python_runs_) {
      if (!read_list()) {
        Failure f = Failure::fetch();
        release_top();
        return fail(std::move(f));
      }
    } else {
      limit = frame.remaining;
    }
  }
  for (;;) {
    if (frame.position >= limit) return close_top(']');
    const Py_ssize_t i = frame.position++;
    PyObject* item = items[i];
    if (!item) {
      // PyPy's C-API layer converts items when they are first read, which can fail.
      Failure f = Failure::fetch();
      release_top();
      return fail(std::move(f));
    }
    if (i > 0) push(',');
    switch (write_scalar(item)) {
      case Outcome::Written:
        // An exact scalar runs no Python code: the list stands as it was read.
        if (fault_) return Outcome::Written;
        continue;
      case Outcome::Declined: break;
      default: release_top(); return Outcome::Failed;
    }
    // Opened or Failed: the frame may have moved with the stack, and the driver takes over.
    const std::uint64_t runs = python_runs_;
    const Outcome outcome = encode_child(item);
    if (outcome != Outcome::Written || fault_) return outcome;
    if (runs != python_runs_ && !is_tuple && !read_list()) {
      Failure f = Failure::fetch();
      release_top();
      return fail(std::move(f));
    }
  }
}

// A dict's (key, value) pairs as a new list in `*snapshot`, and the list's item array; null with
// an exception set when either could not be had (`*snapshot` may then hold the list to release).
inline PyObject** take_pairs(PyObject* dict, PyObject** snapshot) {
  *snapshot = PyDict_Items(dict);
  return *snapshot ? PySequence_Fast_ITEMS(*snapshot) : nullptr;
}

Outcome Encoder::begin_dict(PyObject* dict) {
  push('{');
  const Py_ssize_t size = compat::dict_storage_size(dict);
  if (size < 0) return fail(Failure::fetch());
  PyObject* snapshot = nullptr;
  if (size == 0 && PyDict_CheckExact(dict)) {
    push('}');
    leave_path();
    return Outcome::Written;
  }
  // On PyPy a subclass is written from the pairs of its storage, and an OrderedDict on CPython
  // from its pairs in its own order. An exact dict is walked by
  // PyDict_Next, which holds no reference to its members once done: a list of pairs would cost
  // fewer instructions from three members on (twitter 84M against 70M per call), but its C
  // storage keeps every member alive until collections long after the call, and resident memory
  // grew by gigabytes over repeated writes of nested documents.
  PyObject** pairs = nullptr;
  if (compat::is_ordered_dict(dict)) {
    // A key's __hash__ may run while the pairs are taken.
    if (!python_may_run()) return Outcome::Failed;
    snapshot = compat::ordered_pairs(dict);
    if (!snapshot) return fail(Failure::fetch());
    if (PyList_GET_SIZE(snapshot) == size) {
      pairs = PySequence_Fast_ITEMS(snapshot);
    } else {
      // Members set through dict's own methods are in the storage only: such a dict is written
      // from its storage, all of it, as PyDict_Next walks it.
      Py_CLEAR(snapshot);
    }
  } else if (compat::kDictSubclassNeedsSnapshot && !PyDict_CheckExact(dict)) {
    pairs = take_pairs(dict, &snapshot);
    if (!pairs) {
      Failure f = Failure::fetch();
      Py_XDECREF(snapshot);
      return fail(std::move(f));
    }
  }
  if (!open_frame(dict, EncodeFrame::Dict, size, snapshot)) return Outcome::Failed;
  stack_.back().items = pairs;
  return Outcome::Opened;
}

bool Encoder::python_may_run() {
  ++python_runs_;
#if defined(PYPY_VERSION)
  // PyPy's PyDict_Next takes the keys when it starts and looks each value up as it goes; a key
  // that Python code removed in between makes that lookup fail where no failure can be
  // reported, and the interpreter aborts. Before any Python code runs, each open exact dict
  // still walked by PyDict_Next takes its pairs, whose keys are still the ones PyDict_Next took,
  // and every open exact dict goes on from the same index with a lookup of each value, which can
  // say a key is gone, as values taken earlier could be stale.
  // Frames below `keys_taken_` have been seen to already: each frame is looked at once.
  for (; keys_taken_ < stack_.size(); ++keys_taken_) {
    EncodeFrame& frame = stack_[keys_taken_];
    if (frame.kind != EncodeFrame::Dict || !PyDict_CheckExact(frame.container)) continue;
    if (!frame.snapshot && frame.size_at_open != 0) {
      // The snapshot is released with the frame, even when its items could not be had.
      frame.items = take_pairs(frame.container, &frame.snapshot);
      if (!frame.items) {
        failure_ = Failure::fetch();
        return false;
      }
    }
    frame.look_up = true;
  }
#endif
  return true;
}

// The next member from the dict's storage: PyDict_Next, or the pairs snapshot where there is one.
// Returns 1 with borrowed references, 0 at the end, -1 with an exception pending, kKeyGone when
// a key of the snapshot is no longer in the dict.
constexpr int kKeyGone = -2;

// `entries` is the dict's storage read in place, when it can be.
inline int take_member(EncodeFrame& frame, const compat::DictEntries& entries, PyObject** key,
                       PyObject** value) {
  if (!frame.snapshot) {
    if (entries.usable()) return entries.next(&frame.position, key, value);
    const int more = PyDict_Next(frame.container, &frame.position, key, value);
    // Only PyPy's C-API layer can fail here, while converting a member.
    if (more && (!*key || !*value)) return -1;
    return more != 0;
  }
  // PyPy: the pairs as they were when they were taken, each value looked up now when it may have
  // changed since.
  if (frame.position >= frame.size_at_open) return 0;
  PyObject* pair = frame.items[frame.position++];
  *key = PyTuple_GET_ITEM(pair, 0);
#if defined(PYPY_VERSION)
  if (frame.look_up) {
    *value = PyDict_GetItemWithError(frame.container, *key);
    if (!*value) return PyErr_Occurred() ? -1 : kKeyGone;
    return 1;
  }
#endif
  *value = PyTuple_GET_ITEM(pair, 1);
  return 1;
}

// Takes members of the top frame's dict: writes `,` (except before the first), the key and `:`,
// and the value, until a value opens a container (Opened), the dict closes (Written) or a
// failure; a failure of the dict itself takes its frame off and releases what it holds. Returns
// Written without closing when the output buffer has failed to grow; the driver checks that.
Outcome Encoder::advance_dict(EncodeFrame& frame) {
  // The size is checked whenever Python code may have run since it was last read (a hook, or
  // str() of a key or value beyond 64 bits); members written without it run none. So is the
  // in-place view of its storage.
  compat::DictEntries entries;
  if (!frame.snapshot) entries = compat::dict_entries(frame.container);
  for (;;) {
    if (frame.seen != python_runs_) {
      frame.seen = python_runs_;
      if (!frame.snapshot) entries = compat::dict_entries(frame.container);
      const Py_ssize_t size = compat::dict_storage_size(frame.container);
      if (size != frame.size_at_open) {
        Failure f = size < 0 ? Failure::fetch() : Failure::dict_changed_size();
        release_top();
        return fail(std::move(f));
      }
    }
    if (frame.remaining == -1) {
      release_top();
      return fail(Failure::dict_keys_changed());
    }
    PyObject* key;
    PyObject* value;
    const int more = take_member(frame, entries, &key, &value);
    if (more < 0) {
      Failure f = more == kKeyGone ? Failure::dict_keys_changed() : Failure::fetch();
      release_top();
      return fail(std::move(f));
    }
    if (!more) return close_top('}');
    if (frame.remaining-- != frame.size_at_open) push(',');
    // The member is borrowed from the dict while no Python code can run. A key of an integer
    // type beyond 64 bits runs str(), so for keys other than str the references are taken.
    const bool held = Py_TYPE(key) != &PyUnicode_Type;
    bool written;
    if (!held) {
      Py_ssize_t length;
      const char* utf8 = compat::utf8_of(key, &length);
      if (utf8) {
        write_string(utf8, static_cast<std::size_t>(length));
        push(':');
      } else {
        failure_ = Failure::fetch();
      }
      written = utf8 != nullptr;
    } else {
      Py_INCREF(key);
      Py_INCREF(value);
      written = write_key(key);
      Py_DECREF(key);
    }
    if (!written) {
      if (held) Py_DECREF(value);
      release_top();
      return Outcome::Failed;
    }
    switch (write_scalar(value)) {
      case Outcome::Written:
        if (held) Py_DECREF(value);
        if (fault_) return Outcome::Written;
        continue;
      case Outcome::Declined: break;
      default:
        if (held) Py_DECREF(value);
        release_top();
        return Outcome::Failed;
    }
    // Opened or Failed: the frame may have moved with the stack, and the driver takes over.
    const Outcome outcome = encode_child(value);
    if (held) Py_DECREF(value);
    if (outcome != Outcome::Written || fault_) return outcome;
  }
}

bool Encoder::write_key(PyObject* key) {
  PyTypeObject* type = Py_TYPE(key);
  if (PyType_HasFeature(type, Py_TPFLAGS_UNICODE_SUBCLASS)) {
    Py_ssize_t length;
    const char* utf8 = compat::utf8_of(key, &length);
    if (!utf8) {
      failure_ = Failure::fetch();
      return false;
    }
    write_string(utf8, static_cast<std::size_t>(length));
  } else if (key == Py_True) {
    append("\"true\"", 6);
  } else if (key == Py_False) {
    append("\"false\"", 7);
  } else if (PyType_HasFeature(type, Py_TPFLAGS_LONG_SUBCLASS)) {
    push('"');
    if (!write_int(key)) return false;
    push('"');
  } else if (key == Py_None) {
    append("\"null\"", 6);
  } else {
    failure_ = unsupported_key(type);
    return false;
  }
  push(':');
  return true;
}

// ---- driver -----------------------------------------------------------------------------------

// One loop walks the whole value: the top frame writes members until one opens a container,
// whose frame becomes the top; a closed container hands back to its parent.
PyObject* Encoder::run(PyObject* value) {
  Outcome outcome = encode_with_hook(value);
  while (outcome != Outcome::Failed) {
    if (fault_) {
      // The output buffer could not grow: end the call.
      fail(Failure::allocation(fault_));
      break;
    }
    if (pending_) {
      PyObject* child = pending_;
      pending_ = nullptr;
      outcome = encode_child(child);
      continue;
    }
    if (stack_.empty()) {
      PyObject* result = compat::finish_output(out_);
      if (!result) return Failure::api_call_failed().raise();
      return result;
    }
    EncodeFrame& top = stack_.back();
    outcome = top.kind == EncodeFrame::Dict ? advance_dict(top) : advance_sequence(top);
  }
  release_stack();
  out_.discard();
  return std::move(failure_).raise();
}

}  // namespace

Failure unsupported_type(PyTypeObject* type) {
  // Held while str() of the type runs, which may be Python code.
  Ref held = Ref::borrow(reinterpret_cast<PyObject*>(type));
  Ref display = type_display(held.get());
  if (!display) return Failure::api_call_failed();
  return Failure::format(PyExc_ValueError, "cannot serialize type as JSON: %U", display.get());
}

Failure unsupported_key(PyTypeObject* type) {
  Ref held = Ref::borrow(reinterpret_cast<PyObject*>(type));
  Ref display = type_display(held.get());
  if (!display) return Failure::api_call_failed();
  return Failure::format(PyExc_ValueError, "cannot serialize key type: %U", display.get());
}

PyObject* encode(PyObject* value, PyObject* hook, bool check_circular) {
  Encoder encoder(hook, check_circular);
  return encoder.run(value);
}

}  // namespace tarnix::ser
