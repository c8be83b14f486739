// The few interpreter differences the module has to bridge, kept in one place: PyPy 3.9's C API
// lacks PyType_GetName and PyType_GetQualName, and on CPython a few object layouts are read
// directly where the drivers' profiles show the C API call costs. No other file looks at the
// interpreter's version.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/buffer.h"
#include "base/mem.h"

namespace tarnix::compat {

#if defined(PYPY_VERSION) || PY_VERSION_HEX < 0x030B0000
namespace detail {
inline PyObject* type_name_attribute(PyTypeObject* type, const char* attribute) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), attribute);
  if (name && !PyUnicode_Check(name)) {
    Py_DECREF(name);
    PyErr_Format(PyExc_TypeError, "%s is not a str", attribute);
    return nullptr;
  }
  return name;
}
}  // namespace detail
#endif

// New reference to the type's name / qualified name as a str, or null with an exception set.
inline PyObject* type_get_name(PyTypeObject* type) {
#if defined(PYPY_VERSION) || PY_VERSION_HEX < 0x030B0000
  return detail::type_name_attribute(type, "__name__");
#else
  return PyType_GetName(type);
#endif
}

inline PyObject* type_get_qualname(PyTypeObject* type) {
#if defined(PYPY_VERSION) || PY_VERSION_HEX < 0x030B0000
  return detail::type_name_attribute(type, "__qualname__");
#else
  return PyType_GetQualName(type);
#endif
}

}  // namespace tarnix::compat

namespace tarnix::compat {

// PyPy's PyDict_Next and PyDict_Size go through the object's type: for a dict subclass that
// overrides __getitem__ or __len__ they report what the overrides say, and an exception raised
// inside PyDict_Next aborts the process. There, the members of a dict subclass are read from a
// snapshot of the base type's items() and its size from the base type's length slot, so that it
// is written from its storage as on CPython.
#if defined(PYPY_VERSION)
inline constexpr bool kDictSubclassNeedsSnapshot = true;
#else
inline constexpr bool kDictSubclassNeedsSnapshot = false;
#endif

// On CPython an OrderedDict's order is its own linked list, not its storage's, which PyDict_Next
// walks: move_to_end() moves a member in the list only. (PyPy keeps one order for both.)
inline bool is_ordered_dict(PyObject* dict) {
#if defined(PYPY_VERSION)
  (void)dict;
  return false;
#else
  return !PyDict_CheckExact(dict) && PyODict_Check(dict);
#endif
}

// An OrderedDict's (key, value) pairs in its order as a new list, read through OrderedDict's
// own items() so that a subclass's overrides take no part; null with an exception set.
inline PyObject* ordered_pairs(PyObject* dict) {
#if defined(PYPY_VERSION)
  (void)dict;
  PyErr_SetString(PyExc_SystemError, "no separate OrderedDict order on PyPy");
  return nullptr;
#else
  PyObject* items = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyODict_Type), "items");
  if (!items) return nullptr;
  PyObject* view = PyObject_CallOneArg(items, dict);
  Py_DECREF(items);
  if (!view) return nullptr;
  PyObject* pairs = PySequence_List(view);
  Py_DECREF(view);
  return pairs;
#endif
}

inline Py_ssize_t dict_storage_size(PyObject* dict) {
  if (kDictSubclassNeedsSnapshot && !PyDict_CheckExact(dict))
    return PyDict_Type.tp_as_mapping->mp_length(dict);
#if defined(PYPY_VERSION)
  return PyDict_Size(dict);
#else
  return PyDict_GET_SIZE(dict);  // what PyDict_Size returns for a dict, without the call
#endif
}

}  // namespace tarnix::compat

#if !defined(PYPY_VERSION) && PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x03100000 && \
    !defined(Py_GIL_DISABLED)
#define TARNIX_DICT_ENTRIES 1
#endif

