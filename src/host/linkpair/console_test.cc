#include "host/linkpair/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <future>
#include <optional>
#include <random>
#include <vector>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/linkpair/console_testing.h"
#include "base/encoding/encoding.h"
#include "p2p/registry/ledger.h"

namespace kiv::host::linkpair {
namespace {

using namespace std::chrono_literals;

using Pipe = testing::ConsolePipe;

// The prompt side: what confirm writes, read from a pipe.
struct Screen {
  Pipe pipe;
  FILE* out = nullptr;
  Screen() { out = ::fdopen(::dup(pipe.w), "w"); }
  ~Screen() {
    if (out) std::fclose(out);
  }
  bool Ready(std::chrono::milliseconds limit) const {
    pollfd p{pipe.r, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  std::string Line() { return pipe.Line(); }
};

p2p::pairing::AccessDeviceRequest Request() {
  p2p::pairing::AccessDeviceRequest r;
  r.Principal = "ana@example";
  r.Label = "Ana's \"phone\"";
  r.DevicePub = Bytes(32, std::byte{7});
  return r;
}

// Types `line` once the prompt has been read. The prompt notes its time only after it was
// written, so a line typed at once may carry the same fake time and count as typed before it;
// the prompt then asks again and the line is typed again a second later.
Status Answer(FakeClock& clock, const Pipe& in, Screen& screen, testing::BesideTask<Status>& asked,
              const std::string& line) {
  clock.Advance(1s);
  in.Type(line);
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (asked.wait_for(20ms) == std::future_status::ready) return asked.get();
    if (screen.Ready(20ms) && screen.Line().rfind("Please enter ", 0) == 0) {
      clock.Advance(1s);
      in.Type(line);
    }
  }
  return Fail(Error::New("the prompt did not end"));
}

std::string TokenOf(const std::string& prompt) {
  const std::size_t at = prompt.find("Type approve ");
  if (at == std::string::npos) return "";
  return prompt.substr(at + 5, 8 + 32);
}

TEST(ConsoleInput, LinesTrimmedAndDeliveredInOrder) {
  FakeClock clock;
  Pipe in;
  auto console = consoleInput::newConsoleInput(Context::Background(clock), in.r);
  in.Type("  first \r\nsecond\nadd-access-device\nlast-unterminated");
  in.CloseWrite();
  const Context ctx = Context::Background(clock);
  EXPECT_EQ(console->readAfter(ctx, Time()).value(), "first");
  EXPECT_EQ(console->readAfter(ctx, Time()).value(), "second");
  // No enrolment runs: the restart word is an ordinary line.
  EXPECT_EQ(console->readAfter(ctx, Time()).value(), "add-access-device");
  EXPECT_EQ(console->readAfter(ctx, Time()).value(), "last-unterminated");
  Result<std::string> after = console->readAfter(ctx, Time());
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrConsoleClosed()));
}

TEST(ConsoleInput, LineTypedBeforePromptIsDroppedAndPromptRepeated) {
  FakeClock clock;
  Pipe in;
  auto console = consoleInput::newConsoleInput(Context::Background(clock), in.r);
  in.Type("approve early\n");
  ASSERT_TRUE(in.Drained());
  clock.Advance(1s);
  const Time prompt = clock.Now();
  clock.Advance(1s);
  std::atomic<int> reprompts{0};
  std::thread typist([&] {
    // The later line is typed once the early one was dropped.
    for (auto end = std::chrono::steady_clock::now() + 10s; reprompts == 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::yield();
    in.Type("approve late\n");
  });
  Result<std::string> got = console->readAfterPrompt(Context::Background(clock), prompt, [&] {
    ++reprompts;
    return Ok();
  });
  typist.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "approve late");
  EXPECT_EQ(reprompts.load(), 1);
}

TEST(ConsoleInput, ConfirmTable) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& token)> typed;
    bool approved;
  };
  const Case cases[] = {
      {"exact token", [](const std::string& t) { return t; }, true},
      {"surrounding white space", [](const std::string& t) { return "  " + t + "\t"; }, true},
      {"capital letters",
       [](const std::string& t) {
         std::string u = t;
         for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
         return u;
       },
       false},
      {"token and more", [](const std::string& t) { return t + " now"; }, false},
      {"another word", [](const std::string&) { return std::string("no"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Pipe in;
    Screen screen;
    auto console = consoleInput::newConsoleInput(Context::Background(clock), in.r);
    testing::BesideTask<Status> asked(Context::Background(clock), [&](const Context& ctx) {
      return console->confirm(ctx, screen.out, Request());
    });
    const std::string prompt = screen.Line();
    EXPECT_EQ(prompt.substr(0, prompt.find(" fingerprint ")),
              "Approve account \"ana@example\", device \"Ana's \\\"phone\\\"\",");
    EXPECT_NE(prompt.find("fingerprint " + p2p::registry::DeviceID(Request().DevicePub) + " on this Host? Type approve "),
              std::string::npos);
    const std::string token = TokenOf(prompt);
    ASSERT_EQ(token.size(), 40u);
    EXPECT_TRUE(encoding::HexDecode(token.substr(8)));
    EXPECT_EQ(token.substr(8), encoding::HexEncode(encoding::HexDecode(token.substr(8)).value()));  // lower case
    const Status result = Answer(clock, in, screen, asked, c.typed(token) + "\n");
    if (c.approved) {
      EXPECT_TRUE(result) << result.error().Text();
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(Is(result.error(), ErrEnrollmentCancelled()));
    }
  }
}

TEST(ConsoleInput, ConfirmRefusesTextTypedBeforeThePrompt) {
  FakeClock clock;
  Pipe in;
  Screen screen;
  auto console = consoleInput::newConsoleInput(Context::Background(clock), in.r);
  in.Type("approve 00000000000000000000000000000000\n");
  ASSERT_TRUE(in.Drained());
  clock.Advance(1s);
  Status result;
  std::thread asker([&] { result = console->confirm(Context::Background(clock), screen.out, Request()); });
  const std::string token = TokenOf(screen.Line());
  EXPECT_EQ(screen.Line(), "Please enter " + token + " again after the prompt to approve.");
  clock.Advance(1s);
  in.Type(token + "\n");
  asker.join();
  EXPECT_TRUE(result) << result.error().Text();
}

TEST(ConsoleInput, RestartWordRestartsTheRunningEnrolment) {
  FakeClock clock;
  Pipe in;
  auto console = consoleInput::newConsoleInput(Context::Background(clock), in.r);
  std::atomic<int> runs{0};
  Status result = console->enroll(Context::Background(clock), [&](const Context& ctx) -> Status {
    if (++runs == 1) {
      in.Type("add-access-device\n");
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      return ctx.Wait(l, cv, [] { return false; });  // ends only by the restart
    }
    return Fail(Error::New("second run's own result"));
  });
  EXPECT_EQ(runs.load(), 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "second run's own result");
  // The restart word was consumed, not queued.
  in.Type("next\n");
  EXPECT_EQ(console->readAfter(Context::Background(clock), Time()).value(), "next");
}

TEST(ConsoleInput, ParentEndDuringEnrolmentGivesItsError) {
  FakeClock clock;
  Pipe in;
  auto console = consoleInput::newConsoleInput(Context::Background(clock), in.r);
  std::pair<Context, Canceler> parent = WithCancel(Context::Background(clock));
  Status result = console->enroll(parent.first, [&](const Context&) -> Status {
    parent.second();
    return Ok();
  });
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), Canceled()));
}

