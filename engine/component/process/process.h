// The program behind a local socket: the kernel's socket table (sock_diag over netlink) gives the
// socket's owner uid and inode for a source address and port, /proc gives the process holding
// that inode and its executable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/errors/error.h"
#include "engine/common/netip/netip.h"

namespace veyra::component::process {

struct Owner {
  std::uint32_t Uid = 0;  // the socket's owner
  std::string Path;       // the executable of a process holding the socket
};

// `network` "tcp" or "udp". The socket bound to exactly `ip`:`port` wins; for UDP a socket bound
// to the unspecified address of the family on that port answers when none is. An IPv4 address
// looks at IPv4 sockets only (an IPv4-mapped IPv6 address at IPv6 ones).
// Errors: "invalid network", "process not found", or the system's.
Result<Owner> FindProcessName(std::string_view network, const netip::Addr& ip, std::uint16_t port);

// Makes FindProcessName the tunnel's process finder.
void Install();

}  // namespace veyra::component::process
