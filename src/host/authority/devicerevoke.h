// The device revoke ceremony as a state machine: the single revoke in flight, the step it has
// reached, and the enrolment digests that committed removals bar for the rest of the broker's run.
//
// A "list" goes "enumerate" -> "completed". A "remove" goes "prepare" -> "drain" (the stream agent
// held) -> prepared (still "drain": the runtime retired the device's connections) -> "authorized"
// -> "commit" (the digest barred) -> "completed". Each step applies only where the revoke stands;
// the authority checks beforehand that the ticket is current (its epoch, revision, generation,
// console and deadline) and who calls, and applies what a step means for its connections.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "host/authority/authority.h"

namespace kiv::host::authority {

class DeviceRevokeMachine {
 public:
  enum class Step : uint8_t { kEnumerate, kPrepare, kDrain, kPrepared, kAuthorized, kCommit, kCompleted };
  // The ticket's phase text of a step ("drain" for kPrepared).
  static std::string_view StepText(Step step);

  bool InFlight() const { return revoke_.has_value(); }
  std::optional<Step> step() const;
  // The in-flight ticket with its current phase; null when none is in flight.
  const DeviceRevokeTicket* ticket() const;
  // The runtime's result, once completed; null before.
  const DeviceResult* result() const;
  // A revoke is in flight and the ticket is the same revoke.
  bool Same(const DeviceRevokeTicket& ticket) const;
  // A removal past its "prepare" step: no Stream is served while it holds.
  bool HoldsStream() const;
  // A committed removal whose completion is unknown: it can be neither retired nor bound.
  bool Uncertain() const;
  // A removal the runtime prepared and the owner has not committed yet (authorized or not).
  bool HoldReady() const;
  // The enrolment is barred by a committed removal.
  bool Barred(const Digest& enrollment) const { return barred_.count(enrollment) != 0; }

  // Begins a revoke with the ticket, its phase set from its action; false while one is in flight.
  bool Begin(DeviceRevokeTicket ticket);
  // The broker holds the stream agent for the removal: "prepare" -> "drain".
  bool AgentHeld();
  // The runtime prepared the removal (the caller retires the Stream connections).
  bool Prepared();
  // The owner's process that began the removal authorizes it once prepared; the ticket it presents
  // becomes the binding.
  bool Authorize(const machineservice::Instance& caller, const machineservice::ConsoleIdentity& identity,
                 const DeviceRevokeTicket& presented);
  // The same process commits the authorized removal: the device's enrolment digest is barred and
  // returned (the caller retires the connections filed under it).
  std::optional<Digest> Commit(const machineservice::Instance& caller, const machineservice::ConsoleIdentity& identity);
  enum class Completion : uint8_t {
    kCompleted,
    kRefused,  // not the revoke's result, or a removal not committed yet
    kFailed,   // the runtime reports an error other than "sync-pending"
  };
  // The runtime's result of the command.
  Completion Complete(const DeviceResult& result);
  // The binding (empty until authorized) when the ticket is the same revoke and not uncertain.
  std::optional<DeviceRevokeTicket> Binding(const DeviceRevokeTicket& ticket) const;
  // The same, and the revoke is dropped.
  std::optional<DeviceRevokeTicket> Retire(const DeviceRevokeTicket& ticket);
  // A stop or a Stream transition drops the revoke in flight; the barred digests stay.
  void Drop() { revoke_.reset(); }

 private:
  struct Revoke {
    DeviceRevokeTicket ticket;
    DeviceRevokeTicket binding;
    DeviceResult result;
    Step step = Step::kEnumerate;
  };
  bool Removal() const { return revoke_ && revoke_->ticket.Command.Action == "remove"; }
  void MoveTo(Step step);

  std::optional<Revoke> revoke_;
  std::set<Digest> barred_;
};

}  // namespace kiv::host::authority
