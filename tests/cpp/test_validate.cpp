#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "json_model.h"
#include "mem_native.h"
#include "printable.h"
#include "utf8_oracle.h"

namespace {

using tarnix::de::DecodeError;
using tarnix::de::validate_json;
using tarnix::de::ValidationError;
namespace json_model = tarnix::testing::json_model;

// Passes pointer and length, so NUL bytes inside the input reach the validator instead of ending
// it.
ValidationError run(std::string_view s) {
  return validate_json(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

using tarnix::testing::printable;

// Gives three kinds a fixed name here and takes the text of the others from tarnix::de::message.
const char* kind_name(DecodeError k) {
  switch (k) {
    case DecodeError::None: return "success";
    case DecodeError::IllFormedUtf8: return "ill-formed UTF-8";
    case DecodeError::OutOfMemory: return "out of memory";
    default: return tarnix::de::message(k);
  }
}

// An integer without fraction or exponent may have any length, so 1000 digits pass. With a
// fraction or exponent the value must round to a finite double: 308 nines and ".5" pass, while 309
// nines and ".5" are in the failure table. Underflow is accepted, as in 1e-400, and a zero
// mantissa makes a huge exponent harmless, as in 0e99999999999999999999.
TEST(Validate, AcceptsWellFormedDocuments) {
  const std::string accepted[] = {
      " \t\r\n[]\n\r\t ",
      "[]",
      "{}",
      "null",
      "true",
      "false",
      "0",
      "-0",
      "0.0",
      "-0.0",
      "-0e3",
      "1E2",
      "1e2",
      "1.5e3",
      "1e-400",
      "-1e-400",
      "2.4703282292062328e-324",  // rounds up to the smallest subnormal
      "1.7976931348623157e308",
      "1.7976931348623158e308",  // rounds down to the largest finite double
      "-1.7976931348623158e308",
      "0e99999999999999999999",
      "0.00001e-99999999999",
      "9223372036854775807",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775809",
      std::string(1000, '7'),
      "-" + std::string(1000, '9'),
      std::string(308, '9') + ".5",  // just below 1e308
      "-" + std::string(308, '9') + ".5",
      "[1,-2.5,3e1]",
      "{\"a\":1,\"a\":2}",
      " [ 1 , { \"a\" : [ ] , \"b\" : { } } , \"x\" , [ [ ] ] ] ",
      "\"\"",
      "\"abc\"",
      "\"a\\\\c\\/d\"",
      "\"\\\"\"",
      "\"\\b\\f\\n\\r\\t\"",
      "\"\\u00e9\\u00E9\\u20ac\\u0000\"",
      "\"\\ud83d\\ude00\"",
      "\"\\uD83D\\uDE00\"",
      "\"\\udbff\\udfff\"",
      "\"\x7F\"",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"",
      "\"" + std::string(100, 'a') + "\xC3\xA9\"",
      "{\"\\u0061\":1}",
      "{\"k\\n\":\"v\\t\", \"\xC3\xA9\":[\"\\ud83d\\ude00\"]}",
  };
  for (const std::string& s : accepted) {
    const ValidationError e = run(s);
    EXPECT_EQ(e.kind, DecodeError::None)
        << printable(s) << ": " << kind_name(e.kind) << " at " << e.location;
  }
}

// One row of a failure table. The location is a byte offset into the input, but whether it names
// the offending byte or the position just after it depends on the kind and on where the walk
// stopped. The notes at the tests give the rule for each group.
struct Failure {
  std::string input;
  DecodeError kind;
  std::size_t location;
  // Counts bytes of the unescaped content, not of the input. In "ab\n\xFF" the escape shrinks to
  // one byte, so the bad byte has index 3 although it stands at input offset 5.
  std::size_t index = 0;       // ill-formed UTF-8 only
  // Zero means the content ended in the middle of a character, as with a lone \xC3. Otherwise it
  // is the number of bytes that belong to the bad sequence: \xF1\x80\x80 followed by x gives 3.
  std::size_t bad_length = 0;  // ill-formed UTF-8 only
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
void expect_failures(const std::vector<Failure>& table) {
  for (const Failure& f : table) {
    const ValidationError e = run(f.input);
    EXPECT_EQ(e.kind, f.kind) << printable(f.input) << ": got " << kind_name(e.kind) << " at "
                              << e.location << ", want " << kind_name(f.kind);
    EXPECT_EQ(e.location, f.location) << printable(f.input) << " (" << kind_name(f.kind) << ")";
    // For the other kinds a row leaves index and bad_length at zero, and they are not compared.
    if (f.kind == DecodeError::IllFormedUtf8) {
      EXPECT_EQ(e.index, f.index) << printable(f.input);
      EXPECT_EQ(e.bad_length, f.bad_length) << printable(f.input);
    }
    // The error model that the random comparison and the fuzzer trust must read the table alike.
    const json_model::Outcome model = json_model::predict(f.input);
    EXPECT_EQ(model.kind, f.kind) << "error model: " << printable(f.input);
    EXPECT_EQ(model.location, f.location) << "error model: " << printable(f.input);
  }
}

using K = DecodeError;

// ExpectedValue and ExpectedEof point at the offending byte, ExpectedListItem one past it: in [1
// 2] the 2 is at offset 3 and the location is 4. ExpectedMapItem does both. It points one past a
// bad byte after the opening brace or after a member's value, but at the byte itself after a comma
// or where a colon is missing. A misspelt literal is reported one past its first letter, wherever
// it goes wrong.
TEST(Validate, StructureFailures) {
  // Input that ends inside an object is not always UnexpectedEof: after a comma, or after a key
  // without its colon, it is ExpectedMapItem. Form feed, vertical tab and a byte order mark do not
  // count as whitespace. The row with a NUL gives its length explicitly, because a plain literal
  // would stop before that byte.
  expect_failures({
      {"", K::UnexpectedEof, 0},
      {"   ", K::UnexpectedEof, 3},
      {"\f[]", K::ExpectedValue, 0},
      {"\xEF\xBB\xBF[]", K::ExpectedValue, 0},
      {"\v1", K::ExpectedValue, 0},
      {std::string(" \0", 2), K::ExpectedValue, 1},
      {"]", K::ExpectedValue, 0},
      {"}", K::ExpectedValue, 0},
      {",", K::ExpectedValue, 0},
      {":", K::ExpectedValue, 0},
      {"\x7F", K::ExpectedValue, 0},
      {"\xC3\xA9", K::ExpectedValue, 0},
      {"[\xC3\xA9]", K::ExpectedValue, 1},
      // arrays
      {"[1,]", K::ExpectedValue, 3},
      {"[1 2]", K::ExpectedListItem, 4},
      {"[1}", K::ExpectedListItem, 3},
      {"[true false]", K::ExpectedListItem, 7},
      {"[1,", K::UnexpectedEof, 3},
      {"[1,  ", K::UnexpectedEof, 5},
      {"[", K::UnexpectedEof, 1},
      {"[ \n", K::UnexpectedEof, 3},
      {"[1, 2", K::UnexpectedEof, 5},
      {"[1, 2 ", K::UnexpectedEof, 6},
      {"[,1]", K::ExpectedValue, 1},
      {"[[]", K::UnexpectedEof, 3},
      {"[[] ]]", K::ExpectedEof, 5},
      // objects
      {"{\"a\" 1}", K::ExpectedMapItem, 5},
      {"{\"a\":1 \"b\":2}", K::ExpectedMapItem, 8},
      {"{\"a\":1,}", K::ExpectedMapItem, 7},
      {"{\"a\":1, 2}", K::ExpectedMapItem, 8},
      {"{\"a\":1,", K::ExpectedMapItem, 7},
      {"{\"a\":1,  ", K::ExpectedMapItem, 9},
      {"{\"a\":1]", K::ExpectedMapItem, 7},
      {"{]", K::ExpectedMapItem, 2},
      {"{1:2}", K::ExpectedMapItem, 2},
      {"{ ,", K::ExpectedMapItem, 3},
      {"{\"a\"", K::ExpectedMapItem, 4},
      {"{\"a\"   ", K::ExpectedMapItem, 7},
      {"{\"a\":1,\"b\"", K::ExpectedMapItem, 10},
      {"{\"a\":1,\"b\" }", K::ExpectedMapItem, 11},
      {"{", K::UnexpectedEof, 1},
      {"{  ", K::UnexpectedEof, 3},
      {"{\"a\":", K::UnexpectedEof, 5},
      {"{\"a\":  ", K::UnexpectedEof, 7},
      {"{\"a\":1", K::UnexpectedEof, 6},
      {"{\"a\":1 ", K::UnexpectedEof, 7},
      {"{\"a\":}", K::ExpectedValue, 5},
      {"{\"a", K::UnexpectedEof, 3},
      {"{\"a\":{\"b\":[}]}", K::ExpectedValue, 11},
      // literals
      {"nul", K::ExpectedNull, 1},
      {"nan", K::ExpectedNull, 1},
      {"nulL", K::ExpectedNull, 1},
      {"n", K::ExpectedNull, 1},
      {"tru", K::ExpectedTrue, 1},
      {"trUe", K::ExpectedTrue, 1},
      {"f", K::ExpectedFalse, 1},
      {"fals", K::ExpectedFalse, 1},
      {"[1, fals]", K::ExpectedFalse, 5},
      {"True", K::ExpectedValue, 0},
      {"nullx", K::ExpectedEof, 4},
      {"truefalse", K::ExpectedEof, 4},
      // the end of input
      {"1 2", K::ExpectedEof, 2},
      {"\"\xC3\xA9\" x", K::ExpectedEof, 5},
      {"[] \n\t []", K::ExpectedEof, 6},
      {"{}}", K::ExpectedEof, 2},
      {"1\f", K::ExpectedEof, 1},
  });
}

// ExpectedDigit is located one past the wrong byte, and InvalidNumber at the end of the number: in
// [1e400] the number covers offsets 1 to 5, so the location is 6. A leading zero is a complete
// number, so 01 fails at the 1 as trailing input, and inside an array as a missing comma.
TEST(Validate, NumberFailures) {
  expect_failures({
      {"-", K::UnexpectedEof, 1},
      {"-a", K::ExpectedDigit, 2},
      {"--1", K::ExpectedDigit, 2},
      {"- 1", K::ExpectedDigit, 2},
      {"-Infinity", K::ExpectedDigit, 2},
      {"1.", K::UnexpectedEof, 2},
      {"1.a", K::ExpectedDigit, 3},
      {"1.e5", K::ExpectedDigit, 3},
      {"[1.]", K::ExpectedDigit, 4},
      {"1e", K::UnexpectedEof, 2},
      {"1E", K::UnexpectedEof, 2},
      {"1e+", K::UnexpectedEof, 3},
      {"1E-", K::UnexpectedEof, 3},
      {"1ea", K::ExpectedDigit, 3},
      {"1e-a", K::ExpectedDigit, 4},
      {"1e+-1", K::ExpectedDigit, 4},
      {"01", K::ExpectedEof, 1},
      {"-01", K::ExpectedEof, 2},
      {"1e5.0", K::ExpectedEof, 3},
      {"1.5.0", K::ExpectedEof, 3},
      {"[01]", K::ExpectedListItem, 3},
      {".5", K::ExpectedValue, 0},
      {"+1", K::ExpectedValue, 0},
      {"NaN", K::ExpectedValue, 0},
      {"Infinity", K::ExpectedValue, 0},
      {"1e400", K::InvalidNumber, 5},
      {"-1e400", K::InvalidNumber, 6},
      {"[1e400]", K::InvalidNumber, 6},
      {"1.7976931348623159e308", K::InvalidNumber, 22},
      {"0.1e310", K::InvalidNumber, 7},
      {"1e99999999999999999999", K::InvalidNumber, 22},
      {"1" + std::string(400, '0') + ".0", K::InvalidNumber, 403},
      {std::string(309, '9') + ".5", K::InvalidNumber, 311},
      {"-" + std::string(309, '9') + ".5", K::InvalidNumber, 312},
      {"{\"a\":-1e999 }", K::InvalidNumber, 11},
  });
}

// A raw control character is located at its own offset until the string has had an escape, and one
// past it afterwards. In "a\tb" with a raw tab the tab is at 2 and so is the location; in "\n\tb",
// with an escape first and then a raw tab, the tab is at 3 and the location is 4.
TEST(Validate, StringFailures) {
  expect_failures({
      {"\"", K::UnexpectedEof, 1},
      {"\"abc", K::UnexpectedEof, 4},
      {"\"" + std::string(40, 'a'), K::UnexpectedEof, 41},
      {"\"abc\\", K::UnexpectedEof, 5},
      {"\"\\", K::UnexpectedEof, 2},
      {"\"\\n", K::UnexpectedEof, 3},
      {"\"\\nabc", K::UnexpectedEof, 6},
      {"\"a\tb\"", K::UnescapedControl, 2},
      {"\"" + std::string(37, 'a') + "\n\"", K::UnescapedControl, 38},
      {"\"\\n\tb\"", K::UnescapedControl, 4},
      {"\"\\n\x01", K::UnescapedControl, 4},
      {"\"\x1F\"", K::UnescapedControl, 1},
      {"\"\\x\"", K::InvalidEscape, 3},
      {"\"\xFF\\x\"", K::InvalidEscape, 4},  // the content is judged only once it is complete
      {"\"\xFF", K::UnexpectedEof, 2},
      {"\"\\a\"", K::InvalidEscape, 3},
      {"\"\\U0041\"", K::InvalidEscape, 3},
      {"\"\\\n\"", K::InvalidEscape, 3},
      {"\"\\\xC3\xA9\"", K::InvalidEscape, 3},
      // \u escapes
      {"\"\\u", K::UnexpectedEof, 3},
      {"\"\\u12\"", K::UnexpectedEof, 3},
      {"\"\\u123\"", K::InvalidEscape, 7},  // the closing quote is the fourth byte
      {"\"\\u1234", K::UnexpectedEof, 7},
      {"\"\\u004G\"", K::InvalidEscape, 7},
      {"\"\\u+041\"", K::InvalidEscape, 7},
      {"\"\\u\xFF\xFF\xFF\xFF\"", K::InvalidUtf8Encoding, 3},
      {"\"\\u000\xC3\xA9\"", K::InvalidUtf8Encoding, 3},
      {"\"\\u00\xC3\xA9\"", K::InvalidEscape, 7},
      {"\"\\u\xE2\x82\xAC\x30\"", K::InvalidEscape, 7},  // a euro sign and 0
      {"\"\\u\x80\x30\x30\x30\"", K::InvalidUtf8Encoding, 3},
      // surrogates
      {"\"\\ud83d\"", K::InvalidEscape, 7},
      {"\"\\ude00\"", K::InvalidEscape, 7},
      {"\"\\uDFFF\"", K::InvalidEscape, 7},
      {"\"\\ud83d\\u0041\"", K::InvalidEscape, 13},
      {"\"\\ud83d\\ud83d\"", K::InvalidEscape, 13},
      {"\"\\ud83dx\"", K::InvalidEscape, 7},
      {"\"\\ud83d\\n\"", K::InvalidEscape, 7},
      {"\"\\ud83d", K::InvalidEscape, 7},
      {"\"\\ud83d\\", K::InvalidEscape, 7},
      {"\"\\ud83d\\u", K::UnexpectedEof, 9},
      {"\"\\ud83d\\u12\"", K::UnexpectedEof, 9},
      {"\"\\ud83d\\u\xFF\xFF\xFF\xFF\"", K::InvalidUtf8Encoding, 9},
      {"\"\\ud83d\\uzzzz\"", K::InvalidEscape, 13},
      {"\"\\ud83d\\ude00", K::UnexpectedEof, 13},
      // keys take the same path
      {"{\"\\x\":1}", K::InvalidEscape, 4},
      {"{\"a\":1,\"\\ud800\":2}", K::InvalidEscape, 14},
      {"{\"a\tb\":1}", K::UnescapedControl, 3},
  });
}

// The location is one past the closing quote, because the content is checked once the whole string
// has been read. Index and length describe the bad sequence itself. \xE0\x80, \xED\xA0 and
// \xF4\x90 give length 1, since the second byte is not allowed after that lead byte.
TEST(Validate, IllFormedUtf8InStrings) {
  const std::string a20(20, 'a');
  expect_failures({
      {"\"\xFF\"", K::IllFormedUtf8, 3, 0, 1},
      {"\"\xC3\"", K::IllFormedUtf8, 3, 0, 0},
      {"\"\xC3\\n\xA9\"", K::IllFormedUtf8, 6, 0, 1},  // judged after unescaping
      {"\"\xC3\\u00a9\"", K::IllFormedUtf8, 9, 0, 1},  // a raw lead byte before an escape
      {"\"ab\\n\xFF\"", K::IllFormedUtf8, 7, 3, 1},
      {"\"\\ud83d\\ude00\xE1\x80\"", K::IllFormedUtf8, 16, 4, 0},
      {"\"" + a20 + "\xE0\x80\"", K::IllFormedUtf8, 24, 20, 1},
      {"\"" + a20 + "\xF1\x80\x80x\"", K::IllFormedUtf8, 26, 20, 3},
      {"\"" + a20 + "\xED\xA0\x80\"", K::IllFormedUtf8, 25, 20, 1},
      {"\"\xF4\x90\x80\x80\"", K::IllFormedUtf8, 6, 0, 1},
      {"\"\xC0\xAF\"", K::IllFormedUtf8, 4, 0, 1},
      {"{\"\xFF\":1}", K::IllFormedUtf8, 4, 0, 1},
      {"[\"ok\", \"\xE2\x82\"]", K::IllFormedUtf8, 11, 0, 0},
      // the string is judged before the byte after it
      {"\"\xFF\"x", K::IllFormedUtf8, 3, 0, 1},
  });
}

// Reserves the full size first, so strings of several megabytes are built without repeated
// copying.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// A validator that called itself for each level would risk running out of call stack at these
// depths, so nesting has to be kept in allocated memory.
TEST(Validate, DeepNesting) {
  const long blocks = tarnix::testing::live_blocks();
  for (std::size_t depth : {100000u, 1000000u}) {
    const std::string arrays = repeat("[", depth) + repeat("]", depth);
    EXPECT_EQ(run(arrays).kind, K::None) << depth;
    const std::string objects = repeat("{\"a\":", depth) + "1" + repeat("}", depth);
    EXPECT_EQ(run(objects).kind, K::None) << depth;
    // Each unit opens an object and an array, so this input nests twice as deep as the other two,
    // up to 2,000,000 levels.
    const std::string mixed = repeat("{\"a\":[", depth) + repeat("]}", depth);
    EXPECT_EQ(run(mixed).kind, K::None) << depth;

    const ValidationError open = run(repeat("[", depth));
    EXPECT_EQ(open.kind, K::UnexpectedEof);
    EXPECT_EQ(open.location, depth);
    // Right after an opening bracket the walk still wants a value or the closing bracket, so a
    // brace there is ExpectedValue and not ExpectedListItem.
    const ValidationError crossed = run(repeat("[", depth) + "}");
    EXPECT_EQ(crossed.kind, K::ExpectedValue);
    EXPECT_EQ(crossed.location, depth);
    // The arrays text is 2 * depth bytes long and complete, so the added bracket stands at exactly
    // that offset.
    const ValidationError extra = run(arrays + "]");
    EXPECT_EQ(extra.kind, K::ExpectedEof);
    EXPECT_EQ(extra.location, 2 * depth);
  }
  EXPECT_EQ(tarnix::testing::live_blocks(), blocks);
}

// Fails the n-th allocation for n = 0, 1, 2, ... until validation ends otherwise. Every failure
// is reported as out of memory with the size that was asked for, and nothing leaks. A well-formed
// document takes only the nesting stack (8, 16, 32), its escaped strings being read in place; an
// ill-formed escaped string is read again into a scratch buffer for the report, which starts with
// exactly the bytes before its first backslash, then grows to max(2 * capacity, needed, 8).
TEST(Validate, AllocationFailureAtEveryPoint) {
  const auto sizes_until = [](const std::string& doc, K last) {
    const long blocks = tarnix::testing::live_blocks();
    std::vector<std::size_t> sizes;
    for (long n = 0;; ++n) {
      EXPECT_LT(n, 100) << "validation never ended";
      if (n >= 100) break;
      tarnix::testing::fail_allocation_after(n);
      const ValidationError e = tarnix::de::validate_bytewise(
          reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size());
      tarnix::testing::fail_allocation_after(-1);
      EXPECT_EQ(tarnix::testing::live_blocks(), blocks) << "after failing allocation " << n;
      if (e.kind != K::OutOfMemory) {
        EXPECT_EQ(e.kind, last);
        break;
      }
      EXPECT_TRUE(static_cast<bool>(e.fault));
      EXPECT_FALSE(e.fault.is_overflow());
      sizes.push_back(e.fault.size());
    }
    return sizes;
  };
  const std::string well_formed = repeat("[", 20) + "{\"key\\n\":[\"\\n" + std::string(8, 'x') +
                                  "\", \"abc\\u00e9\\ud83d\\ude00" + std::string(10, 'y') + "\"]}" +
                                  repeat("]", 20);
  // The nesting stack, at depths 1, 9 and 17, byte by byte; read through the structural index
  // (where the processor has its kernel) a valid document this shallow needs no memory at all.
  EXPECT_EQ(sizes_until(well_formed, K::None), (std::vector<std::size_t>{8, 16, 32}));
  if (tarnix::de::index_kernel() != tarnix::de::IndexKernel::Baseline) {
    tarnix::testing::fail_allocation_after(0);
    EXPECT_EQ(run(well_formed).kind, K::None);
    tarnix::testing::fail_allocation_after(-1);
  }
  const std::string ill_formed = "[\"abc\\u00e9\xff" + std::string(10, 'y') + "\"]";
  // The stack; "abc" before the backslash; the two bytes of U+00E9 into a full buffer of 3:
  // max(6, 5, 8); the sixteenth byte.
  EXPECT_EQ(sizes_until(ill_formed, K::IllFormedUtf8), (std::vector<std::size_t>{8, 3, 8, 16}));
}

TEST(Validate, MemoryOnlyForOpenContainersAndReports) {
  // Only a container with content needs the stack, and only an ill-formed string with an escape
  // needs a scratch buffer (for its report).
  const struct {
    const char* input;
    bool needs_memory;
  } cases[] = {{"1.5", false},           {"\"abc\"", false},  {"[]", false},
               {"{ }", false},           {"[1]", true},       {"{\"a\":1}", true},
               {"\"\\nabc\"", false},    {"\"a\\n\"", false}, {"\"a\\n\xff\"", true},
               {"\"\\u00e9\xe9\"", true}};
  const long blocks = tarnix::testing::live_blocks();
  for (const auto& c : cases) {
    tarnix::testing::fail_allocation_after(0);
    const ValidationError e = run(c.input);
    tarnix::testing::fail_allocation_after(-1);
    if (c.needs_memory)
      EXPECT_EQ(e.kind, K::OutOfMemory) << c.input;
    else
      EXPECT_EQ(e.kind, K::None) << c.input;
  }
  EXPECT_EQ(tarnix::testing::live_blocks(), blocks);
}

// The parsing test files of JSONTestSuite: y_ must pass, n_ must fail, i_ may go either way but
// must not crash or leak.
TEST(Validate, JsonTestSuite) {
  const std::filesystem::path dir = std::filesystem::path(TARNIX_SOURCE_DIR) / ".." / "shared" /
                                    "data" / "JSONTestSuite" / "test_parsing";
  // Missing data fails the test only where the environment variable CI is exactly "true";
  // elsewhere the test is skipped. FAIL returns from the test, so the skip below it is not reached
  // in that case.
  if (!std::filesystem::is_directory(dir)) {
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true") FAIL() << "test data missing: " << dir;
    GTEST_SKIP() << "test data missing: " << dir;
  }
  const long blocks = tarnix::testing::live_blocks();
  int yes = 0, no = 0, either = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    // Binary mode keeps line endings as they are, so that offsets and the size refer to the bytes
    // on disk.
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const ValidationError e = run(bytes);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (name.rfind("y_", 0) == 0) {
      ++yes;
      EXPECT_EQ(e.kind, K::None) << name << ": " << kind_name(e.kind) << " at " << e.location;
    } else if (name.rfind("n_", 0) == 0) {
      ++no;
      EXPECT_NE(e.kind, K::None) << name;
      EXPECT_NE(e.kind, K::OutOfMemory) << name;
      // The location may equal the size, which is how an error at the end of the input is
      // reported.
      EXPECT_LE(e.location, bytes.size()) << name;
    } else if (name.rfind("i_", 0) == 0) {
      ++either;
      EXPECT_NE(e.kind, K::OutOfMemory) << name;
    }
  }
  // Without these two checks a directory with no matching files would pass without testing
  // anything.
  EXPECT_GT(yes, 0);
  EXPECT_GT(no, 0);
  EXPECT_EQ(tarnix::testing::live_blocks(), blocks);
  std::printf("JSONTestSuite: %d y_, %d n_, %d i_\n", yes, no, either);
}

// Builds test inputs from one random engine. Each helper draws from the same sequence, so adding,
// removing or reordering a draw changes all inputs that come after it.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Returns a value from 0 to n - 1, so n must not be zero. The plain remainder avoids the
  // standard distributions, whose results differ between library implementations.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

  std::string whitespace() {
    // The array has a fifth byte, its terminator; drawing below 4 keeps that NUL out of the
    // output.
    static const char ws[] = " \t\n\r";
    std::string s;
    while (chance(15)) s += ws[below(4)];
    return s;
  }

  // The result always follows the JSON number grammar, but it may be too large for a double, as
  // 1e309 is. Such numbers give InvalidNumber inside otherwise good documents.
  std::string number() {
    // clang-format off
    static const char* const fixed[] = {
        "0", "-0", "1", "-1", "0.5", "1e308", "1e309", "-1e309", "2e308", "1.8e308", "1e-400",
        "1E+2", "9.9e307", "1.7976931348623157e308", "1.7976931348623159e308",
        "18446744073709551616", "123456789012345678901234567890"};
    // clang-format on
    if (chance(40)) return fixed[below(std::size(fixed))];
    std::string s = chance(30) ? "-" : "";
    // Starting at 1 avoids a leading zero, so the integer part is either a single 0 or 1 to 999.
    s += chance(20) ? "0" : std::to_string(1 + below(999));
    if (chance(40)) s += "." + std::to_string(below(1000));
    if (chance(40)) {
      s += chance(50) ? "e" : "E";
      if (chance(50)) s += chance(50) ? "+" : "-";
      // One exponent in five is drawn from 0 to 399 and so can pass the double range; the others
      // stay below 40.
      s += std::to_string(below(chance(20) ? 400 : 40));
    }
    return s;
  }

  std::string string_value() {
    // clang-format off
    static const char* const pieces[] = {
        "a", "xyz", " ", "\\n", "\\\"", "\\\\", "\\/", "\\u0041", "\\u00e9", "\\u20AC",
        "\\ud83d\\ude00", "\\ud83d", "\\ude00", "\\u0000", "\xC3\xA9", "\xE2\x82\xAC",
        "\xF0\x9F\x98\x80", "\x7F", "\xC3", "\xFF", "\xED\xA0\x80", "\\x", "\t", "0123456789abcdef"};
    // clang-format on
    std::string s = "\"";
    while (chance(70)) s += pieces[below(std::size(pieces))];
    return s + "\"";
  }

  std::string scalar() {
    switch (below(6)) {
      case 0: return number();
      case 1:
      case 2: return string_value();
      case 3: return "null";
      case 4: return "true";
      default: return "false";
    }
  }

  // A random document built without recursion: a stack of open containers.
  std::string document() {
    std::string out = whitespace();
    std::vector<char> open;
    // True while a value has to come next: at the start, after an opened container, and after a
    // comma. False means a value has just been completed.
    bool need_value = true;
    int values = 0;
    for (;;) {
      if (need_value) {
        ++values;
        // These limits make the loop end. Once 25 values are counted no container is opened and no
        // comma is added, so what remains is one scalar at most and the closing brackets. Nesting
        // stays within six levels.
        if (open.size() < 6 && values < 25 && chance(35)) {
          const char o = chance(50) ? '[' : '{';
          out += o;
          out += whitespace();
          // An empty container is closed at once and counts as a complete value, so it is never
          // pushed.
          if (chance(20)) {
            out += o == '[' ? ']' : '}';
            need_value = false;
          } else {
            open.push_back(o);
            // need_value stays true here, so the next round writes the first element, or the value
            // that belongs to this key.
            if (o == '{') out += string_value() + whitespace() + ":" + whitespace();
          }
        } else {
          out += scalar();
          need_value = false;
        }
      } else {
        // With no container open, the value just completed was the outermost one and the document
        // is finished.
        if (open.empty()) break;
        if (values < 25 && chance(50)) {
          out += ",";
          out += whitespace();
          if (open.back() == '{') out += string_value() + whitespace() + ":" + whitespace();
          need_value = true;
        } else {
          out += open.back() == '[' ? ']' : '}';
          open.pop_back();
        }
      }
      out += whitespace();
    }
    return out;
  }

  char interesting_byte() {
    // The second part needs its explicit length of 17, because it starts with a NUL byte and would
    // otherwise be empty.
    static const std::string alphabet =
        std::string("[]{},:\"\\ \t\n\r-+.eE0123456789ntrufalsbu/dDaA") +
        std::string("\x00\x01\x0C\x1F\x7F\x80\xBF\xC3\xA9\xE0\xED\xA0\xF0\x9F\xF4\x90\xFF", 17);
    return alphabet[below(alphabet.size())];
  }

  // Applies one to three small edits. The result can still be valid JSON, or even unchanged, so
  // the caller has to ask the model for the verdict.
  std::string mutate(std::string s) {
    const std::size_t edits = 1 + below(3);
    for (std::size_t e = 0; e < edits; ++e) {
      // The position may be one past the last byte, which lets an insertion append. Erasing and
      // overwriting do nothing there.
      const std::size_t at = below(s.size() + 1);
      switch (below(5)) {
        case 0:
          if (at < s.size()) s.erase(at, 1);
          break;
        case 1: s.insert(at, 1, interesting_byte()); break;
        case 2:
          if (at < s.size()) s[at] = interesting_byte();
          break;
        case 3: s.resize(at); break;
        default: {  // repeat a slice
          const std::size_t len = below(s.size() - at + 1);
          // substr makes a copy before the insertion moves anything. With "abc", at 1 and len 1
          // the result is "abbc".
          s.insert(at, s.substr(at, len));
          break;
        }
      }
    }
    return s;
  }

  // Gives 0 to 8 bytes, so the empty input occurs as well.
  std::string noise() {
    std::string s;
    const std::size_t n = below(9);
    for (std::size_t i = 0; i < n; ++i) s += interesting_byte();
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// The seed is fixed, so the round number in a failure message is enough to find the input again.
// Of every four rounds one is an unchanged document, two are mutated ones and one is noise.
TEST(Validate, AgreesWithPlainModelOnRandomInputs) {
  Generator gen(0x5eed1234);
  long accepted = 0, rejected = 0;
  const long rounds = 200000;
  for (long round = 0; round < rounds; ++round) {
    std::string s;
    switch (round % 4) {
      case 0: s = gen.document(); break;
      case 1:
      case 2: s = gen.mutate(gen.document()); break;
      default: s = gen.noise(); break;
    }
    // Declared inside the loop, so each round starts with an empty buffer and content from an
    // earlier round cannot satisfy the comparison below.
    tarnix::ByteBuffer bad_content;
    const ValidationError e =
        validate_json(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), &bad_content);
    ASSERT_NE(e.kind, K::OutOfMemory);
    ASSERT_LE(e.location, s.size()) << printable(s);
    // The verdict is compared first, through a separate model function, so a plain accept or
    // reject mismatch shows up before differences in kind or location.
    const bool model_accepts = json_model::accepts(s);
    ASSERT_EQ(e.kind == K::None, model_accepts)
        << "round " << round << ": " << printable(s) << " -> validator " << kind_name(e.kind)
        << " at " << e.location;
    const json_model::Outcome want = json_model::predict(s);
    ASSERT_EQ(e.kind, want.kind) << "round " << round << ": " << printable(s) << " -> validator "
                                 << kind_name(e.kind) << ", error model " << kind_name(want.kind);
    ASSERT_EQ(e.location, want.location) << "round " << round << ": " << printable(s);
    if (want.kind == K::IllFormedUtf8) {
      ASSERT_EQ(e.index, want.index) << printable(s);
      ASSERT_EQ(e.bad_length, want.bad_length) << printable(s);
      const std::string copied(reinterpret_cast<const char*>(bad_content.data()),
                               bad_content.size());
      ASSERT_EQ(copied, want.content) << printable(s);
      // The bad bytes stand in the input as they are: the first ill-formed sequence there, since
      // anything ill-formed before them would have failed the walk earlier.
      const tarnix::utf8::Check whole =
          tarnix::utf8::check(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
      ASSERT_FALSE(whole.ok) << printable(s);
      // bad_start and bad_end are offsets into the input, while index refers to the unescaped
      // content. For "ab\n\xFF" index is 3, but the bad byte covers input offsets 5 to 6.
      ASSERT_EQ(e.bad_start, whole.index) << printable(s);
      ASSERT_EQ(e.bad_end, whole.index + whole.bad_length) << printable(s);
    }
    (model_accepts ? accepted : rejected) += 1;
  }
  // Both verdicts must be common, or the comparison proves little.
  EXPECT_GT(accepted, rounds / 10);
  // With 200000 rounds each verdict has to occur more than 20000 times. Changing the generator's
  // percentages can break this even if the validator is right.
  EXPECT_GT(rejected, rounds / 10);
  std::printf("random inputs: %ld accepted, %ld rejected\n", accepted, rejected);
}

}  // namespace

namespace {

bool bounded(std::string_view s, std::size_t depth, std::size_t excess) {
  return tarnix::de::valid_and_sparse(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(),
                                      depth, excess);
}

}  // namespace

TEST(Validate, BoundedCheckStopsAtItsDepthAndExcess) {
  struct Case {
    std::string_view doc;
    std::size_t depth, excess;
    bool want;
  };
  const Case cases[] = {
      {R"({"a": 1, "b": [2, 3]})", 2, 0, false},  // the last number is one ahead
      {R"({"a": 1, "b": [2, 3]})", 2, 1, true},
      {R"([1, 2, {"a": 3}])", 2, 1, false},  // 2 ahead before the member
      {R"([1, 2, {"a": 3}])", 2, 2, true},
      {R"({"a": [[["x"]]]})", 3, 0, false},  // four open at once
      {R"({"a": [[["x"]]]})", 4, 0, true},
      {R"({"a": [[[]]]})", 3, 0, true},  // an empty container is never open
      {R"(["1", "2", "3e400", true, false, null])", 1, 0,
       true},                    // numbers inside strings do not count
      {"[1e400]", 1, 5, false},  // invalid stays invalid
      {"[1, 2", 1, 5, false},
      {"", 1, 5, false},
      {"7", 0, 1, true},
      {"7", 0, 0, false},
  };
  // Alone, and behind enough whitespace to be read through the structural index.
  const std::string pad(300, ' ');
  for (const Case& c : cases) {
    EXPECT_EQ(bounded(c.doc, c.depth, c.excess), c.want)
        << c.doc << " " << c.depth << " " << c.excess;
    if (!c.doc.empty()) {
      EXPECT_EQ(bounded(pad + std::string(c.doc), c.depth, c.excess), c.want)
          << "padded " << c.doc << " " << c.depth << " " << c.excess;
    }
  }
  // Depth is capped at 256, whatever is asked; nothing is allocated on the way.
  const std::string deep256 = std::string(256, '[') + "true" + std::string(256, ']');
  const std::string deep257 = std::string(257, '[') + "true" + std::string(257, ']');
  const long blocks = tarnix::testing::live_blocks();
  EXPECT_TRUE(bounded(deep256, SIZE_MAX, 0));
  EXPECT_FALSE(bounded(deep257, SIZE_MAX, 0));
  EXPECT_FALSE(bounded(R"({"a": "\ud800"})", 8, 8));  // whatever the validator refuses
  EXPECT_EQ(tarnix::testing::live_blocks(), blocks);
}
