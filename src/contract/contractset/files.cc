#include "contract/contractset/files.h"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace kiv::contract::contractset {

FileSource InMemory(std::vector<std::pair<std::string, std::string>> files) {
  auto map = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  for (auto& [path, data] : files) (*map)[std::move(path)] = std::move(data);
  return [map](std::string_view path) -> std::optional<std::string_view> {
    auto it = map->find(path);
    if (it == map->end()) return std::nullopt;
    return std::string_view(it->second);
  };
}

FileSource Folder(std::string root) {
  struct State {
    std::mutex mu;
    std::map<std::string, std::optional<std::string>, std::less<>> cache;
  };
  auto state = std::make_shared<State>();
  return [state, root = std::move(root)](std::string_view path) -> std::optional<std::string_view> {
    std::lock_guard<std::mutex> lock(state->mu);
    auto it = state->cache.find(path);
    if (it == state->cache.end()) {
      std::optional<std::string> data;
      std::ifstream in(root + "/" + std::string(path), std::ios::binary);
      if (in) {
        std::ostringstream buf;
        buf << in.rdbuf();
        data = buf.str();
      }
      it = state->cache.emplace(std::string(path), std::move(data)).first;
    }
    if (!it->second) return std::nullopt;
    return std::string_view(*it->second);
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

}  // namespace kiv::contract::contractset
