#include "clients/vault/autounlock/tpmkey.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/diag/stderr_capture_testing.h"
#include "clients/vault/autounlock/autounlock.h"
#include "platform/keystorage/swtpm_testing.h"

namespace kiv::clients::vault::autounlock {
namespace {

namespace ks = platform;
using ks::KeyStorageCall;

constexpr std::string_view kUser = "S-1-5-21-11-22-33-1001";
constexpr std::string_view kName = "kiv-connect-vault-auto-v1-00112233445566778899aabbccddeeff";

Bytes Dword(std::uint32_t v) {
  return Bytes{std::byte(v & 0xFF), std::byte((v >> 8) & 0xFF), std::byte((v >> 16) & 0xFF), std::byte(v >> 24)};
}

Bytes Utf16(std::string_view text, bool terminated = true) {
  Bytes out;
  for (char c : text) {
    out.push_back(std::byte(static_cast<unsigned char>(c)));
    out.push_back(std::byte{0});
  }
  if (terminated) out.insert(out.end(), {std::byte{0}, std::byte{0}});
  return out;
}

// A software provider that reads as hardware, so a key it makes qualifies.
std::unique_ptr<ks::SoftwareKeyStorage> HardwareLike() {
  auto storage = std::make_unique<ks::SoftwareKeyStorage>(std::string(kUser));
  storage->SetImplType(ks::kImplHardware);
  return storage;
}

const VaultTPMFailure& FailureOf(const Error& err) {
  const VaultTPMFailure* f = AsTPMFailure(err);
  EXPECT_NE(f, nullptr) << err.Text();
  static const VaultTPMFailure none;
  return f != nullptr ? *f : none;
}

TEST(VaultTPM, CreatesQualifiesAndReopensAKey) {
  auto storage = HardwareLike();
  VaultTPM tpm(*storage);
  Result<VaultTPMHandles> made = tpm.OpenVaultTPM(kName, kUser, true);
  ASSERT_TRUE(made) << made.error().Text();
  Bytes wrap = crypto::RandomBytes(32);
  Result<Secret> sealed = tpm.VaultRSA(made->key, wrap, true);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 256u);
  tpm.FreeCNG(made->key);
  tpm.FreeCNG(made->provider);

