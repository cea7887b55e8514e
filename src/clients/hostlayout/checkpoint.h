// The layout checkpoint: where a window's user interface stood (destination, route, selections,
// scroll positions, open overlay, focused session, an unfinished editor draft), saved by one web
// document and restored once by the next document of the same window line. Its JSON form, strict
// decoder and encoder, and `Owner`, the in-memory keeper of one saved checkpoint per window line.
// Nothing is written to disk.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/value.h"

namespace kiv::clients::hostlayout {

const Error& ErrCheckpointRejected();     // "layout checkpoint rejected"
const Error& ErrGenerationRejected();     // "layout document generation rejected"
const Error& ErrCoreResyncRequired();     // "layout core resync required"
const Error& ErrCheckpointConsumed();     // "layout checkpoint already consumed"
const Error& ErrCheckpointUnavailable();  // "layout checkpoint unavailable"

// The largest encoded checkpoint.
inline constexpr std::size_t kMaxCheckpointBytes = 65536;

struct LogicalRoute {
  std::string Kind;      // "master" or "detail"
  std::string EntityID;  // empty for "master"; 1 to 1,024 bytes for "detail"
};

struct Checkpoint {
  std::int64_t Version = 0;  // 1
  bool SessionVisible = false;
  std::string Destination;  // "computers", "tasks" or "you"
  LogicalRoute Route;
  std::map<std::string, std::string> SelectedIDs;     // keys among the destinations
  std::map<std::string, double> MasterScrollAnchors;  // keys among the destinations
  double DetailScrollAnchor = 0;
  std::string FocusRestorationKey;  // the optional texts are left out when empty
  std::string OpenOverlayID;
  std::string FocusedSessionID;
  std::string DesiredArrangement;  // "tabs", "2x1", "1x2" or "2x2"
  // Keys from the draft key table; each value a string, boolean, integer, finite number or null.
  std::map<std::string, json::Value> Draft;
};

// Every rule of the record, then its encoded size (at most 65,536 bytes).
Status Validate(const Checkpoint& checkpoint);
// Compact JSON in the record's member order, maps in ascending key order; the master scroll
// anchors always hold all three destinations (0 for those not given).
Result<Bytes> Encode(const Checkpoint& checkpoint);
// The strict reading: 1 to 65,536 bytes of UTF-8, exactly the record's members, no nulls where a
// value is required, then Validate.
Result<Checkpoint> Decode(ByteView bytes);

// One document of a window line: both numbers above 0.
struct Document {
  std::uint64_t WindowID = 0;
  std::uint64_t Generation = 0;
};

// The keeper of one saved checkpoint per window line. Every operation runs under its mutex.
class Owner {
 public:
  Owner() = default;
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // A newer generation of the line; a saved checkpoint stays for it to restore.
  Status Register(const Document& document);
  // Keeps the checkpoint for the line unless an older generation's checkpoint is still waiting
  // to be restored by this one (ErrCoreResyncRequired).
  Status Save(const Document& document, const Checkpoint& checkpoint);
  // The once-per-generation restore of the previous generation's checkpoint.
  Result<Checkpoint> Restore(const Document& document, bool core_ready);
  void Retire(const Document& document);
  void Forget(std::uint64_t window_id);
  // Wipes every stored checkpoint and retires every line.
  void DropAll();
  bool Current(const Document& document);

 private:
  struct Slot {
    std::uint64_t generation = 0;
    std::uint64_t saved_generation = 0;
    Bytes checkpoint;
    bool consumed = false;
    bool retired = false;
  };
  bool CurrentLocked(const Document& document) const;

  std::mutex mu_;
  std::map<std::uint64_t, Slot> slots_;
};

}  // namespace kiv::clients::hostlayout
