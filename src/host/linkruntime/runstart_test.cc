#include "host/linkruntime/runstart.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <random>
#include <thread>
#include <sstream>

#include "base/durable/durable.h"
#include "host/custody/fixture_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "p2p/directorystore/directorystore.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/keyfile/keyfile.h"
#include "host/linkruntime/brokerloop.h"
#include "host/linkruntime/devicerevoke.h"
#include "host/linkruntime/pairruntime.h"
#include "host/linkruntime/profile.h"
#include "host/linkruntime/runtime.h"
#include "host/linkruntime/statefolder_testing.h"
#include "p2p/ruri/hostaccess_testing.h"
#include "platform/filesecurity/filesecurity.h"

namespace kiv::host::linkruntime {
namespace {
namespace hm = host::machineservice;
using testing::Slurp;
using testing::WriteProtected;

constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

std::string NativeProfile(const std::string& baseline = R"("servingBaseline":"legacy-m1c",)",
                          const std::string& lease_key = std::string(kKey)) {
  return "{" + baseline + R"("signalUrl":")" + std::string(ServiceSignalURL()) +
         R"(","environment":"dev","targets":{"vnc":5900,"rdp":3389},"enabledTargets":["rdp"],)"
         R"("lease":{"issuer":"KIVHostBroker","kid":"k1","pubBase64":")" +
         lease_key + "\"}}";
}

std::string StreamProfile() {
  return R"({"servingBaseline":"legacy-m1c","signalUrl":")" + std::string(ServiceSignalURL()) +
         R"(","environment":"dev","targets":{"stream":3391},"enabledTargets":["stream"],)"
         R"("lease":{"issuer":"KIVHostBroker","kid":"k1","pubBase64":")" +
         std::string(kKey) + "\"}}";
}

// Refuses every read of one file for as long as it lives (a permission listener of the kernel's
// file notifications): the pinned profile opens, but reading it fails.
class DeniedReads {
 public:
  explicit DeniedReads(const std::string& path) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
    if (fd_ < 0 || ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0) {
      ADD_FAILURE() << "file notifications unavailable: " << std::strerror(errno);
      return;
    }
    listener_ = std::thread([this] { Listen(); });
  }
  ~DeniedReads() {
    stop_.store(true);
    if (listener_.joinable()) listener_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int denied() const { return denied_.load(); }

 private:
  void Listen() {
    alignas(fanotify_event_metadata) char buf[4096];
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (ssize_t left = n; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
        if (m->fd < 0) continue;
        if (m->mask & FAN_ACCESS_PERM) {
          // Counted before the answer: the refused reader goes on the moment it is written.
          fanotify_response r{m->fd, FAN_DENY};
          denied_.fetch_add(1);
          if (::write(fd_, &r, sizeof r) != sizeof r) denied_.fetch_sub(1);
        }
        ::close(m->fd);
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> denied_{0};
  std::thread listener_;
};

// The folder the step observer takes from its owner when the state folder's preparation begins.
std::string g_taken_at_prepare;
void TakeAtPrepare(std::string_view step) {
  if (step != "protected-directory-parents-created" || g_taken_at_prepare.empty()) return;
  EXPECT_EQ(::chown(g_taken_at_prepare.c_str(), 4242, -1), 0);
  g_taken_at_prepare.clear();
}

// What the fake serving loop saw, and the run it stands for: it serves until its context ends.
struct FakeServing {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  bool has_admission = false, has_forwarding = false, has_preview = false, has_devices = false;
  std::vector<std::string> targets;
  std::optional<Error> fail_with;  // ends at once with this error

  Status Run(const Context& ctx, p2p::ruri::HostConfig cfg) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++runs;
      has_admission = static_cast<bool>(cfg.LocalAdmission);
      has_forwarding = static_cast<bool>(cfg.LocalForwarding);
      has_preview = static_cast<bool>(cfg.PreviewObservation);
      has_devices = static_cast<bool>(cfg.AccessDevices);
      targets = cfg.EnabledTargets ? cfg.EnabledTargets->Snapshot().EffectiveTargets() : std::vector<std::string>{};
      cv.notify_all();
    }
    if (fail_with) return Fail(*fail_with);
    while (!ctx.Err()) ::usleep(1000);
    return Fail(*ctx.Err());
  }
  bool WaitRuns(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return runs >= n; });
  }
};

class RunStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::make_unique<machineRuntime>();
    host_ = std::make_unique<p2p::ruri::testing::HostFixture>();
    fixture_ = host::custody::testing::PackageFixture::Make(std::string(host::custody::kScopeFreshDevNativeRDP));
    ASSERT_TRUE(fixture_);
    state_ = fixture_->root().path() + "/state-win-slice1";
    ASSERT_TRUE(p2p::keyfile::CreateProtectedDir(state_).status);
    rt_->package_dir = fixture_->dir;
    rt_->custody_env = std::make_shared<host::custody::Environment>(fixture_->env);
    rt_->stateDir = state_;
    Profile(hm::kModeNativeRDP, NativeProfile());
    Profile(hm::kModeStream, StreamProfile());
    // One device paired with the host key.
    ASSERT_TRUE(host_->Init());
    const p2p::registry::HostAccessEvent e = host_->Enroll(p2p::registry::testing::Principal(1), 1);
    ASSERT_TRUE(host_->store.CommitEnrollment(0, "", e, "", {}));
    ASSERT_TRUE(host_->Ack(e));
    ASSERT_TRUE(WriteProtected(state_ + "/host.key", std::string(reinterpret_cast<const char*>(host_->h.key.priv.View().data()),
                                                              host_->h.key.priv.View().size())));
    ASSERT_TRUE(WriteProtected(state_ + "/paired.json", Slurp(host_->path)));

    parts_.rdp_ready = [this] { return rdp_ready_; };
    parts_.service_sid = [this]() -> Result<std::string> { return platform::FileOwnerSID(fixture_->env.ids, geteuid()); };
    parts_.host_name = [] { return Result<std::string>(std::string("desk")); };
    parts_.run_host = [this](const Context& ctx, p2p::ruri::HostConfig cfg) { return serving_.Run(ctx, std::move(cfg)); };
    parts_.progress = [this](std::string_view phase, std::string_view awaited, const std::optional<Error>&) {
      std::lock_guard<std::mutex> lock(progress_mu_);
      progress_.push_back(std::string(phase) + "/" + std::string(awaited));
    };
    parts_.write_info_event = [this](uint32_t id, std::string_view line) {
      std::lock_guard<std::mutex> lock(progress_mu_);
      events_.push_back(std::to_string(id) + " " + std::string(line));
      return Status(Ok());
    };
  }
  void Profile(hm::Mode mode, const std::string& text) {
    fixture_->WriteFile(fixture_->dir + "/" + std::string(ProfileFile(mode)), text);
  }
  hm::Frame Lease(hm::Mode mode) {
    hm::Frame f;
    f.Mode = mode;
    f.Epoch[0] = 7;
    f.Revision = 3;
    f.Generation = 11;
    return f;
  }
  // Fences the run and waits for it to drain.
  void Drain() {
    rt_->run.fence();
    for (int i = 0; i < 20000 && !rt_->run.drained(); ++i) ::usleep(1000);
    EXPECT_TRUE(rt_->run.drained());
  }

  std::unique_ptr<host::custody::testing::PackageFixture> fixture_;
  std::string state_;
  std::unique_ptr<machineRuntime> rt_;
  std::unique_ptr<p2p::ruri::testing::HostFixture> host_;
  std::unique_ptr<servingPairRuntime> held_;
  std::unique_ptr<p2p::directorystore::Lock> paired_writer_;
  std::unique_ptr<DeniedReads> denied_reads_;
  FakeServing serving_;
  RunStartParts parts_;
  Status rdp_ready_ = Ok();
  std::mutex progress_mu_;
  std::vector<std::string> progress_, events_;
};

