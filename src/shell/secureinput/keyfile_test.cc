#include "shell/secureinput/keyfile.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/secureinput/secureinput.h"

namespace kiv::shell::secureinput {
namespace {

namespace fs = std::filesystem;

class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("keyfile-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Make(const std::string& name, size_t size) {
    std::string path = (dir_ / name).string();
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>('A' + i % 26));
    return path;
  }
  fs::path dir_;
};

TEST_F(KeyFile, OnlyPlainFilesOfOneByteToOneMebibyteAreRead) {
  struct Row {
    std::string name;
    size_t size;
    bool read;
  };
  for (const Row& r : {Row{"empty", 0, false}, Row{"one", 1, true}, Row{"key", 411, true}, Row{"max", 1048576, true},
                       Row{"over", 1048577, false}}) {
    std::string path = Make(r.name, r.size);
    auto got = ReadKeyFile(path);
    ASSERT_EQ(got.has_value(), r.read) << r.name;
    if (got) {
      ASSERT_EQ(got->size(), r.size) << r.name;
      EXPECT_EQ((*got)[0], std::byte{'A'});
      EXPECT_EQ(got->back(), static_cast<std::byte>('A' + (r.size - 1) % 26));
    } else {
      EXPECT_TRUE(got.error().SameAs(platform::secureinput::ErrNativeSecureInputFailed())) << r.name;
    }
  }
}

TEST_F(KeyFile, LinksFoldersPipesAndDevicesAreRefused) {
  std::string key = Make("id_ed25519", 400);
  ASSERT_TRUE(ReadKeyFile(key).has_value());
  fs::create_symlink(key, dir_ / "link");
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  for (const std::string& path : {(dir_ / "link").string(), (dir_ / "folder").string(), (dir_ / "pipe").string(), std::string("/dev/zero"),
                                  (dir_ / "missing").string(), std::string(""), key + std::string(1, '\0') + "x"}) {
    auto got = ReadKeyFile(path);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_TRUE(got.error().SameAs(platform::secureinput::ErrNativeSecureInputFailed())) << path;
  }
}

}  // namespace
}  // namespace kiv::shell::secureinput
