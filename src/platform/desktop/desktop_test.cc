#include "platform/desktop/desktop.h"

#include <sched.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/desktop/xvfb_testing.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/desktop/xlib.h"

namespace kiv::platform::desktop {
namespace {

TEST(LocalDisplay, OnlyADisplayNumberAndScreenPass) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {":0", true},          {":12", true},          {":5.1", true},          {"", false},
      {":", false},          {"0", false},           {"localhost:0", false},  {"host:1.0", false},
      {":0.", false},        {":.0", false},         {":-1", false},          {":1a", false},
      {":/tmp/sock", false}, {":123456", false},     {":0.0.0", false},       {" :0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidLocalDisplay(c.name), c.valid) << c.name;
}

class DesktopRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = TempRoot::Make(false);
    ASSERT_TRUE(root.has_value());
    root_.emplace(std::move(*root));
    path_ = root_->path() + "/desktops";
  }
  void Write(const std::string& text, mode_t mode = 0644) {
    ::unlink(path_.c_str());
    std::ofstream(path_) << text;
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }
  std::optional<TempRoot> root_;
  std::string path_;
};

TEST_F(DesktopRecordTest, ReadsTheThreeLinesInAnyOrder) {
  Write("Input Winlogon\nWinlogon :7\nDefault :3.0\n");
  auto record = ReadDesktopRecord(path_);
  ASSERT_TRUE(record.has_value()) << record.error().Text();
  EXPECT_EQ(record->default_display, ":3.0");
  EXPECT_EQ(record->secure_display, ":7");
  EXPECT_EQ(record->input, DesktopKind::kWinlogon);
  EXPECT_EQ(record->Display(DesktopKind::kDefault), ":3.0");
  EXPECT_EQ(record->Display(DesktopKind::kWinlogon), ":7");
}

TEST_F(DesktopRecordTest, WrittenRecordReadsBack) {
  DesktopRecord record{":4", ":9", DesktopKind::kWinlogon};
  ASSERT_TRUE(WriteDesktopRecord(path_, record).has_value());
  auto back = ReadDesktopRecord(path_);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->default_display, ":4");
  EXPECT_EQ(back->secure_display, ":9");
  EXPECT_EQ(back->input, DesktopKind::kWinlogon);
  EXPECT_FALSE(WriteDesktopRecord(path_, DesktopRecord{"otherhost:0", ":9"}).has_value());
}

TEST_F(DesktopRecordTest, RefusesMalformedContent) {
  const char* cases[] = {
      "",                                                 // nothing
      "Default :0\nWinlogon :1\n",                        // no input line
      "Default :0\nWinlogon :1\nInput Default",           // unterminated
      "Default :0\nDefault :2\nWinlogon :1\nInput Default\n",
      "Default :0\nWinlogon :1\nInput Default\nInput Winlogon\n",
      "Default :0\nWinlogon :0\nInput Default\n",         // one display for both
      "Default remote:0\nWinlogon :1\nInput Default\n",   // a TCP display
      "Default :0\nWinlogon /tmp/.X11-unix/X1\nInput Default\n",
      "Default :0\nWinlogon :1\nInput Secure\n",
      "Default :0\nWinlogon :1\nInput Default\nExtra :2\n",
      "Default  :0\nWinlogon :1\nInput Default\n",        // two spaces
      "Default :0\r\nWinlogon :1\nInput Default\n",
  };
  for (const char* text : cases) {
    Write(text);
    EXPECT_FALSE(ReadDesktopRecord(path_).has_value()) << text;
  }
}

