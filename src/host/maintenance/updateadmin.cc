#include "host/maintenance/updateadmin.h"

#include <charconv>
#include <optional>

#include "base/json/record.h"
#include "host/machineservice/publicdetail.h"
#include "host/machineservice/refusal.h"
#include "host/maintenance/closing.h"

namespace kiv::host::maintenance {

namespace {

using machineservice::ErrAuthorityRefused;

Status Refused() { return Fail(ErrAuthorityRefused()); }

// A signed decimal integer, the whole text.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (*begin == '+') {
    ++begin;
    if (begin == end || *begin < '0' || *begin > '9') return std::nullopt;
  }
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

Status ClientUpdatePipe::Send(machineservice::Operation op, const authority::UpdateRequest& request) {
  if (!client_) return Refused();
  machineservice::PublicExchange exchange;
  exchange.request.Updates = json::ToValue(request);
  return client_->Public(op, machineservice::kModeNone, exchange);
}

authority::UpdateSettings SettingsFromFlags(const authority::UpdateSettings& stored, int flags) {
  authority::UpdateSettings next = stored;
  next.Revision = stored.Revision + 1;
  next.AutoCheck = (flags & 1) != 0;
  next.AutoDownload = (flags & 2) != 0;
  if ((flags & 4) != 0) {
    next.Install = "automatic-beta";
    next.Channel = "beta";
    next.BetaConsentVersion = 1;
    next.Principal = "admin";
  } else {
    next.Install = "ask";
    next.BetaConsentVersion = 0;
    next.Principal.clear();
  }
  return next;
}

Status RunUpdateAdministrator(UpdateAdminHost& host, Clock& clock, std::string_view verb, std::string_view first,
                              std::string_view second) {
  if (!host.SafeDLLSearch() || !host.RequireMaintenanceToken()) return Refused();
  Result<PackageRef> opened = host.OpenMaintenancePackage();
  if (!opened) return Fail(opened.error());
  PackageRef package = std::move(*opened);
  Closing<OpenedPackage> closing{package.get()};

  Result<std::string> self = host.SelfImage();
  if (!self || *self != package->Directory() + "/" + std::string(kMaintenanceImage)) return Refused();

  std::pair<Context, Canceler> timed = WithTimeout(Context::Background(clock), kUpdateAdminBudget);
  const Context& ctx = timed.first;

  authority::UpdateRequest request;
  machineservice::Operation op = machineservice::kOpUpdateInstall;
  if (verb == "update-install") {
    if (second == "idle") {
      request.Action = "install";
    } else if (second == "interrupt") {
      request.Action = "install-now";
    } else {
      return Refused();
    }
    request.CandidateID = std::string(first);
  } else if (verb == "update-settings") {
    op = machineservice::kOpUpdateSettings;
    std::optional<int64_t> flags = ParseDecimal(first);
    if (!flags || *flags < 0 || *flags > 7 || !second.empty()) return Refused();
    Result<authority::UpdateSettings> stored = host.StoredSettings(*package);
    if (!stored) return Fail(stored.error());
    request.Action = "settings";
    request.Settings = SettingsFromFlags(*stored, static_cast<int>(*flags));
  } else {
    return Refused();
  }
  if (!request.Valid()) return Refused();

  Result<std::unique_ptr<UpdateAdminPipe>> connected = host.ConnectAdmin(ctx, *package);
  if (!connected) return Fail(connected.error());
  std::unique_ptr<UpdateAdminPipe> pipe = std::move(*connected);
  Closing<UpdateAdminPipe> closing_pipe{pipe.get()};
  return pipe->Send(op, request);
}

void BindUpdateAdministrator(Verbs& verbs, UpdateAdminHost& host, Clock& clock) {
  verbs.update_administrator = [&host, &clock](std::string_view verb, std::string_view first,
                                               std::string_view second) {
    return RunUpdateAdministrator(host, clock, verb, first, second);
  };
}

}  // namespace kiv::host::maintenance
