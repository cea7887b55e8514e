// The contract set carried read-only inside the program image: the schema documents, the schema
// registry file, the numeric policy and the framing documents of the codecs. Nothing is read from
// disk at run time.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "contract/contractset/files.h"

namespace kiv::contract::contractset {

// The embedded set, sorted by path.
std::optional<std::string_view> Find(std::string_view path);
std::vector<std::string_view> Paths();

// A FileSource over the embedded set.
FileSource Embedded();

}  // namespace kiv::contract::contractset
