#include "clients/contract/desktopconnectv2/state.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "clients/contract/desktopconnectv2/command.h"

namespace kiv::clients::contract::desktopconnectv2 {
namespace {

const std::string kSsh =
    R"({"id":"p-1","name":"Box","host":"box","port":22,"credentialId":"c","username":"root","hostKeyPolicy":"prompt","knownHostsScope":"app","available":true})";
const std::string kRdp =
    R"({"provider":"rdp","id":"p-2","name":"Desk","host":"desk","port":3389,"credentialId":"c","username":"u","available":false,"unavailableCode":"HOST_GONE"})";
const std::string kStream =
    R"({"credential_source":"kiv-link-ephemeral-v1","provider":"stream","id":"p-3","name":"Link","hostName":"Desk","transport":"ruri","available":true})";

std::string Branch(const Result<DesktopProfileSummary>& r) {
  if (!r) return r.error().Text();
  return r->Ssh ? "ssh" : r->Vnc ? "vnc" : r->Rdp ? "rdp" : r->Stream ? "stream" : "none";
}

TEST(DesktopStateRecords, ProfileSummaryBranchByMembers) {
  std::string escaped = kStream;
  escaped.replace(escaped.find(R"("provider":"stream")"), 19, R"("provider":"\u0073tream")");
  std::string spaced = kStream;
  spaced.replace(spaced.find(R"("provider":"stream")"), 19, R"("provider" :  "stream")");
  std::string both = kSsh;
  both.insert(1, R"("provider":"stream",)");
  const std::string vnc =
      R"({"id":"p-4","name":"Lab","host":"lab","port":5900,"credentialId":"c","encryption":"require","authentication":"vncAuth","certificateVerification":"system","shared":true,"viewOnly":false,"clipboard":"both","available":true,"provider":"stream"})";
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  } cases[] = {
      {"ssh", kSsh, "ssh"},
      {"hostKeyPolicy with a provider", both, "ssh"},
      {"authentication before provider", vnc, "vnc"},
      {"rdp", kRdp, "rdp"},
      {"stream", kStream, "stream"},
      {"stream with space around the colon", spaced, "stream"},
      {"stream spelt with an escape", escaped, "json: missing member at \"/host\""},
      {"none of the members", R"({"id":"p"})", "unknown desktop profile summary"},
      {"not an object", "[]", "unknown desktop profile summary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Branch(DecodeDesktopProfileSummary(c.raw)), c.want);
  }
  // The escaped stream provider is read as RDP: with the RDP members it decodes as one.
  const std::string rdp_escaped = R"({"provider":"\u0073tream","id":"p","name":"n","host":"h","port":1,"credentialId":"c","username":"u","available":true})";
  auto r = DecodeDesktopProfileSummary(rdp_escaped);
  ASSERT_EQ(Branch(r), "rdp");
  EXPECT_EQ(r->Rdp->Provider, "stream");
}

TEST(DesktopStateRecords, ProfileSummaryEncodesTheOneBranch) {
  auto ssh = DecodeDesktopProfileSummary(kSsh);
  ASSERT_TRUE(ssh);
  auto encoded = EncodeDesktopProfileSummary(*ssh);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(json::Encode(*encoded, {}), kSsh);
  DesktopProfileSummary none;
  EXPECT_EQ(EncodeDesktopProfileSummary(none).error().Text(), "missing union branch");
  DesktopProfileSummary two = *ssh;
  two.Rdp = DesktopRdpProfileSummary{};
  EXPECT_EQ(EncodeDesktopProfileSummary(two).error().Text(), "multiple union branches");
  auto stream = DecodeDesktopProfileSummary(kStream);
  ASSERT_TRUE(stream);
  stream->Stream->MigrationReview = false;
  EXPECT_EQ(json::Encode(*EncodeDesktopProfileSummary(*stream), {}),
            R"({"credential_source":"kiv-link-ephemeral-v1","migrationReview":false,"provider":"stream","id":"p-3","name":"Link","hostName":"Desk","transport":"ruri","available":true})");
}

TEST(DesktopStateRecords, SavedRdpProfile) {
  auto rdp = DecodeDesktopSavedRdpProfile(R"({"revision":7,"profile":)" + kRdp + "}");
  ASSERT_TRUE(rdp) << rdp.error().Text();
  EXPECT_FALSE(rdp->Stream);
  EXPECT_EQ(rdp->Rdp.UnavailableCode, "HOST_GONE");
  EXPECT_EQ(json::Encode(EncodeDesktopSavedRdpProfile(*rdp), {}), R"({"revision":7,"profile":)" + kRdp + "}");

  auto stream = DecodeDesktopSavedRdpProfile(R"({"revision":8,"profile":)" + kStream + "}");
  ASSERT_TRUE(stream) << stream.error().Text();
  ASSERT_TRUE(stream->Stream);
  EXPECT_EQ(json::Encode(EncodeDesktopSavedRdpProfile(*stream), {}), R"({"revision":8,"profile":)" + kStream + "}");

  EXPECT_EQ(DecodeDesktopSavedRdpProfile(R"({"revision":8,"profile":)" + kSsh + "}").error().Text(),
            "invalid saved RDP-wire profile");
  EXPECT_FALSE(DecodeDesktopSavedRdpProfile(R"({"profile":)" + kRdp + "}"));
}

TEST(DesktopStateRecords, CredentialSummaryUsername) {
  struct Case {
    const char* name;
    std::string usage, username, want;
  } cases[] = {
      {"ssh shape without a username", "", "",
       R"({"id":"c","name":"Key","kind":"password","username":"","updatedAt":"2026-01-01T00:00:00Z"})"},
      {"ssh shape with one", "", "root",
       R"({"id":"c","name":"Key","kind":"password","username":"root","updatedAt":"2026-01-01T00:00:00Z"})"},
      {"vnc shape", "vnc", "",
       R"({"id":"c","name":"Key","kind":"password","usage":"vnc","updatedAt":"2026-01-01T00:00:00Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopCredentialSummary s;
    s.ID = "c";
    s.Name = "Key";
    s.Kind = "password";
    s.Username = c.username;
    s.Usage = c.usage;
    s.UpdatedAt = "2026-01-01T00:00:00Z";
    EXPECT_EQ(json::Encode(EncodeDesktopCredentialSummary(s), {}), c.want);
  }
}

}  // namespace
}  // namespace kiv::clients::contract::desktopconnectv2
