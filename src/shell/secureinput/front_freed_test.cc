// An accepted passphrase leaves no copy in freed memory: the request is run through the front
// with the calls the GTK dialog makes (its window recorded, the accept moving the entry's bytes
// into the reply, then each way out: the close, a second accept, a cancellation by the caller or
// the owner, the window destroyed, the start bound passing; the window's end, the completed
// result handed back), the caller clears the result it owns, and every block freed meanwhile is
// searched for the passphrase. Its
// own binary: the scanning allocator replaces operator new and delete for the whole program.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/secret/freed_scan_testing.h"
#include "shell/secureinput/front.h"

namespace kiv::shell::secureinput {
namespace {

namespace psi = platform::secureinput;

constexpr uintptr_t kOwner = 0x1000;
constexpr uintptr_t kWindow = 0x2000;

// The owner's UI thread: runs what is posted to it, in order.
class UiThread {
 public:
  UiThread() : thread_([this] { Run(); }) {}
  ~UiThread() {
    Post({});
    thread_.join();
  }
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  // Runs the posted steps on this (the UI) thread until done() holds.
  void PumpUntil(const std::function<bool()>& done) {
    while (!done()) RunOne();
  }
  bool OnIt() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  // Runs one posted step; false for the stop mark.
  bool RunOne() {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty(); });
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!fn) return false;
    fn();
    return true;
  }
  void Run() {
    while (RunOne()) {
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

// The dialog's steps as the GTK dialog takes them (dialog_gtk.cc): the accept, refused once
// cancelled and taken once; the close request, which clears a cancelled dialog's reply; and the
// window's end.
void Accept(SecureDialog& dlg, const std::string& text) {
  if (dlg.wasCancelled()) {
    (void)dlg.requestCancel();
    return;
  }
  if (dlg.acceptCommitted) return;
  std::optional<Bytes> entry = psi::ReadEntry(text, *psi::KindLimits(dlg.request().Kind));
  ASSERT_TRUE(entry);
  dlg.acceptCommitted = true;
  dlg.reply.result.Secret = std::move(*entry);
  (void)dlg.requestClose();
}
void CloseRequest(SecureDialog& dlg) {
  if (dlg.wasCancelled()) {
    dlg.reply.Clear();
  } else if (dlg.reply.WhollyEmpty()) {
    dlg.reply = CancelledReply();
  }
  dlg.markDone();
}

// What happens between the accept and the window's end.
enum class WayOut {
  kClosed,          // the accept's own close request
  kAcceptedTwice,   // a second accept (Enter pressed again) before the close ran
  kCallerCancelled, // the caller's context ends before the close ran
  kOwnerCancelled,  // the owner window's requests are cancelled before the close ran
  kWindowDestroyed, // the window is destroyed with no close request (its owner went)
  kStartTimeout,    // the start bound passes while the dialog is up
};

struct WayOutCase {
  const char* name;
  WayOut way;
  bool handed_back;  // the passphrase reaches the caller
};
void PrintTo(const WayOutCase& c, std::ostream* os) { *os << c.name; }

class SecureInputFreedMemory : public ::testing::TestWithParam<WayOutCase> {};

// Every way out of a dialog whose passphrase was accepted leaves no copy of it in freed memory,
// once the caller has cleared any result it was handed.
TEST_P(SecureInputFreedMemory, AnAcceptedPassphraseLeavesNoCopyOnceTheDialogIsGone) {
  const WayOutCase& c = GetParam();
  const std::string passphrase = "correct horse battery staple 7391";
  kiv::testing::FreedMemoryScan scan(AsBytes(passphrase));
  {
    FakeClock clock;
    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    UiThread ui;
    PresentationDriver driver;
    driver.startTimeout = std::chrono::seconds(10);
    driver.schedule = [&ui](std::function<void()> f) { ui.Post(std::move(f)); };
    driver.ownerIsLive = [](uintptr_t h) { return h == kOwner; };
    driver.ownerOnThread = [&ui](uintptr_t) { return ui.OnIt(); };
    SecureDialog* shown = nullptr;
    bool close_posted = false;
    driver.postClose = [&ui, &shown, &close_posted, &c](uintptr_t target) {
      // The close request on a later turn of the loop, while the window is there; a window that
      // is destroyed takes no close request.
      if (c.way == WayOut::kWindowDestroyed) return true;
      close_posted = true;
      ui.Post([&shown, target] {
        if (shown != nullptr && shown->window() == target && !shown->isDone()) CloseRequest(*shown);
      });
      return true;
    };
    driver.show = [&](SecureDialog& dlg) {
      shown = &dlg;
      (void)dlg.setWindow(kWindow);
      ui.Post([&] {
        Accept(dlg, passphrase);
        switch (c.way) {
          case WayOut::kClosed: break;
          case WayOut::kAcceptedTwice: Accept(dlg, passphrase); break;
          case WayOut::kCallerCancelled: cancel(); break;
          case WayOut::kOwnerCancelled: CancelOwner(kOwner); break;
          case WayOut::kWindowDestroyed: dlg.markDone(); break;
          case WayOut::kStartTimeout:
            clock.Advance(std::chrono::seconds(11));
            break;
        }
      });
      ui.PumpUntil([&] { return dlg.isDone(); });
      return dlg.completeResult();
    };
    SecureInput front(std::move(driver));
    SecureRequest request;
    request.Kind = "vault.unlock";
    request.Window = kOwner;
    Result<psi::SecureResult> result = front.Request(ctx, request);
    if (c.handed_back) {
      ASSERT_TRUE(result) << result.error().Text();
      EXPECT_EQ(AsText(result->Secret), passphrase);
      result->Clear();  // the caller owns the result's bytes and clears them
    } else if (result) {
      EXPECT_TRUE(result->Secret.empty());
      EXPECT_TRUE(result->Cancelled);
    }
    EXPECT_TRUE(c.way == WayOut::kWindowDestroyed || close_posted);
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, SecureInputFreedMemory,
    ::testing::Values(WayOutCase{"Closed", WayOut::kClosed, true},
                      WayOutCase{"AcceptedTwice", WayOut::kAcceptedTwice, true},
                      WayOutCase{"CallerCancelled", WayOut::kCallerCancelled, false},
                      WayOutCase{"OwnerCancelled", WayOut::kOwnerCancelled, false},
                      WayOutCase{"WindowDestroyed", WayOut::kWindowDestroyed, true},
                      WayOutCase{"StartTimeout", WayOut::kStartTimeout, true}),
    [](const ::testing::TestParamInfo<WayOutCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::shell::secureinput
