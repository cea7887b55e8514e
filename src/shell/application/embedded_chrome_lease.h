// An embedded-chrome lease: one per window, bound to the window incarnation and the product
// document current at acquisition. Through it a caller samples the chrome geometry, commits
// layouts with increasing revisions, reads their receipts, routes native mouse input into the
// chrome and finally closes it. The lease reaches the web view only through its backend table,
// so that the state machine runs the same over any composition target.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "shell/application/embedded_chrome.h"
#include "shell/webview/runtime.h"

namespace kiv::shell::application {

using ChromeRect = webview::Rect;

struct EmbeddedChromeSample {
  bool ControllerVisible = false;
  ChromeRect ClientBounds;
  bool Ready = false;
  bool Retired = false;
  uint64_t OwnerEpoch = 0;
  uint64_t DocumentEpoch = 0;
  uint64_t ChromeRevision = 0;
  ChromeRect Bounds;
  uint32_t DPI = 0;
  double RasterizationScale = 0;
  bool DetectMonitorScale = false;
  uint32_t BoundsMode = 0;
  double Zoom = 0;
  std::string Runtime;
  std::string CommitState;
};

// Bounds, DPI, rasterization scale, zoom and bounds mode equal (a NaN equals nothing).
bool SameChromeGeometry(const EmbeddedChromeSample& a, const EmbeddedChromeSample& b);

struct EmbeddedChromeRegion {
  std::string ID, Kind, Role;
  ChromeRect Visual;
  std::optional<ChromeRect> Hit;
};

struct EmbeddedChromeProtectedBoundary {
  std::string ID;
  uint64_t ProtectionCycle = 0;
  ChromeRect Visual, Input;
};

struct EmbeddedChromeCommit {
  uint64_t OwnerEpoch = 0, DocumentEpoch = 0, GeometryEpoch = 0, ChromeRevision = 0;
  EmbeddedChromeSample Sample;
  std::vector<EmbeddedChromeRegion> Regions;
  std::optional<EmbeddedChromeProtectedBoundary> ProtectedBoundary;
  std::function<Status()> BeforeInput;
};

struct EmbeddedChromeReceipt {
  uint64_t OwnerEpoch = 0, DocumentEpoch = 0, GeometryEpoch = 0, ChromeRevision = 0;
  std::string State;
  bool SameCommit(const EmbeddedChromeReceipt& o) const {
    return OwnerEpoch == o.OwnerEpoch && DocumentEpoch == o.DocumentEpoch && GeometryEpoch == o.GeometryEpoch &&
           ChromeRevision == o.ChromeRevision;
  }
};

struct EmbeddedChromeMouse {
  uint32_t Message = 0;
  uintptr_t WParam = 0;
  intptr_t LParam = 0;
};

inline constexpr uint32_t kChromeMouseLeave = 675;

const Error& ErrEmbeddedChromeInputRefused();  // "embedded chrome input refused"

// A BeforeInput check's refusal: "embedded chrome input refused".
struct EmbeddedChromeInputRefusal {
  std::string Reason;
  uint64_t Sequence = 0, Invalidation = 0, Revision = 0;
  Error ToError() const;
};

// True when a commit fits the fresh sample: epochs, revision range, region count, kinds and
// roles, rectangles inside the bounds, the protected boundary's shape.
bool ValidChromeCommit(const EmbeddedChromeCommit& commit, const EmbeddedChromeSample& sample);

// Where a commit's completion arrives, once: success or an error. The completion task is
// told through Notify; a completion that came first is handed to it at once.
class EmbeddedChromeCompletion {
 public:
  void Complete(Status result);
  void Notify(std::function<void(Status)> fn);

 private:
  std::mutex mu_;
  std::optional<Status> result_;
  std::function<void(Status)> waiter_;
};

class EmbeddedChromeLeaseCore;

// The lease's way to the window, its web view and composition target.
struct EmbeddedChromeBackend {
  std::function<std::pair<EmbeddedChromeSample, std::optional<Error>>()> sample;
  std::function<Result<std::shared_ptr<EmbeddedChromeCompletion>>()> submit;
  std::function<bool(const EmbeddedChromeMouse&)> route;
  std::function<std::optional<std::pair<int32_t, int32_t>>(const EmbeddedChromeMouse&)> point;
  std::function<bool()> captured;
  std::function<void()> cancelCapture;
  std::function<Status()> focus;
  std::function<Status()> release;
  std::function<void(EmbeddedChromeLeaseCore*)> retire;
  std::function<void(std::function<void()>)> dispatch;
};

// The lease's state machine. Its operations run on the UI thread (the window's message
// procedure calls it directly); Restrict and restrict may run on any thread.
class EmbeddedChromeLeaseCore : public std::enable_shared_from_this<EmbeddedChromeLeaseCore> {
 public:
  // Only from a ready, unretired sample with non-zero owner and document epochs.
  static Result<std::shared_ptr<EmbeddedChromeLeaseCore>> New(EmbeddedChromeBackend backend, EmbeddedChromeSample original, Clock& clock);

  std::pair<EmbeddedChromeSample, std::optional<Error>> Sample();
  std::pair<EmbeddedChromeReceipt, std::optional<Error>> Commit(const EmbeddedChromeCommit& commit);
  std::pair<EmbeddedChromeReceipt, std::optional<Error>> Receipt(const EmbeddedChromeReceipt& given);
  Status Close();
  // Closing, without a live layout.
  void restrict();
  // Drops the live layout and finishes on the UI thread (capture cancelled, mouse leave sent).
  void Restrict();
  bool drained();
  Status CloseSettlement(bool force);
  Status PendingSettlement();

