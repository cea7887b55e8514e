#include "clients/desktop/session_runtime.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <stop_token>

#include "base/secret/secret.h"
#include "base/sync/signal.h"
#include "clients/accountcomposition/library_write.h"
#include "clients/accountcomposition/link_runtime.h"
#include "clients/accountcomposition/profile_deletion.h"
#include "clients/accountgraph/library.h"
#include "clients/accountgraph/records.h"
#include "clients/credentials/lease.h"
#include "clients/credentials/records.h"
#include "clients/desktop/host_pins.h"
#include "clients/desktop/library_write.h"
#include "clients/desktop/open_watch.h"
#include "clients/desktop/paired_host_rdp.h"
#include "clients/desktop/rdp_runtime.h"
#include "clients/desktop/session_lifetime.h"
#include "clients/desktop/session_list.h"
#include "clients/desktop/stream_edit.h"
#include "clients/desktop/stream_sessions.h"
#include "clients/engine/diagnostic.h"
#include "clients/identity/leases.h"
#include "clients/profile/metadata.h"
#include "clients/providers/providers.h"
#include "clients/signin/errors.h"
#include "clients/sshtrust/sshtrust.h"
#include "clients/streamsessions/reconnect.h"
#include "clients/streamsessions/reconnect_engine.h"
#include "clients/streamsessions/reconnect_start.h"
#include "clients/streamsessions/stream_engine_open.h"
#include "clients/terminal/terminal.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::desktop {

KIV_DEFINE_SENTINEL(ErrRuriUnavailable, "ruri unavailable")
KIV_DEFINE_SENTINEL(ErrProfileSessionCloseFailed, "profile session close failed")
KIV_DEFINE_SENTINEL(ErrSessionAlreadyActive, "session already active")
KIV_DEFINE_SENTINEL(ErrSessionNotRetryable, "SESSION_NOT_RETRYABLE")
KIV_DEFINE_SENTINEL(ErrSignInRequired, "signInRequired")
KIV_DEFINE_SENTINEL(ErrTerminalAttachmentUnavailable, "TERMINAL_ATTACHMENT_UNAVAILABLE")
KIV_DEFINE_SENTINEL(ErrCredentialUnavailable, "invalid or unavailable credential")
KIV_DEFINE_SENTINEL(ErrLegacyMigrationRefused, "legacy library migration refused")

using desktopstate::ErrDocumentAuthorityRevoked;
using desktopstate::ErrSessionEngineUnavailable;

namespace {

Error OpenUnavailable() { return engine::NewOpenError(engine::Outcome{std::string(engine::kUnavailable), {}}); }

bool IsRuriTarget(const profile::Target& target) { return target.Kind() == "ruri"; }

// Whether the generation of a session is current in the manager.
bool SnapshotAt(sessions::Manager* manager, const std::string& id, std::uint64_t generation,
                std::string_view state = {}) {
  std::optional<sessions::Snapshot> snap = manager->Snapshot(id);
  if (!snap || snap->Generation != generation) return false;
  return state.empty() || snap->State == state;
}

// A `Streamable` whose Close first runs `release` once.
class scopedHandle final : public engine::Streamable {
 public:
  scopedHandle(std::shared_ptr<engine::Streamable> inner, std::function<void()> release)
      : inner(std::move(inner)), release(std::move(release)) {}
  engine::Capabilities Capabilities() override { return inner->Capabilities(); }
  Status Close() override {
    std::call_once(once, [this] {
      if (release) release();
    });
    return inner->Close();
  }
  std::shared_ptr<engine::OutcomeQueue> Done() override { return inner->Done(); }
  engine::Surface Surface() override { return inner->Surface(); }
  Status Resize(int columns, int rows) override { return inner->Resize(columns, rows); }
  engine::ByteReader& Stderr() override { return inner->Stderr(); }
  engine::ByteWriteCloser& Stdin() override { return inner->Stdin(); }
  engine::ByteReader& Stdout() override { return inner->Stdout(); }

 private:
  std::shared_ptr<engine::Streamable> inner;
  std::once_flag once;
  std::function<void()> release;
};

// The SSH engine tied to the vault epoch it was built under and to the credential's active use.
class scopedEngine final : public engine::SessionEngine {
 public:
  scopedEngine(vault::Service* service, std::uint64_t epoch, std::string credentialID,
               std::shared_ptr<engine::SessionEngine> inner, Context lifetime)
      : service(service),
        epoch(epoch),
        credentialID(std::move(credentialID)),
        inner(std::move(inner)),
        lifetime(std::move(lifetime)) {}

  Result<std::shared_ptr<engine::Handle>> Open(const Context& ctx) override {
    auto [session, cancel] = WithCancel(ctx);
    std::shared_ptr<OpenWatch> state = OpenWatch::Arm(lifetime, std::move(cancel));
    auto end = [state] {
      state->Stop();
      state->Cancel();
    };
    if (lifetime.Done()) {
      end();
      return Fail(vault::ErrLocked());
    }
    Result<std::shared_ptr<credentials::ActiveUse>> use =
        credentials::BeginUse(service, epoch, credentialID, [state] { state->Cancel(); });
    if (!use) {
      end();
      return Fail(use.error());
    }
    Result<std::shared_ptr<engine::Handle>> opened = inner->Open(session);
    if (!(*use)->Finish()) {
      if (opened && *opened) (void)(*opened)->Close();
      end();
      return Fail(ErrCredentialUnavailable());
    }
    if (!opened) {
      end();
      return Fail(opened.error());
    }
    auto streamable = std::dynamic_pointer_cast<engine::Streamable>(*opened);
    if (!streamable) {
      (void)(*opened)->Close();
      end();
      return Fail(OpenUnavailable());
    }
    return std::shared_ptr<engine::Handle>(std::make_shared<scopedHandle>(std::move(streamable), end));
  }

 private:
  vault::Service* const service;
  const std::uint64_t epoch;
  const std::string credentialID;
  const std::shared_ptr<engine::SessionEngine> inner;
  const Context lifetime;
};

}  // namespace

sessions::Owner DocumentOwner(const std::shared_ptr<Document>& document) {
  sessions::Owner owner;
  if (!document) return owner;
  owner.DocumentID = document->ID;
  owner.Epoch = document->Epoch;
  std::weak_ptr<Document> weak = document;
  owner.Valid = [weak] {
    auto held = weak.lock();
    return held && held->Current();
  };
  return owner;
}

Result<sshtrust::OpenSSHCheck> readOpenSSH(const std::string& given) {
  std::string path = given.empty() ? sshtrust::DefaultKnownHostsPath() : given;
  if (path.empty()) return Fail(sshtrust::ErrVerificationFailed());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(sshtrust::ErrVerificationFailed());
    // No file: no host is known yet.
    return sshtrust::OpenSSHCheck(
        [](std::string_view address, const sshclient::RemoteAddr&, const sshclient::PublicKey& key) -> Status {
          return sshtrust::CheckKnownHosts("", address, key);
        });
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxKnownHostsBytes) return Fail(sshtrust::ErrVerificationFailed());
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(sshtrust::ErrVerificationFailed());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || text.size() > static_cast<std::size_t>(kMaxKnownHostsBytes)) {
    return Fail(sshtrust::ErrVerificationFailed());
  }
  auto shared = std::make_shared<const std::string>(std::move(text));
  return sshtrust::OpenSSHCheck(
      [shared](std::string_view address, const sshclient::RemoteAddr&, const sshclient::PublicKey& key) -> Status {
        return sshtrust::CheckKnownHosts(*shared, address, key);
      });
}

