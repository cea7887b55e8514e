#include "clients/desktop/window_close.h"

#include <mutex>
#include <utility>
#include <vector>

#include "clients/desktopstate/document.h"

namespace kiv::clients::desktop {

namespace {

struct target {
  std::shared_ptr<Document> document;
  std::string id;
  std::uint64_t generation = 0;
  std::shared_ptr<desktopstate::sessionMeta> record;
};

}  // namespace

bool RecordOwnedBy(const std::shared_ptr<Document>& document, const desktopstate::sessionMeta& record) {
  return document != nullptr && record.document == document;
}

std::optional<WindowDisconnect> PrepareNativeDisconnectWindow(DomainHost& host, const void* window,
                                                              OrdinaryDisconnect disconnect,
                                                              SessionMembership belongs) {
  if (!disconnect) return std::nullopt;
  if (!belongs) belongs = RecordOwnedBy;
  const std::vector<std::shared_ptr<Document>> documents = host.CurrentDocumentsOfWindow(window);
  if (documents.empty()) return std::nullopt;
  Runtime& rt = host.runtime();
  std::vector<target> targets;
  {
    std::lock_guard lock(rt.mu);
    if (rt.Sessions) {
      for (const auto& document : documents) {
        for (const auto& [id, record] : rt.records) {
          if (!record || !belongs(document, *record)) continue;
          std::optional<sessions::Snapshot> snapshot = rt.Sessions->Snapshot(id);
          if (!snapshot || snapshot->State == "closed") continue;
          targets.push_back(target{document, id, snapshot->Generation, record});
        }
      }
    }
  }
  if (targets.empty()) return std::nullopt;
  // No workspace chrome owner and no native canvas coordinator exist here, so there is no chrome
  // lease to suspend and no chrome input to fence.
  return WindowDisconnect([&rt, targets = std::move(targets), disconnect = std::move(disconnect),
                           belongs = std::move(belongs)](const Context& ctx) -> Status {
    std::vector<Error> errors;
    for (const target& t : targets) {
      bool held = false;
      {
        std::lock_guard lock(rt.mu);
        auto found = rt.records.find(t.id);
        held = found != rt.records.end() && found->second == t.record && belongs(t.document, *t.record);
      }
      std::optional<sessions::Snapshot> snapshot = rt.Sessions ? rt.Sessions->Snapshot(t.id) : std::nullopt;
      const bool same = snapshot && (snapshot->Generation == t.generation || t.record->provider == "stream");
      if (!held || !same || !t.document->Current()) {
        errors.push_back(desktopstate::ErrDocumentAuthorityRevoked());
        continue;
      }
      if (Status done = disconnect(ctx, t.document, t.id, t.generation); !done) errors.push_back(done.error());
    }
    if (errors.empty()) return Ok();
    if (errors.size() == 1) return Fail(errors.front());
    return Fail(Error::Join(std::move(errors)));
  });
}

bool requestWorkspaceRecovery(const std::shared_ptr<Document>& document, const std::string&, std::uint64_t) {
  if (!document || !document->Current()) return false;
  // The recovery controls belong to a workspace chrome owner, and no Document has one here.
  return false;
}

}  // namespace kiv::clients::desktop
