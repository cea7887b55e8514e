#include "clients/contract/workspacev3/surfaces.h"

#include <string_view>

#include "base/json/json.h"
#include "contract/contractset/embedded.h"

namespace kiv::clients::contract::workspacev3 {
namespace internal {
using ::kiv::contract::contractset::EmbeddedFile;
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
}  // namespace internal

namespace {

std::string_view EmbeddedCatalogue() {
  return kiv::contract::contractset::EmbeddedFileData(internal::kEmbeddedFiles, internal::kEmbeddedFileCount,
                                                      "presentation-surfaces.json");
}

}  // namespace

const json::Table<PresentationSurface>& PresentationSurface::JsonTable() {
  using S = PresentationSurface;
  static const json::Table<S> table{{
      json::Required("id", &S::ID),
      json::Required("name", &S::Name),
      json::Required("kind", &S::Kind),
      json::Required("validator", &S::Validator),
      json::Required("protected", &S::Protected),
      json::Required("reachable", &S::Reachable),
      json::Required("successor", &S::Successor),
      json::Required("refusal", &S::Refusal),
      json::Required("terminal", &S::Terminal),
  }};
  return table;
}

std::vector<PresentationSurface> PresentationSurfaces() {
  static const json::Limits limits(65536, 3, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  auto decoded = json::DecodeRecord<std::vector<PresentationSurface>>(EmbeddedCatalogue(), limits);
  return decoded ? std::move(*decoded) : std::vector<PresentationSurface>{};
}

std::optional<PresentationSurface> PresentationSurfaceFor(std::uint64_t id) {
  for (PresentationSurface& s : PresentationSurfaces()) {
    if (s.ID == id) return std::move(s);
  }
  return std::nullopt;
}

}  // namespace kiv::clients::contract::workspacev3
