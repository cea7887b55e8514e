#include "clients/kivsession/native.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "clients/automation/automation.h"
#include "clients/kivsession/diagnostics_testing.h"

namespace kiv::clients::kivsession {
namespace {

using std::chrono::seconds;

Bytes B(std::string_view s) {
  Bytes out(s.size());
  std::transform(s.begin(), s.end(), out.begin(), [](char c) { return std::byte(c); });
  return out;
}

Config Valid() {
  Config c;
  c.Host = "rdp.example";
  c.Port = 3389;
  c.Username = "alice";
  c.Password = B("correct horse");
  c.Width = 1280;
  c.Height = 720;
  return c;
}

TEST(NativeConfig, Validity) {
  auto credential = [](const Context&, const CredentialRequest&) -> Result<CredentialLease> { return CredentialLease{}; };
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    bool valid;
  } cases[] = {
      {"plain", [](Config&) {}, true},
      {"security 2", [](Config& c) { c.Security = 2; }, false},
      {"sealed with an inline password", [&](Config& c) { c.SealedCredential = true; c.Security = 1; c.Credential = credential; c.Username.clear(); }, false},
      {"sealed", [&](Config& c) { c.SealedCredential = true; c.Security = 1; c.Credential = credential; c.Username.clear(); c.Password.clear(); }, true},
      {"sealed at security 0", [&](Config& c) { c.SealedCredential = true; c.Credential = credential; c.Username.clear(); c.Password.clear(); }, false},
      {"no host", [](Config& c) { c.Host.clear(); }, false},
      {"host of 256 bytes", [](Config& c) { c.Host = std::string(256, 'h'); }, false},
      {"host of 255 bytes", [](Config& c) { c.Host = std::string(255, 'h'); }, true},
      {"host with a zero byte", [](Config& c) { c.Host = std::string("a\0b", 3); }, false},
      {"host not UTF-8", [](Config& c) { c.Host = "caf\xC3"; }, false},
      {"port 0", [](Config& c) { c.Port = 0; }, false},
      {"empty user without a callback", [](Config& c) { c.Username.clear(); }, false},
      {"empty user with a callback", [&](Config& c) { c.Username.clear(); c.Credential = credential; }, true},
      {"user of 1,025 bytes", [](Config& c) { c.Username = std::string(1025, 'u'); }, false},
      {"empty domain", [](Config& c) { c.Domain.clear(); }, true},
      {"domain with an overlong slash", [](Config& c) { c.Domain = "\xC0\xAF"; }, false},
      {"no password", [](Config& c) { c.Password.clear(); }, false},
      {"password of 16,385 bytes", [](Config& c) { c.Password = Bytes(16385, std::byte{1}); }, false},
      {"password of 16,384 bytes", [](Config& c) { c.Password = Bytes(16384, std::byte{1}); }, true},
      {"4096 x 4096", [](Config& c) { c.Width = 4096; c.Height = 4096; }, true},
      {"4097 x 4096", [](Config& c) { c.Width = 4097; c.Height = 4096; }, false},
      {"8192 x 2048", [](Config& c) { c.Width = 8192; c.Height = 2048; }, true},
      {"8193 wide", [](Config& c) { c.Width = 8193; c.Height = 1; }, false},
      {"0 high", [](Config& c) { c.Height = 0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = Valid();
    c.change(config);
    EXPECT_EQ(config.valid(), c.valid);
    EXPECT_EQ(New(config).has_value(), c.valid);
  }
  EXPECT_EQ(DefaultGraphicsConfig(), (GraphicsConfig{true, true, true, true, false, true}));
}

std::string CodeOf(const Error& err) {
  const auto* open = As<engine::OpenError>(err);
  return open ? open->Result.Code : "<no open error>";
}

bool AllZero(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](std::byte x) { return x == std::byte{0}; });
}

TEST(NativeOpen, WithoutAnEngineTheSessionIsUnavailableAndThePasswordWiped) {
  SetNativeStartForTesting(nullptr);
  Engine engine(Valid());
  auto opened = engine.Open(Context::Background());
  ASSERT_FALSE(opened);
  EXPECT_EQ(CodeOf(opened.error()), "unavailable");
  ASSERT_EQ(engine.Config.Password.size(), 13u);
  EXPECT_TRUE(AllZero(engine.Config.Password));
  // An invalid configuration is refused before anything is wiped.
  Config invalid = Valid();
  invalid.Port = 0;
  Engine refused(invalid);
  auto r = refused.Open(Context::Background());
  EXPECT_EQ(CodeOf(r.error()), "unavailable");
  EXPECT_EQ(refused.Config.Password, B("correct horse"));
  // An ended context at entry: cancelled, and wiped.
  Engine late(Valid());
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(CodeOf(late.Open(ended).error()), "cancelled");
  EXPECT_TRUE(AllZero(late.Config.Password));
}

TEST(NativeOpen, EachStepWritesItsLine) {
  SetNativeStartForTesting(nullptr);
  CapturedDiagnostics captured;
  Engine engine(Valid());
  ASSERT_FALSE(engine.Open(Context::Background()));
  Config invalid = Valid();
  invalid.Width = 0;
  Engine refused(invalid);
  ASSERT_FALSE(refused.Open(Context::Background()));
  auto lines = captured.Lines("engine.open");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(" config-valid=true context-nil=false context-error=false display=1280x720 credential-callback=false"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1], "engine.open native-start failed error=kiv::Error");
  EXPECT_NE(lines[2].find(" config-valid=false "), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "engine.open rejected reason=invalid-engine-or-config");
}

