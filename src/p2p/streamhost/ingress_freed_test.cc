// Every block that held a connection's ticket, raw or as its base64url text, is wiped before it
// is freed. This binary runs on the scanning allocator of freed_scan_testing, which searches each
// freed block for it.
#include <array>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "base/secret/freed_scan_testing.h"
#include "p2p/streamhost/ingress.h"

namespace kiv::p2p::streamhost {
namespace {

using ::kiv::testing::FreedMemoryScan;

template <size_t N>
std::array<std::byte, N> Seq(int first) {
  std::array<std::byte, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = std::byte(static_cast<uint8_t>(first + 7 * static_cast<int>(i)));
  return out;
}

ingressData Install() {
  ingressData d;
  d.kind = IngressKind::kInstallIngress;
  d.connection = Seq<16>(0xa0);
  d.setup.HostID = "0123456789abcdefghjkmnpqrstvwxyz";
  d.setup.DeviceID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  d.setup.EnrollmentID = "enroll_ABC-0123456789";
  d.setup.SID = "fedcba9876543210fedcba9876543210";
  d.setup.BootID = Seq<16>(0x01);
  d.setup.WorkerID = Seq<16>(0x11);
  d.setup.DesktopEpoch = 7;
  d.setup.PolicyRevision = 9;
  d.setup.AccessRevision = 3;
  d.ttl = 30000;
  d.ticket = Seq<32>(0x21);
  return d;
}

// The encoded message in the test's own storage, made before any scan starts.
struct Message {
  std::array<std::byte, kMaxIngressMessage> bytes{};
  size_t size = 0;
  ByteView View() const { return ByteView(bytes.data(), size); }
};

Message Encoded() {
  Message m;
  ingressMessage install(Install());
  auto encoded = encodeIngress(&install);
  EXPECT_TRUE(encoded);
  if (!encoded) return m;
  std::copy(encoded->View().begin(), encoded->View().end(), m.bytes.begin());
  m.size = encoded->size();
  return m;
}

TEST(IngressFreedMemoryTest, NoFreedBlockHoldsTheTicket) {
  const auto ticket = Install().ticket;
  const std::string text = encoding::Base64UrlEncode(ticket);
  const Message message = Encoded();
  ASSERT_GT(message.size, 0u);

  struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"an install is encoded",
       [&] {
         ingressMessage install(Install());
         auto encoded = encodeIngress(&install);
         ASSERT_TRUE(encoded);
       }},
      {"an install is decoded",
       [&] {
         auto decoded = decodeIngress(message.View());
         ASSERT_TRUE(decoded);
         EXPECT_EQ(decoded->data()->ticket, ticket);
       }},
  };
  const struct {
    const char* form;
    ByteView secret;
  } forms[] = {
      {"raw ticket", ByteView(ticket.data(), ticket.size())},
      {"base64url ticket", ByteView(reinterpret_cast<const std::byte*>(text.data()), text.size())},
  };
  for (const auto& form : forms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(form.form) + ": " + c.name);
      FreedMemoryScan scan(form.secret);
      c.run();
      EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::streamhost
