#include "de/decode.h"

#include <cstring>

#include "base/buffer.h"
#include "base/siphash.h"
#include "de/lex.h"
#include "de/number.h"
#include "de/utf8.h"
#include "de/walk.h"
#include "py/collector.h"
#include "py/compat.h"
#include "py/errors.h"
#include "simd/scan.h"

namespace tarnix::de {

namespace {

#if defined(PYPY_VERSION)
inline constexpr bool kPyPy = true;
#else
inline constexpr bool kPyPy = false;
#endif

// On CPython the items of an open array wait on the call's value stack and the list is made at
// its close with its exact size, so it is never grown. On PyPy a list made with room for its
// items is stored less efficiently than one that grows by appending, and appending is cheaper.
inline constexpr bool kCollectListItems = !kPyPy;

// One open container. A frame owns one reference to each non-null field.
struct ContainerFrame {
  PyObject* map;     // the dict being filled, or null for a list
  PyObject* item;    // map frame: the pending key; list frame: the list (null while its items wait
                     // on the value stack)
  std::size_t base;  // list frame with waiting items: the index of its first one
};

#if defined(TARNIX_KEY_HASHES)
// Which SipHash the interpreter's str hash is, when it is one that the decoder computes itself
// (13: SipHash-1-3, 24: SipHash-2-4); 0: the interpreter is asked. Set once, at import.
int str_hash_variant = 0;

// The hash of an ASCII text of n bytes that str's hash() gives if it is the variant's SipHash.
Py_hash_t ascii_hash(int variant, const std::uint8_t* p, std::size_t n) {
  if (n == 0) return 0;
  std::uint64_t k0 = 0, k1 = 0;
  compat::str_hash_key(k0, k1);  // present: no variant is learnt otherwise
  const std::uint64_t h =
      variant == 13 ? siphash::hash<1, 3>(k0, k1, p, n) : siphash::hash<2, 4>(k0, k1, p, n);
  const auto x = static_cast<Py_hash_t>(h);
  return x == -1 ? -2 : x;
}

// Stores a fresh ASCII key's hash into it, computed here (as hash() would store it), so that the
// dict need not ask the interpreter, through three calls that cost half as much as the hash.
void store_ascii_hash(PyObject* key) {
  auto* a = reinterpret_cast<PyASCIIObject*>(key);
  if (str_hash_variant != 0 && a->hash == -1 && PyUnicode_IS_COMPACT_ASCII(key))
    a->hash = ascii_hash(str_hash_variant, PyUnicode_1BYTE_DATA(key),
                         static_cast<std::size_t>(a->length));
}

// The keys of ASCII text met so far in this call, each kept as the str made for its first
// occurrence with its hash stored: a later key of the same text is that str again, as a new
// reference, so equal keys share one object (as the standard library's decoder has them) and the
// dicts need not hash them. The table and the references it holds are released when the call
// ends, whichever way. Making and clearing it costs about what several key hashes do, so it is
// made only once a call has met kStartAt keys: a small document's keys are made as they come.
//
// Open addressing, so that a document's distinct keys (often 100-250) all stay: with one slot per
// home, pairs of keys evicted each other at every record. Once the table is half full a new text
// takes its home slot, so a document of endless distinct keys costs no more.
class KeyTable {
 public:
  KeyTable() = default;
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;
  ~KeyTable() {
    if (entries_) {
      for (std::size_t i = 0; i < kSize; ++i) Py_XDECREF(entries_[i].str);
      mem::deallocate(entries_);
    }
    if (middles_) mem::deallocate(middles_);
  }

  // The key of the text p[0..n), plain ASCII read straight from the input: the str kept for it,
  // or a new one that `make` gives. Null when `make` failed or a hash could not be computed (an
  // exception is pending).
  template <typename Make>
  PyObject* plain(const std::uint8_t* p, std::size_t n, Make&& make) {
    if (!entries_) [[unlikely]] {
      if (++keys_ < kStartAt || !make_table()) return hashed(make());
    }
    if (n - 2 > kLongest - 2) [[unlikely]]
      return hashed(make());  // shorter than 2 or too long
    const Probe probe = n <= 16 ? find_short(p, n) : find_long(p, n);
    PyObject* kept = entries_[probe.slot].str;
    if (kept) {
      Py_INCREF(kept);
      return kept;
    }
    PyObject* key = make();
    if (key && !add(key, probe)) {
      Py_DECREF(key);
      return nullptr;
    }
    return key;
  }

