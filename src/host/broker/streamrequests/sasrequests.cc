#include "host/broker/streamrequests/sasrequests.h"

#include <optional>
#include <utility>

#include "base/enumtext/enumtext.h"
#include "host/broker/streamgrants/sas.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::broker {

namespace {

using machineservice::SASResult;
namespace st = streamtypes;

SASResult Denied() { return {false, "denied"}; }

constexpr auto kPolicyLevels = enumtext::MakeTable<SASPolicyLevel>({
    {SASPolicyLevel::kAccepted, "accepted"},
    {SASPolicyLevel::kUnsupported, "unsupported"},
    {SASPolicyLevel::kUnknown, "unknown"},
});
static_assert(static_cast<size_t>(SASPolicyLevel::kUnknown) + 1 == kPolicyLevels.size());

}  // namespace

std::string_view SASPolicyLevelText(SASPolicyLevel level) { return kPolicyLevels.TextOf(level); }

SASPolicyLevel effectiveSASPolicy(const platform::Registry& registry) {
  using L = SASPolicyLevel;
  Result<platform::RegistryKey> key = registry.Open(platform::Hive::LocalMachine(), kSASPolicyKey);
  if (!key) return L::kUnknown;
  Result<platform::RegistryValue> value = key->Query(kSASValueName);
  if (!value) return platform::IsWinError(value.error(), platform::kErrorFileNotFound) ? L::kUnsupported : L::kUnknown;
  if (value->type == platform::kRegQword) return L::kUnsupported;
  if (value->type != platform::kRegDword || value->data.size() != 4) return L::kUnknown;
  const uint32_t v = uint32_t(value->data[0]) | uint32_t(value->data[1]) << 8 | uint32_t(value->data[2]) << 16 |
                     uint32_t(value->data[3]) << 24;
  return v == 1 || v == 3 ? L::kAccepted : L::kUnsupported;
}

// The dispatch task's single delivery: the request takes it, or, once the request gave up, the
// task frees the request slot itself.
struct StreamSASRequests::Delivery {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<SASResult> result;
  bool abandoned = false;
};

StreamSASRequests::~StreamSASRequests() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(dispatches_);
  }
  for (Task& t : tasks) t.thread.join();
}

bool StreamSASRequests::Busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

void StreamSASRequests::Release() {
  std::lock_guard lock(mu_);
  busy_ = false;
}

SASResult StreamSASRequests::requestStreamSAS(const Context& ctx, const RequestAgentPtr& agent,
                                              const machineservice::Frame& frame, const ConnectionID& native) {
  if (!agent || !SameAgent(agent, host_.CurrentStreamAgent())) return Denied();
  std::vector<Task> finished;
  {
    std::lock_guard lock(mu_);
    if (busy_) return Denied();
    busy_ = true;
    for (auto it = dispatches_.begin(); it != dispatches_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = dispatches_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Task& t : finished) t.thread.join();

  Result<st::StreamSASAuthorization> proof = AuthorizeSAS(agent->Port(), ctx, native);
  if (!proof) {
    Release();
    return Denied();
  }
  auto delivery = std::make_shared<Delivery>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    dispatches_.push_back(Task{std::thread([this, delivery, ctx, agent, proof = *proof, frame, done] {
                                 dispatch(delivery, ctx, agent, proof, frame);
                                 done->store(true);
                               }),
                               done});
  }

  std::optional<SASResult> result;
  {
    std::unique_lock lock(delivery->mu);
    Status waited = ctx.Wait(lock, delivery->cv, [&] { return delivery->result.has_value(); });
    if (!waited) {
      // The slot goes to the dispatch task, which frees it once it delivered.
      delivery->abandoned = true;
      return {false, "unknown"};
    }
    result = delivery->result;
  }
  if (!result->Accepted) {
    Release();
    return *result;
  }
  SASResult seen = watchEffect(ctx, agent);
  Release();
  return seen;
}

SASResult StreamSASRequests::watchEffect(const Context& ctx, const RequestAgentPtr& agent) {
  auto [window, cancel] = WithTimeout(ctx, kSASEffectWindow);
  for (;;) {
    if (!window.Sleep(kSASEffectTick)) return {true, "unknown"};
    Result<st::StreamConsoleSnapshot> now = host_.RefreshServing();
    if (now && now->desktop == st::kDesktopSecure && SASDesktopEffect(agent->Port(), *now)) return {true, "observed"};
  }
}

void StreamSASRequests::dispatch(const std::shared_ptr<Delivery>& delivery, const Context& ctx,
                                 const RequestAgentPtr& agent, const st::StreamSASAuthorization& proof,
                                 const machineservice::Frame& frame) {
  SASResult result = dispatchResult(ctx, agent, proof, frame);
  bool release = false;
  {
    std::lock_guard lock(delivery->mu);
    if (delivery->abandoned) {
      release = true;
    } else {
      delivery->result = std::move(result);
    }
  }
  delivery->cv.notify_all();
  if (release) Release();
}

SASResult StreamSASRequests::dispatchResult(const Context& ctx, const RequestAgentPtr& agent,
                                            const st::StreamSASAuthorization& proof,
                                            const machineservice::Frame& frame) {
  // This thread runs the whole task, so the dropped impersonation holds while SendSAS runs.
  if (!host_.RevertToSelf() || !host_.VerifyServiceToken()) return Denied();
  if (!host_.RunningAsService()) return Denied();
  if (SASPolicyLevel level = effectiveSASPolicy(); level != SASPolicyLevel::kAccepted) {
    return {false, std::string(SASPolicyLevelText(level))};
  }
  Result<std::shared_ptr<platform::SecureAttention>> sas = host_.LoadSecureAttention();
  if (!sas || !*sas) return {false, "unsupported"};
  Result<st::StreamConsoleSnapshot> fresh = host_.RefreshServing();
  if (!fresh || ctx.Done() || !SameAgent(agent, host_.CurrentStreamAgent()) ||
      !SASProofCurrent(agent->Port(), proof)) {
    return Denied();
  }
  auto raise = [&]() -> Status {
    if (ctx.Done() || !SameAgent(agent, host_.CurrentStreamAgent()) || agent->Port().IsFenced() ||
        !SASProofCurrent(agent->Port(), proof)) {
      return Fail(machineservice::ErrAuthorityRefused());
    }
    if (effectiveSASPolicy() != SASPolicyLevel::kAccepted) return Fail(machineservice::ErrAuthorityRefused());
    (*sas)->SendSAS(false);
    return Ok();
  };
  authority::SASRequest request;
  request.frame = frame;
  request.authorization = proof;
  request.current = *fresh;
  return host_.DispatchStreamSAS(host_.clock().Now(), raise, request);
}

authority::SASSupport StreamSASRequests::streamSASSupport() {
  using S = authority::SASSupport;
  if (!host_.RunningAsService() || !host_.VerifyServiceToken()) return S::kUnknown;
  Result<std::shared_ptr<platform::SecureAttention>> sas = host_.LoadSecureAttention();
  if (!sas || !*sas) return S::kUnsupported;
  switch (effectiveSASPolicy()) {
    case SASPolicyLevel::kAccepted: return S::kSupported;
    case SASPolicyLevel::kUnsupported: return S::kUnsupported;
    case SASPolicyLevel::kUnknown: break;
  }
  return S::kUnknown;
}

}  // namespace kiv::host::broker
