// The tape reader: what it records for well-formed documents, that it refuses every document the
// decoder would refuse, and the offsets of the steps that run Python code.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "de/structural.h"
#include "de/tape.h"
#include "json_model.h"
#include "mem_native.h"
#include "tape_replay.h"

namespace tarnix::de {
namespace {

bool read(const std::string& s, Tape& t, bool hooked = false, TapeRoom* room = nullptr) {
  return read_tape(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), hooked, t, room);
}

std::string replayed(const std::string& s) {
  Tape t;
  if (!read(s, t)) return "<refused>";
  return testing::replay_tape(t);
}

TEST(Tape, RecordsEveryKindOfValueInDocumentOrder) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"0", "0"},
      {" \t\r\n\"x\" ", "\"x\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[1,-2,2.5,true,false,null,\"s\"]", "[1,-2,2.5,true,false,null,\"s\"]"},
      {"{\"a\":{\"b\":[{}],\"c\":[]},\"d\":{}}", "{\"a\":{\"b\":[{}],\"c\":[]},\"d\":{}}"},
      {"[[[]],[[1]],{\"k\":[{\"j\":null}]}]", "[[[]],[[1]],{\"k\":[{\"j\":null}]}]"},
      // escapes, surrogate pairs and raw UTF-8 are stored unescaped
      {"[\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\ud83d\\ude00\", \"\xc3\xa9\xe2\x82\xac\"]",
       "[\"a\\\"\\\\/\\u0008\\u000c\\u000a\\u000d\\u0009A\xc3\xa9\xf0\x9f\x98\x80\",\"\xc3\xa9\xe2"
       "\x82\xac\"]"},
      // the ends of the int range, past them the digits; -0 as an int, -0.0 as a float
      {"[9223372036854775807,-9223372036854775808,9223372036854775808,18446744073709551616,-0,"
       "-0.0]",
       "[9223372036854775807,-9223372036854775808,9223372036854775808,18446744073709551616,0,-0."
       "0]"},
      {"[1e2,1E-2,0.1,1.7976931348623157e308,5e-324,1e-400]",
       "[100.0,0.01,0.10000000000000001,1.7976931348623157e+308,4.9406564584124654e-324,0.0]"},
      // duplicate keys are all recorded; the builder's dict keeps the last value
      {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(replayed(c.input), c.expected) << c.input;
}

TEST(Tape, CodesSayWhereEachValueGoes) {
  Tape t;
  ASSERT_TRUE(read("{\"k\":[1,{}],\"m\":{\"n\":\"v\"}}", t));
  const std::vector<std::uint8_t> expected = {
      op::kOpenDict,
      op::kOpenList + op::kInObject,
      op::kInt,
      op::kEmptyDict,
      op::kCloseList + op::kInObject,
      op::kOpenDict + op::kInObject,
      op::kString + op::kInObject,
      op::kCloseDict + op::kInObject,
      op::kCloseDict,
  };
  EXPECT_EQ(std::vector<std::uint8_t>(t.ops.data(), t.ops.data() + t.ops.size()), expected);
  // operands in document order: k, 1, m, n, v (each key before what goes under it)
  EXPECT_EQ(std::vector<std::int64_t>(t.operands.begin(), t.operands.end()),
            (std::vector<std::int64_t>{0, 1, 1, 2, 3}));
}

TEST(Tape, SharesKeysAndShortStringsOnly) {
  const std::string long_text(kSharedStringLimit + 1, 'x');
  const std::string limit_text(kSharedStringLimit, 'y');
  const std::string doc = "[{\"id\":\"" + limit_text + "\",\"s\":\"" + long_text +
                          "\"},{\"id\":\"" + limit_text + "\",\"s\":\"" + long_text +
                          "\"},\"id\",\"\",\"\"]";
  Tape t;
  ASSERT_TRUE(read(doc, t));
  // id, y*64, s, x*65, x*65 again, "" : the long value is stored at each occurrence
  EXPECT_EQ(std::vector<std::int64_t>(t.operands.begin(), t.operands.end()),
            (std::vector<std::int64_t>{0, 1, 2, 3, 0, 1, 2, 4, 0, 5, 5}));
  EXPECT_EQ(t.string_ends.size(), 6u);
  EXPECT_EQ(testing::replay_tape(t), doc);
}

