#include "clients/identity/errors.h"

namespace kiv::clients::identity {

KIV_DEFINE_SENTINEL(ErrJournalBlocked, "identity session journal blocked")
KIV_DEFINE_SENTINEL(ErrCustodyStateConflict, "identity custody state conflict")

}  // namespace kiv::clients::identity
