#include "host/linkpreview/preview.h"

#include <fcntl.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/durable/test_dir.h"
#include "base/json/json.h"
#include "platform/process/environ_testing.h"

namespace kiv::host::linkpreview {
namespace {

using Words = std::vector<std::string>;

constexpr char kPython[] = "/usr/bin/python3";

using ::kiv::platform::testing::EnvironWith;

TEST(PreviewArguments, Table) {
  struct Case {
    Words words;
    std::string want;  // empty: accepted
    Words rest = {};
    std::uint64_t event = 0, command = 0, generation = 0;  // 0: absent
  };
  const Case cases[] = {
      {{"--config", "c.json", "--preview-event-handle", "7", "--preview-generation", "3"}, "", {"--config", "c.json"}, 7, 0, 3},
      {{"--preview-generation", "18446744073709551615", "-x", "--preview-event-handle", "4", "--preview-command-handle",
        "5", "y"},
       "", {"-x", "y"}, 4, 5, 18446744073709551615u},
      {{"a", "b"}, "", {"a", "b"}},
      {{}, "", {}},
      // Joined or single-dash spellings are ordinary words.
      {{"--preview-event-handle=7", "-preview-generation", "3"}, "", {"--preview-event-handle=7", "-preview-generation", "3"}},
      {{"--preview-event-handle", "7", "--preview-generation", "0"}, "preview pipe argument"},
      {{"--preview-event-handle", "0x1C", "--preview-generation", "1"}, "preview pipe argument"},
      {{"--preview-event-handle", "+7", "--preview-generation", "1"}, "preview pipe argument"},
      {{"--preview-event-handle", "18446744073709551616", "--preview-generation", "1"}, "preview pipe argument"},
      {{"--preview-event-handle"}, "preview pipe argument"},
      {{"--preview-event-handle", "7", "--preview-event-handle", "8", "--preview-generation", "1"}, "duplicate pipe"},
      {{"--preview-command-handle", "7", "--preview-command-handle", "8"}, "duplicate command pipe"},
      {{"--preview-generation", "1", "--preview-generation", "1"}, "duplicate generation"},
      {{"--preview-event-handle", "7"}, "preview pipe incomplete"},
      {{"--preview-generation", "3"}, "preview pipe incomplete"},
      {{"--preview-command-handle", "5", "--preview-generation", "3"}, "preview pipe incomplete"},
      {{"--preview-command-handle", "5"}, "preview command pipe without event owner"},
  };
  for (const Case& c : cases) {
    Result<PreviewArguments> got = ParsePreviewArguments(c.words);
    std::string label;
    for (const std::string& w : c.words) label += w + " ";
    if (!c.want.empty()) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().Text(), c.want) << label;
      continue;
    }
    ASSERT_TRUE(got) << label << got.error().Text();
    EXPECT_EQ(got->rest, c.rest) << label;
    EXPECT_EQ(got->event_handle.value_or(0), c.event) << label;
    EXPECT_EQ(got->command_handle.value_or(0), c.command) << label;
    EXPECT_EQ(got->generation.value_or(0), c.generation) << label;
  }
}

