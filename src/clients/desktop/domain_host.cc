#include "clients/desktop/domain_host.h"

#include <utility>

#include "base/json/record.h"
#include "clients/devicelibrary/editor.h"
#include "clients/engine/diagnostic.h"
#include "base/sync/select.h"
#include "base/timefmt/timefmt.h"

namespace kiv::clients::desktop {

namespace v2 = contract::desktopconnectv2;

struct DomainHost::projectionMemory {
  json::Value parts[5];
  std::vector<v2::DesktopHostKeyPrompt> prompts;
  std::map<std::string, prompts::Prompt> certificates;  // published, by prompt id
};

namespace {

// Offers one session diagnostic line without waiting.
void OfferDiagnostic(std::string format, std::vector<engine::DiagnosticValue> values) {
  (void)engine::ProcessSessionTraces().Writer().Emit(std::move(format), std::move(values));
}

}  // namespace

DomainHost::DomainHost(Runtime& runtime, Snapshotter snapshot, Clock& clock)
    : DomainHost(runtime, std::move(snapshot), clock, WithCancel(Context::Background(clock))) {}

DomainHost::DomainHost(Runtime& runtime, Snapshotter snapshot, Clock& clock, std::pair<Context, Canceler> bounded)
    : runtime_(runtime),
      snapshot_(std::move(snapshot)),
      clock_(clock),
      ctx_(std::move(bounded.first)),
      cancel_(std::move(bounded.second)),
      cursor_ids_([&clock] { return devicelibrary::NewID(clock.Now()); }) {}

DomainHost::~DomainHost() {
  std::vector<std::shared_ptr<Document>> live;
  {
    std::lock_guard lock(nativeMu);
    for (auto& [native, doc] : nativeDocs) live.push_back(doc);
  }
  for (auto& doc : live) doc->Revoke();
  cancel_();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks = std::move(tasks_);
  }
  for (auto& task : tasks) task.join();
}

void DomainHost::SetPublisher(Publisher fn) {
  std::lock_guard lock(nativeMu);
  publish = std::move(fn);
}

void DomainHost::SetCertificatePublisher(CertificatePublisher fn) {
  std::lock_guard lock(nativeMu);
  publishCertificate = std::move(fn);
}

std::optional<std::string> DomainHost::cursorLocked(const std::shared_ptr<Document>& document,
                                                    const std::optional<std::string>& previous, pageCursor record,
                                                    const std::function<void(pageCursor&)>& remainder) {
  const Time now = clock_.Now();
  if (previous) {
    if (auto found = cursors.find(*previous); found != cursors.end()) {
      const pageCursor& held = found->second;
      if (held.document == document && held.revision == record.revision && held.kind == record.kind &&
          held.snapshotID == record.snapshotID && held.deviceEpoch == record.deviceEpoch && now < held.expires) {
        return *previous;
      }
      // Not reused: this document's previous cursor for the list is dead from here on.
      if (held.document == document) cursors.erase(found);
    }
  }
  for (auto it = cursors.begin(); it != cursors.end();) {
    const bool stale = !it->second.document || !it->second.document->Current() || !(now < it->second.expires);
    it = stale ? cursors.erase(it) : std::next(it);
  }
  if (cursors.size() >= kMaxCursors) return std::nullopt;
  Result<std::string> id = cursor_ids_ ? cursor_ids_() : Fail(Error::New("no cursor ids"));
  if (!id) return std::nullopt;
  if (remainder) remainder(record);
  record.document = document;
  record.expires = now + kCursorLifetime;
  cursors.insert_or_assign(*id, std::move(record));
  return *id;
}

void DomainHost::RecordClosedReason(const std::string& prompt_id, const std::string& reason) {
  std::lock_guard lock(mu);
  closedReasons[prompt_id] = reason;
}

Result<std::shared_ptr<Document>> DomainHost::document(const std::shared_ptr<uiprocessor::NativeDocument>& native) {
  if (!native || !native->Current()) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  std::lock_guard lock(nativeMu);
  if (auto found = nativeDocs.find(native); found != nativeDocs.end()) return found->second;
  for (auto it = nativeDocs.begin(); it != nativeDocs.end();) {
    if (it->first->Current()) {
      ++it;
      continue;
    }
    it->second->Revoke();
    it = nativeDocs.erase(it);
  }
  if (nativeDocs.size() > kMaxLiveDocuments - 1) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  std::shared_ptr<Document> made = desktopstate::DocumentForNative(native);
  if (bind_) {
    if (Status bound = bind_(made, native->SessionLineage()); !bound) {
      made->Revoke();
      return Fail(bound.error());
    }
  }
  nativeDocs.emplace(native, made);
  std::lock_guard tasks(tasks_mu_);
  tasks_.emplace_back([this, native, made] { watch(native, made); });
  return made;
}

std::vector<std::shared_ptr<Document>> DomainHost::CurrentDocumentsOfWindow(const void* window) {
  std::vector<std::shared_ptr<Document>> out;
  std::lock_guard lock(nativeMu);
  for (const auto& [native, document] : nativeDocs) {
    if (document->Window == window && document->Current()) out.push_back(document);
  }
  return out;
}

