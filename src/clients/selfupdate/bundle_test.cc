#include "clients/selfupdate/bundle.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/durable/kill_points_testing.h"
#include "clients/selfupdate/store.h"
#include "p2p/updatefeed/feed.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::selfupdate {
namespace {

namespace uf = p2p::updatefeed;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Serves fixed bytes as the artifact, counting its calls.
class MemDownloader : public Downloader {
 public:
  Status DownloadArtifact(const Context&, const uf::Artifact&, int64_t limit, const uf::ArtifactWriter& writer) override {
    ++calls;
    last_limit = limit;
    const std::string& bytes = serve.empty() ? "" : serve[std::min(calls, serve.size()) - 1];
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      if (Status s = writer(AsBytes(std::string_view(bytes).substr(at, chunk))); !s) return s;
    }
    return Ok();
  }
  std::vector<std::string> serve;  // one per call; the last repeats
  size_t calls = 0;
  int64_t last_limit = 0;
  size_t chunk = 7;
};

struct Fixture {
  platform::TempRoot root = platform::TempRoot::Make(false).value();
  std::string work = root.path() + "/work";
  std::string install = root.path() + "/inst";
  VaultDisk disk;
  MemDownloader net;
  Reader reader;
  std::vector<int64_t> progress;
  Context ctx = Context::Background();

  Fixture() {
    EXPECT_EQ(::mkdir(work.c_str(), 0700), 0);
    reader.Root = install;
    reader.disk = &disk;
    reader.Transport = &net;
    reader.Progress = [this](int64_t n) { progress.push_back(n); };
  }
  // A zip of the given files (name -> content), made by the zip tool in a fresh folder; `flags`
  // go to zip (-y keeps links, -P encrypts).
  std::string Zip(const std::vector<std::pair<std::string, std::string>>& files, const std::string& flags = "",
                  const std::function<void(const std::string&)>& prepare = nullptr) {
    static int n = 0;
    const std::string dir = work + "/z" + std::to_string(++n);
    std::filesystem::create_directories(dir);
    std::string names;
    for (const auto& [name, content] : files) {
      const std::filesystem::path path = dir + "/" + name;
      if (name.back() == '/') {
        std::filesystem::create_directories(path);
      } else {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
      }
      names += " '" + name + "'";
    }
    if (prepare) prepare(dir);
    EXPECT_EQ(Sh("cd " + dir + " && zip -q -X " + flags + " out.zip" + names), 0);
    return ReadText(dir + "/out.zip");
  }
  static uf::Artifact ArtifactOf(const std::string& bytes) {
    const std::string sha = uf::Sha256Text(AsBytes(bytes));
    return {"/updates/artifacts/" + sha + "/kiv-connect.zip", static_cast<int64_t>(bytes.size()), sha};
  }
  Result<std::unique_ptr<uf::Package>> Open(const std::string& bytes) {
    net.serve = {bytes};
    return reader.Open(ctx, ArtifactOf(bytes));
  }
  std::string Version(const std::string& bytes) const { return reader.PackageDir(uf::Sha256Text(AsBytes(bytes))); }
};

const std::vector<std::pair<std::string, std::string>> kFlat = {
    {"KivConnect.exe", "MZ the client"}, {"app.pak", "resources"}, {"COM10", "allowed"}, {"AUX1", "allowed too"}};

std::string Content(uf::File f) {
  std::string out(static_cast<size_t>(f.Size), '\0');
  Result<size_t> n = f.Reader(0, std::span<std::byte>(reinterpret_cast<std::byte*>(out.data()), out.size()));
  EXPECT_TRUE(n);
  return out;
}

TEST(BundleReader, ArtifactsOutOfBoundsAreRefusedBeforeAnyDiskWork) {
  Fixture f;
  const std::string sha(64, 'a');
  for (const uf::Artifact& a : {uf::Artifact{"/x", 0, sha}, uf::Artifact{"/x", kMaxArtifactBytes + 1, sha},
                                uf::Artifact{"/x", 10, std::string(64, 'A')}}) {
    Result<std::unique_ptr<uf::Package>> got = f.reader.Open(f.ctx, a);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), uf::ErrPackageMismatch()));
  }
  struct stat st {};
  EXPECT_NE(::lstat(f.install.c_str(), &st), 0);
  EXPECT_EQ(f.net.calls, 0u);
}

