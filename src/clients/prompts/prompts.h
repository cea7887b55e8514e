// The prompt broker: every question the client core puts to the user while a connection waits
// for the answer (an SSH host key, a server certificate). Waiters block in Wait or
// WaitCertificate; the UI reads its document's pending prompts, receives each raise and close as
// an event, answers by prompt id and asks afterwards why a prompt went away. At most 8 prompts
// are pending, one per document session; events go through a 128-entry queue and closes are
// remembered in a 128-entry history. Every refusal is ErrPromptUnavailable.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "base/sync/queue.h"
#include "base/sync/signal.h"
#include "clients/sshtrust/sshtrust.h"
#include "clients/vault/certtrust/certtrust.h"

namespace kiv::clients::prompts {

const Error& ErrPromptUnavailable();  // "HOST_KEY_PROMPT_UNAVAILABLE"
// The cause of a refused answer whose owner could not be checked because the state its
// currentness reads was held by another task at that moment; the same answer may come again.
const Error& ErrPromptOwnerBusy();  // "prompt owner busy"

inline constexpr std::size_t kMaxPending = 8;
inline constexpr std::size_t kEventQueueSize = 128;
inline constexpr std::size_t kHistorySize = 128;
inline constexpr Duration kPromptLifetime = std::chrono::seconds(120);
inline constexpr std::size_t kMaxCaptureLifetimes = 8;

// What an owner's currentness can tell at one moment: still current, gone for good, or not
// knowable now because the state it reads is held by another task for a moment.
enum class OwnerCurrency { kCurrent, kStale, kBusy };
using OwnerProbe = std::function<OwnerCurrency()>;

struct Owner {
  std::string Document;
  std::string Session;
  std::uint64_t Epoch = 0;
  std::uint64_t Generation = 0;
  std::function<bool()> Current;
  // When set, it decides in Current's place and tells a busy owner from a stale one.
  OwnerProbe Probe;
  std::vector<std::shared_ptr<const sync::Signal>> Lifetimes;

  bool valid() const { return currency() == OwnerCurrency::kCurrent; }
  // The labels and Current must be present; then one reading of Probe, or of Current.
  OwnerCurrency currency() const;
  bool SameAs(const Owner& o) const {
    return Document == o.Document && Session == o.Session && Epoch == o.Epoch && Generation == o.Generation;
  }
};
// Equal labels and both valid.
bool matches(const Owner& a, const Owner& b);

// What a link factor prompt asks, as the UI sees it.
using FactorMode = std::uint8_t;  // 1: host code; 2: unattended password
inline constexpr FactorMode kFactorHostCode = 1;
inline constexpr FactorMode kFactorUnattendedPassword = 2;
inline constexpr std::size_t kMaxFactorSize = 64;
inline constexpr Duration kMaxFactorWindow = std::chrono::seconds(60);
inline constexpr std::uint64_t kFactorRevisionCeiling = 9007199254740991ULL;

struct FactorRequest {
  FactorMode Mode = 0;
  std::string TargetDisplay;
  std::string AttemptID;
  Time Deadline;
  bool RememberRequested = false;
};

// The validity window an admission attempt gives its factor prompt; never shown to the UI.
struct FactorLifetime {
  Time IssuedAt;
  Time ExpiresAt;
  Time SetupExpiresAt;
  std::function<Result<Time>()> Now;
};

struct Prompt {
  std::string ID;
  Owner owner;
  sshtrust::Request Request;
  std::shared_ptr<const vault::certtrust::PromptRequest> Certificate;
  std::optional<FactorRequest> Factor;
  Time CreatedAt;
  Time ExpiresAt;
};

struct Event {
  Prompt prompt;
  std::shared_ptr<const vault::certtrust::PromptRequest> Certificate;
  std::optional<FactorRequest> Factor;
  bool Closed = false;
  std::string Reason;  // "answered", "cancelled", "expired", "orphaned", "disconnected", "shutdown"
};

struct FactorSnapshot {
  std::uint64_t Revision = 0;
  std::vector<Prompt> Prompts;  // by ID
  std::vector<Event> Closed;    // oldest first
};

using Subscriber = std::function<void(const Event&)>;
using DiagnosticFunc = std::function<void(std::string_view stage, std::uint64_t generation, bool ok)>;
using IDSource = std::function<Result<std::string>()>;

// Whether a certificate request may be put to the user.
bool ValidCertificateRequest(const vault::certtrust::PromptRequest& r, const Owner& owner);

class Broker;

// A handle on one pending certificate prompt; a zero capture is inert.
class PendingCertificateCapture {
 public:
  bool live() const;
  // Runs fn under the broker lock while the captured prompt is still the one pending; never
  // waits for the lock (false when it is busy).
  bool TryWithPendingCertificate(const std::function<bool()>& fn) const;