SessionControl::SessionControl(Runtime& runtime, Clock& clock)
    : runtime_(runtime), clock_(clock), offer_ids_([this] { return library::NewID(clock_); }) {}

// ---- the library ----

LibraryRead SessionControl::legacyLibrary() {
  LibraryRead out;
  out.Value = library::Empty();
  std::optional<desktopstate::Runtime::LibraryReadHold> hold = runtime_.BeginLibraryRead();
  if (!hold) {
    out.Err = ErrDocumentAuthorityRevoked();
    return out;
  }
  if (read_hook_) read_hook_();
  if (!runtime_.Vault) {
    out.Err = vault::ErrLocked();
    return out;
  }
  const std::uint64_t epoch = runtime_.Vault->State().Epoch;
  Status read = runtime_.Vault->Read(epoch, [&](vault::Store& store) -> Status {
    Result<library::VersionedLibrary> loaded = library::LoadVersioned(&store);
    if (!loaded) return Fail(loaded.error());
    out.Value = std::move(loaded->Library);
    out.Revision = loaded->Revision;
    return Ok();
  });
  if (!read) {
    out.Value = library::Empty();
    out.Revision = 0;
    out.Err = read.error();
  }
  return out;
}

LibraryRead SessionControl::Library(const std::shared_ptr<Document>& document) {
  std::optional<desktopstate::Runtime::LibraryReadHold> hold = runtime_.BeginLibraryRead();
  Status admitted = hold ? runtime_.admit(document) : Fail(ErrDocumentAuthorityRevoked());
  if (!admitted) {
    LibraryRead refused;
    refused.Value = library::Empty();
    refused.Err = admitted.error();
    return refused;
  }
  if (std::shared_ptr<LibraryWriteScopes> scopes = WriteScopes(runtime_)) {
    legacyUnlocked(runtime_, document->Context());
    Result<std::optional<accountgraph::Access>> access = scopes->LibraryAccess(document->Context());
    if (!access) {
      LibraryRead failed;
      failed.Value = library::Empty();
      failed.Err = access.error();
      return failed;
    }
    if (*access) {
      Result<accountgraph::LibraryRead> read = accountcomposition::graphLibrary(**access);
      LibraryRead out;
      if (!read) {
        out.Value = library::Empty();
        out.Err = read.error();
        return out;
      }
      out.Value = std::move(read->Library);
      out.Revision = read->Generation;
      return out;
    }
  }
  return legacyLibrary();
}

library::SaveResult SessionControl::Save(const std::shared_ptr<Document>& document, const std::string& profile_id,
                                         std::uint64_t expected_revision, const library::SSHProfileDraft& draft,
                                         const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit) {
  return SaveUnderCredentialGate(
      document, permit, draft.CredentialID,
      [&](library::VaultEditor& editor) {
        return library::SaveSSHWith(&editor, profile_id, expected_revision, draft, clock_);
      },
      [&](const accountgraph::Access& access, const profile::CredentialMetadata& credential) {
        return accountcomposition::graphSaveSSH(access, profile_id, expected_revision, credential, draft);
      });
}

library::SaveResult SessionControl::SaveVNC(const std::shared_ptr<Document>& document, const std::string& profile_id,
                                            std::uint64_t expected_revision, const library::VNCProfileDraft& draft,
                                            const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit) {
  return SaveUnderCredentialGate(
      document, permit, draft.CredentialID,
      [&](library::VaultEditor& editor) {
        return library::SaveVNCWith(&editor, profile_id, expected_revision, draft, clock_);
      },
      [&](const accountgraph::Access& access, const profile::CredentialMetadata& credential) {
        return accountcomposition::graphSaveVNC(access, profile_id, expected_revision, credential, draft);
      });
}

library::SaveResult SessionControl::SaveRDP(const std::shared_ptr<Document>& document, const std::string& profile_id,
                                            std::uint64_t expected_revision, const library::RDPProfileDraft& draft,
                                            const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit) {
  return SaveUnderCredentialGate(
      document, permit, draft.CredentialID,
      [&](library::VaultEditor& editor) {
        return library::SaveRDPWith(&editor, profile_id, expected_revision, draft, clock_);
      },
      [&](const accountgraph::Access& access, const profile::CredentialMetadata& credential) {
        return accountcomposition::graphSaveRDP(access, profile_id, expected_revision, credential, draft);
      });
}

SessionControl::CredentialGate::CredentialGate(Runtime& runtime, std::string credential_id)
    : runtime_(runtime), id_(std::move(credential_id)) {
  runtime_.mu.Lock();
  std::shared_ptr<std::mutex>& slot = runtime_.credentialGates[id_];
  if (!slot) slot = std::make_shared<std::mutex>();
  gate_ = slot;
  runtime_.mu.Unlock();
  held_ = std::unique_lock(*gate_);
}

SessionControl::CredentialGate::~CredentialGate() {
  held_.unlock();
  // Copies are only taken under the Runtime's lock, so a count of two there (the map's and this
  // one) means nobody else has it: a page naming credentials that never existed must not grow
  // the map.
  runtime_.mu.Lock();
  auto it = runtime_.credentialGates.find(id_);
  if (it != runtime_.credentialGates.end() && it->second == gate_ && gate_.use_count() == 2) {
    runtime_.credentialGates.erase(it);
  }
  runtime_.mu.Unlock();
}

library::SaveResult SessionControl::CommitGraphSave(const std::shared_ptr<Document>& document,
                                                    const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit,
                                                    const std::string& credential_id, const GraphSave& graph) {
  library::SaveResult out;
  Status committed = commitLibraryWrite(
      runtime_, document, permit, credential_id,
      [&](const accountgraph::Access& access, const profile::CredentialMetadata& credential) -> Status {
        library::GraphSaveResult saved = graph(access, credential);
        if (!saved.status) return saved.status;
        out.profile = std::move(saved.profile);
        out.revision = saved.generation;
        return Ok();
      });
  if (!committed) {
    out.profile = {};
    out.revision = 0;
    out.status = Fail(committed.error());
  }
  return out;
}

library::SaveResult SessionControl::SaveUnderCredentialGate(
    const std::shared_ptr<Document>& document, const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit,
    const std::string& credential_id, const std::function<library::SaveResult(library::VaultEditor&)>& legacy,
    const GraphSave& graph) {
  library::SaveResult out;
  if (Status admitted = runtime_.admit(document); !admitted) {
    out.status = Fail(admitted.error());
    return out;
  }
  runtime_.mu.ReadLock();
  const bool selector = runtime_.libraryScopes != nullptr;
  runtime_.mu.ReadUnlock();
  CredentialGate gate(runtime_, credential_id);
  if (selector) return CommitGraphSave(document, permit, credential_id, graph);
  if (requiresLoginWrite(runtime_)) {
    out.status = Fail(ErrDocumentAuthorityRevoked());
    return out;
  }
  Status committed = document->Commit([&]() -> Status {
    const std::uint64_t epoch = runtime_.Vault->State().Epoch;
    return runtime_.Vault->Read(epoch, [&](vault::Store& store) -> Status {
      library::VaultEditor editor(&store);
      out = legacy(editor);
      return out.status;
    });
  });
  if (!committed) {
    out.profile = {};
    out.revision = 0;
    out.status = Fail(committed.error());
  }
  return out;
}

