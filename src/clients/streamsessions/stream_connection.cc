#include "clients/streamsessions/stream_connection.h"

#include <thread>

#include "base/sync/select.h"
#include "clients/ruri/errors.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::streamsessions {
namespace {

constexpr std::string_view kDesktopState = "desktop-state";
constexpr std::string_view kStreamStatus = "stream-status";
constexpr std::string_view kStreamCapabilities = "stream-capabilities";

bool StateKind(std::string_view kind) {
  return kind == kDesktopState || kind == kStreamStatus;
}

// The states that forbid a SAS and clear one in flight.
bool ClearsSAS(std::string_view state) {
  return state == "transitioning" || state == "stopped" || state == "locked-default" || state == "saver" ||
         state == "unavailable";
}

v2::DesktopStreamSAS UnknownSAS() {
  return v2::DesktopStreamSAS{"unknown", "", std::nullopt};
}

// The projection's desktop and phase for a desktop state.
std::pair<std::string, std::string> DesktopPhase(std::string_view state) {
  if (state == "default") return {"default", "ready"};
  if (state == "locked") return {"lock", "ready"};
  if (state == "login") return {"login", "ready"};
  if (state == "secure") return {"secure", "ready"};
  if (state == "transitioning") return {"", "switching"};
  return {"", "unavailable"};
}

}  // namespace

bool SASDesktopState(std::string_view state) {
  return state == "default" || state == "locked" || state == "login" || state == "secure";
}

Status streamControlV2Authority::CommitSAS(const Context& ctx, const std::function<Status()>& commit) {
  std::shared_ptr<StreamStatusPort> port = statusPort();
  if (ctx.Done() || ctx_.Done() || !supported_.load() || !port || !port->StreamSASEligible()) {
    return Fail(ruri::ErrAuthorityRetired());
  }
  return commit();
}

std::function<void()> streamControlV2Authority::OnRetired(std::function<void()>) {
  return [] {};
}

bool streamControlV2Authority::StateCurrent(const StreamControlFrame& frame) {
  if (ctx_.Done() || !supported_.load()) return false;
  std::shared_ptr<StreamStatusPort> port = statusPort();
  if (!port || frame.V != 2 || frame.Kind != kStreamStatus) return false;
  auto [current, ok] = port->CurrentStreamStatus();
  return ok && current.Epoch == frame.Epoch && current.Generation == frame.Generation &&
         current.Sequence == frame.Sequence && current.Request == frame.Request;
}

std::shared_ptr<StreamStatusPort> streamControlV2Authority::statusPort() const {
  std::shared_lock lock(mu_);
  return port_;
}

void streamControlV2Authority::set_port(std::shared_ptr<StreamStatusPort> port) {
  std::unique_lock lock(mu_);
  port_ = std::move(port);
}

streamConnection::streamConnection(Context ctx, Canceler cancel, std::uint64_t generation,
                                   std::shared_ptr<StreamControlAuthority> proof)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      generation_(generation),
      sas_(UnknownSAS()),
      proof_(std::move(proof)),
      default_(dynamic_cast<streamControlV2Authority*>(proof_.get())) {}

std::shared_ptr<streamConnection> streamConnection::newStreamConnection(
    const Context& ctx, std::uint64_t generation, std::shared_ptr<StreamControlAuthority> authority) {
  auto [child, cancel] = WithCancel(ctx);
  if (!authority) authority = std::make_shared<streamControlV2Authority>(child);
  std::shared_ptr<streamConnection> c(new streamConnection(child, std::move(cancel), generation, authority));
  std::weak_ptr<streamConnection> weak = c;
  std::function<void()> un = authority->OnRetired([weak] {
    if (std::shared_ptr<streamConnection> live = weak.lock()) {
      live->proofRetired.store(true);
      live->retire();
    }
  });
  if (!un) {
    c->proofRetired.store(true);
    c->retire();
  } else {
    std::lock_guard lock(c->mu_);
    c->un_ = std::move(un);
  }
  return c;
}

streamConnection::~streamConnection() {
  retire();
  std::lock_guard lock(poller_mu_);
  if (!poller_.joinable()) return;
  // The poller itself may hold the last reference for a moment.
  if (poller_.get_id() == std::this_thread::get_id()) {
    poller_.detach();
  } else {
    poller_.join();
  }
}

