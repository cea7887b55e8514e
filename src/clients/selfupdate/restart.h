// Pieces of the restart through the launcher that stand on their own: the launcher's environment
// and the transaction's copy of the feed read credential.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/selfupdate/processref.h"
#include "clients/selfupdate/store.h"
#include "clients/vault/dpapiblob/dpapiblob.h"
#include "p2p/updatefeed/https.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/pinned/pinned.h"
#include "platform/process/process.h"

namespace kiv::clients::selfupdate {

inline constexpr std::string_view kLauncherProgram = "KivConnectLauncher.exe";
inline constexpr std::string_view kCredentialPurposePrefix = "client-update.";

// The launcher's environment: the given entries in order, less KIV_REMOTE_DATA_DIR and every
// KIV_UPDATE_* entry (names compared in upper case), then KIV_REMOTE_DATA_DIR=<data root> last.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& environment, const std::string& data_root);
// The process's own environment through ChildEnvironment.
std::vector<std::string> ChildEnvironment(const std::string& data_root);

// The sealed blob file transactions/<id>/read-credential.dpapi of the purpose "client-update.<id>";
// an id that is not 32 lower-case hexadecimal characters is ErrPackageMismatch.
Result<std::unique_ptr<vault::dpapiblob::DPAPIBlobFile>> TransactionCredential(const std::string& install_root,
                                                                               const std::string& id,
                                                                               platform::DataProtection protection);

// The launcher's first output line is looked for within this many bytes.
inline constexpr size_t kLauncherEchoLimit = 256;

// The first line of the launcher's output: up to the first line feed (a carriage return before
// it dropped) or the end of the output, within the first 256 bytes; none when the output is
// empty or holds no line feed in its first 256 bytes while it goes on.
std::optional<std::string> FirstLine(std::string_view output, bool ended);

// A queue of one result, the launcher's exit, delivered once and then closed. The waiting task
// that sends it runs detached and may outlive the process's statics, so it sends the wait status
// alone (none when the wait failed) and the receiver makes the error.
class DoneQueue {
 public:
  void Send(std::optional<int> wait_status);
  // Nothing for exit code 0, an error otherwise, or the context's error first; after the one
  // result, closed: the cancellation error.
  Status Receive(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<int> status_;
  bool sent_ = false;
  bool taken_ = false;
};

// A started restart: the client, once its window shell has ended, records its clean shutdown
// or cancels the transaction.
struct Restart {
  std::string ID;
  ProcessRef Parent;
  // The launcher's exit: nothing for code 0, an error otherwise.
  std::shared_ptr<DoneQueue> Done;
  std::shared_ptr<Store> store;

  Status Cancel() const;
  Status CompleteShutdown() const;
};

// A pipe for the launcher's output, both ends close-on-exec.
Result<std::pair<int, int>> LauncherOutputPipe();

// What the restart path needs beside the service's staged candidate: the feed read credential,
// the client data root for the launcher's environment, the releases' publisher identifier, the
// console, the data protection of the credential copy and the launcher's publisher check.
struct RestartSetup {
  p2p::updatefeed::TokenFunc token;
  std::string data_root;
  std::string publisher_id;
  ConsentSystem consent;
  const platform::DataProtection* protection = nullptr;
  std::function<Status(const Context&, const platform::PinnedHandle&)> verify_launcher;
  const Clock* clock = &SystemClock();
  // The launcher's output pipe (read end, write end; both close-on-exec) and the open of the
  // started launcher by its pid: the system's unless a test replaces one to fail it.
  std::function<Result<std::pair<int, int>>()> output_pipe = LauncherOutputPipe;
  std::function<Result<platform::Process>(pid_t)> open_launcher = platform::Process::OpenChild;
};

}  // namespace kiv::clients::selfupdate
