// A link between two addresses of the test's network namespace (a veth pair, 10.77.250.1 and .2):
// the peer connection of a session gathers no loopback candidates, so without it a link client
// and the host, both in this namespace, have no address to meet on.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/broker/e2e/run_program_testing.h"

namespace kiv::host::broker::testing {

inline void AddPeerLink() {
  const std::vector<std::vector<std::string>> steps = {
      {"link", "add", "kivpeer0", "type", "veth", "peer", "name", "kivpeer1"},
      {"addr", "add", "10.77.250.1/30", "dev", "kivpeer0"},
      {"addr", "add", "10.77.250.2/30", "dev", "kivpeer1"},
      {"link", "set", "kivpeer0", "up"},
      {"link", "set", "kivpeer1", "up"}};
  for (std::vector<std::string> step : steps) {
    step.insert(step.begin(), "/usr/sbin/ip");
    const Ran r = RunProgram(step, {});
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(step) << ": " << r.out;
  }
}

}  // namespace kiv::host::broker::testing
