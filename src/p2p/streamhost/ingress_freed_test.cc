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
#include "p2p/streamhost/ingress_testing.h"

namespace kiv::p2p::streamhost {
namespace {

using ::kiv::testing::FreedMemoryScan;

// The shared message with a ticket of its own: the shared one counts up through the ASCII
// digits, which the message's ids hold too, so blocks of those would be found for it.
ingressData Install() {
  ingressData d = testing::Install();
  for (size_t i = 0; i < d.ticket.size(); ++i) d.ticket[i] = std::byte(static_cast<uint8_t>(0x21 + 7 * i));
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
