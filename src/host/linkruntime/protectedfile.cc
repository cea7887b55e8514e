#include "host/linkruntime/protectedfile.h"

#include <utility>

#include "base/durable/durable.h"
#include "p2p/durablereplace/durablereplace.h"
#include "p2p/keyfile/keyfile.h"
#include "platform/files/files.h"

namespace kiv::host::linkruntime {

Status ReplaceThroughProtectedTemp(const std::string& temp, const std::string& target, ByteView bytes,
                                   std::string_view step) {
  const std::string prefix(step);
  Result<durable::UniqueFd> fd = p2p::keyfile::createExclusive(temp);
  if (!fd) return Fail(fd.error());
  durable::MarkStep(prefix + "-temp-created");
  if (Status s = durable::WriteSyncClose(std::move(*fd), bytes, temp); !s) {
    (void)platform::RemoveFileIfPresent(temp);
    return s;
  }
  durable::MarkStep(prefix + "-temp-written");
  if (Status s = p2p::durablereplace::Replace(temp, target); !s) {
    if (!durable::Replaced(s.error())) (void)platform::RemoveFileIfPresent(temp);
    return s;
  }
  durable::MarkStep(prefix + "-replaced");
  return Ok();
}

}  // namespace kiv::host::linkruntime
