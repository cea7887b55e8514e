#include "clients/selfupdate/peidentity.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/json/record.h"
#include "clients/selfupdate/store.h"
#include "p2p/updatefeed/feed_testing.h"
#include "platform/authenticode/authenticode.h"
#include "platform/authenticode/signing_testing.h"
#include "platform/pe/pe.h"

namespace kiv::clients::selfupdate {
namespace {

namespace uf = p2p::updatefeed;
const std::string kPublisher(uf::testing::kTestPublisher);

std::string IdentityJSON(const std::string& primary = std::string(kPrimaryProgram),
                         const std::string& product = "kiv-connect") {
  uf::Release r = uf::testing::HostRelease(3);
  r.product = product;
  r.apply_kind = product == "kiv-connect" ? "client-zip" : "host-stage-msi";
  r.package_id = "kiv-connect-3";
  uf::SignedIdentity id{1, r, primary, {{"resources/app.pak", 7, uf::Sha256Text(AsBytes(std::string("pak 3 !")))}}};
  return json::EncodeRecord(id, json::WriteOptions{});
}

uf::File MemFile(const std::string& name, const std::string* bytes) {
  return uf::File{name, static_cast<int64_t>(bytes->size()),
                  [bytes](int64_t offset, std::span<std::byte> out) -> Result<size_t> {
                    if (offset >= static_cast<int64_t>(bytes->size())) return size_t{0};
                    size_t n = std::min(out.size(), bytes->size() - static_cast<size_t>(offset));
                    std::memcpy(out.data(), bytes->data() + offset, n);
                    return n;
                  }};
}

// ---- A PE32+ image built byte by byte: headers, one ".rsrc" section, a certificate table -----------------

struct Image {
  uint16_t machine = 0x8664;
  std::string identity = IdentityJSON();
  int type_entries = 1;         // entries at the type level (the first is RCDATA)
  bool duplicate_id = false;    // two entries 31337 at the id level
  bool language_is_subdirectory = false;
  bool writable = false;
  bool second_rsrc = false;     // another section header naming the same range ".rsrc"
  bool certificate_first = false;  // the certificate table's offset before the resources' end
  bool no_certificate = false;
  bool data_before_directory = false;
  uint32_t data_size_delta = 0;  // added to the data entry's size
};

void Put16(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string Build(const Image& spec) {
  constexpr uint32_t kRVA = 0x1000, kRaw = 0x400;
  // The resource tree: three levels, one data entry, then the data.
  std::string dir;
  auto header = [&](int entries) {
    size_t at = dir.size();
    dir.append(16, '\0');
    Put16(dir, at + 14, static_cast<uint32_t>(entries));
    size_t first = dir.size();
    dir.append(static_cast<size_t>(entries) * 8, '\0');
    return first;
  };
  size_t types = header(spec.type_entries);
  size_t ids_at = dir.size();
  size_t ids = header(spec.duplicate_id ? 2 : 1);
  size_t langs_at = dir.size();
  size_t langs = header(1);
  size_t entry_at = dir.size();
  dir.append(16, '\0');
  size_t data_at = dir.size();
  dir += spec.identity;
  while (dir.size() % 8 != 0) dir.push_back('\0');
  for (int i = 0; i < spec.type_entries; ++i) {
    Put32(dir, types + static_cast<size_t>(i) * 8, i == 0 ? 10 : static_cast<uint32_t>(100 + i));
    Put32(dir, types + static_cast<size_t>(i) * 8 + 4, 0x80000000u | static_cast<uint32_t>(ids_at));
  }
  for (int i = 0; i < (spec.duplicate_id ? 2 : 1); ++i) {
    Put32(dir, ids + static_cast<size_t>(i) * 8, 31337);
    Put32(dir, ids + static_cast<size_t>(i) * 8 + 4, 0x80000000u | static_cast<uint32_t>(langs_at));
  }
  Put32(dir, langs, 1033);
  Put32(dir, langs + 4, (spec.language_is_subdirectory ? 0x80000000u : 0u) | static_cast<uint32_t>(entry_at));
  Put32(dir, entry_at, spec.data_before_directory ? kRVA - 16 : kRVA + static_cast<uint32_t>(data_at));
  Put32(dir, entry_at + 4, static_cast<uint32_t>(spec.identity.size()) + spec.data_size_delta);

  const uint32_t raw_size = static_cast<uint32_t>((dir.size() + 0x1ff) / 0x200 * 0x200);
  std::string img(kRaw + raw_size, '\0');
  img[0] = 'M';
  img[1] = 'Z';
  Put32(img, 0x3C, 0x40);
  img.replace(0x40, 4, std::string("PE\0\0", 4));
  const size_t coff = 0x44, opt = coff + 20;
  Put16(img, coff, spec.machine);
  const int sections = spec.second_rsrc ? 2 : 1;
  Put16(img, coff + 2, static_cast<uint32_t>(sections));
  Put16(img, coff + 16, 240);
  Put16(img, opt, 0x20b);
  Put32(img, opt + 108, 16);
  Put32(img, opt + 112 + 8 * 2, kRVA);
  Put32(img, opt + 116 + 8 * 2, static_cast<uint32_t>(dir.size()));
  for (int i = 0; i < sections; ++i) {
    size_t s = opt + 240 + static_cast<size_t>(i) * 40;
    img.replace(s, 5, ".rsrc");
    Put32(img, s + 8, static_cast<uint32_t>(dir.size()));
    Put32(img, s + 12, kRVA);
    Put32(img, s + 16, raw_size);
    Put32(img, s + 20, kRaw);
    Put32(img, s + 36, 0x40000040u | (spec.writable ? 0x80000000u : 0u));
  }
  img.replace(kRaw, dir.size(), dir);
  // The certificate table: WIN_CERTIFICATE of length 8, revision 2.0, type PKCS #7.
  const uint32_t cert_at = static_cast<uint32_t>(img.size());
  img.append(8, '\0');
  Put32(img, cert_at, 8);
  Put16(img, cert_at + 4, 0x200);
  Put16(img, cert_at + 6, 2);
  if (!spec.no_certificate) {
    Put32(img, opt + 112 + 8 * 4, spec.certificate_first ? kRaw + 16 : cert_at);
    Put32(img, opt + 116 + 8 * 4, 8);
  }
  return img;
}

Result<Bytes> Read(const std::string& image, const std::string& name = std::string(kPrimaryProgram)) {
  return ReadPEIdentity(Context::Background(), MemFile(name, &image), kPublisher);
}

TEST(PEIdentity, TheIdentityResourceIsRead) {
  Result<Bytes> got = Read(Build(Image{}));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), got->size()), IdentityJSON());
  // 512 entries at one level are still read.
  Image wide;
  wide.type_entries = 512;
  EXPECT_TRUE(Read(Build(wide)));
}

