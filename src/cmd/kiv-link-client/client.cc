#include "cmd/kiv-link-client/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "base/error/error.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "clients/profile/target.h"
#include "clients/ruri/collaborators.h"
#include "clients/ruri/custody.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/fences.h"
#include "clients/ruri/forget.h"
#include "clients/ruri/gate.h"
#include "clients/ruri/outcome.h"
#include "clients/ruri/owned.h"
#include "clients/ruri/pairing.h"
#include "clients/ruri/records.h"
#include "clients/vault/autounlock/userprotection.h"
#include "clients/vault/devicekey/devicekey.h"
#include "clients/vault/devicekey/platformroot.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/service/service.h"
#include "p2p/linkconfig/linkconfig.h"
#include "p2p/outbound/policy.h"
#include "p2p/ruri/link.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/roots.h"

namespace kiv::cmd::linkclient {
namespace {

namespace ruri = clients::ruri;
namespace vault = clients::vault;
using namespace std::chrono_literals;

// The principal the development signalling service (kiv-signal-fixture) names in every session's
// lease: the signed-in account's, as far as the link is concerned.
constexpr std::string_view kServicePrincipal =
    "00000000-0000-4000-8000-000000000001:00000000-0000-4000-8000-000000000002";
// How long a development token is good for; the endpoint asks for a fresh one before it ends.
constexpr Duration kTokenLifetime = std::chrono::hours(1);
// roots.pem holds the system's roots beside the service's.
constexpr std::size_t kRootsLimit = 8 << 20;
// How a user starts the development host, said where none runs.
constexpr std::string_view kStartTheHost = "(start it: sudo scripts/run-host, or sudo scripts/kiv-connect)";
// How long a closed endpoint's finalisers (the host's bye, the transport's end) may take.
constexpr Duration kFinishLimit = 10s;

// A development token: the service takes any bearer.
class DevelopmentLease final : public ruri::TokenLease {
 public:
  explicit DevelopmentLease(Time expires) : expires_(expires) {}
  std::string Bearer() override { return "kiv-link-client-development"; }
  void Close() override {}
  Time ExpiresAt() override { return expires_; }
  std::string Principal() override { return std::string(kServicePrincipal); }
  std::shared_ptr<const sync::Signal> Retired() override { return retired_; }

