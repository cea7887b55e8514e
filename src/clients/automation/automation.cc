#include "clients/automation/automation.h"

namespace kiv::clients::automation {

KIV_DEFINE_SENTINEL(ErrUnavailable, "automation unavailable")
KIV_DEFINE_SENTINEL(ErrGenerationRetired, "automation generation retired")
KIV_DEFINE_SENTINEL(ErrActionInvalid, "automation action invalid")
KIV_DEFINE_SENTINEL(ErrInputDrainPending, "automation input drain pending")
KIV_DEFINE_SENTINEL(ErrSessionTerminal, "automation session terminal")
KIV_DEFINE_SENTINEL(ErrReadinessUnavailable, "automation readiness unavailable")

uint64_t DiagnosticErrorClass(const std::optional<Error>& err) {
  if (!err) return 0;
  if (Is(*err, Canceled())) return 1;
  if (Is(*err, DeadlineExceeded())) return 2;
  if (Is(*err, ErrGenerationRetired())) return 3;
  if (Is(*err, ErrActionInvalid())) return 4;
  if (Is(*err, ErrUnavailable())) return 5;
  if (Is(*err, ErrInputDrainPending())) return 6;
  if (Is(*err, ErrSessionTerminal())) return 7;
  return 8;
}

}  // namespace kiv::clients::automation
