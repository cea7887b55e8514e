#include "clients/selfupdate/authenticate.h"

#include "clients/selfupdate/capabilities.h"
#include "clients/selfupdate/peidentity.h"
#include "platform/pe/pe.h"

namespace kiv::clients::selfupdate {

namespace uf = p2p::updatefeed;

namespace {

// The file read whole, exactly its stated size; ErrPackageMismatch when it reads short or long.
Result<Bytes> ReadWhole(const uf::File& file) {
  Bytes image(static_cast<size_t>(file.Size));
  size_t got = 0;
  while (got < image.size()) {
    Result<size_t> n = file.Reader(static_cast<int64_t>(got), std::span<std::byte>(image).subspan(got));
    if (!n || *n == 0) return Fail(uf::ErrPackageMismatch());
    got += *n;
  }
  std::byte past{};
  Result<size_t> more = file.Reader(file.Size, std::span<std::byte>(&past, 1));
  if (!more || *more != 0) return Fail(uf::ErrPackageMismatch());
  return image;
}

}  // namespace

Result<Bytes> ProgramPublisher::Verify(const Context& ctx, const uf::File& file, const uf::ATSProfile& profile) {
  if (!file.Reader || file.Size < 1) return Fail(uf::ErrMetadataAuthentication());
  if (file.Size > kAuthenticateArtifactLimit) return Fail(uf::ErrPackageMismatch());
  Result<Bytes> read = ReadWhole(file);
  if (!read) return Fail(read.error());
  const Bytes& image = *read;
  if (!platform::StartsLikePE(image)) return VerifyDetached(ctx, file, image, profile);
  if (Status s = platform::VerifyAuthenticode(image, profile_, ctx); !s) {
    if (IsContextError(s.error())) return Fail(s.error());
    return Fail(uf::ErrMetadataAuthentication());
  }
  return ReadPEIdentity(ctx, file, profile.PublisherID);
}

Result<Bytes> ProgramPublisher::VerifyDetached(const Context& ctx, const uf::File& file, ByteView image,
                                               const uf::ATSProfile& profile) {
  const uf::File* signature = DetachedSignatureOf(file);
  if (signature == nullptr || !signature->Reader || signature->Size < 1 || signature->Size > kMaxDetachedSignature) {
    return Fail(uf::ErrMetadataAuthentication());
  }
  Result<Bytes> der = ReadWhole(*signature);
  if (!der) return Fail(uf::ErrMetadataAuthentication());
  if (Status s = platform::VerifyDetachedCMS(image, *der, profile_); !s) {
    if (IsContextError(s.error())) return Fail(s.error());
    return Fail(uf::ErrMetadataAuthentication());
  }
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  return ReadELFIdentity(ctx, file.Name, image, profile.PublisherID);
}

Result<std::unique_ptr<uf::Package>> AuthenticateSelected(const Context& ctx, Reader& reader, const Selection& selection,
                                                          uf::PublisherVerifier& publisher, const uf::ATSProfile& profile,
                                                          const std::string& codecs_digest) {
  Result<std::unique_ptr<uf::Package>> opened = reader.Open(ctx, selection.Artifact);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<uf::Package> package = std::move(*opened);
  Result<uf::AuthenticatedInstallation> authenticated = uf::AuthenticateInstallation(
      ctx, package.get(), &publisher, kAuthenticateArtifactLimit, kAuthenticateExpandedLimit, profile);
  if (!authenticated) {
    (void)package->Close();
    return Fail(authenticated.error());
  }
  if (!(authenticated->floors == selection.Floors()) || authenticated->primary != kPrimaryProgram) {
    (void)package->Close();
    return Fail(uf::ErrPackageMismatch());
  }
  Result<ProbeContract> contract = ReadProbeContract(package.get());
  if (!contract || contract->Codecs != codecs_digest) {
    (void)package->Close();
    return Fail(uf::ErrIncompatibleRelease());
  }
  return package;
}

}  // namespace kiv::clients::selfupdate
