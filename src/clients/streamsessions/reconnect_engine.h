// The engine and handle of one link session open, bound to the session record's current attempt:
// while the open runs, the end of the attempt's reconnect cycle cancels it; a failed open and the
// handle's close finish the attempt, so a cycle waiting for the attempt's end goes on at once.
// A failure the link's connect-failure vocabulary knows reaches the session manager as an open
// error with that outcome code.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/engine/engine.h"
#include "clients/streamsessions/reconnect.h"

namespace kiv::clients::streamsessions {

// The error a link open answers the session manager: `err`, or "ruri unavailable" for none;
// a cancellation or a deadline of an attempt the cycle gave up on is "KIV_RURI_TRANSPORT_LOST";
// an error the link's vocabulary maps to an outcome code becomes an open error with that code.
Error ReconnectOpenError(const std::optional<Error>& err, const reconnectAttempt* attempt);

// Finishes the attempt of a link open that failed before its engine existed; the error as
// ReconnectOpenError answers it.
Error FinishFailedReconnectOpen(const Error& err, const std::shared_ptr<reconnectAttempt>& attempt);

class reconnectEngine final : public engine::SessionEngine {
 public:
  reconnectEngine(std::shared_ptr<engine::SessionEngine> inner, std::shared_ptr<reconnectAttempt> work)
      : inner_(std::move(inner)), work_(std::move(work)) {}
  Result<std::shared_ptr<engine::Handle>> Open(const Context& ctx) override;

 private:
  const std::shared_ptr<engine::SessionEngine> inner_;
  const std::shared_ptr<reconnectAttempt> work_;
};

class reconnectHandle final : public engine::Handle {
 public:
  reconnectHandle(std::shared_ptr<engine::Handle> inner, std::shared_ptr<reconnectAttempt> work,
                  std::shared_ptr<Canceler> cancel, std::shared_ptr<std::stop_callback<std::function<void()>>> link);
  engine::Capabilities Capabilities() override { return inner_->Capabilities(); }
  engine::Surface Surface() override { return inner_->Surface(); }
  std::shared_ptr<engine::OutcomeQueue> Done() override { return inner_->Done(); }
  // Once: closes the wrapped handle, undoes the link to the cycle, cancels the open's context and
  // finishes the attempt. Every call returns the wrapped close's result.
  Status Close() override;
  // The wrapped handle (its own operations are asked of it).
  const std::shared_ptr<engine::Handle>& inner() const { return inner_; }

 private:
  const std::shared_ptr<engine::Handle> inner_;
  const std::shared_ptr<reconnectAttempt> work_;
  const std::shared_ptr<Canceler> cancel_;
  std::once_flag once_;
  Status err_ = Ok();
  std::shared_ptr<std::stop_callback<std::function<void()>>> link_;
};

}  // namespace kiv::clients::streamsessions
