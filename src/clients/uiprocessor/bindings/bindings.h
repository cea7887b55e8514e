// The desktop product's bound methods: binding objects whose every method forwards one fixed
// command name, with the page's wire text, to the processor's Dispatch; and the registrations
// that enter each method's numeric id in the window shell's binding table, with their undo.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/uiprocessor/processor.h"
#include "shell/application/app.h"
#include "shell/application/bindings.h"

namespace kiv::clients::uiprocessor {

const Error& ErrNilDesktopIPCDispatcher();           // "nil desktop IPC dispatcher"
const Error& ErrNilCertificateIPCDispatcher();       // "nil certificate IPC dispatcher"
const Error& ErrNilProfileIPCDispatcher();           // "nil profile IPC dispatcher"
const Error& ErrRDPCanvasUnavailable();              // "RDP canvas unavailable"
const Error& ErrNilDesktopIPCBindings();             // "nil desktop IPC bindings"
const Error& ErrInvalidDesktopIPCBindingSurface();   // "invalid desktop IPC binding surface"
const Error& ErrNilCertificateIPCBindings();         // "nil certificate IPC bindings"
const Error& ErrCertificateResponseUnavailable();    // "certificate response unavailable"
const Error& ErrNilProfileIPCBindings();             // "nil profile IPC bindings"
const Error& ErrNilRDPCanvasBindings();              // "nil RDP canvas bindings"

using Undo = std::function<void()>;

class Bindings : public shell::application::BindableService {
 public:
  static Result<std::unique_ptr<Bindings>> NewBindings(std::shared_ptr<Dispatcher> dispatcher);
  explicit Bindings(std::shared_ptr<Dispatcher> dispatcher) : dispatcher(std::move(dispatcher)) {}

  Result<std::string> DesktopBootstrap(const Context& ctx, std::string wire);
  Result<std::string> DesktopSnapshot(const Context& ctx, std::string wire);
  Result<std::string> DesktopSubscribe(const Context& ctx, std::string wire);
  Result<std::string> DesktopResync(const Context& ctx, std::string wire);
  Result<std::string> DesktopUnsubscribe(const Context& ctx, std::string wire);
  Result<std::string> DesktopPrepareIntent(const Context& ctx, std::string wire);
  Result<std::string> DesktopReadDeliveries(const Context& ctx, std::string wire);
  Result<std::string> LibrarySnapshot(const Context& ctx, std::string wire);
  Result<std::string> SaveSshProfile(const Context& ctx, std::string wire);
  Result<std::string> DeleteCredential(const Context& ctx, std::string wire);
  Result<std::string> DeleteProfile(const Context& ctx, std::string wire);
  Result<std::string> ListCredentials(const Context& ctx, std::string wire);
  Result<std::string> RequestNativeInteraction(const Context& ctx, std::string wire);
  Result<std::string> ListSessions(const Context& ctx, std::string wire);
  Result<std::string> GetSession(const Context& ctx, std::string wire);
  Result<std::string> ConnectSession(const Context& ctx, std::string wire);
  Result<std::string> DisconnectSession(const Context& ctx, std::string wire);
  Result<std::string> RespondHostKey(const Context& ctx, std::string wire);
  Result<std::string> SendSessionKey(const Context& ctx, std::string wire);
  Result<std::string> SetSessionAudio(const Context& ctx, std::string wire);
  Result<std::string> RequestStreamSAS(const Context& ctx, std::string wire);

  std::string BindingTypeName() const override { return "clients/uiprocessor.Bindings"; }
  std::vector<shell::application::MethodBinding> BindingMethods() override;

 private:
  std::shared_ptr<Dispatcher> dispatcher;
};

class CertificateBindingsV3 : public shell::application::BindableService {
 public:
  static Result<std::unique_ptr<CertificateBindingsV3>> NewCertificateBindingsV3(std::shared_ptr<Dispatcher> dispatcher);
  explicit CertificateBindingsV3(std::shared_ptr<Dispatcher> dispatcher) : dispatcher(std::move(dispatcher)) {}
  Result<std::string> RespondCertificate(const Context& ctx, std::string wire);
  std::string BindingTypeName() const override { return "clients/uiprocessor.CertificateBindingsV3"; }
  std::vector<shell::application::MethodBinding> BindingMethods() override;

 private:
  std::shared_ptr<Dispatcher> dispatcher;
};

class ProfileBindingsV3 : public shell::application::BindableService {
 public:
  static Result<std::unique_ptr<ProfileBindingsV3>> NewProfileBindingsV3(std::shared_ptr<Dispatcher> dispatcher);
  explicit ProfileBindingsV3(std::shared_ptr<Dispatcher> dispatcher) : dispatcher(std::move(dispatcher)) {}
  Result<std::string> SaveVncProfile(const Context& ctx, std::string wire);
  Result<std::string> SaveRdpProfile(const Context& ctx, std::string wire);
  std::string BindingTypeName() const override { return "clients/uiprocessor.ProfileBindingsV3"; }
  std::vector<shell::application::MethodBinding> BindingMethods() override;

 private:
  std::shared_ptr<Dispatcher> dispatcher;
};

class CanvasBindingsV3 : public shell::application::BindableService {
 public:
  static Result<std::unique_ptr<CanvasBindingsV3>> NewCanvasBindingsV3(std::shared_ptr<Processor> processor);
  explicit CanvasBindingsV3(std::shared_ptr<Processor> processor) : processor(std::move(processor)) {}
  Result<std::string> SetCanvasRect(const Context& ctx, std::string wire);
  std::string BindingTypeName() const override { return "clients/uiprocessor.CanvasBindingsV3"; }
  std::vector<shell::application::MethodBinding> BindingMethods() override;

 private:
  std::shared_ptr<Processor> processor;
};

// The processor's workspace services. This system offers no workspace, so there are none, and
// the closer, which the desktop assembly runs among its clean-up steps, does nothing.
struct WorkspaceServicesResult {
  std::vector<shell::application::Service> services;
  Undo closer;
};
Result<WorkspaceServicesResult> WorkspaceServices(const std::shared_ptr<Processor>& processor);

Result<Undo> RegisterMethodIDs(Bindings* bindings);
Result<Undo> RegisterMethodIDsV3(Bindings* bindings, std::string_view variant);
Result<Undo> RegisterCertificateMethodIDV3(CertificateBindingsV3* bindings, std::string_view variant);
Result<Undo> RegisterProfileMethodIDsV3(ProfileBindingsV3* bindings);
Result<Undo> RegisterCanvasMethodIDV3(CanvasBindingsV3* bindings);

}  // namespace kiv::clients::uiprocessor
