#include "clients/accountcomposition/device_delete.h"

#include <string>
#include <utility>

#include "clients/devicelibrary/model.h"
#include "clients/devicelibrary/purge.h"
#include "clients/library/library.h"
#include "clients/profile/metadata.h"
#include "clients/ruri/errors.h"
#include "clients/signin/errors.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::accountcomposition {

namespace {

constexpr std::string_view kProfileKind = "profile";
constexpr std::string_view kCredentialKind = "credentialMetadata";

// The link target of the profile with this id: none when the profile is absent or has none;
// "invalid library" for a profile whose metadata cannot be formed, met before the match.
struct LinkLookup {
  bool found = false;
  std::optional<profile::RuriTarget> target;
};
Result<LinkLookup> FindLinkTarget(const profile::LibrarySnapshot& library, const std::string& profile_id) {
  for (const profile::ConnectionProfile& p : library.Profiles) {
    Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&p);
    if (!m) return Fail(library::ErrInvalidLibrary());
    if (m->ID != profile_id) continue;
    LinkLookup out;
    out.found = true;
    if (m->Target.Ruri) out.target = *m->Target.Ruri;
    return out;
  }
  return LinkLookup{};
}

bool PinAbsent(const Error& err) { return Is(err, vault::ErrRecordMissing()) || Is(err, ruri::ErrUnavailable()); }

Error RevokedJoined(const Error& cause) {
  return Error::Join({desktopstate::ErrDocumentAuthorityRevoked(), cause});
}

std::uint64_t CleanupCode(const devicePurgeResult& r) {
  if (r.err) return 4;
  if (r.disposition == "removed") return 1;
  if (r.disposition == "retainedShared") return 2;
  if (r.disposition == "notPresent") return 3;
  return 4;
}

devicelibrary::DevicePurgeIntent PurgeIntentOf(const std::string& profile_id, const devicelibrary::DeviceBinding& profile,
                                               const std::string& credential_logical,
                                               const std::string& device_credential, std::uint64_t generation) {
  devicelibrary::DevicePurgeIntent intent;
  intent.V = 2;
  intent.ProfileHandle = profile_id;
  intent.Principal = profile.Principal;
  intent.Scope = profile.Scope;
  intent.ProfileLogicalID = profile.LogicalID;
  intent.CredentialLogicalID = credential_logical;
  intent.DeviceCredentialID = device_credential;
  intent.ExpectedGeneration = generation;
  return intent;
}

// The row of a binding that failed or moved between the first look and the commit: class 8 when
// it moved without an error.
void MovedBindingRow(DeleteTrace* trace, std::uint8_t stage, const Result<devicelibrary::DeviceBinding>& again,
                     std::uint64_t expected, std::uint64_t observed) {
  if (!trace) return;
  DeleteDiagnosticRow row;
  row.stage = stage;
  row.error = again ? 8 : deleteErrorEnum(std::optional<Error>(again.error()));
  row.expected = expected;
  row.current = observed;
  row.fields = {{"cause", 17}};
  trace->record(std::move(row));
}

}  // namespace

accountgraph::LibraryEditResult DeviceGraphEditor::EditLibrary(std::uint64_t expected,
                                                               const accountgraph::LibraryEdit& edit) {
  devicelibrary::DeviceEditResult r = editor_.EditLibrary(expected, edit);
  return {r.generation, r.status};
}

accountgraph::LibraryEditResult DeviceGraphEditor::EditLibraryWithCredentials(
    std::uint64_t expected, const std::vector<profile::CredentialMetadata>& credentials,
    const accountgraph::LibraryEdit& edit) {
  devicelibrary::DeviceEditResult r = editor_.EditLibraryWithCredentials(expected, credentials, edit);
  return {r.generation, r.status};
}

