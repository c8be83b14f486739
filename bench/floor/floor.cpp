// The interpreter's share of loads and dumps, for the benchmark only (never part of tarnix).
//
// build(tape) makes the same Python objects as tarnix.loads with the same C-API calls, from a
// tape that prepare(bytes) parsed natively beforehand, so no JSON text is read while it runs.
// walk(value) visits a value with the same C-API calls as tarnix.dumps and formats nothing.
// tarnix's time over theirs is the share of the time that tarnix's own code takes.
#include <Python.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Parses JSON bytes into a flat tape of entries, replays such a tape as Python objects, and
// separately walks existing Python objects while counting what it reads. prepare() runs the parser
// and wraps the tape in a capsule that owns it; build() only reads the tape, so one capsule can be
// built from repeatedly. walk() needs no tape and takes a Python value directly. Nesting is held
// in explicit stacks instead of recursion, and the frames of build() and walk() own references
// that must be released on every failure path.
enum class Op : std::uint8_t {
  Null,
  True,
  False,
  Int,     // fits int64 and has a minus sign
  UInt,    // fits uint64, no minus sign
  BigInt,  // digit text beyond 64 bits, in `strings`
  Float,
  String,  // a string or a key, unescaped UTF-8 in `strings`
  ArrayOpen,
  ArrayClose,
  ObjectOpen,
  ObjectClose,
};

// One record per scalar, key or bracket. `op` decides which union member is meaningful; brackets
// and the three literals carry none, and push() stores zero for them.
struct Entry {
  Op op;
  std::uint32_t length;  // String, BigInt: bytes in `strings`
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
    // An offset and not a pointer, because `strings` may move its storage while later text is
    // appended to it.
    std::size_t offset;  // String, BigInt: start in `strings`
  };
};

struct Tape {
  std::vector<Entry> entries;
  std::string strings;
};

// PyCapsule_GetPointer compares this name, so build() refuses a capsule of another kind with an
// exception instead of casting its pointer to a Tape.
constexpr const char* kCapsuleName = "bench_floor.Tape";

// ---- prepare: a small native parser, outside the timed region ---------------------------------

class Parser {
 public:
  Parser(const char* p, std::size_t n, Tape& tape) : p_(p), end_(p + n), tape_(tape) {}

