#include "clients/vault/devicekey/custody.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <string>

#include "base/encoding/encoding.h"
#include "clients/vault/autounlock/tpmkey.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::vault::devicekey {
namespace {

const std::string kScope(64, 'a');
const std::string kBase = "kiv-connect-ruzozar-device-v1-" + kScope;
const Bytes kBinding = ToBytes("binding");

using D = RuzOzarCustodyDiagnostic;

// The ten operations over memory: a record, a legacy root, a reversible "DPAPI" seal and a "TPM"
// whose keys are a map, each with its own failure switches.
struct Fake {
  bool admitted = true;
  bool lease_fails = false;
  std::optional<std::string> record;
  bool read_fails = false;
  int read_fail_from = -1;  // reads from this index on fail
  bool publish_fails = false;
  bool publish_writes_anyway = false;  // a publication that reports failure but landed
  std::optional<Bytes> legacy;
  bool legacy_read_fails = false;
  bool legacy_remove_fails = false;
  bool dpapi_seal_fails = false;
  bool dpapi_unseal_fails = false;
  std::optional<Error> tpm_seal_error;
  std::optional<Error> tpm_unseal_error;
  std::map<std::string, Bytes> keys;            // name -> root
  std::map<std::string, std::string> finished;  // name -> "kept" or "deleted"
  int reads = 0;

  static Bytes Flip(ByteView in) {
    Bytes out(in.begin(), in.end());
    for (std::byte& b : out) b ^= std::byte{0x5a};
    return out;
  }

