// Role flags of an authenticated pipe peer, and the logon identity read from a token.
//
// These are plain values: peer identity (process, token, service manager, launcher) decides
// which flags a peer holds; request admission only reads them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace kiv::host::machineservice {

// One role flag. Each has exactly one meaning and a fixed set of writers:
//   Admin     elevated and Administrators enabled in the token
//   Elevated  the token is elevated
//   Operator  the policy's owner or a current member of the operator group
//   System    the token user is LocalSystem ("S-1-5-18")
//   Runtime   the link runtime service process
//   Helper    the badge program the broker launched
//   Broker    the broker service process
//   Agent     a LocalSystem process in an interactive session (stream agent, secure notice)
//   Worker    the stream worker service process
enum class Role : uint32_t {
  Admin = 1u << 0,
  Elevated = 1u << 1,
  Operator = 1u << 2,
  System = 1u << 3,
  Runtime = 1u << 4,
  Helper = 1u << 5,
  Broker = 1u << 6,
  Agent = 1u << 7,
  Worker = 1u << 8,
};

// A set of role flags.
class RoleFlags {
 public:
  constexpr RoleFlags() = default;
  constexpr RoleFlags(std::initializer_list<Role> roles) {
    for (Role r : roles) bits_ |= static_cast<uint32_t>(r);
  }
  constexpr bool Has(Role r) const { return (bits_ & static_cast<uint32_t>(r)) != 0; }
  constexpr void Set(Role r, bool on = true) {
    if (on) {
      bits_ |= static_cast<uint32_t>(r);
    } else {
      bits_ &= ~static_cast<uint32_t>(r);
    }
  }
  constexpr uint32_t bits() const { return bits_; }
  constexpr bool operator==(const RoleFlags&) const = default;

 private:
  uint32_t bits_ = 0;
};

// A logon identity read from a token. Two identities are equal only when all four fields are.
struct ConsoleIdentity {
  std::string SID;       // the token user's SID
  std::string LogonSID;  // the token's single enabled logon SID (S-1-5-5-X-Y)
  uint32_t Session = 0;  // the token's session id
  uint64_t Logon = 0;    // the token's logon session id

  // SID and LogonSID non-empty, Session neither 0 nor 0xFFFFFFFF, Logon non-zero.
  bool Valid() const {
    return !SID.empty() && !LogonSID.empty() && Session != 0 && Session != 0xFFFFFFFFu && Logon != 0;
  }
  bool operator==(const ConsoleIdentity&) const = default;
};

}  // namespace kiv::host::machineservice
