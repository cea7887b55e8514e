// The native session pane's lease on the web view's embedded chrome. It wraps the window shell's
// lease with a lease-local record of the chrome map (the commit in flight, the last committed map
// and the map used for routing input), a revision watermark, a restricted state that holds input
// back from the chrome whenever the map cannot be proven current, a recovery-only mode, owner
// callbacks and a currentness frontier that advances whenever the maps or the restriction change.
//
// It also routes mouse input over the pane: each message is classified as canvas (the remote
// session), chrome or neither, buttons pressed for the canvas are tracked as a capture, and
// buttons whose press the current target did not see are orphaned, so that a release never
// reaches a target that did not see the press.
//
// ChromeLease::Absent() is the lease of a pane that has none: it routes everything to the
// canvas and refuses what needs a composition.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "clients/currentstate/frontier.h"
#include "shell/application/embedded_chrome_lease.h"

namespace kiv::clients::kivsession {

using shell::application::EmbeddedChromeCommit;
using shell::application::EmbeddedChromeMouse;
using shell::application::EmbeddedChromeProtectedBoundary;
using shell::application::EmbeddedChromeReceipt;
using shell::application::EmbeddedChromeRegion;
using shell::application::EmbeddedChromeSample;

template <class T>
using WithError = std::pair<T, std::optional<Error>>;

const Error& ErrOwnerMeasurementInactive();  // "owner measurement inactive"
const Error& ErrOwnerMeasurementRefused();   // "owner measurement refused"
const Error& ErrNativeChromeForwarding();    // "native chrome forwarding failed"

// The window shell's lease as this adapter drives it. The optional operations are reached by
// asking Offers first; their defaults answer as a lease without them.
class ShellChromeLease {
 public:
  enum class Optional { kRouteRecoveryMouse, kBindRecoveryInput, kRecoveryGestureActive, kRestrict, kCloseSettlement, kPendingSettlement };

  virtual ~ShellChromeLease() = default;
  virtual WithError<EmbeddedChromeSample> Sample() = 0;
  virtual WithError<EmbeddedChromeReceipt> Commit(const EmbeddedChromeCommit& commit) = 0;
  virtual WithError<EmbeddedChromeReceipt> Receipt(const EmbeddedChromeReceipt& given) = 0;
  virtual WithError<bool> RouteMouse(const EmbeddedChromeMouse& m) = 0;
  virtual Status FocusChrome() = 0;
  virtual Status Close() = 0;

  virtual bool Offers(Optional op) const;
  virtual WithError<bool> RouteRecoveryMouse(const EmbeddedChromeMouse& m);
  virtual void BindRecoveryInput(std::function<void()> fn);
  virtual bool RecoveryGestureActive();
  virtual void Restrict();
  virtual Status CloseSettlement(bool settle);
  virtual Status PendingSettlement();
};

// The shell's own lease (its operations settled on the UI thread), offering every optional
// operation.
std::shared_ptr<ShellChromeLease> WrapShellLease(std::shared_ptr<shell::application::UIEmbeddedChromeLease> lease);

// Where a classified mouse message goes.
using ChromeRoute = uint8_t;
inline constexpr ChromeRoute kRouteCanvas = 0;
inline constexpr ChromeRoute kRouteNeither = 1;
inline constexpr ChromeRoute kRouteChrome = 2;

// Button masks: 1 left, 2 right, 4 middle, 8 first extra, 16 second extra.
struct ChromeButtonFacts {
  uint32_t mask = 0;
  bool pressed = false;
};
// The button of a window mouse message and whether it presses it.
ChromeButtonFacts chromeButton(uint32_t message, uintptr_t w);
// The buttons a message's key-state bits say are held.
uint32_t chromePhysicalButtons(uintptr_t w);

// Left, top, width, height in CSS pixels.
using CssRect = std::array<double, 4>;

class ChromeLease {
 public:
  // A lease over the shell's lease `native` (none: it cannot compose), acquired with the sample
  // `original`. Its waits tick on the clock of the context they are given.
  ChromeLease(std::shared_ptr<currentstate::Frontier> currentness, std::shared_ptr<ShellChromeLease> native, EmbeddedChromeSample original);
  // The lease of a pane without one.
  static ChromeLease& Absent();

  ChromeLease(const ChromeLease&) = delete;
  ChromeLease& operator=(const ChromeLease&) = delete;

