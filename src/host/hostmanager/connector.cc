#include "host/hostmanager/connector.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/sync/select.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::hostmanager {
namespace {

Status Invalid() { return Fail(NewCheckError("event-invalid")); }

PreviewEvent EventOf(const preview::Record& r) { return PreviewEvent{nullptr, r.Type, r.Code, r.Expiry, r.HostId, r.Error}; }

// "%w" joined: one failure per line.
kiv::Error JoinedWith(const Status& first, const kiv::Error& second) {
  if (first) return second;
  return kiv::Error::Join({first.error(), second});
}

}  // namespace

bool StatusSlot::Set(Status status) {
  {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(status);
  }
  ready_.Fire();
  return true;
}

Status StatusSlot::value() const {
  std::lock_guard lock(mu_);
  return value_.value_or(Ok());
}

std::vector<std::string> ServingArguments(const storage& prepared) {
  return {"run", "--console", "--config", prepared.snapshot};
}

std::vector<std::string> PairingArguments(const storage& prepared) {
  return {"pair", "--config", prepared.snapshot, "--label", kPairingLabel, "--approval-policy", "off"};
}

Result<std::shared_ptr<Child>> startConnector(const storage& prepared, bool pairing, OutputWriter output,
                                              OutputWriter error) {
  std::vector<std::string> arguments = pairing ? PairingArguments(prepared) : ServingArguments(prepared);
  if (prepared.preview) {
    if (!pairing && prepared.preview->Phase) prepared.preview->Phase("registering");
    return startPreviewConnector(prepared, std::move(arguments), pairing);
  }
  ChildLaunch launch;
  launch.executable = prepared.executable;
  launch.arguments = std::move(arguments);
  launch.directory = prepared.bundle;
  launch.output = std::move(output);
  launch.environment = childEnvironment();
  launch.error = std::move(error);
  launch.cgroup_parent = prepared.cgroup_parent;
  launch.clock = prepared.clock;
  Result<std::shared_ptr<nativeChild>> child = createChildWithInput(launch);
  if (!child) return Fail(child.error());
  return std::shared_ptr<Child>(*child);
}

Result<std::shared_ptr<Child>> startPreviewConnector(const storage& prepared, std::vector<std::string> arguments,
                                                     bool pairing) {
  if (!prepared.preview) return Fail(platform::WinError("preview connector", platform::kErrorInvalidParameter));
  const std::shared_ptr<PreviewRuntime> runtime = prepared.preview;
  // The event pipe: its read end stays here as the event reader, its write end goes to the child.
  int event[2];
  if (::pipe2(event, O_CLOEXEC) != 0) return Fail(platform::ErrnoError("event pipe", errno));
  auto events = std::make_shared<Stream>("preview-facts", durable::UniqueFd(event[0]));
  durable::UniqueFd event_write(event[1]);
  arguments.push_back("--preview-event-handle");
  arguments.push_back(std::to_string(InheritedHandle(0)));
  arguments.push_back("--preview-generation");
  arguments.push_back(std::to_string(runtime->Generation));
  // The command pipe: its write end stays here as the command writer.
  int command[2];
  if (::pipe2(command, O_CLOEXEC) != 0) {
    const int e = errno;
    (void)events->Close();
    return Fail(platform::ErrnoError("command pipe", e));
  }
  durable::UniqueFd command_read(command[0]);
  auto commands = std::make_shared<Stream>("preview-commands", durable::UniqueFd(command[1]));
  if (arguments.empty() || arguments[0] != "machine-pair") arguments.push_back("--access-devices");
  arguments.push_back("--preview-command-handle");
  arguments.push_back(std::to_string(InheritedHandle(1)));

  ChildLaunch launch;
  launch.executable = prepared.executable;
  launch.arguments = std::move(arguments);
  launch.directory = prepared.bundle;
  launch.environment = childEnvironment();
  launch.inherit = {event_write.get(), command_read.get()};
  launch.cgroup_parent = prepared.cgroup_parent;
  launch.clock = prepared.clock;
  Result<std::shared_ptr<nativeChild>> native = createChildWithInput(launch);
  // This side's copies of the child's ends go whether the start worked or not.
  event_write.Reset();
  command_read.Reset();
  if (!native) {
    (void)events->Close();
    (void)commands->Close();
    return Fail(native.error());
  }
  (*native)->AddStream(events);
  (*native)->AddStream(commands);

  std::shared_ptr<previewChild> child(new previewChild());
  child->nativeChild_ = *native;
  child->events = events;
  child->commands = commands;
  child->runtime = runtime;
  child->pairing = pairing;
  child->clock_ = prepared.clock;
  if (!pairing && runtime->DeviceActions) {
    std::weak_ptr<previewChild> weak = child;
    runtime->DeviceActions([weak](const Context& ctx, const preview::DeviceCommand& c) -> Result<preview::DeviceResult> {
      std::shared_ptr<previewChild> self = weak.lock();
      if (!self) return Fail(ErrStreamClosed());
      return self->RunCommand(ctx, c);
    });
  }
  child->approval_context_.emplace(WithCancel(Context::Background(*prepared.clock)));
  // Each task lets go of the child before it signals its end: whoever saw the outcome or Stop
  // return may then tear down at once what the child refers to (its runtime's hooks, its clock).
  std::thread([child, ingress = child->ingressDone_]() mutable {
    child->ReadEvents();
    child.reset();
    ingress->Fire();
  }).detach();
  std::thread([child, outcome = child->outcome_, done = child->outcomeDone_]() mutable {
    const Exit exit = child->DecideOutcome();
    child.reset();
    (void)outcome->Set(exit);
    done->Fire();
  }).detach();
  return std::shared_ptr<Child>(child);
}