  // A key made from escaped text: the str kept for the same text when there is one (and the new
  // one is released), else the new one, given its hash. Null when a hash could not be computed.
  PyObject* decoded(PyObject* key) {
    if (!entries_) [[unlikely]] {
      if (++keys_ < kStartAt || !make_table()) return hashed(key);
    }
    if (!PyUnicode_IS_COMPACT_ASCII(key)) return key;
    const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(key));
    if (n - 2 > kLongest - 2) return key;
    const std::uint8_t* p = PyUnicode_1BYTE_DATA(key);
    const Probe probe = n <= 16 ? find_short(p, n) : find_long(p, n);
    PyObject* kept = entries_[probe.slot].str;
    if (kept) {
      Py_INCREF(kept);
      Py_DECREF(key);
      return kept;
    }
    if (!add(key, probe)) {
      Py_DECREF(key);
      return nullptr;
    }
    return key;
  }

 private:
  struct Entry {
    std::uint64_t head, tail;
    std::size_t length;  // 0: empty
    PyObject* str;       // the kept key, one reference; null when empty
  };
  // Where a text's search ended: its entry, or the free slot that ended the search.
  struct Probe {
    std::size_t slot;
    Entry entry;
    std::uint64_t mixed;
  };
  static constexpr std::size_t kLongest = 64;  // longer keys are made anew each time
  static constexpr std::size_t kMiddle = kLongest - 16;
  static constexpr int kBits = 9;
  static constexpr std::size_t kSize = std::size_t{1} << kBits;
  static constexpr std::size_t kMask = kSize - 1;
  static constexpr std::uint32_t kStartAt = 32;

  static std::size_t home_of(std::uint64_t mixed) {
    return static_cast<std::size_t>(mixed >> (64 - kBits));
  }
  // A key not kept, given its hash as hash() would store it, so that the dict need not ask the
  // interpreter (three calls that cost half as much as the hash).
  static PyObject* hashed(PyObject* key) {
    if (key) store_ascii_hash(key);
    return key;
  }
  // A text of 2 to 16 bytes: the two words hold every byte (overlapping when shorter than 16 or
  // 8).
  Probe find_short(const std::uint8_t* p, std::size_t n) const {
    std::uint64_t head, tail;
    if (n >= 8) {
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, p + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t h, t;
      std::memcpy(&h, p, 4);
      std::memcpy(&t, p + n - 4, 4);
      head = h;
      tail = t;
    } else {
      head = p[0] | (std::uint64_t{p[1]} << 8) | (std::uint64_t{p[n - 1]} << 16);
      tail = 0;
    }
    const std::uint64_t mixed = (head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ n) * 0xC2B2AE3D27D4EB4FULL;
    for (std::size_t i = home_of(mixed);; i = (i + 1) & kMask) {
      const Entry& e = entries_[i];
      if ((e.head == head && e.length == n && e.tail == tail) || e.length == 0)
        return {i, {head, tail, n, nullptr}, mixed};
    }
  }
  // A text of 17 to kLongest bytes: its first and last eight bytes in the entry, the bytes between
  // them in the entry's row of `middles_`. Out of line: such keys are the fewer.
  [[gnu::noinline]] Probe find_long(const std::uint8_t* p, std::size_t n) const {
    std::uint64_t head, tail, middle;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
    std::memcpy(&middle, p + n / 2 - 4, 8);
    const std::uint64_t mixed =
        (head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ (middle * 0xFF51AFD7ED558CCDULL) ^ n) *
        0xC2B2AE3D27D4EB4FULL;
    for (std::size_t i = home_of(mixed);; i = (i + 1) & kMask) {
      const Entry& e = entries_[i];
      if (e.length == 0 || (e.head == head && e.length == n && e.tail == tail &&
                            std::memcmp(middles_ + i * kMiddle, p + 8, n - 16) == 0))
        return {i, {head, tail, n, nullptr}, mixed};
    }
  }
  // A new key whose text was not found: gives it its hash and keeps it, at the free slot that
  // ended the search. False only when the hash could not be computed. Out of line, so that the
  // search it follows stays small.
  [[gnu::noinline]] bool add(PyObject* key, Probe probe) {
    const std::size_t n = probe.entry.length;
    if (str_hash_variant != 0) {
      reinterpret_cast<PyASCIIObject*>(key)->hash =
          ascii_hash(str_hash_variant, PyUnicode_1BYTE_DATA(key), n);
    } else if (PyObject_Hash(key) == -1) {
      return false;
    }
    if (n > 16 && !middles_) {
      middles_ = static_cast<std::uint8_t*>(mem::allocate(kMiddle * kSize));
      if (!middles_) return true;  // not kept: the key has its hash
    }
    std::size_t slot = probe.slot;
    if (2 * (used_ + 1) > kSize) {
      // Half full: the text takes its home slot if that is taken (it stays taken, so no other
      // text's search is cut short, and half the table stays free).
      slot = home_of(probe.mixed);
      if (entries_[slot].length == 0) return true;
      Py_DECREF(entries_[slot].str);
      --used_;
    }
    ++used_;
    Py_INCREF(key);
    probe.entry.str = key;
    entries_[slot] = probe.entry;
    if (n > 16) std::memcpy(middles_ + slot * kMiddle, PyUnicode_1BYTE_DATA(key) + 8, n - 16);
    return true;
  }
  [[gnu::cold, gnu::noinline]] bool make_table() {
    entries_ = static_cast<Entry*>(mem::allocate(sizeof(Entry) * kSize));
    if (entries_) std::memset(static_cast<void*>(entries_), 0, sizeof(Entry) * kSize);
    return entries_ != nullptr;
  }

