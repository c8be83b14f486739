// The bit kernels of the structural index: what each byte of a 64-byte block is (quote,
// backslash, whitespace, bracket or separator, control byte, byte beyond ASCII) as one bit per
// byte, and the carry-free arithmetic on those masks that finds escaped bytes and the extent of
// strings. The classification has a baseline form (SSE2) and a wider one (AVX2) for processors
// that report it; both give the same masks, which the tests and the fuzzer check. The driver that
// turns the masks into an index lives with the grammar (de/structural.h).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace tarnix::simd {

// One bit per byte of a block, bit i for byte i.
struct BlockBits {
  std::uint64_t quote;      // "
  std::uint64_t backslash;  // '\'
  std::uint64_t space;      // space, tab, line feed, carriage return
  std::uint64_t op;         // [ ] { } : ,
  std::uint64_t control;    // below 0x20 (whitespace included)
  std::uint64_t high;       // 0x80 and above
};

namespace detail {

inline std::uint64_t bits16(__m128i m, int shift) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m))) << shift;
}

[[gnu::target("avx2")]] inline std::uint64_t bits32(__m256i m, int shift) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(m))) << shift;
}

}  // namespace detail

// Baseline: four 16-byte loads; `block` holds 64 readable bytes.
inline BlockBits classify_sse2(const std::uint8_t* block) {
  BlockBits b{0, 0, 0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    const int s = 16 * k;
    b.quote |= detail::bits16(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x22)), s);
    b.backslash |= detail::bits16(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x5C)), s);
    const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x20)),
                                                 _mm_cmpeq_epi8(v, _mm_set1_epi8(0x09))),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x0A)),
                                                 _mm_cmpeq_epi8(v, _mm_set1_epi8(0x0D))));
    b.space |= detail::bits16(ws, s);
    // [ and ] are { and } less 0x20: one OR folds the brackets of both kinds together.
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i op = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8(0x7B)),
                                                 _mm_cmpeq_epi8(folded, _mm_set1_epi8(0x7D))),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x3A)),
                                                 _mm_cmpeq_epi8(v, _mm_set1_epi8(0x2C))));
    b.op |= detail::bits16(op, s);
    b.control |= detail::bits16(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v), s);
    b.high |= detail::bits16(v, s);
  }
  return b;
}

// The same masks from two 32-byte loads; only for processors with AVX2.
[[gnu::target("avx2")]] inline BlockBits classify_avx2(const std::uint8_t* block) {
  BlockBits b{0, 0, 0, 0, 0, 0};
  for (int k = 0; k < 2; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * k));
    const int s = 32 * k;
    b.quote |= detail::bits32(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x22)), s);
    b.backslash |= detail::bits32(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x5C)), s);
    // Whitespace and the six operators by two table lookups on the low and the high nibble: a
    // byte is in a class when both of its nibbles' entries carry the class's bit.
    //   bit 0: space (0x20), 1: tab, line feed, carriage return (0x09 0x0A 0x0D),
    //   bit 2: , (0x2C), 3: : (0x3A), 4: [ ] { } (0x5B 0x5D 0x7B 0x7D)
    const __m256i low_table =
        _mm256_setr_epi8(1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2 | 8, 16, 4, 2 | 16, 0, 0,  //
                         1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2 | 8, 16, 4, 2 | 16, 0, 0);
    const __m256i high_table =
        _mm256_setr_epi8(2, 0, 1 | 4, 8, 0, 16, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0,  //
                         2, 0, 1 | 4, 8, 0, 16, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i low = _mm256_shuffle_epi8(low_table, _mm256_and_si256(v, nibble));
    const __m256i high =
        _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    const __m256i cls = _mm256_and_si256(low, high);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ws = _mm256_and_si256(cls, _mm256_set1_epi8(1 | 2));
    const __m256i op = _mm256_and_si256(cls, _mm256_set1_epi8(4 | 8 | 16));
    b.space |= ~detail::bits32(_mm256_cmpeq_epi8(ws, zero), s) & (std::uint64_t{0xFFFFFFFF} << s);
    b.op |= ~detail::bits32(_mm256_cmpeq_epi8(op, zero), s) & (std::uint64_t{0xFFFFFFFF} << s);
    b.control |=
        detail::bits32(_mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v), s);
    b.high |= detail::bits32(v, s);
  }
  return b;
}

