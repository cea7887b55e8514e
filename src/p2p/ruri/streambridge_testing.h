// A served host for the Stream bridge's tests and benchmark: the stream credential delivery, the
// access-device manager attached, and one admitted legacy Stream session of an active device,
// bridged over whatever peer the caller gives.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/secret/secret.h"
#include "p2p/bridge/gate.h"
#include "p2p/registry/ledger_testing.h"
#include "p2p/ruri/accessdevice_testing.h"
#include "p2p/ruri/hostaccessdevices.h"
#include "p2p/ruri/hostbridge.h"
#include "p2p/ruri/streamauthority.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/ruri/streambootstrap_testing.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::p2p::ruri::testing {

inline const std::string kStreamSid = "0123456789abcdef0123456789abcdef";

// The session's agent as the publication gate compares it: the peer's generation.
class GenerationAgent final : public SessionAgent {
 public:
  explicit GenerationAgent(std::uint64_t gen = 7) : gen_(gen) {}
  void Close() override {}
  std::optional<std::uint64_t> Generation() const override { return gen_; }

 private:
  std::uint64_t gen_;
};

const std::string kEpoch = "00112233445566778899aabbccddeeff";

// The service runtime's stream control: a fixed valid status and an accepted secure attention
// request, with what it was asked.
struct StatusBroker {
  StreamControlReply operator()(const LocalAdmissionTarget& t, bool sas) {
    std::lock_guard lock(mu);
    targets.push_back(t);
    if (sas) {
      ++sas_calls;
      StreamControlFrame f;
      f.Accepted = true;
      f.Outcome = "accepted";
      return {f, std::nullopt};
    }
    const int call = status_calls++;
    if (call == fail_status_call) return {{}, Error::New("test: no status")};
    StreamControlFrame f;
    f.Epoch = call > 0 && !later_epoch.empty() ? later_epoch : epoch;
    f.Generation = call > 0 && later_generation != 0 ? later_generation : generation;
    f.ValidForMS = valid_for_ms;
    f.State = "default";
    f.Attendance = "attended";
    f.Consent = StreamConsent{true, 1, 5};
    f.SAS = StreamSASCapability{"supported", true, 3, sas_ms};
    return {f, std::nullopt};
  }
  StreamControlFn Fn() {
    return [this](const Context&, const LocalAdmissionTarget& t, bool sas) { return (*this)(t, sas); };
  }
  std::mutex mu;
  std::string epoch = kEpoch;
  std::uint64_t generation = 9;
  std::string later_epoch;            // the epoch of every status after the first, when set
  std::uint64_t later_generation = 0;  // likewise the generation
  std::uint32_t valid_for_ms = 200, sas_ms = 100;
  int fail_status_call = -1;          // this status call (0: the channel's opening) fails
  int status_calls = 0, sas_calls = 0;
  std::vector<LocalAdmissionTarget> targets;
};

struct StreamHost : ManagerFixture {
  std::string principal = registry::testing::Principal(1);
  registry::HostAccessEvent device;
  HostConfig c;
  std::shared_ptr<MutableEnabledTargetProvider> targets;
  std::shared_ptr<hSession> hs;
  std::shared_ptr<FakeDelivery> delivery = std::make_shared<FakeDelivery>();
  std::vector<std::string> observed;
  std::mutex observed_mu;
  // The delivery and its secret policy installed in the access-device manager, as a serving
  // run's set-up does, in place of the configuration's own.
  bool delivery_in_manager = false;

  // The host and its session, whose peer's generation is `gen`; false (with a test failure
  // added by the fixture) when a step is refused.
  bool Make(std::uint64_t gen = 7) {
    c.ServingBaseline = ServingBaseline::kLegacyM1C;
    c.HostPriv = std::make_shared<Secret>(h.key.priv.Clone());
    c.PairedPath = path;
    c.Lease.Pub = signal.pub;
    c.Now = [this] { return clock.Now(); };
    targets = *MutableEnabledTargetProvider::New("E", {"stream"}, {{"stream", std::string(kStreamEndpoint)}});
    c.EnabledTargets = targets;
    c.StreamCredentials = delivery;
    c.StreamSecretPolicyReady = [](const Context&) { return Ok(); };
    c.LocalAdmission = [](const Context&, const LocalAdmissionTarget& want) -> Result<std::shared_ptr<LocalAdmissionLease>> {
      return std::make_shared<LocalAdmissionLease>(want, [] {});
    };
    c.PreviewObservation = [this](std::string_view kind, std::string_view value) {
      std::lock_guard lock(observed_mu);
      observed.push_back(std::string(kind) + (value.empty() ? "" : " " + std::string(value)));
    };
    if (delivery_in_manager) {
      c.StreamCredentials = nullptr;
      c.StreamSecretPolicyReady = nullptr;
    }
    if (!ConfigureHostAccessDevices(c, {}, clock) || !c.AccessDevices->AttachFor(c)) return false;
    if (delivery_in_manager &&
        !c.AccessDevices->manager()->InstallStreamDelivery(delivery, [](const Context&) { return Ok(); })) {
      return false;
    }
    device = Active(principal, 1);
    hs = std::make_shared<hSession>();
    hs->sid = kStreamSid;
    hs->family = kFamilyLegacy;
    hs->proto = "stream";
    hs->target = std::string(kStreamEndpoint);
    hs->targetSnapshotVersion = targets->Snapshot().Version();
    hs->principal = principal;
    hs->deviceID = device.DeviceID;
    hs->enrollmentID = device.EnrollmentID;
    hs->devicePub = registry::testing::DevicePub(1);
    hs->agent = std::make_shared<GenerationAgent>(gen);
    {
      std::lock_guard lock(hs->mu);
      hs->offsetKnown = true;
      hs->deadline = clock.Now() + std::chrono::seconds(60);
    }
    SessionReservation reserved = c.AccessDevices->reserveSession(hs->sid);
    if (!reserved.accepted) return false;
    hs->managementRelease = reserved.release;
    return c.AccessDevices->bindSession(hs);
  }
  // What the controller binds the credential to, given the host's and the client's certificate
  // fingerprints as the host reads them.
  streamcredentialv1::VerifiedBindingInput BindingFor(const std::string& host_fp, const std::string& client_fp) const {
    return {"m1c", h.host_id, hs->sid, hs->deviceID, hs->enrollmentID, "", host_fp, client_fp};
  }
  HostStreamBridgeResult RunOver(HostStreamPeer& peer, const bridge::BridgeAuthorization& auth = {}) {
    return bridgeHostStream(Context::Background(clock), c, hs, h.host_id, auth, peer);
  }
  std::vector<std::string> Observed() {
    std::lock_guard lock(observed_mu);
    return observed;
  }
};

}  // namespace kiv::p2p::ruri::testing
