// Test support: one locked compare-and-swap cycle of a counter kept in a backend's file, as a
// store's write runs it (lock, load, swap, read back, release).
#pragma once

#include <memory>
#include <string>

#include "p2p/hostactivation/backend.h"
#include "p2p/hostactivation/store.h"

namespace kiv::p2p::hostactivation::testing {

// Adds one to the decimal counter in the file (none counts as 0); false on any failure or when the
// swap or its readback did not take.
inline bool IncrementCounter(Backend& backend) {
  Result<ReleaseFunc> release = backend.Lock();
  if (!release) return false;
  Result<std::optional<Bytes>> current = backend.Load();
  bool ok = false;
  if (current) {
    const std::string text = *current ? std::string(AsText(**current)) : "0";
    const std::string next = std::to_string(std::stoll(text) + 1);
    Result<bool> swapped = backend.Swap(*current ? ByteView(**current) : ByteView(), AsBytes(next));
    Result<std::optional<Bytes>> back = backend.Load();
    ok = swapped && *swapped && back && *back && AsText(**back) == next;
  }
  (*release)();
  return ok;
}

// A store over the backend, of a fixed well-formed identity.
inline std::shared_ptr<Store> StoreOn(std::shared_ptr<Backend> backend) {
  auto store = Store::Open(std::move(backend), "host", std::string(43, 'A'));
  return store ? *store : nullptr;
}

}  // namespace kiv::p2p::hostactivation::testing
