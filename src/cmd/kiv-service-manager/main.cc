// kiv-service-manager: the service manager stand-in as a developer program, for scripts that run
// the host's services on a development machine (docs/platform-service.md).
//
//   kiv-service-manager serve --records <folder> --notify <socket> --control <socket>
//                             [--job-cgroup <folder>] [--env NAME=VALUE]... [--parent-pipe <fd>]
//       runs a supervisor of the services recorded in the folder until SIGINT or SIGTERM (the
//       services it started keep running). With --parent-pipe it also ends once the descriptor
//       (the read end of a pipe whose write end its starter holds) reaches end of file, that is
//       once the starter ends in whatever way: then it first stops every service it runs
//       (each given 10 s, then killed).
//   kiv-service-manager install --records <folder> --name <name> --image <absolute path>
//                               [--uid <n>] [--gid <n>] [--privilege <name>]... [-- <argument>...]
//       records a service (stopped), replacing the configuration of one of that name.
//   kiv-service-manager start --control <socket> <name>
//   kiv-service-manager control --control <socket> <name> <code> [<event type> [<session>]]
//       StartService and ControlService through the control channel.
//   kiv-service-manager query --records <folder> <name> [--wait <state> [--timeout <seconds>]]
//       the service's status; with --wait, once it is in that state (stopped, start-pending,
//       stop-pending or running), waiting at most the time-out (30 s when not given).
// Every status is printed as one line of JSON, as the record holds it. Exit codes: 0 done, 1 the
// request failed (the reason on standard error), 2 bad arguments.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "cmd/common/program.h"
#include "platform/service/control.h"
#include "platform/service/control_wire.h"
#include "platform/service/service.h"

namespace kiv::platform {
namespace {

constexpr int kUsage = 2;

int Usage(const std::string& why) {
  std::fprintf(stderr, "kiv-service-manager: %s\n", why.c_str());
  return kUsage;
}

int Failed(const Error& err) {
  std::fprintf(stderr, "kiv-service-manager: %s\n", err.Text().c_str());
  return 1;
}

void Print(const ServiceStatus& status) {
  std::printf("%s\n", wire::Encode(wire::ToRecord(status)).c_str());
}

std::optional<uint32_t> Number(const std::string& text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// The options "--name value" (repeatable ones gathered) and the words that are no option;
// after "--" everything is a word of `rest`.
struct Arguments {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> words;
  std::vector<std::string> rest;
  std::optional<std::string> One(const std::string& name) const {
    std::optional<std::string> found;
    for (const auto& [n, v] : options) {
      if (n == name) found = v;
    }
    return found;
  }
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : options) {
      if (n == name) out.push_back(v);
    }
    return out;
  }
};

std::optional<Arguments> Parse(int argc, char** argv, int from) {
  Arguments a;
  for (int i = from; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--") {
      for (++i; i < argc; ++i) a.rest.push_back(argv[i]);
      break;
    }
    if (word.rfind("--", 0) == 0) {
      if (i + 1 >= argc) return std::nullopt;
      a.options.emplace_back(word.substr(2), argv[++i]);
    } else {
      a.words.push_back(word);
    }
  }
  return a;
}

// How long a service is given to stop once the supervisor's starter has ended.
constexpr Duration kParentGoneStop = std::chrono::seconds(10);

// Stops every service the supervisor runs, a service before those it depends on (as the service
// manager stops dependents first). A service may start another while it runs (the broker starts
// the link runtime), so the services still running are looked for again after each round.
void StopEveryService(FileServiceManager& manager, Supervisor& supervisor) {
  for (int round = 0; round < 3; ++round) {
    auto names = manager.Names();
    if (!names) return;
    std::set<std::string> active;
    for (const std::string& name : *names) {
      auto status = manager.QueryStatus(name);
      if (status && status->state != static_cast<uint32_t>(ServiceState::kStopped)) active.insert(name);
    }
    if (active.empty()) return;
    while (!active.empty()) {
      // The active services no other active service depends on (all of them, for a cycle).
      std::set<std::string> depended;
      for (const std::string& name : active) {
        auto settings = manager.QuerySettings(name);
        if (settings) depended.insert(settings->dependencies.begin(), settings->dependencies.end());
      }
      std::vector<std::string> now;
      for (const std::string& name : active) {
        if (depended.count(name) == 0) now.push_back(name);
      }
      if (now.empty()) now.assign(active.begin(), active.end());
      for (const std::string& name : now) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), kParentGoneStop);
        (void)supervisor.Stop(ctx, name);
        active.erase(name);
      }
    }
  }
}

