/*
 * Turns a network name, an address text and options into a connected stream or a bound UDP socket.
 * A dial runs ApplyOptions, resolves the host in ParseAddr, then picks a strategy: addresses one
 * after another, all at once, or IPv4 against IPv6. Whichever is picked, each single address goes
 * through DialOne, which applies interface, mark and Fast Open settings. Racing tasks share a Race
 * object that collects their results and closes connections nobody takes. ListenPacket skips the
 * strategies and builds its socket itself, running the socket controls before bind. Process-wide
 * defaults live in atomics and are read afresh per call.
 */
#include "engine/component/dialer/dialer.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/signal.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/dialer/conns.h"
#include "engine/component/dialer/tfo.h"
#include "engine/component/sockopt/sockopt.h"
#include "engine/log/log.h"

#ifndef SO_BINDTOIFINDEX
// For system headers that lack the constant. A running kernel that does not know the option
// answers ENOPROTOOPT, which BindControl handles by binding through the name.
#define SO_BINDTOIFINDEX 62
#endif

namespace veyra::component::dialer {

namespace asio = boost::asio;
using resolver::Addrs;
using OptionsPtr = std::shared_ptr<const Options>;

namespace {

// Holds a pointer to immutable text that is replaced whole, so a reader works on a consistent
// snapshot while another thread stores a new name. It starts at an empty string and is never set
// to null, so readers dereference it without a check.
std::atomic<std::shared_ptr<const std::string>> defaultInterface{
    std::make_shared<const std::string>()};
std::atomic<std::int32_t> globalRoutingMark{0};
// Keeps tcpConcurrent and parallelStrategy changing together; dials read only the atomic and don't
// take this lock.
std::mutex dialMu;
bool tcpConcurrent = false;                 // written under dialMu
std::atomic<bool> parallelStrategy{false};  // the selector DialContext reads
std::atomic<bool> ip4pEnabled{false};

// The default argument is evaluated at the call, so call this straight after the failing system
// call, before anything else can overwrite errno.
Error Errno(int e = errno) { return Error::FromCode(std::error_code(e, std::system_category())); }

// What one racing task hands back.
struct DialResult {
  netip::Addr ip;
  ConnPtr conn;
  Error err;
  // Set by RaceFamily and read by DualStackDial; RaceOne leaves it false because ParallelDial
  // takes the first connection from any address.
  bool isPrimary = false;
};

// The hand-off between racing tasks and the dial that waits for them. Once the dial has
// returned (done), a task that finishes closes its own connection.
class Race {
 public:
  explicit Race(const constant::Executor& ex) : signal_(ex) {}

  // Takes ownership of the result. An error that arrives after the race is done is simply dropped,
  // since there is nothing to close.
  void Deliver(DialResult r) {
    {
      // Testing done_ and queueing happen under the lock that Finish takes, so a result is either
      // queued in time for Finish to collect it or sees done_ set. Splitting the two steps could
      // strand an open connection in the queue.
      std::lock_guard lock(mu_);
      if (!done_) results_.push_back(std::move(r));
    }
    // Moved from when handed over; still ours when the dial has already returned.
    if (r.conn) {
      // Runs after the lock is released, so closing does not hold up other tasks that deliver.
      r.conn->Close();
      return;
    }
    signal_.Notify();
  }

  // Does not wait: an empty result means nothing is queued right now, not that the race is over.
  // Callers count what they pop to know when all tasks have reported.
  std::optional<DialResult> Pop() {
    std::lock_guard lock(mu_);
    if (results_.empty()) return std::nullopt;
    auto r = std::move(results_.front());
    results_.pop_front();
    return r;
  }

  // Waits for a delivery, at most until `dl` (zero: no limit).
  Task<void> Wait(constant::Deadline dl) { return signal_.Wait(dl); }

