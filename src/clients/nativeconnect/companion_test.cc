#include "clients/nativeconnect/companion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::clients::nativeconnect {
namespace {

const std::vector<Method> kMain{{0xC3030001, "Bootstrap", "desktop.bootstrap", "ipc.desktop.bootstrap"},
                                {0xC3030004, "Resync", "desktop.resync", "ipc.desktop.resync"}};
const std::vector<Method> kPairing{
    {0xC3070001, "BeginRuzOzarPairing", "ruzozar.pairing.begin", "ipc.ruzozar-pairing.begin"},
    {0xC3070004, "ResyncRuzOzarPairing", "desktop.resync", "ipc.ruzozar-pairing.resync"},
    {0xC3070005, "SetRuzOzarPairingCredential", "ruzozar.pairing.credential", "ipc.ruzozar-pairing.credential"}};

// A transport's members, recording which validator and dispatcher each call reached.
struct Host {
  std::unique_ptr<NativeCatalog> catalog;
  NativeCommandValidator command;
  NativeReplyValidator reply;
  ProductDispatcher dispatcher;
  std::vector<std::string> log;
  CompanionHost members;

  explicit Host(std::vector<Method> rows = kMain, std::uint64_t version = 3) {
    catalog = std::move(*NewNativeCatalog(version, "entries/main/command", rows));
    command = Recorder("main command");
    reply = Recorder("main reply");
    dispatcher = [this](const Context&, const ProductDispatchRoute& r, ValidatedProductCall*) -> Result<ProductDispatchOutcome> {
      log.push_back("main dispatch " + r.Command);
      return ProductDispatchOutcome{"main", true};
    };
    members = CompanionHost{catalog.get(), &command, &reply, &dispatcher, false};
  }
  NativeCommandValidator Recorder(std::string who) {
    return [this, who](std::string_view operation, std::string_view entry, ByteView, const NativeDocumentIdentity&) {
      log.push_back(who + " " + std::string(operation) + " at " + std::string(entry));
      return Ok();
    };
  }
};

struct CompanionOf {
  std::unique_ptr<NativeCatalog> catalog;
  std::vector<std::string>* log;
  Companion companion;

  CompanionOf(Host& host, std::string name, std::vector<Method> rows, std::uint64_t version = 3)
      : catalog(std::move(*NewNativeCatalog(version, "entries/" + name + "/command", rows))), log(&host.log) {
    companion.name = name;
    companion.catalog = catalog.get();
    companion.reply_entry = "entries/" + name + "/reply";
    auto record = [this, name](std::string what) {
      return [this, name, what](std::string_view operation, std::string_view entry, ByteView,
                                const NativeDocumentIdentity&) {
        log->push_back(name + " " + what + " " + std::string(operation) + " at " + std::string(entry));
        return Ok();
      };
    };
    companion.command_validator = record("command");
    companion.reply_validator = record("reply");
    companion.dispatcher = [this, name](const Context&, const ProductDispatchRoute& r,
                                        ValidatedProductCall*) -> Result<ProductDispatchOutcome> {
      log->push_back(name + " dispatch " + r.Command);
      return ProductDispatchOutcome{name, true};
    };
  }
};

std::string Text(const Status& s) { return s ? "ok" : s.error().Text(); }

TEST(Companion, MergedRowsReachTheCompanionAndTheOthersTheMain) {
  Host host;
  CompanionOf pairing(host, "ruzozar-pairing", kPairing);
  ASSERT_EQ(Text(InstallCompanion(host.members, pairing.companion)), "ok");
  // The companion's resync row is skipped: the main catalogue keeps its own.
  EXPECT_EQ(host.catalog->MethodByCommand("desktop.resync")->ID, 0xC3030004u);
  EXPECT_EQ(host.catalog->CompanionRows().size(), 2u);
  EXPECT_EQ(host.catalog->CompanionOwner(0xC3070001), "ruzozar-pairing");
  EXPECT_EQ(host.catalog->CompanionOwner(0xC3070004), std::nullopt);
  EXPECT_EQ(host.catalog->MethodByID(0xC3070005)->Command, "ruzozar.pairing.credential");
  EXPECT_EQ(host.catalog->Methods().size(), 2u);  // the catalogue's own rows only
  EXPECT_EQ(host.catalog->ReadyCompanionDigests().at("ruzozar-pairing"), pairing.catalog->Digest());

  const NativeDocumentIdentity doc;
  ASSERT_TRUE(host.command("ipc.ruzozar-pairing.begin", "entries/main/command", {}, doc));
  ASSERT_TRUE(host.reply("ipc.ruzozar-pairing.credential", "entries/main/reply", {}, doc));
  ASSERT_TRUE(host.command("ipc.desktop.bootstrap", "entries/main/command", {}, doc));
  ASSERT_TRUE(host.command("ipc.ruzozar-pairing.resync", "entries/main/command", {}, doc));  // a skipped row
  ASSERT_TRUE(host.dispatcher(Context::Background(), ProductDispatchRoute{"ruzozar.pairing.begin", "", "", {}}, nullptr));
  auto main = host.dispatcher(Context::Background(), ProductDispatchRoute{"desktop.resync", "", "", {}}, nullptr);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->reply, "main");
  EXPECT_EQ(host.log, (std::vector<std::string>{
                          "ruzozar-pairing command ipc.ruzozar-pairing.begin at entries/ruzozar-pairing/command",
                          "ruzozar-pairing reply ipc.ruzozar-pairing.credential at entries/ruzozar-pairing/reply",
                          "main command ipc.desktop.bootstrap at entries/main/command",
                          "main command ipc.ruzozar-pairing.resync at entries/main/command",
                          "ruzozar-pairing dispatch ruzozar.pairing.begin",
                          "main dispatch desktop.resync",
                      }));
}

