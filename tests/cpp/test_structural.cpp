#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "de/structural.h"
#include "de/utf8.h"
#include "de/validate.h"
#include "printable.h"
#include "simd/structural.h"
#include "structural_reference.h"

namespace {

using tarnix::de::DecodeError;
using tarnix::de::IndexKernel;
using tarnix::de::StructuralIndex;
using tarnix::testing::structural_reference::Index;
using tarnix::testing::structural_reference::indexed;
using tarnix::testing::structural_reference::reference;

using tarnix::testing::structural_reference::bytes;

using tarnix::testing::printable;

std::vector<IndexKernel> kernels() {
  std::vector<IndexKernel> ks{IndexKernel::Baseline};
  if (tarnix::de::index_kernel_available(IndexKernel::Avx2)) ks.push_back(IndexKernel::Avx2);
  return ks;
}

// Runs f under each kernel the processor has, then puts the chosen one back.
template <typename F>
void for_each_kernel(F f) {
  const IndexKernel chosen = tarnix::de::index_kernel();
  for (const IndexKernel k : kernels()) {
    tarnix::de::use_index_kernel(k);
    f(k);
  }
  tarnix::de::use_index_kernel(chosen);
}

// Random text made of JSON's pieces, valid or not: brackets, separators, whitespace runs,
// numbers, literals, strings with escapes and characters of every UTF-8 length, runs of
// backslashes, lone quotes and stray bytes. Long runs push the pieces across block boundaries.
std::string soup(std::mt19937& rng, std::size_t pieces) {
  static const char* const kPieces[] = {"{",
                                        "}",
                                        "[",
                                        "]",
                                        ":",
                                        ",",
                                        " ",
                                        "\n    ",
                                        "\t",
                                        "\r\n",
                                        "0",
                                        "-12.5e3",
                                        "123456789",
                                        "true",
                                        "false",
                                        "null",
                                        "tru",
                                        "\"",
                                        "\\",
                                        "\\\\",
                                        "\\\\\\",
                                        "\\\"",
                                        "\"abc\"",
                                        "\"\"",
                                        "\"\\u00e9\\n\"",
                                        "\"\\uD83D\\uDE00\"",
                                        "\"\\uDE00\"",
                                        "\"\\uD83D\"",
                                        "\"\\x\"",
                                        "é",
                                        "日本",
                                        "😀",
                                        "\xff",
                                        "\xc3",
                                        "\x01",
                                        "\x7f",
                                        "abc",
                                        "\"a\\\\\\\"b\"",
                                        "                  "};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::string s;
  for (std::size_t i = 0; i < pieces; ++i) s += kPieces[pick(rng)];
  return s;
}

// A valid document: nested arrays and objects of strings (with escapes and non-ASCII
// characters), numbers and literals, with whitespace of random length between tokens.
std::string valid_document(std::mt19937& rng, std::size_t values) {
  static const char* const kScalars[] = {"0",
                                         "-1",
                                         "3.25",
                                         "1e308",
                                         "-0.5E-3",
                                         "18446744073709551616",
                                         "true",
                                         "false",
                                         "null",
                                         "\"\"",
                                         "\"plain text of some length\"",
                                         "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
                                         "\"\\u0041\\u00e9\\u4e2d\\uD83D\\uDE00\"",
                                         "\"é日本😀\"",
                                         "\"ends in backslash \\\\\"",
                                         "\"\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\"
                                         "\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\"\""};
  std::uniform_int_distribution<int> die(0, 9);
  std::uniform_int_distribution<std::size_t> scalar(0, std::size(kScalars) - 1);
  std::uniform_int_distribution<int> spaces(0, 70);
  auto ws = [&] {
    if (die(rng) < 6) return std::string();
    return std::string(static_cast<std::size_t>(spaces(rng)), die(rng) < 5 ? ' ' : '\n');
  };
  std::string s;
  std::vector<char> open;  // ']' or '}'
  std::vector<bool> first;
  std::size_t made = 0;
  for (;;) {
    // A value, where one is due.
    if (!open.empty() && open.back() == '}') s += ws() + "\"key\"" + ws() + ":";
    s += ws();
    const int d = die(rng);
    if (made < values && d < 2) {
      s += '[';
      open.push_back(']');
      first.push_back(true);
    } else if (made < values && d < 4) {
      s += '{';
      open.push_back('}');
      first.push_back(true);
    } else {
      s += kScalars[scalar(rng)];
    }
    ++made;
    // Close what is done; a fresh container may stay empty.
    for (;;) {
      if (open.empty()) return s + ws();
      if (first.back() && made < values && die(rng) < 8) {
        first.back() = false;
        break;
      }
      if (!first.back() && made < values && die(rng) < 7) {
        s += ws() + ",";
        break;
      }
      if (first.back()) {
        // an empty container: take back its opening
        s += ws();
        s += open.back();
        open.pop_back();
        first.pop_back();
        continue;
      }
      s += ws();
      s += open.back();
      open.pop_back();
      first.pop_back();
    }
  }
}

void expect_same_index(std::string_view s) {
  const Index want = reference(s);
  for_each_kernel([&](IndexKernel k) {
    EXPECT_EQ(indexed(s), want) << "kernel " << static_cast<int>(k) << ": " << printable(s);
  });
}

void expect_same_verdict(std::string_view s) {
  const bool valid = tarnix::de::validate_bytewise(bytes(s), s.size()).kind == DecodeError::None;
  for_each_kernel([&](IndexKernel k) {
    EXPECT_EQ(tarnix::de::indexed_validation(bytes(s), s.size()), valid)
        << "kernel " << static_cast<int>(k) << ": " << printable(s);
  });
}

TEST(StructuralIndex, KernelsClassifyEveryByteAlike) {
  if (!tarnix::de::index_kernel_available(IndexKernel::Avx2)) GTEST_SKIP() << "no AVX2";
  // Each byte value in each lane of a block.
  for (int shift = 0; shift < 64; ++shift) {
    std::uint8_t block[64];
    for (int i = 0; i < 64; ++i) block[i] = static_cast<std::uint8_t>(i * 4 + shift);
    for (int rot = 0; rot < 4; ++rot) {
      for (int i = 0; i < 64; ++i) block[i] = static_cast<std::uint8_t>(block[i] + 1);
      const auto a = tarnix::simd::classify_sse2(block);
      const auto b = tarnix::simd::classify_avx2(block);
      EXPECT_EQ(a.quote, b.quote);
      EXPECT_EQ(a.backslash, b.backslash);
      EXPECT_EQ(a.space, b.space);
      EXPECT_EQ(a.op, b.op);
      EXPECT_EQ(a.control, b.control);
      EXPECT_EQ(a.high, b.high);
    }
  }
  for (std::uint64_t x : {0ULL, 1ULL, 0x8000000000000001ULL, 0x0123456789ABCDEFULL, ~0ULL})
    EXPECT_EQ(tarnix::simd::prefix_xor(x), tarnix::simd::prefix_xor_clmul(x));
}

TEST(StructuralIndex, BaselineClassifiesEveryByte) {
  for (int v = 0; v < 256; ++v) {
    std::uint8_t block[64];
    for (auto& b : block) b = 'x';
    block[37] = static_cast<std::uint8_t>(v);
    const auto c = tarnix::simd::classify_sse2(block);
    const std::uint64_t bit = 1ULL << 37;
    EXPECT_EQ((c.quote & bit) != 0, v == '"') << v;
    EXPECT_EQ((c.backslash & bit) != 0, v == '\\') << v;
    EXPECT_EQ((c.space & bit) != 0, v == ' ' || v == '\t' || v == '\n' || v == '\r') << v;
    EXPECT_EQ(
        (c.op & bit) != 0,
        std::string_view("[]{}:,").find(static_cast<char>(v)) != std::string_view::npos && v != 0)
        << v;
    EXPECT_EQ((c.control & bit) != 0, v < 0x20) << v;
    EXPECT_EQ((c.high & bit) != 0, v >= 0x80) << v;
    EXPECT_EQ(c.quote & ~bit, 0u);
  }
}

TEST(StructuralIndex, MatchesTheByteByByteDefinition) {
  const std::string cases[] = {
      "",
      " ",
      "[1, 2,3]",
      "{\"a\":\"b\"}",
      "\"\\\\\"",
      "\"\\\\\\\"\"",
      "tru e",
      "1x 2",
      "\"abc\"x",
      "\\\"[1]\"",
      "\"a\x01\"",
      "\"open",
      "\"\\uD83D\\uDE00\"",
      "\"\\uDE00\"",
      "\"\\uD83D\"",
      "\"\\uD83D\\u0041\"",
      "\"\\u12\"",
      "\"\\q\"",
      "\"\xc3\"",
      "[\"\xc3\xa9\"]",
      std::string(63, ' ') + "\"\\",
      std::string(63, ' ') + "\\\"" + std::string(70, ' ') + "\"",
      std::string(62, ' ') + "\"\\\\\"" + std::string(70, 'a'),
      std::string(60, ' ') + "\"\\uD83D\\uDE00\"",
      std::string(63, '[') + "\"\xe6\x97\xa5\"" + std::string(63, ']'),
      "\"" + std::string(64, '\\') + "\"",
      "\"" + std::string(65, '\\') + "\"\"",
  };
  for (const std::string& s : cases) expect_same_index(s);
  // Escapes at every offset across a block boundary: the backslash, its u and its four digits
  // may each be the first byte of the next block.
  const std::string escapes[] = {"\"\\u00e9\"",        "\"\\u00g9\"",        "\"\\u12\"",
                                 "\"\\uD83D\\uDE00\"", "\"\\uD83D\\uDE0x\"", "\"\\uD83D\\n\"",
                                 "\"\\uDBFF\"",        "\"\\/\\q\""};
  for (std::size_t pad = 40; pad < 70; ++pad) {
    for (const std::string& e : escapes) {
      expect_same_index(std::string(pad, ' ') + e);
      expect_same_verdict(std::string(pad, ' ') + "[" + e + "]");
    }
  }

  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) expect_same_index(soup(rng, 1 + i % 200));
  for (int i = 0; i < 300; ++i) expect_same_index(valid_document(rng, 1 + i % 300));
}

