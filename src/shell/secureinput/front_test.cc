// The front and its dispatch over a scripted UI thread: a thread of the test's own runs the
// scheduled steps, and a scripted dialog stands in for the window.
#include "shell/secureinput/front.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "base/clock/clock.h"

namespace kiv::shell::secureinput {
namespace {

namespace psi = platform::secureinput;

Bytes B(std::string_view s) {
  Bytes b(s.size());
  if (!s.empty()) std::memcpy(b.data(), s.data(), s.size());
  return b;
}

// A UI thread: runs the steps handed to it, in order, and the close asks posted to it, each as
// a later step, as a window's message queue would.
class UiThread {
 public:
  UiThread() : thread_([this] { Run(); }) {}
  ~UiThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Post(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      if (held_) {
        held_steps_.push_back(std::move(f));
        return;
      }
      steps_.push_back(std::move(f));
    }
    cv_.notify_all();
  }
  // Steps posted from now on wait until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
      for (auto& f : held_steps_) steps_.push_back(std::move(f));
      held_steps_.clear();
    }
    cv_.notify_all();
  }
  size_t Held() {
    std::lock_guard lock(mu_);
    return held_steps_.size();
  }
  // Runs posted steps until `done` holds (called from a step: the dialog's own loop).
  void PumpUntil(const std::function<bool()>& done) {
    while (!done()) {
      std::function<void()> f;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !steps_.empty() || wake_; });
        wake_ = false;
        if (steps_.empty()) continue;
        f = std::move(steps_.front());
        steps_.pop_front();
      }
      f();
    }
  }
  void Wake() {
    {
      std::lock_guard lock(mu_);
      wake_ = true;
    }
    cv_.notify_all();
  }
  bool OnIt() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void Run() {
    while (true) {
      std::function<void()> f;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !steps_.empty(); });
        if (steps_.empty()) return;
        f = std::move(steps_.front());
        steps_.pop_front();
      }
      f();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> steps_;
  std::deque<std::function<void()>> held_steps_;
  bool held_ = false;
  bool stop_ = false;
  bool wake_ = false;
  std::thread thread_;
};

constexpr uintptr_t kOwner = 0x1000, kOtherOwner = 0x2000;

// A scripted dialog: its window is its request id shifted past the owners; a close ask for it
// ends it with the reply it holds (cancelled when it holds none); `script` runs once it is up.
struct Harness {
  UiThread ui;
  std::atomic<int> scheduled{0};
  std::atomic<int> shown{0};
  std::atomic<int> closes_posted{0};
  std::function<void(SecureDialog&)> script;
  std::function<bool(uintptr_t)> on_thread = [this](uintptr_t) { return ui.OnIt(); };
  std::mutex mu;
  std::condition_variable up_cv;
  std::vector<std::shared_ptr<SecureDialog>> up;  // guarded by mu

  PresentationDriver Driver() {
    PresentationDriver d;
    d.schedule = [this](std::function<void()> f) {
      ++scheduled;
      ui.Post(std::move(f));
    };
    d.ownerIsLive = [](uintptr_t h) { return h == kOwner || h == kOtherOwner; };
    d.ownerOnThread = [this](uintptr_t h) { return on_thread(h); };
    d.postClose = [this](uintptr_t target) {
      ++closes_posted;
      ui.Post([this, target] {
        if (auto dlg = DialogForID(target - 0x10000)) {
          if (dlg->window() == target) {
            if (!dlg->wasCancelled() && dlg->reply.WhollyEmpty()) dlg->reply = CancelledReply();
            dlg->markDone();
          }
        }
      });
      return true;
    };
    d.show = [this](SecureDialog& dlg) {
      ++shown;
      (void)dlg.setWindow(0x10000 + dlg.id());
      {
        std::lock_guard lock(mu);
        up.push_back(DialogForID(dlg.id()));
      }
      up_cv.notify_all();
      if (script) script(dlg);
      ui.PumpUntil([&] { return dlg.isDone(); });
      return dlg.completeResult();
    };
    return d;
  }
  // How many dialogs have come up so far.
  size_t UpCount() {
    std::lock_guard lock(mu);
    return up.size();
  }
  std::shared_ptr<SecureDialog> WaitUp(size_t n = 1) {
    std::unique_lock lock(mu);
    up_cv.wait(lock, [&] { return up.size() >= n; });
    return up[n - 1];
  }
  // As the user would: the scripted dialog's reply, then a close ask, on the UI thread.
  void Answer(const std::shared_ptr<SecureDialog>& dlg, NativeReply reply) {
    ui.Post([dlg, reply = std::move(reply)]() mutable {
      dlg->acceptCommitted = true;
      dlg->reply = std::move(reply);
      (void)dlg->requestClose();
    });
  }
};

