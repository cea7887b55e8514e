#include "p2p/signal/messages.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock/thread_time_testing.h"
#include "p2p/signal/envelope.h"

namespace kiv::p2p::signal {
namespace {

Bytes B(std::string_view s) {
  Bytes out;
  for (char c : s) out.push_back(static_cast<std::byte>(c));
  return out;
}

// ---- Fixtures: the nested records, small but with every member set, and their bytes.

registry::HostDeviceGrant Grant() {
  registry::HostDeviceGrant g;
  g.Principal = "p";
  g.HostID = "h";
  g.ConnectorPub = B("c");
  g.DeviceID = "d";
  g.DevicePub = B("k");
  g.EnrollmentID = "e";
  g.Revision = 1;
  g.Rights = "connect";
  g.Signature = B("s");
  return g;
}
const std::string kGrant =
    R"({"principal":"p","hostId":"h","connectorPub":"Yw==","deviceId":"d","devicePub":"aw==",)"
    R"("enrollmentId":"e","enrolledAt":null,"revision":1,"rights":"connect","signature":"cw=="})";

registry::HostAccessEvent Enroll() {
  registry::HostAccessEvent e;
  e.Principal = "p";
  e.HostID = "h";
  e.ConnectorPub = B("c");
  e.Revision = 1;
  e.PreviousHead = B("p");
  e.Operation = "enroll";
  e.TransactionID = "e";
  e.DeviceID = "d";
  e.EnrollmentID = "e";
  e.Grant.emplace(Grant());
  e.Signature = B("s");
  return e;
}
const std::string kEnroll =
    R"({"principal":"p","hostId":"h","connectorPub":"Yw==","revision":1,"previousHead":"cA==",)"
    R"("operation":"enroll","transactionId":"e","deviceId":"d","enrollmentId":"e","at":null,)"
    R"("grant":)" + kGrant + R"(,"signature":"cw=="})";

registry::HostAccessEvent Revoke() {
  registry::HostAccessEvent e = Enroll();
  e.Revision = 2;
  e.Operation = "revoke";
  e.TransactionID = "t";
  e.At.emplace("2026-01-01T00:00:00Z");
  e.Grant.reset();
  return e;
}
const std::string kRevoke =
    R"({"principal":"p","hostId":"h","connectorPub":"Yw==","revision":2,"previousHead":"cA==",)"
    R"("operation":"revoke","transactionId":"t","deviceId":"d","enrollmentId":"e",)"
    R"("at":"2026-01-01T00:00:00Z","grant":null,"signature":"cw=="})";

registry::HostAccessReceipt Receipt() {
  registry::HostAccessReceipt r;
  r.Principal = "p";
  r.HostID = "h";
  r.DeviceID = "d";
  r.EnrollmentID = "e";
  r.TransactionID = "e";
  r.Revision = 1;
  r.EventHash = B("x");
  r.SignalPub = B("p");
  r.Signature = B("s");
  return r;
}
const std::string kReceipt =
    R"({"principal":"p","hostId":"h","deviceId":"d","enrollmentId":"e","transactionId":"e",)"
    R"("revision":1,"eventHash":"eA==","grantHash":"","signalPub":"cA==","signature":"cw=="})";

registry::HostAccessAcknowledgment Ack() {
  registry::HostAccessAcknowledgment a;
  a.Principal = "p";
  a.HostID = "h";
  a.DeviceID = "d";
  a.EnrollmentID = "e";
  a.TransactionID = "e";
  a.Revision = 1;
  a.EventHash = B("x");
  a.ReceiptHash = B("p");
  a.Signature = B("s");
  return a;
}
const std::string kAck =
    R"({"principal":"p","hostId":"h","deviceId":"d","enrollmentId":"e","transactionId":"e",)"
    R"("revision":1,"eventHash":"eA==","receiptHash":"cA==","signature":"cw=="})";

pairing::AccessDeviceAuthorization Auth() {
  pairing::AccessDeviceAuthorization a;
  a.Request.Capability = "host-access-device-v1";
  a.Request.TransactionID = "e";
  a.Request.Rendezvous = "r";
  a.Request.ExpiresAt = 5;
  a.Request.Principal = "p";
  a.Request.HostID = "h";
  a.Request.ConnectorPub = B("c");
  a.Request.DevicePub = B("k");
  a.Request.Label = "L<&>";
  a.DeviceSignature = B("s");
  a.HostSignature = B("s");
  a.ClaimSignature = B("s");
  a.AcceptSignature = B("s");
  return a;
}
const std::string kAuth =
    R"({"request":{"capability":"host-access-device-v1","transactionId":"e","rendezvous":"r",)"
    R"("expiresAt":5,"expectedRevision":0,"expectedHead":"","principal":"p","hostId":"h",)"
    R"("connectorPub":"Yw==","devicePub":"aw==","label":"L\u003c\u0026\u003e"},)"
    R"("deviceSignature":"cw==","hostSignature":"cw==","claimSignature":"cw==",)"
    R"("acceptSignature":"cw=="})";

pairing::AccessManagementRequest MReq() {
  pairing::AccessManagementRequest r;
  r.Capability = "host-access-device-management-v1";
  r.Operation = "list";
  r.RequestID = "q";
  r.Principal = "p";
  r.HostID = "h";
  r.ConnectorPub = B("c");
  r.DeviceID = "d";
  r.EnrollmentID = "e";
  r.ExpiresAt = 9;
  return r;
}
const std::string kMReq =
    R"({"capability":"host-access-device-management-v1","operation":"list","requestId":"q",)"
    R"("principal":"p","hostId":"h","connectorPub":"Yw==","deviceId":"d","enrollmentId":"e",)"
    R"("expiresAt":9})";

AccessDeviceCommit Commit(bool aborts) {
  AccessDeviceCommit c;
  c.Authorization = Auth();
  c.Event = Enroll();
  if (aborts) c.Aborts.push_back(registry::ExpiredAccessAbort{Enroll(), Auth(), Revoke()});
  return c;
}
const std::string kCommit = R"({"authorization":)" + kAuth + R"(,"event":)" + kEnroll + "}";
const std::string kCommitAborts = R"({"authorization":)" + kAuth + R"(,"event":)" + kEnroll +
                                  R"(,"aborts":[{"enrollment":)" + kEnroll +
                                  R"(,"authorization":)" + kAuth + R"(,"revoke":)" + kRevoke +
                                  "}]}";

AccessDeviceBundle Bundle(bool ack) {
  AccessDeviceBundle b;
  b.Event = Enroll();
  b.Receipt = Receipt();
  if (ack) b.Acknowledgment.emplace(Ack());
  return b;
}
const std::string kBundle =
    R"({"event":)" + kEnroll + R"(,"receipt":)" + kReceipt + R"(,"acknowledgment":null})";
const std::string kBundleAck =
    R"({"event":)" + kEnroll + R"(,"receipt":)" + kReceipt + R"(,"acknowledgment":)" + kAck + "}";

TurnBlock Turn() {
  return TurnBlock{{"turns:t.example:443?transport=tcp"}, "u", "pw", 600};
}
const std::string kTurn =
    R"({"urls":["turns:t.example:443?transport=tcp"],"username":"u","credential":"pw","ttlSec":600})";

template <class T>
T With(Envelope e, T body) {
  static_cast<Envelope&>(body) = std::move(e);
  return body;
}

// Marshal gives the golden bytes; reading them gives the record back; writing that again gives
// the same bytes.
template <class T>
void ExpectGolden(const T& message, const std::string& want) {
  Result<std::string> bytes = Marshal(message);
  ASSERT_TRUE(bytes) << want << ": " << bytes.error().Text();
  EXPECT_EQ(*bytes, want);
  ASSERT_TRUE(Peek(*bytes)) << want;
  Result<T> back = Unmarshal<T>(*bytes);
  ASSERT_TRUE(back) << want << ": " << back.error().Text();
  EXPECT_TRUE(*back == message) << want;
  Result<std::string> again = Marshal(*back);
  ASSERT_TRUE(again) << want;
  EXPECT_EQ(*again, want);
}

TEST(SignalCatalogue, RoutingAndSessionMessages) {
  ExpectGolden(With({1, "challenge", ""}, Challenge{{}, B("n")}),
               R"({"v":1,"type":"challenge","nonce":"bg=="})");
  ExpectGolden(With({1, "hello", ""}, Hello{{}, "tok"}), R"({"v":1,"type":"hello","token":"tok"})");
  ExpectGolden(With({1, "register", ""},
                    Register{{}, "h", B("p"), "kiv-link-0.1.0", {"rdp", "ssh"}, B("x")}),
               R"({"v":1,"type":"register","hostId":"h","pub":"cA==",)"
               R"("connectorVersion":"kiv-link-0.1.0","targets":["rdp","ssh"],"proof":"eA=="})");
  ExpectGolden(With({1, "register", ""}, Register{{}, "h", B("p"), "", {}, B("x")}),
               R"({"v":1,"type":"register","hostId":"h","pub":"cA==","proof":"eA=="})");
  ExpectGolden(With({1, "register-ok", ""}, RegisterOK{{}, "host-access-device-v1", B("p"), "h"}),
               R"({"accessCapability":"host-access-device-v1","accessProof":"cA==","v":1,)"
               R"("type":"register-ok","hostId":"h"})");
  ExpectGolden(With({1, "register-ok", ""}, RegisterOK{{}, "", {}, "h"}),
               R"({"v":1,"type":"register-ok","hostId":"h"})");
  ExpectGolden(With({1, "register-pairing-window", ""},
                    RegisterPairingWindow{{}, "cap", "h", B("p"), "r", -5, B("x")}),
               R"({"accessCapability":"cap","v":1,"type":"register-pairing-window","hostId":"h",)"
               R"("pub":"cA==","rendezvous":"r","exp":-5,"proof":"eA=="})");
  ExpectGolden(With({1, "connect", ""}, Connect{{}, "c", "d", "e", "h", "rdp"}),
               R"({"accessCapability":"c","deviceId":"d","enrollmentId":"e","v":1,)"
               R"("type":"connect","hostId":"h","proto":"rdp"})");
  ExpectGolden(With({1, "connect", ""}, Connect{{}, "", "", "", "h", "rdp"}),
               R"({"v":1,"type":"connect","hostId":"h","proto":"rdp"})");
  ExpectGolden(
      With({1, "connect-ok", "s"}, ConnectOK{{}, 2, 4, {"s", "a.b.c"}, json::Ref<TurnBlock>(Turn())}),
      R"({"pathObservationsVersion":2,"v":1,"type":"connect-ok","sid":"s","gen":4,)"
      R"("lease":{"sid":"s","jws":"a.b.c"},"turn":)" + kTurn + "}");
  // No path observations version and no TURN block: both members left out.
  ExpectGolden(With({1, "connect-ok", ""}, ConnectOK{{}, 0, 0, {}, {}}),
               R"({"v":1,"type":"connect-ok","gen":0,"lease":{"sid":"","jws":""}})");
  ExpectGolden(With({1, "connect-err", ""}, ConnectErr{{}, "host-offline"}),
               R"({"v":1,"type":"connect-err","code":"host-offline"})");
  ExpectGolden(With({1, "session-open", "s"},
                    SessionOpen{{}, 1, "c", "d", "e", 3, "rdp", "p", {"s", "j"},
                                json::Ref<TurnBlock>(Turn())}),
               R"({"pathObservationsVersion":1,"accessCapability":"c","deviceId":"d",)"
               R"("enrollmentId":"e","v":1,"type":"session-open","sid":"s","gen":3,"proto":"rdp",)"
               R"("principal":"p","lease":{"sid":"s","jws":"j"},"turn":)" + kTurn + "}");
  ExpectGolden(With({1, "session-open", "s"}, SessionOpen{{}, 0, "", "", "", 3, "rdp", "p", {"s", "j"}, {}}),
               R"({"v":1,"type":"session-open","sid":"s","gen":3,"proto":"rdp","principal":"p",)"
               R"("lease":{"sid":"s","jws":"j"}})");
  ExpectGolden(With({1, "offer", "s"}, Offer{{}, 1, "v=0\r\n", {R"({"sid":"s","c":{}})"}}),
               R"({"v":1,"type":"offer","sid":"s","gen":1,"sdp":"v=0\r\n",)"
               R"("transcript":{"sid":"s","c":{}}})");
  ExpectGolden(With({1, "answer", "s"}, Offer{{}, 1, "x", {}}),
               R"({"v":1,"type":"answer","sid":"s","gen":1,"sdp":"x"})");
  ExpectGolden(With({1, "candidate", "s"}, Candidate{{}, {R"({"candidate":"c","sdpMid":"0"})"}}),
               R"({"v":1,"type":"candidate","sid":"s","cand":{"candidate":"c","sdpMid":"0"}})");
  ExpectGolden(With({1, "resume", "s"}, Resume{}), R"({"v":1,"type":"resume","sid":"s"})");
  ExpectGolden(With({1, "bye", "s"}, Bye{{}, "done"}),
               R"({"v":1,"type":"bye","sid":"s","reason":"done"})");
  ExpectGolden(With({1, "bye", "s"}, Bye{{}, ""}), R"({"v":1,"type":"bye","sid":"s"})");
  ExpectGolden(With({1, "lease", "s"}, Lease{{}, "a.b.c", "q"}),
               R"({"v":1,"type":"lease","sid":"s","jws":"a.b.c","reqId":"q"})");
  ExpectGolden(With({1, "lease", "s"}, Lease{{}, "a.b.c", ""}),
               R"({"v":1,"type":"lease","sid":"s","jws":"a.b.c"})");
  PathObservation last{1, 18446744073709551615u, "client", "host", "relay", true};
  PathObservation plain{1, 2, "host", "srflx", "prflx", false};
  ExpectGolden(With({1, "lease-renew", "s"}, LeaseRenew{{}, {last}, "q"}),
               R"({"paths":[{"generation":1,"sequence":18446744073709551615,"side":"client",)"
               R"("localType":"host","remoteType":"relay","terminal":true}],"v":1,)"
               R"("type":"lease-renew","sid":"s","reqId":"q"})");
  ExpectGolden(With({1, "lease-renew", "s"}, LeaseRenew{{}, {}, ""}),
               R"({"v":1,"type":"lease-renew","sid":"s"})");
  ExpectGolden(With({1, "session-terminate", ""}, SessionTerminate{{}, "host", "h", "r"}),
               R"({"v":1,"type":"session-terminate","scope":"host","host":"h","reason":"r"})");
  ExpectGolden(With({1, "session-terminate", "s"}, SessionTerminate{}),
               R"({"v":1,"type":"session-terminate","sid":"s"})");
  ExpectGolden(With({1, "report", "s"}, Report{{}, {plain}, "host", "ok", {R"({"a":[1,2]})"}}),
               R"({"paths":[{"generation":1,"sequence":2,"side":"host","localType":"srflx",)"
               R"("remoteType":"prflx"}],"v":1,"type":"report","sid":"s","side":"host",)"
               R"("outcome":"ok","payload":{"a":[1,2]}})");
  ExpectGolden(With({1, "report", "s"}, Report{{}, {}, "client", "", {}}),
               R"({"v":1,"type":"report","sid":"s","side":"client"})");
  ExpectGolden(With({1, "approval-request", "s"},
                    ApprovalRequest{{}, {"s", "h", "rdp", "p", B("k"), "ask", B("n"), 7}, B("s")}),
               R"({"v":1,"type":"approval-request","sid":"s","req":{"sid":"s","hostId":"h",)"
               R"("proto":"rdp","principal":"p","initiatorDevicePub":"aw==","policy":"ask",)"
               R"("nonce":"bg==","exp":7},"reqSig":"cw=="})");
  ExpectGolden(With({1, "approval-response", "s"}, ApprovalResponse{{}, 255, B("k"), B("s")}),
               R"({"v":1,"type":"approval-response","sid":"s","verdict":255,)"
               R"("responderDevicePub":"aw==","respSig":"cw=="})");
}

TEST(SignalCatalogue, PairingAndAccessDeviceMessages) {
  for (std::string_view type : {kTypePakeA, kTypePakeB, kTypePakeConfirm, kTypePakePayload,
                                kTypeAccessDeviceOffer}) {
    ExpectGolden(With({1, std::string(type), ""}, PakeLeg{{}, "r", {R"({"x":"y"})"}}),
                 R"({"v":1,"type":")" + std::string(type) +
                     R"(","rendezvous":"r","payload":{"x":"y"}})");
  }
  ExpectGolden(With({1, "pair-claim", ""},
                    PairClaim{{}, json::Ref<pairing::AccessDeviceAuthorization>(Auth()), "r", "p",
                              B("k"), B("s")}),
               R"({"access":)" + kAuth +
                   R"(,"v":1,"type":"pair-claim","rendezvous":"r","principal":"p",)"
                   R"("devicePub":"aw==","claimSig":"cw=="})");
  ExpectGolden(With({1, "pair-claim", ""}, PairClaim{{}, {}, "r", "p", B("k"), B("s")}),
               R"({"v":1,"type":"pair-claim","rendezvous":"r","principal":"p",)"
               R"("devicePub":"aw==","claimSig":"cw=="})");
  ExpectGolden(With({1, "pair-claim-accept", ""},
                    PairClaimAccept{{}, json::Ref<AccessDeviceCommit>(Commit(true)), "r", B("s")}),
               R"({"access":)" + kCommitAborts +
                   R"(,"v":1,"type":"pair-claim-accept","rendezvous":"r","acceptSig":"cw=="})");
  ExpectGolden(With({1, "pair-claim-accept", ""}, PairClaimAccept{{}, {}, "r", B("s")}),
               R"({"v":1,"type":"pair-claim-accept","rendezvous":"r","acceptSig":"cw=="})");
  ExpectGolden(With({1, "pair-ok", ""},
                    PairOK{{}, json::Ref<AccessDeviceBundle>(Bundle(false)), "r", "h"}),
               R"({"access":)" + kBundle + R"(,"v":1,"type":"pair-ok","rendezvous":"r","hostId":"h"})");
  // Without an access bundle the member is left out.
  ExpectGolden(With({1, "pair-ok", ""}, PairOK{{}, {}, "r", "h"}),
               R"({"v":1,"type":"pair-ok","rendezvous":"r","hostId":"h"})");
  ExpectGolden(With({1, "access-device-receipt", ""}, AccessDeviceReceipt{{}, "r", Bundle(true)}),
               R"({"v":1,"type":"access-device-receipt","rendezvous":"r","bundle":)" + kBundleAck +
                   "}");
  ExpectGolden(With({1, "access-device-committed", ""}, AccessDeviceCommitted{{}, "r", Ack()}),
               R"({"v":1,"type":"access-device-committed","rendezvous":"r","acknowledgment":)" +
                   kAck + "}");
  using EventRef = json::Ref<registry::HostAccessEvent>;
  ExpectGolden(With({1, "access-device-sync", ""},
                    AccessDeviceSync{{}, Commit(false), EventRef(Revoke()), EventRef(Revoke()),
                                     EventRef(Enroll()),
                                     json::Ref<registry::HostAccessAcknowledgment>(Ack()), B("x")}),
               R"({"v":1,"type":"access-device-sync","commit":)" + kCommit +
                   R"(,"recoveryEvent":)" + kRevoke + R"(,"revokeEvent":)" + kRevoke +
                   R"(,"migrationEvent":)" + kEnroll + R"(,"acknowledgment":)" + kAck +
                   R"(,"proof":"eA=="})");
  ExpectGolden(With({1, "access-device-sync", ""},
                    AccessDeviceSync{{}, Commit(false), {}, {}, {}, {}, B("x")}),
               R"({"v":1,"type":"access-device-sync","commit":)" + kCommit + R"(,"proof":"eA=="})");
  ExpectGolden(With({1, "access-device-watch", ""},
                    AccessDeviceWatch{{}, "h", "d", "e", 9007199254740993u, B("x")}),
               R"({"v":1,"type":"access-device-watch","hostId":"h","deviceId":"d",)"
               R"("enrollmentId":"e","afterRevision":9007199254740993,"proof":"eA=="})");
  ExpectGolden(With({1, "access-device-added", ""}, AccessDeviceAdded{{}, Bundle(false)}),
               R"({"v":1,"type":"access-device-added","bundle":)" + kBundle + "}");

