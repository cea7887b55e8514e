#include "p2p/ruriclient/prelude.h"

#include <algorithm>
#include <vector>

#include "base/secret/secret.h"

namespace kiv::p2p::ruriclient {
namespace {

using streamcredentialv1::Code;
using streamcredentialv1::CodeError;

Status Denied() { return Fail(CodeError(Code::kDenied)); }

}  // namespace

clientStreamFence::clientStreamFence(Clock& clock, CommitGate commit, streamcredentialv1::VerifiedBindingInput binding,
                                     streamcredentialv1::Setup setup)
    : clock_(clock), binding_(std::move(binding)), setup_(std::move(setup)), commit_(std::move(commit)) {}

Result<std::shared_ptr<clientStreamFence>> newClientStream(Clock& clock, CommitGate commit,
                                                           streamcredentialv1::VerifiedBindingInput binding,
                                                           streamcredentialv1::Setup setup) {
  Result<streamcredentialv1::ID32> digest = streamcredentialv1::Binding(binding);
  const bool same_identity = binding.HostID == setup.HostID && binding.SID == setup.SID &&
                             binding.DeviceID == setup.DeviceID && binding.EnrollmentID == setup.EnrollmentID &&
                             binding.AttemptID == setup.AttemptID;
  if (!digest || !commit || setup.Deadline.IsZero() || !(setup.Deadline > clock.Now()) || !same_identity) {
    return Fail(CodeError(Code::kDenied));
  }
  setup.Binding = *digest;
  return std::shared_ptr<clientStreamFence>(
      new clientStreamFence(clock, std::move(commit), std::move(binding), std::move(setup)));
}

Status clientStreamFence::Step(const Context& ctx, const streamcredentialv1::Setup& proposed, const Action& action) {
  std::lock_guard lock(mu_);
  if (retired_ || ctx.Done() || !(clock_.Now() < proposed.Deadline)) return Denied();
  const streamcredentialv1::Setup& s = setup_;
  const bool same = proposed.Binding == s.Binding && proposed.HostID == s.HostID && proposed.SID == s.SID &&
                    proposed.DeviceID == s.DeviceID && proposed.EnrollmentID == s.EnrollmentID &&
                    proposed.AttemptID == s.AttemptID && proposed.PolicyRevision == s.PolicyRevision &&
                    proposed.AccessRevision == s.AccessRevision && proposed.DesktopEpoch == s.DesktopEpoch &&
                    proposed.CancellationEpoch == s.CancellationEpoch && !(proposed.Deadline > s.Deadline);
  if (!same) return Fail(CodeError(Code::kGenerationChanged));
  return action();
}

void clientStreamFence::retire() {
  std::lock_guard lock(mu_);
  if (retired_) return;
  retired_ = true;
  for (auto& [number, callback] : retirees_) callback();
  retirees_.clear();
}

streamcredentialv1::VerifiedBindingInput VerifiedClientStream::Binding() const {
  if (state_ == nullptr) return {};
  return state_->binding_;
}

streamcredentialv1::Setup VerifiedClientStream::Setup() const {
  if (state_ == nullptr) return {};
  return state_->setup_;
}

Status VerifiedClientStream::Commit(const Context& ctx, const streamcredentialv1::Setup& proposed,
                                    const Action& action) const {
  if (state_ == nullptr || !action) return Denied();
  clientStreamFence* fence = state_.get();
  return fence->commit_(ctx, [fence, &ctx, &proposed, &action] { return fence->Step(ctx, proposed, action); });
}

Result<std::function<void()>> VerifiedClientStream::OnRetired(std::function<void()> callback) const {
  if (state_ == nullptr || !callback) return Fail(CodeError(Code::kDenied));
  std::lock_guard lock(state_->mu_);
  if (state_->retired_) {
    callback();
    return Fail(CodeError(Code::kDenied));
  }
  const std::uint64_t number = ++state_->next_;
  state_->retirees_.emplace(number, std::move(callback));
  std::weak_ptr<clientStreamFence> weak = state_;
  return std::function<void()>([weak, number] {
    if (auto fence = weak.lock()) {
      std::lock_guard lock(fence->mu_);
      fence->retirees_.erase(number);
    }
  });
}

ChannelByteStream::~ChannelByteStream() { Wipe(buf_); }

Status ChannelByteStream::ReadFull(const Context& ctx, std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (ctx.Done()) return Fail(*ctx.Err());
    if (used_ == buf_.size()) {
      Wipe(buf_);
      buf_.resize(65'536);
      used_ = 0;
      auto n = ch_.Read(buf_);
      if (!n) {
        Wipe(buf_);
        return Fail(n.error());
      }
      buf_.resize(*n);
      continue;
    }
    const std::size_t take = std::min(out.size() - done, buf_.size() - used_);
    std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(used_), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    used_ += take;
    done += take;
  }
  return Ok();
}

Status ChannelByteStream::WriteAll(const Context& ctx, ByteView data) {
  if (ctx.Done()) return Fail(*ctx.Err());
  auto n = ch_.Write(data);
  if (!n) return Fail(n.error());
  return Ok();
}

Code PreludeCode(const Error& err) {
  for (Code c : {Code::kUnsupported, Code::kDenied, Code::kDeviceRevoked, Code::kNotReady, Code::kGenerationChanged,
                 Code::kExpired, Code::kProtocol, Code::kCertMismatch, Code::kCustody, Code::kNLAFailed}) {
    if (Is(err, CodeError(c))) return c;
  }
  return Code::kNotReady;
}

}  // namespace kiv::p2p::ruriclient
