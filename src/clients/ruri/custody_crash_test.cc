// The custody's vault writes killed at every boundary of their commit: the vault then holds the
// records from before the call or from after it, never a part of them, and the next call
// finishes the work.
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/ruri/custody.h"
#include "clients/ruri/custody_testing.h"
#include "clients/ruri/devicekeys.h"
#include "clients/ruri/enrollment.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/forget.h"
#include "clients/vault/privatefile/kill_points_testing.h"
#include "p2p/clientpairing/results_testing.h"
#include "p2p/registry/ledger.h"

namespace kiv::clients::ruri {
namespace {

using testing::kOperation;
using Kind = clientpairing::EnrollmentKind;

const std::string kRevokeOp = "5b6c7d8e-9f0a-4b1c-8d2e-3f4a5b6c7d8e";

enum class Seen { kOld, kNew, kTorn };

class RuriCustodyCrashTest : public testing::CustodyFixture {
 protected:
  // A fresh vault holding the fixture's device key, the custody over it.
  void Fresh() {
    ASSERT_TRUE(service_->Lock());
    for (const std::string& file : {path_, path_ + ".previous"}) ASSERT_TRUE(unlink(file.c_str()) == 0 || errno == ENOENT);
    ASSERT_TRUE(service_->Unlock(Context::Background(), true, AsBytes(testing::kPass)));
    Reopened();
    PutDeviceKey();
  }
  // The custody bound to the service's epoch now.
  void Reopened() {
    epoch_ = service_->State().Epoch;
    custody_ = Over(service_, fences_);
  }
  // A custody over the service, protecting its keys when the test says so.
  std::shared_ptr<VaultCustody> Over(const std::shared_ptr<vault::Service>& service,
                                     const std::shared_ptr<HostFences>& fences) {
    std::shared_ptr<VaultPort> port = NewServiceVaultPort(service, service->State().Epoch);
    Result<std::shared_ptr<VaultCustody>> c =
        protect_ ? VaultCustody::NewProtectedVaultCustody(
                       port, fences, testing::NewTestProtection(std::make_shared<std::atomic<bool>>(true)))
                 : VaultCustody::NewVaultCustody(port, fences);
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }
  bool protect_ = false;
  bool Has(const std::string& key) {
    bool found = false;
    EXPECT_TRUE(service_->Read(epoch_, [&](vault::Store& s) {
      Status r = s.View(key, [&](ByteView) {
        found = true;
        return Ok();
      });
      return r || Is(r.error(), vault::ErrRecordMissing()) ? Ok() : r;
    }));
    return found;
  }
  std::optional<PinState> StateOf(const std::string& ruri_ref) {
    HostPinRecord pin;
    Status read = service_->Read(epoch_, [&](vault::Store& s) { return readJSON(s, prefix_ + "pin/" + ruri_ref, pin); });
    if (!read) return std::nullopt;
    return pin.State;
  }

