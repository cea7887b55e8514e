#include "host/broker/program/dispatcher.h"

#include <mutex>
#include <optional>
#include <thread>

#include "base/sync/queue.h"

namespace kiv::host::broker {

namespace {

class NotifySink final : public ServiceStatusSink {
 public:
  explicit NotifySink(const std::string& notify_path) : notify_path_(notify_path) {}
  void Report(const ServiceStatusReport& report) override {
    Result<platform::ServiceStatusReport> mapped = PlatformReport(report);
    Status sent = mapped ? platform::ReportServiceStatus(*mapped, notify_path_) : Status(Fail(mapped.error()));
    std::lock_guard lock(mu_);
    if (!sent && !failed_) failed_ = sent.error();
  }
  std::optional<Error> failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  const std::string& notify_path_;
  std::mutex mu_;
  std::optional<Error> failed_;
};

}  // namespace

Result<platform::ServiceStatusReport> PlatformReport(const ServiceStatusReport& report) {
  platform::ServiceStatusReport out;
  switch (report.state) {
    case ReportedState::kStartPending:
      out.state = platform::ServiceState::kStartPending;
      break;
    case ReportedState::kRunning:
      out.state = platform::ServiceState::kRunning;
      break;
    case ReportedState::kStopPending:
      out.state = platform::ServiceState::kStopPending;
      break;
    default:
      return Fail(Error::New("a service reports stopped by exiting"));
  }
  out.controls_accepted = report.accepted;
  out.check_point = report.check_point;
  out.wait_hint_ms = report.wait_hint_ms;
  return out;
}

PlatformServiceDispatcher::PlatformServiceDispatcher(std::string control_path, std::string notify_path, Clock* clock)
    : control_path_(std::move(control_path)), notify_path_(std::move(notify_path)),
      clock_(clock ? *clock : SystemClock()) {}

Status PlatformServiceDispatcher::Dispatch(std::string_view service_name, const Handler& handler) {
  auto [life, end] = WithCancel(Context::Background(clock_));
  Result<std::unique_ptr<platform::ServiceControlDispatcher>> channel =
      platform::ServiceControlDispatcher::Connect(life, service_name, control_path_);
  if (!channel) return Fail(channel.error());
  // One control at a time: the next is taken from the channel only once the handler took this
  // one, so the sender learns that the service has it.
  sync::BoundedQueue<ServiceControlRequest> controls(1);
  std::jthread reader([&, ctx = life] {
    while (true) {
      Result<platform::ServiceControlRequest> next = (*channel)->Next(ctx);
      if (!next) break;
      if (!controls.Send(ctx, ServiceControlRequest{next->control, next->event_type})) break;
    }
    // Without the channel nobody can send a control any more.
    controls.Close();
  });
  NotifySink sink(notify_path_);
  (void)handler({std::string(service_name)}, controls, sink);
  end();
  reader.join();
  if (std::optional<Error> failed = sink.failed()) return Fail(*failed);
  return Ok();
}

}  // namespace kiv::host::broker
