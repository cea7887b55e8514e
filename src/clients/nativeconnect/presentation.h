// Presentation sources, bindings and their currentness: a binding ties one web document in one
// shell window to everything that can make its presentation stale (a frontier of its own, the
// live generation of a document lifecycle, the application's native activity and the window's
// invalidation). Consumers take the binding's vector, ask LifetimeCurrent before acting, and
// hold its stamps while acting (ExecuteInputLifetime).
//
// The window shell's side is a seam (PresentationApp, PresentationWindow). The sources' lock is
// never held while calling a coordinator, the driver or the shell; holds take the core frontiers
// in ascending order without waiting, then the shell's input lifetime, and release in reverse.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "clients/currentstate/frontier.h"
#include "clients/nativeconnect/companion.h"
#include "clients/nativeconnect/currentness_mutex.h"
#include "clients/nativeconnect/lifecycle_coordinator.h"
#include "clients/nativeconnect/lifecycle_driver.h"

namespace kiv::clients::nativeconnect {

const Error& ErrNativePresentationSourceUnavailable();      // "native presentation source unavailable"
const Error& ErrPresentationCurrentnessCoverageUnavailable();  // "original presentation currentness coverage unavailable"
const Error& ErrPresentationCurrentnessChanged();           // "original presentation currentness changed"

inline constexpr std::size_t kMaxPresentationWindows = 4096;

struct NativeWindowObservation {
  std::uint64_t Generation = 0;
  std::uint64_t Revision = 0;
  bool Known = false;
  bool Retired = false;
  bool Supported = false;
  bool operator==(const NativeWindowObservation&) const = default;
};

struct ObservationDispatchSnapshot {
  std::uint64_t RegistrationID = 0;
  std::uint64_t Acquired = 0;
  std::uint64_t Completed = 0;
  std::uint64_t Outstanding = 0;
  bool Closed = false;
  bool Known = false;
  bool operator==(const ObservationDispatchSnapshot&) const = default;
};

// A registered callback's dispatch counters.
struct DispatchReceipt {
  std::uint64_t RegistrationID = 0;
  std::uint64_t Acquired = 0;
  std::uint64_t Completed = 0;
  std::uint64_t Outstanding = 0;
  bool Closed = false;
};

enum class PresentationWindowEvent { kFocus, kShow, kLostFocus, kHide, kClosing };

// The shell's input-lifetime stamp and its read hold.
struct NativeInputLifetimeStamp {
  const void* frontier = nullptr;
  const void* app = nullptr;
  std::uint64_t revision = 0;
};
class NativeInputLifetimeHold {
 public:
  virtual ~NativeInputLifetimeHold() = default;
  virtual void Release() = 0;  // once; later calls do nothing
};

class PresentationWindow {
 public:
  virtual ~PresentationWindow() = default;
  virtual std::uint64_t ID() const = 0;
  virtual std::string Name() const = 0;
  // Null when the window has no native part or is destroyed.
  virtual void* NativeHandle() = 0;
  virtual bool IsVisible() = 0;
  virtual bool IsFocused() = 0;
  // Only the shell's web-view window type can be bound.
  virtual bool IsWebviewWindow() const = 0;
  // Subscribes the handler; the result unsubscribes.
  virtual std::function<void()> OnWindowEventWithDispatchReceipt(PresentationWindowEvent type,
                                                                 std::function<void()> handler) = 0;
  // None when the window does not offer the snapshot.
  virtual std::optional<NativeWindowObservation> NativeWindowInvalidationSnapshot() = 0;
};

class PresentationApp {
 public:
  virtual ~PresentationApp() = default;
  // Both the event manager and the window manager are present.
  virtual bool HasManagers() const = 0;
  virtual PresentationWindow* GetByID(std::uint64_t id) = 0;
  // None when the application does not offer the snapshot.
  virtual std::optional<NativeActivityObservation> NativeActivitySnapshot() = 0;
  // The shell's native currentness stamp, when it gives one.
  virtual bool CaptureNativeCurrentness() = 0;
  virtual std::optional<NativeInputLifetimeStamp> CaptureNativeInputLifetime() = 0;
  virtual std::unique_ptr<NativeInputLifetimeHold> TryHold(const NativeInputLifetimeStamp& stamp) = 0;
};

struct PresentationVector {
  std::uint64_t BindingID = 0;
  std::uint64_t BindingRevision = 0;
  NativeDocumentIdentity Identity;
  void* NativeWindow = nullptr;
  std::uint64_t LifecycleGeneration = 0;
  LifecycleSnapshot Lifecycle;
  LifecycleNativeDutySnapshot LifecycleDuty;
  std::array<ObservationDispatchSnapshot, 4> Dispatch{};
  NativeActivityObservation Activity;
  NativeWindowObservation Window;
  bool Closed = false;
  bool WindowSampleKnown = false;
  bool Visible = false;
  bool Focused = false;
  bool ProtectionKnown = false;
  bool RestrictiveDutyKnown = false;
  bool CallbackCoverageKnown = false;
  bool operator==(const PresentationVector&) const = default;