// ---- resolution ----

namespace {

template <class Branch>
bool ReplaceIn(Branch* branch, const std::function<std::string(const std::string&)>& to) {
  if (!branch) return false;
  if constexpr (requires { branch->Credential; }) {
    if (branch->Credential.present() && !branch->Credential.is_null()) {
      branch->Credential = json::Field<profile::CredentialRef>(
          profile::CredentialRef{to(branch->Credential.value().CredentialID)});
    }
  }
  return true;
}

// The first profile, in library order, whose metadata id is `id`.
const profile::ConnectionProfile* FindProfile(const profile::LibrarySnapshot& snapshot, const std::string& id) {
  for (const profile::ConnectionProfile& p : snapshot.Profiles) {
    Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&p);
    if (m && m->ID == id) return &p;
  }
  return nullptr;
}

}  // namespace

void ReplaceCredentialReference(profile::ConnectionProfile& p, const std::function<std::string(const std::string&)>& to) {
  if (!profile::ConnectionProfileMetadataOf(&p)) return;
  ReplaceIn(p.RDP.get(), to) || ReplaceIn(p.VNC.get(), to) || ReplaceIn(p.SSH.get(), to) ||
      ReplaceIn(p.NativePredecessorStream.get(), to) || ReplaceIn(p.Proxmox.get(), to) || ReplaceIn(p.AVD.get(), to) ||
      ReplaceIn(p.Windows365.get(), to);
}

SessionControl::SSHResolution SessionControl::resolve(const std::shared_ptr<Document>& document,
                                                      const std::string& profile_id, std::int64_t expected_revision) {
  SSHResolution out;
  LibraryRead read = Library(document);
  if (read.Err) {
    out.Err = read.Err;
    return out;
  }
  if (expected_revision < 0 || read.Revision != static_cast<std::uint64_t>(expected_revision)) {
    out.Err = library::ErrRevisionConflict();
    return out;
  }
  const profile::ConnectionProfile* found = FindProfile(read.Value, profile_id);
  if (!found) {
    out.Err = resolver::ErrInvalidSSHProfile();
    return out;
  }
  out.Profile = *found;
  // An account library names the credential by its record there; the session leases the
  // device credential it references.
  ReplaceCredentialReference(*out.Profile, [&](const std::string& id) {
    return accountcomposition::deviceCredential(runtime_, document->Context(), id);
  });
  Result<resolver::SSH> params = resolver::Resolve(*out.Profile);
  if (!params) {
    out.Err = params.error();
    return out;
  }
  out.Params = std::move(*params);
  if (Status allowed = runtime_.router.Check(providers::kSSH); !allowed) out.Err = allowed.error();
  return out;
}

ResolvedProfile SessionControl::resolveAny(const std::shared_ptr<Document>& document, const std::string& profile_id,
                                           std::int64_t expected_revision) {
  ResolvedProfile out;
  LibraryRead read = Library(document);
  if (read.Err) {
    out.Err = read.Err;
    return out;
  }
  if (expected_revision < 0 || read.Revision != static_cast<std::uint64_t>(expected_revision)) {
    out.Err = library::ErrRevisionConflict();
    return out;
  }
  const profile::ConnectionProfile* found = FindProfile(read.Value, profile_id);
  if (!found) {
    out.Err = resolver::ErrInvalidSSHProfile();
    return out;
  }
  out.Profile = *found;
  const profile::ConnectionProfile& p = *out.Profile;
  if (p.NativePredecessorStream) {
    out.Err = Error::Coded("STREAM_CREDENTIAL_UNSUPPORTED");
    return out;
  }
  ReplaceCredentialReference(*out.Profile, [&](const std::string& id) {
    return accountcomposition::deviceCredential(runtime_, document->Context(), id);
  });
  std::string provider;
  if (p.RDP) {
    provider = std::string(providers::kRDP);
    // The native engine is never admitted in this system.
    if (!runtime_.RDPState().usable) {
      out.Err = providers::ErrIntegrationUnavailable();
      return out;
    }
    out.Err = ErrSessionEngineUnavailable();
    return out;
  }
  if (p.VNC) {
    provider = std::string(providers::kVNC);
    if (!runtime_.VNC) {
      out.Err = providers::ErrIntegrationUnavailable();
      return out;
    }
    Result<resolver::VNC> vnc = resolver::ResolveVNC(p);
    if (!vnc) {
      out.Err = vnc.error();
      return out;
    }
    // Link sessions are never available here.
    if (IsRuriTarget(p.VNC->Target)) {
      out.Err = ErrSessionEngineUnavailable();
      return out;
    }
  } else if (p.Stream) {
    provider = std::string(providers::kStream);
    // Without an eligible native engine (the product) a stream profile cannot open.
    if (!runtime_.nativeEngineEligible()) {
      out.Err = ErrSessionEngineUnavailable();
    } else if (std::optional<Error> refused = StreamProfileRefusal(*this, document->Context(), p)) {
      out.Err = *refused;
    }
  } else {
    provider = std::string(providers::kSSH);
    Result<resolver::SSH> ssh = resolver::Resolve(p);
    if (!ssh) {
      out.Err = ssh.error();
      return out;
    }
  }
  if (!out.Err) {
    if (Status allowed = runtime_.router.Check(provider); !allowed) out.Err = allowed.error();
  }
  return out;
}

// ---- the engine factory ----

Result<std::shared_ptr<engine::SessionEngine>> SessionControl::newEngine(const Context& ctx,
                                                                         const std::shared_ptr<sessionMeta>& record) {
  // A link open carries its attempt: a failure finishes it with the link's outcome, an engine
  // keeps it until its open fails or its handle closes.
  if (std::shared_ptr<streamsessions::reconnectAttempt> attempt = streamsessions::ReconnectAttemptFrom(ctx)) {
    Result<std::shared_ptr<engine::SessionEngine>> made = NewEngineOf(ctx, record);
    if (!made) return Fail(streamsessions::FinishFailedReconnectOpen(made.error(), attempt));
    return std::shared_ptr<engine::SessionEngine>(
        std::make_shared<streamsessions::reconnectEngine>(std::move(*made), std::move(attempt)));
  }
  return NewEngineOf(ctx, record);
}

Result<std::shared_ptr<engine::SessionEngine>> SessionControl::NewEngineOf(const Context& ctx,
                                                                           const std::shared_ptr<sessionMeta>& record) {
  if (Status running = ctx.Check(); !running) return Fail(running.error());
  std::optional<sessions::Snapshot> snap = runtime_.Sessions->Snapshot(record->id);
  if (!snap) return Fail(ErrDocumentAuthorityRevoked());
  const std::uint64_t generation = snap->Generation;
  const std::string attempt = record->id + "/" + std::to_string(generation);
  if (!runtime_.providerGateway) return Fail(providers::ErrIntegrationUnavailable());
  if (Status authorized = runtime_.providerGateway->AuthorizeDirect(runtime_.providerAuthority, record->provider, attempt);
      !authorized) {
    return Fail(authorized.error());
  }
  // A Stream session is the sealed stream engine's, which needs an eligible native engine.
  if (record->provider == providers::kStream && runtime_.nativeEngineEligible()) {
    std::shared_ptr<const StreamSessionSeams> seams = StreamSeams();
    return streamsessions::newStreamEngine(runtime_, ctx, record, SealedStreamPartsOf(*this, *seams));
  }
  // Stream and RDP have no native engine here.
  if (record->provider == providers::kStream || record->provider == providers::kRDP) {
    return Fail(ErrSessionEngineUnavailable());
  }
  if (record->provider == providers::kVNC) {
    EngineFactory vnc;
    {
      std::lock_guard lock(vnc_mu_);
      vnc = vnc_engine_;
    }
    if (!vnc) return Fail(ErrSessionEngineUnavailable());
    return vnc(ctx, record);
  }
  return NewSSHEngine(ctx, record, generation);
}

