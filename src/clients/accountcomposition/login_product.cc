#include "clients/accountcomposition/login_product.h"

#include <utility>

#include "base/encoding/utf8.h"
#include "clients/signin/errors.h"

namespace kiv::clients::accountcomposition {

KIV_DEFINE_SENTINEL(ErrLoginProductUnavailable, "login product unavailable")

namespace {

constexpr std::uint64_t kMaxEpoch = 9'007'199'254'740'991ULL;
constexpr std::size_t kMaxLabelCodePoints = 256;

std::optional<std::size_t> CodePoints(std::string_view text) {
  if (!encoding::IsValidUtf8(text)) return std::nullopt;
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

Result<ingress::LoginProjection> loginProjection(const identity::LoginStatus& status) {
  const std::string& state = status.State;
  if (state != "signedOut" && state != "signedIn" && state != "refreshRequired") {
    return Fail(ErrLoginProductUnavailable());
  }
  if (status.AccountEpoch > kMaxEpoch) return Fail(ErrLoginProductUnavailable());
  const bool labelled = !status.DisplayLabel.empty();
  if (labelled) {
    std::optional<std::size_t> n = CodePoints(status.DisplayLabel);
    if (!n || *n > kMaxLabelCodePoints) return Fail(ErrLoginProductUnavailable());
  }
  const bool consistent = (state == "signedIn" && labelled) ||
                          (state == "signedOut" && !labelled && !status.Authorized) ||
                          (state == "refreshRequired" && !status.Authorized);
  if (!consistent) return Fail(ErrLoginProductUnavailable());
  return ingress::LoginProjection{status.State, status.AccountEpoch, status.DisplayLabel};
}

LoginProduct::LoginProduct(std::shared_ptr<identity::LoginIdentity> identity) : identity_(std::move(identity)) {}

LoginProduct::~LoginProduct() = default;

void LoginProduct::SetTaskRuntime(std::shared_ptr<LoginTasks> tasks) {
  std::lock_guard hold(mu_);
  tasks_ = std::move(tasks);
}

Status LoginProduct::available() {
  if (!identity_) return Fail(ErrLoginProductUnavailable());
  std::lock_guard hold(mu_);
  if (closed_) return Fail(ErrLoginProductUnavailable());
  return Ok();
}

Result<ingress::LoginProjection> LoginProduct::project() { return loginProjection(identity_->Status()); }

Result<ingress::LoginProjection> LoginProduct::AccountStatus(const Context& ctx, ingress::LoginCallContext) {
  if (Status ok = available(); !ok) return Fail(ok.error());
  if (auto* owner = dynamic_cast<identity::identityOwner*>(identity_.get())) (void)owner->MaintainSession(ctx);
  return project();
}

Result<LoginProduct::attempt> LoginProduct::beginSignIn(const Context& ctx) {
  if (!identity_) return Fail(ErrLoginProductUnavailable());
  auto [attempt_ctx, cancel] = WithCancel(ctx);
  attempt running{attempt_ctx, 0, std::make_shared<Canceler>(std::move(cancel))};
  {
    std::lock_guard hold(mu_);
    if (closed_) {
      (*running.cancel)();
      return Fail(ErrLoginProductUnavailable());
    }
    if (signInCancel_ || signOutPending_) {
      (*running.cancel)();
      return Fail(signin::ErrSignInInProgress());
    }
    running.sequence = ++nextSignIn_;
    signInCancel_ = running.cancel;
  }
  signInMu_.lock();
  if (running.ctx.Done()) {
    finishSignIn(running);
    return Fail(signin::ErrAttemptCancelled());
  }
  return running;
}

void LoginProduct::finishSignIn(const attempt& running) {
  {
    std::lock_guard hold(mu_);
    if (running.sequence == nextSignIn_) signInCancel_.reset();
  }
  (*running.cancel)();
  signInMu_.unlock();
}

Result<ingress::LoginProjection> LoginProduct::AccountSignIn(const Context& ctx, ingress::LoginCallContext) {
  Result<attempt> began = beginSignIn(ctx);
  if (!began) return Fail(began.error());
  Status signed_in = identity_->Status().State == "signedIn" ? identity_->AcquireSilent(began->ctx)
                                                             : identity_->BeginInteractive(began->ctx);
  if (began->ctx.Done()) signed_in = Fail(signin::ErrAttemptCancelled());
  Result<ingress::LoginProjection> projection = project();
  if (!signed_in && projection && projection->State == "signedIn") {
    projection = ingress::LoginProjection{"signedOut", projection->AccountEpoch, ""};
  }
  finishSignIn(*began);
  if (!signed_in) return Fail(signed_in.error());
  return projection;
}

Result<ingress::LoginProjection> LoginProduct::AccountSignOut(const Context& ctx, ingress::LoginCallContext) {
  if (Status ok = available(); !ok) return Fail(ok.error());
  std::shared_ptr<Canceler> attempt_cancel;
  std::shared_ptr<LoginTasks> tasks;
  {
    std::lock_guard hold(mu_);
    if (closed_ || signOutPending_) return Fail(signin::ErrSignInInProgress());
    signOutPending_ = true;
    attempt_cancel = signInCancel_;
    tasks = tasks_;
  }
  if (tasks) tasks->Retire();
  Status signed_out = identity_->SignOut(ctx);
  if (attempt_cancel) (*attempt_cancel)();
  { std::lock_guard wait(signInMu_); }
  if (tasks) tasks->Join();
  Result<ingress::LoginProjection> projection = project();
  {
    std::lock_guard hold(mu_);
    signOutPending_ = false;
  }
  if (!signed_out) return Fail(signed_out.error());
  return projection;
}

Status LoginProduct::Close(const Context& ctx) {
  std::shared_ptr<Canceler> attempt_cancel;
  std::shared_ptr<LoginTasks> tasks;
  {
    std::lock_guard hold(mu_);
    if (closed_) return Ok();
    closed_ = true;
    attempt_cancel = signInCancel_;
    tasks = tasks_;
  }
  if (attempt_cancel) (*attempt_cancel)();
  { std::lock_guard wait(signInMu_); }
  if (tasks) tasks->Close();
  if (!identity_) return Ok();
  return identity_->Close(ctx);
}

bool LoginProduct::UpdateIdle() {
  std::lock_guard hold(mu_);
  if (closed_ || signInCancel_) return false;
  return !signOutPending_;
}

bool UpdateIdle(LoginProduct* product) { return product == nullptr || product->UpdateIdle(); }

}  // namespace kiv::clients::accountcomposition
