#include "cmd/kiv-host-maintenance/confirm.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/maintenance/verbs.h"
#include "platform/desktop/xvfb_testing.h"

// GTK, its fonts and its bus keep caches for the life of the process, which the leak checker
// would report at exit; leaks of this project's own code are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libdbus-1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libatk\nleak:libX11.so\n";
}

namespace kiv::cmd {
namespace {

using platform::desktop::testing::RunTool;
using platform::desktop::testing::Xvfb;

// Without a display the question is answered No, at once.
TEST(AskYesNo, NoDisplayIsNo) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::_exit(AskYesNo("caption", "text", 0x124) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The dialog is found by its caption on the display; Enter takes the preselected No, Escape
// closes it as No, and only the Yes button's key answers Yes.
TEST(AskYesNo, AnswersFromTheDialogOnTheDisplay) {
  Xvfb x;
  ASSERT_TRUE(x.ok()) << x.failure();
  ::setenv("DISPLAY", x.display().c_str(), 1);
  const std::string caption(host::maintenance::kRemoveCaption);
  struct Row {
    const char* keys;
    bool yes;
  };
  for (const Row& row : std::vector<Row>{{"Return", false}, {"Escape", false}, {"alt+y", true}}) {
    std::string found;
    std::thread answer([&] {
      auto search = RunTool({"xdotool", "search", "--sync", "--name", caption}, x.display());
      found = search.out;
      if (search.status != 0) return;
      const std::string window = search.out.substr(0, search.out.find('\n'));
      RunTool({"xdotool", "windowfocus", "--sync", window}, x.display());
      RunTool({"xdotool", "key", row.keys}, x.display());
    });
    const bool yes = AskYesNo(caption, host::maintenance::kRemoveText, host::maintenance::kRemoveStyle);
    answer.join();
    EXPECT_FALSE(found.empty()) << row.keys;
    EXPECT_EQ(yes, row.yes) << row.keys;
  }
}

}  // namespace
}  // namespace kiv::cmd
