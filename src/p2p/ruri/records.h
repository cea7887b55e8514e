// The paired store's records: the first form's entries and document, and the paired-access
// file (the second form) with its bindings and outbox items. Members are listed in file order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/json/lenient.h"
#include "p2p/pairing/accessrecords.h"
#include "p2p/registry/bounded.h"
#include "p2p/registry/ledgerrecords.h"

namespace kiv::p2p::ruri {

// What the paired-access file holds at most.
inline constexpr std::size_t kMaxBindings = 256;
inline constexpr std::size_t kMaxQuarantine = 4096;
inline constexpr std::size_t kMaxOutbox = 4096;

// One paired device of the first form (and a quarantined one of the second).
struct PairedEntry {
  std::string Principal;
  Bytes DevicePub;
  std::string Label;           // left out when empty
  std::int64_t PairedAt = 0;   // Unix seconds; left out when 0
  std::string ApprovalPolicy;  // "off", "on", "other-device" or empty; left out when empty

  bool operator==(const PairedEntry&) const = default;
  static const json::LenientMembers<PairedEntry>& Members() {
    using E = PairedEntry;
    static const json::LenientMembers<E> table(json::RefuseUnknownMembers{},
                                               {
                                                   json::Plain<&E::Principal>("principal"),
                                                   json::Plain<&E::DevicePub>("devicePub"),
                                                   json::OmitEmpty<&E::Label>("label"),
                                                   json::OmitEmpty<&E::PairedAt>("pairedAt"),
                                                   json::OmitEmpty<&E::ApprovalPolicy>("approvalPolicy"),
                                               });
    return table;
  }
};

struct pairedFileV1 {
  std::int64_t V = 0;
  std::vector<PairedEntry> Entries;

  static const json::LenientMembers<pairedFileV1>& Members() {
    using F = pairedFileV1;
    static const json::LenientMembers<F> table(json::RefuseUnknownMembers{},
                                               {
                                                   json::Plain<&F::V>("v"),
                                                   json::Plain<&F::Entries>("entries"),
                                               });
    return table;
  }
};

// One principal bound to the host: its ledger, its approval policy, the device migrated from the
// first form (if any) and which of the ledger's devices are committed.
struct UserHostBinding {
  registry::HostAccessState Access;
  std::string ApprovalPolicy;
  std::string LegacyDeviceID;
  std::map<std::string, bool> Committed;

  bool operator==(const UserHostBinding&) const = default;
  static const json::LenientMembers<UserHostBinding>& Members() {
    using B = UserHostBinding;
    static const json::LenientMembers<B> table{
        json::Plain<&B::Access>("access"),
        json::Plain<&B::ApprovalPolicy>("approvalPolicy"),
        json::Plain<&B::LegacyDeviceID>("legacyDeviceId"),
        registry::BoundedPlain<&B::Committed>("committed"),
    };
    return table;
  }
};

inline constexpr const char* kPhasePendingSignal = "pending-signal";
inline constexpr const char* kPhaseLegacyPendingSignal = "legacy-pending-signal";
inline constexpr const char* kPhaseAbortedSignal = "aborted-signal";
inline constexpr const char* kPhaseRecoveredSignal = "recovered-signal";
inline constexpr const char* kPhaseCommitted = "committed";

// One ledger event on its way to the online service.
struct HostOutboxItem {
  json::Ref<pairing::AccessDeviceAuthorization> Authorization;  // left out when absent
  registry::HostAccessEvent Event;
  std::string Phase;
  json::Ref<registry::HostAccessReceipt> Receipt;
  json::Ref<registry::HostAccessAcknowledgment> Acknowledgment;

  bool operator==(const HostOutboxItem&) const = default;
  static const json::LenientMembers<HostOutboxItem>& Members() {
    using I = HostOutboxItem;
    static const json::LenientMembers<I> table{
        json::OmitEmpty<&I::Authorization>("authorization"),
        json::Plain<&I::Event>("event"),
        json::Plain<&I::Phase>("phase"),
        json::Plain<&I::Receipt>("receipt"),
        json::Plain<&I::Acknowledgment>("acknowledgment"),
    };
    return table;
  }
};

struct pairedFileV2 {
  std::int64_t V = 0;
  std::string HostID;
  Bytes ConnectorPub;
  std::vector<UserHostBinding> Bindings;
  std::vector<PairedEntry> Quarantine;
  std::vector<HostOutboxItem> Outbox;

  bool operator==(const pairedFileV2&) const = default;
  static const json::LenientMembers<pairedFileV2>& Members() {
    using F = pairedFileV2;
    static const json::LenientMembers<F> table{
        json::Plain<&F::V>("v"),
        json::Plain<&F::HostID>("hostId"),
        json::Plain<&F::ConnectorPub>("connectorPub"),
        registry::BoundedPlain<&F::Bindings, kMaxBindings>("bindings"),
        registry::BoundedPlain<&F::Quarantine, kMaxQuarantine>("quarantine"),
        registry::BoundedPlain<&F::Outbox, kMaxOutbox>("outbox"),
    };
    return table;
  }
};

}  // namespace kiv::p2p::ruri
