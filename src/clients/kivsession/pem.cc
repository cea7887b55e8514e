#include "clients/kivsession/pem.h"

#include <string>
#include <string_view>

#include "base/encoding/encoding.h"
#include "base/secret/secret.h"

namespace kiv::clients::kivsession {

namespace {

const Error& ErrMalformedChain() {
  static const Error err = Error::New("malformed certificate chain");
  return err;
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  return s;
}

// One line (without its line break) and the rest.
std::pair<std::string_view, std::string_view> NextLine(std::string_view s) {
  size_t end = s.find('\n');
  if (end == std::string_view::npos) return {s, {}};
  std::string_view line = s.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, s.substr(end + 1)};
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::vector<Bytes>> SplitCertificatePEM(ByteView pem) {
  std::string_view rest(reinterpret_cast<const char*>(pem.data()), pem.size());
  std::vector<Bytes> out;
  auto refuse = [&]() -> Result<std::vector<Bytes>> {
    for (auto& der : out) Wipe(der);
    return Fail(ErrMalformedChain());
  };
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  for (rest = TrimLeft(rest); !rest.empty(); rest = TrimLeft(rest)) {
    if (out.size() == kMaxChainCertificates) return refuse();
    auto [first, after] = NextLine(rest);
    if (TrimRight(first) != kBegin) return refuse();
    std::string body;
    bool ended = false;
    while (!after.empty()) {
      auto [line, next] = NextLine(after);
      after = next;
      line = TrimRight(line);
      if (line == kEnd) {
        ended = true;
        break;
      }
      if (line.find(':') != std::string_view::npos || line.rfind("-----", 0) == 0) return refuse();
      for (char c : line) {
        if (!Space(c)) body.push_back(c);
      }
    }
    if (!ended || body.empty()) {
      Wipe(body);
      return refuse();
    }
    auto der = encoding::Base64Decode(body);
    Wipe(body);
    if (!der || der->empty()) return refuse();
    out.push_back(std::move(*der));
    rest = after;
  }
  return out;
}

}  // namespace kiv::clients::kivsession
