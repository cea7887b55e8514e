// The golden values of the independent generator (testdata/goldens.py, run by Debian's
// /usr/bin/python3 with python3-cryptography): one "name value" line each.
#pragma once

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#ifndef KIV_DESKTOP_GOLDENS
#error "KIV_DESKTOP_GOLDENS must name testdata/goldens.py"
#endif

namespace kiv::clients::contract::desktopconnectv2::testing {

// Empty when the generator did not run; tests assert on the names they need, so a missing
// generator fails them.
inline std::map<std::string, std::string> LoadGoldens() {
  std::map<std::string, std::string> out;
  FILE* pipe = ::popen("/usr/bin/python3 " KIV_DESKTOP_GOLDENS, "r");
  if (pipe == nullptr) return out;
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  if (::pclose(pipe) != 0) return {};
  std::istringstream lines(text);
  for (std::string name, value; lines >> name >> value;) out[name] = value;
  return out;
}

}  // namespace kiv::clients::contract::desktopconnectv2::testing
