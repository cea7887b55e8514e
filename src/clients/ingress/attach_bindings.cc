#include "clients/ingress/attach_bindings.h"

#include <unicode/uchar.h>

#include <charconv>
#include <utility>

#include "base/encoding/encoding.h"
#include "base/encoding/utf8.h"
#include "base/json/json.h"
#include "base/secret/secret.h"
#include "clients/ingress/sync_records.h"
#include "clients/ingress/task_services.h"
#include "shell/application/bindings.h"

namespace kiv::clients::ingress {

KIV_DEFINE_SENTINEL(ErrNilTerminalBindingsProcessor, "nil terminal bindings processor")
KIV_DEFINE_SENTINEL(ErrTerminalAttachmentUnavailableSetup, "terminal attachment unavailable")
KIV_DEFINE_SENTINEL(ErrNilTerminalBindings, "nil terminal bindings")
KIV_DEFINE_SENTINEL(ErrInvalidTerminalBindingSurface, "invalid terminal binding surface")
KIV_DEFINE_SENTINEL(ErrTerminalAttachmentUnavailable, "TERMINAL_ATTACHMENT_UNAVAILABLE")
KIV_DEFINE_SENTINEL(ErrNilVNCBindingsProcessor, "nil VNC bindings processor")
KIV_DEFINE_SENTINEL(ErrVNCAttachmentUnavailable, "VNC attachment unavailable")
KIV_DEFINE_SENTINEL(ErrNilVNCBindings, "nil VNC bindings")
KIV_DEFINE_SENTINEL(ErrInvalidVNCBindingSurface, "invalid VNC binding surface")
KIV_DEFINE_SENTINEL(ErrAutomationReadinessUnavailable, "automation readiness unavailable")

namespace {

class ProcessorView : public TaskServicesProcessor {
 public:
  ProcessorView(std::shared_ptr<uiprocessor::Processor> processor, std::shared_ptr<uiprocessor::Host> host)
      : processor_(std::move(processor)), host_(std::move(host)) {}
  Result<std::shared_ptr<uiprocessor::NativeDocument>> documentForContext(const Context& ctx) override {
    return processor_->documentForContext(ctx);
  }
  std::uint64_t Version() const override { return processor_->Version(); }
  std::shared_ptr<uiprocessor::Host> Host() const override { return host_; }
  bool AIUnion() const override { return processor_->AIUnion(); }
  bool TasksOwnerInstalled() const override { return processor_->TasksOwnerInstalled(); }
  Result<std::string> Dispatch(const Context& ctx, std::string_view command, std::string_view wire) override {
    return processor_->Dispatch(ctx, command, wire);
  }

