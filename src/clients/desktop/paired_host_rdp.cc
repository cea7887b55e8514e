#include "clients/desktop/paired_host_rdp.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "clients/accountcomposition/library_write.h"
#include "clients/accountcomposition/link_runtime.h"
#include "clients/credentials/records.h"
#include "clients/desktop/library_write.h"
#include "clients/desktop/rdp_runtime.h"
#include "clients/desktop/session_runtime.h"
#include "clients/identity/permits.h"
#include "clients/profile/metadata.h"
#include "clients/ruri/custody.h"
#include "clients/ruri/errors.h"
#include "clients/streamsessions/reconnect.h"
#include "clients/streamsessions/ruzozar_authority.h"
#include "clients/vault/service/service.h"

namespace kiv::clients::desktop {

KIV_DEFINE_SENTINEL(ErrPairedHostRDPNotAdvertised, "PAIRED_HOST_RDP_NOT_ADVERTISED")
KIV_DEFINE_SENTINEL(ErrPairedHostRDPCredentialRequired, "PAIRED_HOST_RDP_CREDENTIAL_REQUIRED")

namespace {

namespace v2 = contract::desktopconnectv2;
namespace ss = streamsessions;

constexpr std::string_view kTag = "rdp";

library::SaveResult Refused(const Error& err) {
  library::SaveResult out;
  out.status = Fail(err);
  return out;
}

bool Deleted(const profile::ConnectionProfileMetadata& m) { return m.Deleted.has_value() && m.Deleted.value(); }

// The action of a paired-host save: a source profile, the paired-host draft and nothing else.
bool PairedHostShape(const v2::DesktopSaveRdpProfileAction& a) {
  return a.Mode == "pairedHost" && a.ProfileID && !a.ProfileID->empty() && a.PairedHostDraft &&
         a.PairedHostDraft->Provider == "pairedHostRdp" && !a.StreamDraft && a.Draft.IsEmpty();
}

// What is undone on every way out, in reverse order, and then the authority closed.
struct Undo {
  std::shared_ptr<ss::ruzOzarAuthority> authority;
  std::vector<std::function<void()>> steps;
  ~Undo() {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (*it) (*it)();
    }
    if (authority) authority->Close();
  }
};

}  // namespace

std::string PairedHostRDPName(std::string_view source_name) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const std::size_t first = source_name.find_first_not_of(kBlanks);
  std::string_view name;
  if (first != std::string_view::npos) {
    name = source_name.substr(first, source_name.find_last_not_of(kBlanks) - first + 1);
  }
  // Cut before the lead byte of character 251, never inside a sequence.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;
    if (characters == kPairedHostNameCharacters) {
      name = name.substr(0, i);
      break;
    }
    ++characters;
  }
  return std::string(name) + " \xC2\xB7 RDP";
}