  // Returns an error text, or null when the whole input was one JSON value.
  const char* run() {
    // Containers still open: true for an object. Keys are not told apart here; build() takes a
    // string that arrives where an object expects a key as the key.
    std::vector<bool> open;
    // The parser alternates between two states: a value must come next, or a separator or closing
    // bracket must. It starts true, and so does the state after a comma, which is why "[1,]" fails
    // at the bracket.
    bool expect_value = true;
    for (;;) {
      skip_ws();
      if (p_ == end_) break;
      const char c = *p_;
      if (!expect_value) {
        // With no container open the one top-level value is complete, so anything but whitespace
        // here is an error.
        if (open.empty()) return "trailing data";
        if (c == ',') {
          ++p_;
          expect_value = true;
          continue;
        }
        if (c == ':' && open.back()) {
          ++p_;
          expect_value = true;
          continue;
        }
        // The innermost container decides which bracket is accepted: in "[1}" the stack top is
        // false, ']' is wanted, and '}' falls through to the error.
        if (c == (open.back() ? '}' : ']')) {
          ++p_;
          push(open.back() ? Op::ObjectClose : Op::ArrayClose);
          open.pop_back();
          continue;
        }
        return "unexpected character";
      }
      switch (c) {
        case '{':
        case '[':
          ++p_;
          push(c == '{' ? Op::ObjectOpen : Op::ArrayOpen);
          open.push_back(c == '{');
          skip_ws();
          // An empty container has to be closed here, since the value state accepts no closing
          // bracket. Otherwise expect_value stays true and the loop goes on to the first element
          // or key; `continue` skips the line after the switch that would clear it.
          if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
            ++p_;
            push(c == '{' ? Op::ObjectClose : Op::ArrayClose);
            open.pop_back();
            expect_value = false;
          }
          continue;
        case '"':
          ++p_;
          if (const char* e = string()) return e;
          break;
        case 't':
          if (const char* e = literal("true", Op::True)) return e;
          break;
        case 'f':
          if (const char* e = literal("false", Op::False)) return e;
          break;
        case 'n':
          if (const char* e = literal("null", Op::Null)) return e;
          break;
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            if (const char* e = number()) return e;
            break;
          }
          return "unexpected character";
      }
      expect_value = false;
    }
    // Catches input that stops early: an empty document or a trailing comma leaves expect_value
    // set, and "[1" leaves a container open.
    if (!open.empty() || expect_value) return "unexpected end of input";
    return nullptr;
  }

 private:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  void push(Op op) {
    Entry e;
    e.op = op;
    e.length = 0;
    e.u = 0;
    tape_.entries.push_back(e);
  }
  // Records text already appended to `strings`; the bytes must be in place from `offset` on before
  // the entry is used.
  void push_text(Op op, std::size_t offset, std::size_t length) {
    Entry e;
    e.op = op;
    e.length = static_cast<std::uint32_t>(length);
    e.offset = offset;
    tape_.entries.push_back(e);
  }
  // The length is checked first, so memcmp stays inside the input. What follows the word is left
  // to run(): in "truex" the x is then rejected as trailing data.
  const char* literal(const char* word, Op op) {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0)
      return "bad literal";
    p_ += n;
    push(op);
    return nullptr;
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Reads four hex digits, either case, and moves p_ only on success: "00e9" gives 233. On failure
  // the position is unchanged.
  bool read_u4(unsigned* out) {
    if (end_ - p_ < 4) return false;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex(p_[k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    *out = v;
    return true;
  }
  // Appends one code point in one to four bytes, each continuation byte holding six bits: 0xE9
  // becomes 0xC3 0xA9. Surrogates are not filtered out and take the three-byte form.
  void put_utf8(unsigned cp) {
    std::string& s = tape_.strings;
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // Expects p_ just past the opening quote and leaves it just past the closing one. Plain runs are
  // copied whole and escapes are decoded one at a time, straight into the shared `strings`, so the
  // text is the part from `start` on.
  const char* string() {
    std::string& s = tape_.strings;
    const std::size_t start = s.size();
    for (;;) {
      const char* q = p_;
      while (q != end_ && *q != '"' && *q != '\\') ++q;
      s.append(p_, static_cast<std::size_t>(q - p_));
      p_ = q;
      if (p_ == end_) return "unterminated string";
      // Steps past the quote or the backslash that ended the run; only a backslash continues to
      // the escape handling below.
      if (*p_++ == '"') break;
      if (p_ == end_) return "unterminated string";
      const char e = *p_++;
      switch (e) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!read_u4(&cp)) return "bad \\u escape";
          if (cp >= 0xD800 && cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* back = p_;
            p_ += 2;
            unsigned low;
            if (read_u4(&low) && low >= 0xDC00 && low < 0xE000) {
              // Each half of a pair gives ten bits: D83D and DE00 make 0x10000 + 0xF400 + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              // The second escape is no low surrogate or is malformed. Going back lets the loop
              // read it again as an escape of its own, with its own error if it has one.
              p_ = back;
            }
          }
          put_utf8(cp);  // a lone surrogate stays one; the interpreter refuses it in build()
          break;
        }
        default: return "bad escape";
      }
    }
    push_text(Op::String, start, s.size() - start);
    return nullptr;
  }
  // Finds the extent of the number first, then converts exactly that range. A fraction or an
  // exponent makes it a float, so 1e2 is Float and 100 is UInt.
  const char* number() {
    const char* start = p_;
    bool integral = true;
    if (*p_ == '-') ++p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    Entry e;
    e.length = 0;
    if (!integral) {
      e.op = Op::Float;
      const auto r = std::from_chars(start, p_, e.d);
      // A float out of the range of double is an error too, and so is a conversion that stops
      // before p_, unlike integers, which have a fallback.
      if (r.ec != std::errc() || r.ptr != p_) return "bad number";
    } else if (*start == '-') {
      e.op = Op::Int;
      const auto r = std::from_chars(start, p_, e.i);
      // The integer does not fit 64 bits. big() pushes its own entry with the digit text, sign
      // included, and the local `e` is dropped: -9223372036854775809 goes this way,
      // -9223372036854775808 does not.
      if (r.ec == std::errc::result_out_of_range) return big(start);
      if (r.ec != std::errc() || r.ptr != p_) return "bad number";
    } else {
      e.op = Op::UInt;
      const auto r = std::from_chars(start, p_, e.u);
      if (r.ec == std::errc::result_out_of_range) return big(start);
      if (r.ec != std::errc() || r.ptr != p_) return "bad number";
    }
    tape_.entries.push_back(e);
    return nullptr;
  }
  const char* big(const char* start) {
    const std::size_t offset = tape_.strings.size();
    tape_.strings.append(start, static_cast<std::size_t>(p_ - start));
    push_text(Op::BigInt, offset, static_cast<std::size_t>(p_ - start));
    return nullptr;
  }

  const char* p_;
  const char* end_;
  Tape& tape_;
};

