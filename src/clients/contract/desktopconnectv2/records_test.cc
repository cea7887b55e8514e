// The state records against the family's schema: a valid instance of each (checked valid by the
// schema registry) decodes and encodes back to the same bytes; with an unknown member added or a
// value of another JSON type put anywhere in it, the schema and the decoder both refuse it; with
// a member removed, the decoder refuses only what the schema refuses, and what both take comes
// back byte for byte.
#include "clients/contract/desktopconnectv2/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "contract/contractset/files.h"
#include "contract/validation/registry.h"

namespace kiv::clients::contract::desktopconnectv2 {
namespace {

using kiv::contract::validation::DecodeJSONValue;

// Decodes a record's text and encodes it again, or says why it could not.
using RoundTrip = std::function<Result<std::string>(std::string_view)>;

template <class R>
Result<std::string> Plain(std::string_view text) {
  Result<R> r = DecodeDesktopRecord<R>(text);
  if (!r) return Fail(r.error());
  return json::Encode(EncodeDesktopRecord(*r), {});
}

template <class R, Result<R> (*Decode)(std::string_view), Result<json::Value> (*Encode)(const R&)>
Result<std::string> FromText(std::string_view text) {
  Result<R> r = Decode(text);
  if (!r) return Fail(r.error());
  Result<json::Value> v = Encode(*r);
  if (!v) return Fail(v.error());
  return json::Encode(*v, {});
}

const std::string kTs = R"("2026-01-01T00:00:00.000Z")";
const std::string kFp = "\"SHA256:" + std::string(43, 'A') + "\"";
const std::string kFp2 = "\"SHA256:" + std::string(42, 'B') + "/\"";

const std::string kSsh =
    R"({"id":"p-1","name":"Box","host":"box.example","port":22,"credentialId":"c-1","username":"root","hostKeyPolicy":"prompt","knownHostsScope":"app","available":true})";
const std::string kVnc =
    R"({"ruriPairing":{"pairedAt":"2026-01-01T00:00:00Z","hostSuffix":"abcd1234","older":false},"hostOfflineLastTime":false,"ruriRecovery":{"origin":"explicit","state":"offline","reason":"hostUnavailable"},"transport":"ruri","migrationReview":true,"id":"p-2","name":"Lab","host":"lab.example","port":5900,"credentialId":"c-2","encryption":"require","authentication":"vncAuth","certificateVerification":"system","shared":true,"viewOnly":false,"clipboard":"both","available":true})";
const std::string kRdp =
    R"({"provider":"rdp","id":"p-3","name":"Desk","host":"desk.example","port":3389,"credentialId":"c-3","username":"u","available":false,"unavailableCode":"HOST_GONE"})";
const std::string kStream =
    R"({"credential_source":"kiv-link-ephemeral-v1","provider":"stream","id":"p-4","name":"Link","hostName":"Desk","transport":"ruri","available":true})";

const std::string kVault =
    R"({"accessDeviceProtection":{"state":"ready","mechanism":"windows-dpapi","reason":"none","stage":"verified","status":"0000ABCD"},"streamProtectionWarning":"crash-dumps","autoUnlock":{"state":"enabled","mechanism":"windows-tpm","reason":"none"},"epoch":2,"revision":5,"state":"unlocked","interactionInProgress":false})";
const std::string kVaultMin = R"({"revision":0,"state":"locked","interactionInProgress":true})";
const std::string kCredSsh =
    R"({"eligibleProviders":["ssh","rdp"],"id":"c-1","name":"Key","kind":"ssh-key","username":"","updatedAt":)" + kTs + "}";
const std::string kCredVnc = R"({"id":"c-2","name":"Lab","kind":"password","usage":"vnc","updatedAt":)" + kTs + "}";

const std::string kSessionSsh =
    R"({"sessionId":"s-1","generation":1,"profileId":"p-1","profileName":"Box","provider":"ssh","surface":"terminal","status":"awaitingHostKey","supportedActions":["disconnect"],"promptId":"pr-1"})";
const std::string kSessionVnc =
    R"({"sessionId":"s-2","generation":2,"profileId":"p-2","profileName":"Lab","provider":"vnc","ruriTransport":"ruri-relay","surface":"canvas","status":"failed","supportedActions":[],"failure":{"class":"transport","code":"VNC_LOST","retryable":true},"security":{"encrypted":true,"credentialProtected":true,"userAuthenticated":true,"serverAuthenticated":true,"transportType":"KIV Ruri","authType":"VNCAuth"}})";
const std::string kStreamHost =
    R"({"statusExpiresAtMs":1700000000000,"sasExpiresAtMs":1700000001000,"generation":3,"desktop":"secure-uac","phase":"switching","mode":"unattended","unattendedConsent":"enabled","sas":{"availability":"enabled","outcome":"pending","accepted":false}})";
const std::string kSessionStream =
    R"({"audioEnabled":false,"streamHost":)" + kStreamHost +
    R"(,"ruriRecovery":{"state":"ready","reason":"none"},"sessionId":"s-3","generation":3,"profileId":"p-4","profileName":"Link","provider":"stream","ruriTransport":"ruri-direct","surface":"canvas","status":"connected","supportedActions":["disconnect","canvasRect","audio"]})";
const std::string kSessionRdp =
    R"({"audioEnabled":true,"sessionId":"s-4","generation":4,"profileId":"p-3","profileName":"Desk","provider":"rdp","surface":"canvas","status":"connecting","supportedActions":["retry"]})";

const std::string kPrompt = R"({"promptId":"pr-1","sessionId":"s-1","generation":1,"host":"box.example","port":22,"algorithm":"ssh-ed25519","sha256Fingerprint":)" +
                            kFp + R"(,"change":"unknown","createdAt":)" + kTs + R"(,"expiresAt":)" + kTs + "}";
const std::string kPromptChanged =
    R"({"promptId":"pr-2","sessionId":"s-1","generation":1,"host":"box.example","port":2222,"algorithm":"ecdsa-sha2-nistp256","sha256Fingerprint":)" +
    kFp + R"(,"previousFingerprint":)" + kFp2 + R"(,"change":"changed","createdAt":)" + kTs + R"(,"expiresAt":)" + kTs + "}";

const std::string kCaps =
    R"({"revision":1,"remoteSessionProviders":["ssh","vnc","rdp"],"nativeInteractions":["vault.unlock","credential.password.create"],"terminalAttach":true,"vncAttach":true,"rdpCanvas":true})";
const std::string kCapsManager = R"({"revision":0,"remoteSessionProviders":[],"nativeInteractions":[],"terminalAttach":false})";
const std::string kWatermarks =
    R"({"workspace":4,"desktop.capabilities":1,"desktop.library":2,"desktop.credentials":3,"desktop.vault":5,"desktop.sessions":6,"desktop.prompts":7})";

const std::string kLibrary = R"({"status":"available","revision":9,"snapshotId":"snap-1","profiles":[)" + kSsh + "," + kVnc +
                             "," + kRdp + "," + kStream + R"(],"nextCursor":"cur-1"})";
const std::string kLibraryUnavailable =
    R"({"status":"unavailable","unavailableCode":"LIBRARY_UNAVAILABLE","revision":0,"snapshotId":"snap-0","profiles":[],"nextCursor":null})";
const std::string kCredentialPage = R"({"deviceRevision":2,"revision":3,"vault":)" + kVaultMin + R"(,"credentials":[)" +
                                    kCredSsh + "," + kCredVnc + R"(],"nextCursor":null})";
const std::string kSessions =
    R"({"revision":4,"sessions":[)" + kSessionSsh + "," + kSessionVnc + "," + kSessionStream + "]}";
const std::string kSnapshot = R"({"capabilities":)" + kCaps + R"(,"library":)" + kLibrary + R"(,"credentials":)" +
                              kCredentialPage + R"(,"vault":)" + kVault + R"(,"sessions":)" + kSessions +
                              R"(,"prompts":[)" + kPrompt + R"(],"topicWatermarks":)" + kWatermarks + "}";

struct Case {
  std::string def;  // the record's definition in the command schema
  std::string text;
  RoundTrip round_trip;
};

std::vector<Case> Cases() {
  return {
      {"ProductVersion", R"({"display":"1.0","full":"1.0.0+build.7"})", Plain<DesktopProductVersion>},
      {"BootstrapResult",
       R"({"productVersion":{"display":"1.0","full":"1.0.0"},"ready":true,"catalogDigest":")" +
           std::string(64, 'e') +
           R"(","contextId":"ctx-1","contextGeneration":1,"processGeneration":2,"subscriptionGeneration":3})",
       Plain<DesktopBootstrapResult>},
      {"BootstrapResult",
       R"({"ready":true,"catalogDigest":")" + std::string(64, '0') +
           R"(","contextId":"ctx-1","contextGeneration":9007199254740991,"processGeneration":1,"subscriptionGeneration":1})",
       Plain<DesktopBootstrapResult>},
      {"SubscriptionResult", R"({"subscriptionId":"sub-1","subscriptionGeneration":2,"snapshot":)" + kSnapshot + "}",
       FromText<DesktopSubscriptionResult, DecodeDesktopSubscriptionResult, EncodeDesktopSubscriptionResult>},
      {"UnsubscribeResult", R"({"disposed":true,"subscriptionGeneration":4})", Plain<DesktopUnsubscribeResult>},
      {"PrepareIntentResult", R"({"intentRef":"i-1","requestedCommand":"sessions.connect","expiresAt":)" + kTs + "}",
       Plain<DesktopPrepareIntentResult>},
      {"SavedSshProfile", R"({"revision":3,"profile":)" + kSsh + "}", Plain<DesktopSavedSshProfile>},
      {"SavedVncProfile", R"({"revision":4,"profile":)" + kVnc + "}", Plain<DesktopSavedVncProfile>},
      {"DeletedProfile",
       R"({"profileId":"p-1","revision":3,"outcome":"alreadyAbsent","credentialDisposition":"retainedShared","disconnectedSessions":8})",
       Plain<DesktopDeletedProfile>},
      {"DeletedCredential", R"({"credentialId":"c-1","deviceEpoch":1,"deviceRevision":0,"outcome":"deleted"})",
       Plain<DesktopDeletedCredential>},
      {"NativeInteractionResult",
       R"({"interactionId":"n-1","outcome":"completed","vault":)" + kVaultMin + R"(,"credential":)" + kCredSsh + "}",
       Plain<DesktopNativeInteractionResult>},
      {"NativeInteractionResult", R"({"interactionId":"n-2","outcome":"cancelled","vault":)" + kVault + "}",
       Plain<DesktopNativeInteractionResult>},
      {"CanvasRectResult", R"({"sessionId":"s-2","generation":2,"layoutGeneration":5,"applied":true,"visible":false})",
       Plain<DesktopCanvasRectResult>},
      {"HostKeyResponseResult", R"({"consumed":true,"decision":"pin"})", Plain<DesktopHostKeyResponseResult>},
      {"SessionListSnapshot", kSessions, Plain<DesktopSessionListSnapshot>},
      {"SessionDetailSnapshot", R"({"revision":4,"session":)" + kSessionRdp + "}", Plain<DesktopSessionDetailSnapshot>},
      {"Snapshot", kSnapshot, FromText<DesktopSnapshot, DecodeDesktopSnapshot, EncodeDesktopSnapshot>},
      {"TopicWatermarks", kWatermarks, Plain<DesktopTopicWatermarks>},
      {"Capabilities", kCaps, Plain<DesktopCapabilities>},
      {"Capabilities", kCapsManager, Plain<DesktopCapabilities>},
      {"LibraryPage", kLibrary, FromText<DesktopLibraryPage, DecodeDesktopLibraryPage, EncodeDesktopLibraryPage>},
      {"LibraryPage", kLibraryUnavailable,
       FromText<DesktopLibraryPage, DecodeDesktopLibraryPage, EncodeDesktopLibraryPage>},
      {"CredentialPage", kCredentialPage, Plain<DesktopCredentialPage>},
      {"VaultStatus", kVault, Plain<DesktopVaultStatus>},
      {"VaultStatus", kVaultMin, Plain<DesktopVaultStatus>},
      {"VaultAutoStatus", R"({"state":"failed","mechanism":"none","reason":"tpm-key-acl-refused"})",
       Plain<DesktopVaultAutoStatus>},
      {"AccessDeviceProtection",
       R"({"state":"unavailable","mechanism":"windows-tpm","reason":"tpm-encrypt-refused","stage":"NCryptEncrypt"})",
       Plain<DesktopAccessDeviceProtection>},
      {"HostKeyPrompt", kPrompt, Plain<DesktopHostKeyPrompt>},
      {"HostKeyPrompt", kPromptChanged, Plain<DesktopHostKeyPrompt>},
      {"PromptClosed", R"({"promptId":"pr-1","sessionId":"s-1","generation":1,"reason":"expired"})",
       Plain<DesktopPromptClosed>},
      {"SessionRemoved", R"({"sessionId":"s-1","generation":1,"revision":5})", Plain<DesktopSessionRemoved>},
      {"SessionProjection", kSessionSsh, Plain<DesktopSessionProjection>},
      {"SessionProjection", kSessionVnc, Plain<DesktopSessionProjection>},
      {"SessionProjection", kSessionStream, Plain<DesktopSessionProjection>},
      {"SessionProjection", kSessionRdp, Plain<DesktopSessionProjection>},
      {"SessionFailure", R"({"class":"conflict","code":"SESSION_BUSY","retryable":false})",
       Plain<DesktopSessionFailure>},
      {"VncSessionSecurity",
       R"({"encrypted":true,"credentialProtected":true,"userAuthenticated":true,"serverAuthenticated":true,"transportType":"VeNCrypt-X509","authType":"VNCAuth"})",
       Plain<DesktopVncSessionSecurity>},
      {"StreamHost", kStreamHost, Plain<DesktopStreamHost>},
      {"StreamSAS", R"({"availability":"unknown"})", Plain<DesktopStreamSAS>},
  };
}

