#include "host/linkruntime/notices.h"

#include <fcntl.h>

#include <limits>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/strictjson.h"
#include "host/linkruntime/protectedfile.h"
#include "p2p/keyfile/keyfile.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
namespace {

using json::kOmitEmpty;
using json::Optional;

template <size_t N>
bool Zero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

Error Refusal() { return hm::ErrAuthorityRefused(); }

std::string Join(const std::string& root, std::string_view name) { return root + "/" + std::string(name); }

ByteView View(const std::string& s) { return ByteView(reinterpret_cast<const std::byte*>(s.data()), s.size()); }

}  // namespace

bool StreamNoticeScope::valid() const { return !Zero(Enrollment) && !Zero(Epoch) && !Zero(Connection); }
bool StreamNoticeScope::zero() const { return Zero(Enrollment) && Zero(Epoch) && Zero(Connection); }

const json::Table<StreamNoticeScope>& StreamNoticeScope::JsonTable() {
  using R = StreamNoticeScope;
  static const json::Table<R> table{{
      Optional("Enrollment", &R::Enrollment),
      Optional("Epoch", &R::Epoch),
      Optional("Connection", &R::Connection),
  }};
  return table;
}

const json::Table<Notice>& Notice::JsonTable() {
  using R = Notice;
  static const json::Table<R> table{{
      Optional("Kind", &R::Kind),
      Optional("At", &R::At),
      Optional("Generation", &R::Generation),
      Optional("Sequence", &R::Sequence),
      Optional("Scope", &R::Scope),
  }};
  return table;
}

const json::Table<noticeImage>& noticeImage::JsonTable() {
  using R = noticeImage;
  static const json::Table<R> table{{
      Optional("Version", &R::Version),
      Optional("Unread", &R::Unread),
      Optional("Seen", &R::Seen),
      Optional("Events", &R::Events),
      Optional("Open", &R::Open, kOmitEmpty),
  }};
  return table;
}

std::string EncodeNoticeImage(const noticeImage& image) { return json::EncodeRecord(image, json::WriteOptions{}); }

Result<noticeImage> appendNotice(const noticeImage& image, uint32_t kind, uint64_t generation,
                                 const StreamNoticeScope& scope, int64_t at) {
  if (kind < kNoticeStart || kind > kNoticeAbnormal || generation == 0 ||
      image.Unread == std::numeric_limits<uint64_t>::max() || !(scope.zero() || scope.valid())) {
    return Fail(Refusal());
  }
  noticeImage next = image;
  next.Version = 2;
  Notice n{kind, at, generation, image.Unread + 1, scope};
  if (scope.valid()) {
    if (kind == kNoticeOpened) {
      for (const Notice& o : next.Open) {
        if (o.Scope == scope) return Fail(Refusal());
      }
      if (next.Open.size() >= kNoticeOpen) return Fail(Refusal());
      next.Open.push_back(n);
    } else if (kind == kNoticeEnded || kind == kNoticeAbnormal) {
      auto it = next.Open.end();
      for (auto o = next.Open.begin(); o != next.Open.end(); ++o) {
        if (o->Scope == scope) it = o;
      }
      if (it == next.Open.end()) return Fail(Refusal());
      next.Open.erase(it);
    } else {
      return Fail(Refusal());
    }
  }
  if (!next.Events) next.Events.emplace();
  next.Events->push_back(n);
  next.Unread += 1;
  if (next.Events->size() > kNoticeEvents) {
    next.Events->erase(next.Events->begin(),
                       next.Events->begin() + static_cast<std::ptrdiff_t>(next.Events->size() - kNoticeEvents));
  }
  return next;
}

Result<RecoveredNotices> recoverNotice(const noticeImage& image) {
  if (image.Open.size() > kNoticeOpen) return Fail(Refusal());
  RecoveredNotices r{image, !image.Open.empty()};
  for (const Notice& open : image.Open) {
    if (open.Kind != kNoticeOpened || !open.Scope.valid() || open.Generation == 0) return Fail(Refusal());
    Result<noticeImage> next = appendNotice(r.image, kNoticeAbnormal, open.Generation, open.Scope, open.At);
    if (!next) return Fail(next.error());
    r.image = std::move(*next);
  }
  return r;
}

NoticeSummary SummaryOf(const noticeImage& image) {
  NoticeSummary s;
  if (!image.Events) return s;
  for (const Notice& n : *image.Events) {
    if (n.Sequence <= image.Seen) continue;
    if (n.Kind == kNoticeStart) ++s.Starts;
    if (n.Kind == kNoticeOpened) ++s.Connections;
    if (n.Kind == kNoticeEnded || n.Kind == kNoticeAbnormal) ++s.Ends;
    s.LastUnix = n.At;
  }
  s.Truncated = !image.Events->empty() && image.Events->front().Sequence > image.Seen + 1;
  return s;
}

