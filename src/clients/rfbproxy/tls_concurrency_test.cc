// One reader and one writer at once on a VeNCrypt connection to Xvnc, cut by Close from a third
// thread: the TLS object's lock is held only around each non-blocking call, so the reader's wait
// for records never blocks the writer, and Close ends both.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "clients/rfbproxy/client.h"
#include "clients/rfbproxy/fdconn.h"
#include "clients/rfbproxy/framebuffer.h"
#include "clients/rfbproxy/xvnc_testing.h"

namespace kiv::clients::rfbproxy {
namespace {

TEST(RFBTLSConcurrency, ReaderAndWriterThenClose) {
  p2p::outbound::testing::TestPKI pki;
  auto leaf = pki.Issue({"vnc.test"}, {});
  testing::Xvnc server(testing::XvncConfig{"X509Vnc", "tlspass", leaf.cert_path, leaf.key_path, 320, 240});
  ASSERT_TRUE(server.ok());
  auto dialled = DialNumeric(Context::Background(), {"127.0.0.1", server.port()});
  ASSERT_TRUE(dialled);
  Options o;
  o.Policy = "require";
  o.Password = Secret(AsBytes("tlspass"));
  o.ServerName = "vnc.test";
  o.TrustVerifier = std::make_shared<vault::certtrust::SystemVerifier>(pki.dir() + "/ca.pem");
  o.TrustPort = server.port();
  o.AttemptID = "attempt";
  auto remote = Connect(Context::Background(), std::move(*dialled), std::move(o));
  ASSERT_TRUE(remote) << remote.error().Text();
  ASSERT_EQ((*remote)->Security.TransportType, "VeNCrypt-X509");
  Conn& conn = (*remote)->conn();
  std::array<std::byte, 20> format{};
  std::copy(kRelayPixelFormat.begin(), kRelayPixelFormat.end(), format.begin() + 4);
  const std::byte raw_only[8] = {std::byte{2}, std::byte{0}, std::byte{0}, std::byte{1}};
  ASSERT_TRUE(write(Context::Background(), conn, format));
  ASSERT_TRUE(write(Context::Background(), conn, raw_only));

  std::atomic<int> updates{0};
  std::atomic<int> writes{0};
  retainedFrame frame;
  ASSERT_TRUE(frame.resize(320, 240));
  std::thread reader([&] {
    for (;;) {
      auto type = header(Context::Background(), conn);
      if (!type || *type != 0 || !frame.update(Context::Background(), conn)) return;
      updates++;
    }
  });
  std::thread writer([&] {
    for (int i = 0;; i++) {
      std::array<std::byte, 10> request{std::byte{3}, std::byte{0}};  // non-incremental: always answered
      PutBe16(request.data() + 6, 320);
      PutBe16(request.data() + 8, 240);
      const std::byte pointer[6] = {std::byte{5}, std::byte{0}, std::byte{0}, std::byte(i % 200), std::byte{0},
                                    std::byte{50}};
      if (!write(Context::Background(), conn, request) || !write(Context::Background(), conn, pointer)) return;
      writes++;
    }
  });
  for (int i = 0; i < 3000 && (updates.load() < 3 || writes.load() < 200); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(updates.load(), 3);
  EXPECT_GE(writes.load(), 200);
  EXPECT_TRUE((*remote)->Close());
  reader.join();
  writer.join();
}

}  // namespace
}  // namespace kiv::clients::rfbproxy