TEST(BundleReader, DownloadsOnceThenReusesWhatIsOnDisk) {
  Fixture f;
  const std::string zip = f.Zip(kFlat);
  Result<std::unique_ptr<uf::Package>> got = f.Open(zip);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(f.net.calls, 1u);
  EXPECT_EQ(f.net.last_limit, kMaxArtifactBytes);
  ASSERT_FALSE(f.progress.empty());
  EXPECT_EQ(f.progress.back(), static_cast<int64_t>(zip.size()));
  uf::File artifact = (*got)->Artifact();
  EXPECT_EQ(artifact.Name, "bundle.zip");
  EXPECT_EQ(Content(artifact), zip);
  std::vector<uf::File> files = (*got)->Files();
  ASSERT_EQ(files.size(), kFlat.size());
  for (const uf::File& file : files) {
    auto it = std::find_if(kFlat.begin(), kFlat.end(), [&](const auto& p) { return p.first == file.Name; });
    ASSERT_NE(it, kFlat.end()) << file.Name;
    EXPECT_EQ(Content(file), it->second);
  }
  // The lease is released on return: the version opens again, from the disk alone.
  struct stat before {};
  const std::string exe = f.Version(zip) + "/payload/KivConnect.exe";
  ASSERT_EQ(::lstat(exe.c_str(), &before), 0);
  f.progress.clear();
  f.reader.Transport = nullptr;
  Result<std::unique_ptr<uf::Package>> again = f.reader.Open(f.ctx, Fixture::ArtifactOf(zip));
  ASSERT_TRUE(again) << again.error().Text();
  struct stat after {};
  ASSERT_EQ(::lstat(exe.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not extracted again
  EXPECT_TRUE(f.progress.empty());
  EXPECT_EQ(f.net.calls, 1u);
  // While one open holds nothing, two bundles of the same version may stay open together.
  EXPECT_TRUE((*got)->Close());
  EXPECT_TRUE((*again)->Close());
}

TEST(BundleReader, ACorruptCacheIsFetchedAgainOnceAndAWrongDownloadIsFinal) {
  Fixture f;
  const std::string zip = f.Zip(kFlat);
  ASSERT_TRUE(f.Open(zip));
  const std::string cached = f.Version(zip) + "/bundle.zip";
  std::string flipped = zip;
  flipped[flipped.size() / 2] ^= 1;
  ASSERT_EQ(::unlink(cached.c_str()), 0);
  {
    std::ofstream(cached, std::ios::binary) << flipped;
    ASSERT_EQ(::chmod(cached.c_str(), 0600), 0);
  }
  f.net.calls = 0;
  Result<std::unique_ptr<uf::Package>> healed = f.Open(zip);
  ASSERT_TRUE(healed) << healed.error().Text();
  EXPECT_EQ(f.net.calls, 1u);
  EXPECT_EQ(ReadText(cached), zip);
  (void)(*healed)->Close();

  // Both the cache and the download are wrong.
  ASSERT_EQ(::unlink(cached.c_str()), 0);
  f.net.calls = 0;
  f.net.serve = {flipped};
  Result<std::unique_ptr<uf::Package>> wrong = f.reader.Open(f.ctx, Fixture::ArtifactOf(zip));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), uf::ErrPackageMismatch())) << wrong.error().Text();
  EXPECT_EQ(f.net.calls, 2u);

  // Without a transport and without a cache nothing is fetched.
  Fixture h;
  h.reader.Transport = nullptr;
  Result<std::unique_ptr<uf::Package>> none = h.reader.Open(h.ctx, Fixture::ArtifactOf(zip));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), uf::ErrPackageMismatch()));
}