Result<std::shared_ptr<engine::SessionEngine>> SessionControl::NewSSHEngine(
    const Context& ctx, const std::shared_ptr<sessionMeta>& record, std::uint64_t generation) {
  const std::shared_ptr<Document> owner_document = record->document;
  SSHResolution resolved = resolve(owner_document, record->profile, record->expected.load());
  if (resolved.Err) return Fail(*resolved.Err);
  const resolver::SSH params = resolved.Params;
  vault::Service* vault_service = runtime_.Vault.get();
  const vault::ServiceState state = vault_service->State();
  if (!state.Unlocked) return Fail(vault::ErrLocked());
  const std::uint64_t epoch = state.Epoch;
  Result<Context> lifetime = vault_service->Lifetime(epoch);
  if (!lifetime) return Fail(lifetime.error());

  sessions::Manager* manager = runtime_.Sessions.get();
  const std::string session_id = record->id;
  std::weak_ptr<Document> weak_document = owner_document;
  const Context session_ctx = ctx;
  const Context vault_lifetime = *lifetime;
  auto owner_check = [session_ctx, vault_lifetime, weak_document, manager, session_id, generation]() -> bool {
    if (session_ctx.Done() || vault_lifetime.Done()) return false;
    auto held = weak_document.lock();
    if (!held || !held->Current()) return false;
    return SnapshotAt(manager, session_id, generation);
  };

  sshtrust::Policy policy;
  policy.Scope = params.KnownHostsScope;
  policy.Mode = params.HostKeyPolicy;
  if (params.KnownHostsScope == sshtrust::kScopeOpenSSH) {
    Result<sshtrust::OpenSSHCheck> check = readOpenSSH(runtime_.opensshPath);
    if (!check) return Fail(check.error());
    policy.OpenSSH = std::move(*check);
  }

  Clock& clock = clock_;
  const std::string credential_id = params.CredentialID;
  const std::string host = params.Host;
  const int port = static_cast<int>(params.Port);
  // Run by the trust layer for each connection attempt: lease the credential and build the
  // endpoint; the release wipes the material copies and closes the lease.
  sshtrust::EndpointFunc endpoint = [vault_service, epoch, credential_id, host, port, owner_check, &clock](
                                        const Context&, sshclient::HostKeyCheck check)
      -> Result<sshtrust::EndpointResult> {
    profile::CredentialMetadata metadata;
    Status read = vault_service->Read(epoch, [&](vault::Store& store) -> Status {
      return credentials::Use(&store, credential_id,
                              [&](const credentials::Material&, const profile::CredentialMetadata& m) -> Status {
                                metadata = m;
                                return Ok();
                              });
    });
    if (!read) return Fail(read.error());
    if (!usableCredential(clock.Now(), metadata)) return Fail(OpenUnavailable());
    Result<std::shared_ptr<credentials::Lease>> lease =
        credentials::Acquire(clock, vault_service, epoch, credential_id, metadata.Kind, owner_check);
    if (!lease) return Fail(lease.error());
    Result<credentials::Material> copied = (*lease)->Copy();
    if (!copied) {
      (*lease)->Close();
      return Fail(copied.error());
    }
    auto material = std::make_shared<credentials::Material>(std::move(*copied));
    std::shared_ptr<credentials::Lease> held = *lease;
    auto release = [material, held] {
      material->Clear();
      held->Close();
    };
    const profile::CredentialMetadata& leased = held->metadata();
    if (!usableCredential(clock.Now(), leased)) {
      release();
      return Fail(OpenUnavailable());
    }
    Result<sshclient::AuthMethod> auth = Fail(ErrCredentialUnavailable());
    if (leased.Kind == credentials::kKindPassword) {
      if (material->Password) auth = sshclient::PasswordAuth(*material->Password);
    } else if (material->PrivateKey) {
      const ByteView passphrase = material->Passphrase ? material->Passphrase->View() : ByteView{};
      auth = sshclient::KeyAuth(material->PrivateKey->View(), passphrase);
    }
    if (!auth) {
      release();
      return Fail(ErrCredentialUnavailable());
    }
    sshtrust::EndpointResult out;
    out.Endpoint.Host = host;
    out.Endpoint.Port = port;
    out.Endpoint.User = leased.Username.has_value() ? leased.Username.value() : std::string();
    out.Endpoint.Auth.push_back(std::move(*auth));
    out.Endpoint.Verify = std::move(check);
    out.Release = release;
    return out;
  };

  const profile::Target target = resolved.Profile->SSH->Target;
  const providers::Router* router = &runtime_.router;
  sshclient::DialFunc dial = [router, target](const Context& dial_ctx, std::string_view,
                                              std::string_view) -> Result<std::unique_ptr<p2p::outbound::Conn>> {
    return router->Dial(dial_ctx, providers::kSSH, target);
  };

  prompts::Broker* broker = runtime_.Prompts.get();
  focus::FocusArbiter* arbiter = runtime_.Focus.get();
  const std::string document_id = owner_document->ID;
  const std::uint64_t document_epoch = owner_document->Epoch;
  sshtrust::PromptFunc prompt = [broker, arbiter, document_id, document_epoch, session_id, generation,
                                 owner_check](const Context& prompt_ctx,
                                              const sshtrust::Request& request) -> Result<sshtrust::Decision> {
    if (!broker) return Fail(prompts::ErrPromptUnavailable());
    if (arbiter) arbiter->ProtectedUI();
    prompts::Owner owner;
    owner.Document = document_id;
    owner.Session = session_id;
    owner.Epoch = document_epoch;
    owner.Generation = generation;
    owner.Current = owner_check;
    auto [decision, status] = broker->Wait(&prompt_ctx, owner, request);
    if (arbiter) arbiter->DismissProtectedUI();
    if (!status) return Fail(status.error());
    return decision;
  };

  auto pins = std::make_shared<vaultPins>(vault_service, epoch, owner_document);
  terminal::SSHConfig config;
  config.Term = params.Term;
  config.Cols = kTerminalColumns;
  config.Rows = kTerminalRows;
  config.Open = [endpoint, dial, prompt, pins, owner_check,
                 policy](const Context& open_ctx) -> Result<std::shared_ptr<sshclient::Client>> {
    return sshtrust::Connect(open_ctx, endpoint, dial, prompt, pins.get(), owner_check, policy);
  };
  Result<std::shared_ptr<terminal::SSH>> ssh = terminal::NewSSH(std::move(config));
  if (!ssh) return Fail(ssh.error());
  return std::shared_ptr<engine::SessionEngine>(
      std::make_shared<scopedEngine>(vault_service, epoch, params.CredentialID, *ssh, *lifetime));
}

void SessionControl::SetVNCEngine(EngineFactory factory) {
  std::lock_guard lock(vnc_mu_);
  vnc_engine_ = std::move(factory);
}

void SessionControl::SetStreamSessionSeams(std::shared_ptr<const StreamSessionSeams> seams) {
  std::lock_guard lock(vnc_mu_);
  stream_seams_ = std::move(seams);
}

