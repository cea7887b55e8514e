#include "clients/kivsession/native_automation.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <set>
#include <tuple>

#include "base/secret/secret.h"
#include "clients/kivsession/utf8.h"

namespace kiv::clients::kivsession {

KIV_DEFINE_SENTINEL(ErrCurrentPresentationPending, "current presentation pending")

namespace {

using automation::ErrActionInvalid;
using automation::ErrUnavailable;
using std::chrono::milliseconds;

constexpr uint8_t kPointerEvent = 1, kWheelEvent = 3, kKeyEvent = 4, kTextEvent = 5;
constexpr uint8_t kLeft = 1;
constexpr int32_t kMaxWheel = 491520;
constexpr size_t kMaxChordKeys = 16;
constexpr size_t kMaxTextBytes = 4096;
constexpr size_t kTextRunCodePoints = 128;
constexpr auto kFenceLimit = milliseconds(2000);
constexpr auto kDoubleClickWindow = milliseconds(200);
constexpr auto kCaptureSpacing = milliseconds(200);
constexpr auto kPresentationWait = milliseconds(1500);
constexpr auto kPresentationPoll = milliseconds(10);

struct KeyRow {
  uint16_t code;
  bool extended;
};

// Scan code set 1 make codes of the model keys 1 to 90, in key order.
constexpr std::array<KeyRow, 90> kKeys = {{
    {0x38, false}, {0x1D, false}, {0x2A, false}, {0x5B, true},  {0x38, false}, {0x38, true},  {0x1D, false}, {0x1D, true},   // ALT..RCTRL
    {0x2A, false}, {0x36, false}, {0x5B, true},  {0x5C, true},                                                               // LSHIFT..RMETA
    {0x1C, false}, {0x01, false}, {0x0F, false}, {0x39, false}, {0x0E, false},                                               // ENTER..BACKSPACE
    {0x53, true},  {0x52, true},  {0x47, true},  {0x4F, true},  {0x49, true},  {0x51, true},                                 // DELETE..PGDN
    {0x48, true},  {0x50, true},  {0x4B, true},  {0x4D, true},                                                               // UP..RIGHT
    {0x3A, false}, {0x45, false}, {0x37, true},  {0x46, true},                                                               // CAPSLOCK..PAUSE
    {0x3B, false}, {0x3C, false}, {0x3D, false}, {0x3E, false}, {0x3F, false}, {0x40, false},                                // F1..F6
    {0x41, false}, {0x42, false}, {0x43, false}, {0x44, false}, {0x57, false}, {0x58, false},                                // F7..F12
    {0x1E, false}, {0x30, false}, {0x2E, false}, {0x20, false}, {0x12, false}, {0x21, false}, {0x22, false}, {0x23, false},  // A..H
    {0x17, false}, {0x24, false}, {0x25, false}, {0x26, false}, {0x32, false}, {0x31, false}, {0x18, false}, {0x19, false},  // I..P
    {0x10, false}, {0x13, false}, {0x1F, false}, {0x14, false}, {0x16, false}, {0x2F, false}, {0x11, false}, {0x2D, false},  // Q..X
    {0x15, false}, {0x2C, false},                                                                                            // Y, Z
    {0x0B, false}, {0x02, false}, {0x03, false}, {0x04, false}, {0x05, false}, {0x06, false}, {0x07, false}, {0x08, false},  // 0..7
    {0x09, false}, {0x0A, false},                                                                                            // 8, 9
    {0x29, false}, {0x0C, false}, {0x0D, false}, {0x1A, false}, {0x1B, false}, {0x2B, false}, {0x27, false}, {0x28, false},  // ` - = [ ] \ ; '
    {0x33, false}, {0x34, false}, {0x35, false},                                                                             // , . /
}};

InputEvent PointerAt(int32_t x, int32_t y) {
  InputEvent e;
  e.Kind = kPointerEvent;
  e.Point = {x, y};
  return e;
}

InputEvent LeftAt(automation::Point p, bool down) {
  InputEvent e = PointerAt(p.X, p.Y);
  e.Button = kLeft;
  e.Down = down;
  return e;
}

// Writes PNG output into a buffer that refuses to grow past 16 MiB. A buffer the output outgrows
// holds part of the picture: it is wiped before it is let go.
struct BoundedPNG {
  Bytes bytes;
  bool overflow = false;
};

void WritePNG(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<BoundedPNG*>(png_get_io_ptr(png));
  if (out->bytes.size() + length > kMaxPNGBytes) {
    out->overflow = true;
    png_error(png, "png output over its bound");
  }
  if (out->bytes.size() + length > out->bytes.capacity()) {
    Bytes grown;
    grown.reserve(std::min(kMaxPNGBytes, std::max(out->bytes.size() + length, 2 * out->bytes.capacity())));
    grown.assign(out->bytes.begin(), out->bytes.end());
    Wipe(out->bytes);
    out->bytes = std::move(grown);
  }
  out->bytes.insert(out->bytes.end(), reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data) + length);
}

void FlushPNG(png_structp) {}

// Trace events of the automation session.
constexpr taskdiagnostics::Code kCaptureBegins = 25, kCaptureEnds = 26, kPresentationPending = 33, kOpenBegins = 39, kOpenEnds = 40,
                                kReleaseBegins = 45, kReleaseEnds = 46;
// Subreasons of the capture rows: the step that ended it.
constexpr uint64_t kSnapshotRefused = 17, kEncodingFailed = 18, kCaptureRefused = 19, kSessionGone = 20, kTooSoon = 21, kEncodingError = 23,
                   kPresentationMoved = 24;

const char kDrainDiagnosticKey = 0;

uint64_t ElapsedMS(Clock& clock, MonoTime since) {
  auto ms = std::chrono::duration_cast<milliseconds>(clock.Monotonic() - since).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

std::optional<Error> ErrorOf(const Status& s) { return s ? std::nullopt : std::optional<Error>(s.error()); }

bool SamePresentation(const taskdiagnostics::Fields& a, const taskdiagnostics::Fields& b) {
  return a.CanvasOrdinal == b.CanvasOrdinal && a.Epoch == b.Epoch && a.Source == b.Source && a.CanvasGeneration == b.CanvasGeneration &&
         a.ConnectionGeneration == b.ConnectionGeneration;
}

}  // namespace

std::shared_ptr<taskdiagnostics::Fields> DrainDiagnostic(const Context& ctx) {
  return std::static_pointer_cast<taskdiagnostics::Fields>(ctx.Value(&kDrainDiagnosticKey));
}

std::optional<InputEvent> automationKey(model::Key key) {
  if (key < 1 || key > kKeys.size()) return std::nullopt;
  InputEvent e;
  e.Kind = kKeyEvent;
  e.Code = kKeys[key - 1].code;
  e.Extended = kKeys[key - 1].extended;
  e.Make = true;
  return e;
}

bool validPoint(int32_t x, int32_t y) { return x >= 0 && x < 4096 && y >= 0 && y < 4096; }

std::vector<std::string> TextRuns(const std::string& text) {
  std::vector<std::string> runs;
  auto starts = CodePointStarts(text);
  for (size_t i = 0; i < starts.size(); i += kTextRunCodePoints) {
    size_t from = starts[i];
    size_t to = i + kTextRunCodePoints < starts.size() ? starts[i + kTextRunCodePoints] : text.size();
    runs.push_back(text.substr(from, to - from));
  }
  return runs;
}

std::vector<automation::Point> DragPath(const std::vector<automation::Point>& points) {
  std::vector<automation::Point> path;
  for (size_t i = 1; i < points.size(); ++i) {
    const auto a = points[i - 1], b = points[i];
    for (int32_t k = 1; k <= 4; ++k) path.push_back({a.X + (b.X - a.X) * k / 4, a.Y + (b.Y - a.Y) * k / 4});
  }
  return path;
}

Result<Bytes> EncodePNG(const Bytes& rgba, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() != static_cast<size_t>(width) * height * 4) return Fail(ErrActionInvalid());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return Fail(ErrActionInvalid());
  png_infop info = png_create_info_struct(png);
  BoundedPNG out;
  std::vector<png_bytep> rows(height);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    Wipe(out.bytes);
    return Fail(ErrActionInvalid());
  }
  png_set_write_fn(png, &out, WritePNG, FlushPNG);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  auto* base = reinterpret_cast<png_bytep>(const_cast<std::byte*>(rgba.data()));
  for (uint32_t y = 0; y < height; ++y) rows[y] = base + static_cast<size_t>(y) * width * 4;
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::move(out.bytes);
}

