// Growable arrays with the module's growth rules.
//
// Every growable array starts with capacity 0 and no allocation. Appending to a full array doubles
// its capacity with a floor (8 for byte arrays, 4 for arrays of frames or pointers); making room
// for n more bytes grows a byte array to the largest of twice its capacity, its length plus n,
// and 8. The rules fix the exact sequence of capacities, which the unit tests check.
//
// Large byte arrays grow more gently, so that memory limits (ulimit -v, containers, strict
// overcommit) are not hit by a doubling that the content never needed: from kGentleFrom bytes on,
// a byte array grows by a quarter of its capacity, and a piece too large for that growth gets its
// exact room plus kRoomAfterPiece bytes for the few that usually follow it (a closing quote,
// brackets, a comma), which would otherwise grow the buffer again at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "base/mem.h"

namespace tarnix {

inline constexpr std::size_t kMaxRequest = static_cast<std::size_t>(PTRDIFF_MAX);
inline constexpr std::size_t kGentleFrom = std::size_t{64} << 20;
inline constexpr std::size_t kRoomAfterPiece = 4096;

// The capacity a byte array of `capacity` grows to when one more byte does not fit.
inline constexpr std::size_t grown_capacity(std::size_t capacity) {
  if (capacity < kGentleFrom) return capacity * 2 > 8 ? capacity * 2 : 8;
  return capacity + capacity / 4;
}

// Copies n bytes. Most pieces of output are short (keys, numbers, words), where a call to the
// library's copy costs more than the copy: up to 16 bytes take two overlapping loads and stores.
inline void copy_bytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, n);
  }
}

// Where a byte array's storage comes from: plain blocks of the module's heap. A block of a given
// capacity holds the bytes from offset header(capacity) on. Another source (the encoder's
// output, made in the result object itself once it is large) has the same shape; one whose
// failed reallocation can lose the block says so with loses_block(capacity).
struct HeapBlocks {
  static constexpr std::size_t header(std::size_t) { return 0; }
  static constexpr bool loses_block(std::size_t) { return false; }
  static void* allocate(std::size_t size) { return mem::allocate(size); }
  static void* reallocate(void* block, std::size_t, std::size_t, std::size_t size) {
    return mem::reallocate(block, size);
  }
  static void deallocate(void* block, std::size_t) { mem::deallocate(block); }
};

