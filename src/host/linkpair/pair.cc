#include "host/linkpair/pair.h"

#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>

#include "base/timefmt/timefmt.h"
#include "host/preview/preview.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/hostactivation/runtime_lease.h"
#include "p2p/keyfile/keyfile.h"
#include "p2p/linkcompose/compose.h"
#include "host/linkpair/drive.h"
#include "host/linkpair/machine.h"
#include "host/linkpair/qrpng.h"
#include "host/linkruntime/pairruntime.h"
#include "host/linkpipes/pairdiagnostics.h"
#include "p2p/outbound/policy.h"
#include "p2p/pairing/window.h"
#include "p2p/quote.h"
#include "host/linkpreview/preview.h"
#include "p2p/registry/ledger.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/paired.h"
#include "p2p/sigwire/wire.h"
#include "p2p/targetauthority/targetauthority.h"
#include "p2p/version.h"

namespace kiv::host::linkpair {

const Error& ErrMachineSharingRefused() {
  static const Error e = Error::New("machine sharing authority refused");
  return e;
}
const Error& ErrPreviewOutputRefused() {
  static const Error e = Error::New("preview output refused");
  return e;
}
const Error& ErrNoDesktopService() {
  static const Error e = Error::New("No supported desktop service");
  return e;
}

namespace {

// The pair flag set, after the command line's usual rules: "-name value" or "--name value" for
// a text flag, "-name" or "-name=false" for a boolean one; the first word that is no flag ends
// the flags, as does "--". A help request fails like any other parse failure.
struct PairFlags {
  bool access_devices = true;
  std::string config, qr_png, label, approval_policy, output_code;
  bool console = false;
};

Result<PairFlags> ParsePairFlags(const std::vector<std::string>& words) {
  PairFlags f;
  const std::pair<std::string_view, std::string*> texts[] = {{"config", &f.config},
                                                            {"qr-png", &f.qr_png},
                                                            {"label", &f.label},
                                                            {"approval-policy", &f.approval_policy},
                                                            {"output-code", &f.output_code}};
  const std::pair<std::string_view, bool*> bools[] = {{"access-devices", &f.access_devices}, {"console", &f.console}};
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--" || w.size() < 2 || w[0] != '-') break;
    w.remove_prefix(w[1] == '-' ? 2 : 1);
    std::string_view name = w;
    std::optional<std::string> value;
    if (const std::size_t eq = w.find('='); eq != std::string_view::npos) {
      name = w.substr(0, eq);
      value = std::string(w.substr(eq + 1));
    }
    if (name == "h" || name == "help") return Fail(Error::New("flag: help requested"));
    bool known = false;
    for (const auto& b : bools) {
      if (b.first != name) continue;
      known = true;
      if (!value || *value == "true" || *value == "1" || *value == "t" || *value == "T" || *value == "TRUE" ||
          *value == "True") {
        *b.second = true;
      } else if (*value == "false" || *value == "0" || *value == "f" || *value == "F" || *value == "FALSE" ||
                 *value == "False") {
        *b.second = false;
      } else {
        return Fail(Error::New("invalid boolean value \"" + *value + "\" for -" + std::string(name) +
                               ": parse error"));
      }
    }
    for (const auto& t : texts) {
      if (t.first != name) continue;
      known = true;
      if (!value) {
        if (i + 1 >= words.size()) return Fail(Error::New("flag needs an argument: -" + std::string(name)));
        value = words[++i];
      }
      *t.second = *value;
    }
    if (!known) return Fail(Error::New("flag provided but not defined: -" + std::string(name)));
  }
  return f;
}

Result<std::string> HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return Fail(Error::New(std::strerror(errno)));
  return std::string(name);
}

bool PreviewPipes() { return linkpreview::CurrentPublisher() != nullptr; }

Status Publish(host::preview::Record record) { return linkpreview::publishPreview(record); }

host::preview::Record RecordOf(std::string type) {
  host::preview::Record r;
  r.Type = std::move(type);
  return r;
}

