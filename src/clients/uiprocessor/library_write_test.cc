// The library write permit with the sign-in union: the intent of a library
// write asks the host for the permit, the command runs with it, and without one
// the write is refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "clients/contract/desktopconnectv2/command.h"
#include "clients/uiprocessor/journal.h"
#include "clients/uiprocessor/processor.h"
#include "clients/uiprocessor/processor_testing.h"
#include "contract/contract.h"

namespace kiv::clients::uiprocessor {
namespace {

using testing::Command;
using testing::FakeHost;
using testing::FakeWindow;

struct Permit final : LibraryWritePermit {
  Status Commit(const std::function<Status()>& fn) override { return fn(); }
};

// A host that prepares `permit` (or fails with `refusal`) and records the
// permit each executed command carried.
class WritingHost final : public FakeHost, public LibraryWriteHost {
 public:
  Result<std::shared_ptr<LibraryWritePermit>> PrepareLibraryWrite(const kiv::Context&, NativeDocument&) override {
    ++prepared;
    if (refusal) return Fail(*refusal);
    return permit;
  }
  std::shared_ptr<LibraryWritePermit> permit = std::make_shared<Permit>();
  std::optional<Error> refusal;
  int prepared = 0;
};

const std::string kAction =
    R"({"mode":"create","expectedLibraryRevision":0,"draft":{"name":"Lab","host":"lab.example","port":22,)"
    R"("credentialId":"01HV4Z2K8N3M5P7Q9R1S3T5V7W","hostKeyPolicy":"prompt","knownHostsScope":"app"}})";

struct WriteRig {
  FakeClock clock;
  std::shared_ptr<Processor> processor;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>(7, "main");
  std::shared_ptr<NativeDocument> document;
  kiv::Context ctx = kiv::Context::Background();
  int nonce = 0;