TEST(PreviewArguments, OpensOnlyAPipeAndKeepsItFromChildren) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // inherited as it would be: no close-on-exec
  ASSERT_EQ(fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);
  Result<durable::UniqueFd> w = openPreviewPipe(static_cast<std::uint64_t>(fds[1]));
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(w->get(), fds[1]);
  EXPECT_NE(fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);
  close(fds[0]);

  durable::testing::TestDir dir;
  const int file = open((dir / "f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  for (std::uint64_t h : {static_cast<std::uint64_t>(file), std::uint64_t{987654}, std::uint64_t{1} << 40}) {
    Result<durable::UniqueFd> bad = openPreviewPipe(h);
    ASSERT_FALSE(bad) << h;
    EXPECT_EQ(bad.error().Text(), "preview pipe invalid");
  }
  close(file);
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Runs body in a forked child and gives its exit code (-1 when it did not exit).
int ExitOf(const std::function<void()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A pipe whose buffer is already full, so the publisher's writer blocks on its first line.
void FullPipe(int fds[2]) {
  if (pipe(fds) != 0) _exit(9);
  const int flags = fcntl(fds[1], F_GETFL);
  fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(4096, 'x');
  while (write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  char one = 'x';
  while (write(fds[1], &one, 1) > 0) {
  }
  fcntl(fds[1], F_SETFL, flags);
}

host::preview::Record Of(std::string type, std::string host_id = "") {
  host::preview::Record r;
  r.Type = std::move(type);
  r.HostId = std::move(host_id);
  return r;
}

// Records from many threads reach the pipe whole, one a line, with sequences 1, 2, ... in pipe
// order, every one stamped with the generation given.
TEST(PreviewPublisher, SequenceOrderIsPipeOrder) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    auto publisher = previewPublisher::NewPipe(durable::UniqueFd(fds[1]), 3, SystemClock());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          host::preview::Record r = Of(i % 2 ? "client-open" : "registered", "host" + std::to_string(t));
          ASSERT_TRUE(publisher->Publish(r));
          EXPECT_EQ(r.Generation, 3u);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    host::preview::Record last = Of("pair-saved");
    ASSERT_TRUE(publisher->Publish(last));  // waits until written
    EXPECT_EQ(last.Sequence, 21u);
  }
  // The publisher is gone; its pipe end too only with the process, so read what is there.
  const int flags = fcntl(fds[0], F_GETFL);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, flags | O_NONBLOCK), 0);
  const std::string text = ReadAll(fds[0]);
  close(fds[0]);
  std::size_t at = 0;
  for (int seq = 1; seq <= 21; ++seq) {
    const std::size_t nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << seq;
    const std::string line = text.substr(at, nl - at);
    EXPECT_EQ(line.rfind("{\"v\":1,\"generation\":3,\"sequence\":" + std::to_string(seq) + ",", 0), 0u) << line;
    at = nl + 1;
  }
  EXPECT_EQ(text.substr(at), "");
  EXPECT_NE(text.find(R"({"v":1,"generation":3,"sequence":21,"type":"pair-saved"})"), std::string::npos) << text;
}

TEST(PreviewPublisher, UndeliverableRecordsEndTheProcessWith2) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the child starts a writer thread, which ThreadSanitizer refuses after a fork";
#endif
  struct Case {
    const char* name;
    std::function<void(previewPublisher&)> publish;
  };
  const Case cases[] = {
      {"a record the wire refuses", [](previewPublisher& p) {
         host::preview::Record r = Of("no-such-type");
         (void)p.Publish(r);
       }},
      {"a text over 16,382 bytes", [](previewPublisher& p) {
         host::preview::Record r = Of("error");
         r.Error = std::string(20000, 'x');
         (void)p.Publish(r);
       }},
      {"the 33rd line waiting", [](previewPublisher& p) {
         // The writer holds the first line; 32 more wait; the next one ends the process.
         for (int i = 0; i < 34; ++i) {
           host::preview::Record r = Of("registered");
           (void)p.Publish(r);
         }
         _exit(7);
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExitOf([&] {
                int fds[2];
                // Nobody reads: the writer blocks and the queue grows.
                FullPipe(fds);
                auto p = previewPublisher::NewPipe(durable::UniqueFd(fds[1]), 1, SystemClock());
                c.publish(*p);
                _exit(0);
              }),
              2)
        << c.name;
  }
  // With nobody reading, an "error" line not written within 1 s on the clock ends it too; a
  // line that is written in time does not.
  EXPECT_EQ(ExitOf([] {
              int fds[2];
              FullPipe(fds);
              FakeClock clock;
              auto p = previewPublisher::NewPipe(durable::UniqueFd(fds[1]), 1, clock);
              std::thread advance([&] {
                if (!clock.WaitForTimers(1)) _exit(8);
                clock.Advance(std::chrono::milliseconds(999));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                clock.Advance(std::chrono::milliseconds(1));
              });
              host::preview::Record e = Of("error");
              e.Error = "relay-offline";
              (void)p->Publish(e);
              _exit(0);
            }),
            2);
  // 32 lines waiting behind a blocked writer are still accepted.
  EXPECT_EQ(ExitOf([] {
              int fds[2];
              FullPipe(fds);
              auto p = previewPublisher::NewPipe(durable::UniqueFd(fds[1]), 1, SystemClock());
              for (int i = 0; i < 32; ++i) {
                host::preview::Record r = Of("registered");
                (void)p->Publish(r);
              }
              _exit(0);
            }),
            0);
  // The same without a publisher, or with the pipe read: nothing ends.
  EXPECT_EQ(ExitOf([] {
              host::preview::Record e = Of("error");
              e.Error = "relay-offline";
              if (!publishPreview(e) || !ErrorPublished()) _exit(5);
              _exit(0);
            }),
            0);
}

