#include "p2p/ruri/accessdevice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/ruri/accessdevice_testing.h"

namespace kiv::p2p::ruri {
namespace {

using registry::ErrInvalidAuthority;
using registry::HostAccessEvent;
using registry::testing::DevicePub;
using registry::testing::Principal;
using testing::kClockStart;
using testing::ManagerFixture;

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

TEST(AccessDeviceConfigure, DisabledAccessDevicesMakeNoManagerAndStoppedCommandsFail) {
  ManagerFixture f;
  AccessDeviceConfig c = f.Config();
  c.DisableAccessDevices = true;
  ASSERT_TRUE(ConfigureHostAccessDevices(c, {}));
  EXPECT_FALSE(c.AccessDevices);
  EXPECT_FALSE(Exists(f.path));  // nothing migrated or created
  bool ran = false;
  Status s = WithStoppedAccessDeviceManager(Context::Background(f.clock), [&](AccessDeviceManager&) {
    ran = true;
    return Ok();
  }, c, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrStorageDisabled()));
  EXPECT_FALSE(ran);
}

TEST(AccessDeviceConfigure, RefusedBaselinesAndDevelopmentMode) {
  struct Row {
    const char* baseline;
    bool dev_mode;
  };
  for (const Row& r : {Row{"", false}, Row{"legacy", false}, Row{"v3 ", false}, Row{"legacy-m1c", true}}) {
    ManagerFixture f;
    AccessDeviceConfig c = f.Config(r.baseline);
    c.LegacyDevMode = r.dev_mode;
    Status s = ConfigureHostAccessDevices(c, {});
    ASSERT_FALSE(s) << r.baseline;
    EXPECT_TRUE(Is(s.error(), ErrStorageDisabled())) << r.baseline;
    EXPECT_FALSE(c.AccessDevices);
    EXPECT_FALSE(Exists(f.path)) << r.baseline;
  }
}

TEST(AccessDeviceConfigure, ASecondCallChangesNothingNotEvenTheHostInfo) {
  ManagerFixture f;
  AccessDeviceConfig c = f.Config();
  pairing::HostInfo first;
  first.HostName = "first";
  ASSERT_TRUE(ConfigureHostAccessDevices(c, first));
  std::shared_ptr<AccessDeviceManager> m = c.AccessDevices;
  ASSERT_TRUE(m);
  EXPECT_TRUE(c.AccessDeviceSetup);
  const std::string before = f.Bytes();
  pairing::HostInfo second;
  second.HostName = "second";
  ASSERT_TRUE(ConfigureHostAccessDevices(c, second));
  EXPECT_EQ(c.AccessDevices, m);
  EXPECT_EQ(f.Bytes(), before);
}

TEST(AccessDeviceConfigure, AFirstFormStoreIsMigratedOnceAndKeepsItsBackup) {
  ManagerFixture f;
  const std::string p = Principal(1);
  ASSERT_TRUE(writePairedStoreAtomic(f.path, {PairedEntry{p, DevicePub(1), "Old laptop", 1'600'000'000, "on"}}));
  AccessDeviceConfig c = f.Config();
  ASSERT_TRUE(ConfigureHostAccessDevices(c, {}));
  ASSERT_TRUE(c.Paired.access);
  ASSERT_EQ(c.Paired.access->Outbox.size(), 1u);
  EXPECT_EQ(c.Paired.access->Outbox[0].Phase, kPhaseLegacyPendingSignal);
  EXPECT_TRUE(Exists(f.dir / "paired.pre-v2.backup"));
  const std::string migrated = f.Bytes();

  // A later process's configuration finds the second form and migrates nothing again.
  AccessDeviceConfig later = f.Config();
  ASSERT_TRUE(ConfigureHostAccessDevices(later, {}));
  EXPECT_EQ(f.Bytes(), migrated);
  ASSERT_TRUE(later.Paired.access);
  EXPECT_EQ(later.Paired.access->Outbox.size(), 1u);
}

TEST(AccessDeviceConfigure, TheMigrationWriteRunsInsideTheConfiguredFence) {
  ManagerFixture f;
  AccessDeviceConfig c = f.Config();
  int fenced = 0;
  c.AccessDeviceMutationFence = [&](const std::function<Status()>& write) {
    ++fenced;
    EXPECT_FALSE(Exists(f.path));  // the file appears only inside the fence
    Status s = write();
    EXPECT_TRUE(Exists(f.path));
    return s;
  };
  ASSERT_TRUE(ConfigureHostAccessDevices(c, {}));
  EXPECT_EQ(fenced, 1);
}

TEST(AccessDeviceConfigure, AV3BaselineNeedsTheAdmissionSourceToTakeTheManager) {
  {
    ManagerFixture f;
    AccessDeviceConfig c = f.Config("v3");
    Status s = ConfigureHostAccessDevices(c, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "ruri: admission refused");
    EXPECT_FALSE(c.AccessDevices);
    EXPECT_TRUE(c.Paired.access);  // the migrated store stays
  }
  {
    ManagerFixture f;
    AccessDeviceConfig c = f.Config("v3");
    c.ConfigureAccessDevicesV3 = [](AccessDeviceManager&) -> Status { return Fail(Error::New("source busy")); };
    Status s = ConfigureHostAccessDevices(c, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "ruri: admission refused");
    EXPECT_FALSE(c.AccessDevices);
  }
  {
    ManagerFixture f;
    AccessDeviceConfig c = f.Config("v3");
    AccessDeviceManager* given = nullptr;
    c.ConfigureAccessDevicesV3 = [&](AccessDeviceManager& m) -> Status {
      given = &m;
      return Ok();
    };
    ASSERT_TRUE(ConfigureHostAccessDevices(c, {}));
    EXPECT_EQ(given, c.AccessDevices.get());
  }
}

TEST(AccessDeviceAttach, RefusalsTellStorageFromLiveSessions) {
  ManagerFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attached();
  ASSERT_TRUE(m);
  // Attached already: the storage error, not the sessions one.
  Status again = m->attach(f.cfg);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrStorageDisabled()));
  m->detach();

  struct Row {
    const char* what;
    std::function<void(AccessDeviceConfig&)> change;
  };
  ManagerFixture other;
  const std::vector<Row> rows = {
      {"path one byte longer", [](AccessDeviceConfig& c) { c.PairedPath += "x"; }},
      {"path one byte changed", [](AccessDeviceConfig& c) { c.PairedPath.back() = 'J'; }},
      {"another host key", [&](AccessDeviceConfig& c) {
         c.HostPriv = std::make_shared<Secret>(registry::testing::KeyFromSeed(0x33).priv.Clone());
       }},
      {"no baseline", [](AccessDeviceConfig& c) { c.ServingBaseline.clear(); }},
  };
  for (const Row& r : rows) {
    AccessDeviceConfig c = f.cfg;
    r.change(c);
    Status s = m->attach(c);
    ASSERT_FALSE(s) << r.what;
    EXPECT_TRUE(Is(s.error(), ErrStorageDisabled())) << r.what;
  }
  ASSERT_TRUE(m->attach(f.cfg));
  SessionReservation held = m->reserveSession("s1");
  ASSERT_TRUE(held.accepted);
  m->detach();
  Status busy = m->attach(f.cfg);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "End remote sessions, then manage devices on the Host.");
  held.release();
  EXPECT_TRUE(m->attach(f.cfg));
}

TEST(AccessDeviceReserve, OneReservationPerSessionAndReleasesRunOnce) {
  ManagerFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attached();
  ASSERT_TRUE(m);
  SessionReservation a = m->reserveSession("s1");
  ASSERT_TRUE(a.accepted);
  EXPECT_FALSE(m->reserveSession("s1").accepted);
  SessionReservation b = m->reserveSession("s2");
  ASSERT_TRUE(b.accepted);
  EXPECT_EQ(m->ReservedForTest(), 2u);
  a.release();
  a.release();
  EXPECT_EQ(m->ReservedForTest(), 1u);
  SessionReservation again = m->reserveSession("s1");
  ASSERT_TRUE(again.accepted);
  a.release();  // the old release must not take the new reservation away
  EXPECT_EQ(m->ReservedForTest(), 2u);
  again.release();
  b.release();
  EXPECT_EQ(m->Phase(), AccessPhase::kIdle);
  m->detach();
  EXPECT_FALSE(m->reserveSession("s3").accepted);
}

TEST(AccessDeviceReserve, WithoutAManagerEverythingIsAccepted) {
  SessionReservation r = reserveSession(nullptr, "s1");
  ASSERT_TRUE(r.accepted);
  r.release();
  bool ran = false;
  EXPECT_TRUE(sessionAuthority(nullptr, std::make_shared<AccessSession>(), [&] {
    ran = true;
    return Ok();
  }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(bindSession(nullptr, std::make_shared<AccessSession>()));
}

TEST(AccessDeviceGate, EveryPhaseAndAsk) {
  using P = AccessPhase;
  using A = AccessAsk;
  using V = AccessVerdict;
  struct Row {
    P phase;
    A ask;
    V want;
  };
  const Row rows[] = {
      {P::kDetached, A::kReserve, V::kDisabled}, {P::kDetached, A::kManage, V::kDisabled},
      {P::kDetached, A::kManageLive, V::kDisabled}, {P::kDetached, A::kAttach, V::kAccept},
      {P::kIdle, A::kReserve, V::kAccept}, {P::kIdle, A::kManage, V::kAccept},
      {P::kIdle, A::kManageLive, V::kAccept}, {P::kIdle, A::kAttach, V::kDisabled},
      {P::kServing, A::kReserve, V::kAccept}, {P::kServing, A::kManage, V::kBlocked},
      {P::kServing, A::kManageLive, V::kAccept}, {P::kServing, A::kAttach, V::kDisabled},
      {P::kManaging, A::kReserve, V::kBlocked}, {P::kManaging, A::kManage, V::kBlocked},
      {P::kManaging, A::kManageLive, V::kBlocked}, {P::kManaging, A::kAttach, V::kDisabled},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(AccessGate(r.phase, r.ask), r.want)
        << "phase " << static_cast<int>(r.phase) << " ask " << static_cast<int>(r.ask);
  }
}

// Random sequences of attach, detach, reservations, releases and management (a removal whose
// confirmation reserves a session and tries a second management step): management and a
// reservation never hold at once, and the manager's phase always says what it holds.
TEST(AccessDeviceGate, RandomSequencesKeepManagementAndServingApart) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  ManagerFixture f;
  std::shared_ptr<AccessDeviceManager> m = f.Attached();
  ASSERT_TRUE(m);
  const HostAccessEvent e = f.Active(Principal(1), 1);
  bool attached = true;
  std::map<std::string, std::function<void()>> held;
  for (int step = 0; step < 400; ++step) {
    const std::string sid = "s" + std::to_string(rng() % 6);
    switch (rng() % 6) {
      case 0: {
        SessionReservation r = m->reserveSession(sid);
        const bool want = attached && held.count(sid) == 0;
        ASSERT_EQ(r.accepted, want) << "seed " << seed << " step " << step;
        if (r.accepted) held[sid] = r.release;
        break;
      }
      case 1:
        if (!held.empty()) {
          auto it = held.begin();
          std::advance(it, static_cast<long>(rng() % held.size()));
          it->second();
          it->second();
          held.erase(it);
        }
        break;
      case 2: {
        bool confirmed = false;
        RevocationResult r = m->RemoveAccessDevice(
            Context::Background(f.clock), Principal(1), e.DeviceID, e.EnrollmentID, [&](const AccessDeviceView&) {
              confirmed = true;
              EXPECT_EQ(m->Phase(), AccessPhase::kManaging) << "seed " << seed;
              EXPECT_FALSE(m->reserveSession("during").accepted) << "seed " << seed;
              EXPECT_EQ(m->ReservedForTest(), 0u) << "seed " << seed;
              Result<std::vector<AccessDeviceView>> list = m->ListAccessDevices();
              EXPECT_FALSE(list) << "seed " << seed;
              return Fail(Error::New("owner said no"));
            });
        ASSERT_FALSE(r.status);
        ASSERT_EQ(confirmed, attached && held.empty()) << "seed " << seed << " step " << step;
        if (!attached) {
          EXPECT_TRUE(Is(r.status.error(), ErrStorageDisabled()));
        } else if (!held.empty()) {
          EXPECT_TRUE(Is(r.status.error(), ErrManagementBlocked()));
        }
        break;
      }
      case 3:
        if (attached && rng() % 3 == 0) {
          m->detach();
          attached = false;
        }
        break;
      case 4:
        if (!attached) {
          Status s = m->attach(f.cfg);
          ASSERT_EQ(static_cast<bool>(s), held.empty()) << "seed " << seed << " step " << step;
          attached = static_cast<bool>(s);
        }
        break;
      case 5: {
        Result<std::vector<AccessDeviceView>> list = m->ListAccessDevices();
        ASSERT_EQ(static_cast<bool>(list), attached && held.empty()) << "seed " << seed << " step " << step;
        break;
      }
    }
    const AccessPhase want = !attached ? AccessPhase::kDetached
                             : held.empty() ? AccessPhase::kIdle
                                            : AccessPhase::kServing;
    ASSERT_EQ(m->Phase(), want) << "seed " << seed << " step " << step;
    ASSERT_EQ(m->ReservedForTest(), held.size()) << "seed " << seed << " step " << step;
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri
