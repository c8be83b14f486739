#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <vector>

#include "scan_reference.h"
#include "simd/scan.h"

namespace {

using tarnix::simd::plain_run_length;
using tarnix::simd::scan_plain_prefix;
using tarnix::testing::is_special_byte;
using tarnix::testing::scan_plain_prefix_scalar;

std::size_t scan(const std::vector<std::uint8_t>& v) {
  return scan_plain_prefix(v.data(), v.size());
}

// Guarantees 1-3 for one range.
void expect_guarantees(const std::vector<std::uint8_t>& v) {
  const std::size_t p = scan(v);
  ASSERT_EQ(p % 4, 0u);
  ASSERT_LE(p, v.size());
  for (std::size_t i = 0; i < p; ++i) ASSERT_FALSE(is_special_byte(v[i])) << "index " << i;
  std::size_t plain_after = 0;
  for (std::size_t i = p; i < v.size() && !is_special_byte(v[i]); ++i) ++plain_after;
  ASSERT_LE(plain_after, 3u);
  ASSERT_EQ(p, scan_plain_prefix_scalar(v.data(), v.size()));
}

TEST(ScanPlainPrefix, ListedResults) {
  struct Case {
    std::size_t length;
    long special_at;  // -1: all plain
    std::size_t expected;
  };
  const Case cases[] = {
      {0, -1, 0}, {1, -1, 0},  {3, -1, 0},   {4, -1, 4},   {7, -1, 4},
      {8, -1, 8}, {11, -1, 8}, {12, -1, 12}, {15, -1, 12}, {16, -1, 16},
      {16, 0, 0}, {16, 2, 0},  {16, 5, 4},   {20, 9, 8},   {9, 8, 8},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> v(c.length, 'a');
    if (c.special_at >= 0) v[static_cast<std::size_t>(c.special_at)] = '"';
    EXPECT_EQ(scan(v), c.expected) << "length " << c.length << " special at " << c.special_at;
  }
}

TEST(ScanPlainPrefix, PlainBytesAboveControlRange) {
  // 0x20, 0x7F and every byte from 0x80 are plain; eight two-byte characters pass whole.
  std::vector<std::uint8_t> utf8;
  for (int i = 0; i < 8; ++i) utf8.insert(utf8.end(), {0xC3, 0xA9});
  EXPECT_EQ(scan(utf8), 16u);
  for (int b = 0x20; b <= 0xFF; ++b) {
    if (b == 0x22 || b == 0x5C) continue;
    std::vector<std::uint8_t> v(16, static_cast<std::uint8_t>(b));
    EXPECT_EQ(scan(v), 16u) << "byte " << b;
  }
  std::vector<std::uint8_t> v(16, 'a');
  v[3] = 0x1F;
  EXPECT_EQ(scan(v), 0u);
}

TEST(ScanPlainPrefix, EverySpecialByteAtEveryPosition) {
  std::vector<std::uint8_t> specials = {0x22, 0x5C};
  for (int b = 0; b < 0x20; ++b) specials.push_back(static_cast<std::uint8_t>(b));
  for (std::size_t length = 0; length <= 64; ++length) {
    std::vector<std::uint8_t> plain(length, 'x');
    expect_guarantees(plain);
    for (std::size_t pos = 0; pos < length; ++pos) {
      for (std::uint8_t s : specials) {
        std::vector<std::uint8_t> v = plain;
        v[pos] = s;
        expect_guarantees(v);
        if (HasFatalFailure()) {
          ADD_FAILURE() << "length " << length << " position " << pos << " byte " << int(s);
          return;
        }
      }
    }
  }
}

TEST(ScanPlainPrefix, AgreesWithScalarOnRandomInput) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 200000; ++round) {
    const std::size_t length = rng() % 80;
    std::vector<std::uint8_t> v(length);
    // Mostly plain bytes, with specials rare enough that long prefixes occur.
    for (auto& b : v) {
      const auto r = rng() % 100;
      b = r < 2   ? 0x22
          : r < 4 ? 0x5C
          : r < 6 ? static_cast<std::uint8_t>(rng() % 0x20)
                  : static_cast<std::uint8_t>(0x20 + rng() % 0xE0);
    }
    expect_guarantees(v);
    if (HasFatalFailure()) return;
  }
}

std::size_t first_special(const std::vector<std::uint8_t>& v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (is_special_byte(v[i])) return i;
  return v.size();
}

// Each range is its own exact-size allocation, so a read past either end shows under ASan.
TEST(PlainRunLength, FirstSpecialAtEveryPositionOfEveryLength) {
  const std::uint8_t specials[] = {0x22, 0x5C, 0x00, 0x0A, 0x1F};
  for (std::size_t length = 0; length <= 70; ++length) {
    // Plain bytes from the whole plain range, including 0x20, 0x7F and bytes from 0x80 up.
    std::vector<std::uint8_t> plain(length);
    for (std::size_t i = 0; i < length; ++i)
      plain[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 0x20 : i % 3 == 1 ? 0x7F : 0x80 + i);
    ASSERT_EQ(plain_run_length(plain.data(), length), length);
    for (std::size_t pos = 0; pos < length; ++pos) {
      for (std::uint8_t sp : specials) {
        std::vector<std::uint8_t> v = plain;
        v[pos] = sp;
        // A second special further on must not hide the first.
        if (pos + 5 < length) v[pos + 5] = 0x22;
        ASSERT_EQ(plain_run_length(v.data(), length), pos)
            << "length " << length << " position " << pos << " byte " << int(sp);
      }
    }
  }
}

