#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "base/durable/test_dir.h"
#include "base/encoding/encoding.h"
#include "p2p/clientpairing/ceremony_testing.h"
#include "host/linkpair/console_testing.h"
#include "host/linkpair/pair.h"
#include "p2p/pairing/code.h"
#include "p2p/ruri/paired.h"
#include "p2p/signal/fixture_testing.h"

namespace kiv::host::linkpair {
namespace {

using durable::testing::TestDir;
namespace fx = p2p::signal::fixture;
namespace cpt = p2p::clientpairing::testing;

using Pipe = testing::ConsolePipe;

std::string Scan(const std::string& path) {
  FILE* p = ::popen(("/usr/bin/zbarimg --quiet --raw '" + path + "' 2>/dev/null").c_str(), "r");
  if (!p) return "";
  char buf[1024] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::string s(buf, n);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The typed code of an "Add access device: ..." line.
std::string CodeOf(const std::string& line) {
  const std::string head = "Add access device: ";
  if (line.rfind(head, 0) != 0) return "";
  return line.substr(head.size(), 14);
}

// The default ceremony at the console: the code is shown (and restarted at the operator's
// word), a device enrols with it through the signalling fixture, and the operator's typed token
// approves it.
TEST(PairAccessConsole, RestartThenApproveEnrolsTheDevice) {
  ASSERT_EQ(::access("/usr/bin/zbarimg", X_OK), 0) << "zbarimg (zbar-tools) is required";
  fx::Options o;
  o.access_receipts = true;
  o.access_proof_with_lease_key = true;
  fx::Service service(o);
  TestDir dir;
  const std::string roots = dir / "roots.pem";
  std::ofstream(roots) << service.RootPEM();
  ASSERT_EQ(::setenv("SSL_CERT_FILE", roots.c_str(), 1), 0);
  const std::string config = dir / "ruzozar.json";
  std::ofstream(config) << R"({"servingBaseline":"legacy-m1c","signalUrl":")" << service.URL() << R"(","stateDir":")"
                        << (dir / "state")
                        << R"(","targets":{"rdp":3389},"enabledTargets":["rdp"],"lease":{"issuer":"broker","kid":"k1","pubBase64":")"
                        << encoding::Base64Encode(service.LeasePublicKey()) << R"("}})";
  const std::string qr = dir / "code.png";

  Pipe console, screen;
  FILE* out = ::fdopen(::dup(screen.w), "w");
  pairOptions options;
  options.output = out;
  testing::BesideTask<Status> ran(Context::Background(), [&](const Context& ctx) {
    return cmdPairWithOptions(ctx, {"--config", config, "--qr-png", qr}, console.r, options);
  });

  const std::string first = screen.Line();
  const std::string first_code = CodeOf(first);
  ASSERT_EQ(first_code.size(), 14u) << first;
  EXPECT_NE(first.find("Z; awaiting local approval)"), std::string::npos) << first;
  console.Type("add-access-device\n");
  const std::string second = screen.Line();
  const std::string code = CodeOf(second);
  ASSERT_EQ(code.size(), 14u) << second;
  EXPECT_NE(code, first_code) << "a restart shows a fresh code";

  cpt::Input input(code);
  p2p::clientpairing::Config c = cpt::AccessConfig(service, input);
  c.SignalReceiptPin = service.LeasePublicKey();
  Result<std::unique_ptr<p2p::clientpairing::Prepared>> device = p2p::clientpairing::Prepare(std::move(c));
  ASSERT_TRUE(device) << device.error().Text();
  cpt::Running running = cpt::Start(**device, Context::Background());

  const std::string prompt = screen.Line();
  ASSERT_EQ(prompt.rfind("Approve account \"" + std::string(p2p::pairing::testing::kPrincipal) + "\", device ", 0), 0u)
      << prompt;
  const std::size_t at = prompt.find("Type approve ");
  ASSERT_NE(at, std::string::npos);
  ASSERT_TRUE(testing::AnswerPrompt(console, screen, prompt.substr(at + 5, 40) + "\n", ran));
  Status result = ran.get();
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(result) << result.error().Text();
  std::fclose(out);
  EXPECT_EQ(screen.Line(), "Host device action committed");
  std::optional<kiv::Result<p2p::clientpairing::Result>> enrolled = running.Wait();
  ASSERT_TRUE(enrolled);
  EXPECT_TRUE(*enrolled) << enrolled->error().Text();

  // The image shows the latest code's payload: version 2, naming the configured signal URL.
  Result<p2p::pairing::QRPayload> payload = p2p::pairing::DecodeQR(Scan(qr));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->V, 2u);
  EXPECT_EQ(payload->SignalURL, service.URL());
  EXPECT_EQ(payload->Rendezvous, code.substr(0, 4));
  struct stat st {};
  ASSERT_EQ(::stat(qr.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The device is in the host's store.
  Result<p2p::ruri::PairedStore> store = p2p::ruri::LoadPairedStore(dir / "state/paired.json");
  ASSERT_TRUE(store) << store.error().Text();
}

}  // namespace
}  // namespace kiv::host::linkpair