namespace tarnix::compat {

#if defined(TARNIX_DICT_ENTRIES)
namespace detail {
// The head of a dict's keys table and its two kinds of entries, as CPython 3.11 to 3.15 lay them
// out (the interpreter keeps these declarations internal; a new version is let in only once its
// internal headers have been compared with these). The entries follow the index table,
// whose size in bytes is 2 ** dk_log2_index_bytes.
struct DictKeysHead {
  Py_ssize_t dk_refcnt;
  std::uint8_t dk_log2_size;
  std::uint8_t dk_log2_index_bytes;
  std::uint8_t dk_kind;  // 0: general entries; otherwise str keys only, without the hash
  std::uint32_t dk_version;
  Py_ssize_t dk_usable;
  Py_ssize_t dk_nentries;
  char dk_indices[8];
};
struct GeneralEntry {
  Py_hash_t me_hash;
  PyObject* me_key;
  PyObject* me_value;
};
struct UnicodeEntry {
  PyObject* me_key;
  PyObject* me_value;
};
}  // namespace detail
#endif

// A dict's members read in place, as PyDict_Next walks them, for as long as no Python code runs
// (which could resize the table or replace it). Only CPython 3.11 to 3.15's combined tables (every
// dict but an instance's split one) can be read so; elsewhere `usable()` is false and PyDict_Next
// is the way. Set up once per run of members, it saves the table lookups of every member.
struct DictEntries {
  // The key of the first entry; an entry's value follows its key.
  const char* first_key = nullptr;
  std::size_t stride = 0;
  Py_ssize_t count = -1;  // entries used so far, deleted ones included; -1: not readable in place

  bool usable() const { return count >= 0; }

  // The member at or after `*position` (1), or the end (0), as PyDict_Next gives them.
  int next(Py_ssize_t* position, PyObject** key, PyObject** value) const {
    Py_ssize_t i = *position;
    if (i < 0) return 0;
    for (; i < count; ++i) {
      const auto* entry =
          reinterpret_cast<PyObject* const*>(first_key + static_cast<std::size_t>(i) * stride);
      if (entry[1] != nullptr) {  // a deleted entry has no value
        *key = entry[0];
        *value = entry[1];
        *position = i + 1;
        return 1;
      }
    }
    return 0;
  }
};

inline DictEntries dict_entries([[maybe_unused]] PyObject* dict) {
  DictEntries view;
#if defined(TARNIX_DICT_ENTRIES)
  const auto* object = reinterpret_cast<const PyDictObject*>(dict);
  if (object->ma_values == nullptr) {
    const auto* keys = reinterpret_cast<const detail::DictKeysHead*>(object->ma_keys);
    // The index table runs past the declared array: its address is taken from the head's start,
    // not by indexing the array, which the bounds checks of the sanitizers would refuse.
    const char* entries = reinterpret_cast<const char*>(keys) +
                          offsetof(detail::DictKeysHead, dk_indices) +
                          (std::size_t{1} << keys->dk_log2_index_bytes);
    if (keys->dk_kind != 0) {
      view.first_key = entries + offsetof(detail::UnicodeEntry, me_key);
      view.stride = sizeof(detail::UnicodeEntry);
    } else {
      view.first_key = entries + offsetof(detail::GeneralEntry, me_key);
      view.stride = sizeof(detail::GeneralEntry);
    }
    view.count = keys->dk_nentries;
  }
#endif
  return view;
}

}  // namespace tarnix::compat

// A str's hash field, which the decoder fills for keys whose text it has hashed before, is the
// one CPython 3.9 to 3.15 declare and read; with the GIL disabled it is written atomically.
#if !defined(PYPY_VERSION) && PY_VERSION_HEX < 0x03100000 && !defined(Py_GIL_DISABLED)
#define TARNIX_KEY_HASHES 1
#endif

#if defined(TARNIX_KEY_HASHES)
// The interpreter's key of its str hash, its SipHash key's two words first. Exported by every
// CPython from 3.9 to 3.15 but declared in the internal headers from 3.13 on; referred to here
// weakly under a name of the module's own, so that an interpreter without it still imports the
// module (the decoder then asks the interpreter for every hash).
extern "C" __attribute__((weak)) unsigned char tarnix_py_hash_secret[] __asm__("_Py_HashSecret");

namespace tarnix::compat {

// The key of the interpreter's SipHash of str and bytes, fixed at its start; false without it.
inline bool str_hash_key(std::uint64_t& k0, std::uint64_t& k1) {
  const unsigned char* secret = tarnix_py_hash_secret;
  if (!secret) return false;
  std::memcpy(&k0, secret, 8);
  std::memcpy(&k1, secret + 8, 8);
  return true;
}

}  // namespace tarnix::compat
#endif

