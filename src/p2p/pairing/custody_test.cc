#include "p2p/pairing/custody.h"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "p2p/ownerauth/grants.h"
#include "p2p/ownerauth/grants_testing.h"
#include "p2p/pairing/factor_testing.h"
#include "p2p/pairing/spake2.h"
#include "p2p/ruri/admission.h"
#include "p2p/ruri/admission_testing.h"

using namespace std::chrono_literals;

namespace kiv::p2p::pairing {
namespace {

using namespace testing;  // NOLINT

constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();

const std::string& HostID() {
  static const std::string id = DeriveHostID(KeyFromSeed(0x20).public_key);
  return id;
}

bool SameBytes(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// Storage in memory, with the faults a real store can show: a failed load, a swap that errs, and
// a swap that finds the record changed by another writer.
class MemoryBackend final : public UnattendedSecretBackend {
 public:
  std::optional<Bytes> stored;
  int loads = 0;
  int swaps = 0;
  std::vector<Bytes> expected_seen;
  bool fail_loads = false;
  int err_on_swap = 0;     // the swap (counted from 1) that fails with an error
  int refuse_on_swap = 0;  // the swap that finds other bytes

  Result<bool> CompareAndSwapProtectedUnattendedSecret(std::string_view host_id, ByteView expected,
                                                       ByteView next) override {
    EXPECT_EQ(host_id, HostID());
    ++swaps;
    expected_seen.emplace_back(expected.begin(), expected.end());
    if (swaps == err_on_swap) return Fail(Error::New("disk full"));
    if (swaps == refuse_on_swap) return false;
    if (!SameBytes(stored ? ByteView(*stored) : ByteView(), expected)) return false;
    stored = Bytes(next.begin(), next.end());
    return true;
  }
  Result<Secret> LoadProtectedUnattendedSecret(std::string_view host_id) override {
    EXPECT_EQ(host_id, HostID());
    ++loads;
    if (fail_loads) return Fail(Error::New("read failed"));
    return stored ? Secret(*stored) : Secret();
  }
  std::optional<UnattendedSecretRecord> Record() const {
    if (!stored) return std::nullopt;
    auto r = decodeProtectedUnattendedSecretRecord(*stored);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
};

// The lifecycle hook: records what it is told and whether the pending record was in storage then.
class Hook final : public UnattendedSecretLifecycle {
 public:
  explicit Hook(const MemoryBackend* backend = nullptr) : backend_(backend) {}
  std::vector<std::tuple<std::string, std::uint64_t, std::string>> told;
  std::vector<bool> pending_when_told;
  bool refuse = false;
  Status RevokeUnattendedSecret(std::string_view host_id, std::uint64_t generation,
                                std::string_view action) override {
    told.emplace_back(host_id, generation, action);
    if (backend_ != nullptr) {
      auto r = backend_->Record();
      pending_when_told.push_back(r && r->pending && r->generation == generation);
    }
    if (refuse) return Fail(Error::New("admissions still running"));
    return Ok();
  }

 private:
  const MemoryBackend* backend_;
};

struct Custody {
  FakeClock clock;
  std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
  std::shared_ptr<ownerauth::Grants> grants = std::make_shared<ownerauth::Grants>(HostID(), clock);
  std::shared_ptr<Hook> hook = std::make_shared<Hook>(backend.get());
  UnattendedSecretManager manager{HostID(), backend, grants};

  Custody() { EXPECT_TRUE(manager.SetLifecycle(hook)); }
  void Approve(const std::vector<std::string>& actions) {
    ASSERT_TRUE(ownerauth::GrantsTesting::Arm(*grants, actions, 1h));
  }
};

Bytes RecordV2(std::uint64_t generation, std::uint8_t present, std::uint8_t pending, std::uint8_t verifier_byte,
               std::uint8_t salt_byte = 0) {
  Bytes b(kUnattendedRecordV2Size, std::byte{0});
  b[0] = std::byte{2};
  for (int i = 0; i < 8; ++i) b[1 + static_cast<std::size_t>(i)] = static_cast<std::byte>(generation >> (56 - 8 * i));
  for (std::size_t i = 9; i < 25; ++i) b[i] = std::byte{salt_byte};
  b[25] = std::byte{present};
  b[26] = std::byte{pending};
  for (std::size_t i = 27; i < 59; ++i) b[i] = std::byte{verifier_byte};
  return b;
}

Bytes RecordV1(std::uint64_t generation, std::uint8_t present, std::uint8_t verifier_byte) {
  Bytes b(kUnattendedRecordV1Size, std::byte{0});
  b[0] = std::byte{1};
  for (int i = 0; i < 8; ++i) b[1 + static_cast<std::size_t>(i)] = static_cast<std::byte>(generation >> (56 - 8 * i));
  for (std::size_t i = 9; i < 25; ++i) b[i] = std::byte{0x5a};
  b[25] = std::byte{present};
  for (std::size_t i = 26; i < 58; ++i) b[i] = std::byte{verifier_byte};
  return b;
}

TEST(UnattendedSecretCustody, FirstSetInstallsGenerationOneThroughAPendingRecord) {
  Custody c;
  c.Approve({"set"});
  auto password = c.manager.Set();
  ASSERT_TRUE(password) << password.error().Text();
  ASSERT_EQ(password->size(), 26u);
  for (char ch : password->view()) EXPECT_TRUE(IsCodeSymbol(ch)) << ch;

  // Two swaps: from no record to pending 1, then from that pending record to present 1.
  ASSERT_EQ(c.backend->swaps, 2);
  EXPECT_TRUE(c.backend->expected_seen[0].empty());
  auto first = decodeProtectedUnattendedSecretRecord(c.backend->expected_seen[1]);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->pending);
  EXPECT_EQ(first->generation, 1u);
  // The hook was told while the pending record stood.
  ASSERT_EQ(c.hook->told.size(), 1u);
  EXPECT_EQ(c.hook->told[0], std::make_tuple(HostID(), std::uint64_t{1}, std::string("set")));
  EXPECT_EQ(c.hook->pending_when_told, std::vector<bool>{true});

  ASSERT_EQ(c.backend->stored->size(), kUnattendedRecordV2Size);
  EXPECT_EQ((*c.backend->stored)[0], std::byte{2});
  const UnattendedSecretSnapshot s = c.manager.ObserveUnattendedSecret();
  EXPECT_EQ(s.State, UnattendedSecretState::kPresent);
  EXPECT_EQ(s.HostID, HostID());
  EXPECT_EQ(s.PasswordGeneration, 1u);
  ASSERT_EQ(s.KDFSaltBase64.size(), 22u);
  EXPECT_EQ(s.Token, "unattended:1:" + s.KDFSaltBase64 + ":true");
  // The verifier is the password's scalar under this host, generation and salt.
  auto w = DeriveUnattendedW(AsBytes(password->view()), HostID(), 1, *encoding::Base64UrlDecode(s.KDFSaltBase64));
  ASSERT_TRUE(w);
  EXPECT_TRUE(s.Scalar() == *w);

  // The approval is used up by that one change.
  auto again = c.manager.Set();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrUnattendedUnavailable()));
  EXPECT_EQ(c.backend->swaps, 2);
}

TEST(UnattendedSecretCustody, EveryChangeMovesToTheNextGeneration) {
  Custody c;
  c.Approve({"clear", "set", "clear", "set", "rotate"});
  struct Step {
    std::string op;
    UnattendedSecretState state;
    std::uint64_t generation;
  };
  const Step steps[] = {
      {"clear", UnattendedSecretState::kAbsent, 1},  // clearing nothing still writes a generation
      {"set", UnattendedSecretState::kPresent, 2},   {"clear", UnattendedSecretState::kAbsent, 3},
      {"set", UnattendedSecretState::kPresent, 4},   {"rotate", UnattendedSecretState::kPresent, 5},
      {"revoke", UnattendedSecretState::kAbsent, 6},  // without approval
  };
  std::string salt_before;
  for (const Step& step : steps) {
    bool ok = false;
    if (step.op == "set") ok = bool(c.manager.Set());
    if (step.op == "rotate") ok = bool(c.manager.Rotate());
    if (step.op == "clear") ok = bool(c.manager.Clear());
    if (step.op == "revoke") ok = bool(c.manager.RevokeForRequired());
    ASSERT_TRUE(ok) << step.op << " " << step.generation;
    const UnattendedSecretSnapshot s = c.manager.ObserveUnattendedSecret();
    EXPECT_EQ(s.State, step.state) << step.op;
    EXPECT_EQ(s.PasswordGeneration, step.generation) << step.op;
    EXPECT_EQ(std::get<1>(c.hook->told.back()), step.generation) << step.op;
    EXPECT_EQ(std::get<2>(c.hook->told.back()), step.op == "revoke" ? "clear" : step.op) << step.op;
    if (step.state == UnattendedSecretState::kAbsent) {
      EXPECT_EQ(s.KDFSaltBase64, B64(Bytes(16)));
      EXPECT_EQ(s.Token, "unattended:" + std::to_string(step.generation) + ":" + B64(Bytes(16)) + ":false");
      EXPECT_TRUE(s.Scalar().empty());
    } else {
      EXPECT_NE(s.KDFSaltBase64, salt_before);  // a fresh salt per password
      salt_before = s.KDFSaltBase64;
    }
  }
  EXPECT_EQ(c.backend->swaps, 12);
  for (bool pending : c.hook->pending_when_told) EXPECT_TRUE(pending);
}

TEST(UnattendedSecretCustody, ARefusingHookLeavesAPendingRecordThatRecoveryTurnsAbsent) {
  Custody c;
  c.Approve({"set", "set"});
  c.hook->refuse = true;
  auto refused = c.manager.Set();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrUnattendedUnavailable()));
  UnattendedSecretSnapshot s = c.manager.ObserveUnattendedSecret();
  EXPECT_EQ(s.State, UnattendedSecretState::kUnavailable);
  EXPECT_EQ(s.HostID, HostID());
  EXPECT_EQ(s.PasswordGeneration, 1u);
  EXPECT_TRUE(s.Token.empty());
  // A pending record refuses every change but recovery.
  EXPECT_FALSE(c.manager.RevokeForRequired());
  EXPECT_EQ(c.backend->swaps, 1);

  // Recovery asks the hook too; refused, it changes nothing.
  EXPECT_FALSE(c.manager.RecoverPendingRevocation());
  EXPECT_TRUE(c.backend->Record()->pending);
  c.hook->refuse = false;
  ASSERT_TRUE(c.manager.RecoverPendingRevocation());
  EXPECT_EQ(c.hook->told.back(), std::make_tuple(HostID(), std::uint64_t{1}, std::string("clear")));
  s = c.manager.ObserveUnattendedSecret();
  EXPECT_EQ(s.State, UnattendedSecretState::kAbsent);
  EXPECT_EQ(s.PasswordGeneration, 1u);
  // The password of the cut-off change never took effect; the owner sets one again.
  ASSERT_TRUE(c.manager.Set());
  EXPECT_EQ(c.manager.ObserveUnattendedSecret().PasswordGeneration, 2u);
  EXPECT_EQ(c.manager.ObserveUnattendedSecret().State, UnattendedSecretState::kPresent);
}

