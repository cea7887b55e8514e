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
#include <vector>

#include <gtest/gtest.h>

#include "base/durable/durable.h"

namespace kiv::durable::testing {

namespace kill_points_detail {
inline int kill_at = 0;
inline int boundaries = 0;
inline int report_fd = -1;
// Set in a child that is killed nowhere and writes the label of each boundary it passes, one a line
// (BoundariesOf).
inline bool report_each = false;
inline void At(const std::string& label) {
  ++boundaries;
  if (report_each) {
    const std::string line = label + "\n";
    (void)!write(report_fd, line.data(), line.size());
    return;
  }
  if (boundaries != kill_at) return;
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
// Forks the child: it runs before, then body with its boundaries counted from there, killed at
// boundary kill (none for 0) or writing each boundary's label when each is set, its reports going
// to report[1]. The parent keeps report[0].
inline pid_t Fork(int kill, bool each, const int report[2], const std::function<bool()>& body,
                  const std::function<bool()>& before, const std::function<void()>& install) {
  const pid_t child = fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    if (before && !before()) _exit(2);
    kill_at = kill;
    boundaries = 0;
    report_fd = report[1];
    report_each = each;
    if (install) install();
    internal::SetStepObserverForTest(AtStep);
    internal::SetSyncObserverForTest(AtSync);
    _exit(body() ? 3 : 4);
  }
  close(report[1]);
  return child;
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
  const pid_t child = kill_points_detail::Fork(kill_at, false, report, body, before, install);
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

// Runs body in a forked child as RunKilledAt does but kills it nowhere, and gives the label of each
// boundary the child passed, in order: boundary i's label is the one RunKilledAt(i, ...) gives for
// the same body. Nothing when the body did not run through. A test that splits its kill points
// among cases of their own checks here what the points pass through as a whole.
inline std::optional<std::vector<std::string>> BoundariesOf(const std::function<bool()>& body,
                                                            const std::function<bool()>& before = nullptr,
                                                            const std::function<void()>& install = nullptr) {
  int report[2];
  EXPECT_EQ(pipe(report), 0);
  const pid_t child = kill_points_detail::Fork(0, true, report, body, before, install);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(report[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the child ended with " << status;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 3) return std::nullopt;
  std::vector<std::string> labels;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    labels.push_back(text.substr(start, end - start));
  }
  return labels;
}

}  // namespace kiv::durable::testing