TEST(PlainRunLength, AgreesWithByteLoopOnRandomInput) {
  std::mt19937_64 rng(777);
  for (int round = 0; round < 100000; ++round) {
    std::vector<std::uint8_t> v(rng() % 100);
    for (auto& b : v) {
      const auto r = rng() % 200;
      b = r == 0   ? 0x22
          : r == 1 ? 0x5C
          : r == 2 ? static_cast<std::uint8_t>(rng() % 0x20)
                   : static_cast<std::uint8_t>(0x20 + rng() % 0xE0);
    }
    ASSERT_EQ(plain_run_length(v.data(), v.size()), first_special(v)) << "round " << round;
  }
}

// ---- the decoder's 16-byte runs -----------------------------------------------------------------

using tarnix::simd::find_special;
using tarnix::simd::whitespace_run;

bool is_json_whitespace(std::uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }

// Both runs against their byte-by-byte definitions, with the bytes of interest at every position
// of ranges that cover whole blocks, the block boundary and the tail. The range is copied to an
// exact-size heap block so that ASan sees any read past its end.
void expect_runs(const std::vector<std::uint8_t>& v) {
  std::vector<std::uint8_t> exact(v);
  const std::uint8_t* data = exact.data();
  std::size_t special = 0;
  bool high = false;
  while (special < v.size() && !is_special_byte(v[special])) high |= v[special++] >= 0x80;
  const auto run = find_special(data, v.size());
  ASSERT_EQ(run.length, special);
  ASSERT_EQ(run.non_ascii, high);
  std::size_t ws = 0;
  while (ws < v.size() && is_json_whitespace(v[ws])) ++ws;
  ASSERT_EQ(whitespace_run(data, v.size()), ws);
}

TEST(DecoderRuns, EveryInterestingByteAtEveryPosition) {
  const std::uint8_t fills[] = {'a', ' ', 0xC3};
  const std::uint8_t probes[] = {0x22, 0x5C, 0x00, 0x1F, 0x20, 0x09, 0x0A,
                                 0x0D, 0x0B, 0x0C, 0x7F, 0x80, 0xFF, 'x'};
  for (std::uint8_t fill : fills) {
    for (std::size_t length = 0; length <= 50; ++length) {
      std::vector<std::uint8_t> plain(length, fill);
      expect_runs(plain);
      for (std::size_t pos = 0; pos < length; ++pos) {
        for (std::uint8_t probe : probes) {
          std::vector<std::uint8_t> v = plain;
          v[pos] = probe;
          expect_runs(v);
          // a non-ASCII byte after the special one must not count
          if (pos + 1 < length) {
            v[pos + 1] = 0xE2;
            expect_runs(v);
          }
          if (HasFatalFailure()) {
            ADD_FAILURE() << "fill " << int(fill) << " length " << length << " position " << pos
                          << " byte " << int(probe);
            return;
          }
        }
      }
    }
  }
}

TEST(DecoderRuns, AgreeWithDefinitionsOnRandomInput) {
  std::mt19937_64 rng(777);
  const std::uint8_t alphabet[] = {' ',  '\t', '\n', '\r', 'a',  '"',
                                   '\\', 0x01, 0x1F, 0x7F, 0x80, 0xE9};
  for (int round = 0; round < 100000; ++round) {
    std::vector<std::uint8_t> v(rng() % 70);
    // long runs of one class with rare breaks
    const std::uint8_t base = alphabet[rng() % 5];
    for (auto& b : v) b = rng() % 20 ? base : alphabet[rng() % sizeof alphabet];
    expect_runs(v);
    if (HasFatalFailure()) return;
  }
}

}  // namespace

// ---- the encoder's short-string block -----------------------------------------------------------

using tarnix::simd::short_plain_block;

// Ranges at every offset of the last 32 bytes of a page whose next page is unreadable: a load that
// strayed past the page would fault. Each range is plain but for at most one special byte, and a
// special byte always follows it, which must not count.
TEST(ShortPlainBlock, AgreesWithDefinitionUpToAPageEnd) {
  const long page = sysconf(_SC_PAGESIZE);
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(map) + page, page, PROT_NONE), 0);
  auto* const page_end = static_cast<std::uint8_t*>(map) + page;
  const std::uint8_t specials[] = {0x22, 0x5C, 0x00, 0x1F};
  for (std::size_t length = 0; length <= 17; ++length) {
    for (std::size_t gap = 0; gap + length <= 32; ++gap) {
      std::uint8_t* data = page_end - gap - length;
      for (int pos = -1; pos < static_cast<int>(length); ++pos) {
        for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(0x20 + 7 * i);
        if (pos >= 0) data[pos] = specials[static_cast<std::size_t>(pos) % 4];
        if (gap > 0) data[length] = 0x22;
        // Both forms: the load that may read past the range within its page, and the copy.
        for (const bool read_past : {true, false}) {
          __m128i block;
          const bool plain = read_past ? short_plain_block<true>(data, length, &block)
                                       : short_plain_block<false>(data, length, &block);
          ASSERT_EQ(plain, length < 16 && pos < 0)
              << "length " << length << " gap " << gap << " read_past " << read_past;
          if (!plain) continue;
          alignas(16) std::uint8_t lanes[16];
          _mm_store_si128(reinterpret_cast<__m128i*>(lanes), block);
          for (std::size_t i = 0; i < length; ++i) ASSERT_EQ(lanes[i], data[i]) << "lane " << i;
        }
      }
    }
  }
  munmap(map, 2 * page);
}
