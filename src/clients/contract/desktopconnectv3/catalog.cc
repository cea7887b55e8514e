#include "clients/contract/desktopconnectv3/catalog.h"

#include <algorithm>

namespace kiv::clients::contract::desktopconnectv3 {
namespace {

using desktopconnectv2::SharedRow;

const std::vector<Method>& Catalog() {
  static const std::vector<Method> methods = [] {
    std::vector<const SharedRow*> rows;
    for (const SharedRow& row : desktopconnectv2::SharedRows()) rows.push_back(&row);
    std::sort(rows.begin(), rows.end(),
              [](const SharedRow* a, const SharedRow* b) { return a->v3_position < b->v3_position; });
    std::vector<Method> out;
    for (const SharedRow* row : rows) out.push_back(MethodFromRow(*row, kIDPrefix, kOperationPrefix));
    return out;
  }();
  return methods;
}

// The generated workspace profile's entries: the profile holds none.
std::vector<Method> WorkspaceProfileMethods() { return {}; }

}  // namespace

std::vector<Method> Methods() { return Catalog(); }

std::vector<Method> MethodsForWorkspace(bool workspace) {
  std::vector<Method> out = Catalog();
  if (workspace) {
    std::vector<Method> extra = WorkspaceProfileMethods();
    out.insert(out.end(), extra.begin(), extra.end());
  }
  return out;
}

std::vector<Method> MethodsForQualification() { return MethodsForWorkspace(true); }

std::optional<Method> MethodForCommand(std::string_view command) {
  return desktopconnectv2::FindByCommand(Catalog(), command);
}

std::optional<Method> WorkspaceMethodForCommand(std::string_view command) {
  return desktopconnectv2::FindByCommand(MethodsForQualification(), command);
}

std::string CatalogDigestForQualification(bool workspace) {
  return desktopconnectv2::CatalogOrderDigest(MethodsForWorkspace(workspace), kCatalogVersion);
}

}  // namespace kiv::clients::contract::desktopconnectv3
