#include "de/tape.h"

#include <cstring>

#include "de/lex.h"
#include "de/number.h"
#include "de/structural.h"
#include "de/utf8.h"
#include "de/walk.h"

namespace tarnix::de {

namespace {

// The bytes of a short text (up to 8, n > 0) as one word for hashing: two overlapping loads
// that stay inside the text, so no call to memcpy of a variable size. Equal texts give equal
// words; the length is mixed into the hash besides.
inline std::uint64_t load_word(const std::uint8_t* p, std::size_t n) {
  if (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | static_cast<std::uint64_t>(hi) << 32;
  }
  return p[0] | static_cast<std::uint64_t>(p[n / 2]) << 8 |
         static_cast<std::uint64_t>(p[n - 1]) << 16;
}

// Whether two texts of n bytes are equal. Most are keys and short values, which two overlapping
// words settle without a call to the library.
inline bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) {
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  return n == 0 || load_word(a, n) == load_word(b, n);
}

// The index of each distinct short text stored so far in one document, by its bytes (open
// addressing; the table starts in a TapeRoom or is made at the first string, and is doubled at
// half load, up to kSharedTexts texts).
class StringIndex {
 public:
  using Slot = TapeRoom::Slot;

  StringIndex() = default;
  StringIndex(const StringIndex&) = delete;
  StringIndex& operator=(const StringIndex&) = delete;
  ~StringIndex() {
    if (slots_ != initial_) mem::deallocate(slots_);
  }

  // Starts the empty table in the caller's block of n slots (a power of two), which outlives it.
  void start_in(Slot* block, std::size_t n) {
    std::memset(static_cast<void*>(block), 0, n * sizeof(Slot));
    slots_ = initial_ = block;
    capacity_ = n;
  }

  static std::uint64_t hash(const std::uint8_t* p, std::size_t n) {
    std::uint64_t h = n * 0x9E3779B97F4A7C15ULL;
    if (n == 0) return h;
    for (std::size_t i = 0; i < n; i += 8) {
      h = (h ^ load_word(p + i, n - i)) * 0xC2B2AE3D27D4EB4FULL;
      h ^= h >> 29;
    }
    return h;
  }

  // The slot for the text: holding its entry, or empty (entry 0) for the caller to fill with
  // set(). Null when the table could not grow (fault() says what was asked).
  Slot* find(std::uint64_t h, const std::uint8_t* p, std::size_t n, const ByteBuffer& text,
             const GrowArray<std::int64_t>& ends) {
    if (2 * (count_ + 1) > capacity_ && !full() && !grow()) return nullptr;
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = static_cast<std::size_t>(h >> 7) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.entry == 0) return &s;
      if (s.hash != h) continue;
      const std::size_t k = static_cast<std::size_t>(s.entry - 1);
      const std::size_t start = k ? static_cast<std::size_t>(ends[k - 1]) : 0;
      if (static_cast<std::size_t>(ends[k]) - start == n && same_bytes(text.data() + start, p, n))
        return &s;
    }
  }
  // No more texts are added: the table stays at twice this many slots, so a search still ends at
  // an empty one.
  bool full() const { return count_ >= kSharedTexts; }
  void set(Slot* s, std::uint64_t h, std::int64_t index) {
    *s = {h, index + 1};
    ++count_;
  }
  AllocFault fault() const { return fault_; }

 private:
  bool grow() {
    const std::size_t n = capacity_ ? capacity_ * 2 : 64;
    Slot* fresh = static_cast<Slot*>(mem::allocate(n * sizeof(Slot)));
    if (!fresh) {
      fault_ = AllocFault::out_of_memory(n * sizeof(Slot));
      return false;
    }
    std::memset(static_cast<void*>(fresh), 0, n * sizeof(Slot));
    for (std::size_t j = 0; j < capacity_; ++j) {
      const Slot& s = slots_[j];
      if (s.entry == 0) continue;
      std::size_t i = static_cast<std::size_t>(s.hash >> 7) & (n - 1);
      while (fresh[i].entry != 0) i = (i + 1) & (n - 1);
      fresh[i] = s;
    }
    if (slots_ != initial_) mem::deallocate(slots_);
    slots_ = fresh;
    capacity_ = n;
    return true;
  }

  Slot* slots_ = nullptr;
  Slot* initial_ = nullptr;  // the caller's block of start_in, never freed here
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
  AllocFault fault_;
};