// The failure of a session is the domain failure's definition.
std::string DefId(const std::string& def) {
  const std::string name = def == "SessionFailure" ? "DomainFailure" : def;
  return kiv::contract::contractset::ContractId("/contracts/client/ipc/desktop-connect/v2/commands#/$defs/" + name);
}

// The records the schema admits in several shapes (a union of closed objects).
bool Shaped(const std::string& def) {
  for (const char* d : {"Capabilities", "NativeInteractionResult", "HostKeyPrompt", "SessionProjection"}) {
    if (def == d) return true;
  }
  return false;
}

// A value of another JSON type than `v`.
json::Value OtherType(const json::Value& v) {
  if (v.if_string() || v.is_null()) return DecodeJSONValue("7").value();
  return json::Value(std::string("x"));
}

// Every document made by putting a value of another type in place of one value of `cur`, at any
// depth.
void WrongTypes(json::Value& root, json::Value& cur, std::vector<std::string>& out) {
  auto swap_in = [&](json::Value& slot) {
    json::Value saved = slot;
    slot = OtherType(saved);
    out.push_back(json::Encode(root, {}));
    slot = std::move(saved);
  };
  if (json::Object* o = cur.if_object()) {
    for (json::Member& m : *o) {
      swap_in(m.value);
      WrongTypes(root, m.value, out);
    }
  } else if (json::Array* a = cur.if_array()) {
    for (json::Value& e : *a) {
      swap_in(e);
      WrongTypes(root, e, out);
    }
  }
}

