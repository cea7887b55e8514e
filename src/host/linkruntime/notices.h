// The service's durable history of what it did while sharing: starts under a lease generation and
// stream connections opened and ended, in service-notices.json under the state folder. The broker
// learns of unseen notices with every poll; connections still open when the service stopped are
// closed at the next start with a notice of their own.
#pragma once

#include <array>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "host/machineservice/publicdetail.h"

namespace kiv::host::linkruntime {

using host::machineservice::NoticeSummary;

inline constexpr std::string_view kNoticesFile = "service-notices.json";
inline constexpr size_t kNoticeEvents = 128;
inline constexpr size_t kNoticeOpen = 64;
inline constexpr size_t kNoticeFileLimit = 131072;

inline constexpr uint32_t kNoticeStart = 1;
inline constexpr uint32_t kNoticeOpened = 2;
inline constexpr uint32_t kNoticeEnded = 3;
inline constexpr uint32_t kNoticeAbnormal = 4;

struct StreamNoticeScope {
  std::array<uint8_t, 32> Enrollment{};
  std::array<uint8_t, 16> Epoch{};
  std::array<uint8_t, 16> Connection{};
  // None of the three parts is all zero.
  bool valid() const;
  bool zero() const;
  bool operator==(const StreamNoticeScope&) const = default;
  static const json::Table<StreamNoticeScope>& JsonTable();
};

struct Notice {
  uint32_t Kind = 0;
  int64_t At = 0;
  uint64_t Generation = 0;
  uint64_t Sequence = 0;
  StreamNoticeScope Scope;
  bool operator==(const Notice&) const = default;
  static const json::Table<Notice>& JsonTable();
};

struct noticeImage {
  uint32_t Version = 2;
  uint64_t Unread = 0;
  uint64_t Seen = 0;
  std::optional<std::vector<Notice>> Events;  // null until the first notice
  std::vector<Notice> Open;                   // left out when empty
  bool operator==(const noticeImage&) const = default;
  static const json::Table<noticeImage>& JsonTable();
};

// The compact JSON of an image.
std::string EncodeNoticeImage(const noticeImage& image);

Result<noticeImage> appendNotice(const noticeImage& image, uint32_t kind, uint64_t generation,
                                 const StreamNoticeScope& scope, int64_t at);
struct RecoveredNotices {
  noticeImage image;
  bool changed = false;
};
Result<RecoveredNotices> recoverNotice(const noticeImage& image);
NoticeSummary SummaryOf(const noticeImage& image);

class History {
 public:
  // The state folder must pass the protected-folder check; a missing file is an empty history,
  // and open connections of a stored one are closed (kind 4) and committed at once.
  static Result<std::unique_ptr<History>> OpenHistory(const std::string& root, Clock& clock = SystemClock());

  Status RecordStream(uint32_t kind, uint64_t generation, const StreamNoticeScope& scope);
  struct NoticeCounts {
    uint64_t unread = 0;
    uint64_t seen = 0;
  };
  NoticeCounts Counts() const;
  // Seen <= sequence <= Unread, else the machine sharing refusal.
  Status Acknowledge(uint64_t sequence);
  NoticeSummary Summary() const;
  noticeImage image() const;

 private:
  History(std::string root, Clock& clock) : root_(std::move(root)), clock_(&clock) {}
  Status commit(const noticeImage& image);  // under mu_

  mutable std::mutex mu_;
  std::string root_;
  Clock* clock_;
  noticeImage image_;
};

struct machineNoticeSnapshot {
  uint64_t total = 0;
  uint64_t seen = 0;
  NoticeSummary summary;
};

// The service's single notice worker: functions run one at a time in queue order, at most 128
// pending.
class noticeWork {
 public:
  // False (refused) for an absent function or a full queue.
  bool Try(std::function<void()> fn);
  // Test hook: returns once nothing is pending or running.
  void Drain();

 private:
  void run();
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> pending_;
  bool running_ = false;
  std::optional<std::jthread> worker_;
};

}  // namespace kiv::host::linkruntime
