// A preflight save: the unattended password an attempt remembered together with the host's pin,
// and the short review window over the host's metadata it then opens. Every refusal is
// "KIV_RURI_ADMISSION_UNAVAILABLE".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/ruzozaradmission/attempt.h"
#include "p2p/ruzozarwirev3/records.h"

namespace kiv::clients::ruzozaradmission {

using HostPayload = p2p::ruzozarwirev3::AssociatedHostPayloadV3;

// The longest review window a committed preflight may open.
inline constexpr Duration kMaxReviewWindow = std::chrono::seconds(60);

// What a preflight's completion committed.
struct PinnedPreflightCapture {
  ruzozaradmission::Binding Binding;
  std::shared_ptr<ruzozaradmission::Authority> Authority;
  Time ReviewDeadline;
};

class PreflightCompletion {
 public:
  virtual ~PreflightCompletion() = default;
  // Commits the staged password with the host's pin as the step of the receipt's Commit.
  virtual Result<PinnedPreflightCapture> CommitPinned(StagedSecret& staged, const Observation& o, const Binding& b,
                                                      RememberReceipt& receipt) = 0;
};

// A deep copy: the review never shares storage with the save.
HostPayload copyPreflightPayload(const HostPayload& payload);

class preflightReviewState {
 public:
  ~preflightReviewState();
  Status live();
  void retire();
  void Close();
  const HostPayload& payload() const { return payload_; }
  const Binding& binding() const { return binding_; }

 private:
  friend class preflightSaveState;
  preflightReviewState(const Context& root, Binding binding, std::shared_ptr<Authority> authority,
                       std::shared_ptr<AdmissionClock> clock, Time issued, Time deadline, HostPayload payload,
                       std::shared_ptr<ProtectedStore> store, Observation observation);
  std::pair<Context, Canceler> ctx_;
  const Binding binding_;
  const std::shared_ptr<Authority> authority_;
  const std::shared_ptr<AdmissionClock> clock_;
  const Time issued_;
  const Time deadline_;
  const HostPayload payload_;
  const std::shared_ptr<ProtectedStore> store_;
  const Observation observation_;
  std::atomic<bool> retired_{false};
  std::mutex mu_;
  bool consumed_ = false;
  std::function<void()> detach_;
  std::once_flag closed_;
};

class preflightSaveState final : public PreflightSave {
 public:
  // `completion` commits the remembered password with the pin when an attempt carries the save.
  preflightSaveState(const Context& root, std::shared_ptr<AdmissionClock> clock, std::shared_ptr<ProtectedStore> store,
                     Binding binding, HostPayload payload, std::shared_ptr<PreflightCompletion> completion = nullptr)
      : root_(root), clock_(std::move(clock)), store_(std::move(store)), binding_(std::move(binding)),
        payload_(std::move(payload)), completion_(std::move(completion)) {}

  // What the completion returned from the remember step.
  void SetCommitted(PinnedPreflightCapture committed) { committed_ = std::move(committed); }
  // The completion's commit; its capture replaces the committed one.
  Status CommitPinned(StagedSecret& staged, const Observation& o, const Binding& b, RememberReceipt& receipt) override;
  // Checks the committed pin and opens the review; the flags come back unchanged.
  std::pair<Outcome, Status> completeSaved(Outcome flags, const Observation& observation) override;
  const std::shared_ptr<preflightReviewState>& review() const { return review_; }

 private:
  const Context root_;
  const std::shared_ptr<AdmissionClock> clock_;
  const std::shared_ptr<ProtectedStore> store_;
  const Binding binding_;
  const HostPayload payload_;
  const std::shared_ptr<PreflightCompletion> completion_;
  std::shared_ptr<preflightReviewState> review_;
  std::optional<PinnedPreflightCapture> committed_;
};

}  // namespace kiv::clients::ruzozaradmission
