// For tests: a short temporary platform root (/tmp/kiv.XXXXXX), removed with everything in it
// when the value is destroyed. Short on purpose, so pipe-namespace socket paths stay well inside
// the 108 bytes a Unix socket path may hold.
#pragma once

#include <optional>
#include <string>

#include "base/error/error.h"
#include "platform/roots/roots.h"

namespace kiv::platform {

class TempRoot {
 public:
  // Makes the folder (mode 0755). With make_folders, also the machine-wide folders below it
  // (program files, program data, pipe namespace, registry and event log stores).
  static Result<TempRoot> Make(bool make_folders = true);

  TempRoot(TempRoot&& other) noexcept;
  TempRoot& operator=(TempRoot&&) = delete;
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  ~TempRoot();

  const Roots& roots() const { return *roots_; }
  const std::string& path() const { return roots_->Root(); }

 private:
  explicit TempRoot(Roots roots) : roots_(std::move(roots)) {}
  std::optional<Roots> roots_;
};

}  // namespace kiv::platform
