#include "ser/encode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/buffer.h"
#include "module/compat.h"
#include "module/errors.h"
#include "module/fragment.h"
#include "ser/float_text.h"
#include "ser/identity_path.h"
#include "simd/scan.h"

namespace tarnix::ser {

namespace {

constexpr char kHexDigitsLower[] = "0123456789abcdef";

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// One open container. The frame owns one reference to `container`.
struct EncodeFrame {
  PyObject* container;
  bool is_dict;
  bool is_tuple;
  // list or tuple
  std::size_t next_index;
  std::size_t length;  // the size when the sequence was opened: a cap for lists
  // dict
  Py_ssize_t position;      // PyDict_Next's iteration position
  Py_ssize_t size_at_open;  // PyDict_Size when the dict was opened
  Py_ssize_t remaining;     // members not yet taken; -1 once more were produced than it had
  PyObject* snapshot;       // owned list of (key, value) pairs where PyDict_Next is unusable
};

struct Step {
  enum Tag : std::uint8_t {
    Done,         // the value has been written completely
    Open,         // push `frame` and encode `child` (owned): a container was opened
    Next,         // the top frame was continued in place; encode `child` (owned)
    Unsupported,  // `child` holds the value's type (owned)
    Error,        // the encoder's failure slot holds the exception
  };
  Tag tag;
  PyObject* child;
  EncodeFrame frame;

  static Step done() { return {Done, nullptr, {}}; }
  static Step next(PyObject* child) { return {Next, child, {}}; }
  static Step error() { return {Error, nullptr, {}}; }
};

class Encoder {
 public:
  Encoder(PyObject* hook, bool check_circular)
      : hook_(hook), check_circular_(check_circular), fragment_type_(fragment_type_if_created()) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder() { release_stack(); }

  PyObject* run(PyObject* value);

 private:
  Step encode_value(PyObject* value);
  Step encode_with_hook(PyObject* value);
  Step begin_sequence(EncodeFrame frame);
  Step begin_dict(PyObject* dict);
  Step advance_sequence(EncodeFrame& frame);
  Step next_member(EncodeFrame& frame, bool first);
  bool write_key(PyObject* key);
  bool write_int(PyObject* value);
  void write_u64(std::uint64_t n);
  void write_string(const char* data, std::size_t n);
  void write_float(double value);

  // Opens `container` on the identity path; false (with "cycle detected" taken) when it is
  // already there.
  bool enter_path(PyObject* container);
  void leave_path() {
    if (check_circular_ && !path_.empty()) path_.pop();
  }
  // Closes the top frame's container with `bracket` and pops the frame.
  Step close_top(std::uint8_t bracket);

  Step fail(Failure f) {
    failure_ = std::move(f);
    return Step::error();
  }
  // Memory faults of the output buffer are kept here and checked once per step, so the writers'
  // inner code stays straight.
  void note(AllocFault f) {
    if (f && !fault_) fault_ = f;
  }
  void push(std::uint8_t b) { note(out_.push(b)); }
  void append(const void* data, std::size_t n) { note(out_.append(data, n)); }
  static void release(EncodeFrame& frame) {
    Py_DECREF(frame.container);
    Py_XDECREF(frame.snapshot);
  }
  void release_stack() {
    for (EncodeFrame& f : stack_) release(f);
    stack_.clear();
  }