// ---- target ----

std::shared_ptr<automation::Target> NativeHandle::AutomationTarget() {
  if (!runner_ || runner_->Done().Fired() || !runner_->Offers(nativeRunner::Op::kAutomation)) return nullptr;
  return std::make_shared<rdpTarget>(runner_);
}

Result<std::shared_ptr<automation::Session>> rdpTarget::Open(const Context& ctx, uint64_t connection) {
  const MonoTime start = ctx.clock().Monotonic();
  taskdiagnostics::Fields begin = taskdiagnostics::ContextFields(ctx);
  begin.GenerationMatch = connection != 0;
  taskdiagnostics::Record(ctx, kOpenBegins, begin);
  uint64_t step = 0;
  auto opened = [&]() -> Result<std::shared_ptr<automation::Session>> {
    step = 1;
    if (!runner_ || connection == 0 || ctx.Done()) return Fail(ErrUnavailable());
    step = 2;
    if (!runner_->Offers(nativeRunner::Op::kAutomation)) return Fail(ErrUnavailable());
    step = 3;
    auto [epoch, err] = runner_->automationBegin(ctx, connection);
    if (epoch == 0) return Fail(err ? *err : ErrUnavailable());
    auto session = std::make_shared<Automation>(ctx, runner_, connection, epoch);
    step = 4;
    if (err) {
      session->Revoke();
      (void)runner_->Stop();
      return Fail(*err);
    }
    step = 5;
    if (ctx.Done()) {
      session->Revoke();
      return Fail(*ctx.Err());
    }
    step = 0;
    return std::shared_ptr<automation::Session>(session);
  }();
  taskdiagnostics::Fields end = taskdiagnostics::ContextFields(ctx);
  end.ErrorClass = automation::DiagnosticErrorClass(opened ? std::nullopt : std::optional<Error>(opened.error()));
  end.DrainHandle = opened.has_value();
  end.ElapsedMS = ElapsedMS(ctx.clock(), start);
  end.Subreason = step;
  taskdiagnostics::Record(ctx, kOpenEnds, end);
  return opened;
}

