// Seeded random sequences of changes, recoveries and observations against a custodian whose
// storage and hook fail at random (a failed load, a swap that errs before or after it wrote, a
// swap that finds other bytes, a refusing hook). After every step: the stored record is valid,
// its generation never goes back, a successful change ends where it should, a step that could
// run with nothing failing succeeds, and an observation never shows what storage does not hold.
// At the end a fresh custodian over the same storage always reaches a present secret again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/pairing/custody.h"
#include "p2p/pairing/factor_testing.h"
#include "p2p/pairing/spake2.h"

namespace kiv::p2p::pairing {
namespace {

using namespace testing;  // NOLINT

const std::string& HostID() {
  static const std::string id = DeriveHostID(KeyFromSeed(0x21).public_key);
  return id;
}

enum class SwapFault { kNone, kErrBefore, kErrAfter, kOtherBytes };

class FaultyBackend final : public UnattendedSecretBackend {
 public:
  std::optional<Bytes> stored;
  bool fail_load = false;
  SwapFault next_fault = SwapFault::kNone;  // for the next swap only
  bool faulted = false;                      // a fault was shown during the current step

  Result<bool> CompareAndSwapProtectedUnattendedSecret(std::string_view, ByteView expected, ByteView next) override {
    const SwapFault f = next_fault;
    next_fault = SwapFault::kNone;
    if (f != SwapFault::kNone) faulted = true;
    if (f == SwapFault::kErrBefore) return Fail(Error::New("disk full"));
    if (f == SwapFault::kOtherBytes) return false;
    const ByteView have = stored ? ByteView(*stored) : ByteView();
    if (have.size() != expected.size() || !std::equal(have.begin(), have.end(), expected.begin())) return false;
    stored = Bytes(next.begin(), next.end());
    if (f == SwapFault::kErrAfter) return Fail(Error::New("read back failed"));
    return true;
  }
  Result<Secret> LoadProtectedUnattendedSecret(std::string_view) override {
    if (fail_load) {
      faulted = true;
      return Fail(Error::New("read failed"));
    }
    return stored ? Secret(*stored) : Secret();
  }
};

class Approving final : public LocalUnattendedOwnerAuthorizer {
 public:
  Status AuthorizeUnattendedSecretChange(std::string_view, std::string_view) override { return Ok(); }
};

class RandomHook final : public UnattendedSecretLifecycle {
 public:
  bool refuse = false;
  Status RevokeUnattendedSecret(std::string_view, std::uint64_t, std::string_view) override {
    if (refuse) return Fail(Error::New("admissions still running"));
    return Ok();
  }
};

struct Stored {
  bool exists = false;
  UnattendedSecretRecord record;
};

Stored Decode(const FaultyBackend& b) {
  Stored s;
  if (!b.stored) return s;
  auto r = decodeProtectedUnattendedSecretRecord(*b.stored);
  EXPECT_TRUE(r) << "the stored record is not valid";
  if (!r) return s;
  s.exists = true;
  s.record = std::move(*r);
  return s;
}

std::uint64_t GenerationOf(const Stored& s) { return s.exists ? s.record.generation : 0; }

TEST(UnattendedSecretCustodySequence, RandomFaultsNeverTearTheRecordOrStrandTheCustodian) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
    auto backend = std::make_shared<FaultyBackend>();
    auto hook = std::make_shared<RandomHook>();
    UnattendedSecretManager manager(HostID(), backend, std::make_shared<Approving>());
    ASSERT_TRUE(manager.SetLifecycle(hook));
    bool uncertain = false;  // the model's view: a swap's outcome was put in doubt

