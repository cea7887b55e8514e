// A generated table of embedded files: the contract set's (scripts/contracts/assemble.py) and
// any other folder a component ships inside its program (scripts/contracts/embed-files.py).
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv::contract::contractset {

// One file of a table: its path relative to the table's root, "/" separated, and its bytes.
struct EmbeddedFile {
  const char* path;
  const char* data;
  std::size_t size;
};

// The bytes of the file at `path` in a table of `count` files; empty when it has none.
inline std::string_view EmbeddedFileData(const EmbeddedFile* files, std::size_t count, std::string_view path) {
  for (std::size_t i = 0; i < count; ++i) {
    if (std::string_view(files[i].path) == path) return std::string_view(files[i].data, files[i].size);
  }
  return {};
}

namespace internal {

// The contract set's table, sorted by path. A table embed-files.py writes declares its own
// kEmbeddedFiles and kEmbeddedFileCount, of the same types, in the namespace it is given.
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace internal
}  // namespace kiv::contract::contractset
