#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-output.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/authenticode/authenticode.h"
#include "platform/authenticode/msidigest.h"
#include "platform/authenticode/signing_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::platform {
namespace {

using testing::ReadFile;
using testing::SigningPKI;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A compound file written with the library's writer, of `sector`-byte sectors: `build` adds to
// its root storage.
template <typename Build>
std::string CompoundFile(Build build, guint sector = 512) {
  GsfOutput* sink = gsf_output_memory_new();
  GsfOutfile* root = gsf_outfile_msole_new_full(sink, sector, 64);
  build(root);
  gsf_output_close(GSF_OUTPUT(root));
  g_object_unref(root);
  gsf_output_close(sink);
  const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink));
  std::string out(reinterpret_cast<const char*>(bytes), static_cast<size_t>(gsf_output_size(sink)));
  g_object_unref(sink);
  return out;
}

void AddStream(GsfOutfile* storage, const char* name, const std::string& content) {
  GsfOutput* stream = gsf_outfile_new_child(storage, name, FALSE);
  gsf_output_write(stream, content.size(), reinterpret_cast<const guint8*>(content.data()));
  gsf_output_close(stream);
  g_object_unref(stream);
}

// One hierarchy and one unsigned package for the suite; the packages are signed by
// osslsigncode, whose verdict each case is compared with.
class MSISigning : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = testing::MakeSigningFolder().release();
    ASSERT_NE(folder_, nullptr);
    pki_ = folder_->pki.get();
    WriteFile(Dir() + "/payload.txt", "staged payload\n");
    WriteFile(Dir() + "/stage.wxs", testing::WixPackageSource(R"(Comments="KIVSUMMARYMARK")",
                                                            R"(<Property Id="KIVPROPERTY" Value="KIVVALUEMARK" />)"));
    ASSERT_EQ(testing::Sh("cd " + Dir() + " && wixl -o u.msi stage.wxs"), 0);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(pki_, nullptr); }

  static std::string Dir() { return folder_->dir(); }

  // `in` signed by each signer in turn, the first as the primary signature and the others
  // nested; the package's name.
  static std::string Signed(const std::string& in, const std::string& out, const std::vector<std::string>& signers,
                            const std::string& hash = "sha256", bool timestamp = true,
                            const std::string& extra = "") {
    std::string from = in;
    for (size_t i = 0; i < signers.size(); ++i) {
      std::string to = out + "." + std::to_string(i) + ".msi";
      EXPECT_TRUE(pki_->SignPE(from, to, signers[i], i == 0 ? hash : "sha256", i > 0, timestamp, extra))
          << out << " signature " << i;
      from = to;
    }
    EXPECT_EQ(testing::Sh("cd " + Dir() + " && cp " + from + " " + out + ".msi"), 0);
    return out + ".msi";
  }

  // The package with the one occurrence of `mark` changed in its last byte.
  static std::string Tampered(const std::string& in, const std::string& out, const std::string& mark) {
    std::string bytes = ReadFile(Dir() + "/" + in);
    size_t at = bytes.find(mark);
    EXPECT_NE(at, std::string::npos) << mark;
    EXPECT_EQ(bytes.find(mark, at + 1), std::string::npos) << mark;
    if (at != std::string::npos) bytes[at + mark.size() - 1] ^= 1;
    WriteFile(Dir() + "/" + out, bytes);
    return out;
  }

  static bool OracleAccepts(const std::string& name, const std::string& root_pem = "root.pem") {
    return testing::Sh("cd " + Dir() + " && osslsigncode verify -in " + name + " -CAfile " + root_pem +
                       " -TSA-CAfile tsaroot.pem") == 0;
  }

  static Status Check(const std::string& name, const PublisherProfile& profile) {
    Result<PinnedHandle> held = OpenRetained(Dir() + "/" + name);
    if (!held) return Fail(held.error());
    return VerifyPublisherFile(Context::Background(), *held, nullptr, profile);
  }

  static testing::SigningFolder* folder_;
  static SigningPKI* pki_;
};
testing::SigningFolder* MSISigning::folder_ = nullptr;
SigningPKI* MSISigning::pki_ = nullptr;

