// What the desktop composition hands the platform's configuration hook: the application options
// being built, the UI command processor, the web-view transport, the Runtime, the clean-up (to
// which the hook appends its own steps) and what became of the sign-in composition.
#pragma once

#include <memory>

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
};

}  // namespace kiv::clients::desktop
