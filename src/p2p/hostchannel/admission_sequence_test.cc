// Seeded random sequences over a registered channel on loopback with the real admission source
// and attempt budget behind it: host-code and unattended opens (right and wrong passwords), opens
// refused at their first checks, factor frames out of order, later frames, terminals, renewal
// answers, the clock past every deadline, admitted sessions taken, the binding replaced and the
// channel closed. After each run: at most one refusal per open and none for an open released,
// per sid its open then its later frames in order on Inbound, nothing pending or admitted left
// behind, an attempt still valid only when taken, no debit left unsettled, and a closed channel
// that puts nothing more into Inbound. KIV_SEQUENCE_SEED=n runs seed n alone.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "p2p/hostadapter/config_testing.h"
#include "p2p/hostchannel/admission_source.h"
#include "p2p/hostchannel/admission_source_testing.h"
#include "p2p/hostchannel/channel.h"
#include "p2p/hostchannel/channel_testing.h"
#include "p2p/hostchannel/v3service_testing.h"
#include "p2p/pairing/budget.h"
#include "p2p/pairing/custody.h"
#include "p2p/pairing/factor.h"
#include "p2p/pairing/factorhost_testing.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/session/lease_testing.h"

namespace kiv::p2p::hostchannel {
namespace {

namespace wire = ruzozarwirev3;

using testing::kPrincipal;
using testing::SidOf;
using testing::V3Service;

std::string B64(ByteView b) { return encoding::Base64UrlEncode(b); }

class TypedDisplay final : public CodeDisplay {
 public:
  std::mutex mu;
  std::string typed;
  Status ShowConnectCode(const std::string&, const pairing::DisplayCode& code) override {
    std::lock_guard l(mu);
    typed = code.Typed;
    return Ok();
  }
};

class ManagedSecrets final : public AdmissionSecrets {
 public:
  explicit ManagedSecrets(std::shared_ptr<pairing::UnattendedSecretManager> m) : m_(std::move(m)) {}
  pairing::UnattendedSecretSnapshot ObserveUnattendedSecret() override { return m_->ObserveUnattendedSecret(); }
  Status SetLifecycle(std::shared_ptr<pairing::UnattendedSecretLifecycle> l) override {
    return m_->SetLifecycle(std::move(l));
  }

 private:
  std::shared_ptr<pairing::UnattendedSecretManager> m_;
};

// What the test did to one sid (each open has a sid of its own).
struct SidRecord {
  std::string open;                 // the open's bytes
  std::vector<std::string> later;   // offers and candidates sent after the open, in order
  bool released = false;            // the open reached Inbound
  bool taken = false;
  std::string lease;
  std::string digest;
  std::shared_ptr<ruri::AdmissionAttempt> attempt;  // once admitted
};

class AdmissionSequenceTest : public testing::AdmissionSourceTest {
 protected:
  void SetUp() override {
    AdmissionSourceTest::SetUp();
    targets->Set({"7", {{"vnc", "127.0.0.1:5900"}, {"rdp", "127.0.0.1:3389"}}});
    const Bytes golden = hostadapter::testing::ConnectorKey();
    config.HostPriv = hostadapter::ClonedSecret(golden);
    auto pair = crypto::Ed25519FromSeed(Secret(ByteView(golden).subspan(0, crypto::kEd25519SeedSize)));
    ASSERT_TRUE(pair);
    key = std::move(*pair);
    host = pairing::DeriveHostID(ByteView(key.public_key.data(), key.public_key.size()));
    config.Display = display;
    config.FramePins = service.Pins();
    manager = std::make_shared<pairing::UnattendedSecretManager>(
        host, std::make_shared<pairing::testing::MemorySecretBackend>(),
        std::make_shared<pairing::testing::ApprovingOwner>());
    auto set = manager->Set();
    ASSERT_TRUE(set) << set.error().Text();
    password = std::string(set->view());
    config.Secrets = std::make_shared<ManagedSecrets>(manager);
    SetRequired();
  }

  // Under OFF (the unattended password) or the host code.
  void UsePolicy(bool off) {
    if (!off) {
      SetRequired();
      return;
    }
    const pairing::UnattendedSecretSnapshot secret = manager->ObserveUnattendedSecret();
    ruri::PolicyStateSnapshot v = ruri::testing::GoldenEffective();
    v.HostID = host;
    v.PasswordGeneration = secret.PasswordGeneration;
    v.KdfSaltBase64 = secret.KDFSaltBase64;
    off_value = v;
    std::lock_guard g(policy->mu);
    policy->availability = Ready(ruri::PolicyStatus::kReadyOff, v);
  }

