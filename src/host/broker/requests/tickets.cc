#include "host/broker/requests/tickets.h"

#include <mutex>

#include "base/crypto/crypto.h"
#include "base/json/record.h"
#include "host/authority/phase.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using authority::Phase;
using authority::PhaseOf;
using machineservice::Refused;
using authority::MigrationTicket;
using authority::PairAuthorization;
using machineservice::ConsoleFacts;
using machineservice::ConsoleIdentity;
using machineservice::Frame;
using machineservice::MigrationReceipt;
using machineservice::Peer;
using machineservice::PublicDetail;
using machineservice::Role;

namespace {


bool IsManagementAction(uint32_t action) { return action == kTicketPairing || action == kTicketDevices; }

// A management ticket as issued: version 2, a management action and an id.
bool RetirableTicket(const MigrationTicket& t) {
  return t.Version == kTicketVersion && IsManagementAction(t.Action) && !machineservice::IsZero(t.ID);
}

// The body's ticket, when it carries one.
std::optional<MigrationTicket> BodyTicket(const PublicDetail& body) {
  if (body.Ticket.is_null()) return std::nullopt;
  auto ticket = json::FromValue<MigrationTicket>(body.Ticket);
  if (!ticket) return std::nullopt;
  return *ticket;
}

std::optional<PairAuthorization> BodyPairAuthorization(const PublicDetail& body) {
  if (body.PairAuthorization.is_null()) return std::nullopt;
  auto pair = json::FromValue<PairAuthorization>(body.PairAuthorization);
  if (!pair) return std::nullopt;
  return *pair;
}

// The body with the named members cleared is empty.
bool OnlyTicketAndPair(PublicDetail body, bool pair_allowed) {
  body.Ticket = json::Value();
  if (pair_allowed) body.PairAuthorization = json::Value();
  return body == PublicDetail{};
}

bool SameOptionalTicket(const std::shared_ptr<MigrationTicket>& current, const MigrationTicket& t) {
  return current && authority::SameTicket(*current, t);
}

}  // namespace

bool ValidImportPipe(std::string_view name) {
  if (name.size() > kMaxImportPipe || name.size() <= kImportPipePrefix.size()) return false;
  if (name.substr(0, kImportPipePrefix.size()) != kImportPipePrefix) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name.substr(kImportPipePrefix.size())) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool OwnerOrElevatedAdmin(const Peer& peer, std::string_view owner_sid) {
  if (peer.Has(Role::System) || peer.Has(Role::Agent) || peer.Has(Role::Worker) || peer.Identity.SID.empty()) {
    return false;
  }
  const bool owner = peer.Has(Role::Operator) && !owner_sid.empty() && peer.Identity.SID == owner_sid;
  return owner || (peer.Has(Role::Admin) && peer.Has(Role::Elevated));
}

namespace {
template <class T>
T& FieldOr(T* field, T& own) {
  return field ? *field : own;
}
std::shared_ptr<ManagementRetirement>& Ensured(std::shared_ptr<ManagementRetirement>& holder) {
  if (!holder) holder = std::make_shared<ManagementRetirement>();
  return holder;
}
}  // namespace

ManagementTickets::ManagementTickets(sync::RankedMutex& mu, Options options)
    : mu_(mu),
      authority_(options.authority),
      clock_(options.clock ? options.clock : &SystemClock()),
      tokens_(options.tokens),
      policy_(std::move(options.policy)),
      random_(std::move(options.random)),
      ticket_(FieldOr(options.fields ? options.fields->ticket : nullptr, own_ticket_)),
      receipt_(FieldOr(options.fields ? options.fields->receipt : nullptr, own_receipt_)),
      pair_authorization_(FieldOr(options.fields ? options.fields->pairAuthorization : nullptr, own_pair_)),
      import_pipe_(FieldOr(options.fields ? options.fields->importPipe : nullptr, own_import_pipe_)),
      retirement_holder_(Ensured(FieldOr(options.fields ? options.fields->managementRetirement : nullptr,
                                         own_retirement_))),
      retirement_(*retirement_holder_) {
  if (!random_) {
    random_ = [](std::span<uint8_t> out) -> Status {
      crypto::RandomFill(std::as_writable_bytes(out));
      return Ok();
    };
  }
}

bool ManagementTickets::StreamScope() const {
  return policy_.Scope == authority::kScopeAttendedStream || policy_.Scope == authority::kScopeUnattendedStream;
}

