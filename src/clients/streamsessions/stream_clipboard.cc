#include "clients/streamsessions/stream_clipboard.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "clients/clipboard/broker.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::streamsessions {

const Error& ErrStaleClipboardAuthority() {
  static const Error e = Error::New("stale clipboard authority");
  return e;
}

namespace {

// Expires the clipboard every kClipboardExpiry on the open's clock and destroys it when the open
// ends. The armed timer holds the task, and the task the clipboard and the native clipboard it
// uses; once the open has ended nothing is armed and both are let go.
class ClipboardExpiry : public std::enable_shared_from_this<ClipboardExpiry> {
 public:
  static void Start(const Context& open, std::shared_ptr<kivsession::TextClipboard> board,
                    std::shared_ptr<clipboard::Native> native) {
    auto task = std::shared_ptr<ClipboardExpiry>(new ClipboardExpiry(open, std::move(board), std::move(native)));
    {
      std::lock_guard lock(task->mu_);
      task->ArmLocked();
    }
    // Runs at once when the open has already ended; the local reference keeps the task alive.
    task->on_end_.emplace(open.StopToken(), Ended{task.get()});
  }

 private:
  struct Ended {
    ClipboardExpiry* task;
    // The task may be let go while this runs (its timer was its last holder): nothing of it is
    // touched after the stop.
    void operator()() const noexcept {
      std::shared_ptr<Timer> timer;
      std::shared_ptr<kivsession::TextClipboard> board;
      {
        std::lock_guard lock(task->mu_);
        task->ended_ = true;
        timer = std::move(task->timer_);
        board = task->board_;
      }
      board->Destroy();
      if (timer) timer->Stop();
    }
  };

  ClipboardExpiry(const Context& open, std::shared_ptr<kivsession::TextClipboard> board,
                  std::shared_ptr<clipboard::Native> native)
      : clock_(open.clock()), board_(std::move(board)), native_(std::move(native)) {}

  void ArmLocked() {
    timer_ = clock_.AfterFunc(kClipboardExpiry, [self = shared_from_this()] { self->Tick(); });
  }

  void Tick() {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
    }
    board_->Expire();
    std::lock_guard lock(mu_);
    if (!ended_) ArmLocked();
  }

  Clock& clock_;
  const std::shared_ptr<kivsession::TextClipboard> board_;
  const std::shared_ptr<clipboard::Native> native_;
  std::mutex mu_;
  bool ended_ = false;
  std::shared_ptr<Timer> timer_;
  std::optional<std::stop_callback<Ended>> on_end_;
};

}  // namespace

std::shared_ptr<kivsession::TextClipboard> streamTextClipboard(desktopstate::Runtime& runtime, const Context& ctx,
                                                              const desktopstate::sessionMeta& record,
                                                              std::uint64_t generation, EndpointAdmit admit) {
  if (!runtime.streamClipboard || !admit) return nullptr;
  auto native = std::static_pointer_cast<clipboard::Native>(runtime.streamClipboard->native_clipboard);
  auto policy = std::static_pointer_cast<clipboard::Policy>(runtime.streamClipboard->policy);
  if (!native || !policy || (!policy->ToRemote && !policy->ToLocal)) return nullptr;

  const std::shared_ptr<desktopstate::Document> document = record.document;
  const std::string document_id = document ? document->ID : std::string();
  const std::uint64_t document_epoch = document ? document->Epoch : 0;
  sessions::Owner owner{document_id, document_epoch, [document] { return document && document->Current(); }};
  sessions::Manager* manager = runtime.Sessions.get();
  const std::string session_id = record.id;
  const Context open = ctx;
  kivsession::ClipboardCommit authorize = [open, admit, manager, owner, session_id,
                                           generation](const std::function<Status()>& commit) -> Status {
    if (open.Done()) return Fail(ErrStaleClipboardAuthority());
    return admit([&]() -> Status {
      if (open.Done()) return Fail(ErrStaleClipboardAuthority());
      if (manager == nullptr) return Fail(ErrStaleClipboardAuthority());
      return manager->WithGeneration(owner, session_id, generation, commit);
    });
  };
  std::shared_ptr<kivsession::TextClipboard> board = kivsession::TextClipboard::NewTextClipboard(
      native.get(), &open.clock(), document_id, document_epoch, *policy, std::move(authorize),
      clipboard::Authority{session_id, generation, 0});
  if (!board) return nullptr;
  ClipboardExpiry::Start(open, board, std::move(native));
  return board;
}

}  // namespace kiv::clients::streamsessions
