#include "clients/accountgraph/library.h"

#include <gtest/gtest.h>

#include "base/timefmt/timefmt.h"
#include "clients/accountgraph/graph_testing.h"
#include "clients/accountgraph/projection.h"
#include "clients/accountgraph/store_testing.h"
#include "clients/profile/records_testing.h"

namespace kiv::clients::accountgraph {
namespace {

profile::Tag NewTag(const std::string& name) {
  profile::Tag t;
  t.Name = name;
  t.UpdatedAt = "2026-03-02T10:00:00.000Z";
  return t;
}

profile::CredentialMetadata KeyMetadata() {
  profile::CredentialMetadata m;
  m.ID = "cred-key";
  m.Name = "Key";
  m.Kind = "sshKey";
  m.UpdatedAt = "2026-03-02T10:00:00.000Z";
  return m;
}

class LibraryEditTest : public testing::DataRootTest {
 protected:
  LibraryEditTest() : clock_(*timefmt::Parse("2026-03-02T10:00:00.000Z")) {}
  void SetUp() override {
    DataRootTest::SetUp();
    access_ = Create(Account(1), &clock_);
    ASSERT_TRUE(access_.LibraryView && access_.GraphEditor);
  }
  void TearDown() override {
    if (access_.Store) access_.Store->Close();
  }
  std::uint64_t Generation() {
    Result<LibraryRead> r = access_.LibraryView->Library();
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Generation : 0;
  }
  FakeClock clock_;
  Access access_;
};

TEST_F(LibraryEditTest, AnEditIsCommittedAndReadBack) {
  const std::uint64_t g = Generation();
  LibraryEditResult added = access_.GraphEditor->EditLibrary(g, [](profile::LibrarySnapshot& l) {
    l.Tags.push_back(NewTag("prod"));
    return Ok();
  });
  ASSERT_TRUE(added.status) << added.status.error().Text();
  EXPECT_EQ(added.generation, g + 1);
  Result<LibraryRead> read = access_.LibraryView->Library();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->Library.Tags.size(), 1u);
  EXPECT_EQ(read->Library.Tags[0].Name, "prod");