TEST(BundleReader, ArchiveLayoutRules) {
  std::vector<std::pair<std::string, std::string>> many_files;
  many_files.push_back({"KivConnect/", ""});
  many_files.push_back({"KivConnect/KivConnect.exe", "MZ"});
  for (int i = 1; i < 256; ++i) many_files.push_back({"KivConnect/f" + std::to_string(i), "x"});
  std::vector<std::pair<std::string, std::string>> too_many = many_files;
  too_many.push_back({"KivConnect/f256", "x"});
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string flags;
    bool accepted;
    std::function<void(const std::string&)> prepare = nullptr;
  } cases[] = {
      {"flat", kFlat, "", true},
      {"foldered with its folder entry", {{"KivConnect/", ""}, {"KivConnect/KivConnect.exe", "MZ"}, {"KivConnect/a.dll", "a"}}, "", true},
      {"257 entries: the folder and 256 files", many_files, "", true},
      {"258 entries", too_many, "", false},
      {"prefixed and flat files", {{"KivConnect/KivConnect.exe", "MZ"}, {"readme.txt", "r"}}, "", false},
      {"a sub-folder", {{"KivConnect/KivConnect.exe", "MZ"}, {"KivConnect/sub/a.dll", "a"}}, "", false},
      {"names equal but for case", {{"KivConnect.exe", "MZ"}, {"A.dll", "a"}, {"a.DLL", "b"}}, "", false},
      {"no KivConnect.exe", {{"app.pak", "r"}}, "", false},
      {"kivconnect.exe in another case", {{"kivconnect.exe", "MZ"}}, "", false},
      {"a device name", {{"KivConnect.exe", "MZ"}, {"con.txt", "c"}}, "", false},
      {"LPT1", {{"KivConnect.exe", "MZ"}, {"LPT1", "c"}}, "", false},
      {"a name ending in a dot", {{"KivConnect.exe", "MZ"}, {"a.", "c"}}, "", false},
      {"a non-ASCII name", {{"KivConnect.exe", "MZ"}, {"caf\xc3\xa9.txt", "c"}}, "", false},
      {"an empty file", {{"KivConnect.exe", "MZ"}, {"empty", ""}}, "", false},
      {"an encrypted file", {{"KivConnect.exe", "MZ"}, {"secret", "s"}}, "-P pass", false},
      {"a file named like the folder marker", {{"KivConnect/", ""}, {"KivConnect/KivConnect.exe", "MZ"}, {"KivConnect/Directory", "d"}}, "", false},
      {"a link", {{"KivConnect.exe", "MZ"}, {"link", ""}}, "-y", false,
       [](const std::string& dir) {
         ::unlink((dir + "/link").c_str());
         EXPECT_EQ(::symlink("KivConnect.exe", (dir + "/link").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string zip = f.Zip(c.files, c.flags, c.prepare);
    Result<std::unique_ptr<uf::Package>> got = f.Open(zip);
    ASSERT_EQ(static_cast<bool>(got), c.accepted) << (got ? "" : got.error().Text());
    if (!got) {
      EXPECT_TRUE(Is(got.error(), uf::ErrPackageMismatch())) << got.error().Text();
    }
  }
}

// An ELF primary program's detached signature is held beside it and carried by its file, but is
// none of the package's files; another file's signature is carried by that file and stays listed.
// A PE primary's package lists every member.
TEST(BundleReader, DetachedSignaturesAreCarriedByTheirFiles) {
  Fixture f;
  const std::string zip = f.Zip({{"KivConnect.exe", "\x7f" "ELF client"},
                                 {"KivConnect.exe.p7s", "primary signature"},
                                 {"helper.exe", "\x7f" "ELF helper"},
                                 {"helper.exe.p7s", "helper signature"},
                                 {"app.pak", "resources"}});
  Result<std::unique_ptr<uf::Package>> p = f.Open(zip);
  ASSERT_TRUE(p) << p.error().Text();
  std::map<std::string, uf::File> files;
  for (const uf::File& file : (*p)->Files()) files.emplace(file.Name, file);
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(files.count("KivConnect.exe.p7s"), 0u);
  ASSERT_EQ(files.count("KivConnect.exe"), 1u);
  const uf::File* primary = DetachedSignatureOf(files["KivConnect.exe"]);
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(Content(*primary), "primary signature");
  EXPECT_EQ(Content(files["KivConnect.exe"]), "\x7f" "ELF client");
  const uf::File* helper = DetachedSignatureOf(files["helper.exe"]);
  ASSERT_NE(helper, nullptr);
  EXPECT_EQ(Content(*helper), "helper signature");
  EXPECT_EQ(files.count("helper.exe.p7s"), 1u);
  EXPECT_EQ(DetachedSignatureOf(files["app.pak"]), nullptr);
  EXPECT_EQ(DetachedSignatureOf(uf::File{"KivConnect.exe", 1, [](int64_t, std::span<std::byte>) -> Result<size_t> {
                                           return size_t{0};
                                         }}),
            nullptr)
      << "a file of no bundle carries nothing";
  EXPECT_TRUE(ReadText(f.Version(zip) + "/payload/KivConnect.exe.p7s") == "primary signature");
  EXPECT_TRUE((*p)->Close());

  // A PE primary's package keeps every member listed, as it always did.
  const std::string pe = f.Zip({{"KivConnect.exe", "MZ client"}, {"KivConnect.exe.p7s", "listed"}});
  Result<std::unique_ptr<uf::Package>> q = f.Open(pe);
  ASSERT_TRUE(q) << q.error().Text();
  std::vector<std::string> names;
  for (const uf::File& file : (*q)->Files()) names.push_back(file.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"KivConnect.exe", "KivConnect.exe.p7s"}));
  EXPECT_TRUE((*q)->Close());
}

TEST(BundleReader, ThePayloadFolderHoldsTheArchiveAndNothingElse) {
  Fixture f;
  const std::string zip = f.Zip(kFlat);
  ASSERT_TRUE(f.Open(zip));
  const std::string payload = f.Version(zip) + "/payload";
  {
    std::ofstream(payload + "/extra.dll") << "planted";
    ASSERT_EQ(::chmod((payload + "/extra.dll").c_str(), 0600), 0);
  }
  Result<std::unique_ptr<uf::Package>> planted = f.Open(zip);
  ASSERT_FALSE(planted);
  EXPECT_TRUE(Is(planted.error(), uf::ErrPackageMismatch()));
  ASSERT_EQ(::unlink((payload + "/extra.dll").c_str()), 0);

  // A payload file replaced by a link is never followed.
  ASSERT_EQ(::rename((payload + "/app.pak").c_str(), (f.work + "/moved.pak").c_str()), 0);
  ASSERT_EQ(::symlink((f.work + "/moved.pak").c_str(), (payload + "/app.pak").c_str()), 0);
  EXPECT_FALSE(f.Open(zip));
  EXPECT_EQ(::access((f.work + "/moved.pak").c_str(), F_OK), 0);

  // A payload file with other content is extracted again.
  ASSERT_EQ(::unlink((payload + "/app.pak").c_str()), 0);
  {
    std::ofstream(payload + "/app.pak") << "resourceX";
    ASSERT_EQ(::chmod((payload + "/app.pak").c_str(), 0600), 0);
  }
  Result<std::unique_ptr<uf::Package>> again = f.Open(zip);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(ReadText(payload + "/app.pak"), "resources");
}

// The launcher executes a version's KivConnect.exe: it is staged as a private program file (the
// owner's rwx, nothing for anyone else), every other payload file as a private data file; a
// program whose mode was changed since is refused when the version opens again.
TEST(BundleReader, TheProgramIsStagedAsAPrivateProgramFile) {
  Fixture f;
  const std::string zip = f.Zip({{"KivConnect.exe", "#!/bin/sh\nexit 7\n"}, {"app.pak", "resources"}});
  Result<std::unique_ptr<uf::Package>> got = f.Open(zip);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE((*got)->Close());
  const std::string payload = f.Version(zip) + "/payload";
  auto mode = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  };
  EXPECT_EQ(mode(payload + "/KivConnect.exe"), S_IFREG | 0700u);
  EXPECT_EQ(mode(payload + "/app.pak"), S_IFREG | 0600u);
  EXPECT_EQ(Sh(payload + "/KivConnect.exe") >> 8, 7) << "the staged program runs";
  f.reader.Transport = nullptr;
  for (mode_t changed : {0600, 0750, 0755}) {
    SCOPED_TRACE(changed);
    ASSERT_EQ(::chmod((payload + "/KivConnect.exe").c_str(), changed), 0);
    EXPECT_FALSE(f.reader.Open(f.ctx, Fixture::ArtifactOf(zip)));
  }
  ASSERT_EQ(::chmod((payload + "/KivConnect.exe").c_str(), 0700), 0);
  Result<std::unique_ptr<uf::Package>> again = f.reader.Open(f.ctx, Fixture::ArtifactOf(zip));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE((*again)->Close());
}