  // Everything a consumer needs before treating the presentation as owning input.
  bool Eligible() const;
};

class PresentationBinding;

class PresentationSources : public std::enable_shared_from_this<PresentationSources> {
 public:
  // `lifecycle`: one coordinator shared by every window, or none for one per window.
  PresentationSources(std::shared_ptr<LifecycleCoordinator> lifecycle = nullptr,
                      std::shared_ptr<LifecycleDriver> driver = nullptr,
                      std::vector<std::function<void()>> cancels = {},
                      std::vector<std::function<DispatchReceipt()>> receipts = {});
  PresentationSources(const PresentationSources&) = delete;
  PresentationSources& operator=(const PresentationSources&) = delete;

  Status InstallApp(PresentationApp* app);
  bool AppInstalled() const;
  bool NativeActivityAvailable() const;
  Result<std::shared_ptr<PresentationBinding>> BindWindow(PresentationWindow* window, std::uint64_t lifecycle_generation,
                                                          const NativeDocumentIdentity& identity);
  void Close();
  bool Closed() const { return closed_.load(); }

  NativeActivityObservation activityObservation() const;
  std::array<ObservationDispatchSnapshot, 4> dispatchSnapshot();
  // The activity source a lifecycle driver of these sources observes.
  std::shared_ptr<NativeActivitySource> ActivitySource();

  const std::shared_ptr<currentstate::Frontier>& Frontier() const { return mu_.Frontier(); }
  LifecycleDriver* Driver() const { return driver_.get(); }

 private:
  friend class PresentationBinding;
  mutable CurrentnessMutex mu_{"nativeconnect.presentation-sources"};
  std::atomic<PresentationApp*> app_{nullptr};
  std::shared_ptr<LifecycleDriver> driver_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<LifecycleCoordinator> lifecycle_;
  std::vector<std::function<void()>> cancels_;                        // guarded by mu_
  std::vector<std::function<DispatchReceipt()>> receipts_;            // guarded by mu_
  std::map<PresentationWindow*, std::shared_ptr<LifecycleCoordinator>> windows_;  // guarded by mu_
};

// The stamps of a binding's currentness, sources first.
struct PresentationCurrentness {
  PresentationBinding* binding = nullptr;
  PresentationVector vector;
  std::vector<currentstate::Stamp> coreStamps;
  std::vector<currentstate::Stamp> CoreStamps() const { return coreStamps; }
};
struct BindingLifetimeCapture {
  std::vector<currentstate::Stamp> stamps;
  NativeInputLifetimeStamp framework;
  std::vector<currentstate::Stamp> CoreStamps() const { return stamps; }
};

class PresentationBinding {
 public:
  PresentationBinding(const PresentationBinding&) = delete;
  PresentationBinding& operator=(const PresentationBinding&) = delete;

  PresentationSources* Sources() const { return sources_.get(); }
  // The binding's id, as its vectors carry it.
  std::uint64_t ID() const { return id; }
  void Close();
  PresentationVector Vector();
  bool Matches(const PresentationVector& vector);
  bool LifetimeCurrent();
  bool MatchesWindow(PresentationWindow* window);
  bool RemotePaneVisible();
  bool SampleRemotePane();

  Result<PresentationCurrentness> CaptureCurrentness();
  std::optional<BindingLifetimeCapture> CaptureInputLifetime(std::string_view context_id,
                                                             std::uint64_t context_generation, void* native_window);
  bool ExecuteInputLifetime(std::string_view context_id, std::uint64_t context_generation, void* native_window,
                            const std::function<bool()>& fn);

  const std::shared_ptr<currentstate::Frontier>& Frontier() const { return currentness_; }

 private:
  friend class PresentationSources;
  PresentationBinding() = default;
  // The frontiers a capture covers, in order: the binding's, the coordinator's, the driver's.
  std::vector<std::shared_ptr<currentstate::Frontier>> CoveredFrontiers() const;

  std::atomic<bool> paneVisible{false};
  std::vector<std::function<void()>> paneCancels;
  std::uint64_t windowGeneration = 0;
  std::shared_ptr<currentstate::Frontier> currentness_;
  std::shared_ptr<PresentationSources> sources_;
  PresentationWindow* window_ = nullptr;
  void* nativeWindow = nullptr;
  NativeDocumentIdentity identity;
  std::shared_ptr<LifecycleCoordinator> lifecycle_;
  std::uint64_t lifecycleGeneration = 0;
  std::uint64_t id = 0;
  std::uint64_t sourceGeneration = 0;
  std::atomic<bool> closed{false};
};

// Tests only: the last binding id handed out.
void SetBindingIDCounterForTesting(std::uint64_t value);

}  // namespace kiv::clients::nativeconnect
