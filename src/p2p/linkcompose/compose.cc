#include "p2p/linkcompose/compose.h"

#include <map>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/ruri/enabledtargets.h"
#include "p2p/ruri/servingbaseline.h"

namespace kiv::p2p::linkcompose {
namespace {

// The enabled-target provider's epoch: one per process, so that a snapshot version of an earlier
// process never reads as current.
const std::string& ProcessEpoch() {
  static const std::string epoch = [] {
    std::byte raw[8];
    crypto::RandomFill(raw);
    return encoding::HexEncode(ByteView(raw, sizeof raw));
  }();
  return epoch;
}

}  // namespace

Result<std::shared_ptr<ruri::MutableEnabledTargetProvider>> EnabledTargetProvider(
    const linkconfig::resolvedConfig& config) {
  const std::string& epoch = config.EnabledTargets.Epoch.empty() ? ProcessEpoch() : config.EnabledTargets.Epoch;
  return ruri::MutableEnabledTargetProvider::New(epoch, config.EnabledTargets.Names, config.Targets);
}

ruri::LeaseTrust LeaseTrustOf(const linkconfig::resolvedConfig& config) {
  ruri::LeaseTrust lease;
  lease.Issuer = config.Lease.Issuer;
  lease.KID = config.Lease.KID;
  lease.Pub = config.Lease.Pub;
  if (config.Lease.Previous) {
    lease.Previous = ruri::LeasePreviousKey{config.Lease.Previous->KID, config.Lease.Previous->Pub};
  }
  return lease;
}

Result<ruri::HostConfig> composeHostConfigWithV3(const Secret& host_key, ruri::PairedStore paired,
                                                 std::string paired_path, const linkconfig::resolvedConfig& config,
                                                 ruri::ServingBaseline baseline,
                                                 const ruri::ServingV3Admission& admission,
                                                 const std::string& dev_fault, const v3Dependencies* v3,
                                                 std::shared_ptr<ruri::MutableEnabledTargetProvider> targets) {
  if (baseline != ruri::ServingBaseline::kLegacyM1C && baseline != ruri::ServingBaseline::kV3) {
    return Fail(ruri::ServingBaselineRefusal{"baseline-invalid", "composition received an invalid baseline"}.AsError());
  }
  if (host_key.size() != crypto::kEd25519SecretKeySize) return Fail(Error::New("ruri: host key must be 64 bytes"));
  std::optional<v3Dependencies> late;
  if (baseline == ruri::ServingBaseline::kV3) {
    if (config.Environment != "dev") return Fail(ErrV3Refusal());
    if (!v3) {
      Result<v3Dependencies> composed = composeV3Dependencies(host_key, config, targets);
      if (!composed) return Fail(composed.error());
      late = std::move(*composed);
      v3 = &*late;
    }
  }
  ruri::HostConfig c;
  c.ServingBaseline = baseline;
  c.SignalURL = config.SignalURL;
  c.StunURLs = config.StunURLs;
  c.Targets = config.Targets;
  if (v3 && v3->Targets) targets = v3->Targets;
  if (!targets) {
    Result<std::shared_ptr<ruri::MutableEnabledTargetProvider>> made = EnabledTargetProvider(config);
    if (!made) return Fail(made.error());
    targets = std::move(*made);
  }
  c.EnabledTargets = std::move(targets);
  c.Lease = LeaseTrustOf(config);
  c.ApprovalPolicy = config.ApprovalPolicy;
  c.LegacyDevMode = config.LegacyDevMode;
  if (!config.Token.empty()) {
    c.Token = SecretText(std::string_view(reinterpret_cast<const char*>(config.Token.View().data()), config.Token.size()));
  }
  c.DevFault = dev_fault;
  c.HostPriv = std::make_shared<const Secret>(host_key.Clone());
  c.Paired = std::move(paired);
  c.PairedPath = std::move(paired_path);
  if (baseline == ruri::ServingBaseline::kV3) {
    c.V3Admission = admission;
    c.AccessPolicy = v3->Access;
    c.SessionAuthorizationSource = v3->Admission;
    c.V3Channel = v3->Supervisor;
  }
  return c;
}

pairing::HostInfo runtimeHostMetadata(std::string_view os, const std::function<Result<std::string>()>& host_name) {
  pairing::HostInfo info;
  if (os == "windows" || os == "linux") {
    info.HostOS = std::string(os);
  } else if (os == "darwin") {
    info.HostOS = "macos";
  } else {
    info.HostOS = "unknown";
  }
  if (host_name) {
    if (Result<std::string> name = host_name(); name) {
      if (Result<std::string> normal = pairing::NormalizeHostNameV2(*name); normal) info.HostName = std::move(*normal);
    }
  }
  return info;
}

}  // namespace kiv::p2p::linkcompose
