// A process-wide cell written once: the module object, the interned names and the Fragment type.
//
// States: Empty -> Creating -> Filled, or back to Empty when creation fails so that a later caller
// tries again. A thread that finds the cell not yet filled gives up the interpreter lock before it
// waits, so the creator (which holds the lock while it builds) can never be blocked by a waiter.
#pragma once

#include <Python.h>

#include <atomic>
#include <thread>

namespace tarnix {

class OnceCell {
 public:
  // The stored object (borrowed; the cell keeps its reference forever), or null when empty.
  PyObject* peek() const {
    return state_.load(std::memory_order_acquire) == kFilled ? value_ : nullptr;
  }

  // Returns the stored object, creating it with `create` (called with the interpreter lock held;
  // returns a new reference, or null with an exception set) when the cell is empty. Returns null
  // with the creator's exception set on failure.
  template <typename Create>
  PyObject* get(Create&& create) {
    if (PyObject* v = peek()) return v;
    return get_slow(create);
  }

 private:
  enum : int { kEmpty = 0, kCreating = 1, kFilled = 2 };

  template <typename Create>
  PyObject* get_slow(Create& create) {
    PyThreadState* saved = PyEval_SaveThread();
    for (;;) {
      int expected = kEmpty;
      if (state_.compare_exchange_strong(expected, kCreating, std::memory_order_acq_rel)) break;
      if (expected == kFilled) {
        PyEval_RestoreThread(saved);
        return value_;
      }
      // Creation is short and happens once, so a waiter only yields. std::atomic::wait would
      // bind the module to the shared C++ runtime of the compiler that built it: newer ones
      // implement it there, under a symbol version older systems lack.
      while (state_.load(std::memory_order_acquire) == kCreating) std::this_thread::yield();
    }
    // This thread is the creator.
    PyEval_RestoreThread(saved);
    PyObject* made = create();
    if (made) {
      value_ = made;
      state_.store(kFilled, std::memory_order_release);
    } else {
      state_.store(kEmpty, std::memory_order_release);
    }
    return made;
  }

  std::atomic<int> state_{kEmpty};
  PyObject* value_ = nullptr;
};

}  // namespace tarnix