// ---- submission and fences ----

void Automation::RevokeLocked() {
  revoked_ = true;
  auto [seq, err] = runner_->automationRevoke(diagnosticContext_, epoch_);
  through_ = std::max(through_, seq);
  if (err) (void)runner_->Stop();
}

Status Automation::submit(const Context& ctx, const automation::Generation& generation, bool release, const InputEvent& event) {
  std::lock_guard lock(mu_);
  if (ended_) return Fail(ErrUnavailable());
  if (!release && (revoked_ || ctx.Done() || generation.Connection != connection_ || generation.Canvas == 0 || generation.Source == 0 ||
                   generation.CanvasID == 0)) {
    return Fail(ErrUnavailable());
  }
  uint64_t seq = 0;
  std::optional<Error> err;
  auto input = [&]() -> Status {
    std::tie(seq, err) = runner_->automationInput(event, generation, epoch_, release);
    return err ? Status(Fail(*err)) : Status(Ok());
  };
  Status result = (release || !admission_) ? input() : admission_(input);
  through_ = std::max(through_, seq);
  if (!result) RevokeLocked();
  return result;
}

Status Automation::fence(const Context& ctx) {
  uint64_t through = 0;
  {
    std::lock_guard lock(mu_);
    through = through_;
  }
  auto timeout = kFenceLimit;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<milliseconds>(*deadline - ctx.clock().Monotonic());
    if (left.count() <= 0) return Fail(automation::ErrInputDrainPending());
    timeout = std::min(timeout, left);
  }
  if (ctx.Done()) return Fail(automation::ErrInputDrainPending());
  Status fenced = runner_->automationFence(ctx, epoch_, through, static_cast<uint32_t>(timeout.count()));
  if (!fenced && !Is(fenced.error(), automation::ErrSessionTerminal())) {
    std::lock_guard lock(mu_);
    RevokeLocked();
  }
  return fenced;
}

Status Automation::step(const Context& ctx, const automation::Generation& generation, const InputEvent& event) {
  if (Status s = submit(ctx, generation, false, event); !s) return s;
  return fence(ctx);
}

Status Automation::ReleaseEvent(const automation::Generation& generation, const InputEvent& event) {
  Status released = submit(Context::Background(diagnosticContext_.clock()), generation, true, event);
  if (!released) (void)runner_->Stop();
  return released;
}

Status Automation::Fence(const Context& ctx) {
  if (runner_->Done().Fired()) return Fail(automation::ErrSessionTerminal());
  return fence(ctx);
}

// ---- actions ----

