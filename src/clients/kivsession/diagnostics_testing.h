// Captures the lines the adapter's diagnostic writer writes, for tests.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "clients/engine/diagnostic.h"
#include "clients/kivsession/diagnostics.h"

namespace kiv::clients::kivsession {

class CapturedDiagnostics {
 public:
  CapturedDiagnostics() {
    Diagnostics().SetLogger([this](std::string_view format, std::span<const engine::DiagnosticValue> values) {
      std::lock_guard lock(mu_);
      lines_.push_back(engine::FormatDiagnostic(format, values));
    });
  }
  ~CapturedDiagnostics() {
    Diagnostics().Flush(std::chrono::seconds(10));
    Diagnostics().SetLogger(nullptr);
  }
  CapturedDiagnostics(const CapturedDiagnostics&) = delete;
  CapturedDiagnostics& operator=(const CapturedDiagnostics&) = delete;

  // Every line written so far that starts with `prefix`, once the writer has caught up.
  std::vector<std::string> Lines(const std::string& prefix) {
    Diagnostics().Flush(std::chrono::seconds(10));
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kiv::clients::kivsession
