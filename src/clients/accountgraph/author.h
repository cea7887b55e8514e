// The sync author of a managed graph vault: local changes are stamped with the sync actor under
// which this device writes to the library sync service. A store starts with the local author id
// of its scope; binding the device's registered actor creates the vault's sync repository for it,
// and a retired actor's repository moves to its successor in one step.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "clients/accountgraph/store.h"

namespace kiv::clients::accountgraph {

// The sync service's retirement of this device's actor and the successor it enrolled: spent once,
// whatever the outcome. Made only by the sync client (MakeRetiredActorTransition).
class RetiredActorTransition {
 public:
  const std::string& Retired() const { return retired_; }
  const std::string& Replacement() const { return replacement_; }
  // True for the first caller only.
  bool Spend() { return !used_.exchange(true); }

 private:
  friend std::shared_ptr<RetiredActorTransition> MakeRetiredActorTransition(std::string, std::string);
  RetiredActorTransition(std::string retired, std::string replacement)
      : retired_(std::move(retired)), replacement_(std::move(replacement)) {}
  std::string retired_;
  std::string replacement_;
  std::atomic<bool> used_{false};
};

std::shared_ptr<RetiredActorTransition> MakeRetiredActorTransition(std::string retired, std::string replacement);

Status BindManagedAccessAuthor(std::string_view actor_id, const Access& access);
Result<std::string> ManagedRegisteredAuthor(const Access& access);
Status TransitionRetiredManagedAuthor(const std::shared_ptr<RetiredActorTransition>& transition, const Access& access);

}  // namespace kiv::clients::accountgraph
