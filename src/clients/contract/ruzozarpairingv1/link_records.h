// The command and reply envelopes both link families use, around each family's request and
// status snapshot, and the lenient reading of a command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "clients/contract/ruzozarpairingv1/link_check.h"

namespace kiv::clients::contract::ruzozarpairingv1 {

// Members match without regard to case; unknown ones are ignored.
template <class T>
json::Table<T> LenientTable(std::vector<json::FieldSpec<T>> fields) {
  return json::Table<T>{std::move(fields), json::UnknownMembers::kIgnore, json::NameMatch::kAsciiCaseInsensitive};
}

template <class RequestT>
struct LinkCommand {
  std::uint64_t V = 0;
  std::string MessageType;
  std::string OpID;
  std::string Command;
  RequestT Request;

  static const json::Table<LinkCommand>& JsonTable() {
    using M = LinkCommand;
    static const auto table = LenientTable<M>(
        {json::Optional("v", &M::V), json::Optional("messageType", &M::MessageType), json::Optional("opId", &M::OpID),
         json::Optional("command", &M::Command), json::Optional("request", &M::Request)});
    return table;
  }
};

template <class SnapshotT>
struct LinkReply {
  std::uint64_t V = 0;
  std::string MessageType;
  std::string Method;
  std::string OpID;
  std::string Command;
  std::string RequestNonce;
  std::uint64_t ContextGeneration = 0;
  std::string Status;
  std::optional<SnapshotT> Result;  // left out when absent
  std::string Failure;

  static const json::Table<LinkReply>& JsonTable() {
    using M = LinkReply;
    static const auto table = LenientTable<M>(
        {json::Optional("v", &M::V), json::Optional("messageType", &M::MessageType),
         json::Optional("method", &M::Method), json::Optional("opId", &M::OpID), json::Optional("command", &M::Command),
         json::Optional("requestNonce", &M::RequestNonce), json::Optional("contextGeneration", &M::ContextGeneration),
         json::Optional("status", &M::Status), json::Optional("result", &M::Result, json::kOmitEmpty),
         json::Optional("failure", &M::Failure, json::kOmitEmpty)});
    return table;
  }
};

// A command read within the families' byte bound and a nesting depth of 16. The parse it reads
// from has its texts wiped before it goes (a pairing command carries the host code).
template <class C>
Result<C> DecodeLinkCommand(std::string_view raw) {
  static const json::Limits limits(
      kMaxBytes, 16, json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  Result<json::Value> parsed = json::DecodeStrict(raw, limits);
  if (!parsed) return Fail(parsed.error());
  Result<C> command = json::FromValue<C>(*parsed);
  json::WipeTexts(*parsed);
  return command;
}

}  // namespace kiv::clients::contract::ruzozarpairingv1
