#include "clients/uiprocessor/bindings/bindings.h"

#include <utility>

#include "clients/contract/clientconnectv3/catalog.h"
#include "clients/contract/desktopconnectv2/catalog.h"
#include "clients/contract/desktopconnectv3/catalog.h"

namespace kiv::clients::uiprocessor {

KIV_DEFINE_SENTINEL(ErrNilDesktopIPCDispatcher, "nil desktop IPC dispatcher")
KIV_DEFINE_SENTINEL(ErrNilCertificateIPCDispatcher, "nil certificate IPC dispatcher")
KIV_DEFINE_SENTINEL(ErrNilProfileIPCDispatcher, "nil profile IPC dispatcher")
KIV_DEFINE_SENTINEL(ErrRDPCanvasUnavailable, "RDP canvas unavailable")
KIV_DEFINE_SENTINEL(ErrNilDesktopIPCBindings, "nil desktop IPC bindings")
KIV_DEFINE_SENTINEL(ErrInvalidDesktopIPCBindingSurface, "invalid desktop IPC binding surface")
KIV_DEFINE_SENTINEL(ErrNilCertificateIPCBindings, "nil certificate IPC bindings")
KIV_DEFINE_SENTINEL(ErrCertificateResponseUnavailable, "certificate response unavailable")
KIV_DEFINE_SENTINEL(ErrNilProfileIPCBindings, "nil profile IPC bindings")
KIV_DEFINE_SENTINEL(ErrNilRDPCanvasBindings, "nil RDP canvas bindings")

namespace app = shell::application;
namespace dc2 = contract::desktopconnectv2;

namespace {

const app::MethodBinding* Find(const std::vector<app::MethodBinding>& methods, std::string_view name) {
  for (const auto& m : methods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// (context, text) → (text, error), as the window shell prints the types.
bool BoundShape(const app::MethodBinding& m) {
  return m.inputs.size() == 2 && m.inputs[0].IsType("context.Context") && m.inputs[1].IsType("string") &&
         m.outputs.size() == 2 && m.outputs[0].IsType("string") && m.outputs[1].IsError();
}

Undo Unregister(std::vector<std::string> identities) {
  return [identities = std::move(identities)] {
    for (const auto& id : identities) app::UnregisterBindingMethodIdentity(id);
  };
}

Result<Undo> RegisterFixed(std::vector<app::MethodBinding> methods,
                           const std::vector<std::pair<std::string_view, std::uint32_t>>& rows) {
  std::vector<std::string> done;
  for (const auto& [name, id] : rows) {
    if (const auto* m = Find(methods, name)) {
      app::RegisterBindingMethodIdentity(m->identity, id);
      done.push_back(m->identity);
    }
  }
  return Unregister(std::move(done));
}

}  // namespace

Result<std::unique_ptr<Bindings>> Bindings::NewBindings(std::shared_ptr<Dispatcher> dispatcher) {
  if (!dispatcher) return Fail(ErrNilDesktopIPCDispatcher());
  return std::make_unique<Bindings>(std::move(dispatcher));
}

Result<std::string> Bindings::DesktopBootstrap(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "desktop.bootstrap", wire);
}
Result<std::string> Bindings::DesktopSnapshot(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "desktop.snapshot", wire);
}
Result<std::string> Bindings::DesktopSubscribe(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "desktop.subscribe", wire);
}
Result<std::string> Bindings::DesktopResync(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "desktop.resync", wire);
}
Result<std::string> Bindings::DesktopUnsubscribe(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "desktop.unsubscribe", wire);
}
Result<std::string> Bindings::DesktopPrepareIntent(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "desktop.intent.prepare", wire);
}
Result<std::string> Bindings::DesktopReadDeliveries(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "desktop.delivery.read", wire);
}
Result<std::string> Bindings::LibrarySnapshot(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "library.snapshot", wire);
}
Result<std::string> Bindings::SaveSshProfile(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "library.sshProfile.save", wire);
}
Result<std::string> Bindings::DeleteCredential(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "credentials.delete", wire);
}
Result<std::string> Bindings::DeleteProfile(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "library.profile.delete", wire);
}
Result<std::string> Bindings::ListCredentials(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "credentials.list", wire);
}
Result<std::string> Bindings::RequestNativeInteraction(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "native.interaction.request", wire);
}
Result<std::string> Bindings::ListSessions(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "sessions.list", wire);
}
Result<std::string> Bindings::GetSession(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "sessions.get", wire);
}
Result<std::string> Bindings::ConnectSession(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "sessions.connect", wire);
}
Result<std::string> Bindings::DisconnectSession(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "sessions.disconnect", wire);
}
Result<std::string> Bindings::RespondHostKey(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "prompt.hostKey.respond", wire);
}
Result<std::string> Bindings::SendSessionKey(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "sessions.key", wire);
}
Result<std::string> Bindings::SetSessionAudio(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "sessions.audio", wire);
}
Result<std::string> Bindings::RequestStreamSAS(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "sessions.secureAttention", wire);
}

