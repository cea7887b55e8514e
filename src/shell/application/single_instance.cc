#include "shell/application/single_instance.h"

#include <algorithm>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/secret/secret.h"

namespace kiv::shell::application {

namespace {

using crypto::Aes256GcmOpen;
using crypto::Aes256GcmSeal;
using crypto::kAes256GcmNonceSize;
using crypto::RandomBytes;
using encoding::Base64Decode;
using encoding::Base64Encode;

bool Unset(const SingleInstanceKey& key) {
  return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

Secret KeyOf(const SingleInstanceKey& key) { return Secret(ByteView(reinterpret_cast<const std::byte*>(key.data()), key.size())); }

}  // namespace

std::string EncodeSecondInstanceData(const SecondInstanceData& data) {
  json::Array args;
  for (const auto& a : data.Args) args.emplace_back(a);
  json::Object doc{{"args", json::Value(std::move(args))}, {"workingDir", json::Value(data.WorkingDir)}};
  if (!data.AdditionalData.empty()) {
    json::Object extra;
    for (const auto& [k, v] : data.AdditionalData) extra.push_back({k, json::Value(v)});
    doc.push_back({"additionalData", json::Value(std::move(extra))});
  }
  return json::Encode(json::Value(std::move(doc)), json::WriteOptions{});
}

Result<SecondInstanceData> DecodeSecondInstanceData(const std::string& text) {
  auto doc = json::DecodeStrict(text, json::Limits(1 << 20, 8, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error::New("second instance data: not an object"));
  SecondInstanceData out;
  if (const json::Value* args = doc->Find("args"); args && !args->is_null()) {
    const json::Array* list = args->if_array();
    if (!list) return Fail(Error::New("second instance data: args is not a list"));
    for (const auto& a : *list) {
      const std::string* s = a.if_string();
      if (!s) return Fail(Error::New("second instance data: an argument is not a text"));
      out.Args.push_back(*s);
    }
  }
  if (const json::Value* dir = doc->Find("workingDir"); dir && !dir->is_null()) {
    const std::string* s = dir->if_string();
    if (!s) return Fail(Error::New("second instance data: workingDir is not a text"));
    out.WorkingDir = *s;
  }
  if (const json::Value* extra = doc->Find("additionalData"); extra && !extra->is_null()) {
    const json::Object* members = extra->if_object();
    if (!members) return Fail(Error::New("second instance data: additionalData is not an object"));
    for (const auto& m : *members) {
      const std::string* s = m.value.if_string();
      if (!s) return Fail(Error::New("second instance data: additionalData holds a value that is not a text"));
      out.AdditionalData[m.name] = *s;
    }
  }
  return out;
}

Result<std::string> encrypt(const std::string& data, const SingleInstanceKey& key) {
  Bytes nonce = RandomBytes(kAes256GcmNonceSize);
  auto sealed = Aes256GcmSeal(KeyOf(key), nonce, AsBytes(data), {});
  if (!sealed) return Fail(sealed.error());
  Bytes message = nonce;
  message.insert(message.end(), sealed->begin(), sealed->end());
  return Base64Encode(message);
}

Result<std::string> decrypt(const std::string& text, const SingleInstanceKey& key) {
  auto raw = Base64Decode(text);
  if (!raw) return Fail(raw.error());
  if (raw->size() < kAes256GcmNonceSize) return Fail(Error::New("invalid encrypted data"));
  ByteView all(*raw);
  auto opened = Aes256GcmOpen(KeyOf(key), all.first(kAes256GcmNonceSize), all.subspan(kAes256GcmNonceSize), {});
  if (!opened) return Fail(opened.error());
  return ToString(opened->View());
}

Result<std::string> SecondInstanceMessage(const SecondInstanceData& data, const SingleInstanceKey& key) {
  std::string json = EncodeSecondInstanceData(data);
  if (Unset(key)) return json;
  return encrypt(json, key);
}

Result<SecondInstanceData> ReadSecondInstanceMessage(const std::string& text, const SingleInstanceKey& key) {
  if (Unset(key)) return DecodeSecondInstanceData(text);
  auto plain = decrypt(text, key);
  if (!plain) return Fail(plain.error());
  return DecodeSecondInstanceData(*plain);
}

}  // namespace kiv::shell::application
