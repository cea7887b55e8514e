// The task automation adapter: for one task execution, the automation session opened on the
// run's owned target under an automation input grant of the focus arbiter. It converts frames
// and input between the run and the automation contract; every input submission passes the
// run's currentness, the document's authority, the input lease and the sign-in effect. It gives
// the input up while the user is prompted (pause), takes it back afterwards (resume) and drains
// the session when the run is done with it.
//
// Locks: protectionMu_ (kAdapterProtectionLockRank) is taken with nothing held and is held across
// the arbiter's protected-UI calls, which release the held input, and across the drain of the
// session, so it ranks before the Runtime's source lock and the arbiter's lock. mu_ is never held
// while calling the session, the arbiter or another component. A grant's hand-over record has a
// small lock of its own so that a grant taken back while opening is noticed; both are leaves.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "clients/aitasks/run.h"
#include "clients/aitasks/target.h"
#include "clients/automation/automation.h"
#include "clients/focus/arbiter.h"

namespace kiv::clients::aitasks {

inline constexpr int kAdapterProtectionLockRank = 26;
inline constexpr int kAdapterLockRank = 2980;
inline constexpr int kAdapterHandoverLockRank = 2985;

// The prompt side of a run's automation, as the desktop's check of an answer's surface reads it:
// whether the automation is still the run's current one, and whether it holds the protection of
// the prompt (set while the prompt is presented protected).
class TaskPromptAutomation {
 public:
  virtual ~TaskPromptAutomation() = default;
  virtual bool current() = 0;
  virtual bool protectionHeld() = 0;
  virtual void SetProtectionHeld(bool held) = 0;
};

// The open automation port of a run: its screen source and input sink, with the prompt's pause
// and resume, the drain once the run is done and whether a prompt covers the session.
class taskAutomationPort : public ScreenSource, public InputSink {
 public:
  virtual Status pause(const Context& ctx) = 0;
  virtual Status resume(const Context& ctx) = 0;
  virtual void drain() = 0;
  virtual bool protectedNow() = 0;
  // The port's prompt side; a port without one has none.
  virtual std::shared_ptr<TaskPromptAutomation> promptAutomation() { return nullptr; }
};

class taskAutomation final : public taskAutomationPort,
                             public TaskPromptAutomation,
                             public std::enable_shared_from_this<taskAutomation> {
 public:
  taskAutomation(Context diagnostic, ownedTarget target, uint64_t generation, std::shared_ptr<TaskTargetChecks> runtime,
                 std::shared_ptr<desktopstate::Document> document, std::string session,
                 std::shared_ptr<const RunEffect> effect, std::function<bool()> current);

  // Opens the automation session: a grant, the target's session, the admission.
  Status open(const Context& ctx);

  Result<Frame> Screenshot(const Context& ctx, uint64_t after) override;
  Status Chord(const Context& ctx, const std::vector<model::Key>& keys, Generation g) override;
  Status DoubleClick(const Context& ctx, int32_t x, int32_t y, Generation g) override;
  Status Drag(const Context& ctx, const std::vector<model::Point>& path, Generation g) override;
  Status Fence(const Context& ctx) override;
  Status Move(const Context& ctx, int32_t x, int32_t y, Generation g) override;
  Status Pointer(const Context& ctx, int32_t x, int32_t y, const std::string& button, bool down, Generation g) override;
  Status Release(const Context& ctx) override;
  void Revoke() override;
  Status Scroll(const Context& ctx, int32_t x, int32_t y, int32_t sx, int32_t sy, Generation g) override;
  Status Text(const Context& ctx, const std::string& text, Generation g) override;

  // The run's Pause before a prompt and its Resume after one.
  Status pause(const Context& ctx) override;
  Status resume(const Context& ctx) override;
  // Called once the run is done with the port: releases the held session until it succeeds or
  // the session is terminal.
  void drain() override;
  // A prompt is covering the session.
  bool protectedNow() override;
  // The automation itself.
  std::shared_ptr<TaskPromptAutomation> promptAutomation() override;

  // ---- the prompt side ----
  // The run's currentness, as every input asks it.
  bool current() override;
  bool protectionHeld() override;
  void SetProtectionHeld(bool held) override;

 private:
  // What the arbiter's release callback of one grant sees.
  struct Handover {
    sync::RankedMutex mu{kAdapterHandoverLockRank, "aitasks.adapter-handover"};
    // Weak: the session holds its admission, whose lease holds this record.
    std::weak_ptr<automation::Session> session;  // guarded by mu
    bool released = false;                         // guarded by mu
  };

  std::shared_ptr<automation::Session> held();
  automation::Admission admission(focus::InputLease lease);
  void DrainSession(const std::shared_ptr<automation::Session>& session);
  static void RevokeLease(const focus::InputLease& lease);

  const Context diagnosticContext_;
  const ownedTarget target_;
  const uint64_t generation_;
  const std::shared_ptr<TaskTargetChecks> runtime_;
  const std::shared_ptr<desktopstate::Document> document_;
  const std::string session_;
  const std::shared_ptr<const RunEffect> effect_;
  const std::function<bool()> current_;

  sync::RankedMutex protectionMu_{kAdapterProtectionLockRank, "aitasks.adapter-protection"};
  sync::RankedMutex mu_{kAdapterLockRank, "aitasks.adapter"};
  std::shared_ptr<automation::Session> sessionPort_;  // guarded by mu_
  std::optional<focus::InputLease> lease_;            // guarded by mu_
  bool protected_ = false;                            // guarded by mu_
  bool revoked_ = false;                              // guarded by mu_
  bool protectionHeld_ = false;                       // guarded by mu_
};

}  // namespace kiv::clients::aitasks
