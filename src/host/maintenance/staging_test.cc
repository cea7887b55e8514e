#include "host/maintenance/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "host/machineservice/refusal.h"

namespace kiv::host::maintenance {
namespace {

namespace fs = std::filesystem;
using machineservice::ErrAuthorityRefused;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                  fs::perms::owner_write) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/var/tmp/kiv-staging-XXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(MSICommandResult, OnlyZeroAndTheRestartStatusesSucceed) {
  struct Row {
    std::optional<int> status;
    bool error;
    bool ok;
  };
  for (Row row : {Row{std::nullopt, false, true}, Row{0, false, true}, Row{1641, true, true}, Row{3010, true, true},
                  Row{1603, true, false}, Row{1, true, false}, Row{3011, true, false}, Row{std::nullopt, true, false}}) {
    SCOPED_TRACE(row.status ? *row.status : -1);
    InstallerRun run;
    run.exit_status = row.status;
    if (row.error) run.error = Error::New("the run's own error");
    Status s = MSICommandResult(run);
    EXPECT_EQ(s.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(s.error().Text(), "the run's own error");
    }
  }
}

// A system folder whose installer is a script that records what it was given.
class InstallerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    system_ = tmp_.path() + "/Windows/System32";
    fs::create_directories(system_);
    out_ = tmp_.path() + "/out";
    fs::create_directories(out_);
    WriteAll(out_ + "/code", "0\n");
    const std::string script = "#!/bin/sh\n"
                               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + out_ + "/args\n"
                               "/bin/pwd > " + out_ + "/cwd\n"
                               "/usr/bin/env > " + out_ + "/env\n"
                               "o=$(/usr/bin/readlink /proc/$$/fd/1); e=$(/usr/bin/readlink /proc/$$/fd/2)\n"
                               "printf '%s\\n' \"$o\" > " + out_ + "/stdout\n"
                               "printf '%s\\n' \"$e\" > " + out_ + "/stderr\n"
                               "echo to-stdout; echo to-stderr >&2\n"
                               "read code < " + out_ + "/code\n"
                               "if [ \"$code\" = hang ]; then exec /bin/sleep 60; fi\n"
                               "exit $code\n";
    WriteAll(system_ + "/msiexec.exe", script, fs::perms::owner_all);
  }
  TempFolder tmp_;
  std::string system_, out_;
};

TEST_F(InstallerRunTest, RunsWithExactlyItsArgumentsFolderAndEnvironment) {
  InstallerRun run = RunInstallerProgram(Context::Background(), system_,
                                         {"/i", "/var/tmp/a b/host-stage.msi", "/qn", "/norestart"});
  ASSERT_FALSE(run.error.has_value()) << run.error->Text();
  ASSERT_TRUE(run.exit_status.has_value());
  EXPECT_EQ(*run.exit_status, 0);
  EXPECT_EQ(ReadAll(out_ + "/args"), "/i\n/var/tmp/a b/host-stage.msi\n/qn\n/norestart\n");
  EXPECT_EQ(ReadAll(out_ + "/cwd"), system_ + "\n");
  std::vector<std::string> env;
  std::istringstream lines(ReadAll(out_ + "/env"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("PWD=", 0) != 0) env.push_back(line);  // the shell's own
  }
  EXPECT_EQ(env, std::vector<std::string>{"SystemRoot=" + tmp_.path() + "/Windows"});
  EXPECT_EQ(ReadAll(out_ + "/stdout"), "/dev/null\n");
  EXPECT_EQ(ReadAll(out_ + "/stderr"), "/dev/null\n");
}

