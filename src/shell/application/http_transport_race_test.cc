#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shell/application/http_transport_testing.h"

namespace kiv::shell::application {
namespace {

TEST(HTTPTransport, RacingLastChunksCompleteTheSetOnce) {
  TransportFixture f;
  const std::string body = R"({"object":2,"method":99})";
  for (int round = 0; round < 50; ++round) {
    std::string id = "race" + std::to_string(round);
    ASSERT_EQ(f.Chunk(id, "0", "2", body.substr(0, 10)).code, 200);
    std::atomic<int> answered{0}, incomplete{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
      senders.emplace_back([&] {
        Reply r = f.Chunk(id, "1", "2", body.substr(10));
        if (r.code == 422 && r.body == "Invalid application call: unknown method 99") ++answered;
        if (r.code == 200 && r.body.empty()) ++incomplete;
      });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(answered.load(), 1) << round;
    EXPECT_EQ(incomplete.load(), 2) << round << ": the others start sets of their own";
  }
}

}  // namespace
}  // namespace kiv::shell::application
