#include "host/linkpair/qrpng.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/durable/test_dir.h"
#include "p2p/pairing/code.h"

namespace kiv::host::linkpair {
namespace {

// zbarimg's reading of an image: the decoded text exactly, or a failure.
Result<std::string> Scan(const std::string& path) {
  const std::string cmd = "/usr/bin/zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + path + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return Fail(Error::New("popen zbarimg"));
  std::string out;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(Error::New("zbarimg failed: " + out));
  if (!out.empty() && out.back() == '\n') out.pop_back();  // zbarimg ends its output with a line feed
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::uint32_t BigEndian(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint32_t(std::uint8_t(s[at + 3]));
}

TEST(QRPNG, ZbarimgReadsTheExactPayload) {
  ASSERT_EQ(::access("/usr/bin/zbarimg", X_OK), 0) << "zbarimg (zbar-tools) is required";
  durable::testing::TestDir dir;
  const std::string with_url =
      p2p::pairing::EncodeQR(2, "7K3Q", "ABCDEFGH", "wss://signal.example.test:8443/v1/ws?region=eu").value();
  const std::string without_url = p2p::pairing::EncodeQR(2, "0000", "ZZZZZZZZ", "").value();
  for (const std::string& payload : {with_url, without_url}) {
    SCOPED_TRACE(payload);
    const std::string path = dir.path() + "/code.png";
    ASSERT_TRUE(WriteQRPNG(path, payload));
    Result<std::string> read = Scan(path);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, payload);
    const std::string png = Slurp(path);
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(BigEndian(png, 16), 320u);  // IHDR width
    EXPECT_EQ(BigEndian(png, 20), 320u);  // IHDR height
  }
}

TEST(QRPNG, FileIsOwnerOnlyAlsoWhenItExisted) {
  durable::testing::TestDir dir;
  const std::string fresh = dir.path() + "/fresh.png", existing = dir.path() + "/existing.png";
  {
    std::ofstream(existing) << "an older, longer file that the new image must replace entirely";
  }
  ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
  const mode_t old_umask = ::umask(0);
  for (const std::string& path : {fresh, existing}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(WriteQRPNG(path, p2p::pairing::EncodeQR(2, "7K3Q", "ABCDEFGH", "").value()));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Slurp(path).substr(1, 3), "PNG");
  }
  ::umask(old_umask);
  ASSERT_TRUE(WritePrivateFile(existing, ByteView(reinterpret_cast<const std::byte*>("7K3Q-ABCD-EFGH\n"), 15)));
  EXPECT_EQ(Slurp(existing), "7K3Q-ABCD-EFGH\n");
}

TEST(QRPNG, SymbolicLinkAtTheNameIsRefused) {
  durable::testing::TestDir dir;
  const std::string target = dir.path() + "/elsewhere", link = dir.path() + "/code.png";
  {
    std::ofstream(target) << "keep";
  }
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(WriteQRPNG(link, p2p::pairing::EncodeQR(2, "7K3Q", "ABCDEFGH", "").value()));
  EXPECT_FALSE(WritePrivateFile(link, ByteView()));
  EXPECT_EQ(Slurp(target), "keep");
  // A dangling link is not followed into a new file either.
  const std::string dangling = dir.path() + "/dangling.png", missing = dir.path() + "/missing";
  ASSERT_EQ(::symlink(missing.c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(WriteQRPNG(dangling, p2p::pairing::EncodeQR(2, "7K3Q", "ABCDEFGH", "").value()));
  EXPECT_NE(::access(missing.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kiv::host::linkpair