  PyObject* hook_;
  bool check_circular_;
  PyTypeObject* fragment_type_;
  ByteBuffer out_;
  GrowArray<PyObject*> path_;
  GrowArray<EncodeFrame> stack_;
  AllocFault fault_;
  Failure failure_;
};

// ---- scalars ----------------------------------------------------------------------------------

void Encoder::write_string(const char* data, std::size_t n) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  // Room for the whole string and both quotes if nothing needs escaping.
  if (out_.free_space() < n + 2 || n > SIZE_MAX - 2) {
    if (n > SIZE_MAX - 2) return note(AllocFault::overflow());
    if (AllocFault f = out_.reserve(n + 2)) return note(f);
  }
  out_.put_unchecked('"');
  const std::size_t p = simd::scan_plain_prefix(bytes, n);
  out_.write_unchecked(bytes, p);
  for (std::size_t i = p; i < n; ++i) {
    const std::uint8_t b = bytes[i];
    if (b == '"' || b == '\\') {
      if (AllocFault f = out_.reserve(2)) return note(f);
      out_.put_unchecked('\\');
      out_.put_unchecked(b);
    } else if (b < 0x20) {
      if (AllocFault f = out_.reserve(6)) return note(f);
      const std::uint8_t escape[6] = {'\\', 'u', '0', '0',
                                      static_cast<std::uint8_t>(kHexDigitsLower[b >> 4]),
                                      static_cast<std::uint8_t>(kHexDigitsLower[b & 15])};
      out_.write_unchecked(escape, 6);
    } else {
      push(b);
    }
  }
  push('"');
}

void Encoder::write_u64(std::uint64_t n) {
  if (n == 0) return push('0');
  char digits[20];
  std::size_t count = 1;
  for (std::uint64_t limit = 9; count < 20 && n > limit; limit = limit * 10 + 9) ++count;
  // Filled from the end two digits at a time.
  char* p = digits + count;
  while (n >= 100) {
    const std::size_t pair = static_cast<std::size_t>(n % 100) * 2;
    n /= 100;
    *--p = kDigitPairs[pair + 1];
    *--p = kDigitPairs[pair];
  }
  if (n >= 10) {
    const std::size_t pair = static_cast<std::size_t>(n) * 2;
    *--p = kDigitPairs[pair + 1];
    *--p = kDigitPairs[pair];
  } else {
    *--p = static_cast<char>('0' + n);
  }
  append(digits, count);
}

// Integers in the signed or unsigned 64-bit range are formatted here without creating any
// object; beyond them the text of str() is used (a subclass's own str() only there).
bool Encoder::write_int(PyObject* value) {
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
  Ref text = Ref::steal(PyObject_Str(value));
  if (!text) {
    failure_ = Failure::fetch();
    return false;
  }
  Py_ssize_t length;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &length);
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
  char text[kFloatTextCapacity];
  append(text, format_float(bits, text));
}

// ---- dispatch ---------------------------------------------------------------------------------

Step Encoder::encode_value(PyObject* value) {
  if (value == Py_None) {
    append("null", 4);
    return Step::done();
  }
  if (value == Py_True) {
    append("true", 4);
    return Step::done();
  }
  if (value == Py_False) {
    append("false", 5);
    return Step::done();
  }
  PyTypeObject* type = Py_TYPE(value);
  if (PyType_HasFeature(type, Py_TPFLAGS_UNICODE_SUBCLASS)) {
    Py_ssize_t length;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &length);
    if (!utf8) return fail(Failure::fetch());
    write_string(utf8, static_cast<std::size_t>(length));
    return Step::done();
  }
  if (PyType_HasFeature(type, Py_TPFLAGS_LONG_SUBCLASS)) {
    if (!write_int(value)) return Step::error();
    return Step::done();
  }
  if (type == &PyFloat_Type || PyType_IsSubtype(type, &PyFloat_Type)) {
    // The double stored in the object: no method of a subclass is called.
    const double d = PyFloat_AS_DOUBLE(value);
    if (d == -1.0 && PyErr_Occurred()) return fail(Failure::fetch());
    if (!std::isfinite(d))
      return fail(Failure::error(PyExc_ValueError, "non-finite floating point number"));
    write_float(d);
    return Step::done();
  }
  if (PyType_HasFeature(type, Py_TPFLAGS_LIST_SUBCLASS)) {
    if (!enter_path(value)) return Step::error();
    Py_INCREF(value);
    return begin_sequence(
        {value, false, false, 0, static_cast<std::size_t>(PyList_GET_SIZE(value)), 0, 0, 0, nullptr});
  }
  if (PyType_HasFeature(type, Py_TPFLAGS_TUPLE_SUBCLASS)) {
    if (!enter_path(value)) return Step::error();
    Py_INCREF(value);
    return begin_sequence(
        {value, false, true, 0, static_cast<std::size_t>(PyTuple_GET_SIZE(value)), 0, 0, 0, nullptr});
  }
  if (PyType_HasFeature(type, Py_TPFLAGS_DICT_SUBCLASS)) {
    if (!enter_path(value)) return Step::error();
    return begin_dict(value);
  }
  if (fragment_type_ && (type == fragment_type_ || PyType_IsSubtype(type, fragment_type_))) {
    // Copied verbatim, unchecked: the fragment was validated when it was made, or its maker
    // chose not to.
    PyObject* contents = reinterpret_cast<FragmentObject*>(value)->contents;
    append(PyBytes_AsString(contents), static_cast<std::size_t>(PyBytes_Size(contents)));
    return Step::done();
  }
  Py_INCREF(type);
  return {Step::Unsupported, reinterpret_cast<PyObject*>(type), {}};
}

