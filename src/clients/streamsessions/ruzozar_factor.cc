#include "clients/streamsessions/ruzozar_factor.h"

#include <algorithm>
#include <fmt/format.h>

namespace kiv::clients::streamsessions {
namespace {

template <size_t N>
bool AllZero(const std::array<std::byte, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

bool Set(const Time& t) { return t != Time(); }

Error Unavailable() { return admission::ErrAdmissionUnavailable(); }

}  // namespace

bool reconcileRuzOzarCapture(const admission::Binding& c, const admission::Binding& o) {
  if (o.SID.empty() || AllZero(o.Attempt) || AllZero(o.TransportKey) || AllZero(o.AuthorizationDigest)) return false;
  if (o.TargetSnapshot.empty() || o.HostGeneration.empty()) return false;
  if (!Set(o.IssuedAt) || !Set(o.FactorDeadline) || !Set(o.SetupDeadline) || !Set(o.LeaseDeadline)) return false;
  if (o.SetupDeadline > c.SetupDeadline || o.LeaseDeadline > c.LeaseDeadline) return false;
  if (!(o.FactorDeadline > o.IssuedAt) || o.FactorDeadline - o.IssuedAt > admission::kMaxFactorWindow) return false;
  if (!c.TargetSnapshot.empty() && c.TargetSnapshot != o.TargetSnapshot) return false;
  if (!c.HostGeneration.empty() && c.HostGeneration != o.HostGeneration) return false;
  return c.Principal == o.Principal && c.Document == o.Document && c.Operation == o.Operation &&
         c.HostID == o.HostID && c.Fingerprint == o.Fingerprint && c.Locator == o.Locator &&
         c.LocatorRevision == o.LocatorRevision && c.Target == o.Target && c.AuthEpoch == o.AuthEpoch &&
         c.DocumentEpoch == o.DocumentEpoch && c.PinRevision == o.PinRevision && c.Association == o.Association &&
         c.PolicyRevision == o.PolicyRevision && c.Mode == o.Mode && c.ConnectorKey == o.ConnectorKey &&
         c.PasswordGeneration == o.PasswordGeneration && c.Salt == o.Salt && c.Pinned == o.Pinned;
}

// ---- bound factor ----

ruzOzarBoundFactor::ruzOzarBoundFactor(admission::Binding binding, std::shared_ptr<admission::Authority> authority,
                                       std::shared_ptr<admission::Factor> delegate)
    : binding_(std::move(binding)), authority_(std::move(authority)), delegate_(std::move(delegate)) {}

void ruzOzarBoundFactor::Cancel() {
  if (delegate_) delegate_->Cancel();
}

Status ruzOzarBoundFactor::Current(const Context& ctx, const admission::Binding& b) {
  if (!(b == binding_) || !authority_ || !delegate_) return Fail(Unavailable());
  if (!authority_->CommitIfCurrent(ctx, b, [] { return Ok(); })) return Fail(Unavailable());
  return Ok();
}

Status ruzOzarBoundFactor::Check(const Context& ctx, const admission::Binding& b) {
  if (Status current = Current(ctx, b); !current) return current;
  return delegate_->Check(ctx, b);
}

Status ruzOzarBoundFactor::Run(const Context& ctx, const admission::Binding& b, const Secret& factor,
                               const std::function<Status()>& publish) {
  if (factor.empty() || factor.size() > admission::kMaxFactorBytes || !publish) return Fail(Unavailable());
  if (Status current = Current(ctx, b); !current) return current;
  const Secret copy = factor.Clone();  // wiped when it goes out of scope
  return delegate_->Run(ctx, b, copy, publish);
}

// ---- factor input ----

ruzOzarFactorInput::ruzOzarFactorInput(Parts parts) : parts_(std::move(parts)) {}

Result<Secret> ruzOzarFactorInput::Wait(const Context& ctx, const admission::Binding& b) {
  if (!(b == parts_.binding) || ctx.Done() || !parts_.document || !parts_.document() || parts_.broker == nullptr) {
    return Fail(Unavailable());
  }
  const admission::Binding& binding = parts_.binding;
  std::string attempt;
  for (std::byte x : binding.Attempt) attempt += fmt::format("{:02x}", static_cast<unsigned>(x));
  const Time expiry = std::min({binding.FactorDeadline, binding.SetupDeadline, binding.LeaseDeadline});
  const auto mode = static_cast<prompts::FactorMode>(binding.Mode);

  prompts::Owner owner;
  owner.Document = binding.Document;
  owner.Session = binding.Operation;
  owner.Epoch = binding.DocumentEpoch;
  owner.Generation = binding.AuthEpoch;
  owner.Current = parts_.document;
  prompts::FactorRequest request;
  request.Mode = mode;
  request.TargetDisplay = parts_.display.empty() ? binding.Target : parts_.display;
  request.AttemptID = attempt;
  request.RememberRequested = parts_.remember && mode == prompts::kFactorUnattendedPassword;
  prompts::FactorLifetime lifetime;
  lifetime.IssuedAt = binding.IssuedAt;
  lifetime.ExpiresAt = expiry;
  lifetime.SetupExpiresAt = binding.SetupDeadline;
  std::shared_ptr<admission::AdmissionClock> clock = parts_.clock;
  lifetime.Now = [clock]() -> Result<Time> {
    if (!clock) return Fail(Unavailable());
    return clock->Now();
  };
  return parts_.broker->WaitFactor(&ctx, owner, std::move(request), std::move(lifetime));
}

}  // namespace kiv::clients::streamsessions