    for (int step = 0; step < 24; ++step) {
      SCOPED_TRACE(fmt::format("step {}", step));
      const Stored before = Decode(*backend);
      // About one step in three shows a fault.
      backend->faulted = false;
      backend->fail_load = pick(12) == 0;
      backend->next_fault = pick(4) == 0 ? static_cast<SwapFault>(1 + pick(3)) : SwapFault::kNone;
      hook->refuse = pick(8) == 0;
      const int op = pick(6);
      bool ok = false;
      bool may_run = false;  // every precondition holds, so with nothing failing it succeeds
      const bool can_change = !uncertain && !(before.exists && before.record.pending);
      std::string name;
      switch (op) {
        case 0:
        case 1:
          name = op == 0 ? "set" : "rotate";
          ok = bool(op == 0 ? manager.Set() : manager.Rotate());
          may_run = can_change;
          break;
        case 2:
        case 3:
          name = op == 2 ? "clear" : "revoke";
          ok = bool(op == 2 ? manager.Clear() : manager.RevokeForRequired());
          may_run = can_change;
          break;
        case 4:
          name = "recover";
          ok = bool(manager.RecoverPendingRevocation());
          may_run = before.exists && before.record.pending;
          break;
        default: {
          name = "observe";
          backend->next_fault = SwapFault::kNone;
          const UnattendedSecretSnapshot s = manager.ObserveUnattendedSecret();
          const Stored now = Decode(*backend);
          if (s.State == UnattendedSecretState::kPresent) {
            ASSERT_TRUE(now.exists && now.record.present) << "PRESENT without a present record";
            EXPECT_EQ(s.PasswordGeneration, now.record.generation);
            EXPECT_EQ(s.KDFSaltBase64, encoding::Base64UrlEncode(now.record.salt));
            EXPECT_TRUE(s.Scalar() == now.record.verifier);
          } else if (s.State == UnattendedSecretState::kAbsent) {
            EXPECT_TRUE(!now.exists || (!now.record.present && !now.record.pending)) << "ABSENT over " << name;
            EXPECT_EQ(s.PasswordGeneration, GenerationOf(now));
          } else {
            // UNAVAILABLE: a failed load, a pending record or a custodian in doubt.
            EXPECT_TRUE(backend->faulted || uncertain || (now.exists && now.record.pending));
          }
          continue;
        }
      }
      SCOPED_TRACE(name);
      const Stored after = Decode(*backend);
      const std::uint64_t g0 = GenerationOf(before);
      const std::uint64_t g1 = GenerationOf(after);
      ASSERT_GE(g1, g0) << "the generation went back";
      ASSERT_LE(g1, g0 + 1);
      if (ok) {
        ASSERT_TRUE(after.exists);
        if (name == "set" || name == "rotate") {
          EXPECT_TRUE(after.record.present);
          EXPECT_EQ(g1, g0 + 1);
        } else if (name == "recover") {
          EXPECT_FALSE(after.record.present || after.record.pending);
          EXPECT_EQ(g1, g0);
        } else {
          EXPECT_FALSE(after.record.present || after.record.pending);
          EXPECT_EQ(g1, g0 + 1);
        }
      }
      const bool faulted = backend->faulted || hook->refuse;
      if (may_run && !faulted) {
        EXPECT_TRUE(ok) << "refused with every precondition holding";
      }
      // The model follows the custodian: a swap that erred or found other bytes puts the stored
      // state in doubt (only when the step reached that swap); a recovery clears the doubt.
      if (name == "recover" && ok) uncertain = false;
      if (!ok && backend->faulted && backend->next_fault == SwapFault::kNone && !backend->fail_load &&
          (may_run || name == "recover")) {
        uncertain = true;
      }
    }

    // However the sequence ended, a fresh custodian over the same storage gets back to a present
    // secret once storage and hook behave: a pending record is recovered, then a set holds.
    backend->fail_load = false;
    backend->next_fault = SwapFault::kNone;
    hook->refuse = false;
    UnattendedSecretManager fresh(HostID(), backend, std::make_shared<Approving>());
    ASSERT_TRUE(fresh.SetLifecycle(hook));
    const Stored last = Decode(*backend);
    if (last.exists && last.record.pending) {
      ASSERT_TRUE(fresh.RecoverPendingRevocation());
    }
    ASSERT_TRUE(fresh.Set());
    EXPECT_EQ(fresh.ObserveUnattendedSecret().State, UnattendedSecretState::kPresent);
  }
}

}  // namespace
}  // namespace kiv::p2p::pairing