// The key sequences of the dicts of one document, each kept once with the number of dicts that
// have it (open addressing on a hash of the sequence, at most kShapes of them).
class ShapeIndex {
 public:
  ShapeIndex() = default;
  ShapeIndex(const ShapeIndex&) = delete;
  ShapeIndex& operator=(const ShapeIndex&) = delete;
  ~ShapeIndex() {
    if (slots_) mem::deallocate(slots_);
  }

  // The index of the sequence of n key indices, added when new; -1 when it has too many keys or
  // no more sequences are kept. False when memory ran out.
  bool find(const std::int64_t* keys, std::size_t n, std::int64_t* shape) {
    *shape = -1;
    if (n > kShapeKeys) return true;
    if (!slots_) {
      slots_ = static_cast<Slot*>(mem::allocate(kSlots * sizeof(Slot)));
      if (!slots_) return fail(AllocFault::out_of_memory(kSlots * sizeof(Slot)));
      std::memset(static_cast<void*>(slots_), 0, kSlots * sizeof(Slot));
    }
    std::uint64_t h = n * 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < n; ++i) {
      h = (h ^ static_cast<std::uint64_t>(keys[i])) * 0xC2B2AE3D27D4EB4FULL;
      h ^= h >> 29;
    }
    for (std::size_t i = static_cast<std::size_t>(h >> 7) & (kSlots - 1);;
         i = (i + 1) & (kSlots - 1)) {
      Slot& s = slots_[i];
      if (s.entry == 0) {
        if (counts_.size() >= kShapes) return true;
        const std::size_t start = keys_.size();
        for (std::size_t j = 0; j < n; ++j)
          if (AllocFault f = keys_.push(keys[j])) return fail(f);
        if (AllocFault f = starts_.push(static_cast<std::int64_t>(start))) return fail(f);
        if (AllocFault f = counts_.push(1)) return fail(f);
        s = {h, static_cast<std::int64_t>(counts_.size())};
        *shape = s.entry - 1;
        return true;
      }
      if (s.hash != h) continue;
      const auto k = static_cast<std::size_t>(s.entry - 1);
      const auto start = static_cast<std::size_t>(starts_[k]);
      if (static_cast<std::size_t>(length(k)) == n &&
          std::memcmp(keys_.begin() + start, keys, 8 * n) == 0) {
        ++counts_[k];
        *shape = static_cast<std::int64_t>(k);
        return true;
      }
    }
  }

  // Keeps each dict's shape only where other dicts share it, and writes the shared sequences to
  // `out` as Tape::shapes describes them (numbered anew in that order). False when memory ran
  // out.
  bool finish(GrowArray<std::int64_t>& dict_shapes, GrowArray<std::int64_t>& out) {
    std::size_t shared = 0;
    for (std::size_t k = 0; k < counts_.size(); ++k)
      counts_[k] = counts_[k] > 1 ? static_cast<std::int64_t>(shared++) : -1;  // the new index
    for (std::int64_t& s : dict_shapes)
      if (s >= 0) s = counts_[static_cast<std::size_t>(s)];
    if (shared == 0) return true;
    if (AllocFault f = out.push(static_cast<std::int64_t>(shared))) return fail(f);
    std::int64_t at = 0;
    for (std::size_t k = 0; k < counts_.size(); ++k) {
      if (counts_[k] < 0) continue;
      if (AllocFault f = out.push(at)) return fail(f);
      at += length(k);
    }
    if (AllocFault f = out.push(at)) return fail(f);
    for (std::size_t k = 0; k < counts_.size(); ++k) {
      if (counts_[k] < 0) continue;
      const auto start = static_cast<std::size_t>(starts_[k]);
      for (std::size_t j = 0; j < static_cast<std::size_t>(length(k)); ++j)
        if (AllocFault f = out.push(keys_[start + j])) return fail(f);
    }
    return true;
  }

  AllocFault fault() const { return fault_; }

 private:
  struct Slot {
    std::uint64_t hash;
    std::int64_t entry;  // the sequence's index + 1; 0: empty
  };
  static constexpr std::size_t kSlots = 2 * kShapes;

  std::int64_t length(std::size_t k) const {
    const std::int64_t end =
        k + 1 < starts_.size() ? starts_[k + 1] : static_cast<std::int64_t>(keys_.size());
    return end - starts_[k];
  }
  bool fail(AllocFault f) {
    fault_ = f;
    return false;
  }

  Slot* slots_ = nullptr;
  GrowArray<std::int64_t> keys_;    // every sequence's key indices, one after another
  GrowArray<std::int64_t> starts_;  // where each begins in keys_
  GrowArray<std::int64_t> counts_;  // how many dicts have it
  AllocFault fault_;
};