  // Handed over but never taken: those are closed here.
  void Finish() {
    // The queue is swapped out under the lock and closed after it. A second call would find the
    // queue empty and do nothing.
    std::deque<DialResult> left;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      left.swap(results_);
    }
    for (auto& r : left)
      if (r.conn) r.conn->Close();
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  std::deque<DialResult> results_;
  net::Signal signal_;
};

// Marks the race done however the waiting dial ends (return or destroyed frame).
struct RaceGuard {
  std::shared_ptr<Race> race;
  ~RaceGuard() { race->Finish(); }
};

using FamilyDial = Task<Result<ConnPtr>> (*)(context::Context, std::string, Addrs, std::string,
                                             OptionsPtr);

ControlFn MarkControl(std::int32_t mark) {
  return [mark](const std::string&, const std::string&, int fd) -> Result<void> {
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      // Setting a mark needs CAP_NET_ADMIN; without it the dial goes on unmarked.
      static std::once_flag once;
      // Captured before call_once, because the logging inside may change errno. The flag is shared
      // by all controls made here, so the warning appears once per process, not once per mark.
      Error e = Errno();
      std::call_once(once, [&] { log::Warnln("Routing mark on socket failed: %v", e); });
    }
    return {};
  };
}

// Ties the dial to the interface through a socket control, keeping any control the dialer already
// carries. An unknown interface fails the dial.
Result<void> BindIfaceToDialer(const std::string& name, PlatformDialer& d) {
  auto in = iface::ResolveInterface(name);
  if (!in) return Unexpected(in.error());
  d.Control = ChainControl(std::move(d.Control), BindControl(*in));
  return {};
}

// Binds by source address instead of by device: the dial leaves from an address the interface
// owns. Destinations that are not a global unicast IP, such as loopback, succeed with no binding
// at all.
Result<void> FallbackBindIfaceToDialer(const std::string& name, PlatformDialer& d,
                                       const std::string& network, const std::string& address) {
  auto ap = netip::AddrPort::Parse(address);
  if (!ap || !ap->addr().IsGlobalUnicast()) return {};
  // A local port the dialer already asked for is kept; only the address part is replaced. Zero
  // leaves the port choice to the system.
  std::uint16_t port = d.LocalAddr ? d.LocalAddr->port() : 0;
  auto local = LookupLocalAddrFromIfaceName(name, network, ap->addr(), port);
  if (!local) return Unexpected(local.error());
  d.LocalAddr = *local;
  return {};
}

// The per-address dial.
Task<Result<ConnPtr>> DialOne(context::Context ctx, std::string network, netip::Addr ip,
                              std::string port, OptionsPtr opt) {
  // Must come before the address text is built, since it can replace both address and port; the
  // interface checks below then see the real destination.
  if (ip4pEnabled) std::tie(ip, port) = detail::LookupIP4P(ip, port);
  std::string address = netip::JoinHostPort(ip.String(), port);
  // A custom dialer that is not a PlatformDialer gets the address as it is: the keepalive,
  // interface, mark and Fast Open steps below are skipped for it. With no dialer set the cast
  // yields null and a default PlatformDialer is used.
  auto* platform = dynamic_cast<PlatformDialer*>(opt->netDialer.get());
  if (opt->netDialer && !platform)
    co_return co_await opt->netDialer->DialContext(ctx, network, address);
  // Works on a copy, because the options are shared by tasks dialing at the same time and the
  // steps below change Control and LocalAddr for this address only.
  PlatformDialer d = platform ? *platform : PlatformDialer{};
  keepalive::SetNetDialer(d.KeepAlive);
  if (opt->mpTcp) d.MultipathTCP = true;
  if (!opt->interfaceName.empty()) {
    auto r = opt->fallbackBind ? FallbackBindIfaceToDialer(opt->interfaceName, d, network, address)
                               : BindIfaceToDialer(opt->interfaceName, d);
    if (!r) co_return Unexpected(r.error());
  }
  if (opt->routingMark != 0)
    d.Control = ChainControl(std::move(d.Control), MarkControl(opt->routingMark));
  // Fast Open is a stream facility; datagram dials ignore it.
  if (opt->tfo && network.starts_with("tcp"))
    co_return DialTFO(co_await asio::this_coro::executor, d, network, address);
  co_return co_await d.DialContext(ctx, network, address);
}

// Tries the addresses in the given order and stops at the first connection, so a later address
// waits until the earlier ones have failed. If all fail, the caller gets every error joined, in
// dial order.
Task<Result<ConnPtr>> SerialDial(context::Context ctx, std::string network, Addrs ips,
                                 std::string port, OptionsPtr opt) {
  // Without this check an empty list would skip the loop and join no errors at all, hiding the
  // reason for the failure.
  if (ips.empty()) co_return Unexpected(ErrNoIPAddress());
  std::vector<Error> errs;
  for (const auto& ip : ips) {
    auto c = co_await DialOne(ctx, network, ip, port, opt);
    if (c) co_return std::move(*c);
    errs.push_back(c.error());
  }
  co_return Unexpected(Error::Join(std::move(errs)));
}

// Takes its arguments by value, as it may still be running after the dial that spawned it has
// returned. The shared pointer keeps the Race alive until the result is delivered.
Task<void> RaceOne(std::shared_ptr<Race> race, context::Context ctx, std::string network,
                   netip::Addr ip, std::string port, OptionsPtr opt) {
  auto c = co_await DialOne(ctx, network, ip, port, opt);
  DialResult r;
  r.ip = ip;
  if (c)
    r.conn = std::move(*c);
  else
    r.err = c.error();
  race->Deliver(std::move(r));
}

// Dials all addresses at once and returns the first connection to arrive. The losing dials are not
// cancelled here; they run to their end and Race closes whatever they open.
Task<Result<ConnPtr>> ParallelDial(context::Context ctx, std::string network, Addrs ips,
                                   std::string port, OptionsPtr opt) {
  if (ips.empty()) co_return Unexpected(ErrNoIPAddress());
  auto ex = co_await asio::this_coro::executor;
  RaceGuard guard{std::make_shared<Race>(ex)};
  for (const auto& ip : ips)
    runtime::Spawn(ex, RaceOne(guard.race, ctx, network, ip, port, opt), "parallel dial");
  std::vector<Error> errs;
  // Only popped results count, so a wakeup that finds the queue empty just waits again. With three
  // addresses of which two fail first, got reaches 2 and the third result decides. The wait has no
  // limit of its own, so it relies on each task delivering exactly once.
  for (std::size_t got = 0; got < ips.size();) {
    auto r = guard.race->Pop();
    if (!r) {
      co_await guard.race->Wait(constant::Deadline());
      continue;
    }
    ++got;
    // Leaving the function runs the guard, which closes connections already queued and makes later
    // deliveries close their own.
    if (r->conn) co_return std::move(r->conn);
    errs.push_back(r->err);
  }
  co_return Unexpected(Error::Join(std::move(errs)));
}

// Dials one whole family with the given strategy and delivers a single result for it, so
// DualStackDial counts families, not addresses.
Task<void> RaceFamily(FamilyDial dial, std::shared_ptr<Race> race, context::Context ctx,
                      std::string network, Addrs ips, std::string port, OptionsPtr opt,
                      bool primary) {
  auto c = co_await dial(ctx, network, ips, port, opt);
  DialResult r;
  r.isPrimary = primary;
  if (c)
    r.conn = std::move(*c);
  else
    r.err = c.error();
  race->Deliver(std::move(r));
}

// Races the IPv4 list against the IPv6 list. A connection from a primary family wins at once; one
// from the other family is held back as a fallback to give the preferred family time. With no
// preference both families are primary, so the first connection wins.
Task<Result<ConnPtr>> DualStackDial(FamilyDial dial, context::Context ctx, std::string network,
                                    Addrs ips, std::string port, OptionsPtr opt) {
  Addrs v4, v6;
  // An IPv4 address in mapped IPv6 form counts as IPv4.
  for (const auto& ip : ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip);
  if (v4.empty() && v6.empty()) co_return Unexpected(ErrNoIPAddress());
  if (v4.empty() || v6.empty()) {
    // One family: nothing to race, and a lone task's result would be taken at once anyway.
    auto c = co_await dial(ctx, network, ips, port, opt);
    if (!c) co_return Unexpected(Errorf("connect failed: %w", c.error()));
    co_return c;
  }
  auto ex = co_await asio::this_coro::executor;
  RaceGuard guard{std::make_shared<Race>(ex)};
  std::size_t tasks = 0;
  if (!v4.empty()) {
    ++tasks;
    // Primary unless the other family is preferred: prefer 4 makes this task primary and the IPv6
    // one not, while prefer 0 makes both primary.
    runtime::Spawn(ex, RaceFamily(dial, guard.race, ctx, network, v4, port, opt, opt->prefer != 6),
                   "dual-stack dial");
  }
  if (!v6.empty()) {
    ++tasks;
    runtime::Spawn(ex, RaceFamily(dial, guard.race, ctx, network, v6, port, opt, opt->prefer != 4),
                   "dual-stack dial");
  }
  // Ticks fall at fixed multiples of the period from here, not a full period after the fallback
  // arrives. With period P, a fallback connected at 0.4P is used at P, and one connected at 1.2P
  // is used at 2P, unless the primary connects or fails first.
  auto nextTick = constant::DeadlineClock::now() + kFallbackPeriod;
  std::deque<Error> errs;
  ConnPtr fallback;
  bool tick = false;
  for (std::size_t got = 0;;) {
    // Empties the queue before any decision, so a primary connection that is already waiting beats
    // a fallback whose tick has come.
    while (auto r = guard.race->Pop()) {
      ++got;
      if (r->conn) {
        if (r->isPrimary) {
          if (fallback) fallback->Close();
          co_return std::move(r->conn);
        }
        if (!fallback)
          fallback = std::move(r->conn);
        else
          r->conn->Close();
        continue;
      }
      auto e = Errorf("connect failed: %w", r->err);
      // Primary errors go to the front, so the joined error leads with the preferred family
      // whichever failed first.
      if (r->isPrimary)
        errs.push_front(std::move(e));
      else
        errs.push_back(std::move(e));
    }
    // Both families have reported, so no primary connection can come any more and the fallback is
    // used without waiting for the tick.
    if (got == tasks) {
      if (fallback) co_return std::move(fallback);
      co_return Unexpected(Error::Join({errs.begin(), errs.end()}));
    }
    if (tick && fallback) co_return std::move(fallback);
    // A tick counts for one pass only; a fallback that arrives later has to wait for the next one.
    tick = false;
    co_await guard.race->Wait(nextTick);
    auto now = constant::DeadlineClock::now();
    // The wait also ends on a delivery, so the clock decides whether this was a tick. After a late
    // wakeup the loop below skips the missed ticks, leaving nextTick in the future.
    if (now >= nextTick) {
      tick = true;
      while (nextTick <= now) nextTick += kFallbackPeriod;
    }
  }
}

// The network name picks the lookup: a name ending in 4 or 6 asks for that family alone, others
// ask for both. Without a resolver in the options, the proxy server host resolver is used.
Task<Result<std::pair<Addrs, std::string>>> ParseAddr(context::Context ctx,
                                                      const std::string& network,
                                                      const std::string& address,
                                                      const Options& opt) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return Unexpected(hp.error());
  auto [host, port] = std::move(*hp);
  auto r = opt.resolver ? opt.resolver : resolver::ProxyServerHostResolver();
  Result<Addrs> ips;
  if (network == "tcp4" || network == "udp4") {
    ips = co_await resolver::LookupIPv4WithResolver(ctx, host, r);
  } else if (network == "tcp6" || network == "udp6") {
    ips = co_await resolver::LookupIPv6WithResolver(ctx, host, r);
  } else {
    ips = co_await resolver::LookupIPWithResolver(ctx, host, r);
  }
  if (!ips) co_return Unexpected(Errorf("dns resolve failed: %w", ips.error()));
  // Mapped addresses become plain IPv4, so the family split and the address text passed to the
  // dialer treat them as IPv4.
  for (auto& ip : *ips) ip = ip.Unmap();
  co_return std::pair{std::move(*ips), std::move(port)};
}

