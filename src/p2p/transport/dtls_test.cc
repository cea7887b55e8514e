#include "p2p/transport/dtls.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kiv::p2p::transport::dtls {
namespace {

Bytes Text(const std::string& s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return Bytes(p, p + s.size());
}

// A client and a server endpoint joined in memory, each one's datagrams waiting for the other.
struct Joined {
  std::vector<Bytes> to_server, to_client;
  std::unique_ptr<Endpoint> client, server;

  Joined() {
    auto client_cert = Certificate::Generate();
    auto server_cert = Certificate::Generate();
    EXPECT_TRUE(client_cert && server_cert);
    client = std::make_unique<Endpoint>(*client_cert, true, (*server_cert)->fingerprint(),
                                        [this](Bytes d) { to_server.push_back(std::move(d)); });
    server = std::make_unique<Endpoint>(*server_cert, false, (*client_cert)->fingerprint(),
                                        [this](Bytes d) { to_client.push_back(std::move(d)); });
  }

  // Runs the handshake to its end.
  void Connect() {
    ASSERT_TRUE(client->Start());
    for (int flight = 0; flight < 8 && !(client->connected() && server->connected()); ++flight) {
      std::vector<Bytes> in = std::move(to_server);
      to_server.clear();
      for (const Bytes& d : in) ASSERT_TRUE(server->Feed(d));
      in = std::move(to_client);
      to_client.clear();
      for (const Bytes& d : in) ASSERT_TRUE(client->Feed(d));
    }
    ASSERT_TRUE(client->connected());
    ASSERT_TRUE(server->connected());
  }

  // The one datagram the client's write of `text` made.
  Bytes Sealed(const std::string& text) {
    to_server.clear();
    EXPECT_TRUE(client->Write(Text(text)));
    EXPECT_EQ(to_server.size(), 1u);
    return to_server.empty() ? Bytes{} : to_server.back();
  }
};

// An Input handed to Feed again holds the new datagram's records only: the count starts again
// and a shorter record after a longer one is not padded with what the longer one left.
TEST(DTLSEndpoint, AReusedInputHoldsOnlyTheNewDatagramsRecords) {
  Joined j;
  ASSERT_NO_FATAL_FAILURE(j.Connect());
  const std::vector<std::string> texts = {"a longer first record", "short", "x"};
  std::vector<Bytes> sealed;
  for (const auto& t : texts) sealed.push_back(j.Sealed(t));
  Endpoint::Input in;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    ASSERT_TRUE(j.server->Feed(sealed[i], in));
    ASSERT_EQ(in.records, 1u);
    EXPECT_EQ(in.app[0], Text(texts[i]));
    EXPECT_FALSE(in.connected);
    EXPECT_FALSE(in.closed);
  }
  // A datagram that carries no record of data leaves none.
  ASSERT_TRUE(j.server->Feed(sealed[0], in));  // a replay, which DTLS drops
  EXPECT_EQ(in.records, 0u);
}

// Datagrams handed back are written into again: a shorter record in a longer one's buffer is
// the shorter record alone, and each still opens at the peer to its own text.
TEST(DTLSEndpoint, RecycledDatagramsCarryOnlyTheirNewRecord) {
  Joined j;
  ASSERT_NO_FATAL_FAILURE(j.Connect());
  std::vector<Bytes> spent = {j.Sealed(std::string(1000, 'L')), j.Sealed("medium length text")};
  std::vector<const std::byte*> rooms;
  for (const Bytes& d : spent) rooms.push_back(d.data());
  j.client->Recycle(spent);
  EXPECT_TRUE(spent.empty());
  const std::vector<std::string> texts = {"s", "second", std::string(1100, 'B')};
  Endpoint::Input in;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes sealed = j.Sealed(texts[i]);
    ASSERT_FALSE(sealed.empty());
    // The first two reuse the returned buffers (last returned first); the third needs a new one.
    if (i < rooms.size()) {
      EXPECT_EQ(j.to_server.back().data(), rooms[rooms.size() - 1 - i]);
    }
    ASSERT_TRUE(j.server->Feed(sealed, in));
    ASSERT_EQ(in.records, 1u);
    EXPECT_EQ(in.app[0], Text(texts[i]));
  }
}

// The handshake's last datagram reports the connection once; the peer's close_notify is
// reported on the datagram that carries it.
TEST(DTLSEndpoint, ConnectedAndClosedBelongToTheirDatagrams) {
  Joined j;
  ASSERT_TRUE(j.client->Start());
  Endpoint::Input in;
  int connected_reports = 0;
  for (int flight = 0; flight < 8 && !j.server->connected(); ++flight) {
    std::vector<Bytes> to_server = std::move(j.to_server);
    j.to_server.clear();
    for (const Bytes& d : to_server) {
      ASSERT_TRUE(j.server->Feed(d, in));
      connected_reports += in.connected ? 1 : 0;
    }
    std::vector<Bytes> to_client = std::move(j.to_client);
    j.to_client.clear();
    for (const Bytes& d : to_client) ASSERT_TRUE(j.client->Feed(d));
  }
  ASSERT_TRUE(j.server->connected());
  EXPECT_EQ(connected_reports, 1);
  const Bytes data = j.Sealed("after");
  ASSERT_TRUE(j.server->Feed(data, in));
  EXPECT_FALSE(in.connected);
  j.to_server.clear();
  j.client->Shutdown();
  ASSERT_FALSE(j.to_server.empty());
  ASSERT_TRUE(j.server->Feed(j.to_server.back(), in));
  EXPECT_TRUE(in.closed);
  EXPECT_EQ(in.records, 0u);
}

}  // namespace
}  // namespace kiv::p2p::transport::dtls