// A partial file of the program that an open killed while extracting left behind is removed
// before the program is extracted again, whether it is in the program's private form or in the
// private data form the program was staged in before it was made executable; a partial file that
// is not private stays refused.
void PlantPartial(const Fixture& f, const std::string& version, const std::string& part, mode_t mode) {
  ASSERT_EQ(Sh("mkdir -p " + version + " && chmod -R 0700 " + f.install), 0);
  std::ofstream(part, std::ios::binary) << "half";
  ASSERT_EQ(::chmod(part.c_str(), mode), 0);
}

TEST(BundleReader, AProgramPartialFileOfEitherPrivateFormIsRemovedByTheNextOpen) {
  for (mode_t left : {0700, 0600}) {
    SCOPED_TRACE(left);
    Fixture f;
    const std::string zip = f.Zip({{"KivConnect.exe", "#!/bin/sh\nexit 7\n"}, {"app.pak", "resources"}});
    const std::string version = f.Version(zip);
    const std::string part = version + "/payload-KivConnect.exe.part";
    PlantPartial(f, version, part, left);
    Result<std::unique_ptr<uf::Package>> got = f.Open(zip);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE((*got)->Close());
    EXPECT_NE(::access(part.c_str(), F_OK), 0) << "the partial file stayed";
    EXPECT_EQ(ReadText(version + "/payload/KivConnect.exe"), "#!/bin/sh\nexit 7\n");
  }
  Fixture f;
  const std::string zip = f.Zip({{"KivConnect.exe", "MZ"}});
  const std::string part = f.Version(zip) + "/payload-KivConnect.exe.part";
  PlantPartial(f, f.Version(zip), part, 0744);
  EXPECT_FALSE(f.Open(zip));
  EXPECT_EQ(::access(part.c_str(), F_OK), 0) << "a partial file that is not private was removed";
}

