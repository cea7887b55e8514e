#include "clients/nativeconnect/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/encoding/encoding.h"
#include "clients/contract/desktopconnectaiv3/catalog.h"
#include "clients/contract/desktopconnectv2/catalog.h"
#include "clients/contract/clientconnectv3/selection.h"
#include "clients/contract/desktopconnectv3/selection.h"
#include "contract/boundary/inbound_error.h"
#include "contract/contract.h"

namespace kiv::clients::nativeconnect {
namespace {

const std::vector<Method> kRows{{0xC3020001, "Bootstrap", "desktop.bootstrap", "ipc.desktop-connect-v2.bootstrap"},
                                {0xC3020007, "Read", "desktop.delivery.read", "ipc.desktop-connect-v2.delivery-read"}};
const std::string kEntry = "entries/desktop-connect/v2/command";

std::string Outcome(const Result<std::unique_ptr<NativeCatalog>>& r) { return r ? "ok" : r.error().Text(); }

TEST(NativeCatalog, Building) {
  auto with = [](std::vector<Method> rows) { return NewNativeCatalog(2, kEntry, rows); };
  Method dup_id = kRows[1];
  dup_id.Command = "other";
  Method dup_command = kRows[1];
  dup_command.ID = 0xC3020009;
  dup_command.Command = kRows[0].Command;
  Method no_operation = kRows[1];
  no_operation.Operation = "";
  Method zero = kRows[1];
  zero.ID = 0;
  const Method ack{0xC3030041, "Ack", "workspace.ack", "ipc.x"};
  struct Case {
    const char* name;
    Result<std::unique_ptr<NativeCatalog>> got;
    std::string want;
  } cases[] = {
      {"valid", with(kRows), "ok"},
      {"a repeated id", with({kRows[0], kRows[1], dup_id}), "invalid native catalog method"},
      {"a repeated command", with({kRows[0], dup_command}), "invalid native catalog method"},
      {"an empty operation", with({kRows[0], no_operation}), "invalid native catalog method"},
      {"id 0", with({zero}), "invalid native catalog method"},
      {"a workspace command", with({kRows[0], ack}), "workspace catalog requires native selection"},
      {"a workspace command with native selection", newNativeCatalog(3, kEntry, {kRows[0], ack}, true, {}), "ok"},
      {"no rows", with({}), "invalid native catalog"},
      {"version 0", NewNativeCatalog(0, kEntry, kRows), "invalid native catalog"},
      {"no entry", NewNativeCatalog(2, "", kRows), "invalid native catalog"},
      {"a read method of the table", NewNativeCatalog(2, kEntry, kRows, {0xC3020007}), "ok"},
      {"a read method outside it", NewNativeCatalog(2, kEntry, kRows, {0xC3000008}), "native catalog read method missing"},
      {"an empty variant", NewVariantNativeCatalog(3, kEntry, "", kRows), "native catalog variant required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(c.got), c.want);
  }
}

TEST(NativeCatalog, Digest) {
  auto plain = *NewNativeCatalog(2, kEntry, kRows);
  // The v2 catalogue framing of the rows in their own order.
  EXPECT_EQ(plain->Digest(), contract::desktopconnectv2::CatalogOrderDigest(kRows, 2));
  EXPECT_EQ((*NewNativeCatalog(0x10002, kEntry, kRows))->Digest(), plain->Digest());
  const std::vector<Method> reversed{kRows[1], kRows[0]};
  EXPECT_NE((*NewNativeCatalog(2, kEntry, reversed))->Digest(), plain->Digest());
  auto variant = *NewVariantNativeCatalog(2, kEntry, "desktop-rdp-v3", kRows);
  EXPECT_NE(variant->Digest(), plain->Digest());
  EXPECT_EQ(variant->Digest(), nativeCatalogDigest(2, kRows, "desktop-rdp-v3"));
  EXPECT_EQ(plain->Digest().size(), 64u);
  // The caller's list is not kept.
  std::vector<Method> rows = kRows;
  auto c = *NewNativeCatalog(2, kEntry, rows);
  rows[0].Name = "Changed";
  EXPECT_EQ(c->Methods()[0].Name, "Bootstrap");
}

// The AI catalogue is built sorted by id, so its own-order digest is the family's sorted digest.
TEST(NativeCatalog, AITest) {
  std::vector<Method> ai = contract::desktopconnectaiv3::Methods();
  std::sort(ai.begin(), ai.end(), [](const Method& a, const Method& b) { return a.ID < b.ID; });
  const std::string entry = contract::desktopconnectv3::AICommandEntryID();
  EXPECT_TRUE((*NewNativeCatalog(3, entry, ai))->isAI());
  EXPECT_FALSE((*NewNativeCatalog(3, entry, contract::desktopconnectaiv3::Methods()))->isAI());  // catalogue order
  EXPECT_FALSE((*NewNativeCatalog(3, "entries/desktop-connect-ai/v3/command", ai))->isAI());  // not the composed id
  EXPECT_FALSE((*NewNativeCatalog(3, contract::desktopconnectv3::CommandEntryID(), ai))->isAI());
  EXPECT_FALSE((*NewNativeCatalog(2, kEntry, kRows))->isAI());
}

TEST(NativeCatalog, DirectMethods) {
  auto c = *NewNativeCatalog(2, kEntry, kRows);
  EXPECT_TRUE(c->DirectMethods().empty());
  EXPECT_FALSE(c->SetDirectMethod("terminal.attach", "VncAttach", 0xC3020101, "native.terminal-attach"));
  EXPECT_TRUE(c->SetDirectMethod("terminal.attach", "TerminalAttach", 0xC3020101, "native.terminal-attach"));
  EXPECT_EQ(c->SetDirectMethod("terminal.attach", "TerminalAttach", 0xC3020101, "native.terminal-attach").error().Text(),
            "invalid native direct method");
  EXPECT_FALSE(c->SetDirectMethod("vnc.attach", "VncAttach", 0xC3020999, "native.vnc-attach"));
  ASSERT_EQ(c->DirectMethods().size(), 1u);
  EXPECT_EQ(c->DirectMethod(0xC3020101)->Name, "TerminalAttach");
  EXPECT_FALSE(c->MethodByID(0xC3020101));

  // A direct method whose command a row already carries.
  auto with_row = *NewNativeCatalog(
      2, kEntry, {kRows[0], Method{0xC3020050, "Attach", "terminal.attach", "native.terminal-attach"}});
  EXPECT_FALSE(with_row->SetDirectMethod("terminal.attach", "TerminalAttach", 0xC3030101, "native.terminal-attach"));
  EXPECT_TRUE(with_row->DirectMethods().empty());
}

TEST(NativeCatalog, RouteCommandOverTheCatalogue) {
  auto c = *NewNativeCatalog(2, kEntry, kRows, {0xC3020007});
  Route route;
  route.CallID = "c";
  route.MethodID = 0xC3020007;
  route.WireBase64 = encoding::Base64Encode(AsBytes(
      std::string(R"({"v":2,"messageType":"command","opId":"o","command":"desktop.delivery.read","request":{}})")));
  // Version 2 requires the nonce.
  EXPECT_EQ(ValidateRouteCommandWithCatalog(c.get(), route).error().Text(), "command request nonce");
  route.WireBase64 = encoding::Base64Encode(AsBytes(std::string(
      R"({"v":2,"messageType":"command","opId":"o","command":"desktop.delivery.read","request":{"requestNonce":"n"}})")));
  auto ok = ValidateRouteCommandWithCatalog(c.get(), route);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->RequestNonce, "n");
  route.MethodID = 0xC3020001;
  EXPECT_EQ(ValidateRouteCommandWithCatalog(c.get(), route).error().Text(), "method command mismatch");
  EXPECT_EQ(ValidateRouteCommandWithCatalog(nullptr, route).error().Text(), "native catalog unavailable");
  // A version past 16 bits never equals the envelope's.
  auto wide = *NewNativeCatalog(0x10002, kEntry, kRows);
  route.MethodID = 0xC3020007;
  EXPECT_EQ(ValidateRouteCommandWithCatalog(wide.get(), route).error().Text(), "command envelope");
}

}  // namespace
}  // namespace kiv::clients::nativeconnect

