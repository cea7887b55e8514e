// Valid desktop-connect v2 command documents, one per command of the v2 entry, with the
// operation each is validated under.
#pragma once

#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"

namespace kiv::clients::contract::desktopconnectv2::testing {

struct CommandFixture {
  std::string command;
  std::string operation;
  std::string request;  // the "request" member's JSON

  std::string Document() const {
    return R"({"v":2,"messageType":"command","opId":"op-1","command":")" + command + R"(","request":)" + request +
           "}";
  }
};

inline std::string Intent(const std::string& action) {
  return R"({"contextGeneration":4,"intentRef":"intent-1","action":)" + action + R"(,"requestNonce":"n-1"})";
}

inline const std::string kSshDraft =
    R"({"name":"Build box","host":"build.example","port":22,"credentialId":"","hostKeyPolicy":"prompt","knownHostsScope":"app"})";
inline const std::string kVncDraft =
    R"({"name":"Lab","host":"10.0.0.9","port":5900,"credentialId":"cred-1","encryption":"require","authentication":"vncAuth","certificateVerification":"system","shared":true,"viewOnly":false,"clipboard":"both"})";
inline const std::string kRdpDraft = R"({"name":"Desk","host":"desk.example","port":3389,"credentialId":"cred-2"})";

inline std::vector<CommandFixture> CommandFixtures() {
  const std::string p = "ipc.desktop-connect-v2.";
  const std::string ctx = R"({"contextGeneration":4,"requestNonce":"n-1"})";
  const std::string page = R"({"contextGeneration":4,"cursor":"c-9","limit":64,"requestNonce":"n-1"})";
  const std::string subscription =
      R"({"contextGeneration":4,"subscriptionId":"s-1","subscriptionGeneration":2,"requestNonce":"n-1"})";
  const std::string disconnect = Intent(R"({"sessionId":"sess-1","generation":3})");
  return {
      {"desktop.bootstrap", p + "bootstrap", R"({"catalogDigest":")" + std::string(64, 'a') + R"(","requestNonce":"n-1"})"},
      {"desktop.snapshot", p + "snapshot", ctx},
      {"desktop.subscribe", p + "subscription",
       R"({"contextGeneration":4,"topics":["desktop.library","desktop.prompts"],"requestNonce":"n-1"})"},
      {"desktop.resync", p + "subscription", subscription},
      {"desktop.unsubscribe", p + "subscription", subscription},
      {"desktop.intent.prepare", p + "intent-prepare",
       R"({"contextGeneration":4,"requestedCommand":"library.profile.delete","action":{"profileId":"p-1","expectedLibraryRevision":0},"requestNonce":"n-1"})"},
      {"desktop.delivery.read", p + "delivery-read",
       R"({"contextGeneration":4,"subscriptionId":"s-1","subscriptionGeneration":2,"afterDeliveryId":"d-7","requestNonce":"n-1"})"},
      {"library.snapshot", p + "library-read", page},
      {"library.sshProfile.save", p + "library-write",
       Intent(R"({"mode":"create","expectedLibraryRevision":12,"draft":)" + kSshDraft + "}")},
      {"credentials.list", p + "credential-read", R"({"contextGeneration":4,"limit":1,"requestNonce":"n-1"})"},
      {"native.interaction.request", p + "native-interaction",
       Intent(R"({"kind":"credential.password.create","name":"Admin","username":"root"})")},
      {"sessions.list", p + "session-read", ctx},
      {"sessions.get", p + "session-read",
       R"({"contextGeneration":4,"sessionId":"sess-1","generation":3,"requestNonce":"n-1"})"},
      {"sessions.connect", p + "session-connect",
       Intent(R"({"kind":"retry","profileId":"p-1","expectedLibraryRevision":12,"sessionId":"sess-1","generation":3})")},
      {"sessions.disconnect", p + "session-disconnect", disconnect},
      {"prompt.hostKey.respond", p + "host-key-response",
       Intent(R"({"promptId":"pr-1","sessionId":"sess-1","generation":3,"decision":"pin"})")},
      {"library.vncProfile.save", p + "library-write",
       Intent(R"({"mode":"update","profileId":"p-2","expectedLibraryRevision":12,"draft":)" + kVncDraft + "}")},
      {"library.rdpProfile.save", p + "library-write",
       Intent(R"({"mode":"update","profileId":"p-3","expectedLibraryRevision":12,"draft":{"provider":"stream","name":"Stream desk","credential_source":"kiv-link-ephemeral-v1","clearCertificatePin":false}})")},
      {"sessions.canvasRect", p + "canvas-layout",
       R"({"contextGeneration":4,"sessionId":"sess-1","generation":3,"layoutGeneration":9,"visible":true,"rect":{"left":-10.5,"top":0,"width":800,"height":600.25},"devicePixelRatio":1.5,"requestNonce":"n-1"})"},
      {"library.profile.delete", p + "library-write", Intent(R"({"profileId":"p-1","expectedLibraryRevision":0})")},
      {"credentials.delete", p + "credential-write",
       Intent(R"({"credentialId":"ssh:key-1","expectedDeviceEpoch":1,"expectedDeviceRevision":5})")},
      {"sessions.secureAttention", p + "secure-attention", disconnect},
  };
}

// A signed delivery as its JSON carrier, with `payload` and a stand-in signature; the members
// that vary are parameters.
inline std::string SignedDelivery(const std::string& direction, const std::string& endpoint, const std::string& topic,
                                  const std::string& sequence, const std::string& command, const std::string& method,
                                  const std::string& request_nonce, const std::string& payload) {
  const std::string digest = encoding::HexEncode(crypto::Sha256(AsBytes(payload)));
  return R"({"direction":")" + direction + R"(","contextId":"ctx-1","processGeneration":7,"contextGeneration":3,)" +
         R"("subscriptionGeneration":1,"endpoint":")" + endpoint + R"(","topic":")" + topic +
         R"(","topicSequence":)" + sequence + R"(,"deliveryId":"d-1","command":")" + command + R"(","method":")" +
         method + R"(","requestNonce":")" + request_nonce + R"(","readNonce":"r-1","payloadLength":)" +
         std::to_string(payload.size()) + R"(,"payloadSha256":")" + digest + R"(","payloadBase64":")" +
         encoding::Base64Encode(AsBytes(payload)) + R"(","signatureBase64":")" + std::string(86, 'A') + "==\"}";
}

inline std::string SignedReply(const std::string& payload = "{\"ok\":true}") {
  return SignedDelivery("host-to-web-reply", "reply", "", "0", "sessions.get", "GetSession", "r-1", payload);
}

inline std::string SignedEvent(const std::string& payload = "{\"sessions\":[]}") {
  return SignedDelivery("host-to-web-event", "desktopSessions", "desktop.sessions", "12", "", "", "", payload);
}

inline std::string DeliveryFrame(const std::vector<std::string>& deliveries) {
  std::string out = "[";
  for (const std::string& d : deliveries) out += (out.size() > 1 ? "," : "") + d;
  return out + "]";
}

}  // namespace kiv::clients::contract::desktopconnectv2::testing