TEST_F(DesktopRecordTest, RefusesAFileOrFolderAnotherAccountCouldWrite) {
  const std::string good = "Default :0\nWinlogon :1\nInput Default\n";
  Write(good, 0664);
  EXPECT_FALSE(ReadDesktopRecord(path_).has_value()) << "group-writable";
  Write(good, 0646);
  EXPECT_FALSE(ReadDesktopRecord(path_).has_value()) << "world-writable";
  Write(good);
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(ReadDesktopRecord(path_).has_value()) << "another owner";
  Write(good);
  ASSERT_TRUE(ReadDesktopRecord(path_).has_value());
  std::string link = root_->path() + "/link";
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ReadDesktopRecord(link).has_value()) << "a link";
  Write(good + std::string(4096, '#'));
  EXPECT_FALSE(ReadDesktopRecord(path_).has_value()) << "too large";
  Write(good);
  ASSERT_EQ(::chmod(root_->path().c_str(), 0777), 0);
  EXPECT_FALSE(ReadDesktopRecord(path_).has_value()) << "folder writable by others";
  ASSERT_EQ(::chmod(root_->path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(root_->path().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(ReadDesktopRecord(path_).has_value()) << "folder of another owner";
  ASSERT_EQ(::chown(root_->path().c_str(), 0, 0), 0);
  EXPECT_TRUE(ReadDesktopRecord(path_).has_value());
}

// Root reaches a display whose access control is on only through the server's local-user
// rule, never with the cookie of an authority file it was pointed at.
TEST(ConnectLocal, UsesTheLocalUserRuleAndNeverAnAuthorityFile) {
  auto root = TempRoot::Make(false);
  ASSERT_TRUE(root.has_value());
  auto cookie = testing::MakeCookie(root->path());
  ASSERT_FALSE(cookie.path.empty()) << "xauth failed";
  testing::Xvfb server({.auth_file = cookie.path});
  ASSERT_TRUE(server.ok()) << "Xvfb did not start";
  ASSERT_TRUE(testing::AddCookieFor(cookie, server.display()));

  // The user's authority file holds the server's valid cookie, named both ways Xlib looks.
  std::string home = root->path() + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  std::string user_file = home + "/.Xauthority";
  {
    std::ifstream from(cookie.path, std::ios::binary);
    std::ofstream to(user_file, std::ios::binary);
    to << from.rdbuf();
  }
  ::setenv("XAUTHORITY", user_file.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, user_file.c_str(), IN_OPEN), 0);

  EXPECT_FALSE(ConnectLocal(server.display()).has_value()) << "the cookie was used";

  auto added = testing::RunTool({"xhost", "+si:localuser:root"}, server.display(), {"XAUTHORITY=" + cookie.path});
  ASSERT_EQ(added.status, 0) << added.out;
  ::setenv("XAUTHORITY", user_file.c_str(), 1);
  auto connection = ConnectLocal(server.display());
  ASSERT_TRUE(connection.has_value()) << connection.error().Text();
  EXPECT_GT(ScreenCount(connection->get()), 0);

  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the user's authority file was opened";
  ::close(watch);

  EXPECT_FALSE(ConnectLocal("localhost" + server.display()).has_value());
}

TEST(ConnectLocal, OpensTheDesktopTheRecordNames) {
  testing::Xvfb session, secure({.width = 800, .height = 600});
  ASSERT_TRUE(session.ok() && secure.ok()) << "Xvfb did not start";
  DesktopRecord record{session.display(), secure.display(), DesktopKind::kDefault};
  auto d = OpenDesktop(record, DesktopKind::kWinlogon);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(DisplayWidth(d->get(), 0), 800);
  auto s = OpenDesktop(record, DesktopKind::kDefault);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(DisplayWidth(s->get(), 0), 640);
  EXPECT_EQ(DesktopName(DesktopKind::kDefault), "Default");
  EXPECT_EQ(DesktopName(DesktopKind::kWinlogon), "Winlogon");
}

// A test server started from a network namespace of its own, where the abstract names of the
// numbers below a running server's are taken (so a server left to choose would land on that
// server's number), leaves the running server's socket file alone: clients in other namespaces
// reach that server only through it.
TEST(TestXvfb, FromAnotherNetworkNamespaceLeavesARunningServersSocketFileAlone) {
  testing::Xvfb running;
  ASSERT_TRUE(running.ok()) << running.failure();
  const std::string file = "/tmp/.X11-unix/X" + std::to_string(running.number());
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0) << file;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
    for (int n = 0; n < running.number(); ++n) {
      const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path + 1, name.data(), name.size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0) {
        ::_exit(3);
      }
    }
    int number = -1;
    {
      testing::Xvfb other;
      number = other.ok() ? other.number() : -1;
    }
    (void)!::write(report[1], &number, sizeof number);
    ::_exit(0);
  }
  ::close(report[1]);
  int number = -1;
  EXPECT_EQ(::read(report[0], &number, sizeof number), static_cast<ssize_t>(sizeof number));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GE(number, 0) << "the second server did not start";
  EXPECT_NE(number, running.number());
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0) << "the running server's socket file was removed";
  EXPECT_EQ(after.st_ino, before.st_ino) << "the running server's socket file was replaced";
  // Still the running server's: a client reaches it through the file.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, file.data(), file.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

}  // namespace
}  // namespace kiv::platform::desktop
