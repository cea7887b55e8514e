#include "shell/application/autostart.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/application/autostart_posix.h"

namespace kiv::shell::application {
namespace {

TEST(AutostartText, IdentifierRules) {
  struct Row {
    std::string identifier;
    std::string error;  // empty: accepted
  };
  Row rows[] = {
      {"", ""},
      {std::string(200, 'a'), ""},
      {std::string(201, 'a'), "autostart identifier too long (max 200): \"" + std::string(201, 'a') + "\""},
      {"a.b_c-d", ""},
      {"a b", "autostart identifier contains invalid character \" \" (allowed: A-Za-z0-9._-)"},
      {"x/y", "autostart identifier contains invalid character \"/\" (allowed: A-Za-z0-9._-)"},
      {"caf\xc3\xa9", "autostart identifier contains invalid character \"\xc3\xa9\" (allowed: A-Za-z0-9._-)"},
      {"a\"", "autostart identifier contains invalid character \"\\\"\" (allowed: A-Za-z0-9._-)"},
  };
  for (const Row& row : rows) {
    auto st = validateAutostartIdentifier(row.identifier);
    EXPECT_EQ(st ? std::string() : st.error().Text(), row.error) << row.identifier;
  }
}

TEST(AutostartText, SlugOfTheApplicationName) {
  std::pair<std::string, std::string> rows[] = {
      {"My App 2", "my-app-2"}, {"!!!", "dravo-app"}, {"", "dravo-app"}, {" -Tool.Box_ ", "tool.box"}, {"a\tb", "a-b"}, {"Ünï", "n"},
  };
  for (const auto& [name, slug] : rows) EXPECT_EQ(autostartSlug(name), slug) << name;
}

TEST(AutostartText, WindowsQuotingAndProgramPart) {
  std::pair<std::string, std::string> quote[] = {
      {"plain-arg", "plain-arg"},
      {"", "\"\""},
      {"C:\\Program Files\\App\\app.exe", "\"C:\\Program Files\\App\\app.exe\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"dir with space\\", "\"dir with space\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
  };
  for (const auto& [in, out] : quote) EXPECT_EQ(quoteWindowsArg(in), out) << in;
  std::pair<std::string, std::string> exe[] = {
      {"  \"C:\\Program Files\\App.exe\" --x", "c:\\program files\\app.exe"},
      {"\"C:\\Unclosed App.exe", "c:\\unclosed app.exe"},
      {"C:\\App.EXE --flag", "c:\\app.exe"},
      {"C:\\App.exe\t-x", "c:\\app.exe"},
      {"   ", ""},
  };
  for (const auto& [in, out] : exe) EXPECT_EQ(parseWindowsCommandExe(in), out) << in;
}

TEST(AutostartText, DesktopExecQuotingReadsBack) {
  std::pair<std::string, std::string> rows[] = {
      {"--flag-only", "--flag-only"},
      {"", "\"\""},
      {"/opt/my folder/prog", "\"/opt/my folder/prog\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"$HOME`x`\\", "\"\\$HOME\\`x\\`\\\\\""},
      {"100%", "100%%"},
  };
  for (const auto& [in, out] : rows) {
    EXPECT_EQ(QuoteDesktopExecArg(in), out) << in;
    EXPECT_EQ(DesktopExecProgram(UnescapeDesktopString(EscapeDesktopString(QuoteDesktopExecArg(in) + " --more"))), in) << in;
  }
}

class XdgAutostartEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv.autoXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    folder = root + "/home/.config/autostart";
    bin_dir = root + "/my folder";
    ASSERT_EQ(mkdir(bin_dir.c_str(), 0755), 0);
    program = bin_dir + "/prog.sh";
    out = root + "/argv";
    std::ofstream script(program);
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << out << ".tmp' && mv '" << out << ".tmp' '" << out << "'\n";
    script.close();
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  }
  void TearDown() override { (void)system(("rm -rf '" + root + "'").c_str()); }

