// The stage rules over a small valid stage model, each case one change away from it, and the
// model read back from a real installer database.
#include "host/maintenance/stagemodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "host/machineservice/refusal.h"
#include "host/maintenance/extract_testing.h"
#include "host/maintenance/windowspublisher.h"
#include "platform/authenticode/signing_testing.h"
#include "platform/msi/msi_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::maintenance {

void PrintTo(const StageFile& f, std::ostream* os) { *os << f.ID << "=" << f.Name << ":" << f.Size; }

namespace {

using machineservice::ErrAuthorityRefused;
using Row = std::vector<std::string>;

constexpr std::string_view kPackage = "pkg-7";
constexpr std::string_view kLock = "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x001200a9;;;BU)";
constexpr std::string_view kFolderLock = "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x001200a9;;;BU)";

SignedIdentity Expected() {
  SignedIdentity id;
  id.PackageID = std::string(kPackage);
  id.Release.package_id = id.PackageID;
  id.Files = {{"kiv-host", 10, std::string(64, 'a')}, {"lib/libx.so", 20, std::string(64, 'b')},
              {"manifest.json", 5, std::string(64, 'c')}};
  return id;
}

// "identity:<package id>" reads as an identity of that package.
constexpr auto Parse = testing::ParseStageIdentity;

StageModel Valid() {
  const std::string g = "{0A1B2C3D-4E5F-6a7b-8C9D-0E1F2A3B4C5D}";
  StageModel m;
  m["Property"] = {{"ProductCode", "{11111111-2222-3333-4444-555555555555}"},
                   {"ProductVersion", "1.2.3"},
                   {"UpgradeCode", std::string(kHostUpgradeCode)},
                   {"ALLUSERS", "1"},
                   {"KIV_HOST_STAGE", "2"},
                   {"KIV_UPDATE_IDENTITY", "identity:" + std::string(kPackage)}};
  m["Directory"] = {{"TARGETDIR", "", "SourceDir"},   {"ProgramFiles64Folder", "TARGETDIR", "."},
                    {"KIV", "ProgramFiles64Folder", "KIV"}, {"HOST", "KIV", "Host"},
                    {"MAINTENANCE", "HOST", "maintenance"}, {"SCRATCH", "MAINTENANCE", "scratch"},
                    {"TRANSACTION", "SCRATCH", std::string(kPackage)}, {"PAYLOAD", "TRANSACTION", "payload"},
                    {"LIB", "PAYLOAD", "lib"}};
  m["Component"] = {{"CMain", g, "PAYLOAD", "256", "", "FMain"},
                    {"CLib", g, "LIB", "256", "", "FLib"},
                    {"CMan", g, "PAYLOAD", "256", "", "FMan"},
                    {"CFolder", g, "LIB", "256", "", ""}};
  m["File"] = {{"FMain", "CMain", "KIVHOST|kiv-host", "10", "", "", "512", "1"},
               {"FLib", "CLib", "libx.so", "20", "", "", "0", "2"},
               {"FMan", "CMan", "manifest.json", "5", "", "", "512", "3"}};
  m["Media"] = {{"1", "3", "", "#payload.cab", "", ""}};
  m["Feature"] = {{"Staged", "", "Staged", "", "1", "1", "", "0"}};
  m["FeatureComponents"] = {{"Staged", "CMain"}, {"Staged", "CLib"}, {"Staged", "CMan"}, {"Staged", "CFolder"}};
  m["CreateFolder"] = {{"LIB", "CFolder"}};
  m["MsiLockPermissionsEx"] = {{"L1", "FMain", "File", std::string(kLock), ""},
                               {"L2", "LIB", "CreateFolder", std::string(kFolderLock), ""}};
  m["InstallExecuteSequence"] = {{"CostInitialize", "", "800"},   {"FileCost", "", "900"},
                                 {"CostFinalize", "", "1000"},    {"InstallValidate", "", "1400"},
                                 {"InstallInitialize", "", "1500"}, {"CreateFolders", "", "3700"},
                                 {"InstallFiles", "", "4000"},    {"InstallFinalize", "", "6600"}};
  m["InstallUISequence"] = {{"CostInitialize", "", "800"}, {"CostFinalize", "", "1000"}};
  return m;
}

Row& Find(StageModel& m, const std::string& table, const std::string& key) {
  for (Row& row : m[table]) {
    if (row[0] == key) return row;
  }
  ADD_FAILURE() << table << " has no " << key;
  static Row none(16);
  return none;
}

// Places the library component `levels` folders below the payload folder.
void Chain(StageModel& m, SignedIdentity& id, int levels) {
  std::string parent = "PAYLOAD", path;
  for (int i = 1; i <= levels; ++i) {
    const std::string key = "D" + std::to_string(i), dir = "d" + std::to_string(i);
    m["Directory"].push_back({key, parent, dir});
    parent = key;
    path += dir + "/";
  }
  Find(m, "Component", "CLib")[2] = parent;
  id.Files[1].name = path + "libx.so";
}

void HashRows(StageModel& m, int rows) {
  for (int i = 0; i < rows; ++i) m["MsiFileHash"].push_back({"F" + std::to_string(i), "0", "1", "2", "3", "4"});
}

struct Case {
  const char* name;
  std::function<void(StageModel&, SignedIdentity&)> change;
  bool passes;
};

TEST(StageModelTest, TheValidModelGivesItsProductFilesAndCabinet) {
  Result<StageLayout> layout = ValidateStageModel(Valid(), Expected(), Parse);
  ASSERT_TRUE(layout) << layout.error().Text();
  EXPECT_EQ(layout->ProductCode, "{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(layout->Files, (std::vector<StageFile>{{"FMain", "kiv-host", 10}, {"FLib", "lib/libx.so", 20},
                                                   {"FMan", "manifest.json", 5}}));
  EXPECT_EQ(layout->cabinets, std::vector<std::string>{"payload.cab"});
}

