#include "p2p/ruri/pairedaccess.h"

#include <unistd.h>

#include <cstring>
#include <set>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/timefmt/timefmt.h"
#include "p2p/durablereplace/durablereplace.h"
#include "p2p/hostid/hostid.h"
#include "p2p/keyfile/keyfile.h"
#include "p2p/pairing/authorization.h"
#include "p2p/registry/hostjson.h"
#include "p2p/registry/receipts.h"

namespace kiv::p2p::ruri {

using registry::ErrInvalidAuthority;

const Error& ErrDurabilityUncertain() {
  static const Error e = Error::New("ruri: Host access durability uncertain; reload required");
  return e;
}

namespace {

std::string BindingKey(std::string_view principal, std::string_view host_id) {
  return std::string(principal) + "/" + std::string(host_id);
}

std::string EventKey(const registry::HostAccessEvent& e) {
  return BindingKey(e.Principal, e.HostID) + "/" + e.TransactionID;
}

const UserHostBinding* FindBinding(const pairedFileV2& f, std::string_view principal, std::string_view host_id) {
  for (const UserHostBinding& b : f.Bindings) {
    if (b.Access.Principal == principal && b.Access.HostID == host_id) return &b;
  }
  return nullptr;
}

bool IsPendingPhase(std::string_view phase) {
  return phase == kPhasePendingSignal || phase == kPhaseAbortedSignal || phase == kPhaseRecoveredSignal ||
         phase == kPhaseLegacyPendingSignal;
}

Status Invalid() { return Fail(ErrInvalidAuthority()); }

Status CheckFile(const pairedFileV2& f) {
  if (f.ConnectorPub.size() != crypto::kEd25519PublicKeySize || hostid::deriveHostID(f.ConnectorPub) != f.HostID ||
      f.V != 2) {
    return Invalid();
  }
  if (f.Bindings.size() > kMaxBindings || f.Quarantine.size() > kMaxQuarantine || f.Outbox.size() > kMaxOutbox) {
    return Invalid();
  }
  std::set<std::string> bindings;
  std::set<std::string> events;
  for (const UserHostBinding& b : f.Bindings) {
    const registry::HostAccessState& a = b.Access;
    if (a.HostID != f.HostID || a.ConnectorPub != f.ConnectorPub) return Invalid();
    const std::string key = BindingKey(a.Principal, a.HostID);
    if (bindings.count(key) || !ValidApprovalPolicy(b.ApprovalPolicy)) return Invalid();
    if (!registry::ValidateHostAccess(a.Principal, a.HostID, a.ConnectorPub, a)) return Invalid();
    bindings.insert(key);
    if (!b.LegacyDeviceID.empty()) {
      auto d = a.Devices.find(b.LegacyDeviceID);
      auto c = b.Committed.find(b.LegacyDeviceID);
      if (d == a.Devices.end() || d->second.Grant.Revision != 1 || c == b.Committed.end()) return Invalid();
    }
    for (const auto& [device, marked] : b.Committed) {
      if (!marked || !a.Devices.count(device)) return Invalid();
    }
    for (const registry::HostAccessEvent& e : a.Events) {
      if (!events.insert(EventKey(e)).second) return Invalid();
    }
  }
  std::set<std::string> covered;
  for (const HostOutboxItem& item : f.Outbox) {
    const registry::HostAccessEvent& e = item.Event;
    const std::string key = EventKey(e);
    if (!events.count(key) || covered.count(key)) return Invalid();
    const UserHostBinding* b = FindBinding(f, e.Principal, e.HostID);
    if (!b) return Invalid();
    const registry::HostAccessEvent* ledger_event = nullptr;
    for (const registry::HostAccessEvent& le : b->Access.Events) {
      if (le.TransactionID == e.TransactionID) ledger_event = &le;
    }
    if (!ledger_event || !(*ledger_event == e)) return Invalid();
    covered.insert(key);
    if (item.Phase == kPhaseCommitted) {
      if (!item.Receipt || !item.Acknowledgment ||
          !registry::VerifyHostAcknowledgment(e.Principal, f.HostID, f.ConnectorPub, *item.Acknowledgment, e,
                                              *item.Receipt)) {
        return Invalid();
      }
    } else if (IsPendingPhase(item.Phase)) {
      if (item.Receipt || item.Acknowledgment) return Invalid();
    } else {
      return Invalid();
    }
    if (item.Phase == kPhaseLegacyPendingSignal &&
        (e.Operation != "enroll" || e.Revision != 1 || e.DeviceID != b->LegacyDeviceID)) {
      return Invalid();
    }
    if (item.Authorization && !validHostEnrollmentAuthorization(*item.Authorization, e)) return Invalid();
    if (e.Operation == "enroll") {
      const bool marked = b->Committed.count(e.DeviceID) > 0;
      const bool should = item.Phase == kPhaseCommitted || item.Phase == kPhaseLegacyPendingSignal;
      if (marked != should) return Invalid();
    }
  }
  if (covered.size() != events.size()) return Invalid();
  for (const PairedEntry& q : f.Quarantine) {
    if (q.Principal.empty() || q.DevicePub.size() != crypto::kEd25519PublicKeySize ||
        !ValidApprovalPolicy(q.ApprovalPolicy)) {
      return Invalid();
    }
  }
  return Ok();
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Error SysError(std::string_view what, int e) {
  return Error::New(std::string(what) + ": " + std::strerror(e)).WithPayload(durable::OsError{e});
}

}  // namespace

Result<pairedFileV2> decodePairedV2(std::string_view bytes) {
  pairedFileV2 f;
  if (!registry::DecodeHostAccessJSON(bytes, f, registry::kPairedAccessFileLimit)) return Fail(ErrInvalidAuthority());
  if (Status s = CheckFile(f); !s) return Fail(s.error());
  return f;
}

Result<std::string> encodePairedV2(const pairedFileV2& file) { return registry::EncodeHostAccessJSON(file); }

Result<PairedStore> readPairedAccess(std::string_view bytes) {
  Result<pairedFileV2> f = decodePairedV2(bytes);
  if (!f) return Fail(Error::Wrap("ruri: paired v2: ", f.error()));
  PairedStore store;
  store.access = std::move(*f);
  return store;
}

bool validHostEnrollmentAuthorization(const pairing::AccessDeviceAuthorization& a,
                                      const registry::HostAccessEvent& e) {
  const pairing::AccessDeviceRequest& r = a.Request;
  return pairing::VerifyAccessDeviceAuthorization(a) && e.Operation == "enroll" && e.Grant &&
         e.Principal == r.Principal && e.HostID == r.HostID && e.ConnectorPub == r.ConnectorPub &&
         e.Grant->DevicePub == r.DevicePub && e.TransactionID == r.TransactionID && e.EnrollmentID == r.TransactionID &&
         r.ExpectedRevision < registry::kMaxRevision && e.Revision == r.ExpectedRevision + 1 &&
         e.PreviousHead == r.ExpectedHead && registry::ValidAccessLabel(r.Label);
}

Status ValidateRetainedPairedImage(std::string_view image, ByteView connector_pub) {
  if (Status s = registry::ScanHostAccessJSON(image, registry::kPairedAccessFileLimit); !s) return s;
  Result<PairedStore> store = decodePairedStore(image, "retained migration image");
  if (!store) return Fail(store.error());
  return store->ValidateHostCustody(connector_pub);
}

std::optional<PairedEntry> LookupLegacy(const PairedStore& store, std::string_view principal) {
  if (!store.access) return std::nullopt;
  const pairedFileV2& f = *store.access;
  std::optional<PairedEntry> found;
  int produced = 0;
  for (const UserHostBinding& b : f.Bindings) {
    if (b.Access.Principal != principal || b.Access.HostID != f.HostID) continue;
    std::optional<registry::DeviceEnrollment> d =
        store.LookupActiveDevice(principal, b.Access.HostID, b.LegacyDeviceID);
    if (!d) return std::nullopt;
    PairedEntry entry;
    entry.Principal = std::string(principal);
    entry.DevicePub = d->Grant.DevicePub;
    entry.Label = d->Label;
    if (d->Grant.EnrolledAt) {
      Result<int64_t> secs = timefmt::ParseUnixSeconds(*d->Grant.EnrolledAt);
      if (secs) entry.PairedAt = *secs;
    }
    entry.ApprovalPolicy = b.ApprovalPolicy;
    found = std::move(entry);
    ++produced;
  }
  if (produced != 1) return std::nullopt;
  return found;
}

std::optional<UserHostBinding> PairedStore::LookupBinding(std::string_view principal, std::string_view host_id) const {
  if (!access) return std::nullopt;
  const UserHostBinding* b = FindBinding(*access, principal, host_id);
  if (!b) return std::nullopt;
  return *b;
}

std::optional<registry::DeviceEnrollment> PairedStore::LookupActiveDevice(std::string_view principal,
                                                                          std::string_view host_id,
                                                                          std::string_view device_id) const {
  if (!access) return std::nullopt;
  const UserHostBinding* b = FindBinding(*access, principal, host_id);
  if (!b) return std::nullopt;
  const std::string id(device_id);
  auto c = b->Committed.find(id);
  auto d = b->Access.Devices.find(id);
  if (c == b->Committed.end() || !c->second || d == b->Access.Devices.end() || d->second.Revocation) {
    return std::nullopt;
  }
  return d->second;
}

Status PairedStore::ValidateHostCustody(ByteView connector_pub) const {
  if (connector_pub.size() != crypto::kEd25519PublicKeySize) return Invalid();
  if (access) {
    const Bytes key(connector_pub.begin(), connector_pub.end());
    if (access->ConnectorPub != key || hostid::deriveHostID(connector_pub) != access->HostID) return Invalid();
  }
  if (!HasBinding()) return Invalid();
  return Ok();
}

Result<std::size_t> PairedStore::HostCustodyDeviceCount(ByteView connector_pub) const {
  if (connector_pub.size() != crypto::kEd25519PublicKeySize) return Fail(ErrInvalidAuthority());
  if (!access) {
    if (entries.empty()) return std::size_t{0};
    if (Status s = ValidateHostCustody(connector_pub); !s) return Fail(s.error());
    return entries.size();
  }
  const Bytes key(connector_pub.begin(), connector_pub.end());
  if (access->ConnectorPub != key || hostid::deriveHostID(connector_pub) != access->HostID) {
    return Fail(ErrInvalidAuthority());
  }
  std::size_t count = 0;
  for (const UserHostBinding& b : access->Bindings) {
    for (const auto& [id, marked] : b.Committed) {
      auto d = b.Access.Devices.find(id);
      if (marked && d != b.Access.Devices.end() && !d->second.Revocation) ++count;
    }
  }
  return count;
}

std::vector<HostOutboxItem> PairedStore::PendingHostAccess() const {
  std::vector<HostOutboxItem> out;
  if (!access) return out;
  for (const HostOutboxItem& item : access->Outbox) {
    if (item.Phase == kPhasePendingSignal || item.Phase == kPhaseLegacyPendingSignal) out.push_back(item);
  }
  return out;
}

std::optional<HostOutboxItem> PairedStore::HostAccessOutbox(std::string_view transaction_id) const {
  if (!access) return std::nullopt;
  for (const HostOutboxItem& item : access->Outbox) {
    if (item.Event.TransactionID == transaction_id) return item;
  }
  return std::nullopt;
}

Result<durable::UniqueFd> createPairedAccessFile(const std::string& path) { return keyfile::createExclusive(path); }

Result<CreatedTemp> createPairedAccessTemp(const std::string& folder, const std::function<Bytes(std::size_t)>& random) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const Bytes drawn = random ? random(16) : crypto::RandomBytes(16);
    if (drawn.size() != 16) return Fail(Error::New("ruri: random source failed"));
    const std::string path = folder + "/.paired-access-" + encoding::HexEncode(drawn) + ".tmp";
    Result<durable::UniqueFd> fd = createPairedAccessFile(path);
    if (!fd && keyfile::IsAlreadyExists(fd.error())) continue;
    if (!fd) return Fail(fd.error());
    return CreatedTemp{path, std::move(*fd)};
  }
  return Fail(SysError("create " + folder + "/.paired-access-*.tmp", EEXIST));
}

Status writePairedAccessAtomic(const std::string& path, std::string_view bytes) {
  Result<CreatedTemp> temp = createPairedAccessTemp(FolderOf(path));
  if (!temp) return Fail(temp.error());
  durable::MarkStep("paired-access-temp-created");
  if (Status s = durable::WriteSyncClose(std::move(temp->file), AsBytes(bytes), temp->path); !s) {
    unlink(temp->path.c_str());
    return s;
  }
  durable::MarkStep("paired-access-temp-written");
  if (Status s = durablereplace::Replace(temp->path, path); !s) {
    if (!durable::Replaced(s.error())) unlink(temp->path.c_str());
    return Fail(Error::Join({ErrDurabilityUncertain(), s.error()}));
  }
  durable::MarkStep("paired-access-replaced");
  Result<Bytes> back = durable::ReadFileBounded(path, bytes.size());
  if (!back) return Fail(Error::Join({ErrDurabilityUncertain(), back.error()}));
  if (AsText(*back) != bytes) return Fail(ErrDurabilityUncertain());
  return Ok();
}

}  // namespace kiv::p2p::ruri
