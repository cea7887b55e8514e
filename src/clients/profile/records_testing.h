// Helpers of the record tests and fuzz targets: fixtures, reading and writing that report their
// errors, and the settling round trip every lenient record keeps.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/lenient.h"

namespace kiv::clients::profile {

// A file of the fixture folder the test was built with (empty when missing).
inline std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(KIV_PROFILE_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class T>
T Decode(std::string_view text) {
  T out{};
  Status s = json::DecodeLenient(text, out);
  EXPECT_TRUE(s) << text << ": " << (s ? "" : s.error().Text());
  return out;
}

template <class T>
std::string Encode(const T& in) {
  Result<std::string> out = json::EncodeCanonical(in);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Text());
  return out ? *out : std::string();
}

// The written bytes, or "error: " and the writer's error.
template <class T>
std::string EncodeOrError(const T& in) {
  Result<std::string> out = json::EncodeCanonical(in);
  return out ? *out : "error: " + out.error().Text();
}

}  // namespace kiv::clients::profile