TEST(StageModelTest, EachRuleRefusesWhatItMustAndPassesItsEdge) {
  const std::vector<Case> cases = {
      {"custom action table", [](StageModel& m, SignedIdentity&) { m["CustomAction"] = {}; }, false},
      {"registry table", [](StageModel& m, SignedIdentity&) { m["Registry"] = {{"r"}}; }, false},
      {"512 rows",
       [](StageModel& m, SignedIdentity&) { HashRows(m, 512); },
       true},
      {"513 rows",
       [](StageModel& m, SignedIdentity&) { HashRows(m, 513); },
       false},
      {"short row", [](StageModel& m, SignedIdentity&) { m["Media"][0].pop_back(); }, false},
      {"unknown property", [](StageModel& m, SignedIdentity&) { m["Property"].push_back({"CUSTOM", "x"}); }, false},
      {"property twice", [](StageModel& m, SignedIdentity&) { m["Property"].push_back({"ProductVersion", "1"}); },
       false},
      {"stage 20", [](StageModel& m, SignedIdentity&) { Find(m, "Property", "KIV_HOST_STAGE")[1] = "20"; }, false},
      {"all users 2", [](StageModel& m, SignedIdentity&) { Find(m, "Property", "ALLUSERS")[1] = "2"; }, false},
      {"no all users",
       [](StageModel& m, SignedIdentity&) { std::erase_if(m["Property"], [](const Row& r) { return r[0] == "ALLUSERS"; }); },
       false},
      {"other upgrade code",
       [](StageModel& m, SignedIdentity&) {
         Find(m, "Property", "UpgradeCode")[1] = "{11111111-2222-3333-4444-555555555555}";
       },
       false},
      {"product code unbraced",
       [](StageModel& m, SignedIdentity&) { Find(m, "Property", "ProductCode")[1] = "11111111-2222-3333-4444-555555555555"; },
       false},
      {"product code not hex",
       [](StageModel& m, SignedIdentity&) { Find(m, "Property", "ProductCode")[1] = "{G1111111-2222-3333-4444-555555555555}"; },
       false},
      {"identity unreadable", [](StageModel& m, SignedIdentity&) { Find(m, "Property", "KIV_UPDATE_IDENTITY")[1] = "x"; },
       false},
      {"identity of another package",
       [](StageModel& m, SignedIdentity&) { Find(m, "Property", "KIV_UPDATE_IDENTITY")[1] = "identity:pkg-8"; }, false},
      {"payload under scratch",
       [](StageModel& m, SignedIdentity&) { Find(m, "Directory", "PAYLOAD")[1] = "SCRATCH"; }, false},
      {"transaction of another package",
       [](StageModel& m, SignedIdentity&) { Find(m, "Directory", "TRANSACTION")[2] = "pkg-8"; }, false},
      {"directory twice", [](StageModel& m, SignedIdentity&) { m["Directory"].push_back({"LIB", "PAYLOAD", "lib2"}); },
       false},
      {"component in transaction",
       [](StageModel& m, SignedIdentity&) { Find(m, "Component", "CMan")[2] = "TRANSACTION"; }, false},
      {"17 levels below payload", [](StageModel& m, SignedIdentity& id) { Chain(m, id, 17); }, true},
      {"18 levels below payload", [](StageModel& m, SignedIdentity& id) { Chain(m, id, 18); }, false},
      {"directories naming each other",
       [](StageModel& m, SignedIdentity&) {
         m["Directory"].push_back({"A", "B", "a"});
         m["Directory"].push_back({"B", "A", "b"});
       },
       false},
      {"directory with short and long name", [](StageModel& m, SignedIdentity&) { Find(m, "Directory", "LIB")[2] = "L|lib"; },
       false},
      {"directory with dots", [](StageModel& m, SignedIdentity&) { Find(m, "Directory", "LIB")[2] = ".."; }, false},
      {"component 32-bit", [](StageModel& m, SignedIdentity&) { Find(m, "Component", "CMain")[3] = "0"; }, false},
      {"component condition", [](StageModel& m, SignedIdentity&) { Find(m, "Component", "CMain")[4] = "NOT Installed"; },
       false},
      {"component id not a guid", [](StageModel& m, SignedIdentity&) { Find(m, "Component", "CMain")[1] = "{x}"; }, false},
      {"file of a component keyed elsewhere", [](StageModel& m, SignedIdentity&) { Find(m, "File", "FMan")[1] = "CMain"; },
       false},
      {"three part file name",
       [](StageModel& m, SignedIdentity&) { Find(m, "File", "FMain")[2] = "A|KIVHOST|kiv-host"; }, false},
      {"long name with slash",
       [](StageModel& m, SignedIdentity& id) {
         Find(m, "File", "FMain")[2] = "bin/kiv-host";
         id.Files[0].name = "bin/kiv-host";
       },
       false},
      {"file outside the inventory", [](StageModel& m, SignedIdentity&) { Find(m, "File", "FMain")[2] = "other"; }, false},
      {"names differing in case",
       [](StageModel& m, SignedIdentity& id) {
         Find(m, "File", "FMan")[2] = "KIV-HOST";
         id.Files[2] = {"KIV-HOST", 5, std::string(64, 'c')};
       },
       false},
      {"size 0",
       [](StageModel& m, SignedIdentity& id) {
         Find(m, "File", "FMan")[3] = "0";
         id.Files[2].size = 0;
       },
       false},
      {"one byte more", [](StageModel& m, SignedIdentity&) { Find(m, "File", "FMan")[3] = "6"; }, false},
      {"size not decimal", [](StageModel& m, SignedIdentity&) { Find(m, "File", "FMan")[3] = "5x"; }, false},
      {"over 2 GiB in all",
       [](StageModel& m, SignedIdentity& id) {
         Find(m, "File", "FLib")[3] = "2147483639";
         id.Files[1].size = 2147483639;
       },
       false},
      {"exactly 2 GiB in all",
       [](StageModel& m, SignedIdentity& id) {
         Find(m, "File", "FLib")[3] = "2147483633";
         id.Files[1].size = 2147483633;
       },
       true},
      {"attributes 8192", [](StageModel& m, SignedIdentity&) { Find(m, "File", "FMain")[6] = "8192"; }, false},
      {"attributes negative", [](StageModel& m, SignedIdentity&) { Find(m, "File", "FMain")[6] = "-512"; }, false},
      {"file sequence 0", [](StageModel& m, SignedIdentity&) { Find(m, "File", "FMain")[7] = "0"; }, false},
      {"inventory file without a row",
       [](StageModel& m, SignedIdentity&) { std::erase_if(m["File"], [](const Row& r) { return r[0] == "FMan"; }); },
       false},
      {"create folder of a keyed component", [](StageModel& m, SignedIdentity&) { m["CreateFolder"][0][1] = "CLib"; },
       false},
      {"create folder elsewhere than its component",
       [](StageModel& m, SignedIdentity&) { m["CreateFolder"][0][0] = "PAYLOAD"; }, false},
      {"no create folder, lock or feature rows",
       [](StageModel& m, SignedIdentity&) {
         m.erase("CreateFolder");
         m["MsiLockPermissionsEx"].clear();
         m["Feature"].clear();
       },
       true},
      {"lock with a condition", [](StageModel& m, SignedIdentity&) { m["MsiLockPermissionsEx"][0][4] = "1"; }, false},
      {"lock for users", [](StageModel& m, SignedIdentity&) { m["MsiLockPermissionsEx"][0][3] = "O:SYG:SYD:(A;;FA;;;WD)"; },
       false},
      {"lock on a registry key", [](StageModel& m, SignedIdentity&) { m["MsiLockPermissionsEx"][0][2] = "Registry"; },
       false},
      {"lock on an unstaged file", [](StageModel& m, SignedIdentity&) { m["MsiLockPermissionsEx"][0][1] = "FOther"; },
       false},
      {"lock on the scratch folder", [](StageModel& m, SignedIdentity&) { m["MsiLockPermissionsEx"][1][1] = "SCRATCH"; },
       false},
      {"custom action in a sequence",
       [](StageModel& m, SignedIdentity&) { m["AdminExecuteSequence"].push_back({"RunMe", "", "100"}); }, false},
      {"action twice",
       [](StageModel& m, SignedIdentity&) { m["InstallUISequence"].push_back({"CostInitialize", "", "900"}); }, false},
      {"action with a condition", [](StageModel& m, SignedIdentity&) { m["InstallUISequence"][0][1] = "UILevel>2"; },
       false},
      {"sequence 0", [](StageModel& m, SignedIdentity&) { m["InstallUISequence"][0][2] = "0"; }, false},
      {"sequence 6601", [](StageModel& m, SignedIdentity&) { m["InstallUISequence"][0][2] = "6601"; }, false},
      {"no install files",
       [](StageModel& m, SignedIdentity&) {
         std::erase_if(m["InstallExecuteSequence"], [](const Row& r) { return r[0] == "InstallFiles"; });
       },
       false},
      {"no media", [](StageModel& m, SignedIdentity&) { m.erase("Media"); }, false},
      {"two media", [](StageModel& m, SignedIdentity&) { m["Media"].push_back({"2", "3", "", "#b.cab", "", ""}); },
       false},
      {"cabinet outside the package", [](StageModel& m, SignedIdentity&) { m["Media"][0][3] = "payload.cab"; }, false},
      {"cabinet name with slash", [](StageModel& m, SignedIdentity&) { m["Media"][0][3] = "#a/payload.cab"; }, false},
      {"cabinet name with quote", [](StageModel& m, SignedIdentity&) { m["Media"][0][3] = "#a'b.cab"; }, false},
      {"media source", [](StageModel& m, SignedIdentity&) { m["Media"][0][5] = "http://x/"; }, false},
      {"second feature",
       [](StageModel& m, SignedIdentity&) { m["Feature"].push_back({"Extra", "", "", "", "1", "1", "", "0"}); }, false},
      {"feature level 2", [](StageModel& m, SignedIdentity&) { m["Feature"][0][5] = "2"; }, false},
      {"feature attributes", [](StageModel& m, SignedIdentity&) { m["Feature"][0][7] = "16"; }, false},
      {"feature directory", [](StageModel& m, SignedIdentity&) { m["Feature"][0][6] = "PAYLOAD"; }, false},
      {"link to an unknown component",
       [](StageModel& m, SignedIdentity&) { m["FeatureComponents"].push_back({"Staged", "CNone"}); }, false},
  };
  for (const Case& c : cases) {
    StageModel model = Valid();
    SignedIdentity id = Expected();
    c.change(model, id);
    Result<StageLayout> layout = ValidateStageModel(model, id, Parse);
    if (c.passes) {
      EXPECT_TRUE(layout) << c.name << ": " << layout.error().Text();
    } else {
      ASSERT_FALSE(layout) << c.name;
      EXPECT_TRUE(Is(layout.error(), ErrAuthorityRefused())) << c.name << ": " << layout.error().Text();
    }
  }
}

