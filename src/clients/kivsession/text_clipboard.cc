#include "clients/kivsession/text_clipboard.h"

#include <limits>

#include "base/secret/secret.h"
#include "clients/automation/automation.h"

namespace kiv::clients::kivsession {

using clipboard::Direction;

TextClipboard::TextClipboard(clipboard::Native* native, Clock& clock, std::string document, uint64_t document_epoch, clipboard::Policy policy,
                             ClipboardCommit commit, clipboard::Authority authority)
    : broker_(native, clock, authority, policy),
      authority_(std::move(authority)),
      document_(std::move(document)),
      documentEpoch_(document_epoch),
      commit_(std::move(commit)) {}

std::shared_ptr<TextClipboard> TextClipboard::NewTextClipboard(clipboard::Native* native, Clock* clock, std::string document, uint64_t document_epoch,
                                                               clipboard::Policy policy, ClipboardCommit commit, clipboard::Authority authority) {
  return std::shared_ptr<TextClipboard>(new TextClipboard(native, clock ? *clock : SystemClock(), std::move(document), document_epoch, policy,
                                                          std::move(commit), std::move(authority)));
}

void TextClipboard::Configure(Config& config) {
  std::weak_ptr<TextClipboard> weak = weak_from_this();
  config.ClipboardText = true;
  config.ClipboardOffer = [weak] {
    if (auto self = weak.lock()) (void)self->Offer();
  };
  config.ClipboardSend = [weak](uint64_t id, const std::function<Status(const Bytes&)>& writer) -> Status {
    auto self = weak.lock();
    if (!self) return Fail(clipboard::ErrStaleAuthority());
    return self->TransferLocal(id, writer);
  };
  config.ClipboardResult = [weak](uint64_t id, const Bytes& text) {
    if (auto self = weak.lock()) self->ReceiveResult(id, text);
  };
}

void TextClipboard::Attach(std::shared_ptr<clipboardChannel> channel) {
  std::lock_guard lock(mu_);
  if (!destroyed_) channel_ = std::move(channel);
}

Status TextClipboard::step(const std::function<Status()>& body) {
  if (!commit_) return Fail(clipboard::ErrStaleAuthority());
  return commit_([&]() -> Status {
    std::lock_guard lock(mu_);
    if (destroyed_) return Fail(clipboard::ErrStaleAuthority());
    return body();
  });
}

Status TextClipboard::under(const focus::InputLease& lease, const std::function<Status()>& fn) {
  Status result = Ok();
  bool ran = lease.Execute([&] {
    result = fn();
    return true;
  });
  if (!ran) return Fail(clipboard::ErrStaleAuthority());
  return result;
}

Status TextClipboard::Offer() {
  return step([this] {
    supported_ = true;
    offered_ = true;
    return Status(Ok());
  });
}

Result<std::string> TextClipboard::Approve(Direction direction, const focus::InputLease& lease) {
  std::string token;
  Status approved = step([&]() -> Status {
    const auto& id = lease.Identity();
    if (id.Document != document_ || id.DocumentEpoch != documentEpoch_ || id.Session != authority_.Session ||
        id.SessionGeneration != authority_.Generation || id.ResourceID == 0) {
      return Fail(clipboard::ErrStaleAuthority());
    }
    if (!supported_ || !channel_) return Fail(automation::ErrUnavailable());
    return under(lease, [&]() -> Status {
      if (id.ResourceID != authority_.Focus) {
        authority_.Focus = id.ResourceID;
        broker_.Focus(authority_);
      }
      lease_ = lease;
      auto granted = broker_.Grant(authority_, direction);
      if (!granted) return Fail(granted.error());
      token = std::move(*granted);
      return Ok();
    });
  });
  if (!approved) return Fail(approved.error());
  return token;
}

Status TextClipboard::SubmitLocal(const std::string& token, ByteView text, std::string_view observed_owner) {
  return step([&]() -> Status {
    return under(lease_, [&]() -> Status {
      if (!supported_ || !channel_ || next_ == std::numeric_limits<uint64_t>::max()) return Fail(automation::ErrUnavailable());
      if (Status s = broker_.CheckGrant(token, authority_, Direction::kToRemote); !s) return s;
      if (Status s = broker_.StageLocalObserved(authority_, text, observed_owner); !s) return s;
      ++next_;
      outbound_ = clipboardTransfer{next_, token, authority_, lease_};
      if (Status offered = channel_->OfferClipboard(next_); !offered) {
        outbound_.reset();
        broker_.DiscardLocal(authority_);
        return offered;
      }
      return Ok();
    });
  });
}

Status TextClipboard::TransferLocal(uint64_t id, const std::function<Status(const Bytes&)>& writer) {
  return step([&]() -> Status {
    if (!outbound_ || outbound_->id != id || !writer) return Fail(clipboard::ErrStaleAuthority());
    clipboardTransfer transfer = std::move(*outbound_);
    outbound_.reset();
    Status result = under(transfer.lease, [&]() -> Status {
      auto text = broker_.ConsumeLocal(transfer.token, transfer.authority);
      if (!text) return Fail(text.error());
      Status written = writer(*text);
      Wipe(*text);
      return written;
    });
    broker_.DiscardLocal(transfer.authority);
    return result;
  });
}

Status TextClipboard::RequestRemote(const std::string& token) {
  return step([&]() -> Status {
    if (!offered_ || pending_ || !channel_ || next_ == std::numeric_limits<uint64_t>::max()) return Fail(automation::ErrUnavailable());
    return under(lease_, [&]() -> Status {
      if (Status s = broker_.CheckGrant(token, authority_, Direction::kToLocal); !s) return s;
      ++next_;
      pending_ = clipboardTransfer{next_, token, authority_, lease_};
      if (Status requested = channel_->RequestClipboardTransfer(next_); !requested) {
        pending_.reset();
        return requested;
      }
      offered_ = false;
      return Ok();
    });
  });
}

void TextClipboard::ReceiveResult(uint64_t id, const Bytes& text) {
  std::optional<clipboardTransfer> transfer;
  {
    std::lock_guard lock(mu_);
    if (!pending_ || pending_->id != id) return;
    transfer = std::move(pending_);
    pending_.reset();
  }
  (void)step([&]() -> Status {
    return under(transfer->lease, [&] { return broker_.ConsumeRemote(transfer->token, transfer->authority, text); });
  });
}

void TextClipboard::Expire() {
  std::lock_guard lock(mu_);
  if (destroyed_) return;
  if (pending_ && !(pending_->lease.Current() && broker_.CheckGrant(pending_->token, pending_->authority, Direction::kToLocal))) {
    if (channel_) (void)channel_->CancelClipboardRequest(pending_->id);
    pending_.reset();
  }
  if (outbound_ && !(outbound_->lease.Current() && broker_.CheckGrant(outbound_->token, outbound_->authority, Direction::kToRemote))) {
    broker_.DiscardLocal(outbound_->authority);
    outbound_.reset();
  }
  broker_.Expire();
  if (authority_.Focus != 0 && !lease_.Current()) broker_.Focus(authority_);
}

void TextClipboard::Destroy() {
  std::lock_guard lock(mu_);
  if (destroyed_) return;
  destroyed_ = true;
  if (pending_ && channel_) (void)channel_->CancelClipboardRequest(pending_->id);
  broker_.Destroy(authority_);
  channel_.reset();
  pending_.reset();
  outbound_.reset();
}

}  // namespace kiv::clients::kivsession