  // Removing it stores a tombstone: gone from the library, deleted in the graph.
  LibraryEditResult removed = access_.GraphEditor->EditLibrary(added.generation, [](profile::LibrarySnapshot& l) {
    l.Tags.clear();
    return Ok();
  });
  ASSERT_TRUE(removed.status) << removed.status.error().Text();
  EXPECT_TRUE(access_.LibraryView->Library()->Library.Tags.empty());
  Result<GraphV2> graph = access_.Store->Graph();
  ASSERT_TRUE(graph);
  ASSERT_TRUE(graph->Records.Tags->count("prod"));
  EXPECT_TRUE(graph->Records.Tags->at("prod").Deleted);
  EXPECT_TRUE(graph->Records.Tags->at("prod").Doc.is_null());
}

TEST_F(LibraryEditTest, RefusedEdits) {
  const std::uint64_t g0 = Generation();
  ASSERT_TRUE(access_.GraphEditor
                  ->EditLibrary(g0, [](profile::LibrarySnapshot& l) {
                    l.Tags.push_back(NewTag("prod"));
                    return Ok();
                  })
                  .status);
  const std::uint64_t g = Generation();
  const Error refused = Error::New("edit refused");
  struct Case {
    const char* name;
    std::uint64_t expected;
    bool calls;  // whether the edit function runs
    Status (*edit)(profile::LibrarySnapshot&, const Error&);
    std::uint64_t want_generation;
    std::string want;
  };
  const Case cases[] = {
      {"one generation behind", g - 1, false, [](profile::LibrarySnapshot&, const Error&) { return Ok(); }, g,
       "managed account graph generation changed"},
      {"2^53", kMaxJsonInteger + 1, false, [](profile::LibrarySnapshot&, const Error&) { return Ok(); }, 0,
       "managed account graph unavailable"},
      {"nothing changed", g, true, [](profile::LibrarySnapshot&, const Error&) { return Ok(); }, 0,
       "managed account graph unavailable"},
      {"the edit's own error", g, true, [](profile::LibrarySnapshot&, const Error& e) -> Status { return Fail(e); }, g,
       "edit refused"},
      {"an invalid snapshot", g, true,
       [](profile::LibrarySnapshot& l, const Error&) {
         l.Tags.push_back(NewTag(""));
         return Ok();
       },
       0, "managed account graph unavailable"},
      {"a credential neither held nor supplied", g, true,
       [](profile::LibrarySnapshot& l, const Error&) {
         l.Profiles.push_back(profile::Decode<profile::ConnectionProfile>(profile::Fixture("profile-ssh.json")));
         return Ok();
       },
       0, "managed account graph unavailable"},
  };
  for (const Case& c : cases) {
    bool called = false;
    LibraryEditResult r = access_.GraphEditor->EditLibrary(c.expected, [&](profile::LibrarySnapshot& l) {
      called = true;
      return c.edit(l, refused);
    });
    ASSERT_FALSE(r.status) << c.name;
    EXPECT_EQ(r.status.error().Text(), c.want) << c.name;
    EXPECT_EQ(r.generation, c.want_generation) << c.name;
    EXPECT_EQ(called, c.calls) << c.name;
    EXPECT_EQ(Generation(), g) << c.name << ": nothing written";
  }
  EXPECT_FALSE(access_.GraphEditor->EditLibrary(g, nullptr).status);
}

TEST_F(LibraryEditTest, SuppliedCredentialMetadataIsStoredWithTheProfile) {
  const std::uint64_t g = Generation();
  EXPECT_FALSE(access_.LibraryView->Library()->Library.Profiles.size());
  LibraryEditResult r = access_.GraphEditor->EditLibraryWithCredentials(g, {KeyMetadata()}, [](profile::LibrarySnapshot& l) {
    l.Profiles.push_back(profile::Decode<profile::ConnectionProfile>(profile::Fixture("profile-ssh.json")));
    return Ok();
  });
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.generation, g + 1);
  auto* reader = dynamic_cast<CredentialMetadataReader*>(access_.LibraryView.get());
  ASSERT_NE(reader, nullptr);
  Result<profile::CredentialMetadata> meta = reader->CredentialMetadata("cred-key");
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(*meta, KeyMetadata());
  EXPECT_FALSE(reader->CredentialMetadata("cred-other"));
  EXPECT_FALSE(reader->CredentialMetadata(""));
  EXPECT_EQ(access_.LibraryView->Library()->Library.Profiles.size(), 1u);
}

// Two edits from one generation: the one committed while the other ran wins, the other is told
// the generation changed and writes nothing.
TEST_F(LibraryEditTest, TwoEditsFromOneGeneration) {
  const std::uint64_t g = Generation();
  LibraryEditResult inner;
  LibraryEditResult outer = access_.GraphEditor->EditLibrary(g, [&](profile::LibrarySnapshot& l) {
    inner = access_.GraphEditor->EditLibrary(g, [](profile::LibrarySnapshot& m) {
      m.Tags.push_back(NewTag("first"));
      return Ok();
    });
    l.Tags.push_back(NewTag("second"));
    return Ok();
  });
  ASSERT_TRUE(inner.status) << inner.status.error().Text();
  ASSERT_FALSE(outer.status);
  EXPECT_EQ(outer.status.error().Text(), "managed account graph generation changed");
  Result<LibraryRead> read = access_.LibraryView->Library();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->Library.Tags.size(), 1u);
  EXPECT_EQ(read->Library.Tags[0].Name, "first");
}

TEST_F(LibraryEditTest, AClosedStoreHasNoLibrary) {
  ASSERT_TRUE(access_.Store->Close());
  Result<LibraryRead> r = access_.LibraryView->Library();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "managed account graph unavailable");
  EXPECT_FALSE(access_.GraphEditor->EditLibrary(0, [](profile::LibrarySnapshot&) { return Ok(); }).status);
}

}  // namespace
}  // namespace kiv::clients::accountgraph