TEST_F(InstallerRunTest, ExitStatusesAndAMissingInstaller) {
  struct Row {
    int exit_byte;
    int status;
    bool ok;
  };
  // 3010, 1641 and 1603 exit with their low bytes.
  for (Row row : {Row{194, 3010, true}, Row{105, 1641, true}, Row{67, 67, false}, Row{1, 1, false}}) {
    SCOPED_TRACE(row.exit_byte);
    WriteAll(out_ + "/code", std::to_string(row.exit_byte) + "\n");
    InstallerRun run = RunInstallerProgram(Context::Background(), system_, {"/i", "x.msi", "/qn", "/norestart"});
    ASSERT_TRUE(run.exit_status.has_value());
    EXPECT_EQ(*run.exit_status, row.status);
    ASSERT_TRUE(run.error.has_value());
    EXPECT_EQ(run.error->Text(), "exit status " + std::to_string(row.status));
    EXPECT_EQ(MSICommandResult(run).has_value(), row.ok);
  }
  InstallerRun missing = RunInstallerProgram(Context::Background(), tmp_.path() + "/nowhere", {"/i"});
  EXPECT_FALSE(missing.exit_status.has_value());
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_FALSE(MSICommandResult(missing).has_value());
}

TEST_F(InstallerRunTest, ARunPastItsContextIsKilled) {
  WriteAll(out_ + "/code", "hang\n");
  auto timed = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto began = std::chrono::steady_clock::now();
  InstallerRun run = RunInstallerProgram(timed.first, system_, {"/i", "x.msi", "/qn", "/norestart"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_FALSE(run.exit_status.has_value());
  ASSERT_TRUE(run.error.has_value());
  EXPECT_TRUE(Is(*run.error, DeadlineExceeded())) << run.error->Text();
}

TEST(OpenAcquisitionMSI, OnlyASingleLinkRegularFile) {
  TempFolder tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string msi = tmp.path() + "/host-stage.msi";
  WriteAll(msi, "twelve bytes");
  Result<AcquisitionInstaller> ok = openAcquisitionMSI(msi);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size, 12u);
  EXPECT_EQ(ok->path, msi);
  EXPECT_TRUE(ok->file.valid());
  EXPECT_EQ(::fcntl(ok->file.get(), F_GETFL) & O_ACCMODE, O_RDONLY);

  const std::string linked = tmp.path() + "/linked.msi";
  WriteAll(linked, "x");
  fs::create_hard_link(linked, tmp.path() + "/copy.msi");
  fs::create_symlink(msi, tmp.path() + "/symlink.msi");
  fs::create_directories(tmp.path() + "/folder.msi");
  for (std::string name : {"linked.msi", "copy.msi", "symlink.msi", "folder.msi"}) {
    SCOPED_TRACE(name);
    Result<AcquisitionInstaller> r = openAcquisitionMSI(tmp.path() + "/" + name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrAuthorityRefused())) << r.error().Text();
  }
  Result<AcquisitionInstaller> missing = openAcquisitionMSI(tmp.path() + "/missing.msi");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(Is(missing.error(), ErrAuthorityRefused())) << "an open error is returned as it is";
}

class FakePackage final : public OpenedPackage {
 public:
  explicit FakePackage(std::string root) : root_(std::move(root)) {}
  const custody::Installed& installed() const override { return installed_; }
  const std::string& InstallRoot() const override { return root_; }
  const std::string& Directory() const override { return root_; }
  Status TakeLifetime(bool) override { return Ok(); }
  void Close() override {}

 private:
  custody::Installed installed_;
  std::string root_;
};

struct FakeStaging final : StagingHost {
  std::vector<std::string> calls;
  std::map<std::string, bool> fail;
  std::optional<std::string> chosen;
  std::optional<FileDialog> dialog;
  std::string package_id = "1.5.0-x64";
  std::set<std::string> existing;
  std::vector<std::string> installer_args;
  std::optional<bool> verify_ctx_deadline;
  std::string verify_name;
  uint64_t verify_size = 0;
  InstallerRun run;

  bool Step(const std::string& name) {
    calls.push_back(name);
    return !fail.count(name);
  }
  bool Called(std::string_view c) const { return std::find(calls.begin(), calls.end(), c) != calls.end(); }