  WriteRig(std::shared_ptr<Host> host, bool login) {
    processor = *Processor::NewProcessorV3(
        nullptr, false, false, std::move(host), testing::DesktopAuthority, &clock, "desktop-ssh-v3",
        std::shared_ptr<prompts::Broker>(prompts::Broker::New([](const prompts::Event&) {})));
    if (login) {
      EXPECT_TRUE(processor->EnableLoginUnion([]() -> Result<LoginProjection> {
        return LoginProjection{"signedIn", 3, "Ann"};
      }));
    }
    document = testing::Rig::NewDocument(window);
    EXPECT_TRUE(processor->RegisterDocument(document));
    ctx = WithCallingWindow(kiv::Context::Background(), window);
  }
  std::string Nonce() { return "n-" + std::to_string(++nonce); }
  Result<std::string> Dispatch(const std::string& command, const std::string& request) {
    return processor->Dispatch(ctx, command, testing::Wire(Command(command, request, 3)));
  }
  // The intent of a save: its reference, or the refusal's text.
  Result<std::string> Prepare() {
    Result<std::string> reply = Dispatch(
        "desktop.intent.prepare", R"({"contextGeneration":4,"requestedCommand":"library.sshProfile.save","action":)" +
                                      kAction + R"(,"requestNonce":")" + Nonce() + "\"}");
    if (!reply) return reply;
    auto v = json::DecodeStrict(
        *reply, json::Limits(1 << 16, 16, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
    const json::Value* ref = v ? v->Find("result") : nullptr;
    ref = ref ? ref->Find("intentRef") : nullptr;
    if (!ref || !ref->if_string()) return Fail(Error::New("no intent: " + *reply));
    return *ref->if_string();
  }
  Result<std::string> Save(const std::string& ref) {
    return Dispatch("library.sshProfile.save", R"({"contextGeneration":4,"intentRef":")" + ref + R"(","action":)" +
                                                   kAction + R"(,"requestNonce":")" + Nonce() + "\"}");
  }
};

class LibraryWriteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

TEST_F(LibraryWriteTest, TheIntentCarriesTheHostsPermitToTheCommand) {
  auto host = std::make_shared<WritingHost>();
  std::vector<std::shared_ptr<LibraryWritePermit>> carried;
  host->OnCommand("library.sshProfile.save",
                  [&](const kiv::Context& ctx, NativeDocument&, const DesktopConnectCommand&) {
                    std::shared_ptr<MutationContinuation> c = ExecutionContinuation(ctx);
                    carried.push_back(c ? c->WritePermit() : nullptr);
                  });
  WriteRig rig(host, true);
  Result<std::string> ref = rig.Prepare();
  ASSERT_TRUE(ref) << ref.error().Text();
  EXPECT_EQ(host->prepared, 1);
  (void)rig.Save(*ref);
  ASSERT_EQ(carried.size(), 1u);
  EXPECT_EQ(carried[0], host->permit) << "the command runs under the permit prepared with its intent";
}

TEST_F(LibraryWriteTest, WithoutAPermitTheSignInUnionRefusesTheWrite) {
  struct Row {
    const char* name;
    std::function<std::shared_ptr<Host>()> host;
  } rows[] = {
      {"host without permits", [] { return std::make_shared<FakeHost>(); }},
      {"preparation refused",
       [] {
         auto h = std::make_shared<WritingHost>();
         h->refusal = Error::New("DOCUMENT_AUTHORITY_REVOKED");
         return h;
       }},
      {"no permit prepared",
       [] {
         auto h = std::make_shared<WritingHost>();
         h->permit = nullptr;
         return h;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<Host> host = row.host();
    WriteRig rig(host, true);
    Result<std::string> ref = rig.Prepare();
    ASSERT_FALSE(ref);
    // The page sees the dispatch's fixed refusal; no intent was made.
    EXPECT_EQ(ref.error().Text(), "desktop command rejected");
    std::shared_ptr<journal> j = rig.processor->JournalFor(rig.document.get());
    ASSERT_TRUE(j);
    std::lock_guard lock(j->mu);
    EXPECT_TRUE(j->intents.empty());
    if (auto* writing = dynamic_cast<WritingHost*>(host.get())) {
      EXPECT_EQ(writing->prepared, 1);
    }
  }
}

// A library write whose intent holds no permit is refused after its admission: the intent is
// used up, the snapshot revision has moved for the admission, and the host never runs it.
TEST_F(LibraryWriteTest, AnIntentWithoutAPermitIsConsumedAndTheWriteRefusedAfterItsAdmission) {
  auto host = std::make_shared<WritingHost>();
  WriteRig rig(host, true);
  std::shared_ptr<journal> j = rig.processor->JournalFor(rig.document.get());
  ASSERT_TRUE(j);
  std::string ref;
  {
    auto action = json::DecodeStrict(
        kAction, json::Limits(1 << 16, 16, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
    ASSERT_TRUE(action);
    auto decoded = contract::desktopconnectv2::DecodeDesktopPrepareIntentRequest(json::Value(json::Object{
        {"contextGeneration", json::Value(std::int64_t{4})},
        {"requestedCommand", json::Value("library.sshProfile.save")},
        {"action", *action},
        {"requestNonce", json::Value("n-0")}}));
    ASSERT_TRUE(decoded) << decoded.error().Text();
    std::lock_guard lock(j->mu);
    auto prepared = j->prepareIntent(rig.clock.Now(), &*decoded, {nullptr});
    ASSERT_TRUE(prepared) << prepared.error().Text();
    ref = *prepared->PrepareIntent->Find("intentRef")->if_string();
  }
  std::uint64_t before = 0;
  {
    std::lock_guard lock(j->mu);
    before = j->snapshotStateRevision;
  }
  EXPECT_EQ(rig.Save(ref).error().Text(), "desktop command rejected");
  EXPECT_EQ(host->Calls("library.sshProfile.save"), 0);
  std::lock_guard lock(j->mu);
  // The call's ingress (admitted and finished) and the command's admission.
  EXPECT_EQ(j->snapshotStateRevision, before + 3);
  EXPECT_TRUE(j->intents.empty());
  EXPECT_TRUE(j->continuations.empty());
}

TEST_F(LibraryWriteTest, WithoutTheSignInUnionNoPermitIsAskedFor) {
  auto host = std::make_shared<WritingHost>();
  bool ran = false;
  host->OnCommand("library.sshProfile.save",
                  [&](const kiv::Context& ctx, NativeDocument&, const DesktopConnectCommand&) {
                    std::shared_ptr<MutationContinuation> c = ExecutionContinuation(ctx);
                    ran = c && !c->WritePermit();
                  });
  WriteRig rig(host, false);
  Result<std::string> ref = rig.Prepare();
  ASSERT_TRUE(ref) << ref.error().Text();
  (void)rig.Save(*ref);
  EXPECT_EQ(host->prepared, 0);
  EXPECT_TRUE(ran) << "the save runs without a permit";
}

}  // namespace
}  // namespace kiv::clients::uiprocessor
