// The process's ledger of native requests and message-copy reservations per web document, which
// a window's resource drain and its document observation ask whether a document's traffic has
// settled. Nothing in this system registers records yet, so every document reads as settled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shell/nativepublication/nativepublication.h"

namespace kiv::shell::webview {

// What the ledger reads of a native request's task.
struct NativeTaskRecord {
  std::shared_ptr<nativepublication::DocumentOwner> parent;
  uint64_t ingress = 0;  // deliveries in flight
  bool pending = false;
  bool closeDone = false;
  bool workerExited = false;
  bool nativeReleased = false;
  bool protocolSettled = false;
};

struct NativeRequestRecord {
  std::function<void()> cancel;
  std::string token;
  std::shared_ptr<NativeTaskRecord> task;
};

// Enters a native request under its key (its address); a later entry under the same key
// replaces it.
void RegisterNativeRequest(const void* key, NativeRequestRecord record);
void RemoveNativeRequest(const void* key);

// A charge of bytes held for copying a message of a document; Release (run once) gives it back,
// and so does dropping the last reference to a reservation that was never released.
class NativeMessageCopyReservation {
 public:
  ~NativeMessageCopyReservation() { Release(); }
  void Release();
  const std::shared_ptr<nativepublication::DocumentOwner>& parent() const { return parent_; }
  uint64_t charge() const { return charge_; }

 private:
  friend std::shared_ptr<NativeMessageCopyReservation> ReserveNativeMessageCopy(std::shared_ptr<nativepublication::DocumentOwner>,
                                                                                uint64_t);
  NativeMessageCopyReservation(std::shared_ptr<nativepublication::DocumentOwner> parent, uint64_t charge)
      : parent_(std::move(parent)), charge_(charge) {}
  std::shared_ptr<nativepublication::DocumentOwner> parent_;
  uint64_t charge_;
  std::once_flag once_;
};

// Registers a reservation of `charge` bytes for the document.
std::shared_ptr<NativeMessageCopyReservation> ReserveNativeMessageCopy(std::shared_ptr<nativepublication::DocumentOwner> parent,
                                                                       uint64_t charge);
// Releases a reservation; nothing for none.
void Release(const std::shared_ptr<NativeMessageCopyReservation>& reservation);
// The total of the registered charges.
uint64_t NativeMessageCopyCharges();

struct NativeDocumentInventory {
  bool LocalRequestsSettled = false;
  bool NativeTaskProtocolSettled = false;
  bool FrameworkReferencesSettled = false;
  bool operator==(const NativeDocumentInventory&) const = default;
};

// Over the records whose task belongs to the owner: all three false for no owner.
NativeDocumentInventory OriginalNativeDocumentInventory(const std::shared_ptr<nativepublication::DocumentOwner>& owner);

}  // namespace kiv::shell::webview
