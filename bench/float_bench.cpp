// Float text: format_float against std::to_chars (shortest) and snprintf("%.17g").
//
// Each benchmark formats a fixed array of doubles per iteration; "per_value" is the time per
// double. The canada.json set reads its numbers at start-up from argv[1], else the environment
// variable TARNIX_CANADA_JSON, else ../shared/data/corpus/canada.json next to the repository.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ser/float_text.h"

namespace {

// Fills three arrays of doubles once, then times three formatters over each of them. main() loads
// the arrays before it registers anything, and the benchmarks receive pointers to these globals,
// so no input is generated or read inside a timed loop. bench() is one template for all the
// formatters: each supplies a static run() that writes into the caller's 32-byte buffer and
// returns the length written, and those lengths add up to the average output size.
std::vector<double> g_random_bits;
std::vector<double> g_uniform;
std::vector<double> g_canada;

std::vector<double> random_bit_patterns(std::size_t n) {
  std::mt19937_64 rng(12345);
  std::vector<double> v;
  v.reserve(n);
  while (v.size() < n) {
    const std::uint64_t b = rng();
    // The eleven exponent bits, 52 to 62, are all ones just for infinities and NaNs:
    // 0x7FF0000000000000 is infinity and is drawn again. Subnormals and both signs stay in.
    if (((b >> 52) & 0x7FF) == 0x7FF) continue;  // finite values only
    double x;
    std::memcpy(&x, &b, sizeof x);
    v.push_back(x);
  }
  return v;
}

std::vector<double> uniform_doubles(std::size_t n) {
  std::mt19937_64 rng(54321);
  std::uniform_real_distribution<double> dist(-1000.0, 1000.0);
  std::vector<double> v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

// Every number in a JSON document (outside strings), read with std::from_chars.
bool load_json_numbers(const std::string& path, std::vector<double>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      for (++p; p < end && *p != '"'; ++p) {
        // Steps over the escaped character, so that an escaped quote does not end the string early
        // and expose digits inside it as numbers.
        if (*p == '\\') ++p;
      }
      ++p;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      double x;
      const auto r = std::from_chars(p, end, x);
      if (r.ec != std::errc()) return false;
      out.push_back(x);
      p = r.ptr;
    } else {
      ++p;
    }
  }
  return !out.empty();
}

struct FormatFloat {
  static std::size_t run(double x, char* buf) {
    // format_float takes the raw bits, not a double; memcpy reinterprets them without breaking the
    // aliasing rules.
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return tarnix::ser::format_float(b, buf);
  }
};

struct ToChars {
  static std::size_t run(double x, char* buf) {
    // Without a precision argument to_chars writes the shortest text that reads back as the same
    // double: 0.1 takes 3 bytes here, but 19 with %.17g, as 0.10000000000000001.
    return static_cast<std::size_t>(std::to_chars(buf, buf + 32, x).ptr - buf);
  }
};

struct Snprintf {
  static std::size_t run(double x, char* buf) {
    return static_cast<std::size_t>(std::snprintf(buf, 32, "%.17g", x));
  }
};

template <typename Formatter>
void bench(benchmark::State& state, const std::vector<double>* values) {
  if (values->empty()) {
    state.SkipWithError("no input values");
    return;
  }
  alignas(16) char buf[32];
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const double x : *values) {
      bytes += Formatter::run(x, buf);
      benchmark::DoNotOptimize(buf);
    }
  }
  benchmark::DoNotOptimize(bytes);
  const auto n = static_cast<double>(values->size());
  // The rate is values times iterations over elapsed time, and kInvert turns it into seconds per
  // value: 65536 values at 1 ms per iteration give about 15.3 ns.
  state.counters["per_value"] = benchmark::Counter(
      n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["bytes_per_value"] =
      static_cast<double>(bytes) / (n * static_cast<double>(state.iterations()));
}

void register_set(const char* name, const std::vector<double>* values) {
  const std::string n(name);
  benchmark::RegisterBenchmark(("format_float/" + n).c_str(), bench<FormatFloat>, values);
  benchmark::RegisterBenchmark(("to_chars/" + n).c_str(), bench<ToChars>, values);
  benchmark::RegisterBenchmark(("snprintf_17g/" + n).c_str(), bench<Snprintf>, values);
}

}  // namespace

int main(int argc, char** argv) {
  // Must run before argv[1] is read: Initialize removes the library's own flags from argv, which
  // leaves the path first.
  benchmark::Initialize(&argc, argv);
  std::string path = TARNIX_SOURCE_DIR "/../shared/data/corpus/canada.json";
  if (const char* env = std::getenv("TARNIX_CANADA_JSON")) path = env;
  if (argc > 1) path = argv[1];

  g_random_bits = random_bit_patterns(1 << 16);
  g_uniform = uniform_doubles(1 << 16);
  if (!load_json_numbers(path, g_canada)) {
    std::cerr << "cannot read numbers from " << path << "\n";
    return 1;
  }
  std::cerr << "canada.json: " << g_canada.size() << " numbers from " << path << "\n";

  register_set("random_bits", &g_random_bits);
  register_set("uniform_1e3", &g_uniform);
  register_set("canada", &g_canada);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