SecureRequest Req(std::string kind = "vault.unlock", uintptr_t window = kOwner) {
  SecureRequest r;
  r.Kind = std::move(kind);
  r.Window = window;
  return r;
}

NativeReply SecretReply(std::string_view s) {
  NativeReply r;
  r.result.Secret = B(s);
  return r;
}

TEST(SecureInputFront, RefusalsNeverSchedule) {
  Harness h;
  SecureInput front(h.Driver());
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  struct Row {
    const char* what;
    SecureRequest request;
    const Context* ctx;
    const Error* want;
  };
  SecureRequest local = Req();
  local.LocalVaultRoot = true;
  Context bg = Context::Background();
  for (const Row& r : {Row{"window 0", Req("vault.unlock", 0), &bg, &psi::ErrNativeSecureInputFailed()},
                       Row{"unknown kind", Req("vault.open"), &bg, &psi::ErrNativeSecureInputFailed()},
                       Row{"owner not live", Req("vault.unlock", 0x3000), &bg, &psi::ErrNativeSecureInputFailed()},
                       Row{"key store root", local, &bg, &psi::ErrNativeSecureInputUnavailable()},
                       Row{"context done", Req(), &cancelled, &Canceled()}}) {
    auto got = front.Request(*r.ctx, r.request);
    ASSERT_FALSE(got.has_value()) << r.what;
    EXPECT_TRUE(got.error().SameAs(*r.want)) << r.what << ": " << got.error().Text();
  }
  EXPECT_EQ(h.scheduled.load(), 0);
  EXPECT_EQ(PendingRequestCount(), 0u);
}

TEST(SecureInputFront, TheDialogsReplyComesBackAndTheRequestIsUnregistered) {
  Harness h;
  SecureInput front(h.Driver());
  struct Row {
    const char* what;
    NativeReply reply;
    bool cancelled, confirmed, manual;
    std::string secret;
    std::optional<std::string> err;
  };
  NativeReply ssh = SecretReply("");
  ssh.result.PrivateKey = B("KEY");
  std::vector<Row> rows = {{"secret", SecretReply("hunter22"), false, false, false, "hunter22", {}},
                           {"consent", ConsentReply(), false, true, false, "", {}},
                           {"manual", ManualReply(), false, false, true, "", {}},
                           {"failure", FailureReply(), false, false, false, "", "NATIVE_SECURE_INPUT_FAILED"},
                           {"ssh with no passphrase", ssh, false, false, false, "", {}}};
  for (auto& r : rows) {
    // Counted before the request starts: its dialog comes up on the UI thread.
    const size_t before = h.UpCount();
    auto answer = std::async(std::launch::async, [&] { return front.Request(Context::Background(), Req()); });
    auto dlg = h.WaitUp(before + 1);
    EXPECT_EQ(DialogForID(dlg->id()), dlg);
    h.Answer(dlg, r.reply);
    auto got = answer.get();
    ASSERT_EQ(got.has_value(), !r.err.has_value()) << r.what;
    if (r.err) {
      EXPECT_EQ(got.error().Text(), *r.err);
      continue;
    }
    EXPECT_EQ(got->Cancelled, r.cancelled) << r.what;
    EXPECT_EQ(got->Confirmed, r.confirmed) << r.what;
    EXPECT_EQ(got->ManualMode, r.manual) << r.what;
    EXPECT_EQ(got->Secret, B(r.secret)) << r.what;
    EXPECT_EQ(got->PrivateKey, r.reply.result.PrivateKey) << r.what;
    EXPECT_EQ(DialogForID(dlg->id()), nullptr);
  }
  EXPECT_EQ(PendingRequestCount(), 0u);
}