void streamConnection::receive(const StreamControlFrame& frame) {
  if (frame.Kind == kStreamCapabilities) {
    if (default_ != nullptr && !retired_.load() && !ctx_.Done()) {
      default_->set_supported();
      poke();
    }
    return;
  }
  if (!StateKind(frame.Kind)) return;
  if (!proof_ || !proof_->StateCurrent(frame)) return;
  {
    std::lock_guard lock(mu_);
    if (retired_.load() || ctx_.Done()) return;
    state_ = frame;
    if (frame.V == 2 && frame.Consent) consentDisabled.store(!frame.Consent->Allowed);
    if (frame.State == "stopped") stopped.store(true);
    if (ClearsSAS(frame.State)) {
      pending_.store(false);
      sas_ = UnknownSAS();
    }
  }
  poke();
}

void streamConnection::lost() {
  transportLost.store(true);
  poke();
}

void streamConnection::bindStatusPort(std::shared_ptr<StreamStatusPort> port) {
  if (default_ == nullptr || !port) return;
  default_->set_port(port);
  // The poller holds the connection weakly: it ends with the connection's context, which the
  // connection's end cancels.
  std::weak_ptr<streamConnection> weak = weak_from_this();
  std::shared_ptr<StreamControlAuthority> authority = proof_;
  std::lock_guard lock(poller_mu_);
  if (poller_.joinable()) return;
  poller_ = std::thread([weak, ctx = ctx_, authority, port] {
    auto* v2auth = static_cast<streamControlV2Authority*>(authority.get());
    while (ctx.Sleep(kStreamStatusPoll)) {
      {
        std::shared_ptr<streamConnection> live = weak.lock();
        if (!live || live->retired()) return;
      }
      // The link client hands every accepted status to receive; the answer is not used here.
      if (v2auth->supported()) (void)port->RequestStreamStatus(ctx);
    }
  });
}

void streamConnection::bindNetworkTransport(std::function<std::string()> transport) {
  std::lock_guard lock(mu_);
  networkTransport_ = std::move(transport);
}

std::pair<std::string, engine::Outcome> streamConnection::networkStatus() {
  std::function<std::string()> transport;
  {
    std::lock_guard lock(mu_);
    transport = networkTransport_;
  }
  if (!transport || retired_.load() || ctx_.Done()) return {std::string(), engine::Outcome{}};
  return {transport(), engine::Outcome{}};
}

bool streamConnection::StateCurrentLocked() const {
  return StateKind(state_.Kind) && proof_ && proof_->StateCurrent(state_);
}

v2::DesktopStreamHost streamConnection::projection(std::uint64_t generation, bool connected) {
  v2::DesktopStreamHost empty;
  empty.Generation = static_cast<std::int64_t>(generation);
  std::lock_guard lock(mu_);
  if (retired_.load() || ctx_.Done() || generation != generation_ || !connected) return empty;
  const StreamControlFrame state = state_;
  if (!StateCurrentLocked()) return empty;
  v2::DesktopStreamHost out = empty;
  if (state.V == 2) {
    std::shared_ptr<StreamStatusPort> port = default_ != nullptr ? default_->statusPort() : nullptr;
    if (!port) return empty;
    auto [status_deadline, sas_deadline, ok] = port->StreamStatusDeadlines(state);
    const Time now = ctx_.clock().Now();
    if (!ok || status_deadline <= now) return empty;
    out.StatusExpiresAtMs = status_deadline.UnixMillis();
    if (sas_deadline > now) out.SasExpiresAtMs = sas_deadline.UnixMillis();
  }
  out.Sas = sas_;
  if (state.V == 2) {
    if (state.Consent) out.UnattendedConsent = state.Consent->Allowed ? "enabled" : "disabled";
    if (state.SAS) {
      if (state.SAS->Support == "supported") {
        out.Sas.Availability = "disabled";
      } else if (state.SAS->Support == "unsupported") {
        out.Sas.Availability = "unsupported";
      } else {
        out.Sas.Availability = "unknown";
      }
    }
  }
  out.Mode = state.Attendance;
  std::tie(out.Desktop, out.Phase) = DesktopPhase(state.State);
  if (!pending_.load() && out.Sas.Availability != "unsupported" && out.Phase == "ready" &&
      proof_->CommitSAS(ctx_, [] { return Ok(); })) {
    out.Sas.Availability = "enabled";
  }
  return out;
}