Status validateDeleteWrite(const DeviceDeletePorts& ports,
                           const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit) {
  if (!ports.requiresLoginWrite) return Ok();
  auto* pinned = dynamic_cast<PinnedLibraryWrite*>(permit.get());
  if (!pinned) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  Status s = permit->Commit(
      [&] { return pinned->withPinnedAccess([](const devicelibrary::DeviceEditor&) { return Ok(); }); });
  if (!s) return Fail(RevokedJoined(s.error()));
  return Ok();
}

DeviceDeletePorts::Capture deleteRuriCustody(const DeviceDeletePorts& ports, DeleteTrace* trace) {
  DeviceDeletePorts::Capture c;
  if (ports.capture_ruri_custody) {
    c = ports.capture_ruri_custody();
    if (c.status && !c.custody) c.status = Fail(ruri::ErrUnavailable());
  } else {
    c.status = Fail(ruri::ErrUnavailable());
  }
  if (trace) {
    DeleteDiagnosticRow row;
    row.stage = kStageCustody;
    row.error = deleteErrorEnum(c.status);
    row.fields = {{"captured_epoch", c.captured_epoch},
                  {"current_epoch", c.current_epoch},
                  {"vault_unlocked", c.vault_unlocked ? 1u : 0u}};
    trace->record(std::move(row));
  }
  return c;
}

Result<std::optional<ruri::LocalForgetIntent>> stageDeviceRuriForget(
    const DeviceDeletePorts& ports, DeleteTrace* trace, const devicelibrary::DeviceEditor& editor,
    const std::string& profile_id, std::uint64_t expected_revision, const profile::LibrarySnapshot& library,
    const devicelibrary::DeviceBinding& credential_binding) {
  std::uint8_t stage = kStageProfileBinding;
  using Out = Result<std::optional<ruri::LocalForgetIntent>>;
  auto done = [&](Out out) -> Out {
    const std::optional<Error> err = out ? std::nullopt : std::optional<Error>(out.error());
    deleteDiagnostic(trace, stage, err, expected_revision, expected_revision, !err, false);
    if (err) return Fail(RefuseProfileDelete(stage, *err));
    return out;
  };
  const Context ctx = editor.Context.value_or(Context::Background());

  Result<LinkLookup> found = FindLinkTarget(library, profile_id);
  if (!found) return done(Fail(found.error()));
  if (!found->found || !found->target) return done(std::optional<ruri::LocalForgetIntent>());
  const profile::RuriTarget& target = *found->target;
  Result<devicelibrary::DeviceBinding> binding = editor.binding(profile_id, kProfileKind);
  if (!binding) return done(Fail(binding.error()));

  stage = kStageCustody;
  DeviceDeletePorts::Capture capture = deleteRuriCustody(ports, trace);
  if (!capture.status) return done(Fail(capture.status.error()));

  stage = kStagePin;
  Result<ruri::HostPinRecord> pin = capture.custody->RetainedPin(ctx, binding->Principal, target.DeviceID);
  {
    DeleteDiagnosticRow row;
    row.stage = kStagePin;
    row.error = pin ? 0 : deleteErrorEnum(std::optional<Error>(pin.error()));
    row.expected = row.current = expected_revision;
    row.fields = {{"pin_state", pin ? static_cast<std::uint64_t>(pin->State) : 0u}};
    if (trace) trace->record(std::move(row));
  }
  if (!pin) {
    if (PinAbsent(pin.error())) return done(std::optional<ruri::LocalForgetIntent>());
    return done(Fail(pin.error()));
  }

  bool host_shared = false;
  bool target_shared = false;
  for (const profile::ConnectionProfile& p : library.Profiles) {
    Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&p);
    if (!m) return done(Fail(library::ErrInvalidLibrary()));
    if (m->ID == profile_id || !m->Target.Ruri) continue;
    Result<devicelibrary::DeviceBinding> other = editor.binding(m->ID, kProfileKind);
    if (!other) return done(Fail(other.error()));
    if (other->Principal != binding->Principal) continue;
    Result<ruri::HostPinRecord> other_pin = capture.custody->RetainedPin(ctx, other->Principal, m->Target.Ruri->DeviceID);
    if (!other_pin) {
      if (PinAbsent(other_pin.error())) continue;
      return done(Fail(other_pin.error()));
    }
    if (other_pin->HostID != pin->HostID) continue;
    host_shared = true;
    if (m->Target.Ruri->Tag == target.Tag) target_shared = true;
  }
  if (target_shared) return done(std::optional<ruri::LocalForgetIntent>());

  stage = kStageForgetStaging;
  ruri::LocalForgetIntent intent;
  intent.V = 0;
  intent.Scope = binding->Scope;
  intent.ProfileID = profile_id;
  intent.ProfileLogicalID = binding->LogicalID;
  intent.Principal = binding->Principal;
  intent.CredentialLogicalID = credential_binding.LogicalID;
  intent.DeviceCredentialID = credential_binding.DeviceID;
  intent.ExpectedGeneration = expected_revision + 1;
  intent.RuriRef = target.DeviceID;
  intent.Tag = target.Tag;
  intent.ForgetHost = !host_shared;
  intent.ForgetTarget = true;
  Result<ruri::LocalForgetIntent> begun = capture.custody->BeginLocalForget(ctx, intent);
  if (!begun) {
    deleteDiagnostic(trace, kStageForgetStaging, begun.error(), expected_revision, expected_revision, false, false);
    return done(Fail(ErrTrustCleanupPending().Because(begun.error())));
  }
  return done(std::optional<ruri::LocalForgetIntent>(*begun));
}