TEST_F(MSISigning, AgreesWithTheSigningToolAndKeepsItsOwnRules) {
  const std::string good = Signed("u.msi", "good", {"leaf"});
  PublisherProfile other_root = pki_->Profile();
  other_root.root_sha256 = testing::CertificateSHA256(Dir(), "other.pem");
  std::vector<std::string> nine(10, "leaf");
  struct Case {
    const char* name;
    std::string file;
    PublisherProfile profile;
    std::string oracle_root;
    bool accepted;  // by this check
    bool oracle;    // by osslsigncode
  } cases[] = {
      {"signed by the pinned publisher", good, pki_->Profile(), "root.pem", true, true},
      {"a table stream changed", Tampered(good, "stream.msi", "KIVVALUEMARK"), pki_->Profile(), "root.pem", false,
       false},
      {"the summary changed", Tampered(good, "summary.msi", "KIVSUMMARYMARK"), pki_->Profile(), "root.pem", false,
       false},
      {"another root trusted", good, other_root, "other.pem", false, false},
      {"no signature", "u.msi", pki_->Profile(), "root.pem", false, false},
      {"an extra nested signature", Signed("u.msi", "nested", {"leaf", "leaf"}), pki_->Profile(), "root.pem", true,
       true},
      {"a primary of another unit, the nested one the publisher's",
       Signed("u.msi", "nestedgood", {"wrongou", "leaf"}), pki_->Profile(), "root.pem", true, true},
      // The rules the tool does not apply.
      {"a signer of another unit", Signed("u.msi", "wrongou", {"wrongou"}), pki_->Profile(), "root.pem", false, true},
      {"a SHA-1 digest", Signed("u.msi", "sha1", {"leaf"}, "sha1"), pki_->Profile(), "root.pem", false, true},
      {"no timestamp", Signed("u.msi", "untimed", {"leaf"}, "sha256", false), pki_->Profile(), "root.pem", false,
       true},
      {"nine nested signatures", Signed("u.msi", "nine", nine), pki_->Profile(), "root.pem", false, true},
      {"a metadata pre-hash", Signed("u.msi", "dse", {"leaf"}, "sha256", true, "-add-msi-dse"), pki_->Profile(),
       "root.pem", false, true},
  };
  for (const Case& c : cases) {
    Status s = Check(c.file, c.profile);
    EXPECT_EQ(bool(s), c.accepted) << c.name;
    if (!s) {
      EXPECT_TRUE(Is(s.error(), ErrPublisherAuthentication())) << c.name << ": " << s.error().Text();
    }
    EXPECT_EQ(OracleAccepts(c.file, c.oracle_root), c.oracle) << c.name;
  }
}

// The digest walks storages depth first and orders names by their UTF-16LE bytes: "A" (41 00)
// and "\u0141" (41 01) come before "B" (42 00), though U+0141 is the larger code unit; each
// storage's class id follows its children.
TEST_F(MSISigning, StoragesAndNameOrderAsTheFormatDefinesThem) {
  std::string file = CompoundFile([](GsfOutfile* root) {
    AddStream(root, "B", "second");
    AddStream(root, "\xC5\x81", "between");
    AddStream(root, "A", "first");
    GsfOutput* sub = gsf_outfile_new_child(root, "sub", TRUE);
    const guint8 clsid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(sub), clsid);
    AddStream(GSF_OUTFILE(sub), "inner", "nested content");
    gsf_output_close(sub);
    g_object_unref(sub);
  });
  WriteFile(Dir() + "/storages.msi", file);
  std::string name = Signed("storages.msi", "storages-signed", {"leaf"});
  ASSERT_TRUE(OracleAccepts(name));
  Status s = Check(name, pki_->Profile());
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  // The nested storage's stream is covered.
  std::string changed = Tampered(name, "storages-changed.msi", "nested content");
  EXPECT_FALSE(OracleAccepts(changed));
  EXPECT_FALSE(Check(changed, pki_->Profile()));
}

