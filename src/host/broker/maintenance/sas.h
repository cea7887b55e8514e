// The broker's custody of the machine policy value SoftwareSASGeneration: it sets the value to
// let services raise the secure attention sequence on request of the owner, records what stood
// there before in a receipt (sas-policy-receipt.json in the broker folder), and puts the old
// value back on request or when the host is removed. The value is touched only on a locally
// managed machine. Every refusal is machineservice::ErrAuthorityRefused().
//
// A receipt moves through "pending" (set-up started), "aborted" (the value changed under the
// set-up), "applied" (the broker's value stands) and "undone" (the previous value is back). A
// write interrupted between the registry and the receipt leaves the receipt behind the value;
// the next operation reads the value back and settles the receipt first:
//   - "pending" and the value is the receipt's previous one: the set-up never wrote, "aborted";
//   - "pending" and the value is the broker's own: the set-up wrote, "applied";
//   - "applied" and the value is the receipt's previous one: the undo wrote, "undone".
// Any other value leaves the receipt as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "host/authority/authority.h"
#include "host/custody/deps.h"
#include "host/custody/statestore.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/publicdetail.h"
#include "platform/registry/registry.h"

namespace kiv::host::broker {

inline constexpr std::string_view kSASPolicyKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr std::string_view kSASValueName = "SoftwareSASGeneration";
inline constexpr std::string_view kGroupPolicyHistoryKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\History";
inline constexpr std::string_view kMDMWindowsLogonKey = "Software\\Microsoft\\PolicyManager\\current\\device\\WindowsLogon";
inline constexpr size_t kSASValueLimit = 4096;
inline constexpr uint32_t kNetSetupDomainName = 3;

// One registry value as found.
struct sasValue {
  bool Present = false;
  uint32_t Type = 0;  // 0 when absent
  Bytes Raw;          // exactly as stored; empty when absent
  bool operator==(const sasValue&) const = default;
  static const json::Table<sasValue>& JsonTable();
};

// REG_DWORD 1: services may generate the sequence.
sasValue BrokerSASValue();
// Type 4, four bytes, 1 or 3.
bool AllowsServices(const sasValue& v);

// The phases of a receipt, each with its one text, the one its "Phase" member stores.
enum class SASReceiptPhase : uint8_t {
  kPending,  // "pending": the set-up started
  kAborted,  // "aborted": the value changed under the set-up
  kApplied,  // "applied": the broker's value stands
  kUndone,   // "undone": the previous value is back
};

std::string_view SASReceiptPhaseText(SASReceiptPhase phase);
// The phase a text names, if any.
std::optional<SASReceiptPhase> SASReceiptPhaseOf(std::string_view text);

// The ways a receipt moves: one for each row of its transition table.
enum class SASReceiptMove : uint8_t {
  kBegin,  // any receipt, or none -> "pending": a set-up starts over the value as it reads
  kAbort,  // "pending" -> "aborted": the value is not the one the set-up recorded
  kApply,  // "pending" -> "applied": the broker's value reads back
  kUndo,   // "applied" -> "undone": the previous value reads back
};

// The phase `move` leads to from `from` (nullopt: no receipt, or a text no phase has); nullopt
// when the table has no such row.
std::optional<SASReceiptPhase> SASReceiptTransition(std::optional<SASReceiptPhase> from, SASReceiptMove move);

struct sasPolicyReceipt {
  uint32_t V = 0;
  custody::ID16 Installation{};
  std::string Owner;
  sasValue Previous;
  // The phase's text as the receipt stores it; a text no phase has is kept as read (and the
  // receipt refused where its shape is checked).
  std::string Phase;
  bool operator==(const sasPolicyReceipt&) const = default;
  static const json::Table<sasPolicyReceipt>& JsonTable();
  // The phase the text names, if any.
  std::optional<SASReceiptPhase> phase() const { return SASReceiptPhaseOf(Phase); }
  // Takes `move` through the transition table: the text becomes the next phase's, or the
  // receipt stays as it is and the answer is false when the table has no such row.
  bool Move(SASReceiptMove move);
};

// Compact JSON, members in the record's order.
std::string EncodeSASPolicyReceipt(const sasPolicyReceipt& receipt);
// Strict: at most 8192 bytes, no unknown or repeated members, no trailing data; refused otherwise.
Result<sasPolicyReceipt> DecodeSASPolicyReceipt(ByteView bytes);

Result<sasValue> readSASValue(const platform::RegistryKey& key);
// A test seam: called after the value is set or deleted ("value-written") and after the flush
// ("value-flushed").
using SASStepHook = std::function<void(std::string_view step)>;
Status writeSASValue(const platform::RegistryKey& key, const sasValue& value, const SASStepHook& hook = nullptr);

// How the machine is joined (NetGetJoinInformation and NetGetAadJoinInformation).
class MachineJoin {
 public:
  virtual ~MachineJoin() = default;
  // The join status; an error when it cannot be read.
  virtual Result<uint32_t> JoinStatus() const = 0;
  // Whether join information for an Entra tenant is returned; an error when it cannot be read.
  virtual Result<bool> AadJoined() const = 0;
};

// The machines these programs run on join no domain or tenant: a workgroup machine (status 2)
// with no Entra join.
std::shared_ptr<const MachineJoin> WorkgroupMachineJoin();

bool locallyManagedSASPolicy(const platform::Registry& registry, const MachineJoin& join);

// The four operations applySASPolicyReceipt works through.
struct sasReceiptOps {
  std::function<Status(const sasPolicyReceipt&)> save;
  std::function<Result<sasValue>()> read;
  std::function<bool()> managed;
  std::function<Status(const sasValue&)> write;
};

Status applySASPolicyReceipt(const sasReceiptOps& ops, sasPolicyReceipt receipt);

struct sasRestore {
  sasValue value;     // what to restore
  bool now = false;   // restore it now
};
Result<sasRestore> sasRestoreValue(const sasValue& current, std::string_view owner, const custody::ID16& installation,
                                   const sasPolicyReceipt& receipt);

// The move that settles a receipt left behind an interrupted write, given the value as it reads
// now; nullopt when it stays as it is.
std::optional<SASReceiptMove> SettledSASPhase(const sasPolicyReceipt& receipt, const sasValue& current);

// What set-up and undo need of the broker.
struct SASPolicyDeps {
  custody::FilePolicyStore* store = nullptr;
  // The durable policy (its InstallationID and OwnerSID).
  std::function<custody::Policy()> policy;
  const platform::Registry* registry = nullptr;
  std::shared_ptr<const MachineJoin> join = WorkgroupMachineJoin();
  SASStepHook hook;  // test seam, passed to writeSASValue
};

// The broker's set-up (undo false) and undo of the value.
Status changeSASPolicy(const SASPolicyDeps& deps, bool undo);

// What the admission of operations 44 and 45 reads of the sharing authority.
class SASAdmission {
 public:
  virtual ~SASAdmission() = default;
  virtual bool ManagementAllowed() = 0;
  virtual bool OwnerConfigurationAllowed(const machineservice::Peer& peer) = 0;
};

// The admission's questions put to the sharing authority.
class AuthoritySASAdmission final : public SASAdmission {
 public:
  explicit AuthoritySASAdmission(authority::Authority& authority) : authority_(authority) {}
  bool ManagementAllowed() override { return authority_.ManagementAllowed(); }
  bool OwnerConfigurationAllowed(const machineservice::Peer& peer) override {
    return authority_.OwnerConfigurationAllowed(peer);
  }

 private:
  authority::Authority& authority_;
};

// Operations 44 (undo false) and 45 (undo true): admission, then changeSASPolicy.
Status configureSASPolicy(const SASPolicyDeps& deps, SASAdmission& admission, bool undo,
                          const machineservice::Peer& peer, const machineservice::PublicDetail& detail);

// Removal: puts the previous value back where the receipt allows it.
Status restoreSASPolicyForRemoval(const SASPolicyDeps& deps, const custody::Policy& policy);

}  // namespace kiv::host::broker
