/*
 * Turns the TUN configuration into a running listener: it opens the device, starts a stack on it
 * and sends what the stack ends either to the DNS relay or to the shared listener handler.
 * Listener::New builds the parts in order and Close takes them down, also when New fails half way.
 * Handler gets each connection or UDP flow from the stack and spawns a task for it, so the stack's
 * own tasks do not wait. With interface detection on, a network monitor calls
 * FlushDefaultInterface to keep the dialer's default interface away from the device itself.
 */
#include "engine/listener/tun/tun.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>

#include "engine/common/errors/gofmt.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/iface/iface.h"
#include "engine/component/resolver/resolver.h"
#include "engine/log/log.h"

namespace veyra::listener::tun {

namespace {

using constant::Task;
constexpr const char* kPlatform = "linux";
// The third probe of the default interface: a public resolver's address.
constexpr const char* kPublicProbe = "8.8.8.8";

std::mutex factoryMu;
// Guarded by factoryMu; empty means NewStack is used.
detail::StackFactory stackFactory;

Result<std::unique_ptr<Stack>> MakeStack(const std::string& kind, StackOptions o) {
  detail::StackFactory f;
  {
    std::lock_guard lock(factoryMu);
    // Copied so that the factory runs without the lock and may itself call SetStackFactory.
    f = stackFactory;
  }
  return f ? f(kind, std::move(o)) : NewStack(kind, std::move(o));
}

// Go's strconv.ParseUint(s, 0, 32): a base prefix, else decimal (a leading 0: octal).
Result<std::uint32_t> ParseUint32(const std::string& s) {
  auto syntax = [&] { return Errorf("strconv.ParseUint: parsing %q: invalid syntax", s); };
  std::string_view v = s;
  int base = 10;
  // "0x1F" is 31, "0b101" is 5, "010" is 8. A lone "0" has no prefix to strip and stays decimal. A
  // bare "0x" fails the length test, falls to the octal case and is refused there for its "x".
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X'))
    base = 16, v.remove_prefix(2);
  else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O'))
    base = 8, v.remove_prefix(2);
  else if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B'))
    base = 2, v.remove_prefix(2);
  else if (v.size() > 1 && v[0] == '0')
    base = 8, v.remove_prefix(1);
  if (v.empty()) return Unexpected(syntax());
  // Wider than the result, so that 4294967296 is parsed and then reported as out of range.
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, base);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > 0xffffffffu))
    return Unexpected(Errorf("strconv.ParseUint: parsing %q: value out of range", s));
  // The end check refuses trailing characters, such as the "a" in "12a".
  if (ec != std::errc() || p != v.data() + v.size()) return Unexpected(syntax());
  return static_cast<std::uint32_t>(n);
}

// Space-separated in brackets: "[a b]", or "[]" for an empty list.
std::string PrefixList(const std::vector<netip::Prefix>& l) {
  std::string out = "[";
  for (std::size_t i = 0; i < l.size(); ++i) out += (i ? " " : "") + l[i].String();
  return out + "]";
}

void SplitRoutes(const std::vector<netip::Prefix>& all, std::vector<netip::Prefix>& v4,
                 std::vector<netip::Prefix>& v6) {
  for (const auto& p : all) (p.addr().Is4() ? v4 : v6).push_back(p);
}

Task<void> ServeDnsConn(constant::StreamPtr conn) {
  (void)co_await component::resolver::RelayDnsConn(context::Context::Background(), std::move(conn),
                                                   std::chrono::seconds(10));
}

// One hijacked UDP flow: a reader, and a task per query that writes its answer back unless
// the flow has ended.
struct DnsFlow {
  // Shared by the reader and the answer tasks, which may still run when the reader has ended.
  std::shared_ptr<constant::PacketConn> conn;
  std::mutex mu;
  // Guarded by `mu`; set once, when the reader stops, and tested by a task before it writes.
  bool ended = false;
};

// Serves both as the size of the query buffer and as the limit given to the relay.
constexpr std::size_t kDnsAnswerSize = 2048;

// The query is owned by the task, because the reader reuses its buffer for the next one while this
// one is still being answered.
Task<void> AnswerDns(std::shared_ptr<DnsFlow> flow, std::vector<std::uint8_t> query,
                     constant::Addr from) {
  auto [ctx, cancel] =
      context::WithTimeout(context::Context::Background(), std::chrono::seconds(5));
  auto answer = co_await component::resolver::RelayDnsPacket(ctx, std::move(query), kDnsAnswerSize);
  cancel();
  if (!answer) co_return;  // a failed relay drops the query
  {
    // The lock is released before the write is awaited: a coroutine may resume on another thread,
    // and a mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(flow->mu);
    if (flow->ended) co_return;
  }
  // A flow that ends between the check and the write refuses the write; nothing is lost.
  (void)co_await flow->conn->WriteTo(
      {reinterpret_cast<const std::byte*>(answer->data()), answer->size()}, from);
}