void streamConnection::retire() {
  retired_.store(true);
  pending_.store(false);
  cancel_();
}

void streamConnection::close() {
  retire();
  std::function<void()> un;
  {
    std::lock_guard lock(mu_);
    un = std::move(un_);
    un_ = nullptr;
  }
  if (un) un();
}

void streamConnection::set_request(StreamSASRequest request) {
  std::lock_guard lock(mu_);
  request_ = std::move(request);
}

void streamConnection::set_done(std::shared_ptr<const sync::Signal> done) {
  std::lock_guard lock(mu_);
  done_ = std::move(done);
}

std::shared_ptr<const sync::Signal> streamConnection::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::optional<std::string> streamConnection::CurrentDesktopState() {
  std::lock_guard lock(mu_);
  if (!StateCurrentLocked()) return std::nullopt;
  return state_.State;
}

v2::DesktopStreamSAS streamConnection::sas() const {
  std::lock_guard lock(mu_);
  return sas_;
}

std::shared_ptr<streamConnection> StreamOf(const desktopstate::sessionMeta& record) {
  return std::static_pointer_cast<streamConnection>(record.stream);
}

void InstallStreamConnection(desktopstate::Runtime& runtime, desktopstate::sessionMeta& record,
                             const std::shared_ptr<streamConnection>& connection) {
  std::lock_guard source(runtime.mu);
  if (std::shared_ptr<streamConnection> previous = StreamOf(record); previous && previous != connection) {
    previous->retire();
  }
  if (record.streamStopped && connection) {
    connection->localStopped.store(true);
    connection->retire();
  }
  record.stream = connection;
}

namespace {

bool ConnectedAt(desktopstate::Runtime& runtime, const std::string& id, std::uint64_t generation) {
  if (!runtime.Sessions) return false;
  std::optional<sessions::Snapshot> snap = runtime.Sessions->Snapshot(id);
  return snap && snap->Generation == generation && snap->State == sessions::kConnected;
}

// With the source lock held: the record is still the registered one, holds the connection, and
// the Runtime, the profile and the document still allow the session.
bool RecordCurrentLocked(desktopstate::Runtime& runtime, const std::shared_ptr<desktopstate::sessionMeta>& record,
                         const std::shared_ptr<streamConnection>& connection) {
  if (runtime.closed || runtime.suspended) return false;
  if (runtime.deleting.count(record->profile) != 0 && runtime.deleting.at(record->profile)) return false;
  auto it = runtime.records.find(record->id);
  if (it == runtime.records.end() || it->second != record) return false;
  if (StreamOf(*record) != connection) return false;
  return record->document && record->document->Current();
}

}  // namespace