TEST(Companion, SecondCompanionWrapsTheFirstAndReadinessIsAskedEachTime) {
  Host host;
  host.dispatcher = nullptr;  // no product dispatcher: a main command is not handled
  CompanionOf pairing(host, "ruzozar-pairing", kPairing);
  CompanionOf devices(
      host, "ruzozar-access-devices",
      {{0xC3070081, "ListRuzOzarAccessDevices", "ruzozar.access-devices.list", "ipc.ruzozar-access-devices.list"}});
  bool ready = false;
  const std::function<bool()> readiness[] = {[&] { return ready; }};
  ASSERT_TRUE(InstallCompanion(host.members, pairing.companion));
  ASSERT_TRUE(InstallCompanion(host.members, devices.companion, readiness));
  EXPECT_EQ(host.catalog->ReadyCompanionDigests().size(), 1u);
  ready = true;
  EXPECT_EQ(host.catalog->ReadyCompanionDigests().size(), 2u);
  ASSERT_TRUE(host.dispatcher(Context::Background(), ProductDispatchRoute{"ruzozar.access-devices.list", "", "", {}}, nullptr));
  ASSERT_TRUE(host.dispatcher(Context::Background(), ProductDispatchRoute{"ruzozar.pairing.begin", "", "", {}}, nullptr));
  auto none = host.dispatcher(Context::Background(), ProductDispatchRoute{"desktop.bootstrap", "", "", {}}, nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->handled);
  EXPECT_EQ(none->reply, "");
  EXPECT_EQ(host.log, (std::vector<std::string>{"ruzozar-access-devices dispatch ruzozar.access-devices.list",
                                                "ruzozar-pairing dispatch ruzozar.pairing.begin"}));
}

TEST(Companion, RefusalsChangeNothing) {
  Host host;
  ASSERT_TRUE(host.catalog->SetDirectMethod("terminal.attach", "TerminalAttach", 0xC3030101, "native.terminal-attach"));
  CompanionOf pairing(host, "ruzozar-pairing", kPairing);
  ASSERT_TRUE(InstallCompanion(host.members, pairing.companion));
  const std::string digest_before = host.catalog->Digest();
  const std::size_t rows_before = host.catalog->CompanionRows().size();

  CompanionOf again(host, "ruzozar-pairing", {{0xC3070091, "Other", "other.command", "ipc.other"}});
  CompanionOf direct(
      host, "direct",
      {{0xC3070092, "Fine", "fine.command", "ipc.fine"}, {0xC3030101, "Attach", "attach.other", "ipc.attach"}});
  CompanionOf command(host, "command", {{0xC3070093, "Fine", "ruzozar.pairing.begin", "ipc.fine"}});
  CompanionOf id(host, "id", {{0xC3030001, "Fine", "fine.command", "ipc.fine"}});
  CompanionOf name(host, "name", {{0xC3070094, "Bootstrap", "fine.command", "ipc.fine"}});
  CompanionOf v2(host, "v2", {{0xC3070095, "Fine", "fine.command", "ipc.fine"}}, 2);
  Companion no_reply = v2.companion;
  no_reply.reply_entry.clear();
  Companion no_dispatcher = v2.companion;
  no_dispatcher.dispatcher = nullptr;
  Companion unnamed = v2.companion;
  unnamed.name.clear();
  const std::function<bool()> two[] = {[] { return true; }, [] { return true; }};
  const std::function<bool()> empty[] = {nullptr};
  struct Row {
    const char* name;
    const Companion* companion;
    std::span<const std::function<bool()>> readiness;
    std::string want;
  };
  const Row rows[] = {
      {"the same name twice", &again.companion, {}, "duplicate companion"},
      {"a direct method's id", &direct.companion, {}, "companion collision"},
      {"a merged command", &command.companion, {}, "companion collision"},
      {"a main row's id", &id.companion, {}, "companion collision"},
      {"a main row's name", &name.companion, {}, "companion name collision"},
      {"another version", &v2.companion, {}, "companion publication already started"},
      {"no reply entry", &no_reply, {}, "incomplete companion"},
      {"no dispatcher", &no_dispatcher, {}, "incomplete companion"},
      {"no name", &unnamed, {}, "incomplete companion"},
      {"two readiness tests", &again.companion, two, "invalid companion readiness"},
      {"an empty readiness test", &again.companion, empty, "invalid companion readiness"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Text(InstallCompanion(host.members, *row.companion, row.readiness)), row.want) << row.name;
  }
  EXPECT_EQ(host.catalog->CompanionRows().size(), rows_before);
  EXPECT_FALSE(host.catalog->MethodByID(0xC3070092));  // the first row of a refused companion stayed out
  EXPECT_EQ(host.catalog->Digest(), digest_before);
  // A started transport takes no companion.
  host.members.started = true;
  CompanionOf late(host, "late", {{0xC3070096, "Late", "late.command", "ipc.late"}});
  EXPECT_EQ(Text(InstallCompanion(host.members, late.companion)), "companion publication already started");
  // The wrappers still send a pairing command to the first installation's validator.
  host.log.clear();
  ASSERT_TRUE(host.command("ipc.ruzozar-pairing.begin", "x", {}, NativeDocumentIdentity{}));
  EXPECT_EQ(host.log, (std::vector<std::string>{
                          "ruzozar-pairing command ipc.ruzozar-pairing.begin at entries/ruzozar-pairing/command"}));
}

}  // namespace
}  // namespace kiv::clients::nativeconnect
