#include "host/linkcmd/run.h"

#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "host/preview/preview.h"
#include "p2p/hostactivation/errors.h"
#include "p2p/hostactivation/observation.h"
#include "p2p/hostactivation/runtime_lease.h"
#include "p2p/hostadapter/activation.h"
#include "p2p/hostid/hostid.h"
#include "p2p/keyfile/keyfile.h"
#include "host/linkcmd/flags.h"
#include "host/linkcmd/requiredsync.h"
#include "host/linkcmd/runstatus.h"
#include "host/linkruntime/runtime.h"
#include "p2p/linkcompose/compose.h"
#include "p2p/linkcompose/off.h"
#include "host/linkpair/accessconsole.h"
#include "host/linkpreview/preview.h"
#include "p2p/quote.h"
#include "p2p/ruri/paired.h"
#include "p2p/targetauthority/targetauthority.h"
#include "p2p/version.h"

namespace kiv::host::linkcmd {
namespace {

// run's flags.
struct RunFlags {
  std::string config;
  bool access_devices = true;
  bool console = false;
  bool legacy_dev = false;
  std::string dev_fault;
  int dev_fault_count = 0;
};

Result<RunFlags> ParseRunFlags(const std::vector<std::string>& words, FILE* err) {
  RunFlags f;
  const std::vector<Flag> flags = {
      {"config", &f.config, nullptr, nullptr},
      {"access-devices", nullptr, &f.access_devices, nullptr},
      {"console", nullptr, &f.console, nullptr},
      {"legacy-dev", nullptr, &f.legacy_dev, nullptr},
      {"dev-fault", &f.dev_fault, nullptr, &f.dev_fault_count},
  };
  if (Status s = ParseFlagSet("run", words, flags, err); !s) return Fail(s.error());
  return f;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

// What run set up and undoes when it ends, in reverse order of its set-up.
struct RunCleanups {
  std::shared_ptr<p2p::hostactivation::RuntimeLease> lease;
  std::function<Status()> stop_control;
  std::function<void()> close_off;
  std::function<void()> close_authority;
  ~RunCleanups() {
    if (close_off) close_off();
    if (close_authority) close_authority();
    if (stop_control) (void)stop_control();
    if (close_off) close_off();  // the runtime's own close, which does nothing the second time
    if (lease) lease->Release();
  }
};

std::function<void()> Once(std::function<void()> f) {
  auto done = std::make_shared<std::once_flag>();
  return [f = std::move(f), done] { std::call_once(*done, f); };
}

}  // namespace

Result<std::string> validateDevFault(std::string_view value, std::string_view environment) {
  if (value.empty()) return std::string();
  std::vector<std::string_view> names;
  std::string_view rest = value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = Trim(rest.substr(0, comma));
    if (!piece.empty()) names.push_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (names.size() != 1) {
    return Fail(Error::New("kiv-link: --dev-fault accepts exactly one fault name, got " + p2p::QuoteText(value)));
  }
  const std::string_view name = names[0];
  if (name != "dtlsCertMismatch" && name != "gen2Replay") {
    return Fail(Error::New("kiv-link: --dev-fault: unknown fault name " + p2p::QuoteText(name) +
                           " (must be one of dtlsCertMismatch|gen2Replay)"));
  }
  if (environment != "dev") {
    return Fail(Error::New("kiv-link: --dev-fault " + p2p::QuoteText(name) + " requires --environment=dev (refused in production)"));
  }
  return std::string(name);
}

Result<RunBaseline> resolveRunServingBaselineEnvironment(p2p::linkconfig::ServingBaseline request,
                                                         std::string_view host_id, bool prepared,
                                                         p2p::hostactivation::Store* observer,
                                                         const std::optional<Error>& observer_err,
                                                         std::string_view environment) {
  const auto req = static_cast<p2p::ruri::ServingBaselineRequest>(request);
  RunBaseline out;
  if (!prepared) {
    Result<p2p::ruri::ServingBaseline> b = p2p::ruri::ResolveServingBaseline(req, host_id, 1, p2p::hostactivation::kObservedNever, false);
    if (!b) return Fail(b.error());
    out.baseline = *b;
    return out;
  }
  const p2p::ruri::ServingActivationObservation evidence =
      observer && !observer_err ? observer->Observe() : p2p::hostactivation::kObservedUnreadable;
  const bool dev = environment == "dev";
  Result<p2p::ruri::ServingBaseline> b = p2p::ruri::ResolveServingBaseline(req, host_id, 2, evidence, dev);
  if (!b) return Fail(b.error());
  out.baseline = *b;
  if (*b == p2p::ruri::ServingBaseline::kV3) {
    Result<p2p::ruri::ServingV3Admission> admission = p2p::ruri::ResolveServingV3Admission(req, host_id, 2, evidence, dev);
    if (!admission) return Fail(admission.error());
    out.admission = std::move(*admission);
  }
  return out;
}

std::string safeServingBaselineRefusalLog(const Error& err) {
  const p2p::ruri::ServingBaselineRefusal* refusal = As<p2p::ruri::ServingBaselineRefusal>(err);
  if (!refusal) return "kiv-link: servingBaseline=refused code=baseline-error reason=unclassified";
  struct Row {
    std::string_view code, printed, reason;
  };
  static constexpr Row kRows[] = {
      {"v3-activation-unavailable", "v3-activation-unavailable", "v3 activation is unavailable in this release"},
      {"v3-composition-incomplete", "v3-composition-incomplete", "v3 serving composition is incomplete"},
      {"activation-evidence-invalid", "activation-state-unavailable", "activation state is unavailable"},
      {"baseline-downgrade-forbidden", "downgrade-forbidden", "activation evidence forbids legacy serving"},
      {"v3-activation-transaction-required", "v3-activation-transaction-required",
       "v3 activation transaction is incomplete"},
  };
  std::string_view printed = "invalid-baseline", reason = "invalid serving baseline";
  for (const Row& row : kRows) {
    if (refusal->Code == row.code) {
      printed = row.printed;
      reason = row.reason;
    }
  }
  return "kiv-link: servingBaseline=refused code=" + std::string(printed) + " reason=" + std::string(reason);
}

std::function<void(std::string_view, std::string_view)> RunPreviewObservationHook(std::string host_id) {
  return [host_id = std::move(host_id)](std::string_view kind, std::string_view detail) {
    host::preview::Record record;
    if (kind == "cohort-denied") {
      record.Type = "error";
      record.Error = "cohort-denied";
    } else {
      // The serving loop also reports kinds the host manager has no record for (a Stream
      // session's stages); those stay inside the process.
      if (!host::preview::KnownRecordType(kind) || kind == "error") return;
      record.Type = std::string(kind);
      record.HostId = host_id;
      if (detail != "failed") record.Route = std::string(detail);
    }
    (void)linkpreview::publishPreview(record);
  };
}

std::string BridgeCounters::Record(const p2p::ruri::BridgeDiagnostic& d) {
  Totals t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    t_.closed += 1;
    if (d.Close.FirstSide == "ruri-peer") {
      t_.ruriFirst += 1;
    } else if (d.Close.FirstSide == "local-socket") {
      t_.localFirst += 1;
    }
    t_.eofs += d.Close.EOFs;
    t_.timeouts += d.Close.Timeouts;
    t_.errors += d.Close.Errors;
    t = t_;
  }
  std::string line = p2p::ruri::MarshalJSON(d);
  if (!line.empty() && line.back() == '}') line.pop_back();
  const bool empty = line.size() <= 1;
  line += std::string(empty ? "" : ",") + "\"counters\":{\"closed\":" + std::to_string(t.closed) +
          ",\"localFirst\":" + std::to_string(t.localFirst) + ",\"ruriFirst\":" + std::to_string(t.ruriFirst) +
          ",\"eofs\":" + std::to_string(t.eofs) + ",\"timeouts\":" + std::to_string(t.timeouts) +
          ",\"errors\":" + std::to_string(t.errors) + "}}";
  return line;
}

BridgeCounters::Totals BridgeCounters::totals() const {
  std::lock_guard<std::mutex> lock(mu_);
  return t_;
}

RunServices StandardRunServices() {
  RunServices s;
  s.prepare_state_dir = [](const std::string& dir) -> Result<PreparedStateDir> {
    Result<std::shared_ptr<p2p::hostactivation::windowsFileBackend>> backend = p2p::hostactivation::PrepareStateDir(dir);
    if (!backend) return Fail(backend.error());
    return PreparedStateDir{*backend, true};
  };
  // The OFF decision of this run, kept for its bootstrap.
  auto off = std::make_shared<std::optional<p2p::linkcompose::OffDependencies>>();
  s.off_available = [off](const std::string& host_id, const p2p::linkconfig::resolvedConfig& config) -> Result<bool> {
    Result<p2p::linkcompose::OffDependencies> decided = p2p::linkcompose::composeOffDependencies(host_id, config);
    if (!decided) return Fail(decided.error());
    *off = std::move(*decided);
    return (*off)->Configured;
  };
  s.off_bootstrap = [off](const Context& ctx, const Secret& key, const std::shared_ptr<p2p::hostactivation::Store>& store,
                          const p2p::linkconfig::resolvedConfig& config,
                          const std::shared_ptr<p2p::ruri::MutableEnabledTargetProvider>& targets) -> Result<OffRuntime> {
    if (!*off || !(*off)->Configured) return Fail(p2p::linkcompose::ErrV3Refusal());
    p2p::linkcompose::OffBootstrapResult booted = p2p::linkcompose::bootstrapOff(
        ctx, key, store, config, **off, targets, std::make_shared<p2p::linkcompose::consoleCodeDisplay>(config.Console));
    if (!booted.Err) return Fail(booted.Err.error());
    std::shared_ptr<p2p::hostadapter::OffRuntime> runtime(std::move(booted.Runtime));
    OffRuntime r;
    r.deps = std::move(booted.Deps);
    r.close = [runtime] { runtime->Close(); };
    return r;
  };
  s.start_required_control = [](const Context& ctx,
                                const p2p::hostadapter::SupervisorConfig& c) -> Result<std::function<Status()>> {
    Result<std::unique_ptr<requiredControlRuntime>> runtime = startRequiredControlSession(ctx, c);
    if (!runtime) return Fail(runtime.error());
    std::shared_ptr<requiredControlRuntime> held(std::move(*runtime));
    return std::function<Status()>([held] { return held->Stop(); });
  };
  s.start_target_authority = [](const std::string& dir, const std::shared_ptr<p2p::ruri::MutableEnabledTargetProvider>& t)
      -> Result<std::function<void()>> {
    Result<std::unique_ptr<p2p::targetauthority::targetAuthorityServer>> server =
        p2p::targetauthority::startTargetAuthorityServer(Context::Background(), dir, t);
    if (!server) return Fail(server.error());
    std::shared_ptr<p2p::targetauthority::targetAuthorityServer> held(std::move(*server));
    return std::function<void()>([held] { (void)held->Close(); });
  };
  s.recover = [](const Context& ctx, const p2p::hostadapter::SupervisorConfig& c) {
    return p2p::hostadapter::Recover(ctx, c).second;
  };
  s.configure_access_devices = [](const Context& ctx, p2p::ruri::HostConfig& c, bool wanted, bool console) -> Status {
    if (Status s = linkpair::configureAccessDeviceConsole(ctx, c, wanted, console); !s) return s;
    // An enrolled device's remote management (its listing and self-revocation) reaches the
    // manager only with this set.
    c.AccessDeviceManagement = c.AccessDevices != nullptr;
    return Ok();
  };
  s.run_host = [](const Context& ctx, p2p::ruri::HostConfig c) { return p2p::ruri::RunHost(ctx, std::move(c)); };
  return s;
}

Status cmdRunWithServices(const Context& ctx, const std::vector<std::string>& words, const RunServices& services) {
  FILE* err = services.err ? services.err : stderr;
  // 1-2.
  Result<RunFlags> flags = ParseRunFlags(words, err);
  if (!flags) return Fail(flags.error());
  if (flags->config.empty()) return Fail(Error::New("--config is required"));
  if (flags->dev_fault_count > 1) {
    return Fail(Error::New("kiv-link: --dev-fault may be given at most once (got " +
                           std::to_string(flags->dev_fault_count) + " occurrences)"));
  }
  // 3-4.
  Result<p2p::linkconfig::resolvedConfig> loaded = p2p::linkconfig::loadConfig(flags->config, flags->legacy_dev);
  if (!loaded) return Fail(loaded.error());
  p2p::linkconfig::resolvedConfig& config = *loaded;
  Result<std::string> fault = validateDevFault(flags->dev_fault, config.Environment);
  if (!fault) return Fail(fault.error());
  // 5.
  if (!services.prepare_state_dir) return Fail(p2p::hostactivation::ErrActivationStateConflict());
  Result<PreparedStateDir> prepared = services.prepare_state_dir(config.StateDir);
  if (!prepared) return Fail(prepared.error());
  // 6. Everything set up from here on is undone when the command ends.
  RunCleanups cleanups;
  Result<std::shared_ptr<p2p::hostactivation::RuntimeLease>> lease =
      p2p::linkcompose::acquireCommandRuntimeLock(prepared->backend, config.StateDir);
  if (!lease) return Fail(lease.error());
  cleanups.lease = *lease;
  // 7.
  Result<Secret> key = p2p::keyfile::LoadOrCreate(config.StateDir + "/host.key");
  if (!key) return Fail(Error::Wrap("load/create host key: ", key.error()));
  const ByteView pub = key->View().subspan(32, 32);
  const std::string host_id = p2p::hostid::deriveHostID(pub);
  // 8.
  std::shared_ptr<p2p::hostactivation::Store> store;
  std::optional<Error> store_err;
  if (prepared->prepared) {
    Result<std::shared_ptr<p2p::hostactivation::Store>> opened = p2p::linkcompose::openActivationStore(prepared->backend, *key);
    if (opened) {
      store = *opened;
    } else {
      store_err = opened.error();
    }
  }
  // 9.
  config.Console = flags->console;
  // 10. The repair gate, before any network use.
  if (store) {
    if (Result<p2p::hostactivation::LocalSnapshot> snap = store->Snapshot(); snap) {
      const bool quarantined = snap->Server && snap->Server->HighWater.Status == "quarantined";
      if (snap->Repair || quarantined) return Fail(p2p::hostactivation::ErrActivationRepairPending());
    }
  }
  // 11.
  std::shared_ptr<p2p::ruri::MutableEnabledTargetProvider> targets;
  {
    Result<std::shared_ptr<p2p::ruri::MutableEnabledTargetProvider>> made = p2p::linkcompose::EnabledTargetProvider(config);
    if (!made) return Fail(made.error());
    targets = std::move(*made);
  }
  std::optional<p2p::linkcompose::v3Dependencies> v3;
  if (prepared->prepared && store && config.Environment == "dev" && config.Baseline == p2p::linkconfig::ServingBaseline::kV3 &&
      store->Observe() != p2p::hostactivation::kObservedNever) {
    Result<bool> off = services.off_available ? services.off_available(host_id, config) : Result<bool>(false);
    if (!off) return Fail(off.error());
    if (*off) {
      if (!services.off_bootstrap) return Fail(p2p::linkcompose::ErrV3Refusal());
      Result<OffRuntime> runtime = services.off_bootstrap(ctx, *key, store, config, targets);
      if (!runtime) return Fail(runtime.error());
      if (runtime->close) cleanups.close_off = Once(runtime->close);
      v3 = std::move(runtime->deps);
    } else {
      Result<p2p::hostadapter::SupervisorConfig> settings =
          p2p::linkcompose::composeActivationConfig(*key, store, nullptr, 0, config);
      if (!settings) return Fail(settings.error());
      if (!services.start_required_control) return Fail(p2p::linkcompose::ErrV3Refusal());
      Result<std::function<Status()>> control = services.start_required_control(ctx, *settings);
      if (!control) return Fail(control.error());
      cleanups.stop_control = *control;
      if (services.recover) {
        if (Status recovered = services.recover(ctx, *settings); !recovered) return recovered;
      }
      Result<p2p::linkcompose::v3Dependencies> deps = p2p::linkcompose::composeV3WithConfig(
          std::make_shared<p2p::linkcompose::consoleCodeDisplay>(flags->console, err), config, *settings, targets);
      if (!deps) return Fail(deps.error());
      v3 = std::move(*deps);
    }
    if (v3 && v3->Close) {
      std::function<void()> close_v3 = Once(v3->Close);
      std::function<void()> close_off = cleanups.close_off;
      cleanups.close_off = Once([close_v3, close_off] {
        close_v3();
        if (close_off) close_off();
      });
    }
  }
  // 12.
  Result<RunBaseline> baseline = resolveRunServingBaselineEnvironment(
      config.Baseline, host_id, prepared->prepared, store.get(), store_err, config.Environment);
  if (!baseline) {
    std::fprintf(err, "%s\n", safeServingBaselineRefusalLog(baseline.error()).c_str());
    std::fflush(err);
    return Fail(baseline.error());
  }
  // 13.
  const std::string paired_path = config.StateDir + "/paired.json";
  Result<p2p::ruri::PairedStore> paired = p2p::ruri::LoadPairedStore(paired_path);
  if (!paired) return Fail(Error::Wrap("load paired store " + paired_path + ": ", paired.error()));
  // 14.
  if (services.start_target_authority) {
    Result<std::function<void()>> authority = services.start_target_authority(config.StateDir, targets);
    if (!authority) return Fail(Error::Wrap("start target authority: ", authority.error()));
    cleanups.close_authority = *authority;
  }
  // 15.
  const std::string baseline_text(p2p::ruri::String(baseline->baseline));
  const std::string version = "kiv-link-" + std::string(p2p::Version());
  if (linkpreview::CurrentPublisher()) {
    host::preview::Record record;
    record.Type = "registration-lost";
    record.HostId = host_id;
    (void)linkpreview::publishPreview(record);
  } else if (flags->console) {
    std::fprintf(err, "kiv-link: hostId=%s version=%s mode=console environment=%s servingBaseline=%s legacyDev=%s devFault=%s\n",
                 host_id.c_str(), version.c_str(), config.Environment.c_str(), baseline_text.c_str(),
                 config.LegacyDevMode ? "true" : "false", p2p::QuoteText(*fault).c_str());
  } else {
    std::fprintf(err,
                 "kiv-link: hostId=%s version=%s mode=service environment=%s servingBaseline=%s (rotating log file "
                 "not yet implemented \u2014 logging to stderr; use --console for the device proof)\n",
                 host_id.c_str(), version.c_str(), config.Environment.c_str(), baseline_text.c_str());
  }
  std::fflush(err);
  // 16.
  Result<p2p::ruri::HostConfig> composed =
      p2p::linkcompose::composeHostConfigWithV3(*key, std::move(*paired), paired_path, config, baseline->baseline,
                                           baseline->admission, *fault, v3 ? &*v3 : nullptr, targets);
  if (!composed) return Fail(composed.error());
  p2p::ruri::HostConfig host = std::move(*composed);
  // 17.
  if (linkpreview::CurrentPublisher()) host.PreviewObservation = RunPreviewObservationHook(host_id);
  // 18.
  auto counters = std::make_shared<BridgeCounters>();
  host.BridgeDiagnostics = [counters, err](const p2p::ruri::BridgeDiagnostic& d) {
    const std::string line = counters->Record(d) + "\n";
    std::fputs(line.c_str(), err);
    std::fflush(err);
  };
  // The run's status record, rewritten at each change of what it reports: registration and live
  // connections from the serving loop's observations, the paired devices as the store holds them
  // at each write (and at each step of an enrolment), counted again only when the store has
  // changed, the wait for a first device around its setup.
  auto status = std::make_shared<RunStatusWriter>(
      config.StateDir, host_id,
      PairedCountKeeper(config.StateDir + "/paired.json",
                        [priv = host.HostPriv, dir = config.StateDir]() -> Result<uint64_t> {
                          return linkruntime::PairedDeviceCount(dir, [priv](const std::string&) -> Result<Secret> {
                            if (!priv) return Fail(Error::New("no host key"));
                            return priv->Clone();
                          });
                        }),
      [err](const Error& e) {
        if (linkpreview::CurrentPublisher()) return;
        std::fprintf(err, "kiv-link: status record: %s\n", e.Text().c_str());
        std::fflush(err);
      });
  host.PreviewObservation = [status, published = std::move(host.PreviewObservation)](std::string_view kind,
                                                                                     std::string_view detail) {
    status->Observe(kind);
    if (published) published(kind, detail);
  };
  host.ObserveEnrollmentStage = [status, observed = std::move(host.ObserveEnrollmentStage)](std::string_view stage) {
    if (observed) observed(stage);
    status->Write();
  };
  // 19.
  if (services.configure_access_devices) {
    if (Status s = services.configure_access_devices(ctx, host, flags->access_devices, flags->console); !s) return s;
  }
  if (host.AccessDeviceSetup) {
    host.AccessDeviceSetup = [status, setup = std::move(host.AccessDeviceSetup)](
                                 const Context& run, p2p::ruri::ServingAccessDevices& devices) -> Status {
      status->Write();
      status->SetWaitingForPairing(status->Current().paired_devices == 0);
      Status s = setup(run, devices);
      status->SetWaitingForPairing(false);
      return s;
    };
  }
  status->Write();
  // 20.
  if (!services.run_host) return Fail(Error::New("kiv-link: no serving loop"));
  return services.run_host(ctx, std::move(host));
}

Status cmdRunWithOffComposer(const Context& ctx, const std::vector<std::string>& words) {
  return cmdRunWithServices(ctx, words, StandardRunServices());
}

}  // namespace kiv::host::linkcmd
