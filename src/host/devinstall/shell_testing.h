// The development install tests run the signing and install scripts through the shell and read
// back what they wrote.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kiv::host::devinstall::testing {

// The exit status std::system reports for cmd, its output discarded.
inline int Sh(const std::string& cmd) { return std::system(("( " + cmd + " ) >/dev/null 2>&1").c_str()); }

// The file's whole content; empty when it cannot be read.
inline std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kiv::host::devinstall::testing
