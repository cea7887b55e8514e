#include "host/machinemanager/devices.h"

#include <array>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "host/authority/authority.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/strictjson.h"

namespace kiv::host::machinemanager {
namespace ms = host::machineservice;
using authority::DeviceCommand;
using authority::DeviceResult;

const json::Table<DeviceRequest>& DeviceRequest::JsonTable() {
  static const json::Table<DeviceRequest> t{{json::Required("v", &DeviceRequest::V),
                                             json::Required("command", &DeviceRequest::Command)},
                                            json::UnknownMembers::kRefuse,
                                            json::NameMatch::kExact};
  return t;
}

const json::Table<DeviceResponse>& DeviceResponse::JsonTable() {
  static const json::Table<DeviceResponse> t{{json::Required("v", &DeviceResponse::V),
                                              json::Required("generation", &DeviceResponse::Generation),
                                              json::Required("result", &DeviceResponse::Result)},
                                             json::UnknownMembers::kRefuse,
                                             json::NameMatch::kExact};
  return t;
}

Status DeviceRequest::Validate() const {
  if (V != kDeviceWireVersion) return Fail(ms::ErrAuthorityRefused());
  return authority::ValidateDeviceCommand(Command);
}

Status DeviceResponse::Validate() const {
  if (V != kDeviceWireVersion || Generation == 0) return Fail(ms::ErrAuthorityRefused());
  return authority::ValidateDeviceResult(Result);
}

std::function<Status()>& AllowPairSourceQueriesHook() {
  static std::function<Status()> hook;
  return hook;
}

namespace {

std::string FreshRequestID() {
  std::array<std::byte, 16> bytes;
  crypto::RandomFill(bytes);
  return encoding::HexEncode(ByteView(bytes.data(), bytes.size()));
}

template <class T>
std::optional<T> Member(const json::Value& v, const json::Table<T>& table) {
  if (v.is_null()) return std::nullopt;
  T out{};
  if (!json::DecodeWithTable(table, v, out, json::Path{})) return std::nullopt;
  return out;
}

Status ResultMatches(const DeviceResult& result, const DeviceCommand& command) {
  if (!authority::ValidateDeviceResult(result) || result.RequestId != command.RequestId) {
    return Fail(ms::ErrAuthorityRefused());
  }
  return Ok();
}

Result<DeviceResult> BrokerRoad(ms::Client& control, const DeviceCommand& command) {
  ms::PublicExchange begin;
  begin.request.DeviceCommand = json::EncodeWithTable(DeviceCommand::JsonTable(), command);
  if (!control.Public(ms::kOpBeginDeviceRevoke, 0, begin)) return Fail(ms::ErrAuthorityRefused());
  std::optional<authority::DeviceRevokeTicket> ticket =
      Member(begin.reply_body.DeviceRevoke, authority::DeviceRevokeTicket::JsonTable());
  if (!ticket || !(ticket->Command == command) || (ticket->Phase != "authorized" && ticket->Phase != "completed")) {
    return Fail(ms::ErrAuthorityRefused());
  }
  ms::PublicDetail last = begin.reply_body;
  if (command.Action == "remove") {
    // Whatever happens from here, the broker hears the removal's end on this connection.
    struct EndRemoval {
      ms::Client& control;
      json::Value ticket;
      ~EndRemoval() {
        ms::PublicExchange end;
        end.request.DeviceRevoke = ticket;
        (void)control.Public(ms::kOpCancelDeviceRevoke, 0, end);
      }
    } end{control, begin.reply_body.DeviceRevoke};
    ms::PublicExchange commit;
    commit.request.DeviceRevoke = begin.reply_body.DeviceRevoke;
    if (!control.Public(ms::kOpCommitDeviceRevoke, 0, commit)) return Fail(ms::ErrAuthorityRefused());
    last = commit.reply_body;
    std::optional<DeviceResult> result = Member(last.DeviceResult, DeviceResult::JsonTable());
    if (!result || !ResultMatches(*result, command)) return Fail(ms::ErrAuthorityRefused());
    return *result;
  }
  std::optional<DeviceResult> result = Member(last.DeviceResult, DeviceResult::JsonTable());
  if (!result || !ResultMatches(*result, command)) return Fail(ms::ErrAuthorityRefused());
  return *result;
}

Result<DeviceResult> LinkRoad(const MachineSystem& sys, const Context& ctx, const MachinePackage& package,
                              std::unique_ptr<ms::Client> first, const DeviceCommand& command) {
  Clock& clock = ctx.clock();
  ms::PublicExchange issue;
  const bool issued = static_cast<bool>(first->Public(ms::kOpBeginDeviceManagement, 0, issue));
  first->Close();
  if (!issued) return Fail(ms::ErrAuthorityRefused());
  std::optional<authority::MigrationTicket> ticket =
      Member(issue.reply_body.Ticket, authority::MigrationTicket::JsonTable());
  const Time now = clock.Now();
  if (!ticket || ticket->Version != 2 || ticket->Action != 2 || ticket->Generation != issue.reply.Generation ||
      ticket->Epoch != issue.reply.Epoch || ticket->PolicyRevision != issue.reply.Revision || ticket->Deadline <= now ||
      ticket->Deadline - now > kTicketLimit) {
    return Fail(ms::ErrAuthorityRefused());
  }
  ms::PublicDetail latest = issue.reply_body;
  const MonoTime publish_deadline = clock.Monotonic() + kImportPublishLimit;
  while (latest.ImportPipe.empty() && clock.Monotonic() < publish_deadline) {
    if (Status waited = ctx.Sleep(kImportPoll); !waited) return Fail(waited.error());
    auto poll_client = machineClientContext(sys, ctx, package, kControlPipe);
    if (!poll_client) return Fail(poll_client.error());
    ms::PublicExchange poll;
    Status polled = (*poll_client)->Public(ms::kOpManagementTicketStatus, 0, poll);
    (*poll_client)->Close();
    if (!polled) return Fail(polled.error());
    latest = poll.reply_body;
  }
  std::optional<authority::MigrationTicket> current = Member(latest.Ticket, authority::MigrationTicket::JsonTable());
  if (!current || !authority::SameTicket(*current, *ticket) || latest.ImportPipe.empty() ||
      ticket->Deadline <= clock.Now()) {
    return Fail(ms::ErrAuthorityRefused());
  }
  auto bounded_cancel = WithDeadline(ctx, clock.Monotonic() + (ticket->Deadline - clock.Now()));
  const Context& bounded = bounded_cancel.first;
  if (!sys.server_auth) return Fail(ms::ErrAuthorityRefused());
  auto import = ms::Client::NewClientContext(bounded, sys.pipes, latest.ImportPipe,
                                             sys.server_auth(package, kRuntimeService));
  if (!import) return Fail(import.error());
  const ms::Frame hello = (*import)->hello();
  if (hello.Epoch != ticket->Epoch || hello.Generation != ticket->Generation ||
      hello.Revision != ticket->PolicyRevision) {
    (*import)->Close();
    return Fail(ms::ErrAuthorityRefused());
  }
  DeviceRequest request{kDeviceWireVersion, command};
  const std::string body = json::EncodeRecord(request, json::WriteOptions{});
  Result<Bytes> reply = (*import)->Private(ms::kOpDeviceRequest, AsBytes(body));
  (*import)->Close();
  if (!reply) return Fail(reply.error());
  DeviceResponse response;
  if (!ms::StrictJSON(*reply, response, kDeviceResponseLimit) || response.V != kDeviceWireVersion ||
      response.Generation == 0 || response.Generation != command.Generation ||
      !ResultMatches(response.Result, command)) {
    return Fail(ms::ErrAuthorityRefused());
  }
  return response.Result;
}

}  // namespace

Result<DeviceResult> MachineDevices(const MachineSystem& sys, const Context& ctx, DeviceCommand command) {
  if (!sys.normal_token || !sys.normal_token() || ctx.Done()) return Fail(ms::ErrAuthorityRefused());
  command.RequestId = FreshRequestID();
  if (!authority::ValidateDeviceCommand(command)) return Fail(ms::ErrAuthorityRefused());
  const std::function<Status()>& allow = AllowPairSourceQueriesHook();
  if (!allow) return Fail(ms::ErrAuthorityRefused());
  if (Status allowed = allow(); !allowed) return Fail(allowed.error());
  if (!sys.open_package) return Fail(ms::ErrAuthorityRefused());
  auto package = sys.open_package();
  if (!package) return Fail(package.error());
  auto control = machineClientContext(sys, ctx, **package, kControlPipe);
  if (!control) return Fail(control.error());
  const ms::Frame hello = (*control)->hello();
  if (hello.Mode == ms::kModeStream && (hello.Flags & ms::kFlagServing) &&
      (command.Action == "list" || command.Action == "remove")) {
    Result<DeviceResult> result = BrokerRoad(**control, command);
    (*control)->Close();
    return result;
  }
  return LinkRoad(sys, ctx, **package, std::move(*control), command);
}

}  // namespace kiv::host::machinemanager
