#include "clients/vault/autounlock/autounlock.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "clients/vault/autounlock/userprotection.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/roots/open_fault_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault::autounlock {
namespace {

Header GoodHeader() {
  return Header{1, std::string(kPurpose), 1, std::string(64, 'a'), std::string(64, 'b'),
                std::string(kMechanismDPAPI), "root-1", "automatic"};
}

Secret Key(char fill) { return Secret(Bytes(32, static_cast<std::byte>(fill))); }

Bytes Envelope(const std::string& header_text, std::size_t tail = 60) {
  Bytes out = ToBytes(std::string("KIVAUTO\x01", 8));
  std::uint32_t h = static_cast<std::uint32_t>(header_text.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::byte>((h >> shift) & 0xFF));
  Bytes text = ToBytes(header_text);
  out.insert(out.end(), text.begin(), text.end());
  out.resize(out.size() + tail);
  return out;
}

TEST(AutoUnlockEnvelope, CanonicalHeaderAndScopeHashGolden) {
  Header h = GoodHeader();
  h.RootRef = "a\"b\\c<d>e&f";
  EXPECT_EQ(CanonicalHeader(h),
            "{\"version\":1,\"purpose\":\"com.brimwater.connect.vault-auto.v1\",\"vaultFormat\":1,"
            "\"vaultHeaderSHA256\":\"" + std::string(64, 'a') + "\",\"profileScopeSHA256\":\"" +
                std::string(64, 'b') +
                "\",\"mechanism\":\"windows-dpapi\",\"rootRef\":\"a\\\"b\\\\c\\u003cd\\u003ee\\u0026f\","
                "\"mode\":\"automatic\"}");
  EXPECT_TRUE(h.Valid());
  // Computed by an independent SHA-256 over the length-prefixed parts.
  EXPECT_EQ(ScopeHash({"ab", "c"}), "f2939f903016e5bb29b1e4a61cdbd376220ca03a24180b39995f2d50f2e0a647");
  EXPECT_EQ(ScopeHash({"a", "bc"}), "b534ce16ac9c8b36823f39a395ce8e0e3c7ad9605b82b5444f18cadacd217a5d");
  EXPECT_EQ(ScopeHash({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ScopeHash({std::string(kPurpose), "/v", "S-1-5-21-1", "m"}),
            "5d918eb060910e4c555d51ba4f4e8d3e36576fa3d0f07576f330fd05afe92153");
}

TEST(AutoUnlockEnvelope, HeaderRules) {
  struct Case {
    const char* name;
    std::function<void(Header&)> change;
  };
  const Case invalid[] = {
      {"ref with space", [](Header& h) { h.RootRef = "a b"; }},
      {"ref above 0x7e", [](Header& h) { h.RootRef = "a\x7f"; }},
      {"ref of 257", [](Header& h) { h.RootRef = std::string(257, 'r'); }},
      {"empty ref", [](Header& h) { h.RootRef.clear(); }},
      {"upper-case hash", [](Header& h) { h.VaultHeaderSHA256[3] = 'A'; }},
      {"63 digits", [](Header& h) { h.ProfileScopeSHA256.pop_back(); }},
      {"65 digits", [](Header& h) { h.ProfileScopeSHA256 += "a"; }},
      {"mechanism", [](Header& h) { h.Mechanism = "other"; }},
      {"mode", [](Header& h) { h.Mode = "manual"; }},
      {"version", [](Header& h) { h.Version = 2; }},
      {"format", [](Header& h) { h.VaultFormat = 2; }},
  };
  for (const Case& c : invalid) {
    Header h = GoodHeader();
    c.change(h);
    EXPECT_FALSE(h.Valid()) << c.name;
    Result<Bytes> sealed = Seal(h, Key(1), Key(2));
    ASSERT_FALSE(sealed) << c.name;
    EXPECT_TRUE(Is(sealed.error(), ErrEnvelopeInvalid()));
  }
  Header h = GoodHeader();
  h.RootRef = std::string(256, '~');
  EXPECT_TRUE(h.Valid());
}

TEST(AutoUnlockEnvelope, SealParseOpen) {
  Header h = GoodHeader();
  Result<Bytes> a = Seal(h, Key(1), Key(2));
  Result<Bytes> b = Seal(h, Key(1), Key(2));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // a fresh nonce
  std::size_t header_size = CanonicalHeader(h).size();
  EXPECT_EQ(a->size(), header_size + 72);
  Result<Opened> opened = Open(*a, Key(1));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header, h);
  EXPECT_TRUE(EqualKey(opened->vault_key.View(), Key(2).View()));
  EXPECT_FALSE(Open(*a, Key(3)));
  for (std::size_t bad : {31, 33}) {
    EXPECT_FALSE(Seal(h, Secret(Bytes(bad)), Key(2)));
    EXPECT_FALSE(Seal(h, Key(1), Secret(Bytes(bad))));
  }
  // Every bit of the header region is bound by the tag (or breaks the header).
  for (std::size_t i = 0; i < 12 + header_size; ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes flipped = *a;
      flipped[i] ^= static_cast<std::byte>(1 << bit);
      Result<Opened> r = Open(flipped, Key(1));
      ASSERT_FALSE(r) << i << "/" << bit;
      ASSERT_TRUE(Is(r.error(), ErrEnvelopeInvalid()));
    }
  }
}

TEST(AutoUnlockEnvelope, ParseRefusesEveryOtherForm) {
  std::string canonical = CanonicalHeader(GoodHeader());
  std::string spaced = canonical;
  spaced.insert(spaced.find(':') + 1, " ");
  std::string reordered = canonical;
  reordered.replace(0, std::string("{\"version\":1,").size(), "{");
  reordered.insert(reordered.size() - 1, ",\"version\":1");
  std::string extra = canonical;
  extra.insert(extra.size() - 1, ",\"x\":1");
  std::string escaped = canonical;
  escaped.replace(escaped.find("root-1"), 6, "root\\u002d1");
  struct Case {
    const char* name;
    Bytes envelope;
  };
  Bytes bad_length = Envelope(canonical);
  bad_length[11] = std::byte{0};
  bad_length[10] = std::byte{0};
  Bytes zero_length = Envelope(canonical);
  for (int i = 8; i < 12; ++i) zero_length[i] = std::byte{0};
  Bytes long_length = Envelope(canonical);
  long_length[10] = std::byte{0x10};
  long_length[11] = std::byte{0x01};
  Bytes wrong_magic = Envelope(canonical);
  wrong_magic[7] = std::byte{2};
  const Case cases[] = {
      {"space after colon", Envelope(spaced)},
      {"other order", Envelope(reordered)},
      {"extra member", Envelope(extra)},
      {"other escape", Envelope(escaped)},
      {"H + 71", Envelope(canonical, 59)},
      {"H + 73", Envelope(canonical, 61)},
      {"length 0", zero_length},
      {"length 4097", long_length},
      {"length mismatch", bad_length},
      {"version byte", wrong_magic},
      {"too short", Bytes(71)},
      {"too long", Bytes(65537)},
  };
  EXPECT_TRUE(Parse(Envelope(canonical)));
  for (const Case& c : cases) {
    Result<Parsed> r = Parse(c.envelope);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrEnvelopeInvalid())) << c.name;
  }
}