TEST(StageModelTest, SequenceNumberAtItsCeilingPassesAndShortNameIsDropped) {
  StageModel m = Valid();
  Find(m, "InstallExecuteSequence", "InstallFinalize")[2] = "6600";
  m["AdvtExecuteSequence"] = {{"PublishProduct", "", "6600"}};
  Result<StageLayout> layout = ValidateStageModel(m, Expected(), Parse);
  ASSERT_TRUE(layout) << layout.error().Text();
  EXPECT_EQ(layout->Files.at(0).Name, "kiv-host");
}

std::vector<platform::testing::TextTable> Tables(const StageModel& model) {
  std::vector<platform::testing::TextTable> out;
  for (const auto& table : model) {
    platform::testing::TextTable t{table.first, {}, table.second};
    std::string columns = stageTableColumns().at(table.first);
    for (size_t start = 0;;) {
      const size_t comma = columns.find(',', start);
      t.columns.push_back(columns.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    out.push_back(std::move(t));
  }
  return out;
}

class StageLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    dir_.emplace(std::move(*root));
  }
  Result<StageLayout> Read(const StageModel& model, std::function<Status()> verify) {
    const std::string path = dir_->path() + "/host-stage.msi";
    std::vector<platform::testing::TextTable> tables = Tables(model);
    if (Status s = platform::testing::MakeTextDatabase(path, tables); !s) return Fail(s.error());
    return ReadStageLayout(verify, path, Expected(), Parse);
  }
  static Status Verified() { return Ok(); }
  std::optional<platform::TempRoot> dir_;
};

