#include "host/custody/updatefeed.h"

#include <algorithm>

#include "host/custody/records.h"

namespace kiv::host::custody {

const Error& ErrUpdateStateCorrupt() {
  static const Error e = Error::New("updatefeed: missing or corrupt durable state; recovery required");
  return e;
}

const Error& ErrUpdateRollback() {
  static const Error e = Error::New("updatefeed: rollback or equivocation");
  return e;
}

const Error& ErrUpdateStale() {
  static const Error e = Error::New("updatefeed: stale metadata or clock outside validity");
  return e;
}

const Error& ErrUpdateIncompatible() {
  static const Error e = Error::New("updatefeed: incompatible release");
  return e;
}

bool IsLowerHexSHA256(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

const json::Table<FeedFloors>& FeedFloors::JsonTable() {
  static const json::Table<FeedFloors> table{{
      json::Required("release_sequence", &FeedFloors::release_sequence),
      json::Required("security_epoch", &FeedFloors::security_epoch),
      json::Required("state_schema", &FeedFloors::state_schema),
      json::Required("package_id", &FeedFloors::package_id),
      json::Required("artifact_sha256", &FeedFloors::artifact_sha256),
      json::Required("inventory_sha256", &FeedFloors::inventory_sha256),
  }};
  return table;
}

const json::Table<FeedChannel>& FeedChannel::JsonTable() {
  static const json::Table<FeedChannel> table{{
      json::Required("sequence", &FeedChannel::sequence),
      json::Required("digest", &FeedChannel::digest),
  }};
  return table;
}

const json::Table<FeedState>& FeedState::JsonTable() {
  static const json::Table<FeedState> table{{
      json::Required("initialized", &FeedState::initialized),
      json::Required("floors", &FeedState::floors),
      json::Required("beta", &FeedState::beta),
      json::Required("stable", &FeedState::stable),
  }};
  return table;
}

const json::Table<UpdateRecord>& UpdateRecord::JsonTable() {
  static const json::Table<UpdateRecord> table{
      {
          json::Required("Version", &UpdateRecord::Version),
          FixedBytes("InstallationID", &UpdateRecord::InstallationID),
          json::Required("State", &UpdateRecord::State),
      },
      json::UnknownMembers::kRefuse,
      json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

const json::Table<UpdateWriteJournal>& UpdateWriteJournal::JsonTable() {
  static const json::Table<UpdateWriteJournal> table{
      {
          json::Required("Version", &UpdateWriteJournal::Version),
          json::Required("Before", &UpdateWriteJournal::Before),
          json::Required("After", &UpdateWriteJournal::After),
      },
      json::UnknownMembers::kRefuse,
      json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

namespace {

bool SafeName(std::string_view s) {
  if (s.empty() || s.size() > 128 || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

bool ChannelOK(const FeedChannel& c) {
  return (c.sequence != 0 && IsLowerHexSHA256(c.digest)) || (c.sequence == 0 && c.digest.empty());
}

}  // namespace

Status ValidateState(const FeedState& s) {
  if (!s.initialized || s.floors.release_sequence == 0 || s.floors.security_epoch == 0 || s.floors.state_schema == 0 ||
      !SafeName(s.floors.package_id) || !IsLowerHexSHA256(s.floors.artifact_sha256) ||
      !IsLowerHexSHA256(s.floors.inventory_sha256) || !ChannelOK(s.beta) || !ChannelOK(s.stable)) {
    return Fail(ErrUpdateStateCorrupt());
  }
  return Ok();
}

namespace {

// How far one accepted document may move a channel's sequence.
constexpr uint64_t kChannelStepLimit = 1024;

bool ChannelForward(const FeedChannel& p, const FeedChannel& n) {
  if (n.sequence < p.sequence) return false;
  if (n.sequence == p.sequence) return n.digest == p.digest;
  return n.sequence - p.sequence <= kChannelStepLimit;
}

}  // namespace

Status ValidateStateTransition(const FeedState& previous, const FeedState& next) {
  if (Status s = ValidateState(previous); !s) return s;
  if (Status s = ValidateState(next); !s) return s;
  const FeedFloors& p = previous.floors;
  const FeedFloors& n = next.floors;
  if (n.release_sequence < p.release_sequence || n.security_epoch < p.security_epoch ||
      n.state_schema < p.state_schema) {
    return Fail(ErrUpdateRollback());
  }
  if (n.release_sequence == p.release_sequence && !(n == p)) return Fail(ErrUpdateRollback());
  if (!ChannelForward(previous.beta, next.beta) || !ChannelForward(previous.stable, next.stable)) {
    return Fail(ErrUpdateRollback());
  }
  return Ok();
}

}  // namespace kiv::host::custody
