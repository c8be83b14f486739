#include "de/validate.h"

#include <array>
#include <cstring>

#include "base/buffer.h"
#include "de/lex.h"
#include "de/number.h"
#include "de/structural.h"
#include "de/utf8.h"
#include "de/walk.h"

namespace tarnix::de {

namespace {

// Entries of the nesting stack: one byte per open container.
constexpr std::uint8_t kArray = 0;
constexpr std::uint8_t kObject = 1;

ValidationError failure(DecodeError kind, const Cursor& c) {
  return {kind, c.location(), 0, 0, {}};
}

// Whether the string whose content starts at `content` is well formed, read where it lies: the
// cursor is at its first backslash, `non_ascii` says whether the run before it has bytes beyond
// ASCII. Escapes are read without being written out, and the UTF-8 of the raw content is checked
// whole, which gives the verdict of the unescaped content: escapes are ASCII in the input and
// whole characters in the output, so neither can complete or break a sequence of the other.
// (Writing the content out and checking that took two fifths of the validation of escaped
// text.) On true the cursor is past the closing quote. Out of line: inlined into the common
// path, the escape reader it calls was left out of line instead (gen-text 14% more instructions).
[[gnu::noinline]] bool escaped_string_ok(Cursor& c, const std::uint8_t* content, bool non_ascii) {
  for (;;) {
    const std::uint8_t b = c.take();
    if (b == '\\') {
      std::uint32_t point;
      if (detail::read_escape_point(c, &point) != DecodeError::None) return false;
    } else if (b == '"') {
      return !non_ascii || utf8::check(content, static_cast<std::size_t>(c.pos - 1 - content)).ok;
    } else {
      return false;  // a control byte
    }
    if (c.at_end()) return false;
    const simd::StringRun run = simd::find_special(c.pos, c.remaining());
    non_ascii = non_ascii || run.non_ascii;
    c.pos += run.length;
    if (c.at_end()) return false;
  }
}

// The opening quote has been consumed. A well-formed string is read in place (above), and the
// cursor left past its closing quote; on false the cursor is back at the string's content.
inline bool string_ok(Cursor& c) {
  const std::uint8_t* raw = c.pos;
  const simd::StringRun run = simd::find_special(raw, c.remaining());
  if (run.length < c.remaining()) {
    const std::uint8_t end = raw[run.length];
    c.pos = raw + run.length + 1;
    if (end == '"' && (!run.non_ascii || utf8::check(raw, run.length).ok)) [[likely]]
      return true;
    c.pos = raw + run.length;
    if (end == '\\' && escaped_string_ok(c, raw, run.non_ascii)) return true;
    c.pos = raw;
  }
  return false;
}

// A string that string_ok() refused (the cursor at its content), read again from its start by
// scan_string for the exact report: its grammar, then the UTF-8 of its content (on the escape
// path the unescaped content in the scratch buffer). The scratch buffer is empty again on every
// way out, so no memory is held between strings. Out of line: the common path returns a bool,
// not this report.
[[gnu::noinline]] ValidationError string_report(Cursor& c, ByteBuffer& scratch,
                                                ByteBuffer* bad_content) {
  const std::uint8_t* raw = c.pos;
  const StringText t = scan_string(c, scratch);
  if (t.error != DecodeError::None) [[unlikely]] {
    scratch.discard();
    return {t.error, c.location(), 0, 0, t.fault};
  }
  if (t.ascii) return {};
  const utf8::Check u = utf8::check(t.start, t.length);
  if (!u.ok && bad_content) [[unlikely]] {
    // A copy for the error report; without memory for it the report goes without the bytes.
    (void)bad_content->assign_exact(t.start, t.length);
  }
  if (t.escaped) scratch.discard();
  if (!u.ok) [[unlikely]] {
    const std::size_t start =
        static_cast<std::size_t>(raw - c.begin) + (t.escaped ? raw_offset(raw, u.index) : u.index);
    // An incomplete sequence runs to the closing quote, just before the cursor.
    const std::size_t end = u.bad_length ? start + u.bad_length : c.location() - 1;
    return {DecodeError::IllFormedUtf8, c.location(), u.index, u.bad_length, {}, start, end};
  }
  return {};
}

// True when a number with a fraction but no exponent is known to be finite: fewer than 309 integer
// digits keep it below 1e308, which is below the largest double.
inline bool surely_finite(const NumberText& n) { return !n.exponent && n.length <= 309; }

inline ValidationError validate_number(Cursor& c) {
  const NumberText n = scan_number(c);
  if (n.error != DecodeError::None) return failure(n.error, c);
  // Integers are accepted at any length; other numbers are converted only to refuse infinities,
  // and the common short decimal fraction cannot be one.
  if (!n.integral && !surely_finite(n)) {
    double value;
    if (!text_to_double(n.start, n.length, &value)) return failure(DecodeError::InvalidNumber, c);
  }
  return {};
}

// The sink of the walk (de/walk.h): nothing is built, so a value is only whether its step
// succeeded; a failure's details wait in `error` until the walk reports it at the cursor.
// kBounded: the walk also stops beyond a depth and an excess of numbers (valid_and_sparse), which
// costs the plain validation nothing.
template <bool kBounded>
struct Validator {
  ByteBuffer* bad_content;
  ByteBuffer nesting{};                // the NestingStack
  std::size_t depth_limit = SIZE_MAX;  // containers open at once beyond which the walk stops
  // Numbers met less members met; the walk stops when it goes above the limit.
  std::ptrdiff_t excess = 0;
  std::ptrdiff_t excess_limit = PTRDIFF_MAX;
  ByteBuffer scratch{};  // unescaped content of the string being checked, from its first backslash
  ValidationError error{};

