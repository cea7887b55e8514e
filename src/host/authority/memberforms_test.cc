// JSON forms of the authority's records.
#include <gtest/gtest.h>

#include "base/json/record.h"
#include "host/authority/authority.h"
#include "host/authority/update.h"

namespace kiv::host::authority {
namespace {

json::Limits BodyLimits() {
  return json::Limits(32768, 16, json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
}

template <class T>
T RoundTrip(const T& in, std::string* text = nullptr) {
  std::string out = json::EncodeRecord(in, json::WriteOptions{});
  if (text != nullptr) *text = out;
  auto back = json::DecodeRecord<T>(out, BodyLimits());
  EXPECT_TRUE(back.has_value()) << out << (back ? "" : " " + back.error().Text());
  return back ? *back : T{};
}

TEST(Records, MigrationTicketGolden) {
  MigrationTicket t;
  t.Version = 2;
  t.Action = 2;
  t.Mode = kModeNativeRDP;
  t.ID[0] = 1;
  t.Installation[15] = 255;
  t.Epoch[1] = 2;
  t.Source = {"S-1-5-21-1", "S-1-5-5-0-7", 1, 7};
  t.SourceProcess = {42, 99};
  t.PolicyRevision = 8;
  t.Generation = 3;
  t.Deadline = Time::FromUnixNanos(1'800'000'000'500'000'000);
  t.Digests[1][0] = 9;
  std::string text;
  MigrationTicket back = RoundTrip(t, &text);
  EXPECT_TRUE(SameTicket(back, t));
  std::string zeros15 = "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";
  EXPECT_EQ(text.substr(0, text.find("\"Installation\"")),
            "{\"Version\":2,\"Action\":2,\"Mode\":1,\"ID\":[1," + zeros15 + "],");
  EXPECT_NE(text.find("\"Source\":{\"SID\":\"S-1-5-21-1\",\"LogonSID\":\"S-1-5-5-0-7\",\"Session\":1,\"Logon\":7},"
                      "\"SourceProcess\":{\"PID\":42,\"Start\":99},\"PolicyRevision\":8,\"Generation\":3,"
                      "\"Deadline\":\"2027-01-15T08:00:00.5Z\",\"Digests\":[["),
            std::string::npos)
      << text;
  EXPECT_FALSE(json::DecodeRecord<MigrationTicket>("{\"Version\":2,\"Extra\":1}", BodyLimits()).has_value());
  EXPECT_FALSE(json::DecodeRecord<MigrationTicket>("{\"ID\":[1,2]}", BodyLimits()).has_value()) << "16 numbers";
}

TEST(Records, DeviceRevokeTicketOmitsEmptyCommandMembers) {
  DeviceRevokeTicket t;
  t.ID[0] = 5;
  t.Caller = {1, 2};
  t.Console = {"S-1-5-21-1", "S-1-5-5-0-7", 1, 7};
  t.Revision = 4;
  t.Generation = 2;
  t.Deadline = Time::FromUnixSeconds(1'800'000'030);
  t.Command.Generation = 2;
  t.Command.RequestId = std::string(32, 'a');
  t.Command.Action = "list";
  t.Phase = "enumerate";
  std::string text;
  DeviceRevokeTicket back = RoundTrip(t, &text);
  EXPECT_TRUE(SameRevoke(back, t));
  EXPECT_EQ(back.Phase, "enumerate");
  EXPECT_NE(text.find("\"Command\":{\"generation\":2,\"requestId\":\"" + std::string(32, 'a') +
                      "\",\"action\":\"list\"},\"Phase\":\"enumerate\"}"),
            std::string::npos)
      << text;
}

// The link runtime's device result, as it writes one, reads back to the same text: the view's
// own member names, "enrolledAt" null when absent, "localCompleted" and "pendingFleetSync" only
// when set.
TEST(Records, DeviceResultKeepsTheRuntimesMembers) {
  const std::string id(64, 'd');
  const std::string text =
      "{\"localCompleted\":true,\"requestId\":\"" + std::string(32, 'r') +
      "\",\"devices\":[{\"principal\":\"p\",\"deviceId\":\"" + id + "\",\"fingerprint\":\"" + id +
      "\",\"enrollmentId\":\"e\",\"label\":\"Phone\",\"enrolledAt\":null,\"currentDevice\":false,"
      "\"state\":\"revoked\",\"pendingSync\":true,\"canRemove\":false}],\"cursor\":\"\",\"more\":false,"
      "\"error\":\"sync-pending\"}";
  auto read = json::DecodeRecord<DeviceResult>(text, BodyLimits());
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_TRUE(read->LocalCompleted);
  EXPECT_FALSE(read->PendingFleetSync);
  ASSERT_EQ(read->Devices.size(), 1u);
  EXPECT_EQ(read->Devices[0].device_id, id);
  EXPECT_EQ(read->Devices[0].state, "revoked");
  EXPECT_TRUE(read->Devices[0].pending_sync);
  EXPECT_FALSE(read->Devices[0].enrolled_at.has_value());
  EXPECT_EQ(read->Error, "sync-pending");
  EXPECT_TRUE(ValidateDeviceResult(*read).has_value());
  EXPECT_EQ(json::EncodeRecord(*read, json::WriteOptions{}), text);
  read->Devices[0].enrolled_at = "2026-12-01T10:00:00Z";
  EXPECT_EQ(RoundTrip(*read), *read);
  EXPECT_FALSE(json::DecodeRecord<DeviceResult>("{\"requestId\":\"x\",\"Extra\":1}", BodyLimits()).has_value());
}

TEST(Records, UpdateRecords) {
  UpdateSettings s = DefaultUpdateSettings(ID16{3});
  std::string text;
  EXPECT_EQ(RoundTrip(s, &text), s);
  EXPECT_EQ(text.substr(0, 12), "{\"Version\":1");
  EXPECT_NE(text.find("\"Channel\":\"beta\",\"AutoCheck\":true,\"AutoDownload\":true,\"Install\":\"ask\","
                      "\"Principal\":\"\",\"BetaConsentVersion\":0}"),
            std::string::npos)
      << text;

  UpdateRequest check{"check", "", std::nullopt};
  EXPECT_EQ(json::EncodeRecord(check, json::WriteOptions{}), "{\"Action\":\"check\",\"CandidateID\":\"\"}");
  UpdateRequest settings{"settings", "", s};
  UpdateRequest back = RoundTrip(settings);
  ASSERT_TRUE(back.Settings.has_value());
  EXPECT_EQ(*back.Settings, s);
  EXPECT_TRUE(back.Valid());

  UpdateApproval ap{ID16{3}, std::string(64, 'b'), 1, Time::FromUnixNanos(1'800'000'000'123'000'000), true};
  UpdateApproval ap_back = RoundTrip(ap, &text);
  EXPECT_EQ(ap_back.ExpiresAt, ap.ExpiresAt);
  EXPECT_TRUE(ap_back.Interrupt);
  EXPECT_NE(text.find("\"ExpiresAt\":\"2027-01-15T08:00:00.123Z\""), std::string::npos) << text;
  EXPECT_FALSE(json::DecodeRecord<UpdateApproval>("{\"ExpiresAt\":\"soon\"}", BodyLimits()).has_value());

  UpdateStatus st;
  st.Version = 1;
  st.Settings = s;
  st.Phase = "unavailable";
  st.Reason = "bootstrap-required";
  UpdateStatus st_back = RoundTrip(st);
  EXPECT_EQ(st_back.Settings, s);
  EXPECT_EQ(st_back.Reason, "bootstrap-required");
}

TEST(Records, StreamDesktopSignalAndPairAuthorization) {
  StreamDesktopSignal sig;
  sig.Epoch = std::string(32, '0');
  sig.ValidForMS = 250;
  sig.Consent = {true, 1, 9};
  sig.SAS.Support = "unknown";
  sig.State = "default";
  sig.Attendance = "unattended";
  sig.Generation = 4;
  std::string text;
  EXPECT_EQ(RoundTrip(sig, &text), sig);
  EXPECT_EQ(text, "{\"Epoch\":\"" + std::string(32, '0') +
                      "\",\"ValidForMS\":250,\"Consent\":{\"Allowed\":true,\"Version\":1,\"Revision\":9},"
                      "\"SAS\":{\"Support\":\"unknown\",\"Eligible\":false,\"ControlEpoch\":0,\"LeaseRemainingMS\":0},"
                      "\"state\":\"default\",\"attendance\":\"unattended\",\"generation\":4}");

  PairAuthorization p;
  p.StreamID[0] = 1;
  p.ApprovalID = std::string(32, 'c');
  p.RequestDigest = std::string(64, 'd');
  PairAuthorization p_back = RoundTrip(p, &text);
  EXPECT_TRUE(p_back.Valid());
  EXPECT_EQ(text.substr(0, 16), "{\"stream_id\":[1,");
}

}  // namespace
}  // namespace kiv::host::authority
