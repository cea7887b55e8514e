#include "clients/identity/custodykey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/identity/errors.h"
#include "clients/signin/errors.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::identity {
namespace {

namespace pf = vault::privatefile;
using signin::ErrCustodyUnavailable;

// ---- The second process ----------------------------------------------------------------------------
// The test runs this binary again with KIV_CUSTODY_CHILD set: before any test starts, the child
// opens the same custody, runs one writer ("ensure" or "store"), pauses inside it (holding the
// writers' lock, after its load and compare) until the parent writes to its go pipe, and exits 0
// on success, 1 on a state conflict, 2 otherwise; "ensure" also writes the hex authenticator of
// "probe" to its ready pipe at the end.

int child_ready_fd = -1;
int child_go_fd = -1;

void ChildPause() {
  char b = 'r';
  (void)!::write(child_ready_fd, &b, 1);
  (void)!::read(child_go_fd, &b, 1);
}

custodyRootState Successor(const custodyRootState& s, std::string_view sdk) {
  custodyRootState n = s;
  n.Revision = s.Revision + 1;
  n.LastAccount.sdkIdentifier = std::string(sdk);
  return n;
}

[[maybe_unused]] const int child_ran = [] {
  const char* mode = std::getenv("KIV_CUSTODY_CHILD");
  if (!mode) return 0;
  child_ready_fd = std::atoi(std::getenv("KIV_CUSTODY_READY"));
  child_go_fd = std::atoi(std::getenv("KIV_CUSTODY_GO"));
  Result<platform::Roots> roots = platform::Roots::FromRoot(std::getenv("KIV_CUSTODY_ROOT"));
  if (!roots) ::_exit(2);
  auto custody = newWindowsInternalCustody(std::getenv("KIV_CUSTODY_PATH"), kProductNamespace, kSDKAccessibility,
                                           platform::DataProtection(*roots));
  if (!custody) ::_exit(2);
  detail::SetCustodyWriterObserverForTest(ChildPause);
  const Context ctx = Context::Background();
  if (std::string_view(mode) == "ensure") {
    if (!(*custody)->initialize(ctx)) ::_exit(2);
    Result<Digest> mac = (*custody)->authenticate(ctx, AsBytes("probe"));
    if (!mac) ::_exit(2);
    std::string hex = encoding::HexEncode(ByteView(mac->data(), mac->size()));
    (void)!::write(child_ready_fd, hex.data(), hex.size());
    ::_exit(0);
  }
  Result<custodyRootState> s = (*custody)->loadState(ctx);
  if (!s) ::_exit(2);
  Status stored = (*custody)->storeState(ctx, *s, Successor(*s, "child"));
  ::_exit(stored ? 0 : Is(stored.error(), ErrCustodyStateConflict()) ? 1 : 2);
}();

class CustodyKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make();
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    path_ = root_->path() + "/data/identity/custody.dpapi";
  }
  platform::DataProtection Protection() const { return platform::DataProtection(root_->roots()); }
  std::shared_ptr<WindowsInternalCustody> Custody() {
    auto c = newWindowsInternalCustody(path_, kProductNamespace, kSDKAccessibility, Protection());
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }
  std::string Plaintext() {
    Result<Secret> raw = pf::ReadPrivateFile(path_, kCustodyReadLimit);
    EXPECT_TRUE(raw);
    if (!raw) return "";
    Result<Secret> plain = dpapiUnprotect(Protection(), raw->View(), CustodyEntropy());
    EXPECT_TRUE(plain);
    return plain ? std::string(AsText(plain->View())) : "";
  }
  void WriteSealed(std::string_view plaintext) {
    Result<Bytes> blob = dpapiProtect(Protection(), AsBytes(plaintext), CustodyEntropy());
    ASSERT_TRUE(blob);
    ASSERT_TRUE(pf::WritePrivateFile(path_, *blob));
  }
  Bytes FileBytes() {
    Result<Bytes> b = durable::ReadFileBounded(path_, 1 << 20);
    return b ? *b : Bytes{};
  }

  // Starts this binary again as the child of `mode`.
  struct Child {
    pid_t pid = -1;
    int ready = -1;  // read end
    int go = -1;     // write end
  };
  Child Spawn(const std::string& mode) {
    int ready[2], go[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    std::vector<std::string> env_text = {
        "KIV_CUSTODY_CHILD=" + mode, "KIV_CUSTODY_READY=" + std::to_string(ready[1]),
        "KIV_CUSTODY_GO=" + std::to_string(go[0]), "KIV_CUSTODY_ROOT=" + root_->path(),
        "KIV_CUSTODY_PATH=" + path_, "ASAN_OPTIONS=detect_leaks=0"};
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      ::execve(self.c_str(), argv, envp.data());
      ::_exit(3);
    }
    ::close(ready[1]);
    ::close(go[0]);
    return Child{pid, ready[0], go[1]};
  }
  static int Finish(Child& c) {
    char b = 'g';
    (void)!::write(c.go, &b, 1);
    ::close(c.go);
    int status = 0;
    EXPECT_EQ(::waitpid(c.pid, &status, 0), c.pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static bool AwaitPause(Child& c) {
    char b = 0;
    return ::read(c.ready, &b, 1) == 1 && b == 'r';
  }
  // Runs fn on a thread with a context on `clock`, and reports whether it waited on the clock (it
  // did when a retry timer is armed) before the child is let go; then drives the clock until fn
  // has returned.
  template <class Fn>
  static bool RunBesideChild(Child& child, FakeClock& clock, Fn fn, int& child_exit) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      fn(Context::Background(clock));
      done = true;
    });
    const bool waited = clock.WaitForTimers(1, std::chrono::milliseconds(20'000));
    child_exit = Finish(child);
    while (!done) {
      clock.WaitForTimers(1, std::chrono::milliseconds(100));
      clock.Advance(std::chrono::milliseconds(10));
    }
    worker.join();
    return waited;
  }

  std::optional<platform::TempRoot> root_;
  std::string path_;
};

