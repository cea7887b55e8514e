#include "clients/ruri/records.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/ruri/enrollment.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/records_testing.h"
#include "clients/vault/store/store_testing.h"
#include "p2p/pairing/authorization.h"
#include "p2p/registry/canonical.h"

#ifndef KIV_RURI_TESTDATA
#error "KIV_RURI_TESTDATA must name the folder of the stored records"
#endif

namespace kiv::clients::ruri {
namespace {

using clientpairing::EnrollmentKind;
using testing::PinFixture;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::filesystem::path kGolden = std::filesystem::path(KIV_RURI_TESTDATA) / "custody";

TEST(RuriIdentifiersTest, PrincipalPrefixTakesOnlyTheLowerCasePrincipalPattern) {
  const std::string good = registry::testing::Principal(7);
  Result<std::string> prefix = principalPrefix(good);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(*prefix, "ruzozar/v1/" + encoding::HexEncode(crypto::Sha256(AsBytes(good))) + "/");
  // No version digit is checked in a principal.
  EXPECT_TRUE(principalPrefix("00000000-0000-0000-0000-000000000000:ffffffff-ffff-ffff-ffff-ffffffffffff"));
  const std::vector<std::string> bad = {
      "",
      "00000007-0000-4000-8000-000000000007:00000008-1111-4111-8111-000000000008 ",
      "00000007-0000-4000-8000-00000000000A:00000008-1111-4111-8111-000000000008",
      "{00000007-0000-4000-8000-000000000007}:00000008-1111-4111-8111-000000000008",
      "00000007-0000-4000-8000-000000000007",
      "00000007-0000-4000-8000-000000000007;00000008-1111-4111-8111-000000000008",
      "000000070000-4000-8000-0000-00000007:00000008-1111-4111-8111-000000000008",
      "00000007-0000-4000-8000-000000000007:00000008-1111-4111-8111-00000000000g",
  };
  for (const std::string& p : bad) {
    Result<std::string> r = principalPrefix(p);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(Is(r.error(), ErrUnavailable())) << p;
  }
}

TEST(RuriIdentifiersTest, LinkReferencesNeedVersionOneToFiveAndTheRfcVariant) {
  struct Case {
    std::string ref;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0", true},  {"0f1e2d3c-4b5a-1978-b695-a4b3c2d1e0f0", true},
      {"0f1e2d3c-4b5a-5978-a695-a4b3c2d1e0f0", true},  {"0f1e2d3c-4b5a-0978-8695-a4b3c2d1e0f0", false},
      {"0f1e2d3c-4b5a-6978-8695-a4b3c2d1e0f0", false}, {"0f1e2d3c-4b5a-4978-c695-a4b3c2d1e0f0", false},
      {"0f1e2d3c-4b5a-4978-7695-a4b3c2d1e0f0", false}, {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0", false},
      {"{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0}", false}, {"0f1e2d3c4b5a-4978-8695-a4b3c2d1e0f0-", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidRuriRef(c.ref), c.ok) << c.ref;
}

TEST(RuriIdentifiersTest, NewLinkReferenceSetsVersionFourAndTheVariant) {
  auto filled = [](std::byte v) {
    return RandomSource([v](std::span<std::byte> out) -> Status {
      std::fill(out.begin(), out.end(), v);
      return Ok();
    });
  };
  EXPECT_EQ(*newRuriRef(filled(std::byte{0xff})), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(*newRuriRef(filled(std::byte{0x00})), "00000000-0000-4000-8000-000000000000");
  for (int i = 0; i < 64; ++i) {
    Result<RuriRef> r = newRuriRef();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 36U);
    EXPECT_EQ((*r)[14], '4');
    EXPECT_NE(std::string("89ab").find((*r)[19]), std::string::npos) << *r;
    EXPECT_TRUE(ValidRuriRef(*r)) << *r;
  }
  const RandomSource broken = [](std::span<std::byte>) -> Status { return Fail(Error::New("no entropy")); };
  Result<RuriRef> failed = newRuriRef(broken);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrUnavailable()));
  EXPECT_FALSE(newRuriRef(RandomSource()));
}

TEST(RuriIdentifiersTest, KeyReferenceIsTheDigestOfExactly32Bytes) {
  const Bytes key = registry::testing::DevicePub(3);
  EXPECT_EQ(keyReference(key), encoding::HexEncode(crypto::Sha256(key)));
  EXPECT_EQ(keyReference(key).size(), 64U);
  EXPECT_EQ(keyReference(Bytes(key.begin(), key.end() - 1)), "");
  Bytes longer = key;
  longer.push_back(std::byte{0});
  EXPECT_EQ(keyReference(longer), "");
  EXPECT_EQ(keyReference({}), "");
}

// The goldens: each file holds the canonical bytes of one record, written independently of this
// codec (testdata/custody_oracle.py); the codec must read each and write it back unchanged.
TEST(RuriRecordCodecTest, StoredRecordsAreReadAndRewrittenByteForByte) {
  ASSERT_TRUE(std::filesystem::is_directory(kGolden)) << kGolden;
  int read = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kGolden)) {
    const std::string name = entry.path().filename().string();
    const std::string stored = ReadFile(entry.path());
    Result<std::string> again = Fail(ErrUnavailable());
    if (name.rfind("pending-", 0) == 0) {
      PendingPin p;
      ASSERT_TRUE(decodeJSON(stored, p)) << name;
      again = encodeJSON(p);
    } else if (name.rfind("access-", 0) == 0) {
      PendingAccess a;
      ASSERT_TRUE(decodeJSON(stored, a)) << name;
      again = encodeJSON(a);
    } else if (name.rfind("intent-", 0) == 0) {
      RevocationIntent i;
      ASSERT_TRUE(decodeJSON(stored, i)) << name;
      again = encodeJSON(i);
    } else {
      HostPinRecord r;
      ASSERT_TRUE(decodeJSON(stored, r)) << name;
      again = encodeJSON(r);
    }
    ASSERT_TRUE(again) << name;
    EXPECT_EQ(*again, stored) << name;
    ++read;
  }
  EXPECT_GE(read, 9);
}

