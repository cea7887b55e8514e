#include "host/broker/console/observation.h"

#include "host/authority/offcause.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using machineservice::ConsoleFacts;
using machineservice::DesktopClass;
using machineservice::ErrAuthorityRefused;

bool IdentifiedConsole(const ConsoleFacts& facts) { return facts.Certain && facts.Identity.Valid(); }

ConsoleFacts AdjustForDesktop(const ConsoleFacts& b, DesktopClass desktop, bool secure_saver) {
  ConsoleFacts r = b;
  r.Desktop = desktop;
  if (desktop == DesktopClass::Default && b.Usable) return r;
  if (desktop == DesktopClass::Secure || (desktop == DesktopClass::SecureSaver && secure_saver)) {
    r.Usable = false;
    return r;
  }
  r.Usable = false;
  r.Certain = false;
  return r;
}

namespace {

bool SameReading(const ConsoleFacts& a, const ConsoleFacts& b) {
  return a.Identity == b.Identity && a.Usable == b.Usable && a.Certain == b.Certain;
}

}  // namespace

consoleResult consoleObservation::observe(const Context& ctx) const {
  const consoleResult timeout{{}, ClassificationTimeout()};
  const std::optional<MonoTime> limit = ctx.Deadline();
  if (!limit) return timeout;
  const MonoTime deadline = *limit;
  Clock& clock = ctx.clock();
  auto passed = [&] { return clock.Monotonic() >= deadline; };
  auto step = [&](std::string_view s) {
    if (progress) progress(s);
  };
  bool retry = false;
  bool audited = false;
  while (!passed()) {
    step("wts-before");
    Result<ConsoleFacts> a = readTokens(ctx);
    if (passed()) return timeout;
    if (!a) return consoleResult{{}, a.error()};
    // No console session, a remote protocol, a disconnected session, no user: certain and not
    // usable from the WTS side alone, and no sensor is needed.
    if (!IdentifiedConsole(*a)) {
      retireSensor();
      return consoleResult{*a, std::nullopt};
    }
    const MonoTime now = clock.Monotonic();
    const MonoTime sensor_deadline = retry ? deadline : now + (deadline - now) / 2;
    step("sensor-first");
    if (retry) step("sensor-retry");
    Result<DesktopClass> desktop = [&] {
      auto [sensor_ctx, cancel] = WithDeadline(ctx, sensor_deadline);
      return readDesktop(sensor_ctx, a->Identity.Session);
    }();
    if (!desktop) {
      step("sensor-retire");
      retireSensor();
    }
    if (passed()) return timeout;
    step("wts-after");
    Result<ConsoleFacts> b = readTokens(ctx);
    if (passed()) return timeout;
    if (!b) return consoleResult{{}, b.error()};
    // The console changed while the sensor read: a later pair decides.
    if (!SameReading(*a, *b)) continue;
    if (!desktop) {
      if (retry) return consoleResult{{}, desktop.error()};
      retry = true;
      continue;
    }
    step("desktop-reconcile");
    const DesktopClass cls = *desktop;
    const bool secure_saver = cls == DesktopClass::SecureSaver && secureScreenSaver(*b);
    const ConsoleFacts r = AdjustForDesktop(*b, cls, secure_saver);
    if (passed()) return timeout;
    if (r.Certain) return consoleResult{r, std::nullopt};
    if (cls == DesktopClass::Default && !b->Usable) {
      // WTS reports a locked session while the sensor sees the ordinary desktop.
      if (unattendedIntent()) {
        ConsoleFacts locked = *b;
        locked.Desktop = DesktopClass::Default;
        locked.Usable = false;
        return consoleResult{locked, std::nullopt};
      }
      if (!audited) auditDisagreement();
      audited = true;
      continue;
    }
    return consoleResult{
        r, authority::ConsoleObservationRefused(
               cls == DesktopClass::AccessDenied ? "desktop-access-denied" : "unknown-desktop", ErrAuthorityRefused())};
  }
  return timeout;
}

streamDesktopReading streamDesktopObservation(const Context& ctx, uint32_t session, const streamDesktopSensor& sensor) {
  const streamDesktopReading refused{DesktopClass::Unknown, {}, ErrAuthorityRefused()};
  const std::optional<MonoTime> deadline = ctx.Deadline();
  auto passed = [&] { return !deadline || ctx.clock().Monotonic() >= *deadline; };
  if (session == 0 || session == 0xFFFFFFFFu || !sensor || passed()) return refused;
  streamDesktopReading r = sensor(ctx, session);
  if (r.err || passed() || r.sensor.PID == 0 || r.sensor.Start == 0) return refused;
  if (r.desktop != DesktopClass::Default && r.desktop != DesktopClass::Secure &&
      r.desktop != DesktopClass::SecureSaver) {
    return refused;
  }
  return streamDesktopReading{r.desktop, r.sensor, std::nullopt};
}

}  // namespace kiv::host::broker
