// KIVHostSecureNotice: the banner the broker starts on the secure desktop while devices are
// connected (native/securenotice/program.h).
#include <string_view>
#include <vector>

#include "native/securenotice/program.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return kiv::native::securenotice::RunSecureNotice(args);
}
