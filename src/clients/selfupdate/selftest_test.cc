#include "clients/selfupdate/selftest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "clients/vault/privatefile/privatefile.h"
#include "p2p/updatefeed/feed.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::selfupdate {
namespace {

namespace pf = vault::privatefile;
namespace uf = p2p::updatefeed;
const std::string kID = "0123456789abcdef0123456789abcdef";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Fixture {
  platform::TempRoot root = platform::TempRoot::Make(false).value();
  std::string install = root.path() + "/inst";
  std::string data = root.path() + "/data";
  void Private(const std::string& rel, const std::string& bytes) {
    ASSERT_TRUE(pf::WritePrivateFile(data + "/" + rel, AsBytes(bytes))) << rel;
  }
};

TEST(SelfTestFiles, PathsOfATransaction) {
  EXPECT_EQ(ProbePath("/r", kID), "/r/transactions/" + kID + "/probe.json");
  EXPECT_EQ(AckPath("/r", kID), "/r/transactions/" + kID + "/ack.json");
  EXPECT_EQ(CompatibilityFixture("/r", kID), "/r/transactions/" + kID + "/compatibility-data");
  Error a = UpdateCompatibilityError(), b = UpdateCompatibilityError();
  EXPECT_EQ(a.Text(), "client data compatibility verification failed");
  EXPECT_FALSE(Is(a, b));
}

TEST(SelfTestFiles, TheCompatibilityControlIsReadCanonicallyOnly) {
  Fixture f;
  const std::string path = ProbePath(f.install, kID);
  Result<CompatibilityControl> missing = ReadCompatibilityControl(f.install, kID);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), pf::ErrNotFound()));
  const std::string contract(64, 'a');
  ASSERT_TRUE(pf::WritePrivateFile(path, AsBytes(R"({"Step":2,"Contract":")" + contract + "\"}")));
  Result<CompatibilityControl> got = ReadCompatibilityControl(f.install, kID);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (CompatibilityControl{2, contract}));
  for (const std::string bad : {R"({"Step": 2,"Contract":""})", R"({"Contract":"","Step":2})", R"({"Step":2,"Contract":""})" "\n",
                                R"({"step":2,"Contract":""})"}) {
    ASSERT_TRUE(pf::WritePrivateFile(path, AsBytes(bad)));
    Result<CompatibilityControl> r = ReadCompatibilityControl(f.install, kID);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), uf::ErrStateCorrupt())) << bad << ": " << r.error().Text();
  }
  ASSERT_TRUE(pf::WritePrivateFile(path, AsBytes(std::string(R"({"Step":2,"Contract":"","Other":1})"))));
  EXPECT_FALSE(ReadCompatibilityControl(f.install, kID));
  ASSERT_TRUE(pf::WritePrivateFile(path, AsBytes(R"({"Step":1,"Contract":")" + std::string(5000, 'x') + "\"}")));
  EXPECT_FALSE(ReadCompatibilityControl(f.install, kID));
}

TEST(SelfTestFiles, TheAcknowledgementIsWrittenCanonicallyAndReplaced) {
  Fixture f;
  ProbeAcknowledgement ack{kID, std::string(64, 'b'), std::string(64, 'c'), "", 3};
  ASSERT_TRUE(WriteProbeAcknowledgement(f.install, kID, ack));
  EXPECT_EQ(ReadText(AckPath(f.install, kID)),
            R"({"Transaction":")" + kID + R"(","Artifact":")" + std::string(64, 'b') + R"(","Contract":")" +
                std::string(64, 'c') + R"(","LiveSeal":"","Step":3})");
  ack.LiveSeal = std::string(64, 'd');
  ack.Step = 0;
  ASSERT_TRUE(WriteProbeAcknowledgement(f.install, kID, ack));
  EXPECT_NE(ReadText(AckPath(f.install, kID)).find("\"LiveSeal\":\"" + std::string(64, 'd') + "\",\"Step\":0}"),
            std::string::npos);
}

