// Reading a contract set: ids, paths and file sources (the embedded set, an in-memory set for
// tests, or a folder on disk for the build's own checks).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::contract::contractset {

// The origin every id of the contract set begins with; ids continue with "/contracts/client/".
inline constexpr std::string_view kContractBase = "https://contracts.kiv.invalid";

// kContractBase followed by path.
inline std::string ContractId(std::string_view path) {
  return std::string(kContractBase) + std::string(path);
}

// Reads one file of a contract set by its path in the set ("schemas/tooling/...").
using FileSource = std::function<std::optional<std::string_view>(std::string_view path)>;

// A source over an in-memory set (for tests); the files are kept by the source.
FileSource InMemory(std::vector<std::pair<std::string, std::string>> files);

// A source over a folder (for the build's checks; programs never read the set from disk). Each
// file is read once and kept by the source.
FileSource Folder(std::string root);

// Cleans a slash-separated path: no empty or "." segments, ".." removes the segment before it.
std::string CleanPath(std::string_view path);

}  // namespace kiv::contract::contractset
