// Processes by id and creation time, and the identity of their tokens: what binds a restart
// consent to the user at the console and a self-test to the launcher that started it.
//
// A process's creation time here is its start tick (platform/process), read while a pidfd pins
// it; it is never 0, so a zero `Created` names no process. Tokens are platform::TokenFacts as
// platform/identity maps the kernel's facts: the user SID, the logon SID (the group carrying
// both logon-id bits, enabled), the session and the logon id.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error/error.h"
#include "clients/selfupdate/store.h"
#include "platform/console/console.h"
#include "platform/identity/identity.h"
#include "platform/process/process.h"

namespace kiv::clients::selfupdate {

// A consent is good for less than this many milliseconds after its tick.
inline constexpr uint64_t kConsentLifetimeMs = 600000;

// The four members of a token that a consent binds.
struct TokenIdentity {
  std::string SID;
  std::string LogonSID;
  uint32_t Session = 0;
  uint64_t Logon = 0;
  bool operator==(const TokenIdentity&) const = default;
};

// The token's user SID, its one enabled logon SID and its session and logon; ErrStateCorrupt for
// a token without a user, without exactly one enabled logon SID, or with logon 0.
Result<TokenIdentity> IdentityOfToken(const platform::TokenFacts& token);

// The process's reference: its pid and its creation time.
ProcessRef ProcessRefOf(const platform::Process& process);
Result<ProcessRef> CurrentProcessRef();
// Milliseconds since the machine started.
uint64_t MonotonicTick();

// Where a consent is taken: the console's sessions and desktop, this process's own token, and the
// tick. Native() reads the login manager and the kernel.
struct ConsentSystem {
  const platform::ConsoleSource* console = nullptr;
  std::function<Result<platform::TokenFacts>()> own_token;
  std::function<uint64_t()> tick = MonotonicTick;
  static ConsentSystem Native();
};

// The restart consent of the user at the local console: this process's token in the console's
// active, local session with the input desktop "Default" (else ErrStateCorrupt; a token that
// cannot be read, unchanged), this process as Parent, the tick, Helper zero, ShutdownClean false.
// On failure the consent is all zero.
Result<RestartConsent> ConsoleConsent(const ConsentSystem& system);
// Nothing when the consent is younger than ten minutes (a tick of 0 or from the future is
// refused) and a fresh consent has its SID, logon SID, session and logon; else ErrStateCorrupt
// (the fresh consent's own failure unchanged).
Status OwnerPresent(const RestartConsent& consent, const ConsentSystem& system);

// The process of `pid` pinned: ErrStateCorrupt unless it is the instance created at `created`,
// ErrPackageMismatch unless it runs `image`, ErrMetadataAuthentication unless its token has the
// consent's user, logon SID, session and logon. An instance that has exited (not yet reaped) is
// ErrStateCorrupt; the open and the token's read fail unchanged otherwise.
Result<platform::Process> RetainedProcess(uint32_t pid, uint64_t created, const std::string& image,
                                          const RestartConsent& consent);

}  // namespace kiv::clients::selfupdate