  Entry* entries_ = nullptr;
  std::uint8_t* middles_ = nullptr;  // kMiddle bytes per entry, made at the first long text
  std::size_t used_ = 0;
  std::uint32_t keys_ = 0;  // keys met before the table was made
};
#else
// Elsewhere every key is made anew and the dict hashes it.
class KeyTable {
 public:
  template <typename Make>
  PyObject* plain(const std::uint8_t*, std::size_t, Make&& make) {
    return make();
  }
  PyObject* decoded(PyObject* key) { return key; }
};
#endif

#if defined(PYPY_VERSION)
// A float made by the type's own allocation: PyFloat_FromDouble takes a slower road on PyPy.
inline PyObject* new_float(double d) {
  PyObject* f = PyFloat_Type.tp_alloc(&PyFloat_Type, 0);
  if (f) reinterpret_cast<PyFloatObject*>(f)->ob_fval = d;
  return f;
}
// An empty dict by the type's own allocation: PyDict_New runs Python-level code on PyPy for every
// dict. On PyPy 7.3.11 the first use of such a dict from C finds no storage behind it, except a
// lookup, which tolerates that and sets the storage up; so one lookup is made at once.
inline PyObject* new_dict() {
  PyObject* d = PyType_GenericAlloc(&PyDict_Type, 0);
  if (d) PyDict_GetItem(d, Py_None);  // never fails: it answers null for a missing key
  return d;
}
#else
inline PyObject* new_float(double d) { return compat::float_of(d); }
inline PyObject* new_dict() { return PyDict_New(); }
#endif

class Decoder {
 public:
  Decoder(const std::uint8_t* data, std::size_t length, PyObject* hook)
      : c_(data, length), hook_(hook), collector_(length >= kCollectorPauseMinBytes) {
    stack_.start_in(first_frames_, kFirstFrames);
    values_.start_in(first_values_, kFirstValues);
  }

  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  ~Decoder() {
    collector_.end();
    if (!stack_.empty()) release_stack();
  }

  PyObject* run();

  // The sink of the walk (de/walk.h): values and objects are new references, null after a failure
  // recorded in the failure slot.
  using Value = PyObject*;
  using Object = PyObject*;
  static bool ok(PyObject* v) { return v != nullptr; }
  PyObject* string(Cursor&) { return decode_string(); }
  PyObject* number(Cursor&) { return decode_number(); }
  static PyObject* literal(std::uint8_t first) {
    PyObject* v = first == 'n' ? Py_None : first == 't' ? Py_True : Py_False;
    Py_INCREF(v);
    return v;
  }
  PyObject* empty_array() {
    PyObject* list = PyList_New(0);
    if (!list) return fault(Failure::api_call_failed());
    return list;
  }
  bool open_array() {
    PyObject* list = nullptr;
    if (!kCollectListItems) {
      list = PyList_New(0);
      if (!list) {
        fault(Failure::api_call_failed());
        return false;
      }
    }
    return push(nullptr, list, values_.size());
  }
  PyObject* new_object() {
    PyObject* dict = new_dict();
    if (!dict) return fault(Failure::api_call_failed());
    return dict;
  }
  static void drop_object(PyObject* dict) { Py_DECREF(dict); }
  PyObject* empty_object(PyObject* dict) { return finish_object(dict); }
  PyObject* key(Cursor&) { return decode_key(); }
  static void drop_key(PyObject* key) { Py_DECREF(key); }
  bool open_object(PyObject* dict, PyObject* key) { return push(dict, key, 0); }
  bool nested() const { return !stack_.empty(); }
  ContainerFrame& top() { return stack_.back(); }
  static bool is_object(const ContainerFrame& f) { return f.map != nullptr; }
  bool add_member(ContainerFrame& top, PyObject* value) {
    const int stored = PyDict_SetItem(top.map, top.item, value);
    Py_DECREF(value);
    Py_CLEAR(top.item);
    if (stored < 0) {
      raised();
      return false;
    }
    return true;
  }
  static void set_key(ContainerFrame& top, PyObject* key) { top.item = key; }
  PyObject* close_object(ContainerFrame& top) {
    PyObject* dict = top.map;
    stack_.pop();  // the dict passes to finish_object
    return finish_object(dict);
  }
  bool add_item(ContainerFrame& top, PyObject* value) {
    if (kCollectListItems) {
      if (AllocFault f = values_.push(value)) {
        Py_DECREF(value);
        fault(Failure::allocation(f));
        return false;
      }
      return true;
    }
    const int appended = PyList_Append(top.item, value);
    Py_DECREF(value);
    if (appended < 0) {
      raised();
      return false;
    }
    return true;
  }
  PyObject* close_array(ContainerFrame& top) {
    PyObject* list = close_list(top);
    if (list) stack_.pop();  // otherwise the items stay with the frame
    return list;
  }
  void fail(DecodeError kind) { failed(kind); }
  // Takes the top frame off the stack and releases what it holds, as the encoder's release_top
  // does; a plain stack_.pop() hands what the frame holds on instead.
  void release_top() {
    const ContainerFrame top = stack_.back();
    stack_.pop();
    release(top, values_.size());
  }
  static PyObject* done(PyObject* value) { return value; }
  PyObject* trailing(PyObject* value, const Cursor& c) {
    collector_.end();  // finalisers of hook results run with the collector as the caller set it
    Py_DECREF(value);
    return Failure::error(PyExc_ValueError, message(DecodeError::ExpectedEof))
        .raise_at(c.location());
  }
  PyObject* failure(const Cursor& c);

