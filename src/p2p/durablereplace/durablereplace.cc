#include "p2p/durablereplace/durablereplace.h"

#include <cstring>

#include "base/durable/durable.h"

namespace kiv::p2p::durablereplace {

Status Replace(const std::string& from, const std::string& to) {
  if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos || from.empty() || to.empty()) {
    return Fail(Error::Wrap("rename " + from + " " + to + ": ", durable::ErrInvalidPath()));
  }
  Status moved = durable::ReplaceWriteThrough(from, to);
  if (moved) return Ok();
  const std::optional<int> e = durable::Errno(moved.error());
  Error cause = e ? Error::New(std::strerror(*e)).WithPayload(durable::OsError{*e}) : moved.error();
  Error out = Error::Wrap("rename " + from + " " + to + ": ", cause);
  if (durable::Replaced(moved.error())) out = out.WithPayload(durable::TargetReplaced{});
  return Fail(out);
}

}  // namespace kiv::p2p::durablereplace