 private:
  friend class Broker;
  Broker* broker_ = nullptr;
  std::shared_ptr<void> item_;
  Owner owner_;
  std::string id_;
  std::string attempt_;
  std::optional<Context> done_;
  std::vector<std::shared_ptr<const sync::Signal>> lifetimes_;
  Time expires_;
};

class Broker {
 public:
  // Starts the delivery task; without a subscriber it drains the queue.
  static std::unique_ptr<Broker> New(Subscriber subscriber, DiagnosticFunc diagnostic = nullptr,
                                     Clock& clock = SystemClock(), IDSource ids = nullptr);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  std::pair<sshtrust::Decision, Status> Wait(const Context* ctx, const Owner& owner, const sshtrust::Request& request);
  std::pair<vault::certtrust::Decision, Status> WaitCertificate(const Context* ctx, const Owner& owner,
                                                                const vault::certtrust::PromptRequest& request);
  Status Respond(std::string_view id, std::string_view decision, const Owner& owner);
  // An answering owner that is busy at the check is refused with ErrPromptOwnerBusy as the cause
  // and the prompt stays pending.
  Status RespondCertificate(std::string_view id, std::string_view protocol, std::string_view attempt,
                            std::string_view decision, const Owner& owner);
  void Disconnect(const Owner& owner);
  void Revoke(std::string_view document, std::uint64_t epoch);
  std::vector<Prompt> Snapshot(std::string_view document, std::uint64_t epoch);
  std::string ClosedReason(std::string_view id, const Owner& owner);
  void Close();
  std::pair<PendingCertificateCapture, bool> CapturePendingCertificate(std::string_view id, std::string_view attempt,
                                                                       const Owner& owner);
  bool UpdateIdle();

  // Raises a link factor prompt and waits for the user's entry, which the caller then owns.
  Result<Secret> WaitFactor(const Context* ctx, const Owner& owner, FactorRequest request, FactorLifetime lifetime);
  // Hands the entry (or, absent, a cancel) to the waiter. The given buffer is wiped unless it
  // was handed over.
  Status SubmitFactor(std::string_view id, std::string_view attempt, FactorMode mode, Secret* factor,
                      const Owner& owner);
  Result<FactorSnapshot> SnapshotFactor(std::string_view document, std::uint64_t epoch);

  void SetFactorRevisionForTesting(std::uint64_t revision) {
    std::lock_guard lock(mu_);
    factorRevision_ = revision;
  }

 private:
  friend class PendingCertificateCapture;
  struct pending;
  Broker(Subscriber subscriber, DiagnosticFunc diagnostic, Clock& clock, IDSource ids);
  // Raises a prompt and waits; the decision or a refusal.
  std::pair<std::string, Status> raise(const Context* ctx, const Owner& owner, sshtrust::Request request,
                                       std::shared_ptr<const vault::certtrust::PromptRequest> certificate);
  // Records a close in the history and offers it to the event queue; a settled factor prompt is
  // passed over, an unsettled one becomes settled and advances the revision.
  void closeEvent(pending& p, std::string_view reason, bool advance = true);
  void advanceFactorLocked();
  bool factorLive(const pending& p) const;
  bool FactorRefusedLocked() const { return closed_ || factorOverflow_ || factorRevision_ >= kFactorRevisionCeiling; }
  void report(std::string_view stage, std::uint64_t generation, bool ok) {
    if (diagnostic_) diagnostic_(stage, generation, ok);
  }

  std::uint64_t factorRevision_ = 1;
  bool factorOverflow_ = false;
  Clock& clock_;
  const IDSource ids_;
  const DiagnosticFunc diagnostic_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<pending>, std::less<>> items_;
  sync::BoundedQueue<Event> events_{kEventQueueSize};
  bool closed_ = false;
  std::list<Event> history_;
  std::thread delivery_;
};

}  // namespace kiv::clients::prompts
