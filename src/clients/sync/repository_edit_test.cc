// Library edits made through the repository, over the real legacy library editor and real
// credential records in a vault: what each edit leaves in the pending queue beside the library.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/timefmt/timefmt.h"
#include "clients/credentials/errors.h"
#include "clients/library/library_testing.h"
#include "clients/sync/fixture_testing.h"
#include "clients/sync/rebase.h"
#include "clients/sync/repository.h"

namespace kiv::clients::sync {
namespace {

using library::testing::Credential;
using library::testing::ProfileOf;
using library::testing::SSHProfileJSON;

// The library component's own edit, reached through the repository's port.
class VaultLibrary final : public LibraryEditor {
 public:
  Status Edit(vault::Store& store,
              const std::function<Status(profile::LibrarySnapshot&, vault::Tx&)>& fn) override {
    library::VaultEditor editor(&store);
    return editor.Edit(fn);
  }
};

// An SSH profile naming a credential, with a proxy command (a member the safe form drops) and
// the tags given.
profile::ConnectionProfile SSHProfile(const std::string& id, const std::string& credential,
                                      const std::string& proxy, const std::string& tags = "") {
  std::string text = SSHProfileJSON(id, credential);
  const std::string policy = R"("hostKeyPolicy":"prompt")";
  text.replace(text.find(policy), policy.size(), policy + R"(,"proxyCommand":")" + proxy + "\"");
  const std::string no_tags = R"("tags":[])";
  text.replace(text.find(no_tags), no_tags.size(), R"("tags":[)" + tags + "]");
  return ProfileOf(text);
}

profile::Tag TagNamed(const std::string& name) { return profile::Tag{name, {}, "2026-03-02T10:00:00.000Z", {}}; }

class RepositoryEditTest : public library::testing::LegacyVaultTest {
 protected:
  void SetUp() override {
    LegacyVaultTest::SetUp();
    if (HasFatalFailure()) return;
    credentials::Record cred = Credential("cred-1", credentials::kKindPassword);
    cred.Material.Password = Secret(AsBytes("hunter2-password"));
    ASSERT_TRUE(PutCredential(cred));
    Make(16);
  }
  void Make(int limit) {
    repo_ = std::make_unique<Repository>(store_.get(), std::make_shared<VaultLibrary>(), "scope-1", actor_,
                                         [this] { return clock_.Now(); }, limit);
    ASSERT_TRUE(repo_->SetMutationNotifier([this] { ++notified_; }));
  }
  // One edit adding profile p-1 (naming cred-1, tagged "prod") and the tag "prod".
  Status AddProfile(const std::string& proxy = "nc secret-proxy.internal 22") {
    return repo_->Edit([&](profile::LibrarySnapshot& snapshot, vault::Tx&) -> Status {
      snapshot.Tags.push_back(TagNamed("prod"));
      snapshot.Profiles.push_back(SSHProfile("p-1", "cred-1", proxy, R"("prod")"));
      return Ok();
    });
  }
  PendingSnapshot Pending() {
    Result<PendingSnapshot> p = repo_->Pending();
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(*p) : PendingSnapshot{};
  }
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    for (const PendingRecord& r : Pending().Records) out.push_back(r.Record);
    return out;
  }