std::shared_ptr<const StreamSessionSeams> SessionControl::StreamSeams() {
  std::lock_guard lock(vnc_mu_);
  if (!stream_seams_) stream_seams_ = std::make_shared<const StreamSessionSeams>();
  return stream_seams_;
}

// ---- session owners ----

Result<std::shared_ptr<Document>> SessionControl::sessionDocument(const std::shared_ptr<Document>& document) {
  // Without a retained presentation (this client's window) the document owns its sessions.
  return RetainedSessionDocument(*this, document);
}

bool SessionControl::sessionBelongsTo(const std::shared_ptr<Document>& document,
                                      const std::shared_ptr<sessionMeta>& record) const {
  return desktop::sessionBelongsTo(document, record);
}

sessions::Owner SessionControl::presentationSessionOwner(const std::shared_ptr<Document>& document) const {
  return RetainedSessionOwner(document);
}

// ---- connect and retry ----

namespace {

// A link record with a running reconnect cycle or a current attempt that has not ended.
bool LinkWorkRunning(const sessionMeta& record) {
  auto cycle = std::static_pointer_cast<streamsessions::ruzOzarReconnect>(record.reconnect);
  if (cycle && cycle->active.load()) return true;
  auto attempt = std::static_pointer_cast<streamsessions::reconnectAttempt>(record.ruriWork);
  return attempt && !attempt->joined->Fired();
}

}  // namespace

Result<SessionControl::SessionRef> SessionControl::admitConnectionContext(
    const std::shared_ptr<Document>& document, const std::string& profile_id, std::int64_t expected_revision,
    const std::function<Result<SessionRef>(const Context&, const profile::ConnectionProfile&)>& step) {
  if (Status admitted = runtime_.admit(document); !admitted) return Fail(admitted.error());
  if (runtime_.managerOnly) return Fail(ErrSessionEngineUnavailable());
  const Context trace = document->Context();
  ResolvedProfile resolved = resolveAny(document, profile_id, expected_revision);
  if (resolved.Err && Is(*resolved.Err, ErrSessionEngineUnavailable())) return Fail(*resolved.Err);
  std::optional<profile::ConnectionProfileMetadata> metadata;
  if (resolved.Profile) {
    if (auto m = profile::ConnectionProfileMetadataOf(&*resolved.Profile)) metadata = std::move(*m);
  }
  if (!metadata) {
    if (resolved.Err) {
      // Whether an unreadable profile was a link profile cannot be told; the signed-in account's
      // signalling service is asked only when the link is configured at all, so that without one
      // the resolution's own error (an unknown profile) reaches the page. A stale revision is
      // answered as it is whatever the profile: the page must read the library again first, and
      // a signed-out client would otherwise be told to sign in for any profile.
      if (Is(*resolved.Err, library::ErrRevisionConflict())) return Fail(*resolved.Err);
      if (Status principal = admitSignalPrincipal(trace); !principal && LinkConfigured())
        return Fail(principal.error());
      return Fail(*resolved.Err);
    }
    return step(trace, resolved.Profile ? *resolved.Profile : profile::ConnectionProfile{});
  }
  if (resolved.Err) return Fail(*resolved.Err);
  // A link target needs the signed-in account's signalling service (none without a link runtime).
  if (IsRuriTarget(metadata->Target)) {
    if (Status principal = admitSignalPrincipal(trace); !principal) return Fail(principal.error());
  }
  return step(trace, *resolved.Profile);
}

bool SessionControl::LinkConfigured() {
  std::lock_guard source(runtime_.mu);
  return runtime_.ruzOzarPairingRuntime != nullptr;
}

Status SessionControl::admitSignalPrincipal(const Context& ctx) {
  // Without a link runtime (the product has none) there is no signalling token source.
  std::shared_ptr<const accountcomposition::ruzOzarRuntime> link = accountcomposition::RuzOzarRuntimeOf(runtime_);
  if (!link || !link->deps.Tokens) return Fail(ErrRuriUnavailable());
  Result<std::shared_ptr<identity::SignalTokenLease>> lease = link->deps.Tokens->LeaseSignalToken(ctx);
  if (!lease) {
    if (Is(lease.error(), signin::ErrSessionLapsed()) || Is(lease.error(), signin::ErrSignInAgain())) {
      return Fail(ErrSignInRequired());
    }
    return Fail(lease.error());
  }
  if (!*lease) return Fail(ErrRuriUnavailable());
  const std::shared_ptr<identity::SignalTokenLease> held = std::move(*lease);
  // The lease's principal must still be the signed-in account's.
  std::optional<identity::AccountReadBinding> binding = held->ReadBinding();
  Status committed =
      binding ? binding->Commit(&ctx, [] { return Status(Ok()); }) : Status(Fail(signin::ErrSessionLapsed()));
  held->Close();
  return committed;
}

Result<SessionControl::SessionRef> SessionControl::Connect(const std::shared_ptr<Document>& document,
                                                           const std::string& op_id, const std::string& profile_id,
                                                           std::int64_t expected_revision) {
  return admitConnectionContext(
      document, profile_id, expected_revision,
      [&](const Context& trace, const profile::ConnectionProfile& resolved) {
        return connect(trace, document, op_id, profile_id, expected_revision, resolved);
      });
}

Result<SessionControl::SessionRef> SessionControl::ConnectManaged(const Context&,
                                                                  const std::shared_ptr<Document>& document,
                                                                  const std::string& op_id,
                                                                  const std::string& profile_id,
                                                                  std::int64_t expected_revision) {
  return Connect(document, op_id, profile_id, expected_revision);
}

