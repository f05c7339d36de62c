/*
 * Configures and inspects links, addresses, routes and policy rules through libmnl. Each operation
 * opens its own Socket, fills a request in that socket's buffer with Header, and lets Run send it
 * and read to the end of the answer. Listings pass through callbacks that turn kernel messages
 * into entries keeping a raw copy, and deletions send that copy back under another type. The
 * Monitor stands apart: it keeps one subscribed socket open, reads it on its own thread and is
 * woken for shutdown by an eventfd.
 */
#include "engine/listener/tun/netlink.h"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "engine/common/errors/gofmt.h"

namespace veyra::listener::tun::netlink {

namespace {

// Anything other than 6 counts as IPv4.
int Family(int v) { return v == 6 ? AF_INET6 : AF_INET; }

Error SysError(const char* what, int err) {
  return Errorf("%s: %s", std::string(what), std::string(std::strerror(err)));
}

// One request socket per call: these run at start and stop, never on a hot path.
class Socket {
 public:
  // A constructor can't return an error, so a failed open or bind leaves nl_ null and Run turns
  // that into the error.
  Socket() : nl_(mnl_socket_open(NETLINK_ROUTE)) {
    if (nl_ && mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
      mnl_socket_close(nl_);
      nl_ = nullptr;
    }
  }
  ~Socket() {
    if (nl_) mnl_socket_close(nl_);
  }
  bool Ok() const { return nl_ != nullptr; }

  // Sends `nlh` and reads until its answer ends; `cb` sees each data message.
  Result<void> Run(const char* what, nlmsghdr* nlh, mnl_cb_t cb = nullptr, void* data = nullptr) {
    if (!nl_) return Unexpected(SysError(what, errno));
    // mnl_cb_run checks this number and the port id against each reply, so a message that answers
    // another request is not taken for this one's.
    nlh->nlmsg_seq = seq_ = static_cast<unsigned>(std::time(nullptr)) + counter_++;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return Unexpected(SysError(what, errno));
    unsigned port = mnl_socket_get_portid(nl_);
    // A dump may span several reads, each giving a positive result until the end marker returns
    // MNL_CB_STOP; an acknowledgement stops the loop as well. Requests therefore need NLM_F_ACK or
    // NLM_F_DUMP, or a successful one could leave this loop waiting for a reply that never comes.
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl_, buf_.data(), buf_.size());
      if (n < 0) return Unexpected(SysError(what, errno));
      int rc = mnl_cb_run(buf_.data(), static_cast<std::size_t>(n), seq_, port, cb, data);
      if (rc < 0) return Unexpected(SysError(what, errno));
      if (rc == MNL_CB_STOP) return {};
    }
  }

  std::vector<char>& Buffer() { return out_; }

 private:
  mnl_socket* nl_;
  unsigned seq_ = 0, counter_ = 0;
  // Replies and requests have separate buffers, so reading an answer doesn't overwrite the message
  // built in out_.
  std::vector<char> buf_ = std::vector<char>(MNL_SOCKET_BUFFER_SIZE * 4);
  std::vector<char> out_ = std::vector<char>(MNL_SOCKET_BUFFER_SIZE);
};

// The returned header lies inside the socket's buffer: it is valid while `s` lives, and a second
// call overwrites the first message. Zeroing the buffer means that fields a caller doesn't set go
// out as zero.
nlmsghdr* Header(Socket& s, std::uint16_t type, std::uint16_t flags) {
  std::memset(s.Buffer().data(), 0, s.Buffer().size());
  nlmsghdr* nlh = mnl_nlmsg_put_header(s.Buffer().data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  return nlh;
}

// The kernel tells the families' addresses apart by length too, so IPv4 is sent as the last 4
// bytes of the 16-byte form.
void PutAddr(nlmsghdr* nlh, std::uint16_t type, const netip::Addr& a) {
  const auto& b = a.As16();
  if (a.Is4())
    mnl_attr_put(nlh, type, 4, b.data() + 12);
  else
    mnl_attr_put(nlh, type, 16, b.data());
}

std::optional<netip::Addr> GetAddr(const nlattr* a) {
  auto len = mnl_attr_get_payload_len(a);
  auto* p = static_cast<const std::uint8_t*>(mnl_attr_get_payload(a));
  if (len == 4) return netip::Addr::From4({p[0], p[1], p[2], p[3]});
  if (len == 16) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), p, 16);
    return netip::Addr::From16(b);
  }
  return std::nullopt;
}

