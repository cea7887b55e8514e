// The stream migration record: what a preparation of the one-time stream-profile migration stores
// in the device snapshot (the rewritten documents of every compartment and the credential cleanup
// they leave), and, once applied, what the apply replaced. The snapshot keeps it in its
// `StreamMigration` member as the canonical device JSON of a deviceStreamMigration.
//
// validateDeviceStreamMigration is the first check of every snapshot that is loaded or published,
// so every stored record satisfies the invariants below. The record formats itself as the fixed
// text "Stream native migration preparation".
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

#include <fmt/core.h>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "clients/devicelibrary/model.h"

namespace kiv::clients::devicelibrary {

inline constexpr std::size_t kMaxStreamImages = 65536;
inline constexpr std::size_t kMaxStreamCleanup = 2048;
inline constexpr std::size_t kMaxStreamDeviceIDs = 2048;
inline constexpr std::size_t kStreamMigrationLimit = 8u << 20;  // 8,388,608
inline constexpr std::string_view kStreamMigrationText = "Stream native migration preparation";

// The thirteen places of a compartment an image may stand for.
inline constexpr std::string_view kStreamImageKinds[] = {
    "graph",          "stage",          "legacy",          "baseline",          "recovery",
    "candidate",      "quarantine",     "conflict-left",   "conflict-right",    "source-pending",
    "legacy-quarantine", "quarantine-pending", "quarantine-baseline"};

struct deviceStreamImage {
  std::string Principal;
  std::string Kind;
  std::string Key;
  std::string Entry;  // the full schema id: the client contract base and the path
  std::string SourceDigest;
  json::Raw View;
  std::tuple<std::string, std::string, std::string> key() const { return {Principal, Kind, Key}; }
  bool operator==(const deviceStreamImage&) const = default;
  static const json::LenientMembers<deviceStreamImage>& Members();
};

struct deviceStreamOriginal {
  deviceStreamImage Image;
  Bytes Source;
  json::Field<DeviceStage> Stage;  // left out when absent
  bool operator==(const deviceStreamOriginal&) const = default;
  static const json::LenientMembers<deviceStreamOriginal>& Members();
};

struct deviceStreamPending {
  std::string Principal;
  std::string Key;
  std::uint64_t Sequence = 0;
  Revision Base;
  bool operator==(const deviceStreamPending&) const = default;
  static const json::LenientMembers<deviceStreamPending>& Members();
};

struct deviceStreamCleanup {
  std::string Principal;
  std::string Scope;
  std::string LogicalID;
  List<std::string> DeviceIDs;
  bool Unknown = false;
  bool operator==(const deviceStreamCleanup&) const = default;
  static const json::LenientMembers<deviceStreamCleanup>& Members();
};

struct deviceStreamMigration {
  std::int64_t V = 1;
  bool Applied = false;                       // left out when false
  std::vector<deviceStreamOriginal> Originals;  // left out when empty
  List<deviceStreamPending> Pending;          // null while prepared
  std::uint64_t SourceGeneration = 0;
  std::uint64_t SourceSequence = 0;
  std::string SourceDigest;
  std::string LineageDigest;
  List<deviceStreamImage> Images;
  List<deviceStreamCleanup> Cleanup;
  bool operator==(const deviceStreamMigration&) const = default;
  static const json::LenientMembers<deviceStreamMigration>& Members();

  friend std::ostream& operator<<(std::ostream& os, const deviceStreamMigration&) {
    return os << kStreamMigrationText;
  }
};

// The client contract set's id base ("https://…/contracts/client/"); an image's Entry is it and
// one of the seven paths.
const std::string& StreamContractBase();
// The schema id path of an Entry (the base taken off); empty when it does not start with the base.
std::string_view StreamEntryPath(std::string_view entry);

// The record a snapshot holds; absent when it holds none; "invalid device library state" when
// the stored JSON is not one record.
Result<std::optional<deviceStreamMigration>> DecodeStreamMigration(const DeviceSnapshot& snapshot);
// Stores the record in the snapshot in canonical device JSON.
Status StoreStreamMigration(DeviceSnapshot& snapshot, const deviceStreamMigration& record);

// The record invariants on a snapshot; a snapshot without a record passes. "Device library full"
// for a record whose JSON exceeds 8 MiB, "invalid device library state" for any other failure.
Status validateDeviceStreamMigration(const DeviceSnapshot& snapshot);
// The same on a record already read, against the snapshot's generation and sequence.
Status ValidateStreamMigrationRecord(const deviceStreamMigration& record, std::uint64_t generation,
                                           std::uint64_t sequence);

}  // namespace kiv::clients::devicelibrary

template <>
struct fmt::formatter<kiv::clients::devicelibrary::deviceStreamMigration> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kiv::clients::devicelibrary::deviceStreamMigration&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kiv::clients::devicelibrary::kStreamMigrationText, ctx);
  }
};
