// For tests: installer databases made with the installer library itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace kiv::platform::testing {

// A database at path with one table "T" (a key and a nullable text column) of `rows` rows;
// `value` is the text of every row's second column (none: null).
Status MakeTableDatabase(const std::string& path, size_t rows, const std::optional<std::string>& value);

// A database at path holding one stream `name` of the file's bytes.
Status MakeStreamDatabase(const std::string& path, const std::string& name, const std::string& file);

// One table of text columns, every column nullable and together the key; an empty text is stored
// as null.
struct TextTable {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};

// A database at path holding the tables.
Status MakeTextDatabase(const std::string& path, const std::vector<TextTable>& tables);

}  // namespace kiv::platform::testing