// UTF-8 well-formedness of a stream of blocks with AVX2, by three table lookups per byte (the
// high and low nibbles of the byte before, the high nibble of the byte itself) that name the
// errors each pair of bytes may make, and a test of the bytes that must continue a sequence of
// three or four. The verdict is the same as utf8::check's on the whole stream (which the tests and
// the fuzzer check); it says nothing of where a fault lies.
struct Utf8Stream {
  alignas(32) std::uint8_t last[32] = {};  // the last 32 bytes looked at
  bool incomplete = false;                 // they end inside a sequence
  bool error = false;
};

namespace detail {

[[gnu::target("avx2")]] inline __m256i table16(__m256i table, __m256i nibbles) {
  return _mm256_shuffle_epi8(table, nibbles);
}

// The 32 bytes ending n bytes before the end of `now`, the bytes before it taken from `before`.
template <int n>
[[gnu::target("avx2")]] inline __m256i preceding(__m256i now, __m256i before) {
  return _mm256_alignr_epi8(now, _mm256_permute2x128_si256(before, now, 0x21), 16 - n);
}

[[gnu::target("avx2")]] inline __m256i utf8_errors(__m256i now, __m256i before) {
  constexpr char kTooShort = 1 << 0;                     // a lead, then no continuation
  constexpr char kTooLong = 1 << 1;                      // ASCII, then a continuation
  constexpr char kOverlong3 = 1 << 2;                    // E0 80..9F
  constexpr char kTooLarge = 1 << 3;                     // F4 90..BF, F5..FF then anything
  constexpr char kSurrogate = 1 << 4;                    // ED A0..BF
  constexpr char kOverlong2 = 1 << 5;                    // C0 or C1, then a continuation
  constexpr char kTooLarge1000 = 1 << 6;                 // F5..FF 80..8F
  constexpr char kOverlong4 = 1 << 6;                    // F0 80..8F
  constexpr char kTwoConts = static_cast<char>(1 << 7);  // two continuations
  constexpr char kCarry = kTooShort | kTooLong | kTwoConts;
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i prev1 = preceding<1>(now, before);
  const __m256i byte1_high = table16(
      _mm256_setr_epi8(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                       kTooLong, kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2,
                       kTooShort, kTooShort | kOverlong3 | kSurrogate,
                       kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,  //
                       kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                       kTooLong, kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2,
                       kTooShort, kTooShort | kOverlong3 | kSurrogate,
                       kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
      _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble));
  constexpr char kLarge = kCarry | kTooLarge | kTooLarge1000;
  const __m256i byte1_low = table16(
      _mm256_setr_epi8(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry,
                       kCarry, kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
                       kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge,  //
                       kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry,
                       kCarry, kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
                       kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge),
      _mm256_and_si256(prev1, nibble));
  constexpr char kCont = kTooLong | kOverlong2 | kTwoConts;
  const __m256i byte2_high = table16(
      _mm256_setr_epi8(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                       kTooShort, kCont | kOverlong3 | kTooLarge1000 | kOverlong4,
                       kCont | kOverlong3 | kTooLarge, kCont | kSurrogate | kTooLarge,
                       kCont | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort,
                       kTooShort,  //
                       kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                       kTooShort, kCont | kOverlong3 | kTooLarge1000 | kOverlong4,
                       kCont | kOverlong3 | kTooLarge, kCont | kSurrogate | kTooLarge,
                       kCont | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort, kTooShort),
      _mm256_and_si256(_mm256_srli_epi16(now, 4), nibble));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(byte1_high, byte1_low), byte2_high);
  // The third byte of a sequence of three or four, and the fourth of four, must continue it: only
  // a lead of E0 and above two bytes before, or F0 and above three before, leaves 0x80 set here.
  const __m256i third = _mm256_subs_epu8(preceding<2>(now, before), _mm256_set1_epi8(0xE0 - 0x80));
  const __m256i fourth =
      _mm256_subs_epu8(preceding<3>(now, before), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must_continue =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must_continue, special);
}

}  // namespace detail

