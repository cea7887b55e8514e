// The number of threads this process runs now, for tests that check that tasks end.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace kiv::clients::focus {

inline size_t ThreadCount() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace kiv::clients::focus