TEST(AutoUnlockEnvelope, QualificationLabelsAndKeys) {
  ProtectionInfo dpapi{std::string(kPurpose), std::string(kMechanismDPAPI), "r", false, true, true};
  ProtectionInfo tpm{std::string(kPurpose), std::string(kMechanismTPM), "r", true, true, true};
  EXPECT_TRUE(dpapi.Qualified());
  EXPECT_TRUE(tpm.Qualified());
  ProtectionInfo x = tpm;
  x.HardwareBacked = false;
  EXPECT_FALSE(x.Qualified());
  x = dpapi;
  x.HardwareBacked = true;
  EXPECT_FALSE(x.Qualified());
  x = dpapi;
  x.UserScoped = false;
  EXPECT_FALSE(x.Qualified());
  x = tpm;
  x.NonSynchronizing = false;
  EXPECT_FALSE(x.Qualified());
  x = dpapi;
  x.Mechanism.clear();
  EXPECT_FALSE(x.Qualified());
  EXPECT_EQ(x.Label(), "Use passphrase each time");
  EXPECT_EQ(tpm.Label(), "Windows TPM protection");
  EXPECT_EQ(dpapi.Label().size(), 65u);
  EXPECT_FALSE(EqualKey(Bytes(31), Bytes(31)));
  EXPECT_TRUE(EqualKey(Bytes(32), Bytes(32)));
  Bytes other(32);
  other[31] = std::byte{1};
  EXPECT_FALSE(EqualKey(Bytes(32), other));
}

