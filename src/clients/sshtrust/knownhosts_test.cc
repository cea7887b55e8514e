#include "clients/sshtrust/knownhosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/encoding/encoding.h"
#include "clients/sshclient/sshd_testing.h"

namespace kiv::clients::sshtrust {
namespace {

using sshclient::PublicKey;
using sshclient::testing::ReadFile;
using sshclient::testing::Shell;
using sshclient::testing::Sshd;
using sshclient::testing::TempDir;
using sshclient::testing::WriteFile;

std::string KeyLine(const std::string& pub_path) {
  std::string line = ReadFile(pub_path);
  std::string type = line.substr(0, line.find(' '));
  std::string rest = line.substr(line.find(' ') + 1);
  return type + " " + rest.substr(0, rest.find_first_of(" \n"));
}

// Every row is judged by OpenSSH's ssh (StrictHostKeyChecking=yes) against the same server and
// by the reader; they must agree, and the reader's kind of refusal is checked too.
TEST(KnownHostsOracle, ReaderAgreesWithOpenSSH) {
  Sshd sshd;
  TempDir dir;
  ASSERT_EQ(Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir.path() + "/other"), 0);
  std::string key = sshd.HostKeyLine();
  std::string other = KeyLine(dir.path() + "/other.pub");
  std::string name = "[127.0.0.1]:" + std::to_string(sshd.port());
  const std::string nul(1, '\0');
  enum Verdict { kAccept, kMismatch, kRevoked };
  struct Row {
    const char* what;
    std::string text;
    Verdict verdict;
    bool hash = false;  // hash the host names with ssh-keygen -H
  };
  std::vector<Row> rows = {
      {"plain", name + " " + key + "\n", kAccept},
      {"hashed", name + " " + key + "\n", kAccept, true},
      {"comma list", "example.org," + name + " " + key + " a comment\n", kAccept},
      {"wildcard star", "[127.0.0.*]:" + std::to_string(sshd.port()) + " " + key + "\n", kAccept},
      {"wildcard question", "[127.0.0.?]:" + std::to_string(sshd.port()) + " " + key + "\n", kAccept},
      {"bare star", "* " + key + "\n", kAccept},
      {"negated", "*,!127.0.0.1,!" + name + " " + key + "\n", kMismatch},
      {"negated port name, bare host listed", "*,!" + name + " " + key + "\n", kAccept},
      {"negated other name", "*,!example.org " + key + "\n", kAccept},
      {"negated bare host, port name listed", "!127.0.0.1," + name + " " + key + "\n", kAccept},
      {"bare host when the port name is unlisted", "127.0.0.1 " + key + "\n", kAccept},
      {"bare host wildcard", "127.0.0.* " + key + "\n", kAccept},
      {"bare host ignored when the port name is listed", name + " " + other + "\n127.0.0.1 " + key + "\n", kMismatch},
      {"bare host ignored, listed first", "127.0.0.1 " + key + "\n" + name + " " + other + "\n", kMismatch},
      {"bare host revocation ignored when the port name is listed",
       "@revoked 127.0.0.1 " + key + "\n" + name + " " + key + "\n", kAccept},
      {"revoked under the bare host", "@revoked 127.0.0.1 " + key + "\n127.0.0.1 " + key + "\n", kRevoked},
      {"other port", "[127.0.0.1]:1 " + key + "\n", kMismatch},
      {"other key", name + " " + other + "\n", kMismatch},
      {"several keys", name + " " + other + "\n" + name + " " + key + "\n", kAccept},
      {"revoked", "@revoked " + name + " " + key + "\n" + name + " " + key + "\n", kRevoked},
      {"revoked other host", "@revoked example.org " + key + "\n" + name + " " + key + "\n", kAccept},
      {"cert authority is no host key", "@cert-authority " + name + " " + key + "\n", kMismatch},
      {"comments and blanks", "# " + name + " " + key + "\n\n   \n" + name + " " + key + "\n", kAccept},
      {"garbled line skipped", name + " ssh-ed25519 !!!notbase64\n" + name + " " + key + "\n", kAccept},
      {"empty", "", kMismatch},
      // OpenSSH reads a line only up to its first NUL byte.
      {"revoked line ending in a NUL", "@revoked " + name + " " + key + nul + "\n" + name + " " + key + "\n", kRevoked},
      {"revoked line with bytes after a NUL",
       "@revoked " + name + " " + key + nul + "junk\n" + name + " " + key + "\n", kRevoked},
      {"key followed by a NUL", name + " " + key + nul + " a comment\n", kAccept},
      {"NUL inside the key", name + " " + key.substr(0, key.size() - 4) + nul + key.substr(key.size() - 3) + "\n",
       kMismatch},
      {"NUL ending the host field", name + nul + " " + key + "\n", kAccept},
      {"NUL ending the host field, then another", name + nul + key + nul + "junk\n", kAccept},
      {"revoked, NUL ending the host field", "@revoked " + name + nul + key + "\n" + name + " " + key + "\n",
       kRevoked},
      {"NUL ending the marker", "@revoked" + nul + name + " " + key + "\n" + name + " " + key + "\n", kAccept},
      {"NUL after the host field's blank", name + " " + nul + key + "\n", kMismatch},
      {"NUL ending the key type", name + " " + key.substr(0, key.find(' ')) + nul + key.substr(key.find(' ')) + "\n",
       kMismatch},
  };
  for (const Row& row : rows) {
    std::string path = dir.path() + "/known_hosts";
    WriteFile(path, row.text);
    if (row.hash) {
      ASSERT_EQ(Shell("ssh-keygen -q -H -f " + path + " >/dev/null 2>&1"), 0);
      ASSERT_EQ(ReadFile(path).rfind("|1|", 0), 0u) << ReadFile(path);
    }
    bool openssh = sshclient::testing::OpenSSHAccepts(sshd, path);
    Status reader = KnownHostsFile(path)(name, {}, sshd.HostKey());
    EXPECT_EQ(openssh, row.verdict == kAccept) << row.what << " (OpenSSH)";
    EXPECT_EQ(reader.has_value(), openssh) << row.what << " (reader and OpenSSH disagree)";
    if (row.verdict == kRevoked) {
      EXPECT_TRUE(!reader && Is(reader.error(), ErrKnownHostsRevoked())) << row.what;
    }
    if (row.verdict == kMismatch) {
      ASSERT_FALSE(reader) << row.what;
      EXPECT_TRUE(Is(reader.error(), ErrKnownHostsMismatch())) << row.what;
      EXPECT_NE(As<KeyMismatch>(reader.error()), nullptr) << row.what;
    }
  }
}

// Whether a host is listed at all (a changed key rather than a new host) is judged by
// `ssh-keygen -F` against the same file: the keys the reader reports for a refused key must be
// the keys of the lines OpenSSH finds for the host.
TEST(KnownHostsOracle, ListedKeysAgreeWithKeygen) {
  TempDir dir;
  ASSERT_EQ(Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir.path() + "/old && ssh-keygen -q -t ed25519 -N '' -f " +
                  dir.path() + "/new"),
            0);
  std::string old_line = KeyLine(dir.path() + "/old.pub");
  PublicKey old_key{*encoding::Base64Decode(old_line.substr(12))};
  PublicKey new_key{*encoding::Base64Decode(KeyLine(dir.path() + "/new.pub").substr(12))};
  const std::string name = "[127.0.0.1]:2222";
  const std::string nul(1, '\0');
  struct Row {
    const char* what;
    std::string text;
    bool listed;
  };
  const Row rows[] = {
      {"plain", name + " " + old_line + "\n", true},
      {"old key ending in a NUL", name + " " + old_line + nul + "\n", true},
      {"old key with bytes after a NUL", name + " " + old_line + nul + "garbage \x01\n", true},
      {"NUL ending the host field", name + nul + " " + old_line + "\n", true},
      {"NUL at the start", nul + name + " " + old_line + "\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string path = dir.path() + "/known_hosts";
    WriteFile(path, row.text);
    std::string found;
    int rc = Shell("ssh-keygen -F '" + name + "' -f " + path + " 2>/dev/null", &found);
    bool listed = rc == 0 && found.find("found: line 1") != std::string::npos;
    EXPECT_EQ(listed, row.listed) << "ssh-keygen -F: " << found;
    Status st = KnownHostsFile(path)(name, {}, new_key);
    ASSERT_FALSE(st);
    ASSERT_TRUE(Is(st.error(), ErrKnownHostsMismatch()));
    const KeyMismatch* m = As<KeyMismatch>(st.error());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Known.size(), listed ? 1u : 0u) << "ssh-keygen -F: " << found;
    if (listed && !m->Known.empty()) {
      EXPECT_EQ(m->Known[0], old_key);
    }
  }
}