TEST_F(CustodyKeyTest, FreshCustodyIsVersionOneWithAZeroHeadDigestAndCacheGenerationOne) {
  auto custody = Custody();
  ASSERT_TRUE(custody->initialize(Context::Background()));
  const std::string text = Plaintext();
  json::Limits limits(65536, 4, json::DepthRule{json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0});
  Result<json::Value> v = json::DecodeStrict(text, limits);
  ASSERT_TRUE(v) << text;
  ASSERT_TRUE(v->Find("version") && v->Find("secret") && v->Find("state")) << text;
  EXPECT_EQ(v->Find("version")->ToInt64().value_or(0), 1);
  Result<Bytes> secret = encoding::Base64Decode(*v->Find("secret")->if_string());
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 32u);
  const json::Value& state = *v->Find("state");
  ASSERT_TRUE(state.Find("headDigest") && state.Find("cacheGeneration"));
  EXPECT_EQ(*state.Find("headDigest")->if_string(), encoding::Base64Encode(Bytes(32)));
  EXPECT_EQ(state.Find("cacheGeneration")->ToInt64().value_or(0), 1);
  EXPECT_EQ(state.Find("processIncarnation"), nullptr) << text;
  Result<custodyInspection> inspection = custody->Inspect(Context::Background());
  ASSERT_TRUE(inspection);
  EXPECT_TRUE(CustodyQualifies(*inspection));
  EXPECT_TRUE(inspection->AccessGroup.ends_with(".com.brimwater.connect")) << inspection->AccessGroup;
  EXPECT_EQ(fmt::format("{}", *custody), "internalCustody{redacted}");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The secret is nowhere in the file as it is stored.
  const Bytes stored = FileBytes();
  EXPECT_EQ(std::search(stored.begin(), stored.end(), secret->begin(), secret->end()), stored.end());
}

