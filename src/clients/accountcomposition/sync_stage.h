// The stage-coded sync error that custody, the sync cycle and the landing share: "sync stage
// failed" with a stage code, the cause in its chain.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::clients::accountcomposition {

const Error& ErrSyncStageFailed();  // "sync stage failed"

// "sync stage failed" carrying code (as its stage and as its payload), err in its chain.
Error syncStageError(std::string_view code, const Error& err);

// The outermost stage code in err's chain, if any.
std::optional<std::string> SyncV3FailureStage(const Error& err);

}  // namespace kiv::clients::accountcomposition
