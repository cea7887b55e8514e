// The contract set carried read-only inside the program image: the schema documents, the schema
// registry file, the numeric policy and the framing documents of the codecs. Nothing is read from
// disk at run time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::clients::contract::contractset {

// The origin every id of the contract set begins with; ids continue with "/contracts/client/".
inline constexpr std::string_view kContractBase = "https://contracts.kiv.invalid";

// kContractBase followed by path.
inline std::string ContractId(std::string_view path) {
  return std::string(kContractBase) + std::string(path);
}

// Reads one file of a contract set by its path in the set ("schemas/tooling/...").
using FileSource = std::function<std::optional<std::string_view>(std::string_view path)>;

// The embedded set, sorted by path.
std::optional<std::string_view> Find(std::string_view path);
std::vector<std::string_view> Paths();

// A FileSource over the embedded set.
FileSource Embedded();

// A FileSource over an in-memory set (for tests); the map is kept by the source.
FileSource InMemory(std::vector<std::pair<std::string, std::string>> files);

// Cleans a slash-separated path: no empty or "." segments, ".." removes the segment before it.
std::string CleanPath(std::string_view path);

}  // namespace kiv::clients::contract::contractset