TEST(UnattendedSecretCustody, RecoveryNeedsAPendingRecord) {
  struct Case {
    std::string name;
    std::optional<Bytes> stored;
  };
  const Case cases[] = {
      {"no record", std::nullopt},
      {"present", RecordV2(4, 1, 0, 0x77, 0x11)},
      {"absent", RecordV2(4, 0, 0, 0)},
      {"invalid", RecordV2(4, 1, 1, 0)},
  };
  for (const Case& k : cases) {
    Custody c;
    c.backend->stored = k.stored;
    auto r = c.manager.RecoverPendingRevocation();
    ASSERT_FALSE(r) << k.name;
    EXPECT_TRUE(Is(r.error(), ErrUnattendedUnavailable())) << k.name;
    EXPECT_EQ(c.backend->swaps, 0) << k.name;
    EXPECT_TRUE(c.hook->told.empty()) << k.name;
    EXPECT_EQ(c.backend->stored, k.stored) << k.name;
  }
}

TEST(UnattendedSecretCustody, TheLastGenerationCannotMoveOn) {
  Custody c;
  c.Approve({"set", "clear"});
  c.backend->stored = RecordV2(kLast, 0, 0, 0);
  EXPECT_EQ(c.manager.ObserveUnattendedSecret().PasswordGeneration, kLast);
  EXPECT_FALSE(c.manager.Set());
  EXPECT_FALSE(c.manager.Clear());
  EXPECT_FALSE(c.manager.RevokeForRequired());
  EXPECT_EQ(c.backend->swaps, 0);
  // A pending record of the last generation still recovers, at that generation.
  c.backend->stored = RecordV2(kLast, 0, 1, 0);
  ASSERT_TRUE(c.manager.RecoverPendingRevocation());
  EXPECT_EQ(c.backend->Record()->generation, kLast);
  EXPECT_FALSE(c.backend->Record()->pending);
}

