// DecodeStrict against Boost.JSON's DOM parse (boost::json::parse with its default memory
// resource) of the same documents, about 1 MiB each: mixed records, long strings with escapes and
// multi-byte characters, and arrays of numbers. Both build a whole value from the text and free
// it again inside the timed run. DecodeStrict also keeps every number's exact text (inside its
// 40-byte Value, where Boost.JSON keeps a binary number in a 16-byte one), checks UTF-8, counts
// depth and refuses duplicate names.
//
// The ratio is DecodeStrict's time over boost::json::parse's on the same document (1.0 = as fast
// as Boost.JSON's DOM parse). The aim, on every document: at most 1.1, at the median of the
// interleaved rounds; the verdict lines at the end judge each document's median against it.
// BM_Tokenize in the table is the tokenizer's share.
//
// Why interleaved rounds: run one after the other, each benchmark meets the allocator in another
// state (glibc hands freed memory back to the system between iterations and faults it in again),
// which alone skewed the naive ratio. Here both parsers are warmed up first, then each
// round times a batch of each, in alternating order, and the ratio of the two batches is taken
// per round; the median of those ratios is the figure. The Google Benchmark table before it (also
// warmed up) shows each one's throughput, the tokenizer alone and the writer.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json/json.h"
#include "base/json/tokenizer.h"
#include "bench_timing.h"

namespace {

using kiv::bench::Median;

constexpr kiv::bench::Aim kAim = kiv::bench::AtMost(1.1);  // DecodeStrict / boost::json::parse, each document

// Records of mixed members.
std::string RecordsDocument() {
  std::string out = "[";
  for (int i = 0; out.size() < (1u << 20); ++i) {
    if (i) out.push_back(',');
    out += fmt::format(
        R"({{"id":{},"name":"host-{}.example","port":{},"enabled":{},"ratio":{}.{:03},)"
        R"("note":"line one\nline \"two\" \u00e9 {}","tags":["a","bb","ccc"],)"
        R"("nested":{{"depth":[1,[2,[3,null]]],"big":123456789012345678901234567890}}}})",
        i, i, 1024 + i % 50000, i % 2 ? "true" : "false", i % 97, i % 1000, i);
  }
  out.push_back(']');
  return out;
}

// Objects of long texts: plain ASCII, escapes, and two- to four-byte characters.
std::string StringsDocument() {
  std::string out = "[";
  for (int i = 0; out.size() < (1u << 20); ++i) {
    if (i) out.push_back(',');
    out += fmt::format(
        R"({{"title":"A reasonably long title of an entry, number {}, that spans several words",)"
        R"("path":"C:\\Program Files\\Example\\bin\\tool-{}.exe",)"
        R"("quote":"\"quoted\" \t tab \/ slash",)"
        "\"text\":\"caf\xC3\xA9 na\xC3\xAFve \xE2\x82\xAC{} \xE6\x97\xA5\xE6\x9C\xAC "
        "\xF0\x9F\x98\x80 end\"}}",
        i, i % 1000, i);
  }
  out.push_back(']');
  return out;
}

// Arrays of integers, decimals and exponents.
std::string NumbersDocument() {
  std::string out = "[";
  for (int i = 0; out.size() < (1u << 20); ++i) {
    if (i) out.push_back(',');
    out += fmt::format("[{},{},-{}.{:04},{}e-{},{}]", i, i * 7919LL, i % 4096, i % 10000,
                       i % 89 + 1, i % 17, 9007199254740991LL - i);
  }
  out.push_back(']');
  return out;
}

struct Document {
  const char* name;
  std::string text;
};

const std::vector<Document>& Documents() {
  static const std::vector<Document> docs = {{"records", RecordsDocument()},
                                             {"strings", StringsDocument()},
                                             {"numbers", NumbersDocument()}};
  return docs;
}

const kiv::json::Limits kLimits(4u << 20, 64,
                                kiv::json::DepthRule{kiv::json::DepthRule::Scalars::kCount,
                                                     kiv::json::DepthRule::Root::kLevel0});

// One parse each, freeing the value before returning; false on a refusal.
bool ParseStrict(const std::string& doc) {
  kiv::Result<kiv::json::Value> v = kiv::json::DecodeStrict(doc, kLimits);
  benchmark::DoNotOptimize(v);
  return v.has_value();
}