TEST(Tape, RecordsTheShapesThatDictsShare) {
  // Shapes are the key sequences (by string index) that more than one dict has, in order of
  // their first dict; each opened dict names its shape or -1. Order and repetition count: [b, a]
  // is not [a, b], and [a, a] is a sequence of its own.
  const std::string doc =
      "[{\"a\":1,\"b\":2},{\"a\":3,\"b\":4},{\"b\":1,\"a\":2},{\"c\":{\"a\":1,\"b\":[]}},"
      "{},{\"a\":1,\"a\":2},{\"a\":0,\"a\":0},{\"c\":{\"a\":{}, \"b\":5}}]";
  Tape t;
  ASSERT_TRUE(read_tape(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size(), false, t,
                        nullptr, true));
  const std::vector<std::int64_t> dicts(t.dict_shapes.begin(), t.dict_shapes.end());
  // Opened in order: ab, ab, ba, c, ab (inner), aa, aa, c, ab (inner); {} opens none.
  EXPECT_EQ(dicts, (std::vector<std::int64_t>{0, 0, -1, 1, 0, 2, 2, 1, 0}));
  const std::vector<std::int64_t> shapes(t.shapes.begin(), t.shapes.end());
  // Strings: a 0, b 1, c 2.
  EXPECT_EQ(shapes, (std::vector<std::int64_t>{3, 0, 2, 3, 5, 0, 1, 2, 0, 0}));
  // Without shapes, or in a room: the same tape, and no shapes.
  Tape plain, roomed;
  auto room = std::make_unique<TapeRoom>();
  ASSERT_TRUE(read(doc, plain));
  ASSERT_TRUE(read(doc, roomed, false, room.get()));
  EXPECT_EQ(plain.dict_shapes.size() + plain.shapes.size(), 0u);
  EXPECT_EQ(roomed.dict_shapes.size() + roomed.shapes.size(), 0u);
  EXPECT_EQ(testing::replay_tape(t), testing::replay_tape(plain));
  EXPECT_EQ(testing::replay_tape(t), testing::replay_tape(roomed));
}

TEST(Tape, KeepsNoShapeBeyondItsLimits) {
  // Sequences of more than kShapeKeys keys have no shape; past kShapes distinct sequences, new
  // ones have none, while those kept still count.
  std::string doc = "[";
  for (int copy = 0; copy < 2; ++copy) {
    doc += "{";
    for (std::size_t k = 0; k <= kShapeKeys; ++k)
      doc += (k ? ",\"k" : "\"k") + std::to_string(k) + "\":0";
    doc += "},";
  }
  for (std::size_t i = 0; i <= kShapes; ++i) doc += "{\"x" + std::to_string(i) + "\":0},";
  doc += "{\"x0\":1},{\"x" + std::to_string(kShapes) + "\":1}]";
  Tape t;
  ASSERT_TRUE(read_tape(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size(), false, t,
                        nullptr, true));
  ASSERT_EQ(t.dict_shapes.size(), 2 + kShapes + 1 + 2);
  EXPECT_EQ(t.dict_shapes[0], -1);
  EXPECT_EQ(t.dict_shapes[1], -1);
  // {"x0"} is the only sequence kept that two dicts have.
  EXPECT_EQ(t.dict_shapes[2], 0);
  EXPECT_EQ(t.dict_shapes[2 + kShapes + 1], 0);
  EXPECT_EQ(t.dict_shapes[2 + kShapes + 2], -1);
  ASSERT_GE(t.shapes.size(), 1u);
  EXPECT_EQ(t.shapes[0], 1);
}

TEST(Tape, SharesOnlyTheFirstDistinctTexts) {
  // Past kSharedTexts distinct texts, a new one is stored at each occurrence; the earlier ones
  // are still shared.
  std::string doc = "[";
  for (std::size_t i = 0; i < de::kSharedTexts; ++i) doc += "\"s" + std::to_string(i) + "\",";
  doc += "\"new\",\"new\",\"s0\"]";
  Tape t;
  ASSERT_TRUE(read(doc, t));
  const std::size_t n = t.operands.size();
  ASSERT_EQ(n, de::kSharedTexts + 3);
  EXPECT_EQ(t.operands[n - 3], static_cast<std::int64_t>(de::kSharedTexts));
  EXPECT_EQ(t.operands[n - 2], static_cast<std::int64_t>(de::kSharedTexts + 1));
  EXPECT_EQ(t.operands[n - 1], 0);
  EXPECT_EQ(testing::replay_tape(t), doc);
}