  using Value = bool;
  using Object = bool;
  static bool ok(bool v) { return v; }
  bool string(Cursor& c) { return string_ok(c) || record(string_report(c, scratch, bad_content)); }
  bool number(Cursor& c) {
    if constexpr (kBounded) {
      if (++excess > excess_limit) [[unlikely]] {
        error = {DecodeError::OutOfMemory, 0, 0, 0, {}};  // any kind but None: the walk stops
        return false;
      }
    }
    return record(validate_number(c));
  }
  static bool literal(std::uint8_t) { return true; }
  static bool empty_array() { return true; }
  bool open_array() { return push(kArray); }
  static bool new_object() { return true; }
  static void drop_object(bool) {}
  static bool empty_object(bool) { return true; }
  bool key(Cursor& c) {
    if constexpr (kBounded) --excess;
    return string(c);
  }
  static void drop_key(bool) {}
  bool open_object(bool, bool) { return push(kObject); }
  bool nested() const { return !nesting.empty(); }
  std::uint8_t top() const { return nesting.back(); }
  static bool is_object(std::uint8_t kind) { return kind == kObject; }
  static bool add_member(std::uint8_t, bool) { return true; }
  static void set_key(std::uint8_t, bool) {}
  bool close_object(std::uint8_t) {
    nesting.pop();
    return true;
  }
  static bool add_item(std::uint8_t, bool) { return true; }
  bool close_array(std::uint8_t) {
    nesting.pop();
    return true;
  }
  void fail(DecodeError kind) { error = {kind, 0, 0, 0, {}}; }
  static void release_top() {}
  static ValidationError done(bool) { return {}; }
  static ValidationError trailing(bool, const Cursor& c) {
    return {DecodeError::ExpectedEof, c.location(), 0, 0, {}};
  }
  ValidationError failure(const Cursor& c) {
    error.location = c.location();
    return error;
  }

