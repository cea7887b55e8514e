#include "clients/rfbproxy/owner.h"

#include <algorithm>

#include "base/secret/secret.h"

namespace kiv::clients::rfbproxy {
namespace {

constexpr Duration kAttachGap = std::chrono::seconds(30);
constexpr std::size_t kMaxHeldKeys = 256;
constexpr std::size_t kPixelWrite = 65'536;

std::atomic<uint64_t> next_identity{1};

}  // namespace

// ---- the owner ----

ViewerOwner::ViewerOwner(std::shared_ptr<Remote> remote, const Context& ctx)
    : remote_(std::move(remote)), ctx_(WithCancel(ctx)), writer_(remote_->conn()) {}

ViewerOwner::~ViewerOwner() { frame_.clear(); }

Result<std::shared_ptr<ViewerOwner>> NewViewerOwner(std::shared_ptr<Remote> remote, const Context& ctx) {
  if (!remote || ctx.Done()) return Fail(ErrInvalidProtocol());
  auto owner = std::shared_ptr<ViewerOwner>(new ViewerOwner(remote, ctx));
  owner->width_ = remote->Init.Width;
  owner->height_ = remote->Init.Height;
  if (auto sized = owner->frame_.resize(owner->width_, owner->height_); !sized) {
    owner->ctx_.second();
    return Fail(sized.error());
  }
  if (!remote->TakeServing()) {
    owner->frame_.clear();
    owner->ctx_.second();
    return Fail(ErrInvalidProtocol());
  }
  const Context& octx = owner->ctx_.first;
  std::array<std::byte, 20> format{};
  std::copy(kRelayPixelFormat.begin(), kRelayPixelFormat.end(), format.begin() + 4);
  std::array<std::byte, 16> encodings{std::byte{2}, std::byte{0}, std::byte{0}, std::byte{3}};
  PutBe32(encodings.data() + 4, 0);
  PutBe32(encodings.data() + 8, static_cast<uint32_t>(kEncodingDesktopSize));
  PutBe32(encodings.data() + 12, static_cast<uint32_t>(kEncodingCursor));
  Status sent = owner->writer_.writeMessage(octx, format);
  if (sent) sent = owner->writer_.writeMessage(octx, encodings);
  if (!sent) {
    owner->frame_.clear();
    owner->ctx_.second();
    remote->closeOutcome(engine::kClosed);
    return Fail(sent.error());
  }
  owner->request_task_ = std::thread([owner] { owner->requests(); });
  owner->read_task_ = std::thread([owner] {
    Status result = owner->read();
    const bool orderly = !result && Is(result.error(), ErrEndOfStream());
    owner->terminate(owner->ctx_.first.Done() ? engine::kCancelled : orderly ? engine::kClosed : engine::kFailed);
  });
  std::weak_ptr<ViewerOwner> weak = owner;
  owner->after_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      octx.StopToken(), std::function<void()>([weak] {
        if (auto o = weak.lock()) o->terminate(engine::kCancelled);
      }));
  // The cleanup task keeps the owner alive until both tasks have ended, then releases it before
  // it signals the end.
  std::thread([owner, done = owner->done_]() mutable {
    owner->request_task_.join();
    owner->read_task_.join();
    owner->after_.reset();
    {
      std::lock_guard capture(owner->capture_mu_);
      owner->frame_.clear();
      framebufferBudget::Return(owner->png_budget_);
      owner->png_budget_ = 0;
    }
    owner.reset();
    done->Fire();
  }).detach();
  return owner;
}

void ViewerOwner::terminate(std::string_view reason) {
  if (terminating_.exchange(true)) return;  // the first reason is the session's
  remote_->closeOutcome(reason);
  ctx_.second();
  std::shared_ptr<ViewerAttachment> current;
  {
    std::lock_guard lock(mu_);
    if (timer_) timer_->Stop();
    current = attachment_;
  }
  if (current) current->BeginDetach();
  wake();
}

void ViewerOwner::startGapLocked() {
  if (gap_) return;
  gap_ = true;
  std::weak_ptr<ViewerOwner> weak = weak_from_this();
  timer_ = ctx_.first.clock().AfterFunc(kAttachGap, [weak] {
    if (auto o = weak.lock()) o->terminate(engine::kCancelled);
  });
}

