// For tests: a stream agent launched for real, from the scripted fake agent, into a session
// cgroup made for the test, with a console that serves one fixed snapshot.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "host/broker/streamagent/agent.h"
#include "host/broker/streamagent/launch.h"
#include "host/broker/streamagent/token.h"
#include "host/machineservice/launchpackage_testing.h"
#include "host/machineservice/refusal.h"
#include "platform/console/console.h"
#include "platform/pinned/pinned.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::broker::testing {

inline constexpr uint32_t kTestSession = 7;

// A console whose serving snapshot is fixed until changed; each answer counts.
class FixedConsole final : public StreamAgentConsole {
 public:
  explicit FixedConsole(streamtypes::StreamConsoleSnapshot s) : snapshot_(std::move(s)) {}
  Result<streamtypes::StreamConsoleSnapshot> LatestServing() override {
    std::lock_guard lock(mu_);
    if (!fresh_) return Fail(machineservice::ErrAuthorityRefused());
    return snapshot_;
  }
  Result<streamtypes::StreamConsoleSnapshot> currentServingSelectionWithin(
      Duration, const streamtypes::StreamConsoleSnapshot& selection) override {
    std::lock_guard lock(mu_);
    if (!fresh_ || !(selection == snapshot_)) return Fail(machineservice::ErrAuthorityRefused());
    return snapshot_;
  }
  bool matchesWithin(Duration, const streamtypes::StreamConsoleSnapshot& s) override {
    std::lock_guard lock(mu_);
    return fresh_ && s == snapshot_;
  }
  bool HasTrackerAndObserver() const override {
    std::lock_guard lock(mu_);
    return observer_;
  }
  // A console without its desktop observer.
  void DropObserver() {
    std::lock_guard lock(mu_);
    observer_ = false;
  }
  void SetFresh(bool fresh) {
    std::lock_guard lock(mu_);
    fresh_ = fresh;
  }
  streamtypes::StreamConsoleSnapshot snapshot() {
    std::lock_guard lock(mu_);
    return snapshot_;
  }

 private:
  mutable std::mutex mu_;
  streamtypes::StreamConsoleSnapshot snapshot_;
  bool fresh_ = true;
  bool observer_ = true;
};

inline streamtypes::StreamConsoleSnapshot ServingSnapshot(
    machineservice::DesktopClass desktop = machineservice::DesktopClass::Default) {
  streamtypes::StreamConsoleSnapshot s;
  s.facts.session = kTestSession;
  s.facts.state = streamtypes::StreamConsoleState(4);
  s.facts.logon = 1234;
  s.facts.userTag[0] = 9;
  s.generation = 5;
  s.desktop = desktop;
  s.sensor = machineservice::Instance{42, 4242};
  return s;
}

