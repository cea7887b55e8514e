// The update fence on its own: how it is held, and its decisions at a suspend and a completion.
#include "host/authority/fence.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host/authority/fakes_testing.h"
#include "host/authority/fixture_testing.h"

namespace kiv::host::authority {

using machineservice::ConsoleFacts;

namespace {

using testing::FakeTransaction;
using testing::NativePolicy;
using testing::UnattendedPolicy;

TEST(UpdateFenceTest, HeldFromValidationOrSuspendUntilReleased) {
  UpdateFence fence;
  EXPECT_FALSE(fence.Held());
  fence.EnterValidation();
  EXPECT_TRUE(fence.Held());
  EXPECT_EQ(fence.HeldPhase(), Phase::kUpdateValidation);
  fence.Suspend();
  EXPECT_EQ(fence.hold(), UpdateFence::Hold::kSuspended) << "a suspend during the validation takes over";
  EXPECT_EQ(fence.HeldPhase(), Phase::kUpdateSuspended);
  fence.Release();
  EXPECT_FALSE(fence.Held());
  fence.Suspend();
  EXPECT_EQ(fence.HeldPhase(), Phase::kUpdateSuspended);
}

TEST(UpdateFenceTest, SuspendNeedsTheTransactionOfThisPolicyAndNoStop) {
  const Policy policy = NativePolicy();
  struct Case {
    const char* name;
    std::function<void(FakeTransaction&, Phase&, bool&, uint64_t&)> edit;
    bool allowed;
  } cases[] = {
      {"the transaction of this policy", [](FakeTransaction&, Phase&, bool&, uint64_t&) {}, true},
      {"while serving", [](FakeTransaction&, Phase& p, bool&, uint64_t&) { p = Phase::kConnected; }, true},
      {"while already held", [](FakeTransaction&, Phase& p, bool&, uint64_t&) { p = Phase::kUpdateValidation; }, true},
      {"resume not allowed", [](FakeTransaction& t, Phase&, bool&, uint64_t&) { t.resume = false; }, false},
      {"another revision", [](FakeTransaction& t, Phase&, bool&, uint64_t&) { t.revision += 1; }, false},
      {"closed", [](FakeTransaction&, Phase&, bool& c, uint64_t&) { c = true; }, false},
      {"stopping", [](FakeTransaction&, Phase& p, bool&, uint64_t&) { p = Phase::kStopping; }, false},
      {"cleanup uncertain", [](FakeTransaction&, Phase& p, bool&, uint64_t&) { p = Phase::kCleanupUncertain; },
       false},
      {"the last generation", [](FakeTransaction&, Phase&, bool&, uint64_t& g) { g = kMaxU64; }, false},
  };
  for (const Case& c : cases) {
    FakeTransaction t;
    t.revision = policy.Revision;
    Phase phase = Phase::kOff;
    bool closed = false;
    uint64_t generation = 3;
    c.edit(t, phase, closed, generation);
    EXPECT_EQ(UpdateFence::SuspendAllowed(t, policy, phase, closed, generation), c.allowed) << c.name;
  }
  Policy dirty = UpdateFence::SuspendPolicy(policy);
  EXPECT_TRUE(dirty.RunDirty);
  EXPECT_EQ(dirty.Revision, policy.Revision) << "the suspend keeps the revision";
}

TEST(UpdateFenceTest, CompletionOnlyWhileHeldAndItsPolicy) {
  UpdateFence fence;
  Policy policy = NativePolicy();
  EXPECT_FALSE(fence.CompletionAllowed(true, false, policy)) << "not held";
  fence.Suspend();
  EXPECT_TRUE(fence.CompletionAllowed(true, false, policy));
  EXPECT_FALSE(fence.CompletionAllowed(false, false, policy)) << "serving";
  EXPECT_FALSE(fence.CompletionAllowed(true, true, policy)) << "closed";
  Policy top = policy;
  top.Revision = kMaxU64;
  EXPECT_FALSE(fence.CompletionAllowed(true, false, top)) << "no revision left";

  struct Case {
    const char* name;
    std::function<void(Policy&)> edit;
    bool dirty;
  } cases[] = {
      {"a clean run", [](Policy& p) { p.RunDirty = true; }, false},
      {"unattended Stream with its consent", [](Policy& p) {
         p = UnattendedPolicy();
         p.UnattendedStream = true;
         p.StreamConsentVersion = 1;
         p.RunDirty = true;
       }, false},
      {"unattended Stream awaiting its consent", [](Policy& p) {
         p = UnattendedPolicy();
         p.UnattendedStream = true;
       }, true},
  };
  for (const Case& c : cases) {
    Policy p = NativePolicy();
    c.edit(p);
    Policy next = UpdateFence::CompletionPolicy(p);
    EXPECT_EQ(next.RunDirty, c.dirty) << c.name;
    EXPECT_EQ(next.Revision, p.Revision + 1) << c.name;
  }
}

TEST(UpdateFenceTest, WhatACompletionRestarts) {
  using Restart = UpdateFence::Restart;
  const machineservice::ConsoleIdentity owner{"S-1-5-21-10-20-30-1001", "S-1-5-5-0-77", 1, 77};
  const machineservice::ConsoleIdentity other{"S-1-5-21-10-20-30-1002", "S-1-5-5-0-88", 1, 88};
  struct Case {
    const char* name;
    bool resume;
    bool stopping;
    std::function<void(Policy&)> policy;
    bool serving;
    ConsoleFacts console;
    Restart restart;
  };
  ConsoleFacts at_owner;
  at_owner.Identity = owner;
  at_owner.Certain = at_owner.Usable = true;
  ConsoleFacts locked = at_owner;
  locked.Usable = false;
  ConsoleFacts uncertain = at_owner;
  uncertain.Certain = false;
  ConsoleFacts at_other = at_owner;
  at_other.Identity = other;
  auto native = [](Policy&) {};
  auto resume_native = [](Policy& p) { p.ResumeNativeRDP = true; };
  auto vnc = [](Policy& p) { p.SelectedMode = kModeLocalVNC; };
  auto unattended = [](Policy& p) {
    p = UnattendedPolicy();
    p.SelectedMode = kModeStream;
    p.UnattendedStream = true;
  };
  auto attended = [](Policy& p) {
    p = UnattendedPolicy();
    p.SelectedMode = kModeStream;
    p.StreamConsentVersion = 1;
  };
  auto attended_without_consent = [](Policy& p) {
    p = UnattendedPolicy();
    p.SelectedMode = kModeStream;
  };
  const Case cases[] = {
      {"resume not allowed", false, false, resume_native, true, at_owner, Restart::kNothing},
      {"a stop owns the phase", true, true, resume_native, true, at_owner, Restart::kNothing},
      {"native-RDP resume", true, false, resume_native, false, ConsoleFacts{}, Restart::kBoot},
      {"unattended Stream", true, false, unattended, false, ConsoleFacts{}, Restart::kBoot},
      {"native RDP served for the owner", true, false, native, true, at_owner, Restart::kStart},
      {"local VNC served for the owner", true, false, vnc, true, at_owner, Restart::kStart},
      {"not served before the update", true, false, native, false, at_owner, Restart::kNothing},
      {"the owner's console is locked", true, false, native, true, locked, Restart::kNothing},
      {"the console is uncertain", true, false, native, true, uncertain, Restart::kNothing},
      {"another user at the console", true, false, native, true, at_other, Restart::kNothing},
      {"attended Stream with its consent", true, false, attended, true, at_owner, Restart::kAttendedStream},
      {"attended Stream without its consent", true, false, attended_without_consent, true, at_owner,
       Restart::kRefused},
  };
  for (const Case& c : cases) {
    Policy p = NativePolicy();
    c.policy(p);
    EXPECT_EQ(UpdateFence::RestartAfterCompletion(c.resume, c.stopping, p, c.serving, c.console), c.restart)
        << c.name;
  }
}

}  // namespace
}  // namespace kiv::host::authority