library::SaveResult SavePairedHostRDP(desktopstate::Runtime& runtime,
                                      const std::shared_ptr<desktopstate::Document>& document,
                                      const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit,
                                      const v2::DesktopSaveRdpProfileAction& action, Clock& clock) {
  if (Status admitted = runtime.admit(document); !admitted) return Refused(admitted.error());
  const auto write = std::dynamic_pointer_cast<PinnedLibraryWrite>(permit);
  if (!write || write->WriteDocument() != document || !write->Affiliated() || !PairedHostShape(action) ||
      !write->AffiliatedDeviceEditor()) {
    return Refused(desktopstate::ErrDocumentAuthorityRevoked());
  }
  const std::string principal = write->Principal();
  const std::string& source_id = *action.ProfileID;
  const std::string& credential_id = action.PairedHostDraft->CredentialID;

  std::shared_ptr<const accountcomposition::ruzOzarRuntime> installed = accountcomposition::RuzOzarRuntimeOf(runtime);
  if (!installed || !installed->deps.Account) return Refused(ruri::ErrUnavailable());
  const std::shared_ptr<identity::AccountWriteSource>& account = installed->deps.Account;

  Undo undo{ss::ruzOzarAuthority::newRuzOzarAuthority(document), {}};
  const std::shared_ptr<ss::ruzOzarAuthority>& authority = undo.authority;
  const Context& actx = authority->context();
  std::weak_ptr<ss::ruzOzarAuthority> weak = authority;
  std::function<void()> detach_account = account->OnAccountWriteRetired([weak] {
    if (auto held = weak.lock()) held->RetireWithReason(ss::kReasonAccountChanged);
  });
  if (!detach_account) return Refused(desktopstate::ErrDocumentAuthorityRevoked());
  undo.steps.push_back(std::move(detach_account));

  identity::PreparedAccountWrite prepared = account->PrepareAccountWrite(&actx);
  if (!prepared.status) return Refused(prepared.status.error());
  if (!prepared.permit || prepared.permit->Principal() != principal ||
      prepared.permit->AccountEpoch() != write->AffiliationEpoch()) {
    return Refused(desktopstate::ErrDocumentAuthorityRevoked());
  }

  vault::Service* service = runtime.Vault.get();
  if (!service) return Refused(vault::ErrLocked());
  const std::uint64_t epoch = service->State().Epoch;
  Result<Context> lifetime = service->Lifetime(epoch);
  if (!lifetime) return Refused(lifetime.error());
  authority->Bind(prepared.permit, std::nullopt, *lifetime, service, epoch);
  undo.steps.push_back(service->OnRetired(epoch, [weak] {
    if (auto held = weak.lock()) held->RetireWithReason(ss::kReasonVaultLocked);
  }));

  Result<std::shared_ptr<ruri::VaultCustody>> custody =
      accountcomposition::captureConfiguredRuzOzarCustody(service, epoch, installed);
  if (!custody) return Refused(custody.error());
  // Device id -> host id of every serving pin; the custody refuses two pins of one host.
  Result<std::map<std::string, std::string>> pins = (*custody)->Pins(actx, principal);
  if (!pins) return Refused(pins.error());

  Result<accountgraph::LibraryRead> read = accountcomposition::graphLibrary(write->access());
  if (!read) return Refused(read.error());
  if (action.ExpectedLibraryRevision < 0 ||
      read->Generation != static_cast<std::uint64_t>(action.ExpectedLibraryRevision)) {
    return Refused(library::ErrRevisionConflict());
  }
  const std::uint64_t expected = read->Generation;

  std::optional<profile::ConnectionProfileMetadata> source;
  for (const profile::ConnectionProfile& p : read->Library.Profiles) {
    Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&p);
    if (!m || m->ID != source_id) continue;
    source = std::move(*m);
    break;
  }
  if (!source || Deleted(*source) || source->Target.Direct || source->Target.Broker || !source->Target.Ruri ||
      source->Target.Ruri->KindValue != "ruri" || source->Target.Ruri->Tag != source->Provider ||
      !pins->contains(source->Target.Ruri->DeviceID)) {
    return Refused(desktopstate::ErrDocumentAuthorityRevoked());
  }
  const std::string device = source->Target.Ruri->DeviceID;

  Result<ruri::HostPinRecord> pin = (*custody)->Pin(actx, principal, device);
  if (!pin) return Refused(pin.error());
  const std::string host_id = pin->HostID;
  if (host_id != pins->at(device)) return Refused(desktopstate::ErrDocumentAuthorityRevoked());
  const bool advertised = std::find(pin->Targets.begin(), pin->Targets.end(), kTag) != pin->Targets.end();

  SessionControl::CredentialGate gate(runtime, credential_id);
  if (Status current = write->AffiliationCurrent(actx); !current) return Refused(current.error());

  library::SaveResult out;
  bool created = false;
  Status committed = authority->Commit(&actx, [&]() -> Status {
    return service->Read(epoch, [&](vault::Store& store) -> Status {
      if (Status published = ruri::VaultCustody::ValidatePublication(store, principal, device, kTag); !published) {
        if (!advertised && Is(published.error(), ruri::ErrPairingStale())) {
          return Fail(ErrPairedHostRDPNotAdvertised());
        }
        return published;
      }
      return write->withPinnedAccess([&](const accountgraph::Access& pinned) -> Status {
        Result<accountgraph::LibraryRead> again = accountcomposition::graphLibrary(pinned);
        if (!again) return Fail(again.error());
        if (again->Generation != expected) return Fail(library::ErrRevisionConflict());

        bool existing = false;
        for (const profile::ConnectionProfile& p : again->Library.Profiles) {
          Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&p);
          if (!m || Deleted(*m) || !m->Target.Ruri || m->Target.Ruri->Tag != kTag) continue;
          auto mapped = pins->find(m->Target.Ruri->DeviceID);
          if (mapped != pins->end() && mapped->second == host_id) {
            existing = true;
            break;
          }
        }
        if (!existing && credential_id.empty()) return Fail(ErrPairedHostRDPCredentialRequired());

        profile::CredentialMetadata credential;
        if (!existing) {
          Status usable = credentials::Use(
              &store, credential_id,
              [&](const credentials::Material& material, const profile::CredentialMetadata& metadata) -> Status {
                if (!usableRDPCredential(clock.Now(), metadata) || !material.Password ||
                    material.Password->View().empty()) {
                  return Fail(ErrCredentialUnavailable());
                }
                credential = metadata;
                return Ok();
              });
          if (!usable) return Fail(ErrCredentialUnavailable());
        }

        if (!pinned.GraphEditor) return Fail(ruri::ErrUnavailable());
        library::RuriProfileDraft draft;
        draft.ID = ss::NewOpenID();
        draft.DeviceID = device;
        draft.HostID = host_id;
        draft.Name = PairedHostRDPName(source->Name);
        draft.Target = std::string(kTag);
        library::RuriSaveResult saved = library::SaveRuriGraph(pinned.GraphEditor.get(), expected, *pins, draft, clock);
        switch (saved.Kind) {
          case library::RuriSaveKind::RuriSaveCreated: {
            created = true;
            rdpWireCredentialEditor editor(pinned.GraphEditor, credential);
            library::GraphSaveResult attached =
                library::SetPasswordCredential(&editor, draft.ID, saved.Generation, credential_id, kTag, clock);
            if (!attached.status) return attached.status;
            out.profile = std::move(attached.profile);
            out.revision = attached.generation;
            return Ok();
          }
          case library::RuriSaveKind::RuriSaveExisting: {
            if (saved.Existing.empty()) return Fail(ruri::ErrUnavailable());
            for (const profile::ConnectionProfile& p : again->Library.Profiles) {
              Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&p);
              if (!m || m->ID != saved.Existing.front().ProfileID) continue;
              out.profile = p;
              out.revision = expected;
              return Ok();
            }
            return Fail(ruri::ErrUnavailable());
          }
          case library::RuriSaveKind::RuriSaveConflict:
            return Fail(library::ErrRevisionConflict());
          default:
            return Fail(ruri::ErrUnavailable());
        }
      });
    });
  });
  // The profile is in the library once the link save created it, even when attaching its
  // credential failed after: the change goes to sync either way.
  if (created) {
    if (std::shared_ptr<LibraryWriteScopes> scopes = WriteScopes(runtime)) scopes->ReportLocalWrite(write->access());
  }
  if (!committed) {
    out.profile = profile::ConnectionProfile{};
    out.revision = 0;
  }
  out.status = committed;
  return out;
}

}  // namespace kiv::clients::desktop