  RuzOzarRootOps Ops() {
    RuzOzarRootOps ops;
    ops.admit = [this] { return admitted; };
    ops.lease = [this]() -> Result<std::function<void()>> {
      if (lease_fails) return Fail(Error::New("lease held"));
      return std::function<void()>([] {});
    };
    ops.read = [this]() -> Result<Secret> {
      if (read_fails || (read_fail_from >= 0 && reads >= read_fail_from)) {
        ++reads;
        return Fail(Error::New("read failed"));
      }
      ++reads;
      if (read_fails) return Fail(Error::New("read failed"));
      if (!record) return Fail(privatefile::ErrNotFound());
      return Secret(AsBytes(*record));
    };
    ops.publish = [this](ByteView bytes) -> Status {
      if (publish_fails) {
        if (publish_writes_anyway) record = std::string(AsText(bytes));
        return Fail(Error::New("publish failed"));
      }
      record = std::string(AsText(bytes));
      return Ok();
    };
    ops.legacyRead = [this]() -> Result<std::optional<Secret>> {
      if (legacy_read_fails) return Fail(Error::New("legacy read failed"));
      if (!legacy) return std::optional<Secret>();
      return std::optional<Secret>(Secret(*legacy));
    };
    ops.legacyRemove = [this]() -> Status {
      if (legacy_remove_fails) return Fail(Error::New("remove failed"));
      legacy.reset();
      return Ok();
    };
    ops.sealDPAPI = [this](const Secret& root) -> Result<Bytes> {
      if (dpapi_seal_fails) return Fail(Error::New("seal failed"));
      return Flip(root.View());
    };
    ops.unsealDPAPI = [this](ByteView sealed) -> Result<Secret> {
      if (dpapi_unseal_fails) return Fail(Error::New("unseal failed"));
      Bytes root = Flip(sealed);
      return Secret(root);
    };
    ops.sealTPM = [this](const std::string& name, const Secret& root) -> Result<RuzOzarSealedTPM> {
      if (tpm_seal_error) return Fail(*tpm_seal_error);
      keys[name] = Bytes(root.View().begin(), root.View().end());
      struct A final : RuzOzarTPMAttempt {
        Fake* fake;
        std::string name;
        bool done = false;
        std::string Finish(bool keep) override {
          if (done) return "none";
          done = true;
          fake->finished[name] = keep ? "kept" : "deleted";
          if (!keep) fake->keys.erase(name);
          return keep ? "none" : "deleted";
        }
      };
      auto a = std::make_unique<A>();
      a->fake = this;
      a->name = name;
      return RuzOzarSealedTPM{Bytes(256, std::byte{7}), std::move(a)};
    };
    ops.unsealTPM = [this](const std::string& name, ByteView) -> Result<Secret> {
      if (tpm_unseal_error) return Fail(*tpm_unseal_error);
      auto it = keys.find(name);
      if (it == keys.end()) return Fail(autounlock::TPMFailure("tpm-key-open-refused", 0x80090016));
      return Secret(it->second);
    };
    return ops;
  }
};

std::string Record(std::string_view mechanism, std::string_view ref, ByteView sealed, std::string_view scope = kScope) {
  return EncodeRuzOzarRecord(scope, mechanism, ref, sealed);
}

// A DPAPI record of the fake for a root of `fill` bytes.
std::string DpapiRecord(std::byte fill = std::byte{3}) {
  return Record(kMechanismDPAPI, kBase, Fake::Flip(Bytes(32, fill)));
}

struct Built {
  Result<std::unique_ptr<DiagnosedRuzOzarProtection>> protection;
  std::string log;
};

Built Build(Fake& fake) {
  ::testing::internal::CaptureStderr();
  Result<std::unique_ptr<DiagnosedRuzOzarProtection>> p = NewRuzOzarRootProtection(kScope, kBase, fake.Ops());
  return Built{std::move(p), ::testing::internal::GetCapturedStderr()};
}

D Diagnostic(const Error& err) { return RuzOzarCustodyFailure(err); }

void ExpectRoundTrip(DeviceKeyProtection& p) {
  const Context ctx = Context::Background();
  Secret seed = Secret::Random(32);
  Result<Bytes> wrapped = WrapDeviceSeed(ctx, &p, seed, kBinding);
  ASSERT_TRUE(wrapped) << wrapped.error().Text();
  Result<Secret> back = UnwrapDeviceSeed(ctx, &p, *wrapped, kBinding);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(*back == seed);
}

TEST(RuzOzarCustody, FreshRootIsSealedByANewTPMKey) {
  Fake fake;
  Built b = Build(fake);
  ASSERT_TRUE(b.protection) << b.protection.error().Text();
  ASSERT_TRUE(fake.record);
  ASSERT_EQ(fake.keys.size(), 1u);
  const std::string name = fake.keys.begin()->first;
  EXPECT_TRUE(ValidRuzOzarTPMRef(name, kBase));
  EXPECT_EQ(name.size(), kBase.size() + 33);
  EXPECT_EQ(*fake.record, Record(kMechanismTPM, name, Bytes(256, std::byte{7})));
  EXPECT_EQ(fake.finished[name], "kept");
  EXPECT_EQ((*b.protection)->AccessDeviceProtection(), (D{"ready", "windows-tpm", "none", "verified", ""}));
  EXPECT_EQ(b.log,
            "KIV_RURI_CUSTODY state=ready mechanism=windows-tpm reason=none stage=verified status=not-recorded "
            "cleanup=none\n");
  Inspection seen = (*b.protection)->Inspect(Context::Background());
  EXPECT_FALSE(seen.error);
  EXPECT_TRUE(seen.properties.Qualified());
  EXPECT_TRUE(seen.properties.HardwareBacked && seen.properties.DeviceOnly && seen.properties.NonBackup);
  ExpectRoundTrip(**b.protection);
}

// Each row: how the seal goes, what the record and the diagnostic then say.
TEST(RuzOzarCustody, CreationTable) {
  struct Row {
    std::string name;
    std::function<void(Fake&)> setup;
    bool ok;
    std::string mechanism;  // of the record, when ok
    D diagnostic;
    std::string cleanup;
  };
  const Error create_refused = autounlock::TPMFailure("tpm-key-create-refused", 0x80090030);
  autounlock::VaultTPMFailure deleted_failure;
  deleted_failure.reason = "tpm-verification-refused";
  deleted_failure.stage = "verification";
  deleted_failure.cleanup = "deleted";
  const Error verify_deleted = deleted_failure.ToError();
  std::vector<Row> rows = {
      {"tpm create refused, dpapi takes over", [&](Fake& f) { f.tpm_seal_error = create_refused; }, true,
       "windows-dpapi", D{"ready", "windows-dpapi", "tpm-key-create-refused", "NCryptCreatePersistedKey", "80090030"},
       "none"},
      {"tpm verification refused, key deleted", [&](Fake& f) { f.tpm_seal_error = verify_deleted; }, true,
       "windows-dpapi", D{"ready", "windows-dpapi", "tpm-verification-refused", "verification", ""}, "deleted"},
      {"a plain error from the seal", [](Fake& f) { f.tpm_seal_error = Error::New("odd"); }, true, "windows-dpapi",
       D{"ready", "windows-dpapi", "tpm-verification-refused", "verification", ""}, "none"},
      {"both mechanisms fail",
       [&](Fake& f) {
         f.tpm_seal_error = create_refused;
         f.dpapi_seal_fails = true;
       },
       false, "", D{"unavailable", "windows-dpapi", "both-mechanisms-failed", "NCryptCreatePersistedKey", "80090030"},
       "none"},
      {"dpapi check differs",
       [&](Fake& f) {
         f.tpm_seal_error = verify_deleted;
         f.dpapi_unseal_fails = true;
       },
       false, "", D{"unavailable", "windows-dpapi", "both-mechanisms-failed", "verification", ""}, "deleted"},
      {"legacy root migrates to dpapi", [](Fake& f) { f.legacy = Bytes(32, std::byte{9}); }, true, "windows-dpapi",
       D{"ready", "windows-dpapi", "tpm-retained-dpapi", "historical-unknown", ""}, "none"},
      {"legacy of 31 bytes", [](Fake& f) { f.legacy = Bytes(31, std::byte{9}); }, false, "",
       D{"unavailable", "none", "retained-root-invalid", "legacy-read", ""}, "none"},
      {"legacy read fails", [](Fake& f) { f.legacy_read_fails = true; }, false, "",
       D{"unavailable", "none", "retained-root-invalid", "legacy-read", ""}, "none"},
      {"legacy reseal does not verify",
       [](Fake& f) {
         f.legacy = Bytes(32, std::byte{9});
         f.dpapi_unseal_fails = true;
       },
       false, "", D{"unavailable", "windows-dpapi", "dpapi-unseal-refused", "dpapi-verification", ""}, "none"},
      {"legacy remove fails after a dpapi migration",
       [](Fake& f) {
         f.legacy = Bytes(32, std::byte{9});
         f.legacy_remove_fails = true;
       },
       true, "windows-dpapi", D{"ready", "windows-dpapi", "tpm-retained-dpapi", "historical-unknown", ""},
       "legacy-remove-failed"},
      {"legacy remove fails after a tpm seal", [](Fake& f) { f.legacy_remove_fails = true; }, false, "",
       D{"unavailable", "windows-tpm", "storage-unavailable", "legacy-remove", ""}, "legacy-remove-failed"},
      {"publication fails, nothing written: key deleted", [](Fake& f) { f.publish_fails = true; }, false, "",
       D{"unavailable", "windows-tpm", "storage-unavailable", "root-publication", ""}, "deleted"},
      {"publication fails, read back fails: key kept",
       [](Fake& f) {
         f.publish_fails = true;
         f.read_fail_from = 1;
       },
       false, "", D{"unavailable", "windows-tpm", "storage-unavailable", "root-publication", ""},
       "publication-uncertain"},
      {"publication reports failure but landed", [](Fake& f) { f.publish_fails = f.publish_writes_anyway = true; },
       true, "windows-tpm", D{"ready", "windows-tpm", "none", "verified", ""}, "none"},
      {"lease refused", [](Fake& f) { f.lease_fails = true; }, false, "",
       D{"unavailable", "none", "storage-unavailable", "lease", ""}, "none"},
      {"wrong user", [](Fake& f) { f.admitted = false; }, false, "",
       D{"unavailable", "none", "wrong-user", "admission", ""}, "none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fake fake;
    row.setup(fake);
    const bool had_legacy = fake.legacy.has_value();
    Built b = Build(fake);
    ASSERT_EQ(bool(b.protection), row.ok) << (b.protection ? "" : b.protection.error().Text());
    D got = b.protection ? (*b.protection)->AccessDeviceProtection() : Diagnostic(b.protection.error());
    EXPECT_EQ(got, row.diagnostic) << got.State << " " << got.Mechanism << " " << got.Reason << " " << got.Stage << " "
                                   << got.Status;
    EXPECT_NE(b.log.find("cleanup=" + row.cleanup + "\n"), std::string::npos) << b.log;
    if (row.ok) {
      ASSERT_TRUE(fake.record);
      EXPECT_NE(fake.record->find("\"mechanism\":\"" + row.mechanism + "\""), std::string::npos);
      if (row.mechanism == "windows-dpapi") {
        EXPECT_NE(fake.record->find("\"ref\":\"" + kBase + "\""), std::string::npos);
        EXPECT_TRUE(fake.keys.empty());
      }
      if (had_legacy && !fake.legacy_remove_fails) {
        EXPECT_FALSE(fake.legacy);
      }
      ExpectRoundTrip(**b.protection);
    } else {
      EXPECT_TRUE(Is(b.protection.error(), ErrUnavailable()));
      EXPECT_EQ(b.protection.error().Text(), "KIV Ruri device protection unavailable");
      if (had_legacy) {
        EXPECT_TRUE(fake.legacy) << "the legacy root stays where migration failed";
      }
    }
  }
}

TEST(RuzOzarCustody, MigratedLegacyRootIsTheRoot) {
  Fake fake;
  fake.legacy = Bytes(32, std::byte{9});
  Built b = Build(fake);
  ASSERT_TRUE(b.protection);
  EXPECT_EQ(*fake.record, Record(kMechanismDPAPI, kBase, Fake::Flip(Bytes(32, std::byte{9}))));
  EXPECT_TRUE(fake.keys.empty()) << "a carried-over root is not sealed in the TPM";
}

TEST(RuzOzarCustody, WrongUserTouchesNoFile) {
  Fake fake;
  fake.admitted = false;
  Built b = Build(fake);
  ASSERT_FALSE(b.protection);
  EXPECT_EQ(fake.reads, 0);
  EXPECT_FALSE(fake.record);
}

// The record with the last base64 digit's unused bits set: the same bytes when decoded leniently.
std::string NonCanonical(std::string record) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t at = record.size() - 4;  // before "=\"}"
  record[at] = alphabet[alphabet.find(record[at]) + 1];
  return record;
}

// Records as found on disk: each either opens or is refused at "root-read" (or at the step the
// row names).
TEST(RuzOzarCustody, RecordTable) {
  const Bytes sealed = Fake::Flip(Bytes(32, std::byte{3}));
  const std::string b64 = encoding::Base64Encode(sealed);
  const std::string good = DpapiRecord();
  std::string spaced = good;
  spaced.insert(spaced.find(':') + 1, " ");
  const std::string reordered = "{\"scope\":\"" + kScope +
                                "\",\"version\":1,\"mechanism\":\"windows-dpapi\",\"ref\":\"" + kBase +
                                "\",\"sealed\":\"" + b64 + "\"}";
  std::string v2 = good;
  v2.replace(v2.find(":1,"), 3, ":2,");
  std::string extra = good;
  extra.insert(extra.size() - 1, ",\"more\":1");
  std::string escaped = good;
  escaped.replace(escaped.find("windows-dpapi"), 1, "\\u0077");
  const std::string other_scope = Record(kMechanismDPAPI, kBase, sealed, std::string(64, 'b'));
  struct Row {
    std::string name;
    std::string record;
    bool ok;
    std::string stage = "root-read";
    std::string reason = "retained-root-invalid";
  };
  std::vector<Row> rows = {
      {"the compact form", good, true},
      {"a space after a colon", spaced, false},
      {"members in another order", reordered, false},
      {"trailing newline", good + "\n", false},
      {"version 2", v2, false},
      {"an unknown member", extra, false},
      {"an escaped character", escaped, false},
      {"another data root's scope", other_scope, false},
      {"an unknown mechanism", Record("windows-other", kBase, sealed), false},
      {"a dpapi ref with a suffix", Record(kMechanismDPAPI, kBase + "-" + std::string(32, 'a'), sealed), false},
      {"a tpm ref with upper-case hex", Record(kMechanismTPM, kBase + "-" + std::string(32, 'A'), sealed), false},
      {"a tpm ref of 31 digits", Record(kMechanismTPM, kBase + "-" + std::string(31, 'a'), sealed), false},
      {"a tpm ref of another base", Record(kMechanismTPM, "kiv-x-" + std::string(32, 'a'), sealed), false},
      {"no sealed bytes", Record(kMechanismDPAPI, kBase, Bytes()), false},
      {"8,193 sealed bytes", Record(kMechanismDPAPI, kBase, Bytes(8193, std::byte{1})), false},
      // Passes the record's rules; the fake unseals it to 8,192 bytes, which is no root.
      {"8,192 sealed bytes", Record(kMechanismDPAPI, kBase, Bytes(8192, std::byte{1})), false, "verification"},
      {"not json", "garbage", false},
      {"empty", "", false},
      {"non-canonical base64", NonCanonical(good), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fake fake;
    fake.record = row.record;
    Built b = Build(fake);
    ASSERT_EQ(bool(b.protection), row.ok);
    EXPECT_EQ(*fake.record, row.record) << "a record found is never rewritten";
    if (!row.ok) {
      EXPECT_EQ(Diagnostic(b.protection.error()), (D{"unavailable", "none", row.reason, row.stage, ""}));
    } else {
      EXPECT_EQ((*b.protection)->AccessDeviceProtection(),
                (D{"ready", "windows-dpapi", "tpm-retained-dpapi", "historical-unknown", ""}));
    }
  }
}

TEST(RuzOzarCustody, TPMRecordWithTheBareBaseIsAccepted) {
  Fake fake;
  fake.keys[kBase] = Bytes(32, std::byte{4});
  fake.record = Record(kMechanismTPM, kBase, Bytes(256, std::byte{7}));
  Built b = Build(fake);
  ASSERT_TRUE(b.protection) << b.protection.error().Text();
  EXPECT_EQ((*b.protection)->AccessDeviceProtection(), (D{"ready", "windows-tpm", "none", "verified", ""}));
}

TEST(RuzOzarCustody, GoneRecordIsNotMadeAgain) {
  Fake fake;
  Built b = Build(fake);
  ASSERT_TRUE(b.protection);
  fake.record.reset();
  const std::size_t keys = fake.keys.size();
  ::testing::internal::CaptureStderr();
  Inspection seen = (*b.protection)->Inspect(Context::Background());
  Result<Bytes> wrapped = WrapDeviceSeed(Context::Background(), b.protection->get(), Secret::Random(32), kBinding);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(seen.error);
  EXPECT_EQ(Diagnostic(*seen.error), (D{"unavailable", "windows-tpm", "retained-root-invalid", "root-read", ""}));
  EXPECT_FALSE(wrapped);
  EXPECT_FALSE(fake.record);
  EXPECT_EQ(fake.keys.size(), keys);
  // The failure was published once, however often it was met.
  EXPECT_EQ(log,
            "KIV_RURI_CUSTODY state=unavailable mechanism=windows-tpm reason=retained-root-invalid stage=root-read "
            "status=not-recorded cleanup=none\n");
}

TEST(RuzOzarCustody, TPMOpenFailureThenSuccess) {
  Fake fake;
  Built b = Build(fake);
  ASSERT_TRUE(b.protection);
  fake.tpm_unseal_error = autounlock::TPMFailure("tpm-decrypt-refused", 0x80280921);
  ::testing::internal::CaptureStderr();
  Inspection failed = (*b.protection)->Inspect(Context::Background());
  EXPECT_EQ((*b.protection)->AccessDeviceProtection(),
            (D{"unavailable", "windows-tpm", "retained-tpm-root-open", "retained-tpm-root-open", "80280921"}));
  fake.tpm_unseal_error.reset();
  Inspection ok = (*b.protection)->Inspect(Context::Background());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(Is(*failed.error, ErrUnavailable()));
  EXPECT_FALSE(failed.properties.Available);
  EXPECT_FALSE(ok.error);
  EXPECT_EQ((*b.protection)->AccessDeviceProtection(), (D{"ready", "windows-tpm", "none", "verified", ""}));
  EXPECT_EQ(log,
            "KIV_RURI_CUSTODY state=unavailable mechanism=windows-tpm reason=retained-tpm-root-open "
            "stage=retained-tpm-root-open status=0x80280921 cleanup=none\n"
            "KIV_RURI_CUSTODY state=ready mechanism=windows-tpm reason=none stage=verified status=not-recorded "
            "cleanup=none\n");
}

// A reader of the diagnostic never waits for a root call: while one call is held inside its read,
// the published state is read from another thread, and calls of other threads queue behind the
// first instead of running beside it.
TEST(RuzOzarCustody, DiagnosticReadersDoNotWaitForARootCall) {
  Fake fake;
  Built b = Build(fake);
  ASSERT_TRUE(b.protection);
  RuzOzarRootOps base = fake.Ops();
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, entered = false, release = false;
  int inside = 0, most_inside = 0;
  // A second protection over the same fake whose read waits until the test lets it go.
  RuzOzarRootOps ops = fake.Ops();
  ops.read = [&]() -> Result<Secret> {
    std::unique_lock<std::mutex> hold(mu);
    most_inside = std::max(most_inside, ++inside);
    if (armed && !entered) {
      entered = true;
      cv.notify_all();
      cv.wait(hold, [&] { return release; });
    }
    --inside;
    return base.read();
  };
  ::testing::internal::CaptureStderr();
  auto second = NewRuzOzarRootProtection(kScope, kBase, ops);
  ASSERT_TRUE(second);
  {
    std::lock_guard<std::mutex> hold(mu);
    armed = true;
  }
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] { EXPECT_FALSE((*second)->Inspect(Context::Background()).error); });
  }
  {
    std::unique_lock<std::mutex> hold(mu);
    cv.wait(hold, [&] { return entered; });
  }
  // The first caller is inside its read and holds the protection's lock.
  EXPECT_EQ((*second)->AccessDeviceProtection(), (D{"ready", "windows-tpm", "none", "verified", ""}));
  {
    std::lock_guard<std::mutex> hold(mu);
    release = true;
  }
  cv.notify_all();
  for (std::thread& t : callers) t.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(most_inside, 1);
}