// A window that goes away with no close ask and no cancellation leaves a reply with nothing in
// it: that is a cancellation, never an empty secret.
TEST(SecureInputFront, ADialogGoneWithoutACloseIsACancellation) {
  Harness h;
  h.script = [](SecureDialog& dlg) { dlg.markDone(); };
  SecureInput front(h.Driver());
  auto got = front.Request(Context::Background(), Req("credential.password.create"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(got->Cancelled);
  EXPECT_TRUE(got->Secret.empty());
}

TEST(SecureInputFront, ASecondRequestIsBusyUntilTheFirstEnds) {
  Harness h;
  SecureInput front(h.Driver());
  auto first = std::async(std::launch::async, [&] { return front.Request(Context::Background(), Req()); });
  auto dlg = h.WaitUp();
  auto second = front.Request(Context::Background(), Req());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().SameAs(psi::ErrNativeInteractionBusy()));
  EXPECT_FALSE(dlg->isDone());
  EXPECT_EQ(h.shown.load(), 1);
  h.Answer(dlg, SecretReply("one"));
  ASSERT_TRUE(first.get().has_value());
  auto third = std::async(std::launch::async, [&] { return front.Request(Context::Background(), Req()); });
  h.Answer(h.WaitUp(2), SecretReply("two"));
  auto got = third.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Secret, B("two"));
}

// A UI thread that does not begin the dialog within 10 s fails the request; the step that runs
// later shows nothing.
TEST(SecureInputFront, AStepNotBegunInTimeFailsAndShowsNothingLater) {
  Harness h;
  FakeClock clock;
  SecureInput front(h.Driver());
  h.ui.Hold();
  auto answer = std::async(std::launch::async, [&] { return front.Request(Context::Background(clock), Req()); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  while (h.ui.Held() == 0) std::this_thread::yield();
  clock.Advance(std::chrono::seconds(9));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  auto got = answer.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(psi::ErrNativeSecureInputFailed()));
  h.ui.Release();
  std::promise<void> drained;
  h.ui.Post([&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(h.shown.load(), 0);
}

// Once begun, the dialog waits for its user however long: the start time-out is over.
TEST(SecureInputFront, AStartedDialogIsNeverTimedOut) {
  Harness h;
  FakeClock clock;
  SecureInput front(h.Driver());
  auto answer = std::async(std::launch::async, [&] { return front.Request(Context::Background(clock), Req()); });
  auto dlg = h.WaitUp();
  clock.Advance(std::chrono::minutes(30));
  EXPECT_FALSE(dlg->isDone());
  h.Answer(dlg, SecretReply("late"));
  auto got = answer.get();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Secret, B("late"));
}

// The caller's context ending closes the open dialog (its chooser first) and gives the
// context's error, even when the user had just accepted; the typed bytes are wiped.
TEST(SecureInputFront, TheContextsEndClosesTheDialogAndWipesAnAcceptedSecret) {
  for (bool accepted_first : {false, true}) {
    Harness h;
    const std::byte* secret_at = nullptr;
    h.script = [&](SecureDialog& dlg) {
      dlg.setPicker(0x9999);
      if (accepted_first) {
        dlg.acceptCommitted = true;
        dlg.reply = SecretReply("typed-secret");
        secret_at = dlg.reply.result.Secret.data();
      }
    };
    SecureInput front(h.Driver());
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto answer = std::async(std::launch::async, [&, c = ctx] { return front.Request(c, Req()); });
    auto dlg = h.WaitUp();
    cancel();
    auto got = answer.get();
    ASSERT_FALSE(got.has_value()) << accepted_first;
    EXPECT_TRUE(got.error().SameAs(Canceled()));
    EXPECT_TRUE(dlg->wasCancelled());
    EXPECT_TRUE(dlg->isDone());
    EXPECT_EQ(h.closes_posted.load(), 2);  // the chooser, then the dialog
    if (accepted_first) {
      EXPECT_TRUE(dlg->reply.result.Secret.empty());
      // The dialog's own copy was cleared in place.
      for (size_t i = 0; i < 12; ++i) EXPECT_EQ(secret_at[i], std::byte{0});
    }
  }
}

// An owner's destruction cancels its own requests and no other.
TEST(SecureInputFront, DestroyingTheOwnerCancelsOnlyItsRequests) {
  Harness h;
  SecureInput a(h.Driver()), b(h.Driver());
  auto first = std::async(std::launch::async, [&] { return a.Request(Context::Background(), Req("vault.unlock", kOwner)); });
  auto d1 = h.WaitUp(1);
  auto second = std::async(std::launch::async, [&] { return b.Request(Context::Background(), Req("vault.unlock", kOtherOwner)); });
  // The second dialog shows inside the first one's loop, as the UI thread's loop runs nested.
  auto d2 = h.WaitUp(2);
  CancelOwner(kOwner);
  EXPECT_TRUE(d1->wasCancelled());
  EXPECT_FALSE(d2->wasCancelled());
  h.Answer(d2, SecretReply("other"));
  auto got = first.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Cancelled);
  auto other = second.get();
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->Secret, B("other"));
  EXPECT_FALSE(other->Cancelled);
}

