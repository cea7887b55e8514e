#include "clients/sshtrust/sshtrust.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "base/encoding/encoding.h"
#include "clients/sshclient/sshd_testing.h"

using namespace std::chrono_literals;

namespace kiv::clients::sshtrust {
namespace {

using sshclient::PublicKey;
using sshclient::RemoteAddr;
using sshclient::testing::ReadFile;
using sshclient::testing::Shell;
using sshclient::testing::Sshd;
using sshclient::testing::TempDir;
using sshclient::testing::WriteFile;

Sshd& Server() {
  static Sshd s;
  return s;
}

PublicKey NewKey(const TempDir& dir, const std::string& name) {
  Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir.path() + "/" + name);
  std::istringstream in(ReadFile(dir.path() + "/" + name + ".pub"));
  std::string type, b64;
  in >> type >> b64;
  return PublicKey{*encoding::Base64Decode(b64)};
}

// One connect's collaborators: the endpoint function, a prompt fake and the owner's currentness.
struct Harness {
  explicit Harness(Sshd& s) : sshd(s) {}
  Sshd& sshd;
  MemoryPinStore pins;
  std::atomic<int> endpoint_calls{0}, releases{0}, prompts{0};
  std::atomic<bool> current{true};
  std::vector<Request> requests;
  std::function<Result<Decision>(const Context&, const Request&)> answer = [](const Context&, const Request&) {
    return Decision("reject");
  };
  bool with_prompt = true;

  Identity id() const { return Identity{"127.0.0.1", sshd.port()}; }
  void Pin(const PublicKey& key) {
    ASSERT_TRUE(pins.Commit(id(), TrustPin{AuthorizedKeyLine(key), sshclient::Fingerprint(key)},
                            pins.Lookup(id())->Present ? pins.Lookup(id())->Pin.Fingerprint : "", [] { return true; }));
  }

