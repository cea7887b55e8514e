// For tests that listen on fixed ports (3389, 443, 3391, ...): the calling process moved into a
// network namespace of its own, where nothing else of the machine listens, with loopback up.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kiv::platform::testing {

// Unshares the network namespace and brings its loopback interface up. Call before any thread
// starts (only the calling thread moves). False with errno set when either step failed.
inline bool EnterOwnNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

}  // namespace kiv::platform::testing
