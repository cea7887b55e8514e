#include "host/linkpair/accessconsole.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <thread>

#include "base/json/record.h"
#include "base/timefmt/timefmt.h"
#include "host/authority/deps.h"
#include "host/machineservice/strictjson.h"
#include "host/linkruntime/deviceconnection.h"
#include "host/linkruntime/pairsource.h"
#include "p2p/linkcompose/compose.h"
#include "p2p/quote.h"
#include "host/linkpair/console.h"
#include "host/linkpreview/preview.h"
#include "p2p/registry/hostjson.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/hostaccessdevices.h"
#include "p2p/ruri/refusal.h"
#include "p2p/version.h"

namespace kiv::host::linkpair {

const Error& ErrAccessDevicesBaseline() {
  static const Error e = Error::New("access-devices requires an authenticated serving baseline");
  return e;
}

const Error& ErrAccessCodeExpired() {
  static const Error e = Error::New("access-device code expired unclaimed");
  return e;
}

namespace {

Result<std::string> HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return Fail(Error::New(std::strerror(errno)));
  return std::string(name);
}

// The console that owns the run's access devices: its input, where it writes, and the command
// loop started once serving runs (stopped and joined when the last hook goes).
struct ConsoleOwner {
  std::shared_ptr<consoleInput> console;
  FILE* out = stdout;
  FILE* err = stderr;
  std::thread loop;

  ~ConsoleOwner() {
    console->Close();
    if (loop.joinable()) loop.join();
  }

  // One enrolment on the manager, restartable by the operator. A code that expired with no
  // device claiming it fails with ErrAccessCodeExpired, naming its expiry and `again` (how the
  // operator gets a fresh code).
  Status Enroll(const Context& ctx, p2p::ruri::AccessDeviceManager& manager, std::string_view again) {
    std::optional<Time> shown;  // the expiry of the code on the console
    p2p::ruri::DisplayFn display = [this, &shown](const p2p::pairing::DisplayCode& code, Time expiry) -> Status {
      shown = expiry;
      std::fprintf(out, "Add access device: %s (expires %s; remote admission paused)\n", code.Typed.c_str(),
                   timefmt::FormatSeconds(expiry).c_str());
      return flushConsolePrompt(out);
    };
    p2p::ruri::ApprovalFn approval = [this](const Context& c, const p2p::pairing::AccessDeviceRequest& request) {
      return console->confirm(c, out, request);
    };
    Status done =
        console->enroll(ctx, [&](const Context& c) { return manager.AddAccessDevice(c, display, approval); });
    // The ceremony's own bound: the invitation's expiry (or the ceremony's end) passed with no
    // device claiming the code, while the run itself goes on.
    if (!done && shown && !ctx.Done() && Is(done.error(), DeadlineExceeded())) {
      return Fail(Error::Wrap("", ErrAccessCodeExpired(),
                              " (at " + timefmt::FormatSeconds(*shown) + "); " + std::string(again)));
    }
    return done;
  }

  // The console's commands, on "help".
  void Help() {
    std::fwrite(kConsoleHelp.data(), 1, kConsoleHelp.size(), out);
    std::fflush(out);
  }

  // A line that is none of the console's commands: named as such, with the list of them.
  void Unknown(const std::string& line) {
    std::fprintf(out, "Unknown command %s.\n", p2p::QuoteText(line).c_str());
    Help();
  }

  // A line typed while a code waits for its device: an unknown one is answered at once, as the
  // command loop answers it; "reconcile-access-devices" waits for the loop (queued).
  bool WhileEnrolling(const std::string& line) {
    if (line == "reconcile-access-devices") return false;
    if (!line.empty()) Unknown(line);
    return true;
  }

  void Loop(const Context& ctx, p2p::ruri::AccessDeviceManager* manager) {
    for (;;) {
      std::fprintf(out,
                   "Host device actions: add-access-device (fresh code; cancels the previous pending code), "
                   "reconcile-access-devices\n");
      std::fflush(out);
      Result<std::string> line = console->readAfter(ctx, Time());
      if (!line) return;
      Status done = Ok();
      if (*line == "add-access-device") {
        done = Enroll(ctx, *manager, "type add-access-device for a fresh code");
      } else if (*line == "reconcile-access-devices") {
        done = manager->ReconcileAccessDevices(ctx);
      } else {
        if (!line->empty()) Unknown(*line);
        continue;
      }
      if (done) {
        std::fprintf(out, "Host device action committed\n");
      } else {
        std::fprintf(err, "%s\n", done.error().Text().c_str());
      }
    }
  }
};

// The host manager's command reader: started once serving runs, ended (and joined) when the
// last hook goes.
struct PreviewCommandReader {
  std::unique_ptr<linkruntime::CommandLines> lines;
  std::uint64_t generation = 0;
  std::function<Status(host::preview::Record&)> publish;
  std::thread loop;

  ~PreviewCommandReader() {
    lines->Close();
    if (loop.joinable()) loop.join();
  }

  void Loop(const Context& ctx, p2p::ruri::AccessDeviceManager* manager) {
    for (;;) {
      Result<std::string> line = lines->Next();
      if (!line) return;
      host::authority::DeviceCommand command;
      // Canonical JSON only: the strict record, written again, gives the line byte for byte.
      if (!p2p::registry::ScanHostAccessJSON(*line, p2p::registry::kDeviceCommandLimit) ||
          !host::machineservice::StrictJSON(AsBytes(*line), command, p2p::registry::kDeviceCommandLimit) ||
          json::EncodeRecord(command, json::WriteOptions{}) != *line ||
          !host::authority::ValidateDeviceCommand(command) || command.Generation != generation) {
        return;
      }
      host::authority::DeviceResult result;
      linkruntime::runPreviewDeviceAction(ctx, *manager, command, result);
      host::preview::Record record;
      record.Type = "access-devices";
      record.Devices.Set(std::move(result));
      if (!publish(record)) return;
    }
  }
};

}  // namespace

