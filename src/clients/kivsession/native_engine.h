// The native canvas engine's process-wide start and stop. This build carries no native canvas
// engine: starting it answers "automation unavailable", so every RDP or Stream session fails
// with the outcome "unavailable".
#pragma once

#include "base/error/error.h"

namespace kiv::clients::kivsession {

Status nativeGlobalInit();
// Nothing was started, so there is nothing to stop.
Status nativeGlobalShutdown();

}  // namespace kiv::clients::kivsession
