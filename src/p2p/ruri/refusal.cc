#include "p2p/ruri/refusal.h"

namespace kiv::p2p::ruri {

KIV_DEFINE_SENTINEL(ErrAdmissionRefused, "ruri: admission refused");

}  // namespace kiv::p2p::ruri