void previewChild::ReadEvents() {
  std::shared_ptr<Stream> from = events;
  preview::ByteSource source = [from](std::span<char> out) { return from->Read(out); };
  Status result = preview::Read(source, runtime->Generation, [this](const preview::Record& r) { return OnRecord(r); });
  // A pairing's stream that ends cleanly after its "pair-saved" is its success; every other end
  // is passed on as it is, a serving connector's clean end included.
  if (pairing && !result && Is(result.error(), preview::ErrEndOfStream()) && saved) result = Ok();
  reader_result_.Set(std::move(result));
}

Status previewChild::OnRecord(const preview::Record& r) {
  auto reported = [&]() -> Status {
    if (!r.Route.empty() && runtime->Facts) runtime->Facts("route", r.Route);
    if (runtime->Event) return runtime->Event(EventOf(r));
    return Ok();
  };
  const std::string& type = r.Type;
  if (type == "registered" || type == "registration-lost" || type == "client-open" || type == "client-closed") {
    return pairing ? Invalid() : reported();
  }
  if (type == "error") return reported();
  if (type == "pair-window") return pairing ? reported() : Invalid();
  if (type == "pair-saved") {
    if (!pairing) return Invalid();
    saved = true;
    return reported();
  }
  if (type == "pair-approval") return pairing ? approve(r.Approval.value()) : Invalid();
  if (type == "access-devices") {
    if (pairing || !commands || !r.Devices.has_value()) return Invalid();
    // Offered without waiting: a result no command has taken yet makes a second one invalid.
    if (!device_results_.TrySend(r.Devices.value())) return Invalid();
    return Ok();
  }
  return Invalid();
}

Status previewChild::approve(const preview::EnrollmentApproval& approval) {
  if (!commands || !runtime->ApproveEnrollment) return Invalid();
  // The prompt's context ends at the approval's expiry, when the connector is stopped or its
  // outcome sent, and when the child has been reaped.
  // An expiry a Time cannot hold lies far beyond any prompt: a day bounds the wait then.
  const std::optional<Time> expires = Time::FromUnixSecondsChecked(approval.ExpiresAt);
  const Duration left = expires ? *expires - clock_->Now() : Duration(std::chrono::hours(24));
  auto derived = WithDeadline(approval_context_->first, clock_->Monotonic() + left);
  const Context& ctx = derived.first;
  const Canceler& cancel = derived.second;
  std::shared_ptr<nativeChild> native = nativeChild_;
  std::thread watcher([native, ctx, &cancel] {
    if (sync::Select(ctx, {native->reaped()})) cancel();
  });
  struct Join {
    std::thread& t;
    const Canceler& cancel;
    ~Join() {
      cancel();
      t.join();
    }
  } join{watcher, cancel};
  const Status decided = runtime->ApproveEnrollment(ctx, approval);
  if (Status s = ctx.Check(); !s) return s;
  // A refusal is answered too, so that kiv-link ends the enrollment at once and tells the device,
  // rather than waiting for an answer until it is stopped; what kiv-link then reports (its
  // failed pairing, its exit) is the outcome.
  preview::EnrollmentAnswer answer{approval.ApprovalId,    approval.RequestDigest, approval.HostId,
                                   approval.TransactionId, approval.Fingerprint,   decided.has_value()};
  return commands->Write(ctx, json::EncodeRecord(answer, json::WriteOptions{}) + "\n");
}

