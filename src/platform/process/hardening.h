// Keeping a process's memory out of crash dumps and debuggers: the helpers that hold frames and
// input of the console start with DenyDumps, and report what ReadDumpExposure finds.
#pragma once

#include <string>

#include "base/error/error.h"

namespace kiv::platform {

// Makes the process not dumpable (no core file, no ptrace attach and no /proc/<pid>/mem for
// other processes of the same account) and sets its core size limits, soft and hard, to 0.
Status DenyDumps();

struct DumpExposure {
  bool dumpable = true;         // the process's dumpable flag is set
  bool core_limit_open = true;  // a core file of any size could be written
  // fs.suid_dumpable = 2: the kernel writes cores of processes that dropped their dumpable
  // flag, readable by root. Reported, not counted as exposure.
  bool suid_dumpable_root = false;
  bool exposed() const { return dumpable || core_limit_open; }
};

// Reads the process's state, and the kernel settings under proc_sys ("/proc/sys" but in tests).
DumpExposure ReadDumpExposure(const std::string& proc_sys = "/proc/sys");

}  // namespace kiv::platform