 private:
  std::shared_ptr<uiprocessor::Processor> processor_;
  std::shared_ptr<uiprocessor::Host> host_;
};

// The next code point of valid UTF-8 at s[i]; advances i.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  const std::size_t len = encoding::Utf8SequenceLength(s, i);
  char32_t c = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// Strict unpadded base64url of exactly `size` bytes that re-encodes to the same text; the decoded
// bytes and their re-encoding are wiped before the answer.
bool StrictBase64URL(std::string_view text, std::size_t size) {
  auto bytes = encoding::Base64UrlDecode(text);
  if (!bytes) return false;
  bool ok = bytes->size() == size;
  if (ok) {
    std::string again = encoding::Base64UrlEncode(*bytes);
    ok = again == text;
    Wipe(again);
  }
  Wipe(*bytes);
  return ok;
}

// A refused descriptor goes with its token and capability overwritten.
void WipeDescriptor(Descriptor& d) {
  Wipe(d.Token);
  Wipe(d.HostCapability);
}

struct ParsedURL {
  std::string_view host, port, path;
};

// "ws://" host ":" port path, with no user information, query or fragment.
std::optional<ParsedURL> ParseLoopbackURL(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  if (url.find_first_of("?#@%\\") != std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view authority = rest.substr(0, slash);
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return ParsedURL{authority.substr(0, colon), authority.substr(colon + 1), rest.substr(slash)};
}

std::optional<unsigned> PortNumber(std::string_view port) {
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return n;
}

bool GenerationValid(std::uint64_t g) { return g >= 1 && g <= kMaxSafeInteger; }

std::shared_ptr<uiprocessor::NativeDocument> CallingDocument(BindingProcessor& processor, const Context& ctx) {
  auto document = processor.documentForContext(ctx);
  if (!document || !*document) return nullptr;
  return *document;
}

}  // namespace

std::shared_ptr<BindingProcessor> ProcessorForBindings(std::shared_ptr<uiprocessor::Processor> processor,
                                                       std::shared_ptr<uiprocessor::Host> host) {
  if (!processor) return nullptr;
  return std::make_shared<ProcessorView>(std::move(processor), std::move(host));
}

std::shared_ptr<TaskServicesProcessor> ProcessorForTaskServices(std::shared_ptr<uiprocessor::Processor> processor,
                                                                std::shared_ptr<uiprocessor::Host> host) {
  if (!processor) return nullptr;
  return std::make_shared<ProcessorView>(std::move(processor), std::move(host));
}

bool validDirectSessionID(std::string_view id) {
  if (id.empty() || id.size() > 255 || !encoding::IsValidUtf8(id)) return false;
  for (std::size_t i = 0; i < id.size();) {
    const char32_t c = NextCodePoint(id, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return false;
    if (u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR) return false;
  }
  return true;
}

bool ValidTerminalDescriptor(const Descriptor& d) {
  auto url = ParseLoopbackURL(d.WSURL);
  if (!url || url->host != "127.0.0.1" || url->path != "/terminal" || !PortNumber(url->port)) return false;
  return StrictBase64URL(d.Token, 32) && GenerationValid(d.Generation);
}

bool ValidVNCDescriptor(const Descriptor& d) {
  auto url = ParseLoopbackURL(d.WSURL);
  if (!url || url->host != "127.0.0.1") return false;
  auto port = PortNumber(url->port);
  if (!port || std::to_string(*port) != url->port) return false;
  constexpr std::string_view kPrefix = "/vnc/";
  if (!url->path.starts_with(kPrefix) || url->path.size() != kPrefix.size() + 22 ||
      !StrictBase64URL(url->path.substr(kPrefix.size()), 16)) {
    return false;
  }
  const bool token = StrictBase64URL(d.Token, 32);
  const bool capability = d.HostCapability.empty() || StrictBase64URL(d.HostCapability, 32);
  return token && capability && GenerationValid(d.Generation);
}

Result<std::shared_ptr<TerminalBindings>> NewTerminalBindings(std::shared_ptr<BindingProcessor> processor) {
  if (!processor) return Fail(ErrNilTerminalBindingsProcessor());
  auto attacher = std::dynamic_pointer_cast<desktopstate::NativeAttacher>(processor->Host());
  if (!attacher) return Fail(ErrTerminalAttachmentUnavailableSetup());
  return std::make_shared<TerminalBindings>(std::move(processor), std::move(attacher));
}

Result<std::shared_ptr<VncBindings>> NewVncBindings(std::shared_ptr<BindingProcessor> processor) {
  if (!processor) return Fail(ErrNilVNCBindingsProcessor());
  auto attacher = std::dynamic_pointer_cast<desktopstate::NativeVNCAttacher>(processor->Host());
  if (!attacher) return Fail(ErrVNCAttachmentUnavailable());
  return std::make_shared<VncBindings>(std::move(processor), std::move(attacher));
}

std::uint32_t TerminalAttachMethodID(std::uint64_t version) { return version == 3 ? 0xC3030101 : 0xC3020101; }
std::uint32_t VncAttachMethodID(std::uint64_t version) { return version == 3 ? 0xC3030102 : 0xC3020102; }

// The methods' shapes (a cancellation context and a text in, the record and an error out) are
// fixed by their declarations, so registration has no surface left to refuse at run time.
Result<Unregister> RegisterTerminalMethodID(const std::shared_ptr<TerminalBindings>& bindings) {
  if (!bindings) return Fail(ErrNilTerminalBindings());
  shell::application::RegisterBindingMethodID(&TerminalBindings::TerminalAttach,
                                              TerminalAttachMethodID(bindings->processor_version()));
  return Unregister([] { shell::application::UnregisterBindingMethodID(&TerminalBindings::TerminalAttach); });
}

Result<Unregister> RegisterVncMethodID(const std::shared_ptr<VncBindings>& bindings) {
  if (!bindings) return Fail(ErrNilVNCBindings());
  shell::application::RegisterBindingMethodID(&VncBindings::VncAttach, VncAttachMethodID(bindings->processor_version()));
  return Unregister([] { shell::application::UnregisterBindingMethodID(&VncBindings::VncAttach); });
}

Result<Unregister> RegisterAutomationReadinessMethodID(const std::shared_ptr<AutomationReadinessBindings>& bindings) {
  if (!bindings) return Fail(ErrAutomationReadinessUnavailable());
  shell::application::RegisterBindingMethodID(&AutomationReadinessBindings::AutomationReadiness,
                                              kAutomationReadinessMethodID);
  return Unregister(
      [] { shell::application::UnregisterBindingMethodID(&AutomationReadinessBindings::AutomationReadiness); });
}

std::vector<shell::application::MethodBinding> TerminalBindings::BindingMethods() {
  return {shell::application::BindMethod("TerminalAttach", &TerminalBindings::TerminalAttach, this)};
}

std::vector<shell::application::MethodBinding> VncBindings::BindingMethods() {
  return {shell::application::BindMethod("VncAttach", &VncBindings::VncAttach, this)};
}

std::vector<shell::application::MethodBinding> AutomationReadinessBindings::BindingMethods() {
  return {shell::application::BindMethod("AutomationReadiness", &AutomationReadinessBindings::AutomationReadiness, this)};
}

Result<Descriptor> TerminalBindings::TerminalAttach(const Context& ctx, std::string session_id) {
  if (!processor || !attacher || !validDirectSessionID(session_id)) return Fail(ErrTerminalAttachmentUnavailable());
  auto document = CallingDocument(*processor, ctx);
  if (!document) return Fail(ErrTerminalAttachmentUnavailable());
  Descriptor descriptor;
  Status committed = document->Commit([&]() -> Status {
    auto got = attacher->AttachNative(*document, session_id);
    if (!got) return Fail(got.error());
    descriptor = std::move(*got);
    return Ok();
  });
  if (!committed || !ValidTerminalDescriptor(descriptor)) {
    WipeDescriptor(descriptor);
    return Fail(ErrTerminalAttachmentUnavailable());
  }
  return descriptor;
}

Result<Descriptor> VncBindings::VncAttach(const Context& ctx, std::string session_id) {
  if (!processor || !attacher || !validDirectSessionID(session_id)) return Fail(ErrTerminalAttachmentUnavailable());
  auto document = CallingDocument(*processor, ctx);
  if (!document) return Fail(ErrTerminalAttachmentUnavailable());
  Descriptor descriptor;
  Status committed = document->Commit([&]() -> Status {
    auto got = attacher->AttachVNCNative(*document, session_id);
    if (!got) return Fail(got.error());
    descriptor = std::move(*got);
    return Ok();
  });
  if (!committed || !ValidVNCDescriptor(descriptor)) {
    WipeDescriptor(descriptor);
    return Fail(ErrTerminalAttachmentUnavailable());
  }
  return descriptor;
}

Result<contract::clientconnectv3::AutomationReadiness> AutomationReadinessBindings::AutomationReadiness(
    const Context& ctx, std::string session_id) {
  if (!processor || !host || !validDirectSessionID(session_id)) return Fail(ErrAutomationReadinessUnavailable());
  auto document = CallingDocument(*processor, ctx);
  if (!document) return Fail(ErrAutomationReadinessUnavailable());
  auto answer = host->AutomationReadinessNative(*document, session_id);
  if (!answer) return Fail(ErrAutomationReadinessUnavailable());
  const auto& a = *answer;
  const bool reason_ok = a.Ready ? a.Reason.empty()
                                 : (a.Reason == "notConnected" || a.Reason == "tasksUnavailable" ||
                                    a.Reason == "sessionUnavailable" || a.Reason == "protocolUnsupported");
  if ((a.Protocol != "rdp" && a.Protocol != "vnc") || !GenerationValid(a.Generation) || !reason_ok ||
      a.SessionID != session_id) {
    return Fail(ErrAutomationReadinessUnavailable());
  }
  return answer;
}

}  // namespace kiv::clients::ingress

namespace kiv::json {
Status Lenient<clients::contract::clientconnectv3::AutomationReadiness>::Write(
    std::string& out, const clients::contract::clientconnectv3::AutomationReadiness& in) {
  Object o{{"sessionId", Value(in.SessionID)},
           {"generation", Value(in.Generation)},
           {"protocol", Value(in.Protocol)},
           {"ready", Value(in.Ready)}};
  if (!in.Reason.empty()) o.push_back({"reason", Value(in.Reason)});
  out += Encode(Value(std::move(o)), {});
  return Ok();
}
}  // namespace kiv::json
