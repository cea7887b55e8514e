// The Runtime rigs' shared stand-ins: an application whose input lifetime can be stamped and held,
// a connected engine handle with (or without) a canvas capability, the native processor as the
// workspace producer meets it, and the placement host's view of the Runtime.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "clients/desktopstate/runtime.h"
#include "clients/engine/engine.h"
#include "clients/kivsession/native.h"
#include "clients/nativeconnect/presentation.h"
#include "clients/workspace/runtime_platform.h"

namespace kiv::clients::workspace::testing {

struct CountingHold final : nativeconnect::NativeInputLifetimeHold {
  int* released;
  explicit CountingHold(int* r) : released(r) {}
  void Release() override { ++*released; }
};

// An application whose input lifetime can be stamped and held.
class LifetimeApp final : public nativeconnect::PresentationApp {
 public:
  bool HasManagers() const override { return true; }
  nativeconnect::PresentationWindow* GetByID(uint64_t id) override { return windows.count(id) ? windows[id] : nullptr; }
  std::optional<nativeconnect::NativeActivityObservation> NativeActivitySnapshot() override {
    return nativeconnect::NativeActivityObservation{4, 2, 1, true, true, false, false};
  }
  bool CaptureNativeCurrentness() override { return false; }
  std::optional<nativeconnect::NativeInputLifetimeStamp> CaptureNativeInputLifetime() override {
    if (!lifetime) return std::nullopt;
    return nativeconnect::NativeInputLifetimeStamp{this, this, revision};
  }
  std::unique_ptr<nativeconnect::NativeInputLifetimeHold> TryHold(const nativeconnect::NativeInputLifetimeStamp& stamp) override {
    if (stamp.app != this || stamp.revision != revision) return nullptr;
    ++holds;
    return std::make_unique<CountingHold>(&released);
  }
  std::map<uint64_t, nativeconnect::PresentationWindow*> windows;
  bool lifetime = true;
  uint64_t revision = 3;
  int holds = 0, released = 0;
};


struct PaneCapability final : kivsession::CanvasCapability {
  void kivsessionCanvasCapability() override {}
};
class PaneHandle final : public engine::Handle, public kivsession::CanvasCapabilitySource {
 public:
  explicit PaneHandle(bool canvas) : canvas_(canvas) {}
  engine::Capabilities Capabilities() override { return {false, true, true, false, false}; }
  // The session ends at once: its outcome queue closes.
  Status Close() override {
    done_->Close();
    return Ok();
  }
  std::shared_ptr<engine::OutcomeQueue> Done() override { return done_; }
  engine::Surface Surface() override { return std::string(engine::kSurfaceCanvas); }
  std::shared_ptr<kivsession::CanvasCapability> CanvasCapability() override { return canvas_ ? std::make_shared<PaneCapability>() : nullptr; }

 private:
  bool canvas_;
  std::shared_ptr<engine::OutcomeQueue> done_ = std::make_shared<engine::OutcomeQueue>(1);
};
struct PaneEngine final : engine::SessionEngine {
  bool canvas;
  explicit PaneEngine(bool c) : canvas(c) {}
  Result<std::shared_ptr<engine::Handle>> Open(const Context&) override {
    return std::shared_ptr<engine::Handle>(std::make_shared<PaneHandle>(canvas));
  }
};

struct FakeEngine final : NativeWorkspaceEngine {
  std::atomic<bool> usable{true}, fence{true}, mutation_fence{true};
  std::atomic<int> mutation_fences{0};
  Status ProcessorUsable() override {
    if (!usable) return Fail(Error::New("native processor gone"));
    return Ok();
  }
  bool WithNativeWorkspaceFence(const std::function<bool()>& fn, const uiprocessor::NativeWorkspaceFence&) override { return fence && fn(); }
  bool WithMutationFence(const placementMutation&, const std::optional<uiprocessor::NativeWorkspaceFence>&,
                         const std::function<bool()>& fn) override {
    ++mutation_fences;
    return mutation_fence && fn();
  }
  // When set, the processor's whole capture (its processor, host, document and journal), which
  // every fence of the engine carries with its own control generation.
  std::optional<uiprocessor::NativeWorkspaceFence> capture;
  Result<uiprocessor::NativeWorkspaceFence> CaptureFence(const std::shared_ptr<placementMutation>& m) override {
    uiprocessor::NativeWorkspaceFence f = capture.value_or(uiprocessor::NativeWorkspaceFence{});
    f.controlGeneration = m && m->continuation ? m->continuation->controlGeneration() : 0;
    return f;
  }
  // The document's fence now: the processor's control generation `control` over `native`.
  std::atomic<uint64_t> control{3};
  std::atomic<bool> document_fence{true};
  Result<uiprocessor::NativeWorkspaceFence> CaptureDocumentFence(const std::shared_ptr<uiprocessor::NativeDocument>& native) override {
    if (!document_fence) return Fail(Error::New("no fence"));
    uiprocessor::NativeWorkspaceFence f = capture.value_or(uiprocessor::NativeWorkspaceFence{});
    f.document = native;
    f.controlGeneration = control;
    return f;
  }
};

// The placement host's view of the Runtime: eligibility, admission and its arbiter.
struct RuntimePlacement final : PlacementRuntime {
  desktopstate::Runtime& runtime;
  const void* host;
  RuntimePlacement(desktopstate::Runtime& r, const void* h) : runtime(r), host(h) {}
  bool nativeEngineEligible() override { return runtime.nativeEngineEligible(); }
  Status admit(const std::shared_ptr<desktopstate::Document>& document) override { return runtime.admit(document); }
  bool PlacementHostIs(const void* h) override { return h == host; }
  focus::FocusArbiter* Arbiter() override { return runtime.Focus.get(); }
};

}  // namespace kiv::clients::workspace::testing
