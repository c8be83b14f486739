// The identities of the open containers, for the cycle check of the encoder. Free of Python.h.
//
// Shallow entries are found by a plain linear scan, eight per step with SSE2: for the depths of
// ordinary documents nothing is faster. Entries beyond kScanDepth are also kept in an
// open-addressed hash set, so that entering and leaving a container costs O(1) expected time at
// any depth instead of a scan of the whole path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/buffer.h"
#include "base/mem.h"
#include "simd/search.h"

namespace tarnix::ser {

// What adding an identity came to: added, found there already, or, with `fault` set, not added
// for want of memory (and nothing changed).
struct [[nodiscard]] PathEntry {
  bool present;
  AllocFault fault;
};

// A set of distinct non-null addresses: open addressing with linear probing, at most half full,
// and backward-shift deletion, so no tombstones build up however often entries come and go.
// Capacity 0 -> 4 -> 8 -> 16 ...; a grown table is rebuilt in a new block.
class IdentitySet {
 public:
  IdentitySet() = default;
  IdentitySet(const IdentitySet&) = delete;
  IdentitySet& operator=(const IdentitySet&) = delete;
  ~IdentitySet() {
    if (capacity_) mem::deallocate(slots_);
  }

  std::size_t size() const { return count_; }
  std::size_t capacity() const { return capacity_; }

  bool contains(const void* p) const {
    if (count_ == 0) return false;
    for (std::size_t i = home(p);; i = (i + 1) & mask()) {
      if (slots_[i] == p) return true;
      if (slots_[i] == nullptr) return false;
    }
  }

  // Adds `p` unless it is there already: one probe finds it or the free slot it goes to.
  PathEntry add(const void* p) {
    std::size_t i = 0;
    if (capacity_) {
      for (i = home(p); slots_[i] != nullptr; i = (i + 1) & mask())
        if (slots_[i] == p) return {true, {}};
    }
    if (2 * (count_ + 1) > capacity_) {
      if (AllocFault f = grow()) return {false, f};
      place(p);
    } else {
      slots_[i] = p;
    }
    ++count_;
    return {false, {}};
  }

  // Starts fetching the slot where a lookup of `p` begins.
  void prefetch(const void* p) const {
    _mm_prefetch(reinterpret_cast<const char*>(slots_ + home(p)), _MM_HINT_T0);
  }

  // `p` must be in the set.
  void erase(const void* p) {
    std::size_t hole = home(p);
    while (slots_[hole] != p) hole = (hole + 1) & mask();
    // Pull back every later entry of the cluster that may sit in the hole: one whose home is not
    // cyclically within (hole, j].
    for (std::size_t j = (hole + 1) & mask(); slots_[j] != nullptr; j = (j + 1) & mask()) {
      const std::size_t h = home(slots_[j]);
      const bool stays = hole < j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (!stays) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = nullptr;
    --count_;
  }

 private:
  std::size_t mask() const { return capacity_ - 1; }
  // Multiply-shift: the top bits of the product depend on every bit of the address, including
  // the low ones that alignment keeps at zero.
  std::size_t home(const void* p) const {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(p) * 0x9E3779B97F4A7C15ULL) >>
                                    shift_);
  }
  void place(const void* p) {
    std::size_t i = home(p);
    while (slots_[i] != nullptr) i = (i + 1) & mask();
    slots_[i] = p;
  }

  AllocFault grow() {
    const std::size_t new_capacity = capacity_ ? capacity_ * 2 : 4;
    if (new_capacity > kMaxRequest / sizeof(const void*)) return AllocFault::overflow();
    const std::size_t bytes = new_capacity * sizeof(const void*);
    auto* block = static_cast<const void**>(mem::allocate(bytes));
    if (!block) return AllocFault::out_of_memory(bytes);
    std::memset(static_cast<void*>(block), 0, bytes);
    const void** old = slots_;
    const std::size_t old_capacity = capacity_;
    slots_ = block;
    capacity_ = new_capacity;
    shift_ = 64;
    for (std::size_t c = new_capacity; c > 1; c >>= 1) --shift_;
    for (std::size_t i = 0; i < old_capacity; ++i)
      if (old[i] != nullptr) place(old[i]);
    if (old_capacity) mem::deallocate(old);
    return {};
  }

  const void** slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
  unsigned shift_ = 64;
};

// The path: the identities of the open containers, outermost first, each at most once. Entries
// leave in the reverse order of their arrival.
class IdentityPath {
 public:
  // Below this depth a scan of the path costs less than hashing. A deeper path is scanned this
  // far and looked up in the set beyond.
  static constexpr std::size_t kScanDepth = 32;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  bool contains(const void* p) const {
    const std::size_t n = entries_.size();
    if (n <= kScanDepth) return simd::contains_pointer(entries_.begin(), n, p);
    return simd::contains_pointer(entries_.begin(), kScanDepth, p) || deep_.contains(p);
  }

  // Appends `p` unless it is on the path already; on a fault the path is unchanged.
  PathEntry enter(const void* p) {
    const std::size_t n = entries_.size();
    // One test covers both the room left and the depth: below it, a plain scan and a store.
    if (n < fast_limit_) [[likely]] {
      if (simd::contains_pointer(entries_.begin(), n, p)) return {true, {}};
      entries_.push_unchecked(p);
      return {false, {}};
    }
    return enter_slow(p);
  }

  // Appends `p`, which the caller knows is not on the path.
  AllocFault push(const void* p) {
    if (entries_.size() < fast_limit_) [[likely]] {
      entries_.push_unchecked(p);
      return {};
    }
    const PathEntry entry = enter_slow(p);
    return entry.fault;
  }

  // Removes the last entry, if there is one.
  void leave() {
    const std::size_t n = entries_.size();
    if (n - 1 < kScanDepth) [[likely]] {
      entries_.pop();
    } else if (n != 0) {
      leave_deep(n);
    }
  }

 private:
  static constexpr std::size_t kFetchAhead = 8;

  [[gnu::noinline]] PathEntry enter_slow(const void* p) {
    const std::size_t n = entries_.size();
    if (n < kScanDepth) {  // no room left in the array
      if (simd::contains_pointer(entries_.begin(), n, p)) return {true, {}};
      if (AllocFault f = entries_.push(p)) return {false, f};
      fast_limit_ = entries_.capacity() < kScanDepth ? entries_.capacity() : kScanDepth;
      return {false, {}};
    }
    if (simd::contains_pointer(entries_.begin(), kScanDepth, p)) return {true, {}};
    const PathEntry deep = deep_.add(p);
    if (deep.present || deep.fault) return deep;
    if (AllocFault f = entries_.push(p)) {
      deep_.erase(p);
      return {false, f};
    }
    return {false, {}};
  }

  [[gnu::noinline]] void leave_deep(std::size_t n) {
    deep_.erase(entries_[n - 1]);
    // A deep document closes its containers in a run: the slots of the next entries to leave are
    // fetched while the encoder works on the containers in between.
    if (n > kScanDepth + kFetchAhead) deep_.prefetch(entries_[n - 1 - kFetchAhead]);
    entries_.pop();
  }

  GrowArray<const void*> entries_;
  IdentitySet deep_;
  // min(capacity of entries_, kScanDepth)
  std::size_t fast_limit_ = 0;
};

}  // namespace tarnix::ser