// Reads a listen address without resolving names: the host must be an IP literal or empty. An
// empty result means the text is invalid, while an AddrPort whose address is not valid stands for
// any local address.
std::optional<netip::AddrPort> ListenAddr(const std::string& address) {
  if (address.empty()) return netip::AddrPort();
  auto hp = netip::SplitHostPort(address);
  if (!hp) return std::nullopt;
  unsigned port = 0;
  for (char c : hp->second) {
    // Testing the range before each multiplication keeps the number from overflowing on long
    // input. For 700000 the value is 70000 when the sixth digit comes, and it is refused here;
    // 70000 itself is caught after the loop.
    if (c < '0' || c > '9' || port > 65535) return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  netip::Addr ip;
  if (!hp->first.empty()) {
    auto a = netip::Addr::Parse(hp->first);
    if (!a) return std::nullopt;
    ip = a->Unmap();
  }
  return netip::AddrPort(ip, static_cast<std::uint16_t>(port));
}

}  // namespace

void SetDefaultInterface(std::string name) {
  defaultInterface.store(std::make_shared<const std::string>(std::move(name)));
}
std::string DefaultInterface() { return *defaultInterface.load(); }
std::string SwapDefaultInterface(std::string name) {
  return *defaultInterface.exchange(std::make_shared<const std::string>(std::move(name)));
}
// Compares the text, although the atomic swap itself compares pointers. A failed swap reloads cur,
// so each round tests the name now in force.
bool CompareAndSwapDefaultInterface(const std::string& expected, std::string name) {
  auto next = std::make_shared<const std::string>(std::move(name));
  auto cur = defaultInterface.load();
  // The pointer may change under an equal text; retry until the text differs or the swap holds.
  while (*cur == expected)
    if (defaultInterface.compare_exchange_weak(cur, next)) return true;
  return false;
}
void SetGlobalRoutingMark(std::int32_t mark) { globalRoutingMark.store(mark); }
std::int32_t GlobalRoutingMark() { return globalRoutingMark.load(); }

