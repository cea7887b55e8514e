// Whether this process may hold stream secrets (the one-time stream credentials), and the watch
// kept over that answer while one is held.
//
// The policy is established once per client runtime. It refuses when the process could leak a
// secret on its own (a crash-traceback setting outside the four known levels, or a native check
// that is missing or refuses) and reports as warnings every machine setting that would capture
// this program's memory on a crash. Warnings never refuse. Once it refuses it retires for good
// and tells every tracked holder to drop its secret.
//
// The crash-traceback setting is the environment variable KIV_TRACEBACK: unset or empty, "none",
// "single", "all" and "system" pass. The variables that could write secrets ("WLOG_*" and
// "SSLKEYLOGFILE", any case) are removed by ScrubEnvironment alone, which the client program's
// entry calls before any other thread starts; the checks of the policy only read the environment.
//
// Every refusal that is an error is "STREAM_CREDENTIAL_CUSTODY".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "platform/registry/registry.h"

namespace kiv::clients::streamsecretpolicy {

// Taken above the link endpoint's lock and below the stream credential attempt's and slot's.
inline constexpr int kRankCustodyPolicy = 440;

inline constexpr std::string_view kTracebackVariable = "KIV_TRACEBACK";

// One of the closed vocabulary of reasons; any other text is kept as "unreadable".
class Reason {
 public:
  Reason() = default;
  explicit Reason(std::string_view text);
  static Reason None() { return Reason("none"); }
  const std::string& Scalar() const { return text_; }
  bool IsNone() const { return text_ == "none"; }
  bool IsWarning() const;
  bool operator==(const Reason&) const = default;
  auto operator<=>(const Reason& o) const { return text_ <=> o.text_; }

 private:
  std::string text_ = "none";
};

// A reason from the native check or a platform probe, kept only when in the vocabulary.
Reason BoundedReason(std::string_view text);
// The warning reasons of `reasons`, each once, sorted by bytes.
std::vector<Reason> WarningSet(const std::vector<Reason>& reasons);

struct PlatformResult {
  Reason refusal;
  std::vector<Reason> warnings;
};
// A result with refusal "none" and the warning set of `warnings`.
PlatformResult DumpWarnings(const std::vector<Reason>& warnings);

struct Snapshot {
  bool Ready = false;
  bool Retired = false;
  Reason Refusal;
  std::vector<Reason> Warnings;
};

using NativeCheck = std::function<std::string()>;
using PlatformProbe = std::function<PlatformResult()>;
using Observer = std::function<void(const Snapshot&)>;

// The native check of a client without a native session engine: always "native-unavailable".
NativeCheck UnavailableNativeCheck();

// The crash-traceback rule over a value of KIV_TRACEBACK (none when unset).
Reason TracebackReason(const std::optional<std::string>& value);
// The runtime check as the policy runs it: the traceback rule over the environment.
Reason RuntimeReason();
// The traceback rule; when it passes, removes every "WLOG_*" and "SSLKEYLOGFILE" variable (names
// compared upper-cased; a failed removal is ignored). Not safe while other threads run.
Reason ScrubEnvironment();

// The last element of `path` when it can be used as the program name: 5 to 259 bytes whose
// lower-case form ends in ".exe".
std::optional<std::string> ExecutableName(const std::optional<std::string>& path);

// What the machine probes read.
struct Machine {
  const platform::Registry* registry = nullptr;
  std::string user_sid;  // the hive standing for HKEY_CURRENT_USER
  // The full path of this program's file; none when it cannot be read.
  std::function<std::optional<std::string>()> program_path;
  // True while this process would write a core dump; none leaves the probe out.
  std::function<bool()> core_dump_allowed;
};

// /proc/self/exe, read at each call.
std::optional<std::string> ReadProgramPath();
// True while the process is dumpable or RLIMIT_CORE is above 0.
bool CoreDumpAllowed();

// The establishment probe: registers the program in error reporting's excluded applications.
PlatformResult EstablishPlatform(const Machine& m);
// The recurring probe over both registry views (and the core-dump probe when present).
PlatformResult CheckPlatform(const Machine& m);

class Policy {
 public:
  struct Established;

  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;

  // A null policy answers as "no policy" in every call below.
  static Snapshot SnapshotOf(const Policy* p);
  static bool Ready(const Policy* p);
  static Status Recheck(Policy* p);
  static Reason RecheckWithReason(Policy* p);
  // The untrack operation, or an error after the callback has been called (a retired policy).
  static Result<std::function<void()>> Track(Policy* p, std::function<void()> callback);
  static Status Commit(Policy* p, const Context* ctx, const std::function<Status()>& step);
  // Rechecks every second of the context's clock until the context ends or a refusal is found.
  static void Monitor(Policy* p, const Context& ctx);

 private:
  friend Established EstablishWithProbes(NativeCheck, Observer, const PlatformProbe&, PlatformProbe);
  Policy(NativeCheck native, PlatformProbe platform, Observer observer, std::vector<Reason> startup);
  Reason RecheckReason();
  Snapshot SnapshotLocked() const;

  sync::RankedMutex mu_{kRankCustodyPolicy, "stream-secret policy"};
  NativeCheck native_;
  bool ready_ = false;
  bool retired_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> consumers_;
  Reason refusal_;
  std::vector<Reason> warnings_;
  std::vector<Reason> startup_warnings_;
  PlatformProbe platform_;
  Observer observer_;
};

struct Policy::Established {
  std::unique_ptr<Policy> policy;  // none on refusal
  Reason reason;
  Status status;
};

// Establishes the policy with the machine's probes.
Policy::Established EstablishObserved(NativeCheck native, Observer observer, const Machine& machine);
Policy::Established EstablishWithProbes(NativeCheck native, Observer observer, const PlatformProbe& establish,
                                        PlatformProbe check);

}  // namespace kiv::clients::streamsecretpolicy