TEST(Tape, StringEndsCountBytes) {
  Tape t;
  ASSERT_TRUE(read("[\"\xc3\xa9t\xc3\xa9\",\"\xf0\x9f\x98\x80\",\"ab\"]", t));
  EXPECT_EQ(std::vector<std::int64_t>(t.string_ends.begin(), t.string_ends.end()),
            (std::vector<std::int64_t>{5, 9, 11}));
}

// Every failure is the decoder's to report, so the reader refuses what the decoder refuses:
// grammar, escapes, infinite floats, and strings that are not UTF-8 (the interpreter's error).
TEST(Tape, RefusesWhatTheDecoderRefuses) {
  const char* refused[] = {
      "",
      "  ",
      "[1,]",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{]",
      "nul",
      "True",
      "nullx",
      "1 2",
      "[",
      "{\"a\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\\x\"",
      "\"\x01\"",
      "1e400",
      "-1e999",
      "01",
      "1.",
      "-",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",
      "\"\xff\"",
      "[\"ok\",\"\xe2\x82\"]",
      "\xef\xbb\xbf[]",
      // past a plain ASCII run of more than one block: in a value, in a key, after an escape
      "\"abcdefghijklmnopqrstuvwxyz\xc3\"",
      "{\"abcdefghijklmnopqrstuvwxyz\xff\":1}",
      "\"abcdefghijklmnopqrstuvwxyz\\n\xc3\"",
      "\"abcdefghijklmnopqrstuvwxyz\x1f\"",
      "\"abcdefghijklmnopqrstuvwxyz",
  };
  for (const char* s : refused) {
    Tape t;
    EXPECT_FALSE(read(s, t)) << s;
    EXPECT_FALSE(testing::json_model::accepts(s)) << s;
  }
}

TEST(Tape, LocatesTheStepsThatRunPythonCode) {
  const std::string doc = "[{}, {\"a\": 123456789012345678901234567890 } ,{\"b\":{}}]";
  // big integer: after its last digit; dicts (hooked only): after their closing brace
  Tape plain;
  ASSERT_TRUE(read(doc, plain, false));
  EXPECT_EQ(std::vector<std::size_t>(plain.locations.begin(), plain.locations.end()),
            (std::vector<std::size_t>{41}));
  Tape hooked;
  ASSERT_TRUE(read(doc, hooked, true));
  EXPECT_EQ(std::vector<std::size_t>(hooked.locations.begin(), hooked.locations.end()),
            (std::vector<std::size_t>{3, 41, 43, 52, 53}));
  std::size_t running = 0;
  for (std::size_t i = 0; i < hooked.ops.size(); ++i)
    running += Tape::runs_code(hooked.ops.data()[i], true) ? 1 : 0;
  EXPECT_EQ(running, hooked.locations.size());
}

// A document of up to kInlineDocument bytes is read into a room without an allocation, whatever
// fills it to the most (ints, floats, keys, hooked dicts, nesting, an escaped string), and gives
// the same tape as when it is read without one.
TEST(Tape, SmallDocumentsFitTheRoom) {
  auto escaped_line_breaks = [](std::size_t n) {
    std::string doc = "\"";
    for (std::size_t i = 0; i < n; ++i) doc += "\\n";
    return doc + "\"";
  };
  auto repeated = [](const std::string& open, const std::string& item, const std::string& close) {
    std::string doc = open;
    while (doc.size() + item.size() + 1 + close.size() <= kInlineDocument)
      doc += (doc.size() > open.size() ? "," : "") + item;
    return doc + close;
  };
  const std::string docs[] = {
      repeated("[", "0", "]"),
      repeated("[", "0.5", "]"),
      repeated("{", "\"\":0", "}"),
      repeated("[", "{}", "]"),
      repeated("[", "\"ab\"", "]"),
      std::string(kInlineDocument / 2, '[') + std::string(kInlineDocument / 2, ']'),
      escaped_line_breaks((kInlineDocument - 2) / 2),
  };
  for (const std::string& doc : docs) {
    ASSERT_LE(doc.size(), kInlineDocument);
    ASSERT_GT(doc.size(), kInlineDocument - 8);
    for (const bool hooked : {false, true}) {
      auto room = std::make_unique<TapeRoom>();
      const long before = testing::live_blocks();
      Tape small;
      ASSERT_TRUE(read(doc, small, hooked, room.get())) << doc;
      EXPECT_EQ(testing::live_blocks(), before) << doc;
      Tape large;
      ASSERT_TRUE(read(doc, large, hooked));
      EXPECT_EQ(testing::replay_tape(small), testing::replay_tape(large)) << doc;
      EXPECT_EQ(std::vector<std::size_t>(small.locations.begin(), small.locations.end()),
                std::vector<std::size_t>(large.locations.begin(), large.locations.end()));
    }
  }
}