TEST(UnattendedSecretCustody, AVersionOneRecordIsReadAndSwappedOutWithItsOwnBytes) {
  Custody c;
  c.Approve({"rotate"});
  const Bytes v1 = RecordV1(5, 1, 0x42);
  c.backend->stored = v1;
  const UnattendedSecretSnapshot s = c.manager.ObserveUnattendedSecret();
  EXPECT_EQ(s.State, UnattendedSecretState::kPresent);
  EXPECT_EQ(s.PasswordGeneration, 5u);
  EXPECT_EQ(s.KDFSaltBase64, B64(Bytes(16, std::byte{0x5a})));
  EXPECT_TRUE(s.Scalar().Equals(Bytes(32, std::byte{0x42})));
  ASSERT_TRUE(c.manager.Rotate());
  EXPECT_EQ(c.backend->expected_seen[0], v1);
  ASSERT_EQ(c.backend->stored->size(), kUnattendedRecordV2Size);
  EXPECT_EQ(c.backend->Record()->generation, 6u);
  EXPECT_TRUE(c.backend->Record()->present);

  Custody absent;
  absent.backend->stored = RecordV1(2, 0, 0);
  EXPECT_EQ(absent.manager.ObserveUnattendedSecret().State, UnattendedSecretState::kAbsent);
}