std::map<std::string, std::optional<Error>> recoverDeviceRuriForgets(const DeviceDeletePorts& ports,
                                                                     const Context& ctx,
                                                                     devicelibrary::DeviceRepository* repository) {
  std::map<std::string, std::optional<Error>> out;
  if (!ports.capture_ruri_custody) return out;
  DeviceDeletePorts::Capture capture = deleteRuriCustody(ports, nullptr);
  if (!capture.status) {
    out[""] = ErrTrustCleanupPending();
    return out;
  }
  Result<std::vector<ruri::LocalForgetIntent>> intents = capture.custody->LocalForgetIntents(ctx);
  if (!intents) {
    out[""] = ErrTrustCleanupPending();
    return out;
  }
  for (const ruri::LocalForgetIntent& intent : *intents) {
    Status s = recoverDeviceRuriForget(ports, ctx, repository, *capture.custody, intent);
    out[intent.ProfileID] = s ? std::nullopt : std::optional<Error>(s.error());
  }
  return out;
}

Status recoverDeviceRuriForget(const DeviceDeletePorts& ports, const Context& ctx,
                               devicelibrary::DeviceRepository* repository, ruri::VaultCustody& custody,
                               const ruri::LocalForgetIntent& intent) {
  auto pending = [](std::optional<Error> cause = std::nullopt) -> Status {
    return Fail(cause ? ErrTrustCleanupPending().Because(*cause) : ErrTrustCleanupPending());
  };
  if (!ports.runtime || !repository) return pending();
  desktopstate::Runtime& runtime = *ports.runtime;

  Result<std::vector<std::shared_ptr<desktopstate::sessionMeta>>> sessions = beginProfileDelete(runtime, intent.ProfileID);
  if (!sessions) return pending(sessions.error());
  // The mark is held until the recovery returns, so no delete or save of the profile overlaps it.
  struct Unmark {
    desktopstate::Runtime& runtime;
    const std::string& profile;
    ~Unmark() { endProfileDelete(runtime, profile); }
  } unmark{runtime, intent.ProfileID};
  SessionCloseResult closed = closeProfileSessions(runtime, *sessions);
  if (!closed.status) return pending(closed.status.error());

  std::function<void()> unlock = lockCredential(runtime, intent.DeviceCredentialID);
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release{unlock};

  devicelibrary::DeviceEditor editor;
  editor.Repository = repository;
  editor.Principal = intent.Principal;
  editor.Scope = intent.Scope;
  editor.Context = ctx;
  Result<devicelibrary::DeviceLibraryView> view = editor.Library();
  if (!view) return pending(view.error());

  for (const profile::ConnectionProfile& p : view->Library.Profiles) {
    Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&p);
    if (!m) return pending(m.error());
    if (m->ID == intent.ProfileID || !m->Target.Ruri || m->Target.Ruri->DeviceID != intent.RuriRef) continue;
    if (intent.ForgetHost || m->Target.Ruri->Tag == intent.Tag) return pending();
  }

  ProfileCredentialLookup present = profileCredential(intent.ProfileID, view->Library);
  if (present.found) {
    // The process ended before the device commit: the delete is redone when nothing moved.
    Result<devicelibrary::DeviceBinding> binding = editor.binding(intent.ProfileID, kProfileKind);
    if (!binding || binding->Principal != intent.Principal || binding->Scope != intent.Scope ||
        binding->LogicalID != intent.ProfileLogicalID) {
      return pending();
    }
    Result<LinkLookup> link = FindLinkTarget(view->Library, intent.ProfileID);
    if (!link) return pending(link.error());
    if (link->target && link->target->DeviceID == intent.RuriRef && link->target->Tag != intent.Tag) return pending();
    if (present.credential_id.empty()) {
      if (!intent.DeviceCredentialID.empty()) return pending();
    } else {
      Result<devicelibrary::DeviceBinding> credential = editor.binding(present.credential_id, kCredentialKind);
      if (!credential || credential->DeviceID != intent.DeviceCredentialID ||
          credential->LogicalID != intent.CredentialLogicalID) {
        return pending();
      }
    }
    if (!intent.DeviceCredentialID.empty()) {
      devicelibrary::DevicePurgeIntent purge;
      purge.V = 2;
      purge.ProfileHandle = intent.ProfileID;
      purge.Principal = intent.Principal;
      purge.Scope = intent.Scope;
      purge.ProfileLogicalID = intent.ProfileLogicalID;
      purge.CredentialLogicalID = intent.CredentialLogicalID;
      purge.DeviceCredentialID = intent.DeviceCredentialID;
      purge.ExpectedGeneration = view->Generation + 1;
      if (Status s = repository->PutPurgeIntent(ctx, purge); !s) return pending(s.error());
    }
    DeviceGraphEditor graph(editor);
    library::DeleteResult deleted = library::DeleteProfileGraph(&graph, intent.ProfileID, view->Generation);
    if (!deleted.status) return pending(deleted.status.error());
  }

  Result<devicelibrary::DeviceSnapshot> snapshot = repository->Snapshot();
  if (!snapshot) return pending(snapshot.error());
  const auto& compartments = snapshot->Compartments.value();
  auto c = compartments.find(intent.Principal);
  if (c == compartments.end() || c->second.ScopeKey != intent.Scope) return pending();
  if (snapshot->Generation < intent.ExpectedGeneration) return pending();
  devicelibrary::DevicePurgeIntent probe;
  probe.V = 2;
  probe.ProfileHandle = intent.ProfileID;
  probe.Principal = intent.Principal;
  probe.Scope = intent.Scope;
  probe.ProfileLogicalID = intent.ProfileLogicalID;
  probe.ExpectedGeneration = intent.ExpectedGeneration;
  Result<devicelibrary::PurgeDecision> decision = devicelibrary::DeviceIntentCommitted(*snapshot, probe);
  if (!decision || !decision->committed) return pending();
  Result<devicelibrary::DeviceBinding> still = editor.binding(intent.ProfileID, kProfileKind);
  if (!still || still->Principal != intent.Principal || still->Scope != intent.Scope ||
      still->LogicalID != intent.ProfileLogicalID) {
    return pending();
  }
  if (Status s = custody.FinishLocalForget(ctx, intent); !s) return pending(s.error());
  return Ok();
}