Result<std::shared_ptr<ViewerAttachment>> ViewerOwner::Reserve(ViewerAuthority authority) {
  std::lock_guard lock(mu_);
  if (ctx_.first.Done() || !authority.Current || !authority.Current()) return Fail(ErrInvalidProtocol());
  if (attachment_ && !attachment_->done_.Fired()) return Fail(ErrInvalidProtocol());
  attachment_ = std::shared_ptr<ViewerAttachment>(
      new ViewerAttachment(shared_from_this(), std::move(authority), next_identity.fetch_add(1)));
  return attachment_;
}

Status ViewerOwner::Close() {
  terminate(engine::kClosed);
  done_->Wait(Context::Background());
  std::shared_ptr<ViewerAttachment> current;
  {
    std::lock_guard lock(mu_);
    current = attachment_;
  }
  if (current) current->done_.Wait(Context::Background());
  return Ok();
}

void ViewerOwner::requests() {
  const Context& ctx = ctx_.first;
  for (;;) {
    if (!wake_.Receive(ctx)) return;
    std::shared_ptr<ViewerAttachment> target;
    bool incremental = false;
    int w = 0, h = 0;
    {
      std::lock_guard lock(mu_);
      if (!attachment_ || !attachment_->want_ || attachment_->detached_ || !attachment_->authority_.Current() ||
          requesting_) {
        continue;
      }
      requesting_ = true;
      outstanding_ = attachment_;
      attachment_->want_ = false;
      incremental = attachment_->ready_;
      w = width_;
      h = height_;
    }
    std::array<std::byte, 10> request{std::byte{3}, std::byte(incremental ? 1 : 0)};
    PutBe16(request.data() + 6, static_cast<uint16_t>(w));
    PutBe16(request.data() + 8, static_cast<uint16_t>(h));
    if (!writer_.writeMessage(ctx, request)) {
      terminate(engine::kFailed);
      return;
    }
  }
}