// A command that ends while the writer is stuck on a pipe nobody reads (its record already queued,
// an error record already sent) still ends: the process's exit does not wait for the writer.
TEST(PreviewPublisher, ExitWhileTheWriterIsBlockedEnds) {
  // The child is this test run afresh in a new program, so that its exit is a whole program's.
  if (std::getenv("KIV_PREVIEW_EXIT_CHILD") != nullptr) {
    int fds[2];
    FullPipe(fds);
    Result<std::vector<std::string>> rest =
        setupPreview({"--preview-event-handle", std::to_string(fds[1]), "--preview-generation", "1"});
    if (!rest) _exit(9);
    host::preview::Record r = Of("registered");
    if (!publishPreview(r)) _exit(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer now blocks on the line
    std::exit(4);
  }
  std::vector<std::string> set = {"KIV_PREVIEW_EXIT_CHILD=1"};
  std::vector<char*> envp = EnvironWith(set);
  char name[] = "kiv_host_linkpreview_test";
  char filter[] = "--gtest_filter=PreviewPublisher.ExitWhileTheWriterIsBlockedEnds";
  char* argv[] = {name, filter, nullptr};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 500 && got == 0; ++i) {
    got = waitpid(child, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (got == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the process did not end within 5 s of its exit";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 4);
}

TEST(PreviewPublisher, HookFormStampsAndForwards) {
  std::vector<host::preview::Record> got;
  std::vector<std::string> stages;
  auto p = previewPublisher::NewHook(true, [&](std::string_view s) { stages.emplace_back(s); },
                                     [&](const host::preview::Record& r) -> Status {
                                       got.push_back(r);
                                       return r.Type == "error" ? Fail(Error::New("hook refused")) : Ok();
                                     });
  InstallPublisher(p);
  host::preview::Record a = Of("anything");  // not checked in the hook form
  EXPECT_TRUE(publishPreview(a));
  host::preview::Record b = Of("error");
  Status refused = publishPreview(b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "hook refused");
  observePairStage("pair-wait");
  InstallPublisher(nullptr);
  observePairStage("after");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Sequence, 1u);
  EXPECT_EQ(got[1].Sequence, 2u);
  EXPECT_EQ(got[1].Generation, 1u);
  EXPECT_EQ(stages, (std::vector<std::string>{"pair-wait"}));
  // Without machinePair the stage hook is not called.
  auto plain = previewPublisher::NewHook(false, [&](std::string_view s) { stages.emplace_back(s); }, nullptr);
  plain->ObserveStage("x");
  EXPECT_EQ(stages.size(), 1u);
}

// setupPreview as the entry calls it: the arguments go, the publisher writes to the event pipe.
// Golden lines: one record of every type the link writes, with the members it gives each, reaches
// the pipe as exactly these bytes (compact JSON, the wire's member order, empty members left out,
// one line feed). Python's json module then reads the same bytes as the host manager does (one
// object a line, no repeated member, the generation, rising sequences, the members each type may
// carry) and writes each record again: it must give back the same bytes.
TEST(PreviewPublisher, GoldenLinesOfEveryTypeReadByPythonAsWritten) {
  const std::string approval =
      R"({"approvalId":"00112233445566778899aabbccddeeff","requestDigest":")" + std::string(64, 'a') +
      R"(","hostId":"host-1","transactionId":"txn-0123456789abcdef","principal":"owner","label":"Laptop",)"
      R"("fingerprint":")" + std::string(64, 'b') + R"(","expiresAt":1700000500})";
  const std::string devices =
      R"({"localCompleted":true,"requestId":"0123456789abcdef0123456789abcdef",)"
      R"("devices":[],"cursor":"","more":false,"error":""})";
  struct Case {
    std::function<void(host::preview::Record&)> fill;
    std::string tail;  // the line after {"v":1,"generation":7,"sequence":N,
  };
  const std::vector<Case> cases = {
      {[](auto& r) { r.Type = "registration-lost"; r.HostId = "host-1"; },
       R"("type":"registration-lost","hostId":"host-1"})"},
      {[](auto& r) { r.Type = "registered"; r.HostId = "host-1"; },
       R"("type":"registered","hostId":"host-1"})"},
      {[](auto& r) { r.Type = "registered"; r.HostId = "host-1"; r.Route = "relay"; },
       R"("type":"registered","hostId":"host-1","route":"relay"})"},
      {[](auto& r) { r.Type = "client-open"; r.HostId = "host-1"; r.Route = "direct-host"; },
       R"("type":"client-open","hostId":"host-1","route":"direct-host"})"},
      {[](auto& r) { r.Type = "client-closed"; r.HostId = "host-1"; r.Route = "direct-srflx"; },
       R"("type":"client-closed","hostId":"host-1","route":"direct-srflx"})"},
      {[](auto& r) { r.Type = "error"; r.Error = "cohort-denied"; }, R"("type":"error","error":"cohort-denied"})"},
      {[](auto& r) { r.Type = "error"; r.Error = "relay-offline"; }, R"("type":"error","error":"relay-offline"})"},
      {[](auto& r) { r.Type = "error"; r.Error = "pairing-failed"; }, R"("type":"error","error":"pairing-failed"})"},
      {[](auto& r) { r.Type = "error"; r.Error = "pair-save-failed"; },
       R"("type":"error","error":"pair-save-failed"})"},
      {[](auto& r) { r.Type = "error"; r.Error = "pair:pair-save:failed"; },
       R"("type":"error","error":"pair:pair-save:failed"})"},
      {[](auto& r) { r.Type = "pair-window"; r.Code = "ABCD-EFGH-JKLM"; r.Expiry = 1700000600; r.HostId = "host-1"; },
       R"("type":"pair-window","code":"ABCD-EFGH-JKLM","expiry":1700000600,"hostId":"host-1"})"},
      {[](auto& r) { r.Type = "pair-window"; r.Code = "ABCD-EFGH"; r.Expiry = 1700000600; },
       R"("type":"pair-window","code":"ABCD-EFGH","expiry":1700000600})"},
      {[](auto& r) {
         r.Type = "pair-approval";
         r.HostId = "host-1";
         r.Approval.Set(host::preview::EnrollmentApproval{"00112233445566778899aabbccddeeff", std::string(64, 'a'),
                                                          "host-1", "txn-0123456789abcdef", "owner", "Laptop",
                                                          std::string(64, 'b'), 1700000500});
       },
       R"("type":"pair-approval","approval":)" + approval + R"(,"hostId":"host-1"})"},
      {[](auto& r) { r.Type = "pair-saved"; r.HostId = "host-1"; }, R"("type":"pair-saved","hostId":"host-1"})"},
      {[&](auto& r) {
         r.Type = "access-devices";
         Result<host::authority::DeviceResult> v = json::DecodeRecord<host::authority::DeviceResult>(
             devices, json::Limits(4096, 8, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
         ASSERT_TRUE(v) << v.error().Text();
         r.Devices.Set(std::move(*v));
       },
       R"("type":"access-devices","devices":)" + devices + "}"},
      // Text that JSON must escape, and text beyond ASCII, in the host id.
      {[](auto& r) { r.Type = "registered"; r.HostId = "h\"\\/\t\xc3\xa9"; },
       R"("type":"registered","hostId":"h\"\\/\té"})"},
  };

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string want;
  {
    FakeClock clock;  // every line is read at once: the 1 s bound of "pair-saved" and "error" never runs out
    auto publisher = previewPublisher::NewPipe(durable::UniqueFd(fds[1]), 7, clock);
    std::uint64_t seq = 0;
    for (const Case& c : cases) {
      host::preview::Record r;
      c.fill(r);
      ASSERT_TRUE(publisher->Publish(r));
      want += R"({"v":1,"generation":7,"sequence":)" + std::to_string(++seq) + "," + c.tail + "\n";
    }
  }
  const int flags = fcntl(fds[0], F_GETFL);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, flags | O_NONBLOCK), 0);
  const std::string got = ReadAll(fds[0]);
  close(fds[0]);
  EXPECT_EQ(got, want);

  durable::testing::TestDir dir;
  const std::string stream = dir / "events";
  {
    std::ofstream out(stream, std::ios::binary);
    out << got;
  }
  ASSERT_EQ(access(kPython, X_OK), 0) << kPython << " is needed (scripts/install-deps installs python3)";
  const std::string command =
      std::string(kPython) + " " + KIV_PREVIEW_READER + " 7 " + stream + " > " + (dir / "read");
  ASSERT_EQ(std::system(command.c_str()), 0) << "the reader refused the stream; see its message above";
  std::ifstream in(dir / "read", std::ios::binary);
  const std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(read, got);

  // The reader is no pushover: a stream it must refuse is refused.
  const std::string bad[] = {
      R"({"v":1,"generation":7,"sequence":2,"type":"registered"})" "\n",                         // sequence skips 1
      R"({"v":1,"generation":8,"sequence":1,"type":"registered"})" "\n",                         // another generation
      R"({"v":1,"generation":7,"sequence":1,"type":"pair-saved","code":"ABCD-EFGH"})" "\n",      // a secret out of place
      R"({"v":1,"generation":7,"sequence":1,"type":"registered","type":"error"})" "\n",          // repeated member
      R"({"v":1,"generation":7,"sequence":1,"type":"registered"})",                              // no line feed
  };
  for (const std::string& b : bad) {
    {
      std::ofstream out(stream, std::ios::binary | std::ios::trunc);
      out << b;
    }
    const std::string quiet = std::string(kPython) + " " + KIV_PREVIEW_READER + " 7 " + stream + " > /dev/null 2>&1";
    EXPECT_NE(std::system(quiet.c_str()), 0) << b;
  }
}