 private:
  // The steps below return a new reference, or null after recording why in the failure slot.
  PyObject* decode_string();
  PyObject* decode_key();
  PyObject* decode_escaped(const std::uint8_t* content, bool non_ascii);
  PyObject* decode_escaped_utf8(const std::uint8_t* content, bool non_ascii);
  enum class Run : std::uint8_t { Ok, IllFormed, Fault };
  Run widen_run(const std::uint8_t* text, std::size_t length, bool non_ascii, std::uint32_t& bits);
  AllocFault put_point(std::uint32_t point) {
    if (AllocFault f = scratch_.reserve(4)) return f;
    std::memcpy(scratch_.end_pointer(), &point, 4);
    scratch_.commit(4);
    return {};
  }
  PyObject* str_from_points(std::uint32_t bits);
  // `raw` is the string's content in the input, which `text` is unless it has escapes.
  PyObject* make_str(const std::uint8_t* text, std::size_t length, bool non_ascii,
                     const std::uint8_t* raw);
  [[gnu::cold]] PyObject* utf8_failure(const std::uint8_t* raw, bool escaped);
  PyObject* decode_number();
  PyObject* big_integer(const std::uint8_t* text, std::size_t length);
  PyObject* finish_object(PyObject* dict);
  [[gnu::always_inline]] bool push(PyObject* map, PyObject* item, std::size_t base);
  // The list of the top frame, made from its waiting items when they are kept aside.
  PyObject* close_list(ContainerFrame& frame);

  enum class Outcome : std::uint8_t {
    Failed,  // a decode error kind, reported with the location
    Raised,  // an interpreter exception (failure slot), reported with the location
    Fault,   // an internal fault (failure slot), reported with the location too
  };

  PyObject* failed(DecodeError kind) {
    outcome_ = Outcome::Failed;
    kind_ = kind;
    return nullptr;
  }
  PyObject* raised() {
    outcome_ = Outcome::Raised;
    failure_ = Failure::fetch();
    return nullptr;
  }
  PyObject* fault(Failure f) {
    outcome_ = Outcome::Fault;
    failure_ = std::move(f);
    return nullptr;
  }

  // Releases what one frame holds: a map frame's dict and pending key, a list frame's list or
  // its waiting items (those from its base up to `items_end`).
  void release(const ContainerFrame& f, std::size_t items_end) {
    Py_XDECREF(f.map);
    Py_XDECREF(f.item);
    if (kCollectListItems && !f.map) {
      for (std::size_t i = f.base; i < items_end; ++i) Py_DECREF(values_[i]);
      values_.truncate(f.base);
    }
  }
  // Releases what the stack still holds, outermost frame first (a map frame: the dict, then its
  // pending key). Done before an exception is raised, as finalisers may run.
  void release_stack() {
    const std::size_t depth = stack_.size();
    for (std::size_t i = 0; i < depth; ++i) {
      const ContainerFrame& f = stack_[i];
      std::size_t items_end = values_.size();
      if (kCollectListItems && !f.map) {
        // The items of this list end where those of the next list frame up begin.
        for (std::size_t j = i + 1; j < depth; ++j) {
          if (!stack_[j].map) {
            items_end = stack_[j].base;
            break;
          }
        }
        // Released here in order, not by the truncation of a later frame.
        for (std::size_t k = f.base; k < items_end; ++k) Py_DECREF(values_[k]);
        Py_XDECREF(f.item);
        continue;
      }
      Py_XDECREF(f.map);
      Py_XDECREF(f.item);
    }
    stack_.clear();
    values_.truncate(0);
  }

