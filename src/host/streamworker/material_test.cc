#include "host/streamworker/material.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/streamcredentialv1/streamcredential.h"
#include "p2p/streamhost/custody.h"
#include "p2p/streamhost/identity.h"
#include "platform/identity/identity.h"

namespace kiv::host::streamworker {
namespace {

namespace fs = std::filesystem;
namespace sh = p2p::streamhost;

ByteView View(std::string_view s) { return ByteView(reinterpret_cast<const std::byte*>(s.data()), s.size()); }

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  if (p != nullptr) {
    EXPECT_EQ(::pclose(p), 0) << cmd;
  }
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

sh::GenerationPrincipals Principals() {
  sh::GenerationPrincipals who;
  who.ids = platform::DefaultFileIdentity();
  who.ids.service_accounts[4242] = "KIVHostStreamWorker";
  who.L = platform::UserSID(who.ids, ::geteuid());
  who.W = platform::UserSID(who.ids, 4242);
  return who;
}

// One retained identity for the whole binary: the RSA-3072 key takes a while.
const sh::RetainedTLSIdentity& Identity() {
  static sh::RetainedTLSIdentity* id = [] {
    auto made = sh::newRetainedTLSIdentity(SystemClock().Now());
    EXPECT_TRUE(made.has_value());
    return new sh::RetainedTLSIdentity(std::move(*made));
  }();
  return *id;
}

constexpr std::string_view kSam = "kivshadow:::0123456789abcdef0123456789abcdef:\n";

machineservice::Frame Binding() {
  machineservice::Frame f;
  f.Challenge.fill(0x42);
  return f;
}

bool IsCustody(const Status& s) {
  return !s && Is(s.error(), p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody));
}
bool IsCustody(const Result<workerMaterial>& r) {
  return !r && Is(r.error(), p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody));
}

class WorkerMaterialTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/kivwm-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    who = Principals();
    ASSERT_TRUE(sh::createCustody(who, dir + "/stream-generations", true, false, {}).has_value());
    sh::ID16 id;
    id.fill(std::byte{0x42});
    gen = dir + "/stream-generations/" + sh::GenerationFolderName(id);
    files = {{"shadow-auth.sam", std::string(kSam)},
             {"shadow.crt", std::string(reinterpret_cast<const char*>(Identity().certificate_pem.data()),
                                        Identity().certificate_pem.size())},
             {"shadow.key", std::string(reinterpret_cast<const char*>(Identity().key_pem.View().data()),
                                        Identity().key_pem.View().size())},
             {"worker.json", std::string(sh::kWorkerSettings)}};
    options.data_root = dir;
    options.principals = who;
    options.worker_token = [] { return Ok(); };
  }
  void TearDown() override { fs::remove_all(dir); }

  // The generation folder as the link makes it, with the files' current contents.
  void Make() {
    ASSERT_TRUE(sh::createCustody(who, gen, true, true, {}).has_value());
    for (const auto& [name, content] : files) {
      ASSERT_TRUE(sh::createCustody(who, gen + "/" + name, false, true, View(content)).has_value()) << name;
    }
  }

  std::string dir, gen;
  sh::GenerationPrincipals who;
  std::vector<std::pair<std::string, std::string>> files;
  WorkerMaterialOptions options;
};

