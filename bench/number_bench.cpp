// Number reading: parse_number against the route it replaced in the decoder (the grammar with
// scan_number, then std::from_chars through text_to_double for floats, or a digit-by-digit loop
// with overflow checks for integers).
//
// Each benchmark reads every number of a document per iteration, in place, with the rest of the
// document after it as a decoder sees it; "per_value" is the time per number. The documents are
// read from the directory in argv[1], else TARNIX_CORPUS, else ../shared/data/corpus next to the
// repository.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "de/number.h"

namespace {

using tarnix::de::Cursor;
using tarnix::de::DecodeError;
using tarnix::de::NumberText;
using tarnix::de::ParsedNumber;

struct Document {
  std::string text;
  std::vector<std::size_t> numbers;  // offsets of the numbers outside strings
};

bool load(const std::string& path, Document& doc) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  doc.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const std::string& t = doc.text;
  for (std::size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i) {
        if (t[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      doc.numbers.push_back(i);
      while (i < t.size() && t[i] != ',' && t[i] != ']' && t[i] != '}' && t[i] != ' ' &&
             t[i] != '\n')
        ++i;
    } else {
      ++i;
    }
  }
  return !doc.numbers.empty();
}

// What decode_number did before parse_number, without the Python objects.
[[gnu::noinline]] ParsedNumber previous_route(Cursor& c) {
  ParsedNumber r{};
  const NumberText t = tarnix::de::scan_number(c);
  r.start = t.start;
  r.length = t.length;
  if (t.error != DecodeError::None) {
    r.kind = ParsedNumber::Failed;
    r.error = t.error;
    return r;
  }
  if (!t.integral) {
    r.kind = tarnix::de::text_to_double(t.start, t.length, &r.d) ? ParsedNumber::Double
                                                                 : ParsedNumber::Failed;
    return r;
  }
  const std::uint8_t* p = t.start;
  const std::uint8_t* end = t.start + t.length;
  if (*p == '-') {
    std::int64_t v = 0;
    ++p;
    if (t.length <= 16) {
      for (; p != end; ++p) v = v * 10 - (*p - '0');
    } else {
      for (; p != end; ++p)
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, *p - '0', &v))
          return r.kind = ParsedNumber::Big, r;
    }
    r.kind = ParsedNumber::Signed;
    r.i = v;
  } else {
    std::uint64_t v = 0;
    if (t.length <= 16) {
      for (; p != end; ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
    } else {
      for (; p != end; ++p)
        if (__builtin_mul_overflow(v, 10u, &v) ||
            __builtin_add_overflow(v, static_cast<unsigned>(*p - '0'), &v))
          return r.kind = ParsedNumber::Big, r;
    }
    r.kind = ParsedNumber::Unsigned;
    r.u = v;
  }
  return r;
}

template <ParsedNumber (*Read)(Cursor&)>
void bench(benchmark::State& state, const Document* doc) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(doc->text.data());
  const std::size_t size = doc->text.size();
  std::uint64_t sum = 0;
  for (auto _ : state) {
    for (const std::size_t at : doc->numbers) {
      Cursor c(data, size);
      c.pos = data + at;
      const ParsedNumber n = Read(c);
      sum += n.u + n.kind;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.counters["per_value"] = benchmark::Counter(
      static_cast<double>(doc->numbers.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The numbers one after another, each read where the one before ended, as a decoder reads them:
// the next read waits for the position after the number.
void chained(benchmark::State& state, const Document* doc) {
  std::string text;
  for (const std::size_t at : doc->numbers) {
    Cursor c(reinterpret_cast<const std::uint8_t*>(doc->text.data()), doc->text.size());
    c.pos += at;
    const ParsedNumber n = tarnix::de::parse_number(c);
    text.append(doc->text, at, n.length).push_back(',');
  }
  text.append(64, ' ');
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  std::uint64_t sum = 0;
  for (auto _ : state) {
    Cursor c(data, text.size());
    for (std::size_t i = 0; i < doc->numbers.size(); ++i) {
      const ParsedNumber n = tarnix::de::parse_number(c);
      sum += n.u + n.kind;
      ++c.pos;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.counters["per_value"] =
      benchmark::Counter(static_cast<double>(doc->numbers.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string dir = TARNIX_SOURCE_DIR "/../shared/data/corpus";
  if (const char* env = std::getenv("TARNIX_CORPUS")) dir = env;
  if (argc > 1) dir = argv[1];

  static Document docs[2];
  const char* names[2] = {"canada", "citm_catalog"};
  for (int i = 0; i < 2; ++i) {
    if (!load(dir + "/" + names[i] + ".json", docs[i])) {
      std::cerr << "cannot read numbers from " << dir << "/" << names[i] << ".json\n";
      return 1;
    }
    std::cerr << names[i] << ".json: " << docs[i].numbers.size() << " numbers\n";
    benchmark::RegisterBenchmark((std::string("parse_number/") + names[i]).c_str(),
                                 bench<tarnix::de::parse_number>, &docs[i]);
    benchmark::RegisterBenchmark((std::string("parse_number_chained/") + names[i]).c_str(), chained,
                                 &docs[i]);
    benchmark::RegisterBenchmark((std::string("previous_route/") + names[i]).c_str(),
                                 bench<previous_route>, &docs[i]);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