// Strings of characters of every length, the edges of each range of Table 3-7, and bytes that
// break a sequence (cut short, overlong, surrogates, beyond U+10FFFF, stray continuations), at
// every offset across the blocks: vouched for exactly when the whole text is well formed.
TEST(StructuralIndex, VouchesForUtf8AsTheCheckDoes) {
  static const char* const kPieces[] = {"a",
                                        "\xc2\x80",
                                        "\xdf\xbf",
                                        "\xe0\xa0\x80",
                                        "\xed\x9f\xbf",
                                        "\xee\x80\x80",
                                        "\xef\xbf\xbf",
                                        "\xf0\x90\x80\x80",
                                        "\xf4\x8f\xbf\xbf",
                                        "\xf3\xbf\xbf\xbf",
                                        "\xc3",
                                        "\xe6\x97",
                                        "\xf0\x9f\x98",
                                        "\x80",
                                        "\xbf",
                                        "\xc0\x80",
                                        "\xc1\xbf",
                                        "\xe0\x9f\xbf",
                                        "\xed\xa0\x80",
                                        "\xf0\x8f\xbf\xbf",
                                        "\xf4\x90\x80\x80",
                                        "\xf5\x80\x80\x80",
                                        "\xff",
                                        "\xfe",
                                        "                                "};
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> die(0, 9);
  int vouched = 0, refused = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string s = "\"";
    const int n = 1 + i % 90;
    for (int k = 0; k < n; ++k) s += die(rng) < 7 ? kPieces[pick(rng) % 10] : kPieces[pick(rng)];
    s += "\"";
    const Index want = reference(s);
    (want.vouched ? vouched : refused) += 1;
    for_each_kernel([&](IndexKernel k) {
      EXPECT_EQ(indexed(s).vouched, want.vouched)
          << "kernel " << static_cast<int>(k) << ": " << printable(s);
    });
  }
  EXPECT_GT(vouched, 100);
  EXPECT_GT(refused, 100);
}