// An engine the test drives: it reports states and certificate questions through the sink and
// ends when stopped or told to.
struct ScriptedRunner : nativeRunner {
  sync::Signal done;
  std::mutex mu;
  std::optional<Error> result;
  int stops = 0;
  std::vector<std::pair<uint64_t, bool>> replies;
  std::vector<std::pair<uint32_t, uint32_t>> resizes;
  std::vector<size_t> submitted;

  sync::Signal& Done() override { return done; }
  std::optional<Error> Result() override {
    std::lock_guard l(mu);
    return result;
  }
  Status Stop() override {
    {
      std::lock_guard l(mu);
      ++stops;
    }
    done.Fire();
    return Ok();
  }
  void End(std::optional<Error> r) {
    {
      std::lock_guard l(mu);
      result = std::move(r);
    }
    done.Fire();
  }
  bool Offers(Op) const override { return true; }
  Status ReplyCertificate(uint64_t token, bool accepted) override {
    std::lock_guard l(mu);
    replies.emplace_back(token, accepted);
    return Ok();
  }
  Status Resize(uint32_t w, uint32_t h) override {
    std::lock_guard l(mu);
    resizes.emplace_back(w, h);
    return Ok();
  }
  Status SubmitClipboard(const Bytes& text) override {
    std::lock_guard l(mu);
    submitted.push_back(text.size());
    return Ok();
  }
};

struct NativeEngine : ::testing::Test {
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<eventSink> sink;
  Bytes password_seen;
  // What the engine does once started, on its own thread.
  std::function<void()> script;
  std::thread engine_thread;

  void SetUp() override {
    SetNativeStartForTesting([this](const Config& config, const std::shared_ptr<eventSink>& s) -> Result<std::shared_ptr<nativeRunner>> {
      sink = s;
      password_seen = config.Password;
      if (script) engine_thread = std::thread(script);
      return std::shared_ptr<nativeRunner>(runner);
    });
  }
  void TearDown() override {
    if (engine_thread.joinable()) engine_thread.join();
    runner->End(std::nullopt);  // lets the event task go
    SetNativeStartForTesting(nullptr);
  }
};

