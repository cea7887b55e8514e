// For tests that start the real native helpers (the stream agent, the secure notice) from the
// broker's own launch code: the machine they check, under a platform root of the test's own.
//   - the console: session 7 on seat0, its user signed in, its lock state on a login bus of the
//     test's own;
//   - the desktops record: the session's display and the secure display, each an Xvfb;
//   - the broker service: this process as the running KIVHostBroker, LocalSystem, its own
//     process, whose image is "KIVHostBroker.exe" in the broker folder;
//   - the registry: the dump and debugger settings under which the helpers' probes pass.
// The helpers accept only a broker whose image is "KIVHostBroker.exe" beside their own, so such
// a test program runs from a hard link of itself by that name in a folder of its own
// (RunFromBrokerImage, its main), which is also where the test puts the package's helpers.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/console/login_bus_testing.h"
#include "platform/console/logind_lock.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/service/service.h"

namespace kiv::host::broker::testing {

inline constexpr char kBrokerFolderVariable[] = "KIV_TEST_BROKER_FOLDER";
inline constexpr uint32_t kHelperSession = 7;

// The folder of the broker image this test program runs as.
inline std::string BrokerFolder() {
  const char* folder = std::getenv(kBrokerFolderVariable);
  return folder != nullptr ? folder : "";
}

// What a test changes of the machine.
struct Machine {
  std::string seat_active = std::to_string(kHelperSession);
  std::string session_state =
      "UID=0\nUSER=console-user\nACTIVE=1\nSTATE=active\nREMOTE=0\nREALTIME=1700000000000000\nLEADER=1\n";
  bool session_file = true;
  std::string lock = "0";  // the login bus's lock state ("0" unlocked, "1" locked); empty: unknown there
  platform::desktop::DesktopKind input = platform::desktop::DesktopKind::kDefault;
  uint32_t service_uid = 0;
  uint32_t service_type = platform::kServiceOwnProcess;
  uint32_t service_state = static_cast<uint32_t>(platform::ServiceState::kRunning);
  std::string service_image;  // empty: the broker's own
  bool notice_debugger_excluded = true;  // the notice in the debugger's auto-exclusion list
};

class HelperMachine {
 public:
  explicit HelperMachine(const Machine& m = Machine()) {
    auto root = platform::TempRoot::Make();
    EXPECT_TRUE(root.has_value());
    root_.emplace(std::move(*root));
    const std::string r = root_->path();
    Write(r + "/run/systemd/seats/seat0", "ACTIVE=" + m.seat_active + "\n");
    std::filesystem::create_directories(r + "/run/systemd/sessions");
    if (m.session_file) {
      Write(r + "/run/systemd/sessions/" + std::to_string(kHelperSession),
            m.session_state + "SCOPE=session-" + std::to_string(kHelperSession) + ".scope\n");
    }
    std::filesystem::create_directories(r + "/run/dbus");
    std::filesystem::create_directories(r + "/bus");
    std::filesystem::create_directories(r + "/services");
    bus_ = std::make_unique<platform::LoginBus>(r + "/bus", r + std::string(platform::kSystemBusSocket));
    EXPECT_TRUE(bus_->ready()) << "the login bus did not start";
    if (bus_->ready() && !m.lock.empty()) {
      EXPECT_TRUE(bus_->Tell("set " + std::to_string(kHelperSession) + " " + m.lock));
    }
    EXPECT_TRUE(session_display_.ok()) << "Xvfb did not start: " << session_display_.failure();
    EXPECT_TRUE(secure_display_.ok()) << "Xvfb did not start: " << secure_display_.failure();
    std::filesystem::create_directories(r + "/run/kiv");
    EXPECT_TRUE(SetInput(m.input).has_value());
    // The broker service.
    auto self = platform::Process::Self();
    EXPECT_TRUE(self.has_value());
    services_.emplace(r + "/services");
    broker_dir_ = BrokerFolder();
    EXPECT_FALSE(broker_dir_.empty()) << "the test runs from its broker image (RunFromBrokerImage)";
    platform::ServiceSettings settings;
    settings.service_type = m.service_type;
    Status installed = services_->Install(
        {"KIVHostBroker", broker_dir_ + "/KIVHostBroker.exe", {}, m.service_uid, m.service_uid}, settings);
    EXPECT_TRUE(installed.has_value()) << installed.error().Text();
    platform::ServiceStatus running;
    running.state = m.service_state;
    running.pid = static_cast<uint32_t>(self->pid());
    running.start = self->start();
    running.image = m.service_image.empty() ? broker_dir_ + "/KIVHostBroker.exe" : m.service_image;
    Status set = services_->SetStatus("KIVHostBroker", running);
    EXPECT_TRUE(set.has_value()) << set.error().Text();
    // The dump and debugger settings of the helpers.
    platform::Registry registry(root_->roots().RegistryStore());
    const std::string wer = "Software\\Microsoft\\Windows\\Windows Error Reporting";
    const std::string nt = "Software\\Microsoft\\Windows NT\\CurrentVersion";
    auto key = [&](const std::string& path) {
      auto k = registry.Create(platform::Hive::LocalMachine(), path, *platform::ParseSDDL("O:SYD:P(A;;GA;;;SY)"));
      EXPECT_TRUE(k.has_value()) << path;
      return k;
    };
    if (auto k = key(wer + "\\ExcludedApplications")) {
      EXPECT_TRUE(k->Set("KIVHostStreamAgent.exe", platform::RegistryValue::String("1")).has_value());
      EXPECT_TRUE(k->Set("KIVHostSecureNotice.exe", platform::RegistryValue::String("1")).has_value());
    }
    if (m.notice_debugger_excluded) {
      if (auto k = key(nt + "\\AeDebug\\AutoExclusionList")) {
        EXPECT_TRUE(k->Set("KIVHostSecureNotice.exe", platform::RegistryValue::Dword(1)).has_value());
      }
    }
  }