TEST(StructuralIndex, HandsOutManyBatches) {
  // More positions than one batch, and batches of whitespace alone between them.
  std::string s = "[";
  for (int i = 0; i < 5000; ++i) s += "1,";
  s += std::string(200000, ' ') + "2]";
  expect_same_index(s);
  expect_same_verdict(s);
}

TEST(IndexedValidation, AgreesWithTheByteByByteReading) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 600; ++i) {
    std::string s = valid_document(rng, 1 + i % 400);
    expect_same_verdict(s);
    // One byte changed, inserted or removed, anywhere.
    for (int m = 0; m < 6 && !s.empty(); ++m) {
      std::string t = s;
      std::uniform_int_distribution<std::size_t> at(0, t.size() - 1);
      const std::size_t p = at(rng);
      switch (m % 3) {
        case 0: t[p] = static_cast<char>(byte(rng)); break;
        case 1: t.insert(p, 1, "\"\\[]{}:,\x01 \xc3 1e-"[p % 16]); break;
        default: t.erase(p, 1); break;
      }
      expect_same_verdict(t);
    }
  }
  for (int i = 0; i < 3000; ++i) expect_same_verdict(soup(rng, 1 + i % 100));
}

// Every parsing file of JSONTestSuite, alone and behind whitespace of each length across a block,
// so that each meets the block boundaries at every offset.
TEST(IndexedValidation, AgreesOnJsonTestSuite) {
  const std::filesystem::path dir = std::filesystem::path(TARNIX_SOURCE_DIR) / ".." / "shared" /
                                    "data" / "JSONTestSuite" / "test_parsing";
  if (!std::filesystem::is_directory(dir)) {
    if (std::getenv("CI")) FAIL() << "missing " << dir;
    GTEST_SKIP() << "no JSONTestSuite at " << dir;
  }
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 100000) continue;  // the deep nesting files: covered by the depth test
    ++files;
    for (std::size_t pad = 0; pad < 66; pad += 5) {
      const std::string s = std::string(pad, ' ') + text;
      expect_same_index(s);
      expect_same_verdict(s);
    }
  }
  EXPECT_GT(files, 300);
}

