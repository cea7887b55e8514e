// The update feed's documents and durable state: the release record and the signed package
// identity with their strict parsing, the inventory digest that binds a package's files, the
// text forms they share, and the forward-only rules of the durable floors.
//
// Everything here is a pure function of its input. The pinned publisher identifier is the
// program's (its built-in signer pins), so the parsers that check a release take it from the
// caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/record.h"

namespace kiv::p2p::updatefeed {

const Error& ErrMalformedMetadata();       // "updatefeed: malformed metadata"
const Error& ErrMetadataAuthentication();  // "updatefeed: publisher or metadata authentication failed"
const Error& ErrStaleMetadata();           // "updatefeed: stale metadata or clock outside validity"
const Error& ErrRollback();                // "updatefeed: rollback or equivocation"
const Error& ErrPackageMismatch();         // "updatefeed: package identity or inventory mismatch"
const Error& ErrIncompatibleRelease();     // "updatefeed: incompatible release"
const Error& ErrStateCorrupt();            // "updatefeed: missing or corrupt durable state; recovery required"

inline constexpr std::string_view kProductHost = "kiv-host";
inline constexpr std::string_view kProductClient = "kiv-connect";
inline constexpr size_t kMaxDocumentBytes = 131072;
inline constexpr size_t kMaxInventoryEntries = 256;
inline constexpr int kMaxNesting = 16;

// 64 lower-case hexadecimal digits.
bool IsDigest(std::string_view s);
// A relative file name of 1 to 240 bytes: letters, digits, ".", "_", "-" and "/" (not first, nor
// "."), no empty, ".", ".." or dot-ended segment, no reserved device name before a segment's
// first dot.
bool IsSafeName(std::string_view s);
// Three decimal numbers without leading zeros and an optional "-" suffix; at most 64 bytes.
bool IsVersion(std::string_view s);

struct Compatibility {
  uint64_t host_protocol_min = 0;
  uint64_t host_protocol_max = 0;
  bool operator==(const Compatibility&) const = default;
  static const json::Table<Compatibility>& JsonTable();
};

struct DataCompatibility {
  uint64_t previous_release_sequence = 0;
  std::string previous_inventory_sha256;
  std::vector<std::string> formats;
  bool operator==(const DataCompatibility&) const = default;
  static const json::Table<DataCompatibility>& JsonTable();
};

struct Release {
  std::string product, channel, os, arch, version;
  uint64_t release_sequence = 0;
  uint64_t security_epoch = 0;
  uint64_t state_schema = 0;
  uint64_t min_updater = 0;
  std::string package_id, apply_kind, publisher_id;
  Compatibility compatibility;
  json::Field<DataCompatibility> data_compatibility;  // left out when absent
  bool operator==(const Release&) const = default;
  static const json::Table<Release>& JsonTable();
};

struct InventoryEntry {
  std::string name;  // relative, with "/"
  int64_t size = 0;
  std::string sha256;
  bool operator==(const InventoryEntry&) const = default;
  static const json::Table<InventoryEntry>& JsonTable();
};

struct SignedIdentity {
  uint64_t schema = 0;
  Release release;
  std::string primary;
  std::vector<InventoryEntry> files;
  bool operator==(const SignedIdentity&) const = default;
  static const json::Table<SignedIdentity>& JsonTable();
};

// Decodes a document into a record: UTF-8 JSON without nulls, nested at most 16 levels below the
// top, no member twice, nothing after the value, exactly the record's members (every required
// one present) of the right types. Every failure is ErrMalformedMetadata with the reader's text.
template <class T>
Result<T> StrictJSON(std::string_view bytes);

// ErrMalformedMetadata unless the release keeps every rule of its members; `publisher_id` is the
// pinned publisher identifier.
Status ValidateRelease(const Release& release, std::string_view publisher_id);

// A signed package identity: at most 131,072 bytes of strict JSON, schema 1, a valid release, a
// safe primary name, 1 to 255 files that form a valid inventory and never name the primary.
// Every failure is ErrPackageMismatch.
Result<SignedIdentity> ParseIdentity(ByteView bytes, std::string_view publisher_id);
// A standalone release record; every failure is ErrPackageMismatch.
Result<Release> ParseRelease(ByteView bytes, std::string_view publisher_id);

// The lower-case hexadecimal SHA-256 of the inventory sorted by name, as compact JSON; 1 to 256
// entries with safe names unique without regard to case, sizes of at least 1 and digest texts,
// else ErrPackageMismatch.
Result<std::string> InventoryDigest(const std::vector<InventoryEntry>& inventory);

struct Floors {
  uint64_t release_sequence = 0;
  uint64_t security_epoch = 0;
  uint64_t state_schema = 0;
  std::string package_id;
  std::string artifact_sha256;
  std::string inventory_sha256;
  bool operator==(const Floors&) const = default;
  static const json::Table<Floors>& JsonTable();
};

struct MetadataRecord {
  uint64_t sequence = 0;
  std::string digest;
  bool operator==(const MetadataRecord&) const = default;
  static const json::Table<MetadataRecord>& JsonTable();
};

struct State {
  bool initialized = false;
  Floors floors;
  MetadataRecord beta;
  MetadataRecord stable;
  bool operator==(const State&) const = default;
  static const json::Table<State>& JsonTable();
};

// Accepts the durable state only when it is initialised, its floors are set, its package id is a
// safe name without "/", and each channel holds sequence 0 with no digest or a later sequence
// with a digest; else ErrStateCorrupt.
Status ValidateState(const State& state);
// Accepts a step of the durable state only forward: both states valid (else ErrStateCorrupt), no
// floor lowered, one release sequence never naming two packages, and each channel's sequence kept
// (with its digest) or raised by at most 1,024 (else ErrRollback).
Status ValidateStateTransition(const State& previous, const State& next);
// The state describes the running installation: valid (its error unchanged), and its floors hold
// that release sequence, inventory digest and state schema; else ErrStateCorrupt.
Status StateOK(const State& state, uint64_t installed_release, std::string_view installed_inventory,
               uint64_t state_schema);
// A candidate release against the floors: no floor lowered, and at the installed release
// sequence exactly the installed package; else ErrRollback.
Status FloorRule(const Floors& floors, const Release& release, std::string_view artifact_sha256,
                 std::string_view inventory_sha256);

// The record of a channel: "stable" names the stable record, anything else the beta one.
MetadataRecord& ChannelRecord(State& state, std::string_view channel);
const MetadataRecord& ChannelRecord(const State& state, std::string_view channel);
// A feed document of `channel` accepted into the state: its sequence below the record's, or equal
// to it with another payload digest, or more than 1,024 above it is ErrRollback; else the record
// holds (sequence, digest).
Result<State> AcceptMetadata(const State& state, std::string_view channel, uint64_t sequence,
                             std::string_view payload_digest);
// An offer is still current while its channel's record holds exactly its sequence and digest;
// else ErrRollback.
Status OfferCurrent(const State& state, std::string_view channel, uint64_t sequence, std::string_view payload_digest);
// The floors raised to a release that passes the floor rule (its error unchanged); the metadata
// records stay as they are.
Result<State> CommitFloors(const State& state, const Release& release, std::string_view artifact_sha256,
                           std::string_view inventory_sha256);

// The lower-case hexadecimal SHA-256 of the bytes.
std::string Sha256Text(ByteView bytes);

namespace detail {
Status StrictValue(std::string_view bytes, json::Value& out);
}  // namespace detail

template <class T>
Result<T> StrictJSON(std::string_view bytes) {
  json::Value value;
  if (Status s = detail::StrictValue(bytes, value); !s) return Fail(s.error());
  Result<T> decoded = json::FromValue<T>(value);
  if (!decoded) return Fail(Error::Wrap("", ErrMalformedMetadata(), ": " + decoded.error().Text()));
  return decoded;
}

}  // namespace kiv::p2p::updatefeed