TEST(RuzOzarCustodyDiagnostics, SetWritesEachChangeOnce) {
  RuzOzarDiagnostic diag;
  const D d{"ready", "windows-dpapi", "tpm-key-open-refused", "NCryptOpenKey", "80090016"};
  ::testing::internal::CaptureStderr();
  diag.Set("none", d);
  diag.Set("none", d);
  diag.Set("deleted", d);
  diag.Set("deleted", D{"ready", "windows-tpm", "none", "verified", ""});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "KIV_RURI_CUSTODY state=ready mechanism=windows-dpapi reason=tpm-key-open-refused stage=NCryptOpenKey "
            "status=0x80090016 cleanup=none\n"
            "KIV_RURI_CUSTODY state=ready mechanism=windows-dpapi reason=tpm-key-open-refused stage=NCryptOpenKey "
            "status=0x80090016 cleanup=deleted\n"
            "KIV_RURI_CUSTODY state=ready mechanism=windows-tpm reason=none stage=verified status=not-recorded "
            "cleanup=deleted\n");
  EXPECT_EQ(diag.AccessDeviceProtection(), (D{"ready", "windows-tpm", "none", "verified", ""}));
}

TEST(RuzOzarCustodyDiagnostics, FailureOfAnError) {
  const D d{"unavailable", "windows-tpm", "storage-unavailable", "lease", ""};
  const Error failure = RuzOzarCustodyFailureError(d);
  EXPECT_EQ(failure.Text(), "KIV Ruri device protection unavailable");
  EXPECT_TRUE(Is(failure, ErrUnavailable()));
  const Error wrapped = Error::Wrap("open custody: ", failure);
  ::testing::internal::CaptureStderr();
  D from_wrapped = RuzOzarCustodyFailure(wrapped);
  const std::string quiet = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(from_wrapped, d);
  EXPECT_EQ(quiet, "");
  ::testing::internal::CaptureStderr();
  D plain = RuzOzarCustodyFailure(Error::New("no folder"));
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(plain, (D{"unavailable", "none", "native-unavailable", "initialization", ""}));
  EXPECT_EQ(line,
            "KIV_RURI_CUSTODY state=unavailable mechanism=none reason=native-unavailable stage=initialization "
            "status=not-recorded cleanup=none\n");
}

