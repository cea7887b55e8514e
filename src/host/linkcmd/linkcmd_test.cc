#include "host/linkcmd/linkcmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/durable/durable.h"
#include "base/durable/test_dir.h"
#include "base/encoding/encoding.h"

namespace kiv::host::linkcmd {
namespace {

struct Outcome {
  int code = -1;
  std::string out, err;
};

Outcome RunEntry(const std::vector<std::string>& words) {
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
  FILE* out = open_memstream(&out_buf, &out_len);
  FILE* err = open_memstream(&err_buf, &err_len);
  Outcome o;
  o.code = Entry(words, EntryIo{out, err, nullptr});
  std::fclose(out);
  std::fclose(err);
  o.out.assign(out_buf, out_len);
  o.err.assign(err_buf, err_len);
  std::free(out_buf);
  std::free(err_buf);
  return o;
}

const std::string kUsage =
    "kiv-link \u2014 RUZOzar Windows host\n\nusage: kiv-link <subcommand> [flags]\n\nsubcommands:\n"
    "  run       register and serve sessions (--config is required; --console logs to stderr)\n"
    "  pair      display a SPAKE2 pairing code/QR and drive one real pairing ceremony to completion\n"
    "  activate  complete an operator activation transaction (dev only)\n"
    "  activation status|provision|repair --config <file>\n"
    "  policy install-required --config <file> --snapshot <file>\n"
    "  owner status|off|rotate|require --config <file>\n"
    "  host-id   print the host's hostId + public key, no dialing\n"
    "  version   print the KIV Ruri product version (also --version)\n"
    "\nrun \"kiv-link <subcommand> -h\" for that subcommand's flags.\n";

TEST(LinkEntry, WordsExitCodesAndTexts) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;  // err ending in "*": a prefix
  };
  const Case cases[] = {
      {{}, 2, "", kUsage},
      {{"help"}, 0, "", kUsage},
      {{"-h"}, 0, "", kUsage},
      {{"--help", "extra"}, 0, "", kUsage},
      {{"version"}, 0, "KIV Ruri v0.1 (0.1.0)\n", ""},
      {{"--version"}, 0, "KIV Ruri v0.1 (0.1.0)\n", ""},
      // Preview arguments are not read for version, even a bad handle.
      {{"version", "--preview-event-handle", "0x1C"}, 0, "KIV Ruri v0.1 (0.1.0)\n", ""},
      {{"bogus"}, 2, "", "kiv-link: unknown subcommand \"bogus\"\n\n" + kUsage},
      {{"Run"}, 2, "", "kiv-link: unknown subcommand \"Run\"\n\n" + kUsage},
      {{"activation"}, 2, "", "kiv-link activation: activation requires status, provision or repair\n"},
      {{"activation", "start"}, 2, "", "kiv-link activation: activation requires status, provision or repair\n"},
      {{"activation", "status"}, 2, "", "kiv-link activation: --config is required; unexpected arguments are refused\n"},
      {{"machine-migrate"}, 2, "", "kiv-link machine-migrate: machine sharing authority refused\n"},
      // Without the host manager's event pipe nothing can be published: refused at the arguments.
      {{"machine-pair"}, 2, "", "kiv-link machine-pair: pair:pair-cli-arguments:*"},
      {{"machine-pair", "windows-rdp"}, 2, "", "kiv-link machine-pair: pair:pair-cli-arguments:*"},
      {{"run", "--config", "x"}, 2, "", "kiv-link run: kiv-link: read config x: open x: No such file or directory\n"},
      {{"run"}, 2, "", "kiv-link run: --config is required\n"},
      {{"pair"}, 2, "", "kiv-link pair: --config is required\n"},
      {{"pair", "--approval-policy", "Off", "--config", "/nonexistent/ruzozar.json"}, 2, "",
       "kiv-link pair: kiv-link: read config /nonexistent/ruzozar.json: *"},
      // The service takes every word unchanged, preview arguments too; started by no service
      // manager, its dispatcher is refused (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT).
      {{"service", "--preview-generation", "0"},
       2,
       "",
       "RUZOzar startup refused: stage=scm-dispatcher reason=os-error os_code=1063 service_exit=270201 "
       "event_log=unavailable\n"},
      {{"owner", "status"}, 2, "bad-request\n", ""},
      {{"policy", "install"}, 2, "", "kiv-link policy: policy requires install-required\n"},
      {{"host-id"}, 2, "", "kiv-link host-id: --state is required\n"},
      {{"host-id", "--bogus", "x"}, 2, "", "kiv-link host-id: flag provided but not defined: -bogus\n"},
      {{"host-id", "--state"}, 2, "", "kiv-link host-id: flag needs an argument: -state\n"},
      // Bad preview arguments end the process with 2 and print nothing.
      {{"run", "--preview-generation", "0"}, 2, "", ""},
      {{"host-id", "--preview-command-handle", "5"}, 2, "", ""},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& w : c.words) label += w + " ";
    Outcome o = RunEntry(c.words);
    EXPECT_EQ(o.code, c.code) << label;
    EXPECT_EQ(o.out, c.out) << label;
    if (!c.err.empty() && c.err.back() == '*') {
      EXPECT_EQ(o.err.substr(0, c.err.size() - 1), c.err.substr(0, c.err.size() - 1)) << label;
    } else {
      EXPECT_EQ(o.err, c.err) << label;
    }
  }
}

