// Owned-resource rows: one OwnedDisposition per resource a document owns, in the name of its
// owner, with what every producer shares (completion-fact words, the canonical order, the deep
// copy) and the session manager's producer. Producers are pure functions of captured snapshots.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error/error.h"
#include "clients/contract/workspacev3/owned.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::workspace {

namespace v3 = contract::workspacev3;

// The Runtime's record of a session as the session-manager producer reads it.
struct ManagerSessionMeta {
  std::string id;
  std::string provider;
  bool has_document = false;
  std::string documentID;
  uint64_t documentEpoch = 0;
};

v3::OwnedCompletionFact workspaceCompletionFact(uint64_t operation, uint8_t state, const std::optional<Error>& err);
// (handle-state word, disposition word, complete, ok) of one retired handle.
std::tuple<std::string, std::string, bool, bool> workspaceRetirementState(const sessions::RetiredHandle& handle);
// Checks the rows' issuers and ids and sorts them: issuer rank, then id as a number. On a refusal
// the list is left as it was.
Status sortWorkspaceOwnedDispositions(std::vector<v3::OwnedDisposition>& rows);
std::vector<v3::OwnedDisposition> cloneWorkspaceOwnedDispositions(const std::vector<v3::OwnedDisposition>& rows);

struct WorkspaceSessionMeta;

struct OwnedRows {
  std::vector<v3::OwnedDisposition> rows;
  bool complete = false;
};
Result<OwnedRows> workspaceManagerOwnedDispositions(const std::map<std::string, ManagerSessionMeta>& metadata,
                                                    const std::vector<v3::SessionProjection>& sessions, const sessions::OwnedSnapshot& inventory);
// The same rows read from the Runtime's own session records. `check_rows` false leaves the rows'
// own check (ValidateOwnedResources) to a caller that checks them with the document's other rows
// against the same sessions in the same epoch.
Result<OwnedRows> workspaceManagerOwnedDispositions(const std::map<std::string, WorkspaceSessionMeta>& metadata,
                                                    const std::vector<v3::SessionProjection>& sessions, const sessions::OwnedSnapshot& inventory,
                                                    bool check_rows = true);

}  // namespace kiv::clients::workspace
