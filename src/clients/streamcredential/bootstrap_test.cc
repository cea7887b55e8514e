#include "clients/streamcredential/bootstrap.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/streamcredential/bootstrap_testing.h"

namespace kiv::clients::streamcredential {
namespace {

using sc::Code;
using testing::HostScript;
using testing::Exchange;

std::string T(Code c) { return std::string(sc::CodeText(c)); }

class StreamCredentialBootstrap : public ::testing::Test {
 protected:
  void SetUp() override { ex_ = std::make_unique<Exchange>(clock_); }
  void TearDown() override { ex_.reset(); }

  FakeClock clock_;
  std::unique_ptr<Exchange> ex_;
};

TEST_F(StreamCredentialBootstrap, ConfirmsTheOfferAndLeavesTheStreamOpen) {
  ex_->setup.Deadline = clock_.Now() + std::chrono::minutes(10);
  ex_->ttl_ms = 5000;
  const Time t0 = clock_.Now();
  ex_->Host(HostScript::kReady);
  Bootstrapped b = ex_->Run();
  ASSERT_TRUE(b.Result) << b.Result.error().Text();
  ASSERT_NE(b.Lease, nullptr);
  EXPECT_EQ(b.Lease.get(), static_cast<sc::CredentialLease*>(ex_->slot.get()));
  // The offer's 5 s count from the request, not the 10 minutes nor the 30 s cap.
  EXPECT_EQ(b.Setup.Deadline, t0 + std::chrono::seconds(5));
  EXPECT_EQ(b.Setup.Binding, *sc::Binding(ex_->input));
  EXPECT_NE(b.Setup.RequestID, sc::ID32{});
  EXPECT_EQ(b.Setup.WorkerID, ex_->host_setup.WorkerID);
  EXPECT_EQ(b.Setup.OfferID, ex_->host_setup.OfferID);
  SlotStatus st = ex_->slot->Status();
  EXPECT_TRUE(st.Sealed);
  EXPECT_FALSE(st.Consumed);
  EXPECT_FALSE(st.Retired);
  ex_->JoinHost();
  EXPECT_EQ(ex_->host_seen_accept, 1);
  // The host saw the request bound to the input, for the stream target.
  EXPECT_EQ(ex_->host_request.Binding, encoding::Base64UrlEncode(*sc::Binding(ex_->input)));
  EXPECT_EQ(ex_->host_request.RequestID, encoding::Base64UrlEncode(b.Setup.RequestID));
  // The stream is still the caller's: a byte written now reaches the host.
  EXPECT_FALSE(ex_->client->closed());
  EXPECT_TRUE(ex_->client->WriteAll(Context::Background(clock_), ToBytes("x")));
  char c = 0;
  EXPECT_EQ(::read(ex_->host_fd, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  // The lease is the slot's, which holds the password until the offer's deadline.
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(ex_->slot->Status().Retired);
}

TEST_F(StreamCredentialBootstrap, RefusesHostileAnswers) {
  struct Case {
    HostScript script;
    Code want;
  } cases[] = {
      {HostScript::kErrorOnRequest, Code::kDeviceRevoked},
      {HostScript::kOfferOtherRequestID, Code::kProtocol},
      {HostScript::kOfferOtherBinding, Code::kProtocol},
      {HostScript::kReadyForRequest, Code::kProtocol},
      {HostScript::kReadyOtherWorker, Code::kGenerationChanged},
      {HostScript::kSecondOffer, Code::kGenerationChanged},
      {HostScript::kReadyOtherRequestID, Code::kProtocol},
      {HostScript::kErrorOnAccept, Code::kCertMismatch},
      {HostScript::kErrorOnAcceptOtherBinding, Code::kProtocol},
      {HostScript::kCloseAfterRequest, Code::kNotReady},
      {HostScript::kCloseAfterAccept, Code::kNotReady},
      {HostScript::kEmptyFrame, Code::kProtocol},
      {HostScript::kOversizedFrame, Code::kProtocol},
      {HostScript::kUnknownMember, Code::kProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::ScriptName(c.script));
    ex_ = std::make_unique<Exchange>(clock_);
    ex_->setup.Deadline = clock_.Now() + std::chrono::seconds(20);
    ex_->Host(c.script);
    Bootstrapped b = ex_->Run();
    ex_->JoinHost();
    ASSERT_FALSE(b.Result);
    EXPECT_EQ(b.Result.error().Text(), T(c.want));
    EXPECT_TRUE(sc::CodeError(c.want).SameAs(b.Result.error()) || Is(b.Result.error(), sc::CodeError(c.want)));
    EXPECT_EQ(b.Lease, nullptr);
    SlotStatus st = ex_->slot->Status();
    EXPECT_TRUE(st.Retired);
    EXPECT_FALSE(st.Sealed);  // any sealed password is wiped
    EXPECT_TRUE(ex_->client->closed());
    EXPECT_EQ(clock_.PendingTimers(), 0u);
  }
}

TEST_F(StreamCredentialBootstrap, EntryChecks) {
  // Nothing missing is touched.
  {
    Bootstrapped b = Bootstrap(nullptr, ex_->client.get(), ex_->slot.get(), true, true, ex_->input, ex_->setup);
    EXPECT_EQ(b.Result.error().Text(), T(Code::kCustody));
    b = Bootstrap(&ex_->ctx, nullptr, ex_->slot.get(), true, true, ex_->input, ex_->setup);
    EXPECT_EQ(b.Result.error().Text(), T(Code::kCustody));
    b = Bootstrap(&ex_->ctx, ex_->client.get(), nullptr, true, true, ex_->input, ex_->setup);
    EXPECT_EQ(b.Result.error().Text(), T(Code::kCustody));
    EXPECT_FALSE(ex_->slot->Status().Retired);
    EXPECT_FALSE(ex_->client->closed());
  }
  struct Case {
    const char* name;
    std::function<void(Exchange&)> change;
    bool supported = true, custody = true;
    Code want;
  } cases[] = {
      {"unsupported", nullptr, false, true, Code::kUnsupported},
      {"custody not ready", nullptr, true, false, Code::kCustody},
      {"binding refused", [](Exchange& e) { e.input.Family = "v2"; }, true, true, Code::kProtocol},
      {"other session", [](Exchange& e) { e.setup.SID[0] = '1'; }, true, true, Code::kDenied},
      {"other host", [](Exchange& e) { e.setup.HostID[0] = 'j'; }, true, true, Code::kDenied},
      {"other device", [](Exchange& e) { e.setup.DeviceID[0] = 'e'; }, true, true, Code::kDenied},
      {"other enrolment", [](Exchange& e) { e.setup.EnrollmentID += "x"; }, true, true, Code::kDenied},
      {"other attempt", [](Exchange& e) { e.setup.AttemptID = "AAECAwQFBgcICQoLDA0OEA"; }, true, true,
       Code::kDenied},
      {"no deadline", [](Exchange& e) { e.setup.Deadline = Time(); }, true, true, Code::kDenied},
      {"deadline now", [this](Exchange& e) { e.setup.Deadline = clock_.Now(); }, true, true, Code::kDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ex_ = std::make_unique<Exchange>(clock_);
    if (c.change) c.change(*ex_);
    Bootstrapped b = Bootstrap(&ex_->ctx, ex_->client.get(), ex_->slot.get(), c.supported, c.custody, ex_->input,
                               ex_->setup);
    ASSERT_FALSE(b.Result);
    EXPECT_EQ(b.Result.error().Text(), T(c.want));
    EXPECT_TRUE(ex_->slot->Status().Retired);
    EXPECT_TRUE(ex_->client->closed());
    // Nothing was written: the host's end reads end of stream at once.
    char byte = 0;
    EXPECT_EQ(::read(ex_->host_fd, &byte, 1), 0);
  }
  // A failing random source.
  ex_ = std::make_unique<Exchange>(clock_);
  Bootstrapped b = Bootstrap(&ex_->ctx, ex_->client.get(), ex_->slot.get(), true, true, ex_->input, ex_->setup,
                             [](std::span<std::byte>) -> Status { return Fail(Error::New("no entropy")); });
  EXPECT_EQ(b.Result.error().Text(), T(Code::kCustody));
  EXPECT_TRUE(ex_->client->closed());
}

TEST_F(StreamCredentialBootstrap, SealRefusedByTheFence) {
  ex_->on_fence = [](int) -> Status { return Fail(sc::CodeError(Code::kDenied)); };
  ex_->Host(HostScript::kReady);
  Bootstrapped b = ex_->Run();
  ex_->JoinHost();
  ASSERT_FALSE(b.Result);
  EXPECT_EQ(b.Result.error().Text(), T(Code::kCustody));
  EXPECT_EQ(ex_->host_seen_accept, 0);  // nothing acknowledged
  EXPECT_TRUE(ex_->slot->Status().Retired);
}

// Runs the exchange on a thread of its own, so the test can move the clock while it waits.
std::future<Bootstrapped> RunAsync(Exchange& ex) {
  return std::async(std::launch::async, [&ex] { return ex.Run(); });
}

bool Pending(std::future<Bootstrapped>& f) {
  return f.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
}

// Waits until the host has sent all it will send; a host that ended early closes the stream.
bool HostWaits(Exchange& ex) {
  for (int i = 0; i < 10000 && !ex.host_waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!ex.host_waiting) ex.client->Close();
  return ex.host_waiting;
}

// Waits for the exchange to end; one that does not is ended by closing its stream.
bool Finished(std::future<Bootstrapped>& f, Exchange& ex) {
  if (f.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
  ex.client->Close();
  return false;
}

TEST_F(StreamCredentialBootstrap, SilentHostMeetsTheRequestCap) {
  struct Case {
    Duration caller;  // the setup's deadline from now
    Duration cap;     // when the stream is closed
  } cases[] = {
      {std::chrono::minutes(10), std::chrono::seconds(30)},
      {std::chrono::seconds(3), std::chrono::seconds(3)},
  };
  for (const Case& c : cases) {
    ex_ = std::make_unique<Exchange>(clock_);
    ex_->setup.Deadline = clock_.Now() + c.caller;
    ex_->Host(HostScript::kSilent);
    std::future<Bootstrapped> f = RunAsync(*ex_);
    ASSERT_TRUE(clock_.WaitForTimers(1) || (ex_->client->Close(), false));
    ASSERT_TRUE(HostWaits(*ex_));
    clock_.Advance(c.cap - std::chrono::milliseconds(1));
    EXPECT_TRUE(Pending(f));
    clock_.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(Finished(f, *ex_));
    Bootstrapped b = f.get();
    EXPECT_EQ(b.Result.error().Text(), T(Code::kNotReady));
    EXPECT_TRUE(ex_->client->closed());
    EXPECT_TRUE(ex_->slot->Status().Retired);
  }
}

TEST_F(StreamCredentialBootstrap, NoReadyBeforeTheOfferEnds) {
  ex_->setup.Deadline = clock_.Now() + std::chrono::minutes(10);
  ex_->ttl_ms = 5000;
  ex_->Host(HostScript::kOfferThenSilent);
  std::future<Bootstrapped> f = RunAsync(*ex_);
  ASSERT_TRUE(HostWaits(*ex_));
  // The deadline's closer and the slot's lease timer.
  ASSERT_TRUE(clock_.WaitForTimers(2) || (ex_->client->Close(), false));
  EXPECT_TRUE(ex_->slot->Status().Sealed);
  clock_.Advance(std::chrono::milliseconds(4999));
  EXPECT_TRUE(Pending(f));
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Finished(f, *ex_));
  Bootstrapped b = f.get();
  EXPECT_EQ(b.Result.error().Text(), T(Code::kNotReady));
  SlotStatus st = ex_->slot->Status();
  EXPECT_TRUE(st.Retired);
  EXPECT_FALSE(st.Sealed);
  EXPECT_TRUE(ex_->client->closed());
}

TEST_F(StreamCredentialBootstrap, ReadyConfirmedAfterTheDeadlineExpires) {
  ex_->ttl_ms = 5000;
  // The second fenced step is the confirmation: the deadline passes just before it runs.
  ex_->on_fence = [this](int n) -> Status {
    if (n == 2) clock_.Advance(std::chrono::seconds(5));
    return Ok();
  };
  ex_->Host(HostScript::kReady);
  Bootstrapped b = ex_->Run();
  ex_->JoinHost();
  ASSERT_FALSE(b.Result);
  EXPECT_EQ(b.Result.error().Text(), T(Code::kExpired));
  EXPECT_TRUE(ex_->slot->Status().Retired);
  EXPECT_TRUE(ex_->client->closed());
}

}  // namespace
}  // namespace kiv::clients::streamcredential
