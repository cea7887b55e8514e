// What a process pays to load the embedded contract set: each start-up stage on its own, repeated
// by the benchmark library, over the same embedded bytes the programs carry.
#include <benchmark/benchmark.h>

#include <optional>
#include <string_view>

#include "contract/boundary/numeric_policy.h"
#include "contract/boundary/state.h"
#include "contract/contractset/contractset.h"
#include "contract/embedded_policy.h"
#include "contract/validation/registry.h"

namespace kiv::contract {
namespace {

std::string_view Embedded(std::string_view path) {
  std::optional<std::string_view> bytes = contractset::Find(path);
  return bytes ? *bytes : std::string_view();
}

void BM_DecodeNumericPolicy(benchmark::State& state) {
  const std::string_view file = Embedded("schemas/tooling/numeric-policy.json");
  for (auto _ : state) {
    kiv::Result<boundary::NumericPolicy> p = boundary::NumericPolicy::Decode(file);
    if (!p) state.SkipWithError(p.error().Text().c_str());
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_DecodeNumericPolicy)->Unit(benchmark::kMillisecond);

// The same policy from the table the build writes of that file.
void BM_NumericPolicyFromTable(benchmark::State& state) {
  for (auto _ : state) {
    boundary::NumericPolicy p = boundary::NumericPolicy::FromTable(internal::kEmbeddedPolicyTable);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_NumericPolicyFromTable)->Unit(benchmark::kMillisecond);

void BM_LoadSecuritySchemas(benchmark::State& state) {
  for (auto _ : state) {
    kiv::Result<boundary::SecuritySchemas> s = boundary::LoadSecuritySchemas(contractset::Embedded());
    if (!s) state.SkipWithError(s.error().Text().c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_LoadSecuritySchemas)->Unit(benchmark::kMillisecond);

void BM_LoadRegistry(benchmark::State& state) {
  for (auto _ : state) {
    auto reg = validation::Registry::Load(contractset::Embedded());
    if (!reg) state.SkipWithError(reg.error().Text().c_str());
    benchmark::DoNotOptimize(reg);
  }
}
BENCHMARK(BM_LoadRegistry)->Unit(benchmark::kMillisecond);

// Compiling every trusted entry once, as a process that checks each kind of document would.
void BM_CompileTrustedEntries(benchmark::State& state) {
  for (auto _ : state) {
    auto reg = validation::Registry::Load(contractset::Embedded());
    if (!reg) {
      state.SkipWithError(reg.error().Text().c_str());
      break;
    }
    for (const std::string& id : (*reg)->TrustedEntries()) benchmark::DoNotOptimize((*reg)->Compile(id));
  }
}
BENCHMARK(BM_CompileTrustedEntries)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::contract

BENCHMARK_MAIN();
