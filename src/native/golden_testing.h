// Golden byte vectors of the native helpers' records, kept as text beside the codecs in
// testdata/ and written by the Python generator there (struct, from the records' tables).
//
// Each line is "<decimal offset> <hex bytes>", optionally followed by "# what the bytes are";
// blank lines and lines starting with '#' are skipped. The offset is checked against the bytes
// before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv::native::testing {

inline std::vector<uint8_t> ReadGolden(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("no golden vector " + path);
  std::vector<uint8_t> out;
  std::string line;
  while (std::getline(in, line)) {
    auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    size_t offset = 0;
    std::string hex;
    if (!(fields >> offset)) continue;
    if (offset != out.size()) throw std::runtime_error("offset " + std::to_string(offset) + " out of place in " + path);
    while (fields >> hex) {
      if (hex.size() % 2 != 0) throw std::runtime_error("odd hex in " + path);
      for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
  }
  return out;
}

}  // namespace kiv::native::testing