Failure unsupported_type(PyObject* type) {
  Ref display = type_display(type);
  if (!display) return Failure::api_call_failed();
  return Failure::format(PyExc_ValueError, "cannot serialize type as JSON: %U", display.get());
}

Step Encoder::encode_with_hook(PyObject* value) {
  Step step = encode_value(value);
  if (step.tag != Step::Unsupported) return step;
  Ref type = Ref::steal(step.child);
  if (!hook_) return fail(unsupported_type(type.get()));
  type.reset();
  // The hooked value stands on the path in the place of whatever its replacement opens.
  if (!enter_path(value)) return Step::error();
  Ref args = Ref::steal(PyTuple_New(1));
  if (!args) return fail(Failure::api_call_failed());
  Py_INCREF(value);
  PyTuple_SET_ITEM(args.get(), 0, value);
  Ref result = Ref::steal(PyObject_Call(hook_, args.get(), nullptr));
  args.reset();
  if (!result) return fail(Failure::fetch());
  // The replacement is dispatched once, without the hook: never hooked again.
  step = encode_value(result.get());
  result.reset();
  leave_path();
  if (step.tag == Step::Unsupported) {
    type = Ref::steal(step.child);
    return fail(unsupported_type(type.get()));
  }
  return step;
}

bool Encoder::enter_path(PyObject* container) {
  if (!check_circular_) return true;
  if (contains_identity(reinterpret_cast<const void* const*>(path_.begin()), path_.size(),
                        container)) {
    failure_ = Failure::error(PyExc_ValueError, "cycle detected");
    return false;
  }
  if (AllocFault f = path_.push(container)) {
    failure_ = Failure::allocation(f);
    return false;
  }
  return true;
}

// ---- containers -------------------------------------------------------------------------------

Step Encoder::begin_sequence(EncodeFrame frame) {
  push('[');
  const std::size_t limit =
      frame.is_tuple ? frame.length
                     : std::min(static_cast<std::size_t>(PyList_GET_SIZE(frame.container)),
                                frame.length);
  if (limit == 0) {
    push(']');
    leave_path();
    Py_DECREF(frame.container);
    return Step::done();
  }
  PyObject* item = frame.is_tuple ? PyTuple_GET_ITEM(frame.container, 0)
                                  : PyList_GET_ITEM(frame.container, 0);
  if (!item) {
    // PyPy's C-API layer converts items when they are first read, which can fail.
    leave_path();
    Py_DECREF(frame.container);
    return fail(Failure::fetch());
  }
  Py_INCREF(item);
  frame.next_index = 1;
  return {Step::Open, item, frame};
}

Step Encoder::close_top(std::uint8_t bracket) {
  EncodeFrame frame = stack_.back();
  stack_.pop();
  push(bracket);
  leave_path();
  release(frame);
  return Step::done();
}

Step Encoder::advance_sequence(EncodeFrame& frame) {
  // A list's size is read again at every step (Python code may have changed it) and capped by
  // its size when it was opened.
  std::size_t limit = frame.length;
  if (!frame.is_tuple) {
    const auto now = static_cast<std::size_t>(PyList_GET_SIZE(frame.container));
    if (now < limit) limit = now;
  }
  if (frame.next_index >= limit) return close_top(']');
  const auto i = static_cast<Py_ssize_t>(frame.next_index++);
  PyObject* item =
      frame.is_tuple ? PyTuple_GET_ITEM(frame.container, i) : PyList_GET_ITEM(frame.container, i);
  if (!item) {
    PyObject* container = frame.container;
    stack_.pop();
    Py_DECREF(container);
    return fail(Failure::fetch());
  }
  Py_INCREF(item);
  push(',');
  return Step::next(item);
}

Step Encoder::begin_dict(PyObject* dict) {
  push('{');
  const Py_ssize_t size = compat::dict_storage_size(dict);
  if (size < 0) return fail(Failure::fetch());
  PyObject* snapshot = nullptr;
  if (compat::kDictSubclassNeedsSnapshot && !PyDict_CheckExact(dict)) {
    snapshot = PyDict_Items(dict);
    if (!snapshot) return fail(Failure::fetch());
  }
  Py_INCREF(dict);
  EncodeFrame frame{dict, true, false, 0, 0, 0, size, size, snapshot};
  Step step = next_member(frame, true);
  if (step.tag == Step::Next) return {Step::Open, step.child, frame};
  return step;
}

