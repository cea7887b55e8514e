// The request cycle's test fixture: the broker's pipes served by the cycle on loopback, over the
// test host.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "host/authority/fixture_testing.h"
#include "host/broker/requests/cycle_host_testing.h"

namespace kiv::host::broker::testing {

// The broker's pipes, each instance served by the cycle on a task of its own.
class CycleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kbrXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    env.root = root_;
    env.identity = &identity_;
    stop_ = WithCancel(Context::Background());
  }
  void TearDown() override {
    stop_.second();
    for (auto& p : pipes_) p->Close();
    for (auto& t : serving_) t.join();
    serving_.clear();
    pipes_.clear();
    // No context is left on the fake clock the host takes with it.
    stop_ = WithCancel(Context::Background());
    cycle.reset();
    host.reset();
    std::filesystem::remove_all(root_);
  }

  void Make(const authority::Policy& p = authority::testing::NativePolicy()) {
    host = std::make_unique<FakeHost>(p);
    // The test process is the runtime unless a test says otherwise.
    host->token_source.Set(::getpid(), UserToken(kRuntimeSID, 0, 90));
    cycle = std::make_unique<RequestCycle>(*host, host->Modules());
  }
  // The pipes served from here on run their requests on the fake clock (after Make, before the
  // first Serve): their gate budgets then pass only as the test advances it.
  void ServeOnTheFakeClock() {
    stop_.second();
    stop_ = WithCancel(Context::Background(host->fake_clock));
  }
  // Serves a pipe name with an endpoint.
  void Serve(std::string_view name, machineservice::Endpoint endpoint, bool management = false, int count = 1) {
    auto made = machineservice::NewServerPipes(env, name, {"S-1-5-11"}, "S-1-5-18", count);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    for (auto& p : *made) {
      machineservice::ServerPipe* raw = p.get();
      pipes_.push_back(std::move(p));
      serving_.emplace_back([this, raw, endpoint, management] { cycle->serve(stop_.first, *raw, endpoint, management); });
    }
  }
  // Waits (on the real clock, bounded) until a report with this check arrived.
  bool WaitReport(const std::string& check) {
    for (int i = 0; i < 400; ++i) {
      for (const std::string& r : host->Reports()) {
        if (r == check) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The process's token as the owner at the console.
  void AsOwner() { host->token_source.Set(::getpid(), UserToken(kOwner.SID, kOwner.Session, kOwner.Logon)); }
  // Native RDP sharing started for the owner at the console, runtime attached first where given.
  void StartNativeForOwner(std::optional<machineservice::Instance> runtime = std::nullopt) {
    authority::Authority& a = host->authority();
    a.ReconcileObserved(std::nullopt, host->console);
    if (runtime) {
      ASSERT_TRUE(a.Attach(*runtime).has_value());
    }
    ASSERT_TRUE(a.Start(Context::Background(host->fake_clock), machineservice::kModeNativeRDP, false, kOwner).has_value());
  }
  // The badge bound to the serving generation and its visibility proven.
  void BindAndProveBadge(const machineservice::Instance& badge) {
    authority::Authority& a = host->authority();
    const uint64_t generation = a.GetSnapshot().Generation;
    ASSERT_TRUE(a.bindIndicator(badge, kOwner, generation, false).has_value());
    ASSERT_TRUE(a.Visible(badge, generation, 1, 0x55, true, host->fake_clock.Now()).has_value());
  }
  // Issues the management ticket (operation 22) to holder, made a process of the owner's.
  void IssueOwnerTicket(const SleepingChild& holder) {
    host->token_source.Set(holder.pid(), UserToken(kOwner.SID, kOwner.Session, kOwner.Logon));
    machineservice::Peer peer;
    peer.Instance = holder.Instance();
    peer.Identity = kOwner;
    peer.roles = {machineservice::Role::Operator};
    machineservice::Frame issue;
    issue.Operation = 22;
    ASSERT_TRUE(cycle->tickets().Issue(issue, peer, {}, host->authority().GetSnapshot()).has_value());
  }

  machineservice::PipeEnvironment env;
  std::unique_ptr<FakeHost> host;
  std::unique_ptr<RequestCycle> cycle;

 private:
  TestPipeIdentity identity_;
  std::string root_;
  std::pair<Context, Canceler> stop_ = WithCancel(Context::Background());
  std::vector<std::unique_ptr<machineservice::ServerPipe>> pipes_;
  std::vector<std::thread> serving_;
};

inline constexpr std::string_view kRuri = "\\\\.\\pipe\\KIVHost.Service.Ruri.v1";
inline constexpr std::string_view kRuriManagement = "\\\\.\\pipe\\KIVHost.Service.Ruri.Management.v1";
inline constexpr std::string_view kAdmission = "\\\\.\\pipe\\KIVHost.Service.Admission.v1";
inline constexpr std::string_view kControl = "\\\\.\\pipe\\KIVHost.Service.Control.v1";
inline constexpr std::string_view kStatus = "\\\\.\\pipe\\KIVHost.Service.Status.v1";
inline constexpr std::string_view kStop = "\\\\.\\pipe\\KIVHost.Service.Stop.v1";
inline constexpr std::string_view kAdmin = "\\\\.\\pipe\\KIVHost.Service.Admin.v1";
inline constexpr std::string_view kSession = "\\\\.\\pipe\\KIVHost.Service.Session.1.1.v1";

}  // namespace kiv::host::broker::testing