// The fixture's records are the goldens' values: writing them gives the stored bytes, and those
// that are valid stay valid after a round trip.
TEST(RuriRecordCodecTest, FixtureRecordsEncodeToTheGoldens) {
  const PinFixture f;
  struct Case {
    const char* file;
    HostPinRecord record;
    PinState state;
  };
  HostPinRecord published = f.Legacy();
  published.PublicationOrder.emplace(0);
  const std::vector<Case> cases = {
      {"pin-state1-legacy.json", f.Pending(), PinState::kPending},
      {"pin-state1-granted.json", f.Pending(EnrollmentKind::kHostGranted), PinState::kPending},
      {"pin-state2-legacy.json", f.Legacy(), PinState::kServing},
      {"pin-state2-published.json", published, PinState::kServing},
      {"pin-state2-granted.json", f.Granted(), PinState::kServing},
      {"pin-state4-revoked.json", f.Revoked(), PinState::kRevoked},
  };
  for (const Case& c : cases) {
    Result<std::string> bytes = encodeJSON(c.record);
    ASSERT_TRUE(bytes) << c.file;
    if (std::getenv("KIV_RURI_WRITE_GOLDEN") != nullptr) {
      std::ofstream(kGolden / c.file, std::ios::binary) << *bytes;
    }
    EXPECT_EQ(*bytes, ReadFile(kGolden / c.file)) << c.file;
    EXPECT_TRUE(validRecord(c.state, c.record)) << c.file;
    HostPinRecord back;
    ASSERT_TRUE(decodeJSON(*bytes, back)) << c.file;
    EXPECT_EQ(back, c.record) << c.file;
    EXPECT_TRUE(validRecord(c.state, back)) << c.file;
  }
  PendingPin pending{"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d", 4, f.Pending()};
  Result<std::string> bytes = encodeJSON(pending);
  ASSERT_TRUE(bytes);
  if (std::getenv("KIV_RURI_WRITE_GOLDEN") != nullptr) {
    std::ofstream(kGolden / "pending-legacy.json", std::ios::binary) << *bytes;
  }
  EXPECT_EQ(*bytes, ReadFile(kGolden / "pending-legacy.json"));

  // The staged enrolment and the revocation intent of the granted pin.
  PendingAccess staged{PendingPin{"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d", 0, f.Pending(EnrollmentKind::kHostGranted)},
                       f.Request(), {}};
  const crypto::Sha256Digest digest = crypto::Sha256(pairing::AccessDeviceRequestBytes(staged.Request));
  staged.Digest.assign(digest.begin(), digest.end());
  const HostPinRecord granted = f.Granted();
  const RevocationIntent intent{"5b6c7d8e-9f0a-4b1c-8d2e-3f4a5b6c7d8e", granted.Principal,
                                granted.RuriRef, granted.HostID, granted.KeyRef, granted.Enrollment.DeviceID,
                                granted.Enrollment.EnrollmentID};
  const std::vector<std::pair<const char*, Result<std::string>>> more = {
      {"access-pending-granted.json", encodeJSON(staged)}, {"intent-revocation.json", encodeJSON(intent)}};
  for (const auto& written : more) {
    ASSERT_TRUE(written.second) << written.first;
    if (std::getenv("KIV_RURI_WRITE_GOLDEN") != nullptr) {
      std::ofstream(kGolden / written.first, std::ios::binary) << *written.second;
    }
    EXPECT_EQ(*written.second, ReadFile(kGolden / written.first)) << written.first;
  }
}

