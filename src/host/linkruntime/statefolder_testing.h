// Files of a service state folder for tests: protected files written as the key-file code makes
// them, and a file's whole content.
#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/durable/durable.h"
#include "p2p/keyfile/keyfile.h"

namespace kiv::host::linkruntime::testing {

// Replaces path with a new protected file holding bytes.
inline bool WriteProtected(const std::string& path, std::string_view bytes) {
  ::unlink(path.c_str());
  Result<durable::UniqueFd> fd = p2p::keyfile::createExclusive(path);
  return fd && durable::WriteSyncClose(std::move(*fd), AsBytes(bytes), path);
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kiv::host::linkruntime::testing
