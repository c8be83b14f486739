#include "de/decode.h"

#include "base/buffer.h"
#include "de/lex.h"
#include "de/number.h"
#include "module/errors.h"

namespace tarnix::de {

namespace {

// One open container. A frame owns one reference to each non-null field.
struct ContainerFrame {
  PyObject* map;   // the dict being filled, or null for a list
  PyObject* item;  // map frame: the pending key; list frame: the list
};

// What each parsing step hands back. A container that opens pushes its own frame, so a step is
// two words and travels in registers. Interpreter exceptions and internal faults are taken into
// the decoder's failure slot at once; the step only says which of the two it was.
struct Step {
  enum Tag : std::uint8_t {
    Value,     // `object` is a finished value (owned)
    Continue,  // the top frame was opened or continued; parse its next value
    Failed,    // a decode error kind
    Raised,    // an interpreter exception (failure slot), reported with the location
    Fault,     // an internal fault (failure slot), reported without a location
  };
  PyObject* object;
  Tag tag;
  DecodeError kind;

  static Step value(PyObject* o) { return {o, Value, DecodeError::None}; }
  static Step cont() { return {nullptr, Continue, DecodeError::None}; }
  static Step failed(DecodeError k) { return {nullptr, Failed, k}; }
};

class Decoder {
 public:
  Decoder(const std::uint8_t* data, std::size_t length, PyObject* hook)
      : c_(data, length), hook_(hook) {}

  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  ~Decoder() { release_stack(); }

  PyObject* run();

 private:
  Step parse_value();
  Step decode_string();
  Step decode_number();
  Step big_integer(const std::uint8_t* text, std::size_t length);
  Step open_array();
  Step open_object();
  Step finish_object(PyObject* dict);
  // Pushes a frame for a container that has its first value to come.
  Step open(PyObject* dict, PyObject* item);
  Step continue_list(ContainerFrame& frame, PyObject* value);
  Step continue_map(ContainerFrame& frame, PyObject* value);
  // Reads `"key" :` after the opening quote, leaving the cursor at the member's value.
  Step read_key();

  Step raised() {
    failure_ = Failure::fetch();
    return {nullptr, Step::Raised, DecodeError::None};
  }
  Step fault(Failure f) {
    failure_ = std::move(f);
    return {nullptr, Step::Fault, DecodeError::None};
  }
  // Pops the top frame whose container has been released or handed on.
  void drop_top() { stack_.pop(); }
  static void release(const ContainerFrame& f) {
    Py_XDECREF(f.map);
    Py_XDECREF(f.item);
  }
  // Pops the top frame and releases what it holds, once `result` (which may have taken the
  // pending exception) is made; hands `result` on.
  Step abandon_top(Step result) {
    const ContainerFrame top = stack_.back();
    stack_.pop();
    release(top);
    return result;
  }
  // Releases what the stack still holds, outermost frame first (a map frame: the dict, then its
  // pending key). Done before an exception is raised, as finalisers may run.
  void release_stack() {
    for (ContainerFrame& f : stack_) release(f);
    stack_.clear();
  }

  Cursor c_;
  PyObject* hook_;
  GrowArray<ContainerFrame> stack_;
  Failure failure_;
};

Step Decoder::parse_value() {
  if (c_.at_end()) return Step::failed(DecodeError::UnexpectedEof);
  switch (c_.peek()) {
    case '[': return open_array();
    case '{': return open_object();
    case '"': ++c_.pos; return decode_string();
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
    case '9': return decode_number();
    case 'n':
    case 't':
    case 'f': {
      const std::uint8_t first = c_.peek();
      if (DecodeError e = read_literal(c_); e != DecodeError::None) return Step::failed(e);
      PyObject* v = first == 'n' ? Py_None : first == 't' ? Py_True : Py_False;
      Py_INCREF(v);
      return Step::value(v);
    }
    default: return Step::failed(DecodeError::ExpectedValue);
  }
}

Step Decoder::decode_string() {
  ByteBuffer scratch;  // only strings with escapes allocate; freed on every way out
  const StringText t = scan_string(c_, scratch);
  if (t.error != DecodeError::None) {
    if (t.error == DecodeError::OutOfMemory) return fault(Failure::allocation(t.fault));
    return Step::failed(t.error);
  }
  // The interpreter judges whether the bytes are UTF-8.
  PyObject* s = PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(t.start),
                                            static_cast<Py_ssize_t>(t.length));
  if (!s) return raised();
  return Step::value(s);
}

Step Decoder::decode_number() {
  const ParsedNumber n = parse_number(c_);
  PyObject* number;
  switch (n.kind) {
    case ParsedNumber::Failed: return Step::failed(n.error);
    case ParsedNumber::Signed: number = PyLong_FromLongLong(n.i); break;
    case ParsedNumber::Unsigned: number = PyLong_FromUnsignedLongLong(n.u); break;
    case ParsedNumber::Double: number = PyFloat_FromDouble(n.d); break;
    case ParsedNumber::Big:
    default: return big_integer(n.start, n.length);
  }
  if (!number) return fault(Failure::api_call_failed());
  return Step::value(number);
}

// Beyond 64 bits the int type converts the text, as int(text) would, with whatever limit the
// interpreter applies to long digit strings.
Step Decoder::big_integer(const std::uint8_t* text, std::size_t length) {
  Ref int_type = Ref::borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
  PyObject* digits = PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(text),
                                                 static_cast<Py_ssize_t>(length));
  if (!digits) return fault(Failure::api_call_failed());
  Ref args = Ref::steal(PyTuple_New(1));
  if (!args) {
    Py_DECREF(digits);
    return fault(Failure::api_call_failed());
  }
  PyTuple_SetItem(args.get(), 0, digits);
  PyObject* value = PyObject_Call(int_type.get(), args.get(), nullptr);
  if (!value) return raised();
  return Step::value(value);
}

