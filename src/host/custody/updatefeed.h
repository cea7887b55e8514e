// The update feed's durable state as the host's state files carry it (updates.json and its
// pending journal).
#pragma once

#include <cstdint>
#include <string>

#include "base/error/error.h"
#include "base/json/record.h"
#include "host/custody/deps.h"
#include "p2p/updatefeed/feed.h"

namespace kiv::host::custody {

// The feed's durable state and its rules belong to the update feed component; the host's state
// files carry it under these names.
using FeedFloors = p2p::updatefeed::Floors;
using FeedChannel = p2p::updatefeed::MetadataRecord;
using FeedState = p2p::updatefeed::State;
using p2p::updatefeed::ValidateState;
using p2p::updatefeed::ValidateStateTransition;

inline const Error& ErrUpdateStateCorrupt() { return p2p::updatefeed::ErrStateCorrupt(); }
inline const Error& ErrUpdateRollback() { return p2p::updatefeed::ErrRollback(); }
inline const Error& ErrUpdateStale() { return p2p::updatefeed::ErrStaleMetadata(); }
inline const Error& ErrUpdateIncompatible() { return p2p::updatefeed::ErrIncompatibleRelease(); }
inline bool IsLowerHexSHA256(std::string_view s) { return p2p::updatefeed::IsDigest(s); }

// updates.json
struct UpdateRecord {
  uint32_t Version = 0;
  ID16 InstallationID{};
  FeedState State;
  bool operator==(const UpdateRecord&) const = default;
  static const json::Table<UpdateRecord>& JsonTable();
};

// updates.pending.json: the record as it stood and the record being written.
struct UpdateWriteJournal {
  uint32_t Version = 0;
  UpdateRecord Before;
  UpdateRecord After;
  bool operator==(const UpdateWriteJournal&) const = default;
  static const json::Table<UpdateWriteJournal>& JsonTable();
};

}  // namespace kiv::host::custody