TEST(UserDataProtection, WrapsUnwrapsAndRemovesItsRoot) {
  Result<platform::TempRoot> root = platform::TempRoot::Make(true);
  ASSERT_TRUE(root) << root.error().Text();
  std::string custody = root->path() + "/custody/root.v1";
  UserDataProtection protection(platform::DataProtection(root->roots()), custody, std::string(64, 'b'));
  Context ctx = Context::Background();
  Result<ProtectionInfo> none = protection.Inspect(ctx);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNotEnrolled()));
  Header h = GoodHeader();
  h.Mechanism.clear();
  h.RootRef.clear();
  Result<Wrapped> tpm = protection.CreateWrap(ctx, h, Key(2), std::string(kMechanismTPM));
  ASSERT_FALSE(tpm);
  EXPECT_TRUE(Is(tpm.error(), ErrTPMUnavailable()));
  Result<Wrapped> wrapped = protection.CreateWrap(ctx, h, Key(2), std::string(kMechanismDPAPI));
  ASSERT_TRUE(wrapped) << wrapped.error().Text();
  EXPECT_TRUE(wrapped->info.Qualified());
  Result<Parsed> parsed = Parse(wrapped->envelope);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.RootRef, wrapped->info.RootRef);
  Result<Unwrapped> back = protection.UnwrapExisting(ctx, wrapped->envelope);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(EqualKey(back->vault_key.View(), Key(2).View()));
  EXPECT_EQ(back->info, wrapped->info);
  EXPECT_EQ(protection.Inspect(ctx)->RootRef, wrapped->info.RootRef);
  // Another scope's protection over the same root file does not open it.
  UserDataProtection other(platform::DataProtection(root->roots()), custody, std::string(64, 'c'));
  EXPECT_FALSE(other.UnwrapExisting(ctx, wrapped->envelope));
  EXPECT_FALSE(protection.Remove(ctx, "dpapi-other"));
  ASSERT_TRUE(protection.Remove(ctx, wrapped->info.RootRef));
  EXPECT_TRUE(Is(protection.Inspect(ctx).error(), ErrNotEnrolled()));
  EXPECT_FALSE(protection.UnwrapExisting(ctx, wrapped->envelope));
}

