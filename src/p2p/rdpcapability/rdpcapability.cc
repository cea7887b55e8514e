#include "p2p/rdpcapability/rdpcapability.h"

#include <cctype>

namespace kiv::p2p::rdpcapability {

bool IsUnsupportedEdition(std::string_view edition) {
  while (!edition.empty() && std::isspace(static_cast<unsigned char>(edition.front()))) edition.remove_prefix(1);
  while (!edition.empty() && std::isspace(static_cast<unsigned char>(edition.back()))) edition.remove_suffix(1);
  std::string lower;
  for (char c : edition) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "core" || lower == "coren" || lower == "coresinglelanguage" || lower == "corecountryspecific";
}

std::string EditionID(const platform::Registry& registry) {
  auto key = registry.Open(platform::Hive::LocalMachine(), kCurrentVersionKey);
  if (!key) return {};
  auto value = key->QueryString("EditionID");
  if (!value) return {};
  return *value;
}

bool UnsupportedEdition(const platform::Registry& registry) { return IsUnsupportedEdition(EditionID(registry)); }

std::map<std::string, std::string> Targets(const platform::Registry& registry,
                                           const std::map<std::string, std::string>& endpoints) {
  std::map<std::string, std::string> out = endpoints;
  if (UnsupportedEdition(registry)) out.erase("rdp");
  return out;
}

}  // namespace kiv::p2p::rdpcapability
