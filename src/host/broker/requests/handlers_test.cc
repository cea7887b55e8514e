// The request cycle binds one handler to each operation the operation table lets an endpoint
// carry, and none to the others.
#include <gtest/gtest.h>

#include <set>

#include "host/broker/requests/cycle.h"
#include "host/machineservice/operations.h"

namespace kiv::host::broker {

using machineservice::Endpoint;
using machineservice::Operation;

namespace {

using machineservice::OperationRow;

TEST(RequestHandlersTest, EveryCarriedOperationHasAHandlerAndNoOtherDoes) {
  std::set<Operation> carried;
  for (const OperationRow& row : machineservice::OperationTable()) {
    if (row.endpoint == Endpoint::None) continue;
    carried.insert(row.op);
    EXPECT_TRUE(RequestCycle::HasHandler(row.op)) << "op " << row.op << " (" << row.handling << ") has no handler";
  }
  for (Operation op = 0; op <= machineservice::kMaxOperation + 1; ++op) {
    if (carried.count(op) != 0) continue;
    EXPECT_FALSE(RequestCycle::HasHandler(op)) << "op " << op << " is carried by no endpoint but has a handler";
  }
}

}  // namespace
}  // namespace kiv::host::broker