TEST_F(CustodyKeyTest, AnUnreadableEnvelopeFailsEveryOperationAndIsNeverReplaced) {
  auto custody = Custody();
  ASSERT_TRUE(custody->initialize(Context::Background()));
  const std::string good = Plaintext();
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"unknown member", good.substr(0, good.size() - 1) + ",\"extra\":1}"},
      {"trailing text", good + "{}"},
      {"version 2", std::string(good).replace(good.find("\"version\":1"), 11, "\"version\":2")},
      {"cache generation 0", std::string(good).replace(good.find("\"cacheGeneration\":1"), 19, "\"cacheGeneration\":0")},
      {"short head digest",
       std::string(good).replace(good.find(encoding::Base64Encode(Bytes(32))), 44, encoding::Base64Encode(Bytes(31)))},
      {"incarnation of 15 bytes", good.substr(0, good.find("\"head\"")) + "\"processIncarnation\":\"" +
                                      encoding::Base64Encode(Bytes(15)) + "\"," + good.substr(good.find("\"head\""))},
  };
  for (const auto& [what, text] : bad) {
    SCOPED_TRACE(what);
    WriteSealed(text);
    const Bytes before = FileBytes();
    const Context ctx = Context::Background();
    Status init = custody->initialize(ctx);
    ASSERT_FALSE(init);
    EXPECT_TRUE(Is(init.error(), ErrCustodyUnavailable()));
    EXPECT_EQ(FileBytes(), before) << "an unreadable custody was replaced";
    Result<custodyInspection> i = custody->Inspect(ctx);
    ASSERT_FALSE(i);
    EXPECT_TRUE(Is(i.error(), ErrCustodyUnavailable()));
    EXPECT_FALSE(custody->authenticate(ctx, AsBytes("x")));
    EXPECT_FALSE(custody->loadState(ctx));
  }
  // A blob sealed under other entropy does not open either.
  Result<Bytes> other = dpapiProtect(Protection(), AsBytes(good), AsBytes("another label"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(pf::WritePrivateFile(path_, *other));
  EXPECT_FALSE(custody->Inspect(Context::Background()));
}

TEST_F(CustodyKeyTest, StoreStateIsACompareAndSwapOfTheWholeState) {
  auto custody = Custody();
  const Context ctx = Context::Background();
  ASSERT_TRUE(custody->initialize(ctx));
  Result<custodyRootState> s0 = custody->loadState(ctx);
  ASSERT_TRUE(s0);
  custodyRootState s1 = Successor(*s0, "one");
  s1.ProcessIncarnation[0] = std::byte{7};
  s1.Account = {"tenant", "object", "sdk"};
  ASSERT_TRUE(custody->storeState(ctx, *s0, s1));
  Result<custodyRootState> back = custody->loadState(ctx);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s1);
  // After a store every byte member is written at full length.
  EXPECT_NE(Plaintext().find("\"checkpointDigest\""), std::string::npos);

  const Bytes before = FileBytes();
  custodyRootState stale = s1;
  stale.LastAccount.tenantID = "someone else";
  Status conflict = custody->storeState(ctx, stale, Successor(stale, "two"));
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(Is(conflict.error(), ErrCustodyStateConflict())) << conflict.error().Text();
  EXPECT_EQ(FileBytes(), before);

  custodyRootState same_revision = s1;
  same_revision.Head = 9;
  Status not_next = custody->storeState(ctx, s1, same_revision);
  ASSERT_FALSE(not_next);
  EXPECT_TRUE(Is(not_next.error(), ErrCustodyStateConflict()));
  custodyRootState zero_generation = Successor(s1, "z");
  zero_generation.CacheGeneration = 0;
  EXPECT_TRUE(Is(custody->storeState(ctx, s1, zero_generation).error(), ErrCustodyStateConflict()));
  EXPECT_EQ(FileBytes(), before);
}

