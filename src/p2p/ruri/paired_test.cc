#include "p2p/ruri/paired.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "p2p/directorystore/directorystore.h"
#include "p2p/directorystore/lock_testing.h"
#include "p2p/ruri/hostaccess_testing.h"

namespace kiv::p2p::ruri {
namespace {

using durable::testing::ListDir;
using durable::testing::ReadWhole;
using durable::testing::TestDir;
using durable::testing::WriteWhole;
using registry::testing::DevicePub;

std::string B64(const Bytes& b) { return encoding::Base64Encode(b); }
const std::string kKey = B64(DevicePub(1));

TEST(PairedStoreFirstForm, Decoding) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: decodes
    std::size_t entries = 0;
  };
  const std::string entry = "{\"principal\":\"alice\",\"devicePub\":\"" + kKey + "\"}";
  const Case cases[] = {
      {"empty list", "{\"v\":1,\"entries\":[]}", "", 0},
      {"no entries member", "{\"v\":1}", "", 0},
      {"null entries", "{\"v\":1,\"entries\":null}", "", 0},
      {"letter case and white space", " {\"V\":1, \"Entries\":[" + entry + "]}\n", "", 1},
      {"a repeated member: the last counts", "{\"v\":3,\"v\":1,\"entries\":[" + entry + "]}", "", 1},
      {"trailing data fails at the probe", "{\"v\":1}x", "json: trailing data after the value at byte 7", 0},
      {"v 3", "{\"v\":3}", "ruri: paired store N: unsupported version 3, want 1", 0},
      {"no v", "{\"entries\":[]}", "ruri: paired store N: unsupported version 0, want 1", 0},
      {"a comment member", "{\"v\":1,\"comment\":\"x\"}", "ruri: parse paired store N: json: unknown member", 0},
      {"an unknown member in an entry",
       "{\"v\":1,\"entries\":[{\"principal\":\"a\",\"devicePub\":\"" + kKey + "\",\"x\":1}]}",
       "ruri: parse paired store N: json: unknown member", 0},
      {"31-byte key",
       "{\"v\":1,\"entries\":[{\"principal\":\"alice\",\"devicePub\":\"" + B64(Bytes(31)) + "\"}]}",
       "ruri: paired store N: entry \"alice\" has a malformed devicePub (31 bytes, want 32)", 0},
      {"empty principal", "{\"v\":1,\"entries\":[{\"principal\":\"\",\"devicePub\":\"" + kKey + "\"}]}",
       "ruri: paired store N: entry with empty principal", 0},
      {"unknown policy",
       "{\"v\":1,\"entries\":[{\"principal\":\"alice\",\"devicePub\":\"" + kKey + "\",\"approvalPolicy\":\"maybe\"}]}",
       "ruri: paired store N: entry \"alice\" has an unrecognized approvalPolicy \"maybe\" (want off|on|other-device)", 0},
      {"v 2 goes to the second-form reader", "{\"v\":2,\"entries\":[]}",
       "ruri: paired v2: registry: invalid Host access authority", 0},
  };
  for (const Case& c : cases) {
    Result<PairedStore> s = decodePairedStore(c.text, "N");
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
      EXPECT_EQ(s->entries.size(), c.entries) << c.name;
      EXPECT_FALSE(s->access) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Text().substr(0, c.error.size()), c.error) << c.name;
    }
  }
}

TEST(PairedStoreFirstForm, LookupAndHasBinding) {
  TestDir dir;
  Result<PairedStore> none = LoadPairedStore(dir / "paired.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Lookup("alice"));
  EXPECT_FALSE(none->HasBinding());
  const std::string twice = "{\"v\":1,\"entries\":[{\"principal\":\"bob\",\"devicePub\":\"" + kKey +
                            "\"},{\"principal\":\"bob\",\"devicePub\":\"" + B64(DevicePub(2)) + "\"}]}";
  Result<PairedStore> s = decodePairedStore(twice, "N");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Lookup("bob"));  // two entries of one principal: none is found
  EXPECT_FALSE(s->HasBinding());
  ASSERT_TRUE(WriteWhole(dir / "dir-as-file", ""));
  Result<PairedStore> unreadable = LoadPairedStore(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Text().rfind("ruri: read paired store " + dir.path() + ": ", 0), 0u);
}