  AccessManagementRow row{Grant(), Enroll(), {}, "laptop", "active", false};
  AccessManagementRow revoked{Grant(), Enroll(), json::Ref<registry::HostAccessEvent>(Revoke()),
                              "", "revoked", true};
  const std::string kRow = R"({"grant":)" + kGrant + R"(,"enrollEvent":)" + kEnroll +
                           R"(,"revokeEvent":null,"label":"laptop","state":"active",)"
                           R"("pendingSync":false})";
  const std::string kRevokedRow = R"({"grant":)" + kGrant + R"(,"enrollEvent":)" + kEnroll +
                                  R"(,"revokeEvent":)" + kRevoke +
                                  R"(,"label":"","state":"revoked","pendingSync":true})";
  AccessManagement full;
  static_cast<Envelope&>(full) = {1, "access-device-management-page", ""};
  full.Request = MReq();
  full.Challenge.emplace(pairing::AccessManagementChallenge{MReq(), B("n"), B("s")});
  full.Proof = B("x");
  full.Page.emplace(
      AccessManagementPage{MReq(), "snap", 3, B("x"), 1, 1, 2, B("x"), {row, revoked}, B("s")});
  full.Revocation.emplace(AccessManagementRevocation{MReq(), Revoke(), true, B("s")});
  full.Error = "busy";
  ExpectGolden(full, R"({"v":1,"type":"access-device-management-page","request":)" + kMReq +
                         R"(,"challenge":{"request":)" + kMReq +
                         R"(,"nonce":"bg==","signature":"cw=="},"proof":"eA==","page":{"request":)" +
                         kMReq +
                         R"(,"snapshotId":"snap","revision":3,"head":"eA==","page":1,"pages":1,)"
                         R"("total":2,"digest":"eA==","rows":[)" +
                         kRow + "," + kRevokedRow + R"(],"signature":"cw=="},"revocation":{"request":)" +
                         kMReq + R"(,"event":)" + kRevoke +
                         R"(,"pendingSync":true,"signature":"cw=="},"error":"busy"})");
  for (std::string_view type :
       {kTypeAccessManagementStart, kTypeAccessManagementChallenge, kTypeAccessManagementProof,
        kTypeAccessManagementPage, kTypeAccessManagementRefused, kTypeAccessManagementRevoked}) {
    ExpectGolden(With({1, std::string(type), ""}, AccessManagement{{}, MReq(), {}, {}, {}, {}, ""}),
                 R"({"v":1,"type":")" + std::string(type) + R"(","request":)" + kMReq + "}");
  }
}