constexpr std::uint8_t kListFrame = 0;
constexpr std::uint8_t kObjectFrame = op::kInObject;

// The sink of the walk (de/walk.h). A value is only whether its step succeeded: each step writes
// its opcode and operands at once, in document order. The nesting stack holds, per open
// container, the context code its values take.
class TapeWriter {
 public:
  TapeWriter(const Cursor& c, bool hooked, Tape& tape) : c_(c), hooked_(hooked), t_(tape) {}

  // The reader's own arrays start in the room (for a document of `length` bytes that fits it).
  // The table of texts takes as many of the room's slots as such a document can fill to half,
  // each of its texts taking at least four bytes: a short document clears no more.
  void start_in(TapeRoom& r, std::size_t length) {
    nesting_.start_in(r.nesting, sizeof r.nesting);
    scratch_.start_in(r.scratch, sizeof r.scratch);
    std::size_t slots = 8;
    while (slots < kInlineTextSlots && slots < length / 2 + 2) slots *= 2;
    index_.start_in(r.slots, slots);
  }

  using Value = bool;
  using Object = bool;
  static bool ok(bool v) { return v; }
  bool string(Cursor& c) { return put_string(c, false) && code(op::kString); }
  bool number(Cursor& c);
  bool literal(std::uint8_t first) {
    return code(first == 'n' ? op::kNull : first == 't' ? op::kTrue : op::kFalse);
  }
  bool empty_array() { return code(op::kEmptyList); }
  bool open_array() { return code(op::kOpenList) && nest(kListFrame); }
  static bool new_object() { return true; }
  static void drop_object(bool) {}
  bool empty_object(bool) { return code(op::kEmptyDict) && located(hooked_); }
  bool key(Cursor& c) {
    return put_string(c, true) && (!shapes_ || met(keys_.push(t_.operands.back())));
  }
  static void drop_key(bool) {}
  bool open_object(bool, bool) {
    // The first key is already among the operands; the dict's own code comes after it, which is
    // where the builder, reading codes in order, takes the dict's own key (if any) first.
    if (!code(op::kOpenDict) || !nest(kObjectFrame)) return false;
    if (!shapes_) return true;
    // Its first key is the last one met; its shape is known when it closes.
    return met(objects_.push(static_cast<std::int64_t>(keys_.size() - 1))) &&
           met(objects_.push(static_cast<std::int64_t>(t_.dict_shapes.size()))) &&
           met(t_.dict_shapes.push(-1));
  }
  bool nested() const { return !nesting_.empty(); }
  std::uint8_t top() const { return nesting_.back(); }
  static bool is_object(std::uint8_t frame) { return frame == kObjectFrame; }
  static bool add_member(std::uint8_t, bool) { return true; }
  static void set_key(std::uint8_t, bool) {}
  bool close_object(std::uint8_t) {
    nesting_.pop();
    if (shapes_ && !close_shape()) return false;
    return code(op::kCloseDict) && located(hooked_);
  }
  // Records the dicts' shapes from here on (a document not read into a room).
  void record_shapes() { shapes_ = true; }
  // After the whole document: the shapes kept where dicts share them.
  bool finish_shapes() {
    return !shapes_ || shape_index_.finish(t_.dict_shapes, t_.shapes) || met(shape_index_.fault());
  }
  static bool add_item(std::uint8_t, bool) { return true; }
  bool close_array(std::uint8_t) {
    nesting_.pop();
    return code(op::kCloseList);
  }
  static void fail(DecodeError) {}
  static void release_top() {}
  static bool done(bool) { return true; }
  static bool trailing(bool, const Cursor&) { return false; }
  static bool failure(const Cursor&) { return false; }