  struct Lease {
    std::string sid, jws, digest, attempt;
    session::SessionAuthorization authorization;
    std::uint64_t exp = 0;
  };
  Lease MakeLease(const std::string& sid, bool unattended, bool stale_revision) {
    session::LeaseClaimsV3 c = testing::LeaseClaimsFor(sid, host);
    c.Authorization.Target = "vnc";
    if (unattended) {
      const pairing::UnattendedSecretSnapshot secret = manager->ObserveUnattendedSecret();
      session::SessionAuthorization& a = c.Authorization;
      a.AssociationGeneration = off_value.AssociationGeneration;
      a.PolicyRevision = off_value.PolicyRevision;
      a.TwoFactorRequired = false;
      a.SecondFactor = "unattended-password";
      a.PolicyAckState = "effective-off";
      a.PasswordGeneration.Set(secret.PasswordGeneration);
      a.KdfSaltBase64.Set(secret.KDFSaltBase64);
    }
    if (stale_revision) c.Authorization.PolicyRevision -= 1;
    c.AuthorizationDigestBase64 = B64(*session::SessionAuthorizationDigest(c.Authorization));
    c.Epoch = ++epoch;
    const std::uint64_t now = static_cast<std::uint64_t>(rig.clock.Now().UnixSeconds());
    c.Iat = c.Nbf = now - 1;
    c.Exp = now + 250;
    Lease l;
    l.sid = sid;
    l.attempt = c.Authorization.AttemptIdBase64;
    l.digest = c.AuthorizationDigestBase64;
    l.authorization = c.Authorization;
    l.exp = c.Exp;
    l.jws = session::testing::SignCompact(lease_key, session::testing::Header("lk1"), *json::EncodeCanonical(c));
    return l;
  }

  // The host's next factor frame of the kind for the sid, every frame read on the way kept.
  std::optional<wire::Message> NextFactor(const std::string& sid, const std::string& kind) {
    while (auto raw = peer->Next(std::chrono::seconds(2))) {
      received.push_back(*raw);
      auto m = wire::Decode(*raw);
      if (!m || m->Kind() != kind) continue;
      std::string of;
      if (kind == "challenge") of = m->AsFactorChallenge().first.Value.SID;
      if (kind == "pake-b") of = m->AsFactorPakeB().first.Value.SID;
      if (kind == "confirm-b") of = m->AsFactorConfirmB().first.Value.SID;
      if (of == sid) return *m;
    }
    return std::nullopt;
  }
  static std::string Encoded(Result<wire::Message> m) {
    if (!m) return {};
    auto raw = wire::Encode(*m);
    return raw ? *raw : std::string();
  }

  // The device's side of the exchange until `steps` of its frames are sent (3 answers confirm-b
  // too); false when the host stopped answering.
  bool Drive(const Lease& l, bool unattended, std::string_view typed_password, int steps) {
    auto challenge = NextFactor(l.sid, "challenge");
    if (!challenge) return false;
    if (steps == 0) return true;
    pairing::ConnectFactorBinding binding{l.sid,  l.attempt, host, kPrincipal, "vnc", l.digest, "7", "composition-1",
                                          Time::FromUnixSeconds(static_cast<std::int64_t>(l.exp))};
    Result<std::unique_ptr<pairing::ConnectFactorClient>> client = Fail(Error::New("none"));
    const auto value = challenge->AsFactorChallenge().first.Value;
    if (unattended) {
      const pairing::UnattendedSecretSnapshot secret = manager->ObserveUnattendedSecret();
      client = pairing::ConnectFactorClient::NewUnattendedFactorClient(
          AsBytes(typed_password), value, binding, secret.PasswordGeneration, secret.KDFSaltBase64, key.public_key,
          rig.clock.Now());
    } else {
      std::string typed;
      {
        std::lock_guard g(display->mu);
        typed = display->typed;
      }
      client = pairing::ConnectFactorClient::NewConnectFactorClient(typed, value, binding, key.public_key,
                                                                    rig.clock.Now());
    }
    if (!client) return false;
    auto a = (*client)->MessageAAt(rig.clock.Now());
    if (!a) return false;
    peer->Send(Encoded(wire::NewFactorPakeA(*a)));
    if (steps == 1) return true;
    auto b = NextFactor(l.sid, "pake-b");
    if (!b) return false;
    auto ca = (*client)->ConsumeBAt(rig.clock.Now(), b->AsFactorPakeB().first.Value);
    if (!ca) return false;
    peer->Send(Encoded(wire::NewFactorConfirmA(*ca)));
    return true;
  }