// The signature covers the streams, not the file: bytes added after the last sector the
// allocation table marks in use (a partial sector, or whole free ones) are refused, on a package
// of 512-byte sectors and one of 4,096-byte sectors.
TEST_F(MSISigning, BytesAfterTheLastSectorInUseAreRefused) {
  // The installer tool's package, and one of the library's writer with the larger sectors.
  WriteFile(Dir() + "/large.msi",
            CompoundFile([](GsfOutfile* root) { AddStream(root, "s", std::string(600, 's')); }, 4096));
  std::map<int, std::string> by_shift;  // sector shift -> a signed package
  for (const std::string& name : {Signed("u.msi", "tail-base", {"leaf"}), Signed("large.msi", "large-signed", {"leaf"})}) {
    const std::string bytes = ReadFile(Dir() + "/" + name);
    ASSERT_GT(bytes.size(), 512u) << name;
    ASSERT_TRUE(OracleAccepts(name)) << name;
    ASSERT_TRUE(Check(name, pki_->Profile())) << name;
    by_shift.emplace(static_cast<uint8_t>(bytes[30]), bytes);
  }
  ASSERT_EQ(by_shift.size(), 2u) << "both sector sizes";
  ASSERT_EQ(by_shift.begin()->first, 9);
  ASSERT_EQ(by_shift.rbegin()->first, 12);
  for (const auto& [shift, bytes] : by_shift) {
    for (size_t added : {1, 512, 4096, 8192}) {
      for (char fill : {'\0', '\xff'}) {
        SCOPED_TRACE("sector shift " + std::to_string(shift) + ", " + std::to_string(added) + " bytes of " +
                     std::to_string(static_cast<uint8_t>(fill)));
        WriteFile(Dir() + "/tail.msi", bytes + std::string(added, fill));
        Status s = Check("tail.msi", pki_->Profile());
        EXPECT_FALSE(s) << "accepted";
        if (!s) {
          EXPECT_TRUE(Is(s.error(), ErrPublisherAuthentication())) << s.error().Text();
        }
        EXPECT_FALSE(VerifyMSIAuthenticode(AsBytes(bytes + std::string(added, fill)), pki_->Profile()));
      }
    }
  }
}

uint32_t GetLe32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

void PutLe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xFF);
}

// Edits of a compound file of few table sectors (all named in the header).
struct Compound {
  std::string bytes;
  size_t sector() const { return size_t{1} << static_cast<uint8_t>(bytes[30]); }
  size_t sectors() const { return bytes.size() / sector() - 1; }
  size_t FatAt(uint32_t index) const {
    const size_t per = sector() / 4;
    return (size_t{GetLe32(bytes, 76 + 4 * (index / per))} + 1) * sector() + (index % per) * 4;
  }
  uint32_t Fat(uint32_t index) const { return GetLe32(bytes, FatAt(index)); }
  void SetFat(uint32_t index, uint32_t value) { PutLe32(bytes, FatAt(index), value); }
  // `count` sectors of `fill` added at the end; the first one's index.
  uint32_t Append(size_t count, char fill) {
    const auto first = static_cast<uint32_t>(sectors());
    bytes += std::string(count * sector(), fill);
    return first;
  }
  // The file offsets of the directory's entries.
  std::vector<size_t> Entries() const {
    std::vector<size_t> out;
    for (uint32_t at = GetLe32(bytes, 48); at != 0xFFFFFFFE && out.size() < 1 << 16; at = Fat(at)) {
      for (size_t i = 0; i < sector() / 128; ++i) out.push_back((size_t{at} + 1) * sector() + i * 128);
    }
    return out;
  }
};

