#include "clients/selfupdate/processref.h"

#include "p2p/updatefeed/feed.h"
#include "platform/filesecurity/filesecurity.h"

namespace kiv::clients::selfupdate {

namespace uf = p2p::updatefeed;

Result<TokenIdentity> IdentityOfToken(const platform::TokenFacts& token) {
  TokenIdentity id;
  id.SID = token.user_sid;
  id.Session = token.session;
  id.Logon = token.logon;
  int logon_sids = 0;
  for (const platform::TokenGroup& g : token.groups) {
    if ((g.attributes & platform::kGroupLogonId) != platform::kGroupLogonId) continue;
    if ((g.attributes & platform::kGroupEnabled) == 0) continue;
    ++logon_sids;
    id.LogonSID = g.sid;
  }
  if (id.SID.empty() || logon_sids != 1 || id.Logon == 0) return Fail(uf::ErrStateCorrupt());
  return id;
}

ProcessRef ProcessRefOf(const platform::Process& process) {
  return ProcessRef{static_cast<uint32_t>(process.pid()), process.start()};
}

Result<ProcessRef> CurrentProcessRef() {
  Result<platform::Process> self = platform::Process::Self();
  if (!self) return Fail(self.error());
  return ProcessRefOf(*self);
}

uint64_t MonotonicTick() { return platform::TickCount64(); }

ConsentSystem ConsentSystem::Native() {
  static const platform::LogindConsole console(platform::DefaultFileIdentity());
  ConsentSystem s;
  s.console = &console;
  s.own_token = []() -> Result<platform::TokenFacts> {
    Result<platform::Process> self = platform::Process::Self();
    if (!self) return Fail(self.error());
    return platform::ReadProcessToken(platform::DefaultFileIdentity(), *self);
  };
  return s;
}

namespace {

// The identity is that of the user at the local console: the console's active session, a local
// one, with the input desktop "Default". A Linux thread has no desktop of its own: the input
// desktop is the one it would draw on.
bool AtLocalConsole(const platform::ConsoleSource& console, const TokenIdentity& id) {
  const uint32_t active = console.ActiveConsoleSession();
  if (active == platform::kNoConsoleSession || active != id.Session) return false;
  Result<platform::ConsoleSessionInfo> info = console.QuerySession(active);
  if (!info || info->protocol != 0 || info->connect_state != 0) return false;
  Result<std::string> desktop = console.InputDesktopName();
  return desktop && *desktop == "Default";
}

}  // namespace

Result<RestartConsent> ConsoleConsent(const ConsentSystem& system) {
  if (!system.own_token || system.console == nullptr) return Fail(uf::ErrStateCorrupt());
  Result<platform::TokenFacts> token = system.own_token();
  if (!token) return Fail(token.error());
  Result<TokenIdentity> id = IdentityOfToken(*token);
  if (!id || !AtLocalConsole(*system.console, *id)) return Fail(uf::ErrStateCorrupt());
  Result<ProcessRef> self = CurrentProcessRef();
  if (!self) return Fail(self.error());
  RestartConsent consent;
  consent.Parent = *self;
  consent.SID = id->SID;
  consent.LogonSID = id->LogonSID;
  consent.Session = id->Session;
  consent.Logon = id->Logon;
  consent.Tick = system.tick();
  return consent;
}

Status OwnerPresent(const RestartConsent& consent, const ConsentSystem& system) {
  const uint64_t now = system.tick();
  if (consent.Tick == 0 || now < consent.Tick || now - consent.Tick >= kConsentLifetimeMs) {
    return Fail(uf::ErrStateCorrupt());
  }
  Result<RestartConsent> fresh = ConsoleConsent(system);
  if (!fresh) return Fail(fresh.error());
  if (fresh->SID != consent.SID || fresh->LogonSID != consent.LogonSID || fresh->Session != consent.Session ||
      fresh->Logon != consent.Logon) {
    return Fail(uf::ErrStateCorrupt());
  }
  return Ok();
}

Result<platform::Process> RetainedProcess(uint32_t pid, uint64_t created, const std::string& image,
                                          const RestartConsent& consent) {
  Result<platform::Process> process = platform::Process::Open(static_cast<pid_t>(pid));
  if (!process) {
    // An instance that has ended but is not yet reaped still names itself by its start tick: it
    // is the process asked for, and it has exited.
    Result<uint64_t> start = platform::ReadStartTick(static_cast<pid_t>(pid));
    if (start && *start == created) return Fail(uf::ErrStateCorrupt());
    return Fail(process.error());
  }
  if (process->start() != created) return Fail(uf::ErrStateCorrupt());
  Result<std::string> path = process->ImagePath();
  if (!path || *path != image) return Fail(uf::ErrPackageMismatch());
  Result<platform::TokenFacts> token = platform::ReadProcessToken(platform::DefaultFileIdentity(), *process);
  if (!token) return Fail(token.error());
  Result<TokenIdentity> id = IdentityOfToken(*token);
  if (!id || id->SID != consent.SID || id->Logon != consent.Logon || id->Session != consent.Session ||
      id->LogonSID != consent.LogonSID) {
    return Fail(uf::ErrMetadataAuthentication());
  }
  return std::move(*process);
}

}  // namespace kiv::clients::selfupdate
