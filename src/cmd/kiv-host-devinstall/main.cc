// kiv-host-devinstall: lays out a development install of the built programs under a platform
// root, signed by a development signing hierarchy (scripts/dev-signing), with the owned services
// recorded and the machine provisioned for its owner (run as root; scripts/run-host runs it).
//
//   kiv-host-devinstall --root <platform root> --signing <hierarchy folder> --runtime-uid <n>
//                       --owner-uid <n> --program <member>=<file>...
//                       [--worker-uid <n> --stream-program <member>=<file>...
//                        --shadow-library <file> --shadow-build-config <file> --shadow-empty-object <file>]
//
// Every program member of the package is given once (KIVHostBroker.exe, KIVHostSession.exe,
// kiv-ruri.exe, KIVHostPreview.exe, KIVHostServiceSetup.exe). The stream options make the
// package one of the attended stream scope: each stream program given once
// (KIVHostStreamWorker.exe, KIVHostStreamAgent.exe, KIVHostSecureNotice.exe,
// KIVHostSASPolicy.exe), the stream worker's account, and the built libraries its shadow folder
// is laid out from. Prints the package folder. Exit codes: 0 done, 1 the install failed (the
// reason on standard error), 2 bad arguments.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "cmd/common/program.h"
#include "host/devinstall/devinstall.h"

namespace {

int Usage(const std::string& why) {
  std::fprintf(stderr, "kiv-host-devinstall: %s\n", why.c_str());
  return 2;
}

bool Number(const std::string& text, uint32_t& out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto stop = kiv::cmd::BeginProgram("kiv-host-devinstall", 1)) return *stop;
  kiv::host::devinstall::DevInstallOptions o;
  bool runtime = false, owner = false;
  // The stream scope, when any of its options is given.
  kiv::host::devinstall::DevStream stream;
  bool streamed = false, worker = false;
  auto member_file = [](const std::string& flag, const std::string& value,
                        std::map<std::string, std::string>& into) -> std::optional<std::string> {
    size_t eq = value.find('=');
    if (eq == std::string::npos || eq == 0) return flag + " takes <member>=<file>";
    if (!into.emplace(value.substr(0, eq), value.substr(eq + 1)).second) {
      return flag + " " + value.substr(0, eq) + " is given twice";
    }
    return std::nullopt;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return Usage(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--root") {
      o.root = value;
    } else if (flag == "--signing") {
      o.signing = value;
    } else if (flag == "--runtime-uid") {
      if (!Number(value, o.runtime_uid)) return Usage("--runtime-uid is a number");
      runtime = true;
    } else if (flag == "--owner-uid") {
      uint32_t uid = 0;
      if (!Number(value, uid)) return Usage("--owner-uid is a number");
      o.owner_uid = uid;
      owner = true;
    } else if (flag == "--program") {
      if (auto wrong = member_file(flag, value, o.programs)) return Usage(*wrong);
    } else if (flag == "--stream-program") {
      if (auto wrong = member_file(flag, value, stream.programs)) return Usage(*wrong);
      streamed = true;
    } else if (flag == "--worker-uid") {
      if (!Number(value, stream.worker_uid)) return Usage("--worker-uid is a number");
      streamed = worker = true;
    } else if (flag == "--shadow-library") {
      stream.shadow.library = value;
      streamed = true;
    } else if (flag == "--shadow-build-config") {
      stream.shadow.build_config = value;
      streamed = true;
    } else if (flag == "--shadow-empty-object") {
      stream.shadow.empty_object = value;
      streamed = true;
    } else {
      return Usage("unknown option " + flag);
    }
  }
  if (o.root.empty() || o.signing.empty() || !runtime || !owner) {
    return Usage("needs --root, --signing, --runtime-uid, --owner-uid and the programs");
  }
  if (streamed) {
    if (!worker || stream.shadow.library.empty() || stream.shadow.build_config.empty() ||
        stream.shadow.empty_object.empty()) {
      return Usage("the stream scope needs --worker-uid, --shadow-library, --shadow-build-config, "
                   "--shadow-empty-object and the stream programs");
    }
    o.stream = std::move(stream);
  }
  auto done = kiv::host::devinstall::InstallDevelopment(o);
  if (!done) {
    std::fprintf(stderr, "kiv-host-devinstall: %s\n", done.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", done->package_directory.c_str());
  return 0;
}
