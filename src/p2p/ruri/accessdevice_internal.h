// Small pieces the access-device manager's files share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/context/context.h"
#include "p2p/registry/ledgerrecords.h"

namespace kiv::p2p::ruri {

// A child of `parent` that also ends when `other` ends (the manager's lifetime); cancelled, and
// unlinked, when it goes out of scope.
struct LinkedContext {
  LinkedContext(const Context& parent, const std::optional<Context>& other);
  ~LinkedContext();
  LinkedContext(const LinkedContext&) = delete;
  LinkedContext& operator=(const LinkedContext&) = delete;

  std::optional<Context> context;
  std::shared_ptr<Canceler> canceler;
  std::unique_ptr<std::stop_callback<std::function<void()>>> link;
};

bool SameEventHash(const registry::HostAccessEvent& a, const registry::HostAccessEvent& b);

}  // namespace kiv::p2p::ruri
