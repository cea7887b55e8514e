#include "host/streamworker/nativebuild.h"

#include <array>
#include <map>
#include <set>
#include <utility>

#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::host::streamworker {

namespace {

using p2p::streamcredentialv1::Code;

Error Custody() { return p2p::streamcredentialv1::CodeError(Code::kCustody); }

constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kRequiredBuild = {{
    {"WITH_SERVER", "ON"},
    {"WITH_SHADOW", "ON"},
    {"WITH_OPENSSL", "ON"},
    {"WITH_WINPR_JSON", "ON"},
    {"WITH_NATIVE_SSPI", "OFF"},
    {"WITH_KRB5", "OFF"},
    {"WITH_FFMPEG", "OFF"},
    {"WITH_SWSCALE", "OFF"},
    {"WITH_OPENH264", "OFF"},
    {"WITH_GFX_H264", "ON"},
    {"WITH_MEDIA_FOUNDATION", "ON"},
    {"WITH_OPENH264_LOADING", "OFF"},
    {"WITH_VIDEO_FFMPEG", "OFF"},
    {"WITH_DSP_FFMPEG", "OFF"},
    {"WITH_KIV_GAMEPAD", "OFF"},
    {"WITH_KIV_RB1_FAULT_TEST", "OFF"},
    {"WITH_WEBVIEW", "OFF"},
    {"WITH_PROXY", "OFF"},
}};

constexpr std::string_view kDebugPrefix = "WITH_DEBUG_";
constexpr std::string_view kAvailableSuffix = "_AVAILABLE";

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Status validStreamNativeBuild(std::string_view text) {
  std::map<std::string_view, std::string_view> required(kRequiredBuild.begin(), kRequiredBuild.end());
  std::set<std::string_view> seen;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && Space(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !Space(text[i])) ++i;
    if (start == i) break;
    const std::string_view field = text.substr(start, i - start);
    const size_t eq = field.find('=');
    const std::string_view name = field.substr(0, eq);
    const bool debug = name.starts_with(kDebugPrefix);
    auto want = required.find(name);
    if (!debug && want == required.end()) continue;
    if (eq == std::string_view::npos) return Fail(Custody());
    const std::string_view value = field.substr(eq + 1);
    if (!seen.insert(name).second) return Fail(Custody());
    if (debug) {
      const bool off = value == "OFF" || (name.ends_with(kAvailableSuffix) && value == "0");
      if (!off) return Fail(Custody());
      continue;
    }
    if (value != want->second) return Fail(Custody());
  }
  for (const auto& [name, value] : kRequiredBuild) {
    if (seen.count(name) == 0) return Fail(Custody());
  }
  return Ok();
}

NativeCurrentness nativeCurrentCheck(bool stopped, bool current, const std::function<bool()>& traceSafe,
                                     const std::function<Status()>& custody) {
  NativeCurrentness r;
  if (stopped) return r;
  if (!current) {
    r.failure = std::string(kNativeAuthorityFailure);
    return r;
  }
  if (!traceSafe || !traceSafe()) {
    r.failure = std::string(kNativeTraceFailure);
    return r;
  }
  Status held = custody ? custody() : Fail(Custody());
  if (!held) {
    r.failure = std::string(kNativeCustodyFailure);
    r.cause = held.error();
    return r;
  }
  r.current = true;
  return r;
}

}  // namespace kiv::host::streamworker