// The protection of a vault folder: private (made so when new), scoped and rooted at its final
// path; a relative path, a folder open to others, a link or a file in its place gives no protection.
TEST(UserDataProtection, NewVaultAutoProtectionTakesAPrivateFolderByItsFinalPath) {
  Result<platform::TempRoot> root = platform::TempRoot::Make(true);
  ASSERT_TRUE(root) << root.error().Text();
  const std::string data = root->path() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root->path() + "/open").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(data.c_str(), (root->path() + "/link").c_str()), 0);
  std::ofstream(root->path() + "/file") << "not a folder";
  struct Row {
    std::string folder;
    bool made;
  };
  for (const Row& row : std::vector<Row>{{data, true},
                                         {root->path() + "/data/../data/", true},
                                         {root->path() + "/link", false},
                                         {root->path() + "/fresh", true},
                                         {"relative/data", false},
                                         {root->path() + "/open", false},
                                         {"", false},
                                         {root->path() + "/file", false}}) {
    SCOPED_TRACE(row.folder);
    Result<std::shared_ptr<UserDataProtection>> made =
        NewVaultAutoProtection(row.folder, platform::DataProtection(root->roots()));
    if (!row.made) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().Text(), "VAULT_AUTO_PROTECTION_FAILED");
      continue;
    }
    ASSERT_TRUE(made) << made.error().Text();
    const std::string final_path = std::filesystem::canonical(row.folder).string();
    EXPECT_EQ((*made)->RootPath(), final_path + "/vault-custody/root.v1");
    struct stat st {};
    ASSERT_EQ(::stat(final_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Its scope is the final path's (a wrap for another scope is refused), and a wrap made through
    // another spelling of the folder opens through the folder's own.
    Result<std::shared_ptr<UserDataProtection>> again =
        NewVaultAutoProtection(final_path, platform::DataProtection(root->roots()));
    ASSERT_TRUE(again);
    Result<std::string> scope = UserDataProtection::ScopeFor(final_path);
    ASSERT_TRUE(scope) << scope.error().Text();
    Header h = GoodHeader();
    h.Mechanism.clear();
    h.RootRef.clear();
    EXPECT_FALSE((*made)->CreateWrap(Context::Background(), h, Key(3), std::string(kMechanismDPAPI)));
    h.ProfileScopeSHA256 = *scope;
    Context ctx = Context::Background();
    Result<Wrapped> wrapped = (*made)->CreateWrap(ctx, h, Key(3), std::string(kMechanismDPAPI));
    ASSERT_TRUE(wrapped) << wrapped.error().Text();
    Result<Unwrapped> back = (*again)->UnwrapExisting(ctx, wrapped->envelope);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE(EqualKey(back->vault_key.View(), Key(3).View()));
    ASSERT_TRUE((*made)->Remove(ctx, wrapped->info.RootRef));
  }
}

// The scope names the user by the machine id that it read itself, also when the process's file
// identity was set up while the id could not be read, so it is the scope of the next start.
TEST(UserDataProtection, TheScopeUsesTheMachineIdItRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A user other than root, whose SID holds the machine's sub-authorities.
  constexpr uid_t kUnused = 3'999'921;
  const std::string folder = "/tmp/kiv.scope/data";
  auto scope_as_user = [&]() -> std::string {
    if (seteuid(kUnused) != 0) return "seteuid";
    Result<std::string> scope = UserDataProtection::ScopeFor(folder);
    if (seteuid(0) != 0) _exit(30);
    return scope ? *scope : "failed";
  };
  // The child, a fresh process, writes its scope to the descriptor named in the environment.
  constexpr const char* kOut = "KIV_SCOPE_TEST_FD";
  int pipe_fds[2] = {-1, -1};
  if (getenv(kOut) == nullptr) {
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(setenv(kOut, std::to_string(pipe_fds[1]).c_str(), 1), 0);
  }
  auto child = [&] {
    static platform::testing::OpenFault fault{"/etc/machine-id", EIO, 1};
    if (!platform::testing::InjectOpenFault(&fault)) _exit(20);
    (void)platform::DefaultFileIdentity();  // its read of the id fails
    if (fault.failed.load() != 1) _exit(21);
    std::string scope = scope_as_user();
    int out = std::atoi(getenv(kOut));
    if (write(out, scope.data(), scope.size()) != static_cast<ssize_t>(scope.size())) _exit(22);
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  ASSERT_EQ(unsetenv(kOut), 0);
  close(pipe_fds[1]);
  char buf[128] = {};
  ssize_t n = read(pipe_fds[0], buf, sizeof buf);
  close(pipe_fds[0]);
  ASSERT_GT(n, 0);
  std::string expected = scope_as_user();
  ASSERT_EQ(expected.size(), 64u) << expected;
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), expected);
}

