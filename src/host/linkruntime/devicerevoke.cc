#include "host/linkruntime/devicerevoke.h"

#include <utility>

#include "base/json/record.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/refusal.h"
#include "host/linkruntime/pairruntime.h"
#include "host/linkruntime/runtime.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
using host::authority::DeviceResult;
using host::authority::DeviceRevokeTicket;
namespace {

constexpr std::string_view kAccessStore = "access-store";

// The revocation's broker exchanges on its management client.
class RevokeBroker {
 public:
  RevokeBroker(hm::Client& client, const DeviceRevokeTicket& ticket, const Context& ctx)
      : client_(client), ticket_(ticket), ctx_(ctx) {}

  // Operation 41 once: the broker's phase of this very ticket (any other field changed refuses).
  Result<std::string> Phase() {
    if (auto e = ctx_.Err()) return Fail(*e);
    hm::PublicExchange ex;
    ex.request.DeviceRevoke = json::ToValue(ticket_);
    if (Status s = client_.Public(hm::kOpCurrentDeviceRevoke, 0, ex); !s) return Fail(s.error());
    if (ex.reply_body.DeviceRevoke.is_null()) return Fail(hm::ErrAuthorityRefused());
    Result<DeviceRevokeTicket> current = json::FromValue<DeviceRevokeTicket>(ex.reply_body.DeviceRevoke);
    if (!current || !host::authority::SameRevoke(*current, ticket_)) return Fail(hm::ErrAuthorityRefused());
    return current->Phase;
  }
  // Operation 41 every 25 ms until the broker's phase is `want`.
  Status Await(std::string_view want) {
    for (;;) {
      Result<std::string> phase = Phase();
      if (!phase) return Fail(phase.error());
      if (*phase == want) return Ok();
      if (Status slept = ctx_.Sleep(kRevokePhasePoll); !slept) return slept;
    }
  }
  Status Prepared() {
    hm::PublicExchange ex;
    ex.request.DeviceRevoke = json::ToValue(ticket_);
    return client_.Public(hm::kOpDeviceRevokePrepared, 0, ex);
  }
  void Complete(const DeviceResult& result) {
    hm::PublicExchange ex;
    ex.request.DeviceRevoke = json::ToValue(ticket_);
    ex.request.DeviceResult = json::ToValue(result);
    (void)client_.Public(hm::kOpDeviceRevokeComplete, 0, ex);
  }

 private:
  hm::Client& client_;
  const DeviceRevokeTicket& ticket_;
  const Context& ctx_;
};

}  // namespace

std::function<Result<BorrowedRun>(const Context&)> BorrowServingRun(machineRuntime& rt) {
  machineRuntime* r = &rt;
  return [r](const Context& ctx) -> Result<BorrowedRun> {
    std::shared_ptr<servingPairRuntime> runtime = r->run.pairRuntime();
    if (!runtime) return Fail(hm::ErrAuthorityRefused());
    Result<servingPairRuntime::Borrowed> borrowed = runtime->borrow(ctx, r->stateDir);
    if (!borrowed) return Fail(borrowed.error());
    return BorrowedRun{borrowed->ctx, borrowed->release, runtime->accessDevices()};
  };
}

void ListPage(const std::vector<p2p::ruri::AccessDeviceView>& sorted, const std::string& cursor, DeviceResult& result) {
  result.Devices.clear();
  result.Cursor.clear();
  result.More = false;
  for (const p2p::ruri::AccessDeviceView& d : sorted) {
    if (!(cursor < d.DeviceID)) continue;
    if (result.Devices.size() == kDeviceListPage) {
      result.More = true;
      break;
    }
    host::authority::AccessDeviceView v;
    v.device_id = d.DeviceID;
    v.fingerprint = d.Fingerprint;
    v.principal = d.Principal;
    v.enrollment_id = d.EnrollmentID;
    v.label = d.Label;
    v.current = d.CurrentDevice;
    v.state = d.State;
    if (d.EnrolledAt) v.enrolled_at = *d.EnrolledAt.get();
    v.pending_sync = d.PendingSync;
    v.can_remove = d.CanRemove;
    result.Devices.push_back(std::move(v));
  }
  if (!result.Devices.empty()) result.Cursor = result.Devices.back().device_id;
}

