#include "p2p/registry/ledger.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "p2p/registry/hostjson.h"
#include "p2p/registry/ledger_testing.h"

namespace kiv::p2p::registry {
namespace {

using testing::DevicePub;
using testing::Id;
using testing::Principal;
using testing::TestHost;

const TestHost& Host() {
  static const TestHost host;
  return host;
}

std::string Hex(ByteView b) { return encoding::HexEncode(b); }

// The vectors of testdata/ledger_vectors.py, which builds the same records from the layouts.
TEST(RegistryLedger, SignedRecordsMatchTheIndependentOracle) {
  const TestHost& h = Host();
  HostAccessState s0 = h.New(Principal(1));
  HostAccessEvent enroll = h.Enroll(s0, DevicePub(1), Id("enroll", 1), "2026-01-02T03:04:05Z");
  ASSERT_TRUE(enroll.Grant);
  EXPECT_EQ(enroll.DeviceID, "f2d7380a7fcaa00a5d2a545ec734029299b36b2b39a6488bd6c5ce2b97d9636a");
  EXPECT_EQ(Hex(enroll.Grant->Signature),
            "35408dd040331e61bc2d912e6b1b530ac501a4d36cdb488549cf7b7423d79a085d4c147035c4105203c154a3f3e2a997031dd047f83047605488f546a190c60b");
  EXPECT_EQ(Hex(HostEventHash(enroll)), "e79f816fd654f76a20e2e60933a7c34f8895fa2e3b0303e20a2a54d56521a5b1");
  Result<HostAccessState> s1 = ApplyHostAccess(s0, enroll);
  ASSERT_TRUE(s1);
  HostAccessEvent revoke = h.Revoke(*s1, enroll.DeviceID, enroll.EnrollmentID, Id("revoke", 2));
  EXPECT_EQ(Hex(HostEventHash(revoke)), "7325a760e4cb3b38d29b0038be62da6c374859ad3b3a5d4ecb81cf3942750ef4");
  Result<HostAccessState> s2 = ApplyHostAccess(*s1, revoke);
  ASSERT_TRUE(s2);
  EXPECT_EQ(Hex(s2->HeadHash), Hex(HostEventHash(revoke)));

  // The folded state's canonical JSON, with a label that needs every kind of escape.
  HostAccessState labelled = *s2;
  labelled.Devices.begin()->second.Label = "Desk <&> \u2028\t";
  Result<std::string> text = EncodeHostAccessJSON(labelled);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 3266u);
  EXPECT_EQ(Hex(crypto::Sha256(AsBytes(*text))), "9037c8ac6dbb341ce359ac6a4457b3407f173e4ebda521091baf3b88467fe71b");
  HostAccessState back;
  ASSERT_TRUE(DecodeHostAccessJSON(*text, back, kPairedAccessFileLimit));
  EXPECT_EQ(back, labelled);
}

TEST(RegistryLedger, DeviceID) {
  EXPECT_EQ(DeviceID(Bytes(31)), "");
  EXPECT_EQ(DeviceID(Bytes(33)), "");
  EXPECT_EQ(DeviceID(Bytes()), "");
  std::string id = DeviceID(Bytes(32));
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(RegistryLedger, ValidAccessLabel) {
  struct Case {
    std::string label;
    bool ok;
  };
  std::string c128;
  for (int i = 0; i < 128; ++i) c128 += "\xc3\xa9";  // 128 characters, 256 bytes
  std::string b512;
  for (int i = 0; i < 128; ++i) b512 += "\xf0\x9f\x98\x80";  // 128 characters, 512 bytes
  const Case cases[] = {
      {"", true},
      {"Office laptop", true},
      {c128, true},
      {b512, true},
      {c128 + "a", false},                // 129 characters
      {b512 + "", true},
      {std::string(513, 'a'), false},     // 513 bytes
      {"bad \xff utf-8", false},
      {"tab\there", false},               // Cc
      {"nel\xc2\x85", false},             // U+0085, Cc
      {"zero\xe2\x80\x8bwidth", false},   // U+200B, Cf
      {"bom\xef\xbb\xbf", false},         // U+FEFF, Cf
      {"soft\xc2\xad", false},            // U+00AD, Cf
      {"tag\xf3\xa0\x80\x81", false},     // U+E0001, Cf
      {"del\x7f", false},
      {std::string("nul\0x", 5), false},
      {"line\xe2\x80\xa8sep", true},      // U+2028 is Zl, allowed
  };
  for (const Case& c : cases) EXPECT_EQ(ValidAccessLabel(c.label), c.ok) << c.label.size() << " " << c.label;
}

TEST(RegistryLedger, ValidAccessTime) {
  struct Case {
    const char* at;  // null: absent
    bool ok;
  };
  const Case cases[] = {
      {nullptr, true},
      {"2026-01-02T03:04:05Z", true},
      {"1970-01-01T00:00:01Z", true},
      {"1970-01-01T00:00:00Z", false},  // the epoch itself
      {"1969-12-31T23:59:59Z", false},
      {"2026-01-02T03:04:05.5Z", false},
      {"2026-01-02T03:04:05.0Z", false},
      {"2026-01-02T05:04:05+02:00", false},
      {"2026-01-02T03:04:05+00:00", false},
      {"2026-01-02t03:04:05z", false},
      {"2026-01-02 03:04:05Z", false},
      {"", false},
      // Whole seconds of any year the text form writes, also past the years a kiv::Time holds.
      {"2262-04-11T23:47:17Z", true},
      {"2608-01-01T00:00:00Z", true},
      {"9999-12-31T23:59:59Z", true},
      {"9999-12-31T23:59:59.5Z", false},
      {"9999-12-31T23:59:59-00:01", false},  // 10000-01-01 in UTC
  };
  for (const Case& c : cases) {
    json::Ref<std::string> at;
    if (c.at) at.emplace(c.at);
    EXPECT_EQ(ValidAccessTime(at), c.ok) << (c.at ? c.at : "(absent)");
  }
}

TEST(RegistryLedger, ValidPrincipalAndIdentifier) {
  EXPECT_TRUE(ValidPrincipal(Principal(7)));
  std::string upper = Principal(7);
  upper[0] = 'A';
  EXPECT_FALSE(ValidPrincipal(upper));
  EXPECT_FALSE(ValidPrincipal(Principal(7).substr(0, 72)));
  std::string colon = Principal(7);
  colon[36] = '-';
  EXPECT_FALSE(ValidPrincipal(colon));
  EXPECT_TRUE(ValidIdentifier(std::string(16, 'a')));
  EXPECT_TRUE(ValidIdentifier(std::string(128, '_')));
  EXPECT_FALSE(ValidIdentifier(std::string(15, 'a')));
  EXPECT_FALSE(ValidIdentifier(std::string(129, 'a')));
  EXPECT_FALSE(ValidIdentifier("aaaaaaaaaaaaaaa."));
}

// Each change of a signed grant, re-signed so that only the change is wrong, stops it verifying.
TEST(RegistryLedger, VerifyHostGrantRefusals) {
  const TestHost& h = Host();
  HostAccessState s0 = h.New(Principal(1));
  const HostDeviceGrant good = *h.Enroll(s0, DevicePub(1), Id("enroll", 1), "2026-01-02T03:04:05Z").Grant;
  ASSERT_TRUE(VerifyHostGrant(s0.Principal, h.host_id, h.key.pub, good));
  struct Case {
    const char* name;
    std::function<void(HostDeviceGrant&)> change;
  };
  const Case cases[] = {
      {"rights", [](HostDeviceGrant& g) { g.Rights = "admin"; }},
      {"revision 0", [](HostDeviceGrant& g) { g.Revision = 0; }},
      {"revision 2^53", [](HostDeviceGrant& g) { g.Revision = kMaxRevision + 1; }},
      {"device id of another key", [](HostDeviceGrant& g) { g.DeviceID = DeviceID(DevicePub(2)); }},
      {"empty device id", [](HostDeviceGrant& g) { g.DeviceID.clear(); g.DevicePub.clear(); }},
      {"host id", [](HostDeviceGrant& g) { g.HostID = "0123456789abcdefghjkmnpqrstvwxyz"; }},
      {"principal", [](HostDeviceGrant& g) { g.Principal = Principal(2); }},
      {"enrollment id", [](HostDeviceGrant& g) { g.EnrollmentID = "short"; }},
      {"fractional time", [](HostDeviceGrant& g) { g.EnrolledAt.emplace("2026-01-02T03:04:05.1Z"); }},
  };
  for (const Case& c : cases) {
    HostDeviceGrant g = good;
    c.change(g);
    g = h.SignGrant(g);
    EXPECT_FALSE(VerifyHostGrant(s0.Principal, h.host_id, h.key.pub, g)) << c.name;
  }
  HostDeviceGrant tampered = good;
  tampered.Signature[0] ^= std::byte{1};
  EXPECT_FALSE(VerifyHostGrant(s0.Principal, h.host_id, h.key.pub, tampered));
  // A host id that is not the connector key's.
  EXPECT_FALSE(VerifyHostGrant(s0.Principal, "0123456789abcdefghjkmnpqrstvwxyz", h.key.pub, good));
  // Signing refuses a key that is not 64 bytes, and a grant that would not verify.
  EXPECT_TRUE(Is(SignHostGrant(Secret(Bytes(32)), good).error(), ErrInvalidAuthority()));
  HostDeviceGrant bad = good;
  bad.Rights = "all";
  EXPECT_TRUE(Is(SignHostGrant(h.key.priv, bad).error(), ErrInvalidAuthority()));
}

TEST(RegistryLedger, VerifyHostEventRefusals) {
  const TestHost& h = Host();
  HostAccessState s0 = h.New(Principal(1));
  const HostAccessEvent enroll = h.Enroll(s0, DevicePub(1), Id("enroll", 1), "2026-01-02T03:04:05Z");
  HostAccessState s1 = *ApplyHostAccess(s0, enroll);
  const HostAccessEvent revoke = h.Revoke(s1, enroll.DeviceID, enroll.EnrollmentID, Id("revoke", 2));
  ASSERT_TRUE(VerifyHostEvent(s0.Principal, h.host_id, h.key.pub, enroll));
  ASSERT_TRUE(VerifyHostEvent(s0.Principal, h.host_id, h.key.pub, revoke));
  struct Case {
    const char* name;
    bool on_enroll;
    std::function<void(HostAccessEvent&)> change;
  };
  const Case cases[] = {
      {"transaction id differs from the enrollment", true, [](HostAccessEvent& e) { e.TransactionID = Id("other", 9); }},
      {"at differs from enrolledAt", true, [](HostAccessEvent& e) { e.At.emplace("2026-01-02T03:04:06Z"); }},
      {"at absent, enrolledAt present", true, [](HostAccessEvent& e) { e.At.reset(); }},
      {"at present, enrolledAt absent", true, [&](HostAccessEvent& e) {
         e = h.Enroll(h.New(e.Principal), DevicePub(1), Id("enroll", 1));
         e.At.emplace("2026-01-02T03:04:05Z");
       }},
      {"grant missing", true, [](HostAccessEvent& e) { e.Grant.reset(); }},
      {"grant revision", true, [](HostAccessEvent& e) { e.Revision = 2; }},
      {"device id differs from the grant's", true, [](HostAccessEvent& e) { e.DeviceID = DeviceID(DevicePub(2)); }},
      {"short previous head", true, [](HostAccessEvent& e) { e.PreviousHead.pop_back(); }},
      {"revision 0", true, [](HostAccessEvent& e) { e.Revision = 0; }},
      {"operation", true, [](HostAccessEvent& e) { e.Operation = "enrol"; }},
      {"six-byte other operation", false, [](HostAccessEvent& e) { e.Operation = "delete"; }},
      {"revoke without at", false, [](HostAccessEvent& e) { e.At.reset(); }},
      {"revoke with a grant", false, [&](HostAccessEvent& e) { e.Grant.emplace(*enroll.Grant); }},
      {"device id of 63 bytes", false, [](HostAccessEvent& e) { e.DeviceID.pop_back(); }},
      {"connector key", false, [](HostAccessEvent& e) { e.ConnectorPub = DevicePub(3); }},
  };
  for (const Case& c : cases) {
    HostAccessEvent e = c.on_enroll ? enroll : revoke;
    c.change(e);
    e = h.Sign(e);
    EXPECT_FALSE(VerifyHostEvent(s0.Principal, h.host_id, h.key.pub, e)) << c.name;
  }
  HostAccessEvent tampered = revoke;
  tampered.Signature[5] ^= std::byte{1};
  EXPECT_FALSE(VerifyHostEvent(s0.Principal, h.host_id, h.key.pub, tampered));
}

struct Ledger {
  const TestHost& h = Host();
  HostAccessState state = h.New(Principal(1));
  unsigned next = 1;

  HostAccessEvent Enroll(unsigned device) { return h.Enroll(state, DevicePub(device), Id("enroll", device)); }
  HostAccessEvent Revoke(unsigned device) {
    return h.Revoke(state, DeviceID(DevicePub(device)), Id("enroll", device), Id("revoke", device));
  }
  void Apply(const HostAccessEvent& e) {
    Result<HostAccessState> s = ApplyHostAccess(state, e);
    ASSERT_TRUE(s) << s.error().Text();
    state = std::move(*s);
  }
};

TEST(RegistryLedger, ApplyConflictsAndAuthority) {
  Ledger l;
  const HostAccessEvent e1 = l.Enroll(1);
  l.Apply(e1);
  const HostAccessState s1 = l.state;
  const HostAccessEvent r1 = l.Revoke(1);

  struct Case {
    const char* name;
    HostAccessState state;
    HostAccessEvent event;
    const Error* want;  // null: success
  };
  HostAccessEvent wrong_revision = r1;
  wrong_revision.Revision = 3;
  HostAccessEvent wrong_head = r1;
  wrong_head.PreviousHead = Bytes(32, std::byte{7});
  HostAccessEvent reused_tx = l.Enroll(2);  // another device under e1's transaction id
  reused_tx.TransactionID = e1.TransactionID;
  reused_tx.EnrollmentID = e1.TransactionID;
  reused_tx.Grant->EnrollmentID = e1.TransactionID;
  reused_tx.Grant = json::Ref<HostDeviceGrant>(Host().SignGrant(*reused_tx.Grant));
  reused_tx = Host().Sign(reused_tx);
  HostAccessEvent again_device = Host().Enroll(s1, DevicePub(1), Id("enroll", 5));
  HostAccessEvent revoke_wrong_enrollment = Host().Revoke(s1, e1.DeviceID, Id("enroll", 8), Id("revoke", 8));
  HostAccessEvent revoke_unknown = Host().Revoke(s1, DeviceID(DevicePub(9)), Id("enroll", 9), Id("revoke", 9));
  HostAccessEvent other_host = Host().Sign(r1);
  other_host.Signature[0] ^= std::byte{1};
  HostAccessState other_principal = Host().New(Principal(2));

  const Case cases[] = {
      {"replay of an applied event", s1, e1, nullptr},
      {"next revoke", s1, r1, nullptr},
      {"revision not one more", s1, wrong_revision, &ErrInvalidAuthority()},  // unsigned change: bad signature
      {"revision not one more, re-signed", s1, Host().Sign(wrong_revision), &ErrConflict()},
      {"previous head not the state's", s1, Host().Sign(wrong_head), &ErrConflict()},
      {"reused transaction id, other content", s1, reused_tx, &ErrConflict()},
      {"an enroll under e1's enrollment id and a transaction id of its own", s1, Host().Sign([&] {
         HostAccessEvent e = Host().Enroll(s1, DevicePub(2), e1.EnrollmentID);
         e.TransactionID = Id("fresh", 2);
         return e;
       }()), &ErrInvalidAuthority()},  // an enroll's transaction id must be its enrollment id, so
                                        // a reused enrollment id is always a reused transaction id
      {"device enrolled again", s1, again_device, &ErrConflict()},
      {"revoke of another enrollment", s1, revoke_wrong_enrollment, &ErrConflict()},
      {"revoke of an unknown device", s1, revoke_unknown, &ErrConflict()},
      {"a revoke reusing e1's transaction id", s1, Host().Revoke(s1, e1.DeviceID, e1.EnrollmentID, e1.TransactionID),
       &ErrConflict()},
      {"bad signature", s1, other_host, &ErrInvalidAuthority()},
      {"event of another principal", other_principal, r1, &ErrInvalidAuthority()},
      {"first event not at revision 1", Host().New(Principal(1)), r1, &ErrConflict()},
  };
  for (const Case& c : cases) {
    const HostAccessState before = c.state;
    Result<HostAccessState> got = ApplyHostAccess(c.state, c.event);
    EXPECT_EQ(c.state, before) << c.name << ": the input changed";
    if (!c.want) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(Is(got.error(), *c.want)) << c.name << ": " << got.error().Text();
    }
  }
  // A replay changes nothing; revoking twice or re-enrolling a revoked device conflicts.
  EXPECT_EQ(*ApplyHostAccess(s1, e1), s1);
  l.Apply(r1);
  EXPECT_TRUE(Is(ApplyHostAccess(l.state, Host().Revoke(l.state, e1.DeviceID, e1.EnrollmentID, Id("revoke", 77))).error(),
                 ErrConflict()));
  EXPECT_TRUE(Is(ApplyHostAccess(l.state, Host().Enroll(l.state, DevicePub(1), Id("enroll", 78))).error(), ErrConflict()));
  EXPECT_TRUE(l.state.Devices.at(e1.DeviceID).Revocation);
}

TEST(RegistryLedger, TheHashChainRefusesChangedDroppedOrReorderedEvents) {
  Ledger l;
  std::vector<HostAccessEvent> events;
  for (unsigned d = 1; d <= 3; ++d) {
    events.push_back(l.Enroll(d));
    l.Apply(events.back());
  }
  events.push_back(l.Revoke(2));
  l.Apply(events.back());
  Result<HostAccessState> fold = FoldHostAccess(l.state.Principal, Host().host_id, Host().key.pub, events);
  ASSERT_TRUE(fold);
  EXPECT_EQ(*fold, l.state);
  ASSERT_TRUE(ValidateHostAccess(l.state.Principal, Host().host_id, Host().key.pub, l.state));

  auto refused = [&](std::vector<HostAccessEvent> list, const char* name) {
    Result<HostAccessState> f = FoldHostAccess(l.state.Principal, Host().host_id, Host().key.pub, list);
    EXPECT_FALSE(f) << name;
  };
  std::vector<HostAccessEvent> dropped = events;
  dropped.erase(dropped.begin() + 1);
  refused(dropped, "dropped");
  std::vector<HostAccessEvent> reordered = events;
  std::swap(reordered[1], reordered[2]);
  refused(reordered, "reordered");
  std::vector<HostAccessEvent> changed = events;
  changed[1].At.emplace("2026-05-05T05:05:05Z");
  changed[1].Grant->EnrolledAt.emplace("2026-05-05T05:05:05Z");
  changed[1].Grant = json::Ref<HostDeviceGrant>(Host().SignGrant(*changed[1].Grant));
  changed[1] = Host().Sign(changed[1]);  // validly signed, but the next event's head no longer matches
  {
    Result<HostAccessState> f = FoldHostAccess(l.state.Principal, Host().host_id, Host().key.pub, changed);
    ASSERT_FALSE(f);
    EXPECT_TRUE(Is(f.error(), ErrConflict()));
  }
  // The first event must have revision 1 and a zero previous head.
  refused(std::vector<HostAccessEvent>(events.begin() + 1, events.end()), "without the first");
}

TEST(RegistryLedger, LimitsOf256DevicesAnd4096Events) {
  Ledger l;
  for (unsigned d = 1; d <= kMaxDevices; ++d) l.Apply(l.Enroll(d));
  ASSERT_EQ(l.state.Devices.size(), kMaxDevices);
  EXPECT_TRUE(Is(ApplyHostAccess(l.state, l.Enroll(kMaxDevices + 1)).error(), ErrConflict()));
  // Revocations still apply once the device map is full.
  l.Apply(l.Revoke(1));
  EXPECT_TRUE(Is(ApplyHostAccess(l.state, l.Enroll(kMaxDevices + 2)).error(), ErrConflict()));

  // A state already holding 4,096 events takes no further one, however well it chains.
  HostAccessState full = l.state;
  while (full.Events.size() < kMaxEvents) full.Events.push_back(full.Events.front());
  full.Revision = kMaxEvents;
  HostAccessEvent next = Host().Revoke(full, DeviceID(DevicePub(2)), Id("enroll", 2), Id("revoke", 2));
  EXPECT_TRUE(Is(ApplyHostAccess(full, next).error(), ErrConflict()));
  full.Events.pop_back();
  full.Revision = kMaxEvents - 1;
  next = Host().Revoke(full, DeviceID(DevicePub(2)), Id("enroll", 2), Id("revoke", 2));
  EXPECT_TRUE(ApplyHostAccess(full, next));

  // Folding more than 4,096 events is refused at once; 4,096 replays of one event fold to one.
  const HostAccessEvent first = l.state.Events.front();
  std::vector<HostAccessEvent> replays(kMaxEvents, first);
  Result<HostAccessState> folded = FoldHostAccess(l.state.Principal, Host().host_id, Host().key.pub, replays);
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->Events.size(), 1u);
  replays.push_back(first);
  EXPECT_TRUE(Is(FoldHostAccess(l.state.Principal, Host().host_id, Host().key.pub, replays).error(),
                 ErrInvalidAuthority()));
}

