// The package capability record: client-update-capabilities.json inside every client package,
// which ties the package to the self-test contract this program implements (the codecs digest)
// and to the toolchain that built its executables.
//
// Every executable of the client carries a build record, the text "KIV-BUILD-TOOLCHAIN=" followed
// by the toolchain version and a zero byte (kBuildRecord; any program that links this library
// holds it). ReadProbeContract finds it in the package's KivConnect.exe without running the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/lenient.h"
#include "p2p/updatefeed/verifier.h"

namespace kiv::clients::selfupdate {

inline constexpr std::string_view kCapabilitiesFile = "client-update-capabilities.json";
inline constexpr int64_t kMaxCapabilitiesBytes = 4096;

struct ProbeContract {
  uint64_t ABI = 0;
  std::string Codecs;
  std::string Toolchain;
  bool operator==(const ProbeContract&) const = default;
  static const json::LenientMembers<ProbeContract>& Members();
};

// The toolchain version of this build ("gcc " and the compiler's version).
std::string_view BuildToolchain();
// The probe contract digest of this build: the codecs and probes it implements.
const std::string& ProbeContractDigest();
// The build record as it stands in this program.
extern const char kBuildRecord[];

// The toolchain an executable's build record names; ErrIncompatibleRelease when it has none.
Result<std::string> ReadBuildRecord(const p2p::updatefeed::File& file);

// The package's capability record, canonical, of probe ABI 1 with a digest text, naming the
// toolchain of the package's KivConnect.exe and of this build (`build_toolchain`); else
// ErrIncompatibleRelease. A failure to read the record's bytes is returned unchanged.
Result<ProbeContract> ReadProbeContract(p2p::updatefeed::Package* package,
                                        std::string_view build_toolchain = BuildToolchain());

}  // namespace kiv::clients::selfupdate
