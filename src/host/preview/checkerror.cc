#include "host/preview/checkerror.h"

namespace kiv::host::preview {

KIV_DEFINE_SENTINEL(ErrCleanupFailed, "cleanup-failed")

kiv::Error NewCheckError(std::string code, std::optional<kiv::Error> cause) {
  std::string text = code + ": " + (cause ? cause->Text() : std::string("<nil>"));
  CheckError payload{code, cause};
  kiv::Error err = Error::New(std::move(text));
  if (code == "cleanup-failed") {
    err = Error::WithCause(err.Text(), cause ? ErrCleanupFailed().Because(*cause) : ErrCleanupFailed());
  } else if (cause) {
    err = Error::WithCause(err.Text(), *cause);
  }
  return err.WithPayload(std::move(payload));
}

const CheckError* FindCheckError(const kiv::Error& err) { return As<CheckError>(err); }

std::string CheckCode(const kiv::Error& err) {
  const CheckError* found = FindCheckError(err);
  return found ? found->Code : std::string();
}

}  // namespace kiv::host::preview
