/*
 * Maps a local address and port to the executable that holds the socket, on Linux. A lookup runs
 * in two steps: a netlink sock_diag dump turns address and port into a socket inode and uid, then
 * a walk of /proc looks for a process with a descriptor on that inode and reads its exe link.
 * Nothing is cached, so each lookup repeats both steps. Install hands the lookup to the tunnel
 * package as its process finder.
 */
#include "engine/component/process/process.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/tunnel/tunnel.h"

namespace veyra::component::process {

namespace {

Error SystemError(int e) { return Error::FromCode(std::error_code(e, std::generic_category())); }

// Closes the netlink socket on every return path of Dump, including the early return on an exact
// match, which leaves the rest of the dump unread.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Found {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

struct Matches {
  std::optional<Found> exact;
  std::optional<Found> wildcard;  // the last socket on the unspecified address
};

// One sock_diag dump of `family` sockets of `protocol` whose source port is `port` (a kernel-side
// filter; the port is checked again here).
Result<Matches> Dump(int family, int protocol, const netip::Addr& ip, std::uint16_t port) {
  Fd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (s.fd < 0) return Unexpected(SystemError(errno));

  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
    nlattr bcAttr;
    inet_diag_bc_op bc[2];
  } msg{};
  // "sport == port": true jumps to the end (accept), false past it (reject).
  msg.bc[0] = {INET_DIAG_BC_S_EQ, sizeof(inet_diag_bc_op) * 2, sizeof(inet_diag_bc_op) * 2 + 4};
  // This slot is the operand of the comparison, not an instruction: the kernel takes the port from
  // its last field, in host byte order. Ops are 4 bytes, so the program is 8 long and the jumps
  // above are 8 (exactly the end) and 12 (past it).
  msg.bc[1] = {0, 0, port};
  msg.bcAttr.nla_type = INET_DIAG_REQ_BYTECODE;
  msg.bcAttr.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + sizeof msg.bc);
  msg.nh.nlmsg_len = sizeof msg;
  msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = static_cast<std::uint8_t>(family);
  msg.req.sdiag_protocol = static_cast<std::uint8_t>(protocol);
  // One bit per TCP state; with all set, listening and unconnected sockets are dumped too, not
  // just established ones.
  msg.req.idiag_states = ~0U;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Unexpected(SystemError(errno));

  const auto want = ip.As16();
  Matches m;
  std::vector<char> buf(64 * 1024);  // malloc's alignment suits nlmsghdr
  while (true) {
    auto n = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(SystemError(errno));
    }
    if (n == 0) return m;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return m;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
          return Unexpected("netlink: short error");
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        // The kernel reports a negated errno, so -13 becomes 13 (EACCES).
        return Unexpected(SystemError(-e->error));
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(d->id.idiag_sport) != port || d->idiag_inode == 0) continue;  // 0: no owner left
      std::array<std::uint8_t, 16> src{};
      if (family == AF_INET) {
        // Builds the IPv4-mapped form ::ffff:a.b.c.d, which Unmap below turns back into a plain
        // IPv4 address so that it can equal `ip`.
        src[10] = src[11] = 0xff;
        std::memcpy(src.data() + 12, d->id.idiag_src, 4);
      } else {
        std::memcpy(src.data(), d->id.idiag_src, 16);
      }
      Found f{d->idiag_uid, d->idiag_inode};
      auto a = netip::Addr::From16(src);
      if (family == AF_INET) a = a.Unmap();
      if (a == ip) {
        m.exact = f;
        return m;
      }
      if (a.IsUnspecified()) m.wildcard = f;
    }
  }
}

bool AllDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Compares the target of each descriptor link with `link`. A process that has exited or whose fd
// directory may not be read counts as not holding the socket. readlinkat adds no terminator, hence
// the length check before memcmp; a target cut at 63 bytes can't match, since a socket link has at
// most 29.
bool HoldsInode(const std::string& pid, const std::string& link) {
  std::string dir = "/proc/" + pid + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  char target[64];
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto n = ::readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    if (link.size() == static_cast<std::size_t>(n) && std::memcmp(target, link.data(), n) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The executable of a process holding socket `inode`; processes of `uid` are searched first.
Result<std::string> OwnerPath(std::uint64_t inode, std::uint32_t uid) {
  // The text the kernel shows for a socket descriptor, such as socket:[12345] for inode 12345.
  std::string link = "socket:[" + std::to_string(inode) + "]";
  std::vector<std::string> mine, others;
  DIR* d = ::opendir("/proc");
  if (!d) return Unexpected(SystemError(errno));
  while (auto* e = ::readdir(d)) {
    if (!AllDigits(e->d_name)) continue;
    struct stat st {};
    // The process may have exited since readdir returned it.
    if (::fstatat(dirfd(d), e->d_name, &st, 0) != 0) continue;
    (st.st_uid == uid ? mine : others).emplace_back(e->d_name);
  }
  ::closedir(d);
  // The uid only sets the order: a socket can be held by a process of another user, for example
  // after it was inherited or passed on.
  for (auto* list : {&mine, &others})
    for (auto& pid : *list) {
      if (!HoldsInode(pid, link)) continue;
      char path[4096];
      auto n = ::readlink(("/proc/" + pid + "/exe").c_str(), path, sizeof path - 1);
      if (n < 0) return Unexpected(SystemError(errno));
      return std::string(path, static_cast<std::size_t>(n));
    }
  return Unexpected("process not found");
}

}  // namespace

Result<Owner> FindProcessName(std::string_view network, const netip::Addr& ip, std::uint16_t port) {
  int protocol;
  if (network == "tcp")
    protocol = IPPROTO_TCP;
  else if (network == "udp")
    protocol = IPPROTO_UDP;
  else
    return Unexpected("invalid network");
  int family = ip.Is4() ? AF_INET : AF_INET6;
  auto m = Dump(family, protocol, ip, port);
  if (!m) return Unexpected(m.error());
  // An exact match decides the result: if its owner can't be found, that error is returned and the
  // wildcard is not tried.
  if (m->exact) {
    auto p = OwnerPath(m->exact->inode, m->exact->uid);
    if (!p) return Unexpected(p.error());
    return Owner{m->exact->uid, std::move(*p)};
  }
  if (protocol == IPPROTO_UDP && m->wildcard) {
    if (auto p = OwnerPath(m->wildcard->inode, m->wildcard->uid))
      return Owner{m->wildcard->uid, std::move(*p)};
  }
  return Unexpected("process not found");
}

void Install() {
  tunnel::SetProcessFinder([](std::string_view network, const netip::Addr& ip,
                              std::uint16_t port) -> Result<tunnel::ProcessInfo> {
    auto o = FindProcessName(network, ip, port);
    if (!o) return Unexpected(o.error());
    return tunnel::ProcessInfo{std::move(o->Path), o->Uid};
  });
}

}  // namespace veyra::component::process