  XdgAutostart Make(const std::string& name, std::string exe = {}) {
    if (exe.empty()) exe = program;
    return XdgAutostart(name, folder, [exe]() -> Result<std::string> { return exe; });
  }
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
      while (auto* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static int Run(const std::string& command) {
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string root, folder, bin_dir, program, out;
};

TEST_F(XdgAutostartEntry, StatusEnableRenameAndDisable) {
  auto a = Make("My App 2");
  auto st = a.status();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Enabled);
  EXPECT_TRUE(st->Path.empty());
  EXPECT_TRUE(a.disable());  // nothing registered, no folder: success

  AutostartManager manager(std::make_unique<XdgAutostart>(Make("My App 2")));
  ASSERT_TRUE(manager.Enable());
  EXPECT_EQ(Entries(), std::vector<std::string>{"my-app-2.desktop"});
  auto enabled = manager.IsEnabled();
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(*enabled);
  st = manager.Status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Path, folder + "/my-app-2.desktop");
  EXPECT_EQ(st->Strategy, "xdg-autostart");

  // Another identifier replaces the registration: one entry, under the new name.
  ASSERT_TRUE(manager.EnableWithOptions({"renamed.id", {"--tray"}}));
  EXPECT_EQ(Entries(), std::vector<std::string>{"renamed.id.desktop"});
  EXPECT_NE(Read(folder + "/renamed.id.desktop").find("Exec=\"" + program + "\" --tray\n"), std::string::npos);

  // Another program's entry is never taken for ours.
  ASSERT_TRUE(Make("Other", "/usr/bin/other").enable({"other", {}}));
  ASSERT_TRUE(manager.Disable());
  EXPECT_EQ(Entries(), std::vector<std::string>{"other.desktop"});
  enabled = manager.IsEnabled();
  ASSERT_TRUE(enabled);
  EXPECT_FALSE(*enabled);
}

TEST_F(XdgAutostartEntry, RefusalsLeaveNothingBehind) {
  auto a = Make("App");
  auto bad_id = a.enable({"a b", {}});
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().Text(), "autostart identifier contains invalid character \" \" (allowed: A-Za-z0-9._-)");
  auto injected = a.enable({"", {"x\nHidden=true"}});
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().Text(), "autostart argument contains a control character: \"x\\nHidden=true\"");
  EXPECT_TRUE(Entries().empty());
}

// Reads the NUL-separated arguments the program wrote, waiting (bounded) for the launcher's
// child to rename them into place.
std::vector<std::string> WrittenArgs(const std::string& out) {
  for (int i = 0; i < 30000 && access(out.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string got = ss.str();
  std::vector<std::string> seen;
  size_t pos = 0;
  while (pos < got.size()) {
    size_t end = got.find('\0', pos);
    seen.push_back(got.substr(pos, end - pos));
    pos = end + 1;
  }
  return seen;
}

TEST_F(XdgAutostartEntry, EntryIsValidAndSessionLaunchersPassArgumentsIntact) {
  // GIO's launcher (what desktop sessions start autostart entries with) reads every quoting
  // form of the entry. dex reads neither an escaped quote, dollar nor backquote inside quotes,
  // nor the entry's escaped backslash or doubled percent, so its launch carries the arguments
  // it can read: words with spaces, the empty one, shell symbols.
  std::vector<std::string> all = {"--plain", "two words", "quote \"inside\"", "back\\slash end\\", "$HOME `id`", "50%", "", "semi;colon"};
  std::vector<std::string> dex_readable = {"--plain", "two words", "", "semi;colon", "x's", "a|b&c"};
  struct Row {
    const char* launcher;
    std::vector<std::string> args;
  };
  Row rows[] = {{"gio", all}, {"dex", dex_readable}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.launcher);
    unlink(out.c_str());
    auto a = Make("Dravo \"Test\"\\App");
    ASSERT_TRUE(a.enable({"", row.args}));
    std::string entry = folder + "/dravo-testapp.desktop";
    ASSERT_EQ(Entries(), std::vector<std::string>{"dravo-testapp.desktop"});
    EXPECT_EQ(Run("desktop-file-validate '" + entry + "' > '" + root + "/validate.log' 2>&1"), 0) << Read(root + "/validate.log");
    std::string launch = std::string(row.launcher) == "dex"
                             ? "dex '" + entry + "'"
                             : "/usr/bin/python3 -c 'import sys, gi; gi.require_version(\"Gio\", \"2.0\"); from gi.repository import Gio; "
                               "sys.exit(0 if Gio.DesktopAppInfo.new_from_filename(sys.argv[1]).launch([], None) else 1)' '" +
                                   entry + "'";
    ASSERT_EQ(Run(launch + " > '" + root + "/launch.log' 2>&1"), 0) << Read(root + "/launch.log");
    EXPECT_EQ(WrittenArgs(out), row.args);
  }
}

}  // namespace
}  // namespace kiv::shell::application
