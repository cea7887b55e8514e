// The broker's "desktop-observer" verb alone, for tests that run the observer's child without the
// broker's main: installed as a package's KIVHostBroker.exe, it is what the broker starts.
#include <string_view>
#include <vector>

#include "host/broker/console/desktop.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "desktop-observer") return 2;
  std::vector<std::string_view> args(argv + 2, argv + argc);
  return kiv::host::broker::RunDesktopObserverVerb(args);
}
