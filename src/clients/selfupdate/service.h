// The client update service: one feed verifier for "kiv-connect", one check cycle at a time
// (fetch the feed, download and stage a verified release into the install root), and a snapshot
// of its progress for the updates menu and the restart path.
//
// `work` serialises a check, a restart and Close: a check only tries it and returns at once when
// it is held; Close waits for it. `mu` guards the snapshot alone and is never held across a
// network or disk call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/selfupdate/bundle.h"
#include "clients/selfupdate/restart.h"
#include "p2p/updatefeed/verifier.h"

namespace kiv::clients::vault {
class Service;
}  // namespace kiv::clients::vault

namespace kiv::clients::selfupdate {

inline constexpr Duration kCheckTimeout = std::chrono::seconds(180);
inline constexpr Duration kCheckInterval = std::chrono::hours(6);

inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseChecking = "checking";
inline constexpr std::string_view kPhaseEndpointChecked = "endpoint-checked";
inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseStaged = "staged";
inline constexpr std::string_view kPhaseFailed = "failed";
inline constexpr std::string_view kPhaseRestarting = "restarting";

struct Snapshot {
  std::string InstalledVersion;
  std::string CandidateID;
  std::string Notice;
  std::string CandidateVersion;
  std::string Phase;
  std::string Reason;
  int64_t DownloadedBytes = 0;
  int64_t TotalBytes = 0;
  Time LastCheck;  // Time{}: the feed has not answered in this check
  bool Verified = false;
  bool operator==(const Snapshot&) const = default;
};

// The failure reason of an error, by the first feed error it is or wraps: "stale-feed",
// "bootstrap-or-repair-required", "rollback-refused", "incompatible-release", "package-mismatch"
// (also for malformed metadata), "verification-or-credential", else "download-or-storage".
std::string Reason(const Error& err);

// The locale code of the updates' texts for the user's preferred languages, in order: "pt" as
// "pt-BR" (for -br) or "pt-PT", "zh" as "zh-Hant" (hant, -tw, -hk, -mo) or "zh-Hans", "nb" and "no"
// as "nb-NO", else a primary subtag that is one of the twelve codes; "en" when none matches.
std::string Locale(const std::vector<std::string>& languages);

// The local data formats a client release must be able to read: seven fixed tokens and
// "codec-" with this build's codecs digest.
std::vector<std::string> LocalDataFormats();

struct ServiceSystem;

class Service {
 public:
  // ErrPackageMismatch unless the configured product is "kiv-connect" and a reader is given; the
  // verifier's own error unchanged. The reader becomes the verifier's package reader and its
  // progress reports into the snapshot.
  static Result<std::unique_ptr<Service>> New(Reader* reader, p2p::updatefeed::Config config,
                                               std::string installed_version);

  Snapshot snapshot() const;
  // One check cycle: success at once when another check, a restart or Close holds `work`; the
  // cancellation error after Close or once restarting.
  Status Check(const Context& ctx);
  // Checks at once, then every six hours after the previous check ended, each bounded to three
  // minutes, until the context ends.
  void Run(const Context& ctx);
  // Waits for a running check, ends all checks and closes the staged candidate.
  Status Close();

  // The restart path's pieces; without them (no token function) no restart starts.
  void set_restart_setup(RestartSetup setup) { restart_ = std::move(setup); }
  // The console the restart takes its consent from; the updates menu's idle test asks the same.
  const ConsentSystem& consent() const { return restart_.consent; }
  // Opens the update transaction of the staged candidate `candidate_id` under the console consent,
  // leaves the credential copy, starts the launcher ("--apply" and the id) and waits, until ctx
  // ends, for its echo of the id and its binding as helper. Every failure after the transaction
  // opened cancels it again (the credential copy removed) and puts the phase back to "staged".
  Result<Restart> StartRestart(const Context& ctx, const std::string& candidate_id, const RestartConsent& consent);

  // The restart path's hold: the staged candidate under `work`, or null when `work` is busy.
  std::unique_lock<std::mutex> TryWork();
  p2p::updatefeed::Candidate* candidate() const { return candidate_.get(); }
  void set_restarting() { restarting_ = true; }
  void set_notice(std::string notice);
  void set_phase(std::string_view phase);
  const p2p::updatefeed::Verifier& verifier() const { return *verifier_; }

 private:
  Service() = default;
  mutable std::mutex mu_;
  std::mutex work_;
  std::unique_ptr<p2p::updatefeed::Verifier> verifier_;
  Reader* reader_ = nullptr;
  const Clock* clock_ = nullptr;
  Snapshot snapshot_;
  std::unique_ptr<p2p::updatefeed::Candidate> candidate_;
  bool closed_ = false;
  bool restarting_ = false;
  RestartSetup restart_;
  // What OpenWindowsService built the service over, released with it.
  std::shared_ptr<void> keep_;
  friend Result<std::pair<std::unique_ptr<Service>, std::function<Status()>>> OpenWindowsService(
      const std::string& data_root, vault::Service* vault, const ServiceSystem& system);
};

}  // namespace kiv::clients::selfupdate