Status configureAccessDevicePreview(p2p::ruri::HostConfig& c) {
  PreviewDeviceCommands commands;
  commands.command_pipe = linkpreview::CommandPipe();
  if (std::shared_ptr<linkpreview::previewPublisher> publisher = linkpreview::CurrentPublisher()) {
    commands.generation = publisher->Generation();
  }
  commands.publish = [](host::preview::Record& r) { return linkpreview::publishPreview(r); };
  return ConfigureAccessDevicePreviewOn(c, SystemClock(), std::move(commands));
}

Status ConfigureAccessDevicePreviewOn(p2p::ruri::HostConfig& c, Clock& clock, PreviewDeviceCommands commands) {
  if (commands.command_pipe < 0) return p2p::ruri::ConfigureHostAccessDevices(c, {}, clock);
  // The store is migrated with no mutation fence, and the manager has no set-up step.
  p2p::ruri::AccessMutationFence fence = std::move(c.AccessDeviceMutationFence);
  c.AccessDeviceMutationFence = nullptr;
  Status made = p2p::ruri::ConfigureHostAccessDevices(c, {}, clock);
  c.AccessDeviceMutationFence = std::move(fence);
  if (!made) return made;
  c.AccessDeviceSetup = nullptr;
  auto reader = std::make_shared<PreviewCommandReader>();
  reader->lines = std::make_unique<linkruntime::CommandLines>(commands.command_pipe, p2p::registry::kDeviceCommandLimit);
  reader->generation = commands.generation;
  reader->publish = std::move(commands.publish);
  c.AccessDeviceReady = [reader](const Context& run, p2p::ruri::ServingAccessDevices& devices) {
    p2p::ruri::AccessDeviceManager* manager = devices.manager();
    if (!manager || reader->loop.joinable()) return;
    reader->loop = std::thread([reader = reader.get(), run, manager] { reader->Loop(run, manager); });
  };
  return Ok();
}

Status configureAccessDeviceConsoleOwned(const Context& ctx, p2p::ruri::HostConfig& c, int source, FILE* out, FILE* err) {
  p2p::pairing::HostInfo info = p2p::linkcompose::runtimeHostMetadata("windows", HostName);
  info.ConnectorVersion = "kiv-link-" + std::string(p2p::Version());
  info.Targets = c.targetSnapshot().EffectiveTargets();
  info.HostID.clear();
  info.OS.clear();
  if (Status s = p2p::ruri::ConfigureHostAccessDevices(c, info, ctx.clock()); !s) return s;
  auto owner = std::make_shared<ConsoleOwner>();
  owner->console = consoleInput::newConsoleInput(ctx, source);
  owner->out = out;
  owner->err = err;
  owner->console->SetHelp([owner = owner.get()] { owner->Help(); });
  owner->console->SetWhileEnrolling([owner = owner.get()](const std::string& line) { return owner->WhileEnrolling(line); });
  const p2p::ruri::PairedStore paired = c.Paired;
  c.AccessDeviceSetup = [owner, paired](const Context& run, p2p::ruri::ServingAccessDevices& devices) -> Status {
    p2p::ruri::AccessDeviceManager* manager = devices.manager();
    if (!manager) return Fail(p2p::ruri::ErrStorageDisabled());
    if (paired.HasBinding() || !paired.entries.empty()) {
      if (!paired.PendingHostAccess().empty()) {
        if (Status s = manager->ReconcileAccessDevices(run); !s) {
          std::fprintf(owner->err, "Host enrollment synchronization pending: %s\n", s.error().Text().c_str());
        }
      }
      return Ok();
    }
    return owner->Enroll(run, *manager, "start the run again for a fresh code");
  };
  c.AccessDeviceReady = [owner](const Context& run, p2p::ruri::ServingAccessDevices& devices) {
    p2p::ruri::AccessDeviceManager* manager = devices.manager();
    if (!manager || owner->loop.joinable()) return;
    owner->loop = std::thread([owner = owner.get(), run, manager] { owner->Loop(run, manager); });
  };
  return Ok();
}

Status configureAccessDeviceConsole(const Context& ctx, p2p::ruri::HostConfig& c, bool wanted, bool console_owned) {
  if (!wanted || c.LegacyDevMode) {
    c.DisableAccessDevices = true;
    return Ok();
  }
  if (!c.HostPriv || c.HostPriv->size() != 64) return Fail(p2p::ruri::ErrAdmissionRefused());
  if (c.ServingBaseline != p2p::ruri::ServingBaseline::kLegacyM1C && c.ServingBaseline != p2p::ruri::ServingBaseline::kV3) {
    return Fail(ErrAccessDevicesBaseline());
  }
  if (!linkpreview::CurrentPublisher()) {
    if (console_owned) return configureAccessDeviceConsoleOwned(ctx, c);
    return p2p::ruri::ConfigureHostAccessDevices(c, {}, ctx.clock());
  }
  if (c.ServingBaseline == p2p::ruri::ServingBaseline::kV3) return Fail(p2p::ruri::ErrAdmissionRefused());
  return configureAccessDevicePreview(c);
}

}  // namespace kiv::host::linkpair