  std::pair<bool, std::optional<Error>> RouteMouse(const EmbeddedChromeMouse& m);
  std::pair<bool, std::optional<Error>> RouteRecoveryMouse(const EmbeddedChromeMouse& m);
  void BindRecoveryInput(std::function<void()> fn);
  bool RecoveryGestureActive();
  void CancelRecoveryGesture();
  Status FocusChrome();

  // What the leased-mouse diagnostic reads.
  uint64_t revision();
  bool pending();
  EmbeddedChromeSample geometrySample();

  const EmbeddedChromeSample& original() const { return original_; }

 private:
  EmbeddedChromeLeaseCore(EmbeddedChromeBackend backend, EmbeddedChromeSample original, Clock& clock)
      : backend_(std::move(backend)), original_(std::move(original)), clock_(clock) {}
  void settle(uint64_t revision, uint64_t restriction, std::shared_ptr<const EmbeddedChromeCommit> copy, Status completion);
  void block();
  void AdvanceRestrictionLocked();
  bool UsableLocked(const EmbeddedChromeSample& fresh) const;

  const EmbeddedChromeBackend backend_;
  const EmbeddedChromeSample original_;
  Clock& clock_;

  std::mutex mu_;
  bool closing_ = false, closed_ = false, pending_ = false, failed_ = false, releasing_ = false;
  uint64_t geometryEpoch_ = 0;
  EmbeddedChromeSample geometrySample_;
  uint64_t revision_ = 0;
  uint64_t restrictionVersion_ = 0;
  uint32_t restrictionPending_ = 0;
  std::optional<Error> releaseErr_;
  EmbeddedChromeReceipt receipt_;
  std::shared_ptr<const EmbeddedChromeCommit> committed_;
  std::function<void()> recoveryInput_;
  uint32_t recoveryButtons_ = 0;
};

// What a lease answers its caller. The lease handed out answers more (UIEmbeddedChromeLease).
class EmbeddedChromeLease {
 public:
  virtual ~EmbeddedChromeLease() = default;
  virtual Status Close() = 0;
  virtual std::pair<EmbeddedChromeReceipt, std::optional<Error>> Commit(const EmbeddedChromeCommit& commit) = 0;
  virtual Status FocusChrome() = 0;
  virtual std::pair<EmbeddedChromeReceipt, std::optional<Error>> Receipt(const EmbeddedChromeReceipt& given) = 0;
  virtual std::pair<bool, std::optional<Error>> RouteMouse(const EmbeddedChromeMouse& m) = 0;
  virtual std::pair<EmbeddedChromeSample, std::optional<Error>> Sample() = 0;
};

// The lease handed to callers: each operation runs on the UI thread through `settle` (the
// bounded chrome settlement: at most 2 s), whose error replaces the operation's when it fails.
class UIEmbeddedChromeLease final : public EmbeddedChromeLease {
 public:
  using Settle = std::function<Status(std::function<Status()>)>;
  UIEmbeddedChromeLease(std::shared_ptr<EmbeddedChromeLeaseCore> inner, Settle settle) : inner_(std::move(inner)), settle_(std::move(settle)) {}

  Status Close() override;
  std::pair<EmbeddedChromeReceipt, std::optional<Error>> Commit(const EmbeddedChromeCommit& commit) override;
  Status FocusChrome() override;
  std::pair<EmbeddedChromeReceipt, std::optional<Error>> Receipt(const EmbeddedChromeReceipt& given) override;
  std::pair<bool, std::optional<Error>> RouteMouse(const EmbeddedChromeMouse& m) override;
  std::pair<EmbeddedChromeSample, std::optional<Error>> Sample() override;
  Status BindRecoveryInput(std::function<void()> fn);
  Status CloseSettlement(bool force);
  Status PendingSettlement();
  bool RecoveryGestureActive() { return inner_->RecoveryGestureActive(); }
  void Restrict() { inner_->Restrict(); }
  std::pair<bool, std::optional<Error>> RouteRecoveryMouse(const EmbeddedChromeMouse& m);

  const std::shared_ptr<EmbeddedChromeLeaseCore>& inner() const { return inner_; }

 private:
  template <class T>
  std::pair<T, std::optional<Error>> run(std::function<std::pair<T, std::optional<Error>>()> op);
  std::shared_ptr<EmbeddedChromeLeaseCore> inner_;
  Settle settle_;
};

// The button bit of a mouse message (0 for none) and whether it presses or releases.
struct ChromeMouseButton {
  uint32_t bit = 0;
  bool press = false, release = false;
};
ChromeMouseButton ClassifyChromeMouse(const EmbeddedChromeMouse& m);

// The leased-mouse diagnostic's reason for a routing result.
std::string LeasedMouseReason(bool routed, const std::optional<Error>& err);

// What the window knows of a leased mouse message besides the lease.
struct LeasedMouseFacts {
  uint32_t message = 0;
  uintptr_t hwnd = 0;
  std::optional<std::pair<int32_t, int32_t>> client;  // the message's client point
  std::optional<std::pair<int32_t, int32_t>> screen;  // converted to the screen
  bool foreground = false, capture = false;
};

// One "KIV_MANAGER_MOUSE ..." line for a left-button message, to `sink`, for the first 96
// left-button messages of the process; other messages and a missing sink write nothing.
void LogLeasedMouse(const LeasedMouseFacts& facts, EmbeddedChromeLeaseCore& lease, bool routed, const std::optional<Error>& err,
                    const std::function<void(const std::string&)>& sink);

}  // namespace kiv::shell::application
