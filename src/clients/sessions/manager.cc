#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/sync/select.h"
#include "clients/sessions/manager_internal.h"

using namespace std::chrono_literals;

namespace kiv::clients::sessions {

namespace {
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
}  // namespace

const Error& ErrControlQueueFull() {
  static const Error e = Error::New("session control queue full");
  return e;
}
const Error& ErrOwnerNotCurrent() {
  static const Error e = Error::New("session owner is no longer current");
  return e;
}
const Error& ErrGenerationNotCurrent() {
  static const Error e = Error::New("session generation is no longer current");
  return e;
}
const Error& ErrResourceExhausted() {
  static const Error e = Error::New("session resource identity space exhausted");
  return e;
}
const Error& ErrActionUnsupported() {
  static const Error e = Error::New("session action unsupported");
  return e;
}
const Error& ErrNotFound() {
  static const Error e = Error::New("session not found");
  return e;
}
const Error& ErrShutdownTimedOut() {
  static const Error e = Error::New("session shutdown timed out");
  return e;
}

engine::Outcome NormaliseOutcome(std::optional<engine::Outcome> received) {
  if (!received) return engine::Outcome{std::string(engine::kClosed), {}};
  if (!received->Sanitized()) return engine::Outcome{std::string(engine::kFailed), {}};
  return *received;
}

engine::Outcome Cancelled() { return engine::Outcome{std::string(engine::kCancelled), {}}; }

std::unique_ptr<Manager> Manager::NewManager(int64_t max_sessions, int64_t control_capacity,
                                             int64_t shutdown_timeout_ns, Clock& clock) {
  return std::unique_ptr<Manager>(new Manager(max_sessions, control_capacity, shutdown_timeout_ns, clock));
}

Manager::Manager(int64_t max_sessions, int64_t control_capacity, int64_t shutdown_timeout_ns, Clock& clk)
    : clock(clk),
      currentness(currentstate::NewFrontier()),
      control(static_cast<size_t>(control_capacity > 0 ? control_capacity : 128)),
      maxSessions(max_sessions > 0 ? max_sessions : 8),
      shutdownTimeout(shutdown_timeout_ns > 0 ? Duration(shutdown_timeout_ns) : Duration(5s)),
      lifeline(std::make_shared<Lifeline>()),
      tasks(Context::Background(clk)) {
  lifeline->manager = this;
}

Manager::~Manager() {
  // Callbacks handed out do nothing from now on; those running are waited for below.
  {
    std::lock_guard lock(lifeline->mu);
    lifeline->manager = nullptr;
  }
  // End every attempt, so that factories and engines that keep the attempt's context return.
  std::vector<std::shared_ptr<Canceler>> cancels;
  {
    std::lock_guard lock(mu);
    for (auto& [id, r] : sessions) {
      if (r->cancel) cancels.push_back(r->cancel);
    }
  }
  for (auto& c : cancels) (*c)();
  // Stops the workers' context (every watch, cleanup wait and revocation finish ends with it)
  // and joins the workers.
  tasks.Close();
  std::unique_lock lock(lifeline->mu);
  lifeline->cv.wait(lock, [&] { return lifeline->users == 0; });
}

void Manager::Go(std::function<void(const Context&)> fn) {
  (void)tasks.Go([fn = std::move(fn)](Context ctx) { fn(ctx); });
}

std::string Manager::Key(const std::string& document_id, uint64_t epoch, const std::string& op_id) {
  return fmt::format("{}/{}/{}", document_id, epoch, op_id);
}

// ---- counters and resource numbers ----

void Manager::endGenerationLocked(sessions::Snapshot& snapshot) {
  if (snapshot.Generation >= kMaxGeneration) {
    exhaustCountersLocked();
  } else {
    ++snapshot.Generation;
  }
}

void Manager::exhaustCountersLocked() {
  if (countersExhausted) return;
  countersExhausted = true;
  // Never ended: no stamp of the manager can be captured again.
  exhaustedChange = currentstate::BeginChange(currentness);
}

bool Manager::resourceCapacityAvailableLocked() {
  if (resourceIDExhausted) return false;
  if (nextResource < kMaxU64) return true;
  resourceIDExhausted = true;
  bumpBothLocked();
  return false;
}

Result<uint64_t> Manager::reserveResourceIDLocked() {
  if (!resourceCapacityAvailableLocked()) return kiv::Fail(ErrResourceExhausted());
  ++nextResource;
  if (nextResource == kMaxU64) resourceIDExhausted = true;
  return nextResource;
}

Result<uint64_t> Manager::registerOpenLocked(const Owner& owner, const std::string& id, uint64_t generation) {
  Result<uint64_t> resource = reserveResourceIDLocked();
  if (!resource) return resource;
  pendingOpens[*resource] =
      openOperation{ResourceIdentity{owner.DocumentID, owner.Epoch, id, generation, *resource},
                    CompletionState::kPending, false};
  bumpInventoryLocked();
  return resource;
}

// ---- history ----

bool Manager::evictableLocked(const Record& r) const {
  if (r.snapshot.State != kClosed && r.snapshot.State != kFailed) return false;
  if (r.handle || r.openResource != 0) return false;
  if (r.unidentifiedCleanup && !r.unidentifiedCleanup->cleanup.Settled()) return false;
  return true;
}

bool Manager::makeHistoryRoomLocked() {
  for (;;) {
    if (sessions.size() < static_cast<size_t>(maxHistory) && ops.size() < kMaxKeys) return true;
    std::shared_ptr<Record> victim;
    for (auto& [id, r] : sessions) {
      if (evictableLocked(*r) && (!victim || r->ordinal < victim->ordinal)) victim = r;
    }
    if (!victim) return false;
    const std::string id = victim->snapshot.ID;
    sessions.erase(id);
    for (auto it = ops.begin(); it != ops.end();) {
      if (it->second == id) {
        receipts.erase(it->first);
        it = ops.erase(it);
      } else {
        ++it;
      }
    }
    retirers.erase(id);
  }
}

size_t Manager::liveCountLocked() const {
  size_t live = 0;
  for (const auto& [id, r] : sessions) {
    if (r->snapshot.State == kConnecting || r->snapshot.State == kConnected) ++live;
  }
  return live;
}

Result<std::string> Manager::newSessionIDLocked(uint64_t n) {
  if (!uuidIDs) return fmt::format("session-{}", n);
  std::array<std::byte, 16> b{};
  crypto::RandomFill(b);
  b[6] = (b[6] & std::byte{0x0F}) | std::byte{0x40};
  b[8] = (b[8] & std::byte{0x3F}) | std::byte{0x80};
  std::string hex;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", std::to_integer<unsigned>(b[i]));
  }
  return hex;
}

