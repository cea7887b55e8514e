#include "host/maintenance/windowspublisher.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "base/encoding/casefold.h"
#include "p2p/updatefeed/feed.h"
#include "platform/msi/msi.h"

namespace kiv::host::maintenance {
namespace {

constexpr size_t kMaxIdentity = 131072;

auto PublisherFailure() { return Fail(p2p::updatefeed::ErrMetadataAuthentication()); }
auto IdentityFailure() { return Fail(p2p::updatefeed::ErrPackageMismatch()); }

// The handle names a plain file with one link whose final path is the handle's own.
Status RegularFile(const platform::PinnedHandle& file) {
  Result<platform::PinnedInfo> info = file.Info();
  if (!info || !info->regular || info->links != 1) return Status(PublisherFailure());
  Result<std::string> final_path = file.FinalPath();
  if (!final_path || final_path->empty() || final_path->size() > 32767 ||
      platform::CleanPath(*final_path) != platform::CleanPath(file.path())) {
    return PublisherFailure();
  }
  return Ok();
}

}  // namespace

Result<Bytes> ReadMSIIdentity(const Context& ctx, std::string_view name, const platform::PinnedHandle& file) {
  const std::string lower = encoding::AsciiFold(name);
  if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".msi") != 0) return Bytes{};
  if (!file.valid()) return IdentityFailure();
  if (std::optional<Error> e = ctx.Err()) return Fail(*e);
  if (Status s = RegularFile(file); !s) return Fail(s.error());
  Result<platform::MsiDatabase> db = platform::MsiDatabase::Open(file.path());
  if (!db) return IdentityFailure();
  Result<std::vector<std::vector<std::string>>> rows =
      db->Rows("SELECT `Value` FROM `Property` WHERE `Property` = 'KIV_UPDATE_IDENTITY'", 1);
  if (!rows || rows->size() > 1) return IdentityFailure();
  if (rows->empty()) return Bytes{};
  const std::string& value = rows->front().front();
  std::optional<size_t> units = platform::Utf16Units(value);
  if (!units || *units < 1 || *units > kMaxIdentity || value.size() > kMaxIdentity ||
      value.find('\0') != std::string::npos) {
    return IdentityFailure();
  }
  if (std::optional<Error> e = ctx.Err()) return Fail(*e);
  return Bytes(reinterpret_cast<const std::byte*>(value.data()), reinterpret_cast<const std::byte*>(value.data()) + value.size());
}

Result<Bytes> VerifyMSIPublisher(const Context& ctx, std::string_view name, int64_t size,
                                 const platform::PinnedHandle& file, const platform::PublisherProfile& profile) {
  if (!file.valid() || size < 1) return PublisherFailure();
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || st.st_size != size) return IdentityFailure();
  if (Status s = platform::VerifyPublisherFile(ctx, file, nullptr, profile); !s) {
    if (Is(s.error(), platform::ErrPublisherAuthentication())) return PublisherFailure();
    return Fail(s.error());
  }
  return ReadMSIIdentity(ctx, name, file);
}

}  // namespace kiv::host::maintenance
