#include "clients/streamsecretpolicy/policy.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "p2p/streamcredentialv1/streamcredential.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/winerror/winerror.h"

extern char** environ;

namespace kiv::clients::streamsecretpolicy {
namespace {

constexpr std::array<std::string_view, 18> kVocabulary = {
    "none",          "traceback-config",   "native-unavailable",  "native-logging",     "wlog-env",
    "qualification-wlog-file", "tls-keylog-env", "unsupported-platform", "retired",      "unreadable",
    "ifeo",          "silent-process-exit", "aedebug-collector",  "wer-localdumps",     "wer-registration",
    "wer-exclusion-missing", "wer-exclusion-invalid", "core-dump-policy"};

constexpr std::array<std::string_view, 9> kWarnings = {
    "ifeo",        "unreadable",        "wer-localdumps",        "core-dump-policy",     "wer-registration",
    "aedebug-collector", "silent-process-exit", "wer-exclusion-invalid", "wer-exclusion-missing"};

constexpr std::string_view kExcludedKey = "Software\\Microsoft\\Windows\\Windows Error Reporting\\ExcludedApplications";
constexpr std::string_view kLocalDumpsKey = "Software\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps";
constexpr std::string_view kAeDebugKey = "Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug";
constexpr std::string_view kIfeoKey = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";
constexpr std::string_view kSilentExitKey = "Software\\Microsoft\\Windows NT\\CurrentVersion\\SilentProcessExit";

const Error& CustodyError() { return p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody); }

bool InVocabulary(std::string_view text) {
  return std::find(kVocabulary.begin(), kVocabulary.end(), text) != kVocabulary.end();
}

bool NotFound(const Error& err) { return platform::IsWinError(err, platform::kErrorFileNotFound); }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<std::string> Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A key that exists gives `found`; not found gives none; any other failure "unreadable".
std::optional<Reason> KeyReason(const Result<platform::RegistryKey>& key, std::string_view found) {
  if (key) return Reason(found);
  if (NotFound(key.error())) return std::nullopt;
  return Reason("unreadable");
}

Reason ExclusionReason(const Machine& m, const std::string& name) {
  Result<platform::RegistryKey> key = m.registry->Open(platform::Hive::User(m.user_sid), kExcludedKey);
  if (!key) return NotFound(key.error()) ? Reason("wer-exclusion-missing") : Reason("unreadable");
  Result<platform::RegistryValue> value = key->Query(name);
  if (!value) return NotFound(value.error()) ? Reason("wer-exclusion-missing") : Reason("unreadable");
  if (value->type != platform::kRegDword || value->data.size() != 4) return Reason("wer-exclusion-invalid");
  bool zero = std::all_of(value->data.begin(), value->data.end(), [](std::byte b) { return b == std::byte{0}; });
  return zero ? Reason("wer-exclusion-invalid") : Reason::None();
}

Reason LocalDumpsReason(const Machine& m, const std::string& name, platform::RegistryView view) {
  for (const std::string& path : {std::string(kLocalDumpsKey), std::string(kLocalDumpsKey) + "\\" + name}) {
    if (std::optional<Reason> r = KeyReason(m.registry->Open(path, view), "wer-localdumps")) return *r;
  }
  return Reason::None();
}

// True when enabled, false when disabled, none on a failure.
std::optional<bool> AeDebugEnabled(const Machine& m, platform::RegistryView view) {
  Result<platform::RegistryKey> key = m.registry->Open(kAeDebugKey, view);
  if (!key) {
    if (NotFound(key.error())) return false;
    return std::nullopt;
  }
  Result<platform::RegistryValue> debugger = key->Query("Debugger");
  if (debugger) return true;
  if (!NotFound(debugger.error())) return std::nullopt;
  Result<platform::RegistryValue> autov = key->Query("Auto");
  if (!autov) {
    if (NotFound(autov.error())) return false;
    return std::nullopt;
  }
  if (autov->type != platform::kRegSz) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(autov->data.data()), autov->data.size());
  return text != "0";
}

void CollectView(const Machine& m, const std::string& name, platform::RegistryView view, std::vector<Reason>& out) {
  out.push_back(ExclusionReason(m, name));
  out.push_back(LocalDumpsReason(m, name, view));
  std::optional<bool> enabled = AeDebugEnabled(m, view);
  if (!enabled) {
    out.emplace_back("unreadable");
  } else if (*enabled) {
    out.emplace_back("aedebug-collector");
  }
  if (std::optional<Reason> r = KeyReason(m.registry->Open(std::string(kIfeoKey) + "\\" + name, view), "ifeo")) {
    out.push_back(*r);
  }
  if (std::optional<Reason> r =
          KeyReason(m.registry->Open(std::string(kSilentExitKey) + "\\" + name, view), "silent-process-exit")) {
    out.push_back(*r);
  }
}