  // A small document's frames and waiting items fit in these blocks on the C stack, so that it
  // allocates nothing for them.
  static constexpr std::size_t kFirstFrames = 16;
  static constexpr std::size_t kFirstValues = 32;

  Cursor c_;
  PyObject* hook_;
  CollectorPause collector_;
  ContainerFrame first_frames_[kFirstFrames];
  PyObject* first_values_[kFirstValues];
  GrowArray<ContainerFrame> stack_;
  GrowArray<PyObject*> values_;  // the waiting items of open lists, innermost last
  ByteBuffer scratch_;  // the unescaped content of the string being decoded (code points, or UTF-8)
  KeyTable keys_;
  Outcome outcome_ = Outcome::Failed;
  DecodeError kind_ = DecodeError::None;
  Failure failure_;
};

// ---- strings --------------------------------------------------------------------------------

// A str of UTF-8 that is not all ASCII, of the kind its widest character needs: lead bytes C2-C3
// encode U+0080-U+00FF, C4-EF up to U+FFFF, F0-F4 beyond. The bytes are judged while they are
// written into it; `well_formed` is false (and the result null, with no exception) when they are
// not. Null with `well_formed` true: the str could not be made.
PyObject* str_from_utf8(const std::uint8_t* text, std::size_t length, bool& well_formed) {
  const utf8::Measure m = utf8::measure(text, length);
  if (m.characters == 0) {  // only continuation bytes
    well_formed = false;
    return nullptr;
  }
  const Py_UCS4 max_char = m.largest_byte >= 0xF0   ? 0x10FFFF
                           : m.largest_byte >= 0xC4 ? 0xFFFF
                                                    : 0xFF;
  PyObject* s = compat::new_str(m.characters, max_char);
  well_formed = true;
  if (!s) return nullptr;
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
      well_formed = utf8::decode(text, length, PyUnicode_1BYTE_DATA(s));
      break;
    case PyUnicode_2BYTE_KIND:
      well_formed = utf8::decode(text, length, PyUnicode_2BYTE_DATA(s));
      break;
    default: well_formed = utf8::decode(text, length, PyUnicode_4BYTE_DATA(s)); break;
  }
  if (well_formed) return s;
  Py_DECREF(s);
  return nullptr;
}

// The str of a string's content. ASCII is copied into a new str as it is; other content is checked
// here and decoded directly when well formed, while ill-formed content goes to the interpreter's
// decoder, whose exception is the one reported.
PyObject* Decoder::make_str(const std::uint8_t* text, std::size_t length, bool non_ascii,
                            const std::uint8_t* raw) {
  PyObject* s;
  if (!non_ascii && (kPyPy || length > 1)) {
    // (CPython answers one character with its shared object; its own call is quicker there.)
    s = compat::new_str(length, 127);
    if (s) std::memcpy(PyUnicode_1BYTE_DATA(s), text, length);
  } else {
    bool well_formed = false;
    s = non_ascii ? str_from_utf8(text, length, well_formed) : nullptr;
    if (!well_formed) {
      s = PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(text),
                                      static_cast<Py_ssize_t>(length));
      if (!s && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError))
        return utf8_failure(raw, raw != text);
    }
  }
  if (!s) return raised();
  return s;
}

// The interpreter's decoder reports ill-formed content against the content alone. Its error is made
// again over the whole input, so that object[start:end] are the offending bytes there, as with
// bytes.decode; the reason stays the decoder's. If that cannot be done, its error stands.
PyObject* Decoder::utf8_failure(const std::uint8_t* raw, bool escaped) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref original_type = Ref::steal(type), original = Ref::steal(value);
  Ref original_traceback = Ref::steal(traceback);
  Py_ssize_t from = -1, to = -1;
#if defined(PYPY_VERSION)
  // (PyPy has no PyUnicodeDecodeError_GetStart and its kin: the attributes serve there.)
  Ref start = Ref::steal(PyObject_GetAttrString(original.get(), "start"));
  Ref end = Ref::steal(start ? PyObject_GetAttrString(original.get(), "end") : nullptr);
  Ref reason = Ref::steal(end ? PyObject_GetAttrString(original.get(), "reason") : nullptr);
  if (reason) {
    from = PyLong_AsSsize_t(start.get());
    to = PyLong_AsSsize_t(end.get());
  }
