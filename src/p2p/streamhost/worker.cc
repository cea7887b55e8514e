#include "p2p/streamhost/worker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/sync/select.h"

namespace kiv::p2p::streamhost {

namespace sc = streamcredentialv1;

namespace {

tl::unexpected<Error> FailCode(Code c) { return Fail(sc::CodeError(c)); }

constexpr std::string_view kRefused = "machine sharing authority refused";

bool SameGeneration(const Setup& s, const Generation& g) {
  return s.BootID == g.BootID && s.WorkerID == g.WorkerID && s.PolicyRevision == g.PolicyRevision &&
         s.DesktopEpoch == g.DesktopEpoch;
}

// The context ending at a wall-clock deadline, on the parent's clock.
std::pair<Context, Canceler> UntilWallDeadline(const Context& parent, Time deadline) {
  Clock& clock = parent.clock();
  return WithDeadline(parent, clock.Monotonic() + (deadline - clock.Now()));
}

// Dials 127.0.0.1:3391 over IPv4 under ctx.
Result<durable::UniqueFd> DialShadow(const Context& ctx) {
  durable::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return FailCode(Code::kNotReady);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(kShadowPort);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    if (errno != EINPROGRESS) return FailCode(Code::kNotReady);
    StopFd stop(ctx);
    if (!stop.ok()) return FailCode(Code::kNotReady);
    pollfd p[2] = {{fd.get(), POLLOUT, 0}, {stop.fd(), POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[1].revents & POLLIN) != 0) return FailCode(Code::kNotReady);
      break;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return FailCode(Code::kNotReady);
  }
  return fd;
}

// Writes all of data before ctx ends (its deadline is the reservation's).
Status WriteBefore(const Context& ctx, int fd, ByteView data) {
  StopFd stop(ctx);
  if (!stop.ok()) return FailCode(Code::kNotReady);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return FailCode(Code::kNotReady);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FailCode(Code::kNotReady);
    pollfd p[2] = {{fd, POLLOUT, 0}, {stop.fd(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN) != 0 || (p[0].revents & (POLLERR | POLLHUP)) != 0) {
      return FailCode(Code::kNotReady);
    }
  }
  return Ok();
}

void Shut(durable::UniqueFd& fd) {
  if (fd.valid()) {
    ::shutdown(fd.get(), SHUT_RDWR);
    fd.Reset();
  }
}

}  // namespace

struct serviceWorker::serviceConnection {
  std::shared_ptr<Canceler> stopSetup;
  std::shared_ptr<sync::Signal> grantDone = std::make_shared<sync::Signal>();
  std::shared_ptr<sync::Signal> installDone = std::make_shared<sync::Signal>();
  std::shared_ptr<sync::Signal> ready = std::make_shared<sync::Signal>();
  std::shared_ptr<sync::Signal> authenticated = std::make_shared<sync::Signal>();
  std::shared_ptr<sync::Signal> closed = std::make_shared<sync::Signal>();
  std::shared_ptr<sync::Signal> drainDone = std::make_shared<sync::Signal>();
  bool readySeen = false, authSeen = false, closeSeen = false;
  durable::UniqueFd conn;
  bool retiring = false, taken = false, drainStarted = false;
  std::optional<Error> drainErr;
  // An "InstallIngress" was sent (or its write begun), so the worker may hold the connection.
  bool installed = false;
  // The broker was asked to grant the connection, under the local id its admission named.
  bool grant_requested = false;
  ID16 local{};
};

serviceWorker::serviceWorker(ServiceWorkerDeps deps) : deps_(std::move(deps)) {}

