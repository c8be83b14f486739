#include "pypy/bridge.h"

#include <emmintrin.h>

#include <atomic>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/buffer.h"
#include "base/mem.h"
#include "de/tape.h"
#include "de/validate.h"
#include "ser/float_text.h"
#include "ser/int_text.h"
#include "ser/string_text.h"

namespace tarnix::pypy {

namespace {

// The fault record of the thread's last failed request (bridge.h).
thread_local std::int64_t fault_record[3];

std::int64_t* lost(AllocFault fault, std::size_t at) {
  fault_record[0] = -1;
  fault_record[1] = fault.is_overflow() ? -2 : static_cast<std::int64_t>(fault.size());
  fault_record[2] = static_cast<std::int64_t>(at);
  return fault_record;
}

// The room in which a small document is read, kept for the thread's next call: one allocation
// of 14 KiB each call cost a twentieth of a small document's reading. Only native code runs
// while it is in use, so no call on the same thread can find it taken. Given back when the
// thread ends.
class RoomCache {
 public:
  RoomCache() = default;
  RoomCache(const RoomCache&) = delete;
  RoomCache& operator=(const RoomCache&) = delete;
  ~RoomCache() { mem::deallocate(room_); }
  // Null when memory ran out: the reading then allocates as for a larger document.
  de::TapeRoom* get() {
    if (!room_) room_ = static_cast<de::TapeRoom*>(mem::allocate(sizeof(de::TapeRoom)));
    return room_;
  }

 private:
  de::TapeRoom* room_ = nullptr;
};

thread_local RoomCache room_cache;

// Room for the block's size and its bytes; the fault record when memory ran out.
std::int64_t* new_block(std::size_t bytes, std::size_t at) {
  if (bytes > PTRDIFF_MAX - sizeof(std::int64_t)) return lost(AllocFault::overflow(), at);
  auto* block = static_cast<std::int64_t*>(mem::allocate(sizeof(std::int64_t) + bytes));
  if (!block) return lost(AllocFault::out_of_memory(sizeof(std::int64_t) + bytes), at);
  block[0] = static_cast<std::int64_t>(bytes);
  return block;
}

// Documents from this size on have their dicts' shapes recorded, so that the builder makes the
// dicts of a shared shape in the interpreter's compact layout (pypy/builder.py): a third of the
// memory of dicts filled member by member, for a tenth to a quarter more time; worth it where a
// result takes hundreds of megabytes.
constexpr std::size_t kShapedFrom = std::size_t{16} << 20;

// PyPy takes its objects' memory from the C library's allocator, whose pool for each thread keeps
// what was freed there for that thread alone: a 6 MB document nested 10^6 deep, read once on each
// of four live threads, its result dropped each time, left 380 MB more resident per thread. So
// a large read on another thread than the last large read first hands the allocator's free
// memory back to the system. Not at every large read: the pages given back are faulted in
// again by the next result (citm_catalog's loads took 25% longer).
constexpr std::size_t kGiveBackFrom = std::size_t{1} << 20;
thread_local char thread_mark;
std::atomic<const char*> last_large_reader{nullptr};

void large_read_begins() {
  const char* me = &thread_mark;
  if (last_large_reader.exchange(me, std::memory_order_relaxed) == me) return;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The first byte of [p, end) that is 0 or 1 (a number's mark in the writer's text); end when
// there is none. Numbers stand some bytes apart, text may run long between them: sixteen bytes
// at a time.
const std::uint8_t* next_mark(const std::uint8_t* p, const std::uint8_t* end) {
  const __m128i one = _mm_set1_epi8(1);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int marks = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, one), v));
    if (marks) return p + __builtin_ctz(static_cast<unsigned>(marks));
    p += 16;
  }
  while (p != end && *p > 1) ++p;
  return p;
}

}  // namespace