TEST(ConsoleInput, SeventeenthWaitingLineEndsTheInput) {
  FakeClock clock;
  Pipe in;
  auto console = consoleInput::newConsoleInput(Context::Background(clock), in.r);
  std::string text;
  for (int i = 1; i <= 17; ++i) text += "line " + std::to_string(i) + "\n";
  text += "after\n";
  in.Type(text);
  console->WaitDone();
  const Context ctx = Context::Background(clock);
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(console->readAfter(ctx, Time()).value(), "line " + std::to_string(i));
  Result<std::string> more = console->readAfter(ctx, Time());
  ASSERT_FALSE(more);
  EXPECT_TRUE(Is(more.error(), ErrConsoleClosed()));
}

TEST(ConsoleInput, LineLengthBound) {
  for (std::size_t size : {std::size_t{1024}, std::size_t{1025}}) {
    SCOPED_TRACE(size);
    FakeClock clock;
    Pipe in;
    auto console = consoleInput::newConsoleInput(Context::Background(clock), in.r);
    in.Type(std::string(size, 'x') + "\nnext\n");
    const Context ctx = Context::Background(clock);
    Result<std::string> got = console->readAfter(ctx, Time());
    if (size == 1024) {
      EXPECT_EQ(got.value(), std::string(1024, 'x'));
      EXPECT_EQ(console->readAfter(ctx, Time()).value(), "next");
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), ErrConsoleClosed()));
    }
  }
}

TEST(ConsoleInput, ContextEndWhileWaitingIsTheContextsError) {
  FakeClock clock;
  Pipe in;
  auto console = consoleInput::newConsoleInput(Context::Background(clock), in.r);
  std::pair<Context, Canceler> waiting = WithTimeout(Context::Background(clock), 5s);
  Result<std::string> got = Fail(Error::New("not run"));
  std::thread reader([&] { got = console->readAfter(waiting.first, Time()); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(5s);
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), DeadlineExceeded()));
  // The input itself is still open.
  in.Type("still here\n");
  EXPECT_EQ(console->readAfter(Context::Background(clock), Time()).value(), "still here");
}

TEST(ConsoleInput, CloseEndsTheReaderWhileTheSourceStaysOpen) {
  FakeClock clock;
  Pipe in;
  auto console = consoleInput::newConsoleInput(Context::Background(clock), in.r);
  console->Close();
  Result<std::string> got = console->readAfter(Context::Background(clock), Time());
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrConsoleClosed()));
}

}  // namespace
}  // namespace kiv::host::linkpair