  Result<std::shared_ptr<sshclient::Client>> Connect(const Policy& policy, const Context& ctx = Context::Background()) {
    EndpointFunc endpoint = [this](const Context&, sshclient::HostKeyCheck check) -> Result<EndpointResult> {
      ++endpoint_calls;
      return EndpointResult{sshd.Hop(std::move(check)), [this] { ++releases; }};
    };
    PromptFunc prompt = [this](const Context& c, const Request& r) {
      ++prompts;
      requests.push_back(r);
      return answer(c, r);
    };
    return sshtrust::Connect(ctx, endpoint, nullptr, with_prompt ? prompt : PromptFunc(), &pins,
                             [this] { return current.load(); }, policy);
  }
};

Policy App(std::string mode) { return Policy{"app", std::move(mode), nullptr, 0s}; }

TEST(SshTrustFingerprint, MatchesSshKeygen) {
  std::string out;
  ASSERT_EQ(Shell("ssh-keygen -l -E sha256 -f " + Server().host_key_pub_path(), &out), 0);
  std::istringstream in(out);
  std::string bits, fingerprint;
  in >> bits >> fingerprint;
  EXPECT_EQ(sshclient::Fingerprint(Server().HostKey()), fingerprint);
}

TEST(SshTrustTarget, NormalizesHostAndPort) {
  struct Case {
    std::string host;
    RemoteAddr remote;
    std::string want_host;
    int want_port;
    std::string want_address;
  };
  p2p::outbound::TCPAddress tcp2222{"127.0.0.1", 2222};
  std::vector<Case> cases = {
      {"[Server-A]:2222", {tcp2222, "x"}, "server-a", 2222, "[server-a]:2222"},
      {"Example.ORG:22", {p2p::outbound::TCPAddress{"10.0.0.1", 22}, ""}, "example.org", 22, "example.org"},
      {"example.org", {std::nullopt, "example.org:2200"}, "example.org", 2200, "example.org"},
      {"[fe80::1]:22", {std::nullopt, "[fe80::1]:22"}, "fe80::1", 22, "fe80::1"},
      {"fe80::1", {std::nullopt, "[fe80::1]:830"}, "fe80::1", 830, "fe80::1"},
  };
  for (const Case& c : cases) {
    auto t = NormalizeTarget(c.host, c.remote);
    ASSERT_TRUE(t) << c.host;
    EXPECT_EQ(t->Id.Host, c.want_host) << c.host;
    EXPECT_EQ(t->Id.Port, c.want_port) << c.host;
    EXPECT_EQ(t->known_hosts_address, c.want_address) << c.host;
  }
  // No port anywhere: refused.
  EXPECT_TRUE(Is(NormalizeTarget("h", RemoteAddr{std::nullopt, "h"}).error(), ErrVerificationFailed()));
  EXPECT_TRUE(Is(NormalizeTarget("h", RemoteAddr{p2p::outbound::TCPAddress{"1.2.3.4", 0}, "h:22"}).error(),
                 ErrVerificationFailed()));
}

TEST(SshTrustConnect, RefusedArguments) {
  Harness h(Server());
  for (Policy p : {Policy{"system", "prompt", nullptr, 0s}, Policy{"app", "lenient", nullptr, 0s}}) {
    auto c = h.Connect(p);
    ASSERT_FALSE(c);
    EXPECT_TRUE(Is(c.error(), ErrVerificationFailed()));
  }
  h.current = false;
  EXPECT_TRUE(Is(h.Connect(App("prompt")).error(), ErrVerificationFailed()));
  EXPECT_EQ(h.endpoint_calls.load(), 0);
  EXPECT_TRUE(Is(sshtrust::Connect(Context::Background(), nullptr, nullptr, nullptr, &h.pins, [] { return true; },
                                   App("prompt"))
                     .error(),
                 ErrVerificationFailed()));
}

TEST(SshTrustConnect, StrictAcceptsOnlyAMatchingPin) {
  TempDir dir;
  Harness h(Server());
  h.Pin(Server().HostKey());
  auto ok = h.Connect(App("strict"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(h.releases.load(), 1);
  (*ok)->Close();

  Harness changed(Server());
  changed.Pin(NewKey(dir, "other"));
  auto refused = changed.Connect(App("strict"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "SSH host key rejected");
  EXPECT_EQ(changed.prompts.load(), 0);
  EXPECT_EQ(changed.releases.load(), 1);
}

TEST(SshTrustConnect, AcceptNewPinsAnUnknownHostWithoutPromptingAndPromptsForAChangedKey) {
  Harness h(Server());
  auto c = h.Connect(App("acceptNew"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(h.prompts.load(), 0);
  EXPECT_EQ(h.endpoint_calls.load(), 2);  // the second attempt accepts only the shown key
  auto pin = h.pins.Lookup(h.id());
  ASSERT_TRUE(pin && pin->Present);
  EXPECT_EQ(AsText(pin->Pin.AuthorizedKey), Server().HostKeyLine() + "\n");
  EXPECT_EQ(pin->Pin.Fingerprint, sshclient::Fingerprint(Server().HostKey()));
  (*c)->Close();

  TempDir dir;
  PublicKey old_key = NewKey(dir, "old");
  Harness changed(Server());
  changed.Pin(old_key);
  changed.answer = [](const Context&, const Request&) { return Decision("pin"); };
  auto replaced = changed.Connect(App("acceptNew"));
  ASSERT_TRUE(replaced) << replaced.error().Text();
  ASSERT_EQ(changed.prompts.load(), 1);
  const Request& r = changed.requests[0];
  EXPECT_EQ(r.Host, "127.0.0.1");
  EXPECT_EQ(r.Port, Server().port());
  EXPECT_EQ(r.Algorithm, "ssh-ed25519");
  EXPECT_EQ(r.SHA256Fingerprint, sshclient::Fingerprint(Server().HostKey()));
  EXPECT_EQ(r.PreviousFingerprint, sshclient::Fingerprint(old_key));
  EXPECT_EQ(changed.pins.Lookup(changed.id())->Pin.Fingerprint, sshclient::Fingerprint(Server().HostKey()));
  (*replaced)->Close();

  Harness no_prompt(Server());
  no_prompt.Pin(old_key);
  no_prompt.with_prompt = false;
  EXPECT_EQ(no_prompt.Connect(App("acceptNew")).error().Text(), "SSH host key rejected");
}

TEST(SshTrustConnect, PromptTimeLimit) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  for (Duration bad : {Duration(301s), Duration(500ms)}) {
    Harness h(Server());
    Policy p = App("acceptNew");
    p.PromptTimeout = bad;
    auto c = h.Connect(p, ctx);
    ASSERT_FALSE(c);
    EXPECT_TRUE(Is(c.error(), ErrVerificationFailed()));
    EXPECT_EQ(h.pins.Commits(), 0);
  }
  // 0 means 120 s; the prompt's context carries that limit on the caller's clock.
  for (auto [given, want] : std::vector<std::pair<Duration, Duration>>{{0s, 120s}, {1s, 1s}, {300s, 300s}}) {
    Harness h(Server());
    Duration seen{};
    h.answer = [&, c = &clock](const Context& pc, const Request&) {
      seen = *pc.Deadline() - c->Monotonic();
      return Decision("acceptOnce");
    };
    Policy p = App("prompt");
    p.PromptTimeout = given;
    auto c = h.Connect(p, ctx);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(seen, want);
    (*c)->Close();
  }
  // A prompt still open when its limit passes is a rejection.
  Harness h(Server());
  h.answer = [&](const Context& pc, const Request&) -> Result<Decision> {
    clock.Advance(120s);
    if (pc.Done()) return Decision("pin");  // answered too late
    return Decision("reject");
  };
  EXPECT_EQ(h.Connect(App("prompt"), ctx).error().Text(), "SSH host key rejected");
  EXPECT_EQ(h.pins.Commits(), 0);
}

TEST(SshTrustConnect, AcceptOnceCommitsNothingAndPromptsAgain) {
  Harness h(Server());
  h.answer = [](const Context&, const Request&) { return Decision("acceptOnce"); };
  for (int i = 1; i <= 2; ++i) {
    auto c = h.Connect(App("prompt"));
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(h.prompts.load(), i);
    (*c)->Close();
  }
  EXPECT_EQ(h.pins.Commits(), 0);
  EXPECT_EQ(h.endpoint_calls.load(), 4);
  EXPECT_EQ(h.releases.load(), 4);
  h.answer = [](const Context&, const Request&) { return Decision("reject"); };
  EXPECT_EQ(h.Connect(App("prompt")).error().Text(), "SSH host key rejected");
  h.answer = [](const Context&, const Request&) -> Result<Decision> { return Fail(Error::New("prompt broke")); };
  EXPECT_EQ(h.Connect(App("prompt")).error().Text(), "SSH host key rejected");
}

TEST(SshTrustConnect, KeyChangedBetweenPromptAndSecondAttempt) {
  Sshd own;
  Harness h(own);
  h.answer = [&](const Context&, const Request&) {
    own.Stop();
    own.Start(/*new_key=*/true);
    return Decision("pin");
  };
  auto c = h.Connect(App("prompt"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "SSH host key verification failed");
  EXPECT_EQ(h.pins.Commits(), 0);
}

TEST(SshTrustConnect, PinChangedByAnotherTaskMakesTheCommitFail) {
  TempDir dir;
  Harness h(Server());
  PublicKey racing = NewKey(dir, "racing");
  h.answer = [&](const Context&, const Request&) {
    h.Pin(racing);
    return Decision("pin");
  };
  auto c = h.Connect(App("prompt"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrTrustStateChanged()));
  EXPECT_EQ(h.pins.Lookup(h.id())->Pin.Fingerprint, sshclient::Fingerprint(racing));
}

TEST(SshTrustConnect, OwnerRevokedDuringThePrompt) {
  for (std::string decision : {"acceptOnce", "pin"}) {
    Harness h(Server());
    h.answer = [&](const Context&, const Request&) {
      h.current = false;
      return Decision(decision);
    };
    auto c = h.Connect(App("prompt"));
    ASSERT_FALSE(c);
    if (decision == "acceptOnce") {
      EXPECT_EQ(c.error().Text(), "SSH host key trust owner revoked");
      EXPECT_EQ(h.endpoint_calls.load(), 2);
    } else {
      EXPECT_TRUE(Is(c.error(), ErrDocumentAuthorityRevoked()));
    }
    EXPECT_EQ(h.pins.Commits(), 0);
  }
  // Revoked after a trusted first attempt.
  Harness h(Server());
  h.Pin(Server().HostKey());
  EndpointFunc endpoint = [&](const Context&, sshclient::HostKeyCheck check) -> Result<EndpointResult> {
    return EndpointResult{Server().Hop(std::move(check)), [&] { h.current = false; }};
  };
  auto c = sshtrust::Connect(Context::Background(), endpoint, nullptr, nullptr, &h.pins,
                             [&] { return h.current.load(); }, App("strict"));
  EXPECT_EQ(c.error().Text(), "SSH host key trust owner revoked");
}

TEST(SshTrustConnect, PinLookupFailureAndUnreadablePin) {
  Harness h(Server());
  h.pins.FailLookups(Error::New("store broke"));
  EXPECT_EQ(h.Connect(App("acceptNew")).error().Text(), "SSH host key verification failed");
  Harness garbled(Server());
  ASSERT_TRUE(garbled.pins.Commit(garbled.id(), TrustPin{ToBytes("not a key\n"), "SHA256:x"}, "", [] { return true; }));
  EXPECT_EQ(garbled.Connect(App("acceptNew")).error().Text(), "SSH host key verification failed");
}

TEST(SshTrustConnect, OpenSSHScope) {
  TempDir dir;
  std::string path = dir.path() + "/known_hosts";
  std::string name = "[127.0.0.1]:" + std::to_string(Server().port());
  PublicKey other = NewKey(dir, "other");
  std::string other_line = ToString(AuthorizedKeyLine(other));
  Policy p{"openssh", "acceptNew", KnownHostsFile(path), 0s};

  // Listed with its key: trusted without a pin or prompt.
  WriteFile(path, name + " " + Server().HostKeyLine() + "\n");
  {
    Harness h(Server());
    auto c = h.Connect(p);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(h.endpoint_calls.load(), 1);
    EXPECT_EQ(h.pins.Commits(), 0);
    (*c)->Close();
  }
  // Listed with another key: changed, so acceptNew prompts, showing the listed key.
  WriteFile(path, name + " " + other_line);
  {
    Harness h(Server());
    h.answer = [](const Context&, const Request&) { return Decision("acceptOnce"); };
    auto c = h.Connect(p);
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_EQ(h.prompts.load(), 1);
    EXPECT_EQ(h.requests[0].PreviousFingerprint, sshclient::Fingerprint(other));
    (*c)->Close();
  }
  // Listed with another key on a line that ends in a NUL byte (OpenSSH reads it up to there):
  // still a changed key, so acceptNew prompts rather than pinning the new one.
  WriteFile(path, name + " " + other_line.substr(0, other_line.find('\n')) + std::string(1, '\0') + "\n");
  {
    Harness h(Server());
    auto c = h.Connect(p);
    ASSERT_FALSE(c);
    EXPECT_EQ(h.prompts.load(), 1);
    EXPECT_EQ(h.pins.Commits(), 0);
    ASSERT_EQ(h.requests.size(), 1u);
    EXPECT_EQ(h.requests[0].PreviousFingerprint, sshclient::Fingerprint(other));
  }
  // Not listed: new, pinned by acceptNew.
  WriteFile(path, "example.org " + other_line);
  {
    Harness h(Server());
    auto c = h.Connect(p);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(h.prompts.load(), 0);
    EXPECT_EQ(h.pins.Commits(), 1);
    (*c)->Close();
  }
  // Revoked: rejected even with a matching pin.
  WriteFile(path, "@revoked " + name + " " + Server().HostKeyLine() + "\n");
  {
    Harness h(Server());
    h.Pin(Server().HostKey());
    auto c = h.Connect(p);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "SSH host key rejected");
  }
  // A pin overrides the file for its host and port.
  WriteFile(path, name + " " + other_line);
  {
    Harness h(Server());
    h.Pin(Server().HostKey());
    auto c = h.Connect(Policy{"openssh", "strict", KnownHostsFile(path), 0s});
    ASSERT_TRUE(c) << c.error().Text();
    (*c)->Close();
  }
  // An unreadable file fails the verification.
  WriteFile(path, std::string((1 << 20) + 1, '#'));
  {
    Harness h(Server());
    EXPECT_EQ(h.Connect(p).error().Text(), "SSH host key verification failed");
  }
}

}  // namespace
}  // namespace kiv::clients::sshtrust