TEST(SignalCatalogue, TextsAreWrittenHtmlSafe) {
  Result<std::string> b = Marshal(With({1, "bye", "s<1>"}, Bye{{}, "a&b\u2028c\u2029\x01\"\\"}));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, R"({"v":1,"type":"bye","sid":"s\u003c1\u003e","reason":"a\u0026b\u2028c\u2029\u0001\"\\"})");
}

TEST(SignalCatalogue, MarshalRefusesWithoutEncoding) {
  for (Envelope e : {Envelope{0, "hello", ""}, Envelope{3, "answer-v3", "s"}, Envelope{1, "", ""}}) {
    Result<std::string> b = Marshal(With(e, Hello{{}, "tok"}));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Text(),
              fmt::format("signal: refusing to marshal message with unset envelope (v={} type=\"{}\")",
                          e.V, e.Type));
  }
  // A raw member that is not one JSON value is an encoding failure.
  Result<std::string> bad = Marshal(With({1, "candidate", "s"}, Candidate{{}, {"{\"a\":"}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), json::ErrInvalidRaw()));
}

// Bodies read leniently: names without regard to case (simple case folding), the last of
// repeated members winning, unknown members ignored, invalid UTF-8 as U+FFFD.
TEST(SignalCatalogue, BodiesReadLeniently) {
  struct Case {
    std::string_view name;
    std::string message;
    Connect want;
  } cases[] = {
      {"case", R"({"v":1,"type":"connect","HOSTID":"h","Proto":"rdp"})",
       With({1, "connect", ""}, Connect{{}, "", "", "", "h", "rdp"})},
      {"folding", "{\"v\":1,\"type\":\"connect\",\"hostId\":\"h\",\"pro\\u0074o\":\"a\","
                  "\"accessCapability\":\"x\",\"acce\xc5\xbf\xc5\xbf" "Capability\":\"y\"}",
       With({1, "connect", ""}, Connect{{}, "y", "", "", "h", "a"})},
      {"later wins", R"({"v":1,"type":"connect","hostId":"a","hostid":"b","proto":"p"})",
       With({1, "connect", ""}, Connect{{}, "", "", "", "b", "p"})},
      {"unknown", R"({"v":1,"type":"connect","x":{"y":[1]},"hostId":"h","proto":"p","z":null})",
       With({1, "connect", ""}, Connect{{}, "", "", "", "h", "p"})},
      {"utf-8", "{\"v\":1,\"type\":\"connect\",\"hostId\":\"h\xff\",\"proto\":\"\\udc00\"}",
       With({1, "connect", ""}, Connect{{}, "", "", "", "h\xef\xbf\xbd", "\xef\xbf\xbd"})},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Peek(c.message)) << c.name;
    Result<Connect> got = Unmarshal<Connect>(c.message);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_TRUE(*got == c.want) << c.name << ": " << *Marshal(*got);
  }
  // A member of the wrong kind is refused with its pointer.
  Result<Connect> wrong = Unmarshal<Connect>(R"({"v":1,"type":"connect","hostId":5})");
  ASSERT_FALSE(wrong);
  ASSERT_NE(json::ErrorPointer(wrong.error()), nullptr);
  EXPECT_EQ(*json::ErrorPointer(wrong.error()), "/hostId");
}