void SetTcpConcurrent(bool on) {
  std::lock_guard lock(dialMu);
  tcpConcurrent = on;
  parallelStrategy.store(on);
}

bool GetTcpConcurrent() {
  std::lock_guard lock(dialMu);
  return tcpConcurrent;
}

// Sets the switch that DialOne reads for each address; dials already past that point are not
// affected.
void GetIP4PEnable(bool on) { ip4pEnabled.store(on); }

const Error& ErrNoIPAddress() {
  static const Error e = Error::New("no ip address");
  return e;
}

const Error& ErrInvalidNetworkStack() {
  static const Error e = Error::New("invalided network stack");
  return e;
}

// Starts from the process-wide interface and mark, then runs the options in order, so a later
// option overrides both the defaults and earlier options. Null options are skipped.
Options ApplyOptions(const std::vector<Option>& opts) {
  Options o;
  o.interfaceName = DefaultInterface();
  o.routingMark = GlobalRoutingMark();
  for (const auto& f : opts)
    if (f) f(o);
  return o;
}

Task<Result<ConnPtr>> DialContext(context::Context ctx, std::string network, std::string address,
                                  std::vector<Option> opts) {
  auto opt = std::make_shared<const Options>(ApplyOptions(opts));
  // A forced family rewrites the name before resolving, so it governs the lookup as well as the
  // dial: with network 6, both tcp and tcp4 become tcp6. A name without tcp in it becomes udp4 or
  // udp6.
  if (opt->network == 4 || opt->network == 6)
    network =
        (network.find("tcp") != std::string::npos ? "tcp" : "udp") + std::to_string(opt->network);
  auto parsed = co_await ParseAddr(ctx, network, address, *opt);
  if (!parsed) co_return Unexpected(parsed.error());
  auto& [ips, port] = *parsed;
  bool parallel = parallelStrategy.load();
  if (network == "tcp" || network == "udp") {
    // Without a preference all addresses race as equals. With one, the families race each other
    // and the addresses inside each family race too, so the preferred family keeps its head start.
    if (parallel && opt->prefer == 0)
      co_return co_await ParallelDial(ctx, network, std::move(ips), port, opt);
    co_return co_await DualStackDial(parallel ? &ParallelDial : &SerialDial, ctx, network,
                                     std::move(ips), port, opt);
  }
  if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    if (parallel) co_return co_await ParallelDial(ctx, network, std::move(ips), port, opt);
    co_return co_await SerialDial(ctx, network, std::move(ips), port, opt);
  }
  co_return Unexpected(ErrInvalidNetworkStack());
}