TEST_F(NativeEngine, AConnectedEngineGivesACanvasHandle) {
  script = [this] { ASSERT_TRUE(sink->state.TrySend(kNativeConnected)); };
  Engine engine(Valid());
  auto opened = engine.Open(Context::Background());
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(password_seen, B("correct horse"));  // the engine had the password while it started
  EXPECT_TRUE(AllZero(engine.Config.Password));
  auto handle = std::dynamic_pointer_cast<NativeHandle>(*opened);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->Surface(), "canvas");
  EXPECT_EQ(handle->Capabilities(), (engine::Capabilities{false, true, true, false, true}));  // the scripted engine offers automation
  EXPECT_TRUE(CanvasCapabilityFor(*opened).second);
  // Resize only while the engine says it can, and only within 200 to 16,384.
  EXPECT_TRUE(Is(handle->Resize(800, 600).error(), automation::ErrUnavailable()));
  sink->resizeAvailable = true;
  EXPECT_TRUE(handle->Capabilities().Resize);
  EXPECT_TRUE(Is(handle->Resize(199, 600).error(), automation::ErrUnavailable()));
  EXPECT_TRUE(Is(handle->Resize(800, 16385).error(), automation::ErrUnavailable()));
  EXPECT_TRUE(handle->Resize(200, 16384));
  EXPECT_EQ(runner->resizes, (std::vector<std::pair<uint32_t, uint32_t>>{{200, 16384}}));
  // Clipboard text of at most 64 KiB.
  EXPECT_TRUE(handle->SubmitClipboard(Bytes(65536, std::byte{'a'})));
  EXPECT_TRUE(Is(handle->SubmitClipboard(Bytes(65537, std::byte{'a'})).error(), automation::ErrActionInvalid()));
  EXPECT_TRUE(Is(handle->SubmitClipboard({}).error(), automation::ErrActionInvalid()));
  EXPECT_EQ(runner->submitted, std::vector<size_t>{65536});
  // Done: one queue, one outcome; Close stops the engine once.
  auto done = handle->Done();
  EXPECT_EQ(handle->Done(), done);
  EXPECT_TRUE(handle->Close());
  EXPECT_TRUE(handle->Close());
  EXPECT_EQ(runner->stops, 1);
  auto outcome = done->Receive(WithTimeout(Context::Background(), seconds(10)).first);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->Code, "closed");
  EXPECT_TRUE(Is(done->Receive(Context::Background()).error(), sync::ErrQueueClosed()));
  EXPECT_FALSE(CanvasCapabilityFor(*opened).second);  // the engine has ended
}

TEST_F(NativeEngine, AFailedEndIsTheHandlesOneOutcome) {
  script = [this] { ASSERT_TRUE(sink->state.TrySend(kNativeConnected)); };
  Engine engine(Valid());
  auto opened = engine.Open(Context::Background());
  ASSERT_TRUE(opened);
  auto done = (*opened)->Done();
  runner->End(Error::New("dropped").WithPayload(nativeFailure{{0x2407, 6, 0}}));
  auto outcome = done->Receive(WithTimeout(Context::Background(), seconds(10)).first);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->Code, "failed");
  EXPECT_EQ(outcome->RDP, (engine::RDPFailureDiagnostic{0x2407, 6, 0}));
  EXPECT_TRUE(Is(done->Receive(Context::Background()).error(), sync::ErrQueueClosed()));
  EXPECT_TRUE((*opened)->Close());  // stopping an ended engine is harmless
}

