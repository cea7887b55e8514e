#include "host/hostpackage/modes.h"

#include <algorithm>
#include <set>

#include "base/json/json.h"

namespace kiv::host::hostpackage {
namespace {

constexpr ModeFiles kNativeRDP{"state-win-slice1", "native-rdp-config.json", "native-rdp-origin-v1.json",
                               "native-windows-dev-slice1"};
constexpr ModeFiles kShadow{"state-win-slice2", "native-shadow-config.json", "native-shadow-origin-v1.json",
                            "native-windows-dev-slice2"};
constexpr ModeFiles kOtherPlatform{"state-win-slice1", "native-rdp-config.json", "native-rdp-origin-v1.json",
                                   "kiv-host-native-macos-dev-s1"};

kiv::Error SyntaxError(const json::Tokenizer& decoder) {
  return Error::Wrap("", json::ErrSyntax(),
                     std::string(": ") + std::string(json::TokenErrorName(decoder.failure().error)) + " at offset " +
                         std::to_string(decoder.failure().offset));
}

// The value whose first token has just been read.
Result<json::Value> ValueFrom(json::Tokenizer& decoder, const json::Token& first) {
  switch (first.kind) {
    case json::TokenKind::kNull:
      return Fail(Error::New("null config value"));
    case json::TokenKind::kTrue:
      return json::Value(true);
    case json::TokenKind::kFalse:
      return json::Value(false);
    case json::TokenKind::kNumber:
      return json::Value::CheckedNumberText(first.text);
    case json::TokenKind::kString: {
      std::string text;
      json::Tokenizer::AppendUnescaped(first.text, text);
      return json::Value(std::move(text));
    }
    case json::TokenKind::kBeginArray: {
      json::Array items;
      for (;;) {
        const json::Token& t = decoder.Next();
        if (t.kind == json::TokenKind::kEndArray) return json::Value(std::move(items));
        if (t.kind == json::TokenKind::kError) return Fail(SyntaxError(decoder));
        Result<json::Value> item = ValueFrom(decoder, t);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
    }
    case json::TokenKind::kBeginObject: {
      json::Object members;
      std::set<std::string> names;
      for (;;) {
        const json::Token& t = decoder.Next();
        if (t.kind == json::TokenKind::kEndObject) return json::Value(std::move(members));
        if (t.kind == json::TokenKind::kError) return Fail(SyntaxError(decoder));
        if (t.kind != json::TokenKind::kName) return Fail(Error::New("invalid object key"));
        std::string name;
        json::Tokenizer::AppendUnescaped(t.text, name);
        if (!names.insert(name).second) return Fail(Error::New("duplicate member " + name));
        const json::Token& v = decoder.Next();
        if (v.kind == json::TokenKind::kError) return Fail(SyntaxError(decoder));
        Result<json::Value> value = ValueFrom(decoder, v);
        if (!value) return value;
        members.push_back(json::Member{std::move(name), std::move(*value)});
      }
    }
    case json::TokenKind::kError:
      return Fail(SyntaxError(decoder));
    default:
      return Fail(Error::New("unexpected JSON delimiter"));
  }
}

json::Value Sorted(const json::Value& v) {
  if (const json::Object* o = v.if_object()) {
    json::Object out;
    for (const json::Member& m : *o) out.push_back(json::Member{m.name, Sorted(m.value)});
    std::sort(out.begin(), out.end(), [](const json::Member& a, const json::Member& b) { return a.name < b.name; });
    return json::Value(std::move(out));
  }
  if (const json::Array* a = v.if_array()) {
    json::Array out;
    for (const json::Value& e : *a) out.push_back(Sorted(e));
    return json::Value(std::move(out));
  }
  return v;
}

}  // namespace

ModeFiles FilesOf(Mode mode) {
  if (mode.value == 1) return kShadow;
  if (mode.value == 2) return kOtherPlatform;
  return kNativeRDP;
}

json::Value profileFor(Mode mode, const SignalDeployment& d) {
  const bool stream = mode.value == 1 || mode.value == 2;
  json::Object targets;
  targets.push_back(json::Member{"rdp", json::Value(stream ? 3391 : 3389)});
  json::Array enabled;
  enabled.push_back(json::Value("rdp"));
  if (stream) {
    targets.push_back(json::Member{"stream", json::Value(3391)});
    enabled.push_back(json::Value("stream"));
  }
  json::Array stun;
  stun.push_back(json::Value("stun:" + d.stun_host + ":3478"));
  json::Object lease;
  lease.push_back(json::Member{"issuer", json::Value(d.lease_issuer)});
  lease.push_back(json::Member{"kid", json::Value("dev-1")});
  lease.push_back(json::Member{"pubBase64", json::Value(d.lease_key_base64)});
  // The built-in folder: the other platform's lies below a per-user folder this system does not
  // have, so it is the relative "ruri".
  const std::string state = mode.value == 2 ? "ruri" : std::string(FilesOf(mode).state_folder);
  json::Object profile;
  profile.push_back(json::Member{"signalUrl", json::Value("wss://" + d.signal_host + ":443/ws")});
  profile.push_back(json::Member{"stunUrls", json::Value(std::move(stun))});
  profile.push_back(json::Member{"stateDir", json::Value(state)});
  profile.push_back(json::Member{"environment", json::Value("dev")});
  profile.push_back(json::Member{"servingBaseline", json::Value("legacy-m1c")});
  profile.push_back(json::Member{"targets", json::Value(std::move(targets))});
  profile.push_back(json::Member{"enabledTargets", json::Value(std::move(enabled))});
  profile.push_back(json::Member{"lease", json::Value(std::move(lease))});
  profile.push_back(json::Member{"approvalPolicy", json::Value("off")});
  return json::Value(std::move(profile));
}

std::string EncodeProfile(const json::Value& profile) {
  json::WriteOptions options;
  options.escape_html = true;
  return json::Encode(Sorted(profile), options);
}

std::string OriginMarker(Mode mode) {
  json::Object marker;
  marker.push_back(json::Member{"v", json::Value(1)});
  marker.push_back(json::Member{"profile", json::Value(std::string(FilesOf(mode).profile))});
  return json::Encode(json::Value(std::move(marker)), json::WriteOptions{});
}

Status CheckOriginMarker(Mode mode, std::string_view text) {
  json::Tokenizer decoder(text);
  Result<json::Value> value = strictValue(decoder);
  if (!value) return Fail(Error::Wrap("invalid origin marker: ", value.error()));
  // Both sides encoded the same way: numbers keep their own text, so 1.0 or 1e0 is not the
  // marker written.
  const std::string written = OriginMarker(mode);
  json::Tokenizer want_decoder(written);
  Result<json::Value> want = strictValue(want_decoder);
  if (!want || EncodeProfile(*value) != EncodeProfile(*want)) return Fail(Error::New("invalid origin marker"));
  if (decoder.Next().kind != json::TokenKind::kEnd) return Fail(Error::New("trailing origin marker data"));
  return Ok();
}

Result<json::Value> strictValue(json::Tokenizer& decoder) {
  const json::Token& first = decoder.Next();
  return ValueFrom(decoder, first);
}

}  // namespace kiv::host::hostpackage
