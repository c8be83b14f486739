/*
 * Builds exceptions as movable values and hands them to the interpreter at the end. A failure
 * holds either a class with a message not yet made into an instance, or the type, value and
 * traceback taken from the interpreter. The factories fill one of these forms, wrap_argument may
 * rewrite it, and raise or raise_at makes it the pending exception and returns null. Those three
 * and instantiate move references out of the failure, so it is spent afterwards.
 */
#include "py/errors.h"

#include <cstdarg>

#include "py/compat.h"
#include "py/names.h"

namespace tarnix {

Failure Failure::error(PyObject* cls, const char* text) {
  Failure f;
  f.kind_ = Kind::Module;
  f.class_ = cls;
  f.text_ = text;
  return f;
}

Failure Failure::format(PyObject* cls, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyObject* message = PyUnicode_FromFormatV(format, args);
  va_end(args);
  // The exception left by the failed formatting becomes the cause, so the result is then a
  // MemoryError, whatever `cls` was.
  if (!message) return api_call_failed();
  Failure f;
  f.kind_ = Kind::Module;
  f.class_ = cls;
  f.message_ = Ref::steal(message);
  return f;
}

Failure Failure::fetch() {
  PyObject *type, *value, *traceback;
  // This clears the pending exception and hands over owned references. Value and traceback may be
  // null, and value need not be an instance yet.
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return error(PyExc_SystemError, "attempted to fetch exception but none was set");
  Failure f;
  f.kind_ = Kind::Interpreter;
  f.type_ = Ref::steal(type);
  f.value_ = Ref::steal(value);
  f.traceback_ = Ref::steal(traceback);
  return f;
}

Failure Failure::allocation(AllocFault fault) {
  if (fault.is_overflow()) return error(PyExc_MemoryError, "capacity overflow");
  return format(PyExc_MemoryError, "memory allocation of %zu bytes failed", fault.size());
}

Failure Failure::api_call_failed() {
  Failure f = error(PyExc_MemoryError, "Python API call failed");
  // A cause must be an instance, hence instantiate. Without the check, fetch would supply a
  // SystemError of its own as the cause.
  if (PyErr_Occurred()) f.cause_ = fetch().instantiate();
  return f;
}

Failure Failure::dict_changed_size() {
  return error(PyExc_RuntimeError, "dictionary changed size during iteration");
}

Failure Failure::dict_keys_changed() {
  return error(PyExc_RuntimeError, "dictionary keys changed during iteration");
}

bool Failure::is_exactly(PyObject* cls) const {
  switch (kind_) {
    case Kind::Module: return class_ == cls;
    case Kind::Interpreter: return type_.get() == cls;
    case Kind::None: break;
  }
  return false;
}

Ref Failure::instantiate() && {
  if (kind_ == Kind::Module) {
    Ref message = std::move(message_);
    if (!message) message = Ref::steal(PyUnicode_FromString(text_));
    if (!message) return Ref();
    Ref instance = Ref::steal(PyObject_CallOneArg(class_, message.get()));
    if (instance && cause_) PyException_SetCause(instance.get(), cause_.release());  // stolen
    return instance;
  }
  PyObject* type = type_.release();
  PyObject* value = value_.release();
  PyObject* traceback = traceback_.release();
  // May replace all three pointers in place, for example a bare message by an instance of the
  // class, so they are held raw here and not in Refs.
  PyErr_NormalizeException(&type, &value, &traceback);
  // Normalising does not store the traceback on the instance; it would be lost with the reference
  // dropped below.
  if (traceback && value) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return Ref::steal(value);
}

Failure Failure::wrap_argument(const char* parameter) && {
  // Subclasses of TypeError pass through too. For parameter "obj", the text "expected str" becomes
  // "argument 'obj': expected str".
  if (!is_exactly(PyExc_TypeError)) return std::move(*this);
  if (kind_ == Kind::Module) {
    // str() of a TypeError made from one message is that message: no instance is needed.
    if (message_) return format(PyExc_TypeError, "argument '%s': %U", parameter, message_.get());
    return format(PyExc_TypeError, "argument '%s': %s", parameter, text_);
  }
  Ref wrapped = std::move(*this).instantiate();
  // From here on, an error met while rewriting takes the place of the original failure.
  if (!wrapped) return fetch();
  Ref text = Ref::steal(PyObject_Str(wrapped.get()));
  if (!text) return fetch();
  Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
  if (!message) return api_call_failed();
  Ref replacement = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!replacement) return fetch();
  if (PyObject* cause = PyException_GetCause(wrapped.get()))  // new reference, stolen below
    PyException_SetCause(replacement.get(), cause);
  Failure f;
  f.kind_ = Kind::Interpreter;
  // raise gives this reference away, so the class needs one of its own.
  f.type_ = Ref::borrow(PyExc_TypeError);
  f.value_ = std::move(replacement);
  return f;
}