// ---- publishing ----

void Manager::publishLocked(const sessions::Snapshot& snap) {
  retireGenerationLocked(snap.ID, snap.Generation, snap.State);
  for (auto it = subs.begin(); it != subs.end();) {
    if (it->second->TrySend(Event{snap})) {
      ++it;
      continue;
    }
    // A slow subscriber loses its subscription instead of slowing the manager.
    it->second->Close();
    it = subs.erase(it);
  }
}

// ---- Connect ----

Result<ConnectResult> Manager::Connect(const Context& ctx, const ConnectRequest& req) {
  ControlToken token(control);
  if (!token.held()) return kiv::Fail(ErrControlQueueFull());
  if (ctx.Done() || req.OpID.empty() || req.OpID.size() > kMaxOpIDBytes || !req.NewEngine) {
    return kiv::Fail(ErrOwnerNotCurrent());
  }
  if (!req.Owner.Current()) return kiv::Fail(ErrOwnerNotCurrent());

  std::shared_ptr<Record> record;
  std::shared_ptr<OwnerWorkers> gate;
  uint64_t resource = 0;
  Context attempt = ctx;
  {
    std::unique_lock lock(mu);
    ChangeScope change(currentness);
    if (closed || updateFenced) return kiv::Fail(ErrOwnerNotCurrent());
    const std::string key = Key(req.Owner.DocumentID, req.Owner.Epoch, req.OpID);
    if (auto it = ops.find(key); it != ops.end()) {
      const Receipt& receipt = receipts[key];
      if (receipt.previous != 0) return kiv::Fail(ErrGenerationNotCurrent());
      return ConnectResult{it->second, receipt.generation};
    }
    if (liveCountLocked() >= static_cast<size_t>(maxSessions)) return kiv::Fail(ErrControlQueueFull());
    if (!resourceCapacityAvailableLocked()) return kiv::Fail(ErrResourceExhausted());
    if (nextID == kMaxU64) return kiv::Fail(ErrControlQueueFull());
    if (!makeHistoryRoomLocked()) return kiv::Fail(ErrControlQueueFull());
    if (ops.size() >= kMaxKeys) return kiv::Fail(ErrControlQueueFull());
    const uint64_t n = nextID + 1;
    Result<std::string> id = newSessionIDLocked(n);
    if (!id) return kiv::Fail(ErrActionUnsupported());
    gate = ownerWorkersLocked(req.Owner.DocumentID, req.Owner.Epoch);
    if (!req.Owner.Current() || !gate->begin()) return kiv::Fail(ErrOwnerNotCurrent());
    Result<uint64_t> registered = registerOpenLocked(req.Owner, *id, 1);
    if (!registered) {
      gate->end();
      return kiv::Fail(registered.error());
    }
    resource = *registered;
    nextID = n;
    auto [attempt_ctx, cancel] = WithCancel(ctx);
    attempt = attempt_ctx;
    record = std::make_shared<Record>();
    record->ordinal = n;
    record->snapshot.ID = *id;
    record->snapshot.Generation = 1;
    record->snapshot.State = std::string(kConnecting);
    record->snapshot.AttemptOrder = resource;
    record->owner = req.Owner;
    record->newEngine = req.NewEngine;
    record->cancel = std::make_shared<Canceler>(std::move(cancel));
    record->openResource = resource;
    sessions[*id] = record;
    ops[key] = *id;
    receipts[key] = Receipt{*id, 1, 0};
    publishLocked(record->snapshot);
    bumpInventoryLocked();
  }
  const std::string id = record->snapshot.ID;
  startOpenTask(attempt, id, 1, resource, req.NewEngine, req.Owner, gate);
  return ConnectResult{id, 1};
}

