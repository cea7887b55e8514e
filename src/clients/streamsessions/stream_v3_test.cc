#include "clients/streamsessions/stream_v3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/encoding/encoding.h"
#include "clients/streamsessions/stream_v3_testing.h"

namespace kiv::clients::streamsessions {
namespace {

// A fence that is current until Retire, counts its commits and registrations, and can be told to
// give no detach function.
class FakeFence final : public NativeFence, public AdmissionDeviceFence {
 public:
  explicit FakeFence(std::string name) : refusal(Error::New(name + " no longer current")) {}
  Status CommitIfCurrent(const Context& ctx, const admission::Binding&, const std::function<Status()>& step) override {
    return Commit(ctx, step);
  }
  Status Commit(const Context&, const std::function<Status()>& step) override {
    ++commits;
    if (retired) return Fail(refusal);
    return step();
  }
  std::function<void()> OnRetired(const admission::Binding&, std::function<void()> callback) override {
    return OnRetired(std::move(callback));
  }
  std::function<void()> OnRetired(std::function<void()> callback) override {
    std::lock_guard lock(mu);
    if (dead) {
      callback();
      return nullptr;
    }
    const int id = next++;
    callbacks[id] = std::move(callback);
    return [this, id] {
      std::lock_guard relock(mu);
      detached += static_cast<int>(callbacks.erase(id));
    };
  }
  int Registered() {
    std::lock_guard lock(mu);
    return static_cast<int>(callbacks.size());
  }
  Error refusal;
  std::atomic<bool> retired{false};
  bool dead = false;
  std::atomic<int> commits{0};
  std::mutex mu;
  int next = 0;
  int detached = 0;
  std::map<int, std::function<void()>> callbacks;
};

struct Fences {
  std::shared_ptr<FakeFence> device = std::make_shared<FakeFence>("device");
  std::shared_ptr<FakeFence> host = std::make_shared<FakeFence>("host");
  std::shared_ptr<FakeFence> custody = std::make_shared<FakeFence>("custody");
  streamV3Authority Authority(bool with_custody = true) {
    return streamV3Authority(device, Resolved(), host, with_custody ? custody : nullptr);
  }
};

TEST(StreamV3AuthorityTest, CommitsOnlyForItsBindingThroughEveryLayer) {
  Fences f;
  streamV3Authority a = f.Authority();
  const Context ctx = Context::Background();
  int runs = 0;
  auto step = [&] {
    ++runs;
    return Ok();
  };
  EXPECT_TRUE(a.CommitIfCurrent(ctx, Resolved(), step));
  EXPECT_TRUE(a.CommitIfCurrent(ctx, Refined(Resolved()), step));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(f.device->commits, 2);
  EXPECT_EQ(f.host->commits, 2);
  EXPECT_EQ(f.custody->commits, 2);

  // Neither the binding nor a refinement of it: nothing is asked, nothing runs.
  admission::Binding other = Resolved();
  other.HostID = "host-10";
  admission::Binding late = Refined(Resolved());
  late.LeaseDeadline = Resolved().LeaseDeadline + std::chrono::seconds(1);
  for (const admission::Binding& b : {other, late, Refined(other)}) {
    const Status s = a.CommitIfCurrent(ctx, b, step);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "STREAM_GENERATION_CHANGED");
  }
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(f.device->commits, 2);
}

TEST(StreamV3AuthorityTest, EachLayerRefusesWithItsOwnError) {
  const Context ctx = Context::Background();
  struct Row {
    const char* name;
    std::function<FakeFence*(Fences&)> retire;
  };
  for (const Row& row : {Row{"device", [](Fences& f) { return f.device.get(); }},
                         Row{"host", [](Fences& f) { return f.host.get(); }},
                         Row{"custody", [](Fences& f) { return f.custody.get(); }}}) {
    SCOPED_TRACE(row.name);
    Fences f;
    FakeFence* gone = row.retire(f);
    gone->retired = true;
    bool ran = false;
    const Status s = f.Authority().CommitIfCurrent(ctx, Resolved(), [&] {
      ran = true;
      return Ok();
    });
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().SameAs(gone->refusal));
    EXPECT_FALSE(ran);
  }
  // A host-code admission has no custody layer: the step runs inside the host's.
  Fences f;
  f.custody->retired = true;
  EXPECT_TRUE(f.Authority(false).CommitIfCurrent(ctx, Resolved(), [] { return Ok(); }));
  EXPECT_EQ(f.custody->commits, 0);
}

