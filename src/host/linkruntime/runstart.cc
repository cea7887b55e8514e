#include "host/linkruntime/runstart.h"

#include <utility>

#include "base/secret/secret.h"
#include "host/authority/phase.h"
#include "host/custody/custody.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/strictjson.h"
#include "host/streamtarget/secretpolicy.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/keyfile/keyfile.h"
#include "p2p/linkcompose/compose.h"
#include "p2p/linkconfig/linkconfig.h"
#include "host/linkruntime/brokerloop.h"
#include "host/linkruntime/custody.h"
#include "host/linkruntime/localadmission.h"
#include "host/linkruntime/pairruntime.h"
#include "host/linkruntime/profile.h"
#include "host/linkruntime/runtime.h"
#include "host/linkruntime/streamsetup.h"
#include "p2p/ruri/hostaccessdevices.h"
#include "p2p/ruri/paired.h"
#include "p2p/version.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
namespace {

Error Refused() { return hm::ErrAuthorityRefused(); }

std::string_view RunTarget(hm::Mode mode) {
  switch (mode) {
    case hm::kModeNativeRDP: return "rdp";
    case hm::kModeStream: return "stream";
    default: return "vnc";
  }
}

std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The gate as a lent pair runtime judges it.
class GateTargets final : public PairTargets {
 public:
  explicit GateTargets(std::shared_ptr<serviceTargets> gate) : gate_(std::move(gate)) {}
  bool valid() const override { return gate_->valid(); }
  std::shared_ptr<p2p::ruri::EnabledTargetSnapshotProvider> provider() const override { return gate_; }

 private:
  std::shared_ptr<serviceTargets> gate_;
};

// What a start acquired, released on every way out unless handed to the serving task.
struct Acquired {
  std::vector<platform::PinnedHandle> pins;
  std::shared_ptr<servingPairRuntime> pair;
  // The run's context and its cancel, shared with the run record once the run starts.
  std::optional<Context> run_ctx;
  std::shared_ptr<Canceler> cancel;
  bool handed_over = false;
  ~Acquired() {
    if (handed_over) return;
    if (pair) pair->cancel();
    if (cancel) (*cancel)();
    if (pair) pair->close();
  }
};

}  // namespace

RunStarter::~RunStarter() {
  rt_.run.fence();
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.join();
}

void RunStarter::ReapLocked() {
  std::erase_if(tasks_, [](Task& t) {
    if (!t.ended->load()) return false;
    t.thread.join();  // it has only its return left
    return true;
  });
}

size_t RunStarter::Tasks() {
  std::lock_guard<std::mutex> lock(tasks_mu_);
  ReapLocked();
  return tasks_.size();
}

std::function<Status(const hm::Frame&)> RunStart(std::shared_ptr<RunStarter> starter) {
  return [starter](const hm::Frame& lease) { return starter->start(lease); };
}

void RunStarter::ObservePreview(std::string_view kind, std::string_view detail) {
  if (kind == "registered") {
    rt_.registered.store(true);
    if (parts_.progress) parts_.progress("ready", "none", std::nullopt);
  } else if (kind == "stream-stage") {
    if (StreamLeaseStage(detail)) WriteStreamStage(rt_, parts_.write_info_event, detail);
  } else if (kind == "cohort-denied" || kind == "registration-lost") {
    rt_.registered.store(false);
    if (parts_.progress) parts_.progress("registering", "signal-registration", std::nullopt);
  }
}

Status RunStarter::start(const hm::Frame& lease) {
  // 1.
  if (rt_.pairCommitRefused.load()) return Fail(hm::IPCError("runtime-pair-commit", Refused()));
  // 2. A pairing that works on the state folder holds pairMu.
  std::unique_lock<std::mutex> pair_lock(rt_.pairMu, std::defer_lock);
  if (rt_.waitingPair.load() && !pair_lock.try_lock()) return Fail(ErrWaitingForPairing());
  // 3.
  std::string label = "runtime-start-mode";
  Status composed = Compose(lease, label);
  if (composed) return composed;
  if (Is(composed.error(), ErrWaitingForPairing())) return composed;
  return Fail(hm::IPCError(label, composed.error()));
}