TEST(SignalCatalogue, SecretsAreFormattedRedacted) {
  Hello hello = With({1, "hello", ""}, Hello{{}, "bearer-token-123"});
  ConnectOK ok = With({1, "connect-ok", "s"}, ConnectOK{{}, 0, 1, {"s", "j"}, json::Ref<TurnBlock>(Turn())});
  SessionOpen open = With({1, "session-open", "s"},
                          SessionOpen{{}, 0, "", "", "", 1, "rdp", "p", {"s", "j"},
                                      json::Ref<TurnBlock>(Turn())});
  EXPECT_EQ(fmt::format("{}", hello), "signal.Hello{redacted}");
  EXPECT_EQ(fmt::format("{}", Turn()), "signal.TurnBlock{redacted}");
  EXPECT_EQ(fmt::format("{}", ok), "signal.ConnectOK{redacted}");
  EXPECT_EQ(fmt::format("{}", open), "signal.SessionOpen{redacted}");
  std::ostringstream os;
  os << hello << Turn() << ok << open;
  EXPECT_EQ(os.str().find("bearer-token"), std::string::npos);
  EXPECT_EQ(os.str().find("pw"), std::string::npos);
}


// Builds a frame of about `size` bytes: the envelope, then `member` repeated.
std::string Frame(std::size_t size, const std::string& member) {
  std::string s = R"({"v":1,"type":"candidate","sid":"s")";
  while (s.size() + member.size() + 2 < size) s += "," + member;
  s += "}";
  return s;
}