#if !defined(PYPY_VERSION) && PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>  // included by Python.h from 3.11 on
#endif

#if !defined(PYPY_VERSION) && !defined(Py_GIL_DISABLED)
#define TARNIX_OBJECT_LAYOUTS 1
// The interpreter's start of a new object's life (its reference count, and whatever a debug or
// tracing build records), which PyUnicode_New ends with. Exported by every CPython from 3.9 to
// 3.15; referred to weakly under a name of the module's own, as the hash key is.
extern "C" __attribute__((weak)) void tarnix_py_new_reference(PyObject* op) __asm__(
    "_Py_NewReference");
#endif

namespace tarnix::compat {

#if defined(TARNIX_OBJECT_LAYOUTS)
namespace detail {
// A new object's block of `size` bytes from the interpreter's object allocator (which the type's
// deallocation gives it back to), beginning with the `header_size` bytes of `header`; null with
// MemoryError set when there is no memory.
inline void* block_with_header(const void* header, std::size_t header_size, std::size_t size) {
  void* block = PyObject_Malloc(size);
  if (!block) {
    PyErr_NoMemory();
    return nullptr;
  }
  std::memcpy(block, header, header_size);
  return block;
}

// The object laid out in `block`, once its life is started as the interpreter starts an object's.
inline PyObject* started(void* block) {
  tarnix_py_new_reference(static_cast<PyObject*>(block));
  return static_cast<PyObject*>(block);
}

// The header of a new compact str of each kind (0 ASCII, 1 Latin-1, 2 UCS-2, 3 UCS-4) as
// PyUnicode_New writes it: its type, its hash not yet computed, its kind bits, no cached UTF-8
// form and the rest. Copied at import from strs it made; a new str gets its length and reference
// count. An ASCII str's header is the first sizeof(PyASCIIObject) bytes.
inline PyCompactUnicodeObject str_headers[4];
inline bool str_header_known[4];

template <int kKind>
inline constexpr std::size_t kStrHeaderSize = kKind == 0 ? sizeof(PyASCIIObject)
                                                         : sizeof(PyCompactUnicodeObject);

constexpr int str_kind_of(Py_UCS4 max_char) {
  return max_char < 0x80 ? 0 : max_char < 0x100 ? 1 : max_char < 0x10000 ? 2 : 3;
}

template <int kKind>
PyObject* laid_out_str(std::size_t n) {
  using Unit =
      std::conditional_t<(kKind < 2), Py_UCS1, std::conditional_t<(kKind == 2), Py_UCS2, Py_UCS4>>;
  constexpr std::size_t header = kStrHeaderSize<kKind>;
  void* block = block_with_header(&str_headers[kKind], header, header + (n + 1) * sizeof(Unit));
  if (!block) return nullptr;
  static_cast<PyASCIIObject*>(block)->length = static_cast<Py_ssize_t>(n);
  reinterpret_cast<Unit*>(static_cast<char*>(block) + header)[n] = 0;  // the terminator
  return started(block);
}
}  // namespace detail
#endif

// Learns, once at import, the headers of new compact strs from strs that PyUnicode_New makes.
// Until then, and for a kind where that cannot be, new_str asks PyUnicode_New.
inline void learn_str_headers() {
#if defined(TARNIX_OBJECT_LAYOUTS)
  if (!tarnix_py_new_reference) return;
  static constexpr Py_UCS4 kLargest[4] = {0x7F, 0xFF, 0xFFFF, 0x10FFFF};
  for (int k = 0; k < 4; ++k) {
    PyObject* s = PyUnicode_New(2, kLargest[k]);
    if (!s) {
      PyErr_Clear();
      continue;
    }
    PyCompactUnicodeObject& h = detail::str_headers[k];
    const std::size_t size = k == 0 ? sizeof(PyASCIIObject) : sizeof(PyCompactUnicodeObject);
    std::memcpy(static_cast<void*>(&h), s, size);
    // Only a header that holds no address: the text follows it, as the kind's data macro finds
    // it, and (before 3.12) no wide-character form shares the text, as a UCS-4 str's does.
    bool plain = Py_TYPE(s) == &PyUnicode_Type && PyUnicode_IS_COMPACT(s) &&
                 PyUnicode_IS_ASCII(s) == (k == 0) && h._base.hash == -1 &&
                 static_cast<char*>(PyUnicode_DATA(s)) == reinterpret_cast<char*>(s) + size;
#if PY_VERSION_HEX < 0x030C0000
    plain = plain && h._base.wstr == nullptr;
#endif
    detail::str_header_known[k] = plain && (k == 0 || h.utf8 == nullptr);
    Py_DECREF(s);
  }
#endif
}

// A new str of n characters (n at least 1) of the kind that max_char needs, its text left for the
// caller to write, as PyUnicode_New(n, max_char) makes it; null with an exception set when it
// cannot be made. On CPython the object is laid out here from the learnt header: PyUnicode_New's
// choice of kind and its field-by-field writes were a third of the cost of a short str.
inline PyObject* new_str(std::size_t n, Py_UCS4 max_char) {
#if defined(TARNIX_OBJECT_LAYOUTS)
  switch (detail::str_kind_of(max_char)) {
    case 0:
      if (detail::str_header_known[0]) [[likely]]
        return detail::laid_out_str<0>(n);
      break;
    case 1:
      if (detail::str_header_known[1]) [[likely]]
        return detail::laid_out_str<1>(n);
      break;
    case 2:
      if (detail::str_header_known[2]) [[likely]]
        return detail::laid_out_str<2>(n);
      break;
    default:
      if (detail::str_header_known[3]) [[likely]]
        return detail::laid_out_str<3>(n);
      break;
  }
#endif
  return PyUnicode_New(static_cast<Py_ssize_t>(n), max_char);
}

// A new float, as PyFloat_FromDouble makes one when its free list is empty (as it is while a
// document's floats are made): its block from the object allocator, its type and its start of life.
inline PyObject* float_of(double d) {
#if defined(TARNIX_OBJECT_LAYOUTS)
  if (tarnix_py_new_reference) [[likely]] {
    auto* f = static_cast<PyFloatObject*>(PyObject_Malloc(sizeof(PyFloatObject)));
    if (!f) return PyErr_NoMemory();
    Py_SET_TYPE(f, &PyFloat_Type);
    PyObject* started = detail::started(f);
    f->ob_fval = d;
    return started;
  }
#endif
  return PyFloat_FromDouble(d);
}

#if defined(TARNIX_OBJECT_LAYOUTS) && PYLONG_BITS_IN_DIGIT == 30
#define TARNIX_INT_LAYOUTS 1
namespace detail {
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr std::size_t kIntHeader = offsetof(PyLongObject, long_value.ob_digit);
#else
inline constexpr std::size_t kIntHeader = offsetof(PyLongObject, ob_digit);
#endif
// The headers of new ints of one to three digits, positive ([0] to [2]) and negative ([3] to
// [5]), as the interpreter writes them before the digits (the type, and the sign and count of
// digits as its version keeps them), copied at import from ints it made.
struct IntHeader {
  alignas(8) unsigned char bytes[kIntHeader];
};
inline IntHeader int_headers[6];
inline bool int_headers_known = false;
// The interpreter's shared small ints run from small_int_low to small_int_high (-5 to 256 up to
// 3.14, -5 to 1024 in 3.15): learnt at import, as a value outside them is laid out here.
inline std::int64_t small_int_low = -5;
inline std::uint64_t small_int_high = 256;

// Whether the interpreter answers v with one shared object.
inline bool shared_int(long long v) {
  PyObject* a = PyLong_FromLongLong(v);
  PyObject* b = PyLong_FromLongLong(v);
  const bool shared = a && a == b;
  Py_XDECREF(a);
  Py_XDECREF(b);
  return shared;
}

// An int of the magnitude beyond the interpreter's shared small ones, laid out from its header.
inline PyObject* laid_out_int(std::uint64_t magnitude, bool negative) {
  const std::size_t digits = magnitude >> 30 == 0 ? 1 : magnitude >> 60 == 0 ? 2 : 3;
  void* block = block_with_header(int_headers[(negative ? 3 : 0) + digits - 1].bytes, kIntHeader,
                                  kIntHeader + digits * sizeof(digit));
  if (!block) return nullptr;
  auto* d = reinterpret_cast<digit*>(static_cast<char*>(block) + kIntHeader);
  d[0] = static_cast<digit>(magnitude & PyLong_MASK);
  if (digits > 1) d[1] = static_cast<digit>((magnitude >> 30) & PyLong_MASK);
  if (digits > 2) d[2] = static_cast<digit>(magnitude >> 60);
  return started(block);
}
}  // namespace detail
#endif

// Learns, once at import, the headers of new ints from ints the interpreter makes, and checks
// that ints laid out from them equal its own. Until then, and where that cannot be, int_of asks
// PyLong_FromLongLong and PyLong_FromUnsignedLongLong.
inline void learn_int_headers() {
#if defined(TARNIX_INT_LAYOUTS)
  if (!tarnix_py_new_reference) return;
  // The shared ints are a contiguous run around 0: its ends, by halving.
  constexpr long long kFar = 1LL << 20;
  if (!detail::shared_int(256) || !detail::shared_int(-5) || detail::shared_int(kFar) ||
      detail::shared_int(-kFar)) {
    PyErr_Clear();
    return;
  }
  long long shared = 256, unshared = kFar;
  while (unshared - shared > 1) {
    const long long mid = shared + (unshared - shared) / 2;
    (detail::shared_int(mid) ? shared : unshared) = mid;
  }
  detail::small_int_high = static_cast<std::uint64_t>(shared);
  shared = -5, unshared = -kFar;
  while (shared - unshared > 1) {
    const long long mid = shared - (shared - unshared) / 2;
    (detail::shared_int(mid) ? shared : unshared) = mid;
  }
  detail::small_int_low = shared;
  static constexpr std::uint64_t kMagnitudes[3] = {(1ULL << 21) + 7, (1ULL << 30) + 1,
                                                   (1ULL << 60) + 1};
  for (int k = 0; k < 6; ++k) {
    const std::uint64_t m = kMagnitudes[k % 3];
    PyObject* v =
        k < 3 ? PyLong_FromUnsignedLongLong(m) : PyLong_FromLongLong(-static_cast<long long>(m));
    if (!v) {
      PyErr_Clear();
      return;
    }
    std::memcpy(detail::int_headers[k].bytes, v, detail::kIntHeader);
    Py_DECREF(v);
  }
  // Every width and sign at its edges, and the first ints past the shared ones, against the
  // interpreter's own.
  const auto same_as_theirs = [](std::uint64_t m, bool negative) {
    PyObject* mine = detail::laid_out_int(m, negative);
    PyObject* theirs =
        negative ? PyLong_FromLongLong(-static_cast<long long>(m)) : PyLong_FromUnsignedLongLong(m);
    const bool same = mine && theirs && PyObject_RichCompareBool(mine, theirs, Py_EQ) == 1 &&
                      PyObject_Hash(mine) == PyObject_Hash(theirs);
    Py_XDECREF(mine);
    Py_XDECREF(theirs);
    return same;
  };
  static constexpr std::uint64_t kChecks[] = {(1ULL << 30) - 1, 1ULL << 30, (1ULL << 60) - 1,
                                              1ULL << 60,       ~0ULL >> 1, ~0ULL};
  bool same = same_as_theirs(detail::small_int_high + 1, false) &&
              same_as_theirs(static_cast<std::uint64_t>(-(detail::small_int_low - 1)), true);
  for (std::uint64_t m : kChecks)
    same = same && same_as_theirs(m, false) && (m > (~0ULL >> 1) || same_as_theirs(m, true));
  PyErr_Clear();
  detail::int_headers_known = same;
#endif
}

// A new int of a value that the parser read as a machine integer, as PyLong_FromLongLong (for a
// negative one) or PyLong_FromUnsignedLongLong makes it: the interpreter's shared object for a
// small value, and otherwise, on CPython, one laid out here from the learnt header.
inline PyObject* int_of(std::uint64_t value) {
#if defined(TARNIX_INT_LAYOUTS)
  if (value > detail::small_int_high && detail::int_headers_known) [[likely]]
    return detail::laid_out_int(value, false);
#endif
  return PyLong_FromUnsignedLongLong(value);
}
inline PyObject* int_of_negative(std::int64_t value) {
#if defined(TARNIX_INT_LAYOUTS)
  if (value < detail::small_int_low && detail::int_headers_known) [[likely]]
    return detail::laid_out_int(0 - static_cast<std::uint64_t>(value), true);
#endif
  return PyLong_FromLongLong(value);
}

// A new list of the n items at `items` (n at least 1), which takes over their references; null
// with an exception set (and the references still the caller's) when it cannot be made. On
// CPython it is made as PyList_New makes one when its free list is empty, but its item array
// is not cleared first (every slot is written at once) and it is tracked once it is full.
[[gnu::noinline]] inline PyObject* list_of(PyObject* const* items, std::size_t n) {
#if defined(TARNIX_OBJECT_LAYOUTS)
  PyListObject* list = PyObject_GC_New(PyListObject, &PyList_Type);
  if (!list) return nullptr;
  list->ob_item = static_cast<PyObject**>(PyMem_Malloc(n * sizeof(PyObject*)));
  if (!list->ob_item) {
    Py_SET_SIZE(list, 0);
    list->allocated = 0;
    Py_DECREF(list);
    return PyErr_NoMemory();
  }
  std::memcpy(list->ob_item, items, n * sizeof(PyObject*));
  Py_SET_SIZE(list, static_cast<Py_ssize_t>(n));
  list->allocated = static_cast<Py_ssize_t>(n);
  PyObject_GC_Track(list);
  return reinterpret_cast<PyObject*>(list);
#else
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items[i]);
  return list;
#endif
}

}  // namespace tarnix::compat

