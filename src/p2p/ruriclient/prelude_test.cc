#include "p2p/ruriclient/prelude.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"

namespace kiv::p2p::ruriclient {
namespace {

using streamcredentialv1::Code;
using streamcredentialv1::CodeError;
using StreamSetup = streamcredentialv1::Setup;
using streamcredentialv1::VerifiedBindingInput;
using namespace std::chrono_literals;

// The "v3" binding input of the stream credential vectors, whose digest is d03faf...
VerifiedBindingInput VectorInput() {
  std::string device;
  for (int i = 0; i < 32; ++i) device += "ab";
  return {"v3",     "0123456789abcdefghjkmnpqrstvwxyz", "0123456789abcdef0123456789abcdef", device, "enrollment_0001-x",
          "AAECAwQFBgcICQoLDA0ODw", std::string(64, '1'), std::string(64, '2')};
}

struct Fixture {
  FakeClock clock;
  int gate_calls = 0;
  Status gate_answer = Ok();
  CommitGate gate = [this](const Context&, const Action& step) -> Status {
    ++gate_calls;
    if (!gate_answer) return gate_answer;
    return step();
  };

  StreamSetup SetupFor(const VerifiedBindingInput& in) const {
    StreamSetup s;
    s.Binding.fill(std::byte{0x77});  // replaced by the digest
    s.RequestID.fill(std::byte{1});
    s.HostID = in.HostID;
    s.SID = in.SID;
    s.DeviceID = in.DeviceID;
    s.EnrollmentID = in.EnrollmentID;
    s.AttemptID = in.AttemptID;
    s.BootID.fill(std::byte{2});
    s.WorkerID.fill(std::byte{3});
    s.OfferID.fill(std::byte{4});
    s.PolicyRevision = 5;
    s.AccessRevision = 6;
    s.DesktopEpoch = 7;
    s.CancellationEpoch = 8;
    s.Deadline = clock.Now() + 30s;
    return s;
  }
  VerifiedClientStream Stream() {
    auto f = newClientStream(clock, gate, VectorInput(), SetupFor(VectorInput()));
    EXPECT_TRUE(f) << f.error().Text();
    return VerifiedClientStream(f ? *f : nullptr);
  }
};

TEST(ClientStreamFenceTest, TheFenceKeepsTheInputAndTheSetupUnderTheInputsDigest) {
  Fixture fx;
  VerifiedClientStream stream = fx.Stream();
  ASSERT_NE(stream.state(), nullptr);
  const StreamSetup kept = stream.Setup();
  EXPECT_EQ(encoding::HexEncode(kept.Binding), "d03faf0ab16dbc9a59bf3a82604caee6b795225038adab4d9897ccd8f0e1a3a3");
  EXPECT_EQ(kept.SID, VectorInput().SID);
  EXPECT_EQ(kept.Deadline, fx.clock.Now() + 30s);
  EXPECT_EQ(stream.Binding().ClientDTLSSHA256, VectorInput().ClientDTLSSHA256);

  VerifiedClientStream empty;
  EXPECT_EQ(empty.Binding().Family, "");
  EXPECT_EQ(empty.Setup().SID, "");
  EXPECT_TRUE(empty.Setup().Deadline.IsZero());
}

TEST(ClientStreamFenceTest, CreationRefusesAnUnusableSetupOrInput) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, VerifiedBindingInput&, StreamSetup&)> spoil;
  };
  const std::vector<Case> cases = {
      {"deadline unset", [](Fixture&, VerifiedBindingInput&, StreamSetup& s) { s.Deadline = Time(); }},
      {"deadline now", [](Fixture& f, VerifiedBindingInput&, StreamSetup& s) { s.Deadline = f.clock.Now(); }},
      {"deadline passed", [](Fixture& f, VerifiedBindingInput&, StreamSetup& s) { s.Deadline = f.clock.Now() - 1s; }},
      {"another session", [](Fixture&, VerifiedBindingInput&, StreamSetup& s) { s.SID[0] = 'f'; }},
      {"another host", [](Fixture&, VerifiedBindingInput&, StreamSetup& s) { s.HostID[0] = 'z'; }},
      {"another device", [](Fixture&, VerifiedBindingInput&, StreamSetup& s) { s.DeviceID[0] = 'c'; }},
      {"another enrolment", [](Fixture&, VerifiedBindingInput&, StreamSetup& s) { s.EnrollmentID += "x"; }},
      {"another attempt", [](Fixture&, VerifiedBindingInput&, StreamSetup& s) { s.AttemptID.clear(); }},
      {"malformed input", [](Fixture&, VerifiedBindingInput& in, StreamSetup&) { in.Family = "v2"; }},
      {"no gate", [](Fixture& f, VerifiedBindingInput&, StreamSetup&) { f.gate = nullptr; }},
  };
  for (const Case& c : cases) {
    Fixture fx;
    VerifiedBindingInput in = VectorInput();
    StreamSetup s = fx.SetupFor(in);
    c.spoil(fx, in, s);
    auto f = newClientStream(fx.clock, fx.gate, in, s);
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(Is(f.error(), CodeError(Code::kDenied))) << c.name << ": " << f.error().Text();
  }
}