  FakeClock clock_{Time::FromUnixMillis(1'772'356'500'250)};
  std::string actor_ = testing::NewServiceID();
  std::unique_ptr<Repository> repo_;
  int notified_ = 0;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(RepositoryEditTest, RecordsTheChangedRecordsThenTheCredentialsTheyName) {
  ASSERT_TRUE(AddProfile());
  PendingSnapshot p = Pending();
  ASSERT_EQ(p.Records.size(), 3u);
  EXPECT_EQ(p.Through, 3u);
  // Records by kind, then id; the credential's metadata last. One revision for the whole edit.
  EXPECT_TRUE(Has(p.Records[0].Record, R"("type":"profile","id":"p-1")")) << p.Records[0].Record;
  EXPECT_TRUE(Has(p.Records[1].Record, R"("type":"tag","id":"prod")")) << p.Records[1].Record;
  EXPECT_TRUE(Has(p.Records[2].Record, R"("type":"credentialMetadata","id":"cred-1")")) << p.Records[2].Record;
  EXPECT_TRUE(Has(p.Records[2].Record, R"("kind":"password")")) << p.Records[2].Record;
  for (std::size_t i = 0; i < p.Records.size(); ++i) {
    EXPECT_EQ(p.Records[i].Sequence, i + 1);
    EXPECT_EQ(p.Records[i].Revision, (profile::Revision{"2026-03-01T09:15:00.250Z", 1, actor_}));
    EXPECT_TRUE(Has(p.Records[i].Record, R"("wallTime":"2026-03-01T09:15:00.250Z")")) << p.Records[i].Record;
    // Neither the member the safe form drops nor the credential's secret reaches a sync record.
    EXPECT_FALSE(Has(p.Records[i].Record, "secret-proxy")) << p.Records[i].Record;
    EXPECT_FALSE(Has(p.Records[i].Record, "hunter2")) << p.Records[i].Record;
  }
  EXPECT_EQ(notified_, 1);
  // The library edit itself committed, proxy command and all.
  library::VersionedLibrary stored = Load();
  EXPECT_EQ(stored.Revision, 1u);
  ASSERT_EQ(stored.Library.Profiles.size(), 1u);
  EXPECT_TRUE(Has(json::EncodeCanonical(stored.Library).value_or(""), "secret-proxy"));
}

TEST_F(RepositoryEditTest, AnEditOfDroppedMembersOnlyCommitsAndRecordsNothing) {
  // On a fresh vault the repository writes no state at all.
  ASSERT_TRUE(repo_->Edit([](profile::LibrarySnapshot&, vault::Tx&) { return Ok(); }));
  EXPECT_EQ(Load().Revision, 1u);
  EXPECT_FALSE(Raw(kRepositoryKey).has_value());
  EXPECT_EQ(notified_, 0);

  ASSERT_TRUE(AddProfile("nc old-proxy 22"));
  const std::optional<std::string> state = Raw(kRepositoryKey);
  ASSERT_TRUE(state.has_value());
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(repo_->Edit([](profile::LibrarySnapshot& snapshot, vault::Tx&) -> Status {
    profile::ConnectionProfile& p = snapshot.Profiles.at(0);
    p = SSHProfile("p-1", "cred-1", "nc new-proxy 22", R"("prod")");
    return Ok();
  }));
  EXPECT_EQ(Raw(kRepositoryKey), state) << "the state is not rewritten";
  EXPECT_EQ(notified_, 1);
  library::VersionedLibrary stored = Load();
  EXPECT_EQ(stored.Revision, 3u);
  EXPECT_TRUE(Has(json::EncodeCanonical(stored.Library).value_or(""), "new-proxy"));

  // A real change afterwards is stamped after the last one.
  ASSERT_TRUE(repo_->Edit([](profile::LibrarySnapshot& snapshot, vault::Tx&) -> Status {
    snapshot.Profiles.at(0).SSH->Name = "Renamed";
    return Ok();
  }));
  PendingSnapshot p = Pending();
  ASSERT_EQ(p.Records.size(), 5u);
  EXPECT_EQ(p.Records[3].Sequence, 4u);
  EXPECT_TRUE(Has(p.Records[3].Record, R"("name":"Renamed")")) << p.Records[3].Record;
  EXPECT_EQ(p.Records[3].Revision.WallTime, "2026-03-01T09:15:01.250Z");
  EXPECT_TRUE(Has(p.Records[4].Record, R"("type":"credentialMetadata","id":"cred-1")")) << "sent again with its profile";
}

TEST_F(RepositoryEditTest, RemovedItemsBecomeTombstones) {
  ASSERT_TRUE(AddProfile());
  ASSERT_TRUE(repo_->Acknowledge(3));
  ASSERT_TRUE(repo_->Edit([](profile::LibrarySnapshot& snapshot, vault::Tx&) -> Status {
    snapshot.Profiles.clear();
    snapshot.Tags.at(0).Deleted.Set(true);
    return Ok();
  }));
  std::vector<std::string> records = Records();
  ASSERT_EQ(records.size(), 2u) << "a tombstone carries no credential along";
  EXPECT_TRUE(Has(records[0], R"("type":"profile","id":"p-1")")) << records[0];
  EXPECT_TRUE(Has(records[1], R"("type":"tag","id":"prod")")) << records[1];
  for (const std::string& r : records) {
    EXPECT_TRUE(Has(r, R"("deleted":true)")) << r;
    EXPECT_TRUE(Has(r, R"("doc":null)")) << r;
  }
}

// Each refused edit leaves the library, the queue and the notifier as they were.
TEST_F(RepositoryEditTest, RefusedEditsChangeNothing) {
  ASSERT_TRUE(AddProfile());
  const std::optional<std::string> library_before = Raw(library::kLibraryRecord);
  const std::optional<std::string> state_before = Raw(kRepositoryKey);
  const Error own = Error::New("the edit's own failure");
  struct Case {
    const char* name;
    EditFunction edit;
    std::function<bool(const Error&)> expected;
  };
  const std::vector<Case> cases = {
      {"the edit fails", [&](profile::LibrarySnapshot&, vault::Tx&) -> Status { return Fail(own); },
       [&](const Error& e) { return Is(e, own); }},
      {"a changed profile names a credential that is not stored",
       [](profile::LibrarySnapshot& s, vault::Tx&) -> Status {
         s.Profiles.push_back(SSHProfile("p-2", "cred-absent", "nc x 22"));
         return Ok();
       },
       [](const Error& e) { return Is(e, credentials::ErrInvalidCredential()); }},
      {"a tag the library takes but the sync projection cannot (256 bytes)",
       [](profile::LibrarySnapshot& s, vault::Tx&) -> Status {
         s.Tags.push_back(TagNamed(std::string(256, 't')));
         return Ok();
       },
       [](const Error& e) { return Is(e, ErrRepositoryUnavailable()); }},
      {"the credential is deleted in the same transaction",
       [](profile::LibrarySnapshot& s, vault::Tx& tx) -> Status {
         s.Profiles.at(0).SSH->Name = "Renamed";
         return credentials::DeleteInTransaction(&tx, "cred-1");
       },
       [](const Error& e) { return Is(e, credentials::ErrInvalidCredential()); }},
      {"no function", nullptr, [](const Error& e) { return Is(e, ErrRepositoryUnavailable()); }},
  };
  for (const Case& c : cases) {
    Status s = repo_->Edit(c.edit);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(c.expected(s.error())) << c.name << ": " << s.error().Text();
    EXPECT_EQ(Raw(library::kLibraryRecord), library_before) << c.name;
    EXPECT_EQ(Raw(kRepositoryKey), state_before) << c.name;
    EXPECT_EQ(Load().Revision, 1u) << c.name;
  }
  EXPECT_EQ(notified_, 1);
}

TEST_F(RepositoryEditTest, AFullQueueOwesARescanAndTheEditCommits) {
  Make(2);
  ASSERT_TRUE(AddProfile());
  PendingSnapshot p = Pending();
  EXPECT_EQ(p.Records.size(), 2u);
  EXPECT_EQ(p.Through, 3u) << "the dropped record's sequence is used up";
  EXPECT_TRUE(p.RescanRequired);
  EXPECT_EQ(Load().Library.Profiles.size(), 1u);
  EXPECT_EQ(notified_, 1);
}

}  // namespace
}  // namespace kiv::clients::sync
