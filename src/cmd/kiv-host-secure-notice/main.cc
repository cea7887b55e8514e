// KIVHostSecureNotice: the banner the broker starts on the secure desktop while devices are
// connected (native/securenotice/program.h).
#include <string_view>
#include <vector>

#include "native/securenotice/program.h"

#if defined(__SANITIZE_ADDRESS__)
// The helper runs in a job limited to one active process, where the leak checker's own process
// cannot start: a clean end would read as its failure.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return kiv::native::securenotice::RunSecureNotice(args);
}