TEST_F(CustodyKeyTest, AuthenticateIsStableUntilTheCustodyIsMadeAgain) {
  auto custody = Custody();
  const Context ctx = Context::Background();
  ASSERT_TRUE(custody->initialize(ctx));
  Result<Digest> a = custody->authenticate(ctx, AsBytes("data"));
  Result<Digest> b = custody->authenticate(ctx, AsBytes("data"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  Result<Digest> missing = custody->authenticate(ctx, AsBytes("data"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrCustodyUnavailable()));
  ASSERT_TRUE(custody->initialize(ctx));
  Result<Digest> c = custody->authenticate(ctx, AsBytes("data"));
  ASSERT_TRUE(c);
  EXPECT_NE(*a, *c);
}

TEST_F(CustodyKeyTest, RefusesWrongNamespaceAccessibilityRelativePathAndEndedContexts) {
  struct Case {
    std::string path;
    std::string ns;
    std::string access;
  };
  for (const Case& c : std::vector<Case>{{"identity/custody.dpapi", std::string(kProductNamespace),
                                          std::string(kSDKAccessibility)},
                                         {path_, "com.brimwater.connecT", std::string(kSDKAccessibility)},
                                         {path_, std::string(kProductNamespace), "WhenUnlockedThisDeviceOnly"}}) {
    SCOPED_TRACE(c.path + " " + c.ns + " " + c.access);
    auto custody = newWindowsInternalCustody(c.path, c.ns, c.access, Protection());
    ASSERT_FALSE(custody);
    EXPECT_TRUE(Is(custody.error(), ErrCustodyUnavailable()));
  }
  EXPECT_FALSE(durable::EntryExists(path_).value_or(true));
  auto custody = Custody();
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  Status s = custody->initialize(ended);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrCustodyUnavailable()));
  EXPECT_FALSE(durable::EntryExists(path_).value_or(true));
}

TEST_F(CustodyKeyTest, ThePlatformCustodyLiesUnderTheDataRootOrNowhere) {
  ::setenv("KIV_REMOTE_DATA_DIR", (root_->path() + "/data/./x/..").c_str(), 1);
  auto custody = newPlatformInternalCustody(kProductNamespace, kSDKAccessibility, Protection());
  ASSERT_TRUE(custody) << custody.error().Text();
  ASSERT_TRUE((*custody)->initialize(Context::Background()));
  EXPECT_TRUE(durable::EntryExists(path_).value_or(false)) << "not at <data root>/identity/custody.dpapi";
  ::setenv("KIV_REMOTE_DATA_DIR", "data", 1);
  Result<std::shared_ptr<WindowsInternalCustody>> relative =
      newPlatformInternalCustody(kProductNamespace, kSDKAccessibility, Protection());
  ::unsetenv("KIV_REMOTE_DATA_DIR");
  ASSERT_FALSE(relative);
  EXPECT_TRUE(Is(relative.error(), ErrCustodyUnavailable()));
}

TEST(CustodyQualificationTest, EveryPropertyMustHoldItsFixedValue) {
  custodyInspection good;
  good.ProductNamespace = "com.brimwater.connect";
  good.AccessGroup = "S-1-5-21-1-2-3-1000.com.brimwater.connect";
  good.DataProtection = good.DeviceOnly = good.Available = true;
  good.SDKAccessibility = "AfterFirstUnlockThisDeviceOnly";
  good.KivAccessibility = "WhenUnlockedThisDeviceOnly";
  good.CacheGeneration = 1;
  ASSERT_TRUE(CustodyQualifies(good));
  std::vector<std::pair<std::string, std::function<void(custodyInspection&)>>> spoils = {
      {"not available", [](auto& i) { i.Available = false; }},
      {"locked", [](auto& i) { i.Locked = true; }},
      {"namespace", [](auto& i) { i.ProductNamespace = "com.brimwater.connect2"; }},
      {"no group", [](auto& i) { i.AccessGroup = "com.brimwater.connect"; }},
      {"group suffix", [](auto& i) { i.AccessGroup = "S-1-5-21-1-2-3-1000.com.brimwater.connecx"; }},
      {"no data protection", [](auto& i) { i.DataProtection = false; }},
      {"not device only", [](auto& i) { i.DeviceOnly = false; }},
      {"synchronizable", [](auto& i) { i.Synchronizable = true; }},
      {"file fallback", [](auto& i) { i.FileFallback = true; }},
      {"exportable", [](auto& i) { i.Exportable = true; }},
      {"shared with legacy", [](auto& i) { i.SharedWithLegacy = true; }},
      {"sdk accessibility", [](auto& i) { i.SDKAccessibility = "WhenUnlockedThisDeviceOnly"; }},
      {"kiv accessibility", [](auto& i) { i.KivAccessibility = "AfterFirstUnlockThisDeviceOnly"; }},
      {"second token journal", [](auto& i) { i.SecondTokenJournal = true; }},
      {"cache generation 0", [](auto& i) { i.CacheGeneration = 0; }},
  };
  for (auto& [what, spoil] : spoils) {
    custodyInspection i = good;
    spoil(i);
    EXPECT_FALSE(CustodyQualifies(i)) << what;
  }
}