Result<SessionControl::SessionRef> SessionControl::connect(const Context& trace,
                                                           const std::shared_ptr<Document>& document,
                                                           const std::string& op_id, const std::string& profile_id,
                                                           std::int64_t expected_revision,
                                                           const profile::ConnectionProfile& resolved) {
  if (Status resumed = consumeBackgroundProfileResume(document, profile_id); !resumed) return Fail(resumed.error());
  Result<profile::ConnectionProfileMetadata> metadata = profile::ConnectionProfileMetadataOf(&resolved);
  if (!metadata) return Fail(library::ErrInvalidLibrary());
  Result<std::shared_ptr<Document>> owner = sessionDocument(document);
  if (!owner) return Fail(owner.error());
  auto record = std::make_shared<sessionMeta>();
  record->profile = profile_id;
  record->document = *owner;
  record->name = metadata->Name;
  record->provider = metadata->Provider;
  record->ruri = IsRuriTarget(metadata->Target);
  record->connectionTrace = WithoutCancel(trace);
  record->expected.store(expected_revision);
  auto gate = std::make_shared<sync::Signal>();

  std::lock_guard source(runtime_.mu);
  if (Status admitted = runtime_.admitLocked(document); !admitted) {
    gate->Fire();
    return Fail(admitted.error());
  }
  if (auto deleting = runtime_.deleting.find(profile_id); deleting != runtime_.deleting.end() && deleting->second) {
    gate->Fire();
    return Fail(ErrProfileSessionCloseFailed());
  }
  if (record->ruri) {
    for (const auto& [id, other] : runtime_.records) {
      if (sessionBelongsTo(document, other) && other->profile == profile_id && LinkWorkRunning(*other)) {
        gate->Fire();
        return Fail(ErrSessionAlreadyActive());
      }
    }
  }
  record->diagnostic = engine::NewSessionDiagnostic(profile_id);
  record->diagnostic.Event("connect", "enter", "none", "user", 0, 0);
  Context base = (*owner)->Context();
  std::shared_ptr<streamsessions::reconnectAttempt> attempt;
  if (record->ruri) {
    attempt = std::make_shared<streamsessions::reconnectAttempt>(nullptr);
    record->ruriWork = attempt;
    base = streamsessions::WithReconnectAttempt(base, attempt);
  }
  const Context session = engine::WithSessionDiagnostic(base, record->diagnostic);

  sessions::ConnectRequest request;
  request.Owner = DocumentOwner(*owner);
  request.OpID = op_id;
  std::weak_ptr<sessionMeta> weak_record = record;
  request.NewEngine = [this, gate, weak_record](const Context& attempt)
      -> Result<std::shared_ptr<engine::SessionEngine>> {
    if (Status opened = gate->Wait(attempt); !opened) return Fail(opened.error());
    std::shared_ptr<sessionMeta> held = weak_record.lock();
    if (!held) return Fail(ErrDocumentAuthorityRevoked());
    return newEngine(attempt, held);
  };
  Result<sessions::ConnectResult> started = runtime_.Sessions->Connect(session, request);
  if (!started) {
    gate->Fire();
    if (attempt) attempt->finish();
    return Fail(started.error());
  }
  record->id = started->ID;
  if (runtime_.records.find(started->ID) == runtime_.records.end()) {
    runtime_.records.emplace(started->ID, record);
  } else if (runtime_.records[started->ID] != record) {
    // An idempotent repeat: the first record stays; its factory belongs to the first connect.
  }
  for (auto it = runtime_.records.begin(); it != runtime_.records.end();) {
    if (!runtime_.Sessions->Snapshot(it->first)) {
      it = runtime_.records.erase(it);
    } else {
      ++it;
    }
  }
  gate->Fire();
  return SessionRef{started->ID, static_cast<std::int64_t>(started->Generation)};
}

Status SessionControl::retryAllowed(const std::shared_ptr<Document>& document, const std::string& session_id,
                                    std::int64_t generation, const std::string& profile_id) {
  if (Status admitted = runtime_.admit(document); !admitted) return admitted;
  {
    std::lock_guard source(runtime_.mu);
    auto found = runtime_.records.find(session_id);
    if (found == runtime_.records.end() || !sessionBelongsTo(document, found->second) ||
        found->second->profile != profile_id) {
      return Fail(ErrDocumentAuthorityRevoked());
    }
  }
  std::optional<sessions::Snapshot> snap = runtime_.Sessions->Snapshot(session_id);
  if (!snap || generation < 0 || snap->Generation != static_cast<std::uint64_t>(generation)) {
    return Fail(ErrSessionGenerationChanged());
  }
  if (snap->State != sessions::kClosed && snap->State != sessions::kFailed) return Fail(ErrSessionNotRetryable());
  return Ok();
}

Result<SessionControl::SessionRef> SessionControl::Retry(const std::shared_ptr<Document>& document,
                                                         const std::string& op_id, const std::string& session_id,
                                                         std::int64_t generation, const std::string& profile_id,
                                                         std::int64_t expected_revision) {
  if (Status allowed = retryAllowed(document, session_id, generation, profile_id); !allowed) {
    return Fail(allowed.error());
  }
  return admitConnectionContext(
      document, profile_id, expected_revision,
      [&](const Context& trace, const profile::ConnectionProfile&) -> Result<SessionRef> {
        ResolvedProfile resolved = resolveAny(document, profile_id, expected_revision);
        if (resolved.Err) return Fail(*resolved.Err);
        {
          std::lock_guard source(runtime_.mu);
          auto found = runtime_.records.find(session_id);
          if (found != runtime_.records.end() && sessionBelongsTo(document, found->second) &&
              found->second->profile == profile_id) {
            // An automatic cycle waiting out its back-off for this generation retries now.
            auto cycle = std::static_pointer_cast<streamsessions::ruzOzarReconnect>(found->second->reconnect);
            if (cycle && generation >= 0 && cycle->generation.load() == static_cast<std::uint64_t>(generation) &&
                cycle->requestRetryNow()) {
              return SessionRef{session_id, generation};
            }
            found->second->connectionTrace = WithoutCancel(trace);
          }
        }
        // A link target retries through a reconnect cycle; link sessions open only while a native
        // engine is eligible (admission refuses them otherwise).
        std::optional<profile::ConnectionProfileMetadata> metadata;
        if (resolved.Profile) {
          if (auto m = profile::ConnectionProfileMetadataOf(&*resolved.Profile)) metadata = std::move(*m);
        }
        if (metadata && IsRuriTarget(metadata->Target) && runtime_.nativeEngineEligible()) {
          std::shared_ptr<const StreamSessionSeams> seams = StreamSeams();
          Result<streamsessions::ReconnectStarted> started = streamsessions::startRuzOzarReconnect(
              runtime_, ReconnectStartPartsOf(*this, *seams), document, session_id,
              static_cast<std::uint64_t>(generation < 0 ? 0 : generation), profile_id, expected_revision);
          if (!started) return Fail(started.error());
          return SessionRef{started->session, static_cast<std::int64_t>(started->generation)};
        }
        return retrySession(trace, document, op_id, session_id, generation, profile_id, expected_revision);
      });
}

Result<SessionControl::SessionRef> SessionControl::RetryManaged(const Context&,
                                                                const std::shared_ptr<Document>& document,
                                                                const std::string& op_id,
                                                                const std::string& session_id,
                                                                std::int64_t generation,
                                                                const std::string& profile_id,
                                                                std::int64_t expected_revision) {
  return Retry(document, op_id, session_id, generation, profile_id, expected_revision);
}

Result<SessionControl::SessionRef> SessionControl::RetryUnderCycle(
    const Context& ctx, const std::shared_ptr<Document>& document, const std::string& op_id,
    const std::string& session_id, std::int64_t generation, const std::string& profile_id,
    std::int64_t expected_revision, const std::shared_ptr<streamsessions::ruzOzarReconnect>& cycle) {
  if (!cycle) return Fail(ErrDocumentAuthorityRevoked());
  return retrySession(ctx, document, op_id, session_id, generation, profile_id, expected_revision, cycle);
}