// Whatever the table says, every sector of the file belongs to one structure the signature
// covers (or to the tables that find them), each chain as long as its content, and the unused
// parts of the header and the directory hold nothing: bytes hidden in any of them are refused,
// on both sector sizes.
TEST_F(MSISigning, BytesTheStreamsDoNotHoldAreRefused) {
  WriteFile(Dir() + "/owned-large.msi",
            CompoundFile([](GsfOutfile* root) { AddStream(root, "s", std::string(600, 's')); }, 4096));
  std::map<int, std::string> by_shift;  // sector shift -> a signed package
  for (const std::string& name :
       {Signed("u.msi", "owned-base", {"leaf"}), Signed("owned-large.msi", "owned-large-signed", {"leaf"})}) {
    const std::string bytes = ReadFile(Dir() + "/" + name);
    ASSERT_TRUE(ReadMSISignedContent(AsBytes(bytes))) << name;
    by_shift.emplace(static_cast<uint8_t>(bytes[30]), bytes);
  }
  ASSERT_EQ(by_shift.size(), 2u) << "both sector sizes";
  constexpr uint32_t kEnd = 0xFFFFFFFE;
  for (const auto& [shift, bytes] : by_shift) {
    const Compound base{bytes};
    const size_t per = base.sector() / 4;
    const uint32_t fat_count = GetLe32(bytes, 44);
    ASSERT_LT(fat_count, 100u);
    ASSERT_LE(base.sectors() + 4, fat_count * per) << "room in the table for the appended sectors";
    std::vector<std::pair<std::string, Compound>> cases;
    for (size_t added : {1, 4}) {
      Compound c = base;
      const uint32_t first = c.Append(added, 'Q');
      for (uint32_t i = 0; i < added; ++i) c.SetFat(first + i, kEnd);
      cases.emplace_back(std::to_string(added) + " sectors appended, marked chain ends", c);
    }
    {
      // New table sectors named in free header slots, the count raised, and data sectors after
      // them filling the new table's capacity.
      Compound c = base;
      constexpr uint32_t kTables = 2;
      const uint32_t tables = c.Append(kTables, '\xff');
      const size_t data = kTables * per - kTables;
      const uint32_t first = c.Append(data, 'Q');
      for (uint32_t i = 0; i < kTables; ++i) PutLe32(c.bytes, 76 + 4 * (fat_count + i), tables + i);
      PutLe32(c.bytes, 44, fat_count + kTables);
      for (uint32_t i = 0; i < kTables; ++i) c.SetFat(tables + i, 0xFFFFFFFD);
      for (uint32_t i = 0; i < data; ++i) c.SetFat(first + static_cast<uint32_t>(i), kEnd);
      cases.emplace_back("new table sectors in free header slots", c);
    }
    {
      Compound c = base;
      PutLe32(c.bytes, 76 + 4 * 108, 0x51515151);
      cases.emplace_back("an unused header slot changed", c);
    }
    if (base.sector() == 4096) {
      Compound c = base;
      c.bytes.replace(1000, 3000, std::string(3000, 'Q'));
      cases.emplace_back("the header sector's padding changed", c);
    }
    {
      Compound c = base;
      size_t changed = 0;
      for (size_t at : c.Entries()) {
        if (c.bytes[at + 66] != 0) continue;
        c.bytes.replace(at, 64, std::string(64, 'Q'));
        ++changed;
      }
      ASSERT_GT(changed, 0u) << "an unused directory entry";
      cases.emplace_back("unused directory entries overwritten", c);
    }
    {
      // The root's chain (the mini stream) one sector longer than its size needs.
      Compound c = base;
      const size_t root = c.Entries()[0];
      uint32_t last = GetLe32(c.bytes, root + 116);
      while (c.Fat(last) != kEnd) last = c.Fat(last);
      const uint32_t extra = c.Append(1, 'Q');
      c.SetFat(last, extra);
      c.SetFat(extra, kEnd);
      cases.emplace_back("the mini stream's chain a sector too long", c);
    }
    for (const auto& [name, c] : cases) {
      SCOPED_TRACE("sector shift " + std::to_string(shift) + ": " + name);
      EXPECT_FALSE(ReadMSISignedContent(AsBytes(c.bytes))) << "read";
      WriteFile(Dir() + "/owned.msi", c.bytes);
      Status s = Check("owned.msi", pki_->Profile());
      EXPECT_FALSE(s) << "accepted";
      if (!s) {
        EXPECT_TRUE(Is(s.error(), ErrPublisherAuthentication())) << s.error().Text();
      }
    }
  }
}

