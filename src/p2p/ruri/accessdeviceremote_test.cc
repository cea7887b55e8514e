#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "base/json/lenient.h"
#include "p2p/pairing/admissionproof.h"
#include "p2p/registry/canonical.h"
#include "p2p/registry/hostjson.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/accessdevice_testing.h"
#include "p2p/signal/fixture_testing.h"
#include "p2p/sigwire/wire.h"

namespace kiv::p2p::ruri {
namespace {

using registry::HostAccessEvent;
using registry::testing::DevicePub;
using registry::testing::KeyFromSeed;
using registry::testing::Principal;
using testing::kClockStart;

// ---- Golden bytes from testdata/accessmanagement_golden.py

struct GoldenRequest {
  std::string capability, operation, requestId, principal, hostId, connectorPub, deviceId, enrollmentId;
  std::int64_t expiresAt = 0;
  static const json::LenientMembers<GoldenRequest>& Members() {
    using G = GoldenRequest;
    static const json::LenientMembers<G> t{
        json::Plain<&G::capability>("capability"),     json::Plain<&G::operation>("operation"),
        json::Plain<&G::requestId>("requestId"),       json::Plain<&G::principal>("principal"),
        json::Plain<&G::hostId>("hostId"),             json::Plain<&G::connectorPub>("connectorPub"),
        json::Plain<&G::deviceId>("deviceId"),         json::Plain<&G::enrollmentId>("enrollmentId"),
        json::Plain<&G::expiresAt>("expiresAt"),
    };
    return t;
  }
};

struct GoldenRow {
  std::string grant, enrollEvent, label, state;
  json::Ref<std::string> revokeEvent;
  bool pendingSync = false;
  static const json::LenientMembers<GoldenRow>& Members() {
    using G = GoldenRow;
    static const json::LenientMembers<G> t{
        json::Plain<&G::grant>("grant"),         json::Plain<&G::enrollEvent>("enrollEvent"),
        json::Plain<&G::revokeEvent>("revokeEvent"), json::Plain<&G::label>("label"),
        json::Plain<&G::state>("state"),         json::Plain<&G::pendingSync>("pendingSync"),
    };
    return t;
  }
};

struct Golden {
  GoldenRequest request;
  std::string nonce, challengeSignature, head;
  std::vector<GoldenRow> rows;
  std::string requestBytes, challengeBytes, listProofBytes, selfRevokeProofBytes, rowsDigest, emptyRowsDigest,
      pageBytes, revocationBefore, revocationAfter, revocationBytes;
  std::vector<std::string> rowBytes;
  static const json::LenientMembers<Golden>& Members() {
    using G = Golden;
    static const json::LenientMembers<G> t{
        json::Plain<&G::request>("request"),
        json::Plain<&G::nonce>("nonce"),
        json::Plain<&G::challengeSignature>("challengeSignature"),
        json::Plain<&G::rows>("rows"),
        json::Plain<&G::head>("head"),
        json::Plain<&G::requestBytes>("requestBytes"),
        json::Plain<&G::challengeBytes>("challengeBytes"),
        json::Plain<&G::listProofBytes>("listProofBytes"),
        json::Plain<&G::selfRevokeProofBytes>("selfRevokeProofBytes"),
        json::Plain<&G::rowBytes>("rowBytes"),
        json::Plain<&G::rowsDigest>("rowsDigest"),
        json::Plain<&G::emptyRowsDigest>("emptyRowsDigest"),
        json::Plain<&G::pageBytes>("pageBytes"),
        json::Plain<&G::revocationBefore>("revocationBefore"),
        json::Plain<&G::revocationAfter>("revocationAfter"),
        json::Plain<&G::revocationBytes>("revocationBytes"),
    };
    return t;
  }
};

Bytes B64(const std::string& s) { return *encoding::Base64Decode(s); }
std::string Hex(ByteView b) { return encoding::HexEncode(b); }

template <class R>
R Strict(const std::string& text) {
  R out;
  Status s = registry::DecodeHostAccessJSON(text, out, registry::kSignallingDocumentLimit);
  EXPECT_TRUE(s) << "not canonical: " << text.substr(0, 120);
  return out;
}

TEST(AccessDeviceRemoteBytes, MatchTheIndependentGenerator) {
  std::ifstream in(std::string(KIV_RURI_TESTDATA) + "/accessmanagement_golden.json");
  ASSERT_TRUE(in) << "golden file missing";
  std::stringstream text;
  text << in.rdbuf();
  Result<Golden> g = json::DecodeLenient<Golden>(text.str());
  ASSERT_TRUE(g) << g.error().Text();
  ASSERT_EQ(g->rows.size(), 2u);

  pairing::AccessManagementRequest r;
  r.Capability = g->request.capability;
  r.Operation = g->request.operation;
  r.RequestID = g->request.requestId;
  r.Principal = g->request.principal;
  r.HostID = g->request.hostId;
  r.ConnectorPub = B64(g->request.connectorPub);
  r.DeviceID = g->request.deviceId;
  r.EnrollmentID = g->request.enrollmentId;
  r.ExpiresAt = g->request.expiresAt;
  pairing::AccessManagementChallenge c{r, B64(g->nonce), B64(g->challengeSignature)};
  EXPECT_EQ(Hex(pairing::AccessManagementRequestBytes(r)), g->requestBytes);
  EXPECT_EQ(Hex(pairing::AccessManagementChallengeBytes(c)), g->challengeBytes);
  EXPECT_EQ(Hex(pairing::AccessManagementProofBytes(c)), g->listProofBytes);
  pairing::AccessManagementChallenge revoke = c;
  revoke.Request.Operation = "self-revoke";
  EXPECT_EQ(Hex(pairing::AccessManagementProofBytes(revoke)), g->selfRevokeProofBytes);

  std::vector<signal::AccessManagementRow> rows;
  for (const GoldenRow& gr : g->rows) {
    signal::AccessManagementRow row;
    row.Grant = Strict<registry::HostDeviceGrant>(gr.grant);
    row.EnrollEvent = Strict<HostAccessEvent>(gr.enrollEvent);
    if (gr.revokeEvent) row.RevokeEvent.emplace(Strict<HostAccessEvent>(*gr.revokeEvent));
    row.Label = gr.label;
    row.State = gr.state;
    row.PendingSync = gr.pendingSync;
    rows.push_back(row);
  }
  ASSERT_EQ(g->rowBytes.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(Hex(remoteRowBytes(rows[i])), g->rowBytes[i]) << i;
  const crypto::Sha256Digest digest = remoteRowsDigest(rows);
  EXPECT_EQ(Hex(ByteView(digest.data(), digest.size())), g->rowsDigest);
  const crypto::Sha256Digest empty = remoteRowsDigest({});
  EXPECT_EQ(Hex(ByteView(empty.data(), empty.size())), g->emptyRowsDigest);

  std::vector<signal::AccessManagementPage> pages =
      RemoteListPages(r, "0123456789abcdef0123456789abcdef", 7, B64(g->head), rows);
  ASSERT_EQ(pages.size(), 1u);  // two rows fit one page; the golden page is page 1 of 2 with row 2
  signal::AccessManagementPage page = pages[0];
  page.Page = 1;
  page.Pages = 2;
  page.Rows = {rows[1]};
  EXPECT_EQ(Hex(remotePageBytes(page)), g->pageBytes);

  signal::AccessManagementRevocation rev;
  rev.Request = revoke.Request;
  rev.Event = *rows[1].RevokeEvent;
  rev.PendingSync = true;
  const Bytes event_bytes = registry::HostEventBytes(rev.Event);
  std::string length(16, '0');
  {
    std::uint64_t n = event_bytes.size();
    for (int i = 0; i < 8; ++i) {
      static const char* digits = "0123456789abcdef";
      const unsigned b = (n >> (8 * i)) & 0xFF;
      length[static_cast<std::size_t>(2 * i)] = digits[b >> 4];
      length[static_cast<std::size_t>(2 * i + 1)] = digits[b & 0xF];
    }
  }
  EXPECT_EQ(Hex(remoteRevocationBytes(rev)), g->revocationBefore + length + Hex(event_bytes) + g->revocationAfter);
  EXPECT_EQ(Hex(remoteRevocationBytes(rev)), g->revocationBytes);
}

TEST(AccessDeviceRemoteBytes, TheGoldenFileIsTheGeneratorsOutput) {
  const std::string dir = KIV_RURI_TESTDATA;
  const std::string out = ::testing::TempDir() + "accessmanagement_golden.json";
  const std::string command = "python3 " + dir + "/accessmanagement_golden.py " + out;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string made = read(out);
  EXPECT_FALSE(made.empty());
  EXPECT_EQ(made, read(dir + "/accessmanagement_golden.json"));
  std::remove(out.c_str());
}

TEST(AccessDeviceRemoteBytes, PagesOfEightRows) {
  pairing::AccessManagementRequest r;
  r.RequestID = "req-0123456789abcdef";
  struct Row {
    std::size_t rows;
    std::vector<std::size_t> per_page;
  };
  const Row table[] = {{0, {0}}, {1, {1}}, {8, {8}}, {9, {8, 1}}, {17, {8, 8, 1}}};
  for (const Row& t : table) {
    std::vector<signal::AccessManagementRow> rows(t.rows);
    for (std::size_t i = 0; i < t.rows; ++i) rows[i].Label = "row " + std::to_string(i);
    std::vector<signal::AccessManagementPage> pages = RemoteListPages(r, "snap", 3, kiv::Bytes(32), rows);
    ASSERT_EQ(pages.size(), t.per_page.size()) << t.rows;
    const crypto::Sha256Digest all = remoteRowsDigest(rows);
    std::size_t seen = 0;
    for (std::size_t p = 0; p < pages.size(); ++p) {
      EXPECT_EQ(pages[p].Rows.size(), t.per_page[p]) << t.rows << " page " << p;
      EXPECT_EQ(pages[p].Page, static_cast<std::int64_t>(p));
      EXPECT_EQ(pages[p].Pages, static_cast<std::int64_t>(pages.size()));
      EXPECT_EQ(pages[p].Total, static_cast<std::int64_t>(t.rows));
      EXPECT_EQ(pages[p].Digest, Bytes(all.begin(), all.end()));
      EXPECT_EQ(pages[p].SnapshotId, "snap");
      for (const auto& row : pages[p].Rows) EXPECT_EQ(row.Label, "row " + std::to_string(seen++));
    }
  }
}

// ---- The exchange, over a signalling connection to the test service

struct RemoteFixture : testing::ManagerFixture {
  RemoteFixture() : service([] {
      signal::fixture::Options o;
      o.tls = false;
      return o;
    }()) {}

  bool Start() {
    manager = Attached();
    if (!manager) return false;
    Result<sigwire::Dialed> d = sigwire::DialChallengeOnly(Context::Background(clock), service.URL(), {});
    if (!d) return false;
    wire = std::move(d->wire);
    session = service.NextSession();
    return session != nullptr;
  }
  ~RemoteFixture() {
    if (wire) wire->CloseAndWait();
  }

  pairing::AccessManagementRequest Request(const std::string& op, const HostAccessEvent& device,
                                           std::int64_t ahead = 30, const std::string& id = "req-0123456789abcdef") {
    return ManagementRequest(op, device, ahead, id);
  }
  // Hands one message to the manager and returns its reply, if any.
  std::optional<signal::AccessManagement> Handle(const signal::AccessManagement& m,
                                                 std::chrono::milliseconds wait = signal::fixture::kWait) {
    Result<std::string> text = signal::Marshal(m);
    EXPECT_TRUE(text);
    return HandleRaw(*text, wait);
  }
  std::optional<signal::AccessManagement> HandleRaw(const std::string& raw,
                                                    std::chrono::milliseconds wait = signal::fixture::kWait) {
    manager->remoteAccessManagement(Context::Background(clock), *wire, raw);
    return Next(wait);
  }
  std::optional<signal::AccessManagement> Next(std::chrono::milliseconds wait = signal::fixture::kWait) {
    std::optional<std::string> reply = session->Next(wait);
    if (!reply) return std::nullopt;
    signal::AccessManagement out;
    EXPECT_TRUE(registry::DecodeHostAccessJSON(*reply, out, kRemoteMessageLimit)) << *reply;
    return out;
  }
  static signal::AccessManagement StartOf(const pairing::AccessManagementRequest& r) {
    signal::AccessManagement m;
    m.V = 1;
    m.Type = std::string(signal::kTypeAccessManagementStart);
    m.Request = r;
    return m;
  }
  // The device's proof for a challenge, signed with device `n`'s key.
  static signal::AccessManagement ProofOf(const pairing::AccessManagementChallenge& c, unsigned n) {
    signal::AccessManagement m;
    m.V = 1;
    m.Type = std::string(signal::kTypeAccessManagementProof);
    m.Request = c.Request;
    m.Challenge.emplace(c);
    const registry::testing::TestKey key = KeyFromSeed(static_cast<unsigned char>(0x80 + n));
    Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(key.priv, pairing::AccessManagementProofBytes(c));
    m.Proof = kiv::Bytes(sig->begin(), sig->end());
    return m;
  }
  // Start and proof; the host's answer to the proof.
  std::optional<signal::AccessManagement> Exchange(const pairing::AccessManagementRequest& r, unsigned n) {
    std::optional<signal::AccessManagement> challenge = Handle(StartOf(r));
    if (!challenge || challenge->Type != signal::kTypeAccessManagementChallenge || !challenge->Challenge) {
      ADD_FAILURE() << "no challenge: " << (challenge ? challenge->Type + " " + challenge->Error : "none");
      return std::nullopt;
    }
    EXPECT_TRUE(pairing::VerifyAccessManagementChallenge(h.key.pub, *challenge->Challenge));
    return Handle(ProofOf(*challenge->Challenge, n));
  }

  signal::fixture::Service service;
  std::shared_ptr<AccessDeviceManager> manager;
  std::unique_ptr<sigwire::Wire> wire;
  std::shared_ptr<signal::fixture::Session> session;
};

TEST(AccessDeviceRemote, TheRequestMustExpireWithinThirtySeconds) {
  RemoteFixture f;
  ASSERT_TRUE(f.Start());
  const HostAccessEvent e = f.Active(Principal(1), 1);
  struct Row {
    std::int64_t ahead;
    const char* want;
  };
  int n = 0;
  for (const Row& r : {Row{31, "access-device-management-refused"}, Row{30, "access-device-management-challenge"},
                       Row{0, "access-device-management-refused"}, Row{-5, "access-device-management-refused"}}) {
    const std::string id = "req-expiry-000000" + std::to_string(n++);
    std::optional<signal::AccessManagement> got = f.Handle(f.StartOf(f.Request("list", e, r.ahead, id)));
    ASSERT_TRUE(got) << r.ahead;
    EXPECT_EQ(got->Type, r.want) << r.ahead;
    if (got->Type == signal::kTypeAccessManagementRefused) {
      EXPECT_EQ(got->Error, "refused");
    }
  }
}

TEST(AccessDeviceRemote, AListComesInSignedPagesWithOneSnapshot) {
  RemoteFixture f;
  ASSERT_TRUE(f.Start());
  const std::string p = Principal(1);
  std::vector<HostAccessEvent> devices;
  for (unsigned i = 1; i <= 9; ++i) devices.push_back(f.Active(p, i));
  std::optional<signal::AccessManagement> first = f.Exchange(f.Request("list", devices[0]), 1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Type, signal::kTypeAccessManagementPage) << first->Error;
  std::optional<signal::AccessManagement> second = f.Next();
  ASSERT_TRUE(second);
  std::vector<signal::AccessManagementRow> all;
  for (const signal::AccessManagement* m : {&*first, &*second}) {
    ASSERT_TRUE(m->Page);
    const signal::AccessManagementPage& page = *m->Page;
    EXPECT_TRUE(crypto::Ed25519Verify(f.h.key.pub, remotePageBytes(page), page.Signature));
    EXPECT_EQ(page.SnapshotId, first->Page->SnapshotId);
    EXPECT_EQ(page.Pages, 2);
    EXPECT_EQ(page.Total, 9);
    EXPECT_EQ(page.Revision, 9u);
    all.insert(all.end(), page.Rows.begin(), page.Rows.end());
  }
  EXPECT_EQ(first->Page->SnapshotId.size(), 32u);
  ASSERT_EQ(all.size(), 9u);
  const crypto::Sha256Digest digest = remoteRowsDigest(all);
  EXPECT_EQ(first->Page->Digest, Bytes(digest.begin(), digest.end()));
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].Grant.DeviceID, all[i].Grant.DeviceID);
  for (const auto& row : all) {
    EXPECT_EQ(row.State, "active");
    EXPECT_FALSE(row.PendingSync);
    EXPECT_EQ(row.EnrollEvent.DeviceID, row.Grant.DeviceID);
    EXPECT_EQ(row.EnrollEvent.Operation, "enroll");
  }
  EXPECT_FALSE(f.Next(std::chrono::milliseconds(200)));  // nothing more
}

TEST(AccessDeviceRemote, ChallengesAreUsedOnceAndMustBeEchoedExactly) {
  RemoteFixture f;
  ASSERT_TRUE(f.Start());
  const HostAccessEvent e = f.Active(Principal(1), 1);
  std::optional<signal::AccessManagement> challenge = f.Handle(f.StartOf(f.Request("list", e)));
  ASSERT_TRUE(challenge && challenge->Challenge);
  // A second start for the same device while one is outstanding.
  std::optional<signal::AccessManagement> busy =
      f.Handle(f.StartOf(f.Request("list", e, 30, "req-another-00000001")));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->Error, "busy");
  // A proof whose echoed challenge has another signature: refused, and the challenge is gone.
  pairing::AccessManagementChallenge altered = *challenge->Challenge;
  altered.Signature[0] ^= std::byte{1};
  signal::AccessManagement bad = f.ProofOf(*challenge->Challenge, 1);
  bad.Challenge.emplace(altered);
  std::optional<signal::AccessManagement> refused = f.Handle(bad);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Type, signal::kTypeAccessManagementRefused);
  EXPECT_EQ(refused->Error, "refused");
  EXPECT_EQ(f.manager->RemoteChallengesForTest(), 0u);
  std::optional<signal::AccessManagement> late = f.Handle(f.ProofOf(*challenge->Challenge, 1));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Error, "refused");

  // A proof signed by another device's key.
  std::optional<signal::AccessManagement> again = f.Handle(f.StartOf(f.Request("list", e, 30, "req-third-000000001")));
  ASSERT_TRUE(again && again->Challenge);
  std::optional<signal::AccessManagement> wrong_key = f.Handle(f.ProofOf(*again->Challenge, 2));
  ASSERT_TRUE(wrong_key);
  EXPECT_EQ(wrong_key->Error, "refused");

  // A start carrying more than its request, and an undecodable message, which gets no reply.
  signal::AccessManagement stuffed = f.StartOf(f.Request("list", e, 30, "req-fourth-00000001"));
  stuffed.Error = "x";
  std::optional<signal::AccessManagement> stuffed_reply = f.Handle(stuffed);
  ASSERT_TRUE(stuffed_reply);
  EXPECT_EQ(stuffed_reply->Error, "refused");
  EXPECT_FALSE(f.HandleRaw(R"({"v":1,"type":"access-device-management-start"} )", std::chrono::milliseconds(200)));
}

