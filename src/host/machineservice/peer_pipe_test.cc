// Peer identity over a real pipe: the server takes the client's peer from the kernel's record of
// the connection and proves each message's sender against it.
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "host/machineservice/peer.h"
#include "host/machineservice/refusal.h"
#include "platform/pipe/pipe.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::machineservice {
namespace {

TEST(PeerOverPipeTest, AMessageAfterTheSenderChangedIdentityIsRefused) {
  auto root = platform::TempRoot::Make(true);
  ASSERT_TRUE(root);
  auto path = platform::PipePath(root->roots().PipeNamespace(), "\\\\.\\pipe\\KIVHost.Service.Status.v1");
  ASSERT_TRUE(path);
  platform::PipeServerOptions options;
  options.path = *path;
  options.access = platform::PipeAccess{0, 0, {}, {}, true};
  auto server = platform::PipeInstance::Create(options);
  ASSERT_TRUE(server) << server.error().Text();

  int cmd[2];
  ASSERT_EQ(::pipe(cmd), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // A plain client: connect, send, drop to an unused uid on command, send again.
    ::close(cmd[1]);
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path->data(), path->size());
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    if (::send(s, "a", 1, 0) != 1) ::_exit(3);
    char c;
    if (::read(cmd[0], &c, 1) != 1) ::_exit(4);
    gid_t g = 54321;
    if (::setgroups(1, &g) != 0 || ::setresgid(g, g, g) != 0 || ::setresuid(54321, 54321, 54321) != 0) ::_exit(5);
    if (::send(s, "b", 1, 0) != 1) ::_exit(6);
    ::read(cmd[0], &c, 1);
    ::_exit(0);
  }
  ::close(cmd[0]);
  auto ctx = Context::Background();
  ASSERT_TRUE((*server)->Accept(ctx, std::chrono::seconds(10)));
  auto connected = (*server)->Peer();
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->pid, child);

  platform::IdentityConfig config;
  config.machine = {1, 2, 3};
  KernelTokenSource tokens(config);
  auto peer = processPeer(tokens, static_cast<uint32_t>(connected->pid), 0, false);
  ASSERT_TRUE(peer) << peer.error().Text();

  std::byte buf[128];
  auto first = (*server)->Read(buf, ctx, std::chrono::seconds(10));
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->sender);
  auto ok = InspectPipeMessage(tokens, first->sender, "S-1-5-18", "", nullptr, peer->peer);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->Has(Role::Operator));  // LocalSystem is the owner named here

  ASSERT_EQ(::write(cmd[1], "d", 1), 1);
  auto second = (*server)->Read(buf, ctx, std::chrono::seconds(10));
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_TRUE(second->sender);
  EXPECT_EQ(second->sender->uid, 54321u);
  auto refused = InspectPipeMessage(tokens, second->sender, "S-1-5-18", "", nullptr, peer->peer);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrAuthorityRefused()));

  ::close(cmd[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  (void)(*server)->Close();
}

}  // namespace
}  // namespace kiv::host::machineservice
