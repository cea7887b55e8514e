// What the desktop composition hands the platform's configuration hook: the application options
// being built, the UI command processor, the web-view transport, the Runtime, the clean-up (to
// which the hook appends its own steps) and what became of the sign-in composition.
#pragma once

#include <functional>
#include <memory>

#include "base/error/error.h"
#include "clients/desktop/cleanup.h"
#include "clients/desktop/login_composition.h"
#include "clients/desktop/target.h"
#include "clients/desktopstate/runtime.h"
#include "clients/nativeconnect/transport.h"
#include "clients/uiprocessor/processor.h"
#include "shell/application/app.h"

namespace kiv::clients::desktop {

struct DesktopConfigureArgs {
  shell::application::Options& options;
  std::shared_ptr<uiprocessor::Processor> processor;
  std::shared_ptr<nativeconnect::DravoTransport> transport;
  desktopstate::Runtime& runtime;
  desktopConnectCleanup& cleanup;
  desktopLoginCompositionOutcome outcome;
  // What the client updates read of the composition beside the transport: the Runtime's update
  // idleness, the sign-in front's (none without a front) and the session manager's update fence.
  // They hold the composition weakly: once it is gone they answer busy or unavailable.
  struct UpdateParts {
    std::function<bool()> runtime_idle;
    std::function<bool()> login_idle;
    std::function<Result<std::function<void()>>()> fence_sessions;
  } updates;
};

}  // namespace kiv::clients::desktop