  // Runs `call` in a child killed at each boundary in turn, from the state `setup` leaves in a
  // fresh vault. After each kill `seen` must find the old or the new records and `resume` (the
  // next call) must finish the work. Gives every boundary label reached.
  std::string KillEverywhere(const std::function<void()>& setup,
                             const std::function<bool(VaultCustody&, const std::shared_ptr<Authority>&)>& call,
                             const std::function<Seen()>& seen, const std::function<void(Seen)>& resume) {
    std::string all;
    bool seen_new = false;
    for (int kill_at = 1;; ++kill_at) {
      EXPECT_LT(kill_at, 200) << "the call never ran through";
      if (kill_at >= 200) break;
      Fresh();
      setup();
      EXPECT_TRUE(service_->Lock());
      std::shared_ptr<VaultCustody> child;
      std::shared_ptr<vault::Service> child_service;
      std::optional<std::string> label = vault::testing::RunKilledAt(
          kill_at, [&] { return call(*child, std::make_shared<testing::FakeAuthority>()); },
          [&] {
            child_service = std::make_shared<vault::Service>(path_, vault::testing::kCheap);
            if (!child_service->Unlock(Context::Background(), false, AsBytes(testing::kPass))) return false;
            child = Over(child_service, HostFences::New());
            return child != nullptr;
          });
      EXPECT_TRUE(service_->Unlock(Context::Background(), false, AsBytes(testing::kPass)));
      Reopened();
      const Seen now = seen();
      if (!label) {
        EXPECT_EQ(now, Seen::kNew) << "the call ran through but left the old records";
        break;
      }
      all += *label + "\n";
      SCOPED_TRACE(*label);
      EXPECT_NE(now, Seen::kTorn) << "a part of the records was written";
      if (seen_new) {
        EXPECT_EQ(now, Seen::kNew) << "the old records came back";
      }
      seen_new = seen_new || now == Seen::kNew;
      resume(now);
      EXPECT_EQ(seen(), Seen::kNew) << "the next call did not finish the work";
    }
    EXPECT_TRUE(seen_new);
    for (const char* step : {"temp-written\n", "backup-kept\n", "before folder fsync data\n", "replaced\n"}) {
      EXPECT_NE(all.find(step), std::string::npos) << step << " not reached in\n" << all;
    }
    return all;
  }
};

TEST_F(RuriCustodyCrashTest, PendPin) {
  KillEverywhere(
      [] {},
      [&](VaultCustody& c, const std::shared_ptr<Authority>& a) {
        return static_cast<bool>(c.PendPin(Context::Background(), a, kOperation, f_.Pending()));
      },
      [&] {
        Result<VaultCustody::PinRecords> r = custody_->records(f_.principal);
        EXPECT_TRUE(r);
        return r && r->pending.size() == 1 ? Seen::kNew : Seen::kOld;
      },
      [&](Seen s) {
        Result<PendingPin> again = custody_->PendPin(Context::Background(), authority_, kOperation, f_.Pending());
        // Once stored, the operation id is taken: the pairing goes on with the stored pin.
        EXPECT_EQ(static_cast<bool>(again), s == Seen::kOld);
      });
}

TEST_F(RuriCustodyCrashTest, CommitPin) {
  std::optional<PendingPin> pending;
  KillEverywhere(
      [&] {
        Result<PendingPin> p = custody_->PendPin(Context::Background(), authority_, kOperation, f_.Pending());
        ASSERT_TRUE(p) << p.error().Text();
        pending = *p;
      },
      [&](VaultCustody& c, const std::shared_ptr<Authority>& a) {
        return static_cast<bool>(c.CommitPin(Context::Background(), a, *pending, ResultFor(*pending)));
      },
      [&] {
        const bool pin = StateOf(pending->Candidate.RuriRef) == PinState::kServing;
        const bool pend = Has(prefix_ + "pending/" + pending->Candidate.RuriRef + "/" + kOperation);
        return pin && !pend ? Seen::kNew : !pin && pend ? Seen::kOld : Seen::kTorn;
      },
      [&](Seen s) {
        if (s == Seen::kOld) {
          Result<HostPinRecord> again = custody_->CommitPin(Context::Background(), authority_, *pending, ResultFor(*pending));
          EXPECT_TRUE(again) << again.error().Text();
        }
      });
}

TEST_F(RuriCustodyCrashTest, StageEnrollment) {
  std::optional<PendingPin> pending;
  std::string ref;
  KillEverywhere(
      [&] {
        pending = PendGranted();
        ref = pending->Candidate.RuriRef;
      },
      [&](VaultCustody& c, const std::shared_ptr<Authority>& a) {
        return static_cast<bool>(c.StageEnrollment(Context::Background(), a, *pending, f_.Request()));
      },
      [&] {
        const bool staged = Has(prefix_ + "access-pending/" + ref);
        const bool history = Has(prefix_ + "access-pending-history/" + ref + "/" + kOperation);
        return staged && history ? Seen::kNew : !staged && !history ? Seen::kOld : Seen::kTorn;
      },
      [&](Seen) {
        // Staging again writes the same bytes whether or not the first one landed.
        Result<PendingAccess> again = custody_->StageEnrollment(Context::Background(), authority_, *pending, f_.Request());
        EXPECT_TRUE(again) << again.error().Text();
      });
}

TEST_F(RuriCustodyCrashTest, RetainRevocationIntent) {
  std::optional<HostPinRecord> serving;
  KillEverywhere(
      [&] { serving = Enrolled(); },
      [&](VaultCustody& c, const std::shared_ptr<Authority>& a) {
        return static_cast<bool>(c.RetainRevocationIntent(Context::Background(), a, kRevokeOp, *serving));
      },
      [&] {
        const bool retained = StateOf(serving->RuriRef) == PinState::kRevocationRetained;
        const bool intent = Has(prefix_ + "revoke/" + serving->RuriRef);
        const bool history = Has(prefix_ + "revoke-history/" + serving->RuriRef + "/" + kRevokeOp);
        if (retained && intent && history) return Seen::kNew;
        return !retained && !intent && !history ? Seen::kOld : Seen::kTorn;
      },
      [&](Seen s) {
        if (s == Seen::kOld) {
          EXPECT_TRUE(custody_->RetainRevocationIntent(Context::Background(), authority_, kRevokeOp, *serving));
          return;
        }
        // Retained before the kill: the caller resumes from the stored intent.
        Result<RevocationIntent> loaded = custody_->LoadRevocationIntent(Context::Background(), f_.principal, serving->RuriRef);
        ASSERT_TRUE(loaded) << loaded.error().Text();
        EXPECT_EQ(loaded->Operation, kRevokeOp);
      });
}

TEST_F(RuriCustodyCrashTest, CommitRevocation) {
  std::optional<RevocationIntent> intent;
  std::string ref;
  KillEverywhere(
      [&] {
        const std::optional<HostPinRecord> pin = Enrolled();
        Result<RevocationIntent> i = custody_->RetainRevocationIntent(Context::Background(), authority_, kRevokeOp, *pin);
        ASSERT_TRUE(i) << i.error().Text();
        intent = *i;
        ref = pin->RuriRef;
      },
      [&](VaultCustody& c, const std::shared_ptr<Authority>& a) {
        return static_cast<bool>(c.CommitRevocation(Context::Background(), a, *intent, f_.RevokeEvent()));
      },
      [&] {
        const bool revoked = StateOf(ref) == PinState::kRevoked;
        const bool event = Has(prefix_ + "revoke-event/" + ref + "/" + kRevokeOp);
        return revoked && event ? Seen::kNew : !revoked && !event ? Seen::kOld : Seen::kTorn;
      },
      [&](Seen) {
        // The same event commits again, as a repetition once it landed.
        Status again = custody_->CommitRevocation(Context::Background(), authority_, *intent, f_.RevokeEvent());
        EXPECT_TRUE(again) << again.error().Text();
      });
}

TEST_F(RuriCustodyCrashTest, ObserveAccessSnapshot) {
  std::optional<HostPinRecord> serving;
  const registry::HostAccessState state = *registry::ApplyHostAccess(f_.Ledger(), f_.EnrollEvent());
  const auto checkpoint = [&]() -> std::optional<registry::HostAccessEvent> {
    HostPinRecord pin;
    Status read =
        service_->Read(epoch_, [&](vault::Store& s) { return readJSON(s, prefix_ + "pin/" + serving->RuriRef, pin); });
    EXPECT_TRUE(read);
    if (!read || !pin.ObservedCheckpoint) return std::nullopt;
    return *pin.ObservedCheckpoint;
  };
  KillEverywhere(
      [&] { serving = Enrolled(); },
      [&](VaultCustody& c, const std::shared_ptr<Authority>& a) {
        return static_cast<bool>(c.observeAccessSnapshot(Context::Background(), a, *serving, state));
      },
      [&] {
        const std::optional<registry::HostAccessEvent> seen = checkpoint();
        if (!seen) return Seen::kOld;
        return *seen == state.Events.back() ? Seen::kNew : Seen::kTorn;
      },
      [&](Seen) {
        // The same state observed again, over the checkpoint it may already have left.
        Status again = custody_->observeAccessSnapshot(Context::Background(), authority_, *serving, state);
        EXPECT_TRUE(again) << again.error().Text();
      });
}

// A legacy device seed under a protecting custody: registered as the plain default key in one
// transaction, wrapped in a second. A kill between them leaves the plain key, which the next
// call wraps.
TEST_F(RuriCustodyCrashTest, TheLegacySeedsTwoTransactionWrap) {
  protect_ = true;
  const Bytes seed = p2p::registry::testing::Seed(0x83);
  const auto default_key = [&]() -> std::optional<Bytes> {
    std::optional<Bytes> ref = Get(prefix_ + "default-key-ref");
    if (!ref) return std::nullopt;
    return Get(prefix_ + "keys/" + ToString(*ref));
  };
  bool seen_plain = false;
  KillEverywhere(
      [&] {
        ASSERT_TRUE(Put(prefix_ + "device-seed", seed));
        ASSERT_TRUE(Put(prefix_ + "pin/" + f_.ruri_ref, AsBytes(*encodeJSON(f_.Legacy()))));
      },
      [&](VaultCustody& c, const std::shared_ptr<Authority>& a) {
        Result<std::shared_ptr<DeviceKeyLease>> key = DeviceKey(c, Context::Background(), a, f_.principal);
        return key && (*key)->Public() == f_.device.pub;
      },
      [&] {
        const std::optional<Bytes> key = default_key();
        if (!key) return Get(prefix_ + "default-key-ref") ? Seen::kTorn : Seen::kOld;
        if (key->size() == 32) {
          seen_plain = true;
          return *key == seed ? Seen::kOld : Seen::kTorn;  // the first transaction only
        }
        return Seen::kNew;
      },
      [&](Seen) {
        Result<std::shared_ptr<DeviceKeyLease>> key = DeviceKey(*custody_, Context::Background(), authority_, f_.principal);
        ASSERT_TRUE(key) << key.error().Text();
        EXPECT_EQ((*key)->Public(), f_.device.pub);
        (*key)->Close();
      });
  EXPECT_TRUE(seen_plain) << "no kill fell between the two transactions";
}

// The forget intent the composition builds for the enrolled pin's target.
LocalForgetIntent ForgetIntent(const HostPinRecord& pin, bool host) {
  LocalForgetIntent i;
  i.Scope = std::string(64, 'a');
  i.ProfileID = "profile-1";
  i.ProfileLogicalID = "logical-1";
  i.Principal = pin.Principal;
  i.ExpectedGeneration = 7;
  i.RuriRef = pin.RuriRef;
  i.Tag = "rdp";
  i.ForgetHost = host;
  i.ForgetTarget = true;
  return i;
}

TEST_F(RuriCustodyCrashTest, BeginLocalForget) {
  std::optional<HostPinRecord> pin;
  KillEverywhere(
      [&] { pin = Enrolled(); },
      [&](VaultCustody& c, const std::shared_ptr<Authority>&) {
        return static_cast<bool>(c.BeginLocalForget(Context::Background(), ForgetIntent(*pin, false)));
      },
      [&] {
        Result<std::vector<LocalForgetIntent>> left = custody_->LocalForgetIntents(Context::Background());
        EXPECT_TRUE(left);
        const bool intent = left && left->size() == 1;
        const bool fence = Has(ForgetFenceKey(prefix_, f_.host.host_id, "rdp"));
        return intent && fence ? Seen::kNew : !intent && !fence ? Seen::kOld : Seen::kTorn;
      },
      [&](Seen) {
        Result<LocalForgetIntent> again = custody_->BeginLocalForget(Context::Background(), ForgetIntent(*pin, false));
        EXPECT_TRUE(again) << again.error().Text();
      });
}

TEST_F(RuriCustodyCrashTest, FinishLocalForget) {
  std::optional<LocalForgetIntent> begun;
  std::string ref;
  KillEverywhere(
      [&] {
        const HostPinRecord pin = Enrolled();
        ref = pin.RuriRef;
        Result<LocalForgetIntent> b = custody_->BeginLocalForget(Context::Background(), ForgetIntent(pin, true));
        ASSERT_TRUE(b) << b.error().Text();
        begun = *b;
      },
      [&](VaultCustody& c, const std::shared_ptr<Authority>&) {
        return static_cast<bool>(c.FinishLocalForget(Context::Background(), *begun));
      },
      [&] {
        // The crash leaves the intent for the purge worker to find, or nothing at all.
        Result<std::vector<LocalForgetIntent>> left = custody_->LocalForgetIntents(Context::Background());
        EXPECT_TRUE(left);
        const bool intent = left && left->size() == 1;
        const bool pin = Has(prefix_ + "pin/" + ref);
        const bool history = Has(prefix_ + "access-pending-history/" + ref + "/" + kOperation);
        const bool fence = Has(ForgetFenceKey(prefix_, f_.host.host_id, "*"));
        if (intent && pin && history && fence) return Seen::kOld;
        return !intent && !pin && !history && !fence ? Seen::kNew : Seen::kTorn;
      },
      [&](Seen) {
        Result<std::vector<LocalForgetIntent>> left = custody_->LocalForgetIntents(Context::Background());
        ASSERT_TRUE(left);
        for (const LocalForgetIntent& i : *left) EXPECT_TRUE(custody_->FinishLocalForget(Context::Background(), i));
      });
}

}  // namespace
}  // namespace kiv::clients::ruri