TEST(AccessDeviceRemote, SelfRevokeGoesAheadBesideLiveSessionsAndListDoesNot) {
  RemoteFixture f;
  ASSERT_TRUE(f.Start());
  const std::string p = Principal(1);
  const HostAccessEvent one = f.Active(p, 1);
  const HostAccessEvent two = f.Active(p, 2);
  std::vector<SessionReservation> held;
  std::vector<int> stopped(2, 0);
  std::vector<std::shared_ptr<AccessSession>> sessions;
  for (unsigned i = 0; i < 2; ++i) {
    auto s = std::make_shared<AccessSession>();
    s->sid = "s" + std::to_string(i);
    s->principal = p;
    s->deviceID = registry::DeviceID(DevicePub(i + 1));
    s->devicePub = DevicePub(i + 1);
    s->stop = [&stopped, i] { ++stopped[i]; };
    held.push_back(f.manager->reserveSession(s->sid));
    ASSERT_TRUE(f.manager->bindSession(s));
    sessions.push_back(s);
  }
  std::optional<signal::AccessManagement> list = f.Handle(f.StartOf(f.Request("list", one)));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Error, "busy");

  std::optional<signal::AccessManagement> revoked = f.Exchange(f.Request("self-revoke", one), 1);
  ASSERT_TRUE(revoked);
  ASSERT_EQ(revoked->Type, signal::kTypeAccessManagementRevoked) << revoked->Error;
  ASSERT_TRUE(revoked->Revocation);
  const signal::AccessManagementRevocation& rev = *revoked->Revocation;
  EXPECT_TRUE(crypto::Ed25519Verify(f.h.key.pub, remoteRevocationBytes(rev), rev.Signature));
  EXPECT_EQ(rev.Event.Operation, "revoke");
  EXPECT_EQ(rev.Event.DeviceID, one.DeviceID);
  EXPECT_TRUE(rev.PendingSync);  // the revocation still waits in "pending-signal"
  EXPECT_EQ(stopped, (std::vector<int>{1, 0}));
  Result<PairedStore> s = LoadPairedStore(f.path);
  EXPECT_FALSE(s->LookupActiveDevice(p, f.h.host_id, one.DeviceID));
  EXPECT_TRUE(s->LookupActiveDevice(p, f.h.host_id, two.DeviceID));

  // The revoked device fetches its receipt: the same event, still pending until acknowledged.
  std::optional<signal::AccessManagement> receipt =
      f.Exchange(f.Request("self-revoke-receipt", one, 30, "req-receipt-00000001"), 1);
  ASSERT_TRUE(receipt && receipt->Revocation) << (receipt ? receipt->Error : "none");
  EXPECT_EQ(receipt->Revocation->Event, rev.Event);
  EXPECT_TRUE(receipt->Revocation->PendingSync);
  ASSERT_TRUE(f.Ack(rev.Event));
  std::optional<signal::AccessManagement> settled =
      f.Exchange(f.Request("self-revoke-receipt", one, 30, "req-receipt-00000002"), 1);
  ASSERT_TRUE(settled && settled->Revocation);
  EXPECT_FALSE(settled->Revocation->PendingSync);
  // A revoked device lists nothing, and an active one cannot fetch a receipt.
  for (auto& r : held) r.release();
  std::optional<signal::AccessManagement> gone = f.Handle(f.StartOf(f.Request("list", one, 30, "req-list-0000000009")));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Error, "refused");
  std::optional<signal::AccessManagement> unrevoked =
      f.Handle(f.StartOf(f.Request("self-revoke-receipt", two, 30, "req-receipt-00000003")));
  ASSERT_TRUE(unrevoked);
  EXPECT_EQ(unrevoked->Error, "refused");
}

}  // namespace
}  // namespace kiv::p2p::ruri
