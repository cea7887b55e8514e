// The TCP listener table: the listening TCP sockets of this network namespace with the
// processes that hold them, from the kernel's socket diagnostics (or the text tables
// /proc/net/tcp and /proc/net/tcp6) and the socket inodes behind each process's descriptors.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace kiv::platform {

struct TcpRow {
  bool ipv6 = false;
  std::array<uint8_t, 16> address{};  // network order; an IPv4 address fills the first 4 bytes
  uint16_t port = 0;
  uint32_t state = 0;  // 0x0A is listening
  uint64_t inode = 0;
  std::array<uint8_t, 16> remote_address{};  // as address; zero on a listening row
  uint16_t remote_port = 0;
  uint32_t uid = 0;  // the socket's owner
};

inline constexpr uint32_t kTcpListen = 0x0A;

// Parses the text of /proc/net/tcp (ipv6 false) or /proc/net/tcp6. Any malformed row refuses
// the whole table.
Result<std::vector<TcpRow>> ParseTcpTable(std::string_view text, bool ipv6);

// Reads /proc/net/tcp or /proc/net/tcp6 (a missing tcp6 is an empty table).
Result<std::vector<TcpRow>> ReadTcpTable(bool ipv6);

// The processes holding each of the given socket inodes (scanning /proc/<pid>/fd). A socket that
// several processes hold lists them all; one held by a process this caller cannot inspect may
// list none (its owner unknown, never guessed). A caller holding CAP_SYS_PTRACE with it off has it
// on, on the calling thread, for the scan only.
std::map<uint64_t, std::vector<pid_t>> SocketOwners(const std::set<uint64_t>& inodes);

struct TcpListener {
  TcpRow row;
  std::vector<pid_t> owners;
  bool Loopback4() const {
    return !row.ipv6 && row.address[0] == 127 && row.address[1] == 0 && row.address[2] == 0 && row.address[3] == 1;
  }
};

// Whether this process holds the socket `inode` among its descriptors (one read of its own
// descriptor table, whatever the sockets of other processes).
Result<bool> ThisProcessHoldsSocket(uint64_t inode);

// The connected socket whose own end is local_address:local_port and whose peer is
// remote_address:remote_port (addresses as TcpRow holds them): its row in the text table (read
// whole), or none when the table has no such row.
Result<std::optional<TcpRow>> ConnectedRow(bool ipv6, const std::array<uint8_t, 16>& local_address,
                                           uint16_t local_port, const std::array<uint8_t, 16>& remote_address,
                                           uint16_t remote_port);

// The same row asked of the kernel for that one socket (a socket diagnostics lookup by its
// address pair, whose cost does not grow with the other sockets of the system), without reading
// the table; ErrDiagUnavailable when this system offers no such lookup.
Result<std::optional<TcpRow>> ConnectedSocket(bool ipv6, const std::array<uint8_t, 16>& local_address,
                                              uint16_t local_port, const std::array<uint8_t, 16>& remote_address,
                                              uint16_t remote_port);

// The owner uid of the connected socket whose own end is local_address:local_port and whose peer
// is remote_address:remote_port (addresses as TcpRow holds them), or none when the table has no
// such row.
Result<std::optional<uint32_t>> ConnectedRowUid(bool ipv6, const std::array<uint8_t, 16>& local_address,
                                                uint16_t local_port, const std::array<uint8_t, 16>& remote_address,
                                                uint16_t remote_port);

// The same answer asked of the kernel for that one socket (as ConnectedSocket).
Result<std::optional<uint32_t>> ConnectedSocketUid(bool ipv6, const std::array<uint8_t, 16>& local_address,
                                                   uint16_t local_port, const std::array<uint8_t, 16>& remote_address,
                                                   uint16_t remote_port);
const Error& ErrDiagUnavailable();  // "tcp table: socket diagnostics unavailable"

// The listeners on `port` of one family, with their owners, as the kernel's socket diagnostics
// dump its listening table: taken whole, so a listener is never passed over while other sockets
// come and go (as a read of the text table may). ErrDiagUnavailable, never an empty list, when
// this system offers no such dump or its answer is not one.
Result<std::vector<TcpListener>> ListenersOnPort(uint16_t port, bool ipv6);

}  // namespace kiv::platform