namespace tarnix::compat {

// The UTF-8 form of a str, as PyUnicode_AsUTF8AndSize gives it. On CPython it is read in place
// where the object already holds it (the data of a compact ASCII string, or the cached UTF-8 of
// another compact string), which saves the call on every string of a document.
inline const char* utf8_of(PyObject* text, Py_ssize_t* length) {
#if !defined(PYPY_VERSION)
  if (PyUnicode_IS_COMPACT_ASCII(text)) {
    *length = reinterpret_cast<PyASCIIObject*>(text)->length;
    return reinterpret_cast<const char*>(reinterpret_cast<PyASCIIObject*>(text) + 1);
  }
  if (PyUnicode_IS_COMPACT(text)) {
    const auto* compact = reinterpret_cast<PyCompactUnicodeObject*>(text);
    if (compact->utf8) {
      *length = compact->utf8_length;
      return compact->utf8;
    }
  }
#endif
  return PyUnicode_AsUTF8AndSize(text, length);
}

// The value of an int (or subclass) of at most two digits, read from CPython's own digits; false
// (and nothing read) for longer ints and on PyPy, where the caller asks the C API.
inline bool small_int_value(PyObject* number, long long* value) {
#if !defined(PYPY_VERSION) && PYLONG_BITS_IN_DIGIT == 30
  const auto* object = reinterpret_cast<PyLongObject*>(number);
#if PY_VERSION_HEX >= 0x030C0000
  const std::uintptr_t tag = object->long_value.lv_tag;
  const std::uintptr_t digits = tag >> _PyLong_NON_SIZE_BITS;
  const bool negative = (tag & _PyLong_SIGN_MASK) == 2;
  const digit* d = object->long_value.ob_digit;
#else
  const Py_ssize_t size = Py_SIZE(object);
  const std::size_t digits = static_cast<std::size_t>(size < 0 ? -size : size);
  const bool negative = size < 0;
  const digit* d = object->ob_digit;
#endif
  if (digits > 2) return false;
  long long magnitude = 0;
  if (digits == 2)
    magnitude = static_cast<long long>(d[0]) | (static_cast<long long>(d[1]) << PyLong_SHIFT);
  else if (digits == 1)
    magnitude = static_cast<long long>(d[0]);
  *value = negative ? -magnitude : magnitude;
  return true;
#else
  (void)number;
  (void)value;
  return false;
#endif
}

}  // namespace tarnix::compat

