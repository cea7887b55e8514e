#include "host/maintenance/upgrade.h"

#include <limits>
#include <optional>
#include <string>

#include "host/machineservice/refusal.h"
#include "host/maintenance/materialize.h"

namespace kiv::host::maintenance {

using machineservice::ErrAuthorityRefused;

Result<custody::Package> StageUpgradePackage(StagingHost& staging, CustodyPackage& current,
                                             const UpgradeAuthentication& authenticate) {
  custody::Package& package = current.package();
  const custody::Environment* env = package.environment();
  if (env == nullptr || !authenticate) return Fail(ErrAuthorityRefused());
  Result<StagedMSI> staged = StageSignedMSI(staging, &current);
  if (!staged) return Fail(staged.error());
  const SignedIdentity& identity = staged->identity;
  const custody::FeedRelease& release = identity.Release;
  std::optional<std::string> manifest = ManifestDigest(identity.Files);
  if (!manifest || identity.PackageID != release.package_id ||
      release.state_schema > std::numeric_limits<uint32_t>::max()) {
    return Fail(ErrAuthorityRefused());
  }
  custody::Installed next = package.installed();
  next.PackageID = identity.PackageID;
  next.Release = release.release_sequence;
  next.StateSchema = static_cast<uint32_t>(release.state_schema);
  next.ManifestSHA256 = *manifest;

  const std::string payload = UpdatePayloadFolder(package, next.PackageID);
  Result<PinnedPayload> pinned = PinUpdatePayload(*env, payload, identity.Files);
  if (!pinned) return Fail(pinned.error());
  if (Status s = authenticate(Context::Background(), staged->file, identity, *pinned); !s) {
    return Fail(Error::Join({ErrAuthorityRefused(), s.error()}));
  }
  if (Status s = MaterializeUpdate(package, payload, next); !s) return Fail(s.error());
  if (Status s = PublishUpdatePending(package, next); !s) return Fail(s.error());
  Result<custody::Package> opened = custody::OpenStagedPackage(*env);
  if (!opened) return Fail(opened.error());
  if (!(opened->installed() == next)) return Fail(ErrAuthorityRefused());
  return opened;
}

}  // namespace kiv::host::maintenance