TEST(RuzOzarCustodyDiagnostics, TPMTextsOfAnError) {
  autounlock::VaultTPMFailure f;
  f.reason = "tpm-key-found";
  f.stage = "key-probe";
  f.code = 0x80090016;
  f.cleanup = "delete-failed-0x80090010";
  RuzOzarTPMTexts t = RuzOzarTPMDiagnostic(Error::Wrap("seal: ", f.ToError()));
  EXPECT_EQ(t.reason, "tpm-key-found");
  EXPECT_EQ(t.stage, "key-probe");
  EXPECT_EQ(t.status, "80090016");
  EXPECT_EQ(t.cleanup, "delete-failed-0x80090010");
  RuzOzarTPMTexts none = RuzOzarTPMDiagnostic(Error::New("other"));
  EXPECT_EQ(none.reason, "tpm-verification-refused");
  EXPECT_EQ(none.stage, "verification");
  EXPECT_EQ(none.status, "");
  EXPECT_EQ(none.cleanup, "none");
}

TEST(RuzOzarCustody, ValidTPMRefTable) {
  struct Row {
    std::string ref;
    bool valid;
  };
  for (const Row& row : std::vector<Row>{{kBase, true},
                                         {kBase + "-" + std::string(32, 'f'), true},
                                         {kBase + "-0123456789abcdef0123456789abcdef", true},
                                         {kBase + "-" + std::string(33, 'f'), false},
                                         {kBase + "_" + std::string(32, 'f'), false},
                                         {kBase + "-" + std::string(31, 'f') + "g", false},
                                         {kBase + "-", false},
                                         {"", false}}) {
    EXPECT_EQ(ValidRuzOzarTPMRef(row.ref, kBase), row.valid) << row.ref;
  }
}

}  // namespace
}  // namespace kiv::clients::vault::devicekey