TEST(DesktopStateRecordSchemas, InstancesRoundTripAndTheDecoderRefusesWhatTheSchemaRefuses) {
  auto reg = kiv::contract::validation::DefaultRegistry();
  ASSERT_TRUE(reg) << reg.error().Text();
  std::size_t refused_both = 0, removals_taken = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.def + " " + c.text);
    const std::string id = DefId(c.def);
    auto judged = [&](const std::string& text) { return (*reg)->Validate(id, DecodeJSONValue(text).value()); };
    ASSERT_TRUE(judged(c.text).OK) << "not an instance of the schema: " << judged(c.text);
    Result<std::string> back = c.round_trip(c.text);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.text);

    json::Value doc = DecodeJSONValue(c.text).value();
    std::vector<std::string> refused;
    json::Object& top = *doc.if_object();
    top.push_back(json::Member{"zz", json::Value(std::string("x"))});
    refused.push_back(json::Encode(doc, {}));
    top.pop_back();
    WrongTypes(doc, doc, refused);
    for (const std::string& text : refused) {
      SCOPED_TRACE(text);
      EXPECT_FALSE(judged(text).OK);
      EXPECT_FALSE(c.round_trip(text));
      ++refused_both;
    }

    for (std::size_t i = 0; i < top.size(); ++i) {
      json::Member saved = top[i];
      top.erase(top.begin() + static_cast<long>(i));
      const std::string text = json::Encode(doc, {});
      top.insert(top.begin() + static_cast<long>(i), saved);
      SCOPED_TRACE("without " + saved.name);
      Result<std::string> r = c.round_trip(text);
      if (judged(text).OK) {
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(*r, text);
        ++removals_taken;
      } else if (Shaped(c.def)) {
        // A member only some shapes of a union require is the contract check's to demand: the
        // decoder knows a member's presence, not the shape.
        if (r) {
          EXPECT_EQ(*r, text);
        }
      } else {
        EXPECT_FALSE(r) << "decoded without a member the schema requires";
      }
    }
  }
  // Both verdicts, in quantity.
  EXPECT_GT(refused_both, 500u);
  EXPECT_GT(removals_taken, 20u);
}

