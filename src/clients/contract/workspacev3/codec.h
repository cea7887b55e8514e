// JSON forms of the workspace v3 records: every record an object with exactly its members in
// their declared order, optional members left out when empty or absent, a nested record whose
// members are all zero left out where the record says so.
#pragma once

#include "base/error/error.h"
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

// ---- Decoding of the page's requests ----------------------------------------------------------
//
// Each decoder reads exactly the members the request's JSON form has: a member it does not know,
// a required member left out, a member of the wrong type, an integer that is not a whole number
// from 0 to 2^53-1 and a number that is not finite are refused with
// "invalid workspace request" (`ErrInvalidWorkspaceRequest`), joined with the member's place.
// Values are not judged beyond their form; the workspace's own checks judge them.

// "invalid workspace request"
const Error& ErrInvalidWorkspaceRequest();

// A mutation request. Its action holds exactly one of "workspaceIntent" and "protectedChrome";
// with `layout_only` (the layout commands) only "workspaceIntent".
Result<MutationRequest> DecodeMutationRequest(const json::Value& value, bool layout_only = false);
Result<AcceptRequest> DecodeAcceptRequest(const json::Value& value);
// An ack request. The ack's members are those of its "kind": "offer" (offerId, appliedSequence,
// rendererIntent, outcome "accepted" or "rejected"), "withdrawal" (withdrawalId,
// appliedSequence) or "chrome-protection" (proofId, protectionCycle, ownerEpoch, geometryEpoch,
// chromeRevision, expected, screenCommitId, appliedSequence), each required.
Result<AckRequest> DecodeAckRequest(const json::Value& value);
Result<LocalWithdrawalRequest> DecodeLocalWithdrawalRequest(const json::Value& value);

}  // namespace kiv::clients::contract::workspacev3