  Status RequireMaintenanceToken() override {
    return Step("token") ? Ok() : Fail(Error::New("not a maintenance token"));
  }
  std::optional<std::string> ChooseFile(const FileDialog& settings) override {
    calls.push_back("dialog");
    dialog = settings;
    return chosen;
  }
  Result<Bytes> VerifyMSI(const Context& ctx, std::string_view name, const AcquisitionInstaller& file) override {
    verify_ctx_deadline = ctx.Deadline().has_value();
    verify_name = std::string(name);
    verify_size = file.size;
    if (!Step("verify")) return Fail(Error::New("publisher check failed"));
    return Bytes{std::byte{1}, std::byte{2}, std::byte{3}};
  }
  Result<SignedIdentity> ParseIdentity(ByteView bytes) override {
    if (!Step("parse") || bytes.size() != 3) return Fail(Error::New("package mismatch"));
    return SignedIdentity{package_id, {}, {}};
  }
  Status ReadStageLayout(const AcquisitionInstaller&, const SignedIdentity&) override {
    return Step("layout") ? Ok() : Fail(Error::New("stage layout refused"));
  }
  Status CreateAdminDirectory(const std::string& path, std::string_view sddl) override {
    calls.push_back("create " + path + " " + std::string(sddl));
    return fail.count("create") ? Fail(Error::New("create failed")) : Ok();
  }
  Result<MutationCloser> PinDirectory(const std::string& path) override {
    if (!Step("pin " + path)) return Fail(Error::New("pin failed"));
    return MutationCloser([this] { calls.push_back("unpin"); });
  }
  Result<bool> EntryExists(const std::string& path) override {
    if (!Step("exists " + path)) return Fail(Error::New("state unreadable"));
    return existing.count(path) > 0;
  }
  InstallerRun RunInstaller(const Context&, const std::vector<std::string>& args) override {
    calls.push_back("installer");
    installer_args = args;
    return run;
  }
};

class StagingTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    msi_ = tmp_.path() + "/chosen.msi";
    WriteAll(msi_, "an msi of 21 bytes...");
    host_.chosen = msi_;
  }
  std::string Scratch() const { return root_ + "/maintenance/scratch"; }
  TempFolder tmp_;
  std::string msi_;
  std::string root_ = "/var/tmp/kiv-staging-root/KIV/Host";
  FakePackage package_{root_};
  FakeStaging host_;
};

TEST_F(StagingTest, AChosenSignedPackageIsStagedThroughTheInstaller) {
  ASSERT_TRUE(StageSignedMSI(host_, &package_));
  const std::vector<std::string> want = {"token",
                                         "token",
                                         "dialog",
                                         "verify",
                                         "parse",
                                         "token",
                                         "layout",
                                         "create " + Scratch() + " " + std::string(kScratchSDDL),
                                         "pin " + Scratch(),
                                         "exists " + Scratch() + "/1.5.0-x64",
                                         "installer",
                                         "unpin"};
  EXPECT_EQ(host_.calls, want);
  EXPECT_EQ(host_.installer_args, (std::vector<std::string>{"/i", msi_, "/qn", "/norestart"}));
  EXPECT_EQ(host_.verify_name, "host-stage.msi");
  EXPECT_EQ(host_.verify_size, 21u);
  EXPECT_EQ(host_.verify_ctx_deadline, std::optional<bool>(false));
  ASSERT_TRUE(host_.dialog.has_value());
  EXPECT_EQ(host_.dialog->struct_size, 152u);
  EXPECT_FALSE(host_.dialog->owner_window);
  EXPECT_EQ(host_.dialog->filter,
            (std::vector<std::string>{"Signed KIV Host staging package", "*.msi", "", ""}));
  EXPECT_EQ(host_.dialog->file_buffer_chars, 32768u);
  EXPECT_EQ(host_.dialog->title, "Choose the signed KIV Host staging MSI");
  EXPECT_EQ(host_.dialog->flags, 0x81808u);
}