bool Manager::startOpenTask(Context attempt, std::string id, uint64_t generation, uint64_t resource,
                            Factory factory, Owner owner, std::shared_ptr<OwnerWorkers> gate) {
  bool started = tasks.Go([this, attempt, id, generation, resource, factory, owner, gate](Context) {
    open(attempt, id, generation, resource, factory, owner);
    gate->end();
  });
  if (!started) {
    // The manager is going away: the attempt will never run, so it must not stay "connecting".
    completeFailure(id, generation, owner, resource, engine::Outcome{std::string(engine::kUnavailable), {}});
    gate->end();
  }
  return started;
}

void Manager::open(const Context& attempt, const std::string& id, uint64_t generation, uint64_t resource,
                   const Factory& factory, const Owner& owner) {
  auto failure = [&](const Error& err) {
    engine::Outcome outcome{std::string(engine::kUnavailable), {}};
    if (const engine::OpenError* open_error = As<engine::OpenError>(err)) outcome = open_error->Outcome();
    completeFailure(id, generation, owner, resource, outcome);
  };
  Result<std::shared_ptr<engine::SessionEngine>> eng = factory(attempt);
  if (!eng) return failure(eng.error());
  if (*eng == nullptr) return failure(ErrActionUnsupported());
  Result<std::shared_ptr<engine::Handle>> handle = (*eng)->Open(attempt);
  if (!handle) return failure(handle.error());
  if (*handle == nullptr) return failure(ErrActionUnsupported());
  completeOpen(id, generation, owner, resource, std::move(*handle));
}

void Manager::completeOpen(const std::string& id, uint64_t generation, const Owner& owner, uint64_t resource,
                           std::shared_ptr<engine::Handle> handle) {
  std::shared_ptr<Record> record;
  std::shared_ptr<RetiredHandleRecord> retired;
  {
    ChangeScope change(currentness);
    std::unique_lock effect(effectMu);
    std::unique_lock lock(mu);
    auto it = sessions.find(id);
    const bool current = !closed && it != sessions.end() && it->second->snapshot.Generation == generation &&
                         it->second->openResource == resource;
    if (current && owner.Current()) {
      record = it->second;
      pendingOpens.erase(resource);
      bumpInventoryLocked();
      record->handle = handle;
      record->handleResource = resource;
      record->doneObserved = true;
      record->openResource = 0;
      record->snapshot.State = std::string(kConnected);
      record->snapshot.Surface = handle->Surface();
      record->snapshot.Capabilities = handle->Capabilities();
      publishLocked(record->snapshot);
      bumpInventoryLocked();
    } else {
      if (pendingOpens.erase(resource) != 0) bumpInventoryLocked();
      retired = registerRetiredLocked(ResourceIdentity{owner.DocumentID, owner.Epoch, id, generation, resource},
                                      CompletionState::kPending, handle, kDispositionLegacy, engine::Outcome{});
      if (current) {
        Record& r = *it->second;
        r.snapshot.State = std::string(kClosed);
        r.snapshot.Outcome = Cancelled();
        r.openResource = 0;
        publishLocked(r.snapshot);
      }
    }
  }
  if (record) {
    Go([this, id, generation, resource, handle, record](const Context&) {
      await(id, generation, resource, handle, record);
    });
    return;
  }
  // Too late: the handle is closed and watched until its engine reports it done, and this task
  // waits for that, so the owner's gate counts it until then.
  auto [cleanup, cancel] = WithTimeout(tasks.context(), shutdownTimeout);
  (void)closeRetiredContext(cleanup, resource, retired, handle);
  Go([this, resource, handle](const Context&) { awaitRetired(resource, handle); });
  (void)retired->cleanup.doneSignal->Wait(tasks.context());
}

