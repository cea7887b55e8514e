// The client-boundary rows of a refused or failed profile delete: each row of the delete reaches
// the process's boundary rows under one trace of operation 1, with its stage, error class,
// revisions and the members its step adds. The rows' file is the process's, so this test runs in
// a program of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "clients/accountcomposition/profile_delete.h"
#include "clients/clientdiagnostics/rows.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktop/domain_host.h"
#include "clients/desktop/execute.h"
#include "clients/desktop/projection.h"
#include "clients/prompts/prompts.h"
#include "clients/providers/providers.h"
#include "clients/uiprocessor/processor_testing.h"

namespace kiv::clients::desktop {
namespace {

namespace v2 = contract::desktopconnectv2;

std::string RowsPath() { return ::testing::TempDir() + "/desktop-delete-rows-" + std::to_string(::getpid()) + ".log"; }

// Set before the process's rows start, so they write where this test reads.
const bool kRowsRedirected = [] {
  return ::setenv(std::string(clientdiagnostics::kPathVariable).c_str(), RowsPath().c_str(), 1) == 0;
}();

std::vector<std::string> Lines() {
  std::ifstream in(RowsPath());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The rows' writer task runs on no clock of the test: its file can only be waited for.
std::vector<std::string> AwaitRows(size_t n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Lines().size() < n && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return Lines();
}

bool Has(const std::string& row, const std::string& member) { return row.find(member) != std::string::npos; }

// The trace number of a row.
std::string AttemptOf(const std::string& row) {
  const size_t at = row.find("\"attempt\":");
  if (at == std::string::npos) return "";
  return row.substr(at, row.find_first_of(",}", at) - at);
}

v2::DesktopConnectCommand Delete() {
  v2::DesktopConnectCommand c;
  c.V = 2;
  c.MessageType = "command";
  c.OpID = "op-1";
  c.Command = "library.profile.delete";
  c.Request.DeleteProfile = v2::DesktopDeleteProfileRequest{};
  return c;
}

class DeleteRowsTest : public ::testing::Test {
 protected:
  DeleteRowsTest() {
    runtime = std::make_unique<Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime->Prompts = prompts::Broker::New(nullptr, nullptr, clock);
    runtime->providers = *providers::NewProviderSet("windows", false, false, true);
    runtime->vaultPath = "/nonexistent/vault";
    host = std::make_unique<DomainHost>(
        *runtime, [this](const std::shared_ptr<Document>& d) { return projection->Parts(d); }, clock);
    projection = std::make_unique<Projection>(
        *host,
        [](const std::shared_ptr<Document>&) {
          return LibraryRead{{}, 0, Error::New("library unavailable")};
        },
        clock);
    executor = std::make_unique<CommandExecutor>(*host, *projection, CommandOperations{});
  }
  ~DeleteRowsTest() override { host.reset(); }
  static std::shared_ptr<uiprocessor::NativeDocument> NewNative(std::uint64_t window) {
    return uiprocessor::testing::Rig::NewDocument(std::make_shared<uiprocessor::testing::FakeWindow>(window, "main"));
  }

  FakeClock clock;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<DomainHost> host;
  std::unique_ptr<Projection> projection;
  std::unique_ptr<CommandExecutor> executor;
};

TEST_F(DeleteRowsTest, RefusedDeletesAndTheStepsOfADeleteLeaveTheirRows) {
  ASSERT_TRUE(kRowsRedirected);
  std::remove(RowsPath().c_str());

  // 1. No Document can be had (a ninth live one): stage 1 with the refusal's class.
  std::vector<std::shared_ptr<uiprocessor::NativeDocument>> live;
  for (std::uint64_t w = 1; w <= 8; ++w) {
    live.push_back(NewNative(10 + w));
    ASSERT_TRUE(host->document(live.back()));
  }
  ASSERT_FALSE(executor->Execute(Context::Background(), NewNative(99), Delete()));
  std::vector<std::string> rows = AwaitRows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(Has(rows[0], R"("operation":1)")) << rows[0];
  EXPECT_TRUE(Has(rows[0], R"("stage":1,"cause":0,"error":2)")) << rows[0];

  // 2. The Document is refused at admission: the fixed row (stage 1, cause 1, error 2).
  Result<std::shared_ptr<Document>> document = host->document(live.front());
  ASSERT_TRUE(document);
  (*document)->Revoke();
  Result<v2::DesktopReplyResult> refused = executor->ExecuteNative(Context::Background(), *document, Delete());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  rows = AwaitRows(2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(Has(rows[1], R"("operation":1)")) << rows[1];
  EXPECT_TRUE(Has(rows[1], R"("stage":1,"cause":1,"error":2,"expected":0,"current":0)")) << rows[1];

  // Any other command's refusal leaves none.
  v2::DesktopConnectCommand snapshot = Delete();
  snapshot.Command = "desktop.snapshot";
  snapshot.Request.DeleteProfile.reset();
  (void)executor->ExecuteNative(Context::Background(), *document, snapshot);

  // 3. The steps of one delete: one trace, each row with its members; rows out of range dropped.
  {
    accountcomposition::DeleteTrace trace(Context::Background());
    accountcomposition::deleteDiagnostic(&trace, 5, Error::New("LIBRARY_REVISION_CONFLICT"), 7, 9, true, false,
                                         {{"pin_state", 2}, {"cause", 17}});
    accountcomposition::deleteDiagnostic(&trace, 32, std::nullopt, 7, 9, true, false);  // stage out of range
    accountcomposition::deleteDiagnostic(
        &trace, 6, Error::New("vault locked"), 7, 9, false, true,
        {{"captured_epoch", 3}, {"current_epoch", 4}, {"vault_unlocked", 1}, {"cleanup", 2}});
    EXPECT_EQ(trace.rows().size(), 2u);
  }
  rows = AwaitRows(4);
  ASSERT_EQ(rows.size(), 4u) << "the desktop.snapshot refusal and the out-of-range row leave no row";
  EXPECT_TRUE(Has(rows[2], R"("stage":5,"cause":17,"error":3,"expected":7,"current":9,"commit_known":true)"))
      << rows[2];
  EXPECT_TRUE(Has(rows[2], R"("pin_state":2)")) << rows[2];
  EXPECT_TRUE(Has(rows[3], R"("stage":6,"cause":0,"error":4)")) << rows[3];
  EXPECT_TRUE(Has(rows[3], R"("tombstoned":true)")) << rows[3];
  EXPECT_TRUE(Has(rows[3], R"("captured_epoch":3)")) << rows[3];
  EXPECT_TRUE(Has(rows[3], R"("current_epoch":4)")) << rows[3];
  EXPECT_TRUE(Has(rows[3], R"("vault_unlocked":true)")) << rows[3];
  EXPECT_TRUE(Has(rows[3], R"("cleanup":2)")) << rows[3];
  EXPECT_EQ(AttemptOf(rows[2]), AttemptOf(rows[3])) << "one delete, one trace";
  EXPECT_NE(AttemptOf(rows[0]), AttemptOf(rows[2]));
  std::remove(RowsPath().c_str());
}

}  // namespace
}  // namespace kiv::clients::desktop