// The independent reader and writer checks every golden against its own rules, then prints the
// records it derives from them: "accept FILE-KIND JSON" for records in canonical form that hold
// values the goldens do not (escapes, the unsigned range), and "refuse FILE-KIND JSON" for
// spellings any other encoder might produce.
TEST(RuriRecordCodecTest, IndependentOracleAgreesOnWhatIsCanonical) {
  const std::string command = "/usr/bin/python3 " KIV_RURI_TESTDATA "/custody_oracle.py " KIV_RURI_TESTDATA "/custody";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0) << "the oracle refused a golden or did not run:\n" << text;
  std::istringstream lines(text);
  int accepted = 0, refused = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string verdict, what;
    words >> verdict >> what;
    std::string json;
    std::getline(words, json);
    ASSERT_FALSE(json.empty()) << line;
    json.erase(0, 1);
    Status s = Ok();
    std::string again;
    if (what.rfind("pending", 0) == 0) {
      PendingPin p;
      s = decodeJSON(json, p);
      if (s) again = *encodeJSON(p);
    } else if (what.rfind("access-", 0) == 0) {
      PendingAccess a;
      s = decodeJSON(json, a);
      if (s) again = *encodeJSON(a);
    } else if (what.rfind("intent-", 0) == 0) {
      RevocationIntent i;
      s = decodeJSON(json, i);
      if (s) again = *encodeJSON(i);
    } else {
      HostPinRecord r;
      s = decodeJSON(json, r);
      if (s) again = *encodeJSON(r);
    }
    if (verdict == "accept") {
      ASSERT_TRUE(s) << what << ": " << json;
      EXPECT_EQ(again, json) << what;
      ++accepted;
    } else {
      ASSERT_EQ(verdict, "refuse") << line;
      ASSERT_FALSE(s) << what << ": " << json;
      EXPECT_TRUE(Is(s.error(), ErrUnavailable())) << what;
      ++refused;
    }
  }
  EXPECT_GE(accepted, 5);
  EXPECT_GE(refused, 17);
}

TEST(RuriRecordCodecTest, ADecodeFailureLeavesTheRecordAsItWas) {
  const PinFixture f;
  HostPinRecord r = f.Legacy();
  const HostPinRecord before = r;
  std::string bytes = *encodeJSON(r);
  bytes.insert(1, " ");
  EXPECT_FALSE(decodeJSON(bytes, r));
  EXPECT_EQ(r, before);
  EXPECT_FALSE(decodeJSON("", r));
  EXPECT_FALSE(decodeJSON("null", r));
}