TEST(UnattendedSecretCustody, RecordTable) {
  struct Case {
    std::string name;
    Bytes record;
    UnattendedSecretState state;  // kUnavailable: refused
  };
  const Case cases[] = {
      {"present", RecordV2(3, 1, 0, 0x01, 0x22), UnattendedSecretState::kPresent},
      {"present, the verifier's last byte alone set",
       [] { Bytes b = RecordV2(3, 1, 0, 0); b[58] = std::byte{1}; return b; }(), UnattendedSecretState::kPresent},
      {"absent", RecordV2(3, 0, 0, 0), UnattendedSecretState::kAbsent},
      {"absent with a salt written (salts are not examined)", RecordV2(3, 0, 0, 0, 0x22),
       UnattendedSecretState::kAbsent},
      {"present with a zero salt", RecordV2(3, 1, 0, 0x01), UnattendedSecretState::kPresent},
      {"both flags", RecordV2(3, 1, 1, 0x01), UnattendedSecretState::kUnavailable},
      {"present flag 2", RecordV2(3, 2, 0, 0x01), UnattendedSecretState::kUnavailable},
      {"pending flag 2", RecordV2(3, 0, 2, 0), UnattendedSecretState::kUnavailable},
      {"generation 0", RecordV2(0, 1, 0, 0x01), UnattendedSecretState::kUnavailable},
      {"present without a verifier", RecordV2(3, 1, 0, 0), UnattendedSecretState::kUnavailable},
      {"absent with a verifier", RecordV2(3, 0, 0, 0x01), UnattendedSecretState::kUnavailable},
      {"pending with a verifier", RecordV2(3, 0, 1, 0x01), UnattendedSecretState::kUnavailable},
      {"version 3", [] { Bytes b = RecordV2(3, 1, 0, 1); b[0] = std::byte{3}; return b; }(),
       UnattendedSecretState::kUnavailable},
      {"59 bytes of version 1", [] { Bytes b = RecordV2(3, 1, 0, 1); b[0] = std::byte{1}; return b; }(),
       UnattendedSecretState::kUnavailable},
      {"58 bytes of version 2", [] { Bytes b = RecordV1(3, 1, 1); b[0] = std::byte{2}; return b; }(),
       UnattendedSecretState::kUnavailable},
      {"60 bytes", [] { Bytes b = RecordV2(3, 1, 0, 1); b.push_back(std::byte{0}); return b; }(),
       UnattendedSecretState::kUnavailable},
      {"version 1 flag 2", RecordV1(3, 2, 1), UnattendedSecretState::kUnavailable},
      {"version 1 generation 0", RecordV1(0, 1, 1), UnattendedSecretState::kUnavailable},
      {"version 1 present without a verifier", RecordV1(3, 1, 0), UnattendedSecretState::kUnavailable},
      {"version 1 absent with a verifier", RecordV1(3, 0, 1), UnattendedSecretState::kUnavailable},
  };
  for (const Case& k : cases) {
    Custody c;
    c.Approve({"set", "clear"});
    c.backend->stored = k.record;
    const UnattendedSecretSnapshot s = c.manager.ObserveUnattendedSecret();
    EXPECT_EQ(s.State, k.state) << k.name;
    EXPECT_EQ(s.HostID, HostID()) << k.name;
    if (k.state != UnattendedSecretState::kUnavailable) continue;
    EXPECT_EQ(s.PasswordGeneration, 0u) << k.name;
    EXPECT_TRUE(s.Token.empty()) << k.name;
    EXPECT_FALSE(c.manager.Set()) << k.name;
    EXPECT_FALSE(c.manager.Clear()) << k.name;
    EXPECT_FALSE(c.manager.RevokeForRequired()) << k.name;
    EXPECT_FALSE(c.manager.RecoverPendingRevocation()) << k.name;
    EXPECT_EQ(c.backend->swaps, 0) << k.name;
    EXPECT_EQ(*c.backend->stored, k.record) << k.name;
  }
}