Task<Result<PacketConnPtr>> ListenPacket(context::Context ctx, std::string network,
                                         std::string address, netip::AddrPort rAddrPort,
                                         std::vector<Option> opts) {
  (void)rAddrPort;  // only the binding of a dial looks at the destination
  Options opt = ApplyOptions(opts);
  if (ctx.Done()) co_return Unexpected(ctx.Err());
  if (!network.starts_with("udp"))
    co_return Unexpected(Sprintf("listen %s: unknown network", network));
  ControlFn control;
  if (opt.addrReuse)
    control = [](const std::string&, const std::string&, int fd) {
      return sockopt::RawConnReuseaddr(fd);
    };
  if (!opt.interfaceName.empty()) {
    if (opt.fallbackBind) {
      // The host part is replaced by the interface's own address and only the port survives. A
      // text that does not parse counts as port 0.
      auto la = ListenAddr(address);
      auto local = LookupLocalAddrFromIfaceName(opt.interfaceName, network, netip::Addr(),
                                                la ? la->port() : 0);
      if (!local) co_return Unexpected(local.error());
      address = local->String();
    } else {
      auto in = iface::ResolveInterface(opt.interfaceName);
      if (!in) co_return Unexpected(in.error());
      control = ChainControl(std::move(control), BindControl(*in));
    }
  }
  if (opt.routingMark != 0)
    control = ChainControl(std::move(control), MarkControl(opt.routingMark));

  auto local = ListenAddr(address);
  if (!local) co_return Unexpected(Sprintf("listen %s %s: invalid address", network, address));
  // Anything not clearly IPv4 gets an IPv6 socket, including plain udp with no host, which then
  // serves both families.
  bool v4 = network == "udp4" || (local->addr().IsValid() && local->addr().Is4());
  if (network == "udp6" && v4)
    co_return Unexpected(Sprintf("listen %s %s: address family mismatch", network, address));
  auto fd = OpenSocket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM, false);
  // Only plain udp without a host may switch family; an explicit IPv6 request must fail instead.
  if (!fd && !v4 && network == "udp" && !local->addr().IsValid()) {
    v4 = true;  // no IPv6 on this machine
    fd = OpenSocket(AF_INET, SOCK_DGRAM, false);
  }
  if (!fd) co_return Unexpected(fd.error());
  // Closes the socket on every early return below. The last line puts -1 here when it hands the
  // descriptor over, so it is not closed twice.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } guard{*fd};
  if (!v4) {
    // Zero lets the IPv6 socket carry IPv4 traffic in mapped form. It is set before bind because
    // Linux refuses the change afterwards.
    int only = network == "udp6" ? 1 : 0;
    ::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (control) {
    // Passes the concrete family, since BindControl ignores a plain udp. It has to run before bind
    // for address reuse to take effect.
    auto r = control(v4 ? "udp4" : "udp6", address.empty() ? ":0" : address, *fd);
    if (!r) co_return Unexpected(r.error());
  }
  // Starts zeroed, so when no host was given the address stays the wildcard, and port 0 lets the
  // system choose one.
  sockaddr_storage ss{};
  socklen_t len;
  if (v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(local->port());
    if (local->addr().IsValid()) std::memcpy(&in->sin_addr, local->addr().As4().data(), 4);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(local->port());
    if (local->addr().IsValid()) std::memcpy(&in6->sin6_addr, local->addr().As16().data(), 16);
    len = sizeof *in6;
  }
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    co_return Unexpected(Errorf("listen %s %s: %w", network, address, Errno()));
  co_return NewUdpPacketConn(co_await asio::this_coro::executor, std::exchange(guard.fd, -1));
}