// The paths of the code files, written owner-only.
Status WriteCodeFiles(const std::string& qr_path, const std::string& qr, const std::string& code_path,
                      const std::string& typed, bool announce, FILE* out) {
  if (!qr_path.empty()) {
    if (Status s = WriteQRPNG(qr_path, qr); !s) return Fail(Error::Wrap("write QR PNG " + qr_path + ": ", s.error()));
    if (announce) std::fprintf(out, "QR PNG written to %s\n", qr_path.c_str());
  }
  if (!code_path.empty()) {
    const std::string line = typed + "\n";
    if (Status s = WritePrivateFile(code_path, ByteView(reinterpret_cast<const std::byte*>(line.data()), line.size()));
        !s) {
      return Fail(Error::Wrap("write --output-code " + code_path + ": ", s.error()));
    }
  }
  return Ok();
}

// The diagnostic single-device ceremony.
Status PairSingleDevice(const Context& ctx, const PairFlags& flags, const p2p::linkconfig::resolvedConfig& config,
                        const Secret& host_key, const std::string& host_id, p2p::pairing::HostInfo info,
                        const std::function<Status()>& current, const pairOptions& options,
                        const std::function<void(std::string_view)>& stage, const std::function<void(std::string_view)>& observe,
                        FILE* out) {
  Clock& clock = ctx.clock();
  const Time start = clock.Now();
  p2p::pairing::Window::Opened opened =
      p2p::pairing::NewWindow(host_key, start, host_id, info.ConnectorVersion, info.HostOS, info.HostName, info.Targets, "");
  const ByteView pub = host_key.View().subspan(32, 32);
  if (PreviewPipes()) {
    if (!flags.qr_png.empty() || !flags.output_code.empty()) return Fail(ErrPreviewOutputRefused());
  } else {
    if (flags.console) {
      std::fprintf(stderr, "kiv-link pair: hostId=%s rendezvous=%s\n", host_id.c_str(), opened.code.Rendezvous.c_str());
    }
    std::fprintf(out, "Pairing code: %s\n", opened.code.Typed.c_str());
    std::fprintf(out, "QR payload:   %s\n", opened.code.QR.c_str());
    if (Status s = WriteCodeFiles(flags.qr_png, opened.code.QR, flags.output_code, opened.code.Typed, true, out); !s) {
      return s;
    }
    std::fflush(out);
  }
  auto failed = [&](std::string_view code, const Error& e) -> Error {
    if (PreviewPipes()) (void)Publish([&] {
      host::preview::Record r = RecordOf("error");
      r.Error = options.machine ? "pairing-failed" : std::string(code);
      return r;
    }());
    return e;
  };

  stage("pair-signal-dial");
  observe("signal-dial");
  Result<p2p::outbound::Policy> policy = p2p::outbound::Policy::FromEnvironment();
  if (!policy) return Fail(Error::Wrap("dial: ", policy.error()));
  Result<p2p::sigwire::Dialed> dialed = p2p::sigwire::DialChallengeOnly(ctx, config.SignalURL, *policy);
  if (!dialed) return Fail(Error::Wrap("dial: ", dialed.error()));
  struct CloseWire {
    p2p::sigwire::Wire& w;
    ~CloseWire() { w.CloseAndWait(); }
  } close_wire{*dialed->wire};

  stage("pair-window-proof");
  const Time now = clock.Now();
  const std::int64_t exp = (now + kPairWindowLifetime).UnixSeconds();
  const Bytes proof_bytes =
      p2p::pairing::PairingWindowProofBytes(dialed->nonce, host_id, opened.code.Rendezvous, static_cast<std::uint64_t>(exp));
  Result<crypto::Ed25519Signature> proof = crypto::Ed25519Sign(host_key, proof_bytes);
  if (!proof) return Fail(Error::Wrap("pairing window proof bytes: ", proof.error()));
  stage("pair-window-register");
  p2p::signal::RegisterPairingWindow reg;
  static_cast<p2p::signal::Envelope&>(reg) = p2p::sigwire::RegisterPairingWindowEnv();
  reg.HostId = host_id;
  reg.Pub = Bytes(pub.begin(), pub.end());
  reg.Rendezvous = opened.code.Rendezvous;
  reg.Exp = exp;
  reg.Proof = Bytes(proof->begin(), proof->end());
  if (Status s = dialed->wire->Send(ctx, reg); !s) return Fail(Error::Wrap("send register-pairing-window: ", s.error()));
  observe("register-sent-await-register-ok");

  stage("pair-protocol");
  const std::string typed = opened.code.Typed;
  Result<VerifiedClaim> claim = drivePairing(ctx, *dialed->wire, *opened.window, opened.code.Rendezvous, host_id, current,
                                             {[&] {
                                               observe("register-ok");
                                               host::preview::Record r = RecordOf("pair-window");
                                               r.Code = typed;
                                               r.Expiry = exp;
                                               r.HostId = host_id;
                                               (void)Publish(std::move(r));
                                             }});
  opened.window->Invalidate();
  if (!claim) return Fail(failed("pairing-failed", Error::Wrap("pairing failed: ", claim.error())));

  stage("pair-save");
  Result<std::vector<p2p::ruri::PairedEntry>> saved =
      p2p::ruri::AppendPairedEntry(config.StateDir + "/paired.json", claim->Principal, claim->DevicePub, flags.label,
                              clock.Now().UnixSeconds(), flags.approval_policy);
  if (!saved) {
    return Fail(failed("pair-save-failed",
                       Error::Wrap("PAIRING SUCCEEDED SERVER-SIDE BUT LOCAL PERSISTENCE FAILED \u2014 fix storage and "
                                   "pair again: ",
                                   saved.error())));
  }
  if (PreviewPipes()) {
    host::preview::Record r = RecordOf("pair-saved");
    r.HostId = host_id;
    return Publish(std::move(r));
  }
  std::fprintf(out, "Paired: principal=%s hostId=%s\n", claim->Principal.c_str(), host_id.c_str());
  std::fprintf(out, "If `kiv-link run` is not yet running for this host, start it now to serve sessions for this device.\n");
  return Ok();
}

}  // namespace