TEST(StreamV3AuthorityTest, RetirementRegistrations) {
  {
    Fences f;
    int called = 0;
    admission::Binding other = Resolved();
    other.HostID = "host-10";
    std::function<void()> detach = f.Authority().OnRetired(other, [&] { ++called; });
    EXPECT_EQ(called, 1);
    ASSERT_TRUE(static_cast<bool>(detach));
    detach();
    EXPECT_EQ(f.device->Registered() + f.host->Registered() + f.custody->Registered(), 0);
  }
  {
    Fences f;
    int called = 0;
    std::function<void()> detach = f.Authority().OnRetired(Refined(Resolved()), [&] { ++called; });
    EXPECT_EQ(called, 0);
    EXPECT_EQ(f.device->Registered(), 1);
    EXPECT_EQ(f.host->Registered(), 1);
    EXPECT_EQ(f.custody->Registered(), 1);
    detach();
    EXPECT_EQ(f.device->detached + f.host->detached + f.custody->detached, 3);
  }
  {
    // An owned endpoint already dead runs the callback at once; the host and custody
    // registrations are still undone by the detach function.
    Fences f;
    f.device->dead = true;
    int called = 0;
    std::function<void()> detach = f.Authority().OnRetired(Resolved(), [&] { ++called; });
    EXPECT_GE(called, 1);
    EXPECT_EQ(f.host->Registered(), 1);
    detach();
    EXPECT_EQ(f.host->Registered(), 0);
    EXPECT_EQ(f.custody->Registered(), 0);
  }
}

