#include "clients/presentation/secret_sheet.h"

namespace kiv::clients::presentation {

NativeSecretSheetControls::NativeSecretSheetControls(std::shared_ptr<platform::secureinput::SecureControls> inner,
                                                     OwnersForWindow owners)
    : inner_(std::move(inner)), owners_(std::move(owners)) {}

Result<platform::secureinput::SecureResult> NativeSecretSheetControls::Request(
    const Context& ctx, const platform::secureinput::SecureRequest& request) {
  if (!inner_) return Fail(platform::secureinput::ErrNativeSecureInputUnavailable());
  std::shared_ptr<presentationOwners> owners = owners_ ? owners_(request.Window) : nullptr;
  const std::uint64_t sheet = owners ? owners->beginNativeSecret() : 0;
  if (sheet == 0) return inner_->Request(ctx, request);
  platform::secureinput::SecureRequest wrapped = request;
  // The dialog calls this with true once it is on screen and with false when its controls end.
  wrapped.OwnerPresented = [owners, sheet, given = request.OwnerPresented](bool presented) {
    if (presented) {
      owners->nativeSecretShown(sheet);
    } else {
      owners->nativeSecretControlsEnded(sheet);
    }
    if (given) given(presented);
  };
  auto result = inner_->Request(ctx, wrapped);
  owners->endNativeSecret(sheet);
  return result;
}

}  // namespace kiv::clients::presentation
