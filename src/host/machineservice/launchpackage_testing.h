// For tests: a launch package made in a folder of the test's, whose one member is a copy of a
// test program, held pinned as a real package holds its files.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "host/machineservice/launch.h"
#include "host/machineservice/refusal.h"
#include "platform/pinned/pinned.h"

namespace kiv::host::machineservice::testing {

// The folder `dir` with `program` copied into it as its only member, `member`.
class OneImagePackage final : public LaunchPackage {
 public:
  OneImagePackage(const std::string& dir, std::string_view member, const std::string& program)
      : dir_(dir), name_(member) {
    std::filesystem::create_directories(dir);
    const std::string image = dir + "/" + name_;
    std::filesystem::copy_file(program, image, std::filesystem::copy_options::overwrite_existing);
    ::chmod(image.c_str(), 0755);
    auto m = platform::PinnedHandle::Open(image, false);
    auto f = platform::PinnedHandle::Open(dir, true);
    EXPECT_TRUE(m.has_value() && f.has_value());
    if (m) member_.emplace(std::move(*m));
    if (f) folder_.emplace(std::move(*f));
  }
  Status RequireMember(std::string_view member) const override {
    if (member != name_) return Fail(BoundaryRefusal());
    return Ok();
  }
  const platform::PinnedHandle* Member(std::string_view member) const override {
    return member == name_ && member_ ? &*member_ : nullptr;
  }
  const std::string& Directory() const override { return dir_; }
  const platform::PinnedHandle* Folder() const override { return folder_ ? &*folder_ : nullptr; }

 private:
  std::string dir_;
  std::string name_;
  std::optional<platform::PinnedHandle> member_, folder_;
};

}  // namespace kiv::host::machineservice::testing