// A machine id that names no machine (systemd's "uninitialized" of a first boot, a truncated or
// upper-case id) is refused as an unreadable one is: a SID or a scope made from it would name a
// default machine, not the one of the next start. The child sees its own /etc/machine-id through
// a private mount.
TEST(UserDataProtection, AMachineIdThatNamesNoMachineIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* id : {"uninitialized\n", "3d1219c7c4c5404aaa1f6d2a48adfd\n", "3D1219C7C4C5404AAA1F6D2A48ADFDA4\n",
                         "\t\n"}) {
    SCOPED_TRACE(id);
    auto child = [id] {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(20);
      char path[] = "/tmp/kiv.machine-id.XXXXXX";
      int fd = mkstemp(path);
      if (fd < 0 || write(fd, id, strlen(id)) != static_cast<ssize_t>(strlen(id))) _exit(21);
      close(fd);
      if (mount(path, "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0) _exit(22);
      Result<std::string> sid = UserDataProtection::EffectiveUserSID();
      Result<std::string> scope = UserDataProtection::ScopeFor("/tmp/kiv.scope/data");
      (void)umount("/etc/machine-id");
      unlink(path);
      if (sid || scope) _exit(1);
      _exit(Is(sid.error(), ErrProtectionFailed()) && Is(scope.error(), ErrProtectionFailed()) ? 0 : 2);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
  // The machine's own id still gives both.
  EXPECT_TRUE(UserDataProtection::EffectiveUserSID());
  EXPECT_TRUE(UserDataProtection::ScopeFor("/tmp/kiv.scope/data"));
}

// A vault folder's root file beside the user data protection of scope "b".
class UserRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    ASSERT_TRUE(privatefile::PreparePrivateDirectory(root_->path() + "/data"));
    root_path_ = root_->path() + "/data/vault-custody/root.v1";
    protection_.emplace(platform::DataProtection(root_->roots()), root_path_, std::string(64, 'b'));
    header_ = GoodHeader();
    header_.Mechanism.clear();
    header_.RootRef.clear();
  }
  bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
  }
  Bytes RootFile() {
    Result<Secret> raw = privatefile::ReadPrivateFile(root_path_, 4096);
    return raw ? Bytes(raw->View().begin(), raw->View().end()) : Bytes{};
  }
  // The data protection's key is gone: the root file stays but no longer unseals.
  void LoseTheKey() {
    platform::DataProtection data(root_->roots());
    ASSERT_EQ(unlink(data.KeyPath(platform::DataProtectionScope::kUser).value().c_str()), 0);
  }
  std::string CopyPath(const std::string& ref) {
    return root_path_ + ".recovery-" + encoding::HexEncode(crypto::Sha256(ToBytes(ref)));
  }

  std::optional<platform::TempRoot> root_;
  std::string root_path_;
  std::optional<UserDataProtection> protection_;
  Header header_;
  Context ctx_ = Context::Background();
};