TEST_F(StagingTest, InstallerStatusesDecideTheResult) {
  for (auto [code, ok] : std::vector<std::pair<int, bool>>{{3010, true}, {1641, true}, {1603, false}}) {
    FakeStaging host;
    host.chosen = msi_;
    host.run.exit_status = code;
    host.run.error = Error::New("exit status " + std::to_string(code));
    Result<StagedMSI> s = StageSignedMSI(host, &package_);
    EXPECT_EQ(s.has_value(), ok) << code;
    if (!ok) {
      EXPECT_EQ(s.error().Text(), "exit status 1603");
    }
  }
}

TEST_F(StagingTest, NothingIsInstalledUnlessEveryCheckPasses) {
  struct Row {
    std::string name;
    std::function<void(StagingTest&)> setup;
    bool refusal;  // the fixed refusal, else the check's own error
    std::string last;  // the last call made
  };
  const std::vector<Row> rows = {
      {"cancelled dialog", [](StagingTest& t) { t.host_.chosen.reset(); }, true, "dialog"},
      {"hard-linked copy",
       [](StagingTest& t) {
         fs::create_hard_link(t.msi_, t.tmp_.path() + "/again.msi");
       },
       true, "dialog"},
      {"no maintenance token", [](StagingTest& t) { t.host_.fail["token"] = true; }, true, "token"},
      {"publisher check", [](StagingTest& t) { t.host_.fail["verify"] = true; }, false, "verify"},
      {"identity", [](StagingTest& t) { t.host_.fail["parse"] = true; }, false, "parse"},
      {"stage layout", [](StagingTest& t) { t.host_.fail["layout"] = true; }, false, "layout"},
      {"scratch not made", [](StagingTest& t) { t.host_.fail["create"] = true; }, false,
       "create /var/tmp/kiv-staging-root/KIV/Host/maintenance/scratch " + std::string(kScratchSDDL)},
      {"scratch not pinned", [](StagingTest& t) { t.host_.fail["pin " + t.Scratch()] = true; }, false,
       "pin /var/tmp/kiv-staging-root/KIV/Host/maintenance/scratch"},
      {"package entry exists",
       [](StagingTest& t) { t.host_.existing.insert(t.Scratch() + "/1.5.0-x64"); }, true, "unpin"},
      {"package entry unreadable",
       [](StagingTest& t) { t.host_.fail["exists " + t.Scratch() + "/1.5.0-x64"] = true; }, true, "unpin"},
      {"package id that is a path", [](StagingTest& t) { t.host_.package_id = "../1.5.0"; }, true, "layout"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host_ = FakeStaging{};
    host_.chosen = msi_;
    std::error_code ec;
    fs::remove(tmp_.path() + "/again.msi", ec);
    row.setup(*this);
    Result<StagedMSI> s = StageSignedMSI(host_, &package_);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(Is(s.error(), ErrAuthorityRefused()), row.refusal) << s.error().Text();
    EXPECT_FALSE(host_.Called("installer"));
    ASSERT_FALSE(host_.calls.empty());
    EXPECT_EQ(host_.calls.back(), row.last);
  }
}

TEST_F(StagingTest, ARetainedPackageNeedsPackageAndFile) {
  Result<AcquisitionInstaller> file = openAcquisitionMSI(msi_);
  ASSERT_TRUE(file);
  SignedIdentity id{"1.5.0-x64"};
  EXPECT_FALSE(StageRetainedMSI(host_, Context::Background(), nullptr, &*file, id));
  EXPECT_FALSE(StageRetainedMSI(host_, Context::Background(), &package_, nullptr, id));
  AcquisitionInstaller closed;
  EXPECT_FALSE(StageRetainedMSI(host_, Context::Background(), &package_, &closed, id));
  EXPECT_FALSE(host_.Called("layout"));
  ASSERT_TRUE(StageRetainedMSI(host_, Context::Background(), &package_, &*file, id));
  EXPECT_FALSE(host_.Called("dialog")) << "a retained package needs no dialog";
  EXPECT_EQ(host_.installer_args, (std::vector<std::string>{"/i", msi_, "/qn", "/norestart"}));
}

}  // namespace
}  // namespace kiv::host::maintenance
