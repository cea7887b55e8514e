// The generated table of the shipped predecessor set (see scripts/contracts/embed-files.py).
#pragma once

#include <cstddef>

namespace kiv::clients::profile::migration::internal {

struct EmbeddedFile {
  const char* path;
  const char* data;
  std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace kiv::clients::profile::migration::internal