// Inspect and Remove read the root record only: a root whose key was lost is still reported, and
// removed, so nothing is left that blocks the next enrolment.
TEST_F(UserRecoveryTest, ARootThatNoLongerUnsealsIsReportedAndRemoved) {
  Result<Wrapped> wrapped = protection_->CreateWrap(ctx_, header_, Key(2), std::string(kMechanismDPAPI));
  ASSERT_TRUE(wrapped) << wrapped.error().Text();
  LoseTheKey();
  EXPECT_FALSE(protection_->UnwrapExisting(ctx_, wrapped->envelope));
  Result<ProtectionInfo> info = protection_->Inspect(ctx_);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(*info, wrapped->info);
  EXPECT_FALSE(protection_->Remove(ctx_, "dpapi-other"));
  EXPECT_TRUE(Exists(root_path_));
  ASSERT_TRUE(protection_->Remove(ctx_, wrapped->info.RootRef));
  EXPECT_FALSE(Exists(root_path_));
  EXPECT_TRUE(Is(protection_->Inspect(ctx_).error(), ErrNotEnrolled()));
  Result<Wrapped> again = protection_->CreateWrap(ctx_, header_, Key(2), std::string(kMechanismDPAPI));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_NE(again->info.RootRef, wrapped->info.RootRef);
}

// A recovery keeps a root that still unseals and writes nothing of its own.
TEST_F(UserRecoveryTest, ARecoveryKeepsARootThatStillUnseals) {
  Result<Wrapped> first = protection_->CreateWrap(ctx_, header_, Key(2), std::string(kMechanismDPAPI));
  ASSERT_TRUE(first);
  Bytes before = RootFile();
  Result<std::unique_ptr<RecoveryWrap>> wrap =
      protection_->PrepareRecovery(ctx_, header_, Key(3), std::string(kMechanismDPAPI));
  ASSERT_TRUE(wrap) << wrap.error().Text();
  Wrapped envelope = (*wrap)->Envelope();
  EXPECT_EQ(envelope.info, first->info);
  Result<Unwrapped> candidate = (*wrap)->UnwrapCandidate(ctx_, envelope.envelope);
  ASSERT_TRUE(candidate) << candidate.error().Text();
  EXPECT_TRUE(EqualKey(candidate->vault_key.View(), Key(3).View()));
  EXPECT_TRUE((*wrap)->Commit(ctx_));
  EXPECT_TRUE((*wrap)->Finalize(ctx_));
  EXPECT_TRUE((*wrap)->Close());
  EXPECT_TRUE((*wrap)->Close());
  EXPECT_FALSE((*wrap)->UnwrapCandidate(ctx_, envelope.envelope));
  EXPECT_EQ(RootFile(), before);
  EXPECT_FALSE(Exists(root_path_ + ".next"));
  EXPECT_FALSE(Exists(CopyPath(first->info.RootRef)));
}

// A root that no longer unseals is replaced: the new root is staged beside it, the old file is
// copied aside, and only Commit installs the new root. Closed before Commit, the staged root goes
// and the old one stays; a leftover staged root refuses the next recovery.
TEST_F(UserRecoveryTest, ARootThatNoLongerUnsealsIsReplacedOnlyOnCommit) {
  Result<Wrapped> first = protection_->CreateWrap(ctx_, header_, Key(2), std::string(kMechanismDPAPI));
  ASSERT_TRUE(first);
  ASSERT_TRUE(privatefile::WritePrivateFile(root_->path() + "/data/credentials.vault.autounlock", first->envelope));
  LoseTheKey();
  Bytes old_root = RootFile();
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "closed before the commit");
    Result<std::unique_ptr<RecoveryWrap>> wrap =
        protection_->PrepareRecovery(ctx_, header_, Key(3), std::string(kMechanismDPAPI));
    ASSERT_TRUE(wrap) << wrap.error().Text();
    Wrapped envelope = (*wrap)->Envelope();
    EXPECT_NE(envelope.info.RootRef, first->info.RootRef);
    EXPECT_TRUE(Exists(root_path_ + ".next"));
    Result<Secret> copy = privatefile::ReadPrivateFile(CopyPath(envelope.info.RootRef), 4096);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->Equals(old_root));
    Result<Unwrapped> candidate = (*wrap)->UnwrapCandidate(ctx_, envelope.envelope);
    ASSERT_TRUE(candidate) << candidate.error().Text();
    EXPECT_TRUE(EqualKey(candidate->vault_key.View(), Key(3).View()));
    EXPECT_EQ(RootFile(), old_root);
    if (!commit) {
      ASSERT_TRUE((*wrap)->Close());
      EXPECT_FALSE(Exists(root_path_ + ".next"));
      EXPECT_EQ(RootFile(), old_root);
      continue;
    }
    ASSERT_TRUE((*wrap)->Commit(ctx_));
    ASSERT_TRUE((*wrap)->Finalize(ctx_));
    ASSERT_TRUE((*wrap)->Close());
    EXPECT_FALSE(Exists(root_path_ + ".next"));
    EXPECT_EQ(protection_->Inspect(ctx_)->RootRef, envelope.info.RootRef);
    Result<Unwrapped> back = protection_->UnwrapExisting(ctx_, envelope.envelope);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE(EqualKey(back->vault_key.View(), Key(3).View()));
  }
  // A staged root left standing refuses a recovery that needs a new root.
  LoseTheKey();
  ASSERT_TRUE(privatefile::WritePrivateFile(root_path_ + ".next", AsBytes("left")));
  Result<std::unique_ptr<RecoveryWrap>> blocked =
      protection_->PrepareRecovery(ctx_, header_, Key(3), std::string(kMechanismDPAPI));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(Is(blocked.error(), ErrProtectionFailed()));
}

