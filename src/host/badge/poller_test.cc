#include "host/badge/poller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/machineservice/ipcfailure.h"

namespace kiv::host::badge {
namespace {

using machineservice::PublicDetail;

PublicDetail Body(uint64_t notices, uint64_t connections) {
  PublicDetail d;
  d.NoticeTotal = notices;
  d.Connections = connections;
  return d;
}

json::Value Update(bool verified, bool live, std::string candidate) {
  return json::Value(json::Object{{"CandidateID", json::Value(candidate)},
                                  {"Verified", json::Value(verified)},
                                  {"LiveSessions", json::Value(live)}});
}

// The prompt comes from the update status of the tick (operation 46's body), never from the
// console-user status body, which the broker sends without one.
TEST(StatusPoller, RedrawsOnNoticeOrConnectionChangesAndPromptsOncePerCandidate) {
  const std::string a(64, 'a'), b(64, 'b');
  PollMemory memory{Body(2, 0), ""};
  const struct {
    const char* name;
    PublicDetail body;
    json::Value update;
    const char* prompt;  // nullptr: none
    bool redraw;
  } rows[] = {
      {"nothing changed", Body(2, 0), json::Value(), nullptr, false},
      {"two connections arrive", Body(2, 2), json::Value(), nullptr, true},
      {"only seen notices move", [] {
         PublicDetail d = Body(2, 2);
         d.NoticeSeen = 2;
         d.SharingResumed = true;
         return d;
       }(), json::Value(), nullptr, false},
      {"an update in the status body only", [&] {
         PublicDetail d = Body(2, 2);
         d.UpdateStatus = Update(true, true, a);
         return d;
       }(), json::Value(), nullptr, false},
      {"verified update, live sessions", Body(2, 2), Update(true, true, a), "a", false},
      {"the same candidate again", Body(2, 2), Update(true, true, a), nullptr, false},
      {"verified, no live sessions", Body(2, 2), Update(true, false, b), nullptr, false},
      {"live sessions, not verified", Body(2, 2), Update(false, true, b), nullptr, false},
      {"verified without candidate", Body(2, 2), Update(true, true, ""), nullptr, false},
      {"a new notice and a second candidate", Body(3, 2), Update(true, true, b), "b", true},
      {"the first candidate back", Body(3, 2), Update(true, true, a), "a", false},
  };
  for (const auto& row : rows) {
    PollOutcome out = OnStatusReply(memory, row.body, row.update);
    if (row.prompt) {
      ASSERT_TRUE(out.prompt.has_value()) << row.name;
      EXPECT_EQ(*out.prompt, std::string(64, row.prompt[0])) << row.name;
    } else {
      EXPECT_FALSE(out.prompt.has_value()) << row.name;
    }
    EXPECT_EQ(out.redraw.has_value(), row.redraw) << row.name;
    if (row.redraw) {
      EXPECT_EQ(*out.redraw, row.body) << row.name;
    }
  }
  EXPECT_EQ(memory.last_seen.NoticeTotal, 3u);
}

TEST(UserStop, StaleBrokerOnTheStopPipe) {
  machineservice::Frame session;
  session.Epoch.fill(1);
  session.Generation = 5;
  machineservice::Frame same = session;
  same.Challenge.fill(9);
  same.Revision = 99;
  EXPECT_FALSE(StaleStopBroker(same, session).has_value());
  machineservice::Frame moved = session;
  moved.Generation = 6;
  auto gen = StaleStopBroker(moved, session);
  ASSERT_TRUE(gen.has_value());
  EXPECT_EQ(machineservice::IPCCheckOf(*gen), "request-stale-generation");
  machineservice::Frame restarted = moved;
  restarted.Epoch[0] = 2;
  auto epoch = StaleStopBroker(restarted, session);
  ASSERT_TRUE(epoch.has_value());
  EXPECT_EQ(machineservice::IPCCheckOf(*epoch), "request-stale-epoch");
}

}  // namespace
}  // namespace kiv::host::badge