Task<void> ServeDnsPackets(std::shared_ptr<Handler> h, std::shared_ptr<constant::PacketConn> conn) {
  auto flow = std::make_shared<DnsFlow>();
  flow->conn = conn;
  std::vector<std::byte> buf(kDnsAnswerSize);
  for (;;) {
    // Renewed before each read, so a flow ends after 10 seconds without a query, however long it
    // has run.
    conn->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::seconds(10));
    auto r = co_await conn->ReadFrom(buf);
    if (!r) {
      {
        std::lock_guard lock(flow->mu);
        // Set before the connection closes, so that answers finishing later are dropped at the
        // check.
        flow->ended = true;
      }
      conn->Close();
      if (!handoff::ShouldIgnorePacketError(r.error())) h->NewError(r.error());
      co_return;
    }
    auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
    // Spawned and not awaited: a slow query does not hold up the next one, and answers may go out
    // in another order than the queries came.
    runtime::Spawn(conn->GetExecutor(),
                   AnswerDns(flow, std::vector<std::uint8_t>(p, p + r->first), r->second),
                   "tun dns answer");
  }
}

// Takes its arguments by value, as the coroutine outlives the caller; the two shared pointers keep
// both handlers alive for as long as the connection is served.
Task<void> HandOffConn(std::shared_ptr<handoff::ListenerHandler> h, std::shared_ptr<Handler> self,
                       constant::StreamPtr conn, handoff::InboundContext md) {
  auto r =
      co_await h->NewConnection(context::Context::Background(), std::move(conn), std::move(md));
  if (!r) self->NewError(r.error());
}

Task<void> HandOffPackets(std::shared_ptr<handoff::ListenerHandler> h,
                          std::shared_ptr<Handler> self, std::shared_ptr<constant::PacketConn> conn,
                          handoff::InboundContext md) {
  auto r = co_await h->NewPacketConnection(context::Context::Background(), std::move(conn),
                                           std::move(md));
  if (!r) self->NewError(r.error());
}

handoff::InboundContext Md(const netip::AddrPort& src, const netip::AddrPort& dst) {
  handoff::InboundContext md;
  md.Protocol = "tun";
  md.Source = handoff::Endpoint{src.addr().Unmap(), {}, src.port()};
  md.Destination = handoff::Endpoint{dst.addr().Unmap(), {}, dst.port()};
  return md;
}

}  // namespace

namespace detail {
// Affects stacks made from now on; an empty factory brings NewStack back.
void SetStackFactory(StackFactory f) {
  std::lock_guard lock(factoryMu);
  stackFactory = std::move(f);
}
}  // namespace detail

// Three cases are taken: port 53 on a loopback address, an exact match with an entry, and port 53
// on any address if an entry is unspecified. Addresses are unmapped on both sides, so the IPv4 and
// the mapped form compare equal.
bool Handler::ShouldHijackDns(const netip::AddrPort& dst) const {
  auto addr = dst.addr().Unmap();
  if (addr.IsLoopback() && dst.port() == 53) return true;
  for (const auto& e : dnsAdds_) {
    if (netip::AddrPort(addr, dst.port()) == netip::AddrPort(e.addr().Unmap(), e.port()))
      return true;
    if (e.addr().IsValid() && e.addr().IsUnspecified() && dst.port() == 53) return true;
  }
  return false;
}

void Handler::NewConnection(constant::StreamPtr conn, netip::AddrPort src, netip::AddrPort dst) {
  // Fetched first, because `conn` is moved away in the same call that needs the executor.
  auto ex = conn->GetExecutor();
  if (ShouldHijackDns(dst)) {
    log::Debugln("[DNS] hijack tcp:%s", dst.String());
    runtime::Spawn(ex, ServeDnsConn(std::move(conn)), "tun dns tcp");
    return;
  }
  // shared_from_this lets the task outlive the listener's own reference; it requires that the
  // Handler was made as a shared_ptr.
  runtime::Spawn(ex, HandOffConn(h_, shared_from_this(), std::move(conn), Md(src, dst)), "tun tcp");
}

