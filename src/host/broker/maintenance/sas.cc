#include "host/broker/maintenance/sas.h"

#include <array>
#include <utility>
#include <vector>

#include "base/encoding/encoding.h"
#include "base/enumtext/enumtext.h"
#include "host/custody/records.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/strictjson.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::broker {

using custody::ID16;
using custody::Policy;
using machineservice::ErrAuthorityRefused;
using machineservice::Refused;

namespace {

// In the order of the enumeration.
constexpr auto kPhases = enumtext::MakeTable<SASReceiptPhase>({
    {SASReceiptPhase::kPending, "pending"},
    {SASReceiptPhase::kAborted, "aborted"},
    {SASReceiptPhase::kApplied, "applied"},
    {SASReceiptPhase::kUndone, "undone"},
});
static_assert(static_cast<size_t>(SASReceiptPhase::kUndone) + 1 == kPhases.size());

// The transition table: from (none: any phase, or no receipt), move, to.
struct PhaseRow {
  std::optional<SASReceiptPhase> from;
  SASReceiptMove move;
  SASReceiptPhase to;
};
constexpr std::array<PhaseRow, 4> kPhaseRows = {{
    {std::nullopt, SASReceiptMove::kBegin, SASReceiptPhase::kPending},
    {SASReceiptPhase::kPending, SASReceiptMove::kAbort, SASReceiptPhase::kAborted},
    {SASReceiptPhase::kPending, SASReceiptMove::kApply, SASReceiptPhase::kApplied},
    {SASReceiptPhase::kApplied, SASReceiptMove::kUndo, SASReceiptPhase::kUndone},
}};

// Raw: standard padded base64 of the bytes, or null when there are none.
json::FieldSpec<sasValue> RawSpec() {
  json::FieldSpec<sasValue> spec;
  spec.name = "Raw";
  spec.required = true;
  spec.decode = [](const json::Value& in, sasValue& out, const json::Path& at) -> Status {
    if (in.is_null()) {
      out.Raw.clear();
      return Ok();
    }
    const std::string* s = in.if_string();
    if (!s) return Fail(json::ErrorAtPath(json::ErrWrongType(), at));
    Result<Bytes> b = encoding::Base64Decode(*s);
    // An empty value is written as null, never as an empty text.
    if (!b || b->empty()) return Fail(json::ErrorAtPath(json::ErrWrongType(), at));
    out.Raw = std::move(*b);
    return Ok();
  };
  spec.encode = [](const sasValue& in) {
    return in.Raw.empty() ? json::Value() : json::Value(encoding::Base64Encode(in.Raw));
  };
  spec.is_empty = [](const sasValue&) { return false; };
  return spec;
}

bool ReceiptShapeValid(const sasPolicyReceipt& r) {
  if (r.V != 1 || !r.phase() || r.Previous.Raw.size() > kSASValueLimit) return false;
  if (!r.Previous.Present && (r.Previous.Type != 0 || !r.Previous.Raw.empty())) return false;
  return true;
}

bool ReceiptBelongs(const sasPolicyReceipt& r, std::string_view owner, const ID16& installation) {
  return r.Installation == installation && r.Owner == owner;
}


// An open policy key, read and written through the registry stand-in. The key is a path, so
// closing it is leaving this scope.
Result<platform::RegistryKey> OpenPolicyKey(const platform::Registry& registry) {
  return registry.Open(platform::Hive::LocalMachine(), kSASPolicyKey);
}

Result<std::optional<sasPolicyReceipt>> ReadReceipt(const custody::FilePolicyStore& store) {
  Result<std::optional<Bytes>> bytes = store.ReadSASPolicyReceipt();
  if (!bytes) return Fail(bytes.error());
  if (!bytes->has_value() || (*bytes)->empty()) return std::optional<sasPolicyReceipt>();
  Result<sasPolicyReceipt> receipt = DecodeSASPolicyReceipt(**bytes);
  if (!receipt) return Fail(receipt.error());
  return std::optional<sasPolicyReceipt>(std::move(*receipt));
}

Status SaveReceipt(custody::FilePolicyStore& store, const sasPolicyReceipt& receipt) {
  std::string text = EncodeSASPolicyReceipt(receipt);
  return store.CommitSASPolicyReceipt(AsBytes(text));
}

// Brings a receipt left behind an interrupted write up to the value as it reads now, and
// publishes it when it moved.
Status Settle(custody::FilePolicyStore& store, sasPolicyReceipt& receipt, const sasValue& current) {
  std::optional<SASReceiptMove> settled = SettledSASPhase(receipt, current);
  if (!settled) return Ok();
  sasPolicyReceipt next = receipt;
  next.Move(*settled);
  if (Status s = SaveReceipt(store, next); !s) return s;
  receipt = std::move(next);
  return Ok();
}

}  // namespace

