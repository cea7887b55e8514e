// The update feed's durable state as the host's state files carry it, and its validity check.
#pragma once

#include <cstdint>
#include <string>

#include "base/error/error.h"
#include "base/json/record.h"
#include "host/custody/deps.h"

namespace kiv::host::custody {

// "updatefeed: missing or corrupt durable state; recovery required"
const Error& ErrUpdateStateCorrupt();
// "updatefeed: rollback or equivocation"
const Error& ErrUpdateRollback();
// "updatefeed: stale metadata or clock outside validity"
const Error& ErrUpdateStale();
// "updatefeed: incompatible release"
const Error& ErrUpdateIncompatible();

struct FeedFloors {
  uint64_t release_sequence = 0;
  uint64_t security_epoch = 0;
  uint64_t state_schema = 0;
  std::string package_id;
  std::string artifact_sha256;
  std::string inventory_sha256;
  bool operator==(const FeedFloors&) const = default;
  static const json::Table<FeedFloors>& JsonTable();
};

struct FeedChannel {
  uint64_t sequence = 0;
  std::string digest;
  bool operator==(const FeedChannel&) const = default;
  static const json::Table<FeedChannel>& JsonTable();
};

struct FeedState {
  bool initialized = false;
  FeedFloors floors;
  FeedChannel beta;
  FeedChannel stable;
  bool operator==(const FeedState&) const = default;
  static const json::Table<FeedState>& JsonTable();
};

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

// Accepts the feed's durable state only when it is initialised, its floors are set, its package
// id is a safe name and every digest is a digest; else ErrUpdateStateCorrupt.
Status ValidateState(const FeedState& state);
// Accepts a step of the durable state only forward: both states valid (else
// ErrUpdateStateCorrupt), no floor lowered, one release sequence never naming two packages, and
// each channel's sequence kept (with its digest) or raised by at most 1,024 (else
// ErrUpdateRollback).
Status ValidateStateTransition(const FeedState& previous, const FeedState& next);

bool IsLowerHexSHA256(std::string_view s);

}  // namespace kiv::host::custody