serviceWorker::~serviceWorker() {
  close();
  JoinOwnDrains();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

void serviceWorker::Report(std::string_view check, const Error& cause) {
  if (deps_.report_failure) deps_.report_failure(check, cause);
}

Status serviceWorker::Check(const Context& ctx, const Setup& setup) {
  if (!SameGeneration(setup, deps_.generation)) return FailCode(Code::kGenerationChanged);
  return CheckGeneration(ctx, deps_.generation);
}

Status serviceWorker::CheckGeneration(const Context& ctx, const Generation& generation) {
  if (deps_.exposure_check) deps_.exposure_check();
  std::lock_guard lock(mu_);
  if (ctx.Done() || dead_ || !deps_.current || !deps_.current() || !(generation == deps_.generation)) {
    return FailCode(Code::kGenerationChanged);
  }
  if (!deps_.ingress || !deps_.ingress->Health(reportStarted_)) return FailCode(Code::kNotReady);
  return Ok();
}

Status serviceWorker::wait(const Context& ctx, const sync::Signal& signal) {
  auto& s = const_cast<sync::Signal&>(signal);
  auto picked = sync::Select(ctx, {s, done_});
  if (!picked) return FailCode(Code::kExpired);
  if (*picked != 0 || ctx.Done() || dead_) return FailCode(Code::kNotReady);
  return Ok();
}

Status serviceWorker::send(const Context& ctx, const ingressMessage& message) {
  auto encoded = encodeIngress(&message);
  if (!encoded) return Fail(encoded.error());
  std::lock_guard lock(write_);
  if (ctx.Done() || dead_) return FailCode(Code::kNotReady);
  std::weak_ptr<serviceWorker> weak = weak_from_this();
  std::stop_callback<std::function<void()>> hook(ctx.StopToken(), std::function<void()>([weak] {
    if (auto self = weak.lock()) self->close();
  }));
  if (!deps_.ingress->WriteMessage(ctx, encoded->View())) {
    close();
    return FailCode(Code::kNotReady);
  }
  return Ok();
}

Status serviceWorker::grantAgent(const Context& ctx, const Setup& setup, const ID16& connection,
                                 serviceConnection& record) {
  if (deps_.exposure_check) deps_.exposure_check();
  auto first = deps_.manager->StreamLocalAdmission(ctx, false, setup);
  if (!first || first->target != "stream" || first->endpoint != "127.0.0.1:3391") return FailCode(Code::kDenied);
  auto [bounded, cancel] = WithTimeout(ctx, kGrantBound);
  auto client = deps_.open_admission ? deps_.open_admission(bounded) : Fail(Error::New("no broker client"));
  if (!client || !*client) return FailCode(Code::kNotReady);
  const LeaseFrame hello = (*client)->Hello();
  if (hello.Epoch != deps_.brokerLease.Epoch || hello.Revision != deps_.brokerLease.Revision ||
      hello.Generation != deps_.brokerLease.Generation || hello.Mode != 2) {
    return FailCode(Code::kGenerationChanged);
  }
  StreamGrantRequest grant;
  grant.Local = first->connection;
  grant.Native = connection;
  if (!first->device.empty() && !first->enrollment.empty()) {
    crypto::Sha256Hasher h;
    constexpr std::string_view kLabel = "kiv-stream-enrollment/1";
    const std::byte zero{0};
    h.Update(ByteView(reinterpret_cast<const std::byte*>(kLabel.data()), kLabel.size()));
    h.Update(ByteView(&zero, 1));
    h.Update(ByteView(reinterpret_cast<const std::byte*>(first->device.data()), first->device.size()));
    h.Update(ByteView(&zero, 1));
    h.Update(ByteView(reinterpret_cast<const std::byte*>(first->enrollment.data()), first->enrollment.size()));
    auto d = h.Digest();
    std::copy(d.begin(), d.end(), grant.Enrollment.begin());
  }
  {
    std::lock_guard lock(mu_);
    record.grant_requested = true;
    record.local = first->connection;
  }
  if (!(*client)->StreamGrantConnection(bounded, false, grant)) return FailCode(Code::kNotReady);
  auto second = deps_.manager->StreamLocalAdmission(ctx, false, setup);
  if (!second || second->connection != first->connection) return FailCode(Code::kDenied);
  return Ok();
}

Status serviceWorker::Reserve(const Context& ctx, const Setup& setup, const ID16& connection, ByteView ticket,
                              Duration ttl) {
  auto [setup_ctx, cancel] = UntilWallDeadline(ctx, setup.Deadline);
  // Targets withheld only until the lease's renewal hold the connection back; they do not refuse it.
  while (deps_.manager && deps_.manager->TargetsPaused()) {
    if (!setup_ctx.Sleep(kPausePoll)) break;
  }
  auto record = std::make_shared<serviceConnection>();
  record->stopSetup = std::make_shared<Canceler>(std::move(cancel));
  {
    std::lock_guard lock(mu_);
    if (dead_ || entries_.count(connection) != 0 || entries_.size() >= kMaxWorkerConnections) {
      return FailCode(Code::kNotReady);
    }
    entries_.emplace(connection, record);
  }
  struct OnReturn {
    std::shared_ptr<serviceConnection> r;
    ~OnReturn() {
      r->installDone->Fire();
      (*r->stopSetup)();
    }
  } on_return{record};
  if (Status c = Check(setup_ctx, setup); !c) {
    record->grantDone->Fire();
    return c;
  }
  ingressData d;
  d.kind = IngressKind::kInstallIngress;
  d.connection = connection;
  d.setup = setup;
  std::copy_n(ticket.begin(), std::min<size_t>(ticket.size(), 32), d.ticket.begin());
  d.ttl = static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count()));
  ingressMessage install(d);
  Wipe(std::span<std::byte>(d.ticket));
  {
    std::lock_guard lock(mu_);
    record->installed = true;
  }
  Status sent = send(setup_ctx, install);
  install.Close();
  if (!sent) {
    record->grantDone->Fire();
    return sent;
  }
  Status granted = grantAgent(setup_ctx, setup, connection, *record);
  record->grantDone->Fire();
  if (!granted) return granted;
  auto dialled = DialShadow(setup_ctx);
  if (!dialled) return FailCode(Code::kNotReady);
  int fd = dialled->get();
  {
    std::lock_guard lock(mu_);
    if (record->retiring || record->closeSeen || dead_) return FailCode(Code::kNotReady);
    record->conn = std::move(*dialled);
  }
  std::stop_callback<std::function<void()>> hook(setup_ctx.StopToken(), std::function<void()>([fd] {
    ::shutdown(fd, SHUT_RDWR);
  }));
  Preface preface = BuildPreface(ticket);
  Status written = WriteBefore(setup_ctx, fd, preface);
  Wipe(std::span<std::byte>(preface));
  if (!written) return written;
  return wait(setup_ctx, *record->ready);
}

