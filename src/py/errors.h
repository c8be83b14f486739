// Failures as values. Every step returns its result or a Failure; only the entry functions turn a
// Failure into the pending exception (as their last act before returning NULL).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "base/mem.h"
#include "py/pyref.h"

namespace tarnix {

class [[nodiscard]] Failure {
 public:
  Failure() = default;
  Failure(Failure&&) noexcept = default;
  Failure& operator=(Failure&&) noexcept = default;
  Failure(const Failure&) = delete;
  Failure& operator=(const Failure&) = delete;

  explicit operator bool() const { return kind_ != Kind::None; }

  // A module error: the class and a fixed message in static storage.
  static Failure error(PyObject* cls, const char* text);
  // A module error with a message formatted now (PyUnicode_FromFormat rules).
  static Failure format(PyObject* cls, const char* format, ...);
  // The exception the interpreter has pending after one of its calls reported failure, taken at
  // once so that nothing stays pending while the caller cleans up.
  static Failure fetch();

  // Internal faults: conditions valid use cannot produce except by exhausting memory or by Python
  // code changing a dict while it is being encoded.
  static Failure allocation(AllocFault fault);
  // An interpreter call that only builds an object the module needs returned NULL. The exception
  // it left pending, if any, becomes the fault's __cause__: it is the caller's to see, and nothing
  // is printed.
  static Failure api_call_failed();
  static Failure dict_changed_size();
  static Failure dict_keys_changed();

  // True when the failure's exception class is exactly `cls` (identity, not a subclass test).
  bool is_exactly(PyObject* cls) const;

  // Argument wrapping: a failure whose class is exactly TypeError becomes a TypeError reading
  // "argument '<parameter>': " followed by its text; any other failure passes through unchanged.
  Failure wrap_argument(const char* parameter) &&;

  // Hands the exception to the interpreter and returns NULL for the entry function to return.
  PyObject* raise() &&;
  // The same, with the note "at input location N" attached first.
  PyObject* raise_at(std::size_t location) &&;

  // The exception as an instance of its class (new reference); null when even that failed, in
  // which case the interpreter holds the newer exception.
  Ref instantiate() &&;

 private:
  enum class Kind : std::uint8_t { None, Module, Interpreter };

  Kind kind_ = Kind::None;
  PyObject* class_ = nullptr;     // module error: a built-in exception class (never released)
  const char* text_ = nullptr;    // module error with a fixed message
  Ref message_;                   // module error with a formatted message
  Ref cause_;                     // module error: the interpreter's exception behind it, if any
  Ref type_, value_, traceback_;  // interpreter error
};

// Message pieces.
// The display form of a type: str() of the type object, with the fallbacks for types whose str()
// fails. Never null unless memory is exhausted (then the pending exception says so).
Ref type_display(PyObject* type);
// "'{qualified type}' object cannot be cast as '{target}'".
Failure cast_error(PyObject* object, const char* target);

}  // namespace tarnix
