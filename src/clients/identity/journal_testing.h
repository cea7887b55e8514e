// Shared pieces of the journal tests: a temporary data folder with a file custody beside the
// journal directory, epochs and accounts.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/durable/test_dir.h"
#include "clients/identity/custody_testing.h"
#include "clients/identity/journal.h"

namespace kiv::clients::identity::testing {

inline constexpr char kTenant[] = "3c1f6a2e-5b7d-4e21-9a8c-0d4e6f7a8b9c";
inline constexpr char kObjectA[] = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
inline constexpr char kObjectB[] = "11111111-2222-4333-9444-555555555555";

inline sealedAccountHandle AccountA() { return {kTenant, kObjectA, "home-a.library"}; }
inline sealedAccountHandle AccountB() { return {kTenant, kObjectB, "home-b.library"}; }

inline Epoch MakeEpoch(uint64_t generation, uint8_t fill) {
  Epoch e;
  e.Generation = generation;
  e.ProcessIncarnation.fill(std::byte{fill});
  return e;
}

class JournalWorld {
 public:
  JournalWorld() : custody_path_(dir_ / "custody.state"), journal_path_(dir_ / "identity-session") {}

  const std::string& journal_path() const { return journal_path_; }
  std::string File(const std::string& name) const { return journal_path_ + "/" + name; }

  // A journal on the directory as a newly started process opens it.
  Result<std::unique_ptr<sessionJournal>> Open() const {
    return sessionJournal::newSessionJournal(journal_path_, std::make_shared<FileCustody>(custody_path_), kTenant);
  }
  std::unique_ptr<sessionJournal> MustOpen() const {
    Result<std::unique_ptr<sessionJournal>> j = Open();
    EXPECT_TRUE(j) << (j ? "" : j.error().Text());
    return j ? std::move(*j) : nullptr;
  }
  Result<custodyRootState> State() const { return FileCustody(custody_path_).loadState(Context::Background()); }
  Status Overwrite(const custodyRootState& state) const { return FileCustody(custody_path_).Overwrite(state); }

 private:
  durable::testing::TestDir dir_;
  std::string custody_path_;
  std::string journal_path_;
};

}  // namespace kiv::clients::identity::testing
