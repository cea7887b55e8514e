// The secure notice: while an unattended Stream session serves the secure desktop (sign-in,
// lock or UAC), the per-user badge cannot be shown, so KIVHostSecureNotice paints a topmost
// banner on the Winlogon desktop, started by the broker under the restricted helper token.
// Sharing on the secure desktop is allowed only while the broker holds fresh proof that the
// banner is painted.
//
// RunSecureNotice launches the notice for one binding (the authority's epoch and generation,
// the serving console snapshot, the device count), serves its private pipe with one "KIVSN002"
// request and answer per round, turns every good answer into a SecureNoticeEvidence for the
// sharing authority, and kills and reaps the notice when the binding is no longer current. It
// returns only when the notice's life has ended; it never ends with success.
//
// The notice's selection holds while the context is live, the caller's still-current function
// says yes, and the tracker's serving selection is still the binding's console snapshot, fresh
// within 10 s. Command-line nonces and pipe names are visible to every local user; the pipe's
// access list (SYSTEM only) is what protects it, so neither is treated as a secret.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/broker/console/observation.h"
#include "host/broker/streamconsole/tracker.h"
#include "host/machineservice/pipe.h"
#include "host/streamtypes/noticerecord.h"
#include "host/streamtypes/streamtypes.h"
#include "platform/job/job.h"
#include "platform/process/process.h"

namespace kiv::host::broker {

inline constexpr std::string_view kSecureNoticeImage = "KIVHostSecureNotice.exe";
inline constexpr std::string_view kNoticePipePrefix = "\\\\.\\pipe\\KIVHost.Service.Notice.";
inline constexpr uint32_t kSecureNoticeMinRelease = 20261016;
// How far ahead of the broker's tick a request's deadline lies: the notice takes requests
// whose deadline is at most 5000 ms ahead of its own tick, so this leaves it room for a skew.
inline constexpr uint64_t kNoticeDeadlineHorizonMs = 3000;
// The pause of a round whose selection did not hold: short, since the notice waits at most
// 2000 ms for its next request.
inline constexpr Duration kNoticeStaleRoundPause = std::chrono::milliseconds(50);

// The started notice, suspended until Resume.
struct launchedNotice {
  platform::Process process;
  std::function<Status()> resume;
};

// What a notice's life asks of the machine.
class secureNoticeSystem {
 public:
  virtual ~secureNoticeSystem() = default;
  // A stream package of release 20261016 or later that lists KIVHostSecureNotice.exe.
  virtual Status VerifyPackage() = 0;
  virtual std::string PackageDirectory() = 0;
  // The broker's own service token (broker variant).
  virtual Status VerifyServiceToken() = 0;
  virtual Result<std::array<uint8_t, 16>> Random() = 0;
  // The service manager's proof of the broker's own process.
  virtual Result<machineservice::Instance> BrokerInstance() = 0;
  // A kill-on-close job limited to one active process.
  virtual Result<platform::Job> NewJob() = 0;
  // The launch step on the launch thread: the notice started suspended inside the job under the
  // restricted helper token for the session, with this command line (argv[0] the image) and the
  // environment built for it.
  virtual Result<launchedNotice> Launch(uint32_t session, const std::vector<std::string>& argv, platform::Job& job) = 0;
  // The process's token still verifies as a helper token for the session.
  virtual Status VerifyHelperToken(const platform::Process& process, uint32_t session) = 0;
  // GetTickCount64.
  virtual uint64_t Tick() = 0;
  // Event 604 ("stream-advisory-reap").
  virtual void ReportIPCFailure(const Error& err) = 0;
};

// How one notice life ended: the notice process (zero until it was identified) and why.
struct secureNoticeEnd {
  machineservice::Instance notice;  // zero until the process was identified
  Error err;
};


// Runs one notice life; see above. `counts`: with exactly one count function, each request's
// count is its result.
secureNoticeEnd RunSecureNotice(const Context& ctx, secureNoticeSystem& system,
                                const machineservice::PipeEnvironment& pipes, StreamConsoleTracker* tracker,
                                const StreamDesktopObserver& observer, const std::function<bool()>& stillCurrent,
                                const std::function<Status(const streamtypes::SecureNoticeEvidence&)>& evidence,
                                const streamtypes::SecureNoticeBinding& binding,
                                const std::vector<std::function<uint32_t()>>& counts = {});

// The notice pipe's name for a nonce.
std::string NoticePipeName(const std::array<uint8_t, 16>& nonce);

}  // namespace kiv::host::broker
