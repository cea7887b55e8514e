#include "clients/aitasks/client.h"

#include "base/secret/secret.h"
#include "clients/taskdiagnostics/taskdiagnostics.h"

namespace kiv::clients::aitasks::model {

KIV_DEFINE_SENTINEL(ErrModelResponseTimeout, "task model response timed out")

namespace {

constexpr taskdiagnostics::Code kValidationEvent = 32;
enum : uint64_t { kNotEncoded = 1, kNeverRan = 2, kRanAndFailed = 11 };
constexpr uint64_t kRuleRefused = 3;

tl::unexpected<Error> Unrecognized() { return tl::unexpected(ErrUnrecognizedResponse()); }

}  // namespace

Result<Response> Client::Compute(const Context& ctx, const Effect& effect, const ComputeRequest& request) const {
  auto body = EncodeCompute(request);
  if (!body) {
    taskdiagnostics::Fields f;
    f.Stage = kNotEncoded;
    f.Rule = kRuleRefused;
    taskdiagnostics::Record(ctx, kValidationEvent, f);
    return tl::unexpected(body.error());
  }
  if (!http_) return Unrecognized();
  bool ran = false;
  bool parsed = false;
  std::optional<Error> post_error, parse_error;
  Result<Response> result = Unrecognized();
  Status called = effect.WithIDToken(&ctx, [&](const Context& call_ctx, const std::string& token) -> Status {
    ran = true;
    auto reply = taskwire::Post(&call_ctx, http_.get(), taskwire::kComputePath, token, *body, taskwire::kComputeTimeout,
                                taskwire::kResponseLimit);
    post_error = reply.error;
    if (reply.error || reply.status != 200) return Fail(ErrUnrecognizedResponse());
    result = parseCompute(call_ctx, reply.body, request.Image.Width, request.Image.Height);
    Wipe(reply.body);
    if (!result) {
      parse_error = result.error();
      return Fail(result.error());
    }
    parsed = true;
    return Ok();
  });
  Wipe(*body);
  bool current = effect.Current().has_value();
  if (called && current) return result;

  auto f = taskdiagnostics::ContextFields(ctx);
  f.Stage = ran ? kRanAndFailed : kNeverRan;
  f.Rule = kRuleRefused;
  f.Current = current;
  f.Match = parsed;
  f.Present = ran;
  taskdiagnostics::Record(ctx, kValidationEvent, f);
  bool live = !ctx.Done();
  if (current && live && post_error && post_error->SameAs(taskwire::ErrRequestTimeout())) {
    return tl::unexpected(ErrModelResponseTimeout());
  }
  if (current && live && parse_error && parse_error->SameAs(ErrContentFiltered())) {
    return tl::unexpected(ErrContentFiltered());
  }
  return Unrecognized();
}

Result<JudgeVerdict> Client::Judge(const Context& ctx, const Effect& effect, const JudgeRequest& request) const {
  auto body = EncodeJudge(request.Instruction, request.Image.PNG, request.Image.Width, request.Image.Height);
  if (!body) return tl::unexpected(body.error());
  if (!http_) return Unrecognized();
  std::optional<Error> post_error, parse_error;
  Result<JudgeVerdict> result = Unrecognized();
  Status called = effect.WithIDToken(&ctx, [&](const Context& call_ctx, const std::string& token) -> Status {
    auto reply = taskwire::Post(&call_ctx, http_.get(), taskwire::kJudgePath, token, *body, taskwire::kJudgeTimeout,
                                taskwire::kResponseLimit);
    post_error = reply.error;
    if (reply.error || reply.status != 200) return Fail(ErrUnrecognizedResponse());
    result = ParseJudge(reply.body);
    Wipe(reply.body);
    if (!result) {
      parse_error = result.error();
      return Fail(result.error());
    }
    return Ok();
  });
  Wipe(*body);
  bool current = effect.Current().has_value();
  bool live = !ctx.Done();
  if (!called && current && live && post_error && post_error->SameAs(taskwire::ErrRequestTimeout())) {
    return tl::unexpected(ErrModelResponseTimeout());
  }
  if (called && current) return result;
  if (current && live && parse_error && parse_error->SameAs(ErrContentFiltered())) {
    return tl::unexpected(ErrContentFiltered());
  }
  return Unrecognized();
}

}  // namespace kiv::clients::aitasks::model
