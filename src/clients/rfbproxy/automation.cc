// AI computer-use automation through a viewer attachment: screenshots of the retained frame as
// PNG images, and keyboard and pointer actions turned into RFB KeyEvent and PointerEvent
// messages that one automation task writes in order through the owner's server writer.
//
// Every action names the frame generation it was computed from and is refused once that frame
// is no longer the one published to the attachment. The task re-checks before every event it
// writes, and when the automation is revoked it releases every key and button it still holds.
//
// Lock order: the owner's capture lock, then the owner's lock, then the framebuffer's lock; the
// automation's own lock is taken alone, or last (in the enqueue step, which runs inside the
// caller's admission).
#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/encoding/utf8.h"
#include "base/secret/secret.h"
#include "base/sync/queue.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "clients/automation/automation.h"
#include "clients/rfbproxy/errors.h"
#include "clients/rfbproxy/framebuffer.h"
#include "clients/rfbproxy/owner.h"
#include "clients/rfbproxy/png.h"

namespace kiv::clients::rfbproxy {

using automation::ErrActionInvalid;
using automation::ErrGenerationRetired;
using automation::ErrInputDrainPending;
using automation::ErrUnavailable;
using automation::Generation;
using automation::Point;

namespace {

constexpr std::size_t kQueueBatches = 32;
constexpr int64_t kQueueBytes = 1'048'576;
constexpr int64_t kEventCost = 32;
constexpr int64_t kPointCost = 8;
constexpr int64_t kSlack = 2'097'152;
constexpr int64_t kPNGSlack = 1'048'576;
constexpr Duration kCaptureStep = std::chrono::milliseconds(10);
constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxChord = 16;
constexpr std::size_t kMinDrag = 2, kMaxDrag = 256;
constexpr int32_t kMaxDragCoordinate = 4096;
constexpr int32_t kMaxScroll = 32'767;
constexpr int32_t kWheelStep = 120;

// The keysyms of the model's keys that are looked up rather than computed.
const std::array<std::pair<automation::model::Key, uint32_t>, 42> kKeysyms = {{
    {1, 0xFFE9},  {2, 0xFFE3},  {3, 0xFFE1},  {4, 0xFFEB},  {5, 0xFFE9},  {6, 0xFFEA},  {7, 0xFFE3},
    {8, 0xFFE4},  {9, 0xFFE1},  {10, 0xFFE2}, {11, 0xFFEB}, {12, 0xFFEC}, {13, 0xFF0D}, {14, 0xFF1B},
    {15, 0xFF09}, {16, 0x20},   {17, 0xFF08}, {18, 0xFFFF}, {19, 0xFF63}, {20, 0xFF50}, {21, 0xFF57},
    {22, 0xFF55}, {23, 0xFF56}, {24, 0xFF52}, {25, 0xFF54}, {26, 0xFF51}, {27, 0xFF53}, {28, 0xFFE5},
    {29, 0xFF7F}, {30, 0xFF61}, {31, 0xFF13}, {80, 0x60},   {81, 0x2D},   {82, 0x3D},   {83, 0x5B},
    {84, 0x5D},   {85, 0x5C},   {86, 0x3B},   {87, 0x27},   {88, 0x2C},   {89, 0x2E},   {90, 0x2F},
}};

std::optional<uint32_t> KeysymOfKey(automation::model::Key key) {
  if (key >= 32 && key <= 43) return 0xFFBEu + (key - 32u);
  if (key >= 44 && key <= 69) return 0x61u + (key - 44u);
  if (key >= 70 && key <= 79) return 0x30u + (key - 70u);
  for (const auto& [k, keysym] : kKeysyms) {
    if (k == key) return keysym;
  }
  return std::nullopt;
}

std::optional<uint32_t> KeysymOfCharacter(uint32_t c) {
  switch (c) {
    case 8: return 0xFF08;
    case 9: return 0xFF09;
    case 10:
    case 13: return 0xFF0D;
    case 27: return 0xFF1B;
    default: break;
  }
  if (c < 32 || (c >= 127 && c <= 159)) return std::nullopt;
  if (c <= 255) return c;
  return c + 0x1000000u;
}

// Decodes one UTF-8 sequence of a text already checked to be valid UTF-8.
uint32_t CodePoint(std::string_view s, std::size_t at, std::size_t length) {
  auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  switch (length) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

// One event of a batch.
struct viewerInput {
  uint32_t key = 0;
  bool down = false;
  bool pointer = false;
  int32_t x = 0, y = 0;
  uint8_t button = 0;  // the mask bits pressed or released; 0 without move releases all
  bool move = false;   // keep the held buttons
};

// One queued batch.
struct viewerSend {
  Generation generation;
  std::vector<Point> points;
  std::vector<viewerInput> events;
  sync::Signal done;
  Status err = Ok();
  int64_t size = 0;
};

class viewerAutomation final : public automation::Session, public std::enable_shared_from_this<viewerAutomation> {
 public:
  viewerAutomation(std::shared_ptr<ViewerAttachment> a, uint64_t connection) : a_(std::move(a)), connection_(connection) {}

  void Start() {
    // The task lets go of the session before it signals its end: whoever saw Release return may
    // tear down at once what the session refers to.
    std::thread([self = shared_from_this(), done = done_]() mutable {
      self->run();
      self.reset();
      done->Fire();
    }).detach();
  }

  Result<automation::Frame> Capture(const Context& ctx, uint64_t floor) override;
  Status Chord(const Context& ctx, const std::vector<automation::model::Key>& keys, const Generation& g) override;
  Status DoubleClick(const Context& ctx, int32_t x, int32_t y, const Generation& g) override {
    std::vector<viewerInput> events;
    for (int i = 0; i < 2; i++) {
      events.push_back(Button(x, y, 1, true));
      events.push_back(Button(x, y, 1, false));
    }
    return submit(ctx, g, {{x, y}}, std::move(events));
  }
  Status Drag(const Context& ctx, const std::vector<Point>& points, const Generation& g) override {
    if (points.size() < kMinDrag || points.size() > kMaxDrag) return Fail(ErrActionInvalid());
    for (const Point& p : points) {
      if (p.X >= kMaxDragCoordinate || p.Y >= kMaxDragCoordinate) return Fail(ErrActionInvalid());
    }
    std::vector<viewerInput> events;
    events.push_back(Button(points.front().X, points.front().Y, 1, true));
    for (std::size_t i = 1; i < points.size(); i++) events.push_back(Moved(points[i].X, points[i].Y));
    events.push_back(Button(points.back().X, points.back().Y, 1, false));
    return submit(ctx, g, points, std::move(events));
  }
  Status Fence(const Context& ctx) override;
  Status Move(const Context& ctx, int32_t x, int32_t y, const Generation& g) override {
    return submit(ctx, g, {{x, y}}, {Moved(x, y)});
  }
  Status Pointer(const Context& ctx, int32_t x, int32_t y, automation::Button button, bool down,
                 const Generation& g) override {
    uint8_t mask = 0;
    switch (button) {
      case automation::kButtonLeft: mask = 1; break;
      case automation::kButtonRight: mask = 4; break;
      case automation::kButtonMiddle: mask = 2; break;
      default: return Fail(ErrActionInvalid());
    }
    return submit(ctx, g, {{x, y}}, {Button(x, y, mask, down)});
  }
  Status Release(const Context& ctx) override {
    Revoke();
    if (!done_->Wait(ctx)) return Fail(ErrInputDrainPending());
    return Ok();
  }
  void Revoke() override {
    std::lock_guard lock(mu_);
    if (revoked_) return;
    revoked_ = true;
    stop_.Fire();
  }
  Status Scroll(const Context& ctx, int32_t x, int32_t y, int32_t dx, int32_t dy, const Generation& g) override {
    if (dx < -kMaxScroll || dx > kMaxScroll || dy < -kMaxScroll || dy > kMaxScroll) return Fail(ErrActionInvalid());
    std::vector<viewerInput> events;
    auto clicks = [&](int32_t delta, uint8_t negative, uint8_t positive) {
      const int32_t magnitude = delta < 0 ? -delta : delta;
      const int32_t count = (magnitude + kWheelStep - 1) / kWheelStep;
      for (int32_t i = 0; i < count; i++) {
        events.push_back(Button(x, y, delta < 0 ? negative : positive, true));
        events.push_back(Button(x, y, delta < 0 ? negative : positive, false));
      }
    };
    clicks(dy, 8, 16);
    clicks(dx, 32, 64);
    return submit(ctx, g, {{x, y}}, std::move(events));
  }
  void SetAdmission(automation::Admission admission) override {
    std::lock_guard lock(mu_);
    admission_ = std::move(admission);
  }
  Status Text(const Context& ctx, const std::string& text, const Generation& g) override;

 private:
  static viewerInput Button(int32_t x, int32_t y, uint8_t mask, bool down) {
    return {0, down, true, x, y, mask, false};
  }
  static viewerInput Moved(int32_t x, int32_t y) { return {0, false, true, x, y, 0, true}; }
  static viewerInput KeyEvent(uint32_t keysym, bool down) { return {keysym, down, false, 0, 0, 0, false}; }

  // Whether the generation is this automation's current one; under the framebuffer's lock.
  bool currentLocked(const Generation& g, const retainedFrame& frame) const {
    return g.Connection == connection_ && g.Canvas == a_->identity_ && g.CanvasID == a_->identity_ &&
           g.Source == frame.source;
  }
  Status valid(const Generation& g, const std::vector<Point>& points);
  // `valid` without asking the attachment's authority: for the enqueue step, which runs inside
  // the caller's admission and so under whatever locks it holds (a task's sign-in lock, ranked
  // after the document lifecycle the authority consults). `submit` asks the authority just
  // before the admission, and the automation task asks it again before every event it writes.
  Status ValidHeld(const Generation& g, const std::vector<Point>& points);
  Status snapshotCurrent(const Generation& g);
  Status submit(const Context& ctx, const Generation& g, std::vector<Point> points, std::vector<viewerInput> events);
  Status enqueue(const std::shared_ptr<viewerSend>& batch);
  void run();
  void handle(viewerSend& batch);
  Status send(const viewerInput& event);
  void retire(viewerSend& batch);

  std::shared_ptr<ViewerAttachment> a_;
  const uint64_t connection_;
  std::mutex mu_;
  bool revoked_ = false;
  automation::Admission admission_;
  sync::BoundedQueue<std::shared_ptr<viewerSend>> queue_{kQueueBatches};
  sync::Signal stop_;
  const std::shared_ptr<sync::Signal> done_ = std::make_shared<sync::Signal>();  // fired by the task, after run
  uint64_t capture_ = 0;
  int64_t queued_bytes_ = 0;
  // Touched by the automation task alone.
  std::set<uint32_t> keys_;
  uint8_t buttons_ = 0;
  uint16_t x_ = 0, y_ = 0;
};

class viewerTarget final : public automation::Target {
 public:
  explicit viewerTarget(std::shared_ptr<ViewerAttachment> a) : a_(std::move(a)) {}
  std::string Protocol() override { return "vnc"; }
  Result<std::shared_ptr<automation::Session>> Open(const Context& ctx, uint64_t connection) override {
    if (ctx.Done() || connection == 0 || !a_->Current()) return Fail(ErrUnavailable());
    auto owner = a_->owner_.lock();
    if (!owner) return Fail(ErrUnavailable());
    std::lock_guard lock(owner->mu_);
    if (owner->attachment_ != a_ || owner->automation_ != nullptr) return Fail(ErrUnavailable());
    auto session = std::make_shared<viewerAutomation>(a_, connection);
    owner->automation_ = session.get();
    session->Start();
    return std::shared_ptr<automation::Session>(session);
  }

 private:
  std::shared_ptr<ViewerAttachment> a_;
};

std::shared_ptr<automation::Target> ViewerAttachment::AutomationTarget() {
  return std::make_shared<viewerTarget>(shared_from_this());
}

// ---- checks ----

Status viewerAutomation::valid(const Generation& g, const std::vector<Point>& points) {
  if (!a_->Current()) return Fail(ErrGenerationRetired());
  return ValidHeld(g, points);
}

Status viewerAutomation::ValidHeld(const Generation& g, const std::vector<Point>& points) {
  if (!a_->HeldCurrent() || !a_->ready_) return Fail(ErrGenerationRetired());
  auto owner = a_->owner_.lock();
  if (!owner) return Fail(ErrGenerationRetired());
  int width = 0, height = 0;
  {
    std::lock_guard lock(owner->mu_);
    if (owner->attachment_ != a_) return Fail(ErrGenerationRetired());
    retainedFrame& frame = owner->frame_;
    std::lock_guard frame_lock(frame.mu);
    if (!frame.published || frame.publication != a_.get() || !currentLocked(g, frame)) {
      return Fail(ErrGenerationRetired());
    }
    width = frame.width;
    height = frame.height;
  }
  for (const Point& p : points) {
    if (p.X < 0 || p.X >= width || p.Y < 0 || p.Y >= height) return Fail(ErrActionInvalid());
  }
  return Ok();
}

Status viewerAutomation::snapshotCurrent(const Generation& g) {
  if (!a_->Current()) return Fail(ErrGenerationRetired());
  auto owner = a_->owner_.lock();
  if (!owner) return Fail(ErrGenerationRetired());
  std::lock_guard lock(owner->mu_);
  if (owner->attachment_ != a_) return Fail(ErrGenerationRetired());
  std::lock_guard frame_lock(owner->frame_.mu);
  if (!currentLocked(g, owner->frame_)) return Fail(ErrGenerationRetired());
  return Ok();
}

// ---- submitting ----

Status viewerAutomation::submit(const Context& ctx, const Generation& g, std::vector<Point> points,
                                std::vector<viewerInput> events) {
  if (auto checked = ctx.Check(); !checked) return checked;
  if (auto checked = valid(g, points); !checked) return checked;
  automation::Admission admission;
  {
    std::lock_guard lock(mu_);
    admission = admission_;
  }
  if (!admission) return Fail(ErrUnavailable());
  auto batch = std::make_shared<viewerSend>();
  batch->generation = g;
  batch->size = kEventCost * static_cast<int64_t>(events.size()) + kPointCost * static_cast<int64_t>(points.size());
  batch->points = std::move(points);
  batch->events = std::move(events);
  if (auto admitted = admission([&] { return enqueue(batch); }); !admitted) return admitted;
  if (!batch->done.Wait(ctx)) return Fail(*ctx.Err());
  return batch->err;
}

Status viewerAutomation::enqueue(const std::shared_ptr<viewerSend>& batch) {
  if (auto checked = ValidHeld(batch->generation, batch->points); !checked) return checked;
  std::lock_guard lock(mu_);
  if (revoked_) return Fail(ErrGenerationRetired());
  if (batch->size + queued_bytes_ > kQueueBytes) return Fail(ErrUnavailable());
  if (!queue_.TrySend(batch)) return Fail(ErrUnavailable());
  queued_bytes_ += batch->size;
  return Ok();
}

Status viewerAutomation::Text(const Context& ctx, const std::string& text, const Generation& g) {
  if (text.empty() || text.size() > kMaxText || !encoding::IsValidUtf8(text)) return Fail(ErrActionInvalid());
  std::vector<viewerInput> events;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length =
        static_cast<unsigned char>(text[at]) < 0x80 ? 1 : encoding::Utf8SequenceLength(text, at);
    auto keysym = KeysymOfCharacter(CodePoint(text, at, length));
    if (!keysym) return Fail(ErrActionInvalid());
    events.push_back(KeyEvent(*keysym, true));
    events.push_back(KeyEvent(*keysym, false));
    at += length;
  }
  return submit(ctx, g, {}, std::move(events));
}

Status viewerAutomation::Chord(const Context& ctx, const std::vector<automation::model::Key>& keys,
                               const Generation& g) {
  if (keys.empty() || keys.size() > kMaxChord) return Fail(ErrActionInvalid());
  std::vector<uint32_t> keysyms;
  for (automation::model::Key key : keys) {
    auto keysym = KeysymOfKey(key);
    if (!keysym || std::find(keysyms.begin(), keysyms.end(), *keysym) != keysyms.end()) {
      return Fail(ErrActionInvalid());
    }
    keysyms.push_back(*keysym);
  }
  std::vector<viewerInput> events;
  for (uint32_t keysym : keysyms) events.push_back(KeyEvent(keysym, true));
  for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) events.push_back(KeyEvent(*it, false));
  return submit(ctx, g, {}, std::move(events));
}

Status viewerAutomation::Fence(const Context& ctx) {
  auto batch = std::make_shared<viewerSend>();
  bool revoked = false;
  {
    std::lock_guard lock(mu_);
    revoked = revoked_;
    if (!revoked && !queue_.TrySend(batch)) return Fail(ErrUnavailable());
  }
  if (revoked) return Release(ctx);
  if (!batch->done.Wait(ctx)) return Fail(*ctx.Err());
  return batch->err;
}

// ---- the automation task ----

void viewerAutomation::retire(viewerSend& batch) {
  {
    std::lock_guard lock(mu_);
    queued_bytes_ -= batch.size;
  }
  batch.err = Fail(ErrGenerationRetired());
  batch.done.Fire();
}

void viewerAutomation::handle(viewerSend& batch) {
  {
    std::lock_guard lock(mu_);
    queued_bytes_ -= batch.size;
  }
  for (const viewerInput& event : batch.events) {
    bool revoked = false;
    {
      std::lock_guard lock(mu_);
      revoked = revoked_;
    }
    if (revoked || !valid(batch.generation, batch.points)) {
      batch.err = Fail(ErrGenerationRetired());
      break;
    }
    if (auto sent = send(event); !sent) {
      batch.err = sent;
      if (auto owner = a_->owner_.lock()) owner->terminate(engine::kFailed);
      Revoke();
      break;
    }
  }
  batch.done.Fire();
}

void viewerAutomation::run() {
  for (;;) {
    auto ready = sync::Select(Context::Background(), {sync::Case(queue_), sync::Case(stop_)});
    if (!ready || stop_.Fired()) break;
    if (auto batch = queue_.TryReceive()) handle(**batch);
  }
  while (auto batch = queue_.TryReceive()) retire(**batch);
  auto owner = a_->owner_.lock();
  {
    std::lock_guard input(a_->input_mu_);
    a_->neutral_ = !a_->observed_keys_.empty() || a_->observed_buttons_ != 0;
  }
  bool failed = false;
  while (!keys_.empty() && !failed) {
    viewerInput up = KeyEvent(*keys_.begin(), false);
    if (!send(up)) failed = true;
  }
  if (failed && owner) owner->terminate(engine::kFailed);
  if (buttons_ != 0) {
    viewerInput all{0, false, true, x_, y_, 0, false};
    if (!send(all) && owner) owner->terminate(engine::kFailed);
  }
  if (owner) {
    std::lock_guard lock(owner->mu_);
    if (owner->automation_ == this) owner->automation_ = nullptr;
  }
}

Status viewerAutomation::send(const viewerInput& event) {
  auto owner = a_->owner_.lock();
  if (!owner) return Fail(ErrInvalidProtocol());
  const Context& ctx = owner->ctx_.first;
  if (event.pointer) {
    uint8_t mask = buttons_;
    if (!event.move) {
      if (event.button == 0) {
        mask = 0;
      } else if (event.down) {
        mask = static_cast<uint8_t>(buttons_ | event.button);
      } else {
        mask = static_cast<uint8_t>(buttons_ & ~event.button);
      }
    }
    const auto x = static_cast<uint16_t>(event.x), y = static_cast<uint16_t>(event.y);
    std::array<std::byte, 6> message{std::byte{5}, std::byte{mask}};
    PutBe16(message.data() + 2, x);
    PutBe16(message.data() + 4, y);
    if (auto wrote = owner->writer_.writeMessage(ctx, message); !wrote) return wrote;
    buttons_ = mask;
    x_ = x;
    y_ = y;
    return Ok();
  }
  std::array<std::byte, 8> message{std::byte{4}, std::byte(event.down ? 1 : 0)};
  PutBe32(message.data() + 4, event.key);
  if (auto wrote = owner->writer_.writeMessage(ctx, message); !wrote) return wrote;
  if (event.down) {
    keys_.insert(event.key);
  } else {
    keys_.erase(event.key);
  }
  return Ok();
}

// ---- screenshots ----

Result<automation::Frame> viewerAutomation::Capture(const Context& ctx, uint64_t floor) {
  auto owner = a_->owner_.lock();
  if (!owner) return Fail(ErrGenerationRetired());
  std::lock_guard capture(owner->capture_mu_);
  retainedFrame& frame = owner->frame_;
  Bytes copy;
  int w = 0, h = 0;
  uint64_t presented = 0, source = 0;
  int64_t copy_cost = 0;
  for (;;) {
    if (auto checked = ctx.Check(); !checked) return Fail(checked.error());
    {
      std::lock_guard lock(mu_);
      if (revoked_) return Fail(ErrGenerationRetired());
    }
    if (!a_->Current()) return Fail(ErrGenerationRetired());
    bool wake = false;
    bool taken = false;
    {
      std::lock_guard lock(owner->mu_);
      if (owner->attachment_ != a_) return Fail(ErrGenerationRetired());
      if (!owner->requesting_) {
        a_->want_ = true;
        wake = true;
      }
      std::lock_guard frame_lock(frame.mu);
      if (frame.published && frame.publication == a_.get() && frame.HasBuffers()) {
        w = frame.width;
        h = frame.height;
        const int64_t pixels = int64_t{w} * h;
        const int64_t keep = 8 * pixels + kSlack;
        if (owner->png_budget_ < keep) {
          if (!framebufferBudget::Reserve(keep - owner->png_budget_)) {
            return Fail(ErrFramebufferBudgetExhausted());
          }
          owner->png_budget_ = keep;
        }
        copy_cost = 4 * pixels + kSlack;
        if (!framebufferBudget::Reserve(copy_cost)) return Fail(ErrFramebufferBudgetExhausted());
        copy.assign(frame.committed.begin(), frame.committed.end());
        presented = frame.presented;
        source = frame.source;
        taken = true;
      }
    }
    if (wake) owner->wake();
    if (taken) break;
    auto waited = sync::Select(ctx, {sync::Case::After(kCaptureStep), sync::Case(stop_)});
    if (!waited) return Fail(waited.error());
    if (*waited == 1) return Fail(ErrGenerationRetired());
  }
  for (std::size_t i = 3; i < copy.size(); i += 4) copy[i] = std::byte{255};
  const auto limit = static_cast<std::size_t>(int64_t{w} * h * 4 + kPNGSlack);
  auto png = EncodePNG(ctx, copy, w, h, limit);
  Wipe(copy);
  framebufferBudget::Return(copy_cost);
  if (!png) return Fail(png.error());
  auto failed = [&](const Error& err) -> Result<automation::Frame> {
    Wipe(*png);
    return Fail(err);
  };
  if (ctx.Done()) return failed(*ctx.Err());
  uint64_t sequence = 0;
  {
    std::lock_guard lock(mu_);
    if (revoked_) return failed(ErrGenerationRetired());
    capture_ = std::max(capture_, floor) + 1;
    sequence = capture_;
  }
  const Generation g{connection_, a_->identity_, source, a_->identity_};
  if (auto checked = snapshotCurrent(g); !checked) return failed(checked.error());
  automation::Frame out;
  out.PNG = std::move(*png);
  out.Width = static_cast<uint32_t>(w);
  out.Height = static_cast<uint32_t>(h);
  out.Generation = g;
  out.PresentedSeq = presented;
  out.CaptureSeq = sequence;
  out.CapturedAt = ctx.clock().Now();
  return out;
}

}  // namespace kiv::clients::rfbproxy
