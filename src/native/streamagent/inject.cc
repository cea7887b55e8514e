#include "native/streamagent/inject.h"

#include "native/streamagent/grants.h"

namespace kiv::native::streamagent {

namespace {

InjectOutcome Suppressed(std::string_view reason) { return {InjectResult::kSuppressed, reason, 0}; }
InjectOutcome Failed(uint32_t failure, std::string_view reason) { return {InjectResult::kFailed, reason, failure}; }

bool Holds(uint32_t kind) { return kind == kInputScan || kind == kInputUnicode || kind == kInputButton; }

}  // namespace

std::string_view RouteOf(uint32_t kind) {
  switch (kind) {
    case kInputScan: return "physical-scan";
    case kInputUnicode: return "unicode";
    default: return "none";
  }
}

bool OutcomeLine(const AgentRecord& r, const InjectOutcome& outcome, TraceLine* line) {
  *line = TraceLine{};
  line->kind = r.kind;
  line->connection = r.connection;
  line->sequence = r.sequence;
  line->route = RouteOf(r.kind);
  line->reason = outcome.reason;
  if (outcome.result == InjectResult::kInjected || outcome.reason == "refused") {
    line->stage = "agent-sendinput";
    line->attempted = 1;
    line->inserted = outcome.result == InjectResult::kInjected ? 1 : 0;
    return true;
  }
  if (outcome.result == InjectResult::kFailed && outcome.failure == 64) return false;
  line->stage = "agent-suppress";
  return true;
}

size_t InputInjector::held() const {
  size_t n = 0;
  for (const auto& s : pressed_) n += s.kind != 0 ? 1 : 0;
  return n;
}

bool InputInjector::Send(const AgentRecord& r) {
  bool up = (r.args[1] & 1) != 0;
  switch (r.kind) {
    case kInputScan: return sink_.Key(r.args[0], (r.args[1] & 2) != 0, up);
    case kInputUnicode: return sink_.Unicode(static_cast<uint16_t>(r.args[0]), up);
    case kInputButton: return sink_.Button(r.args[0], up);
    case kInputWheel: return sink_.Wheel(r.args[0] == 1, static_cast<int32_t>(r.args[1]));
    default: return false;
  }
}

InjectOutcome InputInjector::Inject(const AgentRecord& r, InjectionScene& scene) {
  if (!scene.capture_proven) return Suppressed("capture-unproven");
  if (release_pending_) {
    if (ReleasePressed(nullptr, false, true, scene.desktop_current)) {
      release_pending_ = false;
      return Suppressed("release-recovered");
    }
    return Suppressed("release-pending");
  }
  uint32_t dx = 0, dy = 0;
  if (r.kind == kInputMove) {
    uint32_t x = r.args[0], y = r.args[1];
    if (x >= scene.frame_width || y >= scene.frame_height) return Suppressed("obsolete-geometry");
    int64_t vx = int64_t{scene.origin_x} + x - scene.virtual_x, vy = int64_t{scene.origin_y} + y - scene.virtual_y;
    if (scene.virtual_width <= 1 || scene.virtual_height <= 1 || vx < 0 || vy < 0 || vx >= scene.virtual_width ||
        vy >= scene.virtual_height) {
      return Suppressed("virtual-bounds");
    }
    dx = static_cast<uint32_t>(vx * 65535 / (scene.virtual_width - 1));
    dy = static_cast<uint32_t>(vy * 65535 / (scene.virtual_height - 1));
  } else if (r.kind < kInputScan || r.kind > kInputWheel) {
    return Failed(64, "invalid");
  }
  bool up = (r.args[1] & 1) != 0;
  uint32_t extended = r.kind == kInputScan ? (r.args[1] & 2) : 0;
  PressedSlot* same = nullptr;
  PressedSlot* free = nullptr;
  if (Holds(r.kind)) {
    for (auto& s : pressed_) {
      if (s.kind == r.kind && s.code == r.args[0] && s.extended == extended && s.connection == r.connection) same = &s;
      if (s.kind == 0 && free == nullptr) free = &s;
    }
    if (!up && same == nullptr && free == nullptr) return Suppressed("pressed-capacity");
  }
  if (!scene.desktop_current()) return Failed(66, "desktop-currentness");
  if (!scene.capture_proven) return Suppressed("capture-recheck");
  if (!scene.publishable()) return Failed(67, "connection-grant");
  bool inserted = r.kind == kInputMove ? sink_.Move(dx, dy) : Send(r);
  if (!inserted) {
    release_pending_ = true;
    return Suppressed("refused");
  }
  if (Holds(r.kind)) {
    if (!up && same == nullptr) *free = PressedSlot{r.kind, r.args[0], extended, r.connection};
    if (up && same != nullptr) *same = PressedSlot{};
  }
  return {InjectResult::kInjected, "inserted", 0};
}

bool InputInjector::ReleasePressed(const Id16* connection, bool replaced, bool monitor_current,
                                   const std::function<bool()>& input_desktop_current) {
  bool all = true;
  for (auto& s : pressed_) {
    if (s.kind == 0 || (connection != nullptr && s.connection != *connection)) continue;
    if (replaced || !monitor_current) {
      all = false;
      continue;
    }
    // Nothing is sent to a desktop that is no longer the input desktop: a refused release.
    bool released = input_desktop_current() && (s.kind == kInputButton ? sink_.Button(s.code, true)
                                                : s.kind == kInputScan  ? sink_.Key(s.code, s.extended != 0, true)
                                                                        : sink_.Unicode(static_cast<uint16_t>(s.code), true));
    if (trace_) {
      // The line carries no event of its own: kind, connection and sequence are zero.
      TraceLine line;
      line.stage = "agent-release";
      line.reason = released ? "released" : "release-refused";
      line.attempted = 1;
      line.inserted = released ? 1 : 0;
      trace_(line);
    }
    if (!released || !input_desktop_current()) {
      all = false;
      continue;
    }
    s = PressedSlot{};
  }
  return all;
}

}  // namespace kiv::native::streamagent