 private:
  const Time expires_;
  const std::shared_ptr<sync::Signal> retired_ = std::make_shared<sync::Signal>();
};

class DevelopmentTokens final : public ruri::TokenSource {
 public:
  Result<std::shared_ptr<ruri::TokenLease>> LeaseSignalToken(const Context& ctx) override {
    if (Status s = ctx.Check(); !s) return Fail(s.error());
    return std::shared_ptr<ruri::TokenLease>(std::make_shared<DevelopmentLease>(ctx.clock().Now() + kTokenLifetime));
  }
};

// The session authority of one run: nobody signs in or out while it lasts, so it stays current
// and runs each step until the command's context ends.
class RunAuthority final : public ruri::Authority {
 public:
  Status Commit(const Context& ctx, const std::function<Status()>& step) override {
    if (ctx.Done()) return Fail(ruri::ErrAuthorityRetired());
    return step();
  }
  std::function<void()> OnRetired(std::function<void()>) override { return {}; }
};

// What the commands stand on.
struct Parts {
  ruri::Environment env;
  std::shared_ptr<vault::Service> service;
  std::shared_ptr<ruri::HostFences> fences;
  std::shared_ptr<ruri::VaultCustody> custody;
  std::shared_ptr<ruri::TokenSource> tokens = std::make_shared<DevelopmentTokens>();
  std::shared_ptr<ruri::Authority> authority = std::make_shared<RunAuthority>();
};

// One line, whatever the error's text holds.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

int Failed(std::FILE* err, const std::string& what, const std::optional<Error>& cause = std::nullopt) {
  std::fprintf(err, "kiv-link-client: %s\n", OneLine(cause ? what + ": " + cause->Text() : what).c_str());
  return 1;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// " /sec:nla /cert:fingerprint:sha256:FINGERPRINT" for the fingerprint in the file (32 colon-separated
// pairs of lower-case hexadecimal digits and a line feed), "" when there is none of that form.
std::string RDPCertificatePin(const std::string& file) {
  constexpr size_t kLength = 95;
  Result<Bytes> read = durable::ReadFileBounded(file, kLength + 1);
  if (!read || read->size() != kLength + 1 || static_cast<char>(read->back()) != '\n') return "";
  std::string fingerprint(reinterpret_cast<const char*>(read->data()), kLength);
  for (size_t i = 0; i < kLength; ++i) {
    const char c = fingerprint[i];
    const bool ok = i % 3 == 2 ? c == ':' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return "";
  }
  return " /sec:nla /cert:fingerprint:sha256:" + fingerprint;
}

// The signalling service, its roots and the lease key, as the host's link run reads them.
Status ReadLink(const std::string& folder, ruri::Environment& env) {
  const std::string config = folder + "/link/ruzozar.json", roots = folder + "/link/roots.pem";
  Result<p2p::linkconfig::resolvedConfig> cfg = p2p::linkconfig::loadConfig(config, false);
  if (!cfg) return Fail(cfg.error());
  Result<Bytes> pem = durable::ReadFileBounded(roots, kRootsLimit);
  if (!pem) return Fail(Error::Wrap("read " + roots + ": ", pem.error()));
  Result<p2p::outbound::Policy> policy =
      p2p::outbound::Policy::New({.TrustRoots = p2p::outbound::RootSet{std::string(AsText(*pem))}});
  if (!policy) return Fail(Error::Wrap(roots + ": ", policy.error()));
  env.SignalURL = cfg->SignalURL;
  env.StunURLs = cfg->StunURLs;
  env.OutboundPolicy = std::move(*policy);
  env.Lease = {cfg->Lease.Issuer, cfg->Lease.KID, cfg->Lease.Pub, std::nullopt};
  if (cfg->Lease.Previous) env.Lease.Previous = p2p::ruri::LeasePreviousKey{cfg->Lease.Previous->KID, cfg->Lease.Previous->Pub};
  // This device enrols as an access device: its keys are protected by the user-scope root.
  env.EnrollmentMode = 2;
  return Ok();
}

// The device's data folder: the one given, or KIV/LinkClient in the user's local application
// data (KIV made private first: the data protection keeps its key there too).
Result<std::string> DataFolder(const std::string& given, const platform::Roots& roots) {
  if (!given.empty()) {
    if (Status s = vault::privatefile::PreparePrivateDirectory(given); !s) return Fail(s.error());
    return given;
  }
  Result<std::string> local = roots.LocalAppData();
  if (!local) return Fail(local.error());
  for (const std::string& folder : {*local + "/KIV", *local + "/KIV/LinkClient"}) {
    if (Status s = vault::privatefile::PreparePrivateDirectory(folder); !s) return Fail(s.error());
  }
  return *local + "/KIV/LinkClient";
}

// The protection's diagnostic lines, as a person reads them: a machine without a TPM (the
// provider cannot be opened) is one plain line, once; a custody that is ready says nothing; any
// other line (a TPM that failed its checks, a custody that failed) is written as it is.
void TakeProtectionDiagnostics(std::FILE* err) {
  vault::autounlock::SetProtectionDiagnostics([err, said = false](std::string_view line) mutable {
    const bool no_tpm = line.starts_with("KIV_VAULT_TPM state=unavailable reason=tpm-provider-open-refused ") ||
                        (line.starts_with("KIV_RURI_CUSTODY state=ready ") &&
                         line.find(" reason=tpm-provider-open-refused ") != std::string_view::npos);
    if (no_tpm) {
      if (!said) {
        std::fprintf(err, "kiv-link-client: no TPM on this machine: this device's keys are protected by the user's key "
                          "alone\n");
      }
      said = true;
    } else if (!line.starts_with("KIV_RURI_CUSTODY state=ready ")) {
      std::fwrite(line.data(), 1, line.size(), err);
    }
    std::fflush(err);
  });
}

// The vault of the data folder, opened by automatic unlock (made on first use, with a passphrase
// nobody knows), and the link custody over it.
Status OpenVault(const Context& ctx, const std::string& data, const platform::Roots& roots, Parts& parts,
                 std::FILE* err) {
  Result<std::string> scope = vault::autounlock::UserDataProtection::ScopeFor(data);
  if (!scope) return Fail(scope.error());
  vault::autounlock::UserDataProtection unlock(platform::DataProtection(roots), data + "/vault-custody/root.v1",
                                              *scope);
  const std::string path = data + "/credentials.vault";
  parts.service = std::make_shared<vault::Service>(path);
  Result<vault::AutoUnlockResult> opened = Fail(ruri::ErrUnavailable());
  if (Exists(path)) {
    opened = parts.service->AutoUnlock(ctx, &unlock);
  } else {
    Result<vault::AutomaticAttempt> attempt = parts.service->ReserveAutomatic(ctx);
    if (!attempt) return Fail(attempt.error());
    opened = parts.service->CreateAutomatic(ctx, &unlock, &*attempt, [](const vault::Step& step) { return step(); });
  }
  if (!opened) {
    // Its lock is held while a store has it open: by another run of this program, a connect for
    // as long as it runs.
    const std::string held = Is(opened.error(), vault::privatefile::ErrOpenOrRecovery())
                                 ? " (another kiv-link-client may have it open: a connect holds it while it runs)"
                                 : "";
    return Fail(Error::Wrap("open the vault " + path + ": ", opened.error(), held));
  }
  // The device key custody of the data folder: a new root is sealed through the machine's TPM
  // when the user may open it (its keys in the user's key folder), else with the data protection,
  // as automatic unlock's is; a root kept by the earlier user-scope root file is carried over. A
  // failure writes its custody line.
  Result<std::unique_ptr<vault::devicekey::DiagnosedRuzOzarProtection>> keys =
      vault::devicekey::NewRuzOzarDeviceKeyProtection(
          data, vault::devicekey::RuzOzarPlatform{platform::DataProtection(roots),
                                                  vault::autounlock::OpenUserMachineKeys(roots).storage});
  if (!keys) {
    (void)vault::devicekey::RuzOzarCustodyFailure(keys.error());
    return Fail(keys.error());
  }
  parts.fences = ruri::HostFences::New();
  Result<std::shared_ptr<ruri::VaultCustody>> custody = ruri::VaultCustody::NewProtectedVaultCustody(
      ruri::NewServiceVaultPort(parts.service, opened->Epoch), parts.fences, std::move(*keys));
  if (!custody) return Fail(custody.error());
  parts.custody = *custody;
  // A forget cut short (the program ended between its two steps) is finished first: its intent
  // fences the host until then. One that cannot be finished is said, and the command runs on.
  Result<std::vector<ruri::LocalForgetIntent>> left = parts.custody->LocalForgetIntents(ctx);
  if (!left) return Fail(Error::Wrap("read the forgets under way: ", left.error()));
  for (const ruri::LocalForgetIntent& intent : *left) {
    if (Status s = parts.custody->FinishLocalForget(ctx, intent); !s) {
      std::fprintf(err, "kiv-link-client: %s\n",
                   OneLine("an earlier forget of " + intent.RuriRef + " is left unfinished: " + s.error().Text()).c_str());
    }
  }
  return Ok();
}

// A lower-case random UUID (version 4): a pairing's operation id.
std::string NewOperation() {
  Bytes b = crypto::RandomBytes(16);
  b[6] = (b[6] & std::byte{0x0f}) | std::byte{0x40};
  b[8] = (b[8] & std::byte{0x3f}) | std::byte{0x80};
  const std::string hex = encoding::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out.empty() ? "none" : out;
}

std::string MachineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "kiv-link-client";
  return name;
}

// The serving pins, in the order of their link references.
Result<std::vector<ruri::HostPinRecord>> PairedHosts(const Context& ctx, Parts& parts) {
  Result<std::map<std::string, std::string>> refs = parts.custody->Pins(ctx, kServicePrincipal);
  if (!refs) return Fail(refs.error());
  std::vector<ruri::HostPinRecord> out;
  for (const auto& [ref, host_id] : *refs) {
    Result<ruri::HostPinRecord> pin = parts.custody->Pin(ctx, kServicePrincipal, ref);
    if (!pin) return Fail(Error::Wrap("read the pin of " + ref + ": ", pin.error()));
    out.push_back(std::move(*pin));
  }
  return out;
}

// The paired host the operand names: its link reference, host id or name. A host that no longer
// serves (revoked) is found by its link reference alone.
Result<ruri::HostPinRecord> FindHost(const Context& ctx, Parts& parts, const std::string& operand, bool any_state) {
  Result<std::vector<ruri::HostPinRecord>> hosts = PairedHosts(ctx, parts);
  if (!hosts) return Fail(Error::Wrap("read the paired hosts: ", hosts.error()));
  std::vector<ruri::HostPinRecord> named;
  for (ruri::HostPinRecord& pin : *hosts) {
    if (pin.RuriRef == operand || pin.HostID == operand || pin.HostName == operand) named.push_back(std::move(pin));
  }
  if (named.size() > 1) {
    return Fail(Error::New("\"" + operand + "\" names " + std::to_string(named.size()) +
                           " paired hosts; give its link reference (kiv-link-client list)"));
  }
  if (named.size() == 1) return std::move(named.front());
  if (any_state && ruri::ValidRuriRef(operand)) {
    if (Result<ruri::HostPinRecord> kept = parts.custody->RetainedPin(ctx, kServicePrincipal, operand)) return kept;
  }
  return Fail(Error::New("no paired host \"" + operand + "\" (kiv-link-client list shows them)"));
}

int Pair(const Context& ctx, const Arguments& args, Parts& parts, std::FILE* out, std::FILE* err) {
  Result<std::shared_ptr<ruri::Pairing>> pairing = ruri::Pairing::NewPairing(parts.tokens, parts.custody, parts.env);
  if (!pairing) return Failed(err, "pairing", pairing.error());
  std::string code = args.operand;
  ruri::PairRequest request;
  request.Operation = NewOperation();
  request.Code = std::as_writable_bytes(std::span<char>(code.data(), code.size()));
  request.DeviceLabel = args.label.empty() ? MachineName() : args.label;
  request.Observe = [err](p2p::clientpairing::Stage stage) {
    if (stage != p2p::clientpairing::Stage::kSignalingUp) return;
    std::fprintf(err,
                 "kiv-link-client: claiming the code: waiting for the host to accept the code, then for your approval "
                 "there (the host manager asks \"Allow this device to access this Host?\": answer Yes; scripts/run-host's "
                 "console shows a token to type)\n");
    std::fflush(err);
  };
  Result<ruri::PairOutcome> paired = (*pairing)->Run(ctx, parts.authority, std::move(request));
  if (!paired) {
    // The development host runs its signalling service: none answering is no host running.
    if (Is(paired.error(), p2p::outbound::ErrServiceUnavailable())) {
      std::fprintf(err, "kiv-link-client: no host is running: the signalling service at %s does not answer %s\n",
                   parts.env.SignalURL.c_str(), std::string(kStartTheHost).c_str());
    }
    return Failed(err, "pairing", paired.error());
  }
  std::fprintf(out, "paired with %s: %s (targets %s)\n", paired->HostName.c_str(), paired->RuriRef.c_str(),
               Joined(paired->Targets).c_str());
  return 0;
}

int List(const Context& ctx, Parts& parts, std::FILE* out, std::FILE* err) {
  Result<std::vector<ruri::HostPinRecord>> hosts = PairedHosts(ctx, parts);
  if (!hosts) return Failed(err, "read the paired hosts", hosts.error());
  if (hosts->empty()) std::fprintf(err, "kiv-link-client: no paired hosts (pair with one: kiv-link-client pair CODE)\n");
  for (const ruri::HostPinRecord& pin : *hosts) {
    std::fprintf(out, "%s  %s  host %s  targets %s\n", pin.RuriRef.c_str(), pin.HostName.c_str(), pin.HostID.c_str(),
                 Joined(pin.Targets).c_str());
  }
  return 0;
}

int Connect(const Context& ctx, const Arguments& args, Parts& parts, std::FILE* out, std::FILE* err) {
  Result<ruri::HostPinRecord> pin = FindHost(ctx, parts, args.operand, false);
  if (!pin) return Failed(err, "connect", pin.error());
  // None given: a host's one target is the one meant; of several, vnc as ever.
  const std::string tag = !args.target.empty() ? args.target : pin->Targets.size() == 1 ? pin->Targets.front() : "vnc";
  if (std::find(pin->Targets.begin(), pin->Targets.end(), tag) == pin->Targets.end()) {
    return Failed(err, "connect: " + pin->HostName + " offers no " + tag + " (its targets: " + Joined(pin->Targets) + ")");
  }
  Result<std::shared_ptr<ruri::Gate>> gate = ruri::Gate::NewGate(parts.env, parts.tokens, parts.custody, parts.fences);
  if (!gate) return Failed(err, "connect", gate.error());
  clients::profile::RuriTarget target;
  target.KindValue = "ruri";
  target.DeviceID = pin->RuriRef;
  target.Tag = tag;
  ruri::Gate::Resolution resolved = (*gate)->Resolve(ctx, kServicePrincipal, target);
  if (!resolved.status) return Failed(err, "connect: resolve " + pin->HostName, resolved.status.error());
  Result<std::shared_ptr<ruri::TokenLease>> lease = parts.tokens->LeaseSignalToken(ctx);
  if (!lease) return Failed(err, "connect", lease.error());
  Result<std::shared_ptr<ruri::OwnedEndpoint>> endpoint =
      ruri::OwnedEndpoint::Open(ctx, *gate, parts.authority, resolved.peer, *lease);
  if (!endpoint) return Failed(err, "connect: open the endpoint to " + pin->HostName, endpoint.error());
  const p2p::outbound::TCPAddress at = (*endpoint)->DialAddress();
  const std::string address = at.ip + ":" + std::to_string(at.port);
  std::fprintf(out, "%s\n", address.c_str());
  std::fflush(out);
  // The development host's desktop asks for the password in its link folder's vnc.passwd; the
  // host manager's Remote Desktop (scripts/kiv-connect) for the user kivrdp's in its rdp/password,
  // and the viewer takes NLA and that server's certificate alone (its fingerprint in
  // rdp/certificate.sha256 while the run lasts), so that it refuses any other server.
  const std::string passwd = args.folder + "/link/vnc.passwd";
  const std::string rdp_password = args.folder + "/rdp/password";
  const std::string viewer =
      tag == "vnc"
          ? "vncviewer " + (Exists(passwd) ? "-passwd " + passwd + " " : std::string()) + at.ip + "::" +
                std::to_string(at.port)
          : "xfreerdp /v:" + address + RDPCertificatePin(args.folder + "/rdp/certificate.sha256") +
                (Exists(rdp_password) ? " /u:kivrdp /from-stdin:force <" + rdp_password : std::string());
  std::fprintf(err, "kiv-link-client: %s of %s at %s until Ctrl-C (for example: %s)\n", tag.c_str(),
               pin->HostName.c_str(), address.c_str(), viewer.c_str());
  std::fflush(err);

  auto& done = const_cast<sync::Signal&>(*(*endpoint)->Done());
  (void)sync::Select(Context::Background(), {sync::Case::Done(ctx), done});
  // A stop ends the endpoint too (its parent context is ctx): by the time it is seen here, the
  // endpoint may have ended as well, and that is still the stop's end.
  const bool stopped = ctx.Done();
  const std::optional<Error> lost = (*endpoint)->NetworkError();
  // What crossed from the host to the viewer, once the endpoint has finalised.
  const std::uint64_t from_host = (*endpoint)->FinalStats().ChanToConnBytes;
  // The endpoint's finalisers tell the host the session ended: let them run out (bounded).
  const MonoTime until = SystemClock().Monotonic() + kFinishLimit;
  while (ruri::OwnedEndpoint::RunningTasks() != 0 && SystemClock().Monotonic() < until) {
    std::this_thread::sleep_for(10ms);
  }
  if (stopped) {
    std::fprintf(err, "kiv-link-client: closed the session to %s\n", pin->HostName.c_str());
    return 0;
  }
  std::string why;
  if (lost) {
    const std::string code = ruri::NetworkOutcome(lost).Code;
    why = " (" + code + (lost->Text() == code ? "" : ": " + lost->Text()) + ")";
  }
  // An endpoint serves one viewer's connection: once that has ended, so does the session. One
  // that ended before the host sent anything never served; a host not there is said first.
  if (from_host == 0) {
    const std::string code = lost ? std::string(ruri::NetworkOutcome(lost).Code) : std::string();
    if (code == "KIV_RURI_HOST_OFFLINE") {
      std::fprintf(err, "kiv-link-client: %s is not running: the signalling service has no host registered as it %s\n",
                   pin->HostName.c_str(), std::string(kStartTheHost).c_str());
    } else if (code == "KIV_RURI_HOST_UNAVAILABLE") {
      std::fprintf(err,
                   "kiv-link-client: %s did not answer: no host is running, or its signalling service at %s cannot be "
                   "reached %s\n",
                   pin->HostName.c_str(), parts.env.SignalURL.c_str(), std::string(kStartTheHost).c_str());
    }
    return Failed(err, "the session to " + pin->HostName + " ended before the host sent anything" + why);
  }
  std::fprintf(err, "kiv-link-client: the session to %s ended after %llu bytes from the host%s\n",
               pin->HostName.c_str(), static_cast<unsigned long long>(from_host), OneLine(why).c_str());
  // A session the network or the host cut is a failure: the viewer was left with its last frame.
  return lost ? 1 : 0;
}

int Forget(const Context& ctx, const Arguments& args, Parts& parts, std::FILE* out, std::FILE* err) {
  Result<ruri::HostPinRecord> pin = FindHost(ctx, parts, args.operand, true);
  if (!pin) return Failed(err, "forget", pin.error());
  ruri::LocalForgetIntent intent;
  intent.Scope = encoding::HexEncode(crypto::Sha256(AsBytes("kiv-link-client")));
  intent.ProfileID = intent.ProfileLogicalID = "kiv-link-client/" + pin->RuriRef;
  intent.Principal = std::string(kServicePrincipal);
  intent.ExpectedGeneration = 1;
  intent.RuriRef = pin->RuriRef;
  intent.Tag = pin->Targets.empty() ? "vnc" : pin->Targets.front();
  intent.ForgetHost = intent.ForgetTarget = true;
  Result<ruri::LocalForgetIntent> begun = parts.custody->BeginLocalForget(ctx, intent);
  if (!begun) return Failed(err, "forget " + pin->HostName, begun.error());
  if (Status s = parts.custody->FinishLocalForget(ctx, *begun); !s) return Failed(err, "forget " + pin->HostName, s.error());
  std::fprintf(out, "forgot %s: %s (the host lists this device until it is revoked there)\n", pin->HostName.c_str(),
               pin->RuriRef.c_str());
  return 0;
}

}  // namespace

int RunCommand(const Context& ctx, const Arguments& given, std::FILE* out, std::FILE* err) {
  Arguments args = given;
  const char* home = std::getenv("HOME");
  Result<std::string> folder = ResolveFolder(args.folder, home != nullptr ? home : "", [](const std::string& f) {
    return Exists(f + "/link/ruzozar.json");
  });
  if (!folder) {
    return Failed(err, "the host (start it first: sudo scripts/kiv-connect, or sudo scripts/run-host; --folder names "
                       "its folder)",
                  folder.error());
  }
  args.folder = *folder;
  Parts parts;
  if (Status s = ReadLink(args.folder, parts.env); !s) {
    return Failed(err, "the host's link files in " + args.folder + "/link (start it first: sudo scripts/kiv-connect, "
                       "or sudo scripts/run-host; --folder names another folder)",
                  s.error());
  }
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return Failed(err, "platform root", roots.error());
  Result<std::string> data = DataFolder(args.data, *roots);
  if (!data) return Failed(err, "this device's data folder", data.error());
  TakeProtectionDiagnostics(err);
  if (Status s = OpenVault(ctx, *data, *roots, parts, err); !s) return Failed(err, "this device's vault", s.error());
  int code = 1;
  switch (args.command) {
    case Command::kPair:
      code = Pair(ctx, args, parts, out, err);
      break;
    case Command::kList:
      code = List(ctx, parts, out, err);
      break;
    case Command::kConnect:
      code = Connect(ctx, args, parts, out, err);
      break;
    case Command::kForget:
      code = Forget(ctx, args, parts, out, err);
      break;
  }
  parts.custody.reset();
  (void)parts.service->Lock();
  // The results are the program's answer: one that could not be written out is a failure.
  if (std::fflush(out) != 0 || std::ferror(out)) return Failed(err, "write standard output");
  return code;
}

}  // namespace kiv::cmd::linkclient