#else
  Ref reason;
  if (PyUnicodeDecodeError_GetStart(original.get(), &from) == 0 &&
      PyUnicodeDecodeError_GetEnd(original.get(), &to) == 0)
    reason = Ref::steal(PyUnicodeDecodeError_GetReason(original.get()));
#endif
  PyObject* made = nullptr;
  if (reason) {
    if (from >= 0 && to >= from) {
      const auto content = static_cast<std::size_t>(from);
      const std::size_t at =
          static_cast<std::size_t>(raw - c_.begin) + (escaped ? raw_offset(raw, content) : content);
      Ref input = Ref::steal(
          PyBytes_FromStringAndSize(reinterpret_cast<const char*>(c_.begin), c_.end - c_.begin));
      if (input)
        made = PyObject_CallFunction(PyExc_UnicodeDecodeError, "sOnnO", "utf-8", input.get(),
                                     static_cast<Py_ssize_t>(at),
                                     static_cast<Py_ssize_t>(at) + (to - from), reason.get());
    }
  }
  if (!made) {
    PyErr_Clear();
    PyErr_Restore(original_type.release(), original.release(), original_traceback.release());
    return raised();
  }
  PyErr_SetObject(PyExc_UnicodeDecodeError, made);
  Py_DECREF(made);
  return raised();
}

// A key: plain ASCII text is looked up in the call's key table before any str is made.
[[gnu::noinline]] PyObject* Decoder::decode_key() {
  const std::uint8_t* content = c_.pos;
  const simd::StringRun run = simd::find_special(content, c_.remaining());
  PyObject* key;
  if (!run.non_ascii && run.length < c_.remaining() && content[run.length] == '"') {
    c_.pos = content + run.length + 1;
    key = keys_.plain(content, run.length,
                      [&] { return make_str(content, run.length, false, content); });
  } else {
    // Escapes or text beyond ASCII: read again by the road of every string (such keys are few).
    key = decode_string();
    if (!key) return nullptr;
    key = keys_.decoded(key);
  }
  // A failure to make the str is recorded already; a hash's is pending.
  return key || !PyErr_Occurred() ? key : raised();
}

PyObject* Decoder::decode_string() {
  const std::uint8_t* content = c_.pos;
  const simd::StringRun run = simd::find_special(content, c_.remaining());
  c_.pos = content + run.length;
  if (c_.at_end()) return failed(DecodeError::UnexpectedEof);
  const std::uint8_t b = *c_.pos;
  if (b == '"') {
    ++c_.pos;
    return make_str(content, run.length, run.non_ascii, content);
  }
  if (b == '\\') return decode_escaped(content, run.non_ascii);
  return failed(DecodeError::UnescapedControl);  // the byte is not consumed
}

// From the first backslash (at the cursor) to the closing quote. The characters go to the call's
// scratch buffer as code points, four bytes each, and the str is made from them in one pass, of the
// kind the largest needs: an escape is read straight into its code point, and the plain runs
// between escapes are found in blocks and widened, their UTF-8 checked on the way. A run that is
// not well-formed UTF-8 sends the string to decode_escaped_utf8, which reads it again from its
// first backslash and reports what the interpreter's decoder says of it.
PyObject* Decoder::decode_escaped(const std::uint8_t* content, bool non_ascii) {
  const std::uint8_t* const first_escape = c_.pos;
  scratch_.clear();
  std::uint32_t bits = 0;  // the code points ORed (plain ASCII left out): the largest one's class
  switch (widen_run(content, static_cast<std::size_t>(first_escape - content), non_ascii, bits)) {
    case Run::Ok: break;
    case Run::IllFormed: return decode_escaped_utf8(content, non_ascii);
    case Run::Fault: return nullptr;
  }
  for (;;) {
    const std::uint8_t b = c_.take();
    if (b == '\\') {
      std::uint32_t point;
      if (DecodeError e = detail::read_escape_point(c_, &point); e != DecodeError::None)
        return failed(e);
      if (AllocFault f = put_point(point)) return fault(Failure::allocation(f));
      bits |= point;
    } else if (b == '"') {
      return str_from_points(bits);
    } else {
      return failed(DecodeError::UnescapedControl);  // a control byte, consumed
    }
    if (c_.at_end()) return failed(DecodeError::UnexpectedEof);
    const simd::StringRun run = simd::find_special(c_.pos, c_.remaining());
    if (run.length) {
      switch (widen_run(c_.pos, run.length, run.non_ascii, bits)) {
        case Run::Ok: break;
        case Run::IllFormed: c_.pos = first_escape; return decode_escaped_utf8(content, non_ascii);
        case Run::Fault: return nullptr;
      }
      c_.pos += run.length;
      if (c_.at_end()) return failed(DecodeError::UnexpectedEof);
    }
  }
}

