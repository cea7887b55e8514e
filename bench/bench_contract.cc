// CheckRaw and the whole inbound pipeline on a 1 MiB number-dense document, and the same stages
// on hostile input (long exponents and coefficients, deep pointers).
#include <benchmark/benchmark.h>

#include <string>

#include "clients/contract/boundary/inbound.h"
#include "clients/contract/boundary/raw_check.h"
#include "clients/contract/contractset/files.h"

namespace {

using namespace kiv::clients::contract;
using namespace kiv::clients::contract::boundary;

// A local-store entry: its operation has no byte cap, so the pipeline takes the whole 1 MiB.
const std::string kEntry = contractset::ContractId("/contracts/client/entries/v1/library-snapshot");
const char kOperation[] = "library.local-write";

struct Bench {
  Bench() {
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
    doc = R"({"command":"sessions.connect","points":[)";
    for (int i = 0; doc.size() < (1u << 20) - 64; ++i) {
      doc.append(i ? "," : "").append(R"({"x":)").append(std::to_string(i % 16384)).append(".25,\"y\":");
      doc.append(std::to_string(i % 90 + 1)).append(R"(,"kind":")").append(i % 2 ? "a" : "b").append("\"}");
    }
    doc += "]}";
  }
  contractset::FileSource files;
  std::unique_ptr<validation::Registry> registry;
  NumericPolicy policy;
  SecuritySchemas schemas;
  std::string doc;
};

Bench& B() {
  static Bench b;
  return b;
}

void BM_CheckRaw(benchmark::State& state) {
  Bench& b = B();
  for (auto _ : state) {
    RawOutcome r = ValidateRawWithPolicy(b.doc, kEntry, kOperation, 0, 0, b.policy);
    if (!r.result.OK) state.SkipWithError(r.result.Code.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.doc.size()));
}
BENCHMARK(BM_CheckRaw)->Unit(benchmark::kMillisecond);

void BM_InboundPipeline(benchmark::State& state) {
  Bench& b = B();
  const Contracts contracts{b.registry.get(), &b.policy, &b.schemas};
  InboundOptions<size_t> o;
  o.Operation = kOperation;
  o.MaxBytes = 2 << 20;
  o.SemanticChecks = [](kiv::Bytes&) { return validation::Valid(); };
  o.Decode = [](kiv::Bytes& raw) -> kiv::Result<size_t> { return raw.size(); };
  for (auto _ : state) {
    kiv::Result<size_t> r = ValidateInboundBeforeDecodeWith(contracts, kiv::AsBytes(b.doc), kEntry, o);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.doc.size()));
}
BENCHMARK(BM_InboundPipeline)->Unit(benchmark::kMillisecond);

// Long coefficients and extreme exponents compare without scaling.
void BM_HostileNumbers(benchmark::State& state) {
  Bench& b = B();
  std::string doc = R"({"command":"x","points":[)";
  for (int i = 0; doc.size() < (1u << 20) - 40000; ++i) {
    doc.append(i ? "," : "").append(R"({"x":)").append(i % 2 ? "1e-10000" : "-0.0000000000000000000000000001e9999");
    doc.append(R"(,"y":1,"kind":"a"})");
  }
  doc += R"(,{"x":)" + std::string(30000, '9') + R"(e-10000,"y":1,"kind":"a"}]})";
  for (auto _ : state) {
    RawOutcome r = ValidateRawWithPolicy(doc, kEntry, kOperation, 0, 0, b.policy);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_HostileNumbers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
