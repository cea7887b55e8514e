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

Result<ruri::HostConfig> composeHostConfigWithV3(const Secret& host_key, ruri::PairedStore paired,
                                                 std::string paired_path, const linkconfig::resolvedConfig& config,
                                                 ruri::ServingBaseline baseline) {
  if (baseline == ruri::ServingBaseline::kV3) {
    return Fail(ruri::ServingBaselineRefusal{"v3-composition-incomplete",
                                             "verified dev V3 dependencies are required until G-SV3"}
                    .AsError());
  }
  if (baseline != ruri::ServingBaseline::kLegacyM1C) {
    return Fail(Error::New("ruri: invalid serving baseline " + std::string(ruri::String(baseline))));
  }
  if (host_key.size() != crypto::kEd25519SecretKeySize) return Fail(Error::New("ruri: host key must be 64 bytes"));
  ruri::HostConfig c;
  c.ServingBaseline = baseline;
  c.SignalURL = config.SignalURL;
  c.StunURLs = config.StunURLs;
  c.Targets = config.Targets;
  const std::string& epoch = config.EnabledTargets.Epoch.empty() ? ProcessEpoch() : config.EnabledTargets.Epoch;
  Result<std::shared_ptr<ruri::MutableEnabledTargetProvider>> targets =
      ruri::MutableEnabledTargetProvider::New(epoch, config.EnabledTargets.Names, c.Targets);
  if (!targets) return Fail(targets.error());
  c.EnabledTargets = *targets;
  c.Lease.Issuer = config.Lease.Issuer;
  c.Lease.KID = config.Lease.KID;
  c.Lease.Pub = config.Lease.Pub;
  if (config.Lease.Previous) {
    c.Lease.Previous = ruri::LeasePreviousKey{config.Lease.Previous->KID, config.Lease.Previous->Pub};
  }
  c.ApprovalPolicy = config.ApprovalPolicy;
  c.HostPriv = std::make_shared<const Secret>(host_key.Clone());
  c.Paired = std::move(paired);
  c.PairedPath = std::move(paired_path);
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
