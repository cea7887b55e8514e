// The signalling endpoint every service profile names.
#pragma once

#include <string_view>

namespace kiv::host::linkruntime {

// The build's setting (KIV_SERVICE_SIGNAL_URL), or the one a program compiled its own copy of
// signalurl.cc with: one definition per program, the library's or the program's own.
std::string_view ServiceSignalURL();

}  // namespace kiv::host::linkruntime
