// Programs a test or benchmark starts itself, with an environment of its own and descriptors of
// its choosing (posix_spawn: nothing runs in the child between the fork and the exec).
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kiv::platform::testing {

// This process's descriptor `from` as the child's descriptor `to`.
struct ChildDescriptor {
  int from = -1;
  int to = -1;
};

// Starts `argv` (its first the program's path) with `env` as its whole environment and each of
// `descriptors` in place, in order; the child has no other descriptor of this process's but those
// without close-on-exec. The pid, or -1 when it did not start, with posix_spawn's error in
// `error` when given. With `own_group`, the child leads a process group of its own (its id the
// child's pid), which its subprocesses join.
inline pid_t SpawnWithEnvironment(std::vector<std::string> argv, std::vector<std::string> env,
                                  const std::vector<ChildDescriptor>& descriptors = {}, int* error = nullptr,
                                  bool own_group = false) {
  std::vector<char*> args, envp;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const ChildDescriptor& d : descriptors) posix_spawn_file_actions_adddup2(&actions, d.from, d.to);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group) {
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != nullptr) *error = spawned;
  return spawned == 0 ? pid : -1;
}

}  // namespace kiv::platform::testing
