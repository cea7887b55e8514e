// JSON forms of the workspace v3 records: every record an object with exactly its members in
// their declared order, optional members left out when empty or absent, a nested record whose
// members are all zero left out where the record says so.
#pragma once

#include "base/json/value.h"
#include "clients/contract/workspacev3/chrome.h"
#include "clients/contract/workspacev3/historical.h"
#include "clients/contract/workspacev3/owned.h"
#include "clients/contract/workspacev3/records.h"

namespace kiv::clients::contract::workspacev3 {

json::Value EncodeRect(const Rect& rect);
json::Value EncodeHead(const Head& head);
json::Value EncodeFocusAllocationRef(const FocusAllocationRef& allocation);
// "focusedSessionId" left out when empty; a region's "id" likewise.
json::Value EncodeLayout(const Layout& layout);
// "focusedSessionId" left out when absent and written when present, also as "".
json::Value EncodeHistoricalLayout(const HistoricalLayout& layout);

json::Value EncodeSessionProjection(const SessionProjection& session);
json::Value EncodeOwnedDisposition(const OwnedDisposition& row);
json::Value EncodeNativePresentation(const NativePresentation& presentation);
json::Value EncodeFingerprint(const Fingerprint& fingerprint);
json::Value EncodeMutationIntent(const MutationIntent& intent);
// "workspaceIntent" left out when the intent is all zero, "protectedChrome" when absent.
json::Value EncodePreparedAction(const PreparedAction& action);
json::Value EncodeProtectedChromeAction(const ProtectedChromeAction& action);
json::Value EncodeMutationRequest(const MutationRequest& request);
json::Value EncodeAcceptRequest(const AcceptRequest& request);
json::Value EncodeOffer(const Offer& offer);
json::Value EncodeWithdrawal(const Withdrawal& withdrawal);
json::Value EncodeAckRequest(const AckRequest& request);
json::Value EncodeControlReceipt(const ControlReceipt& receipt);
json::Value EncodeLocalWithdrawalRequest(const LocalWithdrawalRequest& request);
json::Value EncodeLocalWithdrawalReceipt(const LocalWithdrawalReceipt& receipt);
json::Value EncodeResyncRetirement(const ResyncRetirement& retirement);
json::Value EncodeProtectedChromeProof(const ProtectedChromeProof& proof);
json::Value EncodeProtectedChromeReceipt(const ProtectedChromeReceipt& receipt);
json::Value EncodeHistoricalReceipt(const HistoricalReceipt& receipt);
// The members after "preparationGeometry" only for a captured snapshot, each when present.
json::Value EncodeHistoricalSnapshot(const HistoricalSnapshot& snapshot);

}  // namespace kiv::clients::contract::workspacev3