TEST(LiveDataSeal, TheStreamOfTheSixEntries) {
  Fixture f;
  ASSERT_EQ(::mkdir(f.data.c_str(), 0700), 0);
  Result<std::string> empty = LiveDataSeal(f.data);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, uf::Sha256Text(AsBytes(std::string(
                        "absent:credentials.vault\nabsent:store-v2\nabsent:store-v3\nabsent:identity\nabsent:ruzozar\n"
                        "absent:secrets\n"))));

  f.Private("credentials.vault", "v");
  f.Private("store-v2/b", "bb");
  f.Private("store-v2/a/x", "xyz");
  f.Private("store-v2/z.lock", "ignored");
  f.Private("identity/k.guard", "ignored");
  ASSERT_EQ(::mkdir((f.data + "/store-v3").c_str(), 0700), 0);
  f.Private("unrelated/file", "not sealed");
  Result<std::string> seal = LiveDataSeal(f.data);
  ASSERT_TRUE(seal) << seal.error().Text();
  EXPECT_EQ(*seal, uf::Sha256Text(AsBytes(std::string("credentials.vault:1:v" "store-v2/a/x:3:xyz" "store-v2/b:2:bb"
                                                      "absent:ruzozar\nabsent:secrets\n"))));
  // Lock files and folders outside the six entries do not count; every sealed byte does.
  f.Private("store-v2/z.lock", "changed");
  f.Private("unrelated/file", "changed");
  EXPECT_EQ(LiveDataSeal(f.data).value(), *seal);
  f.Private("store-v2/b", "bB");
  EXPECT_NE(LiveDataSeal(f.data).value(), *seal);
}

TEST(LiveDataSeal, ALinkOrAFileThatIsNotPrivateEndsIt) {
  Fixture f;
  f.Private("secrets/s", "s");
  ASSERT_EQ(::symlink((f.data + "/secrets/s").c_str(), (f.data + "/secrets/t").c_str()), 0);
  Result<std::string> linked = LiveDataSeal(f.data);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(), "client data compatibility verification failed");
  ASSERT_EQ(::unlink((f.data + "/secrets/t").c_str()), 0);
  ASSERT_EQ(::chmod((f.data + "/secrets/s").c_str(), 0644), 0);
  EXPECT_FALSE(LiveDataSeal(f.data));
}

TEST(CompatibilityFixture, LevelsRunInOrderOnTheVaultsFixture) {
  platform::TempRoot root = platform::TempRoot::Make(false).value();
  const std::string folder = root.path() + "/fixture";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string vault_file = folder + "/credentials.vault";
  std::vector<std::string> ran;
  const std::vector<CompatibilityProbe> later = {
      [&](std::string_view, uint64_t level) {
        ran.push_back("library " + std::to_string(level));
        return Ok();
      },
      [&](std::string_view, uint64_t level) {
        ran.push_back("link " + std::to_string(level));
        return Ok();
      }};
  // Level 4 touches nothing; level 1 before level 0 fails in the vault's probe.
  Status s = RunCompatibilityFixture(folder, 4, later);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "client data compatibility verification failed");
  struct stat st {};
  EXPECT_NE(::lstat(vault_file.c_str(), &st), 0);
  EXPECT_FALSE(RunCompatibilityFixture(folder, 1, later));
  EXPECT_TRUE(ran.empty());
  for (uint64_t level = 0; level <= 3; ++level) {
    Status ok = RunCompatibilityFixture(folder, level, later);
    ASSERT_TRUE(ok) << level << ": " << ok.error().Text();
  }
  EXPECT_EQ(ran.size(), 8u);
  EXPECT_EQ(ran[0], "library 0");
  EXPECT_EQ(ran[1], "link 0");
  // A level runs once: the vault's fixture has moved on, so level 3 again fails in its probe.
  ran.clear();
  EXPECT_FALSE(RunCompatibilityFixture(folder, 3, later));
  EXPECT_TRUE(ran.empty());
  // The first failure ends the run: the link's probe does not run after the library's failed
  // (on a fresh fixture, whose level 0 the vault's probe passes).
  const Error broken = Error::New("device library unreadable");
  const std::string fresh = root.path() + "/fresh";
  ASSERT_EQ(::mkdir(fresh.c_str(), 0700), 0);
  Status failed = RunCompatibilityFixture(
      fresh, 0, {[&](std::string_view, uint64_t) { return Status(Fail(broken)); }, later[1]});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), broken));
  EXPECT_TRUE(ran.empty());
}

}  // namespace
}  // namespace kiv::clients::selfupdate
