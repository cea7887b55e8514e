#include "clients/desktop/stream_edit.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/accountcomposition/library_write.h"
#include "clients/accountcomposition/profile_delete.h"
#include "clients/desktop/library_write.h"
#include "clients/desktop/rdp_runtime.h"
#include "clients/profile/metadata.h"
#include "clients/resolver/resolver.h"
#include "clients/vault/certtrust/certtrust.h"
#include "clients/vault/pinstore/pinstore.h"
#include "clients/vault/service/service.h"

namespace kiv::clients::desktop {

namespace v2 = contract::desktopconnectv2;

const Error& ErrStreamCredentialUnsupported() {
  static const Error err = Error::New("STREAM_CREDENTIAL_UNSUPPORTED");
  return err;
}

const Error& ErrStreamSavedPinClearFailed() {
  static const Error err = Error::New("STREAM_CREDENTIAL_SAVED_PIN_CLEAR_FAILED");
  return err;
}

namespace {

constexpr std::string_view kEphemeralSource = "kiv-link-ephemeral-v1";

library::SaveResult Refused(const Error& err) {
  library::SaveResult out;
  out.status = Fail(err);
  return out;
}

// The edit the action asks for.
struct Edit {
  std::string provider;
  std::string name;
  std::string credential;
  bool clear_pin = false;
};

Result<Edit> EditOf(const v2::DesktopSaveRdpProfileAction& a) {
  if (a.StreamDraft) {
    const v2::DesktopStreamProfileDraft& s = *a.StreamDraft;
    if (!a.Draft.IsEmpty() || s.Provider != "stream" || s.CredentialSource != kEphemeralSource) {
      return Fail(ErrStreamCredentialUnsupported());
    }
    return Edit{"stream", s.Name, "", s.ClearCertificatePin};
  }
  const v2::DesktopRdpProfileDraft& d = a.Draft;
  if (d.Provider != "rdp" || !d.ClearCertificatePin || (d.Host && !d.Host->empty()) || (d.Port && *d.Port != 0)) {
    return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  }
  return Edit{"rdp", d.Name, d.CredentialID, *d.ClearCertificatePin};
}

}  // namespace

library::SaveResult editSavedStream(SessionControl& control, const std::shared_ptr<Document>& document,
                                    const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit,
                                    const v2::DesktopSaveRdpProfileAction& action, LinkHostPins* pins, Clock& clock) {
  Runtime& runtime = control.runtime();
  Result<Edit> edit = EditOf(action);
  if (!edit) return Refused(edit.error());
  const auto write = std::dynamic_pointer_cast<PinnedLibraryWrite>(permit);
  if (!write || write->WriteDocument() != document || !write->Affiliated() || action.Mode != "update" ||
      !action.ProfileID || !write->AffiliatedDeviceEditor()) {
    return Refused(desktopstate::ErrDocumentAuthorityRevoked());
  }
  const std::string& profile_id = *action.ProfileID;

  Result<accountgraph::LibraryRead> read = accountcomposition::graphLibrary(write->access());
  if (!read) return Refused(read.error());
  if (action.ExpectedLibraryRevision < 0 ||
      read->Generation != static_cast<std::uint64_t>(action.ExpectedLibraryRevision)) {
    return Refused(library::ErrRevisionConflict());
  }
  const std::uint64_t expected = read->Generation;
  // The link target of the last matching profile (an optional here trips the optimiser's
  // maybe-uninitialized warning).
  profile::RuriTarget link;
  bool has_link = false;
  bool matched = false;
  for (const profile::ConnectionProfile& p : read->Library.Profiles) {
    Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&p);
    if (!m || m->ID != profile_id || m->Provider != edit->provider) continue;
    if (edit->provider == "rdp" && m->Name != edit->name) continue;
    if (edit->provider == "stream" && !resolver::ResolveStreamOverRuri(p)) return Refused(ErrStreamCredentialUnsupported());
    matched = true;
    has_link = static_cast<bool>(m->Target.Ruri);
    if (has_link) link = *m->Target.Ruri;
  }
  if (!matched || !has_link || link.Tag != edit->provider) return Refused(library::ErrInvalidLibrary());

  Result<std::vector<std::shared_ptr<desktopstate::sessionMeta>>> marked =
      accountcomposition::beginProfileDelete(runtime, profile_id);
  if (!marked) return Refused(marked.error());
  struct Unmark {
    Runtime& runtime;
    const std::string& id;
    ~Unmark() { accountcomposition::endProfileDelete(runtime, id); }
  } unmark{runtime, profile_id};
  if (Status closed = accountcomposition::closeProfileSessions(runtime, *marked).status; !closed) {
    return Refused(closed.error());
  }
  if (!runtime.Vault) return Refused(vault::ErrLocked());
  const std::uint64_t epoch = runtime.Vault->State().Epoch;

  std::optional<vault::certtrust::PinScope> scope;
  if (edit->clear_pin) {
    if (!pins) return Refused(ErrRuriUnavailable());
    const std::string principal = write->Principal();
    Result<LinkHostPin> pin = Fail(ErrRuriUnavailable());
    Status opened = runtime.Vault->Read(epoch, [&](vault::Store& store) -> Status {
      pin = pins->HostPin(store, principal, link.DeviceID);
      return pin ? Ok() : Fail(pin.error());
    });
    if (!opened) return Refused(opened.error());
    const std::string connector = encoding::HexEncode(crypto::Sha256(pin->ConnectorPublicKey));
    Result<vault::certtrust::LogicalPeer> peer =
        vault::certtrust::NewLogicalPeer(principal, pin->HostID, connector, link.Tag);
    if (!peer) return Refused(peer.error());
    scope = vault::certtrust::PinScope{*peer, "rdp", "", 0, ""};
  }

  library::SaveResult saved;
  if (edit->provider == "stream") {
    saved = control.CommitGraphSave(
        document, permit, "",
        [&](const accountgraph::Access& access, const profile::CredentialMetadata&) -> library::GraphSaveResult {
          if (!access.GraphEditor) return {profile::ConnectionProfile{}, 0, Fail(accountgraph::ErrUnavailable())};
          return library::SaveStreamMetadata(access.GraphEditor.get(), profile_id, expected, edit->name, clock);
        });
    if (!saved.status) return Refused(saved.status.error());
  } else {
    saved = setRDPWireCredential(control, document, profile_id, expected, edit->credential, permit, clock);
    if (!saved.status) return Refused(saved.status.error());
  }

  if (scope) {
    Status cleared = document->Commit([&]() -> Status {
      return write->Commit([&]() -> Status {
        return runtime.Vault->Update(epoch, [&](vault::Tx& tx) { return vault::pinstore::ClearInTransaction(tx, *scope); });
      });
    });
    if (!cleared) saved.status = Fail(ErrStreamSavedPinClearFailed());
  }
  return saved;
}

}  // namespace kiv::clients::desktop
