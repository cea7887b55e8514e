// The native secret sheet: while a secure input dialog of the program is up over a document with
// native panes, the document's presentation owners hand the area above the panes to the native
// secret surface, follow the dialog's controls and hand the area back when the interaction ends,
// whatever its outcome. Documents without presentation owners pass straight through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "clients/presentation/presentation_owners.h"
#include "platform/secureinput/secureinput.h"

namespace kiv::clients::presentation {

class NativeSecretSheetControls final : public platform::secureinput::SecureControls {
 public:
  // The presentation owners of the document shown in an owner window, or none.
  using OwnersForWindow = std::function<std::shared_ptr<presentationOwners>(uintptr_t window)>;

  NativeSecretSheetControls(std::shared_ptr<platform::secureinput::SecureControls> inner, OwnersForWindow owners);
  Result<platform::secureinput::SecureResult> Request(const Context& ctx,
                                                      const platform::secureinput::SecureRequest& request) override;

 private:
  const std::shared_ptr<platform::secureinput::SecureControls> inner_;
  const OwnersForWindow owners_;
};

}  // namespace kiv::clients::presentation