std::vector<app::MethodBinding> Bindings::BindingMethods() {
  return {
      shell::application::BindMethod("DesktopBootstrap", &Bindings::DesktopBootstrap, this),
      shell::application::BindMethod("DesktopSnapshot", &Bindings::DesktopSnapshot, this),
      shell::application::BindMethod("DesktopSubscribe", &Bindings::DesktopSubscribe, this),
      shell::application::BindMethod("DesktopResync", &Bindings::DesktopResync, this),
      shell::application::BindMethod("DesktopUnsubscribe", &Bindings::DesktopUnsubscribe, this),
      shell::application::BindMethod("DesktopPrepareIntent", &Bindings::DesktopPrepareIntent, this),
      shell::application::BindMethod("DesktopReadDeliveries", &Bindings::DesktopReadDeliveries, this),
      shell::application::BindMethod("LibrarySnapshot", &Bindings::LibrarySnapshot, this),
      shell::application::BindMethod("SaveSshProfile", &Bindings::SaveSshProfile, this),
      shell::application::BindMethod("DeleteCredential", &Bindings::DeleteCredential, this),
      shell::application::BindMethod("DeleteProfile", &Bindings::DeleteProfile, this),
      shell::application::BindMethod("ListCredentials", &Bindings::ListCredentials, this),
      shell::application::BindMethod("RequestNativeInteraction", &Bindings::RequestNativeInteraction, this),
      shell::application::BindMethod("ListSessions", &Bindings::ListSessions, this),
      shell::application::BindMethod("GetSession", &Bindings::GetSession, this),
      shell::application::BindMethod("ConnectSession", &Bindings::ConnectSession, this),
      shell::application::BindMethod("DisconnectSession", &Bindings::DisconnectSession, this),
      shell::application::BindMethod("RespondHostKey", &Bindings::RespondHostKey, this),
      shell::application::BindMethod("SendSessionKey", &Bindings::SendSessionKey, this),
      shell::application::BindMethod("SetSessionAudio", &Bindings::SetSessionAudio, this),
      shell::application::BindMethod("RequestStreamSAS", &Bindings::RequestStreamSAS, this),
  };
}

Result<std::unique_ptr<CertificateBindingsV3>> CertificateBindingsV3::NewCertificateBindingsV3(
    std::shared_ptr<Dispatcher> dispatcher) {
  if (!dispatcher) return Fail(ErrNilCertificateIPCDispatcher());
  return std::make_unique<CertificateBindingsV3>(std::move(dispatcher));
}

Result<std::string> CertificateBindingsV3::RespondCertificate(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "prompt.certificate.respond", wire);
}

std::vector<app::MethodBinding> CertificateBindingsV3::BindingMethods() {
  return {app::BindMethod("RespondCertificate", &CertificateBindingsV3::RespondCertificate, this)};
}

Result<std::unique_ptr<ProfileBindingsV3>> ProfileBindingsV3::NewProfileBindingsV3(std::shared_ptr<Dispatcher> dispatcher) {
  if (!dispatcher) return Fail(ErrNilProfileIPCDispatcher());
  return std::make_unique<ProfileBindingsV3>(std::move(dispatcher));
}

Result<std::string> ProfileBindingsV3::SaveVncProfile(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "library.vncProfile.save", wire);
}

Result<std::string> ProfileBindingsV3::SaveRdpProfile(const Context& ctx, std::string wire) {
  return dispatcher->Dispatch(ctx, "library.rdpProfile.save", wire);
}

