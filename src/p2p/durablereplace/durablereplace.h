// Moves a fully written, flushed and closed file over a store file in one step, with
// write-through: a reader sees the old bytes or the new, never a mixture, and the move survives
// a crash once Replace returns. Content is neither copied nor synced here.
#pragma once

#include <string>

#include "base/error/error.h"

namespace kiv::p2p::durablereplace {

// Replaces `to` by `from` (an existing target is replaced, a missing one created). A failure is
// "rename <from> <to>: <cause>", the cause carrying durable::OsError; when only the folder sync
// after the rename failed it also carries durable::TargetReplaced. A path holding a NUL fails
// with durable::ErrInvalidPath.
Status Replace(const std::string& from, const std::string& to);

}  // namespace kiv::p2p::durablereplace