TEST_F(RunStartTest, VNCRunServesItsTargetHoldsTheStateLockAndDrainsWhenFenced) {
  auto starter = std::make_shared<RunStarter>(*rt_, parts_);
  rt_->waitingPair.store(true);
  Status started = RunStart(starter)(Lease(hm::kModeLocalVNC));
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_TRUE(serving_.WaitRuns(1));
  {
    std::lock_guard<std::mutex> lock(serving_.mu);
    EXPECT_EQ(serving_.targets, std::vector<std::string>{"vnc"});
    EXPECT_TRUE(serving_.has_admission);
    EXPECT_TRUE(serving_.has_forwarding);
    EXPECT_TRUE(serving_.has_preview);
    EXPECT_TRUE(serving_.has_devices);
  }
  EXPECT_EQ(rt_->pairCount.load(), 1u);
  EXPECT_FALSE(rt_->waitingPair.load());
  ASSERT_TRUE(rt_->run.gate());
  EXPECT_TRUE(rt_->run.gate()->valid());
  EXPECT_FALSE(rt_->run.needsStart(11));
  // A pairing lent this run's pair runtime leases its targets from the run's gate.
  ASSERT_TRUE(rt_->run.pairRuntime());
  EXPECT_EQ(rt_->run.pairRuntime()->TargetProvider(), rt_->run.gate());
  {
    std::lock_guard<std::mutex> lock(progress_mu_);
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_[0], "registering/runtime-start");
  }
  // The run holds the state folder's runtime lock.
  Result<std::unique_ptr<servingPairRuntime>> second = acquireServingPairRuntime(nullptr, state_);
  EXPECT_FALSE(second);

  // The preview observer: registration sets the flag, its loss clears it; stages become events.
  starter->ObservePreview("registered", "");
  EXPECT_NE(RuntimeFlags(*rt_, Lease(hm::kModeLocalVNC)) & kRuntimeRegistered, 0u);
  starter->ObservePreview("stream-stage", "local-admission");
  starter->ObservePreview("stream-stage", "not-a-stage");
  starter->ObservePreview("registration-lost", "");
  EXPECT_EQ(RuntimeFlags(*rt_, Lease(hm::kModeLocalVNC)) & kRuntimeRegistered, 0u);
  starter->ObservePreview("registered", "");
  starter->ObservePreview("cohort-denied", "");
  EXPECT_FALSE(rt_->registered.load());
  {
    std::lock_guard<std::mutex> lock(progress_mu_);
    EXPECT_EQ(events_, std::vector<std::string>{"606 KIVHost Stream Ruri observation: kind=stage stage=local-admission"});
    EXPECT_NE(std::find(progress_.begin(), progress_.end(), "ready/none"), progress_.end());
    EXPECT_EQ(progress_.back(), "registering/signal-registration");
  }

  Drain();
  // The lock is given back with the run.
  Result<std::unique_ptr<servingPairRuntime>> after = acquireServingPairRuntime(nullptr, state_);
  EXPECT_TRUE(after) << after.error().Text();
}

TEST_F(RunStartTest, ServingLoopEndingByItselfReportsAndIsCollected) {
  serving_.fail_with = Error::New("signal gone");
  auto starter = std::make_shared<RunStarter>(*rt_, parts_);
  ASSERT_TRUE(starter->start(Lease(hm::kModeNativeRDP)));
  for (int i = 0; i < 20000 && !rt_->run.drained(); ++i) ::usleep(1000);
  ASSERT_TRUE(rt_->run.runError());
  EXPECT_EQ(rt_->run.runError()->Text(), "signal gone");
  std::lock_guard<std::mutex> lock(progress_mu_);
  EXPECT_EQ(progress_.back(), "registering/signal-registration");
}

