#include "p2p/ruri/policyrecord.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "p2p/hostid/hostid.h"

namespace kiv::p2p::ruri {
namespace {

tl::unexpected<Error> Unavailable() { return Fail(ErrPolicyUnavailable()); }
tl::unexpected<Error> Expired() { return Fail(ErrPolicyRelaxationExpired()); }

Error SysError(std::string_view what, int e) {
  return Error::New(std::string(what) + ": " + std::generic_category().message(e)).WithPayload(durable::OsError{e});
}

bool Listed(const std::optional<std::vector<std::string>>& list, const std::string& item) {
  return list && std::find(list->begin(), list->end(), item) != list->end();
}

bool IsOffPhase(std::string_view phase) {
  return phase == "prepared-off" || phase == "effective-off" || phase == "confirming-off" || phase == "confirmed-off";
}

}  // namespace

const Error& ErrCorruptPolicyState() {
  static const Error e = Error::New("ruri: corrupt policy state");
  return e;
}

const Error& ErrPolicyRelaxationExpired() {
  static const Error e = Error::New("ruri: policy relaxation expired");
  return e;
}

const json::Table<DurableOffCommit>& DurableOffCommit::JsonTable() {
  static const json::Table<DurableOffCommit> table{{
      json::Required("v", &DurableOffCommit::V),
      json::Required("connectorSigBase64", &DurableOffCommit::ConnectorSigBase64),
  }};
  return table;
}

const json::Table<DurableOffConfirmation>& DurableOffConfirmation::JsonTable() {
  static const json::Table<DurableOffConfirmation> table{{
      json::Required("observationRequestId", &DurableOffConfirmation::ObservationRequestID),
      json::Required("observation", &DurableOffConfirmation::Observation),
      json::Required("result", &DurableOffConfirmation::Result),
  }};
  return table;
}

const json::Table<DurablePolicyRecord>& DurablePolicyRecord::JsonTable() {
  static const json::Table<DurablePolicyRecord> table{{
      json::Optional("offCommit", &DurablePolicyRecord::OffCommit, json::kOmitEmpty),
      json::Optional("offConfirmation", &DurablePolicyRecord::OffConfirmation, json::kOmitEmpty),
      json::Required("v", &DurablePolicyRecord::V),
      json::Required("phase", &DurablePolicyRecord::Phase),
      json::Required("snapshot", &DurablePolicyRecord::Snapshot),
      json::Required("preparedAck", &DurablePolicyRecord::PreparedAck),
      json::Required("highWaterRevision", &DurablePolicyRecord::HighWaterRevision),
      json::Required("observationGeneration", &DurablePolicyRecord::ObservationGeneration),
      json::Required("relaxationCeiling", &DurablePolicyRecord::RelaxationCeiling),
      json::Optional("unattendedSecretToken", &DurablePolicyRecord::UnattendedSecretToken, json::kOmitEmpty),
      json::Optional("retiredPasswordGeneration", &DurablePolicyRecord::RetiredPasswordGeneration, json::kOmitEmpty),
      json::Required("expiredTransactions", &DurablePolicyRecord::ExpiredTransactions),
  }};
  return table;
}

std::string EncodePolicyRecord(const DurablePolicyRecord& record) {
  DurablePolicyRecord out = record;
  if (out.ExpiredTransactions && out.ExpiredTransactions->empty()) out.ExpiredTransactions.reset();
  return json::Encode(json::ToValue(out), json::WriteOptions{});
}

Result<DurablePolicyRecord> DecodePolicyRecord(std::string_view text) {
  if (text.size() > kMaxPolicyRecordBytes) return Fail(ErrCorruptPolicyState());
  auto tree = json::DecodeStrict(text, json::Limits(kMaxPolicyRecordBytes, 16,
                                                    {json::DepthRule::Scalars::kDoNotCount,
                                                     json::DepthRule::Root::kLevel0}));
  if (!tree) return Fail(ErrCorruptPolicyState());
  auto record = json::FromValue<DurablePolicyRecord>(*tree);
  if (!record) return Fail(ErrCorruptPolicyState());
  if (record->ExpiredTransactions && record->ExpiredTransactions->empty()) record->ExpiredTransactions.reset();
  return std::move(*record);
}

Result<DurablePolicyRecord> readPolicyRecord(const std::string& path) {
  auto bytes = durable::ReadFileBounded(path, kMaxPolicyRecordBytes + 1);
  if (!bytes) {
    if (Is(bytes.error(), durable::ErrTooLarge())) return Fail(ErrCorruptPolicyState());
    return Fail(bytes.error());
  }
  return DecodePolicyRecord(AsText(*bytes));
}

void RemovePolicyRecordTemporaries(const std::string& path) {
  constexpr std::string_view kPrefix = ".ruzozar-policy-";
  constexpr std::size_t kSuffix = 6;  // mkstemp's
  const std::filesystem::path target(path);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != kPrefix.size() + kSuffix || !name.starts_with(kPrefix)) continue;
    // unlink never follows a link, and refuses a folder.
    (void)::unlink(it->path().c_str());
  }
}

