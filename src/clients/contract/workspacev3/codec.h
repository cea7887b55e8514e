// JSON forms of the workspace v3 geometry and authority records: every record an object with
// exactly its members, optional members left out when empty.
#pragma once

#include "base/json/value.h"
#include "clients/contract/workspacev3/chrome.h"
#include "clients/contract/workspacev3/historical.h"
#include "clients/contract/workspacev3/owned.h"

namespace kiv::clients::contract::workspacev3 {

json::Value EncodeRect(const Rect& rect);
json::Value EncodeHead(const Head& head);
json::Value EncodeFocusAllocationRef(const FocusAllocationRef& allocation);
// "focusedSessionId" left out when empty; a region's "id" likewise.
json::Value EncodeLayout(const Layout& layout);
// "focusedSessionId" left out when absent and written when present, also as "".
json::Value EncodeHistoricalLayout(const HistoricalLayout& layout);

}  // namespace kiv::clients::contract::workspacev3
