// A child's environment for tests that fork and exec a program themselves.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::platform::testing {

// This process's environment with each "NAME=value" of `set` in place of that name's entry and
// the names in `unset` left out, for a child's execve. `set` must outlive the array. Build it
// before the fork: the test process may have other threads, and a child that allocates between
// fork and exec can wait for ever on an allocator lock one of them held at the fork.
inline std::vector<char*> EnvironWith(std::vector<std::string>& set,
                                      std::initializer_list<std::string_view> unset = {}) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view name = name_of(*e);
    bool replaced = std::find(unset.begin(), unset.end(), name) != unset.end();
    for (const std::string& s : set) replaced = replaced || name_of(s) == name;
    if (!replaced) envp.push_back(*e);
  }
  for (std::string& s : set) envp.push_back(s.data());
  envp.push_back(nullptr);
  return envp;
}

}  // namespace kiv::platform::testing