namespace kiv::clients::nativeconnect {
namespace {

std::string V3Command(const std::string& command) {
  return R"({"v":3,"messageType":"command","opId":"o","command":")" + command + R"(","request":{"requestNonce":"n-1"}})";
}

std::string V3Reply(const std::string& command, const std::string& method) {
  return R"({"v":3,"messageType":"reply","reply":")" + command + R"(.reply","command":")" + command +
         R"(","method":")" + method + R"(","requestNonce":"n-1","ok":true,"result":{}})";
}

// What the entry selection of a catalogue gave: the command entry and the reply entry, or the
// refusal's code.
std::string Selected(const NativeCatalog& catalog, const std::string& operation, const std::string& command,
                     const std::string& method) {
  auto entry = catalog.selectWorkspaceEntry(operation, V3Command(command));
  auto code = [](const Error& e) {
    const auto* inbound = kiv::contract::boundary::AsInbound(e);
    return inbound ? inbound->Code : e.Text();
  };
  if (!entry) return code(entry.error());
  auto reply = selectWorkspaceReply(V3Reply(command, method), entry->kept, "default-reply");
  if (!reply) return code(reply.error());
  return entry->entry + " | " + *reply;
}

TEST(NativeCatalogWorkspaceSelection, EachFamilySelectsWithItsOwnContract) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  namespace v3 = contract::desktopconnectv3;
  namespace cc3 = contract::clientconnectv3;
  const std::vector<Method> rows{{0xC3030011, "ConnectSession", "sessions.connect", "ipc.x"}};
  auto none = NewNativeCatalog(3, "entries/x/command", rows);
  auto desktop = NewWorkspaceNativeCatalog(3, "entries/x/command", WorkspaceFamily::kDesktopConnectV3, false, "", rows);
  auto desktop_ai = NewWorkspaceNativeCatalog(3, "entries/x/command", WorkspaceFamily::kDesktopConnectV3, true, "", rows);
  auto client = NewWorkspaceNativeCatalog(3, "entries/x/command", WorkspaceFamily::kClientConnectV3, false,
                                          "desktop-rdp-v3", rows);
  auto client_ssh = NewWorkspaceNativeCatalog(3, "entries/x/command", WorkspaceFamily::kClientConnectV3, false,
                                              "desktop-ssh-v3", rows);
  ASSERT_TRUE(none && desktop && desktop_ai && client && client_ssh);
  const std::string v3op = "ipc.desktop-connect-v3.session-connect";
  const std::string ccop = "ipc.client-connect-v3.session-connect";
  // Family none: the catalogue's entry and the caller's default, whatever the command.
  EXPECT_EQ(Selected(**none, v3op, "sessions.connect", "ConnectSession"), "entries/x/command | default-reply");
  EXPECT_EQ(Selected(**none, "anything", "nonsense", "X"), "entries/x/command | default-reply");
  EXPECT_EQ(Selected(**desktop, v3op, "sessions.connect", "ConnectSession"),
            v3::CommandEntryID() + " | " + v3::ReplyEntryID());
  EXPECT_EQ(Selected(**desktop_ai, v3op, "sessions.connect", "ConnectSession"),
            v3::AICommandEntryID() + " | " + v3::AIReplyEntryID());
  EXPECT_EQ(Selected(**client, ccop, "sessions.connect", "ConnectSession"),
            std::string(cc3::kCommandEntry) + " | " + std::string(cc3::kReplyEntry));
  // The selections' refusals come back unchanged.
  EXPECT_EQ(Selected(**desktop, "ipc.desktop-connect-v3.session-teleport", "sessions.connect", "ConnectSession"),
            "UNKNOWN_BOUNDARY_OPERATION");
  EXPECT_EQ(Selected(**client_ssh, "ipc.client-connect-v3.canvas-layout", "sessions.canvasRect", "SetCanvasRect"),
            "ENTRY_SELECTION_REJECTED");
  // A reply to another command than the kept selection's is refused by the family's reply rule.
  auto kept = (*desktop)->selectWorkspaceEntry(v3op, V3Command("sessions.connect"));
  ASSERT_TRUE(kept && kept->kept);
  auto other = selectWorkspaceReply(V3Reply("sessions.get", "GetSession"), kept->kept, "default-reply");
  EXPECT_FALSE(other);
}

}  // namespace
}  // namespace kiv::clients::nativeconnect