Status Automation::Pointer(const Context& ctx, int32_t x, int32_t y, automation::Button button, bool down, const automation::Generation& generation) {
  if (!validPoint(x, y)) return Fail(ErrActionInvalid());
  uint8_t mapped = button == automation::kButtonLeft ? 1 : button == automation::kButtonRight ? 4 : button == automation::kButtonMiddle ? 2 : 0;
  if (mapped == 0) return Fail(ErrActionInvalid());
  std::lock_guard action(action_);
  InputEvent e = PointerAt(x, y);
  e.Button = mapped;
  e.Down = down;
  return step(ctx, generation, e);
}

Status Automation::Move(const Context& ctx, int32_t x, int32_t y, const automation::Generation& generation) {
  if (!validPoint(x, y)) return Fail(ErrActionInvalid());
  std::lock_guard action(action_);
  return step(ctx, generation, PointerAt(x, y));
}

Status Automation::Scroll(const Context& ctx, int32_t x, int32_t y, int32_t dx, int32_t dy, const automation::Generation& generation) {
  if (!validPoint(x, y) || dx < -kMaxWheel || dx > kMaxWheel || dy < -kMaxWheel || dy > kMaxWheel) return Fail(ErrActionInvalid());
  std::lock_guard action(action_);
  if (Status s = step(ctx, generation, PointerAt(x, y)); !s) return s;
  for (auto [axis, amount] : {std::pair<uint8_t, int32_t>{2, dx}, {1, dy}}) {
    if (amount == 0) continue;
    InputEvent e = PointerAt(x, y);
    e.Kind = kWheelEvent;
    e.Axis = axis;
    e.Rotation = amount;
    if (Status s = step(ctx, generation, e); !s) return s;
  }
  return Ok();
}

Status Automation::Chord(const Context& ctx, const std::vector<model::Key>& keys, const automation::Generation& generation) {
  if (keys.empty() || keys.size() > kMaxChordKeys) return Fail(ErrActionInvalid());
  std::vector<InputEvent> presses;
  std::set<std::pair<uint16_t, bool>> seen;
  for (auto key : keys) {
    auto e = automationKey(key);
    if (!e || !seen.insert({e->Code, e->Extended}).second) return Fail(ErrActionInvalid());
    presses.push_back(*e);
  }
  std::lock_guard action(action_);
  Status first = Ok();
  size_t pressed = 0;
  for (const auto& press : presses) {
    Status s = submit(ctx, generation, false, press);
    if (!s) {
      first = s;
      break;
    }
    ++pressed;
    if (s = fence(ctx); !s) {
      first = s;
      break;
    }
  }
  Status last = Ok();
  for (size_t i = pressed; i-- > 0;) {
    InputEvent release = presses[i];
    release.Make = false;
    if (Status s = ReleaseEvent(generation, release); !s) last = s;
  }
  if (Status s = fence(Context::Background(diagnosticContext_.clock())); !s) last = s;
  return last ? first : last;
}

Status Automation::Text(const Context& ctx, const std::string& text, const automation::Generation& generation) {
  if (text.empty() || text.size() > kMaxTextBytes || text.find('\0') != std::string::npos || !ValidUTF8(text)) return Fail(ErrActionInvalid());
  std::lock_guard action(action_);
  for (auto& run : TextRuns(text)) {
    InputEvent e;
    e.Kind = kTextEvent;
    e.Text = std::move(run);
    if (Status s = step(ctx, generation, e); !s) return s;
  }
  return Ok();
}

Status Automation::DoubleClick(const Context& ctx, int32_t x, int32_t y, const automation::Generation& generation) {
  if (!validPoint(x, y)) return Fail(ErrActionInvalid());
  std::lock_guard action(action_);
  Clock& clock = diagnosticContext_.clock();
  const MonoTime start = clock.Monotonic();
  const Time due = clock.Now() + kDoubleClickWindow;
  Status result = Ok();
  for (int click = 0; click < 2 && result; ++click) {
    if (clock.Monotonic() - start > kDoubleClickWindow) {
      result = Fail(ErrUnavailable());
      break;
    }
    InputEvent press = LeftAt({x, y}, true);
    press.deadline = due;
    if (result = submit(ctx, generation, false, press); !result) break;
    if (result = submit(ctx, generation, true, LeftAt({x, y}, false)); !result) (void)runner_->Stop();
  }
  if (result) result = fence(ctx);
  if (!result) (void)ReleaseEvent(generation, LeftAt({x, y}, false));
  return result;
}

