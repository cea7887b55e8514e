#include "p2p/streamhost/delivery.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <thread>

#include "base/crypto/crypto.h"
#include "base/sync/select.h"
#include "p2p/streamhost/identity.h"

namespace kiv::p2p::streamhost {

namespace sc = streamcredentialv1;

namespace {

tl::unexpected<Error> FailCode(Code c) { return Fail(sc::CodeError(c)); }

bool InRevision(uint64_t v) { return v >= 1 && v <= kMaxStreamRevision; }

bool AllZero(std::span<const std::byte> b) {
  return std::all_of(b.begin(), b.end(), [](std::byte x) { return x == std::byte{0}; });
}

bool SameGeneration(const Setup& s, const Generation& g) {
  return s.BootID == g.BootID && s.WorkerID == g.WorkerID && s.PolicyRevision == g.PolicyRevision &&
         s.DesktopEpoch == g.DesktopEpoch;
}

// A context on the caller's clock that the caller's cancellation does not reach.
std::pair<Context, Canceler> Detached(const Context& ctx, Duration d) {
  return WithTimeout(Context::Background(ctx.clock()), d);
}

struct BringUp {
  std::shared_ptr<DeliveryHost> host;
  std::shared_ptr<StreamAdmission> manager;
  std::function<bool()> current;
  std::function<Status(const Context&, const Step&)> commit;
  std::function<Status(const Context&, uint32_t, uint64_t)> reap;
  std::function<Status(const Context&, const ID16&)> inputDrained;
  LeaseFrame lease;
  std::vector<StageObserver> observers;

  void Observe(std::string_view stage, const std::optional<Error>& err) const {
    if (observers.size() == 1 && observers[0]) observers[0](stage, err);
  }