// Attributes of one message by type.
struct Attrs {
  // The pointers lead into the message being parsed, so they must not be kept beyond its callback.
  // A null entry means the attribute was absent.
  const nlattr* at[64] = {};
};
int CollectAttr(const nlattr* a, void* data) {
  auto* t = static_cast<Attrs*>(data);
  int type = mnl_attr_get_type(a);
  // Types from 64 up are skipped to stay inside the array; if a type repeats, the last one wins.
  if (type >= 0 && type < 64) t->at[type] = a;
  return MNL_CB_OK;
}

}  // namespace

Result<void> SetLinkUp(int index, int mtu, std::uint32_t gsoMaxSize) {
  Socket s;
  auto* nlh = Header(s, RTM_NEWLINK, NLM_F_ACK);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  ifi->ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to alter, so the link's other flags stay as they are.
  ifi->ifi_change = IFF_UP;
  mnl_attr_put_u32(nlh, IFLA_MTU, static_cast<std::uint32_t>(mtu));
  // Leaving the attribute out keeps the kernel's present limit.
  if (gsoMaxSize != 0) mnl_attr_put_u32(nlh, IFLA_GSO_MAX_SIZE, gsoMaxSize);
  return s.Run("set link up", nlh);
}

Result<void> AddAddress(int index, const netip::Prefix& p) {
  Socket s;
  // CREATE with REPLACE lets the call be repeated for an address that is already set, instead of
  // failing because it exists.
  auto* nlh = Header(s, RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<std::uint8_t>(p.addr().Is4() ? AF_INET : AF_INET6);
  ifa->ifa_prefixlen = static_cast<std::uint8_t>(p.bits());
  ifa->ifa_index = static_cast<unsigned>(index);
  // No duplicate address detection: the device has no other host on its link.
  if (p.addr().Is6()) ifa->ifa_flags = IFA_F_NODAD;
  // On a point-to-point link IFA_ADDRESS names the far end; the same value in both attributes
  // means there is no separate peer.
  PutAddr(nlh, IFA_LOCAL, p.addr());
  PutAddr(nlh, IFA_ADDRESS, p.addr());
  return s.Run("add address", nlh);
}

Result<void> AddRoute(int table, const netip::Prefix& dst, int oif) {
  Socket s;
  auto* nlh = Header(s, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  auto masked = dst.Masked();
  rt->rtm_family = static_cast<std::uint8_t>(masked.addr().Is4() ? AF_INET : AF_INET6);
  rt->rtm_dst_len = static_cast<std::uint8_t>(masked.bits());
  // The header field has only 8 bits. The number travels in RTA_TABLE instead, which also carries
  // tables above 255.
  rt->rtm_table = RT_TABLE_UNSPEC;
  rt->rtm_protocol = RTPROT_STATIC;
  // Link scope fits a route without a gateway: destinations are reached directly through `oif`.
  rt->rtm_scope = RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  mnl_attr_put_u32(nlh, RTA_TABLE, static_cast<std::uint32_t>(table));
  PutAddr(nlh, RTA_DST, masked.addr());
  mnl_attr_put_u32(nlh, RTA_OIF, static_cast<std::uint32_t>(oif));
  return s.Run("add route", nlh);
}

namespace {

struct RouteEntry {
  int family = 0;
  std::uint32_t table = 0;
  std::optional<netip::Prefix> dst;  // none: the default route
  int oif = 0;
  std::uint32_t metric = 0;
  std::uint8_t type = 0;
  std::vector<char> raw;  // the message, to delete it by
};

// Runs once per route message of a dump. The bytes are copied into `raw` because the message lies
// in the receive buffer, which the next read overwrites.
int CollectRoute(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::vector<RouteEntry>*>(data);
  auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  Attrs a;
  mnl_attr_parse(nlh, sizeof(rtmsg), CollectAttr, &a);
  RouteEntry e;
  e.family = rt->rtm_family;
  e.type = rt->rtm_type;
  // The attribute comes first, as the 8-bit header field can't hold a table number above 255.
  e.table = a.at[RTA_TABLE] ? mnl_attr_get_u32(a.at[RTA_TABLE]) : rt->rtm_table;
  if (a.at[RTA_DST])
    if (auto ip = GetAddr(a.at[RTA_DST])) e.dst = netip::Prefix(*ip, rt->rtm_dst_len);
  if (a.at[RTA_OIF]) e.oif = static_cast<int>(mnl_attr_get_u32(a.at[RTA_OIF]));
  if (a.at[RTA_PRIORITY]) e.metric = mnl_attr_get_u32(a.at[RTA_PRIORITY]);
  e.raw.assign(reinterpret_cast<const char*>(nlh),
               reinterpret_cast<const char*>(nlh) + nlh->nlmsg_len);
  out->push_back(std::move(e));
  return MNL_CB_OK;
}

// The request narrows the listing by family only, so callers pick out the table they want.
Result<std::vector<RouteEntry>> DumpRoutes(int family) {
  Socket s;
  auto* nlh = Header(s, RTM_GETROUTE, NLM_F_DUMP);
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rt->rtm_family = static_cast<std::uint8_t>(Family(family));
  std::vector<RouteEntry> out;
  if (auto r = s.Run("list routes", nlh, CollectRoute, &out); !r) return Unexpected(r.error());
  return out;
}

// Sends a stored message back as a delete.
Result<void> DeleteRaw(std::vector<char> raw, std::uint16_t type, const char* what) {
  Socket s;
  auto* nlh = reinterpret_cast<nlmsghdr*>(raw.data());
  // Sending the message back as it was listed names the exact route or rule, including attributes
  // this code never parses. Only the type and the flags change here, and Run gives it a new
  // sequence number.
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  return s.Run(what, nlh);
}

}  // namespace

// The listing is complete before the first deletion, so removing routes can't disturb it. One
// failure doesn't stop the rest; the last error is returned, and a table without routes is a
// success.
Result<void> FlushTable(int table, int family) {
  auto routes = DumpRoutes(family);
  if (!routes) return Unexpected(routes.error());
  Result<void> last;
  for (auto& r : *routes)
    if (r.table == static_cast<std::uint32_t>(table))
      if (auto d = DeleteRaw(std::move(r.raw), RTM_DELROUTE, "delete route"); !d) last = d;
  return last;
}

Result<void> AddRule(const Rule& r) {
  Socket s;
  auto* nlh = Header(s, RTM_NEWRULE, NLM_F_CREATE | NLM_F_ACK);
  auto* fr = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  fr->family = static_cast<std::uint8_t>(Family(r.family));
  fr->action = FR_ACT_TO_TBL;
  // As with routes, the table goes in a 32-bit attribute because the header field has 8 bits.
  fr->table = RT_TABLE_UNSPEC;
  mnl_attr_put_u32(nlh, FRA_PRIORITY, r.priority);
  mnl_attr_put_u32(nlh, FRA_TABLE, static_cast<std::uint32_t>(r.table));
  // A rule without a destination or a user range isn't limited by it. The destination has to be of
  // the rule's own family, since the header carries just one.
  if (r.dst) {
    auto m = r.dst->Masked();
    fr->dst_len = static_cast<std::uint8_t>(m.bits());
    PutAddr(nlh, FRA_DST, m.addr());
  }
  if (r.uids) {
    // Both ends of the range are inclusive.
    fib_rule_uid_range u{r.uids->start, r.uids->end};
    mnl_attr_put(nlh, FRA_UID_RANGE, sizeof u, &u);
  }
  return s.Run("add rule", nlh);
}

namespace {

struct RuleEntry {
  std::uint32_t priority = 0;
  std::uint32_t table = 0;
  std::optional<netip::Prefix> dst;
  std::optional<UidRange> uids;
  std::vector<char> raw;
};

int CollectRule(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::vector<RuleEntry>*>(data);
  auto* fr = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(nlh));
  Attrs a;
  mnl_attr_parse(nlh, sizeof(fib_rule_hdr), CollectAttr, &a);
  RuleEntry e;
  // The kernel leaves the attribute out for priority 0, so a missing one is read as 0.
  e.priority = a.at[FRA_PRIORITY] ? mnl_attr_get_u32(a.at[FRA_PRIORITY]) : 0;
  e.table = a.at[FRA_TABLE] ? mnl_attr_get_u32(a.at[FRA_TABLE]) : fr->table;
  if (a.at[FRA_DST])
    if (auto ip = GetAddr(a.at[FRA_DST])) e.dst = netip::Prefix(*ip, fr->dst_len);
  // The payload length is checked before the copy, so a shorter attribute is ignored and not read
  // past its end.
  if (a.at[FRA_UID_RANGE] &&
      mnl_attr_get_payload_len(a.at[FRA_UID_RANGE]) >= sizeof(fib_rule_uid_range)) {
    fib_rule_uid_range u;
    std::memcpy(&u, mnl_attr_get_payload(a.at[FRA_UID_RANGE]), sizeof u);
    e.uids = UidRange{u.start, u.end};
  }
  e.raw.assign(reinterpret_cast<const char*>(nlh),
               reinterpret_cast<const char*>(nlh) + nlh->nlmsg_len);
  out->push_back(std::move(e));
  return MNL_CB_OK;
}

Result<std::vector<RuleEntry>> DumpRules(int family) {
  Socket s;
  auto* nlh = Header(s, RTM_GETRULE, NLM_F_DUMP);
  auto* fr = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  fr->family = static_cast<std::uint8_t>(Family(family));
  std::vector<RuleEntry> out;
  if (auto r = s.Run("list rules", nlh, CollectRule, &out); !r) return Unexpected(r.error());
  return out;
}

}  // namespace

// Priority alone decides, whoever added the rule. The range must stay clear of 0, 32766 and 32767,
// where the kernel's default rules sit. A family that can't be listed doesn't keep the other from
// being cleared, and the last error is returned.
Result<void> DeleteRules(std::uint32_t from, std::uint32_t to) {
  Result<void> last;
  for (int family : {4, 6}) {
    auto rules = DumpRules(family);
    if (!rules) {
      last = Unexpected(rules.error());
      continue;
    }
    for (auto& r : *rules)
      if (r.priority >= from && r.priority <= to)
        if (auto d = DeleteRaw(std::move(r.raw), RTM_DELRULE, "delete rule"); !d) last = d;
  }
  return last;
}

Result<std::vector<std::string>> ListRules(int family) {
  auto rules = DumpRules(family);
  if (!rules) return Unexpected(rules.error());
  std::vector<std::string> out;
  for (const auto& r : *rules) {
    std::string line = std::to_string(r.priority) + " " + std::to_string(r.table);
    if (r.dst) line += " to " + r.dst->String();
    if (r.uids)
      line += " uidrange " + std::to_string(r.uids->start) + "-" + std::to_string(r.uids->end);
    out.push_back(std::move(line));
  }
  return out;
}

Result<std::string> InterfaceTowards(const netip::Addr& dst, const std::string& skip) {
  auto routes = DumpRoutes(dst.Is4() ? 4 : 6);
  if (!routes) return Unexpected(routes.error());
  const RouteEntry* best = nullptr;
  // Below any real prefix length, so a default route with 0 bits can still be chosen. It also
  // means `best` is set whenever the lengths compare equal below.
  int bestBits = -1;
  for (const auto& r : *routes) {
    // Routes without an output interface attribute have oif 0 and are passed over, as are types
    // such as local or blackhole.
    if (r.table != kMainTable || r.type != RTN_UNICAST || r.oif == 0) continue;
    int bits = r.dst ? r.dst->bits() : 0;
    if (r.dst && !r.dst->Contains(dst)) continue;
    char name[IF_NAMESIZE] = {};
    // The lookup also fails for a link that went away after the listing; such a route is skipped.
    if (!if_indextoname(static_cast<unsigned>(r.oif), name) || name == skip) continue;
    if (bits > bestBits || (bits == bestBits && r.metric < best->metric)) {
      best = &r;
      bestBits = bits;
    }
  }
  if (!best) return std::string();
  char name[IF_NAMESIZE] = {};
  // If the link disappears just now, `name` stays empty and the caller gets the same answer as for
  // no route.
  if_indextoname(static_cast<unsigned>(best->oif), name);
  return std::string(name);
}

namespace {

// Owns both descriptors and the thread. thread_ is declared last and started in the constructor's
// body, so Loop finds every other member initialised.
class MonitorImpl final : public Monitor {
 public:
  MonitorImpl(mnl_socket* nl, int wake, std::function<void()> cb)
      : nl_(nl), wake_(wake), cb_(std::move(cb)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~MonitorImpl() override { Close(); }
  void Close() override {
    // Only the first call does the work, which lets the destructor follow an explicit Close. It
    // must not be called from the callback: that runs on thread_, which would then join itself.
    if (closed_.exchange(true)) return;
    std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    // Joined before the descriptors are closed, because Loop may still be polling or reading them.
    if (thread_.joinable()) thread_.join();
    mnl_socket_close(nl_);
    ::close(wake_);
  }

 private:
  void Loop() {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    pollfd fds[2] = {{mnl_socket_get_fd(nl_), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The eventfd is written only by Close, so any event on it ends the thread; its counter
      // needn't be read.
      if (fds[1].revents) return;
      bool any = false;
      // Drains what is queued, so a burst of changes is one call.
      while (mnl_socket_recvfrom(nl_, buf.data(), buf.size()) > 0) {
        // The messages aren't looked at: the callback learns that something changed, not what, and
        // has to query the state it needs.
        any = true;
        // A poll with zero timeout asks whether more is queued, since another read on an empty
        // socket would block.
        pollfd again{mnl_socket_get_fd(nl_), POLLIN, 0};
        if (::poll(&again, 1, 0) <= 0) break;
      }
      // Skips the call once Close has begun; a callback already running is waited for by the join
      // there.
      if (any && !closed_) cb_();
    }
  }

  mnl_socket* nl_;
  int wake_;
  std::function<void()> cb_;
  std::atomic<bool> closed_ = false;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Monitor>> Monitor::Start(std::function<void()> onChange) {
  mnl_socket* nl = mnl_socket_open(NETLINK_ROUTE);
  if (!nl) return Unexpected(SysError("open netlink", errno));
  unsigned groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (mnl_socket_bind(nl, groups, MNL_SOCKET_AUTOPID) < 0) {
    // errno is saved first, as closing the socket may change it.
    int e = errno;
    mnl_socket_close(nl);
    return Unexpected(SysError("bind netlink", e));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    mnl_socket_close(nl);
    return Unexpected(SysError("eventfd", e));
  }
  // From here the monitor owns the socket and the eventfd; the error paths above have to close
  // what was opened before them.
  return std::unique_ptr<Monitor>(new MonitorImpl(nl, wake, std::move(onChange)));
}

}  // namespace veyra::listener::tun::netlink
