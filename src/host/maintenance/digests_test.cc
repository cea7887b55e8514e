// The boundary's digests against an independent computation in Python (hashlib, struct).
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/encoding/encoding.h"
#include "host/maintenance/boundary.h"
#include "host/maintenance/boundary_testing.h"
#include "host/maintenance/remote.h"

namespace kiv::host::maintenance {
namespace {

std::string Hex(std::string_view text) { return encoding::HexEncode(AsBytes(text)); }
std::string Hex(const Id32& id) { return encoding::HexEncode(ByteView(id)); }

std::vector<std::string> Oracle(const std::vector<std::string>& items) {
  std::string command = "python3 " KIV_DIGESTS_ORACLE;
  for (const std::string& item : items) command += " '" + item + "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (!pipe) return {};
  std::string output;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << "python3 failed";
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string PeerFields(const Peer& p) {
  return Hex(p.Principal) + "," + std::to_string(p.ProcessID) + "," + std::to_string(p.ProcessStart) + "," +
         Hex(p.Credential);
}

TEST(BoundaryDigests, AgreeWithAnIndependentComputation) {
  Peer wide = testing::TestPeer(0xFFFFFFFFu);
  wide.ProcessStart = 0x0123456789ABCDEFULL;
  wide.Principal = "S-1-5-21-\xC3\xA9";  // non-ASCII text is taken as its UTF-8 bytes
  Peer one = testing::TestPeer(1);
  one.ProcessStart = 1;
  one.Principal = "x";
  one.Credential.fill(std::byte{0xFF});
  const std::vector<Peer> peers = {testing::TestPeer(), wide, one};
  const std::string root(testing::kRoot);
  const std::vector<Mutation> mutations = {
      {"apply-update", "stable", root + "/maintenance/pending/active"},
      {"write-configuration", "disabled", root + "/installed.json"},
      {"repair", "current-installation", root},
      {"", "", ""},  // empty fields still carry their lengths
  };
  Id32 nonce{};
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::byte>(0xC0 + i);
  RemotePublicKey key{"ed25519", {}};
  for (size_t i = 0; i < key.Bytes.size(); ++i) key.Bytes[i] = static_cast<std::byte>(i * 7);

  std::vector<std::string> items;
  std::vector<Id32> ours;
  for (const Peer& p : peers) {
    items.push_back("binding:" + PeerFields(p));
    ours.push_back(p.Binding());
    items.push_back("connection:" + Hex(nonce) + "," + PeerFields(p));
    ours.push_back(localConnectionID(nonce, p.Binding()));
  }
  for (const Mutation& m : mutations) {
    items.push_back("mutation:" + Hex(m.operation) + "," + Hex(m.argument) + "," + Hex(m.Target));
    ours.push_back(mutationDigest(m));
  }
  items.push_back("fingerprint:" + Hex(key.Algorithm) + "," + Hex(key.Bytes));
  ours.push_back(RemoteKeyFingerprint(key));

  // What a boundary hands out and asks a session to approve.
  testing::Harness h;
  auto boundary = h.Make();
  auto session = std::make_shared<testing::FakeSession>(wide);
  auto challenge = boundary->Challenge(h.ctx, session, "apply-update", "stable");
  ASSERT_TRUE(challenge);
  testing::RecordingExecutor executor;
  ASSERT_TRUE(boundary->Invoke(h.ctx, session, "apply-update", "stable", *challenge, testing::ProofFor(*challenge),
                               &executor));
  items.push_back("mutation:" + Hex("apply-update") + "," + Hex("stable") + "," +
                  Hex(root + "/maintenance/pending/active"));
  ours.push_back(challenge->Digest);
  items.push_back("connection:" + Hex(challenge->Nonce) + "," + PeerFields(wide));
  ours.push_back(session->LastAuthorization()->ConnectionID);

  const std::vector<std::string> theirs = Oracle(items);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(Hex(ours[i]), theirs[i]) << items[i];
}

}  // namespace
}  // namespace kiv::host::maintenance
