#include "host/streamworker/nativebuild.h"

#include <dlfcn.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::host::streamworker {
namespace {

bool IsCustody(const Status& s) {
  return !s && Is(s.error(), p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody));
}

// The configuration the package's FreeRDP core must report, with fields the check ignores.
const std::string kGood =
    "CMAKE_BUILD_TYPE=Release WITH_SERVER=ON WITH_SHADOW=ON WITH_OPENSSL=ON WITH_WINPR_JSON=ON\n"
    "WITH_NATIVE_SSPI=OFF WITH_KRB5=OFF WITH_FFMPEG=OFF WITH_SWSCALE=OFF WITH_OPENH264=OFF\n"
    "WITH_GFX_H264=ON WITH_MEDIA_FOUNDATION=ON WITH_OPENH264_LOADING=OFF WITH_VIDEO_FFMPEG=OFF\t"
    "WITH_DSP_FFMPEG=OFF WITH_KIV_GAMEPAD=OFF WITH_KIV_RB1_FAULT_TEST=OFF WITH_WEBVIEW=OFF WITH_PROXY=OFF "
    "WITH_DEBUG_X11=OFF WITH_DEBUG_SYMBOLS_AVAILABLE=0 BUILD_TESTING";

std::string Without(const std::string& field) {
  std::string t = kGood;
  const size_t at = t.find(field);
  EXPECT_NE(at, std::string::npos) << field;
  if (at != std::string::npos) t.erase(at, field.size());
  return t;
}

TEST(NativeBuild, TheTableDecides) {
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the table with ignored fields and debug options off", kGood, true},
      {"the table alone", Without("CMAKE_BUILD_TYPE=Release") , true},
      {"WITH_PROXY=ON", Without("WITH_PROXY=OFF") + " WITH_PROXY=ON", false},
      {"no WITH_WEBVIEW", Without("WITH_WEBVIEW=OFF"), false},
      {"WITH_SERVER=ON twice", kGood + " WITH_SERVER=ON", false},
      {"a debug option on", kGood + " WITH_DEBUG_NLA=ON", false},
      {"a 0 for a debug option that is no availability", kGood + " WITH_DEBUG_X=0", false},
      {"a debug option twice", kGood + " WITH_DEBUG_X11=OFF", false},
      {"a table option without a value", Without("WITH_KRB5=OFF") + " WITH_KRB5", false},
      {"a debug option without a value", kGood + " WITH_DEBUG_RDP", false},
      {"a value compared exactly", Without("WITH_SHADOW=ON") + " WITH_SHADOW=on", false},
      {"a value with more after it", Without("WITH_SHADOW=ON") + " WITH_SHADOW=ON=1", false},
      {"nothing at all", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status got = validStreamNativeBuild(c.text);
    if (c.accepted) {
      EXPECT_TRUE(got.has_value());
    } else {
      EXPECT_TRUE(IsCustody(got));
    }
  }
}

// Debian's FreeRDP core is built with ffmpeg and without the table's options: its own report is
// refused.
TEST(NativeBuild, TheSystemsFreeRDPCoreIsRefused) {
  void* lib = ::dlopen("libfreerdp2.so.2", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << "libfreerdp2 (freerdp2-dev) is missing: " << ::dlerror();
  using BuildConfig = const char* (*)();
  auto get = reinterpret_cast<BuildConfig>(::dlsym(lib, "freerdp_get_build_config"));
  ASSERT_NE(get, nullptr);
  const char* text = get();
  ASSERT_NE(text, nullptr);
  const std::string config(text);
  EXPECT_NE(config.find("WITH_"), std::string::npos) << config;
  EXPECT_TRUE(IsCustody(validStreamNativeBuild(config))) << config;
  // The library stays loaded: what its initialisation allocated stays reachable from it.
}

TEST(NativeCurrentCheck, TheFirstFailingTestNamesTheFailure) {
  const Error custody_said = Error::New("pin changed");
  struct Case {
    const char* what;
    bool stopped, current;
    std::function<bool()> trace;
    std::function<Status()> custody;
    bool want_current;
    std::string_view failure;
    bool with_cause;
  };
  auto off = [] { return true; };
  auto on = [] { return false; };
  auto held = [] { return Ok(); };
  auto lost = [&] { return Fail(custody_said); };
  const std::vector<Case> cases = {
      {"all well", false, true, off, held, true, "", false},
      {"stopped, whatever else", true, false, nullptr, lost, false, "", false},
      {"the hand-off not current", false, false, off, held, false, kNativeAuthorityFailure, false},
      {"no trace check", false, true, nullptr, held, false, kNativeTraceFailure, false},
      {"the logger switched on", false, true, on, held, false, kNativeTraceFailure, false},
      {"the custody lost", false, true, off, lost, false, kNativeCustodyFailure, true},
      {"the authority before the trace", false, false, on, lost, false, kNativeAuthorityFailure, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NativeCurrentness got = nativeCurrentCheck(c.stopped, c.current, c.trace, c.custody);
    EXPECT_EQ(got.current, c.want_current);
    EXPECT_EQ(got.failure, c.failure);
    EXPECT_EQ(got.cause.has_value(), c.with_cause);
    if (c.with_cause && got.cause) {
      EXPECT_TRUE(Is(*got.cause, custody_said));
    }
  }
}

}  // namespace
}  // namespace kiv::host::streamworker