Result<durable::UniqueFd> serviceWorker::TakeSocket(const Context& ctx, const ID16& connection) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(connection);
  if (ctx.Done() || dead_ || it == entries_.end() || !it->second->readySeen || it->second->retiring ||
      it->second->taken || !it->second->conn.valid()) {
    return FailCode(Code::kNotReady);
  }
  durable::UniqueFd copy(::fcntl(it->second->conn.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return FailCode(Code::kNotReady);
  int flags = ::fcntl(copy.get(), F_GETFL);
  ::fcntl(copy.get(), F_SETFL, flags & ~O_NONBLOCK);
  it->second->taken = true;
  return copy;
}

Status serviceWorker::Authenticated(const Context& ctx, const ID16& connection) {
  std::shared_ptr<sync::Signal> signal;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(connection);
    if (it == entries_.end()) return FailCode(Code::kNotReady);
    signal = it->second->authenticated;
  }
  return wait(ctx, *signal);
}

Status serviceWorker::Drain(const Context& ctx, const ID16& connection) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(connection);
  if (it == entries_.end()) {
    if (retired_.count(connection) != 0) return Ok();
    return Fail(retirementError{"service-drain", connection, sc::CodeError(Code::kNotReady)}.AsError());
  }
  std::shared_ptr<serviceConnection> record = it->second;
  if (record->drainStarted) {
    auto done = record->drainDone;
    lock.unlock();
    if (Status w = done->Wait(ctx); !w) {
      return Fail(retirementError{"service-drain-wait", connection, w.error()}.AsError());
    }
    lock.lock();
    if (record->drainErr) return Fail(*record->drainErr);
    return Ok();
  }
  record->drainStarted = true;
  record->retiring = true;
  Shut(record->conn);
  lock.unlock();

  auto self = shared_from_this();
  Status drained = drainStreamConnection(
      ctx,
      [self, record, connection](const Context& step) -> Status {
        if (Status w = record->installDone->Wait(step); !w) return w;
        // A connection the worker never had installed has nothing to retire there. Read once
        // Reserve is over: an install may have been sent after the drain began.
        bool installed;
        {
          std::lock_guard l(self->mu_);
          installed = record->installed;
        }
        if (!installed) return Ok();
        ingressData d;
        d.kind = IngressKind::kRetireIngress;
        d.connection = connection;
        if (Status s = self->send(step, ingressMessage(d)); !s) return s;
        return self->wait(step, *record->closed);
      },
      [self, record](const Context& step) -> Status {
        if (Status w = record->grantDone->Wait(step); !w) return w;
        // Read once the grant step is over: it may have been asked after the drain began.
        bool asked;
        ID16 id;
        {
          std::lock_guard l(self->mu_);
          asked = record->grant_requested;
          id = record->local;
        }
        if (!asked) return Ok();
        if (!self->deps_.inputDrained) return FailCode(Code::kNotReady);
        return self->deps_.inputDrained(step, id);
      });
  if (!drained) {
    Error err = retirementError{"service-drain", connection, drained.error()}.AsError();
    lock.lock();
    record->drainErr = err;
    lock.unlock();
    record->drainDone->Fire();
    return Fail(err);
  }
  lock.lock();
  retired_.insert(connection);
  entries_.erase(connection);
  lock.unlock();
  record->drainDone->Fire();
  return Ok();
}

