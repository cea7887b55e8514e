// The text clipboard of one link Stream session: every clipboard effect passes the link
// endpoint's admission and still finds the session at its generation; it lives as long as the
// session's open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/desktopstate/runtime.h"
#include "clients/kivsession/text_clipboard.h"

namespace kiv::clients::streamsessions {

const Error& ErrStaleClipboardAuthority();  // "stale clipboard authority"

// How often a stream clipboard's grants and transfers are expired.
inline constexpr Duration kClipboardExpiry = std::chrono::milliseconds(250);

// The link endpoint's admission: runs the action only while the endpoint is current.
using EndpointAdmit = std::function<Status(const std::function<Status()>& action)>;

// The session's clipboard, or none when the Runtime has no stream clipboard options (its
// `native_clipboard` a clipboard::Native, its `policy` a clipboard::Policy), no native clipboard,
// neither direction allowed, or no admission. Until `ctx` (the session open's) ends, a task on its
// clock expires the clipboard every 250 ms; then it destroys the clipboard.
std::shared_ptr<kivsession::TextClipboard> streamTextClipboard(desktopstate::Runtime& runtime, const Context& ctx,
                                                              const desktopstate::sessionMeta& record,
                                                              std::uint64_t generation, EndpointAdmit admit);

}  // namespace kiv::clients::streamsessions