// Appends the code points of a plain run to the scratch buffer. IllFormed when its bytes are not
// well-formed UTF-8 (a run ends at a quote, a backslash or a control byte, none of which can
// continue a sequence, so each run is judged on its own); Fault after recording an allocation
// fault.
Decoder::Run Decoder::widen_run(const std::uint8_t* text, std::size_t length, bool non_ascii,
                                std::uint32_t& bits) {
  if (length == 0) return Run::Ok;
  AllocFault f = length > SIZE_MAX / 4 ? AllocFault::overflow() : scratch_.reserve(length * 4);
  if (f) {
    fault(Failure::allocation(f));
    return Run::Fault;
  }
  std::uint8_t* out = scratch_.end_pointer();
  if (!non_ascii) {
    for (std::size_t i = 0; i < length; ++i) {
      const std::uint32_t point = text[i];
      std::memcpy(out + 4 * i, &point, 4);
    }
    scratch_.commit(length * 4);
    return Run::Ok;
  }
  const utf8::Widened w = utf8::widen(text, length, reinterpret_cast<std::uint32_t*>(out));
  if (!w.ok) return Run::IllFormed;
  bits |= w.bits;
  scratch_.commit(w.characters * 4);
  return Run::Ok;
}

template <typename Unit>
void narrow_points(Unit* out, const std::uint8_t* points, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t point;
    std::memcpy(&point, points + 4 * i, 4);
    out[i] = static_cast<Unit>(point);
  }
}

// The str of the code points in the scratch buffer (at least one), as make_str would make it.
PyObject* Decoder::str_from_points(std::uint32_t bits) {
  const std::size_t n = scratch_.size() / 4;
  const std::uint8_t* points = scratch_.data();
  PyObject* s;
  if (!kPyPy && bits < 0x80 && n == 1) {
    // (CPython answers one character with its shared object, as make_str has it.)
    std::uint32_t point;
    std::memcpy(&point, points, 4);
    const char c = static_cast<char>(point);
    s = PyUnicode_FromStringAndSize(&c, 1);
  } else {
    const Py_UCS4 max_char = bits < 0x80      ? 0x7F
                             : bits < 0x100   ? 0xFF
                             : bits < 0x10000 ? 0xFFFF
                                              : 0x10FFFF;
    s = compat::new_str(n, max_char);
    if (s) {
      switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: narrow_points(PyUnicode_1BYTE_DATA(s), points, n); break;
        case PyUnicode_2BYTE_KIND: narrow_points(PyUnicode_2BYTE_DATA(s), points, n); break;
        default: std::memcpy(PyUnicode_4BYTE_DATA(s), points, n * 4); break;
      }
    }
  }
  if (!s) return raised();
  return s;
}

// decode_escaped's way for a string with ill-formed UTF-8 in it: the content goes to the scratch
// buffer as UTF-8, plain runs between escapes found and copied in blocks, and make_str has the
// interpreter's decoder judge it.
PyObject* Decoder::decode_escaped_utf8(const std::uint8_t* content, bool non_ascii) {
  scratch_.clear();
  if (AllocFault f = scratch_.append(content, static_cast<std::size_t>(c_.pos - content)))
    return fault(Failure::allocation(f));
  for (;;) {
    const std::uint8_t b = c_.take();
    if (b == '\\') {
      const std::size_t before = scratch_.size();
      AllocFault f;
      if (DecodeError e = detail::read_escape(c_, scratch_, f); e != DecodeError::None) {
        if (e == DecodeError::OutOfMemory) return fault(Failure::allocation(f));
        return failed(e);
      }
      non_ascii |= scratch_.data()[before] >= 0x80;
    } else if (b == '"') {
      return make_str(scratch_.data(), scratch_.size(), non_ascii, content);
    } else {
      return failed(DecodeError::UnescapedControl);  // a control byte, consumed
    }
    if (c_.at_end()) return failed(DecodeError::UnexpectedEof);
    const simd::StringRun run = simd::find_special(c_.pos, c_.remaining());
    if (run.length) {
      if (AllocFault f = scratch_.append(c_.pos, run.length)) return fault(Failure::allocation(f));
      non_ascii |= run.non_ascii;
      c_.pos += run.length;
      if (c_.at_end()) return failed(DecodeError::UnexpectedEof);
    }
  }
}

// ---- numbers --------------------------------------------------------------------------------

PyObject* Decoder::decode_number() {
  const ParsedNumber n = parse_number(c_);
  PyObject* number;
  switch (n.kind) {
    case ParsedNumber::Failed: return failed(n.error);
    case ParsedNumber::Signed: number = compat::int_of_negative(n.i); break;
    case ParsedNumber::Unsigned: number = compat::int_of(n.u); break;
    case ParsedNumber::Double: number = new_float(n.d); break;
    case ParsedNumber::Big:
    default: return big_integer(n.start, n.length);
  }
  if (!number) return fault(Failure::api_call_failed());
  return number;
}

