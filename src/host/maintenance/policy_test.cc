#include "host/maintenance/policy.h"

#include <gtest/gtest.h>

#include <functional>

#include "host/maintenance/boundary.h"
#include "host/maintenance/boundary_testing.h"
#include "host/maintenance/errors.h"

namespace kiv::host::maintenance {
namespace {

const std::string R(testing::kRoot);

TEST(ProtectedPolicy, InstallationRootPolicy) {
  const Policy policy = InstallationPolicy(R);
  EXPECT_EQ(policy.paths, (Paths{R + "/maintenance", R + "/installed.json", R + "/installed.json",
                                 R + "/maintenance/pending", R + "/maintenance/journal.json"}));
  EXPECT_EQ(policy.Targets, (std::map<Operation, std::string>{{"write-configuration", R + "/installed.json"},
                                                              {"apply-update", R + "/maintenance/pending/active"},
                                                              {"repair", R},
                                                              {"rollback", R},
                                                              {"uninstall", R}}));
}

TEST(ProtectedPolicy, ConstructionRefusals) {
  struct Case {
    std::string name;
    std::function<void(BoundaryConfig&)> change;
    std::string text;  // empty: accepted
    const Error& (*sentinel)();
  };
  const auto path = [](std::string Paths::*member, std::string value) {
    return [member, value](BoundaryConfig& c) { c.policy.paths.*member = value; };
  };
  const auto target = [](std::string operation, std::string value) {
    return [operation, value](BoundaryConfig& c) { c.policy.Targets[operation] = value; };
  };
  const Case cases[] = {
      {"the installation policy", [](BoundaryConfig&) {}, "", nullptr},
      {"all paths empty", [](BoundaryConfig& c) { c.policy.paths = Paths{}; },
       "host core path is not protected: missing protected policy", PathNotProtected},
      {"one path empty", path(&Paths::Journal, ""), "host core path is not protected: invalid protected path",
       PathNotProtected},
      {"dot-dot element", path(&Paths::CandidateStore, R + "/maintenance/../pending"),
       "host core path is not protected: invalid protected path", PathNotProtected},
      {"dot element", path(&Paths::SocketParent, R + "/./maintenance"),
       "host core path is not protected: invalid protected path", PathNotProtected},
      {"relative path", path(&Paths::Journal, "maintenance/journal.json"),
       "host core path is not protected: invalid protected path", PathNotProtected},
      {"doubled separator", path(&Paths::SocketParent, "/var/tmp//Host/maintenance"),
       "host core path is not protected: invalid protected path", PathNotProtected},
      {"trailing separator", path(&Paths::SocketParent, R + "/maintenance/"),
       "host core path is not protected: invalid protected path", PathNotProtected},
      {"the root alone", path(&Paths::SocketParent, "/"), "host core path is not protected: invalid protected path",
       PathNotProtected},
      {"tmp itself", path(&Paths::SocketParent, "/tmp"), "host core path is not protected: temporary path",
       PathNotProtected},
      {"under tmp in capitals", path(&Paths::SocketParent, "/TMP/kiv"), "host core path is not protected: temporary path",
       PathNotProtected},
      {"a Temp element", path(&Paths::Journal, "/srv/TeMp/journal.json"),
       "host core path is not protected: temporary path", PathNotProtected},
      {"tmpfs is not tmp", path(&Paths::Journal, "/tmpfs/journal.json"), "", nullptr},  // containment unaffected
      {"no native validator", [](BoundaryConfig& c) { c.validatePaths = nullptr; },
       "host core path is not protected: missing native validator", PathNotProtected},
      {"validator refuses",
       [](BoundaryConfig& c) { c.validatePaths = [](const Paths&) -> Status { return Fail(Error::New("not owned by root")); }; },
       "host core path is not protected: not owned by root", PathNotProtected},
      {"a sixth operation", target("format", "/srv"), "invalid host core request: incomplete fixed target table",
       InvalidHostCoreRequest},
      {"four operations", [](BoundaryConfig& c) { c.policy.Targets.erase("uninstall"); },
       "invalid host core request: incomplete fixed target table", InvalidHostCoreRequest},
      {"rollback replaced by another key",
       [](BoundaryConfig& c) {
         c.policy.Targets.erase("rollback");
         c.policy.Targets["roll-back"] = R;
       },
       "invalid host core request: invalid target for rollback", InvalidHostCoreRequest},
      {"repair with a trailing separator", target("repair", R + "/"),
       "invalid host core request: invalid target for repair", InvalidHostCoreRequest},
      {"relative target", target("apply-update", "pending/active"),
       "invalid host core request: invalid target for apply-update", InvalidHostCoreRequest},
      {"repair elsewhere", target("repair", "/var/tmp/kiv-maintenance-test"),
       "invalid host core request: target for repair is outside protected policy", InvalidHostCoreRequest},
      {"configuration target in other case", target("write-configuration", R + "/Installed.json"),
       "invalid host core request: target for write-configuration is outside protected policy",
       InvalidHostCoreRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Harness h;
    BoundaryConfig config = h.Config();
    c.change(config);
    auto boundary = NewBoundary(config);
    if (c.text.empty()) {
      EXPECT_TRUE(boundary) << boundary.error().Text();
      continue;
    }
    ASSERT_FALSE(boundary);
    EXPECT_EQ(boundary.error().Text(), c.text);
    EXPECT_TRUE(Is(boundary.error(), c.sentinel()));
  }
}

TEST(ProtectedPolicy, ChecksRunInOrderAndTheValidatorOnce) {
  testing::Harness h;
  BoundaryConfig config = h.Config();
  int validated = 0;
  config.validatePaths = [&](const Paths&) -> Status {
    ++validated;
    return Ok();
  };
  config.policy.paths.Journal = "/tmp/journal.json";
  config.policy.Targets.clear();
  auto refused = NewBoundary(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "host core path is not protected: temporary path");
  EXPECT_EQ(validated, 0);  // the names are checked before the validator runs
  config.policy = InstallationPolicy(R);
  ASSERT_TRUE(NewBoundary(config));
  EXPECT_EQ(validated, 1);
}

TEST(ProtectedPolicy, RequestsBecomeTheirFixedMutation) {
  const auto targets = InstallationPolicy(R).Targets;
  struct Case {
    std::string operation, argument, target;  // empty target: refused
  } cases[] = {
      {"write-configuration", "enabled", R + "/installed.json"},
      {"write-configuration", "disabled", R + "/installed.json"},
      {"write-configuration", "Enabled", ""},
      {"apply-update", "stable", R + "/maintenance/pending/active"},
      {"apply-update", "beta", ""},
      {"repair", "current-installation", R},
      {"rollback", "current-installation", R},
      {"uninstall", "current-installation", R},
      {"uninstall", "", ""},
      {"Repair", "current-installation", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.argument);
    auto m = mutation(targets, c.operation, c.argument);
    if (c.target.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Text(), "invalid host core request");
    } else {
      ASSERT_TRUE(m);
      EXPECT_EQ(*m, (Mutation{c.operation, c.argument, c.target}));
    }
  }
}

TEST(ProtectedPolicy, TheBoundaryKeepsItsOwnTargetTable) {
  testing::Harness h;
  BoundaryConfig config = h.Config();
  auto boundary = NewBoundary(config);
  ASSERT_TRUE(boundary);
  config.policy.Targets["repair"] = "/srv/elsewhere";  // the caller's copy only
  auto session = std::make_shared<testing::FakeSession>();
  auto challenge = (*boundary)->Challenge(h.ctx, session, "repair", "current-installation");
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->Digest, mutationDigest({"repair", "current-installation", R}));
}

TEST(ProtectedPolicy, CleanPathForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/../a", "/a"},
      {"a/../../b", "../b"}, {"/var/tmp/x", "/var/tmp/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

}  // namespace
}  // namespace kiv::host::maintenance
