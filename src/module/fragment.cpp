#define PY_SSIZE_T_CLEAN
#include "module/fragment.h"

#include "de/validate.h"
#include "module/args.h"
#include "py/errors.h"

namespace tarnix {

namespace {

constexpr const char* kFragmentParameters[] = {"bytes", "validate"};
constexpr Signature kFragment = {"Fragment", "__new__", kFragmentParameters, 2};

// The UTF-8 kind of the validator: a UnicodeDecodeError whose reason is the fixed text, made over
// the whole input so that object[start:end] are the bad bytes, as with bytes.decode.
Failure utf8_failure(const de::ValidationError& e, PyObject* input) {
  Ref reason = Ref::steal(
      e.bad_length
          ? PyUnicode_FromFormat("invalid utf-8 sequence of %zu bytes from index %zu", e.bad_length,
                                 e.index)
          : PyUnicode_FromFormat("incomplete utf-8 byte sequence from index %zu", e.index));
  if (!reason) return Failure::api_call_failed();
  PyObject* exception = PyObject_CallFunction(PyExc_UnicodeDecodeError, "sOnnO", "utf-8", input,
                                              static_cast<Py_ssize_t>(e.bad_start),
                                              static_cast<Py_ssize_t>(e.bad_end), reason.get());
  if (!exception) return Failure::fetch();
  // Raised and taken back rather than held directly: raising gives the exception the implicit
  // context of an exception being handled, as the interpreter's own decoder error from loads has.
  PyErr_SetObject(PyExc_UnicodeDecodeError, exception);
  Py_DECREF(exception);
  return Failure::fetch();
}

PyObject* fragment_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  PyObject* slots[2];
  if (Failure f = bind_tuple(kFragment, args, kwargs, slots)) return std::move(f).raise();
  PyObject* bytes = slots[0];
  if (!PyType_HasFeature(Py_TYPE(bytes), Py_TPFLAGS_BYTES_SUBCLASS))
    return cast_error(bytes, "bytes").wrap_argument("bytes").raise();
  Ref contents = Ref::borrow(bytes);
  bool validate;
  if (Failure f = convert_bool(slots[1], "validate", &validate)) return std::move(f).raise();
  if (validate) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(bytes));
    const auto length = static_cast<std::size_t>(PyBytes_Size(bytes));
    const de::ValidationError e = de::validate_json(data, length);
    switch (e.kind) {
      case de::DecodeError::None: break;
      case de::DecodeError::OutOfMemory: return Failure::allocation(e.fault).raise_at(e.location);
      case de::DecodeError::IllFormedUtf8: return utf8_failure(e, bytes).raise_at(e.location);
      default: return Failure::error(PyExc_ValueError, de::message(e.kind)).raise_at(e.location);
    }
  }
  allocfunc alloc = subtype->tp_alloc ? subtype->tp_alloc : PyType_GenericAlloc;
  PyObject* self = alloc(subtype, 0);
  if (!self) return Failure::fetch().raise();
  reinterpret_cast<FragmentObject*>(self)->contents = contents.release();
  return self;
}

void fragment_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_CLEAR(reinterpret_cast<FragmentObject*>(self)->contents);
  type->tp_free(self);
  // Instances of a heap type hold a reference to it, taken when they were allocated.
  Py_DECREF(type);
}

char fragment_doc[] =
    "Fragment(bytes, /, validate=True)\n--\n\nCreate a JSON fragment from a bytes value, which "
    "must contain an\nalready-encoded JSON value.\n\nIf a fragment is encountered during "
    "serialization, the fragment contents are\nemitted directly.  This can be used when one "
    "JSON-encoded value needs to be\nplaced inside of a structure that will be serialized to "
    "JSON, without the\noverhead of deserializing it and re-serializing it.\n\nBy default, the "
    "provided bytes value is validated and an error thrown if it\ndoes not contain valid JSON.  "
    "Specify `validate=False` to skip validation.";

PyType_Slot fragment_slots[] = {
    {Py_tp_doc, fragment_doc},
    {Py_tp_new, reinterpret_cast<void*>(fragment_new)},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(fragment_dealloc)},
    {0, nullptr},
};

PyType_Spec fragment_spec = {
    // The module part names where the class lives: its __module__ and repr say "tarnix".
    "tarnix.Fragment",
    sizeof(FragmentObject),
    0,  // itemsize
    0,  // flags: not a base type, no garbage collection, mutable
    fragment_slots,
};

}  // namespace

PyObject* fragment_type() {
  return detail::fragment_cell.get([] { return PyType_FromSpec(&fragment_spec); });
}

}  // namespace tarnix
