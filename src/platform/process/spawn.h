// Starting a program from a verified descriptor.
//
// The child is forked, puts its signal state back to what a program expects to start with
// (SIGPIPE at its default action and no signal blocked, whatever the parent ignored or blocked:
// an ignored signal and the blocked mask would otherwise pass through exec), runs the caller's
// preparation, and executes the image through the descriptor the caller verified (execveat with
// AT_EMPTY_PATH), never by its name. A close-on-exec report pipe tells the parent how the start
// went: a record names the step that failed and its errno, and the pipe's end of file without
// one means exec succeeded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::platform {

// One record on a child's report pipe: the step it failed at (step 0 with errno 0 is an interim
// "ready" a preparation may send) and the errno of the failure.
struct ChildReport {
  int32_t step = 0;
  int32_t err = 0;
};

// The steps Spawn itself reports; a preparation numbers its own steps from 1.
inline constexpr int32_t kChildStepOutput = -2;  // discarding standard output and error
inline constexpr int32_t kChildStepExec = -1;

struct SpawnSpec {
  int image_fd = -1;              // the verified executable
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // the whole environment
  bool discard_output = false;    // standard output and error go to /dev/null
  // Runs in the child after its signal state is reset and before exec, so it may make only
  // async-signal-safe calls (everything it uses is built before Spawn). It may write interim
  // records to `report`. Returns 0 to go on, or the number of the step that failed with errno
  // set; the child then reports that step and exits.
  std::function<int32_t(int report)> prepare;
};

// A started child, with the read end of its report pipe. The child itself is the caller's to
// reap (or to hand to ReapInBackground).
class SpawnedChild {
 public:
  SpawnedChild(SpawnedChild&& other) noexcept;
  SpawnedChild& operator=(SpawnedChild&&) = delete;
  SpawnedChild(const SpawnedChild&) = delete;
  ~SpawnedChild();

  pid_t pid() const { return pid_; }

  // The next record, waiting under ctx; nullopt once the pipe closed (the child executed the
  // image, or ended without a word).
  Result<std::optional<ChildReport>> NextReport(const Context& ctx);
  // Waits under ctx until the child has executed the image: Ok when the pipe closes without a
  // record, else the failure the record names (what: the operation, for the error's text).
  Status WaitExec(const Context& ctx, std::string_view what);

 private:
  friend Result<SpawnedChild> Spawn(const SpawnSpec& spec);
  SpawnedChild(pid_t pid, int report) : pid_(pid), report_(report) {}
  pid_t pid_ = 0;
  int report_ = -1;
};

// Forks and starts the child as described above. Fails (with nothing started) when the pipe or
// the fork cannot be made.
Result<SpawnedChild> Spawn(const SpawnSpec& spec);

// The error of a failure record: "<what>: <step name>" with its errno (step names: "exec",
// "discard output", or `step_name` for the preparation's own steps).
Error ChildStartError(std::string_view what, const ChildReport& report,
                      const std::function<std::string(int32_t)>& step_name = nullptr);

// Reaps pid on a thread of its own whenever it ends, so a child that runs on by itself leaves no
// zombie behind.
void ReapInBackground(pid_t pid);

}  // namespace kiv::platform
