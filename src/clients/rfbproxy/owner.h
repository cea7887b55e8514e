// The viewer owner: it takes over one Remote for the whole session, keeps the current screen in
// a retained framebuffer and shows it to one local viewer at a time, whole frames only.
//
// Each new attachment starts a coverage epoch: the owner asks the server for a complete refresh
// and sends the viewer its first frame only once every pixel has arrived. Viewer input reaches
// the server only through the attachment's authorization; keys and buttons a viewer holds are
// released when it detaches or loses the input, and its input is then swallowed until it lets go.
// Without a ready viewer for 30 s after a detach, the session ends "cancelled".
//
// Lock order: the capture lock, then the owner's lock, then the framebuffer's; an attachment's
// input lock before the server writer's lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/sync/queue.h"
#include "base/sync/signal.h"
#include "clients/automation/automation.h"
#include "clients/rfbproxy/client.h"
#include "clients/rfbproxy/framebuffer.h"

namespace kiv::clients::rfbproxy {

struct ViewerAuthority {
  std::function<bool()> Current;                                            // required
  std::function<bool(const std::function<bool()>& input_step)> AuthorizeInput;  // absent: no input
  std::function<void()> Detached;                                           // may be absent
};

class ViewerOwner;
class viewerAutomation;
class viewerTarget;

class ViewerAttachment final : public std::enable_shared_from_this<ViewerAttachment>,
                               public automation::TargetSource {
 public:
  // Serves one viewer connection for its whole life; blocks.
  Status Serve(const Context& ctx, std::shared_ptr<Conn> local);
  bool Current();
  bool Ready();
  // Begins the detach (any number of times); the attachment's done signal.
  const sync::Signal& BeginDetach();
  const sync::Signal& Drained() const { return done_; }
  // Releases the keys and buttons this viewer holds at the server.
  Status ReleaseObservedInput();
  uint64_t identity() const { return identity_; }
  // The target AI computer-use tasks open to drive the session through this attachment.
  std::shared_ptr<automation::Target> AutomationTarget() override;

 private:
  friend class ViewerOwner;
  friend class viewerAutomation;
  friend class viewerTarget;
  ViewerAttachment(std::shared_ptr<ViewerOwner> owner, ViewerAuthority authority, uint64_t identity);
  // `Current` without the authority's currentness function: the owner lives and the attachment
  // is not detaching. Safe under locks the authority's function must not be called under.
  bool HeldCurrent();
  Status readClient(const Context& ctx, Conn& local);
  Status releaseHeld();
  Status emit();
  void finish();

  std::weak_ptr<ViewerOwner> owner_;
  ViewerAuthority authority_;
  std::mutex mu_;
  std::shared_ptr<Conn> local_;
  bool served_ = false;
  bool want_ = false;  // under the owner's mu
  std::atomic<bool> ready_{false};
  std::atomic<bool> detached_{false};
  sync::Signal done_;
  std::once_flag finish_;
  std::mutex input_mu_;
  std::set<uint32_t> keys_;
  uint8_t buttons_ = 0;
  uint16_t x_ = 0, y_ = 0;
  ServerInit init_;
  std::atomic<bool> size_{false};
  std::atomic<bool> cursor_{false};
  uint64_t identity_;
  bool neutral_ = false;
  std::set<uint32_t> observed_keys_;
  uint8_t observed_buttons_ = 0;
};

class ViewerOwner final : public std::enable_shared_from_this<ViewerOwner> {
 public:
  ~ViewerOwner();
  // Reserves the single viewer slot; refused while the previous attachment is not drained.
  Result<std::shared_ptr<ViewerAttachment>> Reserve(ViewerAuthority authority);
  // Terminates with "closed" and waits for the owner's end and the current attachment's.
  Status Close();
  const sync::Signal& Done() const { return *done_; }

  // For the automation of the same session and for tests: the framebuffer (its lock guards the
  // committed copy).
  retainedFrame& frame() { return frame_; }

 private:
  friend class ViewerAttachment;
  friend class viewerAutomation;
  friend class viewerTarget;
  friend Result<std::shared_ptr<ViewerOwner>> NewViewerOwner(std::shared_ptr<Remote> remote, const Context& ctx);
  ViewerOwner(std::shared_ptr<Remote> remote, const Context& ctx);
  void terminate(std::string_view reason);
  void startGapLocked();
  void requests();
  Status read();
  void wake() { wake_.TrySend(0); }

  std::shared_ptr<Remote> remote_;
  std::pair<Context, Canceler> ctx_;
  serializedWriter writer_;
  std::mutex mu_;
  std::shared_ptr<ViewerAttachment> attachment_;
  std::shared_ptr<ViewerAttachment> outstanding_;
  viewerAutomation* automation_ = nullptr;  // the one open automation session
  bool requesting_ = false;
  sync::BoundedQueue<int> wake_{1};
  // Fired by the clean-up task once it has let go of the owner: whoever saw it may tear down at
  // once what the owner refers to.
  const std::shared_ptr<sync::Signal> done_ = std::make_shared<sync::Signal>();
  std::shared_ptr<Timer> timer_;
  bool gap_ = false;
  int width_ = 0, height_ = 0;
  retainedFrame frame_;
  std::mutex capture_mu_;
  int64_t png_budget_ = 0;
  std::thread request_task_, read_task_, cleanup_task_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> after_;
  std::atomic<bool> terminating_{false};
};

// Claims the remote and starts its owner under ctx (the owner's lifetime).
Result<std::shared_ptr<ViewerOwner>> NewViewerOwner(std::shared_ptr<Remote> remote, const Context& ctx);

}  // namespace kiv::clients::rfbproxy
