// The generated table of the embedded contract set (see scripts/contracts/assemble.py).
#pragma once

#include <cstddef>

namespace kiv::contract::contractset::internal {

struct EmbeddedFile {
  const char* path;
  const char* data;
  std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace kiv::contract::contractset::internal