TEST(LinkEntry, HostIdCreatesTheKeyOnceAndPrintsTheSameIdentity) {
  durable::testing::TestDir dir;
  Outcome first = RunEntry({"host-id", "--state", dir.path()});
  ASSERT_EQ(first.code, 0) << first.err;
  Outcome second = RunEntry({"host-id", "-state=" + dir.path()});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(first.out, second.out);
  // hostId: 32 characters of the host-id alphabet; hostPub: the key file's public half.
  ASSERT_EQ(first.out.rfind("hostId: ", 0), 0u) << first.out;
  const std::size_t nl = first.out.find('\n');
  EXPECT_EQ(nl, 8u + 32u);
  Result<Bytes> key = durable::ReadFileBounded(dir / "host.key", 100);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 64u);
  const std::string pub = encoding::Base64Encode(ByteView(*key).subspan(32));
  EXPECT_EQ(first.out.substr(nl + 1), "hostPub: " + pub + "\n");
  EXPECT_EQ(pub.size(), 44u);
  // The flag list asked for inside the flags is an error: exit code 2.
  EXPECT_EQ(RunEntry({"host-id", "-h"}).code, 2);
  // A corrupt key is reported, not replaced.
  ASSERT_EQ(mkdir((dir / "bad").c_str(), 0700), 0);
  ASSERT_TRUE(durable::testing::WriteWhole(dir / "bad/host.key", std::string(63, 'k')));
  ASSERT_EQ(chmod((dir / "bad/host.key").c_str(), 0600), 0);
  Outcome bad = RunEntry({"host-id", "--state", dir / "bad"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "kiv-link host-id: " + (dir / "bad/host.key") + " is 63 bytes, want 64 (corrupt key file)\n");
}

// Under the host manager a failing command prints nothing and sends one "error" record.
TEST(LinkEntry, PreviewModeReportsAFailureAsOneErrorRecord) {
  int ev[2];
  ASSERT_EQ(pipe(ev), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ev[0]);
    Outcome o = RunEntry({"run", "--config", "x", "--preview-event-handle", std::to_string(ev[1]), "--preview-generation", "3"});
    _exit(o.code == 2 && o.err.empty() && o.out.empty() ? 0 : 1);
  }
  close(ev[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(ev[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(ev[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, R"({"v":1,"generation":3,"sequence":1,"type":"error","error":"relay-offline"})" "\n");
}

// machine-pair under the host manager on a machine with no installed package: the command's own
// error record (its pairing code for the package step), never the dispatch's "relay-offline".
TEST(LinkEntry, MachinePairWithoutAPackagePublishesItsOwnErrorRecord) {
  int ev[2], cmd[2];
  ASSERT_EQ(pipe(ev), 0);
  ASSERT_EQ(pipe(cmd), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ev[0]);
    close(cmd[1]);
    // A root with no service records and no package.
    durable::testing::TestDir root;
    setenv("KIV_PLATFORM_ROOT", root.path().c_str(), 1);
    Outcome o = RunEntry({"machine-pair", "vnc", "--preview-event-handle", std::to_string(ev[1]),
                          "--preview-command-handle", std::to_string(cmd[0]), "--preview-generation", "4"});
    _exit(o.code == 2 && o.err.empty() && o.out.empty() ? 0 : 1);
  }
  close(ev[1]);
  close(cmd[0]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(ev[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(ev[0]);
  close(cmd[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string head = R"({"v":1,"generation":4,"sequence":1,"type":"error","error":")";
  ASSERT_EQ(got.substr(0, head.size()), head) << got;
  EXPECT_EQ(got.find("relay-offline"), std::string::npos) << got;
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
}

}  // namespace
}  // namespace kiv::host::linkcmd