Status serviceWorker::KillAndWait(const Context& ctx) {
  close();
  {
    // The hook is destroyed outside mu_: a hook running close() at that moment takes mu_.
    std::unique_ptr<std::stop_callback<std::function<void()>>> hook;
    {
      std::lock_guard lock(mu_);
      hook = std::move(stop_);
    }
  }
  if (!deps_.reap || !deps_.reap(ctx, deps_.peer_pid, deps_.peer_instance)) return FailCode(Code::kCustody);
  bool started;
  {
    std::lock_guard lock(mu_);
    started = reportStarted_;
  }
  if (started && !done_.Wait(ctx)) return FailCode(Code::kCustody);
  // The reader has ended, so no drain of its own starts any more.
  JoinOwnDrains();
  if (!deps_.ingress->CloseConfirmed(ctx)) return FailCode(Code::kCustody);
  {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  releaseProcess();
  return Ok();
}

void serviceWorker::close() {
  if (dead_.exchange(true)) return;
  if (deps_.ingress) deps_.ingress->Close();
  std::lock_guard lock(mu_);
  for (auto& [id, r] : entries_) Shut(r->conn);
}

void serviceWorker::fatalClose() {
  if (deps_.ingress) deps_.ingress->Fence();
  close();
}

void serviceWorker::releaseProcess() {
  std::lock_guard lock(mu_);
  if (cleaned_) return;
  if (deps_.ingress) deps_.ingress->Close();
  cleaned_ = true;
}

void serviceWorker::CloseWhenDone(const Context& ctx) {
  std::weak_ptr<serviceWorker> weak = weak_from_this();
  auto hook = std::make_unique<std::stop_callback<std::function<void()>>>(ctx.StopToken(), std::function<void()>([weak] {
    if (auto self = weak.lock()) self->close();
  }));
  std::unique_ptr<std::stop_callback<std::function<void()>>> old;
  std::lock_guard lock(mu_);
  old = std::move(stop_);
  stop_ = std::move(hook);
}

void serviceWorker::StartReports() {
  {
    std::lock_guard lock(mu_);
    if (reportStarted_) return;
    reportStarted_ = true;
  }
  reader_ = std::thread([self = shared_from_this()] { self->readReports(); });
}

bool serviceWorker::applyServiceReport(serviceConnection* r, IngressKind kind) {
  if (r == nullptr) return false;
  switch (kind) {
    case IngressKind::kIngressReady:
      if (r->readySeen || r->closeSeen) return false;
      r->readySeen = true;
      r->ready->Fire();
      return true;
    case IngressKind::kIngressAuthenticated:
      if (!r->readySeen || r->authSeen || r->closeSeen) return false;
      r->authSeen = true;
      r->authenticated->Fire();
      return true;
    case IngressKind::kIngressClosed:
      if (r->closeSeen) return false;
      r->closeSeen = true;
      r->closed->Fire();
      if (r->stopSetup) (*r->stopSetup)();
      Shut(r->conn);
      return true;
    default:
      return false;
  }
}

namespace {
std::string_view FailureCheck(IngressKind kind) {
  switch (kind) {
    case IngressKind::kIngressClosed: return "stream-report-close";
    case IngressKind::kIngressAuthenticated: return "stream-report-auth";
    case IngressKind::kIngressReady: return "stream-report-ready";
    default: return "stream-report-decode";
  }
}
}  // namespace

void serviceWorker::readReports() {
  for (;;) {
    auto raw = deps_.ingress->ReadMessage(kMaxIngressMessage);
    if (!raw) {
      if (!dead_) Report("stream-report-read", raw.error());
      break;
    }
    auto message = decodeIngress(raw->View());
    raw->Wipe();
    if (!message) {
      if (!dead_) Report("stream-report-decode", message.error());
      fatalClose();
      break;
    }
    std::unique_lock lock(mu_);
    const IngressKind kind = message->data()->kind;
    const ID16 id = message->data()->connection;
    if (kind == IngressKind::kIngressQuiescent) {
      const bool pending = quiescenceACK_ && quiescenceID_ == id;
      const bool late = !pending && late_quiescence_id_ == id;
      if (pending) {
        quiescenceACK_->Fire();
        quiescenceACK_.reset();
        quiescenceID_ = {};
      } else if (late) {
        late_quiescence_id_.reset();
      }
      lock.unlock();
      message->Close();
      if (!pending && !late) break;
      continue;
    }
    auto it = entries_.find(id);
    serviceConnection* record = it == entries_.end() ? nullptr : it->second.get();
    const bool worker_close = record != nullptr && kind == IngressKind::kIngressClosed && !record->retiring;
    const bool applied = applyServiceReport(record, kind);
    lock.unlock();
    message->Close();
    if (applied && worker_close) StartOwnDrain(id);
    if (!applied) {
      if (!dead_) Report(FailureCheck(kind), Error::New(std::string(kRefused)));
      fatalClose();
      break;
    }
  }
  close();
  done_.Fire();
}

void serviceWorker::StartOwnDrain(const ID16& id) {
  std::vector<OwnDrain> ended;
  {
    std::lock_guard lock(mu_);
    if (drains_closed_) return;
    for (auto it = drains_.begin(); it != drains_.end();) {
      if (it->finished->load()) {
        ended.push_back(std::move(*it));
        it = drains_.erase(it);
      } else {
        ++it;
      }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<serviceWorker> weak = weak_from_this();
    drains_.push_back(OwnDrain{std::thread([weak, id, finished] {
                                 if (auto self = weak.lock()) {
                                   auto [bounded, cancel] =
                                       WithTimeout(Context::Background(*self->deps_.clock), kDrainBound);
                                   if (!self->Drain(bounded, id)) self->close();
                                 }
                                 finished->store(true);
                               }),
                               finished});
  }
  for (auto& d : ended) d.task.join();
}

void serviceWorker::JoinOwnDrains() {
  std::vector<OwnDrain> drains;
  {
    std::lock_guard lock(mu_);
    drains_closed_ = true;
    drains = std::move(drains_);
    drains_.clear();
  }
  for (auto& d : drains) {
    if (d.task.get_id() == std::this_thread::get_id()) {
      // The worker's last holder was this drain: it ends as soon as the worker is gone.
      d.task.detach();
    } else {
      d.task.join();
    }
  }
}

Status serviceWorker::Quiesce(const Context& ctx, const ID16& quiescence) {
  auto ack = std::make_shared<sync::Signal>();
  {
    std::lock_guard lock(mu_);
    if (dead_ || quiescenceACK_) return FailCode(Code::kNotReady);
    quiescenceID_ = quiescence;
    quiescenceACK_ = ack;
  }
  ingressData d;
  d.kind = IngressKind::kQuiesceIngress;
  d.connection = quiescence;
  Status sent = send(ctx, ingressMessage(d));
  Status waited = sent ? wait(ctx, *ack) : sent;
  if (!waited) {
    std::lock_guard lock(mu_);
    if (quiescenceACK_ == ack) {
      quiescenceACK_.reset();
      quiescenceID_ = {};
      if (sent) late_quiescence_id_ = quiescence;
    }
  }
  return waited;
}

}  // namespace kiv::p2p::streamhost
