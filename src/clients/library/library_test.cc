#include "clients/library/library.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/timefmt/timefmt.h"
#include "clients/library/library_testing.h"

namespace kiv::clients::library {
namespace {

using testing::LegacyVaultTest;
using testing::ProfileOf;
using testing::SSHProfileJSON;

class LegacyLibraryTest : public LegacyVaultTest {};

TEST_F(LegacyLibraryTest, FirstEditStoresTheLibraryAndRevisionOne) {
  VersionedLibrary empty = Load();
  EXPECT_EQ(empty.Revision, 0u);
  EXPECT_EQ(empty.Library, Empty());
  VaultEditor editor(store_.get());
  Status first = editor.Edit([](profile::LibrarySnapshot&, vault::Tx&) { return Ok(); });
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(Raw(kRevisionRecord), "1");
  EXPECT_EQ(Raw(kLibraryRecord),
            "{\"profiles\":[],\"folders\":[],\"tags\":[],\"favorites\":[],\"templates\":[],\"providerFolderOverlays\":[]}");
  EXPECT_EQ(Load().Revision, 1u);
}

TEST(RevisionTest, RecordValues) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::uint64_t> value;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0},        {"0", 0},          {"12", 12},          {"9007199254740991", 9007199254740991u},
      {"9007199254740992", {}}, {"-1", {}},        {"", {}},            {"abc", {}},
      {"\"12\"", {}},           {"1.5", {}},       {"null", {}},        {"[1]", {}},
  };
  for (const Case& c : cases) {
    Result<std::uint64_t> r = Revision(c.raw ? std::optional<ByteView>(AsBytes(*c.raw)) : std::nullopt);
    if (c.value) {
      EXPECT_TRUE(r && *r == *c.value) << c.raw.value_or("<absent>");
    } else {
      EXPECT_TRUE(!r && Is(r.error(), ErrInvalidLibrary())) << c.raw.value_or("<absent>");
    }
  }
}

TEST_F(LegacyLibraryTest, RevisionCeilingAndMalformedRevisions) {
  VaultEditor editor(store_.get());
  ASSERT_TRUE(PutRaw(kRevisionRecord, "9007199254740991"));
  Status at_ceiling = editor.Edit([](profile::LibrarySnapshot& s, vault::Tx&) {
    s.Tags.push_back(profile::Tag{"t", {}, "2026-03-02T10:00:00.000Z", {}});
    return Ok();
  });
  EXPECT_TRUE(Is(at_ceiling.error(), ErrRevisionConflict()));
  EXPECT_FALSE(Raw(kLibraryRecord).has_value());
  EXPECT_EQ(Raw(kRevisionRecord), "9007199254740991");
  for (std::string_view bad : {"9007199254740992", "-1"}) {
    ASSERT_TRUE(PutRaw(kRevisionRecord, bad));
    EXPECT_TRUE(Is(LoadVersioned(store_.get()).error(), ErrInvalidLibrary())) << bad;
    EXPECT_TRUE(Is(editor.Edit([](profile::LibrarySnapshot&, vault::Tx&) { return Ok(); }).error(), ErrInvalidLibrary()));
  }
}

TEST_F(LegacyLibraryTest, FailingCallbackKeepsNothing) {
  Seed({SSHProfileJSON("p1", "c1")});
  ASSERT_TRUE(PutCredential(testing::Credential("c1", "password")));
  const std::optional<std::string> before = Raw(kLibraryRecord);
  const std::optional<std::string> credential = Raw("credential/c1");
  VaultEditor editor(store_.get());
  const Error refusal = Error::New("callback refusal");
  Status s = editor.Edit([&](profile::LibrarySnapshot& snapshot, vault::Tx& tx) -> Status {
    snapshot.Profiles.clear();
    EXPECT_TRUE(credentials::DeleteInTransaction(&tx, "c1"));
    return Fail(refusal);
  });
  EXPECT_TRUE(Is(s.error(), refusal));
  EXPECT_EQ(Raw(kLibraryRecord), before);
  EXPECT_EQ(Raw(kRevisionRecord), "1");
  EXPECT_EQ(Raw("credential/c1"), credential);
  EXPECT_EQ(Raw("credential-generation"), std::string("\0\0\0\0\0\0\0\x01", 8));
  EXPECT_TRUE(Is(VaultEditor(nullptr).Edit([](profile::LibrarySnapshot&, vault::Tx&) { return Ok(); }).error(),
                 ErrInvalidLibrary()));
}