namespace tarnix::compat {

#if !defined(PYPY_VERSION)
// On CPython a large output is written into the result bytes object itself, grown with
// _PyBytes_Resize through the same capacities as any byte buffer and cut to length at the end:
// no final copy of the whole output into a new object. Below kBytesFrom the blocks are plain
// heap blocks and the result is a copy, as a small block would move when cut anyway.
struct BytesBlocks {
  static constexpr std::size_t kBytesFrom = 4096;
  static constexpr std::size_t header(std::size_t capacity) {
    return capacity >= kBytesFrom ? offsetof(PyBytesObject, ob_sval) : 0;
  }
  // _PyBytes_Resize frees the object when it fails.
  static constexpr bool loses_block(std::size_t capacity) { return capacity >= kBytesFrom; }
  static void* allocate(std::size_t size) {
    if (size < kBytesFrom) return mem::allocate(size);
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!bytes) PyErr_Clear();  // reported as the allocation fault it is
    return bytes;
  }
  static void* reallocate(void* block, std::size_t capacity, std::size_t length, std::size_t size) {
    if (size < kBytesFrom) return mem::reallocate(block, size);
    if (capacity < kBytesFrom) {
      // From a heap block into the first bytes object; the heap block stays if that fails.
      void* bytes = allocate(size);
      if (!bytes) return nullptr;
      std::memcpy(PyBytes_AS_STRING(static_cast<PyObject*>(bytes)), block, length);
      mem::deallocate(block);
      return bytes;
    }
    PyObject* bytes = static_cast<PyObject*>(block);
    if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(size)) < 0) {
      PyErr_Clear();
      return nullptr;
    }
    return bytes;
  }
  static void deallocate(void* block, std::size_t capacity) {
    if (capacity >= kBytesFrom)
      Py_DECREF(static_cast<PyObject*>(block));
    else
      mem::deallocate(block);
  }
};
using OutputBlocks = BytesBlocks;
#else
using OutputBlocks = HeapBlocks;
#endif

