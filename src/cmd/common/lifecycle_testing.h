// Lifecycle diagnostics whose lines a test keeps, and the steps those lines name.
#pragma once

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/common/lifecycle.h"

namespace kiv::cmd::testing {

class RecordedLifecycle {
 public:
  // On `clock` (none: the diagnostics' own), its streams never flushed.
  explicit RecordedLifecycle(Clock* clock = nullptr) {
    LifecycleDeps d;
    d.sink = [this](std::string_view text) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(text);
    };
    if (clock != nullptr) d.clock = clock;
    d.sync_streams = [] {};
    diagnostics_ = std::make_unique<LifecycleDiagnostics>(std::move(d));
  }
  RecordedLifecycle(const RecordedLifecycle&) = delete;
  RecordedLifecycle& operator=(const RecordedLifecycle&) = delete;

  LifecycleDiagnostics* get() const { return diagnostics_.get(); }

  // Each kept line's "step=… reason=… code=…", or the whole line where it is no lifecycle line.
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    const std::regex step("^KIV_LIFECYCLE .* (step=\\S+ reason=\\S+ code=\\S+)\n$");
    for (const auto& l : lines_) {
      std::smatch m;
      out.push_back(std::regex_match(l, m, step) ? m[1].str() : l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::unique_ptr<LifecycleDiagnostics> diagnostics_;
};

}  // namespace kiv::cmd::testing
