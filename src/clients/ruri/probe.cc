#include "clients/ruri/probe.h"

#include <memory>
#include <string>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/ruri/custody.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/records.h"
#include "clients/vault/store/probe.h"
#include "clients/vault/store/store.h"
#include "p2p/pairing/code.h"
#include "p2p/ruriclient/binding.h"

namespace kiv::clients::ruri {
namespace {

// The labels the synthetic keys are derived from: fixed for the system.
constexpr std::string_view kHostKeyLabel = "kiv ruri update fixture host";
constexpr std::string_view kDeviceKeyLabel = "kiv ruri update fixture device";
static_assert(kHostKeyLabel.size() == 28 && kDeviceKeyLabel.size() == 30);

Result<crypto::Ed25519KeyPair> KeyFromLabel(std::string_view label) {
  const auto digest = crypto::Sha256(AsBytes(label));
  return crypto::Ed25519FromSeed(Secret(ByteView(digest.data(), digest.size())));
}

struct FixturePin {
  std::string_view ruri_ref;
  PinState state;
};
constexpr FixturePin kFixturePins[] = {
    {"00000000-0000-4000-8000-000000000001", PinState::kServing},
    {"00000000-0000-4000-8000-000000000002", PinState::kRevocationRetained},
};

}  // namespace

Status ProbeUpdateCompatibility(std::string_view folder, std::uint64_t level) {
  Result<std::unique_ptr<vault::Store>> opened = vault::Store::OpenWithMode(
      vault::UpdateFixtureVaultPath(folder), AsBytes(vault::kUpdateFixturePassphrase), false);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<vault::Store>& store = *opened;
  struct Closer {
    vault::Store& s;
    ~Closer() { (void)s.Close(); }
  } closer{*store};

  Result<crypto::Ed25519KeyPair> host = KeyFromLabel(kHostKeyLabel);
  Result<crypto::Ed25519KeyPair> device = KeyFromLabel(kDeviceKeyLabel);
  if (!host || !device) return Fail(ErrUnavailable());
  host->secret_key.Wipe();  // only its public half is used
  const Bytes connector(host->public_key.begin(), host->public_key.end());
  const Bytes device_pub(device->public_key.begin(), device->public_key.end());
  Result<std::string> prefix = principalPrefix(kUpdateFixturePrincipal);
  if (!prefix) return Fail(prefix.error());
  const std::string host_id = p2p::pairing::DeriveHostID(connector);
  const std::string principal(kUpdateFixturePrincipal);

  for (const FixturePin& f : kFixturePins) {
    HostPinRecord pin;
    pin.Version = kPinVersionKeyed;
    pin.KeyRef = keyReference(device_pub);
    pin.Principal = principal;
    pin.RuriRef = std::string(f.ruri_ref);
    pin.HostID = host_id;
    pin.ConnectorPub = connector;
    pin.State = f.state;
    pin.Baseline = std::string(kBaselineLegacyM1C);
    pin.ConnectorVersion = "0.1.0";
    pin.HostName = "Update fixture";
    pin.HostOS = "windows";
    pin.Targets = {"rdp"};
    pin.Enrollment.Kind = clientpairing::EnrollmentKind::kLegacyUnenrolled;
    pin.Enrollment.DevicePub = device_pub;
    pin.Enrollment.PairedAt = 1;
    pin.BindingB64 = encoding::Base64Encode(p2p::ruriclient::BindingBytes(principal, host_id, connector, "windows", 1));
    pin.BindingSigB64 = encoding::Base64Encode(
        p2p::ruriclient::SignBinding(device->secret_key, principal, host_id, connector, "windows", 1));
    pin.PairedAt = 1;
    const std::string key = *prefix + "pin/" + pin.RuriRef;

    if (level > 0) {
      Status read = store->View(key, [&](ByteView stored) { return decodeJSON(AsText(stored), pin); });
      if (!read) return Fail(read.error());
      if (!validRecord(f.state, pin) || pin.LocalRevision != level || pin.Principal != principal) {
        return Fail(ErrUnavailable());
      }
    }
    pin.LocalRevision = level + 1;
    if (!validRecord(f.state, pin)) return Fail(ErrUnavailable());
    Result<std::string> encoded = encodeJSON(pin);
    if (!encoded) return Fail(encoded.error());
    Status wrote = store->Update([&](vault::Tx& tx) { return tx.Put(key, AsBytes(*encoded)); });
    if (!wrote) return Fail(wrote.error());
  }
  device->secret_key.Wipe();
  return Ok();
}

}  // namespace kiv::clients::ruri