// The next member from the dict's storage: PyDict_Next, or the snapshot where that is unusable.
// Returns 1 with borrowed references, 0 at the end, -1 with an exception pending.
inline int take_member(EncodeFrame& frame, PyObject** key, PyObject** value) {
  if (!frame.snapshot) {
    const int more = PyDict_Next(frame.container, &frame.position, key, value);
    // Only PyPy's C-API layer can fail here, while converting a member.
    if (more && (!*key || !*value)) return -1;
    return more != 0;
  }
  if (frame.position >= PyList_GET_SIZE(frame.snapshot)) return 0;
  PyObject* pair = PyList_GET_ITEM(frame.snapshot, frame.position++);
  if (!pair) return -1;
  *key = PyTuple_GET_ITEM(pair, 0);
  *value = PyTuple_GET_ITEM(pair, 1);
  return 1;
}

// Takes the next member of the dict frame: writes `,` (except before the first), the key and
// `:`, and hands the value on as the child. When `first` the frame is not on the stack yet.
Step Encoder::next_member(EncodeFrame& frame, bool first) {
  const EncodeFrame held = frame;
  auto drop = [&] {
    if (!first) stack_.pop();
    EncodeFrame f = held;
    release(f);
  };
  const Py_ssize_t size = compat::dict_storage_size(frame.container);
  if (size != frame.size_at_open) {
    Failure f = size < 0 ? Failure::fetch() : Failure::dict_changed_size();
    drop();
    return fail(std::move(f));
  }
  if (frame.remaining == -1) {
    drop();
    return fail(Failure::dict_keys_changed());
  }
  PyObject* key;
  PyObject* value;
  const int more = take_member(frame, &key, &value);
  if (more < 0) {
    Failure f = Failure::fetch();
    drop();
    return fail(std::move(f));
  }
  if (!more) {
    if (first) {
      push('}');
      leave_path();
      drop();
      return Step::done();
    }
    return close_top('}');
  }
  --frame.remaining;
  Py_INCREF(key);
  Py_INCREF(value);
  if (!first) push(',');
  const bool written = write_key(key);
  Py_DECREF(key);
  if (!written) {
    Py_DECREF(value);
    drop();
    return Step::error();
  }
  return Step::next(value);
}

bool Encoder::write_key(PyObject* key) {
  PyTypeObject* type = Py_TYPE(key);
  if (PyType_HasFeature(type, Py_TPFLAGS_UNICODE_SUBCLASS)) {
    Py_ssize_t length;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &length);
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
    Ref display = type_display(reinterpret_cast<PyObject*>(type));
    failure_ = display ? Failure::format(PyExc_ValueError, "cannot serialize key type: %U",
                                         display.get())
                       : Failure::api_call_failed();
    return false;
  }
  push(':');
  return true;
}

// ---- driver -----------------------------------------------------------------------------------

PyObject* Encoder::run(PyObject* value) {
  Step step = encode_with_hook(value);
  for (;;) {
    if (fault_ && step.tag != Step::Error) {
      // The output buffer could not grow: drop what the step handed over and end.
      if (step.tag == Step::Open) release(step.frame);
      Py_XDECREF(step.child);
      step = fail(Failure::allocation(fault_));
    }
    switch (step.tag) {
      case Step::Open:
        if (AllocFault f = stack_.push(step.frame)) {
          release(step.frame);
          Py_DECREF(step.child);
          step = fail(Failure::allocation(f));
          continue;
        }
        [[fallthrough]];
      case Step::Next: {
        PyObject* child = step.child;
        step = encode_with_hook(child);
        Py_DECREF(child);
        continue;
      }
      case Step::Done: {
        if (stack_.empty()) {
          PyObject* result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out_.data()),
                                                       static_cast<Py_ssize_t>(out_.size()));
          out_.discard();
          if (!result) return Failure::api_call_failed().raise();
          return result;
        }
        EncodeFrame& top = stack_.back();
        step = top.is_dict ? next_member(top, false) : advance_sequence(top);
        continue;
      }
      case Step::Unsupported:  // encode_with_hook never returns it
      case Step::Error:
        release_stack();
        out_.discard();
        return std::move(failure_).raise();
    }
  }
}

}  // namespace

PyObject* encode(PyObject* value, PyObject* hook, bool check_circular) {
  Encoder encoder(hook, check_circular);
  return encoder.run(value);
}

}  // namespace tarnix::ser
