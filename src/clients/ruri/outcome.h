// The closed vocabulary of link connect failures: the outcome code an error or a link event
// stands for, which codes count as network failures, the recovery the UI offers for each, and
// the status an owned endpoint keeps of its session's state changes, error events and outbound
// errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "clients/engine/engine.h"

namespace kiv::clients::ruri {

// Carries one outcome code; the error's text is the code itself.
struct ReconnectFailure {
  engine::OutcomeCode code;
  std::string Error() const { return code; }
};
kiv::Error NewReconnectFailure(std::string_view code);

struct Recovery {
  std::string State;   // "offline", "blocked", "stopped"
  std::string Reason;  // "none", "hostUnavailable", "transportLost", ... "unavailable"
  bool operator==(const Recovery&) const = default;
};

// The outcome an error leaving the link client's operations stands for; the empty outcome for
// none or an unclassified error.
engine::Outcome NetworkOutcome(const std::optional<Error>& err);
// The code when it is a network failure, else empty.
engine::OutcomeCode NetworkFailureCode(const engine::Outcome& outcome);
// The code of a link client error event; empty when the event is ignored.
engine::OutcomeCode ClassifyReconnectEvent(std::string_view kind, std::string_view detail);
// The recovery of the code; ("blocked", "unavailable") for any code outside the vocabulary.
Recovery RecoveryFor(const engine::Outcome& outcome);
// The reason text of session diagnostic events: "none", "access-revoked", "retired", "stale",
// "unavailable".
std::string ruriDiagnosticReason(const std::optional<Error>& err);
// The codes of the stream credential path: the ten named ones and the custody family.
bool IsStreamOutcomeCode(std::string_view code);

// What one owned endpoint knows of its session's failures. Fed from the link client's tasks;
// read by the endpoint's NetworkError and NetworkStatus.
class networkStatus {
 public:
  explicit networkStatus(Context connection_trace = Context::Background());

  // A link state change ("closed", "connected-relay", "connected-direct", ...).
  void state(std::string_view link_state);
  // An outbound error reported while connecting.
  void optional(const Error& err);
  // The outbound error that ended the session.
  void terminalErr(const Error& err);
  // A link error event.
  void fail(std::string_view kind, std::string_view detail);
  // How the session's bridge ended: the side, operation and reason of its first close. An
  // orderly end, the local consumer closing its connection ("local-socket", "read", "eof") or
  // the host ending the stream ("ruri-peer", "fin"), is no lost transport: the "closed" state
  // that follows records no cause.
  void BridgeClosed(std::string_view side, std::string_view operation, std::string_view reason);
  // The endpoint's owner ended the session (an explicit close, the owner's cancellation): the
  // link's "closed" state that follows records no cause.
  void OwnerEnded();

  // The terminal error, else a ReconnectFailure of the cause, else none.
  std::optional<Error> NetworkError();
  // The outcome of the first coded outbound error met while connecting.
  engine::Outcome OptionalOutcome();
  // "ruri-direct", "ruri-relay", or empty before the first connection.
  std::string Selected();

 private:
  const Context connection_trace_;
  sync::RankedMutex mu_;
  std::optional<Error> terminal_;
  engine::OutcomeCode cause_;
  std::optional<Error> optional_error_;
  std::string selected_;
  bool ended_in_order_ = false;  // the bridge ended in order, or the owner ended the session
};

}  // namespace kiv::clients::ruri