TEST(PEIdentity, AnyOtherFileCarriesNone) {
  const std::string image = Build(Image{});
  for (const char* name : {"kivconnect.exe", "KivConnect.dll", "bin/KivConnect.exe", "KIVCONNECT.EXE"}) {
    Result<Bytes> got = Read(image, name);
    ASSERT_TRUE(got) << name;
    EXPECT_TRUE(got->empty()) << name;
  }
  const std::string garbage = "not a program at all";
  Result<Bytes> none = Read(garbage, "readme.txt");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(PEIdentity, ACancelledContextGivesItsError) {
  auto cancellable = WithCancel(Context::Background());
  const Context& ctx = cancellable.first;
  auto& cancel = cancellable.second;
  cancel();
  const std::string image = Build(Image{});
  Result<Bytes> got = ReadPEIdentity(ctx, MemFile(std::string(kPrimaryProgram), &image), kPublisher);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsContextError(got.error())) << got.error().Text();
}

TEST(PEIdentity, RefusedImages) {
  struct Case {
    const char* name;
    std::function<void(Image&)> edit;
  } cases[] = {
      {"another machine", [](Image& i) { i.machine = 0x14c; }},
      {"writable resource section", [](Image& i) { i.writable = true; }},
      {"two resource sections", [](Image& i) { i.second_rsrc = true; }},
      {"resources after the certificate table", [](Image& i) { i.certificate_first = true; }},
      {"no certificate table", [](Image& i) { i.no_certificate = true; }},
      {"two entries 31337", [](Image& i) { i.duplicate_id = true; }},
      {"a level of 513 entries", [](Image& i) { i.type_entries = 513; }},
      {"language entry pointing to a directory", [](Image& i) { i.language_is_subdirectory = true; }},
      {"data before the directory", [](Image& i) { i.data_before_directory = true; }},
      {"data past the directory", [](Image& i) { i.data_size_delta = 4096; }},
      {"identity of another primary", [](Image& i) { i.identity = IdentityJSON("Other.exe"); }},
      {"identity of the host product", [](Image& i) { i.identity = IdentityJSON(std::string(kPrimaryProgram), "kiv-host"); }},
      {"identity that does not parse", [](Image& i) { i.identity = "{\"schema\":1}"; }},
      {"identity of 131,073 bytes", [](Image& i) { i.identity = std::string(131073, ' '); }},
  };
  for (const Case& c : cases) {
    Image spec;
    c.edit(spec);
    Result<Bytes> got = Read(Build(spec));
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), uf::ErrPackageMismatch())) << c.name << ": " << got.error().Text();
  }
  // A file cut short, anywhere in its headers or resources.
  const std::string whole = Build(Image{});
  for (size_t keep : {size_t{1}, size_t{0x40}, size_t{0x200}, size_t{0x410}, size_t{0x400 + 100}}) {
    Result<Bytes> got = Read(whole.substr(0, keep));
    ASSERT_FALSE(got) << keep;
    EXPECT_TRUE(Is(got.error(), uf::ErrPackageMismatch())) << keep;
  }
}

