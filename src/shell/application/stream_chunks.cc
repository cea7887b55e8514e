#include "shell/application/stream_chunks.h"

#include <utility>
#include <vector>

namespace kiv::shell::application {

Error streamError(std::string text) { return Error::New(std::move(text)); }

void streamChunkStore::retireLocked(const std::shared_ptr<streamChunkSet>& set) {
  set->retiring = true;
  removeIfTerminal(set);
}

void streamChunkStore::removeIfTerminal(const std::shared_ptr<streamChunkSet>& set) {
  if (!set->retiring || set->refs > 0) return;
  auto it = items.find(set->id);
  if (it == items.end() || it->second != set) return;
  items.erase(it);
  bytes_ -= set->size;
  parts_ -= set->partCount;
  set->parts.clear();
  set->assembled.reset();
  set->retry_offset = set->retry_length = 0;
  mgr_.releaseChunkBacking(set->backing);
  set->backing = 0;
  mgr_.releaseChunkResources(set->size, set->partCount);
}

void streamChunkStore::HoldLocked(const std::shared_ptr<streamChunkSet>& set, const std::shared_ptr<resourceRequest>& request) {
  if (!request) return;
  ++set->refs;
  request->HoldChunkSet(shared_from_this(), set);
}

Result<ChunkAddResult> streamChunkStore::add(const std::string& id, int64_t index, int64_t total, std::string_view chunk,
                                             const std::shared_ptr<resourceRequest>& request) {
  ChangeScope change(mgr_.BeginChange());
  std::lock_guard lock(mu);
  if (closed_) return Fail(ErrStreamConnectionClosed());
  // The sweep: sets past their age retire, and their ids are kept for as long again.
  const MonoTime now = clock_.Monotonic();
  for (auto it = expired_.begin(); it != expired_.end();) it = now - it->second > kChunkSetMaxAge ? expired_.erase(it) : std::next(it);
  std::vector<std::shared_ptr<streamChunkSet>> aged;
  for (const auto& [key, set] : items) {
    if (!set->retiring && now - set->created > kChunkSetMaxAge) aged.push_back(set);
  }
  for (const auto& set : aged) {
    expired_[set->id] = now;
    retireLocked(set);
  }

  std::shared_ptr<streamChunkSet> set;
  bool stored = false;
  if (auto it = items.find(id); it != items.end()) {
    set = it->second;
    stored = true;
    if (set->retiring) return Fail(ErrStreamConnectionClosed());
  } else if (expired_.contains(id)) {
    return Fail(streamError("chunk set expired"));
  } else if (items.size() + expired_.size() >= kMaxChunkSets) {
    return Fail(ErrStreamSendBufferFull());
  } else {
    set = std::make_shared<streamChunkSet>();
    set->id = id;
    set->total = total;
    set->created = now;
  }
  if (total != set->total) {
    if (stored) retireLocked(set);
    return Fail(streamError("conflicting chunk total"));
  }
  if (set->assembled) {
    std::string_view retry(set->assembled->data() + set->retry_offset, set->retry_length);
    if (index == set->retryIndex && chunk == retry) {
      HoldLocked(set, request);
      return ChunkAddResult{set->assembled, set, true};
    }
    retireLocked(set);
    return Fail(streamError("duplicate chunk index"));
  }
  if (auto held = set->parts.find(index); held != set->parts.end()) {
    // An assembly refused for backing is tried again by the same last chunk.
    if (set->partCount == set->total && index == set->retryIndex && held->second == chunk) return AssembleLocked(set, request);
    retireLocked(set);
    return Fail(streamError("duplicate chunk index"));
  }
  const auto n = static_cast<int64_t>(chunk.size());
  if (bytes_ + n > kMaxStoreChunkBytes) {
    if (stored) retireLocked(set);
    return Fail(streamError("assembled frame too large"));
  }
  if (!mgr_.reserveChunkResources(n, 1)) return Fail(ErrStreamSendBufferFull());
  if (!mgr_.reserveChunkBacking(n)) {
    mgr_.releaseChunkResources(n, 1);
    return Fail(ErrStreamSendBufferFull());
  }
  set->parts.emplace(index, std::string(chunk));
  set->size += n;
  set->backing += n;
  ++set->partCount;
  if (!stored) items.emplace(id, set);
  bytes_ += n;
  ++parts_;
  if (set->partCount < set->total) return ChunkAddResult{};
  set->retryIndex = index;
  return AssembleLocked(set, request);
}

Result<ChunkAddResult> streamChunkStore::AssembleLocked(const std::shared_ptr<streamChunkSet>& set, const std::shared_ptr<resourceRequest>& request) {
  if (!mgr_.reserveChunkBacking(set->size)) return Fail(ErrStreamSendBufferFull());
  auto frame = std::make_shared<std::string>();
  frame->reserve(static_cast<size_t>(set->size));
  for (int64_t i = 0; i < set->total; ++i) {
    const std::string& part = set->parts[i];
    if (i == set->retryIndex) {
      set->retry_offset = frame->size();
      set->retry_length = part.size();
    }
    frame->append(part);
  }
  set->parts.clear();
  set->assembled = std::move(frame);
  mgr_.releaseChunkBacking(set->backing);
  set->backing = set->size;
  HoldLocked(set, request);
  return ChunkAddResult{set->assembled, set, true};
}

void streamChunkStore::close() {
  ChangeScope change(mgr_.BeginChange());
  std::lock_guard lock(mu);
  closed_ = true;
  std::vector<std::shared_ptr<streamChunkSet>> all;
  for (const auto& [key, set] : items) all.push_back(set);
  for (const auto& set : all) retireLocked(set);
}

void streamChunkStore::removeOriginal(const std::shared_ptr<streamChunkSet>& set) {
  ChangeScope change(mgr_.BeginChange());
  std::lock_guard lock(mu);
  auto it = items.find(set->id);
  if (it == items.end() || it->second != set) return;
  retireLocked(set);
}

void streamChunkStore::releaseOriginal(const std::shared_ptr<streamChunkSet>& set) {
  ChangeScope change(mgr_.BeginChange());
  std::lock_guard lock(mu);
  auto it = items.find(set->id);
  if (it == items.end() || it->second != set) return;
  if (set->refs <= 0) {
    mgr_.SetUnknown();
    return;
  }
  --set->refs;
  removeIfTerminal(set);
}

size_t streamChunkStore::sets() const {
  std::lock_guard lock(mu);
  return items.size();
}

size_t streamChunkStore::ExpiredIds() const {
  std::lock_guard lock(mu);
  return expired_.size();
}

int64_t streamChunkStore::bytes() const {
  std::lock_guard lock(mu);
  return bytes_;
}

int64_t streamChunkStore::parts() const {
  std::lock_guard lock(mu);
  return parts_;
}

}  // namespace kiv::shell::application
