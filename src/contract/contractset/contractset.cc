#include "contract/contractset/contractset.h"

#include <algorithm>

#include "contract/contractset/embedded.h"

namespace kiv::contract::contractset {

using internal::kEmbeddedFileCount;
using internal::kEmbeddedFiles;

std::optional<std::string_view> Find(std::string_view path) {
  const auto* begin = kEmbeddedFiles;
  const auto* end = kEmbeddedFiles + kEmbeddedFileCount;
  const auto* it = std::lower_bound(begin, end, path, [](const EmbeddedFile& f,
                                                          std::string_view p) {
    return std::string_view(f.path) < p;
  });
  if (it == end || std::string_view(it->path) != path) return std::nullopt;
  return std::string_view(it->data, it->size);
}

std::vector<std::string_view> Paths() {
  std::vector<std::string_view> out;
  out.reserve(kEmbeddedFileCount);
  for (size_t i = 0; i < kEmbeddedFileCount; ++i) out.emplace_back(kEmbeddedFiles[i].path);
  return out;
}

FileSource Embedded() { return [](std::string_view path) { return Find(path); }; }

}  // namespace kiv::contract::contractset