// ---- The Linux stand-in: the identity in a section of an ELF program ---------------------------------------

TEST(ELFIdentity, TheSectionOfTheProgramIsItsIdentity) {
  char dir[] = "/tmp/kiv.elfidXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  auto with_section = [&](const std::string& tag, const std::string& content) {
    std::ofstream(base + "/" + tag + ".json", std::ios::binary) << content;
    EXPECT_EQ(platform::testing::Sh("objcopy --add-section .kiv.identity=" + base + "/" + tag +
                                    ".json --set-section-flags .kiv.identity=noload,readonly /bin/true " + base + "/" + tag),
              0);
    return platform::testing::ReadFile(base + "/" + tag);
  };
  const Context ctx = Context::Background();
  const std::string good = with_section("good", IdentityJSON());
  Result<Bytes> got = ReadELFIdentity(ctx, std::string(kPrimaryProgram), AsBytes(good), kPublisher);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), got->size()), IdentityJSON());
  Result<Bytes> other_name = ReadELFIdentity(ctx, "helper", AsBytes(good), kPublisher);
  ASSERT_TRUE(other_name);
  EXPECT_TRUE(other_name->empty());
  const std::string plain = platform::testing::ReadFile("/bin/true");
  const std::string host = with_section("host", IdentityJSON(std::string(kPrimaryProgram), "kiv-host"));
  const std::string big = with_section("big", std::string(131073, ' '));
  for (const std::string* image : {&plain, &host, &big}) {
    Result<Bytes> r = ReadELFIdentity(ctx, std::string(kPrimaryProgram), AsBytes(*image), kPublisher);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), uf::ErrPackageMismatch()));
  }
  platform::testing::Sh("rm -rf " + base);
}

// ---- A real program: built with the cross compiler, its identity a resource, signed --------------------

class SignedProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = platform::testing::MakeSigningFolder().release();
    ASSERT_NE(folder_, nullptr);
    const std::string dir = folder_->dir();
    std::ofstream(dir + "/main.c") << "int main(void) { return 0; }\n";
    std::ofstream(dir + "/identity.json", std::ios::binary) << IdentityJSON();
    std::ofstream(dir + "/identity.rc") << "LANGUAGE 0x09, 0x01\n31337 RCDATA \"identity.json\"\n";
    ASSERT_EQ(platform::testing::Sh("cd " + dir +
                                    " && x86_64-w64-mingw32-windres identity.rc -O coff -o identity.o"
                                    " && x86_64-w64-mingw32-gcc -O1 -s main.c identity.o -o plain.exe"),
              0)
        << "the mingw-w64 cross compiler and windres must be installed (scripts/install-deps)";
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static std::string Dir() { return folder_->dir(); }
  // The built program, edited, then signed by the pinned publisher.
  static std::string Signed(const std::string& tag, const std::function<void(std::string&)>& edit) {
    std::string image = platform::testing::ReadFile(Dir() + "/plain.exe");
    edit(image);
    std::ofstream(Dir() + "/" + tag + ".exe", std::ios::binary) << image;
    EXPECT_TRUE(folder_->pki->SignPE(tag + ".exe", tag + "-signed.exe", "leaf", "sha256", false));
    return platform::testing::ReadFile(Dir() + "/" + tag + "-signed.exe");
  }
  // The section header of ".rsrc" in the image, and of the section before it.
  static size_t SectionHeader(const std::string& image, const std::string& name) {
    Result<platform::PEImage> pe = platform::ParsePE(AsBytes(image));
    EXPECT_TRUE(pe);
    uint32_t lfanew = 0;
    std::memcpy(&lfanew, image.data() + 0x3C, 4);
    uint16_t opt_size = 0;
    std::memcpy(&opt_size, image.data() + lfanew + 4 + 16, 2);
    const size_t table = lfanew + 4 + 20 + opt_size;
    for (size_t i = 0; i < pe->sections.size(); ++i) {
      if (pe->sections[i].name == name) return table + i * 40;
    }
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
  // The GNU linker marks ".rsrc" writable; the product's linker does not. The built program with
  // its resource section made read-only, as the product ships it.
  static void ReadOnly(std::string& image) {
    const size_t at = SectionHeader(image, ".rsrc") + 36;
    image[at + 3] = static_cast<char>(static_cast<unsigned char>(image[at + 3]) & 0x7f);
  }
  static platform::testing::SigningFolder* folder_;
};
platform::testing::SigningFolder* SignedProgram::folder_ = nullptr;

TEST_F(SignedProgram, TheSignedIdentityOfTheBuiltProgramIsRead) {
  const std::string image = Signed("good", ReadOnly);
  Status signature = platform::VerifyAuthenticode(AsBytes(image), folder_->pki->Profile());
  ASSERT_TRUE(signature) << signature.error().Text();
  Result<Bytes> got = Read(image);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), got->size()), IdentityJSON());
  // Unsigned, the program has no certificate table, so its resources lie under no signature.
  std::string unsigned_image = platform::testing::ReadFile(Dir() + "/plain.exe");
  ReadOnly(unsigned_image);
  Result<Bytes> unsigned_read = Read(unsigned_image);
  ASSERT_FALSE(unsigned_read);
  EXPECT_TRUE(Is(unsigned_read.error(), uf::ErrPackageMismatch()));
}

TEST_F(SignedProgram, AValidSignatureDoesNotAdmitAnEditedResourceSection) {
  struct Case {
    const char* tag;
    std::function<void(std::string&)> edit;
  } cases[] = {
      {"writable", [](std::string&) {}},
      {"tworsrc",
       [](std::string& image) {
         // Another section header becomes a second ".rsrc" over the same range.
         ReadOnly(image);
         const size_t rsrc = SectionHeader(image, ".rsrc");
         const size_t other = SectionHeader(image, ".data");
         image.replace(other, 40, image.substr(rsrc, 40));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string image = Signed(c.tag, c.edit);
    Status signature = platform::VerifyAuthenticode(AsBytes(image), folder_->pki->Profile());
    ASSERT_TRUE(signature) << signature.error().Text();
    Result<Bytes> got = Read(image);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), uf::ErrPackageMismatch())) << got.error().Text();
  }
}

}  // namespace
}  // namespace kiv::clients::selfupdate
