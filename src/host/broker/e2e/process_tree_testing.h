// The machine's processes as /proc shows them, for the end-to-end runs: who started whom, what
// image each runs, as whom, in which control group and with which arguments.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace kiv::host::broker::testing {

// A running process: its id, parent and start time (clock ticks after boot), which tell a
// process from a later one that reuses its id, and its state letter ('Z' for a zombie).
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;  // the process group
  unsigned long long start = 0;
  char state = 0;
  uid_t uid = 0;
  std::string image;
  std::string cgroup;  // in the unified hierarchy
  std::vector<std::string> args;
};

inline std::optional<ProcessEntry> ReadProcess(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream in(dir + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The fields after the command name, which is in parentheses and may hold anything.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || stat.size() < close + 2) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // state, ppid, ... starttime is field 22 of the line, the 20th after the name.
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  ProcessEntry e;
  e.pid = pid;
  e.state = fields[0][0];
  e.parent = static_cast<pid_t>(std::stol(fields[1]));
  e.group = static_cast<pid_t>(std::stol(fields[2]));
  e.start = std::stoull(fields[19]);
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "Uid:") words >> e.uid;
  }
  std::error_code ec;
  e.image = std::filesystem::read_symlink(dir + "/exe", ec).string();
  std::ifstream cg(dir + "/cgroup");
  for (std::string line; std::getline(cg, line);) {
    if (line.rfind("0::", 0) == 0) e.cgroup = line.substr(3);
  }
  std::ifstream cmd(dir + "/cmdline", std::ios::binary);
  for (std::string arg; std::getline(cmd, arg, '\0');) e.args.push_back(arg);
  return e;
}

inline std::vector<ProcessEntry> AllProcesses() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::optional<ProcessEntry> e = ReadProcess(static_cast<pid_t>(std::stol(name)))) out.push_back(*e);
  }
  return out;
}

// The processes of the process group `group`, zombies among them.
inline std::vector<ProcessEntry> GroupProcesses(pid_t group) {
  std::vector<ProcessEntry> out;
  for (const ProcessEntry& e : AllProcesses()) {
    if (e.group == group) out.push_back(e);
  }
  return out;
}

// A process as a failure's message names it: "pid state arguments...".
inline std::string ProcessLine(const ProcessEntry& e) {
  std::string line = std::to_string(e.pid) + " " + e.state;
  for (const std::string& arg : e.args) line += " " + arg;
  return line;
}

// Every process descended from `root` (its children, theirs, and so on).
inline std::vector<ProcessEntry> Descendants(pid_t root) {
  const std::vector<ProcessEntry> all = AllProcesses();
  std::vector<ProcessEntry> out;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const ProcessEntry& e : all) {
      if (e.parent != parent) continue;
      out.push_back(e);
      parents.push_back(e.pid);
    }
  }
  return out;
}

}  // namespace kiv::host::broker::testing