  // Sampling and commits.
  WithError<EmbeddedChromeSample> Sample();
  WithError<EmbeddedChromeReceipt> Commit(const EmbeddedChromeCommit& c);
  WithError<EmbeddedChromeReceipt> Receipt(const EmbeddedChromeReceipt& r);
  WithError<EmbeddedChromeReceipt> WaitCommit(const Context& ctx, const EmbeddedChromeCommit& c);
  Status WaitPending(const Context& ctx);
  uint64_t RevisionWatermark();
  Status FocusChrome();

  // Restriction, recovery and close.
  void Restrict();
  bool Restricted();
  void SuspendRemote();
  void ResumeRemote();
  bool RemoteSuspended();
  Status Close();
  Status CloseSettlement(bool settle);

  // Currentness and map checks.
  std::pair<currentstate::Stamp, bool> CurrentnessStamp();
  bool CanvasMapCurrent();
  bool ManagerMapMatches(uint64_t revision);
  bool ProtectedMapMatches(uint64_t revision, const std::string& id, uint64_t cycle, const CssRect& visual, const CssRect& input);
  bool ProtectedMapCurrent(uint64_t revision, const std::string& id, uint64_t cycle, const CssRect& visual, const CssRect& input);
  bool HiddenControlsMapMatches(uint64_t revision, const std::vector<EmbeddedChromeRegion>& regions);

  // Owner callbacks.
  Status BindRestrictionOwner(std::function<void(const std::string&)> fn);
  Status BindOwnerChanging(std::function<Status(bool)> fn);
  Status OwnerChanging(bool restrict);
  Status BindOwnerMoved(std::function<Status()> fn);
  Status OwnerMoved();
  Status BindOwnerUsable(std::function<Status()> fn);
  Status OwnerUsable();
  // Queues a usability measurement of this lease: `f` is given OwnerUsable as the probe and
  // decides where it runs. The signal fires when the measurement ends. The lease must outlive
  // the measurements queued on it (its owner waits for the signal before dropping it).
  std::shared_ptr<sync::Signal> QueueOwnerUsable(std::function<Status(std::function<Status()>)> f);

  // Input routing.
  void SetOrdinaryRouting(bool on);
  bool CanvasRoutingCurrent();
  ChromeRoute ClassifyChild(uint64_t token, uint32_t message, uintptr_t w, int32_t x, int32_t y);
  ChromeRoute ClassifyRecovery(uint32_t message, uintptr_t w);
  bool CanvasInputAllowed(uint64_t token, const std::optional<std::pair<int32_t, int32_t>>& point);
  void EndCanvasButton(uint64_t token, uint8_t button);
  void CancelCanvasCapture(uint64_t token);
  WithError<bool> RouteMouse(const EmbeddedChromeMouse& m);
  WithError<bool> RouteRecoveryMouse(const EmbeddedChromeMouse& m);
  void BindRecoveryFence(std::function<void()> fn);
  bool RecoveryGestureActive();

 private:
  friend class ChromeLeaseTestPeer;
  using CommitRef = std::shared_ptr<const EmbeddedChromeCommit>;
  struct MapView {
    CommitRef map;
    bool current = false;
  };
  ChromeLease();
  void RestrictFor(const std::string& reason);
  MapView currentMap();
  MapView inputRoutingMap(bool ordinary);
  bool GestureActive(const MapView& view);
  bool MapMatchesLocked(uint64_t revision) const;
  bool ProtectedMatchesLocked(const std::string& id, uint64_t cycle, const CssRect& visual, const CssRect& input) const;
  void OrphanCaptureLocked();

  const bool absent_ = false;
  const std::shared_ptr<currentstate::Frontier> currentness_;
  const std::shared_ptr<ShellChromeLease> native_;
  const EmbeddedChromeSample original_;

  std::mutex mu_;
  CommitRef pending_;
  CommitRef committed_;
  CommitRef routing_;
  bool routingPending_ = false;
  bool restricted_ = false;
  bool recoveryOnly_ = false;
  bool ordinaryRouting_ = false;
  bool retired_ = false;
  uint64_t captureToken_ = 0;
  uint32_t captureButtons_ = 0;
  uint32_t orphanButtons_ = 0;
  std::once_flag closeOnce_;
  Status closeErr_;
  uint64_t revisionWatermark_ = 0;
  std::function<Status(bool)> ownerChanging_;
  std::function<Status()> ownerMoved_;
  std::function<Status()> ownerUsable_;
  std::function<void(const std::string&)> restrictionOwner_;
};

// Two commits with the same routing layout: geometry, regions and protected boundary equal.
bool sameChromeRoutingLayout(const EmbeddedChromeCommit* a, const EmbeddedChromeCommit* b);

}  // namespace kiv::clients::kivsession
