// The link's configuration file: its members, and the loader that decodes and checks them before
// anything runs on them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/record.h"

namespace kiv::p2p::linkconfig {

// Target name to port number; written in ascending order of name.
struct TargetPorts {
  std::map<std::string, int64_t> ports;
  bool operator==(const TargetPorts&) const = default;
};

struct LeaseConfig {
  std::string Issuer;
  std::string Kid;
  std::string pub_base64;
  std::string previous_kid;
  std::string previous_pub_base64;
  bool operator==(const LeaseConfig&) const = default;
  static const json::Table<LeaseConfig>& JsonTable();
};

// The members of the configuration file. Names match without regard to ASCII case; a list or
// object that is absent (or null) is empty here and written as null.
struct fileConfig {
  std::optional<json::Value> V3;  // left out when absent
  std::string ServingBaseline;
  std::string SignalURL;
  std::optional<std::vector<std::string>> StunURLs;
  std::string StateDir;
  std::string Environment;
  std::optional<TargetPorts> Targets;
  std::optional<std::vector<std::string>> EnabledTargets;
  std::optional<LeaseConfig> Lease;
  std::string ApprovalPolicy;
  std::string Principal;
  std::string auth_secret_file;
  static const json::Table<fileConfig>& JsonTable();
};

enum class ServingBaseline { kAbsent, kLegacyM1C, kV3 };

struct resolvedConfig {
  std::string StateDir;
  std::string Environment;  // "prod" or "dev"
  ServingBaseline Baseline = ServingBaseline::kAbsent;
  std::string ApprovalPolicy;  // "on", "off" or "other-device"
  fileConfig Serving;
};

// The file's largest size and nesting.
inline constexpr size_t kConfigLimit = 16384;
inline constexpr int kConfigDepth = 16;

// Strictly decodes and checks configuration bytes; failures read "kiv-link: config <name>: ...".
// A console configuration also needs its principal and auth secret file.
Result<resolvedConfig> loadConfigData(std::string_view bytes, std::string_view name, bool console);

}  // namespace kiv::p2p::linkconfig

namespace kiv::json {
template <>
struct Codec<p2p::linkconfig::TargetPorts> {
  static Status Decode(const Value& in, p2p::linkconfig::TargetPorts& out, const Path& at, const CodecOptions&);
  static Value Encode(const p2p::linkconfig::TargetPorts& in, const CodecOptions&);
  static bool IsEmpty(const p2p::linkconfig::TargetPorts& in) { return in.ports.empty(); }
};
}  // namespace kiv::json
