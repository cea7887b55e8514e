#include "clients/contract/contractset/contractset.h"

#include <algorithm>
#include <map>
#include <memory>

#include "clients/contract/contractset/embedded.h"

namespace kiv::clients::contract::contractset {

using internal::kEmbeddedFileCount;
using internal::kEmbeddedFiles;

std::optional<std::string_view> Find(std::string_view path) {
  const auto* begin = kEmbeddedFiles;
  const auto* end = kEmbeddedFiles + kEmbeddedFileCount;
  const auto* it = std::lower_bound(begin, end, path, [](const internal::EmbeddedFile& f,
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

FileSource InMemory(std::vector<std::pair<std::string, std::string>> files) {
  auto map = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  for (auto& [path, data] : files) (*map)[std::move(path)] = std::move(data);
  return [map](std::string_view path) -> std::optional<std::string_view> {
    auto it = map->find(path);
    if (it == map->end()) return std::nullopt;
    return std::string_view(it->second);
  };
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segs;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!segs.empty() && segs.back() != "..") {
        segs.pop_back();
      } else {
        segs.push_back(seg);
      }
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i) out.push_back('/');
    out.append(segs[i]);
  }
  return out;
}

}  // namespace kiv::clients::contract::contractset
