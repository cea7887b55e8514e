// What this process reports of the stream-secret custody policy: the start-up line (once per
// process), one warning line per reason for each Runtime, the closed family of
// "STREAM_CREDENTIAL_CUSTODY" codes, and the Runtime's change signal that makes the projection
// publish again when the observed protection changes.
//
// Every reason word is first kept to the policy's vocabulary; any other word reads "unreadable".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/signal.h"
#include "clients/desktopstate/runtime.h"

namespace kiv::clients::desktop {

// Where a diagnostic line goes (standard error in the product); the line has no line feed.
using CustodyLineWriter = std::function<void(std::string_view line)>;
// Writes to standard error, ended by a line feed; a failed write is ignored.
CustodyLineWriter StandardErrorWriter();

// "STREAM_CREDENTIAL_CUSTODY" for "none" and the empty word, else "STREAM_CREDENTIAL_CUSTODY_"
// and the kept word in upper case with "-" made "_".
std::string streamCustodyCode(std::string_view reason);

// "KIV_STREAM_CUSTODY state=<ready|refused> reason=<kept word>"
void writeStreamCustodyDiagnostic(const CustodyLineWriter& writer, std::string_view reason);

class custodyStartupReporter {
 public:
  // Writes the start-up line on its first call only, whatever the later reasons.
  void report(const CustodyLineWriter& writer, std::string_view reason);
  // Writes "KIV_STREAM_CUSTODY state=warning reason=<kept word> protection=weaker-crash-dumps" for
  // each warning not written before; only the warning list is read.
  void warnings(const CustodyLineWriter& writer, bool ready, bool retired, std::string_view refusal,
                const std::vector<std::string>& warning_words);

 private:
  std::once_flag once_;
  std::mutex mu_;
  std::set<std::string, std::less<>> seen_;  // guarded by mu_
};

// The one reporter of the process's start-up line.
custodyStartupReporter& ProcessCustodyReporter();

// The code shown when a stream session cannot run here.
std::string streamLocalCustodyCode(desktopstate::Runtime& runtime);
// The current change signal, made on first use.
std::shared_ptr<sync::Signal> streamProtectionChanges(desktopstate::Runtime& runtime);
// Fires the current signal (every waiter on it wakes once) and installs a fresh one.
void notifyStreamProtectionChanged(desktopstate::Runtime& runtime);

}  // namespace kiv::clients::desktop