// The next 64 bytes of the stream, of which `high` says which are 0x80 or above.
[[gnu::target("avx2")]] inline void utf8_next_avx2(Utf8Stream& s, const std::uint8_t* block,
                                                   std::uint64_t high) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
  if (!high) {
    s.error = s.error || s.incomplete;
    s.incomplete = false;
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.last), b);
    return;
  }
  const __m256i before = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.last));
  const __m256i errors = _mm256_or_si256(detail::utf8_errors(a, before), detail::utf8_errors(b, a));
  // A lead in the last three bytes that needs more bytes than are left.
  const __m256i most =
      _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                       static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  const __m256i open = _mm256_subs_epu8(b, most);
  s.error = s.error || !_mm256_testz_si256(errors, errors);
  s.incomplete = !_mm256_testz_si256(open, open);
  _mm256_store_si256(reinterpret_cast<__m256i*>(s.last), b);
}

// What an escape needs of the bytes of a block; only blocks with escapes in strings ask.
struct EscapeBits {
  std::uint64_t escape;  // a byte that may follow a backslash: " \ / b f n r t u
  std::uint64_t u;       // u
  std::uint64_t hex;     // 0-9 a-f A-F
  std::uint64_t d;       // d or D, the first digit of a surrogate
};

inline EscapeBits classify_escapes(const std::uint8_t* block) {
  EscapeBits e{0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    const int s = 16 * k;
    auto eq = [v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));  // letters in lower case
    const __m128i u = eq('u');
    const __m128i escape =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(eq('"'), eq('\\')), _mm_or_si128(eq('/'), eq('b'))),
                     _mm_or_si128(_mm_or_si128(eq('f'), eq('n')),
                                  _mm_or_si128(_mm_or_si128(eq('r'), eq('t')), u)));
    // x < n exactly when min(x, n - 1) == x
    const __m128i digit = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const __m128i letter = _mm_sub_epi8(folded, _mm_set1_epi8('a'));
    const __m128i hex =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit),
                     _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter));
    e.escape |= detail::bits16(escape, s);
    e.u |= detail::bits16(u, s);
    e.hex |= detail::bits16(hex, s);
    e.d |= detail::bits16(_mm_cmpeq_epi8(folded, _mm_set1_epi8('d')), s);
  }
  return e;
}

// Bit i of the result is the XOR of bits 0 to i: 1 from an opening quote up to, not including,
// its closing quote.
inline std::uint64_t prefix_xor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The same by one carry-less multiplication by all ones.
[[gnu::target("pclmul")]] inline std::uint64_t prefix_xor_clmul(std::uint64_t x) {
  const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)),
                                               _mm_set1_epi8(static_cast<char>(0xFF)), 0);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

// The backslashes of a block that escape the byte after them. A run of backslashes pairs up from
// its first: the first, third, ... escape. `carry` is 1 when the last byte of the block before
// escapes the first byte of this one (which is then no escape of its own, whatever it is) and is
// set for the next block.
inline std::uint64_t escape_starts(std::uint64_t backslash, std::uint64_t& carry) {
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;  // bits 0, 2, 4, ...
  const std::uint64_t b = backslash & ~carry;             // runs that start in this block
  const std::uint64_t starts = b & ~(b << 1);
  // Adding a run's first bit clears the run when it starts on an even bit; runs that start on
  // an odd bit are left standing.
  const std::uint64_t even_runs = b & ~(b + (starts & kEven));
  const std::uint64_t odd_runs = b & ~even_runs;
  const std::uint64_t escapes = (even_runs & kEven) | (odd_runs & ~kEven);
  carry = escapes >> 63;
  return escapes;
}

}  // namespace tarnix::simd
