#include "host/badge/poller.h"

#include "host/machineservice/ipcfailure.h"

namespace kiv::host::badge {

namespace {

bool Flag(const json::Value& record, std::string_view name) {
  const json::Value* v = record.Find(name);
  return v != nullptr && v->if_bool() != nullptr && *v->if_bool();
}

}  // namespace

PollOutcome OnStatusReply(PollMemory& memory, const machineservice::PublicDetail& body) {
  PollOutcome out;
  const json::Value& update = body.UpdateStatus;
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

std::optional<Error> StaleStopBroker(const machineservice::Frame& stop_hello,
                                     const machineservice::Frame& session_hello) {
  if (stop_hello.Epoch == session_hello.Epoch && stop_hello.Generation == session_hello.Generation) return std::nullopt;
  return machineservice::IPCError(stop_hello.Epoch == session_hello.Epoch ? "request-stale-generation"
                                                                          : "request-stale-epoch");
}

}  // namespace kiv::host::badge
