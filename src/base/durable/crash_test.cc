// A writer killed at random moments never leaves a torn or missing target.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <random>
#include <string>

#include "base/durable/durable.h"
#include "base/durable/test_dir.h"

namespace kiv::durable {
namespace {

using testing::ListDir;
using testing::ReadWhole;
using testing::TestDir;

constexpr int kRounds = 200;

// Version v's content: a header naming v, a body whose length and bytes depend on v, a trailer.
// Any truncation, mix of two versions or stale tail fails Validate.
std::string Make(uint64_t v) {
  char head[40];
  std::snprintf(head, sizeof head, "v=%020llu\n", static_cast<unsigned long long>(v));
  std::string out = head;
  size_t len = 512 + static_cast<size_t>(v * 7919 % 60000);
  for (size_t i = 0; i < len; ++i) out.push_back(static_cast<char>((v * 131 + i * 31) & 0xff));
  out += "\nend\n";
  return out;
}

std::optional<uint64_t> Validate(const std::string& content) {
  unsigned long long v = 0;
  if (content.size() < 23 || std::sscanf(content.c_str(), "v=%20llu\n", &v) != 1) return std::nullopt;
  if (content != Make(v)) return std::nullopt;
  return v;
}

using WriteFn = Status (*)(const std::string&, ByteView, const FileOptions&);

struct Form {
  const char* name;
  WriteFn write;
  bool backup;
};

void PrintTo(const Form& form, std::ostream* os) { *os << form.name; }

class KilledWriterTest : public ::testing::TestWithParam<Form> {};

// The child writes versions (round+1)*1e6 + 1, 2, 3, ... as fast as it can and reports each on a
// pipe; the parent lets it run for a random number of writes plus a random number of its own
// reads of the target, then kills it with SIGKILL and checks what is on disk.
TEST_P(KilledWriterTest, TargetIsAlwaysAWholeVersion) {
  const Form form = GetParam();
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string target = dir / "state.json";
  const std::string backup = BackupPath(target);
  ASSERT_TRUE(form.write(target, AsBytes(Make(0)), FileOptions{0644}).has_value());

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  uint64_t last = 0;
  int rounds_with_leftovers = 0;
  int rounds_advanced = 0;
  int reads_during_writes = 0;

  // Checks the target (and the backup) as a reader would see them at any moment.
  // While the writer runs, the two files are read one after the other, so only their wholeness is
  // checked; their order is checked once it has stopped.
  auto check = [&](const char* when, bool writer_stopped) -> std::optional<uint64_t> {
    std::string content;
    EXPECT_TRUE(ReadWhole(target, content)) << "target missing " << when;
    std::optional<uint64_t> v = Validate(content);
    EXPECT_TRUE(v.has_value()) << "target torn " << when << " (" << content.size() << " bytes)";
    if (!v) return std::nullopt;
    EXPECT_GE(*v, last) << "target went back " << when;
    if (form.backup) {
      std::string previous;
      if (ReadWhole(backup, previous)) {
        std::optional<uint64_t> pv = Validate(previous);
        EXPECT_TRUE(pv.has_value()) << "backup torn " << when;
        if (pv && writer_stopped) {
          EXPECT_LE(*pv, *v) << "backup newer than target " << when;
        }
      } else {
        EXPECT_EQ(*v, 0u) << "backup missing after a replacement " << when;
      }
    }
    return v;
  };

  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(progress[0]);
      fcntl(progress[1], F_SETFL, O_NONBLOCK);  // never wait on the parent
      for (uint64_t j = 1;; ++j) {
        uint64_t v = static_cast<uint64_t>(round + 1) * 1'000'000 + j;
        if (!form.write(target, AsBytes(Make(v)), FileOptions{0644}).has_value()) _exit(3);
        char c = 'w';
        (void)!write(progress[1], &c, 1);
      }
    }
    close(progress[1]);
    int writes = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int i = 0; i < writes; ++i) {
      char c;
      if (read(progress[0], &c, 1) != 1) break;
    }
    int reads = std::uniform_int_distribution<int>(0, 4)(rng);
    for (int i = 0; i < reads; ++i) {
      check("while the writer runs", false);
      ++reads_during_writes;
    }
    volatile unsigned spin = std::uniform_int_distribution<unsigned>(0, 200000)(rng);
    while (spin > 0) spin = spin - 1;
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with exit " << WEXITSTATUS(status);

    std::optional<uint64_t> v = check("after the kill", true);
    if (!v) break;
    if (*v > last) ++rounds_advanced;
    last = *v;

    // Temporary files of an interrupted write may remain; they never take the target's place.
    bool leftovers = false;
    for (const std::string& name : ListDir(dir.path())) {
      if (name == "state.json" || name == "state.json.previous") continue;
      ASSERT_EQ(name.rfind(".state.json.", 0), 0u) << "unexpected file " << name;
      leftovers = true;
      ASSERT_EQ(unlink((dir / name).c_str()), 0);
    }
    if (leftovers) ++rounds_with_leftovers;
  }
  // The kills must really have landed both between and inside writes for the test to mean anything.
  EXPECT_GT(rounds_advanced, kRounds / 4);
  EXPECT_GT(rounds_with_leftovers, 0);
  std::printf("%s: %d rounds, %d advanced the target, %d interrupted a write, %d reads during writes\n",
              form.name, kRounds, rounds_advanced, rounds_with_leftovers, reads_during_writes);
}

INSTANTIATE_TEST_SUITE_P(Forms, KilledWriterTest,
                         ::testing::Values(Form{"atomic", &WriteFileAtomic, false},
                                           Form{"backup", &WriteFileWithBackup, true}),
                         [](const ::testing::TestParamInfo<Form>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::durable
