// Golden byte vectors of the Stream records, kept as text beside the codecs in testdata/.
//
// Each line is "<decimal offset> <hex bytes>", optionally followed by "# what the bytes are";
// blank lines and lines starting with '#' are skipped. The offset states where the line's bytes
// sit in the record and is checked against the bytes before it, so a vector is written from the
// record's table alone, never from an encoder. "<offset> zero <count>" stands for a run of zero
// bytes.
#pragma once

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/bytes/bytes.h"
#include "host/machineservice/refusal.h"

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

// N bytes counting up from first: the ids, nonces and epochs of the golden records.
template <size_t N>
std::array<uint8_t, N> Seq(uint8_t first) {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = uint8_t(first + i);
  return a;
}

// Little-endian words written into a vector at a byte offset, as the records hold them.
inline void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::byte(v >> (8 * i));
}
inline void Put64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = std::byte(v >> (8 * i));
}

// One way to spoil a golden vector, named in the failure message.
struct Mutation {
  const char* name;
  std::function<void(Bytes&)> mutate;
};

// Each mutation of golden is refused by decode as ErrAuthorityRefused; also, where given, checks
// what else a refusal must hold (the received bytes wiped, no security boundary named).
template <class Decode>
void ExpectEachRefused(const Bytes& golden, std::span<const Mutation> cases, Decode decode,
                       const std::function<void(const Bytes&, const Error&, const char*)>& also = nullptr) {
  for (const Mutation& c : cases) {
    Bytes b = golden;
    c.mutate(b);
    auto r = decode(b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), machineservice::ErrAuthorityRefused())) << c.name;
    if (also) also(b, r.error(), c.name);
  }
}

}  // namespace kiv::host::streamtypes::testing
