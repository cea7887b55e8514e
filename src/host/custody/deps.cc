#include "host/custody/deps.h"

namespace kiv::host::custody {

bool IsStreamScope(std::string_view scope) {
  return scope == kScopeAttendedStream || scope == kScopeUnattendedStream;
}

}  // namespace kiv::host::custody

