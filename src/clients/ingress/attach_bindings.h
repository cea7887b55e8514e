// The bound methods that hand the page an attach ticket for a live session's terminal or VNC
// viewer, and the AI-task readiness of a session. Each takes the session id from the page, finds
// the calling document through the UI command processor, asks the DomainHost and checks the
// answer before the page sees it. The page gets one fixed error per method, whatever failed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/lenient.h"
#include "clients/contract/clientconnectv3/catalog.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/localattach/broker.h"
#include "clients/uiprocessor/document.h"
#include "clients/uiprocessor/processor.h"
#include "shell/application/app.h"
#include "shell/application/bindings.h"

namespace kiv::clients::ingress {

const Error& ErrNilTerminalBindingsProcessor();       // "nil terminal bindings processor"
const Error& ErrTerminalAttachmentUnavailableSetup();  // "terminal attachment unavailable"
const Error& ErrNilTerminalBindings();                // "nil terminal bindings"
const Error& ErrInvalidTerminalBindingSurface();      // "invalid terminal binding surface"
const Error& ErrTerminalAttachmentUnavailable();      // "TERMINAL_ATTACHMENT_UNAVAILABLE"
const Error& ErrNilVNCBindingsProcessor();            // "nil VNC bindings processor"
const Error& ErrVNCAttachmentUnavailable();           // "VNC attachment unavailable"
const Error& ErrNilVNCBindings();                     // "nil VNC bindings"
const Error& ErrInvalidVNCBindingSurface();           // "invalid VNC binding surface"
const Error& ErrAutomationReadinessUnavailable();     // "automation readiness unavailable"

using AutomationReadiness = contract::clientconnectv3::AutomationReadiness;
using localattach::Descriptor;

// What the bindings use of the UI command processor: the calling document of a bound call, the
// contract version, and the host the processor executes through (the DomainHost).
class BindingProcessor {
 public:
  virtual ~BindingProcessor() = default;
  virtual Result<std::shared_ptr<uiprocessor::NativeDocument>> documentForContext(const Context& ctx) = 0;
  virtual std::uint64_t Version() const = 0;
  virtual std::shared_ptr<uiprocessor::Host> Host() const = 0;
};

// The processor viewed for the bindings, with the host it was made with.
std::shared_ptr<BindingProcessor> ProcessorForBindings(std::shared_ptr<uiprocessor::Processor> processor,
                                                       std::shared_ptr<uiprocessor::Host> host);

// A session id from the page: 1 to 255 bytes of UTF-8 without controls, format characters or
// line and paragraph separators.
bool validDirectSessionID(std::string_view id);
// The descriptor rules of each attach server.
bool ValidTerminalDescriptor(const Descriptor& descriptor);
bool ValidVNCDescriptor(const Descriptor& descriptor);

using Unregister = std::function<void()>;

// The bound terminal attach method, a service of the window shell.
class TerminalBindings : public shell::application::BindableService {
 public:
  TerminalBindings(std::shared_ptr<BindingProcessor> processor, std::shared_ptr<desktopstate::NativeAttacher> attacher)
      : processor(std::move(processor)), attacher(std::move(attacher)) {}
  Result<Descriptor> TerminalAttach(const Context& ctx, std::string session_id);
  std::uint64_t processor_version() const { return processor ? processor->Version() : 0; }
  std::string BindingTypeName() const override { return "clients/ingress.TerminalBindings"; }
  std::vector<shell::application::MethodBinding> BindingMethods() override;

 private:
  std::shared_ptr<BindingProcessor> processor;
  std::shared_ptr<desktopstate::NativeAttacher> attacher;
};

// The bound VNC attach method, a service of the window shell.
class VncBindings : public shell::application::BindableService {
 public:
  VncBindings(std::shared_ptr<BindingProcessor> processor, std::shared_ptr<desktopstate::NativeVNCAttacher> attacher)
      : processor(std::move(processor)), attacher(std::move(attacher)) {}
  Result<Descriptor> VncAttach(const Context& ctx, std::string session_id);
  std::uint64_t processor_version() const { return processor ? processor->Version() : 0; }
  std::string BindingTypeName() const override { return "clients/ingress.VncBindings"; }
  std::vector<shell::application::MethodBinding> BindingMethods() override;

 private:
  std::shared_ptr<BindingProcessor> processor;
  std::shared_ptr<desktopstate::NativeVNCAttacher> attacher;
};

// The bound automation readiness method, a service of the window shell.
class AutomationReadinessBindings : public shell::application::ServiceInstance,
                                    public shell::application::BindableService {
 public:
  AutomationReadinessBindings(std::shared_ptr<BindingProcessor> processor,
                              std::shared_ptr<desktopstate::NativeAutomationReadiness> host)
      : processor(std::move(processor)), host(std::move(host)) {}
  Result<contract::clientconnectv3::AutomationReadiness> AutomationReadiness(const Context& ctx,
                                                                            std::string session_id);
  std::string BindingTypeName() const override { return "clients/ingress.AutomationReadinessBindings"; }
  std::vector<shell::application::MethodBinding> BindingMethods() override;

 private:
  std::shared_ptr<BindingProcessor> processor;
  std::shared_ptr<desktopstate::NativeAutomationReadiness> host;
};

Result<std::shared_ptr<TerminalBindings>> NewTerminalBindings(std::shared_ptr<BindingProcessor> processor);
Result<std::shared_ptr<VncBindings>> NewVncBindings(std::shared_ptr<BindingProcessor> processor);

// Each binds its method under the id for the processor's contract version and answers the
// operation that removes the binding.
Result<Unregister> RegisterTerminalMethodID(const std::shared_ptr<TerminalBindings>& bindings);
Result<Unregister> RegisterVncMethodID(const std::shared_ptr<VncBindings>& bindings);
Result<Unregister> RegisterAutomationReadinessMethodID(const std::shared_ptr<AutomationReadinessBindings>& bindings);

// The method ids of the three bindings for a processor of `version`.
std::uint32_t TerminalAttachMethodID(std::uint64_t version);
std::uint32_t VncAttachMethodID(std::uint64_t version);
inline constexpr std::uint32_t kAutomationReadinessMethodID = 0xC3030103;

}  // namespace kiv::clients::ingress

namespace kiv::json {
// A descriptor as a bound method's result: its own encoding, never read back.
template <>
struct Lenient<clients::localattach::Descriptor> {
  static Status Write(std::string& out, const clients::localattach::Descriptor& in) {
    out += in.ToJSON();
    return Ok();
  }
};
// A readiness record as a bound method's result: {"sessionId", "generation", "protocol", "ready",
// "reason" (left out when empty)}; never read back.
template <>
struct Lenient<clients::contract::clientconnectv3::AutomationReadiness> {
  static Status Write(std::string& out, const clients::contract::clientconnectv3::AutomationReadiness& in);
};
}  // namespace kiv::json