Status ManagementTickets::Issue(const Frame& request, const Peer& peer, const PublicDetail& body,
                                const authority::Snapshot& snapshot) {
  const std::string owner = policy_.OwnerSID;
  const bool pairing = request.Operation == 18;
  const bool privileged = OwnerOrElevatedAdmin(peer, owner);
  const bool manager_path =
      pairing &&
      (PhaseOf(snapshot.Phase) == Phase::kWaitingForPairing || PhaseOf(snapshot.Phase) == Phase::kReady) && privileged;
  if (RetirementPending()) return Refused();
  if (pairing && (request.Mode < 1 || request.Mode > 3)) return Refused();
  if (pairing && request.Mode == machineservice::kModeStream && !StreamScope()) return Refused();
  if (manager_path && request.Mode != snapshot.Mode) return Refused();
  if (!privileged || !(body == PublicDetail{})) return Refused();
  if (!authority_->ManagementAllowed() && !manager_path) return Refused();

  Status entered = manager_path ? authority_->PairingManagerManagement(true, peer) : authority_->Management(true);
  if (!entered) return entered;

  MigrationTicket t;
  if (Status drawn = random_(t.ID); !drawn) {
    (void)authority_->PairingManagement(ConsoleIdentity{}, false, Now());
    return drawn;
  }
  t.Version = kTicketVersion;
  t.Action = pairing ? kTicketPairing : kTicketDevices;
  t.Mode = pairing ? request.Mode : machineservice::kModeNativeRDP;
  t.Installation = policy_.InstallationID;
  t.Epoch = snapshot.Epoch;
  t.Source = peer.Identity;
  t.SourceProcess = peer.Instance;
  t.PolicyRevision = snapshot.Revision;
  t.Generation = snapshot.Generation;
  t.Deadline = Now() + (pairing ? kPairingTicketLifetime : kDeviceTicketLifetime);
  std::lock_guard l(mu_);
  ticket_ = std::make_shared<MigrationTicket>(t);
  pair_authorization_.reset();
  import_pipe_.clear();
  return Ok();
}

Status ManagementTickets::HolderCheck(const Peer& peer) {
  std::lock_guard l(mu_);
  if (!ticket_ || !(ticket_->Source == peer.Identity) || !(ticket_->SourceProcess == peer.Instance)) {
    return Refused();
  }
  return Ok();
}

Status ManagementTickets::CheckSource(const MigrationTicket& t, bool ticket_allowed) {
  if (t.Source.SID.empty() || t.Source.LogonSID.empty() || t.SourceProcess.PID == 0 || t.SourceProcess.Start == 0) {
    return Refused();
  }
  if (!tokens_) return Refused();
  // processPeer refuses a process that has exited; the pinned process is released at once.
  auto source = machineservice::processPeer(*tokens_, t.SourceProcess.PID, 0, false);
  if (!source) return Fail(source.error());
  Peer peer = source->peer;
  if (!(peer.Instance == t.SourceProcess) || !(peer.Identity == t.Source) || peer.Has(Role::System)) {
    return Refused();
  }
  const bool owner = !policy_.OwnerSID.empty() && peer.Identity.SID == policy_.OwnerSID;
  const bool admin = peer.Has(Role::Admin) && peer.Has(Role::Elevated);
  if (!(owner || admin) || peer.Has(Role::Agent) || peer.Has(Role::Worker)) return Refused();
  // The owner counts as an operator, as it does on the pipes.
  peer.roles.Set(Role::Operator, owner);
  if (!ticket_allowed && !authority_->PairingManagerTicketAllowed(peer)) return Refused();
  return Ok();
}

Status ManagementTickets::managementTicketCheckLocked(const MigrationTicket& t) {
  Status checked = [&]() -> Status {
    {
      const authority::Snapshot snapshot = authority_->GetSnapshot();
      std::lock_guard l(mu_);
      if (!SameOptionalTicket(ticket_, t) || t.Version != kTicketVersion || !IsManagementAction(t.Action)) {
        return Refused();
      }
      const bool mode_ok = t.Mode == machineservice::kModeNativeRDP ||
                           (t.Action == kTicketPairing && t.Mode == machineservice::kModeLocalVNC) ||
                           (t.Action == kTicketPairing && t.Mode == machineservice::kModeStream && StreamScope());
      if (!mode_ok || t.Installation != policy_.InstallationID || t.Epoch != snapshot.Epoch ||
          t.Generation != snapshot.Generation || t.PolicyRevision != snapshot.Revision || !(Now() < t.Deadline)) {
        return Refused();
      }
    }
    const bool ticket_allowed = authority_->ManagementTicketAllowed();
    if (!ticket_allowed && t.Action != kTicketPairing) return Refused();
    return CheckSource(t, ticket_allowed);
  }();
  if (!checked) {
    bool current;
    {
      std::lock_guard l(mu_);
      current = SameOptionalTicket(ticket_, t);
    }
    if (current) retireManagementTicketLocked();
    return Refused();
  }
  return Ok();
}

Status ManagementTickets::RuntimeCheck(const Frame& request, const PublicDetail& body) {
  const bool pair_op = request.Operation == 28;
  if (!OnlyTicketAndPair(body, pair_op)) return Refused();
  const std::optional<MigrationTicket> t = BodyTicket(body);
  if (!t) return Refused();
  if (Status checked = managementTicketCheckLocked(*t); !checked) return checked;
  if (!pair_op) return body.PairAuthorization.is_null() ? Ok() : Refused();
  const std::optional<PairAuthorization> pair = BodyPairAuthorization(body);
  std::lock_guard l(mu_);
  if (t->Action != kTicketPairing || !pair || !pair->Valid() || pair_authorization_) return Refused();
  pair_authorization_ = std::make_shared<PairAuthorization>(*pair);
  return Ok();
}

