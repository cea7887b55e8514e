#include "clients/automation/automation.h"

namespace kiv::clients::automation {

KIV_DEFINE_SENTINEL(ErrUnavailable, "automation unavailable")
KIV_DEFINE_SENTINEL(ErrGenerationRetired, "automation generation retired")
KIV_DEFINE_SENTINEL(ErrActionInvalid, "automation action invalid")
KIV_DEFINE_SENTINEL(ErrInputDrainPending, "automation input drain pending")
KIV_DEFINE_SENTINEL(ErrSessionTerminal, "automation session terminal")

}  // namespace kiv::clients::automation