  // Switches the console's input desktop in the desktops record.
  Status SetInput(platform::desktop::DesktopKind input) {
    platform::desktop::DesktopRecord record;
    record.default_display = session_display_.display();
    record.secure_display = secure_display_.display();
    record.input = input;
    return platform::desktop::WriteDesktopRecord(root_->path() + std::string(platform::desktop::kDefaultRecordPath),
                                                 record);
  }

  bool ok() const { return session_display_.ok() && secure_display_.ok() && bus_->ready(); }
  const std::string& root() const { return root_->path(); }
  const platform::Roots& roots() const { return root_->roots(); }
  const std::string& broker_dir() const { return broker_dir_; }
  platform::desktop::testing::Xvfb& session_display() { return session_display_; }
  platform::desktop::testing::Xvfb& secure_display() { return secure_display_; }
  platform::LoginBus& bus() { return *bus_; }

  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }

 private:
  std::optional<platform::TempRoot> root_;
  std::unique_ptr<platform::LoginBus> bus_;
  platform::desktop::testing::Xvfb session_display_{{.width = 640, .height = 480}};
  platform::desktop::testing::Xvfb secure_display_{{.width = 800, .height = 600}};
  std::optional<platform::FileServiceManager> services_;
  std::string broker_dir_;
};

// A test program's main: unless it already runs as KIVHostBroker.exe, runs itself again from a
// hard link by that name in a new folder (named in the environment), removed at the end.
inline int RunFromBrokerImage(int argc, char** argv) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (std::filesystem::path(self).filename() != "KIVHostBroker.exe") {
    char folder[] = "/tmp/kivb.XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 1;
    const std::string image = std::string(folder) + "/KIVHostBroker.exe";
    if (::link(self.c_str(), image.c_str()) != 0) std::filesystem::copy_file(self, image);
    // Set here, not in the child: between fork and exec the child calls only what is safe there.
    ::setenv(kBrokerFolderVariable, folder, 1);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(image.c_str(), argv);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace kiv::host::broker::testing
