// The overlay manager's "KIV_MANAGER" diagnostic lines: a closed vocabulary of stages, reasons
// and operations, repeats dropped, and three per-process budgets; and the overlay start-up
// deadline the process may be given in its environment.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "clients/engine/diagnostic.h"

namespace kiv::clients::nativeconnect {

// Facts the page sampled from its document.
struct ManagerDOMDiagnostic {
  bool Mounted = false;
  bool ManagerPresent = false;
  bool Hidden = false;
  bool Inert = false;
  bool Protected = false;
  std::string Route;
  std::uint8_t Opportunities = 0;
};

inline constexpr int kStartupBudget = 96;
inline constexpr int kRenewalBudget = 384;
inline constexpr int kInputBudget = 96;

// The format handed to the sink: every %s after "dom-sampled" up to "protected" is "true" or
// "false".
inline constexpr std::string_view kManagerLineFormat =
    "KIV_MANAGER pid=%d elapsed-ms=%d stage=%s reason=%s operation=%s dom-sampled=%s sequence=%d fact-a=%s "
    "fact-b=%s fact-c=%s mounted=%s manager-present=%s hidden=%s inert=%s protected=%s route=%s opportunities=%d\n";

using ManagerLineSink = std::function<void(std::string format, std::vector<engine::DiagnosticValue> values)>;

// One writer of the lines: its keys and budgets, the start its elapsed time counts from, and the
// sink it hands lines to.
class ManagerDiagnostics {
 public:
  ManagerDiagnostics(Clock& clock, std::int64_t pid, ManagerLineSink sink);

  // Writes nothing for a stage or reason outside the vocabulary, a repeat, or a full budget.
  void ManagerOperationDiagnostic(std::string_view stage, std::string_view reason, std::string_view operation,
                                  std::uint64_t sequence, bool fact_a, bool fact_b, bool fact_c,
                                  const std::optional<ManagerDOMDiagnostic>& dom);

 private:
  Clock& clock_;
  const std::int64_t pid_;
  const MonoTime start_;
  ManagerLineSink sink_;
  std::mutex mu_;
  std::set<std::string> written_;
  std::map<std::string, int, std::less<>> used_;
};

// The process's writer, its elapsed time counted from the first use, handing lines to `writer`
// (none: lines go nowhere and are not counted).
void SetManagerDiagnosticWriter(engine::DiagnosticWriter* writer);
void ManagerOperationDiagnostic(std::string_view stage, std::string_view reason, std::string_view operation,
                                std::uint64_t sequence, bool fact_a, bool fact_b, bool fact_c,
                                const std::optional<ManagerDOMDiagnostic>& dom);

// True when `name` is not empty and one of the names of `list`, written between "|" signs.
bool managerDiagnosticLabel(std::string_view list, std::string_view name);

// KIV_WINDOWS_OVERLAP_STARTUP_DEADLINE_UNIX_MS as milliseconds after the Unix epoch; unset,
// unparsable, zero or negative means none.
std::optional<Time> OverlayStartupDeadline();
// The same rule over a given value (none: unset).
std::optional<Time> OverlayStartupDeadlineFrom(const char* value);

}  // namespace kiv::clients::nativeconnect
