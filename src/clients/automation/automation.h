// What an AI computer-use task sees of a remote session: its automation target, the session it
// opens into, the frames it captures and the identity of the frame an action was computed from.
// The protocol engines implement Target and Session; the task runtime drives them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/automation/model.h"

namespace kiv::clients::automation {

const Error& ErrUnavailable();         // "automation unavailable"
const Error& ErrGenerationRetired();   // "automation generation retired"
const Error& ErrActionInvalid();       // "automation action invalid"
const Error& ErrInputDrainPending();   // "automation input drain pending"
const Error& ErrSessionTerminal();     // "automation session terminal"
// A session's readiness for AI tasks cannot be reported.
const Error& ErrReadinessUnavailable();  // "automation readiness unavailable"

// The class of an error in task-trace rows, the first match winning: 0 none, 1 the context was
// cancelled, 2 its deadline passed, 3 generation retired, 4 action invalid, 5 unavailable,
// 6 input drain pending, 7 session terminal, 8 anything else. Wrapped errors match their causes.
uint64_t DiagnosticErrorClass(const std::optional<Error>& err);

// The pointer button of an action.
using Button = uint8_t;
inline constexpr Button kButtonLeft = 1;
inline constexpr Button kButtonRight = 2;
inline constexpr Button kButtonMiddle = 3;

// The identity of the frame an action was computed from.
struct Generation {
  uint64_t Connection = 0;
  uint64_t Canvas = 0;
  uint64_t Source = 0;
  uint64_t CanvasID = 0;
  bool operator==(const Generation&) const = default;
  // All four are set.
  bool Valid() const { return Connection != 0 && Canvas != 0 && Source != 0 && CanvasID != 0; }
};

// One screenshot.
struct Frame {
  Bytes PNG;
  uint32_t Width = 0;
  uint32_t Height = 0;
  automation::Generation Generation;
  uint64_t PresentedSeq = 0;
  uint64_t CaptureSeq = 0;
  Time CapturedAt;
};

struct Point {
  int32_t X = 0;
  int32_t Y = 0;
  bool operator==(const Point&) const = default;
};

// The caller's admission: runs the enqueue step (while its input lease holds) and returns the
// step's error, or its own refusal.
using Admission = std::function<Status(const std::function<Status()>& enqueue)>;

// An open automation session.
class Session {
 public:
  virtual ~Session() = default;
  virtual Result<Frame> Capture(const Context& ctx, uint64_t floor) = 0;
  virtual Status Chord(const Context& ctx, const std::vector<model::Key>& keys, const Generation& generation) = 0;
  virtual Status DoubleClick(const Context& ctx, int32_t x, int32_t y, const Generation& generation) = 0;
  virtual Status Drag(const Context& ctx, const std::vector<Point>& points, const Generation& generation) = 0;
  virtual Status Fence(const Context& ctx) = 0;
  virtual Status Move(const Context& ctx, int32_t x, int32_t y, const Generation& generation) = 0;
  virtual Status Pointer(const Context& ctx, int32_t x, int32_t y, Button button, bool down,
                         const Generation& generation) = 0;
  virtual Status Release(const Context& ctx) = 0;
  virtual void Revoke() = 0;
  virtual Status Scroll(const Context& ctx, int32_t x, int32_t y, int32_t dx, int32_t dy,
                        const Generation& generation) = 0;
  virtual void SetAdmission(Admission admission) = 0;
  virtual Status Text(const Context& ctx, const std::string& text, const Generation& generation) = 0;
};

// The automation target of a session.
class Target {
 public:
  virtual ~Target() = default;
  virtual Result<std::shared_ptr<Session>> Open(const Context& ctx, uint64_t connection_generation) = 0;
  virtual std::string Protocol() = 0;
};

class TargetSource {
 public:
  virtual ~TargetSource() = default;
  virtual std::shared_ptr<Target> AutomationTarget() = 0;
};

}  // namespace kiv::clients::automation
