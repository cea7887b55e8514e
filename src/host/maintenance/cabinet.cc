#include "host/maintenance/cabinet.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/durable/durable.h"
#include "host/custody/updatestate.h"
#include "host/machineservice/refusal.h"
#include "platform/msi/msi.h"

namespace kiv::host::maintenance {

using machineservice::ErrAuthorityRefused;

Status CopyStageCabinet(const Context& ctx, const custody::Environment& env, const std::string& msi_path,
                        std::string_view cabinet, const std::string& candidate, uint64_t limit) {
  // The name is spelled into the query.
  if (cabinet.empty() || cabinet.find_first_of("'[]/\\") != std::string_view::npos) {
    return Fail(ErrAuthorityRefused());
  }
  Result<platform::MsiDatabase> db = platform::MsiDatabase::Open(msi_path);
  if (!db) return Fail(ErrAuthorityRefused());
  const std::string path = candidate + "/" + std::string(kAcquisitionCabinet);
  Result<durable::UniqueFd> out = custody::CreateUpdateFile(env, path);
  if (!out) return Fail(out.error());
  const std::string query = "SELECT `Data` FROM `_Streams` WHERE `Name` = '" + std::string(cabinet) + "'";
  Status copied = db->ReadStream(
      query, kCabinetChunk, limit, [&ctx] { return ctx.Check(); },
      [&out, &path](ByteView piece) -> Status {
        for (size_t done = 0; done < piece.size();) {
          ssize_t n = ::write(out->get(), piece.data() + done, piece.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return Fail(Error::New("write " + path + ": " + std::strerror(errno)));
          done += static_cast<size_t>(n);
        }
        return Ok();
      });
  if (!copied) {
    if (Is(copied.error(), platform::ErrMsiRefused())) return Fail(ErrAuthorityRefused());
    return copied;
  }
  return durable::SyncClose(std::move(*out), path);
}

}  // namespace kiv::host::maintenance
