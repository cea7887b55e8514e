// KIVHostStreamAgent: the stream agent the broker starts on the console's input desktop
// (native/streamagent/program.h).
#include <string_view>
#include <vector>

#include "native/streamagent/program.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return kiv::native::streamagent::RunStreamAgent(args);
}
