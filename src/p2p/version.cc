#include "p2p/version.h"

#ifndef KIV_LINK_VERSION
#define KIV_LINK_VERSION ""
#endif

namespace kiv::p2p {

namespace {

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view Version() {
  static const std::string_view version = [] {
    std::string_view built = Trim(KIV_LINK_VERSION);
    return built.empty() ? std::string_view("0.1.0") : built;
  }();
  return version;
}

std::string Display() { return Display(Version()); }

std::string Display(std::string_view version) {
  std::size_t dot = version.find('.');
  if (dot == std::string_view::npos) return "v" + std::string(version);
  std::string_view rest = version.substr(dot + 1);
  std::string_view second = rest.substr(0, rest.find('.'));
  return "v" + std::string(version.substr(0, dot)) + "." + std::string(second);
}

}  // namespace kiv::p2p
