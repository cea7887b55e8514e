// What the status poller and the user stop decide from the broker's answers: when to redraw the
// badge, when to offer the update prompt (once per candidate), and whether a stop request may go
// to the broker that answered on the Stop pipe; and the poller's exchanges of one tick.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "host/machineservice/consoleobservation.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/pipe.h"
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

// One current console-user status reply's body and the update status of that tick: the prompt
// when a verified update waits for live sessions and its candidate was not the last offered; a
// redraw when the notice total or the connection count changed (other members are drawn with
// the next such change).
PollOutcome OnStatusReply(PollMemory& memory, const machineservice::PublicDetail& body, const json::Value& update);

// Opens the Status pipe for one exchange within ctx.
using StatusConnect = std::function<Result<std::unique_ptr<machineservice::Client>>(const Context& ctx)>;

// One tick of the poller, within ctx: the console-user status (operation 36) on a Status
// connection of its own; when that reply is current for hello and own, the update status
// (operation 46, whose body is the one that carries it) on another; then OnStatusReply. nullopt
// when the console-user status failed or was not current. An update status that cannot be had
// offers no prompt on this tick; the redraw still comes.
std::optional<PollOutcome> PollStatus(const Context& ctx, const StatusConnect& connect,
                                      const machineservice::Frame& hello,
                                      const machineservice::ConsoleIdentity& own, PollMemory& memory);

// The Stop pipe's hello against the Session hello: none when epoch and generation agree, else an
// IPC failure "request-stale-generation" (same epoch) or "request-stale-epoch".
std::optional<Error> StaleStopBroker(const machineservice::Frame& stop_hello,
                                     const machineservice::Frame& session_hello);

}  // namespace kiv::host::badge