std::vector<app::MethodBinding> ProfileBindingsV3::BindingMethods() {
  return {app::BindMethod("SaveVncProfile", &ProfileBindingsV3::SaveVncProfile, this),
          app::BindMethod("SaveRdpProfile", &ProfileBindingsV3::SaveRdpProfile, this)};
}

Result<std::unique_ptr<CanvasBindingsV3>> CanvasBindingsV3::NewCanvasBindingsV3(std::shared_ptr<Processor> processor) {
  if (!processor || processor->Version() != 3 || !(processor->RDPDomain() || processor->VNCDomain())) {
    return Fail(ErrRDPCanvasUnavailable());
  }
  return std::make_unique<CanvasBindingsV3>(std::move(processor));
}

Result<std::string> CanvasBindingsV3::SetCanvasRect(const Context& ctx, std::string wire) {
  return processor->Dispatch(ctx, "sessions.canvasRect", wire);
}

std::vector<app::MethodBinding> CanvasBindingsV3::BindingMethods() {
  return {app::BindMethod("SetCanvasRect", &CanvasBindingsV3::SetCanvasRect, this)};
}

Result<Undo> RegisterMethodIDs(Bindings* bindings) {
  if (!bindings) return Fail(ErrNilDesktopIPCBindings());
  std::vector<dc2::Method> rows = dc2::BaseMethods();
  rows.push_back(*dc2::RDPVNCDomainMethodForCommand("sessions.secureAttention"));
  const std::vector<app::MethodBinding> methods = bindings->BindingMethods();
  std::vector<std::string> done;
  for (const auto& row : rows) {
    const app::MethodBinding* m = Find(methods, row.Name);
    if (!m || !BoundShape(*m)) {
      Unregister(std::move(done))();
      return Fail(ErrInvalidDesktopIPCBindingSurface());
    }
    app::RegisterBindingMethodIdentity(m->identity, row.ID);
    done.push_back(m->identity);
  }
  return Unregister(std::move(done));
}

Result<Undo> RegisterMethodIDsV3(Bindings* bindings, std::string_view variant) {
  if (!bindings) return Fail(ErrNilDesktopIPCBindings());
  auto rows = contract::clientconnectv3::Methods(variant);
  if (!rows) return Fail(rows.error());
  for (const char* command : {"sessions.audio", "sessions.key"}) {
    if (auto row = contract::desktopconnectv3::MethodForCommand(command)) rows->push_back(*row);
  }
  std::vector<std::pair<std::string_view, std::uint32_t>> named;
  for (const auto& row : *rows) named.emplace_back(row.Name, row.ID);
  return RegisterFixed(bindings->BindingMethods(), named);
}

Result<Undo> RegisterCertificateMethodIDV3(CertificateBindingsV3* bindings, std::string_view variant) {
  if (!bindings) return Fail(ErrNilCertificateIPCBindings());
  auto row = contract::clientconnectv3::MethodForCommand(variant, "prompt.certificate.respond");
  const auto methods = bindings->BindingMethods();
  const app::MethodBinding* m = Find(methods, "RespondCertificate");
  if (!row || !m) return Fail(ErrCertificateResponseUnavailable());
  app::RegisterBindingMethodIdentity(m->identity, row->ID);
  return Unregister({m->identity});
}

Result<Undo> RegisterProfileMethodIDsV3(ProfileBindingsV3* bindings) {
  if (!bindings) return Fail(ErrNilProfileIPCBindings());
  return RegisterFixed(bindings->BindingMethods(), {{"SaveVncProfile", 0xC3030011}, {"SaveRdpProfile", 0xC3030012}});
}

Result<Undo> RegisterCanvasMethodIDV3(CanvasBindingsV3* bindings) {
  if (!bindings) return Fail(ErrNilRDPCanvasBindings());
  return RegisterFixed(bindings->BindingMethods(), {{"SetCanvasRect", 0xC3030013}});
}

Result<WorkspaceServicesResult> WorkspaceServices(const std::shared_ptr<Processor>&) {
  return WorkspaceServicesResult{{}, [] {}};
}

}  // namespace kiv::clients::uiprocessor
