#include "clients/uiprocessor/catalogs.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/json/json.h"
#include "clients/contract/clientconnectv3/catalog.h"
#include "clients/contract/clientconnectv3/validate.h"
#include "clients/contract/desktopconnectaiv3/catalog.h"
#include "clients/contract/desktopconnectv3/catalog.h"
#include "clients/contract/desktopconnectv2/catalog.h"
#include "clients/contract/desktopconnectv2/command.h"
#include "clients/contract/desktopconnectv2/reply.h"
#include "contract/contractset/files.h"

namespace kiv::clients::uiprocessor {

KIV_DEFINE_SENTINEL(ErrDesktopIPCCatalogDigestMismatch, "desktop IPC catalog digest mismatch")
KIV_DEFINE_SENTINEL(ErrVNCDomainCatalogMismatch, "VNC domain catalog mismatch")
KIV_DEFINE_SENTINEL(ErrRDPVNCDomainCatalogMismatch, "RDP/VNC domain catalog mismatch")
KIV_DEFINE_SENTINEL(ErrClientConnectV3CatalogMismatch, "client-connect v3 catalog mismatch")
KIV_DEFINE_SENTINEL(ErrAIFamilyUnavailable, "AI family unavailable")
KIV_DEFINE_SENTINEL(ErrAICatalogMismatch, "AI catalog mismatch")
KIV_DEFINE_SENTINEL(ErrDesktopCommandEntryMismatch, "desktop command entry mismatch")
KIV_DEFINE_SENTINEL(ErrDesktopReplyEntryMismatch, "desktop reply entry mismatch")
KIV_DEFINE_SENTINEL(ErrClientConnectV3CommandEntryMismatch, "client-connect v3 command entry mismatch")
KIV_DEFINE_SENTINEL(ErrClientConnectV3ReplyEntryMismatch, "client-connect v3 reply entry mismatch")

namespace nc = nativeconnect;
namespace dc2 = contract::desktopconnectv2;
namespace cc3 = contract::clientconnectv3;
namespace dcai = contract::desktopconnectaiv3;

namespace {

const std::string& Entry(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> ids = [] {
    std::map<std::string, std::string, std::less<>> m;
    for (const char* p : {"entries/desktop-connect/v2/command", "entries/desktop-connect/v2/reply",
                          "entries/client-connect/v3/command", "entries/client-connect/v3/reply",
                          "entries/desktop-connect-ai/v3/command", "entries/desktop-connect/v3/command"}) {
      m[p] = kiv::contract::contractset::ContractId(std::string("/contracts/client/") + p);
    }
    return m;
  }();
  return ids.find(path)->second;
}

constexpr std::uint32_t kV2Read = 0xC3020007;
constexpr std::uint32_t kV3Read = 0xC3030007;

Status AddDirect(nc::NativeCatalog& c, const dc2::Method& m) {
  return c.SetDirectMethod(m.Command, m.Name, m.ID, m.Operation);
}

const dc2::Method kTerminalAttachV2{0xC3020101, "TerminalAttach", "terminal.attach", "native.terminal-attach"};
const dc2::Method kVncAttachV2{0xC3020102, "VncAttach", "vnc.attach", "native.vnc-attach"};

CatalogResult V2Catalog(const std::vector<dc2::Method>& rows, const Error& mismatch,
                        std::initializer_list<const dc2::Method*> direct) {
  auto c = nc::NewNativeCatalog(2, Entry("entries/desktop-connect/v2/command"), rows, {kV2Read});
  if (!c) return c;
  if ((*c)->Digest() != dc2::catalogDigest(rows)) return Fail(mismatch);
  for (const dc2::Method* m : direct) {
    if (auto s = AddDirect(**c, *m); !s) return Fail(s.error());
  }
  return c;
}

AuthorityContexts ContextsOf(const Authority& authority, const nc::NativeDocumentIdentity& identity) {
  if (!authority) return {};
  return authority(identity);
}

}  // namespace

CatalogResult MobileProductCatalog() { return V2Catalog(dc2::BaseMethods(), ErrDesktopIPCCatalogDigestMismatch(), {}); }

CatalogResult ProductCatalog() {
  return V2Catalog(dc2::BaseMethods(), ErrDesktopIPCCatalogDigestMismatch(), {&kTerminalAttachV2});
}

CatalogResult ProductCatalogWithVNC() {
  return V2Catalog(dc2::BaseMethods(), ErrDesktopIPCCatalogDigestMismatch(), {&kTerminalAttachV2, &kVncAttachV2});
}

CatalogResult ProductCatalogWithVNCDomain() {
  return V2Catalog(dc2::VNCDomainMethods(), ErrVNCDomainCatalogMismatch(), {&kTerminalAttachV2, &kVncAttachV2});
}

CatalogResult ProductCatalogWithRDPVNCDomain() {
  return V2Catalog(dc2::RDPVNCDomainMethods(), ErrRDPVNCDomainCatalogMismatch(), {&kTerminalAttachV2, &kVncAttachV2});
}

CatalogResult ProductCatalogV3(std::string_view variant) {
  if (cc3::IsAI(variant)) return AIProductCatalog(variant);
  auto rows = cc3::Methods(variant);
  if (!rows) return Fail(rows.error());
  auto c = nc::NewVariantNativeCatalog(3, Entry("entries/client-connect/v3/command"), variant, *rows, {kV3Read});
  if (!c) return c;
  if ((*c)->Digest() != cc3::Digest(variant)) return Fail(ErrClientConnectV3CatalogMismatch());
  auto direct = cc3::DirectBindings(variant);
  if (!direct) return Fail(direct.error());
  for (const auto& m : *direct) {
    if (auto s = AddDirect(**c, m); !s) return Fail(s.error());
  }
  return c;
}

CatalogResult AIProductCatalog(std::string_view variant) {
  if (!cc3::IsAI(variant)) return Fail(ErrAIFamilyUnavailable());
  std::vector<dc2::Method> rows = dcai::Methods();
  std::sort(rows.begin(), rows.end(), [](const dc2::Method& a, const dc2::Method& b) { return a.ID < b.ID; });
  auto c = nc::NewNativeCatalog(3, Entry("entries/desktop-connect-ai/v3/command"), rows, {0xC3030020, 0xC3030030});
  if (!c) return c;
  if ((*c)->Digest() != dcai::CatalogDigest()) return Fail(ErrAICatalogMismatch());
  // The contract lists an AI variant's direct methods as its ordinary variant's and then the
  // automation readiness.
  auto direct = cc3::DirectBindings(variant);
  if (!direct) return Fail(direct.error());
  for (const auto& m : *direct) {
    if (auto s = AddDirect(**c, m); !s) return Fail(s.error());
  }
  return c;
}

CatalogResult LoginProductCatalog(std::string_view variant) {
  // The sign-in page of an AI variant speaks the AI contract; every other one desktop-connect v3,
  // the contract of a processor with the sign-in union on.
  if (cc3::IsAI(variant)) return AIProductCatalog(variant);
  // In the contract's own order, which its digest covers.
  auto c = nc::NewNativeCatalog(3, Entry("entries/desktop-connect/v3/command"), contract::desktopconnectv3::Methods(),
                                {kV3Read});
  if (!c) return c;
  if ((*c)->Digest() != contract::desktopconnectv3::CatalogDigestForQualification(false)) {
    return Fail(ErrDesktopIPCCatalogDigestMismatch());
  }
  auto direct = cc3::DirectBindings(variant);
  if (!direct) return Fail(direct.error());
  for (const auto& m : *direct) {
    if (auto s = AddDirect(**c, m); !s) return Fail(s.error());
  }
  return c;
}

nc::NativeCommandValidator DesktopV2CommandValidator(Authority authority) {
  return [authority = std::move(authority)](std::string_view operation, std::string_view entry, ByteView bytes,
                                            const nc::NativeDocumentIdentity& identity) -> Status {
    if (entry != Entry("entries/desktop-connect/v2/command")) return Fail(ErrDesktopCommandEntryMismatch());
    const AuthorityContexts contexts = ContextsOf(authority, identity);
    dc2::DesktopConnectCommand out;
    return dc2::ValidateCommand(bytes, operation, contexts.first, contexts.second, out);
  };
}

nc::NativeReplyValidator DesktopV2ReplyValidator(Authority authority) {
  return [authority = std::move(authority)](std::string_view, std::string_view entry, ByteView bytes,
                                            const nc::NativeDocumentIdentity& identity) -> Status {
    if (entry != Entry("entries/desktop-connect/v2/reply")) return Fail(ErrDesktopReplyEntryMismatch());
    const AuthorityContexts contexts = ContextsOf(authority, identity);
    dc2::DesktopConnectReply out;
    return dc2::ValidateReply(bytes, contexts.first, contexts.second, out);
  };
}

nc::NativeCommandValidator ClientConnectV3CommandValidator(Authority authority, std::string variant) {
  return [authority = std::move(authority), variant = std::move(variant)](
             std::string_view operation, std::string_view entry, ByteView bytes,
             const nc::NativeDocumentIdentity& identity) -> Status {
    if (entry != Entry("entries/client-connect/v3/command")) return Fail(ErrClientConnectV3CommandEntryMismatch());
    const AuthorityContexts contexts = ContextsOf(authority, identity);
    if (operation == "ipc.client-connect-v3.certificate-response") {
      auto r = cc3::ValidateCertificateResponse(bytes, contexts.first, contexts.second);
      return r ? Ok() : Status(Fail(r.error()));
    }
    if (operation == "ipc.client-connect-v3.intent-prepare") {
      auto lenient = json::DecodeStrict(AsText(bytes), json::Limits(bytes.size(), 64, {json::DepthRule::Scalars::kDoNotCount,
                                                                                       json::DepthRule::Root::kLevel1}));
      const json::Value* request = lenient ? lenient->Find("request") : nullptr;
      const json::Value* requested = request ? request->Find("requestedCommand") : nullptr;
      if (requested && requested->if_string() && *requested->if_string() == "prompt.certificate.respond") {
        auto r = cc3::ValidatePrepareCertificateResponse(bytes, contexts.first, contexts.second);
        return r ? Ok() : Status(Fail(r.error()));
      }
    }
    auto r = cc3::ValidateCommand(bytes, operation, variant, contexts.first, contexts.second);
    return r ? Ok() : Status(Fail(r.error()));
  };
}

nc::NativeReplyValidator ClientConnectV3ReplyValidator(Authority authority) {
  return [authority = std::move(authority)](std::string_view, std::string_view entry, ByteView bytes,
                                            const nc::NativeDocumentIdentity& identity) -> Status {
    if (entry != Entry("entries/client-connect/v3/reply")) return Fail(ErrClientConnectV3ReplyEntryMismatch());
    const AuthorityContexts contexts = ContextsOf(authority, identity);
    auto r = cc3::ValidateReply(bytes, contexts.first, contexts.second);
    return r ? Ok() : Status(Fail(r.error()));
  };
}

TransportResult newProductTransportFromCatalog(Authority authority, std::unique_ptr<nc::NativeCatalog> catalog) {
  return nc::NewCatalogDravoTransport(std::move(catalog), Entry("entries/desktop-connect/v2/reply"),
                                      DesktopV2CommandValidator(authority), DesktopV2ReplyValidator(authority));
}

TransportResult newProductTransportWithCatalog(Authority authority, bool vnc_domain, bool rdp_vnc_domain, bool mobile) {
  CatalogResult catalog = ProductCatalog();
  if (mobile) catalog = MobileProductCatalog();
  if (vnc_domain) catalog = ProductCatalogWithVNCDomain();
  if (rdp_vnc_domain) catalog = ProductCatalogWithRDPVNCDomain();
  if (!catalog) return Fail(catalog.error());
  return newProductTransportFromCatalog(std::move(authority), std::move(*catalog));
}

TransportResult NewProductTransport(Authority authority) {
  return newProductTransportWithCatalog(std::move(authority), false, false, false);
}

TransportResult ordinaryProductTransportV3(Authority authority, std::string_view variant) {
  auto catalog = ProductCatalogV3(variant);
  if (!catalog) return Fail(catalog.error());
  return nc::NewCatalogDravoTransport(std::move(*catalog), Entry("entries/client-connect/v3/reply"),
                                      ClientConnectV3CommandValidator(authority, std::string(variant)),
                                      ClientConnectV3ReplyValidator(authority));
}

TransportResult NewProductTransportV3(Authority authority, std::string_view variant) {
  return ordinaryProductTransportV3(std::move(authority), variant);
}

}  // namespace kiv::clients::uiprocessor
