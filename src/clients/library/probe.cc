#include "clients/library/probe.h"

#include <memory>

#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "clients/devicelibrary/repository.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::library {

Secret UpdateFixtureKey() {
  const crypto::Sha256Digest digest = crypto::Sha256(AsBytes(kUpdateFixtureKeyLabel));
  return Secret(ByteView(digest.data(), digest.size()));
}

Status ProbeUpdateCompatibility(const std::string& folder, std::uint64_t expected_generation) {
  const Context ctx = Context::Background();
  devicelibrary::DeviceWrappingKey key = [](const Context&) -> Result<Secret> { return UpdateFixtureKey(); };
  Result<std::unique_ptr<devicelibrary::DeviceRepository>> repo = devicelibrary::OpenDeviceRepository(ctx, folder, key);
  if (!repo) return Fail(repo.error());
  // The repository is closed whatever happens from here on.
  struct Closer {
    devicelibrary::DeviceRepository& r;
    ~Closer() { (void)r.Close(); }
  } closer{**repo};
  Result<devicelibrary::DeviceSnapshot> snapshot = (*repo)->Snapshot();
  if (!snapshot || snapshot->Generation != expected_generation) return Fail(vault::privatefile::ErrStorageFailure());
  return (*repo)->transactGuarded(ctx, expected_generation, true, nullptr,
                                  [](devicelibrary::DeviceSnapshot&) { return Ok(); });
}

}  // namespace kiv::clients::library