Status ViewerOwner::read() {
  const Context& ctx = ctx_.first;
  Conn& conn = remote_->conn();
  for (;;) {
    auto type = header(ctx, conn);
    if (!type) return Fail(type.error());
    if (*type == 2) continue;  // Bell
    if (*type == 3) {
      auto text = ReadCutText(ctx, conn);
      if (!text) return Fail(text.error());
      Wipe(*text);
      continue;
    }
    if (*type != 0) return Fail(ErrAuthenticationUnsupported());
    std::shared_ptr<ViewerAttachment> att;
    {
      std::lock_guard lock(mu_);
      if (!requesting_) return Fail(ErrInvalidProtocol());  // an update nobody asked for
      att = outstanding_;
    }
    if (frame_.epoch != att.get()) {
      frame_.resetCoverage();
      frame_.epoch = att.get();
    }
    if (auto applied = frame_.update(ctx, conn); !applied) return applied;
    bool current = false, complete = false;
    {
      std::lock_guard lock(mu_);
      width_ = frame_.width;
      height_ = frame_.height;
      current = att && att == attachment_ && !att->detached_ && att->authority_.Current();
      if (frame_.resized) {
        frame_.resetCoverage();
        frame_.epoch = nullptr;
        if (att) att->ready_ = false;
      }
      complete = frame_.covered == int64_t(frame_.width) * frame_.height && frame_.epoch == att.get();
    }
    if (current && complete) {
      if (!att->emit()) {
        att->BeginDetach();
      } else if (att->authority_.Current() && !att->detached_) {
        {
          std::lock_guard lock(frame_.mu);
          frame_.publication = att.get();
          frame_.presented++;
          frame_.published = !frame_.resized && complete && frame_.epoch == att.get();
        }
        att->ready_ = true;
        std::lock_guard lock(mu_);
        if (att == attachment_) {
          if (timer_) timer_->Stop();
          gap_ = false;
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      requesting_ = false;
      outstanding_.reset();
      if (current && !att->ready_) att->want_ = true;
    }
    wake();
  }
}

// ---- the attachment ----

ViewerAttachment::ViewerAttachment(std::shared_ptr<ViewerOwner> owner, ViewerAuthority authority, uint64_t identity)
    : owner_(owner), authority_(std::move(authority)), identity_(identity) {}

bool ViewerAttachment::Current() {
  auto owner = owner_.lock();
  return owner && !owner->ctx_.first.Done() && !detached_ && authority_.Current && authority_.Current();
}

bool ViewerAttachment::HeldCurrent() {
  auto owner = owner_.lock();
  return owner && !owner->ctx_.first.Done() && !detached_;
}

bool ViewerAttachment::Ready() { return Current() && ready_; }

void ViewerAttachment::finish() {
  std::call_once(finish_, [this] { done_.Fire(); });
}

const sync::Signal& ViewerAttachment::BeginDetach() {
  ready_ = false;
  auto owner = owner_.lock();
  if (owner) {
    std::lock_guard lock(owner->frame_.mu);
    owner->frame_.published = false;
  }
  const bool already = detached_.exchange(true);
  std::shared_ptr<Conn> local;
  bool served = false;
  {
    std::lock_guard lock(mu_);
    local = local_;
    served = served_;
  }
  if (local) local->Close();
  if (!served) finish();
  if (already) return done_;
  if (owner) {
    std::lock_guard lock(owner->mu_);
    if (owner->attachment_.get() == this && !owner->ctx_.first.Done()) owner->startGapLocked();
  }
  if (authority_.Detached) authority_.Detached();
  return done_;
}

Status ViewerAttachment::ReleaseObservedInput() { return releaseHeld(); }

Status ViewerAttachment::Serve(const Context& ctx, std::shared_ptr<Conn> local) {
  auto owner = owner_.lock();
  {
    std::lock_guard lock(mu_);
    if (served_ || detached_ || !local || !owner || !authority_.Current()) {
      if (local) local->Close();
      return Fail(ErrInvalidProtocol());
    }
    served_ = true;
    local_ = local;
  }
  Status result = [&]() -> Status {
    std::stop_callback<std::function<void()>> after(ctx.StopToken(),
                                                    std::function<void()>([this] { BeginDetach(); }));
    init_ = owner->remote_->Init;
    {
      std::lock_guard lock(owner->mu_);
      init_.Width = static_cast<uint16_t>(owner->width_);
      init_.Height = static_cast<uint16_t>(owner->height_);
    }
    init_.PixelFormat = kRelayPixelFormat;
    if (auto accepted = acceptLocal(ctx, *local, init_); !accepted) return accepted;
    return readClient(ctx, *local);
  }();
  BeginDetach();
  if (!releaseHeld()) owner->terminate(engine::kFailed);
  finish();
  return result;
}

Status ViewerAttachment::readClient(const Context& ctx, Conn& local) {
  auto owner = owner_.lock();
  if (!owner) return Fail(ErrInvalidProtocol());
  for (;;) {
    auto type = header(ctx, local);
    if (!type) return Fail(type.error());
    Bytes message{std::byte{*type}};
    auto body = [&](std::size_t n) -> Status {
      message.resize(1 + n);
      return payload(ctx, local, std::span(message.data() + 1, n));
    };
    switch (*type) {
      case 0:
        if (auto got = body(19); !got) return got;
        if (!std::equal(kRelayPixelFormat.begin(), kRelayPixelFormat.end(), message.begin() + 4)) {
          return Fail(ErrAuthenticationUnsupported());
        }
        continue;
      case 2: {
        if (auto got = body(3); !got) return got;
        uint16_t count = Be16(message.data() + 2);
        if (count > 256) return Fail(ErrInvalidProtocol());
        Bytes list(std::size_t{count} * 4);
        if (auto got = payload(ctx, local, list); !got) return got;
        for (std::size_t i = 0; i < list.size(); i += 4) {
          auto e = static_cast<int32_t>(Be32(list.data() + i));
          if (e == kEncodingDesktopSize) size_ = true;
          if (e == kEncodingCursor) cursor_ = true;
        }
        continue;
      }
      case 3: {
        if (auto got = body(9); !got) return got;
        if (std::to_integer<unsigned>(message[1]) > 1) return Fail(ErrInvalidProtocol());
        {
          std::lock_guard lock(owner->mu_);
          if (owner->attachment_.get() == this && !detached_) want_ = true;
        }
        owner->wake();
        continue;
      }
      case 4:
        if (auto got = body(7); !got) return got;
        if (std::to_integer<unsigned>(message[1]) > 1) return Fail(ErrInvalidProtocol());
        break;
      case 5:
        if (auto got = body(5); !got) return got;
        break;
      case 6: {
        auto text = ReadCutText(ctx, local);
        if (!text) return Fail(text.error());
        Wipe(*text);
        continue;
      }
      default:
        return Fail(ErrAuthenticationUnsupported());
    }
    // Input: a KeyEvent or a PointerEvent.
    std::lock_guard input(input_mu_);
    const bool key = *type == 4;
    const bool down = key && message[1] == std::byte{1};
    const uint32_t keysym = key ? Be32(message.data() + 4) : 0;
    if (key) {
      if (down) {
        if (!observed_keys_.count(keysym) && observed_keys_.size() >= kMaxHeldKeys) return Fail(ErrInvalidProtocol());
        observed_keys_.insert(keysym);
      } else {
        observed_keys_.erase(keysym);
      }
    } else {
      observed_buttons_ = std::to_integer<uint8_t>(message[1]);
    }
    if (neutral_) {
      neutral_ = !observed_keys_.empty() || observed_buttons_ != 0;
      continue;
    }
    if (!(Current() && ready_ && authority_.AuthorizeInput)) continue;
    if (key && down && !keys_.count(keysym) && keys_.size() >= kMaxHeldKeys) return Fail(ErrInvalidProtocol());
    Status wrote = Ok();
    bool failed = false;
    authority_.AuthorizeInput([&] {
      if (!Current() || !ready_) return false;
      wrote = owner->writer_.writeMessage(owner->ctx_.first, message);
      if (!wrote) {
        failed = true;
        return false;
      }
      if (key) {
        if (down) {
          keys_.insert(keysym);
        } else {
          keys_.erase(keysym);
        }
      } else {
        buttons_ = std::to_integer<uint8_t>(message[1]);
        x_ = Be16(message.data() + 2);
        y_ = Be16(message.data() + 4);
      }
      return true;
    });
    if (failed) {
      owner->terminate(engine::kFailed);
      return wrote;
    }
  }
}

Status ViewerAttachment::releaseHeld() {
  auto owner = owner_.lock();
  std::lock_guard input(input_mu_);
  neutral_ = !observed_keys_.empty() || observed_buttons_ != 0;
  if (!owner) return Ok();
  const Context& ctx = owner->ctx_.first;
  while (!keys_.empty()) {
    uint32_t keysym = *keys_.begin();
    std::array<std::byte, 8> up{std::byte{4}, std::byte{0}};
    PutBe32(up.data() + 4, keysym);
    if (auto wrote = owner->writer_.writeMessage(ctx, up); !wrote) return wrote;
    keys_.erase(keys_.begin());
  }
  if (buttons_ == 0) return Ok();
  std::array<std::byte, 6> pointer{std::byte{5}, std::byte{0}};
  PutBe16(pointer.data() + 2, x_);
  PutBe16(pointer.data() + 4, y_);
  buttons_ = 0;
  return owner->writer_.writeMessage(ctx, pointer);
}

Status ViewerAttachment::emit() {
  auto owner = owner_.lock();
  std::shared_ptr<Conn> local;
  {
    std::lock_guard lock(mu_);
    local = local_;
  }
  if (!owner || !local || detached_) return Fail(ErrInvalidProtocol());
  retainedFrame& frame = owner->frame_;
  if (!frame.HasBuffers()) return Fail(ErrInvalidProtocol());
  progressWriter viewer(*local);
  const Context& ctx = owner->ctx_.first;
  const bool resized = init_.Width != frame.width || init_.Height != frame.height;
  if (resized && !size_) return Fail(ErrAuthenticationUnsupported());
  const bool with_cursor = cursor_ && !frame.cursor.empty();
  std::array<std::byte, 4> head{std::byte{0}, std::byte{0}};
  PutBe16(head.data() + 2, static_cast<uint16_t>(1 + (resized ? 1 : 0) + (with_cursor ? 1 : 0)));
  if (auto sent = viewer.writeMessage(ctx, head); !sent) return sent;
  auto rect = [&](int32_t encoding) {
    std::array<std::byte, 12> r{};
    PutBe16(r.data() + 4, static_cast<uint16_t>(frame.width));
    PutBe16(r.data() + 6, static_cast<uint16_t>(frame.height));
    PutBe32(r.data() + 8, static_cast<uint32_t>(encoding));
    return viewer.writeMessage(ctx, r);
  };
  if (resized) {
    if (auto sent = rect(kEncodingDesktopSize); !sent) return sent;
    init_.Width = static_cast<uint16_t>(frame.width);
    init_.Height = static_cast<uint16_t>(frame.height);
  }
  if (auto sent = rect(kEncodingRaw); !sent) return sent;
  ByteView pixels = frame.committed;
  for (std::size_t at = 0; at < pixels.size(); at += kPixelWrite) {
    if (auto sent = viewer.writeMessage(ctx, pixels.subspan(at, std::min(kPixelWrite, pixels.size() - at))); !sent) {
      return sent;
    }
  }
  if (with_cursor) return viewer.writeMessage(ctx, frame.cursor);
  return Ok();
}

}  // namespace kiv::clients::rfbproxy
