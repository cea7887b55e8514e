#include "host/maintenance/stagechecks.h"

#include <sys/stat.h>

#include <string>
#include <utility>

#include "host/maintenance/extract.h"
#include "host/maintenance/revalidate.h"
#include "host/maintenance/stagemodel.h"
#include "host/maintenance/staging.h"
#include "host/maintenance/windowspublisher.h"
#include "p2p/updatefeed/feed.h"

namespace kiv::host::maintenance {

namespace uf = p2p::updatefeed;

Result<Bytes> PinnedFilePublisher::Verify(const Context& ctx, const uf::File& file, const uf::ATSProfile&) {
  const PinnedFileReader* reader = file.Reader.target<PinnedFileReader>();
  if (reader == nullptr || reader->handle == nullptr) return Fail(uf::ErrMetadataAuthentication());
  return VerifyMSIPublisher(ctx, file.Name, file.Size, *reader->handle, pins_);
}

uf::ATSProfile FeedProfile(const platform::PublisherProfile& pins) {
  return {pins.publisher_id, pins.eku_oid, pins.root_sha256, pins.intermediate_sha256};
}

CandidateChecks StageCandidateChecks(const custody::Environment& env, const platform::PublisherProfile& pins) {
  // The reader has checked the package's size against the offer before.
  auto verify = [pins](const Context& ctx, const platform::PinnedHandle& msi) -> Result<Bytes> {
    struct stat st {};
    if (!msi.valid() || ::fstat(msi.fd(), &st) != 0) return Fail(uf::ErrMetadataAuthentication());
    return VerifyMSIPublisher(ctx, kStageLogicalName, st.st_size, msi, pins);
  };
  const std::string publisher_id = pins.publisher_id;
  IdentityParser parse = [publisher_id](ByteView bytes) { return ParseHostIdentity(bytes, publisher_id); };
  CandidateChecks checks;
  checks.verify = verify;
  checks.parse = parse;
  checks.stage_layout = [verify, parse](const platform::PinnedHandle& msi, const SignedIdentity& identity) -> Status {
    auto publisher = [&verify, &msi]() -> Status {
      Result<Bytes> verified = verify(Context::Background(), msi);
      if (!verified) return Fail(verified.error());
      return Ok();
    };
    Result<StageLayout> layout = ReadStageLayout(publisher, msi.path(), identity, parse);
    if (!layout) return Fail(layout.error());
    return Ok();
  };
  checks.extract = [env, verify, parse](const Context& ctx, const platform::PinnedHandle& msi,
                                        const std::string& candidate, const SignedIdentity& identity) -> Status {
    auto publisher = [&verify, &ctx, &msi]() -> Status {
      Result<Bytes> verified = verify(ctx, msi);
      if (!verified) return Fail(verified.error());
      return Ok();
    };
    Result<StageLayout> layout = ExtractStageData(ctx, env, publisher, msi.path(), candidate, identity, parse);
    if (!layout) return Fail(layout.error());
    return Ok();
  };
  return checks;
}

}  // namespace kiv::host::maintenance