TEST(Tape, SaysWhenAndWhereMemoryRanOut) {
  // Every request in turn made to fail: the reading stops, says it was memory (the first request
  // that failed, and an offset inside the input) and leaks nothing; a malformed document says
  // nothing of memory.
  std::string doc = "{\"k\":[";
  for (int i = 0; i < 300; ++i) doc += "\"s" + std::to_string(i) + "\",";
  doc += "1]}";
  int failures = 0;
  for (long n = 0;; ++n) {
    const long before = testing::live_blocks();
    bool ok;
    {
      Tape t;
      testing::fail_allocation_after(n);
      ok = read(doc, t);
      testing::fail_allocation_after(-1);
      if (!ok) {
        ++failures;
        EXPECT_TRUE(t.fault) << n;
        EXPECT_FALSE(t.fault.is_overflow()) << n;
        EXPECT_GT(t.fault.size(), 0u) << n;
        EXPECT_LE(t.fault_at, doc.size()) << n;
      }
    }
    EXPECT_EQ(testing::live_blocks(), before) << n;
    if (ok) break;
  }
  EXPECT_GT(failures, 0);
  Tape t;
  EXPECT_FALSE(read("[1,", t));
  EXPECT_FALSE(t.fault);
}

TEST(Tape, DeepNestingUsesNoNativeStack) {
  const std::size_t depth = 200000;
  const std::string doc = std::string(depth, '[') + std::string(depth, ']');
  Tape t;
  ASSERT_TRUE(read(doc, t));
  EXPECT_EQ(t.ops.size(), 2 * depth - 1);  // the innermost is one empty list
}

// With the wide kernel, a document with much text beyond ASCII has the rest of its UTF-8 checked at
// once; with the baseline's every string is checked alone: the same tape either way, or the same
// refusal, wherever an ill-formed string stands.
TEST(Tape, WholeUtf8CheckGivesTheSameTape) {
  if (!index_kernel_available(IndexKernel::Avx2)) GTEST_SKIP() << "no AVX2";
  // (Its long text is not shared, so each is checked: short ones are checked once a document.)
  const std::string record =
      "{\"id\": 12345678901234567890123, \"name\": \"\u00e9t\u00e9 \u65e5\u672c \\u00e9 "
      "\\uD83D\\uDE00\", "
      "\"text\": "
      "\"\u3053\u3093\u306b\u3061\u306f\u3001\u4e16\u754c\u3002\u3053\u3093\u306b\u3061\u306f "
      "\u3053\u3093\u306b\u3061\u306f\u3001\u4e16\u754c\u3002\u3053\u3093\u306b\u3061\u306f\", "
      "\"tags\": [\"a\", \"b\", {}], \"x\": -1.5e-7, \"ok\": true, \"none\": null,\n  \"list\": "
      "[]}";
  std::string many = "[";
  for (int i = 0; i < 300; ++i) many += (i ? ",\n  " : "") + record;
  const std::string bad = ", \"\xe6\x97\"";  // a character cut short
  const std::string cases[] = {
      many + "]",
      many + bad + "]",                                  // after the text checked at once
      "[" + bad.substr(2) + "," + many.substr(1) + "]",  // before it
      many,                                              // open at the end
      many + "]x",                                       // something after it
      "[" + std::string(600, ' ') + "\"\\uDE00\"]",      // a lone low surrogate
  };
  for (const std::string& s : cases) {
    for (const bool hooked : {false, true}) {
      Tape indexed, bytewise;
      const auto* d = reinterpret_cast<const std::uint8_t*>(s.data());
      const bool a = read_tape(d, s.size(), hooked, indexed, nullptr, true);
      const IndexKernel chosen = index_kernel();
      use_index_kernel(IndexKernel::Baseline);
      const bool b = read_tape(d, s.size(), hooked, bytewise, nullptr, true);
      use_index_kernel(chosen);
      EXPECT_EQ(a, b) << s.substr(0, 80);
      if (a && b) {
        EXPECT_TRUE(testing::same_tape(indexed, bytewise)) << s.substr(0, 80);
      }
    }
  }
  Tape t;
  EXPECT_TRUE(read(many + "]", t));
}

}  // namespace
}  // namespace tarnix::de