std::optional<std::string> ProgramName(const Machine& m) {
  if (!m.registry || !m.program_path) return std::nullopt;
  return ExecutableName(m.program_path());
}

}  // namespace

Reason::Reason(std::string_view text) : text_(InVocabulary(text) ? std::string(text) : std::string("unreadable")) {}

bool Reason::IsWarning() const { return std::find(kWarnings.begin(), kWarnings.end(), text_) != kWarnings.end(); }

Reason BoundedReason(std::string_view text) { return Reason(text); }

std::vector<Reason> WarningSet(const std::vector<Reason>& reasons) {
  std::vector<Reason> out;
  for (const Reason& r : reasons) {
    if (r.IsWarning()) out.push_back(r);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

PlatformResult DumpWarnings(const std::vector<Reason>& warnings) { return {Reason::None(), WarningSet(warnings)}; }

NativeCheck UnavailableNativeCheck() {
  return [] { return std::string("native-unavailable"); };
}

Reason TracebackReason(const std::optional<std::string>& value) {
  if (!value || value->empty()) return Reason::None();
  for (std::string_view level : {"none", "single", "all", "system"}) {
    if (*value == level) return Reason::None();
  }
  return Reason("traceback-config");
}

Reason RuntimeReason() { return TracebackReason(Getenv(kTracebackVariable)); }

Reason ScrubEnvironment() {
  Reason r = RuntimeReason();
  if (!r.IsNone()) return r;
  std::vector<std::string> doomed;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    std::string upper = Upper(name);
    if (upper.starts_with("WLOG_") || upper == "SSLKEYLOGFILE") doomed.emplace_back(name);
  }
  for (const std::string& name : doomed) (void)::unsetenv(name.c_str());
  return Reason::None();
}

std::optional<std::string> ExecutableName(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  size_t slash = path->find_last_of("/\\");
  std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
  if (name.size() < 5 || name.size() > 259) return std::nullopt;
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!lower.ends_with(".exe")) return std::nullopt;
  return name;
}

std::optional<std::string> ReadProgramPath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

bool CoreDumpAllowed() {
  if (::prctl(PR_GET_DUMPABLE) != 0) return true;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_CORE, &rl) != 0) return true;
  return rl.rlim_cur > 0;
}

PlatformResult EstablishPlatform(const Machine& m) {
  std::optional<std::string> name = ProgramName(m);
  if (!name) return DumpWarnings({Reason("unreadable")});
  // Excluding the program from error reporting for this user: the value named after it, 1.
  Result<platform::SecurityDescriptor> sd =
      platform::ParseSDDL("O:" + m.user_sid + "D:P(A;;GA;;;" + m.user_sid + ")(A;;GA;;;SY)");
  if (!sd) return DumpWarnings({Reason("wer-registration")});
  Result<platform::RegistryKey> key = m.registry->Create(platform::Hive::User(m.user_sid), kExcludedKey, *sd);
  if (!key || !key->Set(*name, platform::RegistryValue::Dword(1))) return DumpWarnings({Reason("wer-registration")});
  return DumpWarnings({});
}

PlatformResult CheckPlatform(const Machine& m) {
  std::optional<std::string> name = ProgramName(m);
  if (!name) return DumpWarnings({Reason("unreadable")});
  std::vector<Reason> found;
  for (platform::RegistryView view : {platform::RegistryView::k64, platform::RegistryView::k32}) {
    CollectView(m, *name, view, found);
  }
  if (m.core_dump_allowed && m.core_dump_allowed()) found.emplace_back("core-dump-policy");
  return DumpWarnings(found);
}

Policy::Policy(NativeCheck native, PlatformProbe platform, Observer observer, std::vector<Reason> startup)
    : native_(std::move(native)),
      startup_warnings_(std::move(startup)),
      platform_(std::move(platform)),
      observer_(std::move(observer)) {}

Snapshot Policy::SnapshotLocked() const { return {ready_ && !retired_, retired_, refusal_, warnings_}; }

