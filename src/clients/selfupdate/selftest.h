// The update self-tests' files and the live data seal: the launcher's compatibility control
// (probe.json), the acknowledgement of a passed run (ack.json), the throwaway fixture folder of a
// transaction, and the seal that proves a health run left the user's live data as it was.
//
// Both files are in the installation store's canonical form: the record's own encoding, byte for
// byte. The seal is the SHA-256 over six entries of the client data root ("credentials.vault",
// "store-v2", "store-v3", "identity", "ruzozar", "secrets"): for a missing entry "absent:<name>\n";
// for every private regular file at or below it, in walk order (names in byte order, a subfolder
// walked whole before the next name), its path relative to the data root, ":", its size in
// decimal, ":" and its bytes. Files ending in ".lock" or ".guard" are left out; a link anywhere is
// the compatibility error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/lenient.h"

namespace kiv::clients::selfupdate {

inline constexpr int64_t kMaxProbeControlBytes = 4096;

struct CompatibilityControl {
  uint64_t Step = 0;
  std::string Contract;
  bool operator==(const CompatibilityControl&) const = default;
  static const json::LenientMembers<CompatibilityControl>& Members();
};

struct ProbeAcknowledgement {
  std::string Transaction;
  std::string Artifact;
  std::string Contract;
  std::string LiveSeal;
  uint64_t Step = 0;
  bool operator==(const ProbeAcknowledgement&) const = default;
  static const json::LenientMembers<ProbeAcknowledgement>& Members();
};

std::string ProbePath(const std::string& install_root, std::string_view id);
std::string AckPath(const std::string& install_root, std::string_view id);
std::string CompatibilityFixture(const std::string& install_root, std::string_view id);

// A new error "client data compatibility verification failed" on every call.
Error UpdateCompatibilityError();

// probe.json of the transaction: read as a private file of at most 4,096 bytes (its failure
// unchanged) and decoded canonically (the decoder's first failure as it reports it, any other
// refusal ErrStateCorrupt).
Result<CompatibilityControl> ReadCompatibilityControl(const std::string& install_root, std::string_view id);
// ack.json of the transaction, canonical, written as a private file (an existing one replaced).
Status WriteProbeAcknowledgement(const std::string& install_root, std::string_view id,
                                 const ProbeAcknowledgement& ack);

// One component's compatibility probe on the fixture folder at a level.
using CompatibilityProbe = std::function<Status(std::string_view folder, uint64_t level)>;

// The compatibility fixture at a level: above 3 the compatibility error with nothing touched;
// else the vault's probe (which makes or advances the fixture vault), then `later` in order (the
// device library's and the link's, which work in that vault), the first failure unchanged.
Status RunCompatibilityFixture(std::string_view folder, uint64_t level, const std::vector<CompatibilityProbe>& later);

// The seal of the client data root's live data, 64 lower-case hexadecimal characters.
Result<std::string> LiveDataSeal(const std::string& data_root);

}  // namespace kiv::clients::selfupdate