// The suffix of the network name decides the family; without one the destination does, with IPv4
// unless it is IPv6. The given port is passed through unchanged into the result.
Result<netip::AddrPort> LookupLocalAddrFromIfaceName(const std::string& name,
                                                     const std::string& network,
                                                     const netip::Addr& destination,
                                                     std::uint16_t port) {
  auto in = iface::ResolveInterface(name);
  if (!in) return Unexpected(in.error());
  netip::Addr dst = destination.Unmap();
  Result<netip::Prefix> p;
  if (network == "tcp4" || network == "udp4")
    p = in->PickIPv4Addr(dst);
  else if (network == "tcp6" || network == "udp6")
    p = in->PickIPv6Addr(dst);
  else if (dst.Is6())
    p = in->PickIPv6Addr(dst);
  else
    p = in->PickIPv4Addr(dst);
  if (!p) return Unexpected(p.error());
  if (!network.starts_with("tcp") && !network.starts_with("udp"))
    return Unexpected(iface::ErrAddrNotFound());
  return netip::AddrPort(p->addr(), port);
}

ControlFn BindControl(const iface::Interface& in) {
  // Copies index and name, so the control stays usable after the Interface is gone.
  return [index = in.Index, name = in.Name](const std::string& network, const std::string& address,
                                            int fd) -> Result<void> {
    // Skips only text that parses to a non-global address, such as loopback, which would be
    // unreachable through a bound device. Text that does not parse goes on to the binding.
    if (auto ap = netip::AddrPort::Parse(address); ap && !ap->addr().IsGlobalUnicast()) return {};
    if (network != "tcp4" && network != "udp4" && network != "tcp6" && network != "udp6") return {};
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0) return {};
    // Only an unknown option leads to binding by name; other errors, such as missing permission,
    // fail the dial.
    if (errno != ENOPROTOOPT) return Unexpected(Errno());
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                     static_cast<socklen_t>(name.size())) != 0)
      return Unexpected(Errno());
    return {};
  };
}