Status deleteDeviceProfileWithContext(const DeviceDeletePorts& ports, DeleteTrace* trace,
                                      const DeviceDeleteRequest& request, deleteRuntimeResult& result) {
  const std::string& profile_id = request.profile_id;
  const std::uint64_t expected = request.expected_revision;
  const devicelibrary::DeviceEditor& editor = request.editor;
  result = NewDeleteResult(profile_id, expected);
  std::uint8_t stage = kStagePermit;
  std::uint64_t observed = 0;
  bool commit_known = false;
  bool tombstoned = false;
  std::function<void()> unlock;
  bool marked = true;
  desktopstate::Runtime* runtime = ports.runtime;

  auto release = [&] {
    if (unlock) {
      unlock();
      unlock = nullptr;
    }
    if (marked && runtime) endProfileDelete(*runtime, profile_id);
    marked = false;
  };
  auto finish = [&](Status s) -> Status {
    release();
    if (ports.kick_purge) ports.kick_purge();
    deleteDiagnostic(trace, stage, s ? std::nullopt : std::optional<Error>(s.error()), expected, observed, commit_known,
                     tombstoned);
    if (!s) return Fail(RefuseProfileDelete(stage, s.error()));
    return Ok();
  };

  const std::shared_ptr<uiprocessor::LibraryWritePermit> permit =
      request.permits.size() == 1 ? request.permits.front() : nullptr;
  if (Status s = validateDeleteWrite(ports, permit); !s) return finish(s);
  deleteDiagnostic(trace, kStagePermit, std::nullopt, expected, 0, true, false);

  stage = kStageProfileBinding;
  Result<devicelibrary::DeviceBinding> profile_binding = editor.binding(profile_id, kProfileKind);
  if (!profile_binding) return finish(Fail(profile_binding.error()));
  devicelibrary::DeviceBinding credential_binding;
  if (!request.expected_credential.empty()) {
    stage = kStageCredentialBinding;
    Result<devicelibrary::DeviceBinding> b = editor.binding(request.expected_credential, kCredentialKind);
    if (!b) return finish(Fail(b.error()));
    credential_binding = *b;
  }
  const std::string device_credential = credential_binding.DeviceID;
  if (runtime) unlock = lockCredential(*runtime, device_credential);

  stage = kStageDeviceRead;
  Result<devicelibrary::DeviceLibraryView> view = editor.Library();
  if (!view) return finish(Fail(view.error()));
  observed = view->Generation;

  stage = kStageDeviceCheck;
  ProfileCredentialLookup lookup = profileCredential(profile_id, view->Library);
  bool go = observed == expected && lookup.found && lookup.credential_id == request.expected_credential;
  if (go) {
    Result<devicelibrary::DeviceBinding> again = editor.binding(profile_id, kProfileKind);
    if (!again || *again != *profile_binding) {
      MovedBindingRow(trace, kStageProfileBinding, again, expected, observed);
      go = false;
    }
  }
  if (go && !request.expected_credential.empty()) {
    Result<devicelibrary::DeviceBinding> again = editor.binding(request.expected_credential, kCredentialKind);
    if (!again || *again != credential_binding) {
      MovedBindingRow(trace, kStageCredentialBinding, again, expected, observed);
      go = false;
    }
  }
  if (!go) return finish(Fail(library::ErrRevisionConflict()));

  // The commit.
  stage = kStagePermit;
  std::optional<ruri::LocalForgetIntent> staged;
  auto write_steps = [&](const devicelibrary::DeviceEditor& pinned) -> Status {
    if (pinned.Repository != editor.Repository || pinned.Principal != editor.Principal ||
        pinned.Scope != editor.Scope) {
      return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    }
    stage = kStageDeviceRead;
    Result<devicelibrary::DeviceLibraryView> current = pinned.Library();
    if (!current) return Fail(current.error());
    observed = current->Generation;
    if (observed != expected) return Fail(library::ErrRevisionConflict());
    stage = kStageForgetStaging;
    Result<std::optional<ruri::LocalForgetIntent>> forget =
        stageDeviceRuriForget(ports, trace, pinned, profile_id, expected, current->Library, credential_binding);
    if (!forget) return Fail(forget.error());
    staged = *forget;
    if (!device_credential.empty()) {
      stage = kStagePurgeIntent;
      const Context doc_ctx = request.document ? request.document->Context() : Context::Background();
      Status put = editor.Repository->PutPurgeIntent(
          doc_ctx, PurgeIntentOf(profile_id, *profile_binding, credential_binding.LogicalID, device_credential,
                                 expected + 1));
      if (!put) return put;
    }
    stage = kStageDeviceDelete;
    DeviceGraphEditor graph(pinned);
    library::DeleteResult deleted = library::DeleteProfileGraph(&graph, profile_id, expected);
    result.DeleteProfileResult = deleted.result;
    return deleted.status;
  };
  auto commit_step = [&]() -> Status {
    if (!ports.requiresLoginWrite) return write_steps(editor);
    auto* pinned = dynamic_cast<PinnedLibraryWrite*>(permit.get());
    if (!pinned) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    Status s = permit->Commit([&] { return pinned->withPinnedAccess(write_steps); });
    if (!s && Is(s.error(), signin::ErrSessionLapsed())) return Fail(RevokedJoined(s.error()));
    return s;
  };
  Status committed = request.document ? request.document->Commit(commit_step)
                                      : Status(Fail(desktopstate::ErrDocumentAuthorityRevoked()));
  commit_known = static_cast<bool>(committed);
  tombstoned = commit_known && result.DeleteProfileResult.Outcome == library::DeleteOutcome::kDeleted;
  deleteDiagnostic(trace, stage, committed ? std::nullopt : std::optional<Error>(committed.error()), expected,
                   result.DeleteProfileResult.Revision, commit_known, tombstoned);
  if (committed && ports.local_write) ports.local_write(editor);

  Status forget_status = Ok();
  if (committed && staged) {
    stage = kStageForgetFinish;
    DeviceDeletePorts::Capture capture = deleteRuriCustody(ports, trace);
    Status finished = capture.status ? capture.custody->FinishLocalForget(editor.Context.value_or(Context::Background()),
                                                                          *staged)
                                     : capture.status;
    deleteDiagnostic(trace, kStageForgetFinish, finished ? std::nullopt : std::optional<Error>(finished.error()),
                     expected, observed, commit_known, tombstoned);
    if (!finished) forget_status = Fail(ErrTrustCleanupPending().Because(finished.error()));
  }
  release();

  const Context doc_ctx = request.document ? request.document->Context() : Context::Background();
  if (!committed || !forget_status) {
    if (staged) return finish(Fail(!forget_status ? forget_status.error() : ErrTrustCleanupPending().Because(committed.error())));
    if (!device_credential.empty() && ports.wait_purge) (void)ports.wait_purge(doc_ctx, profile_id);
    return finish(committed);
  }
  if (!device_credential.empty()) {
    stage = kStageCommit;
    devicePurgeResult purged = ports.wait_purge ? ports.wait_purge(doc_ctx, profile_id) : PurgePendingResult();
    DeleteDiagnosticRow row;
    row.stage = kStageCommit;
    row.error = deleteErrorEnum(purged.err);
    row.expected = expected;
    row.current = observed;
    row.commit_known = commit_known;
    row.tombstoned = tombstoned;
    row.fields = {{"cleanup", CleanupCode(purged)}};
    if (trace) trace->record(std::move(row));
    result.device_disposition = purged.disposition;
    if (purged.err) return finish(Fail(*purged.err));
    return finish(Ok());
  }
  result.DeleteProfileResult.CredentialDisposition = library::CredentialDisposition::kNotPresent;
  result.device_disposition.reset();
  return finish(Ok());
}

}  // namespace kiv::clients::accountcomposition
