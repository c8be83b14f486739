/*
 * Turns the arguments of a Python call into a fixed array of slots, then single slots into typed
 * values. Both binders check the positional count, write every slot, pass keyword pairs through a
 * small callback to one shared matcher, and look for the missing first argument last, so a keyword
 * error is reported ahead of it. The converters take one slot each, where null means the argument
 * was not given. Slots hold borrowed references, so the call's arguments must outlive their use,
 * and their contents count only when the returned Failure is empty.
 */
#include "module/args.h"

#include <cstring>

#include "py/compat.h"
#include "py/names.h"

namespace tarnix {

namespace {

// "loads()" or "Fragment.__new__()" as a format argument pair.
struct FullName {
  const char* prefix;
  const char* dot;
  const char* name;
};

// Functions get an empty prefix and dot, so one "%s%s%s()" format serves both kinds: "Fragment",
// "." and "__new__", or "", "" and "loads".
FullName full_name(const Signature& s) {
  return s.class_name ? FullName{s.class_name, ".", s.function_name}
                      : FullName{"", "", s.function_name};
}

Failure too_many_positional(const Signature& s, Py_ssize_t given) {
  const FullName n = full_name(s);
  return Failure::format(PyExc_TypeError,
                         "%s%s%s() takes from 1 to %d positional arguments but %zd were given",
                         n.prefix, n.dot, n.name, s.count, given);
}

// Matches keyword names to parameters and fills the slots; keyword values come from `next`,
// which yields (name, value) pairs in the order the call supplies them.
template <typename NextKeyword>
Failure bind_keywords(const Signature& s, PyObject** slots, NextKeyword&& next) {
  const FullName n = full_name(s);
  bool positional_only_by_keyword = false;
  PyObject* name;
  PyObject* value;
  while (next(&name, &value)) {
    Py_ssize_t length;
    const char* text = PyUnicode_AsUTF8AndSize(name, &length);
    int match = -1;
    if (!text) {
      // A name with no UTF-8 form, such as one holding a lone surrogate, cannot equal a parameter;
      // its encoding error is dropped and it is reported as unexpected.
      PyErr_Clear();
    } else {
      for (int i = 0; i < s.count; ++i) {
        const char* p = s.parameters[i];
        // Lengths are compared first, which keeps memcmp inside both buffers and stops a name with
        // an embedded NUL from matching on its prefix.
        if (std::strlen(p) == static_cast<std::size_t>(length) &&
            std::memcmp(p, text, length) == 0) {
          match = i;
          break;
        }
      }
    }
    if (match < 0)
      return Failure::format(PyExc_TypeError, "%s%s%s() got an unexpected keyword argument '%S'",
                             n.prefix, n.dot, n.name, name);
    // Only noted here: the loop goes on, so an unexpected or repeated keyword later in the call is
    // reported instead. Slot 0 is never written from a keyword.
    if (match == 0) {
      positional_only_by_keyword = true;
      continue;
    }
    // A filled slot means an earlier source supplied it: after two positional arguments, slots[1]
    // is set and a keyword naming parameters[1] fails here.
    if (slots[match])
      return Failure::format(PyExc_TypeError, "%s%s%s() got multiple values for argument '%s'",
                             n.prefix, n.dot, n.name, s.parameters[match]);
    slots[match] = value;
  }
  if (positional_only_by_keyword)
    return Failure::format(
        PyExc_TypeError,
        "%s%s%s() got some positional-only arguments passed as keyword arguments: '%s'", n.prefix,
        n.dot, n.name, s.parameters[0]);
  return {};
}

Failure missing_required(const Signature& s) {
  const FullName n = full_name(s);
  return Failure::format(PyExc_TypeError, "%s%s%s() missing 1 required positional argument: '%s'",
                         n.prefix, n.dot, n.name, s.parameters[0]);
}

}  // namespace

// `nargs` must be the plain positional count, without the vectorcall offset flag, since it is used
// as a bound and an index.
Failure bind_vector(const Signature& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots) {
  if (nargs > s.count) return too_many_positional(s, nargs);
  // The nulls matter: bind_keywords takes any non-null slot for an argument already given.
  for (int i = 0; i < s.count; ++i) slots[i] = i < nargs ? args[i] : nullptr;
  if (kwnames) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    Py_ssize_t i = 0;
    // Keyword values follow the positional ones in `args`: with nargs 1 and two names, they are
    // args[1] and args[2].
    Failure f = bind_keywords(s, slots, [&](PyObject** name, PyObject** value) {
      if (i >= count) return false;
      *name = PyTuple_GET_ITEM(kwnames, i);
      *value = args[nargs + i];
      ++i;
      return true;
    });
    if (f) return f;
  }
  // Counting positionals is enough, because the first parameter can be filled in no other way.
  if (nargs == 0) return missing_required(s);
  return {};
}