TEST_F(RunStartTest, EachStepFailsUnderItsLabelAndLeavesNothingHeld) {
  struct Case {
    std::string name;
    hm::Mode mode;
    std::function<void()> arrange;
    std::string label;        // the IPC check of the failure
    bool refused = false;     // over "machine sharing authority refused"
  };
  const std::vector<Case> cases = {
      {"mode 4", 4, [] {}, "runtime-start-mode", true},
      {"mode 0", hm::kModeNone, [] {}, "runtime-start-mode", true},
      {"rdp not ready", hm::kModeNativeRDP, [this] { rdp_ready_ = Fail(Error::New("no rdp")); }, "runtime-start-rdp-ready"},
      {"rdp inner check", hm::kModeNativeRDP,
       [this] { rdp_ready_ = Fail(hm::IPCError("runtime-start-rdp-nla", hm::ErrAuthorityRefused())); },
       "runtime-start-rdp-nla", true},
      {"profile missing", hm::kModeLocalVNC,
       [this] { ::unlink((fixture_->dir + "/" + std::string(kServiceProfile)).c_str()); }, "pin-open"},
      {"profile not json", hm::kModeLocalVNC, [this] { Profile(hm::kModeLocalVNC, "{"); }, "runtime-start-profile-json",
       true},
      {"profile over 16384", hm::kModeLocalVNC,
       [this] { Profile(hm::kModeLocalVNC, NativeProfile() + std::string(16384, ' ')); }, "runtime-start-profile-json",
       true},
      {"stream profile for vnc", hm::kModeLocalVNC, [this] { Profile(hm::kModeLocalVNC, StreamProfile()); },
       "runtime-start-profile-scope", true},
      // The pair configuration writes the baseline as read, here "", which the loader refuses as
      // an invalid selector before the baseline step.
      {"no baseline", hm::kModeLocalVNC, [this] { Profile(hm::kModeLocalVNC, NativeProfile("")); },
       "runtime-start-config"},
      {"loader refuses", hm::kModeLocalVNC, [this] { Profile(hm::kModeLocalVNC, NativeProfile(
                                                                 R"("servingBaseline":"legacy-m1c",)", "AAEC")); },
       "runtime-start-config"},
      {"no service sid", hm::kModeLocalVNC, [this] { parts_.service_sid = [] {
                                                      return Result<std::string>(Fail(Error::New("none mapped")));
                                                    }; },
       "runtime-start-service-sid"},
      {"state owned by another", hm::kModeLocalVNC, [this] { ASSERT_EQ(::chown(state_.c_str(), 4242, -1), 0); },
       "pin-acl-owner", true},
      {"data root open to others", hm::kModeLocalVNC,
       [this] { ASSERT_EQ(::chmod(fixture_->root().path().c_str(), 0777), 0); }, "pin-acl-ace", true},
      {"state lock held", hm::kModeLocalVNC,
       [this] {
         Result<std::unique_ptr<servingPairRuntime>> r = acquireServingPairRuntime(nullptr, state_);
         ASSERT_TRUE(r);
         held_ = std::move(*r);
       },
       "runtime-start-state-lock"},
      {"paired store unreadable", hm::kModeLocalVNC,
       [this] { ASSERT_TRUE(WriteProtected(state_ + "/paired.json", "{not json")); }, "runtime-start-host-key"},
      {"pair commit refused earlier", hm::kModeLocalVNC, [this] { rt_->pairCommitRefused.store(true); },
       "runtime-pair-commit", true},
      {"profile read refused", hm::kModeLocalVNC,
       [this] { denied_reads_ = std::make_unique<DeniedReads>(fixture_->dir + "/" + std::string(kServiceProfile)); },
       "runtime-start-profile-read"},
      // The folder is the service account's, as the pin asks, but not this process's own.
      {"state not the process's own", hm::kModeLocalVNC,
       [this] {
         parts_.service_sid = [this]() -> Result<std::string> { return platform::FileOwnerSID(fixture_->env.ids, 4242); };
         ASSERT_EQ(::chown(state_.c_str(), 4242, -1), 0);
       },
       "runtime-start-state-custody"},
      // Taken from its owner after the check, with activation state in it: not adopted.
      {"state taken before preparing", hm::kModeLocalVNC,
       [this] {
         ASSERT_TRUE(WriteProtected(state_ + "/activation-state.v1", "{}"));
         g_taken_at_prepare = state_;
         durable::internal::SetStepObserverForTest(&TakeAtPrepare);
       },
       "runtime-start-state-prepare"},
      {"paired store writer busy", hm::kModeLocalVNC,
       [this] {
         Result<std::unique_ptr<p2p::directorystore::Lock>> lock = p2p::directorystore::AcquireLock(state_ + "/paired.json");
         ASSERT_TRUE(lock) << lock.error().Text();
         paired_writer_ = std::move(*lock);
       },
       "runtime-start-compose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    auto starter = std::make_shared<RunStarter>(*rt_, parts_);
    Status s = starter->start(Lease(c.mode));
    ASSERT_FALSE(s);
    EXPECT_EQ(hm::IPCCheckOf(s.error()), c.label) << s.error().Text();
    if (c.refused) {
      EXPECT_TRUE(Is(s.error(), hm::ErrAuthorityRefused())) << s.error().Text();
    }
    EXPECT_FALSE(rt_->run.gate());
    EXPECT_TRUE(rt_->run.drained());
    if (denied_reads_) {
      EXPECT_GT(denied_reads_->denied(), 0);
    }
    durable::internal::SetStepObserverForTest(nullptr);
    g_taken_at_prepare.clear();
    denied_reads_.reset();
    paired_writer_.reset();
    held_.reset();
    // Nothing stays held: the runtime lock is free again.
    Result<std::unique_ptr<servingPairRuntime>> again = acquireServingPairRuntime(nullptr, state_);
    EXPECT_TRUE(again) << again.error().Text();
    EXPECT_EQ(serving_.runs, 0);
  }
}

TEST_F(RunStartTest, CustodyFailureRefusesEveryLaterStart) {
  // A host key that is not 64 bytes fails the custody check of the state folder.
  ASSERT_TRUE(WriteProtected(state_ + "/host.key", std::string(63, 'k')));
  auto starter = std::make_shared<RunStarter>(*rt_, parts_);
  Status s = starter->start(Lease(hm::kModeLocalVNC));
  ASSERT_FALSE(s);
  EXPECT_EQ(hm::IPCCheckOf(s.error()), "runtime-start-host-key") << s.error().Text();
  EXPECT_TRUE(rt_->pairCommitRefused.load());
  ASSERT_TRUE(WriteProtected(state_ + "/host.key", std::string(reinterpret_cast<const char*>(host_->h.key.priv.View().data()), 64)));
  Status later = starter->start(Lease(hm::kModeLocalVNC));
  ASSERT_FALSE(later);
  EXPECT_EQ(hm::IPCCheckOf(later.error()), "runtime-pair-commit");
  EXPECT_EQ(serving_.runs, 0);
}

TEST_F(RunStartTest, WaitingForPairing) {
  // No device paired: the start waits for a pairing, unwrapped, and keeps the count at zero.
  p2p::ruri::testing::HostFixture empty;
  ASSERT_TRUE(empty.Init());
  ASSERT_TRUE(WriteProtected(state_ + "/paired.json", Slurp(empty.path)));
  ASSERT_TRUE(WriteProtected(state_ + "/host.key", std::string(reinterpret_cast<const char*>(empty.h.key.priv.View().data()), 64)));
  rt_->pairCount.store(5);
  auto starter = std::make_shared<RunStarter>(*rt_, parts_);
  Status s = starter->start(Lease(hm::kModeLocalVNC));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrWaitingForPairing())) << s.error().Text();
  EXPECT_EQ(s.error().Text(), "machine waiting for pairing");
  EXPECT_EQ(rt_->pairCount.load(), 0u);

  // While waiting, a pairing that holds pairMu keeps the start out.
  rt_->waitingPair.store(true);
  std::unique_lock<std::mutex> pairing(rt_->pairMu);
  Status busy = starter->start(Lease(hm::kModeLocalVNC));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrWaitingForPairing()));
}

