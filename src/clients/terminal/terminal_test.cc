#include "clients/terminal/terminal.h"

#include <gtest/gtest.h>

#include <thread>

#include "clients/sshclient/sshd_testing.h"

using namespace std::chrono_literals;

namespace kiv::clients::terminal {
namespace {

using sshclient::testing::Sshd;

Sshd& Server() {
  static Sshd s;
  return s;
}

SSHConfig Config() {
  return SSHConfig{[](const Context& ctx) { return sshclient::Connect(ctx, {Server().Hop()}, nullptr); }, "xterm", 80,
                   24};
}

std::string OutcomeOf(engine::Handle& h, Duration limit = 60s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  auto o = h.Done()->Receive(ctx);
  return o ? o->Code : "none: " + o.error().Text();
}

std::string OpenCode(const Error& err) {
  const engine::OpenError* o = As<engine::OpenError>(err);
  return o == nullptr ? "not an OpenError: " + err.Text() : o->Result.Code;
}

std::shared_ptr<engine::Streamable> Streams(const std::shared_ptr<engine::Handle>& h) {
  return std::dynamic_pointer_cast<engine::Streamable>(h);
}

// Reads the stream to its end (bounded), counting bytes equal to `c`.
size_t CountToEnd(engine::ByteReader& r, char c, std::string* tail = nullptr) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  std::vector<std::byte> buf(8192);
  size_t count = 0;
  while (true) {
    auto n = r.Read(ctx, buf);
    if (!n || *n == 0) break;
    for (size_t i = 0; i < *n; ++i) count += static_cast<char>(buf[i]) == c;
    if (tail != nullptr) tail->append(AsText(ByteView(buf.data(), *n)));
  }
  return count;
}

TEST(TerminalEngineConfig, NewSSHRefusals) {
  std::vector<std::pair<const char*, SSHConfig>> cases;
  auto with = [&](const char* what, auto change) {
    SSHConfig c = Config();
    change(c);
    cases.emplace_back(what, c);
  };
  with("0 columns", [](SSHConfig& c) { c.Cols = 0; });
  with("1001 rows", [](SSHConfig& c) { c.Rows = 1001; });
  with("1001 columns", [](SSHConfig& c) { c.Cols = 1001; });
  with("empty term", [](SSHConfig& c) { c.Term.clear(); });
  with("129-byte term", [](SSHConfig& c) { c.Term = std::string(129, 'x'); });
  with("no Open", [](SSHConfig& c) { c.Open = nullptr; });
  for (auto& [what, c] : cases) {
    auto e = NewSSH(c);
    ASSERT_FALSE(e) << what;
    EXPECT_EQ(OpenCode(e.error()), "unavailable") << what;
  }
  EXPECT_TRUE(NewSSH(Config()));
}

TEST(TerminalEngineOpen, ConnectFailures) {
  SSHConfig c = Config();
  c.Open = [](const Context&) -> Result<std::shared_ptr<sshclient::Client>> {
    return Fail(Error::Wrap("connect: ", engine::NewOpenError({"unavailable", {}})));
  };
  auto ssh = *NewSSH(c);
  auto live = ssh->Open(Context::Background());
  ASSERT_FALSE(live);
  EXPECT_EQ(OpenCode(live.error()), "unavailable");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(OpenCode(ssh->Open(ctx).error()), "cancelled");
  c.Open = [](const Context&) -> Result<std::shared_ptr<sshclient::Client>> {
    return Fail(sshclient::ErrConnectionFailed());
  };
  EXPECT_EQ(OpenCode((*NewSSH(c))->Open(Context::Background()).error()), "failed");
  // An OpenError outside the vocabulary is not passed on.
  c.Open = [](const Context&) -> Result<std::shared_ptr<sshclient::Client>> {
    return Fail(engine::NewOpenError({"madeUp", {}}));
  };
  EXPECT_EQ(OpenCode((*NewSSH(c))->Open(Context::Background()).error()), "failed");
}

TEST(TerminalEngineSession, CompletedAfterEveryByteOfAMebibyte) {
  auto h = (*NewSSH(Config()))->Open(Context::Background());
  ASSERT_TRUE(h) << h.error().Text();
  auto s = Streams(*h);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Surface(), "terminal");
  EXPECT_EQ(s->Capabilities(), (engine::Capabilities{true, false, false, true, false}));
  // 1 MiB of 'Z' (written as octal, so the echoed command holds none), then a clean exit.
  ASSERT_TRUE(s->Stdin().Write(Context::Background(),
                               AsBytes("stty -echo; head -c 1048576 /dev/zero | tr '\\0' '\\132'; exit 0\n")));
  EXPECT_EQ(CountToEnd(s->Stdout(), 'Z'), 1048576u);
  EXPECT_EQ(OutcomeOf(**h), "completed");
  std::vector<std::byte> buf(8);
  EXPECT_TRUE(Is(s->Stdout().Read(Context::Background(), buf).error(), ErrClosedPipe()));
  EXPECT_TRUE(Is(s->Stderr().Read(Context::Background(), buf).error(), ErrClosedPipe()));
  EXPECT_TRUE(s->Close());
}