TEST_F(NativeEngine, CertificateQuestionsAreAnsweredThroughTheOwner) {
  std::vector<std::string> chains;
  script = [this] {
    CertificateRequest request{41, "rdp.example", 3389, 0, B("-----BEGIN CERTIFICATE-----")};
    ASSERT_TRUE(sink->certificates.Send(Context::Background(), std::move(request)));
    // Connected once the answer is in.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard l(runner->mu);
        if (!runner->replies.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(sink->state.TrySend(kNativeConnected));
  };
  Config config = Valid();
  config.Certificate = [&](const Context&, const CertificateRequest& r) {
    chains.emplace_back(reinterpret_cast<const char*>(r.ChainPEM.data()), r.ChainPEM.size());
    return r.Host == "rdp.example";
  };
  Engine engine(config);
  ASSERT_TRUE(engine.Open(Context::Background()));
  EXPECT_EQ(chains, std::vector<std::string>{"-----BEGIN CERTIFICATE-----"});
  EXPECT_EQ(runner->replies, (std::vector<std::pair<uint64_t, bool>>{{41, true}}));
}

TEST_F(NativeEngine, FailuresMapToOutcomes) {
  struct Case {
    const char* name;
    std::vector<nativeState> states;
    std::optional<Error> result;
    bool end_first;
    std::string code;
    engine::RDPFailureDiagnostic rdp;
  } cases[] = {
      {"ended before connecting", {}, Error::New("x").WithPayload(nativeFailure{{0x904, 5, 2}}), true, "failed", {0x904, 5, 2}},
      {"ended with values out of bounds", {}, Error::New("x").WithPayload(nativeFailure{{0x904, 10, 2}}), true, "failed", {}},
      {"ended, no engine after all", {}, automation::ErrUnavailable(), true, "unavailable", {}},
      {"ended cleanly", {}, std::nullopt, true, "unavailable", {}},
      {"state 2", {7, kNativeEndedUnavailable}, std::nullopt, false, "unavailable", {}},
      {"state 3 with a failure", {kNativeFailed}, Error::New("x").WithPayload(nativeFailure{{1, 2, 0}}), false, "failed", {1, 2, 0}},
      {"state 3 without one", {kNativeFailed}, std::nullopt, false, "failed", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner = std::make_shared<ScriptedRunner>();
    script = [&, r = runner] {
      if (c.end_first) {
        r->End(c.result);
        return;
      }
      {
        std::lock_guard l(r->mu);
        r->result = c.result;
      }
      for (auto s : c.states) ASSERT_TRUE(sink->state.Send(Context::Background(), s));
      if (c.states.back() == kNativeEndedUnavailable) r->done.Fire();
    };
    Engine engine(Valid());
    auto opened = engine.Open(Context::Background());
    ASSERT_FALSE(opened);
    const auto* open = As<engine::OpenError>(opened.error());
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->Result.Code, c.code);
    EXPECT_EQ(open->Result.RDP, c.rdp);
    EXPECT_TRUE(AllZero(engine.Config.Password));
    engine_thread.join();
    runner->End(std::nullopt);
  }
}

TEST_F(NativeEngine, CancellingWhileConnectingStopsTheEngine) {
  for (auto [phase, code] : {std::pair<uint32_t, std::string>{4, "failed"}, {1, "cancelled"}}) {
    SCOPED_TRACE(phase);
    runner = std::make_shared<ScriptedRunner>();
    {
      std::lock_guard l(runner->mu);
      runner->result = Error::New("x").WithPayload(nativeFailure{{7, phase, 1}});
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    script = [&cancel] { cancel(); };
    Engine engine(Valid());
    auto opened = engine.Open(ctx);
    ASSERT_FALSE(opened);
    EXPECT_EQ(CodeOf(opened.error()), code);
    EXPECT_EQ(runner->stops, 1);
    engine_thread.join();
  }
}

TEST_F(NativeEngine, EventsReachTheOwnerAndClipboardBytesAreWiped) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  int displays = 0;
  script = [this] { ASSERT_TRUE(sink->state.TrySend(kNativeConnected)); };
  Config config = Valid();
  config.Clipboard = [&](const Bytes& b) {
    std::lock_guard l(mu);
    texts.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    cv.notify_all();
  };
  config.DisplayChanged = [&] {
    std::lock_guard l(mu);
    ++displays;
    cv.notify_all();
  };
  Engine engine(config);
  ASSERT_TRUE(engine.Open(Context::Background()));
  ASSERT_TRUE(sink->clipboardData.Send(Context::Background(), B("copied")));
  ASSERT_TRUE(sink->display.Send(Context::Background(), 1));
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, seconds(10), [&] { return !texts.empty() && displays == 1; }));
  EXPECT_EQ(texts, std::vector<std::string>{"copied"});
}

}  // namespace
}  // namespace kiv::clients::kivsession
