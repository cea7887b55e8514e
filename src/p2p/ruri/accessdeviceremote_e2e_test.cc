// An enrolled device lists the host's access devices and revokes itself with the device's own
// operations, through the signalling service to the host's access-device manager and back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/context/context.h"
#include "p2p/registry/ledger_testing.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/accessdevice_testing.h"
#include "p2p/ruriclient/remoteaccess.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/sigwire/wire.h"

namespace kiv::p2p::ruri {
namespace {

using registry::testing::DevicePub;
using registry::testing::KeyFromSeed;
using registry::testing::Principal;

// The host's manager behind the service: what the device sends reaches the manager, and what the
// manager answers on its own connection goes back to the device.
struct Relayed : testing::ManagerFixture {
  signal::fixture::Service service{[] {
    signal::fixture::Options o;
    o.tls = false;
    return o;
  }()};
  std::shared_ptr<AccessDeviceManager> manager;
  std::unique_ptr<sigwire::Wire> host_wire;
  std::shared_ptr<signal::fixture::Session> host_side;

  bool Start() {
    manager = Attached();
    if (!manager) return false;
    Result<sigwire::Dialed> d = sigwire::DialChallengeOnly(Context::Background(clock), service.URL(), {});
    if (!d) return false;
    host_wire = std::move(d->wire);
    host_side = service.NextSession();
    return host_side != nullptr;
  }
  ~Relayed() {
    if (host_wire) host_wire->CloseAndWait();
  }

  ruriclient::RemoteAccessConfig Config(const std::string& operation, const registry::HostAccessEvent& device,
                                        unsigned key, const std::string& id) {
    ruriclient::RemoteAccessConfig c;
    c.SignalURL = service.URL();
    c.Token = "account-token";
    c.Request.Capability = std::string(pairing::kAccessManagementCapability);
    c.Request.Operation = operation;
    c.Request.RequestID = id;
    c.Request.Principal = device.Principal;
    c.Request.HostID = h.host_id;
    c.Request.ConnectorPub = h.key.pub;
    c.Request.DeviceID = device.DeviceID;
    c.Request.EnrollmentID = device.EnrollmentID;
    c.Request.ExpiresAt = clock.Now().UnixSeconds() + 30;
    c.DevicePub = DevicePub(key);
    c.Sign = [key](const Context&, ByteView message) -> Result<kiv::Bytes> {
      auto sig = crypto::Ed25519Sign(KeyFromSeed(static_cast<unsigned char>(0x80 + key)).priv, message);
      if (!sig) return Fail(sig.error());
      return kiv::Bytes(sig->begin(), sig->end());
    };
    return c;
  }

  // Runs `op` as the device while relaying between its connection and the host's.
  template <class F>
  auto Run(F op) {
    auto result = std::async(std::launch::async, op);
    std::shared_ptr<signal::fixture::Session> device = service.NextSession();
    EXPECT_TRUE(device);
    std::atomic<bool> done{false};
    std::thread back([&] {
      while (!done) {
        if (std::optional<std::string> m = host_side->Next(std::chrono::milliseconds(20))) device->Send(*m);
      }
    });
    while (device && result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      std::optional<std::string> m = device->Next(std::chrono::milliseconds(20));
      if (m && m->find("\"access-device-management-") != std::string::npos) {
        manager->remoteAccessManagement(Context::Background(clock), *host_wire, *m);
      }
    }
    done = true;
    back.join();
    return result.get();
  }
};

TEST(AccessDeviceRemoteEndToEnd, ListThenRevokeThisDeviceThenItsReceipt) {
  Relayed f;
  ASSERT_TRUE(f.Start());
  const std::string p = Principal(1);
  std::vector<registry::HostAccessEvent> devices;
  for (unsigned i = 1; i <= 9; ++i) devices.push_back(f.Active(p, i, "Device " + std::to_string(i)));

  const ruriclient::RemoteAccessConfig list = f.Config("list", devices[0], 1, "req-list-0000000001");
  Result<ruriclient::RemoteAccessList> listed =
      f.Run([&] { return ruriclient::ListRemoteAccessDevices(Context::Background(f.clock), list); });
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->Rows.size(), 9u) << "two pages of 8 and 1";
  EXPECT_EQ(listed->State.Devices.size(), 9u);
  EXPECT_EQ(listed->State.Revision, 9u);
  for (const signal::AccessManagementRow& row : listed->Rows) EXPECT_EQ(row.State, "active");

  const ruriclient::RemoteAccessConfig revoke = f.Config("self-revoke", devices[2], 3, "req-revoke-00000001");
  Result<signal::AccessManagementRevocation> revoked =
      f.Run([&] { return ruriclient::RevokeRemoteThisDevice(Context::Background(f.clock), revoke); });
  ASSERT_TRUE(revoked) << revoked.error().Text();
  EXPECT_EQ(revoked->Event.Operation, "revoke");
  EXPECT_EQ(revoked->Event.DeviceID, devices[2].DeviceID);
  EXPECT_TRUE(revoked->PendingSync);
  Result<PairedStore> s = LoadPairedStore(f.path);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->LookupActiveDevice(p, f.h.host_id, devices[2].DeviceID));

  const ruriclient::RemoteAccessConfig receipt = f.Config("self-revoke-receipt", devices[2], 3, "req-receipt-0000001");
  Result<signal::AccessManagementRevocation> again =
      f.Run([&] { return ruriclient::RevokeRemoteThisDevice(Context::Background(f.clock), receipt); });
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Event, revoked->Event);

  // The list now shows the revoked row with its revoke event, and the fold agrees.
  const ruriclient::RemoteAccessConfig relist = f.Config("list", devices[0], 1, "req-list-0000000002");
  Result<ruriclient::RemoteAccessList> after =
      f.Run([&] { return ruriclient::ListRemoteAccessDevices(Context::Background(f.clock), relist); });
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->State.Revision, 10u);
  int revoked_rows = 0;
  for (const signal::AccessManagementRow& row : after->Rows) revoked_rows += row.State == "revoked";
  EXPECT_EQ(revoked_rows, 1);

  // A device whose key is not the request's is refused before anything is sent.
  const ruriclient::RemoteAccessConfig wrong = f.Config("list", devices[0], 2, "req-list-0000000003");
  EXPECT_EQ(ruriclient::ListRemoteAccessDevices(Context::Background(f.clock), wrong).error().Text(),
            "Host access device management unavailable");
}

}  // namespace
}  // namespace kiv::p2p::ruri