TEST(ClientStreamFenceTest, CommitRunsTheActionOnlyForTheVerifiedGeneration) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, StreamSetup&)> propose;
    const Error* want;  // null: the action ran
  };
  const Error& changed = CodeError(Code::kGenerationChanged);
  const Error& denied = CodeError(Code::kDenied);
  const std::vector<Case> cases = {
      {"the same setup", [](Fixture&, StreamSetup&) {}, nullptr},
      {"an earlier deadline", [](Fixture&, StreamSetup& s) { s.Deadline = s.Deadline - 10s; }, nullptr},
      {"other request, boot, worker and offer ids",
       [](Fixture&, StreamSetup& s) {
         s.RequestID.fill(std::byte{9});
         s.BootID.fill(std::byte{9});
         s.WorkerID.fill(std::byte{9});
         s.OfferID.fill(std::byte{9});
       },
       nullptr},
      {"a deadline one second later", [](Fixture&, StreamSetup& s) { s.Deadline = s.Deadline + 1s; }, &changed},
      {"another binding digest", [](Fixture&, StreamSetup& s) { s.Binding[0] ^= std::byte{1}; }, &changed},
      {"another policy revision", [](Fixture&, StreamSetup& s) { s.PolicyRevision += 1; }, &changed},
      {"another access revision", [](Fixture&, StreamSetup& s) { s.AccessRevision += 1; }, &changed},
      {"another desktop epoch", [](Fixture&, StreamSetup& s) { s.DesktopEpoch += 1; }, &changed},
      {"another cancellation epoch", [](Fixture&, StreamSetup& s) { s.CancellationEpoch += 1; }, &changed},
      {"another session", [](Fixture&, StreamSetup& s) { s.SID[1] = 'f'; }, &changed},
      {"another attempt", [](Fixture&, StreamSetup& s) { s.AttemptID[0] = 'B'; }, &changed},
      {"the proposed deadline reached", [](Fixture& f, StreamSetup&) { f.clock.Advance(30s); }, &denied},
  };
  for (const Case& c : cases) {
    Fixture fx;
    VerifiedClientStream stream = fx.Stream();
    StreamSetup proposed = stream.Setup();
    c.propose(fx, proposed);
    int ran = 0;
    Status s = stream.Commit(Context::Background(), proposed, [&ran] {
      ++ran;
      return Ok();
    });
    EXPECT_EQ(fx.gate_calls, 1) << c.name;
    if (c.want == nullptr) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
      EXPECT_EQ(ran, 1) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_TRUE(Is(s.error(), *c.want)) << c.name << ": " << s.error().Text();
      EXPECT_EQ(ran, 0) << c.name;
    }
  }
}

TEST(ClientStreamFenceTest, TheGateTheContextAndTheActionDecideTheCommit) {
  Fixture fx;
  VerifiedClientStream stream = fx.Stream();
  const StreamSetup setup = stream.Setup();
  int ran = 0;
  const Action count = [&ran] {
    ++ran;
    return Ok();
  };

  // The gate's own refusal comes back, and the action never runs.
  fx.gate_answer = Fail(CodeError(Code::kExpired));
  Status gated = stream.Commit(Context::Background(), setup, count);
  ASSERT_FALSE(gated);
  EXPECT_TRUE(Is(gated.error(), CodeError(Code::kExpired)));
  fx.gate_answer = Ok();

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Status ended = stream.Commit(ctx, setup, count);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), CodeError(Code::kDenied)));
  EXPECT_EQ(ran, 0);

  // The action's own error is the commit's.
  const Error custody = CodeError(Code::kCustody);
  Status failed = stream.Commit(Context::Background(), setup, [&] { return Status(Fail(custody)); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), custody));

  EXPECT_TRUE(Is(stream.Commit(Context::Background(), setup, nullptr).error(), CodeError(Code::kDenied)));
  EXPECT_TRUE(Is(VerifiedClientStream().Commit(Context::Background(), setup, count).error(), CodeError(Code::kDenied)));
  EXPECT_EQ(ran, 0);
}

TEST(ClientStreamFenceTest, RetirementRunsEachLiveCallbackOnceAndEndsCommits) {
  Fixture fx;
  VerifiedClientStream stream = fx.Stream();
  int first = 0, second = 0, taken_back = 0;
  auto a = stream.OnRetired([&] { ++first; });
  auto b = stream.OnRetired([&] { ++taken_back; });
  auto c = stream.OnRetired([&] { ++second; });
  ASSERT_TRUE(a && b && c);
  (*b)();

  stream.state()->retire();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(taken_back, 0);
  stream.state()->retire();
  retire(stream.state());
  retire(nullptr);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  (*a)();  // taking back after retirement does nothing

  int ran = 0;
  Status s = stream.Commit(Context::Background(), stream.Setup(), [&ran] {
    ++ran;
    return Ok();
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), CodeError(Code::kDenied)));
  EXPECT_EQ(ran, 0);

  // A callback registered after retirement runs at once.
  int late = 0;
  auto after = stream.OnRetired([&] { ++late; });
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), CodeError(Code::kDenied)));
  EXPECT_EQ(late, 1);

  EXPECT_FALSE(stream.OnRetired(nullptr));
  EXPECT_FALSE(VerifiedClientStream().OnRetired([] {}));
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