namespace kiv::host::linkpair {
namespace {

// The local approval as a state machine, driven by seeded random operator sequences: restarts
// ("add-access-device", spaced or not) any number of times, then one ending (the token, a wrong
// answer, an over-long line, the console closed, the parent context ended). Invariants: every
// prompt names a fresh token of 32 lower-case hexadecimal digits; every step ends within 10 s
// (nothing leaves the enrolment where no input moves it); the enrolment's result is the one the
// ending implies, and after a console that ended every read fails with "Host console closed".
TEST(ConsoleInput, RandomOperatorSequencesAlwaysEndAsTheirLastStepSays) {
  enum class End { kToken, kStaleToken, kUpperToken, kTokenAndMore, kOther, kLongLine, kClosed, kParentEnd };
  constexpr End kEnds[] = {End::kToken, End::kStaleToken, End::kUpperToken, End::kTokenAndMore,
                           End::kOther, End::kLongLine,   End::kClosed,     End::kParentEnd};
  for (unsigned seed = 1; seed <= 48; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    FakeClock clock;
    Pipe in;
    Screen screen;
    auto parent = WithCancel(Context::Background(clock));
    auto console = consoleInput::newConsoleInput(Context::Background(clock), in.r);
    testing::BesideTask<Status> enrolled(parent.first, [&](const Context& run) {
      return console->enroll(run, [&](const Context& ctx) { return console->confirm(ctx, screen.out, Request()); });
    });
    std::vector<std::string> tokens;
    // The next prompt's token: a retyped line's "Please enter" repeats are answered by typing the
    // line again a second later.
    const auto next_prompt = [&](const std::string& retype) -> std::string {
      for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        if (!screen.Ready(20ms)) continue;
        const std::string line = screen.Line();
        if (line.rfind("Please enter ", 0) == 0) {
          clock.Advance(1s);
          if (!retype.empty()) in.Type(retype);
          continue;
        }
        return TokenOf(line);
      }
      return "";
    };
    const auto finished = [&](const std::string& retype) -> std::optional<Status> {
      for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        if (enrolled.wait_for(20ms) == std::future_status::ready) return enrolled.get();
        if (screen.Ready(0ms) && screen.Line().rfind("Please enter ", 0) == 0) {
          clock.Advance(1s);
          if (!retype.empty()) in.Type(retype);
        }
      }
      return std::nullopt;
    };
    std::string token = next_prompt("");
    const int restarts = static_cast<int>(random() % 4);
    for (int i = 0; i <= restarts; ++i) {
      ASSERT_EQ(token.size(), 40u) << "prompt " << i;
      EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 8), std::string::npos) << token;
      for (const std::string& seen : tokens) ASSERT_NE(seen, token);
      tokens.push_back(token);
      if (i == restarts) break;
      const std::string restart = random() % 2 ? "add-access-device\n" : "  add-access-device \r\n";
      clock.Advance(1s);
      in.Type(restart);
      token = next_prompt("");
    }
    const End end = kEnds[random() % std::size(kEnds)];
    std::string line;
    switch (end) {
      case End::kToken: line = token + "\n"; break;
      case End::kStaleToken: line = (tokens.size() > 1 ? tokens[0] : "approve " + std::string(32, '0')) + "\n"; break;
      case End::kUpperToken: {
        std::string upper = token;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        line = upper + "\n";
        break;
      }
      case End::kTokenAndMore: line = token + " now\n"; break;
      case End::kOther: line = "no\n"; break;
      case End::kLongLine: line = std::string(kConsoleLineMax + 1, 'a') + "\n"; break;
      case End::kClosed: break;
      case End::kParentEnd: break;
    }
    clock.Advance(1s);
    if (end == End::kClosed) {
      in.CloseWrite();
    } else if (end == End::kParentEnd) {
      parent.second();
    } else {
      in.Type(line);
    }
    const bool retype = end != End::kLongLine && end != End::kClosed && end != End::kParentEnd;
    std::optional<Status> result = finished(retype ? line : "");
    ASSERT_TRUE(result.has_value()) << "the enrolment did not end after ending " << static_cast<int>(end);
    switch (end) {
      case End::kToken: EXPECT_TRUE(*result) << result->error().Text(); break;
      case End::kStaleToken:
      case End::kUpperToken:
      case End::kTokenAndMore:
      case End::kOther:
        ASSERT_FALSE(*result);
        EXPECT_TRUE(Is(result->error(), ErrEnrollmentCancelled())) << result->error().Text();
        break;
      case End::kLongLine:
      case End::kClosed:
        ASSERT_FALSE(*result);
        EXPECT_TRUE(Is(result->error(), ErrConsoleClosed())) << result->error().Text();
        break;
      case End::kParentEnd:
        ASSERT_FALSE(*result);
        EXPECT_TRUE(Is(result->error(), Canceled())) << result->error().Text();
        break;
    }
    if (end == End::kLongLine || end == End::kClosed) {
      console->WaitDone();
      Result<std::string> after = console->readAfter(Context::Background(clock), Time());
      ASSERT_FALSE(after);
      EXPECT_TRUE(Is(after.error(), ErrConsoleClosed()));
    }
    console->Close();
  }
}

}  // namespace
}  // namespace kiv::host::linkpair
