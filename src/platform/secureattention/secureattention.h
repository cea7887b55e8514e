// The secure attention sequence (Ctrl+Alt+Del) raised by a service. On Windows the function is
// SendSAS of the system library "sas.dll": the caller loads the library from the system directory
// only, finds the function, and calls it with FALSE (the caller is a service, not a user
// application). The call returns nothing; whether the sequence took effect shows only on the
// console, as its input moving to the secure desktop.
//
// Linux offers no sequence that a service may raise to bring the console to a secure desktop,
// so here the library is never found (ERROR_MOD_NOT_FOUND) and callers report the sequence as
// unsupported. ScriptedSecureAttention (secureattention_testing.h) plays the system for tests.
#pragma once

#include <memory>

#include "base/error/error.h"

namespace kiv::platform {

class SecureAttention {
 public:
  virtual ~SecureAttention() = default;
  // SendSAS(AsUser): raises the sequence; as_user_application is false for a service.
  virtual void SendSAS(bool as_user_application) = 0;
};

// Loads the library from the system directory and finds SendSAS in it.
Result<std::shared_ptr<SecureAttention>> LoadSecureAttention();

}  // namespace kiv::platform
