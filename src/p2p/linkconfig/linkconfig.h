// The link's configuration file: its members, and the loader that decodes and checks them before
// anything runs on them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "base/secret/secret.h"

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
// object that is absent (or null) is empty here and written as null. A member named twice, in
// whatever case and whichever member it is, refuses the whole file: the file is read as strictly
// as any input from outside, so no later copy of a member silently overrides an earlier one.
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

// The keys and addresses of the V3 serving stack; only these seven names, spelled exactly.
struct fileV3 {
  std::string FrameKid;
  std::string FramePubBase64;
  std::string ActivationKid;
  std::string ActivationPubBase64;
  std::string PolicyKid;
  std::string PolicyPubBase64;
  std::vector<std::string> ReauthAuthorizationUrls;
  static const json::Table<fileV3>& JsonTable();
};

// What the file asks of the serving baseline (the serving baseline request): 1 nothing named,
// 2 "legacy-m1c", 3 "v3".
enum class ServingBaseline : std::uint8_t { kAbsent = 1, kLegacyM1C = 2, kV3 = 3 };

// The lease key lease tokens are checked against, decoded.
struct LeaseTrust {
  std::string Issuer;
  std::string KID;
  Bytes Pub;
  struct PreviousKey {
    std::string KID;
    Bytes Pub;
  };
  std::optional<PreviousKey> Previous;
};

// The first enabled-target snapshot: its process epoch (nanoseconds since 1970 in decimal) and the
// enabled names that have an endpoint, in the order rdp, vnc, stream. The run command builds the
// serving provider from it.
struct EnabledTargetSet {
  std::string Epoch;
  std::vector<std::string> Names;
};

struct resolvedConfig {
  bool Console = false;  // set by the run command, never by the file
  std::optional<fileV3> V3;
  ServingBaseline Baseline = ServingBaseline::kAbsent;  // the serving baseline request
  std::string SignalURL;
  std::vector<std::string> StunURLs;
  std::string StateDir;
  std::string Environment;  // "prod" or "dev"
  std::map<std::string, std::string> Targets;  // enabled name -> "127.0.0.1:<port>"
  EnabledTargetSet EnabledTargets;
  LeaseTrust Lease;
  std::string ApprovalPolicy;  // "off", "on" or "other-device"
  bool LegacyDevMode = false;
  Secret Token;  // "dev-v1:<hex of the secret>:<principal>" in legacy-dev mode, else empty
};

// The file's largest size and nesting.
inline constexpr size_t kConfigLimit = 16384;
inline constexpr int kConfigDepth = 16;

// Takes "rdp" out of the endpoints on an edition that cannot host it; the identity when unset.
using EditionFilter = std::function<std::map<std::string, std::string>(const std::map<std::string, std::string>&)>;

// Reads the whole file and decodes it with loadConfigData, the path as its name. Failure to read:
// "kiv-link: read config <path>: %w".
Result<resolvedConfig> loadConfig(const std::string& path, bool legacy_dev, const EditionFilter& edition = nullptr);

// Decodes and checks configuration bytes in a fixed order; the first failure is the only one
// reported, and nothing of a refused file is kept. The texts name the file as `name`:
//   "kiv-link: config <name>: baseline-config-invalid: servingBaseline selector is invalid"
//   "kiv-link: v3-composition-incomplete: invalid v3 config"
//   "kiv-link: parse config <name>: %w", "kiv-link: parse config <name>: trailing bytes after object"
//   the serving-baseline refusal "v3-composition-incomplete" for a v3 object that fails its checks
//   "kiv-link: config <name>: <what>" for the environment, legacy-dev mode, signalUrl, stateDir,
//   lease, approvalPolicy, targets, enabledTargets, principal and authSecretFile.
Result<resolvedConfig> loadConfigData(std::string_view bytes, std::string_view name, bool legacy_dev,
                                      const EditionFilter& edition = nullptr);

// The pre-scan of "servingBaseline": the request, or the baseline-config-invalid failure
// (without the prefix naming the file: "baseline-config-invalid").
Result<ServingBaseline> decodeServingBaselineRequest(std::string_view bytes);
// The pre-scan of "v3": spelled exactly and once, an object, holding only the seven names, none
// twice in any case.
Status validateV3ConfigMembers(std::string_view bytes);
// Endpoint per tag: the four built-in tags with their built-in ports, replaced by the file's.
Result<std::map<std::string, std::string>> resolveTargets(const std::optional<TargetPorts>& targets);

// The standard base64 of exactly 32 bytes that encode back to the same text and are not all zero.
bool CanonicalKey(std::string_view text);
// An https URL with a host, and no opaque part, user information, query or fragment.
bool AuthorizationBase(std::string_view text);

}  // namespace kiv::p2p::linkconfig

namespace kiv::json {
template <>
struct Codec<p2p::linkconfig::TargetPorts> {
  static Status Decode(const Value& in, p2p::linkconfig::TargetPorts& out, const Path& at, const CodecOptions&);
  static Value Encode(const p2p::linkconfig::TargetPorts& in, const CodecOptions&);
  static bool IsEmpty(const p2p::linkconfig::TargetPorts& in) { return in.ports.empty(); }
};
}  // namespace kiv::json
