// What an entry selection gave, as one comparable text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/error/error.h"
#include "contract/boundary/inbound_error.h"

namespace kiv::clients::contract::desktopconnectv2::testing {

// "ok:<what>", the joined text of an inspection failure (identified by `rejected`), or the code of
// a refusal, which must come at stage "semantic-before-commit".
template <class T>
std::string SelectionOutcome(const Result<T>& r, const std::string& what, const Error& rejected) {
  if (r) return "ok:" + what;
  if (Is(r.error(), rejected)) return r.error().Text();
  const auto* inbound = kiv::contract::boundary::AsInbound(r.error());
  if (inbound == nullptr) return r.error().Text();
  EXPECT_EQ(inbound->Stage, "semantic-before-commit");
  return inbound->Code;
}

}  // namespace kiv::clients::contract::desktopconnectv2::testing
