// The web-view message transport installed in the window shell: the shell starts it with its
// runtime-call processor when the application is made and stops it at shutdown, and every page
// message of a registered document goes through it.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/nativeconnect/transport.h"
#include "shell/application/app.h"

namespace kiv::cmd {

// The shell's form of a transport.
class ShellTransport final : public shell::application::Transport {
 public:
  explicit ShellTransport(std::shared_ptr<clients::nativeconnect::DravoTransport> transport);
  ~ShellTransport() override;

  // Starts the transport with the shell's processor: its calls are the shell's runtime calls.
  Status Start(const Context& ctx, shell::application::MessageProcessor& processor) override;
  // Stops the transport (its shutdown fence may refuse, keeping its documents); either way no
  // call reaches the shell's processor from then on (a call running in it is waited for), so the
  // processor may go with the application.
  Status Stop() override;
  // Empty: the page installs its transport through the bootstrap script.
  std::string JSClient() const override;

 private:
  class Processor;
  std::shared_ptr<clients::nativeconnect::DravoTransport> transport_;
  std::shared_ptr<Processor> processor_;
};

// A copy of `options` with `Transport` set to the transport and `RawMessageHandler` cleared, so
// that no page message goes around the transport.
shell::application::Options ApplicationOptions(const std::shared_ptr<clients::nativeconnect::DravoTransport>& transport,
                                               shell::application::Options options);

}  // namespace kiv::cmd
