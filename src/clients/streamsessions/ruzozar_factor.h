// The pieces around one link connect admission attempt: the admission client's factor bound to
// the binding captured at the start, the prompt that asks the user for the factor, and the rule
// that decides whether a binding observed later continues a captured one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "clients/prompts/prompts.h"
#include "clients/ruzozaradmission/attempt.h"

namespace kiv::clients::streamsessions {

namespace admission = ruzozaradmission;

// True only when `observed` is an allowed continuation of `captured`: the observed binding has a
// session and its times, its deadlines are no later than the captured ones, its factor window is
// at most 60 s, and every member other than the session's own is unchanged.
bool reconcileRuzOzarCapture(const admission::Binding& captured, const admission::Binding& observed);

// True when a dependency slot holds nothing: a null pointer, smart pointer or function. Values
// (numbers, texts, records) are never missing.
template <class T>
bool ruzOzarMissing(const T& value) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return value == nullptr;
  } else if constexpr (requires { static_cast<bool>(value); } && !std::is_arithmetic_v<T>) {
    return !static_cast<bool>(value);
  } else {
    return false;
  }
}

// The admission client's factor, checked or run only for the captured binding and only while the
// stream authority still holds it. Every refusal is "KIV_RURI_ADMISSION_UNAVAILABLE".
class ruzOzarBoundFactor final : public admission::Factor {
 public:
  ruzOzarBoundFactor(admission::Binding binding, std::shared_ptr<admission::Authority> authority,
                     std::shared_ptr<admission::Factor> delegate);

  void Cancel() override;
  Status Check(const Context& ctx, const admission::Binding& b) override;
  // The factor must be 1 to 64 bytes; the delegate gets a copy that is wiped when it returns.
  Status Run(const Context& ctx, const admission::Binding& b, const Secret& factor,
             const std::function<Status()>& publish) override;

 private:
  Status Current(const Context& ctx, const admission::Binding& b);

  const admission::Binding binding_;
  const std::shared_ptr<admission::Authority> authority_;
  const std::shared_ptr<admission::Factor> delegate_;
};

// Asks the user for the factor through the prompts broker, tied to the document, the operation
// and the attempt of the captured binding.
class ruzOzarFactorInput final : public admission::Input {
 public:
  struct Parts {
    admission::Binding binding;
    std::function<bool()> document;  // the prompt's document is current
    prompts::Broker* broker = nullptr;
    std::shared_ptr<admission::AdmissionClock> clock;
    std::string display;  // the target shown, or empty for the binding's target
    bool remember = false;
  };
  explicit ruzOzarFactorInput(Parts parts);

  Result<Secret> Wait(const Context& ctx, const admission::Binding& b) override;

 private:
  const Parts parts_;
};

}  // namespace kiv::clients::streamsessions