PyObject* Failure::raise() && {
  switch (kind_) {
    case Kind::Module: {
      if (cause_) {
        // The cause is set on an instance, so the instance is made here.
        Ref exception = std::move(*this).instantiate();
        if (!exception) return nullptr;  // the interpreter holds what went wrong instead
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception.get()));
        Py_INCREF(type);
        PyErr_Restore(type, exception.release(), nullptr);
        return nullptr;
      }
      Ref message = std::move(message_);
      if (!message) message = Ref::steal(PyUnicode_FromString(text_));
      if (!message) return nullptr;  // the interpreter holds the MemoryError
      // class_ is not owned, but PyErr_Restore steals a reference.
      Py_INCREF(class_);
      // The interpreter instantiates the class with the message when the exception is normalised.
      PyErr_Restore(class_, message.release(), nullptr);
      return nullptr;
    }
    case Kind::Interpreter:
      PyErr_Restore(type_.release(), value_.release(), traceback_.release());
      return nullptr;
    case Kind::None: break;
  }
  // An empty failure still sets an exception, because returning null with none pending breaks the
  // C API's rule.
  PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  return nullptr;
}

namespace {

// add_note(note) where the exception has it; otherwise what add_note does: append to __notes__,
// creating the list when absent. Every failure here is ignored: the exception is raised anyway.
void attach_note(PyObject* exception, PyObject* note) {
  PyObject* add_note_name = interned(Name::AddNote);
  if (!add_note_name) return PyErr_Clear();
  Ref add_note = Ref::steal(PyObject_GetAttr(exception, add_note_name));
  if (add_note) {
    Ref result = Ref::steal(PyObject_CallOneArg(add_note.get(), note));
    if (!result) PyErr_Clear();
    return;
  }
  // Only a missing add_note leads to the fallback; after another error the note is dropped.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyErr_Clear();
  PyErr_Clear();
  PyObject* notes_name = interned(Name::Notes);
  if (!notes_name) return PyErr_Clear();
  Ref notes = Ref::steal(PyObject_GetAttr(exception, notes_name));
  if (!notes) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyErr_Clear();
    PyErr_Clear();
    notes = Ref::steal(PyList_New(0));
    // The new list is stored on the exception first, so the append below reaches the list that
    // __notes__ refers to.
    if (!notes || PyObject_SetAttr(exception, notes_name, notes.get()) < 0) return PyErr_Clear();
  }
  if (!PyList_Check(notes.get()) || PyList_Append(notes.get(), note) < 0) PyErr_Clear();
}

}  // namespace

PyObject* Failure::raise_at(std::size_t location) && {
  // Unlike raise, this needs the instance at once, since a note is attached to an object.
  Ref exception = std::move(*this).instantiate();
  if (!exception) return nullptr;  // the interpreter holds what went wrong instead
  Ref note = Ref::steal(PyUnicode_FromFormat("at input location %zu", location));
  if (note)
    attach_note(exception.get(), note.get());
  else
    PyErr_Clear();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception.get()));
  Py_INCREF(type);
  // Read before release() empties `exception`; null when there is no traceback.
  PyObject* traceback = PyException_GetTraceback(exception.get());
  PyErr_Restore(type, exception.release(), traceback);
  return nullptr;
}

Ref type_display(PyObject* type) {
  if (PyObject* text = PyObject_Str(type)) return Ref::steal(text);
  // Reports the error and clears it, so the fallback starts with nothing pending.
  PyErr_WriteUnraisable(type);
  // Names the metaclass: a class whose metaclass Meta has a failing __str__ gives "<unprintable
  // Meta object>".
  Ref meta_name = Ref::steal(compat::type_get_name(reinterpret_cast<PyTypeObject*>(Py_TYPE(type))));
  if (meta_name)
    return Ref::steal(PyUnicode_FromFormat("<unprintable %U object>", meta_name.get()));
  PyErr_Clear();
  return Ref::steal(PyUnicode_FromString("<unprintable object>"));
}

Failure cast_error(PyObject* object, const char* target) {
  Ref name = Ref::steal(compat::type_get_qualname(Py_TYPE(object)));
  if (!name) {
    // The lookup error is dropped, so that the cast error is returned with nothing else pending.
    PyErr_Clear();
    return Failure::format(PyExc_TypeError,
                           "'<failed to extract type name>' object cannot be cast as '%s'", target);
  }
  return Failure::format(PyExc_TypeError, "'%U' object cannot be cast as '%s'", name.get(), target);
}

}  // namespace tarnix
