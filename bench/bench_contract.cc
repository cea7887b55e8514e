// The inbound check's stages measured against reading the same document, in one run. Every stage
// is timed beside two baselines on the very same text: the core strict reader's parse
// (json::DecodeStrict under the raw stage's limits, the parse every stage stands on) and a plain
// boost::json::parse. What is printed is the median, over the rounds, of each stage's time
// divided by the baselines' times in that round, with the aim beside it: the raw stage and the
// hostile numbers at most 2x the strict parse, the whole inbound pipeline at most 3x.
//
// The ratios are each stage's time over the strict parse's (1.0 = the stage costs no more than the
// parse it stands on); the verdict lines at the end judge each aimed stage's median against its
// aim. Besides its one parse, the pipeline walks the tree again for the numbers, the schema and
// the security shape, and each number's decimal is read twice (for the policy rows and for the
// schema's bounds): keeping the decimals for the schema would take a table of every number beside
// the tree, which for a document of numbers alone outgrows the four bytes per document byte the
// raw stage may hold beyond its parse.
//
// Measuring: every variant runs a few times first (warm-up), then each round runs every variant
// once, in an order rotated from round to round, so that load from elsewhere on the machine and
// the allocator's state fall on all variants alike. The allocator is told to keep what is freed:
// glibc otherwise hands the pages of a freed 1 MiB tree back to the system and faults them in
// again on the next run, and how often it does so depends on what ran before.
//
// Usage: bench_contract [--rounds=N]   (N at least 3; 21 by default)
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "base/json/json.h"
#include "contract/boundary/inbound.h"
#include "contract/boundary/raw_check.h"
#include "contract/contractset/files.h"
#include "bench_timing.h"

namespace {

using kiv::bench::Median;

using namespace kiv::contract;
using namespace kiv::contract::boundary;

// A local-store entry: its operation has no byte cap, so the pipeline takes the whole 1 MiB.
const std::string kEntry = contractset::ContractId("/contracts/client/entries/v1/library-snapshot");
const char kOperation[] = "library.local-write";

struct Fixture {
  Fixture() {
    const std::string schema = R"({"type":"object","additionalProperties":false,"properties":{
      "command":{"type":"string"},
      "points":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["x","y","kind"],
        "properties":{"x":{"type":"number","minimum":-16384,"maximum":16384},
                      "y":{"type":"integer","minimum":0,"maximum":9007199254740991},
                      "kind":{"type":"string","enum":["a","b"]}}}}}})";
    files = contractset::InMemory({
        {"schemas/tooling/schema-registry.json",
         R"({"offlineOnly":true,"resources":[{"id":")" + kEntry + R"(","path":"clients/contract/e.schema.json"}]})"},
        {"schemas/e.schema.json", schema}});
    registry = validation::Registry::Load(files).value();
    std::string rows = R"({"rows":[)";
    // Many rows of other entries, as in the shipped policy, so that indexing matters.
    for (int i = 0; i < 10000; ++i) {
      rows.append(R"({"entryUri":"other-)").append(std::to_string(i % 100));
      rows.append(R"(","instancePointerPattern":"/points/*/f)").append(std::to_string(i));
      rows.append(R"(","numericKind":"integer"},)");
    }
    rows += R"({"entryUri":")" + kEntry + R"(","instancePointerPattern":"/points/*/x","numericKind":"number","minimum":-16384,"maximum":16384},
      {"entryUri":")" + kEntry + R"(","instancePointerPattern":"/points/*/y","numericKind":"integer","minimum":0,"maximum":9007199254740991,
       "canonicalUnsignedInteger":true,"unionSelector":{"instancePointer":"/points/*/kind","const":"a"}},
      {"entryUri":")" + kEntry + R"(","instancePointerPattern":"/points/*/y","numericKind":"integer","minimum":0,"maximum":100,
       "unionSelector":{"instancePointer":"/points/*/kind","const":"b"}}]})";
    policy = NumericPolicy::Decode(rows).value();
    schemas = LoadSecuritySchemas(files).value();
    // About 1 MiB of points, three numbers and a string each.
    doc = R"({"command":"sessions.connect","points":[)";
    for (int i = 0; doc.size() < (1u << 20) - 64; ++i) {
      doc.append(i ? "," : "").append(R"({"x":)").append(std::to_string(i % 16384)).append(".25,\"y\":");
      doc.append(std::to_string(i % 90 + 1)).append(R"(,"kind":")").append(i % 2 ? "a" : "b").append("\"}");
    }
    doc += "]}";
    // About 1 MiB of numbers with long coefficients and extreme exponents, and one 30,000-digit one.
    hostile = R"({"command":"x","points":[)";
    for (int i = 0; hostile.size() < (1u << 20) - 40000; ++i) {
      hostile.append(i ? "," : "").append(R"({"x":)").append(i % 2 ? "1e-10000" : "-0.0000000000000000000000000001e9999");
      hostile.append(R"(,"y":1,"kind":"a"})");
    }
    hostile += R"(,{"x":)" + std::string(30000, '9') + R"(e-10000,"y":1,"kind":"a"}]})";
  }
  contractset::FileSource files;
  std::unique_ptr<validation::Registry> registry;
  NumericPolicy policy;
  SecuritySchemas schemas;
  std::string doc;
  std::string hostile;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_contract: %s\n", what.c_str());
  std::exit(1);
}

