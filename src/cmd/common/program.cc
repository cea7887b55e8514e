#include "cmd/common/program.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "contract/contract.h"
#include "platform/process/program.h"

namespace kiv::cmd {

std::optional<int> BeginProgram(std::string_view program, int failure_code) {
  auto fail = [&](std::string_view what, const Error& err) {
    std::fprintf(stderr, "%.*s: %.*s: %s\n", static_cast<int>(program.size()), program.data(),
                 static_cast<int>(what.size()), what.data(), err.Text().c_str());
    return failure_code;
  };
  if (Status begun = platform::BeginProgram(); !begun) return fail("signals", begun.error());
  if (Status loaded = contract::InitializeContracts(); !loaded) {
    return fail("the embedded contract set", loaded.error());
  }
  return std::nullopt;
}

namespace {
diag::Writer* writer = nullptr;
void CloseDiagnostics() { writer->Close(); }
}  // namespace

diag::Writer& Diagnostics() {
  // Closed at exit (queued lines get their 100 ms) but never destroyed, so a thread that still
  // writes while the program ends has its line refused, not a writer that is gone.
  static std::once_flag made;
  std::call_once(made, [] {
    writer = new diag::Writer(std::make_shared<diag::StderrSink>(), kDiagnosticsQueue);
    std::atexit(CloseDiagnostics);
  });
  return *writer;
}

}  // namespace kiv::cmd