Status RunStarter::Compose(const hm::Frame& lease, std::string& label) {
  Clock& clock = *rt_.clock;
  const hm::Mode mode = lease.Mode;
  // 4.
  if (parts_.progress) parts_.progress("registering", "runtime-start", std::nullopt);
  // 5.
  if (mode == hm::kModeNativeRDP) {
    label = "runtime-start-rdp-ready";
    if (Status ready = parts_.rdp_ready ? parts_.rdp_ready() : Status(Fail(Refused())); !ready) return ready;
  } else if (mode != hm::kModeStream && mode != hm::kModeLocalVNC) {
    return Fail(Refused());
  }
  if (!rt_.custody_env || rt_.package_dir.empty() || rt_.stateDir.empty()) return Fail(Refused());
  const host::custody::Environment& env = *rt_.custody_env;
  Acquired held;

  // 6-8.
  label = "runtime-start-profile-pin";
  const std::string profile_path = rt_.package_dir + "/" + std::string(ProfileFile(mode));
  Result<platform::PinnedHandle> profile_pin = host::custody::Pin(env, profile_path, false, true, "");
  if (!profile_pin) return Fail(profile_pin.error());
  label = "runtime-start-profile-read";
  Result<Bytes> bytes = ReadPinned(profile_pin->fd(), kProfileLimit + 1, profile_path);
  held.pins.push_back(std::move(*profile_pin));
  if (!bytes) return Fail(bytes.error());
  label = "runtime-start-profile-json";
  p2p::linkconfig::fileConfig profile;
  if (!hm::StrictJSON(*bytes, profile, kProfileLimit)) return Fail(Refused());
  // 9.
  label = "runtime-start-profile-scope";
  if (!selectServiceTarget(profile, mode)) return Fail(Refused());
  // 10-11.
  profile.StateDir = rt_.stateDir;
  const std::string encoded = EncodeMachinePairConfig(profile);
  label = "runtime-start-config";
  Result<p2p::linkconfig::resolvedConfig> resolved = p2p::linkconfig::loadConfigData(encoded, "machine-native-rdp", false);
  if (!resolved) return Fail(resolved.error());
  // 12.
  label = "runtime-start-baseline";
  if (resolved->Environment != "dev" || resolved->Baseline != p2p::linkconfig::ServingBaseline::kLegacyM1C) {
    return Fail(Refused());
  }
  // 13.
  label = "runtime-start-service-sid";
  Result<std::string> sid = parts_.service_sid ? parts_.service_sid() : Result<std::string>(Fail(Refused()));
  if (!sid) return Fail(sid.error());
  // 14-15.
  label = "runtime-start-root-pin";
  Result<platform::PinnedHandle> root_pin = host::custody::Pin(env, Parent(rt_.stateDir), true, true, "");
  if (!root_pin) return Fail(root_pin.error());
  held.pins.push_back(std::move(*root_pin));
  label = "runtime-start-state-pin";
  Result<platform::PinnedHandle> state_pin = host::custody::Pin(env, rt_.stateDir, true, false, *sid);
  if (!state_pin) return Fail(state_pin.error());
  held.pins.push_back(std::move(*state_pin));
  // 16.
  label = "runtime-start-state-custody";
  if (Status s = p2p::keyfile::verifyProtectedPath(rt_.stateDir, true); !s) return s;
  // 17.
  label = "runtime-start-state-prepare";
  Result<std::shared_ptr<p2p::hostactivation::windowsFileBackend>> backend =
      p2p::hostactivation::PrepareStateDir(rt_.stateDir, clock);
  if (!backend) return Fail(backend.error());
  // 18.
  label = "runtime-start-state-lock";
  Result<std::unique_ptr<servingPairRuntime>> pair = acquireServingPairRuntime(*backend, rt_.stateDir);
  if (!pair) return Fail(pair.error());
  held.pair = std::shared_ptr<servingPairRuntime>(std::move(*pair));
  // 19.
  label = "runtime-start-host-key";
  if (Status custody = validateMachinePairCustodyWithProtection(
          rt_.stateDir, [](const std::string& p) { return p2p::keyfile::verifyProtectedPath(p, true); },
          [](const std::string& p) { return p2p::keyfile::verifyProtectedPath(p, false); });
      !custody) {
    held.pair->close();
    rt_.pairCommitRefused.store(true);
    return custody;
  }
  Result<Secret> key = p2p::keyfile::LoadOrCreate(rt_.stateDir + "/host.key");
  if (!key) return Fail(key.error());
  // 20.
  label = "runtime-start-pair-load";
  const std::string paired_path = rt_.stateDir + "/paired.json";
  Result<p2p::ruri::PairedStore> store = p2p::ruri::LoadPairedStore(paired_path);
  if (!store) return Fail(store.error());
  const ByteView pub = key->View().subspan(32, 32);
  Result<uint64_t> count = machinePairState(pub, *store);
  rt_.pairCount.store(count ? *count : 0);
  if (!count) {
    if (Is(count.error(), ErrMachineWaitingForPairing())) return Fail(ErrWaitingForPairing());
    return Fail(count.error());
  }
  rt_.waitingPair.store(false);

  // 21.
  label = "runtime-start-compose";
  Result<p2p::ruri::HostConfig> composed_cfg = p2p::linkcompose::composeHostConfigWithV3(
      *key, std::move(*store), paired_path, *resolved, p2p::ruri::ServingBaseline::kLegacyM1C);
  if (!composed_cfg) return Fail(composed_cfg.error());
  p2p::ruri::HostConfig cfg = std::move(*composed_cfg);
  auto gate = std::make_shared<serviceTargets>(cfg.EnabledTargets, clock);
  cfg.EnabledTargets = gate;
  PhaseObserver phases = [progress = parts_.progress](host::authority::Phase phase, host::authority::Awaited awaited,
                                                      const std::optional<Error>& err) {
    if (progress) progress(host::authority::PhaseText(phase), host::authority::AwaitedText(awaited), err);
  };
  ComposeStreamEvents(cfg, mode, parts_.emit_stream_event, phases);
  cfg.LocalForwarding = [gate](const Context& ctx) { return gate->waitForwarding(ctx); };
  {
    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    held.run_ctx = ctx;
    held.cancel = std::make_shared<Canceler>(std::move(cancel));
  }
  const Context run_ctx = *held.run_ctx;

  auto binding = std::make_shared<AdmissionBinding>();
  binding->lease = lease;
  binding->target = std::string(RunTarget(mode));
  binding->gate = gate;
  binding->rt = &rt_;
  binding->clock = &clock;
  binding->preview = [this](std::string_view kind, std::string_view detail) { ObservePreview(kind, detail); };
  binding->record = [rt = &rt_, generation = lease.Generation](uint32_t kind, const StreamNoticeScope& scope) {
    queueNotice(*rt, [rt, kind, generation, scope]() -> Status {
      std::shared_ptr<History> history = rt->notices.load();
      if (!history) return Ok();
      return history->RecordStream(kind, generation, scope);
    });
  };
  binding->open_admission = parts_.open_admission;
  cfg.LocalAdmission = LocalAdmissionHook(binding);

  p2p::pairing::HostInfo info = p2p::linkcompose::runtimeHostMetadata("windows", parts_.host_name);
  info.ConnectorVersion = "kiv-link-" + std::string(p2p::Version());
  info.Targets = gate->Snapshot().EffectiveTargets();
  if (Status s = p2p::ruri::ConfigureHostAccessDevices(cfg, info, clock); !s) return s;

  auto stream_parts = std::make_shared<StreamServingParts>();
  stream_parts->package = parts_.stream_package;
  stream_parts->gate = gate;
  stream_parts->lease = lease;
  stream_parts->open_admission = parts_.open_admission;
  std::function<Status(const Context&)> secret_policy = parts_.secret_policy;
  if (!secret_policy) secret_policy = [](const Context&) { return host::streamtarget::CheckServiceSecretPolicy(); };
  ComposeStreamHooks(cfg, mode, stream_parts, secret_policy);
  cfg.StreamControl = StreamControlHook(binding);
  cfg.PreviewObservation = [this](std::string_view kind, std::string_view detail) { ObservePreview(kind, detail); };

  std::vector<std::shared_ptr<p2p::ruri::AccessDeviceManager>> managers;
  if (cfg.AccessDevices && cfg.AccessDevices->manager()) {
    managers.emplace_back(cfg.AccessDevices, cfg.AccessDevices->manager());
  }
  if (Status s = held.pair->bind(pub, std::make_shared<GateTargets>(gate), std::move(managers)); !s) return s;

  // 22.
  auto done = std::make_shared<RunDone>();
  // The run's cancel ends the pair runtime's context first, so a borrower (a device revocation,
  // a pairing) sees its context end at once rather than when the serving loop has returned; it
  // does not wait for them, so no borrower can hold up a fence.
  rt_.run.start(
      gate,
      [pair = std::weak_ptr<servingPairRuntime>(held.pair), cancel = held.cancel]() {
        if (std::shared_ptr<servingPairRuntime> p = pair.lock()) p->cancel();
        (*cancel)();
      },
      done, lease.Generation);
  rt_.run.SetPairRuntime(held.pair);

  // 23. The task owns the configuration (and with it the host key) and the pair runtime now.
  held.handed_over = true;
  std::shared_ptr<servingPairRuntime> pair_runtime = held.pair;
  std::lock_guard<std::mutex> lock(tasks_mu_);
  // Each run has a task of its own; those of the runs before, ended, are joined here so that a
  // service granted the lease again and again does not keep a thread for every run.
  ReapLocked();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread task([this, run_ctx, cfg = std::move(cfg), pair_runtime, done, ended, cancel = held.cancel]() mutable {
    const auto startup_observation = cfg.StartupObservation;
    Status result = parts_.run_host ? parts_.run_host(run_ctx, std::move(cfg)) : Status(Fail(Refused()));
    cfg = p2p::ruri::HostConfig();  // wipes this task's copy of the host key
    pair_runtime->close();
    if (!result && !run_ctx.Err()) {
      if (startup_observation) startup_observation("runtime-end", result.error());
      if (parts_.progress) parts_.progress("registering", "signal-registration", result.error());
    }
    // Cleared before the result is sent: once the run has drained, the next run's registration
    // must not be undone by this one's way out.
    rt_.registered.store(false);
    done->Send(result);
    ended->store(true);
  });
  tasks_.push_back(Task{std::move(task), std::move(ended)});
  return Ok();
}

}  // namespace kiv::host::linkruntime