Reason Policy::RecheckReason() {
  Reason reason = RuntimeReason();
  std::optional<std::vector<Reason>> probed;
  if (reason.IsNone() && platform_) {
    PlatformResult pr = platform_();
    reason = BoundedReason(pr.refusal.Scalar());
    probed = std::move(pr.warnings);
  }
  if (reason.IsNone()) reason = native_ ? BoundedReason(native_()) : Reason("native-unavailable");

  Snapshot snap;
  bool notify = false;
  {
    std::lock_guard<sync::RankedMutex> lock(mu_);
    std::vector<Reason> next_warnings = warnings_;
    if (probed) {
      std::vector<Reason> all = startup_warnings_;
      all.insert(all.end(), probed->begin(), probed->end());
      next_warnings = WarningSet(all);
    }
    notify = next_warnings != warnings_ || (!ready_ && !retired_);
    warnings_ = std::move(next_warnings);
    if (!reason.IsNone() || retired_) {
      ready_ = false;
      retired_ = true;
      for (auto& entry : consumers_) entry.second();
      consumers_.clear();
      if (reason.IsNone()) reason = Reason("retired");
    } else {
      ready_ = true;
    }
    refusal_ = reason;
    snap = SnapshotLocked();
  }
  if (notify && observer_) observer_(snap);
  return reason;
}

Snapshot Policy::SnapshotOf(const Policy* p) {
  if (p == nullptr) return {false, false, Reason("native-unavailable"), {}};
  std::lock_guard<sync::RankedMutex> lock(const_cast<Policy*>(p)->mu_);
  return p->SnapshotLocked();
}

bool Policy::Ready(const Policy* p) {
  if (p == nullptr) return false;
  std::lock_guard<sync::RankedMutex> lock(const_cast<Policy*>(p)->mu_);
  return p->ready_ && !p->retired_;
}

Reason Policy::RecheckWithReason(Policy* p) {
  if (p == nullptr) return Reason("native-unavailable");
  return p->RecheckReason();
}

Status Policy::Recheck(Policy* p) {
  if (RecheckWithReason(p).IsNone()) return Ok();
  return Fail(CustodyError());
}

Result<std::function<void()>> Policy::Track(Policy* p, std::function<void()> callback) {
  if (p == nullptr || !callback) return Fail(CustodyError());
  std::lock_guard<sync::RankedMutex> lock(p->mu_);
  if (p->ready_ && !p->retired_) {
    uint64_t id = ++p->next_;
    p->consumers_.emplace(id, std::move(callback));
    return std::function<void()>([p, id] {
      std::lock_guard<sync::RankedMutex> untrack_lock(p->mu_);
      p->consumers_.erase(id);
    });
  }
  callback();
  return Fail(CustodyError());
}

Status Policy::Commit(Policy* p, const Context* ctx, const std::function<Status()>& step) {
  if (p == nullptr || ctx == nullptr || !step) return Fail(CustodyError());
  std::lock_guard<sync::RankedMutex> lock(p->mu_);
  if (ctx->Done() || !p->ready_ || p->retired_) return Fail(CustodyError());
  return step();
}

void Policy::Monitor(Policy* p, const Context& ctx) {
  while (ctx.Sleep(std::chrono::seconds(1))) {
    if (!RecheckWithReason(p).IsNone()) return;
  }
}

Policy::Established EstablishWithProbes(NativeCheck native, Observer observer, const PlatformProbe& establish,
                                        PlatformProbe check) {
  if (!native) return {nullptr, Reason("native-unavailable"), Fail(CustodyError())};
  Reason reason = RuntimeReason();
  if (reason.IsNone()) reason = BoundedReason(native());
  if (!reason.IsNone()) return {nullptr, reason, Fail(CustodyError())};
  PlatformResult startup = establish ? establish() : DumpWarnings({});
  if (!startup.refusal.IsNone()) return {nullptr, BoundedReason(startup.refusal.Scalar()), Fail(CustodyError())};
  std::unique_ptr<Policy> policy(
      new Policy(std::move(native), std::move(check), std::move(observer), WarningSet(startup.warnings)));
  Reason first = policy->RecheckReason();
  if (!first.IsNone()) return {nullptr, first, Fail(CustodyError())};
  return {std::move(policy), first, Ok()};
}

Policy::Established EstablishObserved(NativeCheck native, Observer observer, const Machine& machine) {
  return EstablishWithProbes(
      std::move(native), std::move(observer), [machine] { return EstablishPlatform(machine); },
      [machine] { return CheckPlatform(machine); });
}

}  // namespace kiv::clients::streamsecretpolicy