TEST_F(WorkerMaterialTest, TheLinksFolderOpensAndTheLibrarySeesThePinnedFiles) {
  Make();
  auto m = openWorkerMaterial(options, Binding());
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->root, gen);
  EXPECT_EQ(m->held.size(), 5u);
  EXPECT_EQ(ReadAll(m->sam), kSam);
  EXPECT_EQ(ReadAll(m->cert), files[1].second);
  EXPECT_EQ(ReadAll(m->key), files[2].second);
  EXPECT_TRUE(m->Recheck().has_value());
  EXPECT_TRUE(checkWorkerSecretPolicy(*m).has_value());

  // A file renamed over the key is never what the library reads; the pins see the change (the
  // folder's entries and the old key's link count) and fail closed.
  const std::string other = dir + "/other.key";
  std::ofstream(other, std::ios::binary) << "not the key\n";
  fs::rename(other, gen + "/shadow.key");
  EXPECT_EQ(ReadAll(m->key), files[2].second);
  EXPECT_TRUE(IsCustody(m->Recheck()));
  EXPECT_TRUE(m->close().has_value());

  // A rewrite in place of a pinned file fails closed.
  TearDown();
  SetUp();
  Make();
  m = openWorkerMaterial(options, Binding());
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  ASSERT_TRUE(m->Recheck().has_value());
  {
    std::ofstream(gen + "/shadow-auth.sam", std::ios::binary | std::ios::app) << "\n";
  }
  EXPECT_TRUE(IsCustody(m->Recheck()));
  EXPECT_TRUE(IsCustody(checkWorkerSecretPolicy(*m)));
  EXPECT_TRUE(m->close().has_value());
  EXPECT_TRUE(m->held.empty());
  EXPECT_TRUE(IsCustody(m->Recheck()));
}

TEST_F(WorkerMaterialTest, MaterialOutsideTheRulesIsRefused) {
  const std::string other_key = Shell("openssl genrsa -traditional 2048 2>/dev/null");
  ASSERT_NE(other_key.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  struct Case {
    const char* what;
    std::function<void(WorkerMaterialTest&)> before;  // changes the contents before the folder is made
    std::function<void(WorkerMaterialTest&)> after;   // changes the made folder
    bool custody = true;                              // the refusal is STREAM_CREDENTIAL_CUSTODY
  };
  auto content = [](const char* name, std::string text) {
    return [name, text](WorkerMaterialTest& t) {
      for (auto& [n, c] : t.files) {
        if (n == name) c = text;
      }
    };
  };
  auto shell = [](std::string cmd) { return [cmd](WorkerMaterialTest& t) { Shell("G=" + t.gen + "; " + cmd); }; };
  const std::vector<Case> cases = {
      {"an upper-case digit in the SAM line", content("shadow-auth.sam", "kivshadow:::0123456789ABCDEF0123456789abcdef:\n"),
       nullptr},
      {"a SAM line without its line feed", content("shadow-auth.sam", "kivshadow:::0123456789abcdef0123456789abcdef:"),
       nullptr},
      {"a SAM line of another user", content("shadow-auth.sam", "kivshadoW:::0123456789abcdef0123456789abcdef:\n"),
       nullptr},
      {"settings with their members in another order",
       content("worker.json", "{\"target\":\"stream\",\"v\":1,\"nla\":true,\"auto_reconnect\":false}\n"), nullptr},
      {"settings ending in a carriage return and line feed",
       content("worker.json", "{\"v\":1,\"target\":\"stream\",\"nla\":true,\"auto_reconnect\":false}\r\n"), nullptr},
      {"a key of another certificate", [&](WorkerMaterialTest& t) { content("shadow.key", other_key)(t); }, nullptr},
      {"a third access entry on the key", nullptr, shell("setfacl -m u:4243:r $G/shadow.key"), false},
      {"the SAM file a hard link of another file", nullptr, shell("ln $G/shadow-auth.sam $G/../hard.sam"), false},
      {"the generation folder a link to an identical folder", nullptr,
       shell("mv $G $G.real && ln -s $G.real $G"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.before) c.before(*this);
    Make();
    if (c.after) c.after(*this);
    auto m = openWorkerMaterial(options, Binding());
    ASSERT_FALSE(m.has_value());
    if (c.custody) {
      EXPECT_TRUE(IsCustody(m));
    }
  }
  // A binding naming no generation.
  TearDown();
  SetUp();
  Make();
  machineservice::Frame zero = Binding();
  zero.Challenge.fill(0);
  EXPECT_TRUE(IsCustody(openWorkerMaterial(options, zero)));
  // A worker without its token.
  options.worker_token = [] { return Fail(Error::New("no token")); };
  EXPECT_TRUE(IsCustody(openWorkerMaterial(options, Binding())));
}

}  // namespace
}  // namespace kiv::host::streamworker
