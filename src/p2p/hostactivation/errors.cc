#include "p2p/hostactivation/errors.h"

namespace kiv::p2p::hostactivation {

const Error& ErrActivationStateConflict() {
  static const Error err = Error::New("hostactivation: activation state conflict");
  return err;
}

const Error& ErrRuntimeLockHeld() {
  static const Error err = Error::New("hostactivation: runtime lock held");
  return err;
}

const Error& ErrActivationRepairPending() {
  static const Error err = Error::New("activation-repair-pending");
  return err;
}

}  // namespace kiv::p2p::hostactivation