TEST_F(StageLayoutTest, ReadsEveryTableOfTheDatabaseIntoTheModel) {
  Result<StageLayout> layout = Read(Valid(), Verified);
  ASSERT_TRUE(layout) << layout.error().Text();
  EXPECT_EQ(layout->ProductCode, "{11111111-2222-3333-4444-555555555555}");
  // The files come in the order the database yields its rows.
  std::ranges::sort(layout->Files, {}, &StageFile::ID);
  EXPECT_EQ(layout->Files, (std::vector<StageFile>{{"FLib", "lib/libx.so", 20}, {"FMain", "kiv-host", 10},
                                                   {"FMan", "manifest.json", 5}}));
  EXPECT_EQ(layout->cabinets, std::vector<std::string>{"payload.cab"});

  // A rule broken in the database itself is seen through the read.
  StageModel bad = Valid();
  Find(bad, "File", "FMan")[3] = "6";
  Result<StageLayout> refused = Read(bad, Verified);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrAuthorityRefused())) << refused.error().Text();
}

// The package's own signature, checked by the publisher check under the pinned profile: the
// signed package is read, the same package with one table value changed is not.
TEST(SignedStageLayout, ThePublisherCheckGuardsTheRead) {
  std::unique_ptr<platform::testing::SigningFolder> folder = platform::testing::MakeSigningFolder();
  ASSERT_NE(folder, nullptr);
  const std::string dir = folder->dir();
  ASSERT_TRUE(platform::testing::MakeTextDatabase(dir + "/unsigned.msi", Tables(Valid())));
  ASSERT_TRUE(folder->pki->SignPE("unsigned.msi", "host-stage.msi", "leaf", "sha256", false));
  const platform::PublisherProfile profile = folder->pki->Profile();
  auto read = [&profile](const std::string& path) -> Result<StageLayout> {
    Result<platform::PinnedHandle> msi = platform::OpenRetained(path);
    if (!msi) return Fail(msi.error());
    const int64_t size = static_cast<int64_t>(platform::testing::ReadFile(path).size());
    auto verify = [&msi, &profile, size]() -> Status {
      Result<Bytes> identity = VerifyMSIPublisher(Context::Background(), "host-stage.msi", size, *msi, profile);
      if (!identity) return Fail(identity.error());
      return Ok();
    };
    return ReadStageLayout(verify, path, Expected(), Parse);
  };
  Result<StageLayout> layout = read(dir + "/host-stage.msi");
  ASSERT_TRUE(layout) << layout.error().Text();
  EXPECT_EQ(layout->ProductCode, "{11111111-2222-3333-4444-555555555555}");

  std::string bytes = platform::testing::ReadFile(dir + "/host-stage.msi");
  const size_t at = bytes.find("1.2.3");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes.find("1.2.3", at + 1), std::string::npos);
  bytes[at + 4] = '4';
  FILE* f = std::fopen((dir + "/changed.msi").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  Result<StageLayout> changed = read(dir + "/changed.msi");
  ASSERT_FALSE(changed);
  EXPECT_TRUE(Is(changed.error(), ErrAuthorityRefused())) << changed.error().Text();
  // The changed package is itself a valid stage model: only its signature refuses it.
  Result<StageLayout> unchecked = ReadStageLayout([] { return Status(Ok()); }, dir + "/changed.msi", Expected(), Parse);
  EXPECT_TRUE(unchecked) << unchecked.error().Text();
}