void Handler::NewPacketConnection(std::shared_ptr<constant::PacketConn> conn, netip::AddrPort src,
                                  netip::AddrPort dst) {
  auto ex = conn->GetExecutor();
  if (ShouldHijackDns(dst)) {
    log::Debugln("[DNS] hijack udp:%s from %s", dst.String(), src.String());
    runtime::Spawn(ex, ServeDnsPackets(shared_from_this(), std::move(conn)), "tun dns udp");
    return;
  }
  runtime::Spawn(ex, HandOffPackets(h_, shared_from_this(), std::move(conn), Md(src, dst)),
                 "tun udp");
}

void Handler::NewError(const Error& e) { h_->NewError(context::Context::Background(), e); }

// Picks the lowest free number and ignores the name it is given. With utun0, utun1 and utun3
// present the result is utun2; with none it is utun0. If the interface table cannot be read, the
// bare "utun" is returned.
std::string CalculateInterfaceName(const std::string&) {
  auto table = component::iface::LoadTable();
  if (!table) return "utun";
  std::set<int> used;
  for (const auto& [name, _] : **table) {
    if (name.rfind("utun", 0) != 0) continue;
    std::string_view rest = std::string_view(name).substr(4);
    std::int16_t n = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // Names with other text after the prefix, or a number beyond 16 bits signed, do not count as
    // taken.
    if (ec == std::errc() && p == rest.data() + rest.size() && !rest.empty()) used.insert(n);
  }
  int index = 0;
  // The set runs in ascending order, so the first number that differs from the counter marks a
  // gap.
  for (int n : used) {
    if (n != index) break;
    ++index;
  }
  return "utun" + std::to_string(index);
}

// Accepts "utun5" but not "utun", "tun0" or "utun5a". A refusal is just logged here; Listener::New
// then generates a name.
bool CheckTunName(const std::string& name) {
  bool ok = false;
  if (name.size() > 4 && name.rfind("utun", 0) == 0) {
    std::string_view rest = std::string_view(name).substr(4);
    std::int16_t n = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    ok = ec == std::errc() && p == rest.data() + rest.size();
  }
  if (!ok)
    log::Warnln("[TUN] Unsupported tunName(%s) in %s, force regenerate by ourselves.", name,
                std::string(kPlatform));
  return ok;
}

// Appends to the ranges passed in and returns them: "1000:1999" adds {1000, 1999}, and "0x10:0x20"
// adds {16, 32}. The first bad text fails the whole list. The split is at the first colon, so
// "1:2:3" fails on its end, "2:3".
Result<std::vector<netlink::UidRange>> ParseRange(std::vector<netlink::UidRange> ranges,
                                                  const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    auto colon = t.find(':');
    if (colon == std::string::npos) return Unexpected(Error::New("missing ':' in range: " + t));
    std::string a = t.substr(0, colon), b = t.substr(colon + 1);
    if (a.empty()) return Unexpected(Error::New("missing range start: " + t));
    if (b.empty()) return Unexpected(Error::New("missing range end: " + t));
    auto start = ParseUint32(a);
    if (!start) return Unexpected(Errorf("parse range start: %w", start.error()));
    auto end = ParseUint32(b);
    if (!end) return Unexpected(Errorf("parse range end: %w", end.error()));
    ranges.push_back({*start, *end});
  }
  return ranges;
}

