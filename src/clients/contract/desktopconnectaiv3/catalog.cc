#include "clients/contract/desktopconnectaiv3/catalog.h"

#include "clients/contract/desktopconnectv3/catalog.h"

namespace kiv::clients::contract::desktopconnectaiv3 {
namespace {

const std::vector<Method>& Tasks() {
  static const std::vector<Method> methods{
      {0xC3030030, "TasksList", "tasks.list", "ipc.desktop-connect-ai-v3.tasks-read"},
      {0xC3030031, "TasksSave", "tasks.save", "ipc.desktop-connect-ai-v3.tasks-write"},
      {0xC3030032, "TasksDelete", "tasks.delete", "ipc.desktop-connect-ai-v3.tasks-write"},
      {0xC3030033, "TasksExecute", "tasks.execute", "ipc.desktop-connect-ai-v3.tasks-execute"},
      {0xC3030034, "TasksCancel", "tasks.cancel", "ipc.desktop-connect-ai-v3.tasks-cancel"},
      {0xC3030035, "TasksRespond", "tasks.respond", "ipc.desktop-connect-ai-v3.tasks-respond"},
  };
  return methods;
}

const std::vector<Method>& Catalog() {
  static const std::vector<Method> methods = [] {
    std::vector<Method> out = desktopconnectv3::Methods();
    out.insert(out.end(), Tasks().begin(), Tasks().end());
    return out;
  }();
  return methods;
}

}  // namespace

std::vector<Method> TaskMethods() { return Tasks(); }
std::vector<Method> Methods() { return Catalog(); }

std::optional<Method> MethodForCommand(std::string_view command) {
  return desktopconnectv2::FindByCommand(Catalog(), command);
}

std::string CatalogDigest() { return desktopconnectv2::SortedCatalogDigest(Catalog(), 3, ""); }

}  // namespace kiv::clients::contract::desktopconnectaiv3
