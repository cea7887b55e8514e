#include "clients/signin/tokencache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "clients/signin/errors.h"
#include "clients/signin/oidcclient.h"
#include "clients/signin/provider.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::signin {
namespace {

struct Loader final : CacheUnmarshaler {
  std::optional<std::string> got;
  std::optional<Error> refuse;
  int calls = 0;
  Status Unmarshal(ByteView bytes) override {
    ++calls;
    got = std::string(AsText(bytes));
    if (refuse) return Fail(*refuse);
    return Ok();
  }
};

struct Saver final : CacheMarshaler {
  std::string text;
  std::optional<Error> fail;
  int calls = 0;
  Result<Secret> Marshal() override {
    ++calls;
    if (fail) return Fail(*fail);
    return Secret(AsBytes(text));
  }
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SealedTokenCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make();
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    dir_ = root_->path() + "/data/identity";
    path_ = dir_ + "/token-cache.v1";
  }
  platform::DataProtection Protection() const { return platform::DataProtection(root_->roots()); }
  std::unique_ptr<sealedTokenCache> Cache() {
    auto c = SealedTokenCacheIn(dir_, Protection());
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  std::optional<platform::TempRoot> root_;
  std::string dir_, path_;
};

TEST_F(SealedTokenCacheTest, RoundTripInAPrivateSealedFile) {
  auto cache = Cache();
  Loader first;
  ASSERT_TRUE(cache->Replace(Context::Background(), first));
  EXPECT_EQ(first.calls, 0);  // no file: the library starts empty

  Saver saver;
  saver.text = "refresh-token-material";
  ASSERT_TRUE(cache->Export(Context::Background(), saver));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(path_).find("refresh-token-material"), std::string::npos);

  Loader second;
  ASSERT_TRUE(Cache()->Replace(Context::Background(), second));
  EXPECT_EQ(second.got, "refresh-token-material");
}

TEST_F(SealedTokenCacheTest, FilesThatDoNotOpenAreCustodyFailures) {
  Saver saver;
  saver.text = "cache";
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  Result<platform::TempRoot> other_user = platform::TempRoot::Make();
  ASSERT_TRUE(other_user);
  const std::vector<Case> cases = {
      {"another label",
       [&] {
         auto blob = DPAPIBlobFile::New(path_, "otherlabel", Protection());
         ASSERT_TRUE(blob);
         ASSERT_TRUE((*blob)->Write(AsBytes("cache")));
       }},
      {"another user's key",
       [&] {
         auto cache = SealedTokenCacheIn(dir_, platform::DataProtection(other_user->roots()));
         ASSERT_TRUE(cache);
         ASSERT_TRUE((*cache)->Export(Context::Background(), saver));
       }},
      {"a changed byte",
       [&] {
         ASSERT_TRUE(Cache()->Export(Context::Background(), saver));
         std::string raw = ReadAll(path_);
         raw[raw.size() / 2] ^= 1;
         std::ofstream(path_, std::ios::binary | std::ios::trunc) << raw;
       }},
      {"cut short",
       [&] {
         ASSERT_TRUE(Cache()->Export(Context::Background(), saver));
         std::string raw = ReadAll(path_);
         std::ofstream(path_, std::ios::binary | std::ios::trunc) << raw.substr(0, 12);
       }},
      {"past the read bound",
       [&] { std::ofstream(path_, std::ios::binary | std::ios::trunc) << std::string(kBlobReadLimit + 1, 'K'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path_.c_str());
    c.make();
    Loader loader;
    Status s = Cache()->Replace(Context::Background(), loader);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().SameAs(ErrCustodyUnavailable())) << s.error().Text();
    EXPECT_EQ(loader.calls, 0);
  }
  // A refusal of the library is one too; a later Export replaces the file.
  ::unlink(path_.c_str());
  auto cache = Cache();
  ASSERT_TRUE(cache->Export(Context::Background(), saver));
  Loader refusing;
  refusing.refuse = Error::New("library refused");
  EXPECT_TRUE(cache->Replace(Context::Background(), refusing).error().SameAs(ErrCustodyUnavailable()));
}

TEST_F(SealedTokenCacheTest, EndedContextsAndMarshalerFailuresTouchNothing) {
  auto cache = Cache();
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  Saver saver;
  saver.text = "x";
  EXPECT_TRUE(cache->Export(ended, saver).error().SameAs(Canceled()));
  EXPECT_EQ(saver.calls, 0);
  struct stat st {};
  EXPECT_NE(::stat(path_.c_str(), &st), 0);

  ASSERT_TRUE(cache->Export(Context::Background(), saver));
  const std::string before = ReadAll(path_);
  Loader loader;
  EXPECT_TRUE(cache->Replace(ended, loader).error().SameAs(Canceled()));
  EXPECT_EQ(loader.calls, 0);

  Saver failing;
  const Error mine = Error::New("marshal failed");
  failing.fail = mine;
  EXPECT_TRUE(cache->Export(Context::Background(), failing).error().SameAs(mine));
  EXPECT_EQ(ReadAll(path_), before);
}

TEST(SignInDataRoot, FromTheEnvironment) {
  struct Case {
    std::string value;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{"/a//b/./c/", "/a/b/c"}, {"relative/dir", std::nullopt}, {"/", "/"}}) {
    ::setenv("KIV_REMOTE_DATA_DIR", c.value.c_str(), 1);
    Result<std::string> root = KivConnectWindowsRoot();
    Result<std::string> identity = KivConnectWindowsIdentityDir();
    if (c.want) {
      ASSERT_TRUE(root) << c.value;
      EXPECT_EQ(*root, *c.want);
      EXPECT_EQ(*identity, (*c.want == "/" ? "" : *c.want) + "/identity");
    } else {
      EXPECT_TRUE(root.error().SameAs(ErrCustodyUnavailable()));
      EXPECT_TRUE(identity.error().SameAs(ErrCustodyUnavailable()));
    }
  }
  ::unsetenv("KIV_REMOTE_DATA_DIR");
}

