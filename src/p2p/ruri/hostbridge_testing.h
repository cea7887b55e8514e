// A lease continuation source for tests of the bridge activation: it keeps the attachment a
// session gave and hands out a continuation that refuses the steps a test tells it to.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error/error.h"
#include "base/sync/signal.h"
#include "p2p/ruri/admission.h"
#include "p2p/ruri/host.h"
#include "p2p/ruri/hsession.h"

namespace kiv::p2p::ruri::testing {

class ScriptedContinuation final : public HostSessionContinuationV3 {
 public:
  void Close() override {
    closed = true;
    done_.Fire();
  }
  const sync::Signal& Done() const override { return done_; }
  Status GuardBridgeStart(const std::function<Status()>& check) override {
    guarded = true;
    if (activation_moved) return Fail(ErrAdmissionRefused());
    return check();
  }
  Status Start() override {
    started = true;
    return refuse_start ? Fail(ErrAdmissionRefused()) : Ok();
  }

  std::atomic<bool> activation_moved{false}, refuse_start{false};
  std::atomic<bool> closed{false}, guarded{false}, started{false};

 private:
  sync::Signal done_;
};

class ContinuingSource final : public SessionAuthorizationAdmissionSource {
 public:
  bool OffersHostContinuations() const override { return true; }
  Result<std::shared_ptr<HostSessionContinuationV3>> AttachHostContinuationV3(
      const std::shared_ptr<PreparedAuthorizedSession>&, HostContinuationAttachmentV3 a) override {
    std::shared_ptr<ScriptedContinuation> given;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      attachment_ = std::move(a);
      given = continuation_;
      hook = on_attach_;
    }
    if (hook) hook();
    if (!given) return Fail(ErrAdmissionRefused());
    return std::shared_ptr<HostSessionContinuationV3>(given);
  }

  std::optional<HostContinuationAttachmentV3> Attachment() const {
    std::lock_guard lock(mu_);
    return attachment_;
  }
  std::shared_ptr<ScriptedContinuation> Continuation() const {
    std::lock_guard lock(mu_);
    return continuation_;
  }
  // The continuation the next attachment gets; none refuses it.
  void SetContinuation(std::shared_ptr<ScriptedContinuation> c) {
    std::lock_guard lock(mu_);
    continuation_ = std::move(c);
  }
  // Runs during the next attachment, after it was recorded.
  void OnAttach(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_attach_ = std::move(hook);
  }

 private:
  mutable std::mutex mu_;
  std::optional<HostContinuationAttachmentV3> attachment_;
  std::shared_ptr<ScriptedContinuation> continuation_ = std::make_shared<ScriptedContinuation>();
  std::function<void()> on_attach_;
};

}  // namespace kiv::p2p::ruri::testing
