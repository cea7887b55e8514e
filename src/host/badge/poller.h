// What the status poller and the user stop decide from the broker's answers: when to redraw the
// badge, when to offer the update prompt (once per candidate), and whether a stop request may go
// to the broker that answered on the Stop pipe.
#pragma once

#include <optional>
#include <string>

#include "base/error/error.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/publicdetail.h"

namespace kiv::host::badge {

// The poller's own memory: the detail the badge was last drawn from and the candidate last
// offered.
struct PollMemory {
  machineservice::PublicDetail last_seen;
  std::string last_prompted;
};

struct PollOutcome {
  std::optional<std::string> prompt;               // the candidate to offer the update prompt for
  std::optional<machineservice::PublicDetail> redraw;  // the body to draw the badge from
};

// One current status reply's body: the prompt when a verified update waits for live sessions and
// its candidate was not the last offered; a redraw when the notice total or the connection count
// changed (other members are drawn with the next such change).
PollOutcome OnStatusReply(PollMemory& memory, const machineservice::PublicDetail& body);

// The Stop pipe's hello against the Session hello: none when epoch and generation agree, else an
// IPC failure "request-stale-generation" (same epoch) or "request-stale-epoch".
std::optional<Error> StaleStopBroker(const machineservice::Frame& stop_hello,
                                     const machineservice::Frame& session_hello);

}  // namespace kiv::host::badge
