// The secure input front: SecureInput takes a request on a worker task, carries it onto the UI
// thread that owns the owner window, waits for the dialog's one reply and hands it back. A
// process-wide registry of pending requests lets the dialog window find its request by id and
// lets an owner window's destruction cancel the requests it owns. SecureDialog is the shared
// state of a running dialog through which a cancellation from any thread reaches it: by asking
// the dialog (and an open key-file chooser) to close, never by touching the window.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "platform/secureinput/secureinput.h"

namespace kiv::shell::secureinput {

using platform::secureinput::SecureRequest;
using platform::secureinput::SecureResult;

// One dialog's reply: a result, or an error.
struct NativeReply {
  SecureResult result;
  std::optional<Error> err;

  bool WhollyEmpty() const { return !err && result.WhollyEmpty(); }
  void Clear() { result.Clear(); }
};
NativeReply CancelledReply();
NativeReply ManualReply();
NativeReply ConsentReply();
NativeReply FailureReply();

class SecureDialog {
 public:
  SecureDialog(uint64_t id, SecureRequest request, std::function<bool(uintptr_t)> post_close);

  uint64_t id() const { return id_; }
  uintptr_t owner() const { return request_.Window; }
  const SecureRequest& request() const { return request_; }

  // Marks the dialog cancelled and asks the chooser, then the dialog, to close; true when every
  // ask made was delivered.
  bool requestCancel();
  // Asks the dialog window to close; true when there is none or the ask was delivered.
  bool requestClose();
  bool postCloseMessage(uintptr_t target);
  // Records the dialog window; a dialog already cancelled is asked to close at once.
  bool setWindow(uintptr_t window);
  void setPicker(uintptr_t window);
  void clearPicker();
  // The dialog window is gone.
  void markDone();
  // A copy of the reply built so far (the cancelled reply once cancelled), the dialog's own bytes
  // wiped. A reply with no flag, no bytes and no error (the window went without a close or a
  // cancellation) is a cancellation too: nothing was accepted.
  NativeReply completeResult();
  bool wasCancelled() const;
  bool isDone() const;
  uintptr_t window() const;

  // UI thread only.
  bool acceptCommitted = false;
  NativeReply reply;

 private:
  const uint64_t id_;
  const SecureRequest request_;
  mutable std::mutex mu_;
  uintptr_t hwnd_ = 0;     // guarded by mu_
  uintptr_t picker_ = 0;   // guarded by mu_
  bool cancelled_ = false;  // guarded by mu_
  bool done_ = false;       // guarded by mu_
  const std::function<bool(uintptr_t)> postClose_;
};

// How a request reaches the UI thread and its dialog.
struct PresentationDriver {
  // Queues a step on the UI thread and returns at once.
  std::function<void(std::function<void()>)> schedule;
  // Runs the dialog on the current (UI) thread and gives its reply.
  std::function<NativeReply(SecureDialog&)> show;
  std::function<bool(uintptr_t)> ownerIsLive;
  std::function<bool(uintptr_t)> ownerOnThread;
  // Asks a window to close; true when the ask was delivered. May be absent.
  std::function<bool(uintptr_t)> postClose;
  // How long the UI thread has to begin the dialog; zero or less: 10 s. On the context's clock.
  Duration startTimeout{0};

  Result<SecureResult> request(const Context& ctx, const SecureRequest& request) const;
};

class PendingRequest {
 public:
  PendingRequest(uint64_t id, SecureRequest request, std::function<bool(uintptr_t)> post_close)
      : id_(id), request_(std::move(request)), postClose_(std::move(post_close)) {}

  uint64_t id() const { return id_; }
  const SecureRequest& request() const { return request_; }

  // The dialog state when the request is neither settled nor started, else none.
  std::shared_ptr<SecureDialog> begin();
  // Settles with the failure reply unless already settled or started.
  bool failBeforeStart();
  // Settles with the reply (the cancelled reply once cancelled); a later reply is wiped.
  void complete(NativeReply reply);
  void cancel();
  // The running dialog, if any.
  std::shared_ptr<SecureDialog> dialog() const;

  // Waits for the one reply, the context's end or `stop` (checked whenever Wake is called).
  std::optional<NativeReply> Wait(const Context& ctx, const std::function<bool()>& stop);
  NativeReply WaitForever();
  void Wake();

 private:
  void put(NativeReply reply);

  const uint64_t id_;
  const SecureRequest request_;
  mutable std::mutex mu_;
  bool settled_ = false;                  // guarded by mu_
  bool started_ = false;                  // guarded by mu_
  bool cancelled_ = false;                // guarded by mu_
  std::shared_ptr<SecureDialog> dialog_;  // guarded by mu_
  const std::function<bool(uintptr_t)> postClose_;
  // The one-slot reply queue.
  std::mutex result_mu_;
  std::condition_variable_any result_cv_;
  std::optional<NativeReply> result_;  // guarded by result_mu_
};

// Cancels every pending request whose owner is `window` (the owner's destruction).
void CancelOwner(uintptr_t window);
// The running dialog of a request, or none (id 0, no such request, not started).
std::shared_ptr<SecureDialog> DialogForID(uint64_t id);
// How many requests are registered (tests).
size_t PendingRequestCount();

class SecureInput final : public platform::secureinput::SecureControls {
 public:
  explicit SecureInput(PresentationDriver driver) : driver_(std::move(driver)) {}
  Result<SecureResult> Request(const Context& ctx, const SecureRequest& request) override;

 private:
  std::atomic<bool> busy_{false};
  const PresentationDriver driver_;
};

}  // namespace kiv::shell::secureinput
