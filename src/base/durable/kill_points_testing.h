// Ends a forked writer at one boundary of its write: a named commit step (durable::MarkStep, or a
// component's own step hook wired to AtStep) or either side of a file or folder fsync inside the
// durable writes. Boundaries are counted from the moment the child starts the body, so a test
// runs the body with kill_at = 1, 2, ... until it completes, checking the files after each.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/durable/durable.h"

namespace kiv::durable::testing {

namespace kill_points_detail {
inline int kill_at = 0;
inline int boundaries = 0;
inline int report_fd = -1;
inline void At(const std::string& label) {
  if (++boundaries != kill_at) return;
  (void)!write(report_fd, label.data(), label.size());
  raise(SIGKILL);
}
inline void AtStep(std::string_view step) { At(std::string(step)); }
inline void AtSync(internal::SyncPoint point, std::string_view path) {
  using internal::SyncPoint;
  const char* side = point == SyncPoint::kBeforeFileSync     ? "before file fsync "
                     : point == SyncPoint::kAfterFileSync    ? "after file fsync "
                     : point == SyncPoint::kBeforeFolderSync ? "before folder fsync "
                                                             : "after folder fsync ";
  At(side + std::string(path.substr(path.rfind('/') + 1)));
}
}  // namespace kill_points_detail

// Runs body in a forked child that is killed at boundary number kill_at. Gives the boundary's
// label ("temp-created", "before folder fsync data", ...) when the child was killed there, nothing
// when the body ran through (it must then give true). `before` runs in the child before counting
// starts (opening what the body writes, say); `install` wires further step hooks to
// kill_points_detail::AtStep.
inline std::optional<std::string> RunKilledAt(int kill_at, const std::function<bool()>& body,
                                              const std::function<bool()>& before = nullptr,
                                              const std::function<void()>& install = nullptr) {
  int report[2];
  EXPECT_EQ(pipe(report), 0);
  pid_t child = fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    if (before && !before()) _exit(2);
    kill_points_detail::kill_at = kill_at;
    kill_points_detail::boundaries = 0;
    kill_points_detail::report_fd = report[1];
    if (install) install();
    internal::SetStepObserverForTest(kill_points_detail::AtStep);
    internal::SetSyncObserverForTest(kill_points_detail::AtSync);
    _exit(body() ? 3 : 4);
  }
  close(report[1]);
  char buf[256];
  ssize_t n = read(report[0], buf, sizeof buf);
  close(report[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return std::nullopt;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with " << status;
  EXPECT_GT(n, 0);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace kiv::durable::testing
