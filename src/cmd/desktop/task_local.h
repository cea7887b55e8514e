// The account-local task product as the task commands of the UI command processor reach it: a
// task-local owner whose permits read and write the signed-in account's task records, with each
// record in the JSON form of the AI contract's results.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "clients/aitasks/product.h"
#include "clients/ingress/tasks.h"

namespace kiv::cmd::desktop {

// The owner over the product; null for a null product.
std::shared_ptr<clients::ingress::TaskLocalOwner> NewTaskLocalOwner(
    std::shared_ptr<clients::aitasks::TaskLocalProduct> product);

// The account-local permit behind a permit the owner above made; none for any other permit.
std::shared_ptr<clients::aitasks::TaskLocalPermit> TaskLocalPermitOf(
    const std::shared_ptr<clients::ingress::TaskLocalPermit>& permit);

// The contract's task request of a command's request object (members of other commands
// ignored); a member of the wrong kind is refused.
Result<clients::contract::desktopconnectaiv3::TaskRequest> TaskRequestOf(const json::Value& request);

}  // namespace kiv::cmd::desktop