// A byte array: the encoder's output buffer, the string scratch buffers and the validator's
// nesting stack.
template <typename Blocks>
class BasicByteBuffer {
 public:
  BasicByteBuffer() = default;
  BasicByteBuffer(const BasicByteBuffer&) = delete;
  BasicByteBuffer& operator=(const BasicByteBuffer&) = delete;
  BasicByteBuffer(BasicByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        length_(std::exchange(other.length_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        initial_(std::exchange(other.initial_, nullptr)) {}
  BasicByteBuffer& operator=(BasicByteBuffer&&) = delete;
  ~BasicByteBuffer() { discard(); }

  std::size_t size() const { return length_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return length_ == 0; }
  std::size_t free_space() const { return capacity_ - length_; }
  const std::uint8_t* data() const { return data_; }
  std::uint8_t* data() { return data_; }

  // Appends one byte; a full buffer first grows to grown_capacity(capacity).
  AllocFault push(std::uint8_t byte) {
    if (length_ == capacity_) [[unlikely]]
      return push_after_growth(byte);
    data_[length_++] = byte;
    return {};
  }

  // The growth of push without the byte, for writers that store bytes themselves.
  AllocFault room_for_push() {
    if (length_ == capacity_) [[unlikely]] {
      return resize(grown_capacity(capacity_));
    }
    return {};
  }

  // Makes room for n more bytes when they do not fit: the larger of grown_capacity(capacity) and
  // length + n (plus kRoomAfterPiece beyond kGentleFrom).
  AllocFault reserve(std::size_t n) {
    if (capacity_ - length_ >= n) [[likely]]
      return {};
    return reserve_slow(n);
  }

  AllocFault append(const void* src, std::size_t n) {
    if (AllocFault f = reserve(n)) return f;
    write_unchecked(src, n);
    return {};
  }

  // Stores after a successful reserve; the caller guarantees the room.
  void put_unchecked(std::uint8_t byte) { data_[length_++] = byte; }
  void write_unchecked(const void* src, std::size_t n) {
    copy_bytes(data_ + length_, static_cast<const std::uint8_t*>(src), n);
    length_ += n;
  }
  std::uint8_t* end_pointer() { return data_ + length_; }
  void commit(std::size_t n) { length_ += n; }

  // Starts an empty buffer holding exactly these bytes, with capacity equal to their count
  // (nothing is allocated for zero bytes): the first allocation of a string scratch buffer.
  AllocFault assign_exact(const void* src, std::size_t n) {
    discard();
    if (n == 0) return {};
    if (n > kMaxRequest) return AllocFault::overflow();
    void* block = Blocks::allocate(n);
    if (!block) return AllocFault::out_of_memory(n);
    data_ = static_cast<std::uint8_t*>(block) + Blocks::header(n);
    capacity_ = n;
    std::memcpy(data_, src, n);
    length_ = n;
    return {};
  }

  // Makes an empty buffer's storage the caller's block of n bytes, which outlives the buffer:
  // nothing is allocated until more room is needed, and the block is never freed. (The encoder's
  // output starts in a block on the native stack, so a small result costs no allocation.)
  void start_in(std::uint8_t* block, std::size_t n) {
    discard();
    data_ = block;
    capacity_ = n;
    initial_ = block;
  }

  // Empties the buffer and keeps its allocation for the next content.
  void clear() { length_ = 0; }

  // Stack use (the validator's nesting stack).
  std::uint8_t back() const { return data_[length_ - 1]; }
  void pop() { --length_; }

  // Frees the allocation; the buffer is empty afterwards.
  void discard() {
    if (owns_block()) Blocks::deallocate(block(), capacity_);
    data_ = nullptr;
    length_ = 0;
    capacity_ = 0;
  }

  // Hands the block (null when nothing was allocated) to the caller, who frees it; the buffer is
  // empty afterwards.
  void* release_block() {
    void* b = owns_block() ? block() : nullptr;
    data_ = nullptr;
    length_ = 0;
    capacity_ = 0;
    return b;
  }

 private:
  // Out of line, so that push stays small enough to inline into every writer's loop.
  [[gnu::noinline]] AllocFault push_after_growth(std::uint8_t byte) {
    if (AllocFault f = resize(grown_capacity(capacity_))) return f;
    data_[length_++] = byte;
    return {};
  }

  AllocFault reserve_slow(std::size_t n) {
    if (n > SIZE_MAX - length_ - kRoomAfterPiece) return AllocFault::overflow();
    std::size_t want = length_ + n;
    const std::size_t grown = grown_capacity(capacity_);
    if (grown >= want)
      want = grown;
    else if (want >= kGentleFrom)
      want += kRoomAfterPiece;
    return resize(want);
  }

  void* block() const { return data_ - Blocks::header(capacity_); }
  bool owns_block() const { return capacity_ != 0 && data_ != initial_; }

  AllocFault resize(std::size_t new_capacity) {
    if (new_capacity > kMaxRequest) return AllocFault::overflow();
    const bool owned = owns_block();
    void* b = owned ? Blocks::reallocate(block(), capacity_, length_, new_capacity)
                    : Blocks::allocate(new_capacity);
    if (!b) {
      // The bytes written are gone with the block; the caller ends its work on the fault.
      if (owned && Blocks::loses_block(capacity_)) {
        data_ = nullptr;
        length_ = 0;
        capacity_ = 0;
      }
      return AllocFault::out_of_memory(new_capacity);
    }
    std::uint8_t* data = static_cast<std::uint8_t*>(b) + Blocks::header(new_capacity);
    if (!owned && length_ != 0) std::memcpy(data, data_, length_);  // out of the caller's block
    data_ = data;
    capacity_ = new_capacity;
    return {};
  }

  std::uint8_t* data_ = nullptr;
  std::size_t length_ = 0;
  std::size_t capacity_ = 0;
  std::uint8_t* initial_ = nullptr;  // the caller's block of start_in, never freed here
};

using ByteBuffer = BasicByteBuffer<HeapBlocks>;

// An array of trivially copyable entries (frames, identities) used as a stack: capacity
// 0 -> 4 -> 8 -> 16 ... Entries are plain data; whoever owns references inside them releases those.
template <typename T>
class GrowArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowArray() = default;
  GrowArray(const GrowArray&) = delete;
  GrowArray& operator=(const GrowArray&) = delete;
  ~GrowArray() {
    if (owns_block()) mem::deallocate(items_);
  }

  // Starts the (empty, unallocated) array in the caller's block of n entries, which it fills
  // until it outgrows it and never frees: a small use then allocates nothing.
  void start_in(T* block, std::size_t n) {
    items_ = block;
    capacity_ = n;
    initial_ = block;
  }

  std::size_t size() const { return length_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return length_ == 0; }
  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  T& back() { return items_[length_ - 1]; }
  T* begin() { return items_; }
  T* end() { return items_ + length_; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + length_; }

  AllocFault push(const T& item) {
    if (length_ == capacity_) [[unlikely]] {
      if (AllocFault f = grow()) return f;
    }
    items_[length_++] = item;
    return {};
  }
  // Appends where the caller knows there is room (size() < capacity()).
  void push_unchecked(const T& item) { items_[length_++] = item; }
  void pop() { --length_; }
  void clear() { length_ = 0; }
  // Drops the entries from index n on.
  void truncate(std::size_t n) { length_ = n; }

  // A new, uninitialised last entry for the caller to fill in place; null when the array could
  // not grow, with the fault kept for last_fault().
  T* push_slot() {
    if (length_ == capacity_) [[unlikely]] {
      if ((fault_ = grow())) return nullptr;
    }
    return &items_[length_++];
  }
  AllocFault last_fault() const { return fault_; }

  // Room for n entries in all, taken at once (an empty array without a block of its own only).
  AllocFault reserve_exact(std::size_t n) {
    if (capacity_ || n == 0) return {};
    if (n > kMaxRequest / sizeof(T)) return AllocFault::overflow();
    void* block = mem::allocate(n * sizeof(T));
    if (!block) return AllocFault::out_of_memory(n * sizeof(T));
    items_ = static_cast<T*>(block);
    capacity_ = n;
    return {};
  }

 private:
  AllocFault grow() {
    std::size_t new_capacity = capacity_ ? capacity_ * 2 : 4;
    if (new_capacity > kMaxRequest / sizeof(T)) return AllocFault::overflow();
    std::size_t bytes = new_capacity * sizeof(T);
    const bool owned = owns_block();
    void* block = owned ? mem::reallocate(items_, bytes) : mem::allocate(bytes);
    if (!block) return AllocFault::out_of_memory(bytes);
    if (!owned && length_ != 0) std::memcpy(block, items_, length_ * sizeof(T));
    items_ = static_cast<T*>(block);
    capacity_ = new_capacity;
    return {};
  }

  bool owns_block() const { return capacity_ != 0 && items_ != initial_; }

  T* items_ = nullptr;
  std::size_t length_ = 0;
  std::size_t capacity_ = 0;
  T* initial_ = nullptr;  // the caller's block of start_in, never freed here
  AllocFault fault_;
};

}  // namespace tarnix