// Not a coroutine itself: the references are copied into the by-value parameters of the free
// function during this call, so they need not outlive it.
Task<Result<ConnPtr>> Dialer::DialContext(const context::Context& ctx, const std::string& network,
                                          const std::string& address) {
  return dialer::DialContext(ctx, network, address, {WithOption(Opt)});
}

Task<Result<PacketConnPtr>> Dialer::ListenPacket(const context::Context& ctx,
                                                 const std::string& network,
                                                 const std::string& address,
                                                 const netip::AddrPort& rAddrPort) {
  std::vector<Option> opts{WithOption(Opt)};
  // Added last because ApplyOptions runs options in order and this one must override the interface
  // from Opt. Mapped loopback addresses count as loopback too.
  if (rAddrPort.addr().Unmap().IsLoopback()) opts.push_back(WithInterface(""));
  return dialer::ListenPacket(ctx, network, address, rAddrPort, std::move(opts));
}

// Reads the default interface and mark now, at construction.
Dialer NewDialer(const std::vector<Option>& opts) { return Dialer(ApplyOptions(opts)); }

namespace detail {
// Rewrites an IPv6 address whose first four bytes are 20 01 00 00 into the IPv4 address in bytes
// 12 to 15 and the port in bytes 10 and 11, high byte first. Bytes 0x1f and 0x90 give port 8080,
// and the port asked for is dropped. Other addresses come back unchanged with their port.
std::pair<netip::Addr, std::string> LookupIP4P(const netip::Addr& ip, const std::string& port) {
  if (!ip.Is6()) return {ip, port};
  const auto& b = ip.As16();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0 || b[3] != 0) return {ip, port};
  auto v4 = netip::Addr::From4({b[12], b[13], b[14], b[15]});
  std::string p = std::to_string((unsigned{b[10]} << 8) | b[11]);
  log::Debugln("Convert IP4P address %s to %s", ip.String(), netip::JoinHostPort(v4.String(), p));
  return {v4, p};
}
}  // namespace detail

}  // namespace veyra::component::dialer