TEST(RegistryLedger, ValidateRefusesWhatTheEventsDoNotSay) {
  Ledger l;
  l.Apply(l.Enroll(1));
  l.Apply(l.Enroll(2));
  l.Apply(l.Revoke(1));
  const std::string p = l.state.Principal;
  const TestHost& h = Host();
  struct Case {
    const char* name;
    std::function<void(HostAccessState&)> change;
    const Error* want;  // null: accepted
  };
  const std::string d1 = DeviceID(DevicePub(1));
  const std::string d2 = DeviceID(DevicePub(2));
  const Case cases[] = {
      {"as folded", [](HostAccessState&) {}, nullptr},
      {"a label of text", [&](HostAccessState& s) { s.Devices[d2].Label = "Phone"; }, nullptr},
      {"a label with a control character", [&](HostAccessState& s) { s.Devices[d2].Label = "a\nb"; },
       &ErrInvalidAuthority()},
      {"a grant that differs in one byte", [&](HostAccessState& s) { s.Devices[d2].Grant.Signature[3] ^= std::byte{1}; },
       &ErrInvalidAuthority()},
      {"a revocation dropped", [&](HostAccessState& s) { s.Devices[d1].Revocation.reset(); }, &ErrInvalidAuthority()},
      {"a revocation added", [&](HostAccessState& s) { s.Devices[d2].Revocation = s.Devices[d1].Revocation; },
       &ErrInvalidAuthority()},
      {"a replayed duplicate in the events", [](HostAccessState& s) { s.Events.push_back(s.Events.front()); },
       &ErrInvalidAuthority()},
      {"a device the events never enrolled", [&](HostAccessState& s) { s.Devices[std::string(64, 'a')] = s.Devices[d2]; },
       &ErrInvalidAuthority()},
      {"a device dropped", [&](HostAccessState& s) { s.Devices.erase(d2); }, &ErrInvalidAuthority()},
      {"a head hash changed", [](HostAccessState& s) { s.HeadHash[0] ^= std::byte{1}; }, &ErrInvalidAuthority()},
      {"revision changed", [](HostAccessState& s) { s.Revision = 9; }, &ErrInvalidAuthority()},
      {"events reordered", [](HostAccessState& s) { std::swap(s.Events[0], s.Events[1]); }, &ErrConflict()},
  };
  for (const Case& c : cases) {
    HostAccessState s = l.state;
    c.change(s);
    Status got = ValidateHostAccess(p, h.host_id, h.key.pub, s);
    if (!c.want) {
      EXPECT_TRUE(got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(Is(got.error(), *c.want)) << c.name << ": " << got.error().Text();
    }
  }
  // Another authority than the state's.
  EXPECT_FALSE(ValidateHostAccess(Principal(2), h.host_id, h.key.pub, l.state));
}

TEST(RegistryLedger, NewHostAccessChecksTheAuthority) {
  const TestHost& h = Host();
  Result<HostAccessState> s = NewHostAccess(Principal(1), h.host_id, h.key.pub);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Revision, 0u);
  EXPECT_EQ(s->HeadHash, Bytes(32));
  EXPECT_TRUE(s->Devices.empty());
  EXPECT_TRUE(s->Events.empty());
  EXPECT_TRUE(Is(NewHostAccess("nobody", h.host_id, h.key.pub).error(), ErrInvalidAuthority()));
  EXPECT_TRUE(Is(NewHostAccess(Principal(1), h.host_id, Bytes(31)).error(), ErrInvalidAuthority()));
  EXPECT_TRUE(Is(NewHostAccess(Principal(1), "0123456789abcdefghjkmnpqrstvwxyz", h.key.pub).error(),
                 ErrInvalidAuthority()));
  // An empty state writes its lists as empty, not null.
  Result<std::string> text = EncodeHostAccessJSON(*s);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"devices\":{},\"events\":[]"), std::string::npos) << *text;
}

}  // namespace
}  // namespace kiv::p2p::registry
