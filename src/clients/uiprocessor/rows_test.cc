// The client boundary rows of the traced commands: an entry row and an end row that say how far
// the call came and how it ended, and the consumption row of a profile deletion.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "clients/clientdiagnostics/rows.h"
#include "clients/uiprocessor/processor.h"
#include "clients/uiprocessor/processor_testing.h"
#include "contract/contract.h"

namespace kiv::clients::uiprocessor {
namespace {

using testing::Command;
using testing::Rig;

std::string RowsPath() { return ::testing::TempDir() + "/uiprocessor-rows-" + std::to_string(::getpid()) + ".log"; }

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The rows' writer task is not driven by any clock of the test; its file can only be waited for.
bool Eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

bool Has(const std::string& row, const std::string& member) { return row.find(member) != std::string::npos; }

TEST(UIProcessorRowsTest, AProfileDeletionWithoutItsIntent) {
  // Before the process's rows start, so they write where this test reads.
  ASSERT_EQ(::setenv(std::string(clientdiagnostics::kPathVariable).c_str(), RowsPath().c_str(), 1), 0);
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  Rig rig;
  auto r = rig.Dispatch("library.profile.delete",
                        Command("library.profile.delete",
                                R"({"contextGeneration":4,"intentRef":"intent-1","action":{"profileId":"p-1","expectedLibraryRevision":0},"requestNonce":"n-1"})"));
  EXPECT_EQ(r ? "reply" : r.error().Text(), "desktop command rejected");
  ASSERT_TRUE(Eventually([&] { return Lines(RowsPath()).size() >= 3; }));
  const auto rows = Lines(RowsPath());
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) EXPECT_TRUE(Has(row, R"("operation":1)")) << row;
  EXPECT_TRUE(Has(rows[0], R"("stage":1,"cause":0,"error":0)")) << rows[0];
  // Consumption of the missing intent failed.
  EXPECT_TRUE(Has(rows[1], R"("stage":3,"cause":0,"error":2)")) << rows[1];
  // The call was admitted and its wire decoded; the refusal is "desktop command rejected".
  EXPECT_TRUE(Has(rows[2], R"("stage":1,"cause":7,"error":7)")) << rows[2];
  std::remove(RowsPath().c_str());
}

}  // namespace
}  // namespace kiv::clients::uiprocessor
