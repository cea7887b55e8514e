// The GTK canvas backend: the window's page view sits in a GtkOverlay, and every native surface
// is a GtkDrawingArea over it, placed and sized by SetFrame through the overlay's child position.
// Geometry comes from the overlay's allocation (the content area) and the page view's allocation
// inside it (the web view), in the widgets' logical units; the backing scale is the widget's
// integer scale factor (96 dpi times the scale), the y axis grows downward and the window's
// focus is its activity. A surface reports each frame's completion from its frame clock's
// after-paint (a hide in place, the protected chrome's, once its widget is unmapped), counts the
// frames it has presented, and answers workspace frames, native stages and frame requests with
// the placement it applied. Its currentness is two frontiers of its own: its placement (every
// change of position, size or visibility) and its life (its close), whose stamps a workspace
// capture holds.
//
// Threads: every widget call runs on the UI thread, the thread that owns GLib's default main
// context and runs its loop; Dispatch runs inline there and otherwise queues the call on that
// loop and waits for it.
#pragma once

#include <condition_variable>
#include <string>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "clients/canvas/coordinator.h"
#include "clients/currentstate/frontier.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkOverlay GtkOverlay;
typedef struct _GdkFrameClock GdkFrameClock;

namespace kiv::clients::canvas {

class GtkCanvasBackend;

class GtkCanvasSurface final : public canvasSurface,
                               public canvasInputSurface,
                               public InputAuthorizationSurface,
                               public kivsession::CanvasCompletionSurface,
                               public kivsession::CanvasWorkspaceFrameSurface,
                               public kivsession::CanvasNativeStageSurface,
                               public kivsession::CanvasNativeFrameRequestSource {
 public:
  ~GtkCanvasSurface() override;

  // ---- canvasSurface ----
  Status Close() override;
  Status SetFrame(double x, double y, double width, double height, double scale, bool visible, bool focused) override;

  // ---- input ----
  void ReleaseInput() override;
  void SetInputAuthorization(CanvasAuthorizer authorizer) override;

  // ---- completions ----
  std::pair<std::vector<currentstate::Stamp>, bool> CanvasCurrentnessStamps() override;
  std::pair<CanvasOperationSettlement, bool> CanvasOperation(uint64_t operation_id) override;
  CanvasOperationSettlement CloseCompleted(uint64_t operation_id) override;
  CanvasOperationSettlement ReleaseHeldInputCompleted(uint64_t operation_id) override;
  std::pair<CanvasOperationSettlement, std::optional<Error>> SetFrameCompleted(uint64_t operation_id, double x, double y, double width, double height,
                                                                              double scale, bool visible, bool focused) override;
  // Waits (off the UI thread) until the operation's after-paint report is in.
  Status WaitCanvasOperation(const Context& ctx, uint64_t operation_id) override;

  // ---- workspace frames, stages, frame requests ----
  std::pair<CanvasOperationSettlement, std::optional<Error>> SetWorkspaceFrameCompleted(uint64_t operation_id, CanvasOperationKind kind, double x,
                                                                                       double y, double width, double height, double scale) override;
  kivsession::CanvasPreparationCancelReceipt CancelPinnedFramePreparation(const kivsession::CanvasNativeStageRequest& request) override;
  kivsession::CanvasNativeStageReceipt ExecuteNativeStage(const kivsession::CanvasNativeStageRequest& request) override;
  kivsession::CanvasPreparationStepReceipt PreparePinnedFrameStep(const kivsession::CanvasPreparationStepRequest& request) override;
  kivsession::CanvasNativeFrameRequestResult RequestPendingFrameStages() override;

  // ---- what tests read ----
  struct Placed {
    int x = 0, y = 0, width = 0, height = 0;
    bool visible = false;
  };
  // The frame last set, in the overlay's units (UI thread or not).
  Placed placed();
  uint64_t presented_frames() const;
  // Authorized clicks, in the surface's own units.
  std::vector<std::pair<double, double>> clicks();
  // Clicks that reached the surface without an authorizer admitting them.
  uint64_t refused_clicks() const;
  GtkWidget* widget() const { return area_; }

 private:
  friend class GtkCanvasBackend;
  GtkCanvasSurface(std::shared_ptr<GtkCanvasBackend> backend, GtkWidget* overlay, int32_t width, int32_t height);
  // Applies a frame on the UI thread; whether the widget's placement changed.
  bool Place(double x, double y, double width, double height, bool visible);
  void AfterPaint();
  kivsession::CanvasFrameGeometry GeometryLocked(double scale) const;
  static int OnButton(GtkWidget* widget, void* event, void* self);
  static void OnRealize(GtkWidget* widget, void* self);
  static void OnUnrealize(GtkWidget* widget, void* self);
  static void OnAfterPaint(GdkFrameClock* clock, void* self);
  static int OnDraw(GtkWidget* widget, void* cr, void* self);
  // Keeps an operation's report for CanvasOperation and its waiters; only the newest
  // kKeptReports are kept (the coordinator reads a report back right after the call).
  void KeepReportLocked(uint64_t operation_id, const CanvasOperationSettlement& s);

  std::shared_ptr<GtkCanvasBackend> backend_;  // the backend outlives its surfaces
  GtkWidget* overlay_;
  GtkWidget* area_;
  GdkFrameClock* clock_ = nullptr;
  unsigned long paint_handler_ = 0;
  const std::shared_ptr<currentstate::Frontier> placement_ = currentstate::NewFrontier();
  const std::shared_ptr<currentstate::Frontier> life_ = currentstate::NewFrontier();

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Placed placed_;                                         // guarded by mu_
  bool closed_ = false;                                   // guarded by mu_
  CanvasAuthorizer authorizer_;                           // guarded by mu_
  static constexpr size_t kKeptReports = 256;
  std::map<uint64_t, CanvasOperationSettlement> done_;    // guarded by mu_: at most kKeptReports
  std::map<uint64_t, std::pair<CanvasOperationSettlement, double>> painting_;  // guarded by mu_: awaiting after-paint, with the scale
  uint64_t presented_ = 0;                                // guarded by mu_
  uint64_t refused_ = 0;                                  // guarded by mu_
  std::vector<std::pair<double, double>> clicks_;         // guarded by mu_
};

class GtkCanvasBackend final : public canvasBackend, public std::enable_shared_from_this<GtkCanvasBackend> {
 public:
  // `overlay` holds the page view `web` as its main child; both stay alive while the backend
  // does. The window the coordinator names is the overlay's toplevel.
  GtkCanvasBackend(GtkOverlay* overlay, GtkWidget* web);
  ~GtkCanvasBackend() override;