Status Automation::Drag(const Context& ctx, const std::vector<automation::Point>& points, const automation::Generation& generation) {
  if (points.size() < 2 || points.size() > 256) return Fail(ErrActionInvalid());
  for (const auto& p : points) {
    if (!validPoint(p.X, p.Y)) return Fail(ErrActionInvalid());
  }
  std::lock_guard action(action_);
  Status first = submit(ctx, generation, false, LeftAt(points.front(), true));
  automation::Point last = points.front();
  if (first) {
    for (const auto& p : DragPath(points)) {
      if (first = submit(ctx, generation, false, PointerAt(p.X, p.Y)); !first) break;
      last = p;
    }
  }
  if (first) first = fence(ctx);
  Status tail = ReleaseEvent(generation, LeftAt(last, false));
  if (Status s = fence(Context::Background(diagnosticContext_.clock())); !s) tail = s;
  return tail ? first : tail;
}

void Automation::SetAdmission(automation::Admission admission) {
  std::lock_guard lock(mu_);
  admission_ = std::move(admission);
}

void Automation::Revoke() {
  std::lock_guard lock(mu_);
  if (!ended_) RevokeLocked();
}

Status Automation::Release(const Context& ctx) {
  bool first = false;
  std::call_once(drainDiagnosticOnce_, [&] { first = true; });
  if (!first) return ReleaseSteps(ctx);
  const MonoTime start = ctx.clock().Monotonic();
  taskdiagnostics::Fields begin = taskdiagnostics::ContextFields(ctx);
  begin.EpochPresent = epoch_ != 0;
  taskdiagnostics::Record(ctx, kReleaseBegins, begin);
  auto row = std::make_shared<taskdiagnostics::Fields>(taskdiagnostics::ContextFields(ctx));
  Status released = ReleaseSteps(WithValue(ctx, &kDrainDiagnosticKey, row));
  const taskdiagnostics::Fields now = taskdiagnostics::ContextFields(ctx);
  taskdiagnostics::Fields out = *row;  // with what the engine added while draining
  out.Cancelled = now.Cancelled;
  out.Deadline = now.Deadline;
  out.ErrorClass = automation::DiagnosticErrorClass(ErrorOf(released));
  out.ElapsedMS = ElapsedMS(ctx.clock(), start);
  taskdiagnostics::Record(ctx, kReleaseEnds, out);
  return released;
}

Status Automation::ReleaseSteps(const Context& ctx) {
  if (runner_->Done().Fired()) {
    std::lock_guard lock(mu_);
    revoked_ = ended_ = true;
    return Ok();
  }
  {
    std::lock_guard lock(mu_);
    if (ended_) return Ok();
    revoked_ = true;
    auto [seq, err] = runner_->automationRevoke(ctx, epoch_);
    through_ = std::max(through_, seq);
    if (err) {
      (void)runner_->Stop();
      return Fail(*err);
    }
  }
  std::lock_guard action(action_);
  Status fenced = fence(ctx);
  if (!fenced && !Is(fenced.error(), automation::ErrSessionTerminal()) && !Is(fenced.error(), automation::ErrGenerationRetired())) return fenced;
  std::lock_guard lock(mu_);
  Status ended = runner_->automationEnd(ctx, epoch_, through_);
  if (!ended) {
    (void)runner_->Stop();
    return ended;
  }
  ended_ = true;
  return Ok();
}

// ---- screenshots ----

Result<automation::Frame> Automation::Capture(const Context& ctx, uint64_t floor) {
  taskdiagnostics::Record(ctx, kCaptureBegins, taskdiagnostics::ContextFields(ctx));
  taskdiagnostics::Fields row;
  auto frame = CaptureSteps(ctx, floor, row);
  const taskdiagnostics::Fields now = taskdiagnostics::ContextFields(ctx);
  row.Cancelled = now.Cancelled;
  row.Deadline = now.Deadline;
  row.Current = frame.has_value();
  taskdiagnostics::Record(ctx, kCaptureEnds, row);
  return frame;
}