bool ParseBoost(const std::string& doc) {
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(doc, ec);
  benchmark::DoNotOptimize(v);
  return !ec;
}

bool Tokenize(const std::string& doc) {
  kiv::json::Tokenizer t(doc);
  std::size_t n = 0;
  for (;;) {
    const kiv::json::Token& tok = t.Next();
    if (tok.kind == kiv::json::TokenKind::kEnd) break;
    if (tok.kind == kiv::json::TokenKind::kError) return false;
    ++n;
  }
  benchmark::DoNotOptimize(n);
  return true;
}

void Run(benchmark::State& state, bool (*parse)(const std::string&), const Document* doc) {
  for (auto _ : state) {
    if (!parse(doc->text)) state.SkipWithError("refused");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc->text.size()));
}

void BM_Encode(benchmark::State& state) {
  auto v = kiv::json::DecodeStrict(Documents()[0].text, kLimits);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = kiv::json::Encode(*v, kiv::json::WriteOptions{});
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void RegisterTable() {
  for (const Document& doc : Documents()) {
    const std::string suffix = std::string("/") + doc.name;
    benchmark::RegisterBenchmark(("BM_DecodeStrict" + suffix).c_str(), Run, ParseStrict, &doc)
        ->Unit(benchmark::kMillisecond)
        ->MinWarmUpTime(0.2);
    benchmark::RegisterBenchmark(("BM_BoostParse" + suffix).c_str(), Run, ParseBoost, &doc)
        ->Unit(benchmark::kMillisecond)
        ->MinWarmUpTime(0.2);
    benchmark::RegisterBenchmark(("BM_Tokenize" + suffix).c_str(), Run, Tokenize, &doc)
        ->Unit(benchmark::kMillisecond)
        ->MinWarmUpTime(0.2);
  }
  benchmark::RegisterBenchmark("BM_Encode/records", BM_Encode)->Unit(benchmark::kMillisecond);
}

// Seconds for `batch` parses.
double TimeBatch(bool (*parse)(const std::string&), const std::string& doc, int batch) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < batch; ++i) {
    if (!parse(doc)) fmt::print("refused\n");
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Warm-up, then `rounds` rounds of one batch of each parser, the order alternating per round.
void InterleavedRatios() {
  constexpr int kWarmUp = 3, kRounds = 31, kBatch = 5;
  fmt::print("\nDecodeStrict / boost::json::parse, {} interleaved rounds of {} parses each:\n", kRounds, kBatch);
  struct Result {
    std::string what;
    std::vector<double> ratios, strict, plain;
  };
  std::vector<Result> results;
  for (const Document& doc : Documents()) {
    for (int i = 0; i < kWarmUp; ++i) {
      TimeBatch(ParseStrict, doc.text, kBatch);
      TimeBatch(ParseBoost, doc.text, kBatch);
    }
    std::vector<double> ratios, strict, plain;
    for (int r = 0; r < kRounds; ++r) {
      double s, b;
      if (r % 2 == 0) {
        s = TimeBatch(ParseStrict, doc.text, kBatch);
        b = TimeBatch(ParseBoost, doc.text, kBatch);
      } else {
        b = TimeBatch(ParseBoost, doc.text, kBatch);
        s = TimeBatch(ParseStrict, doc.text, kBatch);
      }
      ratios.push_back(s / b);
      strict.push_back(s * 1e3 / kBatch);
      plain.push_back(b * 1e3 / kBatch);
    }
    const double ratio = Median(ratios);
    fmt::print("  {:8} {:8} bytes: median ratio {:.3f} (rounds {:.3f} to {:.3f}); "
               "median {:.2f} ms against {:.2f} ms\n",
               doc.name, doc.text.size(), ratio,
               *std::min_element(ratios.begin(), ratios.end()),
               *std::max_element(ratios.begin(), ratios.end()), Median(strict), Median(plain));
    results.push_back({std::string("DecodeStrict / boost::json::parse, ") + doc.name, ratios, strict, plain});
  }
  kiv::bench::PrintLoad();
  for (const Result& r : results) {
    kiv::bench::PrintVerdict(r.what, kAim, r.ratios, fmt::format("DecodeStrict {:.2f} ms", Median(r.strict)),
                             fmt::format("boost::json::parse {:.2f} ms", Median(r.plain)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterTable();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  InterleavedRatios();
  benchmark::Shutdown();
  return 0;
}
