// The coordinator as the Runtime's canvas host: made and installed only while a native session
// engine is eligible, with the Runtime's documents, session records and session manager behind it.
#pragma once

#include <memory>

#include "clients/canvas/coordinator.h"
#include "clients/desktopstate/runtime.h"
#include "clients/engine/engine.h"

namespace kiv::clients::canvas {

// The optional desktop-resize capability of a native engine handle.
class desktopResizer {
 public:
  virtual ~desktopResizer() = default;
  virtual Status Resize(uint32_t width, uint32_t height) = 0;
};

// The Runtime's answers about documents and sessions, for the coordinator.
class RuntimeCanvasSessions final : public CanvasRuntime {
 public:
  explicit RuntimeCanvasSessions(desktopstate::Runtime& runtime) : runtime_(runtime) {}

  bool DocumentCurrent(const CanvasDocument& document) override;
  bool rdpCanvasGenerationCurrent(const CanvasDocument& document, const std::string& session, uint64_t generation) override;
  Result<std::shared_ptr<CanvasSessionHandle>> ownedCanvasHandle(const CanvasDocument& document, const std::string& session, uint64_t generation,
                                                                 bool stream_allowed) override;
  uintptr_t Window(const CanvasDocument& document) override;
  bool WithGeneration(const CanvasDocument& document, const std::string& session, uint64_t generation, const std::function<void()>& fn) override;
  Status Admit(const CanvasDocument& document) override;
  Status ExecuteCanvasEffect(const CanvasDocument& document, const std::function<Status()>& effect) override;
  void TaskSessionEvent(const sessions::Event& event) override;
  focus::FocusArbiter* Focus() override { return runtime_.Focus.get(); }
  engine::SessionDiagnostic SessionDiagnosticFor(const CanvasDocument& document, const std::string& session) override;
  Result<sessions::InputRetirement> CaptureInputRetirement(const CanvasDocument& document, const std::string& session, uint64_t generation) override;
  bool ExecutePresentationInput(const CanvasDocument& document, const std::function<bool()>& action) override;
  std::shared_ptr<kivsession::KeyboardRecovery> KeyboardRecoveryFor(const CanvasDocument& document, const std::string& session) override;
  bool KeyboardNoEditable(const CanvasDocument& document) override;

 private:
  std::shared_ptr<desktopstate::Document> Find(const CanvasDocument& document);
  sessions::Owner OwnerOf(const CanvasDocument& document);

  desktopstate::Runtime& runtime_;
};

// Makes the coordinator and installs it as the Runtime's canvas host, or does nothing and answers
// none while the Runtime says no native session engine is eligible.
std::shared_ptr<canvasCoordinator> InstallCanvasCoordinator(desktopstate::Runtime& runtime, std::shared_ptr<canvasBackend> backend, Clock& clock);

}  // namespace kiv::clients::canvas
