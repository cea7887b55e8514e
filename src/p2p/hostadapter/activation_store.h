// What the management channel asks of the activation store: binding a resend to the stored
// unanswered request, and observing the server record a receipt carries. The store of the state
// file implements this interface; the channel holds nothing else of it.
#pragma once

#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "p2p/hostactivation/state.h"
#include "p2p/ruzozaractivationv1/completion.h"
#include "p2p/ruzozaractivationv1/contract.h"
#include "p2p/ruzozaractivationv1/highwater.h"
#include "p2p/ruzozaractivationv1/signatures.h"

namespace kiv::p2p::hostadapter {

// The server mirror after an observation: its mark, anchor, head observation and record (the
// store's own form).
using ServerCheckpoint = hostactivation::ServerCheckpoint;

// An observation's result: the checkpoint (none when its write failed) and the store's error,
// which may come with a checkpoint (a latch or a quarantine stored on this very receipt).
struct ObservedReceipt {
  std::optional<ServerCheckpoint> server;
  Status status;
};

class ActivationStore {
 public:
  virtual ~ActivationStore() = default;
  // Read-only, under the store's locks: the request bytes are exactly the unanswered request of
  // the stored exchange of that transaction and belong to the current local record.
  virtual Result<ruzozaractivationv1::BoundRequestCompletion> BindArchivedRequest(
      std::string_view transaction_id, std::string_view request) = 0;
  // Folds the receipt's server record into the server mirror under the store's rules.
  virtual ObservedReceipt ObserveServerReceipt(const ruzozaractivationv1::Value& receipt,
                                               const ruzozaractivationv1::ReceiptSnapshot& evidence) = 0;
};

}  // namespace kiv::p2p::hostadapter
