#include "clients/contract/desktopconnectv2/method.h"

#include <algorithm>
#include <array>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"

namespace kiv::clients::contract::desktopconnectv2 {
namespace {

constexpr std::string_view kCatalogLabel = "KIV-DESKTOP-CONNECT-CATALOG";

// low id, name, command, operation suffix, v2 base, v2 VNC domain, v2 RDP and VNC domain,
// v3 position.
constexpr std::array<SharedRow, 34> kSharedRows{{
    {0x0001, "DesktopBootstrap", "desktop.bootstrap", "bootstrap", true, true, true, 1},
    {0x0002, "DesktopSnapshot", "desktop.snapshot", "snapshot", true, true, true, 2},
    {0x0003, "DesktopSubscribe", "desktop.subscribe", "subscription", true, true, true, 3},
    {0x0004, "DesktopResync", "desktop.resync", "subscription", true, true, true, 4},
    {0x0005, "DesktopUnsubscribe", "desktop.unsubscribe", "subscription", true, true, true, 5},
    {0x0006, "DesktopPrepareIntent", "desktop.intent.prepare", "intent-prepare", true, true, true, 6},
    {0x0007, "DesktopReadDeliveries", "desktop.delivery.read", "delivery-read", true, true, true, 7},
    {0x0008, "LibrarySnapshot", "library.snapshot", "library-read", true, true, true, 8},
    {0x0009, "SaveSshProfile", "library.sshProfile.save", "library-write", true, true, true, 9},
    {0x000A, "ListCredentials", "credentials.list", "credential-read", true, true, true, 10},
    {0x000B, "RequestNativeInteraction", "native.interaction.request", "native-interaction", true, true,
     true, 11},
    {0x000C, "ListSessions", "sessions.list", "session-read", true, true, true, 12},
    {0x000D, "GetSession", "sessions.get", "session-read", true, true, true, 13},
    {0x000E, "ConnectSession", "sessions.connect", "session-connect", true, true, true, 14},
    {0x000F, "DisconnectSession", "sessions.disconnect", "session-disconnect", true, true, true, 15},
    {0x0010, "RespondHostKey", "prompt.hostKey.respond", "host-key-response", true, true, true, 16},
    {0x0011, "SaveVncProfile", "library.vncProfile.save", "library-write", false, true, true, 17},
    {0x0012, "SaveRdpProfile", "library.rdpProfile.save", "library-write", false, false, true, 18},
    {0x0013, "SetCanvasRect", "sessions.canvasRect", "canvas-layout", false, false, true, 19},
    {0x0014, "RespondCertificate", "prompt.certificate.respond", "certificate-response", false, false,
     false, 34},
    {0x0015, "DeleteProfile", "library.profile.delete", "library-write", true, true, true, 20},
    {0x0016, "DeleteCredential", "credentials.delete", "credential-write", true, true, true, 21},
    {0x0017, "RequestStreamSAS", "sessions.secureAttention", "secure-attention", false, false, true, 24},
    {0x0018, "SetSessionAudio", "sessions.audio", "session-audio", false, false, false, 23},
    {0x0019, "SendSessionKey", "sessions.key", "session-key", false, false, false, 22},
    {0x0020, "AccountStatus", "account.status", "account-status", false, false, false, 25},
    {0x0021, "AccountSignIn", "account.signIn", "account-signIn", false, false, false, 26},
    {0x0022, "AccountSignOut", "account.signOut", "account-signOut", false, false, false, 27},
    {0x0024, "SyncStatus", "sync.status", "sync-status", false, false, false, 28},
    {0x0025, "SyncPage", "sync.page", "sync-page", false, false, false, 29},
    {0x0026, "SyncPrepare", "sync.prepare", "sync-prepare", false, false, false, 30},
    {0x0027, "SyncSettle", "sync.settle", "sync-settle", false, false, false, 31},
    {0x0028, "SyncNow", "sync.now", "sync-now", false, false, false, 32},
    {0x0029, "AccountDeleteStatus", "account.deleteStatus", "account-deleteStatus", false, false, false,
     33},
}};

void AppendU16(Bytes& out, std::uint16_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v & 0xFF));
}

void AppendU32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::byte((v >> shift) & 0xFF));
}

// Texts in a catalogue are far below 4 GiB: they are the fixed tables' names or a caller's list
// of the same kind, so the length always fits its 32-bit prefix.
void AppendText(Bytes& out, std::string_view text) {
  AppendU32(out, static_cast<std::uint32_t>(text.size()));
  ByteView b = AsBytes(text);
  out.insert(out.end(), b.begin(), b.end());
}

Bytes Header(std::uint16_t version) {
  const ByteView label = AsBytes(kCatalogLabel);
  Bytes out(label.begin(), label.end());
  out.push_back(std::byte{0});
  AppendU16(out, version);
  return out;
}

void AppendEntry(Bytes& out, const Method& m) {
  AppendU32(out, m.ID);
  AppendText(out, m.Name);
  AppendText(out, m.Command);
  AppendText(out, m.Operation);
}

}  // namespace

std::span<const SharedRow> SharedRows() { return kSharedRows; }

Method MethodFromRow(const SharedRow& row, std::uint32_t id_prefix, std::string_view operation_prefix) {
  return Method{id_prefix + row.low_id, std::string(row.name), std::string(row.command),
                std::string(operation_prefix) + std::string(row.operation_suffix)};
}

std::string CatalogOrderDigest(std::span<const Method> methods, std::uint16_t version, std::string_view suffix) {
  Bytes buffer = Header(version);
  for (const Method& m : methods) AppendEntry(buffer, m);
  if (!suffix.empty()) AppendText(buffer, suffix);
  return encoding::HexEncode(crypto::Sha256(buffer));
}

std::string SortedCatalogDigest(std::span<const Method> methods, std::uint16_t version,
                                std::string_view suffix) {
  std::vector<Method> sorted(methods.begin(), methods.end());
  std::sort(sorted.begin(), sorted.end(), [](const Method& a, const Method& b) { return a.ID < b.ID; });
  crypto::Sha256Hasher hasher;
  hasher.Update(Header(version));
  Bytes entry;
  for (const Method& m : sorted) {
    entry.clear();
    AppendEntry(entry, m);
    hasher.Update(entry);
  }
  if (!suffix.empty()) {
    entry.clear();
    AppendText(entry, suffix);
    hasher.Update(entry);
  }
  return encoding::HexEncode(hasher.Digest());
}

std::optional<Method> FindByCommand(std::span<const Method> methods, std::string_view command) {
  for (const Method& m : methods) {
    if (m.Command == command) return m;
  }
  return std::nullopt;
}

}  // namespace kiv::clients::contract::desktopconnectv2
