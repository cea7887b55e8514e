#include "shell/secureinput/front.h"

#include <map>
#include <thread>
#include <vector>

namespace kiv::shell::secureinput {

namespace psi = platform::secureinput;

NativeReply CancelledReply() {
  NativeReply r;
  r.result.Cancelled = true;
  return r;
}
NativeReply ManualReply() {
  NativeReply r;
  r.result.ManualMode = true;
  return r;
}
NativeReply ConsentReply() {
  NativeReply r;
  r.result.Confirmed = true;
  return r;
}
NativeReply FailureReply() {
  NativeReply r;
  r.err = psi::ErrNativeSecureInputFailed();
  return r;
}

namespace {

// The registry of pending requests, from any thread.
struct Registry {
  std::mutex mu;
  std::map<uint64_t, std::shared_ptr<PendingRequest>> requests;  // guarded by mu
};
Registry& Pending() {
  static auto* r = new Registry();
  return *r;
}
std::atomic<uint64_t> next_id{0};

std::shared_ptr<PendingRequest> Lookup(uint64_t id) {
  std::lock_guard lock(Pending().mu);
  auto it = Pending().requests.find(id);
  return it == Pending().requests.end() ? nullptr : it->second;
}

}  // namespace

// --- SecureDialog

SecureDialog::SecureDialog(uint64_t id, SecureRequest request, std::function<bool(uintptr_t)> post_close)
    : id_(id), request_(std::move(request)), postClose_(std::move(post_close)) {}

bool SecureDialog::requestCancel() {
  uintptr_t hwnd = 0, picker = 0;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    hwnd = hwnd_;
    picker = picker_;
  }
  bool ok = true;
  if (picker != 0) ok = postCloseMessage(picker) && ok;
  if (hwnd != 0) ok = postCloseMessage(hwnd) && ok;
  return ok;
}

bool SecureDialog::requestClose() {
  uintptr_t hwnd = window();
  return hwnd == 0 || postCloseMessage(hwnd);
}

bool SecureDialog::postCloseMessage(uintptr_t target) {
  if (!postClose_) return false;
  return postClose_(target);
}

bool SecureDialog::setWindow(uintptr_t window) {
  bool cancelled = false;
  {
    std::lock_guard lock(mu_);
    hwnd_ = window;
    cancelled = cancelled_;
  }
  return cancelled ? postCloseMessage(window) : true;
}

void SecureDialog::setPicker(uintptr_t window) {
  bool cancelled = false;
  {
    std::lock_guard lock(mu_);
    picker_ = window;
    cancelled = cancelled_;
  }
  if (cancelled && window != 0) (void)postCloseMessage(window);
}

void SecureDialog::clearPicker() {
  std::lock_guard lock(mu_);
  picker_ = 0;
}

void SecureDialog::markDone() {
  std::lock_guard lock(mu_);
  hwnd_ = 0;
  done_ = true;
}

NativeReply SecureDialog::completeResult() {
  std::lock_guard lock(mu_);
  if (cancelled_ || reply.WhollyEmpty()) {
    reply.Clear();
    return CancelledReply();
  }
  // A copy goes back; the dialog's own bytes are wiped at once rather than freed with the
  // dialog later.
  NativeReply out = reply;
  reply.Clear();
  return out;
}

bool SecureDialog::wasCancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}
bool SecureDialog::isDone() const {
  std::lock_guard lock(mu_);
  return done_;
}
uintptr_t SecureDialog::window() const {
  std::lock_guard lock(mu_);
  return hwnd_;
}

// --- PendingRequest

std::shared_ptr<SecureDialog> PendingRequest::begin() {
  std::lock_guard lock(mu_);
  if (settled_ || started_) return nullptr;
  started_ = true;
  dialog_ = std::make_shared<SecureDialog>(id_, request_, postClose_);
  return dialog_;
}

bool PendingRequest::failBeforeStart() {
  {
    std::lock_guard lock(mu_);
    if (settled_ || started_) return false;
    settled_ = true;
  }
  put(FailureReply());
  return true;
}

void PendingRequest::complete(NativeReply reply) {
  {
    std::unique_lock lock(mu_);
    if (settled_) {
      lock.unlock();
      reply.Clear();
      return;
    }
    settled_ = true;
    if (cancelled_) {
      reply.Clear();
      reply = CancelledReply();
    }
  }
  put(std::move(reply));
}

void PendingRequest::cancel() {
  std::shared_ptr<SecureDialog> dialog;
  bool settle = false;
  {
    std::lock_guard lock(mu_);
    if (settled_) return;
    cancelled_ = true;
    if (started_) {
      dialog = dialog_;
    } else {
      settled_ = true;
      settle = true;
    }
  }
  if (settle) {
    put(CancelledReply());
  } else if (dialog) {
    (void)dialog->requestCancel();
  }
}

std::shared_ptr<SecureDialog> PendingRequest::dialog() const {
  std::lock_guard lock(mu_);
  return dialog_;
}

void PendingRequest::put(NativeReply reply) {
  {
    std::lock_guard lock(result_mu_);
    result_ = std::move(reply);
  }
  result_cv_.notify_all();
}