Status writePolicyRecordReplacing(const std::string& path, const ReplaceFunc& replace,
                                  const DurablePolicyRecord& record) {
  const std::string text = EncodePolicyRecord(record);
  const std::filesystem::path target(path);
  const std::string folder = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return Fail(SysError("mkdir " + folder, ec.value()));
    if (::chmod(folder.c_str(), 0700) != 0) return Fail(SysError("chmod " + folder, errno));
  }
  std::string temp = folder + "/.ruzozar-policy-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail(SysError("create " + temp, errno));
  durable::UniqueFd file(fd);
  auto fail = [&](Error e) -> Status {
    ::unlink(temp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(file.get(), 0600) != 0) return fail(SysError("chmod " + temp, errno));
  if (Status s = durable::WriteSyncClose(std::move(file), AsBytes(text), temp); !s) return fail(s.error());
  if (Status s = replace(temp, path); !s) return fail(s.error());
  return {};
}

bool validPreparedAckForRecord(bool prepared, ByteView connector_public_key, const DurablePolicyRecord& record) {
  if (!record.PreparedAck) return false;
  const HostPolicyAck& ack = *record.PreparedAck;
  const PolicyStateSnapshot& v = record.Snapshot.Value;
  if (!AckBindsValue(ack, v)) return false;
  if (prepared) {
    auto digest = PolicyStateDigestText(v);
    if (!digest || *digest != ack.PreparedStateDigest) return false;
  }
  auto sig = encoding::Base64UrlDecode(ack.ConnectorSigBase64);
  const Bytes bytes = HostPolicyAckBytes(ack);
  if (!sig || sig->size() != crypto::kEd25519SignatureSize || bytes.empty() ||
      !crypto::Ed25519Verify(connector_public_key, bytes, *sig)) {
    return false;
  }
  if (prepared) return true;
  auto ack_digest = HostPolicyAckDigest(ack);
  return ack_digest && v.HostAckDigest && *ack_digest == *v.HostAckDigest;
}

Status validateDurablePolicyRecord(PolicySnapshotVerifier* verifier, pairing::UnattendedSecretProvider* secrets,
                                   ByteView connector_public_key, const DurablePolicyRecord& record,
                                   OffConfirmationVerifier* off_verifier) {
  const PolicyStateSnapshot& v = record.Snapshot.Value;
  if (verifier == nullptr || secrets == nullptr || connector_public_key.size() != crypto::kEd25519PublicKeySize ||
      record.V != 1 || record.ObservationGeneration == 0 || record.HighWaterRevision != v.PolicyRevision) {
    return Unavailable();
  }
  if (record.OffCommit && record.Phase != "confirmed-off") return Unavailable();
  if (!validSignedPolicySnapshot(record.Snapshot) || !verifier->VerifyPolicySnapshot(record.Snapshot)) {
    return Unavailable();
  }
  if (hostid::deriveHostID(connector_public_key) != v.HostID) return Unavailable();
  if (record.Phase == "expired") {
    if ((!validPendingOff(v) && !validEffectiveOff(v)) || record.RelaxationCeiling == 0 || !v.RelaxationExpiresAt ||
        *v.RelaxationExpiresAt > record.RelaxationCeiling || !v.TransactionDigest ||
        !Listed(record.ExpiredTransactions, *v.TransactionDigest) || record.OffConfirmation) {
      return Unavailable();
    }
    return {};
  }
  if (record.Phase == "required") {
    if (!ValidRequiredShape(v) || record.PreparedAck || record.RelaxationCeiling != 0 ||
        !record.UnattendedSecretToken.empty() || record.OffConfirmation) {
      return Unavailable();
    }
    return {};
  }
  if (!IsOffPhase(record.Phase)) return Unavailable();
  const bool prepared = record.Phase == "prepared-off";
  const bool shape = prepared ? validPendingOff(v) : validEffectiveOff(v);
  if (!shape || !v.PasswordGeneration || record.RetiredPasswordGeneration >= *v.PasswordGeneration ||
      record.RelaxationCeiling == 0 || record.UnattendedSecretToken.empty() || !v.RelaxationExpiresAt ||
      *v.RelaxationExpiresAt > record.RelaxationCeiling) {
    return Unavailable();
  }
  const bool confirming = record.Phase == "confirming-off" || record.Phase == "confirmed-off";
  if (record.OffConfirmation.has_value() != confirming) return Unavailable();
  if (record.PreparedAck) {
    if (!validPreparedAckForRecord(prepared, connector_public_key, record)) return Unavailable();
  } else if (!prepared) {
    return Unavailable();
  }
  const pairing::UnattendedSecretSnapshot secret = secrets->ObserveUnattendedSecret();
  const bool present = secret.State == pairing::UnattendedSecretState::kPresent;
  if (!(secret.State == pairing::UnattendedSecretState::kAbsent || (present && !secret.Token.empty()))) {
    return Unavailable();
  }
  if (present && secret.HostID != v.HostID && secret.PasswordGeneration == *v.PasswordGeneration &&
      v.KdfSaltBase64 && secret.KDFSaltBase64 == *v.KdfSaltBase64 && secret.Token == record.UnattendedSecretToken) {
    return Unavailable();
  }
  if (record.OffConfirmation && off_verifier == nullptr) return Unavailable();
  if (!present || secret.HostID != v.HostID || secret.PasswordGeneration != *v.PasswordGeneration ||
      !v.KdfSaltBase64 || secret.KDFSaltBase64 != *v.KdfSaltBase64 || secret.Token.empty() ||
      secret.Token != record.UnattendedSecretToken || !record.PreparedAck) {
    return Expired();
  }
  if (!record.OffConfirmation) return {};
  return off_verifier->validate(connector_public_key, record) ? Status{} : Expired();
}

}  // namespace kiv::p2p::ruri