// The thread's own processor time of f, so that a loaded machine does not add to it.
template <class F>
double Millis(F f) {
  const double t0 = kiv::testing::ThreadSeconds();
  f();
  return (kiv::testing::ThreadSeconds() - t0) * 1000;
}

struct Hostile {
  const char* name;
  std::string member;
};

// Time must grow with the input, not faster: a frame 8 times longer may take at most about
// 8 times as long (a factor of 20 leaves room for noise), and a full 65,536-byte frame stays
// well under a second even under the sanitizers.
TEST(SignalCatalogue, HostileFramesCostTimeInProportionToTheirSize) {
  const Hostile cases[] = {
      {"tiny members", R"("a":0)"},
      {"duplicate candidate", R"("candidate":"x")"},
      {"duplicate folded name", R"("CANDIDATE":"x")"},
      {"long-s name", "\"\xC5\xBF" "dp\":0"},
      {"escaped names", R"("\u0063andidate":"\u0078")"},
      {"empty objects", R"("a":{})"},
      {"nested arrays", R"("a":[[[[[[[[[[[[[[[[0]]]]]]]]]]]]]]]])"},
  };
  for (const auto& c : cases) {
    std::string small = Frame(8192, c.member), big = Frame(65536, c.member);
    double ts = 0, tb = 0;
    for (int i = 0; i < 3; ++i) {
      ts += Millis([&] { (void)Peek(small); (void)Unmarshal<Candidate>(small); (void)Unmarshal<ConnectOK>(small); });
      tb += Millis([&] { (void)Peek(big); (void)Unmarshal<Candidate>(big); (void)Unmarshal<ConnectOK>(big); });
    }
    RecordProperty(c.name, fmt::format("{:.2f}ms/{:.2f}ms", ts / 3, tb / 3));
    EXPECT_LT(tb, 20 * ts + 30) << c.name << ": 8 KiB " << ts / 3 << " ms, 64 KiB " << tb / 3 << " ms";
    EXPECT_LT(tb / 3, 1000.0) << c.name;
  }
}

