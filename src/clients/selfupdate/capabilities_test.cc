#include "clients/selfupdate/capabilities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "clients/selfupdate/store.h"
#include "p2p/updatefeed/feed.h"

namespace kiv::clients::selfupdate {
namespace {

namespace uf = p2p::updatefeed;

struct MemFile {
  std::string name;
  std::string bytes;
  bool fails = false;
};

class MemPackage : public uf::Package {
 public:
  explicit MemPackage(std::vector<MemFile> files) : files_(std::move(files)) {}
  uf::File Artifact() override { return {}; }
  Status Close() override { return Ok(); }
  std::vector<uf::File> Files() override {
    std::vector<uf::File> out;
    for (const MemFile& f : files_) {
      const MemFile* file = &f;
      out.push_back(uf::File{f.name, static_cast<int64_t>(f.bytes.size()),
                             [file](int64_t offset, std::span<std::byte> o) -> Result<size_t> {
                               if (file->fails) return Fail(Error::New("disk read failed"));
                               if (offset >= static_cast<int64_t>(file->bytes.size())) return size_t{0};
                               size_t n = std::min(o.size(), file->bytes.size() - static_cast<size_t>(offset));
                               std::memcpy(o.data(), file->bytes.data() + offset, n);
                               return n;
                             }});
    }
    return out;
  }
  std::vector<MemFile> files_;
};

const std::string kToolchain = "gcc 12.2.0 (test)";
const std::string kDigest(64, 'c');

std::string Record(const std::string& toolchain, uint64_t abi = 1, const std::string& digest = kDigest) {
  return R"({"probe_abi":)" + std::to_string(abi) + R"(,"codecs_sha256":")" + digest + R"(","toolchain":")" + toolchain +
         "\"}";
}
// The record's key, made at run time so that this program holds it only in its own record.
std::string Key() { return std::string("KIV-BUILD-") + "TOOLCHAIN="; }
// An executable with its build record amid other bytes, placed across a block boundary.
std::string Program(const std::string& toolchain) {
  return "MZ" + std::string(65530, 'p') + Key() + toolchain + std::string(1, '\0') + "tail";
}

Result<ProbeContract> Read(const std::string& record, const std::string& exe_toolchain = kToolchain) {
  MemPackage p({{std::string(kPrimaryProgram), Program(exe_toolchain)}, {std::string(kCapabilitiesFile), record}});
  return ReadProbeContract(&p, kToolchain);
}

TEST(ProbeContract, AValidRecordIsRead) {
  Result<ProbeContract> got = Read(Record(kToolchain));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (ProbeContract{1, kDigest, kToolchain}));
  // A record of exactly 4,096 bytes still passes.
  const std::string base = Record("");
  const std::string long_toolchain(static_cast<size_t>(kMaxCapabilitiesBytes) - base.size(), 't');
  MemPackage p({{std::string(kPrimaryProgram), Program(long_toolchain)},
                {std::string(kCapabilitiesFile), Record(long_toolchain)}});
  ASSERT_EQ(Record(long_toolchain).size(), 4096u);
  EXPECT_TRUE(ReadProbeContract(&p, long_toolchain));
  MemPackage over({{std::string(kPrimaryProgram), Program(long_toolchain + "t")},
                   {std::string(kCapabilitiesFile), Record(long_toolchain + "t")}});
  EXPECT_TRUE(Is(ReadProbeContract(&over, long_toolchain + "t").error(), uf::ErrIncompatibleRelease()));
}

TEST(ProbeContract, Refusals) {
  const std::string good = Record(kToolchain);
  struct Case {
    const char* name;
    std::string record;
    std::string exe_toolchain = kToolchain;
  } cases[] = {
      {"empty", ""},
      {"a space after a colon", R"({"probe_abi": 1,"codecs_sha256":")" + kDigest + R"(","toolchain":")" + kToolchain + "\"}"},
      {"members in another order",
       R"({"codecs_sha256":")" + kDigest + R"(","probe_abi":1,"toolchain":")" + kToolchain + "\"}"},
      {"a trailing newline", good + "\n"},
      {"an unknown member", good.substr(0, good.size() - 1) + ",\"x\":1}"},
      {"probe ABI 2", Record(kToolchain, 2)},
      {"an upper-case digest", Record(kToolchain, 1, std::string(64, 'C'))},
      {"another toolchain than this build's", Record("gcc 13"), "gcc 13"},
      {"the executable built by another toolchain", good, "gcc 11"},
  };
  for (const Case& c : cases) {
    Result<ProbeContract> got = Read(c.record, c.exe_toolchain);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), uf::ErrIncompatibleRelease())) << c.name << ": " << got.error().Text();
  }
  EXPECT_TRUE(Is(ReadProbeContract(nullptr, kToolchain).error(), uf::ErrIncompatibleRelease()));
  MemPackage no_record({{std::string(kPrimaryProgram), Program(kToolchain)}});
  EXPECT_TRUE(Is(ReadProbeContract(&no_record, kToolchain).error(), uf::ErrIncompatibleRelease()));
  MemPackage no_build_record({{std::string(kPrimaryProgram), "MZ without a record"}, {std::string(kCapabilitiesFile), good}});
  EXPECT_TRUE(Is(ReadProbeContract(&no_build_record, kToolchain).error(), uf::ErrIncompatibleRelease()));
  MemPackage unreadable({{std::string(kPrimaryProgram), Program(kToolchain)}, {std::string(kCapabilitiesFile), good, true}});
  Result<ProbeContract> failed = ReadProbeContract(&unreadable, kToolchain);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "disk read failed");
}

TEST(ProbeContract, ThisProgramCarriesItsOwnBuildRecordOnce) {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string self = s.str();
  MemFile exe{std::string(kPrimaryProgram), self};
  MemPackage p({exe});
  Result<std::string> record = ReadBuildRecord(p.Files().front());
  ASSERT_TRUE(record) << record.error().Text();
  EXPECT_EQ(*record, BuildToolchain());
  EXPECT_EQ(BuildToolchain().rfind("gcc ", 0), 0u);
  const std::string key = Key();
  const size_t first = self.find(key);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(self.find(key, first + 1), std::string::npos) << "the search key stands in the program beside the record";
  EXPECT_TRUE(uf::IsDigest(ProbeContractDigest()));
}

}  // namespace
}  // namespace kiv::clients::selfupdate
