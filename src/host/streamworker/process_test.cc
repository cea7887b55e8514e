#include "host/streamworker/process.h"

#include <gtest/gtest.h>

#include "host/machineservice/refusal.h"

namespace kiv::host::streamworker {
namespace {

TEST(StreamWorkerImage, MustBeThePackagesOwnHeldProgram) {
  const std::string dir = "/opt/KIV/Host/pkg-1";
  const std::string image = dir + "/KIVHostStreamWorker.exe";
  struct Case {
    const char* what;
    std::string image;
    std::vector<std::string> held;
    bool ok;
  };
  const Case cases[] = {
      {"the package's program, held", image, {dir + "/KIVHostBroker.exe", image}, true},
      {"a path that cleans to it", dir + "/./sub/../KIVHostStreamWorker.exe", {image}, true},
      {"a copy outside the package", "/tmp/KIVHostStreamWorker.exe", {image}, false},
      {"another package's program", "/opt/KIV/Host/pkg-2/KIVHostStreamWorker.exe", {image}, false},
      {"a name that differs in case", dir + "/kivhoststreamworker.exe", {dir + "/kivhoststreamworker.exe"}, false},
      {"not among the held files", image, {dir + "/KIVHostBroker.exe"}, false},
      {"no held files", image, {}, false},
  };
  for (const Case& c : cases) {
    Status s = CheckWorkerImage(c.image, dir, c.held);
    EXPECT_EQ(s.has_value(), c.ok) << c.what;
    if (!s) {
      EXPECT_TRUE(Is(s.error(), machineservice::ErrAuthorityRefused())) << c.what;
    }
  }
}

}  // namespace
}  // namespace kiv::host::streamworker
