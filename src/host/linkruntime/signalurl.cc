// The signalling endpoint compiled into a program. This file holds nothing else: a program that
// links its own copy, compiled with another endpoint, takes that one instead of the library's
// (the library's member is then never pulled into the link).
#include "host/linkruntime/signalurl.h"

#ifndef KIV_SERVICE_SIGNAL_URL
#error "KIV_SERVICE_SIGNAL_URL is set by the build"
#endif

namespace kiv::host::linkruntime {

std::string_view ServiceSignalURL() { return KIV_SERVICE_SIGNAL_URL; }

}  // namespace kiv::host::linkruntime