TEST(KnownHostsReader, MismatchListsTheHostsKeysInFileOrder) {
  TempDir dir;
  ASSERT_EQ(Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir.path() + "/a && ssh-keygen -q -t ecdsa -N '' -f " +
                dir.path() + "/b && ssh-keygen -q -t ed25519 -N '' -f " + dir.path() + "/c"),
            0);
  std::string text = "[h]:2222 " + KeyLine(dir.path() + "/a.pub") + "\nz.example " + KeyLine(dir.path() + "/c.pub") +
                     "\n[H]:2222 " + KeyLine(dir.path() + "/b.pub") + "\n";
  PublicKey c = *encoding::Base64Decode(KeyLine(dir.path() + "/c.pub").substr(12)).map([](Bytes b) {
    return PublicKey{b};
  });
  Status st = CheckKnownHosts(text, "[h]:2222", c);
  ASSERT_FALSE(st);
  const KeyMismatch* m = As<KeyMismatch>(st.error());
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->Known.size(), 2u);  // names compare without regard to case
  EXPECT_EQ(m->Known[0].Type(), "ssh-ed25519");
  EXPECT_EQ(m->Known[1].Type(), "ecdsa-sha2-nistp256");
  // A host nobody lists: a mismatch with no keys.
  Status unknown = CheckKnownHosts(text, "nobody", c);
  ASSERT_FALSE(unknown);
  ASSERT_NE(As<KeyMismatch>(unknown.error()), nullptr);
  EXPECT_TRUE(As<KeyMismatch>(unknown.error())->Known.empty());
}

