#include "clients/desktop/document_authority.h"

#include <gtest/gtest.h>

namespace kiv::clients::desktop {
namespace {

constexpr const char* kURL = "dravo://app/index.html";

nativeconnect::NativeDocumentIdentity Identity() {
  return nativeconnect::NativeDocumentIdentity{7, "main", kURL, "desktop-ab", 3, 9, 2};
}

TEST(DesktopDocumentAuthorityTest, OnlyACompleteIdentityOfTheConfiguredDocument) {
  auto authority = desktopDocumentAuthority(kURL);
  auto [first, second] = authority(Identity());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, (::kiv::contract::boundary::AuthenticatedInputContext{"local-document-scope", "desktop-ab", "7", "9", "3"}));
  EXPECT_EQ(*second, *first);

  struct Row {
    const char* name;
    void (*arrange)(nativeconnect::NativeDocumentIdentity&);
  } rows[] = {
      {"no window", [](nativeconnect::NativeDocumentIdentity& i) { i.WindowID = 0; }},
      {"no context id", [](nativeconnect::NativeDocumentIdentity& i) { i.ContextID.clear(); }},
      {"no context generation", [](nativeconnect::NativeDocumentIdentity& i) { i.ContextGeneration = 0; }},
      {"another document", [](nativeconnect::NativeDocumentIdentity& i) { i.DocumentURL = "dravo://app/other.html"; }},
      {"URL prefix", [](nativeconnect::NativeDocumentIdentity& i) { i.DocumentURL = "dravo://app/index.html?x"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto identity = Identity();
    row.arrange(identity);
    auto [a, b] = authority(identity);
    EXPECT_FALSE(a);
    EXPECT_FALSE(b);
  }
}

}  // namespace
}  // namespace kiv::clients::desktop
