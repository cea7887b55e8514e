// What each process pays at start to load the embedded contract set, stage by stage, over the
// bytes the programs carry. The numeric policy is built from the table the build writes of its
// file; that is timed against decoding the same file (what start-up did before), in interleaved
// rounds. The other stages are printed as absolute figures: the security schema set and the
// registry each decode every schema document of the set, and compiling every trusted entry is
// what a process that checks every kind of document pays on top, once per entry.
//
// Usage: bench_contract_load [--rounds=N]   (N at least 3; 9 by default)
// No aim is stated for its ratios: the verdict lines at the end print each ratio, its rounds'
// range and both sides' figures without a verdict.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "bench_timing.h"
#include "contract/boundary/numeric_policy.h"
#include "contract/boundary/state.h"
#include "contract/contractset/contractset.h"
#include "contract/embedded_policy.h"
#include "contract/validation/registry.h"

namespace kiv::contract {
namespace {

// The run's comparisons, for their verdict lines at its end.
kiv::bench::Verdicts verdicts;

int Run(int rounds) {
  const std::optional<std::string_view> file = contractset::Find("schemas/tooling/numeric-policy.json");
  if (!file) {
    std::fprintf(stderr, "the embedded set has no numeric policy\n");
    return 1;
  }
  bool ok = true;
  size_t rows = 0;
  const bench::Paired policy = bench::Interleave(
      1, rounds,
      [&] {
        return bench::Seconds([&] {
          kiv::Result<boundary::NumericPolicy> p = boundary::NumericPolicy::Decode(*file);
          ok = ok && p;
          if (p) rows = p->Rows().size();
        });
      },
      [&] {
        return bench::Seconds([&] {
          boundary::NumericPolicy p = boundary::NumericPolicy::FromTable(internal::kEmbeddedPolicyTable);
          ok = ok && p.Rows().size() == rows;
        });
      });
  std::printf("numeric policy (%zu rows, %zu bytes of file)\n", rows, file->size());
  verdicts.PrintPaired("  build the policy", "from the table", "decoding the file", policy, bench::Figure::kSeconds,
                     "as slow as decoding the file");

  std::vector<double> security, registry, compile;
  for (int round = 0; round < rounds; ++round) {
    security.push_back(bench::Seconds([&] { ok = ok && boundary::LoadSecuritySchemas(contractset::Embedded()); }));
    std::unique_ptr<validation::Registry> reg;
    registry.push_back(bench::Seconds([&] {
      auto r = validation::Registry::Load(contractset::Embedded());
      ok = ok && r;
      if (r) reg = std::move(*r);
    }));
    if (!reg) break;
    compile.push_back(bench::Seconds([&] {
      for (const std::string& id : reg->TrustedEntries()) ok = ok && reg->Compile(id);
    }));
  }
  std::printf("  security schema set: %s\n", bench::Format(bench::Median(security), bench::Figure::kSeconds).c_str());
  std::printf("  registry:            %s\n", bench::Format(bench::Median(registry), bench::Figure::kSeconds).c_str());
  std::printf("  every trusted entry compiled: %s (medians of %d rounds)\n",
              bench::Format(bench::Median(compile), bench::Figure::kSeconds).c_str(), rounds);
  if (!ok) {
    std::fprintf(stderr, "a stage failed on the embedded set\n");
    return 1;
  }
  verdicts.Print();
  return 0;
}

}  // namespace
}  // namespace kiv::contract

int main(int argc, char** argv) {
  int rounds = 9;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0) rounds = std::atoi(argv[i] + 9);
  }
  if (rounds < 3) {
    std::fprintf(stderr, "usage: bench_contract_load [--rounds=N]   (N at least 3)\n");
    return 2;
  }
  return kiv::contract::Run(rounds);
}