void streamDeviceRevoke(const DeviceRevokeParts& parts, const DeviceRevokeTicket& ticket) {
  Clock& clock = *parts.clock;
  const MonoTime deadline = clock.Monotonic() + (ticket.Deadline - clock.Now());
  auto [ctx, cancel] = WithDeadline(Context::Background(clock), deadline);
  if (!parts.borrow || !parts.newManagementClient) return;
  Result<BorrowedRun> run = parts.borrow(ctx);
  if (!run) return;
  struct Release {
    std::function<void()> fn;
    ~Release() {
      if (fn) fn();
    }
  } release{run->release};
  if (!run->manager) return;
  Result<std::unique_ptr<hm::Client>> client = parts.newManagementClient(run->ctx);
  if (!client) return;
  struct CloseClient {
    hm::Client& c;
    ~CloseClient() { c.Close(); }
  } close_client{**client};
  RevokeBroker broker(**client, ticket, run->ctx);
  p2p::ruri::AccessDeviceManager& manager = *run->manager;

  DeviceResult result;
  result.RequestId = ticket.Command.RequestId;
  if (ticket.Command.Action == "list") {
    Result<std::vector<p2p::ruri::AccessDeviceView>> devices = manager.ListStreamAccessDevices();
    if (devices) {
      ListPage(*devices, ticket.Command.Cursor, result);
    } else {
      result.Error = kAccessStore;
    }
    broker.Complete(result);
    return;
  }

  if (!broker.Await("drain")) return;
  p2p::ruri::StreamDeviceRevokeStart begun = manager.BeginStreamDeviceRevoke(
      run->ctx, ticket.Command.Principal, ticket.Command.DeviceId, ticket.Command.EnrollmentId);
  struct CloseHandle {
    std::shared_ptr<p2p::ruri::StreamDeviceRevoke> h;
    ~CloseHandle() {
      if (h) h->Close();
    }
  } handle{begun.handle};
  Status local = begun.status;
  if (local && !begun.handle) local = Fail(hm::ErrAuthorityRefused());
  if (local) local = manager.QuiesceStreamForPresence(run->ctx, ticket.ID);
  if (!local) {
    result.Error = kAccessStore;
    broker.Complete(result);
    return;
  }
  if (!broker.Prepared()) return;
  if (!broker.Await("commit")) return;
  p2p::ruri::RevocationResult committed = begun.handle->Commit(run->ctx, [&broker]() -> Status {
    Result<std::string> phase = broker.Phase();
    if (!phase || *phase != "commit") return Fail(hm::ErrAuthorityRefused());
    return Ok();
  });
  if (committed.status) {
    result.LocalCompleted = true;
    result.PendingFleetSync = true;
  } else {
    result.Error = kAccessStore;
  }
  broker.Complete(result);
}

DeviceRevokeDispatch::~DeviceRevokeDispatch() {
  if (task_.joinable()) task_.join();
}

void DeviceRevokeDispatch::dispatchStreamDeviceRevoke(const DeviceRevokeTicket& ticket) {
  if (ticket.ID == revokeID) return;
  if (running_.load()) return;
  if (task_.joinable()) task_.join();
  revokeID = ticket.ID;
  running_.store(true);
  task_ = std::thread([this, copy = ticket] {
    streamDeviceRevoke(parts_, copy);
    running_.store(false);
  });
}

std::function<void(const json::Value&)> DispatchRevokeMember(DeviceRevokeDispatch& dispatch) {
  DeviceRevokeDispatch* d = &dispatch;
  return [d](const json::Value& member) {
    Result<DeviceRevokeTicket> ticket = json::FromValue<DeviceRevokeTicket>(member);
    if (ticket) d->dispatchStreamDeviceRevoke(*ticket);
  };
}

}  // namespace kiv::host::linkruntime