Failure bind_tuple(const Signature& s, PyObject* args, PyObject* kwargs, PyObject** slots) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > s.count) return too_many_positional(s, nargs);
  for (int i = 0; i < s.count; ++i) slots[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
  if (kwargs) {
    Py_ssize_t position = 0;
    Failure f = bind_keywords(s, slots, [&](PyObject** name, PyObject** value) {
      return PyDict_Next(kwargs, &position, name, value) != 0;
    });
    if (f) return f;
  }
  if (nargs == 0) return missing_required(s);
  return {};
}

Failure convert_hook(PyObject* argument, PyObject** hook) {
  *hook = nullptr;
  if (!argument || argument == Py_None) return {};
  // Only plain functions: bound methods, built-ins, classes and callable instances are refused.
  if (Py_TYPE(argument) != &PyFunction_Type)
    return cast_error(argument, "function").wrap_argument("object_hook");
  *hook = argument;
  return {};
}

namespace {

// A numpy boolean: its type's __module__ is the str "numpy" and its name "bool_" or "bool".
// Anything that goes wrong while looking means it is not one.
bool is_numpy_bool(PyTypeObject* type) {
  PyObject* module_name = interned(Name::Module);
  if (!module_name) return PyErr_Clear(), false;
  Ref module = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), module_name));
  if (!module) return PyErr_Clear(), false;
  // A type's `__module__` can be any object, so it must be known to be a str before the
  // comparison.
  if (!PyUnicode_Check(module.get()) ||
      PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0)
    return false;
  Ref name = Ref::steal(compat::type_get_name(type));
  if (!name) return PyErr_Clear(), false;
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

Failure numpy_truth(PyObject* argument, bool* value) {
  // The lookup starts at the type, so a `__bool__` stored on the instance itself is not consulted.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(argument));
  PyObject* bool_name = interned(Name::Bool);
  if (!bool_name) return Failure::fetch();
  Ref method = Ref::steal(PyObject_GetAttr(type, bool_name));
  if (!method) {
    PyErr_Clear();
    Ref display = type_display(type);
    if (!display) return Failure::api_call_failed();
    return Failure::format(PyExc_TypeError,
                           "object of type '%U' does not define a '__bool__' conversion",
                           display.get());
  }
  // Fetched from the type, the method is not yet bound to `argument`; binding it here supplies
  // self, which is why the call below passes no arguments.
  if (descrgetfunc get = Py_TYPE(method.get())->tp_descr_get) {
    method = Ref::steal(get(method.get(), argument, type));
    if (!method) return Failure::fetch();
  }
  Ref result = Ref::steal(PyObject_CallObject(method.get(), nullptr));
  if (!result) return Failure::fetch();
  if (!PyBool_Check(result.get())) return cast_error(result.get(), "bool");
  *value = result.get() == Py_True;
  return {};
}

}  // namespace

Failure convert_bool(PyObject* argument, const char* parameter, bool* value) {
  if (!argument) {
    *value = true;
    return {};
  }
  // bool cannot be subclassed, so True and False are the only objects that pass and an identity
  // test settles the value. None is not taken as absent here, unlike in convert_hook; it ends in
  // the cast error.
  if (PyBool_Check(argument)) {
    *value = argument == Py_True;
    return {};
  }
  if (is_numpy_bool(Py_TYPE(argument)))
    return numpy_truth(argument, value).wrap_argument(parameter);
  return cast_error(argument, "bool").wrap_argument(parameter);
}

}  // namespace tarnix