// Settings are checked before anything is opened, so errors up to the listener's creation simply
// return. From then on errors go through `fail`, which closes what has been built.
Result<std::unique_ptr<Listener>> Listener::New(config::Tun options, constant::Tunnel* tunnel,
                                                in::Additions additions) {
  if (additions.empty()) additions = {in::WithInName("DEFAULT-TUN"), in::WithSpecialRules("")};
  if (options.GSOMaxSize == 0) options.GSOMaxSize = 65536;
  options.AutoRedirect = false;  // not built on this platform
  std::string tunName = options.Device;
  // With a descriptor given, the configured name is kept as it is, even if empty.
  if (options.FileDescriptor == 0 && (tunName.empty() || !CheckTunName(tunName)))
    tunName = CalculateInterfaceName(tunName);
  options.Device = tunName;

  DeviceOptions d;
  // The mixed list comes first in each family's list, followed by the routes given for that
  // family.
  SplitRoutes(options.RouteAddress, d.Inet4RouteAddress, d.Inet6RouteAddress);
  d.Inet4RouteAddress.insert(d.Inet4RouteAddress.end(), options.Inet4RouteAddress.begin(),
                             options.Inet4RouteAddress.end());
  d.Inet6RouteAddress.insert(d.Inet6RouteAddress.end(), options.Inet6RouteAddress.begin(),
                             options.Inet6RouteAddress.end());
  SplitRoutes(options.RouteExcludeAddress, d.Inet4RouteExcludeAddress, d.Inet6RouteExcludeAddress);
  d.Inet4RouteExcludeAddress.insert(d.Inet4RouteExcludeAddress.end(),
                                    options.Inet4RouteExcludeAddress.begin(),
                                    options.Inet4RouteExcludeAddress.end());
  d.Inet6RouteExcludeAddress.insert(d.Inet6RouteExcludeAddress.end(),
                                    options.Inet6RouteExcludeAddress.begin(),
                                    options.Inet6RouteExcludeAddress.end());
  // The route lists above keep their order; only the family split them.
  std::vector<netlink::UidRange> include, exclude;
  // A single UID becomes a range of one: 1000 is {1000, 1000}.
  for (auto u : options.IncludeUID) include.push_back({u, u});
  auto inc = ParseRange(std::move(include), options.IncludeUIDRange);
  if (!inc) return Unexpected(Errorf("parse include_uid_range: %w", inc.error()));
  for (auto u : options.ExcludeUID) exclude.push_back({u, u});
  auto exc = ParseRange(std::move(exclude), options.ExcludeUIDRange);
  if (!exc) return Unexpected(Errorf("parse exclude_uid_range: %w", exc.error()));

  std::vector<netip::AddrPort> dnsAdds;
  for (const auto& entry : options.DNSHijack) {
    std::string s = entry;
    if (auto i = s.find("://"); i != std::string::npos) s = s.substr(i + 3);
    if (auto i = s.find("any"); i != std::string::npos) s.replace(i, 3, "0.0.0.0");
    auto ap = netip::AddrPort::Parse(s);
    if (!ap)
      return Unexpected(
          Errorf("parse dns-hijack url error: %w", Errorf("invalid address and port %q", s)));
    dnsAdds.push_back(*ap);
  }
  std::vector<std::string> dnsServerIp;
  for (const auto* list : {&options.Inet4Address, &options.Inet6Address})
    for (const auto& p : *list) {
      // The last address has no successor: an invalid entry that matches nothing.
      auto next = p.addr().Next();
      dnsServerIp.push_back(next.String());
      dnsAdds.emplace_back(next, 53);
    }

  auto shared = handoff::NewListenerHandler({tunnel, constant::Type::TUN, additions, {}});
  if (!shared) return Unexpected(shared.error());
  std::unique_ptr<Listener> l(new Listener());
  l->options_ = options;
  l->handler_ = std::make_shared<Handler>(std::move(*shared), std::move(dnsAdds));
  l->tunName_ = tunName;
  // Close skips the parts that are still empty, so this works at any later step.
  auto fail = [&](Error e) -> Result<std::unique_ptr<Listener>> {
    (void)l->Close();
    return Unexpected(std::move(e));
  };

  if (options.AutoRoute || options.AutoDetectInterface) {
    Listener* self = l.get();
    // The callback holds a bare pointer to the listener, so Close has to stop the monitor before
    // the listener goes.
    auto m = netlink::Monitor::Start([self] { self->FlushDefaultInterface(); });
    if (!m) return fail(Errorf("start DefaultInterfaceMonitor: %w", m.error()));
    l->defaultInterfaceMonitor_ = std::move(*m);
  }

  d.Name = tunName;
  d.Inet4Address = options.Inet4Address;
  d.Inet6Address = options.Inet6Address;
  // Here and below, 0 means "not set" and is replaced by a default.
  d.MTU = options.MTU == 0 ? 9000 : static_cast<int>(options.MTU);
  // Segments the size of a GSO packet are for the kernel's TCP only; lwIP takes whole packets.
  d.GSO = options.GSO && options.Stack != constant::TUNStack::TunGvisor;
  d.GSOMaxSize = options.GSOMaxSize;
  d.AutoRoute = options.AutoRoute;
  d.TableIndex = options.IPRoute2TableIndex == 0 ? 2022 : options.IPRoute2TableIndex;
  d.RuleIndex = options.IPRoute2RuleIndex == 0 ? 9000 : options.IPRoute2RuleIndex;
  d.AutoRedirectInputMark =
      options.AutoRedirectInputMark == 0 ? 0x2023 : options.AutoRedirectInputMark;
  d.AutoRedirectOutputMark =
      options.AutoRedirectOutputMark == 0 ? 0x2024 : options.AutoRedirectOutputMark;
  d.StrictRoute = options.StrictRoute;
  d.IncludeInterface = options.IncludeInterface;
  d.ExcludeInterface = options.ExcludeInterface;
  d.IncludeUID = std::move(*inc);
  d.ExcludeUID = std::move(*exc);
  d.IncludeAndroidUser = options.IncludeAndroidUser;
  d.IncludePackage = options.IncludePackage;
  d.ExcludePackage = options.ExcludePackage;
  d.FileDescriptor = options.FileDescriptor;

  auto dev = TunDevice::Open(d);
  if (!dev) return fail(Errorf("configure tun interface: %w", dev.error()));
  l->tunIf_ = std::move(*dev);
  // Stored only once the device is open; Close uses it to tell whether there are blacklist entries
  // to remove.
  l->dnsServerIp_ = dnsServerIp;
  component::resolver::AddSystemDnsBlacklist(l->dnsServerIp_);

  StackOptions so;
  so.Device = l->tunIf_;
  so.EndpointIndependentNat = options.EndpointIndependentNat;
  so.UDPTimeout = std::chrono::seconds(options.UDPTimeout == 0 ? 300 : options.UDPTimeout);
  so.Handler = l->handler_;
  // NewStack matches lower-case names exactly, whatever case ToString gives.
  std::string kind(constant::ToString(options.Stack));
  std::transform(kind.begin(), kind.end(), kind.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  auto st = MakeStack(kind, std::move(so));
  if (!st) return fail(st.error());
  l->tunStack_ = std::move(*st);
  if (auto r = l->tunStack_->Start(); !r) return fail(r.error());

  // With detection on, FlushDefaultInterface resets the connections when the interface changes;
  // with it off that function returns at once, so the reset is done here.
  if (!options.AutoDetectInterface) component::resolver::ResetConnection();

  std::string name = tunName;
  if (options.FileDescriptor > 0)
    name = tunName + "(fd=" + std::to_string(options.FileDescriptor) + ")";
  l->addrStr_ = name + "(" + PrefixList(options.Inet4Address) + "," +
                PrefixList(options.Inet6Address) + "), mtu: " + std::to_string(d.MTU) +
                ", auto route: " + (options.AutoRoute ? "true" : "false") +
                ", auto redir: false, ip stack: " + std::string(constant::ToString(options.Stack));
  // The first detection, so that the interface is known without waiting for a network change.
  l->FlushDefaultInterface();
  return l;
}

void Listener::FlushDefaultInterface() {
  // The monitor also runs for automatic routes alone, and then there is nothing to detect.
  if (!options_.AutoDetectInterface || !defaultInterfaceMonitor_) return;
  // The monitor's callback and the call at the end of New may overlap.
  std::lock_guard lock(flushMu_);
  // Tried in order, and the first probe that names another interface than the device decides; the
  // later ones are then not asked.
  for (const char* probe : {"0.0.0.0", "::", kPublicProbe}) {
    auto name = netlink::InterfaceTowards(*netip::Addr::Parse(probe), "");
    std::string n = name ? *name : std::string();
    // Dialing out through the device would bring the traffic straight back into it.
    if (n == tunName_) {
      log::Warnln("[TUN] Auto detect interface by %s get same name with tun", std::string(probe));
      continue;
    }
    if (n.empty() || n == "<nil>") {
      log::Warnln("[TUN] Auto detect interface by %s get empty name.", std::string(probe));
      continue;
    }
    std::string old = component::dialer::SwapDefaultInterface(n);
    // Same interface as before: caches and connections stay as they are.
    if (old == n) return;
    log::Warnln("[TUN] default interface changed by monitor, %s => %s", old, n);
    component::iface::FlushCache();
    component::resolver::ResetConnection();
    return;
  }
  // Reached when no probe gave a usable name. The swap happens only if no interface was set, so
  // one found earlier stays in use.
  if (component::dialer::CompareAndSwapDefaultInterface("", "<invalid>"))
    log::Warnln(
        "[TUN] Auto detect interface failed, set '<invalid>' to DefaultInterface to avoid "
        "lookback");
}

Result<void> Listener::Close() {
  if (closed_) return {};
  // Set first, so that the destructor's call after an explicit Close, or after `fail`, does
  // nothing.
  closed_ = true;
  if (!dnsServerIp_.empty()) component::resolver::RemoveSystemDnsBlacklist(dnsServerIp_);
  Result<void> last;
  // The stack goes before the device: its Close joins the thread that reads from it.
  if (tunStack_) tunStack_->Close();
  if (tunIf_)
    if (auto r = tunIf_->Close(); !r) last = r;
  if (defaultInterfaceMonitor_) defaultInterfaceMonitor_->Close();
  tunStack_.reset();
  return last;
}

Listener::~Listener() { (void)Close(); }

}  // namespace veyra::listener::tun