std::int64_t* read_tape(const std::uint8_t* data, std::size_t length, int hooked) {
  if (length >= kGiveBackFrom) large_read_begins();
  de::Tape tape;
  de::TapeRoom* room = length <= de::kInlineDocument ? room_cache.get() : nullptr;
  if (!de::read_tape(data, length, hooked != 0, tape, room, length >= kShapedFrom))
    return tape.fault ? lost(tape.fault, tape.fault_at) : nullptr;
  const std::size_t strings = tape.string_ends.size();
  const std::size_t operands = tape.operands.size();
  const std::size_t locations = tape.locations.size();
  const std::size_t dicts = tape.dict_shapes.size();
  const std::size_t shapes = tape.shapes.size();
  const std::size_t codes = tape.ops.size();
  const std::size_t bytes = kTapeHead - sizeof(std::int64_t) +
                            8 * (strings + operands + locations + dicts + shapes) + codes +
                            tape.text.size();
  std::int64_t* block = new_block(bytes, length);
  if (block[0] < 0) return block;
  block[1] = static_cast<std::int64_t>(strings);
  block[2] = static_cast<std::int64_t>(operands);
  block[3] = static_cast<std::int64_t>(locations);
  block[4] = static_cast<std::int64_t>(dicts);
  block[5] = static_cast<std::int64_t>(shapes);
  block[6] = static_cast<std::int64_t>(codes);
  auto* out = reinterpret_cast<std::uint8_t*>(block) + kTapeHead;
  const auto put = [&out](const void* from, std::size_t n) {
    if (n) std::memcpy(out, from, n);
    out += n;
  };
  put(tape.string_ends.begin(), 8 * strings);
  put(tape.operands.begin(), 8 * operands);
  static_assert(sizeof(std::size_t) == 8);
  put(tape.locations.begin(), 8 * locations);
  put(tape.dict_shapes.begin(), 8 * dicts);
  put(tape.shapes.begin(), 8 * shapes);
  put(tape.ops.data(), codes);
  put(tape.text.data(), tape.text.size());
  return block;
}

int plain_document(const std::uint8_t* data, std::size_t length) {
  if (length > kPlainLength) return 0;
  return de::valid_and_sparse(data, length, kPlainDepth, kPlainExcess) ? 1 : 0;
}

std::int64_t* place_numbers(const std::uint8_t* text, std::size_t length, const double* floats,
                            std::size_t float_count, const std::int64_t* ints,
                            std::size_t int_count) {
  // Room for the longest text of every number at once: nothing is checked in the loop.
  constexpr std::size_t kIntRoom = ser::kIntTextCapacity + 1;  // the sign, and the digits' area
  if (float_count > (PTRDIFF_MAX - length) / (2 * ser::kFloatTextCapacity) ||
      int_count > (PTRDIFF_MAX - length) / (2 * kIntRoom))
    return lost(AllocFault::overflow(), 0);
  std::int64_t* block =
      new_block(length + float_count * ser::kFloatTextCapacity + int_count * kIntRoom, 0);
  if (block[0] < 0) return block;
  char* const start = reinterpret_cast<char*>(block + 1);
  char* out = start;
  const std::uint8_t* in = text;
  const std::uint8_t* const end = text + length;
  std::size_t floats_placed = 0;
  std::size_t ints_placed = 0;
  while (floats_placed < float_count || ints_placed < int_count) {
    const std::uint8_t* mark = next_mark(in, end);
    const bool is_float = mark != end && *mark == 0;
    if (mark == end || (is_float ? floats_placed == float_count : ints_placed == int_count)) {
      mem::deallocate(block);
      return nullptr;
    }
    std::memcpy(out, in, static_cast<std::size_t>(mark - in));
    out += mark - in;
    if (is_float) {
      std::uint64_t bits;
      std::memcpy(&bits, &floats[floats_placed++], sizeof bits);
      out += ser::format_float(bits, out);
    } else {
      const std::int64_t v = ints[ints_placed++];
      std::uint64_t magnitude = static_cast<std::uint64_t>(v);
      if (v < 0) {
        *out++ = '-';
        magnitude = 0 - magnitude;
      }
      out += ser::format_u64(magnitude, out);
    }
    in = mark + 1;
  }
  if (end != in) std::memcpy(out, in, static_cast<std::size_t>(end - in));
  out += end - in;
  block[0] = out - start;
  return block;
}

std::int64_t* escape_text(const std::uint8_t* text, std::size_t length) {
  // A surrogate's three bytes begin 0xED 0xA0 to 0xBF (those of U+D000 to U+D7FF 0xED 0x80 to
  // 0x9F).
  for (const std::uint8_t* p = text;
       (p = static_cast<const std::uint8_t*>(std::memchr(p, 0xED, text + length - p))) != nullptr;
       ++p) {
    if (text + length - p > 1 && p[1] >= 0xA0) return nullptr;
  }
  ByteBuffer out;
  ser::BufferSink<HeapBlocks> sink{out, {}};
  ser::write_escaped_string(sink, text, length);
  if (sink.fault) return lost(sink.fault, 0);
  std::int64_t* block = new_block(out.size() - 2, 0);
  if (block[0] < 0) return block;
  std::memcpy(block + 1, out.data() + 1, out.size() - 2);
  return block;
}

void release(std::int64_t* block) {
  if (block != fault_record) mem::deallocate(block);
}

}  // namespace tarnix::pypy
