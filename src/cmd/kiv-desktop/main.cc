// kiv-desktop: the desktop client over a page folder, for developers (the shipped entry is the
// host manager, kiv-connect). Usage: kiv-desktop --assets DIR. Its lifecycle lines go to
// standard error (KIV_LIFECYCLE ...). Exit codes: 0 a normal end, 1 a failed desktop run, 2
// refused arguments.
#include <string>
#include <vector>

#include "clients/streamsecretpolicy/policy.h"
#include "cmd/common/lifecycle.h"
#include "cmd/common/program.h"
#include "cmd/kiv-desktop/desktop_program.h"

int main(int argc, char** argv) {
  // As in kiv-connect: the variables through which a library would write session secrets to a
  // file go before any thread can read the environment.
  (void)kiv::clients::streamsecretpolicy::ScrubEnvironment();
  kiv::cmd::kivdesktop::PointBoundaryLog();
  kiv::cmd::ProcessLifecycle();
  if (auto code = kiv::cmd::BeginProgram("kiv-desktop", 1)) return *code;
  kiv::cmd::kivdesktop::DesktopProgramDeps deps;
  deps.args.assign(argv + 1, argv + argc);
  return kiv::cmd::kivdesktop::RunDesktopProgram(std::move(deps));
}
