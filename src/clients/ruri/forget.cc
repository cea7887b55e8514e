#include "clients/ruri/forget.h"

#include <algorithm>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/secret/secret.h"
#include "clients/ruri/custody.h"
#include "clients/ruri/errors.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/certtrust/certtrust.h"
#include "clients/vault/pinstore/pinstore.h"

namespace kiv::clients::ruri {
namespace {

constexpr std::string_view kDeleted = "deleted";
constexpr std::string_view kIntentPrefix = "local/ruri-profile-delete/v1/";

std::string_view AsText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Status activeForgetTx(vault::Tx& tx, std::string_view principal, std::string_view host_id) {
  Result<std::vector<std::string>> keys = tx.RecordKeys(kIntentPrefix);
  if (!keys) return Fail(keys.error());
  for (const std::string& key : *keys) {
    LocalForgetIntent intent;
    Result<bool> read = TxRead(tx, key, intent);
    if (!read) return Fail(ErrUnavailable());
    if (*read && intent.Principal == principal && intent.HostID == host_id) return Fail(ErrEnrollmentNonServing());
  }
  return Ok();
}

const json::LenientMembers<LocalForgetIntent>& LocalForgetIntent::Members() {
  using I = LocalForgetIntent;
  static const json::LenientMembers<I> table{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&I::V>("V"),
          json::Plain<&I::Scope>("Scope"),
          json::Plain<&I::ProfileID>("ProfileID"),
          json::Plain<&I::ProfileLogicalID>("ProfileLogicalID"),
          json::Plain<&I::Principal>("Principal"),
          json::Plain<&I::CredentialLogicalID>("CredentialLogicalID"),
          json::Plain<&I::DeviceCredentialID>("DeviceCredentialID"),
          json::Plain<&I::ExpectedGeneration>("ExpectedGeneration"),
          json::Plain<&I::RuriRef>("RuriRef"),
          json::Plain<&I::HostID>("HostID"),
          json::Plain<&I::ConnectorSHA256>("ConnectorSHA256"),
          json::Plain<&I::Tag>("Tag"),
          json::Plain<&I::ForgetHost>("ForgetHost"),
          json::Plain<&I::ForgetTarget>("ForgetTarget"),
      }};
  return table;
}

bool LocalForgetIntent::valid() const {
  const bool tag = Tag == "stream" || Tag == "rdp" || Tag == "vnc";
  return Scope.size() == 64 && IsLowerHex(Scope) && ExpectedGeneration >= 1 &&
         ExpectedGeneration <= 9007199254740991ull &&
         vault::certtrust::NewLogicalPeer(Principal, HostID, ConnectorSHA256, Tag).has_value() && V == 1 &&
         !ProfileID.empty() && ProfileID.size() <= 255 && !ProfileLogicalID.empty() && ProfileLogicalID.size() <= 255 &&
         ValidPrincipal(Principal) && ValidRuriRef(RuriRef) && !HostID.empty() && ConnectorSHA256.size() == 64 && tag &&
         (!ForgetHost || ForgetTarget);
}

std::optional<vault::certtrust::PinScope> LocalForgetIntent::certificateScope() const {
  if (Tag != "rdp" && Tag != "stream") return std::nullopt;
  Result<vault::certtrust::LogicalPeer> logical = vault::certtrust::NewLogicalPeer(Principal, HostID, ConnectorSHA256, Tag);
  if (!logical) return std::nullopt;
  vault::certtrust::PinScope scope;
  scope.Logical = *logical;
  scope.Protocol = "rdp";
  return scope;
}

std::string LocalForgetKey(const LocalForgetIntent& intent) {
  return std::string(kIntentPrefix) + intent.Scope + "/" + intent.ProfileID;
}

Status putForgetFenceTx(vault::Tx& tx, std::string_view prefix, std::string_view host_id, std::string_view suffix,
                        bool active) {
  freshForgetOperations fence;
  fence.Active = active;
  Result<std::string> bytes = EncodeFence(fence);
  if (!bytes) return Fail(bytes.error());
  return TxPut(tx, ForgetFenceKey(prefix, host_id, suffix), std::move(*bytes));
}

std::uint8_t forgetErrorEnum(const std::optional<Error>& err) {
  if (!err) return 0;
  if (Is(*err, vault::ErrLocked())) return 4;
  if (Is(*err, vault::ErrRecordMissing())) return 5;
  if (Is(*err, vault::privatefile::ErrStorageFailure())) return 6;
  if (Is(*err, ErrPairingStale())) return 8;
  if (Is(*err, ErrUnavailable())) return 7;
  return 1;
}

const json::LenientMembers<freshForgetOperations>& freshForgetOperations::Members() {
  using F = freshForgetOperations;
  static const json::LenientMembers<F> table{
      json::RefuseUnknownMembers{},
      {
          json::WhenTrue<&F::Active>("Active"),
          [] {
            json::LenientMember<F> m = json::Plain<&F::Operations>("Operations");
            m.write = [](std::string& out, const F& in) -> Status {
              if (in.Operations.empty()) {
                out.append("null");
                return Ok();
              }
              return json::Lenient<std::vector<std::string>>::Write(out, in.Operations);
            };
            return m;
          }(),
      }};
  return table;
}

Result<std::string> EncodeFence(const freshForgetOperations& fence) { return EncodeCanonical(fence); }

std::string ForgetFenceKey(std::string_view prefix, std::string_view host_id, std::string_view suffix) {
  std::string key(prefix);
  key += "local-forgotten/";
  key += host_id;
  key += '/';
  key += suffix;
  return key;
}

Status checkForgetFence(vault::Store& store, std::string_view prefix, std::string_view host_id, std::string_view tag) {
  for (std::string_view suffix : {std::string_view("*"), tag}) {
    if (suffix.empty()) continue;
    Status s = store.View(ForgetFenceKey(prefix, host_id, suffix), [](ByteView) { return Ok(); });
    if (s) return Fail(ErrEnrollmentNonServing());
    if (Is(s.error(), vault::ErrRecordMissing())) continue;
    return s;
  }
  return Ok();
}

Status admitFreshForgetTx(vault::Tx& tx, std::string_view prefix, bool registering, const PendingPin& pending) {
  const HostPinRecord& c = pending.Candidate;
  std::vector<std::string> suffixes{"*"};
  suffixes.insert(suffixes.end(), c.Targets.begin(), c.Targets.end());
  for (const std::string& suffix : suffixes) {
    const std::string key = ForgetFenceKey(prefix, c.HostID, suffix);
    std::optional<vault::RecordValue> value = tx.Get(key);
    if (!value) continue;
    freshForgetOperations fence;
    if (AsText(value->bytes.View()) == kDeleted) {
      value->bytes.Wipe();
      if (Status s = activeForgetTx(tx, c.Principal, c.HostID); !s) return s;
    } else {
      std::string_view stored = AsText(value->bytes.View());
      freshForgetOperations read;
      bool ok = static_cast<bool>(json::DecodeLenient(stored, read));
      if (ok) {
        Result<std::string> again = json::EncodeCanonical(read);
        ok = again && *again == stored;
      }
      value->bytes.Wipe();
      if (!ok) return Fail(ErrUnavailable());
      fence = std::move(read);
    }
    if (fence.Active) return Fail(ErrEnrollmentNonServing());
    const bool listed =
        std::find(fence.Operations.begin(), fence.Operations.end(), pending.Operation) != fence.Operations.end();
    if (registering) {
      if (listed) return Fail(ErrPairingStale());
      fence.Operations.push_back(pending.Operation);
      Result<std::string> bytes = json::EncodeCanonical(fence);
      if (!bytes) return Fail(ErrUnavailable());
      Status put = tx.Put(key, AsBytes(*bytes));
      Wipe(*bytes);
      if (!put) return put;
    } else if (!listed) {
      return Fail(ErrPairingStale());
    }
  }
  return Ok();
}

Status clearVerifiedForgetTx(vault::Tx& tx, std::string_view prefix, const HostPinRecord& pin) {
  tx.Delete(ForgetFenceKey(prefix, pin.HostID, "*"));
  for (const std::string& target : pin.Targets) tx.Delete(ForgetFenceKey(prefix, pin.HostID, target));
  const std::string connector = encoding::HexEncode(crypto::Sha256(pin.ConnectorPub));
  for (const std::string& target : pin.Targets) {
    if (target != "rdp" && target != "stream") continue;
    Result<vault::certtrust::LogicalPeer> logical =
        vault::certtrust::NewLogicalPeer(pin.Principal, pin.HostID, connector, target);
    if (!logical) return Fail(logical.error());
    vault::certtrust::PinScope scope;
    scope.Logical = *logical;
    scope.Protocol = "rdp";
    if (Status s = vault::pinstore::FinishDeletionInTransaction(tx, scope); !s) return s;
  }
  return Ok();
}

}  // namespace kiv::clients::ruri
