// Per-document admission of runtime calls: at most eight calls of one document in flight, at
// most one of them a read, and a fence a client update takes once no mutating call runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/error/error.h"

namespace kiv::clients::nativeconnect {

const Error& ErrClientRestartingForUpdate();  // "client restarting for update"
const Error& ErrDocumentCallLimit();          // "document call limit"
const Error& ErrDocumentReadLimit();          // "document read limit"
const Error& ErrClientUpdateBusy();           // "client update busy"
const Error& ErrClientWorkActive();           // "client work active"

inline constexpr int kDocumentCallLimit = 8;
inline constexpr int kDocumentReadLimit = 1;

// Acts once; later calls do nothing. Safe from any thread, also after the admission is gone.
using Release = std::function<void()>;

class Admission {
 public:
  // Counts each document by its registration token; calls of `read_methods` count as reads.
  explicit Admission(std::vector<std::uint32_t> read_methods);

  Result<Release> Acquire(std::uint64_t key, std::uint32_t method_id);
  // Stops every Acquire until the returned function runs; refused while fenced or while any
  // document has a call in flight that is not a read.
  Result<Release> FenceForUpdate();
  // Not fenced and no call in flight that is not a read.
  bool UpdateIdle() const;

  // In-flight calls of the document (0 when it has no entry).
  int CallsInFlight(std::uint64_t key) const;
  // Documents with at least one call in flight.
  std::size_t Documents() const;

 private:
  struct admissionState {
    int calls = 0;
    int reads = 0;
  };
  struct Shared {
    mutable std::mutex mu;
    bool updateFenced = false;
    std::map<std::uint64_t, admissionState> byDocument;
    std::set<std::uint32_t> readMethods;
    bool WorkActive() const;
  };
  std::shared_ptr<Shared> shared_;
};

// Read methods {0xC3000008}, the base delivery read.
std::unique_ptr<Admission> NewAdmission();
std::unique_ptr<Admission> NewAdmissionWithReadMethods(std::vector<std::uint32_t> read_methods);

}  // namespace kiv::clients::nativeconnect