using OutputBuffer = BasicByteBuffer<OutputBlocks>;

// The result bytes of an output buffer, which is empty afterwards; null with an exception set
// when the interpreter cannot make it.
inline PyObject* finish_output(OutputBuffer& out) {
  const auto length = static_cast<Py_ssize_t>(out.size());
#if !defined(PYPY_VERSION)
  if (out.capacity() >= BytesBlocks::kBytesFrom) {
    PyObject* bytes = static_cast<PyObject*>(out.release_block());
    if (_PyBytes_Resize(&bytes, length) < 0) return nullptr;
    return bytes;
  }
#endif
  PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), length);
  out.discard();
  return bytes;
}

}  // namespace tarnix::compat

namespace tarnix::compat {

// The double of an exact float. PyPy declares the same layout and fills it when the object
// crosses into C, where PyFloat_AS_DOUBLE is a call into its C-API layer.
inline double float_value(PyObject* number) {
#if defined(PYPY_VERSION)
  return reinterpret_cast<PyFloatObject*>(number)->ob_fval;
#else
  return PyFloat_AS_DOUBLE(number);
#endif
}

// The item array of a list (or subclass) of at least one item, valid until Python code runs;
// null with an exception set when PyPy cannot give it. On PyPy the list is first turned into the
// storage its C-API layer hands out, as PyList_GET_ITEM would do item by item. PySequence_Fast
// of a list is the list itself, and PyPy's PySequence_Fast_ITEMS makes that storage on its own:
// the call before it would cost 4% of a list of two floats.
inline PyObject** list_items(PyObject* list) {
#if defined(PYPY_VERSION)
  return PySequence_Fast_ITEMS(list);
#else
  return reinterpret_cast<PyListObject*>(list)->ob_item;
#endif
}

}  // namespace tarnix::compat

namespace tarnix::compat {

// PyPy's C-API layer hands a list's items to C by turning the list's storage into an array of C
// references, which the list keeps for its life and gives up only through a finaliser after it
// dies. Items that are containers then outlive their list by a full collection for each level of
// nesting, in memory the collector does not count, so resident memory grows without bound while
// nested documents are written over and over. Deleting an empty slice turns the storage back
// into the interpreter's own, which drops those references at once. Only an exact list: a
// subclass could override the deletion. Nothing to do on CPython.
inline void give_back_list_storage(PyObject* list) {
#if defined(PYPY_VERSION)
  if (Py_TYPE(list) == &PyList_Type && PyList_SetSlice(list, 0, 0, nullptr) < 0) PyErr_Clear();
#else
  (void)list;
#endif
}

// The same for a list of a dict's pairs that the module owns: emptied, it lets go of the pairs,
// and through them of the dict's members, before it is released.
inline void give_back_pairs(PyObject* pairs) {
#if defined(PYPY_VERSION)
  if (PyList_SetSlice(pairs, 0, PY_SSIZE_T_MAX, nullptr) < 0) PyErr_Clear();
#else
  (void)pairs;
#endif
}

}  // namespace tarnix::compat
