// The event log: the stand-in for the machine's application event log.
//
// Each event source has one append-only file under the event log folder, "<source>.events", with
// one JSON object per line: {"time_unix_ns":N,"source":"...","id":N,"type":"error","text":"..."}.
// Only the host's registered sources may write; ReportEvent for any other source fails the way
// registering an unknown source would, and writes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "platform/roots/roots.h"

namespace kiv::platform {

enum class EventType : uint16_t {
  Error = 1,
  Warning = 2,
  Information = 4,
};
std::string_view EventTypeName(EventType type);  // "error", "warning", "information"

// The registered sources: KIVHostBroker, RUZOzar, KIVHostStreamWorker, KIVHostStreamAgent,
// KIVHostPreview and KIVHostSession.
bool IsEventSource(std::string_view source);

// "event source not registered": an unknown source, or an event log folder that is missing.
const Error& ErrEventSource();

class EventLog {
 public:
  // folder: the event log folder (the platform's event log root); it must exist.
  explicit EventLog(std::string folder, Clock& clock = SystemClock());
  // The event log store of the platform roots.
  static EventLog ForRoots(const Roots& roots, Clock& clock = SystemClock()) {
    return EventLog(roots.EventLogStore(), clock);
  }

  const std::string& folder() const { return folder_; }
  // The file that holds the events of a source.
  std::string PathOf(std::string_view source) const;

  // Appends one event as a single write. The file is created with mode 0640 when missing and
  // is never followed through a symbolic link.
  Status ReportEvent(std::string_view source, uint32_t id, EventType type, std::string_view text) const;

 private:
  std::string folder_;
  Clock* clock_;
};

// One event line's JSON text (what ReportEvent appends, without the newline).
std::string EventLine(int64_t time_unix_ns, std::string_view source, uint32_t id, EventType type,
                      std::string_view text);

}  // namespace kiv::platform