TEST(ResolvedStreamBindingTest, OnlyThisSessionsCompleteUnadmittedTarget) {
  const StreamSessionExpectation expected{"principal-7", "host-9", "doc-1", 2, "s-1"};
  EXPECT_TRUE(CheckResolvedStreamBinding(Resolved(), true, expected));
  admission::Binding unattended = Resolved();
  unattended.Mode = admission::Mode::kUnattendedPassword;
  EXPECT_TRUE(CheckResolvedStreamBinding(unattended, true, expected));

  struct Row {
    const char* name;
    std::function<void(admission::Binding&)> change;
  };
  const Row rows[] = {
      {"sid already set", [](admission::Binding& b) { b.SID = "sid"; }},
      {"attempt not zero", [](admission::Binding& b) { b.Attempt[15] = std::byte{1}; }},
      {"zero connector key", [](admission::Binding& b) { b.ConnectorKey.fill(std::byte{0}); }},
      {"mode 0", [](admission::Binding& b) { b.Mode = admission::Mode{0}; }},
      {"mode 3", [](admission::Binding& b) { b.Mode = admission::Mode{3}; }},
      {"not a stream target", [](admission::Binding& b) { b.Target = "rdp"; }},
      {"not pinned", [](admission::Binding& b) { b.Pinned = false; }},
      {"other principal", [](admission::Binding& b) { b.Principal = "principal-8"; }},
      {"other host", [](admission::Binding& b) { b.HostID = "host-10"; }},
      {"other document", [](admission::Binding& b) { b.Document = "doc-2"; }},
      {"other document epoch", [](admission::Binding& b) { b.DocumentEpoch = 3; }},
      {"other operation", [](admission::Binding& b) { b.Operation = "s-2"; }},
      {"zero auth epoch", [](admission::Binding& b) { b.AuthEpoch = 0; }},
      {"zero association", [](admission::Binding& b) { b.Association = 0; }},
      {"empty locator", [](admission::Binding& b) { b.Locator.clear(); }},
      {"empty fingerprint", [](admission::Binding& b) { b.Fingerprint.clear(); }},
      {"no setup deadline", [](admission::Binding& b) { b.SetupDeadline = Time{}; }},
      {"no lease deadline", [](admission::Binding& b) { b.LeaseDeadline = Time{}; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    admission::Binding b = Resolved();
    row.change(b);
    const Status s = CheckResolvedStreamBinding(b, true, expected);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "STREAM_CREDENTIAL_DENIED");
  }
  const Status no_fence = CheckResolvedStreamBinding(Resolved(), false, expected);
  ASSERT_FALSE(no_fence);
  EXPECT_EQ(no_fence.error().Text(), "STREAM_CREDENTIAL_DENIED");
}

TEST(StreamV3AdmissionConfigTest, TheSessionsAuthorizationDeviceAndWiring) {
  p2p::ruriclient::ClientAdmissionConfigV3 installed;
  installed.SignalURL = "wss://signal.test/";
  installed.Token = "installed-token";
  installed.Authorization.SID = "stale";
  std::atomic<int> frames{0}, losses{0}, currents{0};
  auto parts = [&](admission::Binding b) {
    StreamV3ConfigParts p;
    p.streamControl = [&](const p2p::ruri::StreamControlFrame&) { ++frames; };
    p.transportLost = [&] { ++losses; };
    p.bearer = "bearer-1";
    p.device.Grant.ConnectorPub = Bytes(b.ConnectorKey.begin(), b.ConnectorKey.end());
    p.current = [&] {
      ++currents;
      return Ok();
    };
    p.binding = std::move(b);
    return p;
  };

  // Host code.
  Result<p2p::ruriclient::ClientAdmissionConfigV3> host = StreamV3AdmissionConfig(installed, parts(Resolved()));
  ASSERT_TRUE(host) << host.error().Text();
  EXPECT_EQ(host->SignalURL, "wss://signal.test/");
  EXPECT_EQ(host->Token.view(), "bearer-1");
  EXPECT_EQ(host->StreamControlVersion, 2u);
  EXPECT_EQ(host->Transport.ICETransportPolicy, 0);
  const admission::Binding b = Resolved();
  EXPECT_EQ(host->ConnectorKey, Bytes(b.ConnectorKey.begin(), b.ConnectorKey.end()));
  EXPECT_EQ(host->Authorization.SID, "");
  EXPECT_EQ(host->Authorization.AttemptIDBase64, "");
  EXPECT_EQ(host->Authorization.Principal, b.Principal);
  EXPECT_EQ(host->Authorization.HostID, b.HostID);
  EXPECT_EQ(host->Authorization.Target, "stream");
  EXPECT_EQ(host->Authorization.SecondFactor, "host-code");
  EXPECT_TRUE(host->Authorization.TwoFactorRequired);
  EXPECT_EQ(host->Authorization.AssociationGeneration, b.Association);
  EXPECT_EQ(host->Authorization.PolicyRevision, b.PolicyRevision);
  EXPECT_EQ(host->Authorization.PasswordGeneration, 0u);
  EXPECT_EQ(host->Authorization.KDFSaltBase64, "");
  ASSERT_TRUE(host->Device);
  EXPECT_EQ(host->SetupDeadline, b.SetupDeadline);
  EXPECT_EQ(host->OwnerDeadline, b.LeaseDeadline);
  host->StreamControl(p2p::ruri::StreamControlFrame{});
  host->StreamTransportLost();
  EXPECT_TRUE(host->Current());
  EXPECT_EQ(frames.load(), 1);
  EXPECT_EQ(losses.load(), 1);
  EXPECT_EQ(currents.load(), 1);

  // Unattended password, relay only.
  admission::Binding pw = Resolved();
  pw.Mode = admission::Mode::kUnattendedPassword;
  pw.PasswordGeneration = 7;
  for (std::size_t i = 0; i < pw.Salt.size(); ++i) pw.Salt[i] = std::byte(0xF0 + i);
  StreamV3ConfigParts unattended = parts(pw);
  unattended.relay_only = true;
  Result<p2p::ruriclient::ClientAdmissionConfigV3> password = StreamV3AdmissionConfig(installed, std::move(unattended));
  ASSERT_TRUE(password) << password.error().Text();
  EXPECT_EQ(password->Transport.ICETransportPolicy, 1);
  EXPECT_EQ(password->Authorization.SecondFactor, "unattended-password");
  EXPECT_FALSE(password->Authorization.TwoFactorRequired);
  EXPECT_EQ(password->Authorization.PasswordGeneration, 7u);
  EXPECT_EQ(password->Authorization.KDFSaltBase64, encoding::Base64UrlEncode(ByteView(pw.Salt.data(), pw.Salt.size())));
  EXPECT_EQ(password->Authorization.KDFSaltBase64.find('='), std::string::npos);
  EXPECT_EQ(password->Authorization.KDFSaltBase64.size(), 22u);
}

TEST(StreamV3AdmissionConfigTest, ADeviceGrantForAnotherConnectorKeyIsRefused) {
  const admission::Binding b = Resolved();
  const Bytes key(b.ConnectorKey.begin(), b.ConnectorKey.end());
  Bytes other = key;
  other[31] ^= std::byte{1};
  Bytes longer = key;
  longer.push_back(std::byte{0});
  for (const Bytes& granted : {Bytes(key.begin(), key.end() - 1), other, longer, Bytes{}}) {
    StreamV3ConfigParts p;
    p.binding = b;
    p.device.Grant.ConnectorPub = granted;
    Result<p2p::ruriclient::ClientAdmissionConfigV3> cfg = StreamV3AdmissionConfig({}, std::move(p));
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Text(), "STREAM_CREDENTIAL_DENIED");
  }
}

}  // namespace
}  // namespace kiv::clients::streamsessions