  bool record(const ValidationError& e) {
    if (e.kind == DecodeError::None) [[likely]]
      return true;
    error = e;
    return false;
  }
  bool push(std::uint8_t kind) {
    if constexpr (kBounded) {
      if (nesting.size() >= depth_limit) [[unlikely]] {
        error = {DecodeError::OutOfMemory, 0, 0, 0, {}};  // any kind but None: the walk stops
        return false;
      }
    }
    if (AllocFault f = nesting.push(kind)) {
      error = {DecodeError::OutOfMemory, 0, 0, 0, f};
      return false;
    }
    return true;
  }
};

// Bytes that may follow a number or a literal: whitespace, a bracket, a colon or a comma.
inline constexpr auto kEndsScalar = [] {
  std::array<bool, 256> t{};
  for (const char b : {' ', '\t', '\n', '\r', '[', ']', '{', '}', ':', ','})
    t[static_cast<std::uint8_t>(b)] = true;
  return t;
}();

inline bool ends_scalar(const std::uint8_t* data, std::size_t length, std::size_t at) {
  return at == length || kEndsScalar[data[at]];
}

inline bool literal_at(const std::uint8_t* data, std::size_t length, std::size_t p,
                       const char* word, std::size_t n) {
  return length - p >= n && std::memcmp(data + p, word, n) == 0 && ends_scalar(data, length, p + n);
}

inline bool number_at(const std::uint8_t* data, std::size_t length, std::size_t p) {
  Cursor c(data, length);
  c.pos = data + p;
  const NumberText n = scan_number(c);
  if (n.error != DecodeError::None) return false;
  double value;
  return (n.integral || surely_finite(n) || text_to_double(n.start, n.length, &value)) &&
         ends_scalar(data, length, c.location());
}

// The grammar over the structural index: each position is a token whose first byte says what it
// is, and what lies between two positions the index has vouched for (whitespace, or a string's
// content and closing quote), so no byte is looked at twice and none between tokens at all. A
// number or literal must end where whitespace or a structural byte follows, the only place where
// the index's word is not enough. True only for a valid document; false for every invalid one,
// and for a valid one only when memory for the nesting runs out, or it is too long to index, or
// (with `numbers_yield`) when numbers come thick: the byte-by-byte reading takes them faster
// (canada or a list of numbers took 1.4 to 1.7 times its time indexed).
// kBounded: also false past `depth` containers open at once, or when numbers outnumber the members
// met by more than `excess`, as valid_and_sparse asks. Out of line, as the byte walk is, so that
// neither shapes the other's code.
template <bool kBounded>
[[gnu::noinline]] bool indexed_valid(const std::uint8_t* data, std::size_t length,
                                     bool numbers_yield, std::size_t depth = SIZE_MAX,
                                     std::ptrdiff_t excess = PTRDIFF_MAX) {
  if (length > StructuralIndex::kMostLength) return false;
  // The bounded reading often stops at a list's third number: its first batch is one block.
  StructuralIndex ix(data, length, kBounded);
  if (numbers_yield && ix.mostly_numbers()) return false;
  std::uint8_t stack[256];
  ByteBuffer nesting;
  nesting.start_in(stack, sizeof stack);
  // The index ends with the length, where there is no byte: it reads as 0, which nothing takes.
  const auto at = [data, length](std::uint32_t p) -> std::uint8_t {
    return p < length ? data[p] : 0;
  };
  std::ptrdiff_t numbers_ahead = 0;  // numbers met less members met
  const auto room_for = [&nesting, depth] { return !kBounded || nesting.size() < depth; };
  std::uint32_t p = ix.next();

value:
  switch (at(p)) {
    case '"': break;
    case '[': {
      const std::uint32_t q = ix.next();
      if (at(q) == ']') break;
      if (!room_for() || nesting.push(kArray)) return false;
      p = q;
      goto value;
    }
    case '{': {
      const std::uint8_t b = at(ix.next());
      if (b == '}') break;
      if (b != '"' || at(ix.next()) != ':' || !room_for() || nesting.push(kObject)) return false;
      if constexpr (kBounded) --numbers_ahead;
      p = ix.next();
      goto value;
    }
    case 't':
      if (!literal_at(data, length, p, "true", 4)) return false;
      break;
    case 'f':
      if (!literal_at(data, length, p, "false", 5)) return false;
      break;
    case 'n':
      if (!literal_at(data, length, p, "null", 4)) return false;
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if (!number_at(data, length, p)) return false;
      if constexpr (kBounded) {
        if (++numbers_ahead > excess) return false;
      }
      break;
    default: return false;
  }

after_value:
  p = ix.next();
  if (nesting.empty()) return p == length && ix.vouched();
  {
    const bool object = nesting.back() == kObject;
    const std::uint8_t b = at(p);
    if (b == ',') {
      if (object) {
        if (at(ix.next()) != '"' || at(ix.next()) != ':') return false;
        if constexpr (kBounded) --numbers_ahead;
      }
      p = ix.next();
      goto value;
    }
    if (b != (object ? '}' : ']')) return false;
    nesting.pop();
    goto after_value;
  }
}

// From this length on a document is first read through its structural index, which costs a
// little to set up (a 56-byte object takes 0.92 times its time byte by byte, one of 141 bytes
// 0.75, a record of 482 bytes 0.68; a 39-byte one the same). Only with the wide kernel: with the
// baseline's the index is made at about the speed of the byte-by-byte reading and loses (twitter
// 1.05 times its time, citm_catalog 1.09).
constexpr std::size_t kIndexedFrom = 64;

// The bounded check often stops at its first tokens (a list's third number), where the index's
// setup is all cost: from this length on it pays (a record of 482 bytes, an object of 269: 0.8 of
// their time byte by byte; an object of 84 bytes 1.08).
constexpr std::size_t kBoundedIndexedFrom = 256;

bool indexed_road(std::size_t length, std::size_t from) {
  return length >= from && index_kernel() != IndexKernel::Baseline;
}

}  // namespace

bool indexed_validation(const std::uint8_t* data, std::size_t length) {
  return indexed_valid<false>(data, length, false);
}

[[gnu::noinline]] ValidationError validate_bytewise(const std::uint8_t* data, std::size_t length,
                                                    ByteBuffer* bad_content) {
  Cursor c(data, length);
  Validator<false> v{bad_content};
  return walk(c, v);
}

ValidationError validate_json(const std::uint8_t* data, std::size_t length,
                              ByteBuffer* bad_content) {
  // A valid document needs only the indexed reading; an invalid one is read again byte by byte
  // for the report, which the index cannot give.
  if (indexed_road(length, kIndexedFrom) && indexed_valid<false>(data, length, true)) return {};
  return validate_bytewise(data, length, bad_content);
}

bool valid_and_sparse(const std::uint8_t* data, std::size_t length, std::size_t depth,
                      std::size_t excess) {
  // The nesting stack never grows past its limit, so it lives here and nothing is allocated.
  constexpr std::size_t kMost = 256;
  const std::size_t depth_limit = depth < kMost ? depth : kMost;
  const std::ptrdiff_t excess_limit =
      excess < PTRDIFF_MAX ? static_cast<std::ptrdiff_t>(excess) : PTRDIFF_MAX;
  // Read through the index the answer is final: with the stack here nothing is allocated.
  if (indexed_road(length, kBoundedIndexedFrom))
    return indexed_valid<true>(data, length, false, depth_limit, excess_limit);
  std::uint8_t stack[kMost];
  Cursor c(data, length);
  Validator<true> v{nullptr};
  v.nesting.start_in(stack, kMost);
  v.depth_limit = depth_limit;
  v.excess_limit = excess_limit;
  return walk(c, v).kind == DecodeError::None;
}

}  // namespace tarnix::de