 private:
  // The context of the value being written: the innermost container's, or a list's at the top.
  std::uint8_t context() const { return nesting_.empty() ? kListFrame : nesting_.back(); }
  [[gnu::always_inline]] bool code(std::uint8_t base) {
    const std::uint8_t c = static_cast<std::uint8_t>(base + context());
    return met(t_.ops.push(c));
  }
  bool nest(std::uint8_t frame) { return met(nesting_.push(frame)); }
  bool located(bool wanted) { return !wanted || met(t_.locations.push(c_.location())); }
  bool operand(std::int64_t v) { return met(t_.operands.push(v)); }
  // The closing dict's keys, from its first, are the top of keys_.
  bool close_shape() {
    const auto dict = static_cast<std::size_t>(objects_.back());
    objects_.pop();
    const auto first = static_cast<std::size_t>(objects_.back());
    objects_.pop();
    std::int64_t shape;
    if (!shape_index_.find(keys_.begin() + first, keys_.size() - first, &shape))
      return met(shape_index_.fault());
    t_.dict_shapes[dict] = shape;
    keys_.truncate(first);
    return true;
  }
  // Whether a request for memory was met; the first that was not is kept with where it happened.
  bool met(AllocFault f) {
    if (!f) [[likely]]
      return true;
    if (!t_.fault) {
      t_.fault = f;
      t_.fault_at = c_.location();
    }
    return false;
  }
  // Stores the text (shared when it is a key or short) and writes its index as an operand. False
  // when it is not well-formed UTF-8 (unless known to be ASCII) or memory ran out.
  bool put_text(const std::uint8_t* p, std::size_t n, bool ascii, bool share);
  bool put_string(Cursor& c, bool is_key);

  const Cursor& c_;
  const bool hooked_;
  Tape& t_;
  ByteBuffer nesting_;
  ByteBuffer scratch_;  // the unescaped content of the string being read
  StringIndex index_;
  bool shapes_ = false;
  std::size_t utf8_checked_ = 0;     // bytes of strings beyond ASCII checked one by one
  bool utf8_tried_ = false;          // the rest of the document's UTF-8 has been checked at once
  bool utf8_rest_ = false;           // and found well formed
  GrowArray<std::int64_t> keys_;     // the key indices of the open dicts, outermost first
  GrowArray<std::int64_t> objects_;  // per open dict: where its keys start, its dict_shapes entry
  ShapeIndex shape_index_;
};

