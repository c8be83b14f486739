// Owned Python references. A reference the module creates or keeps lives in a Ref, so it is
// released on every path by construction; release() hands it on explicitly. The one exception is
// on purpose: the frames of the decoder's and the encoder's stacks hold owned raw pointers, so
// that a frame stays a few plain words on the hot path; each driver releases every frame it still
// holds in one function (release_stack) that runs on every exit.
#pragma once

#include <Python.h>

#include <utility>

namespace tarnix {

class Ref {
 public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  // Takes over a new reference (which may be null).
  static Ref steal(PyObject* object) { return Ref(object); }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives up ownership without releasing.
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }
  void reset() { Py_CLEAR(object_); }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace tarnix