Status RequestStreamSAS(desktopstate::Runtime& runtime, const Context& ctx,
                        const std::shared_ptr<desktopstate::Document>& document, const std::string& session_id,
                        std::uint64_t generation) {
  (void)ctx;
  if (Status admitted = runtime.admit(document); !admitted) return admitted;
  std::shared_ptr<desktopstate::sessionMeta> record;
  std::shared_ptr<streamConnection> connection;
  {
    std::lock_guard source(runtime.mu);
    auto it = runtime.records.find(session_id);
    if (it == runtime.records.end() || !it->second || it->second->provider != "stream" || !document ||
        it->second->document != document) {
      return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    }
    record = it->second;
    connection = StreamOf(*record);
  }
  if (!connection) return Fail(ruri::ErrUnavailable());
  if (!ConnectedAt(runtime, session_id, generation)) return Fail(sessions::ErrGenerationNotCurrent());

  {
    std::lock_guard lock(connection->mu_);
    const bool current = !connection->retired_.load() && connection->generation_ == generation &&
                         !connection->ctx_.Done() && connection->proof_ && connection->request_ &&
                         connection->StateCurrentLocked();
    if (!current || !SASDesktopState(connection->state_.State)) return Fail(ruri::ErrUnavailable());
    if (connection->pending_.load()) return Ok();
    if (connection->state_.V != 2 && connection->sas_.Availability == "unsupported") {
      return Fail(ruri::ErrUnavailable());
    }
    if (Status allowed = connection->proof_->CommitSAS(connection->ctx_, [] { return Ok(); }); !allowed) {
      return allowed;
    }
    connection->pending_.store(true);
    connection->sas_ = v2::DesktopStreamSAS{"disabled", "pending", std::nullopt};
  }
  desktopstate::Runtime* rt = &runtime;
  std::shared_ptr<std::atomic<int>> tasks = connection->sas_tasks_;
  tasks->fetch_add(1);
  // The request ends when the Runtime closes: its stop retires the connection, whose context the
  // request runs under, and the task is then joined by the close.
  std::pair<Context, Canceler> sent = WithCancel(Context::Background());
  const Context sent_ctx = sent.first;
  auto sent_cancel = std::make_shared<Canceler>(std::move(sent.second));
  std::weak_ptr<streamConnection> weak = connection;
  const bool started = runtime.link_session_tasks.Go([rt, record, connection, generation, tasks,
                                                sent_cancel](const Context&) mutable {
    {
      // Let go of the session before the task counts as finished.
      std::shared_ptr<desktopstate::sessionMeta> r = std::move(record);
      std::shared_ptr<streamConnection> c = std::move(connection);
      runStreamSAS(*rt, r, c, generation);
    }
    (*sent_cancel)();
    tasks->fetch_sub(1);
  });
  const bool stopper = started && runtime.link_session_tasks.Go([weak, sent_ctx](const Context& tasks_ctx) {
    Result<std::size_t> which = sync::Select(tasks_ctx, {sync::Case::Done(sent_ctx), sync::Case::Done(tasks_ctx)});
    if (which && *which == 0) return;
    if (std::shared_ptr<streamConnection> live = weak.lock()) live->retire();
  });
  if (!started || !stopper) {
    // The Runtime is closing: the request is not sent, or its stop comes from the close itself.
    connection->retire();
    if (!started) {
      tasks->fetch_sub(1);
      return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    }
  }
  return Ok();
}

void runStreamSAS(desktopstate::Runtime& runtime, const std::shared_ptr<desktopstate::sessionMeta>& record,
                  const std::shared_ptr<streamConnection>& connection, std::uint64_t generation) {
  bool current = false;
  {
    std::lock_guard source(runtime.mu);
    current = RecordCurrentLocked(runtime, record, connection);
  }
  if (!current || !ConnectedAt(runtime, record->id, generation)) {
    connection->retire();
    return;
  }
  StreamSASRequest request;
  {
    std::lock_guard lock(connection->mu_);
    request = connection->request_;
  }
  std::pair<StreamControlFrame, Status> result{StreamControlFrame{}, Fail(ruri::ErrUnavailable())};
  if (request) {
    streamConnection* c = connection.get();
    result = request(connection->ctx_, [c](const p2p::ruri::StreamSend& send) -> Status {
      std::lock_guard lock(c->mu_);
      if (c->retired_.load() || !c->pending_.load() || c->ctx_.Done() || !c->StateCurrentLocked() ||
          c->state_.State == "transitioning") {
        return Fail(desktopstate::ErrDocumentAuthorityRevoked());
      }
      return c->proof_->CommitSAS(c->ctx_, send);
    });
  }
  {
    std::lock_guard source(runtime.mu);
    auto it = runtime.records.find(record->id);
    current = it != runtime.records.end() && it->second == record && StreamOf(*record) == connection;
  }
  if (!current || !ConnectedAt(runtime, record->id, generation)) return;
  std::lock_guard lock(connection->mu_);
  if (connection->retired_.load() || connection->ctx_.Done() || !connection->pending_.load()) return;
  connection->pending_.store(false);
  const StreamControlFrame& answer = result.first;
  connection->sas_ =
      v2::DesktopStreamSAS{"unknown", "unconfirmed", answer.Accepted ? std::optional<bool>(true) : std::nullopt};
  if (!result.second) return;
  if (answer.Outcome == "accepted" || answer.Outcome == "observed") {
    connection->sas_.Outcome = answer.Outcome;
  } else if (answer.Outcome == "unsupported") {
    connection->sas_.Outcome = "unsupported";
    connection->sas_.Availability = "unsupported";
  } else if (answer.Outcome == "denied") {
    connection->sas_.Outcome = "refused";
  }
}

}  // namespace kiv::clients::streamsessions
