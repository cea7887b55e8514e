// The presentation owners of one document: which surface of the page owns the area above the
// native panes, as numbered turns that pass through "pending", "map" and "ready" and are failed
// by a deadline when they stall; and the native secret sheet, whose turn owns the area while a
// secure input dialog of the program is up.
//
// Locks: `mu_` guards the whole record and is held for each operation's body; the trace line is
// written under it (the emitter never blocks). The refusal callback and the retry of ordinary
// admission run after it is released. The manager mode's owner lock is taken before `mu_`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "clients/kivsession/chrome_lease.h"
#include "clients/presentation/manager_preparations.h"
#include "clients/presentation/overlay.h"

namespace kiv::clients::presentation {

struct presentationOwnerState {
  std::uint64_t Transition = 0;
  std::uint64_t Predecessor = 0;
  std::uint64_t Successor = 0;
  std::string Disposition;  // "successor", "refusal" or "terminal"
  std::string Phase;
  std::uint64_t Sequence = 0;
  std::uint64_t Control = 0;
  std::uint64_t Invalidation = 0;
  std::uint64_t Revision = 0;
  bool operator==(const presentationOwnerState&) const = default;
};

inline constexpr std::uint64_t kSurfaceStartupManager = 1;
inline constexpr std::uint64_t kSurfaceNativeSecret = 17;
inline constexpr std::uint64_t kSurfaceRecovery = 45;
inline constexpr std::uint64_t kSurfaceTerminal = 53;

class presentationOwners : public std::enable_shared_from_this<presentationOwners> {
 public:
  // What the record needs of its chrome owner and of the process.
  struct Hooks {
    // One "KIV_PRESENTATION_OWNER ..." line.
    std::function<void(const std::string&)> emit;
    // The overlay start-up deadline the process was given, if any.
    std::function<std::optional<Time>()> startup_deadline;
    // The chrome owner is present, its document current and its manager not closing.
    std::function<bool()> owner_usable;
    // After a deadline on a manager or session turn (called unlocked).
    std::function<void(std::uint64_t transition)> retry_ordinary_admission;
  };

  static std::shared_ptr<presentationOwners> Make(Clock& clock, Hooks hooks);
  presentationOwners(const presentationOwners&) = delete;
  presentationOwners& operator=(const presentationOwners&) = delete;
  ~presentationOwners();

  std::uint64_t begin(std::uint64_t successor, std::uint64_t sequence, std::uint64_t control,
                      std::uint64_t invalidation);
  bool installed(std::uint64_t transition, std::uint64_t revision);
  bool acknowledge(std::uint64_t transition, std::uint64_t revision);
  bool allowed(std::uint64_t transition, std::uint64_t revision);
  bool current(std::uint64_t transition);
  presentationOwnerState snapshot();
  void negative(const std::string& reason);
  // Generation 0 matches any deadline generation.
  bool failForTimer(std::uint64_t transition, const std::string& reason, std::uint64_t generation);
  void suspend();
  void destroy();

  std::uint64_t beginNativeSecret();
  void nativeSecretShown(std::uint64_t transition);
  void nativeSecretControlsEnded(std::uint64_t transition);
  void endNativeSecret(std::uint64_t transition);

  // The effect slot of a turn: at most one effect runs, and a newer turn displaces an older one;
  // refused while an effect of the same or a newer transition is the latest registered.
  std::optional<ManagerPreparationSlot> acquireEffects(const Context& ctx, std::uint64_t transition);
  // Fails the turn as a renderer failure (under a negative effect slot, within 2 s of `ctx`) and
  // restricts the lease when it was failed.
  bool refuseAndRestrict(const Context& ctx, std::uint64_t transition, kivsession::ChromeLease& lease);

  // Installed by the chrome owner; called with the failed transition after a refusal.
  void SetRefusal(std::function<void(std::uint64_t)> refusal);

  // After a deadline on a manager or session turn: while the renumbered turn is still pending
  // without a map, disables the overlay manager (a new version and invalidation; blocked at the
  // counting bound) and restricts the chrome lease, under a negative effect slot taken within
  // `ctx`. Takes the manager's owner lock, then mu_. Answers the turn's successor when it disabled
  // the manager (the caller publishes the invalidation and refreshes that surface's admission).
  std::optional<std::uint64_t> retryOrdinaryAdmission(const Context& ctx, std::uint64_t transition,
                                                      workspaceManagerMode& manager, kivsession::ChromeLease& lease);

  // The effect serializer (locked before mu_ whenever both are held).
  managerPreparations effects;

 private:
  presentationOwners(Clock& clock, Hooks hooks);
  void StopTimerLocked();
  void ArmDeadlineLocked();
  void TraceLocked(const std::string& stage, const std::string& reason);
  void NewTurnLocked(std::uint64_t predecessor, std::uint64_t successor, const char* phase);
  bool LiveLocked() const { return !closed_ && !suspended_; }

  Clock& clock_;
  const Hooks hooks_;
  std::mutex mu_;
  presentationOwnerState state_;          // guarded by mu_
  std::shared_ptr<Timer> timer_;          // guarded by mu_
  std::uint64_t deadlineGeneration_ = 0;  // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
  bool suspended_ = false;                // guarded by mu_
  std::array<std::uint8_t, 6> counts_{};  // guarded by mu_
  std::function<void(std::uint64_t)> refusal_;  // guarded by mu_
  bool preparationStarted_ = false;             // guarded by mu_
  std::optional<Time> startupDeadline_;         // guarded by mu_
};

inline constexpr Duration kOwnerTurnDeadline = std::chrono::seconds(4);
inline constexpr Duration kOwnerStartupDeadline = std::chrono::seconds(145);

}  // namespace kiv::clients::presentation
