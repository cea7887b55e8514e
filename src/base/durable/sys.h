// Helpers shared by the durable-file sources.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::durable::internal {

// "<op> <path>: <strerror>", with OsError{e} as payload.
Error SysError(std::string_view op, std::string_view path, int e);

// Restarts a system call interrupted by a signal.
template <class F>
auto RetryEintr(F f) {
  decltype(f()) rc;
  do {
    rc = f();
  } while (rc == -1 && errno == EINTR);
  return rc;
}

}  // namespace kiv::durable::internal
