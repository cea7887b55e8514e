// The model client: the compute and judge calls of a run, each encoded, posted under the run's
// sign-in effect, parsed, and every failure reduced to one of three errors the run engine acts on.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/aitasks/model.h"
#include "clients/aitasks/taskwire.h"
#include "clients/identity/tasks.h"

namespace kiv::clients::aitasks::model {

// "task model response timed out".
const Error& ErrModelResponseTimeout();

// What a model call needs of the run's sign-in effect: whether it is still current, and a call
// run with a context that ends when the effect retires and with the sign-in's current ID token.
class Effect {
 public:
  virtual ~Effect() = default;
  virtual Status Current() const = 0;
  virtual Status WithIDToken(const Context* ctx,
                             const std::function<Status(const Context&, const std::string&)>& fn) const = 0;
};

// The sign-in coordinator's task effect as an Effect.
class SignInEffect final : public Effect {
 public:
  explicit SignInEffect(identity::TaskEffect effect) : effect_(std::move(effect)) {}
  Status Current() const override { return effect_.Current(); }
  Status WithIDToken(const Context* ctx,
                     const std::function<Status(const Context&, const std::string&)>& fn) const override {
    return effect_.WithIDToken(ctx, fn);
  }

 private:
  identity::TaskEffect effect_;
};

class Client {
 public:
  explicit Client(std::shared_ptr<const taskwire::Client> http) : http_(std::move(http)) {}

  // One compute turn: ErrModelResponseTimeout, ErrContentFiltered or ErrUnrecognizedResponse on
  // failure.
  Result<Response> Compute(const Context& ctx, const Effect& effect, const ComputeRequest& request) const;
  // The judge call, failing likewise.
  Result<JudgeVerdict> Judge(const Context& ctx, const Effect& effect, const JudgeRequest& request) const;

 private:
  std::shared_ptr<const taskwire::Client> http_;
};

}  // namespace kiv::clients::aitasks::model
