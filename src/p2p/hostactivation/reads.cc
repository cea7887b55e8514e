// Reads of the archived exchange of the activation state.
#include <string>
#include <string_view>

#include "p2p/hostactivation/errors.h"
#include "p2p/hostactivation/store.h"
#include "p2p/hostactivation/store_internal.h"

namespace kiv::p2p::hostactivation {

namespace {

std::optional<Error> MirrorError(const validatedState& state) {
  if (!state.server || state.server->HighWater.Status == "current") return std::nullopt;
  return ErrServerMirrorQuarantined();
}

}  // namespace

Result<validatedState> Store::ReadServing() {
  auto guard = lockServing();
  if (!guard) return Fail(Error::Wrap("hostactivation: lock: ", guard.error()));
  auto loaded = guard->load();
  if (!loaded) return Fail(Error::Wrap("hostactivation: load: ", loaded.error()));
  if (!*loaded) return Fail(ErrActivationStateConflict());
  return guard->validate(AsText(**loaded));
}

Result<Store::MirroredRead<av::Value>> Store::Exchange(std::string_view transaction_id) {
  Result<validatedState> state = ReadServing();
  if (!state) return Fail(state.error());
  if (!state->exchange || !state->exchangeView || state->exchangeView->TransactionId != transaction_id) {
    return Fail(ErrActivationStateConflict());
  }
  return MirroredRead<av::Value>{*state->exchange, MirrorError(*state)};
}

Result<Store::MirroredRead<std::string>> Store::OriginalUnansweredRequestDigest(std::string_view transaction_id) {
  Result<validatedState> state = ReadServing();
  if (!state) return Fail(state.error());
  if (!state->exchangeView || state->exchangeView->TransactionId != transaction_id ||
      !receiptIsNull(*state->exchangeView) || !state->object.OriginalRequestDigest ||
      state->object.OriginalRequestDigest->empty()) {
    return Fail(ErrActivationStateConflict());
  }
  return MirroredRead<std::string>{*state->object.OriginalRequestDigest, MirrorError(*state)};
}

}  // namespace kiv::p2p::hostactivation
