// Console observation reconciliation: one observation joins the WTS and token reading of who sits
// at the console with the desktop observer's class of the input desktop. The WTS side is read
// before and after the sensor and must agree; the sensor is retried once; a default desktop seen
// for a locked session is a disagreement that is audited and waited out, never a usable answer.
//
// The same place holds the acceptance rule of stream desktop readings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/broker/console/lanes.h"
#include "host/machineservice/consoleobservation.h"
#include "host/machineservice/peer.h"

namespace kiv::host::broker {

// An identified console: certain, with a user SID and logon SID, a real session and a logon id.
bool IdentifiedConsole(const machineservice::ConsoleFacts& facts);

// Step 13 of an observation: the WTS facts B joined with the sensor's class. First match wins:
//   default and B usable                                   -> B's Usable and Certain
//   secure, or secure-saver with a password-protected saver -> not usable, B's Certain
//   anything else                                          -> neither usable nor certain
machineservice::ConsoleFacts AdjustForDesktop(const machineservice::ConsoleFacts& b,
                                              machineservice::DesktopClass desktop, bool secure_saver);

// The seven hooks of one observation, in order. Every hook is required except progress.
struct consoleObservation {
  machineservice::StepCallback progress;
  // One WTS and token reading, bounded by ctx's deadline.
  std::function<Result<machineservice::ConsoleFacts>(const Context& ctx)> readTokens;
  // One sensor reading for a session, bounded by ctx's deadline (the sensor deadline).
  std::function<Result<machineservice::DesktopClass>(const Context& ctx, uint32_t session)> readDesktop;
  std::function<void()> retireSensor;
  std::function<bool(const machineservice::ConsoleFacts& facts)> secureScreenSaver;
  std::function<void()> auditDisagreement;
  std::function<bool()> unattendedIntent;

  // One observation, bounded by ctx's deadline (required); no result is given after it.
  consoleResult observe(const Context& ctx) const;
};

// One stream desktop reading: the class, the sensor process that reported it, and the error.
struct streamDesktopReading {
  machineservice::DesktopClass desktop = machineservice::DesktopClass::Unknown;
  machineservice::Instance sensor;
  std::optional<Error> err;
};

// The stream desktop sensor as a stream observation uses it: a session id gives the class of its
// input desktop and the sensor's instance.
using StreamDesktopObserver = std::function<streamDesktopReading(uint32_t session)>;
// The sensor the acceptance rule reads, bounded by ctx's deadline.
using streamDesktopSensor = std::function<streamDesktopReading(const Context& ctx, uint32_t session)>;

// Accepts a reading only for a real session, before the deadline, from a sensor process with a
// PID and a start time, of class default, secure or secure-saver. Anything else is the class
// unknown, the empty instance and the refusal.
streamDesktopReading streamDesktopObservation(const Context& ctx, uint32_t session, const streamDesktopSensor& sensor);

}  // namespace kiv::host::broker