TEST_F(RunStartTest, StreamLeaseReadsOnlyTheStreamProfile) {
  Profile(hm::kModeNativeRDP, "not json at all");
  auto starter = std::make_shared<RunStarter>(*rt_, parts_);
  Status s = starter->start(Lease(hm::kModeStream));
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(serving_.WaitRuns(1));
  {
    std::lock_guard<std::mutex> lock(serving_.mu);
    EXPECT_EQ(serving_.targets, std::vector<std::string>{"stream"});
  }
  Drain();
  // And a native lease reads the other one.
  Status native = starter->start(Lease(hm::kModeLocalVNC));
  ASSERT_FALSE(native);
  EXPECT_EQ(hm::IPCCheckOf(native.error()), "runtime-start-profile-json");
}

// Borrowers of the runs a sequence starts: the serving loop below, like a real one waiting for a
// device operation in flight, returns only once every borrower has let go.
struct Borrowers {
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;

  void Took() {
    std::lock_guard<std::mutex> lock(mu);
    ++held;
  }
  void LetGo() {
    std::lock_guard<std::mutex> lock(mu);
    --held;
    cv.notify_all();
  }
  // The serving loop's end: false when a borrower still holds after the bound.
  bool WaitNone() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return held == 0; });
  }
};

TEST_F(RunStartTest, RandomStartCancelBorrowReleaseSequencesDrainAndLendNothingAfterCancel) {
  Borrowers borrowers;
  struct Held {
    BorrowedRun run;
    std::function<void()> release;  // the run's release, then the count
  };
  for (const uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    parts_.run_host = [&borrowers](const Context& ctx, p2p::ruri::HostConfig) -> Status {
      while (!ctx.Err()) ::usleep(500);
      if (!borrowers.WaitNone()) return Fail(Error::New("a borrower held the serving loop"));
      return Fail(*ctx.Err());
    };
    auto starter = std::make_shared<RunStarter>(*rt_, parts_);
    std::function<Result<BorrowedRun>(const Context&)> borrow = BorrowServingRun(*rt_);
    bool live = false;
    std::vector<Held> manual;               // released by the sequence
    std::vector<std::thread> obedient;      // release once their context ends
    std::vector<Context> lent;              // every borrowed context of the current run
    auto take = [&](bool expect) {
      // The grant is renewed as the broker loop would, so a slow machine does not lapse it.
      if (live) {
        EXPECT_TRUE(rt_->run.renewLease(11, rt_->clock->Now()));
      }
      Result<BorrowedRun> b = borrow(Context::Background());
      if (!live) {
        EXPECT_FALSE(b) << "a borrow with no run serving";
        if (b) b->release();
        return;
      }
      if (expect) {
        EXPECT_TRUE(b) << b.error().Text();
      } else if (b) {
        ADD_FAILURE() << "a second borrower while one holds";
      }
      if (!b) return;
      borrowers.Took();
      lent.push_back(b->ctx);
      Held h{*b, [release = b->release, &borrowers] {
               release();
               borrowers.LetGo();
             }};
      if (rng() % 2 == 0) {
        manual.push_back(std::move(h));
      } else {
        obedient.emplace_back([h = std::move(h)] {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock<std::mutex> l(m);
          (void)h.run.ctx.Wait(l, cv, [] { return false; });
          l.unlock();
          h.release();
        });
      }
    };
    auto cancel = [&] {
      rt_->run.fence();
      // The cancel reached the pair runtime: every borrowed context has ended already, and
      // nothing more is lent.
      for (const Context& c : lent) EXPECT_TRUE(c.Done());
      Result<BorrowedRun> after = borrow(Context::Background());
      EXPECT_FALSE(after) << "lent after the cancel";
      if (after) after->release();
      // The run cannot drain while a borrower holds; it does once the last lets go.
      while (!manual.empty()) {
        EXPECT_FALSE(rt_->run.drained());
        const size_t i = rng() % manual.size();
        manual[i].release();
        manual.erase(manual.begin() + static_cast<ptrdiff_t>(i));
      }
      bool drained = false;
      for (int i = 0; i < 20000 && !(drained = rt_->run.drained()); ++i) ::usleep(1000);
      ASSERT_TRUE(drained);
      EXPECT_FALSE(rt_->registered.load()) << "a drained run left its registration behind";
      // The ended runs' tasks are joined: at most the one just drained is left.
      EXPECT_LE(starter->Tasks(), 1u);
      ASSERT_TRUE(rt_->run.runError());
      EXPECT_TRUE(Is(*rt_->run.runError(), Canceled())) << rt_->run.runError()->Text();
      for (std::thread& t : obedient) t.join();
      obedient.clear();
      lent.clear();
      live = false;
      // The runtime lock went back with the run.
      EXPECT_TRUE(acquireServingPairRuntime(nullptr, state_));
    };
    for (int step = 0; step < 40; ++step) {
      switch (rng() % 4) {
        case 0:
          if (!live) {
            Status s = starter->start(Lease(rng() % 2 ? hm::kModeLocalVNC : hm::kModeNativeRDP));
            ASSERT_TRUE(s) << s.error().Text();
            live = true;
          } else {
            starter->ObservePreview("registered", "");
          }
          break;
        case 1: take(manual.empty() && obedient.empty()); break;
        case 2:
          if (!manual.empty()) {
            manual.back().release();
            manual.pop_back();
          }
          break;
        default:
          if (live) cancel();
          break;
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    // A starter destroyed with a run serving and borrowers holding still returns.
    for (Held& h : manual) h.release();
    manual.clear();
    starter.reset();
    for (std::thread& t : obedient) t.join();
    obedient.clear();
    if (live) {
      EXPECT_TRUE(rt_->run.drained());
    }
    SetUp();
  }
}

}  // namespace
}  // namespace kiv::host::linkruntime