bool TapeWriter::put_text(const std::uint8_t* p, std::size_t n, bool ascii, bool share) {
  StringIndex::Slot* slot = nullptr;
  std::uint64_t h = 0;
  if (share) {
    h = StringIndex::hash(p, n);
    slot = index_.find(h, p, n, t_.text, t_.string_ends);
    if (!slot) return met(index_.fault());
    // The same bytes as a text already stored, and so already checked.
    if (slot->entry != 0) return operand(slot->entry - 1);
  }
  // Ill-formed content is the decoder's to report (as the interpreter's UnicodeDecodeError).
  if (!ascii && !utf8_rest_) {
    if (!utf8::check(p, n).ok) return false;
    // Once text beyond ASCII has made an eighth of the document so far (4 KiB at least), the rest
    // of the document is checked at once where the wide kernel can, at several times the speed
    // of a check per string (twitter's tape 11 % faster, gen-text's 40 %); a document with little
    // such text never pays for the pass (citm_catalog has 108 strings of it), and one that fails
    // it keeps the check per string, which finds the string at fault.
    utf8_checked_ += n;
    if (!utf8_tried_ && utf8_checked_ >= 4096 && utf8_checked_ * 8 >= c_.location()) {
      utf8_tried_ = true;
      utf8_rest_ = utf8_valid_wide(c_.pos, c_.remaining());
    }
  }
  const std::int64_t index = static_cast<std::int64_t>(t_.string_ends.size());
  if (!met(t_.text.append(p, n)) ||
      !met(t_.string_ends.push(static_cast<std::int64_t>(t_.text.size()))))
    return false;
  if (slot && !index_.full()) index_.set(slot, h, index);
  return operand(index);
}

bool TapeWriter::put_string(Cursor& c, bool is_key) {
  const StringText s = scan_string(c, scratch_);
  if (s.error == DecodeError::OutOfMemory) return met(s.fault);
  if (s.error != DecodeError::None) return false;
  return put_text(s.start, s.length, s.ascii, is_key || s.length <= kSharedStringLimit);
}

bool TapeWriter::number(Cursor& c) {
  const ParsedNumber n = parse_number(c);
  switch (n.kind) {
    case ParsedNumber::Signed: return code(op::kInt) && operand(n.i);
    case ParsedNumber::Unsigned:
      if (n.u <= static_cast<std::uint64_t>(INT64_MAX))
        return code(op::kInt) && operand(static_cast<std::int64_t>(n.u));
      break;  // beyond the operand's range: as a big integer
    case ParsedNumber::Double: {
      std::int64_t bits;
      std::memcpy(&bits, &n.d, sizeof bits);
      return code(op::kFloat) && operand(bits);
    }
    case ParsedNumber::Big: break;
    case ParsedNumber::Failed:
    default: return false;
  }
  // The digits are ASCII. Made into an int the way the decoder makes one, by the int type from
  // the text.
  return code(op::kBigInt) && put_text(n.start, n.length, true, false) && located(true);
}

}  // namespace

bool read_tape(const std::uint8_t* data, std::size_t length, bool hooked, Tape& tape,
               TapeRoom* room, bool shapes) {
  Cursor c(data, length);
  TapeWriter w(c, hooked, tape);
  if (room && length <= kInlineDocument) {
    tape.ops.start_in(room->ops, sizeof room->ops);
    tape.text.start_in(room->text, sizeof room->text);
    tape.operands.start_in(room->operands, TapeRoom::kHalf);
    tape.string_ends.start_in(room->string_ends, TapeRoom::kHalf);
    tape.locations.start_in(room->locations, TapeRoom::kHalf);
    w.start_in(*room, length);
  } else {
    // Room for the codes and the text of a typical document at once (a code for every few
    // bytes of input, and as much text). Larger tapes grow by doubling, which past the size
    // where blocks are mapped from the system moves no bytes; the largest tape the input could
    // give (8 bytes of operands for every 2 of input) is not reserved, since reserved address
    // space counts against a process's limit as if it were used.
    AllocFault f = tape.ops.reserve(length / 4 + 16);
    if (!f) f = tape.operands.reserve_exact(length / 16 + 4);
    if (!f) f = tape.text.reserve(length / 2 + 16);
    if (f) {
      tape.fault = f;
      return false;
    }
    if (shapes) w.record_shapes();
  }
  return walk(c, w) && w.finish_shapes();
}

}  // namespace tarnix::de