TEST_F(LegacyLibraryTest, BrokenReferencesAreRefusedOnEditAndLoad) {
  const std::string folder_a = R"({"id":"fa","name":"A","parentId":"fb","sort":0,"defaults":{},"createdAt":"2026-03-02T10:00:00.000Z","updatedAt":"2026-03-02T10:00:00.000Z"})";
  const std::string folder_b = R"({"id":"fb","name":"B","parentId":"fa","sort":0,"defaults":{},"createdAt":"2026-03-02T10:00:00.000Z","updatedAt":"2026-03-02T10:00:00.000Z"})";
  const std::string folder_p1 = R"({"id":"p1","name":"B","sort":0,"defaults":{},"createdAt":"2026-03-02T10:00:00.000Z","updatedAt":"2026-03-02T10:00:00.000Z"})";
  const std::string fav = R"({"profileId":"p1","sort":0,"updatedAt":"2026-03-02T10:00:00.000Z"})";
  const std::string ssh = SSHProfileJSON("p1", "c1");
  auto snapshot = [](std::string profiles, std::string folders, std::string favorites) {
    return "{\"profiles\":[" + profiles + "],\"folders\":[" + folders + "],\"tags\":[],\"favorites\":[" + favorites +
           "],\"templates\":[],\"providerFolderOverlays\":[]}";
  };
  struct Case {
    std::string name, document;
  };
  const std::vector<Case> cases = {
      {"missing folder", snapshot(ssh.substr(0, ssh.find("\"folderId\":null")) + "\"folderId\":\"nowhere\"" +
                                      ssh.substr(ssh.find("\"folderId\":null") + 15),
                                  "", "")},
      {"undefined tag", snapshot(ssh.substr(0, ssh.find("\"tags\":[]")) + "\"tags\":[\"nope\"]" +
                                     ssh.substr(ssh.find("\"tags\":[]") + 9),
                                 "", "")},
      {"missing template", snapshot(ssh.substr(0, ssh.find("\"templateId\":null")) + "\"templateId\":\"t\"" +
                                        ssh.substr(ssh.find("\"templateId\":null") + 17),
                                    "", "")},
      {"two favorites of one profile", snapshot(ssh, "", fav + "," + fav)},
      {"favorite of no profile", snapshot("", "", fav)},
      {"folder and profile share an id", snapshot(ssh, folder_p1, "")},
      {"folders are each other's parent", snapshot("", folder_a + "," + folder_b, "")},
  };
  // Documents in their written form, as an edit would have stored them.
  auto written = [](const std::string& text) {
    Result<profile::LibrarySnapshot> s = json::DecodeLenient<profile::LibrarySnapshot>(text);
    EXPECT_TRUE(s);
    return s ? *json::EncodeCanonical(*s) : std::string();
  };
  const std::string good = written(snapshot(ssh, "", fav));
  ASSERT_TRUE(Validate(AsBytes(good))) << Validate(AsBytes(good)).error().Text();
  VaultEditor editor(store_.get());
  for (const Case& c : cases) {
    Result<profile::LibrarySnapshot> decoded = json::DecodeLenient<profile::LibrarySnapshot>(c.document);
    ASSERT_TRUE(decoded) << c.name;
    Status edit = editor.Edit([&](profile::LibrarySnapshot& s, vault::Tx&) {
      s = *decoded;
      return Ok();
    });
    ASSERT_FALSE(edit) << c.name;
    EXPECT_NE(edit.error().Text().find("LIBRARY_REFERENCES"), std::string::npos) << c.name << ": " << edit.error().Text();
    EXPECT_FALSE(Raw(kLibraryRecord).has_value()) << c.name;
    EXPECT_TRUE(Is(Check(*decoded).error(), ErrInvalidLibrary())) << c.name;

    ASSERT_TRUE(PutRaw(kLibraryRecord, written(c.document)));
    Result<VersionedLibrary> loaded = LoadVersioned(store_.get());
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_NE(loaded.error().Text().find("LIBRARY_REFERENCES"), std::string::npos) << loaded.error().Text();
    ASSERT_TRUE(store_->Update([](vault::Tx& tx) {
      tx.Delete(kLibraryRecord);
      return Ok();
    }));
  }
  ASSERT_TRUE(PutRaw(kLibraryRecord, "{\"profiles\":7}"));
  EXPECT_FALSE(LoadVersioned(store_.get()));
}

// The folder-parent rule on a library that is one long chain of folders (a stored library of
// 8 MiB holds about 50,000) takes time in proportion to the folders, not to their square, as a
// walk from every folder to the root would. The chain ends in a good root, and in a cycle back to
// its first folder.
TEST(CheckTest, ALongFolderChainIsCheckedInLinearTime) {
  constexpr int kFolders = 20000;
  auto chain = [](bool cycle) {
    profile::LibrarySnapshot s = Empty();
    s.Folders.reserve(kFolders);
    for (int i = 0; i < kFolders; ++i) {
      profile::Folder f;
      f.ID = "f" + std::to_string(i);
      f.Name = "F";
      if (i > 0) {
        f.ParentID = json::Field<std::string>("f" + std::to_string(i - 1));
      } else if (cycle) {
        f.ParentID = json::Field<std::string>("f" + std::to_string(kFolders - 1));
      } else {
        f.ParentID = json::Field<std::string>::Null();
      }
      s.Folders.push_back(std::move(f));
    }
    return s;
  };
  const profile::LibrarySnapshot good = chain(false), looped = chain(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Check(good));
  Status refused = Check(looped);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrInvalidLibrary()));
  // Linear work takes well under a second even in the sanitizer build; walking every folder to the
  // root is 200 million set insertions, minutes there.
  EXPECT_LT(seconds, 10.0) << seconds << " s for " << kFolders << " folders";
  std::printf("%d folders checked twice in %.3f s\n", kFolders, seconds);
}