const json::Table<sasValue>& sasValue::JsonTable() {
  static const json::Table<sasValue> table{
      {json::Required("Present", &sasValue::Present), json::Required("Type", &sasValue::Type), RawSpec()},
      json::UnknownMembers::kRefuse,
      json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

const json::Table<sasPolicyReceipt>& sasPolicyReceipt::JsonTable() {
  static const json::Table<sasPolicyReceipt> table{
      {
          json::Required("V", &sasPolicyReceipt::V),
          custody::FixedBytes("Installation", &sasPolicyReceipt::Installation),
          json::Required("Owner", &sasPolicyReceipt::Owner),
          json::Required("Previous", &sasPolicyReceipt::Previous),
          json::Required("Phase", &sasPolicyReceipt::Phase),
      },
      json::UnknownMembers::kRefuse,
      json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

std::string_view SASReceiptPhaseText(SASReceiptPhase phase) { return kPhases.TextOf(phase); }

std::optional<SASReceiptPhase> SASReceiptPhaseOf(std::string_view text) { return kPhases.ParseOf(text); }

std::optional<SASReceiptPhase> SASReceiptTransition(std::optional<SASReceiptPhase> from, SASReceiptMove move) {
  for (const PhaseRow& row : kPhaseRows) {
    if (row.move == move && (!row.from || row.from == from)) return row.to;
  }
  return std::nullopt;
}

bool sasPolicyReceipt::Move(SASReceiptMove move) {
  std::optional<SASReceiptPhase> next = SASReceiptTransition(phase(), move);
  if (!next) return false;
  Phase = std::string(SASReceiptPhaseText(*next));
  return true;
}

sasValue BrokerSASValue() {
  return {true, platform::kRegDword, Bytes{std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0}}};
}

bool AllowsServices(const sasValue& v) {
  if (!v.Present || v.Type != platform::kRegDword || v.Raw.size() != 4) return false;
  if (v.Raw[1] != std::byte{0} || v.Raw[2] != std::byte{0} || v.Raw[3] != std::byte{0}) return false;
  return v.Raw[0] == std::byte{1} || v.Raw[0] == std::byte{3};
}

std::string EncodeSASPolicyReceipt(const sasPolicyReceipt& receipt) {
  return custody::EncodeDurable(receipt, sasPolicyReceipt::JsonTable());
}

Result<sasPolicyReceipt> DecodeSASPolicyReceipt(ByteView bytes) {
  sasPolicyReceipt receipt;
  if (Status s = machineservice::StrictJSON(bytes, receipt, custody::kSASReceiptLimit); !s) {
    return Fail(ErrAuthorityRefused().Because(s.error()));
  }
  return receipt;
}

Result<sasValue> readSASValue(const platform::RegistryKey& key) {
  Result<platform::RegistryValue> v = key.Query(kSASValueName);
  if (!v) {
    if (platform::IsWinError(v.error(), platform::kErrorFileNotFound)) return sasValue{};
    return Fail(ErrAuthorityRefused().Because(v.error()));
  }
  if (v->data.size() > kSASValueLimit) return Fail(ErrAuthorityRefused());
  return sasValue{true, v->type, v->data};
}

Status writeSASValue(const platform::RegistryKey& key, const sasValue& value, const SASStepHook& hook) {
  if (value.Present) {
    if (Status s = key.Set(kSASValueName, platform::RegistryValue{value.Type, value.Raw}); !s) {
      return Fail(ErrAuthorityRefused().Because(s.error()));
    }
  } else if (Status s = key.DeleteValue(kSASValueName); !s && !platform::IsWinError(s.error(), platform::kErrorFileNotFound)) {
    return s;
  }
  if (hook) hook("value-written");
  if (Status s = key.Flush(); !s) return Fail(ErrAuthorityRefused().Because(s.error()));
  if (hook) hook("value-flushed");
  Result<sasValue> back = readSASValue(key);
  if (!back) return Fail(back.error());
  if (!(*back == value)) return Refused();
  return Ok();
}

namespace {

class Workgroup final : public MachineJoin {
 public:
  Result<uint32_t> JoinStatus() const override { return uint32_t{2}; }
  Result<bool> AadJoined() const override { return false; }
};

}  // namespace

std::shared_ptr<const MachineJoin> WorkgroupMachineJoin() {
  static const std::shared_ptr<const MachineJoin> join = std::make_shared<Workgroup>();
  return join;
}

bool locallyManagedSASPolicy(const platform::Registry& registry, const MachineJoin& join) {
  Result<uint32_t> status = join.JoinStatus();
  if (!status || *status == kNetSetupDomainName) return false;
  Result<bool> aad = join.AadJoined();
  if (!aad || *aad) return false;
  for (std::string_view key : {kGroupPolicyHistoryKey, kMDMWindowsLogonKey}) {
    Result<platform::RegistryKey> opened = registry.Open(platform::Hive::LocalMachine(), key);
    // Only a key that is not there counts as absent; one that opens, or any other failure, is
    // policy that may be present.
    if (opened || !platform::IsWinError(opened.error(), platform::kErrorFileNotFound)) return false;
  }
  return true;
}

Status applySASPolicyReceipt(const sasReceiptOps& ops, sasPolicyReceipt receipt) {
  receipt.Move(SASReceiptMove::kBegin);
  if (Status s = ops.save(receipt); !s) return s;
  Result<sasValue> again = ops.read();
  if (!again || !(*again == receipt.Previous) || !ops.managed()) {
    receipt.Move(SASReceiptMove::kAbort);
    Status saved = ops.save(receipt);
    std::vector<Error> errors{ErrAuthorityRefused()};
    if (!again) errors.push_back(again.error());
    if (!saved) errors.push_back(saved.error());
    return Fail(errors.size() == 1 ? errors.front() : Error::Join(std::move(errors)));
  }
  // A failed write leaves the receipt pending; the next operation settles it from the value.
  if (Status s = ops.write(BrokerSASValue()); !s) return s;
  Result<sasValue> back = ops.read();
  if (back && *back == BrokerSASValue()) {
    receipt.Move(SASReceiptMove::kApply);
    return ops.save(receipt);
  }
  if (!back) return Fail(Error::Join({ErrAuthorityRefused(), back.error()}));
  return Refused();
}

Result<sasRestore> sasRestoreValue(const sasValue& current, std::string_view owner, const ID16& installation,
                                   const sasPolicyReceipt& receipt) {
  if (!ReceiptShapeValid(receipt) || !ReceiptBelongs(receipt, owner, installation)) return Fail(ErrAuthorityRefused());
  sasRestore out;
  if (receipt.phase() == SASReceiptPhase::kApplied && current == BrokerSASValue()) {
    out.value = receipt.Previous;
    out.now = true;
  }
  return out;
}

std::optional<SASReceiptMove> SettledSASPhase(const sasPolicyReceipt& receipt, const sasValue& current) {
  // The previous value never is the broker's own: a set-up over a value that already allows
  // services makes no receipt.
  const std::optional<SASReceiptPhase> phase = receipt.phase();
  if (phase == SASReceiptPhase::kPending) {
    if (current == receipt.Previous) return SASReceiptMove::kAbort;
    if (current == BrokerSASValue()) return SASReceiptMove::kApply;
  } else if (phase == SASReceiptPhase::kApplied && current == receipt.Previous && !(current == BrokerSASValue())) {
    return SASReceiptMove::kUndo;
  }
  return std::nullopt;
}

Status changeSASPolicy(const SASPolicyDeps& deps, bool undo) {
  if (!locallyManagedSASPolicy(*deps.registry, *deps.join)) return Refused();
  Result<platform::RegistryKey> key = OpenPolicyKey(*deps.registry);
  if (!key) return Fail(key.error());
  Result<sasValue> current = readSASValue(*key);
  if (!current) return Fail(current.error());
  const Policy policy = deps.policy();
  Result<std::optional<sasPolicyReceipt>> read = ReadReceipt(*deps.store);
  if (!read) return Fail(read.error());
  std::optional<sasPolicyReceipt>& receipt = *read;
  if (receipt) {
    if (!ReceiptShapeValid(*receipt) || !ReceiptBelongs(*receipt, policy.OwnerSID, policy.InstallationID)) {
      return Refused();
    }
    if (Status s = Settle(*deps.store, *receipt, *current); !s) return s;
  }

  if (!undo) {
    if (AllowsServices(*current)) return Ok();
    if (receipt && receipt->phase() != SASReceiptPhase::kUndone && receipt->phase() != SASReceiptPhase::kAborted) {
      return Refused();
    }
    sasPolicyReceipt next;
    next.V = 1;
    next.Installation = policy.InstallationID;
    next.Owner = policy.OwnerSID;
    next.Previous = *current;
    const platform::RegistryKey& k = *key;
    sasReceiptOps ops;
    ops.save = [&](const sasPolicyReceipt& r) { return SaveReceipt(*deps.store, r); };
    ops.read = [&] { return readSASValue(k); };
    ops.managed = [&] { return locallyManagedSASPolicy(*deps.registry, *deps.join); };
    ops.write = [&](const sasValue& v) { return writeSASValue(k, v, deps.hook); };
    return applySASPolicyReceipt(ops, std::move(next));
  }

  if (!receipt || receipt->phase() == SASReceiptPhase::kUndone) return Ok();
  Result<sasRestore> restore = sasRestoreValue(*current, policy.OwnerSID, policy.InstallationID, *receipt);
  if (!restore || !restore->now) return Refused();
  if (Status s = writeSASValue(*key, restore->value, deps.hook); !s) return s;
  receipt->Move(SASReceiptMove::kUndo);
  return SaveReceipt(*deps.store, *receipt);
}

Status configureSASPolicy(const SASPolicyDeps& deps, SASAdmission& admission, bool undo,
                          const machineservice::Peer& peer, const machineservice::PublicDetail& detail) {
  if (!(detail == machineservice::PublicDetail{})) return Refused();
  if (peer.Has(machineservice::Role::System)) return Refused();
  if (!admission.ManagementAllowed()) return Refused();
  if (!locallyManagedSASPolicy(*deps.registry, *deps.join)) return Refused();
  if (!admission.OwnerConfigurationAllowed(peer)) return Refused();
  return changeSASPolicy(deps, undo);
}

Status restoreSASPolicyForRemoval(const SASPolicyDeps& deps, const Policy& policy) {
  Result<std::optional<sasPolicyReceipt>> read = ReadReceipt(*deps.store);
  if (!read) {
    // A receipt that does not decode is refused; a read error passes as it came.
    return Fail(read.error());
  }
  if (!read->has_value()) return Ok();
  sasPolicyReceipt& receipt = **read;
  if (receipt.V != 1 || !ReceiptBelongs(receipt, policy.OwnerSID, policy.InstallationID)) return Refused();
  if (receipt.phase() == SASReceiptPhase::kUndone) return Ok();
  if (!locallyManagedSASPolicy(*deps.registry, *deps.join)) return Ok();
  Result<sasValue> current;
  {
    Result<platform::RegistryKey> key = OpenPolicyKey(*deps.registry);
    if (!key) return Fail(key.error());
    current = readSASValue(*key);
  }
  if (!current) return Fail(current.error());
  if (!ReceiptShapeValid(receipt)) return Refused();
  // A set-up that wrote the broker's value but was cut off before its receipt said so is
  // restored like an applied one.
  if (std::optional<SASReceiptMove> settled = SettledSASPhase(receipt, *current)) receipt.Move(*settled);
  Result<sasRestore> restore = sasRestoreValue(*current, policy.OwnerSID, policy.InstallationID, receipt);
  if (!restore) return Fail(restore.error());
  if (!restore->now) return Ok();
  SASPolicyDeps bound = deps;
  bound.policy = [policy] { return policy; };
  return changeSASPolicy(bound, true);
}

}  // namespace kiv::host::broker