Exit previewChild::DecideOutcome() {
  Exit decided;
  const Context background = Context::Background(*clock_);
  ExitSlot& exited = nativeChild_->Done();
  Result<size_t> first = sync::Select(background, {exited.ready(), reader_result_.ready()});
  if (first && *first == 1) {
    const Status read = reader_result_.value();
    if (!read) {
      const kiv::Error invalid = NewCheckError("event-invalid", read.error());
      if (!pairing || !Is(read.error(), preview::ErrEndOfStream())) {
        decided = Exit{0, invalid};
      } else {
        // A pairing's stream ends at the moment its child exits; the exit code says why (75:
        // the invitation expired), so it is waited for, briefly.
        Result<size_t> next = sync::Select(background, {exited.ready(), sync::Case::After(kPairingExitWait)});
        decided = Exit{next && *next == 0 ? exited.value().Code : 0, invalid};
      }
    } else {
      Result<Exit> exit = exited.Wait(background);
      decided = exit ? *exit : Exit{0, exit.error()};
    }
  } else {
    const Exit exit = exited.value();
    // The exit can be seen while the child's last records are still on their way to the hooks
    // (the reader may be inside one): the outcome waits for the event stream to end, which the
    // child's exit brings unless something it started still holds the pipe, at most 1 s.
    Result<size_t> next = sync::Select(background, {reader_result_.ready(), sync::Case::After(kPairingExitWait)});
    if (pairing && exit.Code == 0 && !exit.Err) {
      if (next && *next == 0) {
        const Status read = reader_result_.value();
        decided = Exit{0, read ? std::nullopt : std::optional<kiv::Error>(read.error())};
      } else {
        decided = Exit{0, NewCheckError("event-invalid")};
      }
    } else {
      decided = exit;
    }
  }
  approval_context_->second();
  return decided;
}

Result<preview::DeviceResult> previewChild::RunCommand(const Context& ctx, preview::DeviceCommand command) {
  std::lock_guard lock(command_lock_);
  std::array<std::byte, 16> id;
  crypto::RandomFill(id);
  command.RequestId = encoding::HexEncode(ByteView(id));
  command.Generation = runtime->Generation;
  if (Status s = preview::Validate(command); !s) return Fail(s.error());
  const std::string line = json::EncodeRecord(command, json::WriteOptions{}) + "\n";
  auto bounded = WithTimeout(ctx, kDeviceCommandDeadline);
  const Context& exchange = bounded.first;
  auto stopped = [&](kiv::Error err) -> Result<preview::DeviceResult> {
    auto limit = WithTimeout(Context::Background(*clock_), kChildStopLimit);
    (void)nativeChild_->Stop(limit.first);
    return Fail(std::move(err));
  };
  auto written = std::make_shared<StatusSlot>();
  std::shared_ptr<Stream> to = commands;
  std::thread([to, exchange, line, written] { written->Set(to->Write(exchange, line)); }).detach();
  if (Result<size_t> w = sync::Select(exchange, {written->ready()}); !w) return stopped(w.error());
  if (Status s = written->value(); !s) return stopped(s.error());
  Result<preview::DeviceResult> result = device_results_.Receive(exchange);
  if (!result) return stopped(result.error());
  if (result->RequestId != command.RequestId) return stopped(NewCheckError("event-invalid"));
  return result;
}

Status previewChild::Stop(const Context& ctx) {
  approval_context_->second();
  Status stopped = nativeChild_->Stop(ctx);
  for (sync::Signal* done : {ingressDone_.get(), outcomeDone_.get()}) {
    if (Status s = done->Wait(ctx); !s) return Fail(JoinedWith(stopped, s.error()));
  }
  return stopped;
}

}  // namespace kiv::host::hostmanager