TEST(BundleReader, ACancelledOpenExtractsNothingAndLeavesNoPartialFile) {
  Fixture f;
  const std::string zip = f.Zip(kFlat);
  auto cancellable = WithCancel(Context::Background());
  const Context& ctx = cancellable.first;
  f.net.serve = {zip};
  int writes = 0;
  f.reader.Progress = [&](int64_t) {
    if (++writes == 1) cancellable.second();
  };
  Result<std::unique_ptr<uf::Package>> got = f.reader.Open(ctx, Fixture::ArtifactOf(zip));
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsContextError(got.error())) << got.error().Text();
  const std::string version = f.Version(zip);
  EXPECT_EQ(Sh("ls " + version + " | grep -q '\\.part$'"), 256) << "a partial file stayed";
}

// The reader killed at every boundary of its writes (each flush, each move into place, each
// finished download and extraction) leaves a version that the next open completes.
TEST(BundleReader, AnOpenKilledAtEveryWriteIsFinishedByTheNextOne) {
  Fixture f;
  const std::string zip = f.Zip(kFlat);
  f.net.serve = {zip};
  const uf::Artifact artifact = Fixture::ArtifactOf(zip);
  int completed_at = 0;
  for (int kill_at = 1; kill_at < 200 && completed_at == 0; ++kill_at) {
    SCOPED_TRACE(kill_at);
    std::optional<std::string> killed = durable::testing::RunKilledAt(kill_at, [&] {
      Result<std::unique_ptr<uf::Package>> p = f.reader.Open(f.ctx, artifact);
      return p && (*p)->Close();
    });
    if (!killed) completed_at = kill_at;
    Result<std::unique_ptr<uf::Package>> after = f.reader.Open(f.ctx, artifact);
    ASSERT_TRUE(after) << (killed ? *killed : "completed") << ": " << after.error().Text();
    for (const uf::File& file : (*after)->Files()) {
      auto it = std::find_if(kFlat.begin(), kFlat.end(), [&](const auto& e) { return e.first == file.Name; });
      ASSERT_NE(it, kFlat.end());
      EXPECT_EQ(Content(file), it->second) << file.Name;
    }
    ASSERT_TRUE((*after)->Close());
    ASSERT_EQ(Sh("rm -rf " + f.install), 0);
  }
  // A download, four extractions and their moves: many boundaries were met before the run went
  // through.
  EXPECT_GT(completed_at, 8);
}