TEST_F(StageLayoutTest, RefusesATableOutsideTheModelAnUnverifiedPackageAndWhatIsNoDatabase) {
  const std::string path = dir_->path() + "/host-stage.msi";
  std::vector<platform::testing::TextTable> tables = Tables(Valid());
  tables.push_back({"CustomAction", {"Action", "Type", "Source", "Target"}, {{"Run", "34", "TARGETDIR", "cmd"}}});
  ASSERT_TRUE(platform::testing::MakeTextDatabase(path, tables));
  Result<StageLayout> custom = ReadStageLayout(Verified, path, Expected(), Parse);
  ASSERT_FALSE(custom);
  EXPECT_TRUE(Is(custom.error(), ErrAuthorityRefused())) << custom.error().Text();

  Result<StageLayout> unverified = Read(Valid(), [] { return Fail(Error::New("bad signature")); });
  ASSERT_FALSE(unverified);
  EXPECT_TRUE(Is(unverified.error(), ErrAuthorityRefused())) << unverified.error().Text();

  const std::string text = dir_->path() + "/plain.msi";
  FILE* f = std::fopen(text.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not a database", f);
  std::fclose(f);
  Result<StageLayout> plain = ReadStageLayout(Verified, text, Expected(), Parse);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(Is(plain.error(), ErrAuthorityRefused())) << plain.error().Text();
}

}  // namespace
}  // namespace kiv::host::maintenance