TEST(KnownHostsReader, FileMissingNotRegularOrOverOneMebibyte) {
  TempDir dir;
  ASSERT_EQ(Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir.path() + "/k"), 0);
  std::string line = "example.org " + KeyLine(dir.path() + "/k.pub") + "\n";
  PublicKey key = *encoding::Base64Decode(KeyLine(dir.path() + "/k.pub").substr(12)).map([](Bytes b) {
    return PublicKey{b};
  });
  // Missing: every host is unknown.
  Status missing = KnownHostsFile(dir.path() + "/absent")("example.org", {}, key);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrKnownHostsMismatch()));
  // A folder, a FIFO: not regular files.
  ::mkdir((dir.path() + "/folder").c_str(), 0700);
  EXPECT_TRUE(Is(KnownHostsFile(dir.path() + "/folder")("example.org", {}, key).error(), ErrKnownHostsUnreadable()));
  ASSERT_EQ(Shell("mkfifo " + dir.path() + "/fifo"), 0);
  EXPECT_TRUE(Is(KnownHostsFile(dir.path() + "/fifo")("example.org", {}, key).error(), ErrKnownHostsUnreadable()));
  // Exactly 1 MiB is read; one byte more is refused.
  std::string filler(size_t{1} << 20, '#');
  filler.replace(0, line.size(), line);
  filler[line.size()] = '\n';
  filler.back() = '\n';
  WriteFile(dir.path() + "/full", filler);
  EXPECT_TRUE(KnownHostsFile(dir.path() + "/full")("example.org", {}, key));
  WriteFile(dir.path() + "/over", filler + "#");
  EXPECT_TRUE(Is(KnownHostsFile(dir.path() + "/over")("example.org", {}, key).error(), ErrKnownHostsUnreadable()));
  // A symbolic link to a regular file is followed, as OpenSSH follows it.
  ASSERT_EQ(::symlink((dir.path() + "/full").c_str(), (dir.path() + "/link").c_str()), 0);
  EXPECT_TRUE(KnownHostsFile(dir.path() + "/link")("example.org", {}, key));
}


// Without a home folder there is no known-hosts file to read: the check fails rather than
// treating every host as unknown, and an empty or relative $HOME never names a file.
TEST(KnownHostsReader, NoHomeFolderIsUnreadableNotMissing) {
  PublicKey key{Bytes(51, std::byte{1})};
  EXPECT_TRUE(Is(KnownHostsFile("")("example.org", {}, key).error(), ErrKnownHostsUnreadable()));
  const char* saved = std::getenv("HOME");
  std::string kept = saved != nullptr ? saved : "";
  for (const char* home : {"", "relative/folder"}) {
    SCOPED_TRACE(home);
    ::setenv("HOME", home, 1);
    std::string path = DefaultKnownHostsPath();
    EXPECT_TRUE(path.empty() || path.front() == '/') << path;
    EXPECT_EQ(path.find("relative"), std::string::npos) << path;
  }
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(DefaultKnownHostsPath(), "/home/someone/.ssh/known_hosts");
  if (saved != nullptr) {
    ::setenv("HOME", kept.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace kiv::clients::sshtrust