// Runs as the capsule's destructor, when its last reference goes; the name must match the one
// given at creation for the pointer to be returned.
void free_tape(PyObject* capsule) {
  delete static_cast<Tape*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

PyObject* prepare(PyObject*, PyObject* arg) {
  if (!PyBytes_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "prepare() takes bytes");
    return nullptr;
  }
  auto* tape = new Tape;
  Parser parser(PyBytes_AS_STRING(arg), static_cast<std::size_t>(PyBytes_GET_SIZE(arg)), *tape);
  if (const char* error = parser.run()) {
    delete tape;
    PyErr_SetString(PyExc_ValueError, error);
    return nullptr;
  }
  PyObject* capsule = PyCapsule_New(tape, kCapsuleName, free_tape);
  // A capsule that was not created never runs its destructor, so the tape is still owned here and
  // must be freed by hand.
  if (!capsule) delete tape;
  return capsule;
}

// ---- build: the object-making calls of loads ---------------------------------------------------

// As in the decoder: a map frame holds the dict and its pending key, a list frame the list.
struct Frame {
  PyObject* map;
  PyObject* item;
};

// Drops the references held by all open frames. Pass null as the message when a failed C-API call
// has already set the exception, so that it is kept. The caller must first release anything it
// holds outside the stack.
PyObject* fail_build(std::vector<Frame>& stack, const char* message) {
  for (Frame& f : stack) {
    Py_XDECREF(f.map);
    Py_XDECREF(f.item);
  }
  if (message) PyErr_SetString(PyExc_ValueError, message);
  return nullptr;
}

PyObject* big_integer(const char* text, std::size_t length) {
  PyObject* digits = PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(length));
  if (!digits) return nullptr;
  PyObject* args = PyTuple_New(1);
  if (!args) {
    Py_DECREF(digits);
    return nullptr;
  }
  // PyTuple_SetItem takes over the reference to `digits`, so releasing `args` below releases both.
  PyTuple_SetItem(args, 0, digits);
  PyObject* value = PyObject_Call(reinterpret_cast<PyObject*>(&PyLong_Type), args, nullptr);
  Py_DECREF(args);
  return value;
}

