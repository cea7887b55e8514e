#include "host/broker/core/verbs.h"

#include <string>

#include "host/custody/deps.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

namespace {

using machineservice::ErrAuthorityRefused;

bool IsMaintenanceVerb(std::string_view verb) {
  return verb == "uninstall-state" || verb == "repair-installation" || verb == "stop-owned-services" ||
         verb == "install-stream-state";
}

struct StreamRequest {
  std::string_view pipe;
  machineservice::Operation op;
  machineservice::Mode mode;
  uint64_t value;
  uint32_t flags;
};

std::optional<StreamRequest> RequestFor(std::string_view action) {
  constexpr std::string_view kStatus = "\\\\.\\pipe\\KIVHost.Service.Status.v1";
  constexpr std::string_view kControl = "\\\\.\\pipe\\KIVHost.Service.Control.v1";
  if (action == "status") return StreamRequest{kStatus, 2, 0, 0, 0};
  if (action == "enable") return StreamRequest{kControl, 3, 2, 1, 3};
  if (action == "start") return StreamRequest{kControl, 3, 2, 1, 4};
  if (action == "disable") return StreamRequest{kControl, 3, 2, 1, 5};
  return std::nullopt;
}

void AppendBytes(std::string& out, std::span<const uint8_t> bytes) {
  out += "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(bytes[i]);
  }
  out += "]";
}

const Error& ErrRetryDeadline() {
  static const Error e = Error::New("unattended Stream retry deadline passed");
  return e;
}

}  // namespace

int RunCommandLine(const std::vector<std::string>& args, const VerbHandlers& h, std::ostream& err) {
  if (args.size() == 1 && args[0] == "cleanup-removed-stream-state") {
    Status s = h.CleanupRemovedStreamState();
    if (s) return 0;
    err << "Removed Stream cleanup: " << s.error().Text() << "\n";
    return 2;
  }
  if (args.size() == 2 && args[0] == "unattended-stream") return h.UnattendedStream(args[1]);
  if (args.size() == 4 && args[0] == "desktop-observer") {
    h.RunDesktopObserver(args[1], args[2], args[3]);
    return 2;
  }
  if (args.size() == 1 && IsMaintenanceVerb(args[0])) {
    Result<bool> handled = h.RunMaintenanceInSessionZero(args[0]);
    if (!handled) {
      h.ReportHandOverFailure(handled.error());
      return 2;
    }
    if (*handled) return 0;
    return h.RunMaintenanceVerb(args[0]) ? 0 : 2;
  }
  if (args.empty()) return h.RunService();
  return 2;
}

std::string FrameJSON(const machineservice::Frame& f) {
  std::string out = "{\"Operation\":" + std::to_string(f.Operation) + ",\"Mode\":" + std::to_string(f.Mode);
  out += ",\"Epoch\":";
  AppendBytes(out, f.Epoch);
  out += ",\"Challenge\":";
  AppendBytes(out, f.Challenge);
  out += ",\"RequestID\":";
  AppendBytes(out, f.RequestID);
  out += ",\"Revision\":" + std::to_string(f.Revision) + ",\"Generation\":" + std::to_string(f.Generation) +
         ",\"Sequence\":" + std::to_string(f.Sequence) + ",\"Value\":" + std::to_string(f.Value) +
         ",\"Window\":" + std::to_string(f.Window) + ",\"Flags\":" + std::to_string(f.Flags) + "}";
  return out;
}

Status unattendedStreamCommand(std::string_view action, const UnattendedStreamDeps& deps, std::ostream& out) {
  if (action == "enable") out << kUnattendedStreamConsent << "\n" << std::flush;
  std::optional<StreamRequest> request = RequestFor(action);
  if (!request) return Fail(ErrAuthorityRefused());
  Clock& clock = deps.clock ? *deps.clock : SystemClock();
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), kUnattendedStreamDeadline);
  Result<PackagePtr> package = deps.open_package();
  if (!package) return Fail(Error::Wrap("installed-package: ", package.error()));
  struct Closer {
    custody::Package& p;
    ~Closer() { p.Close(); }
  } closer{**package};
  if ((*package)->installed().Scope != authority::kScopeUnattendedStream) return Fail(ErrAuthorityRefused());
  bool retries = action == "enable" || action == "start";
  while (true) {
    Result<std::unique_ptr<BrokerPipeConnection>> connection = deps.connect(ctx, request->pipe, **package);
    if (!connection) {
      if (ctx.Done()) return Fail(ErrRetryDeadline().Because(*ctx.Err()));
      return Fail(Error::Wrap("broker-connect: ", connection.error()));
    }
    Result<machineservice::Frame> reply =
        (*connection)->Do(request->op, request->mode, 0, request->value, 0, request->flags);
    connection->reset();
    if (!reply) return Fail(reply.error());
    if (retries && (reply->Flags & kReplyRetry) != 0) {
      // The wait ends at the deadline at the latest; a deadline reached with it ends the command.
      if (!ctx.Sleep(kUnattendedStreamRetry) || ctx.Done()) return Fail(ErrRetryDeadline().Because(*ctx.Err()));
      continue;
    }
    out << FrameJSON(*reply) << "\n" << std::flush;
    return Ok();
  }
}

int runUnattendedStreamCommand(std::string_view action, const UnattendedStreamDeps& deps, std::ostream& out,
                               std::ostream& err) {
  Status s = unattendedStreamCommand(action, deps, out);
  if (s) return 0;
  err << "Unattended Stream action refused: " << s.error().Text() << "\n";
  return 2;
}

}  // namespace kiv::host::broker
