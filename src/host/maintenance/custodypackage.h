// The installed package as custody opens it, seen as the maintenance program's package.
#pragma once

#include <string>
#include <utility>

#include "host/custody/custody.h"
#include "host/maintenance/verbs.h"

namespace kiv::host::maintenance {

class CustodyPackage final : public OpenedPackage {
 public:
  explicit CustodyPackage(custody::Package package)
      : package_(std::move(package)), root_(package_.roots().Install), directory_(package_.Directory()) {}
  const custody::Installed& installed() const override { return package_.installed(); }
  const std::string& InstallRoot() const override { return root_; }
  const std::string& Directory() const override { return directory_; }
  Status TakeLifetime(bool exclusive) override { return package_.TakeLifetime(exclusive); }
  void Close() override { package_.Close(); }
  custody::Package& package() { return package_; }
  const custody::Package& package() const { return package_; }

 private:
  custody::Package package_;
  std::string root_;
  std::string directory_;
};

}  // namespace kiv::host::maintenance
