#include "native/streamagent/args.h"

namespace kiv::native::streamagent {

namespace {

constexpr size_t kNonceDigits = 32;

int HexDigit(char c, bool lower_only) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (!lower_only && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint32_t> ParsePid(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > 0xffffffffull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::optional<uint64_t> ParseCreation(std::string_view s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = HexDigit(c, false);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  if (v == 0 || v == ~uint64_t{0}) return std::nullopt;
  return v;
}

}  // namespace

std::optional<HelperArgs> ParseHelperArgs(std::span<const std::string_view> args, std::string_view pipe_option,
                                          std::string_view pipe_prefix) {
  if (args.size() != 6 || args[0] != pipe_option || args[2] != "--broker" || args[4] != "--nonce") return std::nullopt;
  std::string_view pipe = args[1], broker = args[3], nonce = args[5];
  if (pipe.size() != pipe_prefix.size() + kNonceDigits || pipe.substr(0, pipe_prefix.size()) != pipe_prefix) {
    return std::nullopt;
  }
  std::string_view suffix = pipe.substr(pipe_prefix.size());
  if (nonce.size() != kNonceDigits || nonce != suffix) return std::nullopt;
  HelperArgs out;
  bool all_zero = true;
  for (size_t i = 0; i < kNonceDigits; i += 2) {
    int hi = HexDigit(nonce[i], true), lo = HexDigit(nonce[i + 1], true);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.nonce[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    if (hi != 0 || lo != 0) all_zero = false;
  }
  if (all_zero) return std::nullopt;
  auto colon = broker.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto pid = ParsePid(broker.substr(0, colon));
  auto creation = ParseCreation(broker.substr(colon + 1));
  if (!pid || !creation) return std::nullopt;
  out.pipe_name = std::string(pipe);
  out.broker_pid = *pid;
  out.broker_creation = *creation;
  return out;
}

}  // namespace kiv::native::streamagent