  Result<Provider> Run(const Context& ctx) const {
    std::string_view stage = "ingress-open";
    Observe(stage, std::nullopt);
    std::optional<Error> observed;  // the ingress client's or the commit's own error
    auto failed = [&](const Error& result) -> tl::unexpected<Error> {
      Observe(stage, observed ? *observed : result);
      return Fail(result);
    };
    if (!host || !manager || !current || !commit || !reap || !inputDrained || lease.Mode != 2 ||
        AllZero(lease.Epoch) || !InRevision(lease.Revision) || !InRevision(lease.Generation) || !current()) {
      return failed(sc::CodeError(Code::kDenied));
    }
    if (host->provider_host.exposure_check) host->provider_host.exposure_check();
    if (!host->ensure_identity || !host->ensure_identity()) return failed(sc::CodeError(Code::kCustody));
    ID16 boot{};
    crypto::RandomFill(boot);
    if (AllZero(boot)) return failed(sc::CodeError(Code::kCustody));
    auto opened = host->open_ingress ? host->open_ingress(ctx, lease, boot) : Fail(Error::New("no ingress client"));
    if (!opened || !opened->channel) {
      if (!opened) observed = opened.error();
      return failed(sc::CodeError(Code::kNotReady));
    }
    Observe("ingress-ready", std::nullopt);

    // The retained server identity's fingerprint names the generation's certificate.
    const auto& who = host->provider_host.principals;
    const std::string dir = host->provider_host.data_root + "/stream-identity/";
    Secret contents[2];
    bool read_ok = true;
    const char* files[] = {"shadow.crt", "shadow.key"};
    for (int i = 0; i < 2 && read_ok; ++i) {
      auto fd = pinGeneration(who, dir + files[i], false, false);
      auto content = fd ? ReadPinned(fd->get()) : Result<Secret>(Fail(fd.error()));
      if (!content) {
        read_ok = false;
      } else {
        contents[i] = std::move(*content);
      }
    }
    Clock& clock = host->provider_host.clock != nullptr ? *host->provider_host.clock : ctx.clock();
    auto fingerprint = read_ok ? retainedIdentity(contents[0].View(), contents[1].View(), clock.Now())
                               : Result<std::string>(Fail(sc::CodeError(Code::kCustody)));
    contents[0].Wipe();
    contents[1].Wipe();

    ServiceWorkerDeps deps;
    deps.manager = manager;
    deps.brokerLease = lease;
    deps.ingress = opened->channel;
    deps.peer_instance = opened->peer_instance;
    deps.peer_pid = opened->peer_pid;
    deps.generation.BootID = boot;
    deps.generation.WorkerID = opened->WorkerID;
    deps.generation.PolicyRevision = opened->PolicyRevision;
    deps.generation.DesktopEpoch = opened->DesktopEpoch;
    if (fingerprint) deps.generation.CertificateSHA256 = *fingerprint;
    deps.current = current;
    deps.reap = reap;
    deps.inputDrained = inputDrained;
    deps.open_admission = host->open_admission;
    deps.exposure_check = host->provider_host.exposure_check;
    deps.report_failure = host->report_failure;
    deps.clock = &clock;
    const Generation generation = deps.generation;
    auto worker = std::make_shared<serviceWorker>(std::move(deps));
    if (!fingerprint) {
      opened->channel->Close();
      worker->releaseProcess();
      return failed(sc::CodeError(Code::kCustody));
    }
    worker->CloseWhenDone(ctx);
    auto authority = std::make_shared<serviceAuthority>(manager, current, commit, host->provider_host.exposure_check);
    auto provider = OpenProvider(ctx, host->provider_host, authority, worker, generation);
    if (!provider) {
      worker->close();
      worker->releaseProcess();
      return failed(provider.error());
    }
    stage = "ingress-commit";
    Observe(stage, std::nullopt);
    Status committed = opened->commit ? opened->commit(ctx) : Fail(Error::New("no commit"));
    bool listeners_ok = false;
    if (committed) {
      auto rows = host->shadow_listeners ? host->shadow_listeners() : Fail(Error::New("no listener table"));
      listeners_ok = rows && rows->size() == 1 && (*rows)[0].address == INADDR_LOOPBACK &&
                     (*rows)[0].pid == opened->peer_pid;
    } else {
      observed = committed.error();
    }
    if (!committed || !listeners_ok) {
      worker->close();
      auto [bounded, cancel] = Detached(ctx, kDrainBound);
      (void)provider->Retire(bounded);
      return failed(sc::CodeError(Code::kNotReady));
    }
    Observe("ingress-committed", std::nullopt);
    worker->StartReports();
    if (auto lost = opened->lost) {
      std::thread([worker, lost] {
        auto& done = const_cast<sync::Signal&>(worker->done());
        (void)sync::Select(Context::Background(), {*lost, done});
        worker->close();
      }).detach();
    }
    return provider;
  }
};

}  // namespace

Status serviceAuthority::WithPublication(const Context& ctx, const Setup&, const Step& step) {
  if (ctx.Done() || !current_ || !current_()) return FailCode(Code::kCustody);
  if (exposure_check_) exposure_check_();
  return commit_(ctx, step);
}

Status serviceAuthority::WithCurrent(const Context& ctx, const Setup& setup, const Step& step) {
  if (!manager_) return FailCode(Code::kCustody);
  return manager_->WithStreamAuthority(ctx, setup, [&]() { return WithPublication(ctx, setup, step); });
}

ServiceDelivery::ServiceDelivery(Context life, Provider first, Create create, Lost lost)
    : life_(std::move(life)), provider_(std::move(first)), create_(std::move(create)), lost_(std::move(lost)) {}

Status ServiceDelivery::lock(const Context& ctx) {
  for (;;) {
    if (mu_.try_lock()) {
      if (!closed_ && !life_.Done() && !ctx.Done()) return Ok();
      mu_.unlock();
      return FailCode(Code::kNotReady);
    }
    if (!ctx.Sleep(kDeliveryPoll)) return FailCode(Code::kNotReady);
  }
}

Result<Setup> ServiceDelivery::Prepare(const Context& ctx, const Setup& setup) {
  if (Status l = lock(ctx); !l) return Fail(l.error());
  std::unique_lock held(mu_, std::adopt_lock);
  if (lost_ && lost_(provider_)) {
    {
      auto [bounded, cancel] = Detached(ctx, kDrainBound);
      if (Status r = provider_.Retire(bounded); !r) return Fail(r.error());
    }
    const MonoTime budget = ctx.clock().Monotonic() + kRecreateBudget;
    for (;;) {
      if (closed_ || life_.Done() || ctx.Done()) return FailCode(Code::kNotReady);
      auto made = create_ ? create_(life_) : Result<Provider>(Fail(sc::CodeError(Code::kNotReady)));
      if (made) {
        provider_ = std::move(*made);
        break;
      }
      if (ctx.clock().Monotonic() >= budget) return Fail(made.error());
      auto child = WithCancel(ctx);
      const Canceler& end_child = child.second;
      std::stop_callback<std::function<void()>> on_life(life_.StopToken(),
                                                        std::function<void()>([&end_child] { end_child(); }));
      if (!child.first.Sleep(kRecreatePause)) return FailCode(Code::kNotReady);
    }
  }
  return provider_.Prepare(ctx, setup);
}

Result<Provider> ServiceDelivery::gate(const Context& ctx, const Setup& setup) {
  if (Status l = lock(ctx); !l) return Fail(l.error());
  Provider p = provider_;
  mu_.unlock();
  if (!SameGeneration(setup, p.generation())) return FailCode(Code::kGenerationChanged);
  return p;
}

Result<std::shared_ptr<reservation>> ServiceDelivery::Reserve(const Context& ctx, const Setup& setup) {
  auto p = gate(ctx, setup);
  if (!p) return Fail(p.error());
  return p->Reserve(ctx, setup);
}

Status ServiceDelivery::Publish(const Context& ctx, const Setup& setup, const std::shared_ptr<reservation>& r,
                                bool ready, const Step& step) {
  auto p = gate(ctx, setup);
  if (!p) return Fail(p.error());
  return p->Publish(ctx, setup, r, ready, step);
}

Result<durable::UniqueFd> ServiceDelivery::TakeSocket(const Context& ctx, const Setup& setup,
                                                      const std::shared_ptr<reservation>& r) {
  auto p = gate(ctx, setup);
  if (!p) return Fail(p.error());
  return p->TakeSocket(ctx, setup, r);
}

Status ServiceDelivery::Retire(const Context& ctx) {
  closed_ = true;
  for (;;) {
    if (mu_.try_lock()) break;
    if (!ctx.Sleep(kDeliveryPoll)) return FailCode(Code::kCustody);
  }
  std::unique_lock held(mu_, std::adopt_lock);
  return provider_.Retire(ctx);
}

Status ServiceDelivery::QuiesceForPresence(const Context& ctx, const ID16& presence) {
  if (AllZero(presence)) return FailCode(Code::kDenied);
  if (Status l = lock(ctx); !l) {
    // Closed or ended: nothing serves the presence any more.
    if (closed_ || life_.Done()) return Ok();
    return Fail(l.error());
  }
  Provider p = provider_;
  mu_.unlock();
  auto worker = std::dynamic_pointer_cast<serviceWorker>(p.worker());
  if (!worker || worker->dead()) return Ok();
  return worker->Quiesce(ctx, presence);
}

Result<std::string> ServiceDelivery::MarshalJSON() const { return FailCode(Code::kCustody); }
Result<Bytes> ServiceDelivery::GobEncode() const { return FailCode(Code::kCustody); }

std::ostream& operator<<(std::ostream& os, const ServiceDelivery&) { return os << "[Stream service delivery]"; }

Result<std::shared_ptr<ServiceDelivery>> OpenServiceDelivery(
    const Context& ctx, std::shared_ptr<DeliveryHost> host, std::shared_ptr<StreamAdmission> manager,
    std::function<bool()> current, std::function<Status(const Context&, const Step&)> commit,
    std::function<Status(const Context&, uint32_t, uint64_t)> reap, std::function<Status(const Context&, const ID16&)> inputDrained,
    const LeaseFrame& lease, std::vector<StageObserver> observers) {
  auto bring_up = std::make_shared<BringUp>(BringUp{std::move(host), std::move(manager), current, std::move(commit),
                                                    std::move(reap), std::move(inputDrained), lease,
                                                    std::move(observers)});
  auto first = bring_up->Run(ctx);
  if (!first) return Fail(first.error());
  Context life = ctx;
  auto lost = [current, life](const Provider& p) {
    auto worker = std::dynamic_pointer_cast<serviceWorker>(p.worker());
    return worker != nullptr && worker->dead() && current && current() && !life.Done();
  };
  return std::make_shared<ServiceDelivery>(ctx, std::move(*first),
                                           [bring_up](const Context& c) { return bring_up->Run(c); }, lost);
}

}  // namespace kiv::p2p::streamhost
