#include "de/structural.h"

#include <cpuid.h>

#include <bit>
#include <cstring>

#include "de/utf8.h"
#include "simd/structural.h"

namespace tarnix::de {

namespace {

constexpr bool is_hex(std::uint8_t b) {
  return static_cast<std::uint8_t>(b - '0') < 10 || static_cast<std::uint8_t>((b | 0x20) - 'a') < 6;
}

// The four hex digits at p as a 16-bit unit, or -1.
inline long hex_unit(const std::uint8_t* p) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t b = p[i];
    if (!is_hex(b)) return -1;
    v = (v << 4) | (b <= '9' ? b - '0' : (b | 0x20) - 'a' + 10);
  }
  return v;
}

// The \u escapes of a block whose first digit may make them a surrogate, `candidates` the bits
// of their u: a high surrogate must be followed by the escape of a low one, which is then passed
// over, and a low surrogate may not stand alone. Out of line: few escapes are of this kind.
[[gnu::noinline]] void check_surrogates(IndexState& s, std::size_t base, std::uint64_t candidates) {
  const std::uint8_t* d = s.data;
  const std::size_t n = s.length;
  for (; candidates; candidates &= candidates - 1) {
    const std::size_t u = base + static_cast<std::size_t>(std::countr_zero(candidates));
    if (u - 1 < s.escapes_from) continue;  // the second half of a pair, read with the first
    const long unit = u + 5 <= n ? hex_unit(d + u + 1) : -1;
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
      s.bad = true;
      return;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low =
          u + 11 <= n && d[u + 5] == '\\' && d[u + 6] == 'u' ? hex_unit(d + u + 7) : -1;
      if (low < 0xDC00 || low > 0xDFFF) {
        s.bad = true;
        return;
      }
      s.escapes_from = u + 11;
    }
  }
}

// The escapes of a block inside strings, `escaped` the bits of the bytes after their backslashes
// (the first byte's bit from the block before): each byte must be one of JSON's escapes, and a u
// must be followed by four hex digits, which may run into the next block.
inline void check_escapes(IndexState& s, const std::uint8_t* p, std::size_t base,
                          std::uint64_t escaped) {
  const simd::EscapeBits e = simd::classify_escapes(p);
  const std::uint64_t u = escaped & e.u;
  const std::uint64_t want_hex = (u << 1) | (u << 2) | (u << 3) | (u << 4) | s.hex_due;
  s.hex_due = (u >> 60) | (u >> 61) | (u >> 62) | (u >> 63);
  if ((escaped & ~e.escape) | (want_hex & ~e.hex)) s.bad = true;
  // A u whose next byte is in the next block is looked at as well.
  const std::uint64_t candidates = u & ((e.d >> 1) | (std::uint64_t{1} << 63));
  if (candidates) [[unlikely]]
    check_surrogates(s, base, candidates);
}

// The blocks [from, to) hold bytes beyond ASCII, and the block at `to` (if any) holds none, so no
// sequence runs on past `to`.
[[gnu::noinline]] void check_utf8(IndexState& s, std::size_t from, std::size_t to) {
  if (!utf8::check(s.data + from, to - from).ok) s.bad = true;
}

struct Baseline {
  static simd::BlockBits classify(const std::uint8_t* p) { return simd::classify_sse2(p); }
  static std::uint64_t prefix_xor(std::uint64_t x) { return simd::prefix_xor(x); }
  // Runs of blocks with bytes beyond ASCII are checked whole, when a block of ASCII ends them.
  static void utf8(IndexState& s, const std::uint8_t*, std::size_t base, std::uint64_t high) {
    if (high) [[unlikely]] {
      if (s.high_from == SIZE_MAX) s.high_from = base;
    } else if (s.high_from != SIZE_MAX) [[unlikely]] {
      check_utf8(s, s.high_from, base);
      s.high_from = SIZE_MAX;
    }
  }
};

struct Avx2 {
  [[gnu::target("avx2")]] static simd::BlockBits classify(const std::uint8_t* p) {
    return simd::classify_avx2(p);
  }
  [[gnu::target("pclmul")]] static std::uint64_t prefix_xor(std::uint64_t x) {
    return simd::prefix_xor_clmul(x);
  }
  [[gnu::target("avx2")]] static void utf8(IndexState& s, const std::uint8_t* p, std::size_t,
                                           std::uint64_t high) {
    if (high | s.utf8.incomplete) [[unlikely]]
      simd::utf8_next_avx2(s.utf8, p, high);
  }
};

// Indexes the 64 bytes at `p`, which stand at `base` in the document (a copy, for the last
// block), into `out`, and returns how many positions it wrote; up to 8 more slots past them may
// be written.
template <typename K>
inline std::size_t index_block(IndexState& s, const std::uint8_t* p, std::size_t base,
                               std::uint32_t* out) {
  const simd::BlockBits b = K::classify(p);
  const std::uint64_t first_escaped = s.escape_carry;
  const std::uint64_t escapes = simd::escape_starts(b.backslash, s.escape_carry);
  const std::uint64_t quotes = b.quote & ~((escapes << 1) | first_escaped);
  const std::uint64_t in_string = K::prefix_xor(quotes) ^ s.in_string;
  s.in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(in_string) >> 63);

  if (b.control & in_string) [[unlikely]]
    s.bad = true;
  const std::uint64_t escaped = ((escapes << 1) | first_escaped) & in_string;
  if (escaped | s.hex_due) [[unlikely]]
    check_escapes(s, p, base, escaped);
  K::utf8(s, p, base, b.high);

  const std::uint64_t outside = ~in_string;
  const std::uint64_t scalar = outside & ~(b.op | b.space | quotes);
  const std::uint64_t scalar_starts = scalar & ~((scalar << 1) | s.scalar_carry);
  s.scalar_carry = scalar >> 63;
  std::uint64_t m = (b.op & outside) | (quotes & in_string) | scalar_starts;

  // Four at a time, with no test per position: the slots past the count are written over later.
  const auto position = static_cast<std::uint32_t>(base);
  const int count = std::popcount(m);
  for (int i = 0; i < count; i += 4) {
    out[i] = position + static_cast<std::uint32_t>(std::countr_zero(m));
    m &= m - 1;
    out[i + 1] = position + static_cast<std::uint32_t>(std::countr_zero(m));
    m &= m - 1;
    out[i + 2] = position + static_cast<std::uint32_t>(std::countr_zero(m));
    m &= m - 1;
    out[i + 3] = position + static_cast<std::uint32_t>(std::countr_zero(m));
    m &= m - 1;
  }
  return static_cast<std::size_t>(count);
}

