// The fault run: an operator activation in a forked child, killed at random moments while the
// service drops receipts before or after applying requests, restarted until it finishes. Every
// seed must end activated, consistent and unlatched. The child's waits are shortened to a
// millisecond per second asked, and the service's horizon has already passed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "p2p/hostactivation/backend.h"
#include "p2p/hostactivation/runtime_lease.h"
#include "p2p/hostactivation/state_testing.h"
#include "p2p/hostadapter/activation.h"
#include "p2p/hostadapter/activation_testing.h"

using namespace std::chrono_literals;

namespace kiv::p2p::hostadapter {
namespace {

namespace avt = ruzozaractivationv1::testing;
using testing::ActivationService;
using testing::Knob;

// A seed takes about a second under the sanitizers and a fraction of one optimised.
#if KIV_DEBUG_CHECKS
constexpr int kSeeds = 8;
constexpr auto kSeedLimit = 2s;
#else
constexpr int kSeeds = 150;
constexpr auto kSeedLimit = 1s;
#endif

// The child: its own backend, store and lease over the directory, then Activate. Exit code 0 when
// the activation completed, 3 for any other end.
[[noreturn]] void ActivateInChild(const std::string& dir, const std::string& url, const outbound::Policy& trusting,
                                  const std::shared_ptr<ruri::PolicyStoreView>& policy) {
  auto backend = hostactivation::PrepareStateDir(dir, SystemClock());
  if (!backend) _exit(4);
  auto store = hostactivation::Store::Open(*backend, std::string(avt::kHostID), std::string(avt::kKeyDigest));
  if (!store) _exit(4);
  auto lease = hostactivation::AcquireRuntimeLock(*backend);
  if (!lease) _exit(5);
  SupervisorConfig c = testing::Settings(SystemClock(), url, *store, policy, trusting);
  c.Wait = [](const Context& ctx, Duration d) { return waitContext(ctx, d / 1000); };
  auto [result, err] = Activate(Context::Background(), lease->get(), c);
  _exit(err && result.State == "activated" ? 0 : 3);
}

TEST(ActivationFaultRun, KilledAndRestartedActivationsEndActivated) {
  auto policy = std::make_shared<ruri::testing::FakePolicyStore>();
  policy->Set(testing::Policy(9));
  const Knob drops[] = {Knob::kDropBeforeApply, Knob::kDropAfterApply};
  const char* operations[] = {"begin", "commit", "ack"};
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto started = std::chrono::steady_clock::now();
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    ActivationService service({.horizon = static_cast<std::uint64_t>(SystemClock().Now().UnixSeconds()) - 1});
    for (const char* op : operations) {
      for (int i = static_cast<int>(rng() % 3); i > 0; --i) service.Arm(drops[rng() % 2], op);
    }
    auto root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root);
    const std::string dir = root->path() + "/state";
    {
      auto backend = hostactivation::PrepareStateDir(dir, SystemClock());
      ASSERT_TRUE(backend);
      auto store = *hostactivation::Store::Open(*backend, std::string(avt::kHostID), std::string(avt::kKeyDigest));
      const hostactivation::stateObject never = hostactivation::testing::NeverState();
      ASSERT_TRUE(store->Provision(avt::Must("local-record", avt::LocalHistory().never), never.HighWater, never.Anchor));
    }
    const int kills = 1 + static_cast<int>(rng() % 2);
    int killed = 0, runs = 0;
    bool done = false;
    while (!done) {
      ASSERT_LT(++runs, 20);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) ActivateInChild(dir, service.URL(), service.Trusting(), policy);
      int status = 0;
      if (killed < kills) {
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 250));
        ::kill(child, SIGKILL);
        ++killed;
      }
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the child ended without completing";
        done = true;
      }
    }
    auto backend = hostactivation::PrepareStateDir(dir, SystemClock());
    ASSERT_TRUE(backend);
    auto store = *hostactivation::Store::Open(*backend, std::string(avt::kHostID), std::string(avt::kKeyDigest));
    auto p = store->Snapshot();
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_TRUE(completedActivation(*p));
    EXPECT_FALSE(p->Repair);
    EXPECT_FALSE(p->QuarantineCause);
    EXPECT_EQ(view(p->LastRecord).State, "activated");
    EXPECT_TRUE(view(avt::Must("server-record", service.Record(std::string(avt::kHostID)))).HostAckDigestBase64);
    EXPECT_EQ(store->Observe(), hostactivation::kObservedActivated);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, kSeedLimit) << "in " << runs << " runs";
  }
}

}  // namespace
}  // namespace kiv::p2p::hostadapter