// The world of one launch: a platform root, a session cgroup, the package, the environment.
class AgentWorld {
 public:
  AgentWorld() {
    auto root = platform::TempRoot::Make();
    EXPECT_TRUE(root.has_value());
    root_.emplace(std::move(*root));
    auto mount = platform::UnifiedCgroupMount();
    EXPECT_TRUE(mount.has_value()) << "the tests need the unified cgroup hierarchy";
    static std::atomic<int> n{0};
    cgroup_rel_ = "/kiv-agent-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    session_rel_ = cgroup_rel_ + "/session-" + std::to_string(kTestSession) + ".scope";
    if (mount) {
      mount_ = *mount;
      EXPECT_EQ(::mkdir((mount_ + cgroup_rel_).c_str(), 0755), 0);
      EXPECT_EQ(::mkdir((mount_ + session_rel_).c_str(), 0755), 0);
    }
    std::filesystem::create_directories(root_->path() + "/fake-agent");
    package_ = std::make_unique<machineservice::testing::OneImagePackage>(root_->path() + "/pkg", kStreamAgentImage,
                                                                      KIV_FAKE_STREAM_AGENT);
    config_.machine = {11, 22, 33};
    peer_tokens_ = std::make_unique<machineservice::KernelTokenSource>(config_);
    console_ = std::make_shared<FixedConsole>(ServingSnapshot());
    env_.package = package_.get();
    env_.release = kMinAgentRelease;
    env_.state_schema = kMinAgentStateSchema;
    env_.installation[0] = 0x11;
    env_.own_token = []() -> Result<platform::TokenFacts> {
      platform::TokenFacts t;
      t.user_sid = t.owner_sid = "S-1-5-18";
      return t;
    };
    env_.verify_own_token = [](const platform::TokenFacts&) { return Ok(); };
    env_.verify_publisher = [](const std::string&) { return Ok(); };
    env_.broker_instance = []() -> Result<machineservice::Instance> {
      auto self = platform::Process::Self();
      if (!self) return Fail(self.error());
      return machineservice::Instance{static_cast<uint32_t>(self->pid()), self->start()};
    };
    env_.session_cgroup = [this](uint32_t session) -> Result<std::string> {
      if (session != kTestSession) return Fail(machineservice::ErrAuthorityRefused());
      return session_rel_;
    };
    env_.identity = config_;
    env_.agent_tokens = std::make_shared<KernelAgentTokens>(config_);
    env_.peer_tokens = peer_tokens_.get();
    env_.pipe_root = root_->roots().PipeNamespace();
    env_.platform_root = root_->path();
    request_.revision = 3;
    request_.desktopEpoch = 4;
    request_.boot[0] = 0xb0;
    request_.runtime = machineservice::Instance{77, 7777};
  }
  ~AgentWorld() {
    for (pid_t pid : Members()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, WNOHANG);
    }
    std::error_code ec;
    if (!mount_.empty()) {
      for (int i = 0; i < 500 && !Members().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      for (const auto& e : std::filesystem::directory_iterator(mount_ + session_rel_, ec)) {
        if (e.is_directory()) ::rmdir(e.path().c_str());
      }
      ::rmdir((mount_ + session_rel_).c_str());
      ::rmdir((mount_ + cgroup_rel_).c_str());
    }
  }

  void Script(const std::string& text) { std::ofstream(root_->path() + "/fake-agent/script") << text; }
  Result<std::shared_ptr<StreamAgent>> Launch(const Context& ctx = Context::Background()) {
    return launchStreamAgent(ctx, env_, console_, request_);
  }
  // Every process in the session's cgroup and the cgroups below it.
  std::vector<pid_t> Members() const {
    std::vector<pid_t> out;
    if (mount_.empty()) return out;
    std::vector<std::string> dirs = {mount_ + session_rel_};
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(mount_ + session_rel_, ec)) {
      if (e.is_directory()) dirs.push_back(e.path());
    }
    for (const std::string& d : dirs) {
      std::ifstream in(d + "/cgroup.procs");
      pid_t pid;
      while (in >> pid) out.push_back(pid);
    }
    return out;
  }
  // The "key:<tabs>value" and "key=value" lines of a file.
  static std::map<std::string, std::string> Lines(const std::string& path) {
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find_first_of(":=");
      if (at == std::string::npos) continue;
      size_t v = line.find_first_not_of(" \t", at + 1);
      out[line.substr(0, at)] = v == std::string::npos ? "" : line.substr(v);
    }
    return out;
  }
  std::string ReportPath(pid_t pid) const { return root_->path() + "/fake-agent/report-" + std::to_string(pid); }

  StreamAgentLaunchEnvironment& env() { return env_; }
  StreamAgentLaunchRequest& request() { return request_; }
  const std::shared_ptr<FixedConsole>& console() { return console_; }
  const std::string& session_rel() const { return session_rel_; }

 private:
  std::optional<platform::TempRoot> root_;
  std::string mount_, cgroup_rel_, session_rel_;
  std::unique_ptr<machineservice::testing::OneImagePackage> package_;
  platform::IdentityConfig config_;
  std::unique_ptr<machineservice::KernelTokenSource> peer_tokens_;
  std::shared_ptr<FixedConsole> console_;
  StreamAgentLaunchEnvironment env_;
  StreamAgentLaunchRequest request_;
};

}  // namespace kiv::host::broker::testing
