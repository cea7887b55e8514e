// A package folder as the worker's package checks see it: every member listed, taken from the
// folder by path. For checks that custody's own opening of the package has passed already, or
// that a test lays out by hand.
#pragma once

#include <string>
#include <string_view>

#include "host/machineservice/launch.h"

namespace kiv::host::streamworker::testing {

struct FolderPackage final : machineservice::LaunchPackage {
  explicit FolderPackage(std::string dir) : dir_(std::move(dir)) {}
  Status RequireMember(std::string_view) const override { return Ok(); }
  const platform::PinnedHandle* Member(std::string_view) const override { return nullptr; }
  const std::string& Directory() const override { return dir_; }
  const platform::PinnedHandle* Folder() const override { return nullptr; }
  std::string dir_;
};

}  // namespace kiv::host::streamworker::testing