class RuriReadJsonTest : public vault::testing::VaultFolderTest {};

TEST_F(RuriReadJsonTest, ReadsThroughTheStoreAndKeepsMissingAsTheVaults) {
  Result<std::unique_ptr<vault::Store>> store = vault::Store::Create(path_, AsBytes("a long enough pass phrase"), vault::testing::kCheap);
  ASSERT_TRUE(store) << store.error().Text();
  const PinFixture f;
  const std::string prefix = *principalPrefix(f.principal);
  const std::string good = *encodeJSON(f.Legacy());
  ASSERT_TRUE((*store)->Update([&](vault::Tx& tx) -> Status {
    if (Status s = tx.Put(prefix + "pin/a", AsBytes(good)); !s) return s;
    return tx.Put(prefix + "pin/b", AsBytes(good + " "));
  }));
  HostPinRecord r;
  ASSERT_TRUE(readJSON(**store, prefix + "pin/a", r));
  EXPECT_EQ(r, f.Legacy());
  Status spaced = readJSON(**store, prefix + "pin/b", r);
  ASSERT_FALSE(spaced);
  EXPECT_TRUE(Is(spaced.error(), ErrUnavailable()));
  Status missing = readJSON(**store, prefix + "pin/c", r);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), vault::ErrRecordMissing()));
  (*store)->Close();
  Status closed = readJSON(**store, prefix + "pin/a", r);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), vault::ErrLocked()));
}

