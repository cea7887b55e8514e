#include "clients/kivsession/diagnostics.h"

#include <fmt/format.h>

#include "base/clock/clock.h"
#include "base/timefmt/timefmt.h"

namespace kiv::clients::kivsession {

namespace {

// Taken when the program's first static initialisers run, as close to its start as this library gets.
const MonoTime kProcessStart = SystemClock().Monotonic();

}  // namespace

engine::DiagnosticWriter& Diagnostics() {
  static auto* writer = new engine::DiagnosticWriter(nullptr);  // never destroyed: lines may be queued while the process exits
  return *writer;
}

bool EmitWithSource(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  Clock& clock = SystemClock();
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - kProcessStart).count();
  line += fmt::format(" source-utc={} source-elapsed-ms={}", timefmt::Format(clock.Now()), elapsed);
  return Diagnostics().Emit("%s", {engine::DiagnosticValue{std::move(line)}});
}

}  // namespace kiv::clients::kivsession