TEST(SecureInputFront, AnOwnerOfAnotherThreadFails) {
  Harness h;
  h.on_thread = [](uintptr_t) { return false; };
  SecureInput front(h.Driver());
  auto got = front.Request(Context::Background(), Req());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(psi::ErrNativeSecureInputFailed()));
  EXPECT_EQ(h.shown.load(), 0);
}

TEST(SecureInputFront, PendingRequestStates) {
  SecureRequest r = Req();
  // Not started: no dialog for its id; a cancellation settles it as cancelled, once.
  PendingRequest p(77, r, nullptr);
  EXPECT_EQ(p.dialog(), nullptr);
  p.cancel();
  EXPECT_EQ(p.begin(), nullptr);
  EXPECT_FALSE(p.failBeforeStart());
  p.complete(SecretReply("dropped"));
  auto got = p.WaitForever();
  EXPECT_TRUE(got.result.Cancelled);
  EXPECT_TRUE(got.result.Secret.empty());
  // Started: the time-out no longer fails it; a cancellation turns the reply into a cancellation.
  PendingRequest q(78, r, nullptr);
  auto dlg = q.begin();
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(q.begin(), nullptr);
  EXPECT_FALSE(q.failBeforeStart());
  q.cancel();
  EXPECT_TRUE(dlg->wasCancelled());
  EXPECT_TRUE(dlg->requestClose());  // no window yet: nothing to ask
  q.complete(SecretReply("typed"));
  auto replaced = q.WaitForever();
  EXPECT_TRUE(replaced.result.Cancelled);
  EXPECT_TRUE(replaced.result.Secret.empty());
  EXPECT_EQ(DialogForID(0), nullptr);
  EXPECT_EQ(DialogForID(78), nullptr);  // not registered
}

// A close ask that cannot be delivered leaves the dialog as it was and says so.
TEST(SecureInputFront, AnUndeliveredCloseReportsFalse) {
  SecureDialog dlg(5, Req(), [](uintptr_t) { return false; });
  EXPECT_TRUE(dlg.requestCancel());  // no window: nothing to deliver
  EXPECT_FALSE(dlg.setWindow(0x10));  // cancelled already: the close is asked, and fails
  EXPECT_FALSE(dlg.requestClose());
  EXPECT_FALSE(dlg.isDone());
  SecureDialog absent(6, Req(), nullptr);
  EXPECT_TRUE(absent.setWindow(0x11));
  EXPECT_FALSE(absent.requestClose());
}

}  // namespace
}  // namespace kiv::shell::secureinput