Result<automation::Frame> Automation::CaptureSteps(const Context& ctx, uint64_t floor, taskdiagnostics::Fields& row) {
  auto refuse = [&](uint64_t subreason, const Error& err) -> Result<automation::Frame> {
    row.Subreason = subreason;
    return Fail(err);
  };
  if (ctx.Done() || capturing_.exchange(true)) return refuse(kCaptureRefused, ErrUnavailable());
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag = false; }
  } clear{capturing_};
  auto gone = [this] {
    std::lock_guard lock(mu_);
    return revoked_ || ended_;
  };
  if (gone()) return refuse(kSessionGone, ErrUnavailable());
  std::lock_guard capture(captureMu_);
  Clock& clock = ctx.clock();
  if (lastCapture_) {
    const auto since = clock.Monotonic() - *lastCapture_;
    row.IntervalMS = ElapsedMS(clock, *lastCapture_);
    if (since < kCaptureSpacing) return refuse(kTooSoon, ErrUnavailable());
  }
  const MonoTime from = clock.Monotonic();
  const MonoTime until = from + kPresentationWait;
  std::optional<taskdiagnostics::Fields> noted;
  for (;;) {
    if (gone() || ctx.Done()) return refuse(kSessionGone, ErrUnavailable());
    auto [snapshot, err] = runner_->automationSnapshot(connection_);
    if (noted && clock.Monotonic() >= until) {
      Wipe(snapshot.bgra);
      row.WaitMS = ElapsedMS(clock, from);
      return Fail(ErrUnavailable());
    }
    if (noted && !SamePresentation(snapshot.diagnostic, *noted)) {
      Wipe(snapshot.bgra);
      return refuse(kPresentationMoved, automation::ErrGenerationRetired());
    }
    if (err && Is(*err, ErrCurrentPresentationPending())) {
      Wipe(snapshot.bgra);
      if (!noted) {
        noted = snapshot.diagnostic;
        taskdiagnostics::Record(ctx, kPresentationPending, snapshot.diagnostic);
      }
      if (clock.Monotonic() >= until) {
        row.WaitMS = ElapsedMS(clock, from);
        return Fail(ErrUnavailable());
      }
      if (Status slept = ctx.Sleep(kPresentationPoll); !slept) return Fail(slept.error());
      continue;
    }
    if (err) {
      Wipe(snapshot.bgra);
      return Fail(*err);
    }
    lastCapture_ = clock.Monotonic();
    auto frame = encodeSnapshot(ctx, floor, snapshot);
    if (!frame) {
      row.Subreason = kEncodingError;
      return frame;
    }
    if (gone()) {
      Wipe(frame->PNG);
      return refuse(kSessionGone, ErrUnavailable());
    }
    return frame;
  }
}

Result<automation::Frame> Automation::encodeSnapshot(const Context& ctx, uint64_t floor, rawSnapshot& s) {
  struct WipePixels {
    Bytes& bytes;
    ~WipePixels() { Wipe(bytes); }
  } wipe{s.bgra};
  if (ctx.Done()) return Fail(ErrUnavailable());
  if (s.width < 1 || s.width > 4096 || s.height < 1 || s.height > 4096 || s.stride != 4ull * s.width || s.bgra.size() != s.height * s.stride ||
      s.connection != connection_ || s.canvas == 0 || s.source == 0 || s.canvasID == 0 || s.presented == 0 || s.capture <= floor ||
      s.capturedAt.IsZero()) {
    taskdiagnostics::Fields refused = taskdiagnostics::ContextFields(ctx);
    refused.Subreason = kSnapshotRefused;
    refused.Width = s.width;
    refused.Height = s.height;
    refused.GenerationMatch = s.connection == connection_;
    taskdiagnostics::Record(ctx, kCaptureEnds, refused);
    return Fail(ErrUnavailable());
  }
  for (size_t i = 0; i < s.bgra.size(); i += 4) {
    std::swap(s.bgra[i], s.bgra[i + 2]);
    s.bgra[i + 3] = std::byte{255};
  }
  auto png = EncodePNG(s.bgra, s.width, s.height);
  if (!png || ctx.Done()) {
    if (png) Wipe(*png);
    taskdiagnostics::Fields failed = taskdiagnostics::ContextFields(ctx);
    failed.Subreason = kEncodingFailed;
    failed.Cancelled = ctx.Done();
    taskdiagnostics::Record(ctx, kCaptureEnds, failed);
    return Fail(ErrUnavailable());
  }
  automation::Frame frame;
  frame.PNG = std::move(*png);
  frame.Width = s.width;
  frame.Height = s.height;
  frame.Generation = {s.connection, s.canvas, s.source, s.canvasID};
  frame.PresentedSeq = s.presented;
  frame.CaptureSeq = s.capture;
  frame.CapturedAt = s.capturedAt;
  return frame;
}

}  // namespace kiv::clients::kivsession