void PendingRequest::Wake() {
  { std::lock_guard lock(result_mu_); }
  result_cv_.notify_all();
}

std::optional<NativeReply> PendingRequest::Wait(const Context& ctx, const std::function<bool()>& stop) {
  std::unique_lock lock(result_mu_);
  result_cv_.wait(lock, ctx.StopToken(), [&] { return result_.has_value() || stop(); });
  if (!result_) return std::nullopt;
  NativeReply r = std::move(*result_);
  result_.reset();
  return r;
}

NativeReply PendingRequest::WaitForever() {
  std::unique_lock lock(result_mu_);
  result_cv_.wait(lock, [&] { return result_.has_value(); });
  NativeReply r = std::move(*result_);
  result_.reset();
  return r;
}

// --- registry

void CancelOwner(uintptr_t window) {
  if (window == 0) return;
  std::vector<std::shared_ptr<PendingRequest>> owned;
  {
    std::lock_guard lock(Pending().mu);
    for (auto& [id, p] : Pending().requests) {
      if (p->request().Window == window) owned.push_back(p);
    }
  }
  for (auto& p : owned) p->cancel();
}

std::shared_ptr<SecureDialog> DialogForID(uint64_t id) {
  if (id == 0) return nullptr;
  auto p = Lookup(id);
  if (!p) return nullptr;
  auto d = p->dialog();
  return d && d->id() == id ? d : nullptr;
}

size_t PendingRequestCount() {
  std::lock_guard lock(Pending().mu);
  return Pending().requests.size();
}

// --- the driver

Result<SecureResult> PresentationDriver::request(const Context& ctx, const SecureRequest& request) const {
  if (request.Window == 0 || !schedule || !show || !ownerIsLive || !ownerOnThread || !ownerIsLive(request.Window)) {
    return Fail(psi::ErrNativeSecureInputFailed());
  }
  if (auto err = ctx.Err()) return Fail(*err);
  uint64_t id = ++next_id;
  if (id == 0) return Fail(psi::ErrNativeSecureInputFailed());
  auto pending = std::make_shared<PendingRequest>(id, request, postClose);
  {
    std::lock_guard lock(Pending().mu);
    Pending().requests[id] = pending;
  }
  struct Unregister {
    uint64_t id;
    ~Unregister() {
      std::lock_guard lock(Pending().mu);
      Pending().requests.erase(id);
    }
  } unregister{id};

  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  Duration timeout = startTimeout > Duration::zero() ? startTimeout : std::chrono::seconds(10);
  auto timer = ctx.clock().AfterFunc(timeout, [timed_out, weak = std::weak_ptr<PendingRequest>(pending)] {
    *timed_out = true;
    if (auto p = weak.lock()) p->Wake();
  });
  struct StopTimer {
    std::shared_ptr<Timer> t;
    ~StopTimer() { t->Stop(); }
  } stop_timer{timer};

  // The step runs on the UI thread; a task of its own hands it over, so this thread never
  // waits inside the scheduler.
  auto step = [ctx, pending, driver = *this] {
    const uintptr_t owner = pending->request().Window;
    if (ctx.Done() || !driver.ownerIsLive(owner)) {
      pending->cancel();
      return;
    }
    if (!driver.ownerOnThread(owner)) {
      pending->complete(FailureReply());
      return;
    }
    auto dialog = pending->begin();
    if (!dialog) return;
    pending->complete(driver.show(*dialog));
  };
  std::thread([schedule = schedule, step = std::move(step)]() mutable { schedule(std::move(step)); }).detach();

  bool listening = true;
  while (true) {
    auto reply = pending->Wait(ctx, [&] { return listening && timed_out->load(); });
    if (reply) {
      if (reply->err) {
        reply->Clear();
        return Fail(*reply->err);
      }
      return std::move(reply->result);
    }
    if (ctx.Done()) {
      pending->cancel();
      NativeReply late = pending->WaitForever();
      late.Clear();
      return Fail(*ctx.Err());
    }
    if (listening && *timed_out) {
      if (pending->failBeforeStart()) {
        NativeReply failed = pending->WaitForever();
        return Fail(*failed.err);
      }
      listening = false;
    }
  }
}

// --- the front

Result<SecureResult> SecureInput::Request(const Context& ctx, const SecureRequest& request) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (!psi::IsSecureKind(request.Kind)) return Fail(psi::ErrNativeSecureInputFailed());
  if (request.LocalVaultRoot) return Fail(psi::ErrNativeSecureInputUnavailable());
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true)) return Fail(psi::ErrNativeInteractionBusy());
  struct Clear {
    std::atomic<bool>& busy;
    ~Clear() { busy.store(false); }
  } clear{busy_};
  auto result = driver_.request(ctx, request);
  if (ctx.Done()) {
    if (result) result->Clear();
    return Fail(*ctx.Err());
  }
  if (!result) return Fail(psi::ErrNativeSecureInputFailed());
  if (result->Cancelled) {
    result->Clear();
    return result;
  }
  return result;
}

}  // namespace kiv::shell::secureinput