TEST_F(MSISigning, HostileFilesAreRefusedWithinBounds) {
  const std::string good = ReadFile(Dir() + "/" + Signed("u.msi", "hostile-base", {"leaf"}));
  ASSERT_FALSE(good.empty());
  std::string garbage = good.substr(0, 8) + std::string(4096, '\xff');
  // Storages nested `levels` deep below the root; a root holding the signature and `streams`
  // more streams.
  auto deep_file = [](size_t levels) {
    return CompoundFile([levels](GsfOutfile* root) {
      AddStream(root, "\x05" "DigitalSignature", "x");
      GsfOutfile* at = root;
      std::vector<GsfOutput*> opened;
      for (size_t i = 0; i < levels; ++i) {
        GsfOutput* sub = gsf_outfile_new_child(at, "d", TRUE);
        opened.push_back(sub);
        at = GSF_OUTFILE(sub);
      }
      AddStream(at, "leaf", "x");
      for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
        gsf_output_close(*it);
        g_object_unref(*it);
      }
    });
  };
  auto wide_file = [](size_t streams) {
    return CompoundFile([streams](GsfOutfile* root) {
      AddStream(root, "\x05" "DigitalSignature", "x");
      for (size_t i = 0; i < streams; ++i) AddStream(root, ("s" + std::to_string(i)).c_str(), "");
    });
  };
  // The link at `offset` (68 left, 72 right, 76 child) of directory entry `index` (in the
  // directory's first sector) set to `target`.
  auto relinked = [](std::string bytes, uint32_t index, size_t offset, uint32_t target) {
    const size_t sector = size_t{1} << static_cast<uint8_t>(bytes[30]);
    const uint32_t first = static_cast<uint8_t>(bytes[48]) | static_cast<uint8_t>(bytes[49]) << 8 |
                           static_cast<uint8_t>(bytes[50]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[51])) << 24;
    const size_t at = (size_t{first} + 1) * sector + size_t{index} * 128 + offset;
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<char>(target >> (8 * i) & 0xFF);
    return bytes;
  };
  const std::string deep = deep_file(kMaxMSIDepth + 1);
  const std::string two_levels = deep_file(2);
  const std::string wide = wide_file(kMaxMSIEntries);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated to half", good.substr(0, good.size() / 2)},
      {"truncated by one byte", good.substr(0, good.size() - 1)},
      {"the header alone", good.substr(0, 512)},
      {"the signature alone", good.substr(0, 8)},
      {"garbage after the signature", garbage},
      {"storages nested too deep", deep},
      {"too many streams", wide},
      {"an entry its own sibling", relinked(two_levels, 1, 68, 1)},
      {"the root its child's sibling", relinked(two_levels, 1, 72, 0)},
      {"a link past the directory", relinked(two_levels, 1, 72, 4096)},
      {"the root with a sibling", relinked(two_levels, 0, 68, 1)},
  };
  // The tree edited above is read as it was written.
  ASSERT_TRUE(ReadMSISignedContent(AsBytes(two_levels)));
  // A name given twice in one storage is refused, the signature's as any other.
  for (const char* twice : {"\x05" "DigitalSignature", "s"}) {
    const std::string file = CompoundFile([twice](GsfOutfile* root) {
      AddStream(root, "\x05" "DigitalSignature", "x");
      AddStream(root, "s", "x");
      AddStream(root, twice, "y");
    });
    EXPECT_FALSE(ReadMSISignedContent(AsBytes(file))) << twice;
  }
  for (const Case& c : cases) {
    EXPECT_FALSE(ReadMSISignedContent(AsBytes(c.bytes)) && VerifyMSIAuthenticode(AsBytes(c.bytes), pki_->Profile()))
        << c.name;
    WriteFile(Dir() + "/hostile.msi", c.bytes);
    Status s = Check("hostile.msi", pki_->Profile());
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), ErrPublisherAuthentication())) << c.name;
  }
  // The bounds themselves: the deepest nesting and the most entries allowed (the root and the
  // signature among them) are read (their
  // one-byte signature fails later, in the signature check).
  EXPECT_TRUE(ReadMSISignedContent(AsBytes(deep_file(kMaxMSIDepth))));
  EXPECT_TRUE(ReadMSISignedContent(AsBytes(wide_file(kMaxMSIEntries - 2))));
}

}  // namespace
}  // namespace kiv::platform