TEST(UnattendedSecretCustody, ObservationGenerationsMoveOnlyWithWhatIsPublished) {
  Custody c;
  c.Approve({"set", "clear"});
  EXPECT_EQ(c.manager.ObserveUnattendedSecret().ObservationGeneration, 1u);
  EXPECT_EQ(c.manager.ObserveUnattendedSecret().ObservationGeneration, 1u);
  ASSERT_TRUE(c.manager.Set());  // observes at its end
  EXPECT_EQ(c.manager.ObserveUnattendedSecret().ObservationGeneration, 2u);
  EXPECT_EQ(c.manager.ObserveUnattendedSecret().ObservationGeneration, 2u);
  ASSERT_TRUE(c.manager.Clear());  // makes no observation; the next one publishes
  EXPECT_EQ(c.manager.ObserveUnattendedSecret().ObservationGeneration, 3u);
  EXPECT_EQ(c.manager.ObserveUnattendedSecret().ObservationGeneration, 3u);
  // A change that passed its first swap moves the next observation even if it then failed.
  c.hook->refuse = true;
  ASSERT_TRUE(ownerauth::GrantsTesting::Arm(*c.grants, {"set"}, 1h));
  EXPECT_FALSE(c.manager.Set());
  EXPECT_EQ(c.manager.ObserveUnattendedSecret().ObservationGeneration, 4u);
  // A failed load reads UNAVAILABLE, with the host id.
  c.backend->fail_loads = true;
  const UnattendedSecretSnapshot failed = c.manager.ObserveUnattendedSecret();
  EXPECT_EQ(failed.State, UnattendedSecretState::kUnavailable);
  EXPECT_EQ(failed.HostID, HostID());
  EXPECT_EQ(failed.ObservationGeneration, 5u);
}

