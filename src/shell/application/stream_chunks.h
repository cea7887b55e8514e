// A stream session's chunk store: a page sends a frame too large for one request as numbered
// chunks, collected here until the last one arrives; the reassembled frame is kept until it has
// been delivered, so that a retry of the last chunk gets the same frame. What the sets hold is
// bounded per store (256 sets, 64 MiB) and through the manager's chunk budgets. A set that ages
// out leaves its id behind for a while, so that its late chunks are refused instead of starting
// a frame that can never complete.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "shell/application/stream_manager.h"

namespace kiv::shell::application {

inline constexpr size_t kMaxChunkSets = 256;
inline constexpr int64_t kMaxStoreChunkBytes = int64_t{64} << 20;
inline constexpr Duration kChunkSetMaxAge = std::chrono::seconds(20);

// The stream transport's refusals of a frame: an error whose text is the text itself.
Error streamError(std::string text);

struct streamChunkSet {
  std::map<int64_t, std::string> parts;
  int64_t total = 0;
  int64_t size = 0;
  int64_t partCount = 0;
  MonoTime created;
  std::shared_ptr<const std::string> assembled;
  int64_t retryIndex = -1;
  size_t retry_offset = 0, retry_length = 0;  // retryPart, as a range of `assembled`
  int64_t backing = 0;
  int64_t refs = 0;
  bool retiring = false;
  std::string id;
};

struct ChunkAddResult {
  std::shared_ptr<const std::string> frame;  // the reassembled frame, when complete
  std::shared_ptr<streamChunkSet> set;       // its set, for removeOriginal once delivered
  bool complete = false;
};

class streamChunkStore : public std::enable_shared_from_this<streamChunkStore> {
 public:
  streamChunkStore(streamManager& mgr, Clock& clock) : mgr_(mgr), clock_(clock) {}

  // One chunk of frame `id`; with a request given, a completed frame is held by it until it
  // completes.
  Result<ChunkAddResult> add(const std::string& id, int64_t index, int64_t total, std::string_view chunk,
                             const std::shared_ptr<resourceRequest>& request);
  void close();
  // A delivered frame's set is retired, and removed once no request holds it.
  void removeOriginal(const std::shared_ptr<streamChunkSet>& set);
  // A request that held the set has completed.
  void releaseOriginal(const std::shared_ptr<streamChunkSet>& set);

  size_t sets() const;
  size_t ExpiredIds() const;
  int64_t bytes() const;
  int64_t parts() const;

 private:
  void retireLocked(const std::shared_ptr<streamChunkSet>& set);
  void removeIfTerminal(const std::shared_ptr<streamChunkSet>& set);
  void HoldLocked(const std::shared_ptr<streamChunkSet>& set, const std::shared_ptr<resourceRequest>& request);
  Result<ChunkAddResult> AssembleLocked(const std::shared_ptr<streamChunkSet>& set, const std::shared_ptr<resourceRequest>& request);

  streamManager& mgr_;
  Clock& clock_;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<streamChunkSet>> items;  // guarded by mu
  std::map<std::string, MonoTime> expired_;                      // guarded by mu: aged-out ids and when
  int64_t bytes_ = 0;                                            // guarded by mu
  int64_t parts_ = 0;                                            // guarded by mu
  bool closed_ = false;                                          // guarded by mu
};

}  // namespace kiv::shell::application