TEST(TerminalEngineSession, NonZeroExitFails) {
  auto h = (*NewSSH(Config()))->Open(Context::Background());
  ASSERT_TRUE(h) << h.error().Text();
  auto s = Streams(*h);
  ASSERT_TRUE(s->Stdin().Write(Context::Background(), AsBytes("exit 3\n")));
  std::thread reader([&] { CountToEnd(s->Stdout(), 'x'); });
  EXPECT_EQ(OutcomeOf(**h), "failed");
  reader.join();
}

TEST(TerminalEngineSession, UnreadOutputForOverOneSecondFails) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  auto h = (*NewSSH(Config()))->Open(ctx);
  ASSERT_TRUE(h) << h.error().Text();
  auto s = Streams(*h);
  ASSERT_TRUE(s->Stdin().Write(Context::Background(), AsBytes("echo never read; exit 0\n")));
  // The keepalive's timer, and then the drain's 1 s.
  ASSERT_TRUE(clock.WaitForTimers(2, std::chrono::milliseconds(60'000)));
  clock.Advance(999ms);
  EXPECT_EQ(s->Done()->Size(), 0u);
  clock.Advance(1ms);
  EXPECT_EQ(OutcomeOf(**h), "failed");
}

TEST(TerminalEngineSession, CloseGivesClosedAndCancelGivesCancelled) {
  {
    auto h = (*NewSSH(Config()))->Open(Context::Background());
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_TRUE((*h)->Close());
    EXPECT_EQ(OutcomeOf(**h), "closed");
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto h = (*NewSSH(Config()))->Open(ctx);
    ASSERT_TRUE(h) << h.error().Text();
    cancel();
    EXPECT_EQ(OutcomeOf(**h), "cancelled");
  }
}

TEST(TerminalEngineSession, ResizeAndStderr) {
  auto h = (*NewSSH(Config()))->Open(Context::Background());
  ASSERT_TRUE(h) << h.error().Text();
  auto s = Streams(*h);
  EXPECT_TRUE(s->Resize(120, 40));
  EXPECT_TRUE(Is(s->Resize(0, 40).error(), sshclient::ErrInvalidConfig()));
  ASSERT_TRUE(s->Stdin().Write(Context::Background(), AsBytes("stty size; exit 0\n")));
  std::string out;
  std::thread err_reader([&] { CountToEnd(s->Stderr(), 'x'); });
  CountToEnd(s->Stdout(), 'x', &out);
  err_reader.join();
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;
  EXPECT_EQ(OutcomeOf(**h), "completed");
}

}  // namespace
}  // namespace kiv::clients::terminal