// Beyond 64 bits the int type converts the text, as int(text) would, with whatever limit the
// interpreter applies to long digit strings.
PyObject* Decoder::big_integer(const std::uint8_t* text, std::size_t length) {
  Ref digits = Ref::steal(PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(text),
                                                      static_cast<Py_ssize_t>(length)));
  if (!digits) return fault(Failure::api_call_failed());
  PyObject* value = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), digits.get());
  if (!value) return raised();
  return value;
}

// ---- containers -----------------------------------------------------------------------------

PyObject* Decoder::finish_object(PyObject* dict) {
  if (!hook_) return dict;
  PyObject* result;
  {
    // The hook is the caller's code, and so are the finalisers of what it put in the dict.
    CollectorPause::Lift lift(collector_);
    result = PyObject_CallOneArg(hook_, dict);
    Py_DECREF(dict);  // released after the hook returns, as when an argument tuple held it
  }
  if (!result) return raised();
  return result;
}

inline bool Decoder::push(PyObject* map, PyObject* item, std::size_t base) {
  ContainerFrame* f = stack_.push_slot();
  if (!f) {
    Py_XDECREF(map);
    Py_XDECREF(item);
    fault(Failure::allocation(stack_.last_fault()));
    return false;
  }
  *f = {map, item, base};
  return true;
}

PyObject* Decoder::close_list(ContainerFrame& frame) {
  if (!kCollectListItems) return std::exchange(frame.item, nullptr);
  const std::size_t n = values_.size() - frame.base;
  PyObject* list = compat::list_of(values_.begin() + frame.base, n);
  if (!list) return fault(Failure::api_call_failed());  // the items stay with the frame
  values_.truncate(frame.base);
  return list;
}

// ---- the driver -----------------------------------------------------------------------------

PyObject* Decoder::run() { return walk(c_, *this); }

// Releases what the stack still holds, then reports the failure.
PyObject* Decoder::failure(const Cursor& c) {
  collector_.end();  // finalisers and the note's add_note run with the caller's collector
  release_stack();
  switch (outcome_) {
    case Outcome::Failed:
      return Failure::error(PyExc_ValueError, message(kind_)).raise_at(c.location());
    case Outcome::Raised:
    case Outcome::Fault: break;
  }
  return std::move(failure_).raise_at(c.location());
}

}  // namespace

PyObject* decode(const std::uint8_t* data, std::size_t length, PyObject* hook) {
  // A document that is one machine number (the smallest calls) is read without setting up the
  // decoder; anything else, a failure included, is read again by the decoder from the start.
  Cursor c(data, length);
  skip_whitespace(c);
  if (!c.at_end() && (*c.pos == '-' || is_digit(*c.pos))) {
    const ParsedNumber n = parse_number(c);
    const std::size_t end = c.location();  // where the decoder would make the number
    skip_whitespace(c);
    if (c.at_end() && n.kind != ParsedNumber::Failed && n.kind != ParsedNumber::Big) {
      PyObject* number = n.kind == ParsedNumber::Signed     ? compat::int_of_negative(n.i)
                         : n.kind == ParsedNumber::Unsigned ? compat::int_of(n.u)
                                                            : new_float(n.d);
      if (!number) return Failure::api_call_failed().raise_at(end);  // as the decoder reports it
      return number;
    }
  }
  Decoder decoder(data, length, hook);
  return decoder.run();
}

void learn_strs() {
  compat::learn_str_headers();
  compat::learn_int_headers();
#if defined(TARNIX_KEY_HASHES)
  // Sample texts of every length up to three words; a variant is used only if it gives the
  // interpreter's hash of every one.
  static constexpr char kSample[] = "learn the interpreter's str hash";
  bool sip13 = true, sip24 = true;
  std::uint64_t k0, k1;
  if (!compat::str_hash_key(k0, k1)) return;
  for (std::size_t n = 1; n <= 24; ++n) {
    PyObject* text = PyUnicode_FromStringAndSize(kSample, static_cast<Py_ssize_t>(n));
    const Py_hash_t expected = text ? PyObject_Hash(text) : -1;
    Py_XDECREF(text);
    if (expected == -1) {
      PyErr_Clear();  // the interpreter is asked, as before
      return;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(kSample);
    sip13 = sip13 && ascii_hash(13, p, n) == expected;
    sip24 = sip24 && ascii_hash(24, p, n) == expected;
  }
  str_hash_variant = sip13 ? 13 : sip24 ? 24 : 0;
#endif
}

}  // namespace tarnix::de