// The two baselines. The strict parse is the raw stage's own: limits of the document's size and
// depth 128 (what the stage takes when neither the operation nor the caller sets one).
void StrictParse(const std::string& text) {
  kiv::Result<kiv::json::Value> v = kiv::json::DecodeStrict(
      text, kiv::json::Limits(text.size(), 128,
                              {kiv::json::DepthRule::Scalars::kCount, kiv::json::DepthRule::Root::kLevel0}));
  if (!v) Die("strict parse: " + v.error().Text());
  benchmark::DoNotOptimize(v);
}

void BoostParse(const std::string& text) {
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) Die("boost parse: " + ec.message());
  benchmark::DoNotOptimize(v);
}

// The raw stage (ValidateRawWithPolicy) on the 1 MiB points: the parse, then one walk down the
// tree judging each number against the policy rows its location matches (with union
// selectors). Aim: at most 2x the strict parse.
void RawCheck(const Fixture& f) {
  RawOutcome r = ValidateRawWithPolicy(f.doc, kEntry, kOperation, 0, 0, f.policy);
  if (!r.result.OK) Die("raw check: " + r.result.Code);
  benchmark::DoNotOptimize(r);
}

// The whole inbound pipeline (ValidateInboundBeforeDecodeWith) on the same points: provenance,
// limits, the raw stage, the schema and the security shape, then the private copy handed to the
// caller's (empty) semantic check and decode. Aim: at most 3x the strict parse.
void InboundPipeline(const Fixture& f) {
  const Contracts contracts{f.registry.get(), &f.policy, &f.schemas};
  InboundOptions<size_t> o;
  o.Operation = kOperation;
  o.MaxBytes = 2 << 20;
  o.SemanticChecks = [](kiv::Bytes&) { return validation::Valid(); };
  o.Decode = [](kiv::Bytes& raw) -> kiv::Result<size_t> { return raw.size(); };
  kiv::Result<size_t> r = ValidateInboundBeforeDecodeWith(contracts, kiv::AsBytes(f.doc), kEntry, o);
  if (!r) Die("inbound pipeline: " + r.error().Text());
  benchmark::DoNotOptimize(r);
}

// The raw stage on hostile numbers (long coefficients, exponents of ten thousand, one number of
// 30,000 digits): they are compared without scaling, so the stage stays near the parse. Its
// baselines parse the hostile text. Aim: at most 2x the strict parse.
void HostileNumbers(const Fixture& f) {
  RawOutcome r = ValidateRawWithPolicy(f.hostile, kEntry, kOperation, 0, 0, f.policy);
  benchmark::DoNotOptimize(r);
}