// Byte edits of a zip the zip tool made: every local and central entry named `from` takes the
// name `to` (of the same length), and, when given, the stated uncompressed size `size`.
std::string EditEntry(std::string zip, const std::string& from, const std::string& to,
                      std::optional<uint32_t> size = std::nullopt) {
  EXPECT_EQ(from.size(), to.size());
  auto put32 = [&zip](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  int edited = 0;
  for (const auto& [signature, name_at, size_at] :
       {std::tuple<std::string, size_t, size_t>{std::string("PK\x03\x04", 4), 30, 22},
        std::tuple<std::string, size_t, size_t>{std::string("PK\x01\x02", 4), 46, 24}}) {
    for (size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 1)) {
      if (zip.compare(at + name_at, from.size(), from) != 0) continue;
      zip.replace(at + name_at, from.size(), to);
      if (size) put32(at + size_at, *size);
      ++edited;
    }
  }
  EXPECT_EQ(edited, 2) << from;
  return zip;
}

// Files under `dir` (recursively) with the given file name.
std::vector<std::string> FilesNamed(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (it->path().filename() == name) out.push_back(it->path().string());
  }
  return out;
}

// Archives a hostile feed could name (the artifact digest is the archive's own, so only the
// reader's rules stand between them and the disk): names that climb out of the payload folder or
// name an absolute path, entries whose stated sizes lie about what they expand to, and a cut
// archive. Each is refused, and nothing is written outside the payload folder nor left half
// written (files already extracted may stay, to be checked again on the next open).
TEST(BundleReader, HostileArchivesAreRefusedAndWriteNothingOutsideThePayload) {
  const std::string zeros(1 << 20, '0');
  struct Case {
    const char* name;
    std::function<std::string(Fixture&)> archive;
    std::string planted;  // a file name that must appear nowhere
  } cases[] = {
      {"a name climbing out of the folder",
       [](Fixture& f) {
         return EditEntry(f.Zip({{"KivConnect.exe", "MZ"}, {"zz_evil.dll", "e"}}), "zz_evil.dll", "../evil.dll");
       },
       "evil.dll"},
      {"a foldered name climbing out",
       [](Fixture& f) {
         return EditEntry(f.Zip({{"KivConnect/KivConnect.exe", "MZ"}, {"KivConnect/zzzzzzz.dll", "e"}}),
                          "KivConnect/zzzzzzz.dll", "KivConnect/../../e.dll");
       },
       "e.dll"},
      {"an absolute name",
       [](Fixture& f) {
         return EditEntry(f.Zip({{"KivConnect.exe", "MZ"}, {"zzzzzzzzzzz.dll", "e"}}), "zzzzzzzzzzz.dll",
                          "/tmp/evil22.dll");
       },
       "evil22.dll"},
      {"a backslash name climbing out",
       [](Fixture& f) {
         return EditEntry(f.Zip({{"KivConnect.exe", "MZ"}, {"zz_evil.dll", "e"}}), "zz_evil.dll", "..\\evil.dll");
       },
       "evil.dll"},
      {"a dot-dot name",
       [](Fixture& f) { return EditEntry(f.Zip({{"KivConnect.exe", "MZ"}, {"zz", "e"}}), "zz", ".."); }, ""},
      {"an entry expanding to far more than it states",
       [&zeros](Fixture& f) {
         return EditEntry(f.Zip({{"KivConnect.exe", "MZ"}, {"bomb.pak", zeros}}, "-9"), "bomb.pak", "bomb.pak", 16);
       },
       "bomb.pak"},
      {"an entry expanding to less than it states",
       [](Fixture& f) {
         return EditEntry(f.Zip({{"KivConnect.exe", "MZ"}, {"short.pak", "nine byte"}}), "short.pak", "short.pak",
                          4096);
       },
       "short.pak"},
      {"a cut archive",
       [&zeros](Fixture& f) {
         const std::string whole = f.Zip({{"KivConnect.exe", "MZ"}, {"app.pak", zeros}});
         return whole.substr(0, whole.size() - 30);
       },
       "app.pak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string zip = c.archive(f);
    Result<std::unique_ptr<uf::Package>> got = f.Open(zip);
    ASSERT_FALSE(got) << "accepted";
    EXPECT_FALSE(IsContextError(got.error())) << got.error().Text();
    if (!c.planted.empty()) {
      EXPECT_TRUE(FilesNamed(f.install, c.planted).empty()) << c.planted;
      EXPECT_NE(::access(("/tmp/" + c.planted).c_str(), F_OK), 0) << c.planted;
    }
    EXPECT_NE(Sh("find " + f.install + " -name '*.part' | grep -q ."), 0) << "a partial file stayed";
  }
}

// An archive of 300,000 empty entries (about 26 MB, ZIP64) costs the archive reader about a
// kilobyte an entry once its directory is read; the count its end record states refuses it first.
// The open runs in a child process (after a small archive, so the code it runs is resident), which
// reports how far its peak resident size grew.
TEST(BundleReader, AnArchiveStatingTooManyEntriesIsRefusedBeforeItsDirectoryIsRead) {
  Fixture f;
  const std::string made = f.work + "/many.zip";
  ASSERT_EQ(Sh("python3 -c \"import zipfile\nwith zipfile.ZipFile('" + made +
               "', 'w') as z:\n z.writestr('KivConnect.exe', 'MZ')\n for i in range(300000): z.writestr('%x.pak' % i, "
               "'')\""),
            0);
  const std::string zip = ReadText(made);
  ASSERT_GT(zip.size(), 20u << 20);
  f.net.chunk = 1 << 16;
  const std::string small = f.Zip(kFlat);
  f.net.serve = {small, zip};
  const uf::Artifact artifact = Fixture::ArtifactOf(zip);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // A small archive first, so the code the open runs is already resident when it is measured.
    Result<std::unique_ptr<uf::Package>> warm = f.reader.Open(f.ctx, Fixture::ArtifactOf(small));
    if (warm) (void)(*warm)->Close();
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    Result<std::unique_ptr<uf::Package>> got = f.reader.Open(f.ctx, artifact);
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    const long grown_kib = after.ru_maxrss - before.ru_maxrss;
    const std::string line = std::to_string(got ? 0 : Is(got.error(), uf::ErrPackageMismatch()) ? 1 : 2) + " " +
                             std::to_string(grown_kib);
    (void)!::write(report[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string line;
  char buf[64];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof(buf))) > 0;) line.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  int outcome = -1;
  long grown_kib = -1;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %ld", &outcome, &grown_kib), 2) << line;
  EXPECT_EQ(outcome, 1) << "0: opened, 1: refused as a mismatch, 2: another error";
  // An archive with a comment after its end record still opens: the count is read where the
  // comment ends.
  Fixture g;
  const std::string commented = g.work + "/commented.zip";
  ASSERT_EQ(Sh("python3 -c \"import zipfile\nwith zipfile.ZipFile('" + commented +
               "', 'w') as z:\n z.comment = b'PK\\x05\\x06' * 250\n z.writestr('KivConnect.exe', 'MZ')\n"
               " z.writestr('app.pak', 'r')\""),
            0);
  Result<std::unique_ptr<uf::Package>> opened = g.Open(ReadText(commented));
  EXPECT_TRUE(opened) << opened.error().Text();
  // Refused before the directory is read the open grew by about 31 MB here; with the directory
  // read first it grew by about 340 MB (some 1,100 bytes an entry, 13 times the archive).
  EXPECT_LT(grown_kib, 128 * 1024);
}

TEST(BundleReader, FlatNames) {
  for (const char* good : {"KivConnect.exe", "COM10", "AUX1", "CONFIG.sys", "a b.txt", "x"}) {
    EXPECT_TRUE(FlatName(good)) << good;
  }
  for (const char* bad : {"", ".hidden", "con.txt", "NUL", "conout$", "LPT1", "com0.x", "a.", "a ", "a/b", "a\\b",
                          "a:b", "a*b", "tab\there"}) {
    EXPECT_FALSE(FlatName(bad)) << bad;
  }
  EXPECT_TRUE(FlatName(std::string(128, 'a')));
  EXPECT_FALSE(FlatName(std::string(129, 'a')));
}

}  // namespace
}  // namespace kiv::clients::selfupdate
