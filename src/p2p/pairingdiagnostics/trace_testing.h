// A sink that keeps every completed row, for tests of the components that record them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "p2p/pairingdiagnostics/trace.h"

namespace kiv::p2p::pairingdiagnostics {

class CapturingSink final : public Sink {
 public:
  void Write(const Row& row) noexcept override {
    std::lock_guard lock(mu_);
    rows_.push_back(row);
  }
  std::vector<Row> Rows() const {
    std::lock_guard lock(mu_);
    return rows_;
  }
  // Every row as its JSON line, one per line.
  std::string Text() const {
    std::string out;
    for (const Row& r : Rows()) out += RowJSON(r) + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Row> rows_;
};

}  // namespace kiv::p2p::pairingdiagnostics