PyObject* build(PyObject*, PyObject* arg) {
  auto* tape = static_cast<Tape*>(PyCapsule_GetPointer(arg, kCapsuleName));
  if (!tape) return nullptr;
  const char* strings = tape->strings.data();
  std::vector<Frame> stack;
  stack.reserve(64);
  PyObject* result = nullptr;
  for (const Entry& e : tape->entries) {
    // A result is set only when the stack is empty, so another entry after it means a second
    // top-level value.
    if (result) {
      Py_DECREF(result);
      return fail_build(stack, "more than one value");
    }
    PyObject* value;
    switch (e.op) {
      case Op::Null:
        value = Py_None;
        Py_INCREF(value);
        break;
      case Op::True:
        value = Py_True;
        Py_INCREF(value);
        break;
      case Op::False:
        value = Py_False;
        Py_INCREF(value);
        break;
      case Op::Int: value = PyLong_FromLongLong(e.i); break;
      case Op::UInt: value = PyLong_FromUnsignedLongLong(e.u); break;
      case Op::BigInt: value = big_integer(strings + e.offset, e.length); break;
      case Op::Float: value = PyFloat_FromDouble(e.d); break;
      case Op::String:
        value = PyUnicode_FromStringAndSize(strings + e.offset, static_cast<Py_ssize_t>(e.length));
        // In a dict frame without a pending key the string is the key; the frame takes over the
        // reference. The next value is then stored under it, which is how strings alternate
        // between key and value.
        if (value && !stack.empty() && stack.back().map && !stack.back().item) {
          stack.back().item = value;  // the key of the next member
          continue;
        }
        break;
      case Op::ArrayOpen:
      case Op::ObjectOpen: {
        const bool is_map = e.op == Op::ObjectOpen;
        PyObject* container = is_map ? PyDict_New() : PyList_New(0);
        if (!container) return fail_build(stack, nullptr);
        stack.push_back(is_map ? Frame{container, nullptr} : Frame{nullptr, container});
        continue;
      }
      case Op::ArrayClose:
      case Op::ObjectClose: {
        if (stack.empty()) return fail_build(stack, "unbalanced tape");
        Frame top = stack.back();
        // The bracket must match the kind of the top frame, and a dict must not close while a key
        // still waits for its value. The frame is still on the stack here, so fail_build releases
        // it.
        if ((e.op == Op::ObjectClose) != (top.map != nullptr) || (top.map && top.item))
          return fail_build(stack, "unbalanced tape");
        stack.pop_back();
        // The frame's reference passes to `value`. A finished container then goes through the same
        // code below as a scalar: it joins its parent, or becomes the result when no frame is
        // left.
        value = top.map ? top.map : top.item;
        break;
      }
      default: return fail_build(stack, "bad tape");
    }
    if (!value) return fail_build(stack, nullptr);
    if (stack.empty()) {
      result = value;
      continue;
    }
    Frame& top = stack.back();
    if (top.map) {
      if (!top.item) {
        Py_DECREF(value);
        return fail_build(stack, "key is not a string");
      }
      // PyDict_SetItem and PyList_Append take references of their own, so the ones held here are
      // released whether the call succeeded or not. A repeated key replaces the earlier value.
      const int stored = PyDict_SetItem(top.map, top.item, value);
      Py_DECREF(value);
      Py_DECREF(top.item);
      // Must be cleared before the failure check: fail_build would otherwise release the key a
      // second time.
      top.item = nullptr;
      if (stored < 0) return fail_build(stack, nullptr);
    } else {
      const int appended = PyList_Append(top.item, value);
      Py_DECREF(value);
      if (appended < 0) return fail_build(stack, nullptr);
    }
  }
  if (!result || !stack.empty()) {
    Py_XDECREF(result);
    return fail_build(stack, "incomplete tape");
  }
  return result;
}

// ---- walk: the reading calls of dumps ----------------------------------------------------------

struct Totals {
  std::uint64_t utf8_bytes = 0;  // of every str value and key
  std::uint64_t scalars = 0;     // None, bools, ints, floats and strs that are values
  std::uint64_t containers = 0;
  std::uint64_t mix = 0;  // the numbers read, folded, so that no read is dead
};