void Manager::completeFailure(const std::string& id, uint64_t generation, const Owner& owner, uint64_t resource,
                              const engine::Outcome& outcome) {
  std::shared_ptr<Canceler> cancel;
  {
    ChangeScope change(currentness);
    std::unique_lock effect(effectMu);
    std::unique_lock lock(mu);
    if (pendingOpens.erase(resource) != 0) bumpInventoryLocked();
    auto it = sessions.find(id);
    if (closed || it == sessions.end() || it->second->snapshot.Generation != generation ||
        it->second->openResource != resource) {
      return;
    }
    Record& r = *it->second;
    if (owner.Current()) {
      r.snapshot.State = std::string(kFailed);
      r.snapshot.Outcome = outcome.Sanitized() ? outcome : engine::Outcome{std::string(engine::kFailed), {}};
    } else {
      r.snapshot.State = std::string(kClosed);
      r.snapshot.Outcome = Cancelled();
    }
    r.openResource = 0;
    publishLocked(r.snapshot);
    bumpInventoryLocked();
    cancel = r.cancel;
  }
  if (cancel) (*cancel)();
}

std::optional<engine::Outcome> Manager::WaitOutcome(const Context& ctx, engine::Handle& handle) {
  std::shared_ptr<engine::OutcomeQueue> q = handle.Done();
  if (q == nullptr) return NormaliseOutcome(std::nullopt);
  for (;;) {
    if (std::optional<engine::Outcome> got = q->TryReceive()) return NormaliseOutcome(got);
    if (q->Closed()) {
      // Closed: a value queued just before the close is still delivered.
      if (std::optional<engine::Outcome> got = q->TryReceive()) return NormaliseOutcome(got);
      return NormaliseOutcome(std::nullopt);
    }
    if (!sync::Select(ctx, {sync::Case(*q)})) return std::nullopt;
  }
}

void Manager::await(const std::string& id, uint64_t generation, uint64_t resource,
                    std::shared_ptr<engine::Handle> handle, std::shared_ptr<Record> record) {
  std::optional<engine::Outcome> outcome = WaitOutcome(tasks.context(), *handle);
  if (!outcome) return;  // the manager is going away
  std::shared_ptr<Canceler> cancel;
  std::shared_ptr<RetiredHandleRecord> retired;
  std::shared_ptr<UnidentifiedHandleCleanup> unidentified;
  {
    ChangeScope change(currentness);
    std::unique_lock effect(effectMu);
    std::unique_lock lock(mu);
    auto it = sessions.find(id);
    const bool live = !closed && it != sessions.end() && it->second == record &&
                      record->snapshot.Generation == generation && record->snapshot.State == kConnected;
    const bool numbered = live && record->handleResource == resource;
    // A handle without a resource number is still the record's in this generation.
    const bool numberless = live && !numbered && record->handleResource == 0 && record->handle == handle;
    if (numbered || numberless) {
      engine::Outcome result = *outcome;
      if (!record->owner.Current()) result = Cancelled();
      record->snapshot.State = std::string(result.Failed() ? kFailed : kClosed);
      record->snapshot.Outcome = result;
      if (numbered) {
        record->handle.reset();
        record->handleResource = 0;
        retired = registerRetiredLocked(
            ResourceIdentity{record->owner.DocumentID, record->owner.Epoch, id, generation, resource},
            CompletionState::kSucceeded, handle, kDispositionLegacy, result);
      } else {
        // Tracked by the record's unidentified cleanup, which keeps the handle on the record
        // until it settles.
        unidentified = registerUnidentifiedCleanupLocked(id, record, handle);
        markUnidentifiedDoneLocked(record, unidentified, handle, result);
      }
      publishLocked(record->snapshot);
      bumpInventoryLocked();
      cancel = record->cancel;
    } else {
      markWatchedDoneLocked(resource, record, handle, *outcome);
    }
  }
  if (!retired && !unidentified) return;
  if (cancel) (*cancel)();
  if (unidentified) {
    (void)closeUnidentifiedContext(tasks.context(), record, unidentified, handle);
    return;
  }
  auto [cleanup, stop] = WithTimeout(tasks.context(), shutdownTimeout);
  (void)closeRetiredContext(cleanup, resource, retired, handle);
}