  void Drain() {
    while (auto item = channel->Inbound().TryReceive()) inbound.push_back(item->Raw);
  }
  // Every frame routed before now has been taken by the admission worker: the channel's answer
  // to a stray factor frame comes after them.
  void Settle() {
    for (int i = 0; i < 10; ++i) {
      Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Drain();
  }
  std::optional<pairing::unattendedBudgetRecord> BudgetRecord() {
    std::ifstream f(budget->Path());
    if (!f) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto r = pairing::DecodeAttemptBudgetRecord(text);
    EXPECT_TRUE(r) << "the budget file does not read back";
    if (!r) return std::nullopt;
    return *r;
  }

  V3Service service{std::string(ruzozaractivationv1::testing::kIssuer),
                    std::string(ruzozaractivationv1::testing::kEnvironment)};
  std::shared_ptr<TypedDisplay> display = std::make_shared<TypedDisplay>();
  std::shared_ptr<pairing::UnattendedSecretManager> manager;
  std::string password;
  ruri::PolicyStateSnapshot off_value;
  std::uint64_t epoch = 0;
  std::shared_ptr<Channel> channel;
  std::shared_ptr<signal::fixture::Session> peer;
  wire::HostChannelInput info;
  std::vector<std::string> received;  // by the service, from the host
  std::vector<std::string> inbound;   // what the serving loop got
};

TEST_F(AdmissionSequenceTest, RandomSequencesKeepTheChannelAndAdmissionPromises) {
  std::vector<std::uint32_t> seeds;
  if (const char* only = std::getenv("KIV_SEQUENCE_SEED")) {
    seeds.push_back(static_cast<std::uint32_t>(std::strtoul(only, nullptr, 10)));
  } else {
    for (std::uint32_t s = 1; s <= 2; ++s) seeds.push_back(s);
  }
  int released_total = 0, cancels_total = 0, taken_total = 0, rebinds = 0, live_at_close = 0;
  int sid_counter = 0;
  auto source = Make();
  ASSERT_TRUE(source);
  for (const std::uint32_t seed : seeds) {
    std::printf("seed %u (KIV_SEQUENCE_SEED=%u reruns it)\n", seed, seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const bool off = seed % 2 == 1;
    UsePolicy(off);
    auto opened = testing::OpenChannel(rig.clock, service, {3, 9, B64(Bytes(32, std::byte{4}))}, source);
    ASSERT_TRUE(opened) << opened.error().Text();
    channel = opened->channel;
    peer = opened->peer;
    info = opened->info;
    received.clear();
    inbound.clear();
    std::map<std::string, SidRecord> sids;
    std::vector<std::string> order;  // sids in the order opened
    const auto pick = [&]() -> std::string {
      if (order.empty()) return SidOf(++sid_counter + 100000);
      return order[rng() % order.size()];
    };
    for (int step = 0; step < 12; ++step) {
      // The last step admits one more, so the close finds a session still admitted.
      const std::uint32_t op = step == 11 ? 0 : rng() % 10;
      if (op <= 3) {
        // An open: driven to its end, left half-way, with a wrong password, or stale.
        const std::string sid = SidOf(++sid_counter);
        const std::uint32_t how = step == 11 ? 0 : rng() % 4;
        const bool stale = how == 3;
        Lease l = MakeLease(sid, off, stale);
        SidRecord& r = sids[sid];
        r.open = V3Service::SessionOpen(sid, l.jws);
        r.lease = l.jws;
        r.digest = l.digest;
        order.push_back(sid);
        // Five host-code exchanges per 60 s: space them out.
        rig.clock.Advance(std::chrono::seconds(13));
        Settle();
        // An unattended open waits for no other: while another is in its exchange it is busy, and
        // during a lockout it is locked.
        bool may_admit = true;
        if (off) {
          may_admit = static_cast<bool>(budget->check(manager->ObserveUnattendedSecret().PasswordGeneration));
          if (auto b = source->CurrentBinding()) {
            for (const auto& [other, unused] : sids) {
              const OpenStage stage = b->Stage(other);
              if (stage != OpenStage::kNone && stage != OpenStage::kAdmitted) may_admit = false;
            }
          }
        }
        peer->Send(r.open);
        if (!stale) {
          const bool wrong = how == 2 && off;
          const int steps = how == 1 ? static_cast<int>(rng() % 2) : 2;
          std::string typed = password;
          if (wrong) typed[0] = typed[0] == 'A' ? 'B' : 'A';
          const bool driven = Drive(l, off, typed, steps);
          if (steps == 2 && !wrong && may_admit) {
            EXPECT_TRUE(driven) << sid;

            // Released: the open reaches Inbound, and its attempt stands.
            for (int i = 0; i < 500; ++i) {
              Drain();
              if (std::find(inbound.begin(), inbound.end(), r.open) != inbound.end()) break;
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            auto prepared = source->PreparedForTest(sid);
            EXPECT_TRUE(prepared) << sid << " was not admitted";
            if (prepared) r.attempt = prepared->Attempt();
            // Taken by the serving loop at once, now and then.
            if (prepared && rng() % 3 == 0) {
              auto taken = source->PrepareAuthorizedSession(r.lease, rig.clock.Now());
              EXPECT_TRUE(taken) << taken.error().Text();
              r.taken = static_cast<bool>(taken);
              taken_total += r.taken ? 1 : 0;
            }
          }
        }
      } else if (op == 4) {
        // A later frame (an offer or a candidate) of a known sid, or of none.
        const std::string sid = pick();
        auto& r = sids[sid];
        const std::uint64_t n = r.later.size() + 1;
        const std::string c = rng() % 2 ? V3Service::Offer(sid, n) : V3Service::Candidate(sid, std::to_string(n));
        r.later.push_back(c);
        peer->Send(c);
      } else if (op == 5) {
        // A factor frame out of its order: a confirm-a before any pake-a.
        const std::string sid = pick();
        wire::ConnectFactorConfirmA ca;
        ca.V = 1;
        ca.Purpose = off ? "kiv-connect-unattended-v1" : "kiv-connect-factor-v1";
        ca.SID = sid;
        ca.AttemptIDBase64 = B64(Bytes(16, std::byte{0x41}));
        ca.Type = "confirm-a";
        ca.Mac = B64(Bytes(32, std::byte{2}));
        peer->Send(Encoded(wire::NewFactorConfirmA(ca)));
      } else if (op == 6) {
        const std::string sid = pick();
        const std::uint64_t now = static_cast<std::uint64_t>(rig.clock.Now().UnixSeconds());
        peer->Send(service.Terminal(sid, host, info.ChannelID, now, sids[sid].digest));
      } else if (op == 7) {
        rig.clock.Advance(std::chrono::seconds(rng() % 2 ? 30 : 61));
      } else if (op == 8) {
        // The serving loop takes an admitted session (while it still is).
        std::vector<std::string> admitted;
        for (const auto& [sid, r] : sids) {
          if (r.attempt && !r.taken) admitted.push_back(sid);
        }
        if (admitted.empty()) continue;
        auto& r = sids[admitted[rng() % admitted.size()]];
        {
          auto taken = source->PrepareAuthorizedSession(r.lease, rig.clock.Now());
          if (taken) {
            r.taken = true;
            ++taken_total;
          }
        }
      } else {
        // A renewal answer nobody asked for, of a sid with a lease.
        const std::string sid = pick();
        if (sids[sid].lease.empty()) continue;
        const std::uint64_t now = static_cast<std::uint64_t>(rig.clock.Now().UnixSeconds());
        peer->Send(service.LeaseRenewOK(sid, info.ChannelID, std::string(32, 'a'), sids[sid].digest, sids[sid].lease,
                                        now));
      }
      Settle();
      ASSERT_FALSE(channel->Done()) << "no step closes the channel (step " << step << ")";
      ASSERT_LE(channel->PendingSessions(), kMaxPendingSessions);
      // An admitted sid keeps a valid attempt; one retired and never taken has none.
      for (const auto& [sid, r] : sids) {
        if (!r.attempt || r.taken) continue;
        EXPECT_EQ(r.attempt->Valid(), static_cast<bool>(source->PreparedForTest(sid))) << sid << " step " << step;
      }
    }
    for (const auto& [sid, r] : sids) {
      if (r.attempt && !r.taken && source->PreparedForTest(sid)) ++live_at_close;
    }
    auto binding = source->CurrentBinding();
    // Now and then a new registration replaces the binding while this channel still runs: its
    // admitted sessions are retired, and an open it then hands over is never released.
    std::shared_ptr<Channel> replacement;
    std::string late;
    if (rng() % 2 == 0) {
      auto again = testing::OpenChannel(rig.clock, service, {3, 9, B64(Bytes(32, std::byte{4}))}, source);
      ASSERT_TRUE(again) << again.error().Text();
      replacement = again->channel;
      ++rebinds;
      EXPECT_NE(source->CurrentBinding(), binding);
      if (binding) {
        EXPECT_TRUE(binding->Done());
      }
      for (int i = 0; i < 500 && source->Completions() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      EXPECT_EQ(source->Completions(), 0u) << "the replaced binding's sessions outlive it";
      late = SidOf(++sid_counter);
      rig.clock.Advance(std::chrono::seconds(13));
      Lease l = MakeLease(late, off, false);
      sids[late].open = V3Service::SessionOpen(late, l.jws);
      peer->Send(sids[late].open);
      Settle();
    }
    channel->Close();
    EXPECT_TRUE(channel->Done());
    EXPECT_TRUE(signal::fixture::Within(std::chrono::seconds(5), [c = channel] { c->WaitDone(); }));
    Drain();
    EXPECT_EQ(channel->PendingSessions(), 0u);
    EXPECT_TRUE(channel->Inbound().Closed());
    EXPECT_FALSE(channel->Inbound().TrySend(sigwire::ExternalV3Inbound{"x", std::nullopt}));
    if (binding) {
      EXPECT_TRUE(binding->Done());
    }
    // Nothing admitted and untaken outlives the channel.
    EXPECT_EQ(source->Completions(), 0u);
    for (const auto& [sid, r] : sids) {
      if (r.attempt && !r.taken) {
        EXPECT_FALSE(r.attempt->Valid()) << sid;
      }
    }
    // No debit left unsettled.
    if (auto record = BudgetRecord()) {
      EXPECT_EQ(record->pending_debits, 0u);
    }

    // Per sid on Inbound: its open first, then its later frames in the order sent.
    std::map<std::string, std::size_t> next_later;
    std::set<std::string> seen_open;
    for (const std::string& raw : inbound) {
      auto m = wire::Decode(raw);
      ASSERT_TRUE(m);
      if (m->Kind() == "session-open-v3") {
        const std::string s = m->AsSessionOpen().first.Value.SID;
        EXPECT_TRUE(seen_open.insert(s).second) << s << " released twice";
        EXPECT_EQ(raw, sids[s].open);
        sids[s].released = true;
        continue;
      }
      ASSERT_TRUE(m->Kind() == "candidate-v3" || m->Kind() == "offer-v3") << m->Kind();
      const std::string s =
          m->Kind() == "offer-v3" ? m->AsOffer().first.Value.SID : m->AsCandidate().first.Value.SID;
      ASSERT_TRUE(seen_open.count(s)) << s << ": a frame before its open";
      auto& later = sids[s].later;
      std::size_t& at = next_later[s];
      while (at < later.size() && later[at] != raw) ++at;
      ASSERT_LT(at, later.size()) << s << ": out of order";
      ++at;
    }
    // At most one refusal per open, none for an open released.
    std::map<std::string, int> cancels;
    while (auto raw = peer->Next(std::chrono::milliseconds(100))) received.push_back(*raw);
    for (const std::string& raw : received) {
      auto m = wire::Decode(raw);
      if (m && m->Kind() == "session-cancel-v3") ++cancels[m->AsSessionCancel().first.Body.SID];
    }
    for (const auto& [sid, n] : cancels) {
      EXPECT_LE(n, 1) << sid;
      if (sids[sid].released) {
        EXPECT_EQ(n, 0) << sid << " refused after its release";
      }
      cancels_total += n;
    }
    for (const auto& [sid, r] : sids) released_total += r.released ? 1 : 0;
    if (!late.empty()) {
      EXPECT_FALSE(sids[late].released) << "an open on a replaced binding was released";
    }
    if (replacement) {
      replacement->Close();
      EXPECT_TRUE(replacement->Done());
      EXPECT_EQ(replacement->PendingSessions(), 0u);
    }
    channel.reset();
    peer.reset();
  }
  if (!std::getenv("KIV_SEQUENCE_SEED")) {
    // The sequences did release, refuse and take sessions, and replace a binding.
    EXPECT_GT(released_total, 0);
    EXPECT_GT(rebinds, 0);
    EXPECT_GT(live_at_close, 0) << "no admitted session met the close";
    EXPECT_GT(cancels_total, 0);
    EXPECT_GT(taken_total, 0);
  }
}

}  // namespace
}  // namespace kiv::p2p::hostchannel