// Token files that open but whose content the client does not accept: the sign-in fails with
// the custody error, before any network call (the authority here is not reachable).
TEST_F(SealedTokenCacheTest, HostileCacheContentIsACustodyFailure) {
  const std::string good_account =
      R"({"homeAccountId":"o.t","tenantId":"t","objectId":"o","refreshToken":"r","idToken":"a.b.c",)"
      R"("idTokenExpiresOn":1,"accessToken":"","accessTokenExpiresOn":1,"scopes":[]})";
  const std::vector<std::string> contents = {
      "not json",
      R"({"version":2,"accounts":[]})",
      R"({"version":1,"accounts":[)" + good_account + "," + good_account + "]}",
      R"({"version":1,"accounts":[{"homeAccountId":"o.t"}]})",
      R"({"version":1,"accounts":[)" + std::string(2000, '[') + std::string(2000, ']') + "]}",
      R"({"version":1,"accounts":{}})",
      R"({"version":1,"version":1,"accounts":[]})",
      std::string("{\"version\":1,\"accounts\":[]}") + "\xff",
  };
  diag::RecordingSink log;
  for (const std::string& content : contents) {
    SCOPED_TRACE(content.substr(0, 60));
    Saver saver;
    saver.text = content;
    ASSERT_TRUE(Cache()->Export(Context::Background(), saver));
    auto client = std::make_unique<OIDCClient>(OIDCSettings{"https://127.0.0.1:1", "client", std::nullopt}, Cache(),
                                               nullptr);
    SignInProvider provider(std::move(client), "api://b/p2p.connect", &log);
    SilentRequest req{{1, {}}, {}, SystemClock().Now() + std::chrono::seconds(30), {"t", "o", "o.t"}, false, false, {1}};
    req.AttemptID[0] = std::byte{1};
    Result<NativeIDResult> r = provider.AcquireBackendIDToken(Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(ErrCustodyUnavailable())) << r.error().Text();
    EXPECT_EQ(log.Lines().back(),
              "KIV_CONNECT_SIGNIN_FAILURE operation=silent stage=accounts category=custody code=CUSTODY_UNAVAILABLE");
  }
}

}  // namespace
}  // namespace kiv::clients::signin
