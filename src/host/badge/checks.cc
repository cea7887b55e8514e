#include "host/badge/checks.h"

#include "base/json/value.h"
#include "host/machineservice/identity.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::badge {

using machineservice::ConsoleFacts;
using machineservice::ConsoleIdentity;
using machineservice::ErrAuthorityRefused;
using machineservice::IPCError;

Result<std::string> CheckSessionArguments(std::span<const std::string> args) {
  if (args.size() != 2 || args[0] != "--session-pipe" || !args[1].starts_with(kSessionPipePrefix)) {
    return Fail(IPCError("session-arguments"));
  }
  return args[1];
}

Result<ConsoleIdentity> OwnConsoleIdentity(const platform::TokenFacts& token) {
  auto read = machineservice::TokenIdentity(token);
  if (!read || read->elevated || !read->identity.Valid() || machineservice::EnabledSID(token, kAdministratorsSID)) {
    return Fail(IPCError("session-token-identity"));
  }
  return read->identity;
}

namespace {

const json::Value* Member(const json::Value& v, std::string_view name) {
  return v.Find(name);
}

}  // namespace

Result<ConsoleFacts> ConsoleOfDetail(const machineservice::PublicDetail& detail) {
  const json::Value* identity = Member(detail.Console, "Identity");
  const json::Value* usable = Member(detail.Console, "Usable");
  const json::Value* certain = Member(detail.Console, "Certain");
  if (identity == nullptr || usable == nullptr || certain == nullptr || usable->if_bool() == nullptr ||
      certain->if_bool() == nullptr) {
    return Fail(ErrAuthorityRefused());
  }
  const json::Value* sid = Member(*identity, "SID");
  const json::Value* logon_sid = Member(*identity, "LogonSID");
  const json::Value* session = Member(*identity, "Session");
  const json::Value* logon = Member(*identity, "Logon");
  if (sid == nullptr || logon_sid == nullptr || session == nullptr || logon == nullptr || sid->if_string() == nullptr ||
      logon_sid->if_string() == nullptr) {
    return Fail(ErrAuthorityRefused());
  }
  auto session_number = session->ToUint64();
  auto logon_number = logon->ToUint64();
  if (!session_number || !logon_number || *session_number > 0xFFFFFFFFu) return Fail(ErrAuthorityRefused());
  ConsoleFacts facts;
  facts.Identity = ConsoleIdentity{*sid->if_string(), *logon_sid->if_string(), static_cast<uint32_t>(*session_number),
                                   *logon_number};
  facts.Usable = *usable->if_bool();
  facts.Certain = *certain->if_bool();
  return facts;
}

Status ConsoleRecheck(const machineservice::Frame& hello, const machineservice::PublicDetail& detail,
                      const ConsoleIdentity& own, uint64_t now_ms) {
  auto refused = [] { return Fail(IPCError("session-console-recheck")); };
  if (hello.Mode != machineservice::kModeNativeRDP && hello.Mode != machineservice::kModeStream &&
      hello.Mode != machineservice::kModeLocalVNC) {
    return refused();
  }
  auto console = ConsoleOfDetail(detail);
  if (!console || !(console->Identity == own) || !console->Usable) return refused();
  if (detail.ReadinessDeadline <= now_ms || detail.ReadinessDeadline - now_ms > kMaxReadinessMS) return refused();
  return {};
}

Status CurrentStatus(const machineservice::Frame& reply, const machineservice::PublicDetail& body,
                     const machineservice::Frame& hello, const ConsoleIdentity& own) {
  if (reply.Epoch != hello.Epoch || reply.Mode != hello.Mode || reply.Generation != hello.Generation ||
      (reply.Flags & 1u) == 0) {
    return Fail(ErrAuthorityRefused());
  }
  auto console = ConsoleOfDetail(body);
  if (!console || !(console->Identity == own) || !console->Certain || !console->Usable) {
    return Fail(ErrAuthorityRefused());
  }
  return {};
}

}  // namespace kiv::host::badge