// Commit refuses when the root file changed after the recovery was prepared, and writes nothing.
TEST_F(UserRecoveryTest, CommitRefusesARootChangedSincePrepare) {
  ASSERT_TRUE(protection_->CreateWrap(ctx_, header_, Key(2), std::string(kMechanismDPAPI)));
  LoseTheKey();
  Result<std::unique_ptr<RecoveryWrap>> wrap =
      protection_->PrepareRecovery(ctx_, header_, Key(3), std::string(kMechanismDPAPI));
  ASSERT_TRUE(wrap) << wrap.error().Text();
  ASSERT_TRUE(privatefile::WritePrivateFile(root_path_, AsBytes("another process's root")));
  EXPECT_TRUE(Is((*wrap)->Commit(ctx_).error(), ErrProtectionFailed()));
  Result<Secret> now = privatefile::ReadPrivateFile(root_path_, 4096);
  ASSERT_TRUE(now);
  EXPECT_EQ(AsText(now->View()), "another process's root");
}

// Outside a recovery, an envelope whose root is gone is never given a new root; a recovery gives
// it one.
TEST_F(UserRecoveryTest, AnEnvelopeWithoutARootGetsANewRootOnlyByARecovery) {
  const std::string envelope_path = root_->path() + "/data/credentials.vault.autounlock";
  Result<Wrapped> first = protection_->CreateWrap(ctx_, header_, Key(2), std::string(kMechanismDPAPI));
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(privatefile::WritePrivateFile(envelope_path, first->envelope));
  ASSERT_TRUE(privatefile::RemovePrivateFile(root_path_));
  Result<Wrapped> again = protection_->CreateWrap(ctx_, header_, Key(2), std::string(kMechanismDPAPI));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrProtectionFailed()));
  EXPECT_FALSE(Exists(root_path_));

  Result<std::unique_ptr<RecoveryWrap>> wrap =
      protection_->PrepareRecovery(ctx_, header_, Key(3), std::string(kMechanismDPAPI));
  ASSERT_TRUE(wrap) << wrap.error().Text();
  Wrapped envelope = (*wrap)->Envelope();
  EXPECT_NE(envelope.info.RootRef, first->info.RootRef);
  ASSERT_TRUE((*wrap)->Commit(ctx_));
  ASSERT_TRUE((*wrap)->Finalize(ctx_));
  ASSERT_TRUE((*wrap)->Close());
  Result<Unwrapped> back = protection_->UnwrapExisting(ctx_, envelope.envelope);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(EqualKey(back->vault_key.View(), Key(3).View()));
}

}  // namespace
}  // namespace kiv::clients::vault::autounlock
