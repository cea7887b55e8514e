// Local groups: create a group with a comment, add a member by SID, look a group's SID up by
// name, delete a group. Results are Windows numbers, as the callers branch on them:
// 0, ERROR_ALIAS_EXISTS (1379) for a group that exists, ERROR_MEMBER_IN_ALIAS (1378) for a member
// already in it, NERR_GroupNotFound (2220) for a group that does not exist.
//
// The system implementation is the group database (getgrnam, groupadd, gpasswd, groupdel); a
// group's members are the users it lists (its members by their primary group are not). A
// Windows group name may hold spaces, a Linux one may not: a name maps to its lower-cased form
// with spaces turned into "-" ("KIV Host Operators" is the group kiv-host-operators). The comment
// has no place in the group database and is not kept there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "platform/identity/identity.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {

class LocalGroups {
 public:
  virtual ~LocalGroups() = default;
  virtual uint32_t CreateGroup(std::string_view name, std::string_view comment) = 0;
  virtual uint32_t AddMember(std::string_view name, std::string_view member_sid) = 0;
  // The group's SID, or an error with ERROR_NONE_MAPPED (1332) when no such group exists.
  virtual Result<std::string> LookupSID(std::string_view name) = 0;
  virtual uint32_t DeleteGroup(std::string_view name) = 0;
  // The SIDs of the group's members (NetLocalGroupGetMembers), or an error with
  // NERR_GroupNotFound when no such group exists. Safe to call from several threads at once.
  virtual Result<std::vector<std::string>> Members(std::string_view name) = 0;
};

// The system's group database under an identity mapping (group SIDs as GroupSID gives them).
std::unique_ptr<LocalGroups> SystemLocalGroups(IdentityConfig ids);

// The Linux name of a group name.
std::string LinuxGroupName(std::string_view name);

// An in-memory group table for tests.
class MemoryLocalGroups final : public LocalGroups {
 public:
  uint32_t CreateGroup(std::string_view name, std::string_view comment) override;
  uint32_t AddMember(std::string_view name, std::string_view member_sid) override;
  Result<std::string> LookupSID(std::string_view name) override;
  uint32_t DeleteGroup(std::string_view name) override;
  Result<std::vector<std::string>> Members(std::string_view name) override;

  struct Group {
    std::string sid;
    std::string comment;
    std::set<std::string> members;
  };
  std::map<std::string, Group> Snapshot() const;
  // Makes every later call of this kind fail with the given number (0 to stop).
  void FailDelete(uint32_t code) { fail_delete_ = code; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Group> groups_;  // by lower-cased name
  uint32_t next_rid_ = 0x80001000;
  uint32_t fail_delete_ = 0;
};

namespace detail {
// Runs a fixed program with fixed arguments (never through a shell) and waits for it: its exit
// status, -1 when it did not start or ended on a signal. The program starts with SIGPIPE at its
// default action and no signal blocked, whatever this process set.
int RunFixedProgram(std::vector<std::string> argv);
}  // namespace detail

}  // namespace kiv::platform
