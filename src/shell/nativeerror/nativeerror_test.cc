#include "shell/nativeerror/nativeerror.h"

#include <gtest/gtest.h>

namespace kiv::shell::nativeerror {
namespace {

TEST(NativeError, TextKindAndCause) {
  Error platform = PlatformError(0x80004005u);
  Error native = New(kHresult, platform);
  EXPECT_EQ(native.Text(), "native hresult error");
  EXPECT_EQ(platform.Text(), "winapi error #2147500037");
  EXPECT_TRUE(Is(native, platform));
  FactCodes f = Facts(native);
  EXPECT_EQ(f.kind, "hresult");
  EXPECT_TRUE(f.present);
  EXPECT_EQ(f.code, 0x80004005u);
  EXPECT_TRUE(SameCode(PlatformError(5), PlatformError(5)));
  EXPECT_FALSE(SameCode(PlatformError(5), PlatformError(6)));
}

TEST(NativeError, WrapAndFactsTable) {
  Error plain = Error::New("no code here");
  Error coded = PlatformError(2);
  Error native = New(kWin32, coded);
  // An error whose chain already holds a native error is returned unchanged, even when the
  // wrap asks for another kind.
  auto same = Wrap(kHresult, Error::Wrap("outer: ", native));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Text(), "outer: native win32 error");
  EXPECT_EQ(Facts(same).kind, "win32");
  // No platform code: unchanged, and its facts are none.
  auto unchanged = Wrap(kWin32, plain);
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(unchanged->SameAs(plain));
  FactCodes none = Facts(plain);
  EXPECT_EQ(none.kind, "none");
  EXPECT_FALSE(none.present);
  EXPECT_EQ(none.code, 0u);
  // Null stays null.
  EXPECT_FALSE(Wrap(kWin32, std::nullopt));
  EXPECT_EQ(Facts(std::nullopt).kind, "none");
  // A coded error becomes a native one of the kind asked for.
  auto wrapped = Wrap(kWin32, coded);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->Text(), "native win32 error");
  EXPECT_EQ(Facts(wrapped).code, 2u);
  // A code outside the native error's cause does not count.
  Error beside = Error::Join({New(kWin32, plain), coded});
  EXPECT_FALSE(Facts(beside).present);
}

}  // namespace
}  // namespace kiv::shell::nativeerror
