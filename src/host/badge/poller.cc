#include "host/badge/poller.h"

#include "host/badge/checks.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/operations.h"

namespace kiv::host::badge {

namespace {

bool Flag(const json::Value& record, std::string_view name) {
  const json::Value* v = record.Find(name);
  return v != nullptr && v->if_bool() != nullptr && *v->if_bool();
}

}  // namespace

PollOutcome OnStatusReply(PollMemory& memory, const machineservice::PublicDetail& body, const json::Value& update) {
  PollOutcome out;
  const json::Value* candidate = update.Find("CandidateID");
  if (Flag(update, "Verified") && Flag(update, "LiveSessions") && candidate != nullptr &&
      candidate->if_string() != nullptr && !candidate->if_string()->empty() &&
      *candidate->if_string() != memory.last_prompted) {
    memory.last_prompted = *candidate->if_string();
    out.prompt = memory.last_prompted;
  }
  if (body.NoticeTotal != memory.last_seen.NoticeTotal || body.Connections != memory.last_seen.Connections) {
    memory.last_seen = body;
    out.redraw = body;
  }
  return out;
}

std::optional<PollOutcome> PollStatus(const Context& ctx, const StatusConnect& connect,
                                      const machineservice::Frame& hello,
                                      const machineservice::ConsoleIdentity& own, PollMemory& memory) {
  // Each exchange on a connection of its own, closed after it.
  machineservice::SessionStatusReply status;
  {
    Result<std::unique_ptr<machineservice::Client>> client = connect(ctx);
    if (!client) return std::nullopt;
    status = (*client)->sessionStatus(machineservice::kOpConsoleUserStatus);
    (*client)->Close();
  }
  if (status.error || !CurrentStatus(status.reply, status.detail, hello, own)) return std::nullopt;
  // The update status request carries an empty body.
  machineservice::PublicExchange update;
  bool updated = false;
  if (Result<std::unique_ptr<machineservice::Client>> client = connect(ctx); client) {
    updated = (*client)->Public(machineservice::kOpUpdateStatus, 0, update).has_value();
    (*client)->Close();
  }
  return OnStatusReply(memory, status.detail, updated ? update.reply_body.UpdateStatus : json::Value());
}

std::optional<Error> StaleStopBroker(const machineservice::Frame& stop_hello,
                                     const machineservice::Frame& session_hello) {
  if (stop_hello.Epoch == session_hello.Epoch && stop_hello.Generation == session_hello.Generation) return std::nullopt;
  return machineservice::IPCError(stop_hello.Epoch == session_hello.Epoch ? "request-stale-generation"
                                                                          : "request-stale-epoch");
}

}  // namespace kiv::host::badge