TEST(UnattendedSecretCustody, AnAbsentOrUnfurnishedManager) {
  const UnattendedSecretSnapshot none = ObserveUnattendedSecret(nullptr);
  EXPECT_EQ(none.State, UnattendedSecretState::kUnavailable);
  EXPECT_EQ(none.ObservationGeneration, 0u);
  EXPECT_TRUE(none.HostID.empty());
  const std::vector<std::function<bool()>> calls = {
      [] { return bool(Set(nullptr)); },
      [] { return bool(Rotate(nullptr)); },
      [] { return bool(Clear(nullptr)); },
      [] { return bool(RevokeForRequired(nullptr)); },
      [] { return bool(RecoverPendingRevocation(nullptr)); },
      [] { return bool(SetLifecycle(nullptr, std::make_shared<Hook>())); },
  };
  for (const auto& call : calls) EXPECT_FALSE(call());

  // No backend, or no host id: UNAVAILABLE with nothing filled in, but published.
  FakeClock clock;
  auto grants = std::make_shared<ownerauth::Grants>(HostID(), clock);
  ASSERT_TRUE(ownerauth::GrantsTesting::Arm(*grants, {"set"}, 1h));
  UnattendedSecretManager no_backend(HostID(), nullptr, grants);
  UnattendedSecretSnapshot s = no_backend.ObserveUnattendedSecret();
  EXPECT_EQ(s.State, UnattendedSecretState::kUnavailable);
  EXPECT_TRUE(s.HostID.empty());
  EXPECT_EQ(s.ObservationGeneration, 1u);
  EXPECT_FALSE(no_backend.Set());
  auto backend = std::make_shared<MemoryBackend>();
  UnattendedSecretManager no_host("", backend, grants);
  EXPECT_EQ(no_host.ObserveUnattendedSecret().State, UnattendedSecretState::kUnavailable);
  EXPECT_FALSE(no_host.RevokeForRequired());
  EXPECT_EQ(backend->loads, 0);

  // What a host without storage or approval is given refuses everything.
  UnattendedSecretManager refusing(HostID(), std::make_shared<RefusingUnattendedSecretBackend>(),
                                   std::make_shared<RefusingUnattendedOwnerAuthorizer>());
  s = refusing.ObserveUnattendedSecret();
  EXPECT_EQ(s.State, UnattendedSecretState::kUnavailable);
  EXPECT_EQ(s.HostID, HostID());
  EXPECT_FALSE(refusing.Set());
  EXPECT_FALSE(refusing.RevokeForRequired());
  UnavailableUnattendedSecretProvider provider;
  EXPECT_EQ(provider.ObserveUnattendedSecret().State, UnattendedSecretState::kUnavailable);
  EXPECT_EQ(provider.ObserveUnattendedSecret().ObservationGeneration, 0u);
}

TEST(UnattendedSecretCustody, ApprovalIsAskedForEveryOwnerChangeButNotForTheRequiredRevoke) {
  Custody c;
  // No approval armed: nothing is read or written.
  EXPECT_FALSE(c.manager.Set());
  EXPECT_FALSE(c.manager.Rotate());
  EXPECT_FALSE(c.manager.Clear());
  EXPECT_EQ(c.backend->loads, 0);
  EXPECT_EQ(c.backend->swaps, 0);
  // Approval of one action is not approval of another.
  c.Approve({"rotate"});
  EXPECT_FALSE(c.manager.Set());
  EXPECT_EQ(c.backend->swaps, 0);
  ASSERT_TRUE(c.manager.RevokeForRequired());
  EXPECT_EQ(c.manager.ObserveUnattendedSecret().PasswordGeneration, 1u);
  // Without an authorizer the owner's changes are refused, the required revoke still runs.
  auto backend = std::make_shared<MemoryBackend>();
  UnattendedSecretManager unapproved(HostID(), backend, nullptr);
  EXPECT_FALSE(unapproved.Set());
  EXPECT_FALSE(unapproved.Clear());
  EXPECT_TRUE(unapproved.RevokeForRequired());
}