// As in the encoder: each frame owns one reference to its container.
struct WalkFrame {
  PyObject* container;
  bool is_dict;
  bool is_tuple;
  Py_ssize_t next_index;
  Py_ssize_t length;
  Py_ssize_t position;
  Py_ssize_t size_at_open;
};

// Tries signed 64 bits, then unsigned, then decimal text. `overflow` is the sign of the excess, so
// values below the signed range skip the unsigned try.
bool read_int(PyObject* value, Totals& t) {
  int overflow;
  const long long s = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0) {
    if (s == -1 && PyErr_Occurred()) return false;
    t.mix += static_cast<std::uint64_t>(s);
    return true;
  }
  if (overflow > 0) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(value);
    // The all-ones result is both the error mark and the valid value 18446744073709551615, so only
    // the error state tells them apart. For 18446744073709551616 the error is cleared and its 20
    // digits of text add 20 to mix.
    if (u != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) {
      t.mix += u;
      return true;
    }
    PyErr_Clear();
  }
  PyObject* text = PyObject_Str(value);
  if (!text) return false;
  Py_ssize_t length;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &length);
  if (utf8) t.mix += static_cast<std::uint64_t>(length);
  Py_DECREF(text);
  return utf8 != nullptr;
}

// Reads one value; a container is pushed as a new frame. False with an exception set.
bool visit(PyObject* value, std::vector<WalkFrame>& stack, Totals& t) {
  // Compared by identity ahead of the integer test, because bool is a subclass of int and True
  // would otherwise be read as a number.
  if (value == Py_None || value == Py_True || value == Py_False) {
    ++t.scalars;
    return true;
  }
  PyTypeObject* type = Py_TYPE(value);
  if (PyType_HasFeature(type, Py_TPFLAGS_UNICODE_SUBCLASS)) {
    Py_ssize_t length;
    if (!PyUnicode_AsUTF8AndSize(value, &length)) return false;
    t.utf8_bytes += static_cast<std::uint64_t>(length);
    ++t.scalars;
    return true;
  }
  if (PyType_HasFeature(type, Py_TPFLAGS_LONG_SUBCLASS)) {
    ++t.scalars;
    return read_int(value, t);
  }
  if (type == &PyFloat_Type || PyType_IsSubtype(type, &PyFloat_Type)) {
    const double d = PyFloat_AS_DOUBLE(value);
    if (d == -1.0 && PyErr_Occurred()) return false;
    if (!std::isfinite(d)) {
      PyErr_SetString(PyExc_ValueError, "non-finite float");
      return false;
    }
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    t.mix ^= bits;
    ++t.scalars;
    return true;
  }
  if (PyType_HasFeature(type, Py_TPFLAGS_LIST_SUBCLASS) ||
      PyType_HasFeature(type, Py_TPFLAGS_TUPLE_SUBCLASS)) {
    const bool is_tuple = PyType_HasFeature(type, Py_TPFLAGS_TUPLE_SUBCLASS);
    Py_INCREF(value);
    // The frame keeps the reference taken just above until walk() pops it or fails. The length is
    // the one at opening time.
    stack.push_back({value, false, is_tuple, 0,
                     is_tuple ? PyTuple_GET_SIZE(value) : PyList_GET_SIZE(value), 0, 0});
    ++t.containers;
    return true;
  }
  if (PyType_HasFeature(type, Py_TPFLAGS_DICT_SUBCLASS)) {
    const Py_ssize_t size = PyDict_Size(value);
    if (size < 0) return false;
    Py_INCREF(value);
    stack.push_back({value, true, false, 0, 0, 0, size});
    ++t.containers;
    return true;
  }
  PyErr_SetString(PyExc_TypeError, "walk() meets only JSON types");
  return false;
}