// Deep nesting in a member value: refused or read, within the same bound, never a stack
// overflow.
TEST(SignalCatalogue, DeepNestingIsBoundedInTimeAndStack) {
  for (std::size_t depth : {1000u, 30000u}) {
    std::string s = R"({"v":1,"type":"candidate","sid":"s","candidate":)" + std::string(depth, '[') +
                    std::string(depth, ']') + "}";
    double t = Millis([&] {
      (void)Peek(s);
      (void)Unmarshal<Candidate>(s);
      (void)Unmarshal<ConnectOK>(s);
    });
    EXPECT_LT(t, 1000.0) << depth;
  }
}

// A malformed record must not echo the secret beside the fault in its error text.
TEST(SignalCatalogue, DecodingErrorsNeverCarryTheSecrets) {
  const std::string cases[] = {
      R"({"v":1,"type":"connect-ok","turn":{"credential":"SECRET-TURN-CRED","username":5}})",
      R"({"v":1,"type":"connect-ok","turn":{"username":"SECRET-TURN-USER","credential":[1]}})",
      R"({"v":1,"type":"connect-ok","turn":{"credential":"SECRET-TURN-CRED",)",
      R"({"v":1,"type":"hello","token":"SECRET-TOKEN","token":7})",
      R"({"v":1,"type":"hello","token":"SECRET-TOKEN)",
      "{\"v\":1,\"type\":\"hello\",\"token\":\"SECRET-TOKEN\xff\",\"x\":tru}",
  };
  for (const auto& c : cases) {
    for (std::string text : {Unmarshal<ConnectOK>(c) ? std::string() : Unmarshal<ConnectOK>(c).error().Text(),
                             Unmarshal<Hello>(c) ? std::string() : Unmarshal<Hello>(c).error().Text(),
                             Peek(c) ? std::string() : Peek(c).error().Text()}) {
      EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    }
    auto ok = Unmarshal<ConnectOK>(c);
    if (ok) {
      EXPECT_EQ(fmt::format("{}", *ok).find("SECRET"), std::string::npos);
    }
    auto hello = Unmarshal<Hello>(c);
    if (hello) {
      EXPECT_EQ(fmt::format("{}", *hello).find("SECRET"), std::string::npos);
    }
  }
}



// A repeated member keeps its last value: a repeated list is replaced, never appended to, so
// thousands of repeats cost no more memory than the last one.
TEST(SignalCatalogue, ARepeatedListMemberKeepsOnlyTheLastValue) {
  std::string turn = R"({"v":1,"type":"connect-ok","gen":1,"turn":{"username":"u")";
  for (int i = 0; i < 1200; ++i) turn += R"(,"urls":["turns:a.test:443","turns:b.test:443"])";
  turn += R"(,"URLS":["turns:last.test:443"]}})";
  ASSERT_LE(turn.size(), 65536u);
  auto ok = Unmarshal<ConnectOK>(turn);
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_TRUE(ok->Turn);
  EXPECT_EQ(ok->Turn->Urls, std::vector<std::string>{"turns:last.test:443"});
}

}  // namespace
}  // namespace kiv::p2p::signal