// validRecord for each state, and the rule each row breaks.
TEST(RuriPinRulesTest, ValidRecordTable) {
  const PinFixture f;
  struct Case {
    const char* name;
    PinState state;
    std::function<HostPinRecord()> make;
    bool ok;
  };
  auto legacy = [&](std::function<void(HostPinRecord&)> change) {
    return [&f, change] {
      HostPinRecord r = f.Legacy();
      change(r);
      return r;
    };
  };
  auto granted = [&](std::function<void(HostPinRecord&)> change) {
    return [&f, change] {
      HostPinRecord r = f.Granted();
      change(r);
      return r;
    };
  };
  const std::vector<Case> cases = {
      {"legacy serving", PinState::kServing, legacy([](HostPinRecord&) {}), true},
      {"legacy as state 3", PinState::kServing, legacy([](HostPinRecord& r) { r.State = PinState::kRevocationRetained; }), false},
      {"state 3 expected and held", PinState::kRevocationRetained,
       legacy([](HostPinRecord& r) { r.State = PinState::kRevocationRetained; }), true},
      {"state 4 without a revoke event", PinState::kRevoked, granted([](HostPinRecord& r) { r.State = PinState::kRevoked; }), false},
      {"revoked", PinState::kRevoked, [&f] { return f.Revoked(); }, true},
      {"revoke event on a serving pin", PinState::kServing,
       granted([&f](HostPinRecord& r) { r.RevokeEvent.emplace(f.RevokeEvent()); }), false},
      {"revoke event of another enrolment", PinState::kRevoked,
       [&f] {
         HostPinRecord r = f.Revoked();
         r.RevokeEvent->EnrollmentID = "another-enrollment-0001";
         r.RevokeEvent.emplace(f.host.Sign(*r.RevokeEvent));
         return r;
       },
       false},
      {"revoke event not signed by the host", PinState::kRevoked,
       [&f] {
         HostPinRecord r = f.Revoked();
         r.RevokeEvent->Signature[0] ^= std::byte{1};
         return r;
       },
       false},
      {"enroll event as the revoke event", PinState::kRevoked,
       [&f] {
         HostPinRecord r = f.Revoked();
         r.RevokeEvent.emplace(f.EnrollEvent());
         return r;
       },
       false},
      {"checkpoint on a version 2 pin", PinState::kServing,
       granted([&f](HostPinRecord& r) { r.ObservedCheckpoint.emplace(f.EnrollEvent()); }), true},
      {"checkpoint on a version 0 pin", PinState::kServing,
       legacy([&f](HostPinRecord& r) { r.ObservedCheckpoint.emplace(f.EnrollEvent()); }), false},
      {"upper-case principal", PinState::kServing,
       legacy([](HostPinRecord& r) { r.Principal[0] = 'A'; }), false},
      {"link reference of version 0", PinState::kServing, legacy([](HostPinRecord& r) { r.RuriRef[14] = '0'; }), false},
      {"another baseline", PinState::kServing, legacy([](HostPinRecord& r) { r.Baseline = "legacy-m1d"; }), false},
      {"short connector key", PinState::kServing, legacy([](HostPinRecord& r) { r.ConnectorPub.pop_back(); }), false},
      {"host id of another key", PinState::kServing,
       legacy([](HostPinRecord& r) { r.HostID = registry::testing::TestHost{registry::testing::KeyFromSeed(9)}.host_id; }),
       false},
      {"version 0 with a key reference", PinState::kServing, legacy([](HostPinRecord& r) { r.KeyRef = std::string(64, 'a'); }), false},
      {"version 1", PinState::kServing, legacy([](HostPinRecord& r) { r.Version = 1; }), false},
      {"version 2 with another key's reference", PinState::kServing,
       granted([](HostPinRecord& r) { r.KeyRef = keyReference(registry::testing::DevicePub(4)); }), false},
      {"enrolment kind 3", PinState::kServing,
       legacy([](HostPinRecord& r) { r.Enrollment.Kind = static_cast<EnrollmentKind>(3); }), false},
      {"host name not canonical", PinState::kServing, legacy([](HostPinRecord& r) { r.HostName = "Office  PC"; }), false},
      {"host OS in capitals", PinState::kServing, legacy([](HostPinRecord& r) { r.HostOS = "Windows"; }), false},
      {"targets unsorted", PinState::kServing, legacy([](HostPinRecord& r) { r.Targets = {"vnc", "rdp"}; }), false},
      {"targets empty", PinState::kServing, legacy([](HostPinRecord& r) { r.Targets.clear(); }), false},
      {"legacy enrolment with a device id", PinState::kServing,
       legacy([](HostPinRecord& r) { r.Enrollment.DeviceID = registry::DeviceID(r.Enrollment.DevicePub); }), false},
      {"serving with a ceremony id", PinState::kServing,
       legacy([](HostPinRecord& r) { r.CeremonyID = "c0ffee00c0ffee00c0ffee00c0ffee00"; }), false},
      {"serving at local revision 0", PinState::kServing, legacy([](HostPinRecord& r) { r.LocalRevision = 0; }), false},
      {"binding of another time", PinState::kServing,
       legacy([&f](HostPinRecord& r) {
         const std::string sig = r.BindingSigB64;
         f.Bind(r, testing::kPairedAt + 1);
         r.BindingSigB64 = sig;
       }),
       false},
      {"pending", PinState::kPending, [&f] { return f.Pending(); }, true},
      {"pending with a 31-character ceremony id", PinState::kPending,
       [&f] {
         HostPinRecord r = f.Pending();
         r.CeremonyID.pop_back();
         return r;
       },
       false},
      {"pending with a pairing time", PinState::kPending,
       [&f] {
         HostPinRecord r = f.Pending();
         r.PairedAt = 5;
         return r;
       },
       false},
      {"state 5", static_cast<PinState>(5), legacy([](HostPinRecord& r) { r.State = static_cast<PinState>(5); }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(validRecord(c.state, c.make()), c.ok) << c.name;
}

TEST(RuriPinRulesTest, ValidBindingNeedsTheDeviceSignatureOverTheseBindingBytes) {
  const PinFixture f;
  EXPECT_TRUE(validBinding(f.Legacy()));
  struct Case {
    const char* name;
    std::function<void(HostPinRecord&)> spoil;
  };
  const std::vector<Case> cases = {
      {"binding not base64", [](HostPinRecord& r) { r.BindingB64 += "!"; }},
      {"signature not base64", [](HostPinRecord& r) { r.BindingSigB64 = "abc"; }},
      {"paired at 0", [](HostPinRecord& r) { r.PairedAt = 0; }},
      {"enrolment paired at another time", [](HostPinRecord& r) { r.Enrollment.PairedAt += 1; }},
      {"binding of another host OS", [](HostPinRecord& r) { r.HostOS = "linux"; }},
      {"signature by another key",
       [](HostPinRecord& r) { r.Enrollment.DevicePub = registry::testing::DevicePub(9); }},
  };
  for (const Case& c : cases) {
    HostPinRecord r = f.Legacy();
    c.spoil(r);
    EXPECT_FALSE(validBinding(r)) << c.name;
  }
}

TEST(RuriPinRulesTest, ValidGrantedRecordTable) {
  const PinFixture f;
  struct Case {
    const char* name;
    PinState state;
    std::function<HostPinRecord()> make;
    bool ok;
  };
  auto granted = [&](std::function<void(HostPinRecord&)> change) {
    return [&f, change] {
      HostPinRecord r = f.Granted();
      change(r);
      return r;
    };
  };
  // An enroll event placed at a chosen revision and previous head, signed with its bundle.
  auto event_at = [&f](std::uint64_t revision, Bytes previous_head, std::uint64_t expected_revision,
                       Bytes expected_head) {
    return [=, &f] {
      HostPinRecord r = f.Granted();
      pairing::AccessDeviceRequest q = *r.Enrollment.Request;
      q.ExpectedRevision = expected_revision;
      q.ExpectedHead = expected_head;
      r.Enrollment.Request.emplace(q);
      r.Enrollment.Authorization.emplace(pairing::testing::Authorize(q, f.host.key.priv, f.device.priv));
      registry::HostAccessEvent e = r.Enrollment.Bundle->Event;
      e.Revision = revision;
      e.PreviousHead = previous_head;
      if (e.Grant) {
        registry::HostDeviceGrant g = *e.Grant;
        g.Revision = revision;
        e.Grant.emplace(f.host.SignGrant(g));
      }
      r.Enrollment.Bundle.emplace(f.BundleFor(f.host.Sign(e)));
      return r;
    };
  };
  const registry::HostAccessEvent enroll = f.EnrollEvent();
  const crypto::Sha256Digest enroll_hash = registry::HostEventHash(enroll);
  const Bytes zero_head(32);
  const Bytes other_head(32, std::byte{7});
  auto with_rights = [&f](std::string rights) {
    return [&f, rights] {
      HostPinRecord r = f.Granted();
      registry::HostAccessEvent e = r.Enrollment.Bundle->Event;
      registry::HostDeviceGrant g = *e.Grant;
      g.Rights = rights;
      e.Grant.emplace(f.host.SignGrant(g));
      r.Enrollment.Bundle.emplace(f.BundleFor(f.host.Sign(e)));
      return r;
    };
  };
  const std::vector<Case> cases = {
      {"granted", PinState::kServing, [&f] { return f.Granted(); }, true},
      {"without authorization", PinState::kServing, granted([](HostPinRecord& r) { r.Enrollment.Authorization.reset(); }), true},
      {"authorization over a request one byte apart", PinState::kServing,
       granted([&f](HostPinRecord& r) {
         pairing::AccessDeviceRequest q = *r.Enrollment.Request;
         q.Label = "Laptoq";
         r.Enrollment.Authorization.emplace(pairing::testing::Authorize(q, f.host.key.priv, f.device.priv));
       }),
       false},
      {"authorization not signed by the host", PinState::kServing,
       granted([](HostPinRecord& r) { r.Enrollment.Authorization->HostSignature[3] ^= std::byte{1}; }), false},
      {"version 0", PinState::kServing, granted([](HostPinRecord& r) {
         r.Version = 0;
         r.KeyRef.clear();
       }),
       false},
      {"without a bundle", PinState::kServing, granted([](HostPinRecord& r) { r.Enrollment.Bundle.reset(); }), false},
      {"without a request", PinState::kServing, granted([](HostPinRecord& r) { r.Enrollment.Request.reset(); }), false},
      {"event at X+1 on the expected head", PinState::kServing, event_at(1, zero_head, 0, zero_head), true},
      {"event at X+1 on another head", PinState::kServing, event_at(1, other_head, 0, zero_head), false},
      {"event at X+2", PinState::kServing, event_at(3, zero_head, 1, zero_head), false},
      {"event at X whose hash is the expected head", PinState::kServing,
       [&f, enroll, enroll_hash] {
         HostPinRecord r = f.Granted();
         pairing::AccessDeviceRequest q = *r.Enrollment.Request;
         q.ExpectedRevision = enroll.Revision;
         q.ExpectedHead = Bytes(enroll_hash.begin(), enroll_hash.end());
         r.Enrollment.Request.emplace(q);
         r.Enrollment.Authorization.reset();
         return r;
       },
       true},
      {"event at X whose hash is another", PinState::kServing, event_at(1, zero_head, 1, other_head), false},
      {"event at X-1", PinState::kServing, event_at(1, zero_head, 2, other_head), true},
      {"rights \"connect \"", PinState::kServing, with_rights("connect "), false},
      {"rights \"Connect\"", PinState::kServing, with_rights("Connect"), false},
      {"enrolment id not the request's transaction", PinState::kServing,
       granted([](HostPinRecord& r) { r.Enrollment.EnrollmentID = "another-enrollment-0001"; }), false},
      {"device id of another key", PinState::kServing,
       granted([](HostPinRecord& r) { r.Enrollment.DeviceID = registry::DeviceID(registry::testing::DevicePub(4)); }), false},
      {"request of another principal", PinState::kServing,
       granted([](HostPinRecord& r) {
         r.Enrollment.Request->Principal = registry::testing::Principal(8);
         r.Enrollment.Authorization.reset();
       }),
       false},
      {"receipt by another signal key", PinState::kServing,
       granted([](HostPinRecord& r) { r.Enrollment.Bundle->Receipt.Signature[0] ^= std::byte{1}; }), false},
      {"pending candidate", PinState::kPending, [&f] { return f.Pending(EnrollmentKind::kHostGranted); }, true},
      {"pending with a device id but no enrolment id", PinState::kPending,
       [&f] {
         HostPinRecord r = f.Pending(EnrollmentKind::kHostGranted);
         r.Enrollment.DeviceID = registry::DeviceID(f.device.pub);
         return r;
       },
       false},
      {"pending with a request", PinState::kPending,
       [&f] {
         HostPinRecord r = f.Pending(EnrollmentKind::kHostGranted);
         r.Enrollment.Request.emplace(f.Request());
         return r;
       },
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validGrantedRecord(c.state, c.make()), c.ok) << c.name;
  }
}

TEST(RuriPinRulesTest, CloneEnrollmentSharesNothing) {
  const PinFixture f;
  const HostPinRecord r = f.Granted();
  clientpairing::DeviceEnrollment copy = cloneEnrollment(r.Enrollment);
  EXPECT_EQ(copy, r.Enrollment);
  EXPECT_NE(copy.Request.get(), r.Enrollment.Request.get());
  EXPECT_NE(copy.Authorization.get(), r.Enrollment.Authorization.get());
  EXPECT_NE(copy.Bundle.get(), r.Enrollment.Bundle.get());
  copy.Request->Label = "Changed";
  copy.Authorization->DeviceSignature.clear();
  copy.Bundle->Event.Revision = 99;
  EXPECT_EQ(r.Enrollment.Request->Label, "Laptop");
  EXPECT_FALSE(r.Enrollment.Authorization->DeviceSignature.empty());
  EXPECT_EQ(r.Enrollment.Bundle->Event.Revision, 1U);
}

}  // namespace
}  // namespace kiv::clients::ruri