Result<p2p::pairing::DisplayCode> accessDevicePairCode(std::string_view rendezvous, std::string_view secret,
                                                  std::string_view typed, std::string_view, std::string_view signal_url) {
  Result<std::string> qr = p2p::pairing::EncodeQR(2, rendezvous, secret, signal_url);
  if (!qr) return Fail(qr.error());
  p2p::pairing::DisplayCode code;
  code.Rendezvous = std::string(rendezvous);
  code.Secret = std::string(secret);
  code.Typed = std::string(typed);
  code.QR = std::move(*qr);
  return code;
}

Status cmdPairAccess(const Context& ctx, const AccessPairing& p) {
  const pairOptions& options = *p.options;
  const bool preview_face = PreviewPipes();
  const bool machine = options.machine;
  FILE* out = options.output ? options.output : stdout;
  if (preview_face && (!p.qr_path.empty() || !p.code_path.empty())) return Fail(ErrPreviewOutputRefused());

  std::pair<Context, Canceler> enrolment = WithCancel(ctx);
  std::shared_ptr<consoleInput> console;
  if (!machine) {
    const int source = linkpreview::CommandPipe() >= 0 ? linkpreview::CommandPipe() : p.input;
    if (source >= 0) console = consoleInput::newConsoleInput(enrolment.first, source);
  }
  struct OnExit {
    std::pair<Context, Canceler>& enrolment;
    std::shared_ptr<consoleInput>& console;
    const pairOptions& options;
    ~OnExit() {
      enrolment.second();
      if (console && options.inputCloser) {
        options.inputCloser();
        console->WaitDone();
      }
    }
  } on_exit{enrolment, console, options};

  const ByteView pub = p.host_key->View().subspan(32, 32);
  const std::string host_id = p2p::pairing::DeriveHostID(pub);
  p2p::ruri::AccessDeviceConfig cfg;
  cfg.ServingBaseline = std::string(p2p::ruri::kBaselineLegacy);
  cfg.SignalURL = p.config->SignalURL;
  cfg.HostPriv = std::make_shared<const Secret>(p.host_key->View());
  cfg.PairedPath = p.config->StateDir + "/paired.json";
  cfg.Lease.Pub = p.config->Lease.Pub;
  cfg.ApprovalPolicy = p.approval_policy;
  cfg.clock = &ctx.clock();
  cfg.EnrollmentDeadline = options.deadline;
  cfg.EnrollmentCommitFence = options.commit;
  cfg.AccessDeviceMutationFence = options.mutationFence;
  cfg.ObserveEnrollmentStage = options.observeStage;
  if (Result<p2p::outbound::Policy> policy = p2p::outbound::Policy::FromEnvironment(); policy) cfg.OutboundPolicy = *policy;
  auto observe = [&](std::string_view s) {
    if (options.observeStage) options.observeStage(s);
  };
  auto check = [&]() -> Status { return p.current ? p.current() : Ok(); };

  const std::string signal_url = p.config->SignalURL;
  p2p::ruri::DisplayFn display = [&](const p2p::pairing::DisplayCode& shown, Time expiry) -> Status {
    if (Status s = check(); !s) return s;
    Result<p2p::pairing::DisplayCode> code =
        accessDevicePairCode(shown.Rendezvous, shown.Secret, shown.Typed, shown.QR, signal_url);
    if (!code) return Fail(code.error());
    if (preview_face || machine) {
      observe("preview-write");
      host::preview::Record r = RecordOf("pair-window");
      r.Code = code->Typed;
      r.Expiry = expiry.UnixSeconds();
      r.HostId = host_id;
      if (Status s = Publish(std::move(r)); !s) return s;
      observe("await-device");
    } else {
      std::fprintf(out, "Add access device: %s (expires %s; awaiting local approval)\n", code->Typed.c_str(),
                   timefmt::FormatSeconds(expiry).c_str());
      std::fflush(out);
    }
    return WriteCodeFiles(p.qr_path, code->QR, p.code_path, code->Typed, false, out);
  };
  p2p::ruri::ApprovalFn approval = [&](const Context& c, const p2p::pairing::AccessDeviceRequest& request) -> Status {
    if (Status s = check(); !s) return s;
    const std::string fingerprint = p2p::registry::DeviceID(request.DevicePub);
    if (machine) {
      if (!options.approve) return Fail(ErrMachineSharingRefused());
      if (Status s = options.approve(c, request); !s) return s;
    } else if (preview_face) {
      host::preview::Record r = RecordOf("pair-approval");
      r.HostId = host_id;
      r.Approval = json::Field<host::preview::EnrollmentApproval>(host::preview::EnrollmentApproval{
          "", "", host_id, request.TransactionID, request.Principal, request.Label, fingerprint, request.ExpiresAt});
      if (Status s = Publish(std::move(r)); !s) return s;
      if (!console) return Fail(ErrConsoleClosed());
      Result<std::string> line = console->readAfter(c, Time());
      if (!line) return Fail(line.error());
      Result<json::Value> v = json::DecodeStrict(
          *line, json::Limits(4096, 8, json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
      const json::Value* approve = v ? v->Find("approve") : nullptr;
      const json::Value* txn = v ? v->Find("transactionId") : nullptr;
      const json::Value* fp = v ? v->Find("fingerprint") : nullptr;
      if (!approve || !approve->if_bool() || !*approve->if_bool() || !txn || !txn->if_string() ||
          *txn->if_string() != request.TransactionID || !fp || !fp->if_string() || *fp->if_string() != fingerprint) {
        return Fail(ErrEnrollmentCancelled());
      }
    } else {
      if (!console) return Fail(ErrConsoleClosed());
      if (Status s = console->confirm(c, out, request); !s) return s;
    }
    return check();
  };

  Status result = Ok();
  if (options.runtime) {
    std::shared_ptr<p2p::ruri::AccessDeviceManager> manager = options.runtime->accessDevices();
    if (!machine || !manager) {
      result = Fail(p2p::ruri::ErrStorageDisabled());
    } else {
      p2p::ruri::EnrollmentOptions o{options.deadline, options.commit, options.mutationFence, options.observeStage};
      result = manager->AddAccessDevice(enrolment.first, display, approval, {o});
    }
  } else if (preview_face || machine) {
    result = p2p::ruri::EnrollAccessDevice(enrolment.first, cfg, p.info, display, approval);
  } else {
    if (!console) {
      result = Fail(ErrConsoleClosed());
    } else {
      result = console->enroll(enrolment.first, [&](const Context& c) {
        return p2p::ruri::EnrollAccessDevice(c, cfg, p.info, display, approval);
      });
    }
  }
  if (!result) {
    host::preview::Record r = RecordOf("error");
    r.Error = "pairing-failed";
    (void)Publish(std::move(r));
    return result;
  }
  host::preview::Record saved = RecordOf("pair-saved");
  saved.HostId = host_id;
  if (Status s = Publish(std::move(saved)); !s) return s;
  if (!preview_face) std::fprintf(out, "Host device action committed\n");
  return Ok();
}

Status cmdPairWithOptions(const Context& given_ctx, const std::vector<std::string>& args, int input,
                          pairOptions options) {
  if (!MachineOptionsComplete(options)) return Fail(ErrMachineSharingRefused());
  std::string stage;
  auto set_stage = [&](std::string_view s) {
    stage = std::string(s);
    if (options.machine) linkpreview::observePairStage(s);
  };
  auto observe = [&](std::string_view s) {
    if (options.machine) linkpreview::observePairStage(s);
  };
  auto leave = [&](const Error& e) -> Status {
    if (options.machine) return Fail(linkpipes::PairError(stage, e));
    return Fail(e);
  };
  Context ctx = given_ctx;
  FILE* out = options.output ? options.output : stdout;

  set_stage("pair-cli-arguments");
  Result<PairFlags> parsed = ParsePairFlags(args);
  if (!parsed) return leave(parsed.error());
  PairFlags flags = *parsed;
  if (flags.config.empty()) return leave(Error::New("--config is required"));

  set_stage("pair-config");
  Result<p2p::linkconfig::resolvedConfig> config = p2p::linkconfig::loadConfig(flags.config, false);
  if (!config) return leave(config.error());
  if (flags.approval_policy.empty()) flags.approval_policy = "off";
  if (flags.approval_policy != "off" && flags.approval_policy != "on" && flags.approval_policy != "other-device") {
    return leave(Error::New("--approval-policy must be one of off|on|other-device, got " +
                            p2p::QuoteText(flags.approval_policy)));
  }

  set_stage("pair-state");
  Result<std::shared_ptr<p2p::hostactivation::windowsFileBackend>> backend =
      p2p::hostactivation::PrepareStateDir(config->StateDir, ctx.clock());
  if (!backend) return leave(backend.error());

  set_stage("pair-runtime-lease");
  std::shared_ptr<p2p::hostactivation::RuntimeLease> lease;
  std::function<void()> give_back;
  if (options.runtime) {
    Result<linkruntime::servingPairRuntime::Borrowed> borrowed = options.runtime->borrow(ctx, config->StateDir);
    if (!borrowed) return leave(borrowed.error());
    ctx = borrowed->ctx;
    give_back = borrowed->release;
  } else {
    Result<std::shared_ptr<p2p::hostactivation::RuntimeLease>> taken = p2p::hostactivation::AcquireRuntimeLock(*backend);
    if (!taken) return leave(Error::Wrap("host-running: ", taken.error()));
    lease = *taken;
  }
  struct Release {
    std::shared_ptr<p2p::hostactivation::RuntimeLease>& lease;
    std::function<void()>& give_back;
    ~Release() {
      if (lease) lease->Release();
      if (give_back) give_back();
    }
  } release{lease, give_back};

  set_stage("pair-host-key");
  if (options.validateCustody) {
    if (Status s = options.validateCustody(config->StateDir); !s) return leave(s.error());
  }
  std::optional<Secret> host_key;
  auto load_key = [&]() -> Status {
    Result<Secret> key = p2p::keyfile::LoadOrCreate(config->StateDir + "/host.key");
    if (!key) return Fail(Error::Wrap("load/create host key: ", key.error()));
    host_key.emplace(std::move(*key));
    return Ok();
  };
  if (Status s = options.mutationFence ? options.mutationFence(load_key) : load_key(); !s) return leave(s.error());
  if (!host_key) return leave(ErrMachineSharingRefused());
  if (options.validateCustody) {
    if (Status s = options.validateCustody(config->StateDir); !s) return leave(s.error());
  }
  const ByteView pub = host_key->View().subspan(32, 32);
  if (options.runtime) {
    const std::vector<uint8_t>& lent = options.runtime->pub();
    if (lent.size() != 32 || std::memcmp(lent.data(), pub.data(), 32) != 0) return leave(ErrMachineSharingRefused());
  }
  const std::string host_id = p2p::pairing::DeriveHostID(pub);

  set_stage("pair-target-authority");
  // The snapshot paired against is held as a lease for the whole ceremony: the lent runtime's
  // gate, or the configuration's targets (this process owns the authority when no owner is live).
  std::shared_ptr<p2p::ruri::EnabledTargetSnapshotProvider> provider =
      options.runtime ? options.runtime->TargetProvider() : nullptr;
  if (!provider) {
    Result<std::shared_ptr<p2p::ruri::MutableEnabledTargetProvider>> made = p2p::linkcompose::EnabledTargetProvider(*config);
    if (!made) return leave(Error::Wrap("target authority: ", made.error()));
    provider = *made;
  }
  Result<std::unique_ptr<p2p::targetauthority::targetAuthorityLease>> target_lease =
      p2p::targetauthority::acquireTargetAuthority(ctx, config->StateDir, provider);
  if (!target_lease) return leave(Error::Wrap("target authority: ", target_lease.error()));
  std::pair<Context, Canceler> ceremony = WithCancel(ctx);
  // Revocation of the lease cancels the ceremony; the watcher ends with the ceremony's context.
  struct Watcher {
    std::pair<Context, Canceler>& ceremony;
    std::thread thread;
    ~Watcher() {
      ceremony.second();
      if (thread.joinable()) thread.join();
    }
  } watcher{ceremony, std::thread([&ceremony, lease = target_lease->get()] {
              if (lease->Done().Wait(ceremony.first)) ceremony.second();
            })};
  set_stage("pair-targets");
  const std::vector<std::string> targets = (*target_lease)->Snapshot().EffectiveTargets();
  if (targets.empty()) return leave(ErrNoDesktopService());
  p2p::pairing::HostInfo info = p2p::linkcompose::runtimeHostMetadata("windows", HostName);
  info.ConnectorVersion = "kiv-link-" + std::string(p2p::Version());
  info.Targets = targets;

  if (options.machine && !flags.access_devices) return leave(ErrMachineSharingRefused());
  auto current = [&]() -> Status {
    if (Status s = ceremony.first.Check(); !s) return s;
    if (Status s = (*target_lease)->Validate(); !s) return s;
    if (options.runtime) {
      if (Status s = options.runtime->validate(); !s) return s;
    }
    return Ok();
  };

  Status result = Ok();
  if (flags.access_devices) {
    pairOptions wrapped = options;
    if (options.commit) {
      wrapped.commit = [&current, commit = options.commit](const Context& c, const p2p::pairing::AccessDeviceRequest& r,
                                                          const std::function<Status()>& persist) -> Status {
        if (Status s = current(); !s) return s;
        return commit(c, r, [&]() -> Status {
          if (Status s = current(); !s) return s;
          return persist();
        });
      };
    }
    if (options.mutationFence) {
      wrapped.mutationFence = [&current, fence = options.mutationFence](const std::function<Status()>& fn) {
        return fence([&]() -> Status {
          if (Status s = current(); !s) return s;
          return fn();
        });
      };
    }
    AccessPairing p;
    p.host_key = &*host_key;
    p.approval_policy = flags.approval_policy;
    p.input = input;
    p.config = &*config;
    p.info = info;
    p.current = current;
    p.qr_path = flags.qr_png;
    p.code_path = flags.output_code;
    p.options = &wrapped;
    result = cmdPairAccess(ceremony.first, p);
  } else {
    info.HostID = host_id;
    result = PairSingleDevice(ceremony.first, flags, *config, *host_key, host_id, info, current, options, set_stage,
                              observe, out);
  }
  ceremony.second();
  if (!result) return leave(result.error());
  return Ok();
}

Status cmdPair(const Context& ctx, const std::vector<std::string>& args) {
  return cmdPairWithOptions(ctx, args, STDIN_FILENO, pairOptions{});
}

Status PairMachineCeremony(const Context& ctx, const std::vector<std::string>& args,
                      linkruntime::MachineEnrollment& enrollment) {
  if (!enrollment.fence) return Fail(ErrMachineSharingRefused());
  pairOptions options = MachinePairOptions(enrollment.fence, enrollment.transport,
                                           ctx.Deadline() ? ctx.clock().Now() + (*ctx.Deadline() - ctx.clock().Monotonic())
                                                          : Time(),
                                           ctx);
  options.observeStage = enrollment.stage;
  std::shared_ptr<linkpreview::previewPublisher> before = linkpreview::CurrentPublisher();
  linkpreview::InstallPublisher(linkpreview::previewPublisher::NewHook(true, enrollment.stage, enrollment.publish));
  Status result = cmdPairWithOptions(ctx, args, -1, std::move(options));
  linkpreview::InstallPublisher(before);
  return result;
}

}  // namespace kiv::host::linkpair
