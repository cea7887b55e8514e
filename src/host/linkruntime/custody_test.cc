#include "host/linkruntime/custody.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/durable/durable.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/linkruntime/runtime.h"
#include "p2p/ruri/hostaccess_testing.h"

namespace kiv::host::linkruntime {
namespace {
namespace fs = std::filesystem;
namespace hm = host::machineservice;

Status Pass(const std::string&) { return Ok(); }

void Put(const std::string& path, ByteView bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  ::chmod(path.c_str(), 0600);
}

class CustodyTest : public ::testing::Test {
 protected:
  std::string Dir() { return f_.dir.path(); }
  void Key() { Put(Dir() + "/host.key", f_.h.key.priv.View()); }
  p2p::ruri::testing::HostFixture f_;
};

TEST_F(CustodyTest, FreshFolderPassesAndTheFilesAreCheckedTogether) {
  EXPECT_TRUE(validateMachinePairCustodyWithProtection(Dir(), Pass, Pass)) << "neither key nor store";
  Key();
  EXPECT_TRUE(validateMachinePairCustodyWithProtection(Dir(), Pass, Pass)) << "a key alone";
  ASSERT_TRUE(f_.Init());
  Status both = validateMachinePairCustodyWithProtection(Dir(), Pass, Pass);
  EXPECT_TRUE(both) << both.error().Text();

  // Each verifier is asked, and its refusal stops the check.
  std::vector<std::string> asked;
  auto note = [&](const std::string& p) -> Status {
    asked.push_back(fs::path(p).filename());
    return Ok();
  };
  ASSERT_TRUE(validateMachinePairCustodyWithProtection(Dir(), note, note));
  EXPECT_EQ(asked, (std::vector<std::string>{fs::path(Dir()).filename(), "host.key", "paired.json"}));
  auto refuse_store = [](const std::string& p) -> Status {
    return fs::path(p).filename() == "paired.json" ? Status(Fail(Error::New("open"))) : Ok();
  };
  Status s = validateMachinePairCustodyWithProtection(Dir(), Pass, refuse_store);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), hm::ErrAuthorityRefused()));
  EXPECT_FALSE(validateMachinePairCustodyWithProtection(Dir(), [](const std::string&) -> Status {
    return Fail(Error::New("open"));
  }, Pass));

  // The link's own protection checks: the folder and files only the owner may use.
  ::chmod(Dir().c_str(), 0700);
  ::chmod((Dir() + "/paired.json").c_str(), 0600);
  Status real = validateMachinePairCustody(Dir());
  EXPECT_TRUE(real) << real.error().Text();
  ::chmod((Dir() + "/host.key").c_str(), 0644);
  EXPECT_FALSE(validateMachinePairCustody(Dir()));
}

TEST_F(CustodyTest, RefusalsAndPassedThroughErrors) {
  // A backup from the store's migration without the store.
  Put(Dir() + "/paired.pre-v2.backup", AsBytes("{}"));
  Status backup = validateMachinePairCustodyWithProtection(Dir(), Pass, Pass);
  ASSERT_FALSE(backup);
  EXPECT_TRUE(Is(backup.error(), hm::ErrAuthorityRefused()));
  fs::remove(Dir() + "/paired.pre-v2.backup");

  // A store without a key: the lookup error, not a refusal.
  ASSERT_TRUE(f_.Init());
  Status no_key = validateMachinePairCustodyWithProtection(Dir(), Pass, Pass);
  ASSERT_FALSE(no_key);
  EXPECT_FALSE(Is(no_key.error(), hm::ErrAuthorityRefused()));
  EXPECT_TRUE(durable::IsNotFound(no_key.error())) << no_key.error().Text();

  // A key whose second half is not the public key of its first.
  Bytes bad(f_.h.key.priv.View().begin(), f_.h.key.priv.View().end());
  bad[40] ^= std::byte{1};
  Put(Dir() + "/host.key", bad);
  Result<Secret> mismatched = loadMachineHostKeyWithProtection(Dir(), Pass);
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(Is(mismatched.error(), hm::ErrAuthorityRefused()));
  Put(Dir() + "/host.key", ByteView(bad).first(63));
  EXPECT_FALSE(loadMachineHostKeyWithProtection(Dir(), Pass));
  bad.push_back(std::byte{0});
  Put(Dir() + "/host.key", bad);
  EXPECT_FALSE(loadMachineHostKeyWithProtection(Dir(), Pass));

  // The store of another host's key.
  Put(Dir() + "/host.key", p2p::registry::testing::KeyFromSeed(0x55).priv.View());
  Status foreign = validateMachinePairCustodyWithProtection(Dir(), Pass, Pass);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().Text().find("registry: invalid Host access authority"), std::string::npos)
      << foreign.error().Text();

  Key();
  Result<Secret> good = loadMachineHostKeyWithProtection(Dir(), Pass);
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_TRUE(good->Equals(f_.h.key.priv.View()));
}

TEST_F(CustodyTest, PairedDeviceCountWaitsForAPairing) {
  ASSERT_TRUE(f_.Init());
  Result<p2p::ruri::PairedStore> empty = p2p::ruri::LoadPairedStore(f_.path);
  ASSERT_TRUE(empty);
  Result<uint64_t> none = machinePairState(f_.h.key.pub, *empty);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrMachineWaitingForPairing()));

  Result<uint64_t> short_key = machinePairState(ByteView(f_.h.key.pub).first(31), *empty);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(hm::IPCCheckOf(short_key.error()), "runtime-start-host-key");
  Result<uint64_t> foreign = machinePairState(p2p::registry::testing::KeyFromSeed(0x55).pub, *empty);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(hm::IPCCheckOf(foreign.error()), "runtime-start-pair-custody");

  const p2p::registry::HostAccessEvent e = f_.Enroll(p2p::registry::testing::Principal(1), 1);
  ASSERT_TRUE(f_.store.CommitEnrollment(0, "", e, "", {}));
  ASSERT_TRUE(f_.Ack(e));
  Result<p2p::ruri::PairedStore> one = p2p::ruri::LoadPairedStore(f_.path);
  ASSERT_TRUE(one);
  Result<uint64_t> n = machinePairState(f_.h.key.pub, *one);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1u);
}

// The count a service's polls carry and a saved pairing refreshes, with the link's own
// protection checks: 0 before any store, then the devices held for the folder's key; a folder
// whose custody fails (a key others may read, a store without its key) gives no count.
TEST_F(CustodyTest, TheServicesCountChecksTheFolderAndCountsTheKeysDevices) {
  ::chmod(Dir().c_str(), 0700);
  Result<uint64_t> fresh = ServicePairedDeviceCount(Dir());
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(*fresh, 0u);
  ASSERT_TRUE(f_.Init());
  ::chmod(f_.path.c_str(), 0600);
  EXPECT_FALSE(ServicePairedDeviceCount(Dir())) << "a store without its key";
  Key();
  const p2p::registry::HostAccessEvent e = f_.Enroll(p2p::registry::testing::Principal(1), 1);
  ASSERT_TRUE(f_.store.CommitEnrollment(0, "", e, "", {}));
  ASSERT_TRUE(f_.Ack(e));
  ::chmod(f_.path.c_str(), 0600);
  Result<uint64_t> one = ServicePairedDeviceCount(Dir());
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(*one, 1u);
  ::chmod((Dir() + "/host.key").c_str(), 0644);
  EXPECT_FALSE(ServicePairedDeviceCount(Dir())) << "a key others may read";
}

}  // namespace
}  // namespace kiv::host::linkruntime
