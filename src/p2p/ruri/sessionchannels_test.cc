#include "p2p/ruri/sessionchannels.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::p2p::ruri {
namespace {

// A channel that hands out queued reads and records writes and the calls' order.
class ScriptChannel final : public transport::DetachedChannel {
 public:
  std::vector<std::string> calls;
  std::string next_read = "hello";
  Result<std::size_t> Read(std::span<std::byte> buf) override {
    calls.push_back("read");
    std::size_t n = std::min(buf.size(), next_read.size());
    std::memcpy(buf.data(), next_read.data(), n);
    return n;
  }
  Result<std::size_t> Write(ByteView m) override {
    calls.push_back("write " + std::to_string(m.size()));
    return m.size();
  }
  Status Close() override {
    calls.push_back("close");
    return Ok();
  }
};

TEST(LocalForwarding, TheGateHoldsReadsAndWrites) {
  struct Row {
    std::string name;
    std::vector<bool> gate;  // the answers of successive gate calls
    bool write;
    std::string error;  // empty: passes
    std::vector<std::string> inner_calls;
  };
  const Row rows[] = {
      {"read passes both gates", {true, true}, false, "", {"read"}},
      {"read refused before", {false}, false, "gate closed", {}},
      {"read refused after the data arrived", {true, false}, false, "gate closed", {"read"}},
      {"write passes", {true}, true, "", {"write 3"}},
      {"write refused", {false}, true, "gate closed", {}},
  };
  for (const Row& r : rows) {
    auto inner = std::make_shared<ScriptChannel>();
    std::size_t calls = 0;
    localForwardingChannel ch(
        inner,
        [&](const Context&) -> Status {
          bool open = calls < r.gate.size() ? r.gate[calls] : true;
          calls++;
          if (!open) return Fail(Error::New("gate closed"));
          return Ok();
        },
        Context::Background());
    std::array<std::byte, 16> buf{};
    Result<std::size_t> got = r.write ? ch.Write(ToBytes(std::string("abc"))) : ch.Read(buf);
    if (r.error.empty()) {
      ASSERT_TRUE(got) << r.name;
      EXPECT_EQ(*got, r.write ? 3u : 5u) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().Text(), r.error) << r.name;
    }
    EXPECT_EQ(inner->calls, r.inner_calls) << r.name;
  }
}

TEST(LocalForwarding, CloseEndsTheGateContextThenClosesTheChannel) {
  auto inner = std::make_shared<ScriptChannel>();
  bool ended_at_close = false;
  Context seen = Context::Background();
  localForwardingChannel ch(
      inner,
      [&](const Context& ctx) -> Status {
        seen = ctx;
        return ctx.Check();
      },
      Context::Background());
  ASSERT_TRUE(ch.Write(ToBytes(std::string("x"))));
  EXPECT_FALSE(seen.Done());
  ASSERT_TRUE(ch.Close());
  ended_at_close = seen.Done();
  EXPECT_TRUE(ended_at_close);
  EXPECT_FALSE(ch.Write(ToBytes(std::string("x")))) << "a closed gate refuses";
  EXPECT_EQ(inner->calls, (std::vector<std::string>{"write 1", "close"}));
}

TEST(ContinuationChannel, AOneByteFrameStopsTheSessionBeforeItIsPassedOn) {
  auto inner = std::make_shared<ScriptChannel>();
  int retired = 0;
  std::size_t writes_at_retire = 0;
  continuationTargetChannel ch(inner, [&] {
    retired++;
    writes_at_retire = inner->calls.size();
  });
  ASSERT_TRUE(ch.Write(ToBytes(std::string("ab"))));
  EXPECT_EQ(retired, 0) << "two bytes are data";
  ASSERT_TRUE(ch.Write(ToBytes(std::string("\x01", 1))));
  EXPECT_EQ(retired, 1);
  EXPECT_EQ(writes_at_retire, 1u) << "retired before the frame was written";
  EXPECT_EQ(inner->calls, (std::vector<std::string>{"write 2", "write 1"}));
  ASSERT_TRUE(ch.Write(ByteView()));
  EXPECT_EQ(retired, 1);
}

}  // namespace
}  // namespace kiv::p2p::ruri
