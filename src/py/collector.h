// The cyclic garbage collector held off while loads builds its result. Every container loads
// makes counts toward the collector's threshold, so a large document would trigger many passes
// inside the call, each walking objects that cannot be garbage yet: until the call returns, all
// of them are reachable from the decoder's stack. The collector runs again from the first
// allocation after the call, and its counts still include everything the call made.
//
// Only where the C API has the switch (CPython 3.10 and later) and where the GIL makes it
// belong to the running thread: a build without the GIL shares one switch between threads that
// run at once. PyPy's collector is its own and is left alone.
#pragma once

#include <Python.h>

#include <cstddef>

namespace tarnix {

#if !defined(PYPY_VERSION) && PY_VERSION_HEX >= 0x030A0000 && !defined(Py_GIL_DISABLED)
inline constexpr bool kCollectorSwitch = true;
#else
inline constexpr bool kCollectorSwitch = false;
#endif

// Below this many bytes of input the switch is not made. A young pass that falls inside a call is
// only moved to just after it, at the same cost; what the switch saves are the older passes, and
// a document needs thousands of containers (three bytes each at the least) to bring one about.
// Under this size the switch would cost its two calls (about 17 instructions) and save nothing.
inline constexpr std::size_t kCollectorPauseMinBytes = 16 * 1024;

// Holds the collector off from construction until end() or destruction, only if it was on. Code
// that belongs to the caller (a hook) runs inside a Lift, with the collector as the caller left it.
class CollectorPause {
 public:
  explicit CollectorPause(bool wanted) : wanted_(kCollectorSwitch && wanted) { hold(); }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;
  ~CollectorPause() { end(); }

  // Puts the collector back on if this pause turned it off; nothing more is held after this.
  void end() {
    wanted_ = false;
    release();
  }

  // The collector as the caller left it for the lifetime of a Lift; afterwards it is held off
  // again if it is then on, so a hook that switches it leaves it switched when loads returns.
  class Lift {
   public:
    explicit Lift(CollectorPause& pause) : pause_(pause) { pause_.release(); }
    Lift(const Lift&) = delete;
    Lift& operator=(const Lift&) = delete;
    ~Lift() { pause_.hold(); }

   private:
    CollectorPause& pause_;
  };

 private:
  void hold() {
#if !defined(PYPY_VERSION) && PY_VERSION_HEX >= 0x030A0000 && !defined(Py_GIL_DISABLED)
    if (wanted_) held_ = PyGC_Disable() != 0;
#endif
  }
  void release() {
#if !defined(PYPY_VERSION) && PY_VERSION_HEX >= 0x030A0000 && !defined(Py_GIL_DISABLED)
    if (held_) PyGC_Enable();
#endif
    held_ = false;
  }

  bool wanted_;
  bool held_ = false;
};

}  // namespace tarnix
