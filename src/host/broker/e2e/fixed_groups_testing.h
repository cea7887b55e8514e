// The operator group of the end-to-end runs: a machine group of a fixed gid, so the Control
// pipe's access list names it without a change to the machine's group database.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/groups/groups.h"
#include "platform/identity/identity.h"

namespace kiv::host::broker::testing {

class FixedGroups final : public platform::LocalGroups {
 public:
  FixedGroups(platform::IdentityConfig ids, gid_t gid) : ids_(std::move(ids)), gid_(gid) {}
  uint32_t CreateGroup(std::string_view, std::string_view) override {
    if (made_) return platform::kErrorAliasExists;
    made_ = true;
    return 0;
  }
  uint32_t AddMember(std::string_view, std::string_view sid) override {
    members_.push_back(std::string(sid));
    return 0;
  }
  Result<std::string> LookupSID(std::string_view name) override {
    if (!made_) return Fail(platform::WinError("lookup " + std::string(name), platform::kErrorNoneMapped));
    return platform::GroupSID(ids_, gid_);
  }
  uint32_t DeleteGroup(std::string_view) override { return 0; }
  Result<std::vector<std::string>> Members(std::string_view name) override {
    if (!made_) return Fail(platform::WinError("members " + std::string(name), platform::kNerrGroupNotFound));
    return members_;
  }

 private:
  platform::IdentityConfig ids_;
  gid_t gid_;
  std::vector<std::string> members_;
  bool made_ = false;
};

}  // namespace kiv::host::broker::testing