  Result<VaultTPMHandles> opened = tpm.OpenVaultTPM(kName, kUser, false);
  ASSERT_TRUE(opened) << opened.error().Text();
  Result<Secret> back = tpm.VaultRSA(opened->key, sealed->View(), false);
  ASSERT_TRUE(back);
  EXPECT_TRUE(EqualKey(back->View(), wrap));
  tpm.FreeCNG(opened->key);
  tpm.FreeCNG(opened->provider);
  // Another user's SID is not the owner: the key does not qualify for them.
  Result<VaultTPMHandles> other = tpm.OpenVaultTPM(kName, "S-1-5-21-11-22-33-1002", false);
  ASSERT_FALSE(other);
  EXPECT_EQ(FailureOf(other.error()).detail.check, "owner-sid");
  EXPECT_EQ(storage->OpenHandles(), 0u);
}

TEST(VaultTPM, AMissingKeyMatchesTheKeyMissingErrorOnlyForItsStatus) {
  auto storage = HardwareLike();
  VaultTPM tpm(*storage);
  Result<VaultTPMHandles> missing = tpm.OpenVaultTPM(kName, kUser, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "tpm-key-open-refused");
  EXPECT_EQ(FailureOf(missing.error()).stage, "NCryptOpenKey");
  EXPECT_EQ(FailureOf(missing.error()).code, 0x80090016u);
  EXPECT_TRUE(Is(missing.error(), ErrTPMKeyMissing()));
  EXPECT_TRUE(Is(missing.error(), ErrTPMUnavailable()));
  EXPECT_FALSE(Is(missing.error(), ErrProtectionFailed()));

  storage->FailCall(KeyStorageCall::kOpenKey, ks::kStatusPermission);
  Result<VaultTPMHandles> refused = tpm.OpenVaultTPM(kName, kUser, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "tpm-key-open-refused");
  EXPECT_FALSE(Is(refused.error(), ErrTPMKeyMissing()));
  EXPECT_TRUE(Is(refused.error(), ErrTPMUnavailable()));
  EXPECT_EQ(storage->OpenHandles(), 0u);
}

// Each provider call refusing during a creation: the failure names the step, and a key that was
// already persisted is deleted again (or, when that fails too, says so and stays).
TEST(VaultTPM, CreationFailuresNameTheirStepAndCleanUp) {
  struct Row {
    KeyStorageCall call;
    int skip;
    std::string reason, stage, cleanup;
    bool key_left;
    bool delete_fails = false;
  };
  const std::vector<Row> rows = {
      {KeyStorageCall::kOpenStorageProvider, 0, "tpm-provider-open-refused", "NCryptOpenStorageProvider", "", false},
      {KeyStorageCall::kCreatePersistedKey, 0, "tpm-key-create-refused", "NCryptCreatePersistedKey", "", false},
      {KeyStorageCall::kSetProperty, 0, "tpm-key-properties-refused", "NCryptSetProperty", "", false},
      {KeyStorageCall::kSetProperty, 3, "tpm-key-properties-refused", "NCryptSetProperty", "", false},
      {KeyStorageCall::kFinalizeKey, 0, "tpm-key-finalize-refused", "NCryptFinalizeKey", "", false},
      {KeyStorageCall::kSetProperty, 4, "tpm-key-acl-refused", "NCryptSetProperty", "deleted", false},
      {KeyStorageCall::kSetProperty, 5, "tpm-key-acl-refused", "NCryptSetProperty", "deleted", false},
      {KeyStorageCall::kSetProperty, 4, "tpm-key-acl-refused", "NCryptSetProperty", "delete-failed-0x80090010", true,
       true},
      {KeyStorageCall::kGetProperty, 0, "tpm-property-read-refused", "NCryptGetProperty", "deleted", false},
      {KeyStorageCall::kGetProperty, 1, "tpm-property-read-refused", "NCryptGetProperty", "deleted", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason + " skip " + std::to_string(row.skip));
    auto storage = HardwareLike();
    VaultTPM tpm(*storage);
    storage->FailCall(row.call, 0x80090030, row.skip);
    if (row.delete_fails) storage->FailCall(KeyStorageCall::kDeleteKey, ks::kStatusPermission);
    Result<VaultTPMHandles> made = tpm.OpenVaultTPM(kName, kUser, true);
    ASSERT_FALSE(made);
    const VaultTPMFailure& f = FailureOf(made.error());
    EXPECT_EQ(made.error().Text(), row.reason);
    EXPECT_EQ(f.stage, row.stage);
    EXPECT_EQ(f.code, 0x80090030u);
    EXPECT_EQ(f.cleanup, row.cleanup);
    EXPECT_TRUE(Is(made.error(), ErrTPMUnavailable()));
    EXPECT_EQ(storage->Holds(kName), row.key_left);
    EXPECT_EQ(storage->OpenHandles(), 0u);
  }
}

// The property checks of a qualification, one refusing property at a time (the provider answers
// the given bytes for it).
TEST(VaultTPM, PropertyQualificationTable) {
  struct Row {
    std::string_view property;
    bool provider;
    Bytes value;
    std::string check, observed, expected;
  };
  std::vector<Row> rows = {
      {ks::kPropertyImplType, true, Dword(0x2), "impl-hardware", "0x00000002", "hardware-bit-set"},
      {ks::kPropertyImplType, true, Dword(0x3), "impl-software", "0x00000003", "software-bit-clear"},
      {ks::kPropertyImplType, true, Bytes(3), "impl-size", "3", "4"},
      {ks::kPropertyImplType, true, Bytes{}, "property-size", "0", "1..8192"},
      {ks::kPropertyImplType, true, Bytes(8193), "property-size", "8193", "1..8192"},
      {ks::kPropertyLength, false, Dword(1024), "length-value", "1024", "2048"},
      {ks::kPropertyExportPolicy, false, Dword(2), "export-policy-value", "0x00000002", "0x00000000"},
      {ks::kPropertyKeyUsage, false, Bytes(2), "key-usage-size", "2", "4"},
      {ks::kPropertyKeyType, false, Dword(ks::kMachineKeyType), "key-type-value", "0x00000020", "0x00000000"},
      {ks::kPropertyAlgorithm, false, Utf16("RSB"), "algorithm-value", "\"RSB\"", "RSA"},
      {ks::kPropertyAlgorithm, false, Utf16("RSA", false), "algorithm-encoding", "unterminated:6", "terminated-utf16"},
      {ks::kPropertyAlgorithm, false, Bytes(5), "algorithm-encoding", "byte-count:5", "terminated-utf16"},
      {ks::kPropertyName, false, Utf16("kiv-connect-vault-auto-v1-other"), "key-name-value", "nonmatching",
       "matching"},
      {ks::kPropertyName, false, Bytes{std::byte{'a'}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{'b'},
                                       std::byte{0}, std::byte{0}, std::byte{0}},
       "key-name-encoding", "embedded-null:8", "terminated-utf16"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.check + " " + std::string(row.property));
    auto storage = HardwareLike();
    VaultTPM tpm(*storage);
    ASSERT_TRUE(tpm.OpenVaultTPM(kName, kUser, true).map([&](VaultTPMHandles h) {
      tpm.FreeCNG(h.key);
      tpm.FreeCNG(h.provider);
    }));
    storage->AnswerProperty(row.property, row.value, row.provider);
    int reads_before = storage->Calls(KeyStorageCall::kGetProperty);
    testing::StderrCapture log;
    Result<VaultTPMHandles> opened = tpm.OpenVaultTPM(kName, kUser, false);
    std::string logged = log.Take();
    ASSERT_FALSE(opened);
    const VaultTPMFailure& f = FailureOf(opened.error());
    EXPECT_EQ(opened.error().Text(), "tpm-key-qualification-refused");
    EXPECT_EQ(f.stage, "qualification");
    EXPECT_EQ(f.detail.check, row.check);
    EXPECT_EQ(f.detail.observed, row.observed);
    EXPECT_EQ(f.detail.expected, row.expected);
    EXPECT_EQ(f.detail.property, row.property);
    EXPECT_EQ(f.cleanup, "");  // an existing key is never deleted by a refused open
    EXPECT_TRUE(storage->Holds(kName));
    EXPECT_NE(logged.find("KIV_VAULT_TPM_QUALIFICATION reason=" + row.check + " "), std::string::npos) << logged;
    if (row.check == "property-size") {
      EXPECT_EQ(storage->Calls(KeyStorageCall::kGetProperty) - reads_before, 1);  // no second read
      EXPECT_NE(logged.find(" phase=size"), std::string::npos) << logged;
    }
    EXPECT_EQ(storage->OpenHandles(), 0u);
  }
}

// A test descriptor: owner and access entries, each spelled out.
struct Ace {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::string sid;
};
Bytes Sid(std::string_view text) { return *ks::SidBytes(text); }
Bytes Acl(const std::vector<Ace>& aces) {
  Bytes body;
  for (const Ace& a : aces) {
    Bytes sid = Sid(a.sid);
    Bytes e = {std::byte(a.type), std::byte(a.flags), std::byte((8 + sid.size()) & 0xFF), std::byte(0)};
    Bytes m = Dword(a.mask);
    e.insert(e.end(), m.begin(), m.end());
    e.insert(e.end(), sid.begin(), sid.end());
    body.insert(body.end(), e.begin(), e.end());
  }
  Bytes acl = {std::byte{2}, std::byte{0}, std::byte((8 + body.size()) & 0xFF), std::byte((8 + body.size()) >> 8),
               std::byte(aces.size()), std::byte{0}, std::byte{0}, std::byte{0}};
  acl.insert(acl.end(), body.begin(), body.end());
  return acl;
}
Bytes Descriptor(std::string_view owner, std::optional<Bytes> dacl, std::uint16_t control = 0x9004) {
  Bytes sd(20);
  sd[0] = std::byte{1};
  sd[2] = std::byte(control & 0xFF);
  sd[3] = std::byte(control >> 8);
  auto put = [&](std::size_t field, std::size_t value) {
    for (int i = 0; i < 4; ++i) sd[field + i] = std::byte((value >> (8 * i)) & 0xFF);
  };
  if (!owner.empty()) {
    put(4, sd.size());
    Bytes s = Sid(owner);
    sd.insert(sd.end(), s.begin(), s.end());
  }
  if (dacl) {
    put(16, sd.size());
    sd.insert(sd.end(), dacl->begin(), dacl->end());
  }
  return sd;
}

const Ace kUserAll{0, 0, 0x10000000, std::string(kUser)};

TEST(VaultTPMSecurityDescriptor, QualificationTable) {
  struct Row {
    std::string name;
    Bytes sd;
    std::string check, observed, expected;  // check empty: qualifies
    std::optional<int> index = std::nullopt;
  };
  Bytes truncated_ace = Acl({kUserAll});
  truncated_ace[10] = std::byte{22};  // entry size 22: not a multiple of 4
  std::vector<Row> rows = {
      {"user generic all", Descriptor(kUser, Acl({kUserAll})), "", "", ""},
      {"user, system, admins, certificates",
       Descriptor(kUser, Acl({Ace{0, 0, 0x001F019B, std::string(kUser)}, Ace{0, 0x10, 0x001F01FF, "S-1-5-18"},
                              Ace{0, 0, 0x00120089, "S-1-5-32-544"}, Ace{0, 0x10, 0x00120089, "S-1-15-3-9"}})),
       "", "", ""},
      {"inherited user full access", Descriptor(kUser, Acl({Ace{0, 0x10, 0x001F01FF, std::string(kUser)}})), "", "", ""},
      {"everyone with no access", Descriptor(kUser, Acl({kUserAll, Ace{0, 0, 0, "S-1-1-0"}})), "", "", ""},
      {"19 bytes", Bytes(19), "sd-size", "19", "20..8192"},
      {"8193 bytes", Bytes(8193), "sd-size", "8193", "20..8192"},
      {"not self-relative", Descriptor(kUser, Acl({kUserAll}), 0x0004), "sd-layout", "revision-or-relative",
       "revision-1:self-relative"},
      {"no owner", Descriptor("", Acl({kUserAll})), "owner-missing", "true", "false"},
      {"admins own it", Descriptor("S-1-5-32-544", Acl({kUserAll})), "owner-sid", "S-1-5-32-544", std::string(kUser)},
      {"no DACL", Descriptor(kUser, std::nullopt, 0x8000), "dacl-absent", "true", "false"},
      {"null DACL", Descriptor(kUser, std::nullopt, 0x8004), "dacl-null", "true", "false"},
      {"empty DACL", Descriptor(kUser, Acl({})), "ace-count", "0", "nonempty"},
      {"unaligned entry", Descriptor(kUser, truncated_ace), "ace-size", "22", "bounded-aligned", 0},
      {"everyone with access", Descriptor(kUser, Acl({kUserAll, Ace{0, 0, 0x1, "S-1-1-0"}})), "ace-sid", "S-1-1-0",
       std::string(kUser), 1},
      {"deny entry", Descriptor(kUser, Acl({Ace{1, 0, 0x1, "S-1-1-0"}, kUserAll})), "ace-type", "0x01", "0x00", 0},
      {"user read only", Descriptor(kUser, Acl({Ace{0, 0, 0x00120089, std::string(kUser)}})),
       "ace-owner-full-control", "false", "true"},
      {"certificates not inherited", Descriptor(kUser, Acl({kUserAll, Ace{0, 0, 0x00120089, "S-1-15-3-9"}})),
       "ace-flags", "0x00", "0x10", 1},
      {"certificates full access", Descriptor(kUser, Acl({kUserAll, Ace{0, 0x10, 0x001F01FF, "S-1-15-3-9"}})),
       "ace-mask", "0x001F01FF", "0x00120089", 1},
      {"object-inherit flag", Descriptor(kUser, Acl({Ace{0, 0x1, 0x10000000, std::string(kUser)}})), "ace-flags",
       "0x01", "0x00,0x10", 0},
      {"system with a right beyond the file rights",
       Descriptor(kUser, Acl({kUserAll, Ace{0, 0, 0x001F01FF, "S-1-5-32-544"}, Ace{0, 0, 0x00200000, "S-1-5-18"}})),
       "ace-mask", "0x00200000", "0x10000000-or-subset-of-0x001F01FF", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Status s = QualifyVaultTPMSecurityDescriptor(row.sd, kUser);
    if (row.check.empty()) {
      EXPECT_TRUE(s) << s.error().Text() << " " << FailureOf(s.error()).detail.check;
      continue;
    }
    ASSERT_FALSE(s);
    const VaultTPMFailure& f = FailureOf(s.error());
    EXPECT_EQ(f.reason, "tpm-key-qualification-refused");
    EXPECT_EQ(f.detail.check, row.check);
    EXPECT_EQ(f.detail.observed, row.observed);
    EXPECT_EQ(f.detail.expected, row.expected);
    EXPECT_EQ(f.detail.has_control, row.check != "sd-size");
    EXPECT_EQ(f.detail.has_ace_index, row.index.has_value());
    if (row.index) {
      EXPECT_EQ(f.detail.ace_index, *row.index);
    }
  }
}

TEST(VaultTPMSecurityDescriptor, AUserSidNotInCanonicalFormIsRefused) {
  Bytes sd = Descriptor(kUser, Acl({kUserAll}));
  Status s = QualifyVaultTPMSecurityDescriptor(sd, "S-1-5-21-011-22-33-1001");
  ASSERT_FALSE(s);
  EXPECT_EQ(FailureOf(s.error()).detail.check, "owner-sid-invalid");
  EXPECT_EQ(FailureOf(s.error()).detail.observed, "expected-canonical");
  Status bad = QualifyVaultTPMSecurityDescriptor(sd, "not-a-sid");
  ASSERT_FALSE(bad);
  EXPECT_EQ(FailureOf(bad.error()).detail.observed, "expected");
}

TEST(VaultTPMDiagnostics, AceMaskLineAndBlockNameAliasesNeverSids) {
  Bytes sd =
      Descriptor(kUser, Acl({kUserAll, Ace{0, 0, 0x001F01FF, "S-1-5-32-544"}, Ace{0, 0, 0x00200000, "S-1-5-18"}}));
  Status s = QualifyVaultTPMSecurityDescriptor(sd, kUser);
  ASSERT_FALSE(s);
  std::string log = VaultTPMQualificationLog(s.error());
  EXPECT_EQ(log,
            "KIV_VAULT_TPM_QUALIFICATION reason=ace-mask observed=0x00200000 "
            "expected=0x10000000-or-subset-of-0x001F01FF stage=qualification status=not-recorded "
            "property=security-descriptor control=0x9004 ace-index=2 sid=SYSTEM mask=0x00200000\n"
            "KIV_VAULT_TPM_ACES layout=bounded count=3 shown=3 truncated=false\n"
            "KIV_VAULT_TPM_ACE index=0 sid=current-user mask=0x10000000 type=0x00 flags=0x00 inherited=false\n"
            "KIV_VAULT_TPM_ACE index=1 sid=BUILTIN_ADMINS mask=0x001F01FF type=0x00 flags=0x00 inherited=false\n"
            "KIV_VAULT_TPM_ACE index=2 sid=SYSTEM mask=0x00200000 type=0x00 flags=0x00 inherited=false\n");
  EXPECT_EQ(log.find(kUser), std::string::npos);

  Status owner = QualifyVaultTPMSecurityDescriptor(Descriptor("S-1-5-32-544", Acl({kUserAll})), kUser);
  ASSERT_FALSE(owner);
  std::string owner_log = VaultTPMQualificationLog(owner.error());
  EXPECT_NE(owner_log.find("reason=owner-sid observed=BUILTIN_ADMINS expected=current-user "), std::string::npos)
      << owner_log;
  EXPECT_EQ(owner_log.find("S-1-"), std::string::npos) << owner_log;

  Status size = QualifyVaultTPMSecurityDescriptor(Bytes(19), kUser);
  ASSERT_FALSE(size);
  EXPECT_EQ(VaultTPMQualificationLog(size.error()).find("control="), std::string::npos);
}

TEST(VaultTPMDiagnostics, TenEntriesShowEight) {
  std::vector<Ace> aces(10, kUserAll);
  aces[9] = Ace{0, 0, 0x1, "S-1-1-0"};
  Bytes sd = Descriptor(kUser, Acl(aces));
  std::string block = VaultTPMACEDiagnostic("ace-sid", sd, kUser);
  EXPECT_EQ(block.substr(0, block.find('\n')), "KIV_VAULT_TPM_ACES layout=bounded count=10 shown=8 truncated=true");
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 9);
  EXPECT_EQ(VaultTPMACEDiagnostic("owner-sid", sd, kUser), "");
  EXPECT_EQ(VaultTPMACEDiagnostic("ace-sid", Bytes(24), kUser), "KIV_VAULT_TPM_ACES layout=invalid shown=0\n");
}

TEST(VaultTPMDiagnostics, LineBoundsAndSilentFailures) {
  EXPECT_EQ(VaultTPMQualificationLog(TPMFailure("tpm-key-open-refused", 0x80090016)), "");
  EXPECT_EQ(VaultTPMQualificationLog(ErrProtectionFailed()), "");
  EXPECT_EQ(VaultTPMQualificationLog(TPMQualificationFailure("not-a-check", "a", "b")), "");

  VaultTPMFailure f = *AsTPMFailure(TPMQualificationFailure("ace-mask", std::string(395, 'x'), "e"));
  f.detail.has_control = true;
  f.detail.control = 0x9004;
  f.detail.has_ace_index = true;
  f.detail.ace_index = 3;
  f.detail.ace_principal = "SYSTEM";
  f.detail.ace_mask = "0x00200000";
  std::string log = VaultTPMQualificationLog(f.ToError());
  ASSERT_FALSE(log.empty());
  std::string line = log.substr(0, log.find('\n'));
  EXPECT_EQ(line.size(), 511u);
  // Without the control part the line is 499 bytes: the control part would pass 511 and is left
  // out, the entry part is appended and cut.
  EXPECT_EQ(line.find("control="), std::string::npos);
  EXPECT_EQ(line.substr(499), " ace-index=3");

  VaultTPMFailure::CustodyTexts texts = AsTPMFailure(TPMFailure("tpm-verification-refused"))->CustodyTPMFailure();
  EXPECT_EQ(texts.reason, "tpm-verification-refused");
  EXPECT_EQ(texts.stage, "verification");
  EXPECT_EQ(texts.code, "");
  EXPECT_EQ(texts.cleanup, "none");
  EXPECT_EQ(AsTPMFailure(TPMFailure("tpm-decrypt-refused", 0x80090005))->CustodyTPMFailure().code, "80090005");
}

TEST(VaultTPM, RsaRefusesWrongSizesWithoutCallingTheProvider) {
  auto storage = HardwareLike();
  VaultTPM tpm(*storage);
  Result<VaultTPMHandles> h = tpm.OpenVaultTPM(kName, kUser, true);
  ASSERT_TRUE(h);
  for (auto [size, encrypt] : {std::pair{31, true}, std::pair{33, true}, std::pair{255, false}, std::pair{32, false}}) {
    Result<Secret> out = tpm.VaultRSA(h->key, Bytes(static_cast<std::size_t>(size)), encrypt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "tpm-verification-refused");
    EXPECT_EQ(FailureOf(out.error()).stage, "verification");
  }
  EXPECT_EQ(storage->Calls(KeyStorageCall::kEncrypt), 0);
  EXPECT_EQ(storage->Calls(KeyStorageCall::kDecrypt), 0);
  storage->FailCall(KeyStorageCall::kDecrypt, ks::kStatusBadData);
  Result<Secret> refused = tpm.VaultRSA(h->key, Bytes(256), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "tpm-decrypt-refused");
  EXPECT_EQ(FailureOf(refused.error()).code, ks::kStatusBadData);
  tpm.FreeCNG(h->key);
  tpm.FreeCNG(h->provider);
}

TEST(VaultTPMTexts, Utf16AndAlgorithmObservation) {
  struct Row {
    Bytes in;
    std::string text, status;
  };
  std::vector<Row> rows = {
      {Utf16("RSA"), "RSA", "valid"},
      {Bytes{std::byte{0}, std::byte{0}}, "", "valid"},
      {Bytes{std::byte{0x3D}, std::byte{0xD8}, std::byte{0x00}, std::byte{0xDE}, std::byte{0}, std::byte{0}},
       "\xF0\x9F\x98\x80", "valid"},
      {Bytes{std::byte{0x00}, std::byte{0xDE}, std::byte{0}, std::byte{0}}, "", "surrogate"},
      {Bytes{std::byte{0x3D}, std::byte{0xD8}, std::byte{0}, std::byte{0}}, "", "surrogate"},
      {Bytes{std::byte{0x41}}, "", "byte-count"},
      {Utf16("A", false), "", "unterminated"},
  };
  for (const Row& row : rows) {
    auto [text, status] = VaultTPMUTF16(row.in);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(text, row.text);
  }
  EXPECT_EQ(VaultTPMAlgorithmObservation("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(VaultTPMAlgorithmObservation("\xC3\xA9\xF0\x9F\x98\x80"), "\"\\u00e9\\U0001f600\"");
  EXPECT_EQ(VaultTPMAlgorithmObservation("0123456789abcdefXYZ"), "\"0123456789abcdef\"");
}

// The same qualified open on a TPM: the key is made by the TPM, reads as hardware and qualifies
// again when opened by name.
TEST(VaultTPM, QualifiedOpenOnSwtpm) {
  Result<std::unique_ptr<ks::testing::Swtpm>> server = ks::testing::Swtpm::Start();
  ASSERT_TRUE(server) << server.error().Text();
  ks::TpmKeyStorage storage({(*server)->Tcti(), (*server)->dir() + "/keys", std::string(kUser)});
  VaultTPM tpm(storage);
  Result<VaultTPMHandles> made = tpm.OpenVaultTPM(kName, kUser, true);
  ASSERT_TRUE(made) << made.error().Text() << " " << FailureOf(made.error()).detail.check;
  Bytes wrap = crypto::RandomBytes(32);
  Result<Secret> sealed = tpm.VaultRSA(made->key, wrap, true);
  ASSERT_TRUE(sealed);
  tpm.FreeCNG(made->key);
  tpm.FreeCNG(made->provider);
  Result<VaultTPMHandles> opened = tpm.OpenVaultTPM(kName, kUser, false);
  ASSERT_TRUE(opened) << opened.error().Text();
  Result<Secret> back = tpm.VaultRSA(opened->key, sealed->View(), false);
  ASSERT_TRUE(back);
  EXPECT_TRUE(EqualKey(back->View(), wrap));
  ASSERT_TRUE(tpm.DeleteOwnedCNG(opened->key));
  tpm.FreeCNG(opened->provider);
  Result<VaultTPMHandles> gone = tpm.OpenVaultTPM(kName, kUser, false);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrTPMKeyMissing()));
  EXPECT_EQ(storage.OpenHandles(), 0u);
}

}  // namespace
}  // namespace kiv::clients::vault::autounlock
