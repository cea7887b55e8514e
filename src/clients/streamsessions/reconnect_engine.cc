#include "clients/streamsessions/reconnect_engine.h"

#include <utility>

#include "clients/ruri/errors.h"
#include "clients/ruri/outcome.h"

namespace kiv::clients::streamsessions {

namespace {

constexpr std::string_view kTransportLost = "KIV_RURI_TRANSPORT_LOST";

}  // namespace

Error ReconnectOpenError(const std::optional<Error>& err, const reconnectAttempt* attempt) {
  Error out = err ? *err : ruri::ErrUnavailable();
  if (attempt && attempt->timedOut.load() && (Is(out, Canceled()) || Is(out, DeadlineExceeded()))) {
    return engine::NewOpenError(engine::Outcome{std::string(kTransportLost), {}});
  }
  const engine::Outcome mapped = ruri::NetworkOutcome(out);
  if (!mapped.Code.empty()) return engine::NewOpenError(mapped);
  return out;
}

Error FinishFailedReconnectOpen(const Error& err, const std::shared_ptr<reconnectAttempt>& attempt) {
  Error out = ReconnectOpenError(err, attempt.get());
  if (attempt) attempt->finish();
  return out;
}

Result<std::shared_ptr<engine::Handle>> reconnectEngine::Open(const Context& ctx) {
  auto [open_ctx, cancel] = WithCancel(ctx);
  auto canceler = std::make_shared<Canceler>(std::move(cancel));
  std::shared_ptr<std::stop_callback<std::function<void()>>> link;
  if (work_ && work_->cycle) {
    link = std::make_shared<std::stop_callback<std::function<void()>>>(work_->cycle->ctx().StopToken(),
                                                                       [canceler] { (*canceler)(); });
  }
  Result<std::shared_ptr<engine::Handle>> opened =
      inner_ ? inner_->Open(open_ctx) : Result<std::shared_ptr<engine::Handle>>(Fail(ruri::ErrUnavailable()));
  if (opened && *opened) {
    return std::shared_ptr<engine::Handle>(
        std::make_shared<reconnectHandle>(std::move(*opened), work_, std::move(canceler), std::move(link)));
  }
  link.reset();
  (*canceler)();
  std::optional<Error> err;
  if (!opened) err = opened.error();
  return Fail(FinishFailedReconnectOpen(err ? *err : ruri::ErrUnavailable(), work_));
}

reconnectHandle::reconnectHandle(std::shared_ptr<engine::Handle> inner, std::shared_ptr<reconnectAttempt> work,
                                 std::shared_ptr<Canceler> cancel,
                                 std::shared_ptr<std::stop_callback<std::function<void()>>> link)
    : inner_(std::move(inner)), work_(std::move(work)), cancel_(std::move(cancel)), link_(std::move(link)) {}

Status reconnectHandle::Close() {
  std::call_once(once_, [this] {
    err_ = inner_->Close();
    link_.reset();
    (*cancel_)();
    if (work_) work_->finish();
  });
  return err_;
}

}  // namespace kiv::clients::streamsessions