int Serve(const Arguments& a) {
  auto records = a.One("records"), notify = a.One("notify"), control = a.One("control");
  if (!records || !notify || !control || !a.words.empty()) return Usage("serve needs --records, --notify and --control");
  int parent = -1;
  if (auto fd = a.One("parent-pipe")) {
    std::optional<uint32_t> n = Number(*fd);
    if (!n || *n > INT32_MAX || ::fcntl(static_cast<int>(*n), F_GETFD) < 0) {
      return Usage("--parent-pipe takes an open descriptor's number");
    }
    parent = static_cast<int>(*n);
    // Nothing the supervisor starts holds the pipe open.
    ::fcntl(parent, F_SETFD, FD_CLOEXEC);
  }
  SupervisorOptions options;
  options.control_path = *control;
  options.job_cgroup_parent = a.One("job-cgroup").value_or("");
  options.environment = a.All("env");
  // The signals are taken through a signalfd, never by a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);
  if (signals < 0) return Failed(Error::New("signalfd failed"));
  FileServiceManager manager(*records);
  auto supervisor = Supervisor::New(manager, *notify, options);
  if (!supervisor) return Failed(supervisor.error());
  std::fprintf(stderr, "kiv-service-manager: supervising %s (control %s)\n", records->c_str(), control->c_str());
  bool parent_gone = false;
  while (!parent_gone) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {parent, POLLIN, 0}};
    if (::poll(fds, parent >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      // What the starter writes means nothing; only the pipe's end counts.
      char sink[256];
      ssize_t n = ::read(parent, sink, sizeof sink);
      parent_gone = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
    }
  }
  if (parent_gone) {
    std::fprintf(stderr, "kiv-service-manager: the starter ended; stopping the services\n");
    StopEveryService(manager, **supervisor);
  }
  (*supervisor)->Close();
  ::close(signals);
  return 0;
}

int Install(const Arguments& a) {
  auto records = a.One("records"), name = a.One("name"), image = a.One("image");
  if (!records || !name || !image || !a.words.empty()) return Usage("install needs --records, --name and --image");
  std::optional<uint32_t> uid = Number(a.One("uid").value_or("0")), gid = Number(a.One("gid").value_or("0"));
  if (!uid || !gid) return Usage("--uid and --gid are numbers");
  ServiceConfig config{*name, *image, a.rest, *uid, *gid};
  FileServiceManager manager(*records);
  Status done = manager.Reconfigure(*name, [&](ServiceConfig& c, ServiceSettings& s) {
    c = config;
    s.required_privileges = a.All("privilege");
    return Ok();
  });
  if (!done && WinErrorOf(done.error()) == kErrorServiceDoesNotExist) {
    ServiceSettings settings;
    settings.required_privileges = a.All("privilege");
    done = manager.Install(config, settings);
  }
  if (!done) return Failed(done.error());
  return 0;
}

int Start(const Arguments& a) {
  auto control = a.One("control");
  if (!control || a.words.size() != 1) return Usage("start needs --control and a service name");
  auto st = StartService(Context::Background(), *control, a.words[0]);
  if (!st) return Failed(st.error());
  Print(*st);
  return 0;
}

int Control(const Arguments& a) {
  auto control = a.One("control");
  if (!control || a.words.size() < 2 || a.words.size() > 4) return Usage("control needs --control, a name and a code");
  ServiceControlRequest request;
  std::optional<uint32_t> fields[3] = {Number(a.words[1]), a.words.size() > 2 ? Number(a.words[2]) : 0u,
                                       a.words.size() > 3 ? Number(a.words[3]) : 0u};
  for (const auto& f : fields) {
    if (!f) return Usage("control code, event type and session are numbers");
  }
  request = {*fields[0], *fields[1], *fields[2]};
  auto st = ControlService(Context::Background(), *control, a.words[0], request);
  if (!st) return Failed(st.error());
  Print(*st);
  return 0;
}

int Query(const Arguments& a) {
  auto records = a.One("records");
  if (!records || a.words.size() != 1) return Usage("query needs --records and a service name");
  std::optional<uint32_t> want;
  if (auto w = a.One("wait")) {
    const std::pair<const char*, ServiceState> states[] = {{"stopped", ServiceState::kStopped},
                                                           {"start-pending", ServiceState::kStartPending},
                                                           {"stop-pending", ServiceState::kStopPending},
                                                           {"running", ServiceState::kRunning}};
    for (const auto& [text, state] : states) {
      if (*w == text) want = static_cast<uint32_t>(state);
    }
    if (!want) return Usage("--wait takes stopped, start-pending, stop-pending or running");
  }
  std::optional<uint32_t> seconds = Number(a.One("timeout").value_or("30"));
  if (!seconds) return Usage("--timeout is a number of seconds");
  FileServiceManager manager(*records);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(*seconds));
  for (;;) {
    auto st = manager.QueryStatus(a.words[0]);
    if (!st) return Failed(st.error());
    if (!want || st->state == *want) {
      Print(*st);
      return 0;
    }
    if (Status slept = ctx.Sleep(std::chrono::milliseconds(50)); !slept) {
      Print(*st);
      return Failed(slept.error());
    }
  }
}

}  // namespace
}  // namespace kiv::platform

int main(int argc, char** argv) {
  using namespace kiv::platform;
  if (auto stop = kiv::cmd::BeginProgram("kiv-service-manager", 1)) return *stop;
  if (argc < 2) return Usage("a verb: serve, install, start, control or query");
  auto args = Parse(argc, argv, 2);
  if (!args) return Usage("an option without its value");
  const std::string verb = argv[1];
  if (verb == "serve") return Serve(*args);
  if (verb == "install") return Install(*args);
  if (verb == "start") return Start(*args);
  if (verb == "control") return Control(*args);
  if (verb == "query") return Query(*args);
  return Usage("unknown verb " + verb);
}