  Result<std::shared_ptr<canvasSurface>> Attach(uintptr_t window, const std::shared_ptr<CanvasSessionHandle>& handle, int32_t width,
                                                int32_t height) override;
  Status Dispatch(std::function<Status()> fn) override;
  Result<canvasGeometry> Geometry(uintptr_t window) override;
  Result<std::function<void()>> Observe(uintptr_t window, std::function<void()> changed) override;

  // The window handle the coordinator passes: the overlay's toplevel.
  uintptr_t window() const;
  // Runs fn on the UI thread and waits for it (a widget read or change of a test).
  void RunOnUI(const std::function<void()>& fn);

 private:
  friend class GtkCanvasSurface;
  static int OnChildPosition(GtkOverlay* overlay, GtkWidget* child, void* allocation, void* self);
  static void OnAllocate(GtkWidget* widget, void* allocation, void* self);
  static void OnActive(void* window, void* pspec, void* self);
  // What can move the page view in the overlay or change the overlay's scale: the reading kept
  // of them is read again next time.
  static void OnReadingMoved(void* instance, void* detail, void* self);
  static void OnRealizeChanged(GtkWidget* widget, void* self);
  void Changed();

  GtkOverlay* overlay_;
  GtkWidget* web_;
  unsigned long position_handler_ = 0, allocate_handler_ = 0, active_handler_ = 0;
  // UI thread only.
  std::map<GtkWidget*, GtkCanvasSurface*> surfaces_;
  // The page view's offset in the overlay and the overlay's scale factor as last read while both
  // were realized; forgotten on every allocation, realization, reparenting or scale change of
  // either, so a reading never differs from what GTK answers now.
  bool reading_kept_ = false;
  int web_x_ = 0, web_y_ = 0, scale_ = 1;
  std::vector<std::pair<GtkWidget*, unsigned long>> reading_handlers_;
  std::map<uint64_t, std::function<void()>> observers_;
  uint64_t next_observer_ = 0;
  int last_width_ = -1, last_height_ = -1;
};

}  // namespace kiv::clients::canvas