Step Decoder::open_array() {
  ++c_.pos;
  PyObject* list = PyList_New(0);
  if (!list) return fault(Failure::api_call_failed());
  skip_whitespace(c_);
  if (c_.at_end()) {
    Py_DECREF(list);
    return Step::failed(DecodeError::UnexpectedEof);
  }
  if (c_.peek() == ']') {
    ++c_.pos;
    return Step::value(list);
  }
  return open(nullptr, list);
}

Step Decoder::open(PyObject* dict, PyObject* item) {
  if (AllocFault f = stack_.push({dict, item})) {
    Py_XDECREF(dict);
    Py_DECREF(item);
    return fault(Failure::allocation(f));
  }
  return Step::cont();
}

Step Decoder::read_key() {
  Step key = decode_string();
  if (key.tag != Step::Value) return key;
  skip_whitespace(c_);
  if (c_.at_end() || c_.peek() != ':') {
    Py_DECREF(key.object);
    return Step::failed(DecodeError::ExpectedMapItem);
  }
  ++c_.pos;
  skip_whitespace(c_);
  return key;
}

Step Decoder::open_object() {
  ++c_.pos;
  PyObject* dict = PyDict_New();
  if (!dict) return fault(Failure::api_call_failed());
  skip_whitespace(c_);
  if (c_.at_end()) {
    Py_DECREF(dict);
    return Step::failed(DecodeError::UnexpectedEof);
  }
  const std::uint8_t b = c_.take();
  if (b == '}') return finish_object(dict);
  if (b != '"') {
    Py_DECREF(dict);
    return Step::failed(DecodeError::ExpectedMapItem);
  }
  Step key = read_key();
  if (key.tag != Step::Value) {
    Py_DECREF(dict);
    return key;
  }
  return open(dict, key.object);
}

Step Decoder::finish_object(PyObject* dict) {
  if (!hook_) return Step::value(dict);
  PyObject* args = PyTuple_New(1);
  if (!args) {
    Py_DECREF(dict);
    return fault(Failure::api_call_failed());
  }
  PyTuple_SetItem(args, 0, dict);  // the tuple takes over the dict
  PyObject* result = PyObject_Call(hook_, args, nullptr);
  Py_DECREF(args);
  if (!result) return raised();
  return Step::value(result);
}

Step Decoder::continue_list(ContainerFrame& frame, PyObject* value) {
  PyObject* list = frame.item;
  const int appended = PyList_Append(list, value);
  Py_DECREF(value);
  if (appended < 0) return abandon_top(raised());
  skip_whitespace(c_);
  if (c_.at_end()) return abandon_top(Step::failed(DecodeError::UnexpectedEof));
  const std::uint8_t b = c_.take();
  if (b == ',') {
    skip_whitespace(c_);
    return Step::cont();
  }
  if (b != ']') return abandon_top(Step::failed(DecodeError::ExpectedListItem));
  drop_top();
  return Step::value(list);
}

Step Decoder::continue_map(ContainerFrame& frame, PyObject* value) {
  PyObject* dict = frame.map;
  const int stored = PyDict_SetItem(dict, frame.item, value);
  Py_DECREF(value);
  Py_CLEAR(frame.item);
  if (stored < 0) return abandon_top(raised());
  skip_whitespace(c_);
  if (c_.at_end()) return abandon_top(Step::failed(DecodeError::UnexpectedEof));
  const std::uint8_t b = c_.take();
  if (b == '}') {
    drop_top();  // the dict passes to finish_object
    return finish_object(dict);
  }
  if (b != ',') return abandon_top(Step::failed(DecodeError::ExpectedMapItem));
  skip_whitespace(c_);
  if (c_.at_end() || c_.peek() != '"')
    return abandon_top(Step::failed(DecodeError::ExpectedMapItem));
  ++c_.pos;
  Step key = read_key();
  if (key.tag != Step::Value) return abandon_top(key);
  frame.item = key.object;  // the object goes on with its next member
  return Step::cont();
}

PyObject* Decoder::run() {
  skip_whitespace(c_);
  Step step = parse_value();
  for (;;) {
    switch (step.tag) {
      case Step::Continue: step = parse_value(); continue;
      case Step::Value: {
        if (stack_.empty()) {
          skip_whitespace(c_);
          if (c_.at_end()) return step.object;
          Py_DECREF(step.object);
          return Failure::error(PyExc_ValueError, message(DecodeError::ExpectedEof))
              .raise_at(c_.location());
        }
        ContainerFrame& top = stack_.back();
        step = top.map ? continue_map(top, step.object) : continue_list(top, step.object);
        continue;
      }
      case Step::Failed:
        release_stack();
        return Failure::error(PyExc_ValueError, message(step.kind)).raise_at(c_.location());
      case Step::Raised: release_stack(); return std::move(failure_).raise_at(c_.location());
      case Step::Fault: release_stack(); return std::move(failure_).raise();
    }
  }
}

}  // namespace

PyObject* decode(const std::uint8_t* data, std::size_t length, PyObject* hook) {
  Decoder decoder(data, length, hook);
  return decoder.run();
}

}  // namespace tarnix::de