TEST(PairedStoreFirstForm, AppendPairedEntry) {
  TestDir dir;
  const std::string path = dir / "state/paired.json";
  struct Bad {
    std::string principal;
    Bytes key;
    std::string policy;
    std::string error;
  };
  const Bad bad[] = {
      {"", DevicePub(1), "", "ruri: append paired entry: principal is required"},
      {"a", Bytes(31), "", "ruri: append paired entry: devicePub must be 32 bytes, got 31"},
      {"a", DevicePub(1), "sometimes", "ruri: append paired entry: unrecognized approvalPolicy \"sometimes\" (want off|on|other-device)"},
  };
  for (const Bad& b : bad) {
    Result<std::vector<PairedEntry>> r = AppendPairedEntry(path, b.principal, b.key, "", 0, b.policy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), b.error);
  }
  const mode_t old = umask(0);
  ASSERT_TRUE(AppendPairedEntry(path, "A", DevicePub(1), "Laptop & <pad>", 100, "on"));
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // not what the umask of 0 would give
  ASSERT_EQ(stat((dir / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::string text;
  ASSERT_TRUE(ReadWhole(path, text));
  EXPECT_EQ(text, "{\"v\":1,\"entries\":[{\"principal\":\"A\",\"devicePub\":\"" + kKey +
                      "\",\"label\":\"Laptop \\u0026 \\u003cpad\\u003e\",\"pairedAt\":100,\"approvalPolicy\":\"on\"}]}");

  ASSERT_TRUE(AppendPairedEntry(path, "B", DevicePub(2), "", 0, ""));
  // The same key, label and policy again writes nothing, whatever the pairing time.
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const ino_t before = st.st_ino;
  Result<std::vector<PairedEntry>> same = AppendPairedEntry(path, "A", DevicePub(1), "Laptop & <pad>", 999, "on");
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)[0].PairedAt, 100);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, before);
  // A then B then A with a new key leaves B, A.
  Result<std::vector<PairedEntry>> moved = AppendPairedEntry(path, "A", DevicePub(3), "", 5, "");
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->size(), 2u);
  EXPECT_EQ((*moved)[0].Principal, "B");
  EXPECT_EQ((*moved)[1].Principal, "A");
  EXPECT_EQ((*moved)[1].DevicePub, DevicePub(3));
  Result<PairedStore> loaded = LoadPairedStore(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->entries, *moved);
  EXPECT_TRUE(loaded->HasBinding());
  // No temporary file is left.
  EXPECT_EQ(ListDir(dir / "state"), (std::vector<std::string>{"paired.json", "paired.json.lock"}));
}

TEST(PairedStoreFirstForm, AnotherProcessHoldingTheLockFailsTheAppendAtOnce) {
  TestDir dir;
  const std::string path = dir / "paired.json";
  directorystore::testing::LockHeldElsewhere other(path);
  ASSERT_TRUE(other.Started());
  ASSERT_TRUE(other.Held());
  Result<std::vector<PairedEntry>> r = AppendPairedEntry(path, "A", DevicePub(1), "", 0, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "directorystore: writer lock held");
  ASSERT_TRUE(other.LetGo());
  EXPECT_TRUE(AppendPairedEntry(path, "A", DevicePub(1), "", 0, ""));
}

}  // namespace
}  // namespace kiv::p2p::ruri

namespace kiv::p2p::ruri {
namespace {

// Hostile store files: refused or read in one bounded pass, whatever they hold.
TEST(PairedStoreFirstForm, HostileFilesAreBounded) {
  TestDir dir;
  const std::string path = dir / "paired.json";
  const auto start = std::chrono::steady_clock::now();
  // Larger than any store the reader takes.
  ASSERT_TRUE(WriteWhole(path, "{\"v\":1,\"entries\":[]" + std::string(kMaxPairedStoreBytes, ' ') + "}"));
  Result<PairedStore> huge = LoadPairedStore(path);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Text().rfind("ruri: read paired store " + path + ": ", 0), 0u) << huge.error().Text();
  // Nested a million levels deep.
  ASSERT_TRUE(WriteWhole(path, "{\"v\":1,\"x\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}"));
  EXPECT_FALSE(LoadPairedStore(path));
  // A hundred thousand empty entries, and a member repeated a hundred thousand times.
  std::string many = "{\"v\":1,\"entries\":[";
  for (int i = 0; i < 100000; ++i) many += i ? ",{}" : "{}";
  many += "]}";
  EXPECT_FALSE(decodePairedStore(many, "N"));
  std::string dups = "{";
  for (int i = 0; i < 100000; ++i) dups += "\"v\":3,";
  dups += "\"v\":1}";
  Result<PairedStore> last_wins = decodePairedStore(dups, "N");
  EXPECT_TRUE(last_wins) << last_wins.error().Text();
  // The second form's strict reader refuses duplicates outright.
  std::string dups2 = "{";
  for (int i = 0; i < 100000; ++i) dups2 += "\"v\":2,";
  dups2 += "\"v\":2}";
  EXPECT_FALSE(decodePairedStore(dups2, "N"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace kiv::p2p::ruri