// Keys add their bytes to utf8_bytes but do not count as scalars. None and the bools pass without
// a read; float keys are refused.
bool read_key(PyObject* key, Totals& t) {
  if (PyType_HasFeature(Py_TYPE(key), Py_TPFLAGS_UNICODE_SUBCLASS)) {
    Py_ssize_t length;
    if (!PyUnicode_AsUTF8AndSize(key, &length)) return false;
    t.utf8_bytes += static_cast<std::uint64_t>(length);
    return true;
  }
  if (key == Py_True || key == Py_False || key == Py_None) return true;
  if (PyType_HasFeature(Py_TYPE(key), Py_TPFLAGS_LONG_SUBCLASS)) return read_int(key, t);
  PyErr_SetString(PyExc_TypeError, "walk() meets only JSON key types");
  return false;
}

PyObject* walk(PyObject*, PyObject* arg) {
  std::vector<WalkFrame> stack;
  stack.reserve(64);
  Totals t;
  // Releases the containers of all open frames; the exception is already set, and a child or key
  // in hand must be released before the call.
  auto fail = [&stack]() -> PyObject* {
    for (WalkFrame& f : stack) Py_DECREF(f.container);
    return nullptr;
  };
  // A scalar pushes no frame, so the loop is skipped and the totals are returned at once.
  if (!visit(arg, stack, t)) return fail();
  while (!stack.empty()) {
    WalkFrame& top = stack.back();
    PyObject* child;
    if (top.is_dict) {
      // The size is checked before every member, as dumps does.
      const Py_ssize_t size = PyDict_Size(top.container);
      if (size != top.size_at_open) {
        // A negative size means PyDict_Size has already set an exception, which is left in place.
        if (size >= 0) PyErr_SetString(PyExc_RuntimeError, "dict changed size");
        return fail();
      }
      PyObject* key;
      PyObject* value;
      if (!PyDict_Next(top.container, &top.position, &key, &value)) {
        Py_DECREF(top.container);
        stack.pop_back();
        continue;
      }
      // PyDict_Next lends its references. Both are held while the key is read, and the value's
      // reference then passes on to `child`.
      Py_INCREF(key);
      Py_INCREF(value);
      const bool ok = read_key(key, t);
      Py_DECREF(key);
      if (!ok) {
        Py_DECREF(value);
        return fail();
      }
      child = value;
    } else {
      // Never reads past the current end of a list that shrank, nor items added after opening:
      // opened with 5 items, a list now at 3 stops at 3, and one now at 7 stops at 5.
      Py_ssize_t limit = top.length;
      if (!top.is_tuple && PyList_GET_SIZE(top.container) < limit)
        limit = PyList_GET_SIZE(top.container);
      if (top.next_index >= limit) {
        Py_DECREF(top.container);
        stack.pop_back();
        continue;
      }
      const Py_ssize_t i = top.next_index++;
      child = top.is_tuple ? PyTuple_GET_ITEM(top.container, i) : PyList_GET_ITEM(top.container, i);
      if (!child) return fail();
      Py_INCREF(child);
    }
    // `top` may move when visit() pushes a frame; it is not used below.
    const bool ok = visit(child, stack, t);
    Py_DECREF(child);
    if (!ok) return fail();
  }
  // K converts an unsigned 64-bit value without an overflow check, which suits `mix`, whose sums
  // wrap.
  return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(t.utf8_bytes),
                       static_cast<unsigned long long>(t.scalars),
                       static_cast<unsigned long long>(t.containers),
                       static_cast<unsigned long long>(t.mix));
}

// METH_O passes the single argument directly as the second parameter; the null entry ends the
// table.
PyMethodDef methods[] = {
    {"prepare", prepare, METH_O, "prepare(bytes) -> tape: parse JSON natively, untimed"},
    {"build", build, METH_O, "build(tape) -> value: the objects loads makes, with its calls"},
    {"walk", walk, METH_O,
     "walk(value) -> (utf8 bytes, scalars, containers, checksum): dumps' reads, no output"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "bench_floor", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The name after PyInit_ must equal the module name, since the import system looks up this symbol.
PyMODINIT_FUNC PyInit_bench_floor() { return PyModule_Create(&module); }
