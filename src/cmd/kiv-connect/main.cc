// kiv-connect (KivConnect): the one program that is the desktop client and, installed as
// KIVHostPreview, the host manager. Its start runs in a fixed order: the client update
// self-test ("--kiv-update-health" or "--kiv-update-compat" with a transaction id), the check of
// the embedded page assets, the host manager (no argument, "--tray", "--machine-service",
// "--package-maintenance=<verb>"), and the desktop client for a start the host manager leaves.
// Its lifecycle lines go to standard error (KIV_LIFECYCLE ...). Exit codes: 0 a normal end, 1
// a refused or failed start.
#include <string>
#include <vector>

#include "cmd/common/lifecycle.h"
#include "cmd/common/program.h"
#include "clients/streamsecretpolicy/policy.h"
#include "cmd/kiv-connect/kiv_connect.h"

int main(int argc, char** argv) {
  // The variables through which a library would write session secrets to a file go before any
  // thread (the diagnostics writer is the first) can read the environment, and so before any
  // child inherits them. A refused crash-traceback setting leaves them for the stream policy to
  // refuse at its establishment.
  (void)kiv::clients::streamsecretpolicy::ScrubEnvironment();
  kiv::cmd::ProcessLifecycle();  // the two start instants, before anything else runs
  if (auto code = kiv::cmd::BeginProgram("kiv-connect", 1)) return *code;
  kiv::cmd::kivconnect::KivConnectDeps deps;
  deps.args.assign(argv + 1, argv + argc);
  return kiv::cmd::kivconnect::RunKivConnect(std::move(deps));
}