TEST(PreviewPublisher, SetupPreviewInstallsThePipePublisher) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the child starts a writer thread, which ThreadSanitizer refuses after a fork";
#endif
  EXPECT_EQ(ExitOf([] {
              int ev[2], cmd[2];
              if (pipe(ev) != 0 || pipe(cmd) != 0) _exit(9);
              Result<std::vector<std::string>> rest =
                  setupPreview({"--config", "f", "--preview-event-handle", std::to_string(ev[1]),
                                "--preview-command-handle", std::to_string(cmd[0]), "--preview-generation", "3"});
              if (!rest || *rest != std::vector<std::string>{"--config", "f"}) _exit(10);
              if (CommandPipe() != cmd[0] || !CurrentPublisher()) _exit(11);
              host::preview::Record e = Of("error");
              e.Error = "relay-offline";
              if (!publishPreview(e)) _exit(12);
              char buf[256];
              const ssize_t n = read(ev[0], buf, sizeof buf);
              const std::string want = R"({"v":1,"generation":3,"sequence":1,"type":"error","error":"relay-offline"})" "\n";
              if (n < 0 || std::string(buf, static_cast<std::size_t>(n)) != want) _exit(13);
              // A command handle that is no pipe fails, and no publisher is left behind.
              _exit(0);
            }),
            0);
}

}  // namespace
}  // namespace kiv::host::linkpreview