// ---- history ----

Result<std::unique_ptr<History>> History::OpenHistory(const std::string& root, Clock& clock) {
  if (Status s = p2p::keyfile::verifyProtectedPath(root, true); !s) return Fail(s.error());
  std::unique_ptr<History> h(new History(root, clock));
  const std::string path = Join(root, kNoticesFile);
  Result<bool> exists = durable::EntryExists(path);
  if (!exists) return Fail(exists.error());
  if (!*exists) return h;
  if (!p2p::keyfile::verifyProtectedPath(path, false)) return Fail(Refusal());
  Result<Bytes> bytes = durable::ReadFileBounded(path, kNoticeFileLimit + 1, durable::Links::kRefuse);
  if (!bytes) {
    if (durable::IsNotFound(bytes.error())) return Fail(bytes.error());
    return Fail(Refusal());
  }
  noticeImage image;
  if (!hm::StrictJSON(*bytes, image, kNoticeFileLimit)) return Fail(Refusal());
  if (image.Version != 1 && image.Version != 2) return Fail(Refusal());
  if (image.Events && image.Events->size() > kNoticeEvents) return Fail(Refusal());
  if (image.Unread < image.Seen) return Fail(Refusal());
  if (image.Events) {
    for (const Notice& n : *image.Events) {
      if (n.Kind < kNoticeStart || n.Kind > kNoticeAbnormal || n.Generation == 0) return Fail(Refusal());
    }
  }
  image.Version = 2;
  Result<RecoveredNotices> recovered = recoverNotice(image);
  if (!recovered) return Fail(Refusal());
  h->image_ = recovered->image;
  if (recovered->changed) {
    std::lock_guard l(h->mu_);
    if (Status s = h->commit(recovered->image); !s) return Fail(s.error());
  }
  return h;
}

Status History::commit(const noticeImage& image) {
  const std::string encoded = EncodeNoticeImage(image);
  const std::string target = Join(root_, kNoticesFile);
  const std::string temp = Join(root_, "notice-" + encoding::HexEncode(crypto::RandomBytes(16)) + ".tmp");
  if (Status s = ReplaceThroughProtectedTemp(temp, target, View(encoded), "notice"); !s) return s;
  if (Status s = p2p::keyfile::verifyProtectedPath(target, false); !s) return s;
  Result<Bytes> back = durable::ReadFileBounded(target, kNoticeFileLimit + 1, durable::Links::kRefuse);
  if (!back) return Fail(back.error());
  if (back->size() != encoded.size() || !std::equal(back->begin(), back->end(), View(encoded).begin())) {
    return Fail(Refusal());
  }
  image_ = image;
  return Ok();
}

Status History::RecordStream(uint32_t kind, uint64_t generation, const StreamNoticeScope& scope) {
  std::lock_guard l(mu_);
  Result<noticeImage> next = appendNotice(image_, kind, generation, scope, clock_->Now().UnixSeconds());
  if (!next) return Fail(next.error());
  return commit(*next);
}

History::NoticeCounts History::Counts() const {
  std::lock_guard l(mu_);
  return NoticeCounts{image_.Unread, image_.Seen};
}

Status History::Acknowledge(uint64_t sequence) {
  std::lock_guard l(mu_);
  if (sequence < image_.Seen || sequence > image_.Unread) return Fail(Refusal());
  noticeImage next = image_;
  next.Seen = sequence;
  return commit(next);
}

NoticeSummary History::Summary() const {
  std::lock_guard l(mu_);
  return SummaryOf(image_);
}

noticeImage History::image() const {
  std::lock_guard l(mu_);
  return image_;
}

// ---- notice work ----

bool noticeWork::Try(std::function<void()> fn) {
  if (!fn) return false;
  std::optional<std::jthread> finished;  // a worker that ended its batch, joined outside the lock
  {
    std::lock_guard l(mu_);
    if (pending_.size() >= kNoticeEvents) return false;
    pending_.push_back(std::move(fn));
    if (!running_) {
      running_ = true;
      finished = std::move(worker_);
      worker_.emplace([this] { run(); });
    }
  }
  return true;
}

void noticeWork::run() {
  std::unique_lock l(mu_);
  for (;;) {
    if (pending_.empty()) {
      running_ = false;
      cv_.notify_all();
      return;
    }
    std::function<void()> fn = std::move(pending_.front());
    pending_.pop_front();
    l.unlock();
    fn();
    l.lock();
  }
}

void noticeWork::Drain() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return pending_.empty() && !running_; });
}

}  // namespace kiv::host::linkruntime