TEST(UnattendedSecretCustody, AWriteInDoubtMakesTheManagerUncertainUntilRecovery) {
  {
    // The first swap finds the record changed by another writer: nothing pending to recover.
    Custody c;
    c.Approve({"set", "set", "clear"});
    c.backend->refuse_on_swap = 1;
    EXPECT_FALSE(c.manager.Set());
    EXPECT_FALSE(c.manager.Set());
    EXPECT_EQ(c.backend->swaps, 1);
    const int loads = c.backend->loads;
    const UnattendedSecretSnapshot s = c.manager.ObserveUnattendedSecret();
    EXPECT_EQ(s.State, UnattendedSecretState::kUnavailable);
    EXPECT_EQ(s.HostID, HostID());
    EXPECT_EQ(c.backend->loads, loads);  // not read while in doubt
    EXPECT_FALSE(c.manager.Clear());
    EXPECT_FALSE(c.manager.RecoverPendingRevocation());
    EXPECT_EQ(c.manager.ObserveUnattendedSecret().State, UnattendedSecretState::kUnavailable);
  }
  {
    // The second swap errs: the pending record stands, and recovery clears the doubt.
    Custody c;
    c.Approve({"set", "set"});
    c.backend->err_on_swap = 2;
    EXPECT_FALSE(c.manager.Set());
    EXPECT_EQ(c.manager.ObserveUnattendedSecret().State, UnattendedSecretState::kUnavailable);
    EXPECT_FALSE(c.manager.RevokeForRequired());
    ASSERT_TRUE(c.manager.RecoverPendingRevocation());
    const UnattendedSecretSnapshot s = c.manager.ObserveUnattendedSecret();
    EXPECT_EQ(s.State, UnattendedSecretState::kAbsent);
    EXPECT_EQ(s.PasswordGeneration, 1u);
    ASSERT_TRUE(c.manager.Set());
    EXPECT_EQ(c.manager.ObserveUnattendedSecret().PasswordGeneration, 2u);
  }
}

TEST(UnattendedSecretCustody, AnInstalledHookIsReplacedOnlyByItself) {
  Custody c;  // installed c.hook
  EXPECT_TRUE(c.manager.SetLifecycle(c.hook));
  auto other = std::make_shared<Hook>();
  EXPECT_FALSE(c.manager.SetLifecycle(other));
  EXPECT_FALSE(c.manager.SetLifecycle(nullptr));
  ASSERT_TRUE(c.manager.RevokeForRequired());
  EXPECT_EQ(c.hook->told.size(), 1u);
  EXPECT_TRUE(other->told.empty());

  auto backend = std::make_shared<MemoryBackend>();
  UnattendedSecretManager bare(HostID(), backend, nullptr);
  EXPECT_TRUE(bare.SetLifecycle(nullptr));
  EXPECT_TRUE(bare.SetLifecycle(other));
}

TEST(UnattendedSecretCustody, TheAdmissionOwnerRetiresUnattendedAdmissionsBeforeTheNewSecretHolds) {
  Custody c;
  auto owner = ruri::testing::NewOwner(ruri::testing::UnattendedAuthority());
  int cancelled = 0;
  owner->BeginAttempt([&] { ++cancelled; });
  UnattendedSecretManager manager(HostID(), c.backend, c.grants);
  ASSERT_TRUE(manager.SetLifecycle(owner));
  c.Approve({"rotate"});
  ASSERT_TRUE(manager.Rotate());
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(owner->Retired());
}

TEST(UnattendedSecretCustody, AHeldSnapshotIsCurrentOnlyWhileEveryComparedFieldHolds) {
  Custody c;
  c.Approve({"set"});
  ASSERT_TRUE(c.manager.Set());
  const UnattendedSecretSnapshot held = c.manager.ObserveUnattendedSecret();
  EXPECT_TRUE(SameUnattendedSecret(held, held));
  const std::vector<std::pair<std::string, void (*)(UnattendedSecretSnapshot&)>> changes = {
      {"token", [](UnattendedSecretSnapshot& s) { s.Token += "x"; }},
      {"password generation", [](UnattendedSecretSnapshot& s) { ++s.PasswordGeneration; }},
      {"salt", [](UnattendedSecretSnapshot& s) { s.KDFSaltBase64[0] ^= 1; }},
      {"observation generation", [](UnattendedSecretSnapshot& s) { ++s.ObservationGeneration; }},
      {"state", [](UnattendedSecretSnapshot& s) { s.State = UnattendedSecretState::kUnavailable; }},
  };
  for (const auto& [name, change] : changes) {
    UnattendedSecretSnapshot fresh = held;
    change(fresh);
    EXPECT_FALSE(SameUnattendedSecret(held, fresh)) << name;
  }
}

