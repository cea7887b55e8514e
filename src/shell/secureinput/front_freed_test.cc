// An accepted passphrase leaves no copy in freed memory: the request is run through the front
// with the calls the GTK dialog makes (its window recorded, the accept moving the entry's bytes
// into the reply, the close, the window's end, the completed result handed back), the caller
// clears the result it owns, and every block freed meanwhile is searched for the passphrase. Its
// own binary: the scanning allocator replaces operator new and delete for the whole program.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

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

TEST(SecureInputFreedMemory, AnAcceptedPassphraseLeavesNoCopyOnceTheDialogIsGone) {
  const std::string passphrase = "correct horse battery staple 7391";
  kiv::testing::FreedMemoryScan scan(AsBytes(passphrase));
  {
    UiThread ui;
    PresentationDriver driver;
    driver.schedule = [&ui](std::function<void()> f) { ui.Post(std::move(f)); };
    driver.ownerIsLive = [](uintptr_t h) { return h == kOwner; };
    driver.ownerOnThread = [&ui](uintptr_t) { return ui.OnIt(); };
    SecureDialog* shown = nullptr;
    driver.postClose = [&ui, &shown](uintptr_t target) {
      // The close request on a later turn of the loop: the accepted reply stays, the window goes.
      ui.Post([&shown, target] {
        if (shown != nullptr && shown->window() == target) shown->markDone();
      });
      return true;
    };
    driver.show = [&ui, &shown, &passphrase](SecureDialog& dlg) {
      shown = &dlg;
      (void)dlg.setWindow(kWindow);
      ui.Post([&dlg, &passphrase] {
        // The accept: the entry's text read once, its bytes moved into the reply.
        std::optional<Bytes> entry = psi::ReadEntry(passphrase, *psi::KindLimits(dlg.request().Kind));
        ASSERT_TRUE(entry);
        dlg.acceptCommitted = true;
        dlg.reply.result.Secret = std::move(*entry);
        (void)dlg.requestClose();
      });
      ui.PumpUntil([&] { return dlg.isDone(); });
      return dlg.completeResult();
    };
    SecureInput front(std::move(driver));
    SecureRequest request;
    request.Kind = "vault.unlock";
    request.Window = kOwner;
    Result<psi::SecureResult> result = front.Request(Context::Background(), request);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(AsText(result->Secret), passphrase);
    result->Clear();  // the caller owns the result's bytes and clears them
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::shell::secureinput