void Manager::markWatchedDoneLocked(uint64_t resource, const std::shared_ptr<Record>& record,
                                    const std::shared_ptr<engine::Handle>& handle, const engine::Outcome& outcome) {
  // A handle without a resource number went to its record's unidentified cleanup.
  if (record && record->unidentifiedCleanup && record->unidentifiedCleanup->cleanup.handle == handle) {
    return markUnidentifiedDoneLocked(record, record->unidentifiedCleanup, handle, outcome);
  }
  auto it = retiredHandles.find(resource);
  if (it == retiredHandles.end()) {
    // A handle that had no number while it was watched was given one when it retired.
    it = std::find_if(retiredHandles.begin(), retiredHandles.end(),
                      [&](const auto& entry) { return entry.second->cleanup.handle == handle; });
  }
  if (it != retiredHandles.end()) markRetiredDoneLocked(it->first, outcome);
}

void Manager::awaitRetired(uint64_t resource, std::shared_ptr<engine::Handle> handle) {
  std::optional<engine::Outcome> outcome = WaitOutcome(tasks.context(), *handle);
  if (!outcome) return;
  ChangeScope change(currentness);
  std::lock_guard lock(mu);
  markRetiredDoneLocked(resource, *outcome);
}

// ---- reading ----

std::optional<Snapshot> Manager::Snapshot(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = sessions.find(id);
  if (it == sessions.end()) return std::nullopt;
  return it->second->snapshot;
}

Subscription Manager::Subscribe() {
  std::lock_guard lock(mu);
  auto q = std::make_shared<EventQueue>(kEventQueueCapacity);
  Subscription sub;
  for (const auto& [id, r] : sessions) sub.Snapshots.push_back(r->snapshot);
  if (nextSub == kMaxU64) {
    // No number left: the subscription starts as one that was dropped, closed and empty.
    exhaustCountersLocked();
    q->Close();
    sub.Events = q;
    sub.Cancel = [] {};
    return sub;
  }
  const uint64_t number = ++nextSub;
  subs[number] = q;
  sub.Events = q;
  sub.Cancel = [life = lifeline, number] {
    Visit(life, false, [number](Manager& m) {
      std::lock_guard lock(m.mu);
      auto it = m.subs.find(number);
      if (it == m.subs.end()) return false;
      it->second->Close();
      m.subs.erase(it);
      return true;
    });
  };
  return sub;
}

std::optional<currentstate::Stamp> Manager::CurrentnessStamp() {
  std::lock_guard lock(mu);
  if (currentness == nullptr || resourceIDExhausted || countersExhausted) return std::nullopt;
  return currentness->Capture();
}

Status Manager::EnableUUIDSessionIDs() {
  std::lock_guard lock(mu);
  if (closed || nextID != 0 || !sessions.empty()) return kiv::Fail(ErrOwnerNotCurrent());
  uuidIDs = true;
  return Ok();
}

void Manager::SetCountersForTesting(uint64_t next_resource, uint64_t next_operation, uint64_t next_id,
                                    uint64_t next_sub, uint64_t next_retirer) {
  std::lock_guard lock(mu);
  nextSub = next_sub;
  nextRetirer = next_retirer;
  nextResource = next_resource;
  nextOperation = next_operation;
  nextID = next_id;
}

bool Manager::SetGenerationForTesting(const std::string& id, uint64_t generation) {
  std::lock_guard lock(mu);
  auto it = sessions.find(id);
  if (it == sessions.end()) return false;
  it->second->snapshot.Generation = generation;
  return true;
}

bool Manager::DropHandleResourceForTesting(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = sessions.find(id);
  if (it == sessions.end() || !it->second->handle || it->second->handleResource == 0) return false;
  it->second->handleResource = 0;
  return true;
}

}  // namespace kiv::clients::sessions