void DomainHost::watch(std::shared_ptr<uiprocessor::NativeDocument> native, std::shared_ptr<Document> document) {
  projectionMemory last;
  for (;;) {
    std::shared_ptr<sync::Signal> protection;
    {
      std::lock_guard lock(runtime_.streamProtectionMu);
      protection = runtime_.streamProtectionChanged;
    }
    // A signal that has fired was seen by an earlier pass; only an unfired one is awaited.
    Result<size_t> woke = (protection && !protection->Fired())
                              ? sync::Select(ctx_, {sync::Case::After(kProjectionTick),
                                                    sync::Case::Done(document->Context()), *protection})
                              : sync::Select(ctx_, {sync::Case::After(kProjectionTick),
                                                    sync::Case::Done(document->Context())});
    if (!woke || *woke == 1) break;
    Result<ProjectionSnapshot> snapshot = snapshot_(document);
    if (!snapshot) continue;
    Publisher publisher;
    CertificatePublisher certificates;
    {
      std::lock_guard lock(nativeMu);
      publisher = publish;
      certificates = publishCertificate;
    }
    if (!publisher) continue;
    PublishParts(native, publisher, *snapshot, last);
    bool ok = PublishPrompts(native, publisher, *document, *snapshot, last);
    std::map<std::string, prompts::Prompt> current;
    if (certificates) ok = PublishCertificates(native, certificates, *document, current, last) && ok;
    if (ok) {
      last.prompts = snapshot->Prompts;
      if (certificates) last.certificates = std::move(current);
    }
  }
  runtime_.Revoke(document);
}

void DomainHost::PublishParts(const std::shared_ptr<uiprocessor::NativeDocument>& native, const Publisher& publisher,
                              const ProjectionSnapshot& snapshot, projectionMemory& last) {
  struct Part {
    const char* topic;
    const char* event;
    const json::Value* value;
  } parts[5] = {
      {"desktop.capabilities", "desktop.capabilities.changed", &snapshot.Capabilities},
      {"desktop.library", "library.snapshot", &snapshot.Library},
      {"desktop.credentials", "credentials.snapshot", &snapshot.Credentials},
      {"desktop.vault", "vault.status.changed", &snapshot.Vault},
      {"desktop.sessions", "sessions.snapshot", &snapshot.Sessions},
  };
  for (int i = 0; i < 5; ++i) {
    if (*parts[i].value == last.parts[i]) continue;
    if (publisher(native, uiprocessor::Publication{parts[i].topic, parts[i].event, *parts[i].value, false})) {
      last.parts[i] = *parts[i].value;
    }
  }
}

std::string DomainHost::ClosedReasonFor(const Document& owner, const v2::DesktopHostKeyPrompt& prompt) {
  {
    std::lock_guard lock(mu);
    if (auto found = closedReasons.find(prompt.PromptId); found != closedReasons.end() && !found->second.empty()) {
      return found->second;
    }
  }
  if (runtime_.Prompts) {
    prompts::Owner who;
    who.Document = owner.ID;
    who.Session = prompt.SessionId;
    who.Epoch = owner.Epoch;
    who.Generation = static_cast<std::uint64_t>(prompt.Generation);
    std::string reason = runtime_.Prompts->ClosedReason(prompt.PromptId, who);
    if (!reason.empty()) return reason;
  }
  Result<Time> expires = timefmt::Parse(prompt.ExpiresAt);
  if (!expires || clock_.Now() < *expires) return "orphaned";
  return "expired";
}

bool DomainHost::PublishPrompts(const std::shared_ptr<uiprocessor::NativeDocument>& native,
                                const Publisher& publisher, const Document& owner, const ProjectionSnapshot& snapshot,
                                projectionMemory& last) {
  std::map<std::string, const v2::DesktopHostKeyPrompt*> now, before;
  for (const auto& p : snapshot.Prompts) now[p.PromptId] = &p;
  for (const auto& p : last.prompts) before[p.PromptId] = &p;
  bool ok = true;
  for (const auto& [id, prompt] : now) {
    if (before.contains(id)) continue;
    if (!publisher(native, uiprocessor::Publication{"desktop.prompts", "prompt.hostKey", json::ToValue(*prompt), true})) {
      ok = false;
    }
  }
  for (const auto& [id, prompt] : before) {
    if (now.contains(id)) continue;
    v2::DesktopPromptClosed closed{prompt->PromptId, prompt->SessionId, prompt->Generation,
                                   ClosedReasonFor(owner, *prompt)};
    if (publisher(native, uiprocessor::Publication{"desktop.prompts", "prompt.hostKey.closed",
                                                   json::ToValue(closed), false})) {
      std::lock_guard lock(mu);
      closedReasons.erase(id);
    } else {
      ok = false;
    }
  }
  return ok;
}

bool DomainHost::PublishCertificates(const std::shared_ptr<uiprocessor::NativeDocument>& native,
                                     const CertificatePublisher& publisher, const Document& owner,
                                     std::map<std::string, prompts::Prompt>& current, const projectionMemory& last) {
  if (!runtime_.Prompts) return true;
  for (prompts::Prompt& p : runtime_.Prompts->Snapshot(owner.ID, owner.Epoch)) {
    if (p.Certificate) current.emplace(p.ID, std::move(p));
  }
  bool ok = true;
  for (const auto& [id, prompt] : current) {
    if (last.certificates.contains(id)) continue;
    const auto generation = static_cast<std::int64_t>(prompt.owner.Generation);
    OfferDiagnostic("cert.projection.publish generation=%d", {generation});
    prompts::Event event;
    event.prompt = prompt;
    event.Certificate = prompt.Certificate;
    const bool published = static_cast<bool>(publisher(native, event));
    OfferDiagnostic("cert.projection.result generation=%d ok=%s", {generation, std::string(published ? "true" : "false")});
    ok = ok && published;
  }
  for (const auto& [id, prompt] : last.certificates) {
    if (current.contains(id)) continue;
    std::string reason = runtime_.Prompts->ClosedReason(id, prompt.owner);
    prompts::Event event;
    event.prompt = prompt;
    event.Certificate = prompt.Certificate;
    event.Closed = true;
    event.Reason = reason.empty() ? "orphaned" : std::move(reason);
    if (!publisher(native, event)) ok = false;
  }
  return ok;
}

}  // namespace kiv::clients::desktop
