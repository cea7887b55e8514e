#include "p2p/streamhost/custody.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/durable/kill_points_testing.h"
#include "p2p/streamhost/identity.h"
#include "p2p/streamhost/provider_testing.h"

namespace kiv::p2p::streamhost {
namespace {

namespace fs = std::filesystem;
using testing::FakeAuthority;
using testing::FakeWorker;
using testing::TestGeneration;

template <class T>
bool IsCode(const Result<T>& r, Code c) { return !r && Is(r.error(), streamcredentialv1::CodeError(c)); }

std::string Shell(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int status = p != nullptr ? ::pclose(p) : -1;
  if (rc != nullptr) *rc = status;
  return out;
}

ByteView View(std::string_view s) { return ByteView(reinterpret_cast<const std::byte*>(s.data()), s.size()); }
std::string Text(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

GenerationPrincipals Principals() {
  GenerationPrincipals who;
  who.ids = platform::DefaultFileIdentity();
  who.ids.service_accounts[4242] = "KIVHostStreamWorker";
  who.L = platform::UserSID(who.ids, ::geteuid());
  who.W = platform::UserSID(who.ids, 4242);
  return who;
}

// One retained identity for the whole binary: the RSA-3072 key takes a while.
const RetainedTLSIdentity& Identity() {
  static RetainedTLSIdentity* id = [] {
    auto made = newRetainedTLSIdentity(SystemClock().Now());
    EXPECT_TRUE(made.has_value());
    return new RetainedTLSIdentity(std::move(*made));
  }();
  return *id;
}

TEST(SamLine, MatchesTwoIndependentNtHashes) {
  for (std::string password : {std::string("Password"), std::string(52, 'Q'),
                               std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST")}) {
    auto line = samData(View(password));
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(line->size(), kSamLineSize);
    const std::string text = Text(line->View());
    EXPECT_EQ(text.substr(0, 12), "kivshadow:::");
    EXPECT_EQ(text.substr(44), ":\n");
    const std::string hash = text.substr(12, 32);
    // winpr's own SAM line, and pycryptodome's MD4 over the UTF-16LE password.
    const std::string winpr = Shell("winpr-hash -u kivshadow -p '" + password + "' -f sam");
    EXPECT_EQ(winpr.substr(0, 44), text.substr(0, 44)) << winpr;
    const std::string py = Shell("/usr/bin/python3 -c \"import sys; from Cryptodome.Hash import MD4; "
                                 "print(MD4.new(sys.argv[1].encode('utf-16-le')).hexdigest(), end='')\" '" +
                                 password + "'");
    EXPECT_EQ(py, hash);
  }
}

class IdentityFiles : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/kivsh-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

 protected:
  std::string Write(const std::string& name, ByteView content) {
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                            static_cast<std::streamsize>(content.size()));
    return dir + "/" + name;
  }

 public:
  std::string dir;
};

TEST_F(IdentityFiles, ANewIdentityPassesItsOwnCheckAndOpenSSLs) {
  const auto& id = Identity();
  auto fp = retainedIdentity(id.certificate_pem, id.key_pem.View(), SystemClock().Now());
  ASSERT_TRUE(fp.has_value());
  const std::string crt = Write("c.pem", id.certificate_pem);
  const std::string key = Write("k.pem", id.key_pem.View());
  int rc = 0;
  Shell("openssl x509 -in " + crt + " -noout -checkhost localhost | grep -q 'does match'", &rc);
  EXPECT_EQ(rc, 0);
  Shell("openssl verify -purpose sslserver -CAfile " + crt + " " + crt, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(Shell("openssl rsa -in " + key + " -check -noout 2>&1").find("RSA key ok"), std::string::npos);
  EXPECT_EQ(Shell("openssl rsa -in " + key + " -noout -text 2>/dev/null | head -1"), "Private-Key: (3072 bit, 2 primes)\n");
  EXPECT_EQ(Shell("head -1 " + key), "-----BEGIN RSA PRIVATE KEY-----\n");
  EXPECT_EQ(Shell("openssl x509 -in " + crt + " -noout -fingerprint -sha256 | tr -d : | tr A-F a-f | cut -d= -f2"),
            *fp + "\n");
  EXPECT_EQ(Shell("openssl x509 -in " + crt + " -noout -subject"), "subject=CN = KIV Stream\n");
  // Past the end of its validity, or before its start, it fails.
  EXPECT_FALSE(retainedIdentity(id.certificate_pem, id.key_pem.View(), SystemClock().Now() + std::chrono::hours(24 * 3700)));
  EXPECT_FALSE(retainedIdentity(id.certificate_pem, id.key_pem.View(), SystemClock().Now() - std::chrono::seconds(400)));
}

TEST_F(IdentityFiles, CertificatesOutsideTheRulesFail) {
  const std::string key = dir + "/k.pem";
  int rc = 0;
  Shell("openssl genrsa -traditional -out " + key + " 2048 2>/dev/null", &rc);
  ASSERT_EQ(rc, 0);
  auto make = [&](const std::string& ext, const std::string& key_path) {
    const std::string crt = dir + "/c.pem";
    std::remove(crt.c_str());
    Shell("openssl req -x509 -new -key " + key_path + " -subj /CN=KIV\\ Stream -days 30 -out " + crt +
              " -addext 'basicConstraints=critical,CA:FALSE' " + ext + " 2>/dev/null",
          &rc);
    EXPECT_EQ(rc, 0) << ext;
    std::ifstream in(crt);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  std::ifstream kin(key);
  std::stringstream ks;
  ks << kin.rdbuf();
  const std::string key_pem = ks.str();
  // openssl starts each certificate at the time it runs (whole seconds), so each is checked at a
  // time read after it was made: a time read before could fall before that start on a loaded
  // machine, and the sound identity would be refused as not yet valid.
  auto check = [](const std::string& certificate, const std::string& key_text) {
    return retainedIdentity(View(certificate), View(key_text), SystemClock().Now());
  };
  const std::string good_ext = "-addext subjectAltName=DNS:localhost -addext keyUsage=digitalSignature,keyEncipherment "
                               "-addext extendedKeyUsage=serverAuth";
  EXPECT_TRUE(check(make(good_ext, key), key_pem).has_value());
  struct Case {
    const char* what;
    std::string ext;
  };
  for (const Case& c : {Case{"no digital signature", "-addext subjectAltName=DNS:localhost -addext keyUsage=keyEncipherment "
                                                      "-addext extendedKeyUsage=serverAuth"},
                        Case{"no server authentication", "-addext subjectAltName=DNS:localhost -addext "
                                                          "keyUsage=digitalSignature -addext extendedKeyUsage=clientAuth"},
                        Case{"another name", "-addext subjectAltName=DNS:example.test -addext keyUsage=digitalSignature "
                                             "-addext extendedKeyUsage=serverAuth"},
                        Case{"no key usage", "-addext subjectAltName=DNS:localhost -addext extendedKeyUsage=serverAuth"}}) {
    EXPECT_TRUE(IsCode(check(make(c.ext, key), key_pem), Code::kCustody)) << c.what;
  }
  // A key of 1,024 bits, a key that is not the certificate's, a second block, a header.
  const std::string small = dir + "/small.pem";
  Shell("openssl genrsa -traditional -out " + small + " 1024 2>/dev/null", &rc);
  std::ifstream sin(small);
  std::stringstream ss;
  ss << sin.rdbuf();
  EXPECT_FALSE(check(make(good_ext, small), ss.str()).has_value());
  const std::string cert = make(good_ext, key);
  EXPECT_FALSE(check(cert, ss.str()).has_value());
  EXPECT_FALSE(check(cert + cert, key_pem).has_value());
  EXPECT_TRUE(check(cert + "\n\n  ", key_pem).has_value());
  std::string pkcs8 = Shell("openssl pkey -in " + key);
  EXPECT_FALSE(check(cert, pkcs8).has_value());
}

// A data root with the two broker-made folders and the retained identity in place.
class GenerationRoot : public IdentityFiles {
 protected:
  void SetUp() override {
    IdentityFiles::SetUp();
    who = Principals();
    ASSERT_TRUE(createCustody(who, dir + "/stream-generations", true, false, {}).has_value());
    ASSERT_TRUE(createCustody(who, dir + "/stream-identity", true, false, {}).has_value());
    ASSERT_TRUE(createCustody(who, dir + "/stream-identity/shadow.crt", false, false, Identity().certificate_pem).has_value());
    ASSERT_TRUE(createCustody(who, dir + "/stream-identity/shadow.key", false, false, Identity().key_pem.View()).has_value());
    host.data_root = dir;
    host.principals = who;
    host.clock = &SystemClock();
    generation = TestGeneration();
    generation.CertificateSHA256 = *retainedIdentity(Identity().certificate_pem, Identity().key_pem.View(), SystemClock().Now());
  }
  std::string GenFolder() const { return dir + "/stream-generations/" + GenerationFolderName(generation.WorkerID); }

  GenerationPrincipals who;
  ProviderHost host;
  Generation generation;
  std::shared_ptr<FakeAuthority> authority = std::make_shared<FakeAuthority>();
  std::shared_ptr<FakeWorker> worker = std::make_shared<FakeWorker>();
};

TEST_F(GenerationRoot, OpenProviderBuildsTheFolderAndRetirementRemovesIt) {
  Context ctx = Context::Background();
  auto p = OpenProvider(ctx, host, authority, worker, generation);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  const std::string g = GenFolder();
  EXPECT_EQ(GenerationFolderName(generation.WorkerID).size(), 22u);
  std::ifstream settings(g + "/worker.json", std::ios::binary);
  std::stringstream s;
  s << settings.rdbuf();
  EXPECT_EQ(s.str(), "{\"v\":1,\"target\":\"stream\",\"nla\":true,\"auto_reconnect\":false}\n");
  EXPECT_EQ(s.str().size(), 60u);
  EXPECT_EQ(fs::file_size(g + "/shadow-auth.sam"), 46u);
  for (const char* name : {"shadow-auth.sam", "shadow.crt", "shadow.key", "worker.json"}) {
    EXPECT_TRUE(pinGeneration(who, g + "/" + name, false, true).has_value()) << name;
    EXPECT_FALSE(pinGeneration(who, g + "/" + name, false, false).has_value()) << name;
  }
  EXPECT_TRUE(pinGeneration(who, g, true, true).has_value());
  // A second generation folder for the same worker id is refused and the first is left alone.
  auto second = OpenProvider(ctx, host, authority, worker, generation);
  EXPECT_TRUE(IsCode(second, Code::kCustody));
  EXPECT_TRUE(fs::exists(g + "/worker.json"));
  EXPECT_TRUE(p->Retire(ctx).has_value());
  EXPECT_FALSE(fs::exists(g));
  EXPECT_TRUE(fs::exists(dir + "/stream-generations"));
}

// The generations folder is the link's alone, but the worker passes through it to its own
// generation's folder: its list may carry the worker's passage entry and nothing more for anyone.
// A folder nobody passes (the identity's) refuses even that.
TEST_F(GenerationRoot, TheGenerationsFolderAdmitsTheWorkersPassageAndNothingMore) {
  struct Case {
    const char* what;
    const char* setup;  // run on a fresh folder at $F
    bool passed;        // pinned as the generations folder
  };
  const Case cases[] = {
      {"the link's entry alone", "true", true},
      {"the worker's passage", "setfacl -m u:4242:x $F", true},
      {"the worker's passage and listing", "setfacl -m u:4242:rx $F", false},
      {"the worker's full rights", "setfacl -m u:4242:rwx $F", false},
      {"the worker's listing alone", "setfacl -m u:4242:r $F", false},
      {"a stranger's passage", "setfacl -m u:4243:x $F", false},
      {"the worker's passage beside a stranger's", "setfacl -m u:4242:x,u:4243:x $F", false},
      {"a group's passage", "setfacl -m g:4242:x $F", false},
      {"the owning group's passage", "chmod g+x $F", false},
      {"passage for everyone", "chmod o+x $F", false},
      {"the worker's passage passed on", "setfacl -m u:4242:x -d -m u:4242:x $F", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = dir + "/generations-case";
    fs::remove_all(copy);
    ASSERT_TRUE(createCustody(who, copy, true, false, {}).has_value());
    int rc = 0;
    Shell(std::string("F=") + copy + "; " + c.setup, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(pinGeneration(who, copy, true, false, true).has_value(), c.passed);
    EXPECT_EQ(pinGeneration(who, copy, true, false, false).has_value(), std::string(c.setup) == "true");
  }
}

// With the passage granted, the provider still builds its generation, and the worker's account
// opens its files by name while it may neither list the generations folder nor enter the
// identity's.
TEST_F(GenerationRoot, TheWorkersPassageLetsItOpenItsGenerationAndNothingElse) {
  ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  {
    durable::UniqueFd generations(::open((dir + "/stream-generations").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(generations.valid());
    Status granted = platform::GrantPassage(generations.get(), who.W, who.ids);
    ASSERT_TRUE(granted) << granted.error().Text();
  }
  Context ctx = Context::Background();
  auto p = OpenProvider(ctx, host, authority, worker, generation);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // What the worker's account gets for each path: 0 opened, else the errno.
  auto as_worker = [](const std::string& path, int flags) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setresgid(4242, 4242, 4242) != 0 || ::setresuid(4242, 4242, 4242) != 0) ::_exit(255);
      const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
      ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const std::string g = GenFolder();
  EXPECT_EQ(as_worker(g + "/worker.json", O_RDONLY), 0);
  EXPECT_EQ(as_worker(g, O_RDONLY | O_DIRECTORY), 0);
  EXPECT_EQ(as_worker(dir + "/stream-generations", O_RDONLY | O_DIRECTORY), EACCES);
  EXPECT_EQ(as_worker(dir + "/stream-identity/shadow.key", O_RDONLY), EACCES);
  EXPECT_EQ(as_worker(g + "/worker.json", O_WRONLY), EACCES);
  EXPECT_TRUE(p->Retire(ctx).has_value());
}

TEST_F(GenerationRoot, AGenerationChangedWhileWritingLeavesNothingAfterTheWorkerStops) {
  Context ctx = Context::Background();
  auto changing = std::make_shared<FakeWorker>();
  changing->generation_checks_before_failure = 1;
  auto p = OpenProvider(ctx, host, authority, changing, generation);
  EXPECT_TRUE(IsCode(p, Code::kGenerationChanged));
  EXPECT_EQ(changing->kills.load(), 1);
  EXPECT_FALSE(fs::exists(GenFolder()));
  // When the worker cannot be confirmed stopped, what was made stays for the clean-up.
  auto stuck = std::make_shared<FakeWorker>();
  stuck->generation_checks_before_failure = 1;
  stuck->fail_kill = true;
  EXPECT_TRUE(IsCode(OpenProvider(ctx, host, authority, stuck, generation), Code::kGenerationChanged));
  EXPECT_TRUE(fs::exists(GenFolder() + "/worker.json"));
}

TEST_F(GenerationRoot, ANotReadyWorkerOrAnotherFingerprintCreatesNothing) {
  Context ctx = Context::Background();
  auto not_ready = std::make_shared<FakeWorker>();
  not_ready->generation_checks_before_failure = 0;
  EXPECT_TRUE(IsCode(OpenProvider(ctx, host, authority, not_ready, generation), Code::kNotReady));
  EXPECT_EQ(not_ready->kills.load(), 0);
  Generation other = generation;
  other.CertificateSHA256 = std::string(64, 'e');
  EXPECT_TRUE(IsCode(OpenProvider(ctx, host, authority, worker, other), Code::kCustody));
  EXPECT_FALSE(fs::exists(GenFolder()));
}

TEST_F(GenerationRoot, AnImpersonatingThreadIsRefusedBeforeAnythingIsMade) {
  Context ctx = Context::Background();
  std::thread t([&] {
    // Only this thread takes another effective group (the raw call changes one thread).
    ASSERT_EQ(::syscall(SYS_setresgid, -1, 4242, -1), 0);
    EXPECT_TRUE(platform::OpenThreadTokenForQuery().has_value());
    EXPECT_TRUE(IsCode(OpenProvider(ctx, host, authority, worker, generation), Code::kCustody));
    ASSERT_EQ(::syscall(SYS_setresgid, -1, ::getgid(), -1), 0);
  });
  t.join();
  EXPECT_FALSE(platform::OpenThreadTokenForQuery().has_value());
  EXPECT_EQ(worker->generation_checks.load(), 0);
  EXPECT_FALSE(fs::exists(GenFolder()));
}

TEST_F(GenerationRoot, PinningRefusesObjectsOutsideTheirCustody) {
  const std::string f = dir + "/stream-identity/shadow.crt";
  ASSERT_TRUE(pinGeneration(who, f, false, false).has_value());
  struct Case {
    const char* what;
    std::string setup;  // a shell command run on a fresh copy at $F
    bool folder = false;
  };
  const std::vector<Case> cases = {
      {"a group read bit", "chmod g+r $F"},
      {"an extra named entry", "setfacl -m u:4243:r $F"},
      {"the worker's entry on a link-only file", "setfacl -m u:4242:r $F"},
      {"another owner", "chown 4244 $F"},
      {"a second hard link", "ln $F $F.link"},
      {"a symbolic link in its place", "mv $F $F.real && ln -s $F.real $F"},
      {"a folder where a file belongs", "rm $F && mkdir $F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = dir + "/stream-identity/case";
    fs::remove_all(copy);
    fs::remove_all(copy + ".link");
    fs::remove_all(copy + ".real");
    ASSERT_TRUE(createCustody(who, copy, false, false, View("x")).has_value());
    ASSERT_TRUE(pinGeneration(who, copy, false, false).has_value());
    int rc = 0;
    Shell("F=" + copy + "; " + c.setup, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(IsCode(pinGeneration(who, copy, false, false), Code::kCustody));
  }
  // A folder passing entries on to what is made in it.
  const std::string sub = dir + "/stream-identity/sub";
  ASSERT_TRUE(createCustody(who, sub, true, false, {}).has_value());
  ASSERT_TRUE(pinGeneration(who, sub, true, false).has_value());
  int rc = 0;
  Shell("setfacl -d -m u:4243:r " + sub, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(IsCode(pinGeneration(who, sub, true, false), Code::kCustody));
  // A worker-readable file whose list lacks the worker's entry, and a path that names the object
  // through another spelling of its folder.
  EXPECT_FALSE(pinGeneration(who, f, false, true).has_value());
  fs::create_symlink(dir + "/stream-identity", dir + "/alias");
  EXPECT_FALSE(pinGeneration(who, dir + "/alias/shadow.crt", false, false).has_value());
  // A file of 16,385 bytes reads as a failure; one byte less reads.
  const std::string big = dir + "/stream-identity/big";
  auto fd = createCustody(who, big, false, false, Bytes(16'385, std::byte{'a'}));
  ASSERT_TRUE(fd.has_value());
  EXPECT_FALSE(ReadPinned(fd->get()).has_value());
  auto fd2 = createCustody(who, big + "2", false, false, Bytes(16'384, std::byte{'a'}));
  ASSERT_TRUE(fd2.has_value());
  EXPECT_TRUE(ReadPinned(fd2->get()).has_value());
}


// The retained identity's folder: made from its seed once, then verified.
class IdentityFolder : public IdentityFiles {
 public:
  void SetUp() override {
    IdentityFiles::SetUp();
    host.data_root = dir;
    host.principals = Principals();
    host.installed_scope = "unattended-service-stream-v1";
    host.installation_id.fill(std::byte{0x2a});
    host.clock = &SystemClock();
    ASSERT_TRUE(createCustody(host.principals, dir + "/stream-generations", true, false, {}).has_value());
    ASSERT_TRUE(createCustody(host.principals, dir + "/stream-identity", true, false, {}).has_value());
  }
  void Seed(const std::string& text) {
    ASSERT_TRUE(createCustody(host.principals, dir + "/stream-identity/identity.pending", false, false, View(text)).has_value());
  }
  static std::string SeedText(int fill, int version = 1) {
    std::string ids;
    for (int i = 0; i < 16; ++i) ids += (i ? "," : "") + std::to_string(fill);
    return "{\"Version\":" + std::to_string(version) + ",\"InstallationID\":[" + ids + "]}";
  }
  std::set<std::string> Names() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir + "/stream-identity")) out.insert(e.path().filename());
    return out;
  }
  IdentityHost host;
};

TEST_F(IdentityFolder, ASeedBecomesACompleteIdentityOnce) {
  Seed(SeedText(0x2a));
  ASSERT_TRUE(EnsureServiceIdentity(host).has_value());
  EXPECT_EQ(Names(), (std::set<std::string>{"identity.pending", "identity.spent", "identity.json", "shadow.crt", "shadow.key"}));
  std::ifstream in(dir + "/stream-identity/identity.json");
  std::stringstream record;
  record << in.rdbuf();
  auto crt = Shell("cat " + dir + "/stream-identity/shadow.crt");
  auto key = Shell("cat " + dir + "/stream-identity/shadow.key");
  auto fp = retainedIdentity(View(crt), View(key), SystemClock().Now());
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(record.str(), "{\"Version\":1,\"InstallationID\":[42,42,42,42,42,42,42,42,42,42,42,42,42,42,42,42],"
                          "\"CertificateSHA256\":\"" + *fp + "\"}");
  EXPECT_EQ(Shell("cmp -s " + dir + "/stream-identity/identity.pending " + dir +
                  "/stream-identity/identity.spent && echo same"), "same\n");
  // A second call verifies and changes nothing.
  ASSERT_TRUE(EnsureServiceIdentity(host).has_value());
  EXPECT_EQ(Shell("cat " + dir + "/stream-identity/shadow.crt"), crt);
}

// Killed at every step of the identity's creation, the next start either finds the identity
// complete or refuses it, and the start after that answers the same: never an identity whose
// files disagree, and never material made again over a creation that was cut short.
TEST_F(IdentityFolder, KilledAtEveryStepOfItsCreationTheNextStartFindsItCompleteOrRefuses) {
  const std::set<std::string> all = {"identity.pending", "identity.spent", "identity.json", "shadow.crt",
                                     "shadow.key"};
  int complete = 0, refused = 0;
  for (int kill_at = 1; kill_at < 30; ++kill_at) {
    fs::remove_all(dir + "/stream-identity");
    ASSERT_TRUE(createCustody(host.principals, dir + "/stream-identity", true, false, {}).has_value());
    Seed(SeedText(0x2a));
    std::optional<std::string> killed =
        durable::testing::RunKilledAt(kill_at, [&] { return EnsureServiceIdentity(host).has_value(); });
    const std::string at = killed ? *killed : "the end";
    SCOPED_TRACE(at + " (" + std::to_string(kill_at) + ")");
    const std::set<std::string> left = Names();
    const bool found = EnsureServiceIdentity(host).has_value();
    EXPECT_EQ(Names(), left) << "the start after the kill changed the folder";
    EXPECT_EQ(EnsureServiceIdentity(host).has_value(), found) << "a second start answered otherwise";
    if (found) {
      EXPECT_EQ(left, all);
      const std::string record = Shell("cat " + dir + "/stream-identity/identity.json");
      auto fp = retainedIdentity(View(Shell("cat " + dir + "/stream-identity/shadow.crt")),
                                 View(Shell("cat " + dir + "/stream-identity/shadow.key")), SystemClock().Now());
      ASSERT_TRUE(fp.has_value());
      EXPECT_NE(record.find("\"CertificateSHA256\":\"" + *fp + "\""), std::string::npos) << record;
      ++complete;
    } else {
      EXPECT_NE(left, std::set<std::string>{"identity.pending"}) << "a seed alone is made, not refused";
      EXPECT_EQ(left.count("identity.spent"), 1u);
      ++refused;
    }
    if (!killed) break;
  }
  // Kills inside each of the four files' creation, and after the record was written.
  EXPECT_GE(refused, 8);
  EXPECT_GE(complete, 2);
}

struct SeedCase {
  const char* what;
  std::function<void(IdentityFolder&)> arrange;
};

TEST_F(IdentityFolder, SeedsAndFoldersOutsideTheRulesAreRefused) {
  const std::vector<SeedCase> cases = {
      {"another installation's seed", [](IdentityFolder& t) { t.Seed(SeedText(7)); }},
      {"a seed of version 2", [](IdentityFolder& t) { t.Seed(SeedText(0x2a, 2)); }},
      {"a seed with an unknown member", [](IdentityFolder& t) { t.Seed(SeedText(0x2a).insert(1, "\"X\":1,")); }},
      {"a seed with trailing data", [](IdentityFolder& t) { t.Seed(SeedText(0x2a) + "{}"); }},
      {"a seed with a 256", [](IdentityFolder& t) {
         std::string s = SeedText(0x2a);
         t.Seed(s.replace(s.find("42"), 2, "256"));
       }},
      {"an empty folder", [](IdentityFolder&) {}},
      {"a seed and a subfolder", [](IdentityFolder& t) {
         t.Seed(SeedText(0x2a));
         fs::create_directory(t.dir + "/stream-identity/sub");
       }},
      {"a seed and a symbolic link", [](IdentityFolder& t) {
         t.Seed(SeedText(0x2a));
         fs::create_symlink("identity.pending", t.dir + "/stream-identity/shadow.crt");
       }},
      {"a seed and an unknown file", [](IdentityFolder& t) {
         t.Seed(SeedText(0x2a));
         ASSERT_TRUE(createCustody(t.host.principals, t.dir + "/stream-identity/notes", false, false, View("x")));
       }},
      {"a creation stopped after the spent copy", [](IdentityFolder& t) {
         t.Seed(SeedText(0x2a));
         ASSERT_TRUE(createCustody(t.host.principals, t.dir + "/stream-identity/identity.spent", false, false,
                                   View(SeedText(0x2a))));
       }},
      {"a seed readable by the worker", [](IdentityFolder& t) {
         t.Seed(SeedText(0x2a));
         Shell("setfacl -m u:4242:r " + t.dir + "/stream-identity/identity.pending");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir + "/stream-identity");
    ASSERT_TRUE(createCustody(host.principals, dir + "/stream-identity", true, false, {}).has_value());
    c.arrange(*this);
    const auto before = Names();
    EXPECT_FALSE(EnsureServiceIdentity(host).has_value());
    if (std::string_view(c.what) != "a creation stopped after the spent copy") {
      EXPECT_FALSE(Names().count("shadow.key")) << "made material for a refused seed";
    }
    EXPECT_EQ(Names(), before);
  }
}

TEST_F(IdentityFolder, AnUpperCaseFingerprintInTheRecordIsRefused) {
  Seed(SeedText(0x2a));
  ASSERT_TRUE(EnsureServiceIdentity(host).has_value());
  const std::string path = dir + "/stream-identity/identity.json";
  std::string record = Shell("cat " + path);
  for (size_t i = record.find("SHA256\":\"") + 9; i < record.size(); ++i) record[i] = static_cast<char>(std::toupper(record[i]));
  fs::remove(path);
  ASSERT_TRUE(createCustody(host.principals, path, false, false, View(record)).has_value());
  EXPECT_FALSE(EnsureServiceIdentity(host).has_value());
  host.installed_scope = "attended-service-v1";
  EXPECT_FALSE(EnsureServiceIdentity(host).has_value());
}

}  // namespace
}  // namespace kiv::p2p::streamhost
