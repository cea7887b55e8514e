// Remote input as the agent injects it: the checks made at the moment of injection, the table
// of keys and buttons held down (so that they can be released when a connection ends, the
// desktop changes or capture is lost), and the release-pending rule after a refused injection.
//
// The events go to an InputSink (on X, the XTEST injector); a sink call that inserts nothing
// returns false.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "native/streamagent/record.h"
#include "native/streamagent/trace.h"

namespace kiv::native::streamagent {

class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual bool Key(uint32_t scan, bool extended, bool up) = 0;
  virtual bool Unicode(uint16_t unit, bool up) = 0;
  // dx, dy: 0-65,535 across the virtual screen.
  virtual bool Move(uint32_t dx, uint32_t dy) = 0;
  virtual bool Button(uint32_t button, bool up) = 0;
  virtual bool Wheel(bool horizontal, int32_t delta) = 0;
};

inline constexpr size_t kPressedSlots = 64;

struct PressedSlot {
  uint32_t kind = 0;  // 1, 2 or 4; 0 marks a free slot
  uint32_t code = 0;
  uint32_t extended = 0;  // args[1] & 2 of the press
  Id16 connection{};
};

// What the agent knows at the moment of an injection.
struct InjectionScene {
  bool capture_proven = false;  // proven, desktop current and a frame tick present
  uint32_t frame_width = 0, frame_height = 0;
  int origin_x = 0, origin_y = 0;  // the captured monitor's top-left
  int virtual_x = 0, virtual_y = 0, virtual_width = 0, virtual_height = 0;
  // The currentness check right before sending: false fails the injection; it may also
  // unprove capture (then capture_proven reads false afterwards).
  std::function<bool()> desktop_current;
  std::function<bool()> publishable;
};

enum class InjectResult {
  kInjected,
  kSuppressed,  // not injected, the agent goes on; the reason says why ("refused": the sink
                // inserted nothing, and releases are pending)
  kFailed,      // the agent must end; failure says with which check
};

struct InjectOutcome {
  InjectResult result = InjectResult::kFailed;
  std::string_view reason;  // the trace reason of a suppression or of the send
  uint32_t failure = 0;     // 64, 66 or 67 when kFailed
};

// The route of an input kind in trace lines: "physical-scan", "unicode" or "none".
std::string_view RouteOf(uint32_t kind);

// The trace line an injection's outcome leaves: "agent-sendinput" for a send ("inserted" or
// "refused"), "agent-suppress" with its reason for a suppression (also one that ends the
// agent), none for a kind outside the table. False when there is none.
bool OutcomeLine(const AgentRecord& input, const InjectOutcome& outcome, TraceLine* line);

class InputInjector {
 public:
  explicit InputInjector(InputSink& sink) : sink_(sink) {}

  // Injects one accepted input record (kind and args already in range).
  InjectOutcome Inject(const AgentRecord& input, InjectionScene& scene);

  // Releases the held keys and buttons of one connection (or every one when connection is
  // null). A slot stays when the agent was replaced, the monitor is not the recorded one, the
  // desktop is not current or the release was refused; the result is then false.
  bool ReleasePressed(const Id16* connection, bool replaced, bool monitor_current,
                      const std::function<bool()>& input_desktop_current);

  // Where each release sent is traced ("agent-release"); none: not traced.
  void SetTrace(std::function<void(const TraceLine&)> trace) { trace_ = std::move(trace); }

  bool release_pending() const { return release_pending_; }
  void set_release_pending() { release_pending_ = true; }
  size_t held() const;

 private:
  bool Send(const AgentRecord& r);
  InputSink& sink_;
  std::function<void(const TraceLine&)> trace_;
  std::array<PressedSlot, kPressedSlots> pressed_{};
  bool release_pending_ = false;
};

}  // namespace kiv::native::streamagent