TEST_F(CustodyKeyTest, VaultAutoDPAPIChecksSizesBeforeTheProtection) {
  VaultAutoDPAPI seal(ToBytes("auto-unlock\0scope"), Protection());
  Result<Bytes> blob = seal.Seal(Secret::Random(32));
  ASSERT_TRUE(blob) << blob.error().Text();
  Result<Secret> key = seal.Unseal(*blob);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_TRUE(Is(seal.Seal(Secret::Random(31)).error(), ErrCustodyUnavailable()));
  EXPECT_TRUE(Is(seal.Unseal(Bytes(8193)).error(), ErrCustodyUnavailable()));
  EXPECT_TRUE(Is(seal.Unseal(Bytes{}).error(), ErrCustodyUnavailable()));
  Result<Bytes> short_key = dpapiProtect(Protection(), Bytes(16), ToBytes("auto-unlock\0scope"));
  ASSERT_TRUE(short_key);
  EXPECT_TRUE(Is(seal.Unseal(*short_key).error(), ErrCustodyUnavailable()));
  // A key of the user's scope does not exist until the first seal: 8,193 bytes never reached it.
}

// Two processes replacing the same state: the second waits for the first's lock, then finds the
// state changed and gets the conflict; exactly one wins.
TEST_F(CustodyKeyTest, StoreStateHoldsTheWritersLockAcrossProcesses) {
  auto custody = Custody();
  ASSERT_TRUE(custody->initialize(Context::Background()));
  Result<custodyRootState> s0 = custody->loadState(Context::Background());
  ASSERT_TRUE(s0);
  Child child = Spawn("store");
  ASSERT_TRUE(AwaitPause(child));
  FakeClock clock;
  Status mine = Ok();
  int child_exit = -1;
  const bool waited = RunBesideChild(
      child, clock, [&](const Context& ctx) { mine = custody->storeState(ctx, *s0, Successor(*s0, "parent")); },
      child_exit);
  EXPECT_TRUE(waited) << "the parent's store did not wait for the child's";
  EXPECT_EQ(child_exit, 0);
  ASSERT_FALSE(mine) << "both processes replaced the same state";
  EXPECT_TRUE(Is(mine.error(), ErrCustodyStateConflict())) << mine.error().Text();
  Result<custodyRootState> end = custody->loadState(Context::Background());
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Revision, s0->Revision + 1);
  EXPECT_EQ(end->LastAccount.sdkIdentifier, "child");
}

// Two processes making the custody at once: the second waits, then keeps the first's secret.
TEST_F(CustodyKeyTest, EnsureHoldsTheWritersLockAcrossProcesses) {
  auto custody = Custody();
  Child child = Spawn("ensure");
  ASSERT_TRUE(AwaitPause(child));
  FakeClock clock;
  Status mine = Fail(Error::New("not run"));
  int child_exit = -1;
  const bool waited =
      RunBesideChild(child, clock, [&](const Context& ctx) { mine = custody->initialize(ctx); }, child_exit);
  EXPECT_TRUE(waited) << "the parent's creation did not wait for the child's";
  EXPECT_EQ(child_exit, 0);
  ASSERT_TRUE(mine) << mine.error().Text();
  char hex[64];
  ASSERT_EQ(::read(child.ready, hex, sizeof hex), 64);
  Result<Digest> mac = custody->authenticate(Context::Background(), AsBytes("probe"));
  ASSERT_TRUE(mac);
  EXPECT_EQ(encoding::HexEncode(ByteView(mac->data(), mac->size())), std::string(hex, 64))
      << "the two processes hold different custody secrets";
}

}  // namespace
}  // namespace kiv::clients::identity