// A stream provider spelt with an escape is an RDP summary in a page too, and the page's encoding
// refuses a summary with no branch or two.
TEST(DesktopStateRecordSchemas, PageSummariesKeepTheirOwnRules) {
  const std::string escaped =
      R"({"provider":"\u0073tream","id":"p","name":"n","host":"h","port":1,"credentialId":"c","username":"u","available":true})";
  const std::string page = R"({"revision":1,"snapshotId":"s","profiles":[ )" + kStream + " ,\n" + escaped + R"( ],"nextCursor":null})";
  Result<DesktopLibraryPage> decoded = DecodeDesktopLibraryPage(page);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  ASSERT_EQ(decoded->Profiles.size(), 2u);
  EXPECT_TRUE(decoded->Profiles[0].Stream);
  ASSERT_TRUE(decoded->Profiles[1].Rdp);
  EXPECT_EQ(decoded->Profiles[1].Rdp->Provider, "stream");

  Result<DesktopSnapshot> in_snapshot = DecodeDesktopSnapshot(
      R"({"capabilities":)" + kCapsManager + R"(,"library":)" + page + R"(,"credentials":)" + kCredentialPage +
      R"(,"vault":)" + kVaultMin + R"(,"sessions":{"revision":0,"sessions":[]},"prompts":[],"topicWatermarks":)" +
      kWatermarks + "}");
  ASSERT_TRUE(in_snapshot) << in_snapshot.error().Text();
  ASSERT_TRUE(in_snapshot->Library.Profiles[1].Rdp);

  DesktopLibraryPage bad = *decoded;
  bad.Profiles[1].Ssh = DesktopSshProfileSummary{};
  EXPECT_EQ(EncodeDesktopLibraryPage(bad).error().Text(), "multiple union branches");
  bad.Profiles[1] = DesktopProfileSummary{};
  EXPECT_EQ(EncodeDesktopLibraryPage(bad).error().Text(), "missing union branch");
  DesktopSubscriptionResult sub;
  sub.Snapshot.Library = bad;
  EXPECT_EQ(EncodeDesktopSubscriptionResult(sub).error().Text(), "missing union branch");
}

}  // namespace
}  // namespace kiv::clients::contract::desktopconnectv2
