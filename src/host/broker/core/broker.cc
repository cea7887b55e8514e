#include "host/broker/core/broker.h"

#include <thread>
#include <utility>

#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"

namespace kiv::host::broker {

namespace {

Clock& ClockOf(const BrokerOptions& options) { return options.clock ? *options.clock : SystemClock(); }

}  // namespace

std::vector<PipeTable> FixedPipeTables(const Policy& policy, const std::string& runtime_sid) {
  return {
      {"Status.v1", machineservice::Endpoint::Status, {"S-1-5-11"}, 4, false},
      {"Control.v1",
       machineservice::Endpoint::Control,
       {policy.OwnerSID, policy.OperatorGroupSID, "S-1-5-32-544"},
       1,
       false},
      {"Stop.v1", machineservice::Endpoint::Stop, {"S-1-5-11"}, 1, false},
      {"Admin.v1", machineservice::Endpoint::Admin, {"S-1-5-32-544"}, 1, false},
      {"Ruri.v1", machineservice::Endpoint::Ruri, {runtime_sid}, 1, false},
      {"Ruri.Management.v1", machineservice::Endpoint::Ruri, {runtime_sid}, 2, true},
      {"Admission.v1", machineservice::Endpoint::Admission, {runtime_sid}, 1, false},
  };
}

int ProcessExitCode(const ServiceExit& exit) { return static_cast<int>(exit.code); }

broker::broker(BrokerOptions options)
    : stop(WithCancel(Context::Background(ClockOf(options)))),
      workers(stop.first),
      recovery(ClockOf(options), [this](std::function<void()> fn) { Go([fn = std::move(fn)](Context) { fn(); }); }),
      clock_(&ClockOf(options)),
      system_(options.system),
      management_(options.parts.management),
      serving_(options.parts.serving),
      lanes_(options.parts.console),
      observer_(options.parts.observation),
      schedule_(options.parts.schedule),
      actors_(options.parts.stream),
      revoke_(options.parts.revoke),
      runner_(options.runner) {}

Status broker::BindParts(const BrokerParts& parts) {
  std::lock_guard lock(bind_mu_);
  const bool none = !parts.management && !parts.serving && !parts.console && !parts.observation && !parts.schedule &&
                    !parts.stream && !parts.revoke;
  if (none || (parts.management && management_.present()) || (parts.serving && serving_.present()) ||
      (parts.console && lanes_.present()) || (parts.observation && observer_.present()) ||
      (parts.schedule && schedule_.present()) || (parts.stream && actors_.present()) ||
      (parts.revoke && revoke_.present())) {
    return Fail(machineservice::ErrAuthorityRefused());
  }
  if (parts.management) management_.Bind(*parts.management);
  if (parts.serving) serving_.Bind(*parts.serving);
  if (parts.console) lanes_.Bind(*parts.console);
  if (parts.observation) observer_.Bind(*parts.observation);
  if (parts.schedule) schedule_.Bind(*parts.schedule);
  if (parts.stream) actors_.Bind(*parts.stream);
  if (parts.revoke) revoke_.Bind(*parts.revoke);
  return Ok();
}

broker::~broker() {
  // The authority's own tasks call back into the broker (its effects): they end first, while
  // every field and the broker's tasks are still there.
  authority.reset();
  stop.second();
  workers.Close();
  // The tasks started while the workers closed (their functions hold the broker) end before
  // the broker goes.
  std::unique_lock lock(late->mu);
  late->cv.wait(lock, [&] { return late->count == 0; });
}

void broker::Go(std::function<void(Context)> fn) {
  if (!workers.Go(fn)) {
    // Once the broker's tasks are closing, a task still runs on a thread of its own so that its
    // caller's wait ends; it sees the stopped context. It is counted, and lets go of what it was
    // handed before it counts itself out: the broker waits for it on its way out.
    {
      std::lock_guard lock(late->mu);
      ++late->count;
    }
    std::thread([fn = std::move(fn), ctx = stop.first, tasks = late]() mutable {
      fn(ctx);
      fn = nullptr;
      std::lock_guard lock(tasks->mu);
      if (--tasks->count == 0) tasks->cv.notify_all();
    }).detach();
  }
}

uint64_t broker::statusConnections() {
  std::lock_guard lock(mu);
  return connections;
}

uint64_t broker::statusPairs() {
  std::lock_guard lock(mu);
  return pairCount;
}

bool broker::summaryDisplayed() {
  std::lock_guard lock(mu);
  return noticeSeen >= noticeTotal;
}

}  // namespace kiv::host::broker
