// The protected policy the maintenance boundary acts on: five protected paths and the fixed table
// that gives each maintenance operation the one absolute path it may act on. Paths are POSIX
// paths here: absolute means rooted at "/", and the cleaned form has no "." or ".." elements and
// no doubled or trailing separators.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::host::maintenance {

using Operation = std::string;
using Argument = std::string;

inline constexpr std::string_view kWriteConfiguration = "write-configuration";
inline constexpr std::string_view kApplyUpdate = "apply-update";
inline constexpr std::string_view kRepair = "repair";
inline constexpr std::string_view kRollback = "rollback";
inline constexpr std::string_view kUninstall = "uninstall";
// The five operations in the order the target table is checked.
inline constexpr std::array<std::string_view, 5> kOperations = {kWriteConfiguration, kApplyUpdate, kRepair,
                                                                 kRollback, kUninstall};

struct Paths {
  std::string SocketParent;
  std::string AuthorizationPolicy;
  std::string Configuration;
  std::string CandidateStore;
  std::string Journal;

  // The five paths in their fixed order.
  std::array<std::string, 5> values() const {
    return {SocketParent, AuthorizationPolicy, Configuration, CandidateStore, Journal};
  }
  bool operator==(const Paths&) const = default;
};

struct Policy {
  Paths paths;
  std::map<Operation, std::string> Targets;
};

struct Request {
  Operation operation;
  Argument argument;
  bool operator==(const Request&) const = default;
};

struct Mutation {
  Operation operation;
  Argument argument;
  std::string Target;
  bool operator==(const Mutation&) const = default;
};

// The maintenance program's policy over the installation root R: the maintenance folder,
// R/installed.json as both authorization policy and configuration, the pending folder as the
// candidate store and the maintenance journal; its targets follow from those paths.
Policy InstallationPolicy(std::string_view root);

// The native check that the protected paths really are protected.
using PathValidator = std::function<Status(const Paths&)>;

// The cleaned form of a POSIX path: "." and ".." resolved lexically, separators single, no
// trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);
// Whether `argument` is the one the fixed table accepts for `operation`.
bool validArgument(std::string_view operation, std::string_view argument);

// The construction checks, each failing with the fixed text its caller tests for.
Status validatePathNames(const Paths& paths);
Status ValidateNativePaths(const PathValidator& validate, const Paths& paths);
Status validateTargets(const std::map<Operation, std::string>& targets);
Status validateTargetContainment(const Policy& policy);

// Runs the native validator once; its refusal is wrapped as an unprotected path.
Status pathsProtected(const PathValidator& validate, const Paths& paths);
// The mutation for a request, or "invalid host core request".
Result<Mutation> mutation(const std::map<Operation, std::string>& targets, std::string_view operation,
                          std::string_view argument);

}  // namespace kiv::host::maintenance
