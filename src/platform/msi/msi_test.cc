// The database reader over packages made here with the installer library itself: the rows of a
// query, null values, the row limit, and files that are no database.
#include "platform/msi/msi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/msi/msi_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::platform {
namespace {

using testing::MakeStreamDatabase;

void MakeDatabase(const std::string& path, size_t rows, const std::optional<std::string>& value) {
  Status made = testing::MakeTableDatabase(path, rows, value);
  ASSERT_TRUE(made) << made.error().Text();
}

class MsiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<TempRoot> root = TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    path_ = root_->path() + "/stage.msi";
  }
  std::optional<TempRoot> root_;
  std::string path_;
};

TEST_F(MsiTest, ReadsTheRowsOfAQueryWithNullAsEmpty) {
  MakeDatabase(path_, 3, std::nullopt);
  Result<MsiDatabase> db = MsiDatabase::Open(path_);
  ASSERT_TRUE(db) << db.error().Text();
  Result<std::vector<std::vector<std::string>>> rows = db->Rows("SELECT `Key`,`Text` FROM `T`", 2);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  std::vector<std::string> keys;
  for (const auto& row : *rows) {
    ASSERT_EQ(row.size(), 2u);
    keys.push_back(row[0]);
    EXPECT_EQ(row[1], "");
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"k1000", "k1001", "k1002"}));

  Result<std::vector<std::vector<std::string>>> tables = db->Rows("SELECT `Name` FROM `_Tables`", 1);
  ASSERT_TRUE(tables) << tables.error().Text();
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ(tables->front().front(), "T");
}

TEST_F(MsiTest, The513thRowIsRefused) {
  MakeDatabase(path_, kMsiRowLimit, std::string("x\xC3\xA9"));
  Result<MsiDatabase> db = MsiDatabase::Open(path_);
  ASSERT_TRUE(db);
  Result<std::vector<std::vector<std::string>>> rows = db->Rows("SELECT `Key`,`Text` FROM `T`", 2);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), kMsiRowLimit);
  EXPECT_EQ(rows->front()[1], "x\xC3\xA9");

  MakeDatabase(root_->path() + "/more.msi", kMsiRowLimit + 1, std::string("x"));
  Result<MsiDatabase> more = MsiDatabase::Open(root_->path() + "/more.msi");
  ASSERT_TRUE(more);
  Result<std::vector<std::vector<std::string>>> refused = more->Rows("SELECT `Key`,`Text` FROM `T`", 2);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrMsiRefused()));
}

TEST_F(MsiTest, RefusesWhatIsNoDatabaseAndFailingQueries) {
  std::ofstream(path_, std::ios::binary) << "not a compound file";
  Result<MsiDatabase> bad = MsiDatabase::Open(path_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrMsiRefused()));
  EXPECT_FALSE(MsiDatabase::Open(root_->path() + "/missing.msi"));

  MakeDatabase(root_->path() + "/ok.msi", 1, std::string("x"));
  Result<MsiDatabase> db = MsiDatabase::Open(root_->path() + "/ok.msi");
  ASSERT_TRUE(db);
  for (const char* query : {"SELECT `Key` FROM `Missing`", "SELEKT nothing", "SELECT `Nope` FROM `T`"}) {
    Result<std::vector<std::vector<std::string>>> rows = db->Rows(query, 1);
    ASSERT_FALSE(rows) << query;
    EXPECT_TRUE(Is(rows.error(), ErrMsiRefused())) << query;
  }
  EXPECT_FALSE(db->Rows("SELECT `Key` FROM `T`", 2)) << "fewer columns than asked for";
}

TEST_F(MsiTest, AStreamIsReadInChunksWithinItsLimit) {
  std::string content;
  for (int i = 0; i < 10000; ++i) content += static_cast<char>('a' + i % 26);
  const std::string source = root_->path() + "/data.cab";
  std::ofstream(source, std::ios::binary) << content;
  ASSERT_TRUE(MakeStreamDatabase(path_, "cab", source));
  Result<MsiDatabase> db = MsiDatabase::Open(path_);
  ASSERT_TRUE(db) << db.error().Text();
  const std::string query = "SELECT `Data` FROM `_Streams` WHERE `Name` = 'cab'";

  std::string read;
  std::vector<size_t> pieces;
  int checks = 0;
  Status s = db->ReadStream(
      query, 4096, content.size(), [&] { return ++checks, Ok(); },
      [&](ByteView piece) {
        pieces.push_back(piece.size());
        read.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return Ok();
      });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(read, content) << "a stream of exactly the limit is read";
  EXPECT_EQ(pieces, (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_EQ(checks, 4) << "checked before every read, the last one giving nothing";

  auto sink = [](ByteView) { return Ok(); };
  Status over = db->ReadStream(query, 4096, content.size() - 1, nullptr, sink);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrMsiRefused())) << "one byte more is refused";

  const Error stop = Error::New("cancelled");
  int reads = 0;
  Status stopped = db->ReadStream(
      query, 4096, content.size(), [&] { return ++reads == 2 ? Fail(stop) : Ok(); }, sink);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), stop)) << "the check's error ends the copy as it is";

  Status missing = db->ReadStream("SELECT `Data` FROM `_Streams` WHERE `Name` = 'none'", 4096, 1 << 20, nullptr, sink);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrMsiRefused()));
}

TEST(Utf16Units, CountsSurrogatePairsAndRefusesBrokenText) {
  EXPECT_EQ(Utf16Units(""), 0u);
  EXPECT_EQ(Utf16Units("abc"), 3u);
  EXPECT_EQ(Utf16Units("\xC3\xA9"), 1u);
  EXPECT_EQ(Utf16Units("\xE2\x82\xAC"), 1u);
  EXPECT_EQ(Utf16Units("\xF0\x9F\x98\x80"), 2u);
  EXPECT_EQ(Utf16Units(std::string(kMsiValueLimit, 'a')), kMsiValueLimit);
  EXPECT_FALSE(Utf16Units("\xC3"));
  EXPECT_FALSE(Utf16Units("\xFF"));
}

}  // namespace
}  // namespace kiv::platform
