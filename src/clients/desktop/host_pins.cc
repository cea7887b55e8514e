#include "clients/desktop/host_pins.h"

#include <optional>
#include <string>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/secret/secret.h"

namespace kiv::clients::desktop {

namespace {

ByteView View(std::string_view text) { return {reinterpret_cast<const std::byte*>(text.data()), text.size()}; }

std::string_view Text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

const json::Limits kPinLimits{kMaxPinRecordBytes, 2, json::DepthRule{json::DepthRule::Scalars::kCount,
                                                                     json::DepthRule::Root::kLevel0}};

}  // namespace

std::string pinKey(std::string_view host, int port) {
  std::string lower(host);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string joined = lower.find(':') == std::string::npos
                                 ? lower + ":" + std::to_string(port)
                                 : "[" + lower + "]:" + std::to_string(port);
  const crypto::Sha256Digest digest = crypto::Sha256(View(joined));
  return std::string(kHostPinPrefix) + encoding::HexEncode(digest);
}

Result<sshtrust::TrustPin> decodePin(ByteView record) {
  if (record.size() > kMaxPinRecordBytes) return Fail(sshtrust::ErrVerificationFailed());
  Result<json::Value> value = json::DecodeStrict(Text(record), kPinLimits);
  if (!value || !value->is_object()) return Fail(sshtrust::ErrVerificationFailed());
  const json::Value* key = value->Find("AuthorizedKey");
  const json::Value* fingerprint = value->Find("Fingerprint");
  if (!key || !key->if_string() || !fingerprint || !fingerprint->if_string()) {
    return Fail(sshtrust::ErrVerificationFailed());
  }
  Result<Bytes> line = encoding::Base64Decode(*key->if_string());
  if (!line) return Fail(sshtrust::ErrVerificationFailed());
  // One line: at most a final line feed, nothing after it.
  std::string_view text = Text(*line);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || text.find_first_of("\r\n") != std::string_view::npos) {
    return Fail(sshtrust::ErrVerificationFailed());
  }
  Result<sshclient::PublicKey> parsed = sshtrust::ParseAuthorizedKey(text);
  if (!parsed) return Fail(sshtrust::ErrVerificationFailed());
  if (sshclient::Fingerprint(*parsed) != *fingerprint->if_string()) return Fail(sshtrust::ErrVerificationFailed());
  sshtrust::TrustPin pin;
  pin.AuthorizedKey = std::move(*line);
  pin.Fingerprint = *fingerprint->if_string();
  return pin;
}

std::string EncodePin(const sshtrust::TrustPin& pin) {
  json::Object members;
  members.push_back(json::Member{"AuthorizedKey", json::Value(encoding::Base64Encode(pin.AuthorizedKey))});
  members.push_back(json::Member{"Fingerprint", json::Value(pin.Fingerprint)});
  return json::Encode(json::Value(std::move(members)), {});
}

Result<sshtrust::PinStore::Found> vaultPins::Lookup(const sshtrust::Identity& id) {
  const std::string key = pinKey(id.Host, id.Port);
  Found found;
  Status read = service->Read(epoch, [&](vault::Store& store) -> Status {
    Status viewed = store.View(key, [&](ByteView record) -> Status {
      Result<sshtrust::TrustPin> pin = decodePin(record);
      if (!pin) return Fail(pin.error());
      found.Pin = std::move(*pin);
      found.Present = true;
      return Ok();
    });
    if (!viewed && Is(viewed.error(), vault::ErrRecordMissing())) return Ok();
    return viewed;
  });
  if (!read) return Fail(read.error());
  return found;
}

Status vaultPins::Commit(const sshtrust::Identity& id, const sshtrust::TrustPin& pin, std::string_view expected,
                         const sshtrust::StillCurrent& still_current) {
  std::string encoded = EncodePin(pin);
  struct Wiper {
    std::string& text;
    ~Wiper() { Wipe(text); }
  } wipe_encoded{encoded};
  if (Result<sshtrust::TrustPin> checked = decodePin(View(encoded)); !checked) return Fail(checked.error());
  if (!document) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  const std::string key = pinKey(id.Host, id.Port);
  const std::string want(expected);
  return document->Commit([&]() -> Status {
    return service->Update(epoch, [&](vault::Tx& tx) -> Status {
      if (!still_current || !still_current()) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
      std::optional<vault::RecordValue> stored = tx.Get(key);
      std::string stored_fingerprint;
      if (stored) {
        // The read record is a Secret: its bytes are wiped when it goes.
        Result<sshtrust::TrustPin> old = decodePin(stored->bytes.View());
        if (!old) return Fail(old.error());
        stored_fingerprint = old->Fingerprint;
      }
      if (stored_fingerprint != want) return Fail(sshtrust::ErrTrustStateChanged());
      return tx.Put(key, View(encoded));
    });
  });
}

Result<vault::certtrust::PinStore::Found> certificatePinStore::Lookup(const vault::certtrust::PinScope& scope) {
  return vault::pinstore::JSONPinStore(vault, epoch).Lookup(scope);
}

Status certificatePinStore::Commit(const vault::certtrust::PinScope& scope, const std::string& leaf_sha256,
                                   const std::string& previous_sha256,
                                   const vault::certtrust::CurrentFunction& current) {
  return vault::pinstore::JSONPinStore(vault, epoch).Commit(scope, leaf_sha256, previous_sha256, current);
}

Result<vault::certtrust::VerificationResult> attemptCertificateVerifier::Verify(
    const Context& ctx, const vault::certtrust::VerificationRequest& request) {
  vault::certtrust::Input attempt = input;
  attempt.Host = request.Host;
  attempt.Port = request.Port;
  attempt.ChainDER = request.ChainDER;
  vault::certtrust::PromptFunction prompt =
      [this](const Context& prompt_ctx,
             const vault::certtrust::PromptRequest& ask) -> Result<vault::certtrust::Decision> {
    if (!broker) return Fail(prompts::ErrPromptUnavailable());
    if (focus) focus->ProtectedUI();
    auto [decision, status] = broker->WaitCertificate(&prompt_ctx, owner, ask);
    if (focus) focus->DismissProtectedUI();
    if (!status) return Fail(status.error());
    return decision;
  };
  Result<vault::certtrust::Result> decided =
      vault::certtrust::Authorize(ctx, base.get(), pins.get(), prompt, current, attempt);
  for (Bytes& copy : attempt.ChainDER) Wipe(copy);
  if (!decided) return Fail(decided.error());
  vault::certtrust::VerificationResult out;
  out.Trusted = decided->Accepted;
  return out;
}

}  // namespace kiv::clients::desktop