TEST(UnattendedSecretCustody, ParseUnattendedPasswordTable) {
  struct Case {
    std::string typed;
    bool ok;
  };
  const std::string canonical(kUnattendedPassword);
  const Case cases[] = {
      {canonical, true},
      {"01234-56789-abcde-fghjk-mnpqr-s", true},  // lower case, hyphens between groups
      {"o1234567891bcdefghjkmnpqrs", true},        // o for 0, l for 1
      {std::string(39, '-') + canonical, false},   // 65 bytes, folding to 26 symbols
      {std::string(38, '-') + canonical, true},    // 64 bytes
      {canonical.substr(0, 25) + "\xC3\x89", false},
      {canonical.substr(0, 25), false},
      {canonical + "T", false},
      {"", false},
      {canonical.substr(0, 25) + "U", false},
  };
  for (const Case& k : cases) {
    auto parsed = ParseUnattendedPassword(AsBytes(k.typed));
    ASSERT_EQ(bool(parsed), k.ok) << k.typed;
    if (!k.ok) {
      EXPECT_TRUE(Is(parsed.error(), ErrPairingFailed())) << k.typed;
      continue;
    }
    if (k.typed[0] != 'o') {
      EXPECT_EQ(AsText(parsed->View()), canonical) << k.typed;
    }
  }
  EXPECT_EQ(AsText(ParseUnattendedPassword(AsBytes("o1234567891bcdefghjkmnpqrs"))->View()),
            "01234567891BCDEFGHJKMNPQRS");
}

TEST(UnattendedSecretCustody, SnapshotsAndPasswordsFormatRedacted) {
  Custody c;
  c.Approve({"set"});
  auto password = c.manager.Set();
  ASSERT_TRUE(password);
  const UnattendedSecretSnapshot s = c.manager.ObserveUnattendedSecret();
  EXPECT_EQ(fmt::format("{}", s), "UnattendedSecretSnapshot{redacted}");
  EXPECT_EQ(fmt::format("{}", *password), "SecretText{redacted}");
}

TEST(UnattendedSecretCustody, TheFactorConfirmsAgainstTheSnapshotAndTheHolderSeesAChange) {
  Custody c;
  c.Approve({"set", "rotate"});
  auto password = c.manager.Set();
  ASSERT_TRUE(password);
  const UnattendedSecretSnapshot held = c.manager.ObserveUnattendedSecret();
  const Time now = At(kIssued + 1);
  auto attempt = [&](const UnattendedSecretSnapshot& snap, std::string_view typed) {
    Host h(true);
    h.UseUnattendedSecret(snap.Scalar(), snap.PasswordGeneration, snap.KDFSaltBase64);
    auto client = ConnectFactorClient::NewUnattendedFactorClient(AsBytes(typed), h.challenge, h.binding,
                                                                 snap.PasswordGeneration, snap.KDFSaltBase64,
                                                                 h.key.public_key, now);
    return client && h.Confirm(**client, now);
  };
  EXPECT_TRUE(attempt(held, password->view()));
  EXPECT_FALSE(attempt(held, kUnattendedPassword));
  EXPECT_TRUE(SameUnattendedSecret(held, c.manager.ObserveUnattendedSecret()));

  auto rotated = c.manager.Rotate();
  ASSERT_TRUE(rotated);
  const UnattendedSecretSnapshot fresh = c.manager.ObserveUnattendedSecret();
  EXPECT_FALSE(SameUnattendedSecret(held, fresh));
  EXPECT_TRUE(attempt(fresh, rotated->view()));
  EXPECT_FALSE(attempt(fresh, password->view()));
}

}  // namespace
}  // namespace kiv::p2p::pairing
