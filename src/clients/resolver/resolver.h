// The connection resolver: one stored connection profile in, the parameters a session engine
// connects with out, or one error of a closed set. Each operation accepts one narrow profile shape
// and refuses anything outside it: a profile is never resolved with a setting dropped, and folder
// or template defaults are never merged in (a profile naming a folder or template is refused).
//
// The operations are pure functions of their argument: no state, no input or output, no lock
// (SSHResolver keeps only the last verdict it made, to answer the same).
// Callers classify errors by identity, and test the two RDP errors first: each wraps an SSH error
// and so also matches it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "clients/profile/profile.h"

namespace kiv::clients::resolver {

const Error& ErrTargetUnavailable();        // "TARGET_UNAVAILABLE"
const Error& ErrInvalidSSHProfile();        // "INVALID_SSH_PROFILE"
const Error& ErrUnsupportedSSHSetting();    // "UNSUPPORTED_SSH_SETTING"
const Error& ErrInvalidVNCProfile();        // "INVALID_VNC_PROFILE"
const Error& ErrUnsupportedVNCSetting();    // "UNSUPPORTED_VNC_SETTING"
const Error& ErrStreamConfigurationUnavailable();  // "STREAM_CONFIGURATION_UNAVAILABLE"
// "RDP_CONFIGURATION_UNAVAILABLE: UNSUPPORTED_SSH_SETTING", wrapping ErrUnsupportedSSHSetting.
const Error& ErrRDPConfigurationUnavailable();
// "INVALID_RDP_PROFILE: INVALID_SSH_PROFILE", wrapping ErrInvalidSSHProfile.
const Error& ErrInvalidRDPProfile();

struct SSH {
  std::string ProfileID;
  std::string Host;
  std::int64_t Port = 0;
  std::string CredentialID;
  std::string HostKeyPolicy;    // "prompt", "strict" or "acceptNew"
  std::string KnownHostsScope;  // "app" or "openssh"
  std::string Term;             // always "xterm-256color"
  bool operator==(const SSH&) const = default;
};

struct VNC {
  std::string RuriRef;  // the link target's device id; empty for a direct target
  std::string ProfileID;
  std::string Host;      // empty for a link target
  std::int64_t Port = 0;  // 0 for a link target
  std::string CredentialID;
  bool Shared = false;
  bool ViewOnly = false;
  std::string Clipboard;  // "both", "toRemote", "toLocal" or "disabled"
  bool operator==(const VNC&) const = default;
};

struct DirectRDP {
  std::string Host;
  std::uint16_t Port = 0;
  std::string CredentialID;
  bool operator==(const DirectRDP&) const = default;
};

struct RuriRDP {
  std::string DeviceID;
  std::string CredentialID;
  bool operator==(const RuriRDP&) const = default;
};

// 1 to 253 bytes of UTF-8 without / \ [ ] @ ? #, white space or control characters; with a ":"
// an IP address (no zone), without one no "%". Names are not resolved.
bool ValidHost(std::string_view host);

Result<SSH> Resolve(const profile::ConnectionProfile& p);

// Resolve for a run of profiles, most of which share their settings and session blocks: the
// verdict on those two blocks (read back from their JSON form) is kept for the last profile seen
// and taken again while the next profile's blocks are equal to it. Each answer equals Resolve's.
// The profiles passed must outlive the resolver; one resolver serves one thread.
class SSHResolver {
 public:
  Result<SSH> Resolve(const profile::ConnectionProfile& p);
  // Resolve's refusal, or none, without the parameters.
  Status Check(const profile::ConnectionProfile& p);

 private:
  struct Verdict {
    std::optional<Error> err;
    std::string policy;
    std::string scope;
  };
  const profile::SettingsDoc* settings_ = nullptr;  // the last blocks judged, in the caller's profile
  const profile::SessionBlock* session_ = nullptr;
  Verdict verdict_;
};
Result<VNC> ResolveVNC(const profile::ConnectionProfile& p);
Result<DirectRDP> ResolveDirectRDP(const profile::ConnectionProfile& p);
Result<RuriRDP> ResolveRDPOverRuri(const profile::ConnectionProfile& p);
// The link target's device id.
Result<std::string> ResolveStreamOverRuri(const profile::ConnectionProfile& p);

}  // namespace kiv::clients::resolver
