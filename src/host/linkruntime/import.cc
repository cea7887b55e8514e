#include "host/linkruntime/import.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "host/machineservice/identity.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/linkruntime/runtime.h"
#include "host/linkpipes/pairdiagnostics.h"
#include "platform/process/process.h"
#include "host/linkpipes/pairwire.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
namespace ms = linkpipes;
using namespace std::chrono_literals;
namespace {

Error Refused() { return hm::ErrAuthorityRefused(); }

std::string Hex(std::span<const uint8_t> b) {
  return encoding::HexEncode(ByteView(reinterpret_cast<const std::byte*>(b.data()), b.size()));
}

}  // namespace

Result<ImportTicketDecision> ImportTicketState(const host::authority::MigrationTicket* t, Time now,
                                               const hm::Nonce& epoch, const hm::Nonce& current) {
  if (!t || hm::IsZero(t->ID) || t->Epoch != epoch) return Fail(hm::IPCError("pair-import-ticket", Refused()));
  if (t->Action != 1 && t->Action != 2) return Fail(hm::IPCError("pair-import-action", Refused()));
  const bool same = !hm::IsZero(current) && current == t->ID;
  if (now < t->Deadline) return ImportTicketDecision{false, same};
  if (same) return ImportTicketDecision{true, true};
  return Fail(hm::IPCError("pair-import-expired", Refused()));
}

std::string ImportPipeName(const hm::Nonce& epoch, const std::array<uint8_t, 16>& random) {
  return std::string(kImportPipePrefix) + Hex(epoch) + "." + Hex(random) + ".v1";
}

std::string ImportPipeSDDL(std::string_view s, std::string_view logon) {
  std::string out = "O:" + std::string(s) + "G:" + std::string(s) + "D:P(A;;GA;;;" + std::string(s) + ")";
  out += "(A;;0x00120183;;;S-1-5-18)";
  out += "(A;;0x00120183;;;" + std::string(logon) + ")";
  return out;
}

hm::Frame ImportHello(const host::authority::MigrationTicket& t, const hm::Nonce& challenge) {
  hm::Frame f;
  f.Operation = 1;
  f.Mode = 0;
  f.Epoch = t.Epoch;
  f.Challenge = challenge;
  f.Revision = t.PolicyRevision;
  f.Generation = t.Generation;
  return f;
}

Result<hm::ProcessPeerResult> AdmitImportSource(const hm::TokenSource& tokens, const hm::Pipe& pipe,
                                                const host::authority::MigrationTicket& t) {
  std::optional<platform::PeerCredentials> client = pipe.PeerCredentials();
  if (!client || client->pid <= 0 || static_cast<uint32_t>(client->pid) != t.SourceProcess.PID) {
    return Fail(ms::PairError("pair-import-source", Refused()));
  }
  Result<hm::ProcessPeerResult> peer = hm::processPeer(tokens, t.SourceProcess.PID, 0, false);
  if (!peer) return Fail(ms::PairError("pair-import-source", peer.error()));
  if (!ms::PeerIsTicketSource(t, peer->peer)) return Fail(ms::PairError("pair-import-source", Refused()));
  return peer;
}

Result<hm::Peer> InspectTicketPipeMessage(const hm::TokenSource& tokens, const hm::Pipe& pipe,
                                          const host::authority::MigrationTicket& t, const hm::Peer& expected) {
  std::optional<platform::PeerCredentials> client = pipe.PeerCredentials();
  if (!client || client->pid <= 0) return Fail(hm::IPCError("import-client-pid", Refused()));
  if (static_cast<uint32_t>(client->pid) != t.SourceProcess.PID) {
    return Fail(hm::IPCError("import-client-instance", Refused()));
  }
  Result<hm::ProcessPeerResult> now = hm::processPeer(tokens, t.SourceProcess.PID, 0, false);
  if (!now) return Fail(now.error());
  if (!ms::PeerIsTicketSource(t, now->peer) || now->peer.Instance != expected.Instance ||
      now->peer.Identity != expected.Identity) {
    return Fail(hm::IPCError("import-client-instance", Refused()));
  }
  if (!now->process.Alive()) return Fail(hm::IPCError("process-live", Refused()));
  Result<hm::Peer> writer = hm::InspectPipeMessage(tokens, pipe.LastSender(), t.Source.SID, "", nullptr, now->peer);
  if (!writer) return Fail(hm::IPCError("import-client-token", writer.error()));
  if (!ms::PeerIsTicketSource(t, *writer)) return Fail(hm::IPCError("import-client-instance", Refused()));
  return *writer;
}

void importConnection(hm::ServerPipe& pipe, const hm::TokenSource& tokens, const host::authority::MigrationTicket& t,
                      const ImportDispatch& dispatch,
                      const std::function<void(std::string_view, const std::optional<Error>&)>& stage,
                      const std::function<void(const Error&)>& failure) {
  Result<hm::ProcessPeerResult> source = AdmitImportSource(tokens, pipe, t);
  if (!source) {
    stage("source-refused", source.error());
    failure(source.error());
    return;
  }
  hm::Nonce challenge{};
  Bytes random = crypto::RandomBytes(challenge.size());
  for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<uint8_t>(random[i]);
  if (hm::IsZero(challenge)) {
    failure(ms::PairError("pair-import-hello", Refused()));
    return;
  }
  const hm::Frame hello = ImportHello(t, challenge);
  stage("hello-begin", std::nullopt);
  Status wrote = pipe.WriteFrame(hello, 2s);
  stage("hello-result", wrote ? std::nullopt : std::optional<Error>(wrote.error()));
  if (!wrote) {
    failure(ms::PairError("pair-import-hello", wrote.error()));
    return;
  }
  if (dispatch) dispatch(pipe, t, source->peer, hello);
}

Status AllowPairSourceQueries(const hm::TokenSource& tokens, const platform::ConsoleSource& console) {
  Result<platform::Process> self = platform::Process::Self();
  if (!self) return Fail(Refused());
  Result<platform::TokenFacts> token = tokens.ProcessToken(*self);
  if (!token) return Fail(Refused());
  Result<hm::TokenIdentityResult> id = hm::TokenIdentity(*token);
  if (!id) return Fail(Refused());
  const hm::ConsoleIdentity& me = id->identity;
  if (me.Session == 0 || me.Session == 0xFFFFFFFFu || me.Logon == 0 || id->elevated ||
      hm::EnabledSID(*token, platform::kAdministratorsSID)) {
    return Fail(Refused());
  }
  if (std::optional<Error> e = localInputDesktopFailure(console, me)) return Fail(Refused().WithPayload(*e));
  return Ok();
}

std::pair<bool, Status> ManagementTicketLifecycle::Check(const Context& ctx, const std::function<Status()>& fn) {
  std::lock_guard l(mu_);
  if (retired_ || ending_) return {false, Ok()};
  if (ctx.Done()) return {false, Fail(ctx.Err().value_or(Canceled()))};
  return {true, fn ? fn() : Ok()};
}

Status ManagementTicketLifecycle::Consume(const std::function<Status()>& fn) {
  std::lock_guard l(mu_);
  if (retired_) return Fail(Refused());
  if (fn) {
    if (Status s = fn(); !s) return s;
  }
  retired_ = true;
  return Ok();
}

void ManagementTicketLifecycle::SetEnding() {
  std::lock_guard l(mu_);
  ending_ = true;
}

bool ManagementTicketLifecycle::Retired() const {
  std::lock_guard l(mu_);
  return retired_;
}

}  // namespace kiv::host::linkruntime
