#include "p2p/hostadapter/policysync.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/json/record.h"
#include "p2p/ruzozarcontrolv1/contract.h"

namespace kiv::p2p::hostadapter {

using namespace std::chrono_literals;
namespace control = ruzozarcontrolv1;

namespace {

constexpr Duration kFrameWait = 120s;
constexpr Duration kLife = 600s;
constexpr Duration kFirstDelay = 1s;
constexpr Duration kLongestDelay = 30s;

tl::unexpected<Error> Unavailable() { return Fail(ruri::ErrPolicyUnavailable()); }

class StorePolicySink final : public PolicySink {
 public:
  explicit StorePolicySink(std::shared_ptr<ruri::DurablePolicyStore> store) : store_(std::move(store)) {}
  ruri::PolicyAvailability Availability() override { return store_->Availability(); }
  Status InstallRequired(const ruri::SignedPolicyStateSnapshot& snapshot) override {
    return store_->InstallRequired(snapshot);
  }

 private:
  std::shared_ptr<ruri::DurablePolicyStore> store_;
};

}  // namespace

std::shared_ptr<PolicySink> StoreSink(std::shared_ptr<ruri::DurablePolicyStore> store) {
  if (!store) return nullptr;
  return std::make_shared<StorePolicySink>(std::move(store));
}

Result<RequiredSync> SyncRequired(const Context& ctx, hostchannel::ControlChannel* channel, PolicySink* sink,
                                  const Clock* now) {
  if (channel == nullptr || sink == nullptr || now == nullptr) return Unavailable();
  auto raw = channel->Read(ctx);
  if (!raw) return Fail(raw.error());
  auto value = control::DecodeFor(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()),
                                  channel->ChannelID());
  if (!value) return Fail(value.error());
  if (value->Kind() != control::kKindState) return Unavailable();
  const json::Value* body = value->Members()->Find("body");
  if (body == nullptr) return Unavailable();
  auto snapshot = json::FromValue<ruri::SignedPolicyStateSnapshot>(*body);
  if (!snapshot) return Fail(snapshot.error());
  if (snapshot->Value.State != "required" || snapshot->Value.HostID != channel->HostID()) return Unavailable();
  if (Status s = sink->InstallRequired(*snapshot); !s) return Fail(s.error());
  const ruri::PolicyAvailability a = sink->Availability();
  if (a.Status != ruri::PolicyStatus::kReadyRequired || !a.Snapshot || !(a.Snapshot->Value == snapshot->Value) ||
      a.Snapshot->Kid != snapshot->Kid || a.Snapshot->SigBase64 != snapshot->SigBase64 || a.StateDigest.empty()) {
    return Unavailable();
  }
  return RequiredSync{a.Snapshot->Value.AssociationGeneration, a.Snapshot->Value.PolicyRevision, a.StateDigest};
}

Result<RequiredSync> SyncRequiredOnce(const Context& ctx, const hostchannel::ControlDialer* dialer, PolicySink* sink,
                                      const Clock* now) {
  if (dialer == nullptr || sink == nullptr || now == nullptr) return Unavailable();
  auto [bounded, cancel] = WithTimeout(ctx, kFrameWait);
  auto channel = dialer->DialControl(bounded);
  if (!channel) return Fail(channel.error());
  if (!*channel) return Unavailable();
  Result<RequiredSync> out = SyncRequired(bounded, channel->get(), sink, now);
  (*channel)->Close();
  return out;
}

Status ControlSession::Run(const Context& ctx) const {
  if (!Dialer || !Sink || Now == nullptr) return Unavailable();
  const auto wait = Wait ? Wait : [](const Context& c, Duration d) { return c.Sleep(d); };
  Duration delay = kFirstDelay;
  while (!ctx.Done()) {
    {
      auto [life, end_life] = WithTimeout(ctx, kLife);
      auto channel = Dialer->DialControl(life);
      if (channel && *channel) {
        for (;;) {
          auto [frame_ctx, end_frame] = WithTimeout(life, kFrameWait);
          if (!SyncRequired(frame_ctx, channel->get(), Sink.get(), Now)) break;
          delay = kFirstDelay;
        }
        (*channel)->Close();
      }
    }
    if (ctx.Done()) break;
    if (Status waited = wait(ctx, delay); !waited) return waited;
    delay = std::min(2 * delay, kLongestDelay);
  }
  return ctx.Check();
}

}  // namespace kiv::p2p::hostadapter
