// The host side of the connect factor against an independent device written in Python from the
// exchange's rules alone (testdata/factor_peer.py: its own context bytes, signature check, w,
// SPAKE2, transcript, key schedule and MACs), so that a fault the host shares with the client
// library cannot pass unseen. Both factors; a wrong host code is refused on both sides.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "p2p/pairing/factorhost_testing.h"
#include "p2p/ruzozarwirev3/record_json.h"

namespace kiv::p2p::pairing {
namespace {

using namespace testing;  // NOLINT

// /usr/bin/python3 running the peer, one JSON line each way at a time.
class Peer {
 public:
  Peer() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/python3", "python3", KIV_FACTOR_PEER, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Peer() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Sends one line and reads the peer's answer as a JSON object (null when it ended).
  json::Value Ask(const std::string& line) {
    std::string framed = line + "\n";
    if (write(to_, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) return {};
    std::string answer;
    char c;
    while (read(from_, &c, 1) == 1 && c != '\n') answer.push_back(c);
    auto v = json::DecodeStrict(answer, json::Limits(1 << 16, 8, {json::DepthRule::Scalars::kDoNotCount,
                                                                   json::DepthRule::Root::kLevel0}));
    EXPECT_TRUE(v) << "the peer said: " << answer;
    return v ? std::move(*v) : json::Value();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

std::string Text(const json::Value& v, std::string_view name) {
  const json::Value* m = v.Find(name);
  const std::string* s = m != nullptr ? m->if_string() : nullptr;
  return s != nullptr ? *s : "";
}

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendString(out, s, json::WriteOptions{});
  return out;
}

// The first line: the challenge, the host's key and what the user typed.
std::string Opening(const ruzozarwirev3::ConnectFactorChallenge& challenge, ByteView host_pub,
                    std::string_view secret_name, std::string_view secret) {
  auto encoded = ruzozarwirev3::internal::EncodeJSON(challenge);
  EXPECT_TRUE(encoded);
  return "{\"challenge\":" + *encoded + ",\"hostPub\":" + Quoted(B64(host_pub)) + "," +
         Quoted(secret_name) + ":" + Quoted(secret) + "}";
}

// The peer's legs against the manager; the host's verified result, or its first refusal.
Result<std::shared_ptr<ConnectFactorResult>> RunWithPeer(FactorHost& h, Peer& peer, const std::string& opening,
                                                         const ruzozarwirev3::ConnectFactorChallenge& challenge,
                                                         bool& peer_confirmed) {
  peer_confirmed = false;
  json::Value a = peer.Ask(opening);
  EXPECT_EQ(Text(a, "error"), "");
  ruzozarwirev3::ConnectFactorPakeA pake_a;
  pake_a.V = 1;
  pake_a.Purpose = challenge.Purpose;
  pake_a.SID = challenge.SID;
  pake_a.AttemptIDBase64 = challenge.AttemptIDBase64;
  pake_a.Type = "pake-a";
  pake_a.PA = Text(a, "pA");
  auto b = h.manager->HandlePakeA(h.Now(), pake_a);
  if (!b) return Fail(b.error());
  json::Value confirm = peer.Ask("{\"pB\":" + Quoted(b->PB) + "}");
  ruzozarwirev3::ConnectFactorConfirmA confirm_a;
  confirm_a.V = 1;
  confirm_a.Purpose = challenge.Purpose;
  confirm_a.SID = challenge.SID;
  confirm_a.AttemptIDBase64 = challenge.AttemptIDBase64;
  confirm_a.Type = "confirm-a";
  confirm_a.Mac = Text(confirm, "mac");
  auto confirm_b = h.manager->HandleConfirmA(h.Now(), confirm_a);
  if (!confirm_b) return Fail(confirm_b.error());
  json::Value ok = peer.Ask("{\"mac\":" + Quoted(confirm_b->Mac) + "}");
  const json::Value* flag = ok.Find("ok");
  peer_confirmed = flag != nullptr && flag->if_bool() != nullptr && *flag->if_bool();
  return h.manager->TakeVerified(challenge.SID, challenge.AttemptIDBase64, h.Now());
}

TEST(ConnectFactorManagerPeer, AnIndependentDeviceProvesTheHostCode) {
  FactorHost h;
  auto begun = h.manager->Begin(h.Now(), h.Binding());
  ASSERT_TRUE(begun);
  Peer peer;
  bool confirmed = false;
  // Typed as a person might: lower case, O for 0 and I for 1 are folded by the device.
  std::string typed = begun->Code.Typed;
  for (char& c : typed) c = c == '0' ? 'o' : c == '1' ? 'i' : static_cast<char>(std::tolower(c));
  auto result = RunWithPeer(h, peer, Opening(begun->Challenge, h.key.public_key, "code", typed), begun->Challenge,
                            confirmed);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_TRUE(confirmed) << "the device accepted the host's confirm-b";
}

TEST(ConnectFactorManagerPeer, AnIndependentDeviceProvesTheUnattendedPassword) {
  FactorHost h;
  const UnattendedFactorBinding binding = h.SetPassword();
  auto challenge = h.manager->BeginUnattended(h.Now(), binding);
  ASSERT_TRUE(challenge);
  Peer peer;
  bool confirmed = false;
  auto result = RunWithPeer(h, peer, Opening(*challenge, h.key.public_key, "password", h.password.view()), *challenge,
                            confirmed);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_TRUE(confirmed);
  EXPECT_EQ(h.Budget().consecutive_failures, 0u);
  EXPECT_EQ(h.Budget().pending_debits, 0u);
}

TEST(ConnectFactorManagerPeer, AWrongCodeFromTheIndependentDeviceIsRefused) {
  FactorHost h;
  auto begun = h.manager->Begin(h.Now(), h.Binding());
  ASSERT_TRUE(begun);
  std::string typed = begun->Code.Typed;
  typed.back() = typed.back() == 'Z' ? 'Y' : 'Z';
  Peer peer;
  bool confirmed = false;
  auto result = RunWithPeer(h, peer, Opening(begun->Challenge, h.key.public_key, "code", typed), begun->Challenge,
                            confirmed);
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrPairingFailed()));
}

}  // namespace
}  // namespace kiv::p2p::pairing