Result<SessionControl::SessionRef> SessionControl::retrySession(
    const Context&, const std::shared_ptr<Document>& document, const std::string& op_id, const std::string& session_id,
    std::int64_t generation, const std::string& profile_id, std::int64_t expected_revision,
    const std::shared_ptr<streamsessions::ruzOzarReconnect>& cycle) {
  ResolvedProfile resolved = resolveAny(document, profile_id, expected_revision);
  if (resolved.Err) return Fail(*resolved.Err);
  std::lock_guard source(runtime_.mu);
  auto found = runtime_.records.find(session_id);
  const bool deleting = [&] {
    auto d = runtime_.deleting.find(profile_id);
    return d != runtime_.deleting.end() && d->second;
  }();
  if (runtime_.closed || !document->Current() || deleting || found == runtime_.records.end() ||
      !sessionBelongsTo(document, found->second) || found->second->profile != profile_id) {
    return Fail(ErrDocumentAuthorityRevoked());
  }
  const std::shared_ptr<sessionMeta>& record = found->second;
  if (record->provider == providers::kStream &&
      (record->streamStopped || record->streamStopping ||
       (cycle && (record->reconnect != std::static_pointer_cast<void>(cycle) || cycle->ctx().Done())))) {
    return Fail(ErrDocumentAuthorityRevoked());
  }
  record->expected.store(expected_revision);
  // A link open runs under its cycle (when it has one) and carries a new attempt, which an
  // automatic Stream cycle can cancel.
  Context base = cycle ? cycle->ctx() : record->document->Context();
  std::shared_ptr<streamsessions::reconnectAttempt> attempt;
  if (record->ruri) {
    if (cycle && cycle->automaticStream) {
      auto [child, cancel] = WithCancel(base);
      auto canceler = std::make_shared<Canceler>(std::move(cancel));
      base = child;
      attempt = std::make_shared<streamsessions::reconnectAttempt>(cycle, [canceler] { (*canceler)(); });
    } else {
      attempt = std::make_shared<streamsessions::reconnectAttempt>(cycle);
    }
    record->ruriWork = attempt;
    base = streamsessions::WithReconnectAttempt(base, attempt);
  }
  const Context session = engine::WithSessionDiagnostic(base, record->diagnostic);
  const std::uint64_t given = generation < 0 ? 0 : static_cast<std::uint64_t>(generation);
  record->diagnostic.Event("reconnect", "enter", "none", "user", given, 0);
  Result<sessions::ConnectResult> retried = runtime_.Sessions->Retry(session, session_id, given, op_id);
  if (!retried) {
    if (attempt) attempt->finish();
    return Fail(retried.error());
  }
  return SessionRef{retried->ID, static_cast<std::int64_t>(retried->Generation)};
}

// ---- disconnect ----

Status SessionControl::Disconnect(const std::shared_ptr<Document>& document, const std::string& session_id,
                                  std::int64_t generation) {
  if (!document) return Fail(ErrDocumentAuthorityRevoked());
  return disconnectOrdinary(document->Context(), document, session_id, generation);
}

Status SessionControl::DisconnectManaged(const Context& ctx, const std::shared_ptr<Document>& document,
                                         const std::string& session_id, std::int64_t generation) {
  return disconnectOrdinary(ctx, document, session_id, generation);
}

Status SessionControl::disconnectOrdinary(const Context& ctx, const std::shared_ptr<Document>& document,
                                          const std::string& session_id, std::int64_t generation) {
  if (Status admitted = runtime_.admit(document); !admitted) return admitted;
  std::shared_ptr<sessionMeta> record;
  {
    std::lock_guard source(runtime_.mu);
    auto found = runtime_.records.find(session_id);
    if (found == runtime_.records.end() || !sessionBelongsTo(document, found->second)) {
      return Fail(ErrDocumentAuthorityRevoked());
    }
    record = found->second;
  }
  std::uint64_t current = generation < 0 ? 0 : static_cast<std::uint64_t>(generation);
  std::optional<sessions::Snapshot> snap = runtime_.Sessions->Snapshot(session_id);
  if (record->provider == providers::kStream) {
    // A stream stop ends whatever generation runs now.
    std::lock_guard dispatch(record->streamDispatch);
    if (!snap) return Fail(ErrSessionNotFound());
    current = snap->Generation;
  } else {
    record->diagnostic.Event("disconnect", "enter", "none", "user", current, 0);
    if (!snap || snap->Generation != current) return Fail(ErrSessionGenerationChanged());
  }
  if (runtime_.tasks) runtime_.tasks->CancelDocument(*document);
  if (runtime_.Prompts) {
    prompts::Owner owner;
    owner.Document = record->document->ID;
    owner.Session = session_id;
    owner.Epoch = record->document->Epoch;
    owner.Generation = current;
    std::weak_ptr<Document> weak = document;
    owner.Current = [weak] {
      auto held = weak.lock();
      return held && held->Current();
    };
    runtime_.Prompts->Disconnect(owner);
  }
  return runtime_.Sessions->DisconnectCompleted(ctx, presentationSessionOwner(document), session_id, current);
}

// ---- terminal attach ----

Result<localattach::Descriptor> SessionControl::Attach(const std::shared_ptr<Document>& document,
                                                       const std::string& session_id) {
  if (Status admitted = runtime_.admit(document); !admitted) return Fail(admitted.error());
  if (runtime_.managerOnly || !runtime_.Terminal) return Fail(ErrTerminalAttachmentUnavailable());
  std::optional<sessions::Snapshot> snap = runtime_.Sessions->Snapshot(session_id);
  if (!snap) return Fail(ErrTerminalAttachmentUnavailable());
  const std::uint64_t generation = snap->Generation;
  const sessions::Owner owner = presentationSessionOwner(document);
  Result<std::shared_ptr<engine::Streamable>> streams = runtime_.Sessions->Streamable(owner, session_id, generation);
  if (!streams) return Fail(streams.error());
  localattach::Owner attach;
  attach.Document = document->ID;
  attach.Session = session_id;
  attach.Epoch = document->Epoch;
  attach.Generation = generation;
  std::weak_ptr<Document> weak = document;
  sessions::Manager* manager = runtime_.Sessions.get();
  attach.Current = [weak, manager, session_id, generation] {
    auto held = weak.lock();
    return held && held->Current() && SnapshotAt(manager, session_id, generation, sessions::kConnected);
  };
  attach.Lifetime = document->Context();
  return runtime_.Terminal->Broker().Mint(attach);
}

// ---- window close ----

std::optional<std::function<Status(const Context&)>> SessionControl::PrepareNativeDisconnectWindow(
    const std::vector<std::shared_ptr<Document>>& window_documents) {
  struct target {
    std::shared_ptr<Document> document;
    std::string id;
    std::uint64_t generation = 0;
    std::shared_ptr<sessionMeta> record;
  };
  std::vector<target> targets;
  {
    std::lock_guard source(runtime_.mu);
    for (const std::shared_ptr<Document>& document : window_documents) {
      if (!document || !document->Current()) continue;
      for (const auto& [id, record] : runtime_.records) {
        if (!sessionBelongsTo(document, record)) continue;
        std::optional<sessions::Snapshot> snap = runtime_.Sessions->Snapshot(id);
        if (snap && snap->State != sessions::kClosed) targets.push_back({document, id, snap->Generation, record});
      }
    }
  }
  if (targets.empty()) return std::nullopt;
  return std::function<Status(const Context&)>([this, targets](const Context& ctx) -> Status {
    std::vector<Error> errors;
    for (const target& t : targets) {
      bool held = false;
      {
        std::lock_guard source(runtime_.mu);
        auto found = runtime_.records.find(t.id);
        held = found != runtime_.records.end() && found->second == t.record && sessionBelongsTo(t.document, t.record);
      }
      std::optional<sessions::Snapshot> snap = runtime_.Sessions->Snapshot(t.id);
      if (held && snap && (snap->Generation == t.generation || t.record->provider == providers::kStream) &&
          t.document->Current()) {
        if (Status s = disconnectOrdinary(ctx, t.document, t.id, static_cast<std::int64_t>(t.generation)); !s) {
          errors.push_back(s.error());
        }
      } else {
        errors.push_back(ErrDocumentAuthorityRevoked());
      }
    }
    if (errors.empty()) return Ok();
    return Fail(Error::Join(std::move(errors)));
  });
}

// ---- wiring ----

