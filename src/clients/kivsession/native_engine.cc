#include "clients/kivsession/native_engine.h"

#include "clients/automation/automation.h"

namespace kiv::clients::kivsession {

Status nativeGlobalInit() { return Fail(automation::ErrUnavailable()); }

Status nativeGlobalShutdown() { return Ok(); }

}  // namespace kiv::clients::kivsession
