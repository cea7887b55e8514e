#include "shell/webview/ledger.h"

#include <map>
#include <set>
#include <shared_mutex>

namespace kiv::shell::webview {

namespace {

struct Ledger {
  std::shared_mutex mu;
  std::map<const void*, NativeRequestRecord> requests;   // guarded by mu
  std::set<NativeMessageCopyReservation*> reservations;  // guarded by mu
  uint64_t charges = 0;                                  // guarded by mu
};

Ledger& TheLedger() {
  static auto* ledger = new Ledger();
  return *ledger;
}

}  // namespace

void RegisterNativeRequest(const void* key, NativeRequestRecord record) {
  Ledger& l = TheLedger();
  std::unique_lock lock(l.mu);
  l.requests[key] = std::move(record);
}

void RemoveNativeRequest(const void* key) {
  Ledger& l = TheLedger();
  std::unique_lock lock(l.mu);
  l.requests.erase(key);
}

std::shared_ptr<NativeMessageCopyReservation> ReserveNativeMessageCopy(std::shared_ptr<nativepublication::DocumentOwner> parent,
                                                                       uint64_t charge) {
  std::shared_ptr<NativeMessageCopyReservation> reservation(new NativeMessageCopyReservation(std::move(parent), charge));
  Ledger& l = TheLedger();
  std::unique_lock lock(l.mu);
  l.reservations.insert(reservation.get());
  l.charges += charge;
  return reservation;
}

void NativeMessageCopyReservation::Release() {
  std::call_once(once_, [this] {
    auto change = parent_ ? parent_->Begin() : nullptr;
    {
      Ledger& l = TheLedger();
      std::unique_lock lock(l.mu);
      if (l.reservations.erase(this) > 0) l.charges -= charge_;
    }
    if (change) change->End();
  });
}

void Release(const std::shared_ptr<NativeMessageCopyReservation>& reservation) {
  if (reservation) reservation->Release();
}

uint64_t NativeMessageCopyCharges() {
  Ledger& l = TheLedger();
  std::shared_lock lock(l.mu);
  return l.charges;
}

NativeDocumentInventory OriginalNativeDocumentInventory(const std::shared_ptr<nativepublication::DocumentOwner>& owner) {
  if (!owner) return {};
  NativeDocumentInventory out{true, true, true};
  Ledger& l = TheLedger();
  std::shared_lock lock(l.mu);
  for (const auto& [key, record] : l.requests) {
    if (!record.task || record.task->parent != owner) continue;
    const NativeTaskRecord& t = *record.task;
    bool local = t.closeDone && t.workerExited && t.ingress == 0 && !t.pending;
    if (!local) out.LocalRequestsSettled = false;
    if (!t.protocolSettled) out.NativeTaskProtocolSettled = false;
    if (!local || !t.nativeReleased) out.FrameworkReferencesSettled = false;
  }
  for (const NativeMessageCopyReservation* r : l.reservations) {
    if (r->parent() == owner) out.LocalRequestsSettled = out.FrameworkReferencesSettled = false;
  }
  return out;
}

}  // namespace kiv::shell::webview
