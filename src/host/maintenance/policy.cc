#include "host/maintenance/policy.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "host/maintenance/errors.h"

namespace kiv::host::maintenance {
namespace {

Error Unprotected(std::string_view detail) { return Error::Wrap("", PathNotProtected(), detail); }
Error InvalidRequest(std::string_view detail) { return Error::Wrap("", InvalidHostCoreRequest(), detail); }

bool AbsoluteClean(const std::string& path) { return !path.empty() && path[0] == '/' && CleanPath(path) == path; }

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

// The target each operation must have, derived from the paths.
std::string RequiredTarget(std::string_view operation, const Paths& paths) {
  if (operation == kWriteConfiguration) return paths.Configuration;
  if (operation == kApplyUpdate) return CleanPath(paths.CandidateStore + "/active");
  return ParentOf(paths.Configuration);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

bool validArgument(std::string_view operation, std::string_view argument) {
  if (operation == kWriteConfiguration) return argument == "enabled" || argument == "disabled";
  if (operation == kApplyUpdate) return argument == "stable";
  if (operation == kRepair || operation == kRollback || operation == kUninstall) {
    return argument == "current-installation";
  }
  return false;
}

Policy InstallationPolicy(std::string_view root) {
  const std::string r(root);
  Policy policy;
  policy.paths = Paths{r + "/maintenance", r + "/installed.json", r + "/installed.json", r + "/maintenance/pending",
                       r + "/maintenance/journal.json"};
  for (std::string_view operation : kOperations) {
    policy.Targets[std::string(operation)] = RequiredTarget(operation, policy.paths);
  }
  return policy;
}

Status validatePathNames(const Paths& paths) {
  const auto values = paths.values();
  if (std::all_of(values.begin(), values.end(), [](const std::string& p) { return p.empty(); })) {
    return Fail(Unprotected(": missing protected policy"));
  }
  for (const std::string& path : values) {
    if (!AbsoluteClean(path) || path == "/") return Fail(Unprotected(": invalid protected path"));
    const std::string lower = Lower(path);
    if (lower == "/tmp" || lower.starts_with("/tmp/") || lower.find("/temp/") != std::string::npos) {
      return Fail(Unprotected(": temporary path"));
    }
  }
  return Ok();
}

Status ValidateNativePaths(const PathValidator& validate, const Paths& paths) {
  if (!validate) return Fail(Unprotected(": missing native validator"));
  return pathsProtected(validate, paths);
}

Status pathsProtected(const PathValidator& validate, const Paths& paths) {
  if (!validate) return Fail(Unprotected(": missing native validator"));
  if (auto checked = validate(paths); !checked) return Fail(Unprotected(": " + checked.error().Text()));
  return Ok();
}

Status validateTargets(const std::map<Operation, std::string>& targets) {
  if (targets.size() != kOperations.size()) return Fail(InvalidRequest(": incomplete fixed target table"));
  for (std::string_view operation : kOperations) {
    auto it = targets.find(std::string(operation));
    if (it == targets.end() || !AbsoluteClean(it->second)) {
      return Fail(InvalidRequest(": invalid target for " + std::string(operation)));
    }
  }
  return Ok();
}

Status validateTargetContainment(const Policy& policy) {
  for (std::string_view operation : kOperations) {
    auto it = policy.Targets.find(std::string(operation));
    if (it == policy.Targets.end() || it->second != RequiredTarget(operation, policy.paths)) {
      return Fail(InvalidRequest(": target for " + std::string(operation) + " is outside protected policy"));
    }
  }
  return Ok();
}

Result<Mutation> mutation(const std::map<Operation, std::string>& targets, std::string_view operation,
                          std::string_view argument) {
  auto it = targets.find(std::string(operation));
  if (it == targets.end() || !validArgument(operation, argument)) return Fail(InvalidHostCoreRequest());
  return Mutation{std::string(operation), std::string(argument), it->second};
}

}  // namespace kiv::host::maintenance