// The parent walk that stops at folders already followed to a root answers as the walk of every
// folder to its root does, on random small libraries of roots, chains, shared parents, cycles,
// self-parents and missing parents.
TEST(CheckTest, TheFolderRuleAnswersAsAWalkOfEveryFolder) {
  std::mt19937 rng(7);
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    const int n = 1 + static_cast<int>(rng() % 10);
    profile::LibrarySnapshot s = Empty();
    std::map<std::string, std::string> parent_of;  // "" for a root
    for (int i = 0; i < n; ++i) {
      profile::Folder f;
      f.ID = "f" + std::to_string(i);
      f.Name = "F";
      const unsigned pick = rng() % (n + 3);
      if (pick < static_cast<unsigned>(n)) {
        f.ParentID = json::Field<std::string>("f" + std::to_string(pick));
      } else if (pick == static_cast<unsigned>(n)) {
        f.ParentID = json::Field<std::string>("missing");
      } else {
        f.ParentID = json::Field<std::string>::Null();
      }
      parent_of[f.ID] = f.ParentID.has_value() ? f.ParentID.value() : "";
      s.Folders.push_back(std::move(f));
    }
    // Every folder followed to its root, none met twice on one walk.
    bool sound = true;
    for (const auto& [id, first] : parent_of) {
      std::set<std::string> seen{id};
      for (std::string at = first; sound && !at.empty();) {
        auto next = parent_of.find(at);
        sound = next != parent_of.end() && seen.insert(at).second;
        if (sound) at = next->second;
      }
    }
    ASSERT_EQ(Check(s).has_value(), sound) << "round " << round;
    refused += !sound;
  }
  // Both answers were met often.
  EXPECT_GT(refused, 300);
  EXPECT_LT(refused, 2700);
}

TEST(HelpersTest, PlainText) {
  std::string four_byte;
  for (int i = 0; i < 256; ++i) four_byte += "\xf0\x9f\x98\x80";
  struct Case {
    std::string text;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"", false},          {std::string(256, 'a'), true}, {std::string(257, 'a'), false}, {four_byte, true},
      {four_byte + "a", false}, {"a\tb", false},           {"a\xc2\x85" "b", false},          {" spaced ", true},
      {"a\x7f", false},     {"\xff", false},               {"caf\xc3\xa9", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Plain(c.text), c.plain) << c.text;
}

TEST(HelpersTest, TimestampAndNewID) {
  FakeClock clock(*timefmt::Parse("2026-03-04T05:06:07.0089Z"));
  EXPECT_EQ(Timestamp(clock), "2026-03-04T05:06:07.008Z");
  Result<std::string> a = NewID(clock);
  clock.Advance(std::chrono::milliseconds(1));
  Result<std::string> b = NewID(clock);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 26u);
  EXPECT_GE((*a)[0], '0');
  EXPECT_LE((*a)[0], '7');
  EXPECT_EQ(a->find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
  EXPECT_LT(*a, *b);
  // The time part: 48 bits of milliseconds in the first ten characters.
  const std::uint64_t ms = static_cast<std::uint64_t>(clock.Now().UnixMillis()) - 1;
  std::uint64_t decoded = 0;
  for (int i = 0; i < 10; ++i) {
    decoded = decoded * 32 + std::string_view("0123456789ABCDEFGHJKMNPQRSTVWXYZ").find((*a)[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(decoded, ms);
}

TEST(HelpersTest, CredentialNotExpiredAndPatterns) {
  FakeClock clock(*timefmt::Parse("2026-03-04T05:06:07Z"));
  profile::CredentialMetadata m;
  EXPECT_TRUE(CredentialNotExpired(m, clock));
  m.ExpiresAt = json::Field<std::string>::Null();
  EXPECT_TRUE(CredentialNotExpired(m, clock));
  m.ExpiresAt = json::Field<std::string>("soon");
  EXPECT_FALSE(CredentialNotExpired(m, clock));
  m.ExpiresAt = json::Field<std::string>("2026-03-04T05:06:07Z");
  EXPECT_FALSE(CredentialNotExpired(m, clock));
  m.ExpiresAt = json::Field<std::string>("2026-03-04T06:06:08+01:00");
  EXPECT_TRUE(CredentialNotExpired(m, clock));
  EXPECT_TRUE(HostID(std::string(32, 'a')));
  EXPECT_FALSE(HostID(std::string(32, 'A')));
  EXPECT_FALSE(HostID(std::string(31, 'a')));
  EXPECT_TRUE(HexDigest(std::string(64, 'f')));
  EXPECT_FALSE(HexDigest(std::string(64, 'g')));
  EXPECT_TRUE(UUIDPair("01234567-89ab-cdef-0123-456789abcdef:01234567-89ab-cdef-0123-456789abcdef"));
  EXPECT_FALSE(UUIDPair("01234567-89AB-cdef-0123-456789abcdef:01234567-89ab-cdef-0123-456789abcdef"));
}

}  // namespace
}  // namespace kiv::clients::library
