// Golden byte vectors of the Stream records, kept as text beside the codecs in testdata/.
//
// Each line is "<decimal offset> <hex bytes>", optionally followed by "# what the bytes are";
// blank lines and lines starting with '#' are skipped. The offset states where the line's bytes
// sit in the record and is checked against the bytes before it, so a vector is written from the
// record's table alone, never from an encoder. "<offset> zero <count>" stands for a run of zero
// bytes.
#pragma once

#include <cctype>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/bytes/bytes.h"

#ifndef KIV_STREAMTYPES_TESTDATA
#error "KIV_STREAMTYPES_TESTDATA names the testdata folder"
#endif

namespace kiv::host::streamtypes::testing {

// The vector of testdata/<name>; throws on a missing file, bad hex or a wrong offset.
inline Bytes ReadGolden(const std::string& name) {
  const std::string path = std::string(KIV_STREAMTYPES_TESTDATA) + "/" + name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("no golden vector " + path);
  Bytes out;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string where = path + ":" + std::to_string(number);
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string offset;
    if (!(words >> offset)) continue;
    if (std::stoull(offset) != out.size()) {
      throw std::runtime_error(where + ": offset " + offset + " but " + std::to_string(out.size()) + " bytes before");
    }
    std::string word;
    while (words >> word) {
      if (word == "zero") {
        std::string count;
        if (!(words >> count)) throw std::runtime_error(where + ": zero without a count");
        out.insert(out.end(), std::stoull(count), std::byte{0});
        continue;
      }
      if (word.size() % 2 != 0) throw std::runtime_error(where + ": odd hex " + word);
      for (size_t i = 0; i < word.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(word[i])) ||
            !std::isxdigit(static_cast<unsigned char>(word[i + 1]))) {
          throw std::runtime_error(where + ": bad hex " + word);
        }
        out.push_back(std::byte(std::stoul(word.substr(i, 2), nullptr, 16)));
      }
    }
  }
  return out;
}

}  // namespace kiv::host::streamtypes::testing
