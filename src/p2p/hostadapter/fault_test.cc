// The fault run: an operator activation in a child process, killed at random moments while the
// service drops receipts before or after applying requests, restarted until it finishes. Every
// seed must end activated, consistent and unlatched. The child's waits are shortened to a
// millisecond per second asked, and the service's horizon has already passed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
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

// Under the sanitizers a seed takes one to three seconds (each run of the child starts a
// sanitized program and its TLS afresh), and over five on a loaded machine, so that build runs two
// and its bound only catches a seed that never ends. Optimised, a seed takes a few hundred
// milliseconds on an idle machine and up to about 1.3 s while the other tests run beside it: its
// bound of 5 s catches a child that runs many times or waits its back-offs out unscaled (the
// child scales them down a thousandfold; the first three unscaled would take 7 s).
#if KIV_DEBUG_CHECKS
constexpr int kSeeds = 2;
constexpr auto kSeedLimit = 30s;
#else
constexpr int kSeeds = 40;
constexpr auto kSeedLimit = 5s;
#endif

// The child is this test program started afresh (a forked copy of a process whose service
// threads may hold allocator locks cannot be trusted to allocate): when the environment names a
// state directory, it activates there before any test runs and exits with 0 when the activation
// completed, 3 for any other end, 4 when it could not start.
constexpr const char* kChildDir = "KIV_ACTIVATION_CHILD_DIR";
constexpr const char* kChildURL = "KIV_ACTIVATION_CHILD_URL";
constexpr const char* kChildRoot = "KIV_ACTIVATION_CHILD_ROOT";

int ActivateInChild(const std::string& dir, const std::string& url, const std::string& root_file) {
  std::ifstream in(root_file);
  const std::string root((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto trusting = outbound::Policy::New({.TrustRoots = outbound::RootSet{root}});
  if (!trusting) return 4;
  auto backend = hostactivation::PrepareStateDir(dir, SystemClock());
  if (!backend) return 4;
  auto store = hostactivation::Store::Open(*backend, std::string(avt::kHostID), std::string(avt::kKeyDigest));
  if (!store) return 4;
  auto lease = hostactivation::AcquireRuntimeLock(*backend);
  if (!lease) return 4;
  auto policy = std::make_shared<ruri::testing::FakePolicyStore>();
  policy->Set(testing::Policy(9));
  SupervisorConfig c = testing::Settings(SystemClock(), url, *store, policy, *trusting);
  c.Wait = [](const Context& ctx, Duration d) { return waitContext(ctx, d / 1000); };
  auto [result, err] = Activate(Context::Background(), lease->get(), c);
  if (err && result.State == "activated") return 0;
  std::fprintf(stderr, "child: %s: %s\n", result.String().c_str(), err ? "no error" : err.error().Text().c_str());
  return 3;
}

// Runs the child once the whole program is initialised, before any test.
class ChildRun final : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* dir = std::getenv(kChildDir);
    if (dir == nullptr) return;
    const char* url = std::getenv(kChildURL);
    const char* root = std::getenv(kChildRoot);
    std::fflush(stdout);
    _exit(url && root ? ActivateInChild(dir, url, root) : 4);
  }
};
[[maybe_unused]] ::testing::Environment* const kChildRun = ::testing::AddGlobalTestEnvironment(new ChildRun);

// Starts the child on the directory; everything it needs is built before the fork.
pid_t StartChild(const std::string& dir, const std::string& url, const std::string& root_file) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildDir) + "=" + dir);
  env.push_back(std::string(kChildURL) + "=" + url);
  env.push_back(std::string(kChildRoot) + "=" + root_file);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string quiet = "--gtest_brief=1";
  char* argv[] = {self.data(), quiet.data(), nullptr};
  const pid_t child = fork();
  if (child == 0) {
    ::execve(self.c_str(), argv, envp.data());
    _exit(127);
  }
  return child;
}

TEST(ActivationFaultRun, KilledAndRestartedActivationsEndActivated) {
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
    const std::string root_file = root->path() + "/root.pem";
    std::ofstream(root_file) << service.RootPEM();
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
      const pid_t child = StartChild(dir, service.URL(), root_file);
      ASSERT_GT(child, 0);
      int status = 0;
      if (killed < kills) {
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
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
