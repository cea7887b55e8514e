// The agent's grant table: which connections may view the desktop and which one may control
// it, under the broker's records, and the acceptance rule every record passes.
//
// Grant flags: bit 0 (1) default desktop, bit 1 (2) secure desktop, bit 2 (4) attended and
// controlling (input allowed, a control epoch), bit 3 (8) standby (no device binding; standby
// grants alone neither publish frames nor admit input).
#pragma once

#include <array>
#include <cstdint>

#include "native/streamagent/record.h"

namespace kiv::native::streamagent {

inline constexpr uint32_t kGrantDefault = 1;
inline constexpr uint32_t kGrantSecure = 2;
inline constexpr uint32_t kGrantControlling = 4;
inline constexpr uint32_t kGrantStandby = 8;
inline constexpr size_t kGrantSlots = 64;
inline constexpr uint32_t kInputRatePerSecond = 200;

struct GrantEntry {
  Id16 connection{};  // all zero: a free slot
  Id16 local{};
  Id32 enrollment{};
  uint64_t expires = 0;
  uint64_t control_epoch = 0;
  uint64_t snapshot = 0;  // the control epoch when a hold began
  uint32_t flags = 0;
  bool used() const { return !AllZero(connection); }
  bool controlling() const { return (flags & kGrantControlling) != 0; }
};

enum class Apply { kRejected, kAccepted, kRateDropped };

class GrantTable {
 public:
  explicit GrantTable(const AgentRecord& bootstrap) : bootstrap_(bootstrap) {}

  // Checks record against the table and applies it. A rejected record resets the table.
  // now_ms: the tick, for the input rate window.
  Apply ApplyRecord(const AgentRecord& record, uint64_t now_ms);

  // A queued pointer move draws on the same rate window when it is injected: false when the
  // window is full (the move is then counted as dropped).
  bool TakeRate(uint64_t now_ms);

  // Not stopped and at least one slot in use.
  bool AnyGrant() const;
  // Not stopped, not on hold, and a slot in use that is not standby.
  bool Publishable() const;
  // Clears every slot and stops the table; the bootstrap and the counters stay.
  void Reset();

  const GrantEntry* Find(const Id16& connection) const;
  const AgentRecord& bootstrap() const { return bootstrap_; }
  bool stopped() const { return stopped_; }
  bool on_hold() const { return hold_; }
  uint64_t hold_epoch() const { return hold_epoch_; }
  uint64_t last_sequence() const { return last_sequence_; }
  uint64_t dropped() const { return rate_dropped_; }

 private:
  GrantEntry* FindMutable(const Id16& connection);
  bool Common(const AgentRecord& r) const;
  bool Grant(const AgentRecord& r, bool renew);
  bool Hold(const AgentRecord& r);
  bool Advance(const AgentRecord& r);
  Apply Input(const AgentRecord& r, uint64_t now_ms);

  AgentRecord bootstrap_;
  std::array<GrantEntry, kGrantSlots> slots_{};
  uint64_t last_sequence_ = 0;
  uint64_t rate_start_ = 0;
  uint32_t rate_count_ = 0;
  bool rate_open_ = false;
  uint64_t rate_dropped_ = 0;
  bool stopped_ = false;
  bool hold_ = false;
  uint64_t hold_epoch_ = 0;
};

// The input kinds and whether an input record's kind and args[0..5] lie in their ranges:
// 1 scan-code key (code 1-127, args[1] at most 3), 2 UTF-16 key (unit 1-65,535, 0 down or 1
// up), 3 pointer move (x 0-4,095, y 0-2,159), 4 button (1-5, 0 down or 1 up), 5 wheel
// (0 vertical or 1 horizontal, a signed delta from −1,200 to 1,200); args[2..5] zero.
enum InputKind : uint32_t { kInputScan = 1, kInputUnicode = 2, kInputMove = 3, kInputButton = 4, kInputWheel = 5 };
bool InputInRange(const AgentRecord& record);

}  // namespace kiv::native::streamagent