// Indexes whole blocks while at least 64 slots are left of `room`; the last partial block too,
// as a copy padded with spaces. Returns the count of positions written.
template <typename K>
inline std::size_t fill(IndexState& s, std::uint32_t* out, std::size_t room) {
  std::size_t n = 0;
  while (s.length - s.offset >= 64 && s.offset < s.stop && room - n >= 64 + 8) {
    n += index_block<K>(s, s.data + s.offset, s.offset, out + n);
    s.offset += 64;
  }
  if (s.length - s.offset < 64 && s.offset < s.length && s.offset < s.stop && room - n >= 64 + 8) {
    alignas(64) std::uint8_t last[64];
    std::memset(last, ' ', sizeof last);
    std::memcpy(last, s.data + s.offset, s.length - s.offset);
    n += index_block<K>(s, last, s.offset, out + n);
    s.offset = s.length;
  }
  return n;
}

[[gnu::flatten]] std::size_t fill_baseline(IndexState& s, std::uint32_t* out, std::size_t room) {
  return fill<Baseline>(s, out, room);
}

[[gnu::target("avx2,pclmul,popcnt,bmi"), gnu::flatten]] std::size_t fill_avx2(IndexState& s,
                                                                              std::uint32_t* out,
                                                                              std::size_t room) {
  return fill<Avx2>(s, out, room);
}

using Fill = std::size_t (*)(IndexState&, std::uint32_t*, std::size_t);

bool processor_has_avx2() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool pclmul = c & bit_PCLMUL, popcnt = c & bit_POPCNT;
  const bool osxsave = c & bit_OSXSAVE, avx = c & bit_AVX;
  if (!(pclmul && popcnt && osxsave && avx)) return false;
  // The system must save the vector registers' upper halves (XCR0 bits 1 and 2).
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6) != 6) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_AVX2) && (b & bit_BMI);
}

const bool kHasAvx2 = processor_has_avx2();
IndexKernel g_kernel = kHasAvx2 ? IndexKernel::Avx2 : IndexKernel::Baseline;

Fill fill_of(IndexKernel k) { return k == IndexKernel::Avx2 ? fill_avx2 : fill_baseline; }

[[gnu::target("avx2")]] bool utf8_valid_avx2(const std::uint8_t* data, std::size_t length) {
  simd::Utf8Stream stream;
  std::size_t i = 0;
  for (; length - i >= 64; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
    const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(a, b)));
    if (high | stream.incomplete) [[unlikely]]
      simd::utf8_next_avx2(stream, data + i, high);
  }
  if (i < length) {
    alignas(64) std::uint8_t last[64] = {};
    std::memcpy(last, data + i, length - i);
    simd::utf8_next_avx2(stream, last, 1);
  }
  return !stream.error && !stream.incomplete;
}

}  // namespace

bool utf8_valid_wide(const std::uint8_t* data, std::size_t length) {
  return g_kernel == IndexKernel::Avx2 && utf8_valid_avx2(data, length);
}

bool index_kernel_available(IndexKernel k) { return k == IndexKernel::Baseline || kHasAvx2; }

IndexKernel index_kernel() { return g_kernel; }

void use_index_kernel(IndexKernel k) {
  if (index_kernel_available(k)) g_kernel = k;
}

StructuralIndex::StructuralIndex(const std::uint8_t* data, std::size_t length,
                                 bool first_block_alone)
    : state_{data, length} {
  if (length > kMostLength) state_.bad = true;
  if (first_block_alone) state_.stop = 64;
}

void StructuralIndex::refill() {
  next_ = 0;
  count_ = 0;
  const Fill fill_blocks = fill_of(g_kernel);
  while (!finished_ && !state_.bad && count_ == 0) {  // a batch of whitespace gives none
    count_ = fill_blocks(state_, positions_, kRoom);
    state_.stop = SIZE_MAX;
    if (state_.offset == state_.length) {
      finished_ = true;
      if (state_.in_string) state_.bad = true;  // a string left open
      if (state_.high_from != SIZE_MAX) check_utf8(state_, state_.high_from, state_.length);
      if (state_.utf8.error || state_.utf8.incomplete) state_.bad = true;
    }
  }
  if (state_.bad) {
    finished_ = true;
    count_ = 0;
  }
  if (finished_) positions_[count_++] = static_cast<std::uint32_t>(state_.length);
}

bool StructuralIndex::mostly_numbers() {
  if (count_ == 0) refill();
  std::size_t numbers = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const std::uint32_t p = positions_[i];
    if (p < state_.length) {
      const std::uint8_t b = state_.data[p];
      numbers += b == '-' || static_cast<std::uint8_t>(b - '0') < 10;
    }
  }
  return numbers * 4 > count_;
}

}  // namespace tarnix::de
