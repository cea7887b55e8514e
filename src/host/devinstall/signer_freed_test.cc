// The development signer's private keys leave no copy of their text in freed memory when the
// hierarchy is loaded. This binary runs on the scanning allocator of freed_scan_testing.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "host/devinstall/signer.h"
#include "host/devinstall/shell_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::devinstall {
namespace {

using ::kiv::testing::FreedMemoryScan;

using testing::Read;

// The text of a P-256 key file (PKCS#8 PEM) that encodes the private scalar alone: its DER
// bytes 36-67, which are base64 characters 48-63 of the first line and 0-25 of the second (the
// algorithm header before them and the public point after them also appear in certificates).
std::string PrivateScalarText(const std::string& pem) {
  std::istringstream lines(pem);
  std::vector<std::string> body;
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("-----", 0) != 0) body.push_back(l);
  }
  if (body.size() < 2 || body[0].size() != 64 || body[1].size() < 26) return {};
  return body[0].substr(48) + "\n" + body[1].substr(0, 26);
}

// ReadKey cleanses the key's text after parsing it, but the bytes the file was read into are
// released without a wipe, so both private keys (signer.key, tsa.key) stay in freed memory.
TEST(SignerKeyFreedTest, LoadingTheHierarchyLeavesNoKeyTextInFreedMemory) {
  auto root = platform::TempRoot::Make(false);
  ASSERT_TRUE(root);
  const std::string dir = root->path() + "/signing";
  ASSERT_EQ(std::system((std::string(KIV_DEV_SIGNING) + " " + dir + " >/dev/null 2>&1").c_str()), 0);
  for (const char* key : {"signer.key", "tsa.key"}) {
    SCOPED_TRACE(key);
    const std::string body = PrivateScalarText(Read(dir + "/" + key));
    ASSERT_GE(body.size(), FreedMemoryScan::kWindow);
    FreedMemoryScan scan(AsBytes(body));
    {
      auto signer = DevSigner::Load(dir);
      ASSERT_TRUE(signer) << signer.error().Text();
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

}  // namespace
}  // namespace kiv::host::devinstall