Status ManagementTickets::ReportImportPipe(const PublicDetail& body) {
  const std::optional<MigrationTicket> t = BodyTicket(body);
  std::lock_guard l(mu_);
  if (!t || !SameOptionalTicket(ticket_, *t) || !ValidImportPipe(body.ImportPipe)) return Refused();
  import_pipe_ = body.ImportPipe;
  return Ok();
}

Status ManagementTickets::AcceptReceipt(const PublicDetail& body, const ConsoleFacts& facts) {
  uint32_t action = 0;
  {
    std::lock_guard l(mu_);
    if (!ticket_ || !body.Receipt.has_value() || !(Now() < ticket_->Deadline)) return Refused();
    const MigrationReceipt& r = body.Receipt.value();
    if (r.Ticket != ticket_->ID || r.Installation != ticket_->Installation || r.Digests != ticket_->Digests) {
      return Refused();
    }
    receipt_ = std::make_shared<MigrationReceipt>(r);
    action = ticket_->Action;
  }
  if (!IsManagementAction(action)) return Ok();
  Status ended = Ok();
  if (authority_->GetSnapshot().Serving && action == kTicketPairing) {
    ended = authority_->PairingManagement(facts.Identity, false, Now());
  } else {
    ended = authority_->Management(false);
  }
  std::lock_guard l(mu_);
  ticket_.reset();
  pair_authorization_.reset();
  import_pipe_.clear();
  return ended;
}

Status ManagementTickets::RuntimeRetirement(const PublicDetail& body) {
  if (!OnlyTicketAndPair(body, false)) return Refused();
  const std::optional<MigrationTicket> t = BodyTicket(body);
  if (!t || t->Version != kTicketVersion || !IsManagementAction(t->Action)) return Refused();
  bool was_current;
  {
    std::lock_guard l(mu_);
    was_current = SameOptionalTicket(ticket_, *t);
  }
  if (was_current) retireManagementTicketLocked();
  {
    std::lock_guard l(mu_);
    if (retirement_.pending) {
      if (!authority::SameTicket(*retirement_.pending, *t)) return Refused();
      retirement_.pending.reset();
    } else if (!was_current) {
      return Refused();
    }
    pair_authorization_.reset();
  }
  (void)authority_->PairingManagement(ConsoleIdentity{}, false, Now());
  return Ok();
}

void ManagementTickets::retireStaleTicketLocked() {
  std::optional<MigrationTicket> current;
  {
    std::lock_guard l(mu_);
    if (ticket_ && IsManagementAction(ticket_->Action)) current = *ticket_;
  }
  if (current) (void)managementTicketCheckLocked(*current);
}

void ManagementTickets::retireManagementTicketLocked() {
  bool retired = false;
  bool held = false;
  {
    std::lock_guard l(mu_);
    if (ticket_ && RetirableTicket(*ticket_)) {
      retired = true;
      if (pair_authorization_) {
        held = true;
        if (!retirement_.pending) retirement_.pending = *ticket_;
      }
    }
    ticket_.reset();
    import_pipe_.clear();
  }
  if (retired && !held) (void)authority_->PairingManagement(ConsoleIdentity{}, false, Now());
}

void ManagementTickets::releaseExitedManagement(managementRequestGate& gate) {
  std::lock_guard g(gate);
  retireManagementTicketLocked();
  {
    std::lock_guard l(mu_);
    retirement_.pending.reset();
    pair_authorization_.reset();
  }
  (void)authority_->PairingManagement(ConsoleIdentity{}, false, Now());
}

void ManagementTickets::RetireExpired(managementRequestGate& gate) {
  gate.tryPeriodicCleanup([&] {
    bool expired;
    {
      std::lock_guard l(mu_);
      expired = ticket_ && !(Now() < ticket_->Deadline);
    }
    if (expired) retireManagementTicketLocked();
  });
}

bool ManagementTickets::IsCurrent(const PublicDetail& body) {
  const std::optional<MigrationTicket> t = BodyTicket(body);
  std::lock_guard l(mu_);
  return t && SameOptionalTicket(ticket_, *t);
}

bool ManagementTickets::RetirementPending() {
  std::lock_guard l(mu_);
  return retirement_.pending.has_value();
}

TicketProgress ManagementTickets::Progress() {
  std::lock_guard l(mu_);
  TicketProgress p;
  if (ticket_) p.ticket = *ticket_;
  p.retired = retirement_.pending;
  if (pair_authorization_) p.pair_authorization = *pair_authorization_;
  if (receipt_) p.receipt = *receipt_;
  p.import_pipe = import_pipe_;
  return p;
}

}  // namespace kiv::host::broker