namespace {

// The credential gates of the Runtime as the account composition's deletes take them.
class RuntimeCredentialGuards final : public accountcomposition::CredentialGuards {
 public:
  explicit RuntimeCredentialGuards(Runtime& runtime) : runtime_(runtime) {}
  std::function<void()> lockCredential(const std::string& id) override {
    auto gate = std::make_shared<SessionControl::CredentialGate>(runtime_, id);
    return [gate]() mutable { gate.reset(); };
  }
  Result<bool> credentialPresent(const std::string& id) override {
    if (!runtime_.Vault) return Fail(vault::ErrLocked());
    Status used = runtime_.Vault->Read(runtime_.Vault->State().Epoch, [&](vault::Store& store) {
      return credentials::Use(&store, id, [](const credentials::Material&, const profile::CredentialMetadata&) {
        return Ok();
      });
    });
    if (used) return true;
    if (Is(used.error(), vault::ErrRecordMissing())) return false;
    return Fail(used.error());
  }

 private:
  Runtime& runtime_;
};

}  // namespace

Result<CommandOperations::ProfileDeleted> SessionControl::DeleteProfile(const Context& ctx,
                                                                        const std::shared_ptr<Document>& document,
                                                                        const std::string& profile_id,
                                                                        std::int64_t expected_revision) {
  accountcomposition::ProfileDeletionPorts ports;
  ports.runtime = &runtime_;
  ports.device.runtime = &runtime_;
  ports.device.requiresLoginWrite = requiresLoginWrite(runtime_);
  ports.device.kick_purge = [this] {
    runtime_.mu.ReadLock();
    std::shared_ptr<desktopstate::DevicePurgeWorker> worker = runtime_.devicePurge;
    runtime_.mu.ReadUnlock();
    if (worker) worker->kick();
  };
  // The library this client reads: the legacy vault library (an account graph's delete is the
  // account composition's, over its own scopes).
  ports.library = [this](const std::shared_ptr<Document>& d) -> Result<library::VersionedLibrary> {
    LibraryRead read = Library(d);
    if (read.Err) return Fail(*read.Err);
    return library::VersionedLibrary{std::move(read.Value), read.Revision};
  };
  ports.device_scope = [](const std::shared_ptr<Document>&) -> Result<std::optional<devicelibrary::DeviceEditor>> {
    return std::optional<devicelibrary::DeviceEditor>();
  };
  if (expected_revision < 0) return Fail(library::ErrRevisionConflict());
  accountcomposition::DeleteTrace trace(ctx);
  std::vector<std::shared_ptr<uiprocessor::LibraryWritePermit>> permits{CommandWritePermit(ctx)};
  accountcomposition::DeleteProfileOutcome done = accountcomposition::deleteProfile(
      ports, &trace, document, profile_id, static_cast<std::uint64_t>(expected_revision), permits);
  if (!done.status) return Fail(done.status.error());
  CommandOperations::ProfileDeleted out;
  out.Revision = static_cast<std::int64_t>(done.result.DeleteProfileResult.Revision);
  out.Outcome = std::string(library::DeleteOutcomeText(done.result.DeleteProfileResult.Outcome));
  out.CredentialDisposition = accountcomposition::DispositionText(done.result);
  out.DisconnectedSessions = done.result.DisconnectedSessions;
  return out;
}

CommandOperations SessionControl::Operations() {
  CommandOperations ops;
  ops.ConnectManaged = [this](const Context& ctx, const std::shared_ptr<Document>& document, const std::string& op,
                              const std::string& profile, std::int64_t expected) {
    return ConnectManaged(ctx, document, op, profile, expected);
  };
  ops.RetryManaged = [this](const Context& ctx, const std::shared_ptr<Document>& document, const std::string& op,
                            const std::string& session, std::int64_t generation, const std::string& profile,
                            std::int64_t expected) {
    return RetryManaged(ctx, document, op, session, generation, profile, expected);
  };
  ops.DisconnectManaged = [this](const Context& ctx, const std::shared_ptr<Document>& document,
                                 const std::string& session, std::int64_t generation) {
    return DisconnectManaged(ctx, document, session, generation);
  };
  ops.NativeInteraction = [this](const Context& ctx, const std::shared_ptr<Document>& document, const std::string& kind,
                                 const std::string& name,
                                 const std::string& username) -> Result<std::pair<bool, profile::CredentialMetadata>> {
    Result<NativeInteractionResult> done = NativeInteraction(ctx, document, kind, name, username);
    if (!done) return Fail(done.error());
    return std::make_pair(done->Cancelled, std::move(done->Credential));
  };
  // A negative revision matches no library (not the empty one at revision 0 either).
  auto save = [this](auto member) {
    return [this, member](const Context& ctx, const std::shared_ptr<Document>& document, const std::string& profile,
                          std::int64_t expected, const auto& draft) {
      if (expected < 0) {
        library::SaveResult refused;
        refused.status = Fail(library::ErrRevisionConflict());
        return refused;
      }
      return (this->*member)(document, profile, static_cast<std::uint64_t>(expected), draft, CommandWritePermit(ctx));
    };
  };
  ops.SendSessionKey = [this](const Context&, const std::shared_ptr<Document>& document, const std::string& session,
                              std::int64_t generation, const std::string& key,
                              const std::vector<std::string>& modifiers) {
    return desktop::SendSessionKey(runtime_, document, session, generation, key, modifiers);
  };
  ops.EditSavedStream = [this](const Context& ctx, const std::shared_ptr<Document>& document,
                               const contract::desktopconnectv2::DesktopSaveRdpProfileAction& action) {
    return editSavedStream(*this, document, CommandWritePermit(ctx), action, link_pins_.get(), clock_);
  };
  ops.SavePairedHostRDP = [this](const Context& ctx, const std::shared_ptr<Document>& document,
                                 const contract::desktopconnectv2::DesktopSaveRdpProfileAction& action) {
    return desktop::SavePairedHostRDP(runtime_, document, CommandWritePermit(ctx), action, clock_);
  };
  ops.DeleteProfile = [this](const Context& ctx, const std::shared_ptr<Document>& document,
                             const std::string& profile, std::int64_t expected) {
    return DeleteProfile(ctx, document, profile, expected);
  };
  ops.DeleteCredential = [this](const Context&, const std::shared_ptr<Document>& document, const std::string& id,
                                std::int64_t epoch,
                                std::int64_t revision) -> Result<contract::desktopconnectv2::DesktopDeletedCredential> {
    if (epoch < 0 || revision < 0) return Fail(ErrCredentialUnavailable());
    RuntimeCredentialGuards guards(runtime_);
    Result<accountcomposition::CredentialDeleted> deleted = accountcomposition::DeleteCredential(
        runtime_, guards, document, id, static_cast<std::uint64_t>(epoch), static_cast<std::uint64_t>(revision));
    if (!deleted) return Fail(deleted.error());
    return contract::desktopconnectv2::DesktopDeletedCredential{
        deleted->CredentialId, static_cast<std::int64_t>(deleted->DeviceEpoch),
        static_cast<std::int64_t>(deleted->DeviceRevision), deleted->Outcome};
  };
  ops.SaveSSH = save(&SessionControl::Save);
  ops.SaveVNC = save(&SessionControl::SaveVNC);
  ops.SaveRDP = save(&SessionControl::SaveRDP);
  return ops;
}

LibraryReader SessionControl::Reader() {
  return [this](const std::shared_ptr<Document>& document) { return Library(document); };
}

}  // namespace kiv::clients::desktop
