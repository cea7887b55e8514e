// A scripted connector for the connector tests: started as kiv-link would be, it takes the
// preview arguments and runs the script named by --config ("script" in its working folder
// without one, or when --config names a connector configuration, a JSON object, as a preview
// run writes it), one step a line:
//   argv FILE          writes its arguments, one a line
//   fds FILE           writes the numbers of its open descriptors, one a line
//   env FILE           writes its environment, one entry a line
//   emit TEXT          writes TEXT and a line feed on the event pipe ({G}: the generation)
//   command FILE       reads one line from the command pipe and appends it to FILE
//   answer SEQ [other] reads a device command and answers it with an "access-devices" record
//                      numbered SEQ, echoing its request id (with "other": another id)
//   close-events       closes the event pipe
//   grandchild FILE [setsid]  starts a process (in a session of its own) that writes its pid
//                      to FILE and then waits forever (this program again, with --hold FILE)
//   hang               waits forever
//   exit CODE          exits with CODE
// A step it cannot take ends it with code 99.
#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "platform/process/spawn.h"

extern char** environ;

namespace {

int event_fd = -1;
int command_fd = -1;
std::string generation;

[[noreturn]] void Broken(const std::string& why) {
  std::cerr << "connector fixture: " << why << "\n";
  std::_Exit(99);
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) Broken("write failed");
    done += static_cast<size_t>(n);
  }
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  Broken("command pipe ended");
}

std::string Member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

void Emit(std::string text) {
  for (size_t at; (at = text.find("{G}")) != std::string::npos;) text.replace(at, 3, generation);
  WriteAll(event_fd, text + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--hold") {  // the grandchild
    std::ofstream(argv[2]) << ::getpid() << "\n";
    for (;;) ::pause();
  }
  std::string script = "script";  // in the working folder, for a command without --config
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--config") script = argv[i + 1];
    if (word == "--preview-event-handle") event_fd = std::atoi(argv[i + 1]);
    if (word == "--preview-command-handle") command_fd = std::atoi(argv[i + 1]);
    if (word == "--preview-generation") generation = argv[i + 1];
  }
  if (script != "script") {
    std::ifstream config(script);
    if (config.peek() == '{') script = "script";
  }
  // Read whole and closed again, so that no descriptor of its own is open while it runs.
  std::stringstream text;
  {
    std::ifstream file(script);
    if (!file) Broken("no script " + script);
    text << file.rdbuf();
  }
  for (std::string line; std::getline(text, line);) {
    std::istringstream words(line);
    std::string step;
    words >> step;
    std::string rest;
    std::getline(words, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (step == "argv") {
      std::ofstream out(rest);
      for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
    } else if (step == "fds") {
      std::vector<int> fds;
      DIR* d = ::opendir("/proc/self/fd");
      if (d == nullptr) Broken("no /proc/self/fd");
      const int own = ::dirfd(d);
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        fds.push_back(std::atoi(e->d_name));
      }
      ::closedir(d);
      std::sort(fds.begin(), fds.end());
      std::ofstream out(rest);
      for (int fd : fds) out << fd << "\n";
    } else if (step == "env") {
      std::ofstream out(rest);
      for (char** e = environ; *e != nullptr; ++e) out << *e << "\n";
    } else if (step == "emit") {
      Emit(rest);
    } else if (step == "command") {
      std::ofstream out(rest, std::ios::app);
      out << ReadLine(command_fd) << "\n";
    } else if (step == "answer") {
      std::istringstream a(rest);
      std::string seq, other;
      a >> seq >> other;
      std::string id = Member(ReadLine(command_fd), "requestId");
      if (other == "other") id = std::string(32, 'f');
      Emit(R"({"v":1,"generation":{G},"sequence":)" + seq + R"(,"type":"access-devices","devices":{"requestId":")" +
           id + R"(","devices":[],"cursor":"","more":false,"error":""}})");
    } else if (step == "close-events") {
      ::close(event_fd);
    } else if (step == "grandchild") {
      std::istringstream a(rest);
      std::string file, mode;
      a >> file >> mode;
      // This program again, as the process that writes its pid and waits.
      kiv::platform::SpawnSpec spec;
      spec.image_path = "/proc/self/exe";
      spec.argv = {"connector-fixture", "--hold", file};
      for (char** e = environ; *e != nullptr; ++e) spec.env.emplace_back(*e);
      spec.new_session = mode == "setsid";
      kiv::Result<kiv::platform::SpawnedChild> child = kiv::platform::Spawn(spec);
      if (!child || !child->WaitExec(kiv::Context::Background(), "start the grandchild")) Broken("no grandchild");
      // The pid file is written before the script goes on.
      for (int i = 0; i < 10000; ++i) {
        std::ifstream f(file);
        std::string text;
        if (f >> text) break;
        ::usleep(1000);
      }
    } else if (step == "hang") {
      for (;;) ::pause();
    } else if (step == "exit") {
      return std::atoi(rest.c_str());
    } else if (!step.empty()) {
      Broken("unknown step " + step);
    }
  }
  return 0;
}