struct Variant {
  const char* name;
  int group;       // the document it reads: 0 the points, 1 the hostile numbers
  double aim;      // the aimed ratio to the strict parse; 0 for a baseline
  std::function<void()> run;
  std::vector<double> seconds;  // per round
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 21;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0 && std::atoi(arg.c_str() + 9) >= 3) {
      rounds = std::atoi(arg.c_str() + 9);
    } else {
      Die("usage: bench_contract [--rounds=N]   (N at least 3)");
    }
  }
  // Freed memory stays with the allocator, and large blocks come from the heap like small ones.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);

  const Fixture f;
  std::vector<Variant> variants;
  variants.push_back({"strict parse", 0, 0, [&] { StrictParse(f.doc); }, {}});
  variants.push_back({"boost parse", 0, 0, [&] { BoostParse(f.doc); }, {}});
  variants.push_back({"raw check", 0, 2.0, [&] { RawCheck(f); }, {}});
  variants.push_back({"inbound pipeline", 0, 3.0, [&] { InboundPipeline(f); }, {}});
  variants.push_back({"strict parse", 1, 0, [&] { StrictParse(f.hostile); }, {}});
  variants.push_back({"boost parse", 1, 0, [&] { BoostParse(f.hostile); }, {}});
  variants.push_back({"hostile numbers", 1, 2.0, [&] { HostileNumbers(f); }, {}});

  for (int warm = 0; warm < 3; ++warm) {
    for (Variant& v : variants) v.run();
  }
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < variants.size(); ++k) {
      Variant& v = variants[(k + static_cast<size_t>(round)) % variants.size()];
      const auto start = std::chrono::steady_clock::now();
      v.run();
      const auto end = std::chrono::steady_clock::now();
      v.seconds.push_back(std::chrono::duration<double>(end - start).count());
    }
  }

  const size_t sizes[] = {f.doc.size(), f.hostile.size()};
  kiv::bench::Verdicts verdicts;
  std::printf("%d rounds; medians of per-round times and of per-round ratios\n", rounds);
  std::printf("%-18s %10s %10s %12s %12s   %s\n", "", "ms", "MB/s", "/ strict", "/ boost", "aim");
  for (int group = 0; group < 2; ++group) {
    std::printf("%s, %zu bytes\n", group == 0 ? "points" : "hostile numbers", sizes[group]);
    const Variant* strict = nullptr;
    const Variant* boost = nullptr;
    for (const Variant& v : variants) {
      if (v.group != group || v.aim != 0) continue;
      (std::string(v.name) == "strict parse" ? strict : boost) = &v;
    }
    for (const Variant& v : variants) {
      if (v.group != group) continue;
      std::vector<double> to_strict, to_boost;
      for (int r = 0; r < rounds; ++r) {
        to_strict.push_back(v.seconds[r] / strict->seconds[r]);
        to_boost.push_back(v.seconds[r] / boost->seconds[r]);
      }
      const double ms = Median(v.seconds) * 1e3;
      const double ratio = Median(to_strict);
      std::string aim;
      if (v.aim > 0) {
        char text[48];
        std::snprintf(text, sizeof text, "<= %.1fx strict", v.aim);
        aim = text;
        char measured[64], base[64];
        std::snprintf(measured, sizeof measured, "%s %.2f ms", v.name, ms);
        std::snprintf(base, sizeof base, "strict parse %.2f ms", Median(strict->seconds) * 1e3);
        verdicts.Add(std::string(v.name) + " / strict parse", kiv::bench::AtMost(v.aim), to_strict, measured, base);
      }
      std::printf("  %-16s %10.2f %10.1f %11.2fx %11.2fx   %s\n", v.name, ms,
                  static_cast<double>(sizes[group]) / (ms * 1e3), ratio, Median(to_boost), aim.c_str());
    }
  }
  kiv::bench::PrintLoad();
  verdicts.Print();
  return 0;
}
