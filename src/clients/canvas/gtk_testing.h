// Test support for the GTK canvas backend: an X display of the test's own (Xvfb with openbox),
// GTK on a UI thread of its own running the main loop, and a window whose overlay holds a
// WebKitGTK page view, with the backend made over them.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clients/canvas/gtk_backend.h"
#include "platform/desktop/xvfb_testing.h"

namespace kiv::clients::canvas::testing {

// A runtime whose documents are all current and whose listed session generations are eligible,
// each with a handle that cannot resize; input runs under the given arbiter.
class EligibleRuntime final : public CanvasRuntime {
 public:
  explicit EligibleRuntime(uintptr_t window, focus::FocusArbiter* arbiter = nullptr) : window_(window), arbiter_(arbiter) {}
  void Allow(const std::string& session, uint64_t generation);
  int presentation_inputs() const { return presentation_inputs_.load(); }

  bool DocumentCurrent(const CanvasDocument& document) override;
  bool rdpCanvasGenerationCurrent(const CanvasDocument& document, const std::string& session, uint64_t generation) override;
  Result<std::shared_ptr<CanvasSessionHandle>> ownedCanvasHandle(const CanvasDocument& document, const std::string& session, uint64_t generation,
                                                                 bool stream_allowed) override;
  uintptr_t Window(const CanvasDocument& document) override;
  bool WithGeneration(const CanvasDocument& document, const std::string& session, uint64_t generation, const std::function<void()>& fn) override;
  focus::FocusArbiter* Focus() override { return arbiter_; }
  bool ExecutePresentationInput(const CanvasDocument& document, const std::function<bool()>& action) override;

 private:
  uintptr_t window_;
  focus::FocusArbiter* arbiter_;
  std::mutex mu_;
  std::set<std::pair<std::string, uint64_t>> allowed_;  // guarded by mu_
  std::atomic<int> presentation_inputs_{0};
};

class GtkCanvasWindow {
 public:
  GtkCanvasWindow() = default;
  GtkCanvasWindow(const GtkCanvasWindow&) = delete;
  GtkCanvasWindow& operator=(const GtkCanvasWindow&) = delete;
  // Ends the backend, the window and the loop, then openbox and Xvfb.
  ~GtkCanvasWindow();

  // Starts the display, the UI thread and a shown, focused window of this size showing `html`;
  // "" on success, else what failed.
  std::string Start(int width, int height, const std::string& html);

  std::shared_ptr<GtkCanvasBackend> backend;
  const std::string& display() const { return xvfb_->display(); }
  // Runs fn on the UI thread and waits for it.
  void Run(const std::function<void()>& fn) { backend->RunOnUI(fn); }
  // Checks pred on the UI thread until it holds; the X server and the page load are other
  // processes, so this waits on real time, at most 10 s.
  bool WaitFor(const std::function<bool()>& pred);
  // The widget's origin on the root window.
  std::pair<int, int> RootOrigin(GtkWidget* widget);
  // Runs xdotool on the display; its exit code.
  int XDoTool(const std::vector<std::string>& args);

 private:
  std::unique_ptr<platform::desktop::testing::Xvfb> xvfb_;
  std::unique_ptr<platform::desktop::testing::RunningTool> wm_;
  std::thread ui_;
  std::promise<void> loop_ended_;  // set by the UI thread once gtk_main has returned
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* web_ = nullptr;
};

}  // namespace kiv::clients::canvas::testing