TEST(IndexedValidation, DeepNesting) {
  for (const std::size_t depth : {255, 256, 257, 100000}) {
    const std::string s = std::string(depth, '[') + std::string(depth, ']');
    expect_same_verdict(s);
    expect_same_verdict(s.substr(0, s.size() - 1));
    const std::string o = [&] {
      std::string t;
      for (std::size_t i = 0; i < depth; ++i) t += "{\"k\":";
      t += "0";
      t += std::string(depth, '}');
      return t;
    }();
    expect_same_verdict(o);
  }
}

// A long invalid document is read again byte by byte: its report is the reference's, to the byte.
TEST(IndexedValidation, LongInvalidDocumentsKeepTheirReports) {
  const std::string body = "[" + std::string(300, ' ') + "\"x\", 1, ";
  const std::string tails[] = {
      "\"a\x01\"]", "\"\\q\"]",   "\"\xc3\"]", "\"\\uDE00\"]", "\"open]", "1x]",          "tru]",
      "[1 2]]",     "{\"a\" 1}]", "]]",        "\"\\uD83D\"]", "\"ok\"",  "\xe6\x97\xa5]"};
  for (const std::string& tail : tails) {
    const std::string s = body + tail;
    const auto want = tarnix::de::validate_bytewise(bytes(s), s.size());
    ASSERT_NE(want.kind, DecodeError::None) << printable(s);
    for_each_kernel([&](IndexKernel) {
      const auto got = tarnix::de::validate_json(bytes(s), s.size());
      EXPECT_EQ(got.kind, want.kind) << printable(s);
      EXPECT_EQ(got.location, want.location) << printable(s);
      EXPECT_EQ(got.index, want.index) << printable(s);
      EXPECT_EQ(got.bad_length, want.bad_length) << printable(s);
    });
  }
}

}  // namespace
