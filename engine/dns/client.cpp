/*
 * Sends DNS queries to upstream servers and finds out which servers to ask. The plain client dials
 * a stream, runs the exchange in a separate coroutine and races it against the caller's context,
 * both sides sharing one Exchange record. The system and DHCP clients keep a cached list of such
 * upstreams, refreshed from a resolv.conf file or by an installed discovery function, and pass
 * each query to batchExchange. Their lists are guarded by a mutex that is not held while a query
 * is awaited. The rest answers with a fixed code or edits the client subnet option of a message.
 */
#include "engine/dns/client.h"

#include <strings.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fstream>
#include <memory>
#include <sstream>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/ca/ca.h"
#include "engine/component/iface/iface.h"
#include "engine/log/log.h"

namespace veyra::dns {

namespace asio = boost::asio;
using dnsmsg::Msg;

namespace {

// Applied once per ExchangeOver call, so a retry over TCP gets a fresh five seconds; dialling is
// not counted in it.
constexpr auto kExchangeTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxLine = 64 * 1024;

bool SameQuestion(const dnsmsg::Question& a, const dnsmsg::Question& b) {
  return a.Qtype == b.Qtype && a.Qclass == b.Qclass &&
         strcasecmp(a.Name.c_str(), b.Name.c_str()) == 0;
}

// Collects short reads until buf is full; an empty buffer succeeds without reading.
Task<Result<void>> ReadFull(constant::Stream& s, std::span<std::byte> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.Read(buf.subspan(got));
    if (!n) co_return Unexpected(n.error());
    got += *n;
  }
  co_return Result<void>();
}

// One query over one stream: a datagram each way, or length-framed over TCP.
Task<Result<Msg>> ExchangeOver(constant::Stream& s, bool tcp, const Msg& q) {
  auto wire = q.Pack();
  if (!wire) co_return Unexpected(wire.error());
  // Set before the first write, so one limit covers the write and every read that follows.
  s.SetDeadline(constant::DeadlineClock::now() + kExchangeTimeout);
  std::vector<std::byte> body;
  if (tcp) {
    // The length prefix has two bytes and cannot express more than 65535.
    if (wire->size() > 0xFFFF) co_return Unexpected("dns: message too large");
    std::vector<std::byte> framed(2 + wire->size());
    // The high byte goes first: a message of 300 bytes is framed as 0x01 0x2C.
    framed[0] = std::byte(wire->size() >> 8);
    framed[1] = std::byte(wire->size() & 0xFF);
    std::memcpy(framed.data() + 2, wire->data(), wire->size());
    if (auto w = co_await s.Write(framed); !w) co_return Unexpected(w.error());
    std::byte len[2];
    if (auto r = co_await ReadFull(s, len); !r) co_return Unexpected(r.error());
    // The reverse of the framing above: 0x01 0x2C gives 1 * 256 + 44 = 300 bytes to read.
    body.resize((std::size_t(len[0]) << 8) | std::size_t(len[1]));
    if (auto r = co_await ReadFull(s, body); !r) co_return Unexpected(r.error());
  } else {
    if (auto w = co_await s.Write(std::as_bytes(std::span(*wire))); !w)
      co_return Unexpected(w.error());
    // Room for the largest datagram, left uninitialised: zeroing 64 KiB per query cost more
    // than the rest of the exchange.
    std::unique_ptr<std::byte[]> room(new std::byte[65535]);
    auto n = co_await s.Read(std::span(room.get(), 65535));
    if (!n) co_return Unexpected(n.error());
    // Copies just the bytes received; the rest of room was never initialised and must not be read.
    body.assign(room.get(), room.get() + *n);
  }
  auto a = Msg::Unpack(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!a) co_return Unexpected(a.error());
  // A reply with another id ends the exchange with an error; no further datagram is awaited.
  if (a->Id() != q.Id()) co_return Unexpected("dns: id mismatch");
  auto aq = a->Questions();
  auto qq = q.Questions();
  // A reply without a question section is accepted. Otherwise its first question must equal the
  // first one asked; later questions are not compared.
  if (!aq.empty() && (qq.empty() || !SameQuestion(aq[0], qq[0])))
    co_return Unexpected("dns: question mismatch");
  co_return a;
}

// Shared by RunExchange and the waiting ExchangeContext, so it survives whichever leaves first. r
// starts as an error, which remains the result if the exchange ends before storing one, and it may
// be read only after done is set.
struct Exchange {
  singleflight::Signal done;
  Result<Msg> r = Unexpected("dns: exchange abandoned");
  std::shared_ptr<constant::Stream> conn;
};

std::string QuestionText(const Msg& m) {
  auto qs = m.Questions();
  return qs.empty() ? "" : qs[0].String();
}

}  // namespace

// client

client::client(std::string net, std::string host, std::string port, DialerPtr dialer)
    : net_(std::move(net)),
      port_(std::move(port)),
      host_(std::move(host)),
      dialer_(std::move(dialer)) {}

std::string client::Address() {
  // Built on the first call, also when several threads ask at once. A net of "tcp-tls" gives the
  // scheme tls, "tcp" gives tcp, and whatever does not begin with tcp gives udp.
  std::call_once(addrOnce_, [&] {
    std::string scheme = "udp";
    if (net_.starts_with("tcp")) scheme = net_.ends_with("tls") ? "tls" : "tcp";
    addr_ = scheme + "://" + netip::JoinHostPort(host_, port_);
  });
  return addr_;
}

namespace {

// Runs one exchange and leaves its result in x. The parameters are taken by value because this
// coroutine can outlive an ExchangeContext call that gave up on it.
asio::awaitable<void> RunExchange(std::string net, std::string host, std::string port,
                                  DialerPtr dialer, context::Context ctx, Msg m,
                                  std::shared_ptr<Exchange> x) {
  // Signals from a destructor, so every way out, an exception included, wakes the waiter. It is
  // declared before tls and is therefore destroyed after it: the TLS layer is gone by the time the
  // waiter continues.
  struct Done {
    Exchange& x;
    ~Done() { x.done.Set(); }
  } done{*x};
  constant::Stream* s = x->conn.get();
  std::unique_ptr<net::TlsConn> tls;
  if (net.ends_with("tls")) {
    auto cfg = component::ca::GetTLSConfig();
    if (!cfg) {
      x->r = Unexpected(cfg.error());
      co_return;
    }
    // The TLS layer borrows the shared connection, which the caller closes.
    struct Borrowed final : constant::Stream {
      // Shared ownership keeps the connection alive under the TLS layer even after the caller has
      // left.
      std::shared_ptr<constant::Stream> in;
      constant::Executor GetExecutor() override { return in->GetExecutor(); }
      Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return in->Read(b); }
      Task<Result<std::size_t>> Write(std::span<const std::byte> b) override {
        return in->Write(b);
      }
      void Close() override { in->Close(); }
      constant::Addr LocalAddr() const override { return in->LocalAddr(); }
      constant::Addr RemoteAddr() const override { return in->RemoteAddr(); }
      void SetReadDeadline(constant::Deadline t) override { in->SetReadDeadline(t); }
      void SetWriteDeadline(constant::Deadline t) override { in->SetWriteDeadline(t); }
    };
    auto b = std::make_unique<Borrowed>();
    b->in = x->conn;
    tls = std::make_unique<net::TlsConn>(std::move(b), *cfg, net::TlsRole::Client);
    tls->SetServerName(host);
    s = tls.get();
  }
  bool tcp = net.starts_with("tcp");
  auto r = co_await ExchangeOver(*s, tcp, m);
  // Only an empty net falls back to TCP. With "udp" given explicitly, a truncated reply is
  // returned as it is.
  if (r && r->Truncated() && net.empty()) {
    log::Debugln("[DNS] Truncated reply from %s:%s for %s over UDP, retrying over TCP", host, port,
                 QuestionText(m));
    auto c = co_await dialer->DialContext(ctx, "tcp", netip::JoinHostPort(host, port));
    if (!c) {
      // If the TCP dial fails, its error becomes the result and the truncated reply is dropped.
      x->r = Unexpected(c.error());
      co_return;
    }
    std::shared_ptr<constant::Stream> tcpConn(std::move(*c));
    x->conn->Close();
    // Stored in x so that a Close from ExchangeContext reaches the TCP connection and ends the
    // retry too.
    x->conn = tcpConn;
    r = co_await ExchangeOver(*tcpConn, true, m);
    tcpConn->Close();
  }
  x->r = std::move(r);
}

}  // namespace

// The exchange runs in its own coroutine so that the caller can return as soon as ctx is done,
// without waiting for the exchange to wind down.
Task<Result<Msg>> client::ExchangeContext(context::Context ctx, Msg m) {
  using namespace asio::experimental::awaitable_operators;
  // "tcp-tls" also dials plain tcp here; RunExchange adds the TLS layer on top.
  std::string network = net_.starts_with("tcp") ? "tcp" : "udp";
  auto c = co_await dialer_->DialContext(ctx, network, netip::JoinHostPort(host_, port_));
  if (!c) co_return Unexpected(c.error());
  auto x = std::make_shared<Exchange>();
  x->conn = std::shared_ptr<constant::Stream>(std::move(*c));
  auto ex = x->conn->GetExecutor();
  runtime::Spawn(ex, RunExchange(net_, host_, port_, dialer_, ctx, std::move(m), x),
                 "dns exchange");
  // The spawned exchange may already have finished, in which case there is nothing to wait for.
  if (!x->done.IsSet()) {
    auto first = co_await (x->done.AsyncWait() || ctx.Wait());
    // If the context ends just as the answer arrives, done is set as well and the answer is
    // preferred to the error.
    if (first.index() == 1 && !x->done.IsSet()) {
      x->conn->Close();  // ends the abandoned exchange
      co_return Unexpected(ctx.Err());
    }
  }
  x->conn->Close();
  co_return std::move(x->r);
}

// rcodeClient

Result<std::pair<int, std::string>> newRCodeClient(const std::string& word) {
  static const std::pair<const char*, int> kTable[] = {{"success", 0},         {"format_error", 1},
                                                       {"server_failure", 2},  {"name_error", 3},
                                                       {"not_implemented", 4}, {"refused", 5}};
  for (const auto& [w, code] : kTable)
    if (word == w) return std::pair<int, std::string>(code, "rcode://" + word);
  return Unexpected(Errorf("unsupported RCode type: %s", word));
}

// Turns the query itself into the reply, so its id and questions carry over and nothing is sent.
Task<Result<Msg>> rcodeClient::ExchangeContext(context::Context, Msg m) {
  m.SetResponse(true);
  m.SetRcode(rcode_);
  co_return m;
}

// resolv.conf

std::vector<std::string> ParseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Advanced before the checks below, since their continue would otherwise see the same line
    // forever. A last line without a newline leaves text empty and ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() > kMaxLine) continue;  // the reader refuses such lines
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    std::istringstream fields{std::string(line)};
    std::string key, value;
    if (!(fields >> key) || key != "nameserver" || !(fields >> value)) continue;
    // Text that does not parse as an address is dropped. The others are rewritten in the form
    // String() gives, which getDnsClients uses as its map key.
    if (auto ip = netip::Addr::Parse(value)) out.push_back(ip->String());
  }
  return out;
}

Result<std::vector<std::string>> dnsReadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Unexpected(
        Error::Wrap(Sprintf("failed to read %s: %s", path, std::strerror(errno)),
                    {Error::FromCode(std::error_code(errno, std::generic_category()))}));
  std::ostringstream all;
  all << in.rdbuf();
  return ParseResolvConf(all.str());
}

// systemClient

systemClient::systemClient(std::vector<ClientPtr> defaultNS, std::string resolvConf)
    : defaultNS_(std::move(defaultNS)), resolvConf_(std::move(resolvConf)) {}

// Returns the clients of the servers currently listed, rereading the file first when the last
// successful refresh is more than 300 seconds old. The whole refresh runs under mu_.
Result<std::vector<ClientPtr>> systemClient::getDnsClients() {
  std::lock_guard lock(mu_);
  Error readErr;
  auto now = Now();
  if (!lastFlush_ || now - *lastFlush_ > std::chrono::seconds(300)) {
    auto list = dnsReadConfig(resolvConf_);
    if (!list) {
      readErr = list.error();
    } else {
      std::string text = "[";
      for (std::size_t i = 0; i < list->size(); ++i) text += (i ? " " : "") + (*list)[i];
      log::Debugln("[DNS] system dns update to %s", text + "]");
      for (const auto& a : *list) {
        if (component::resolver::IsSystemDnsBlacklisted({a}) || dnsClients_.count(a)) continue;
        NameServer ns{.Net = "udp", .Addr = netip::JoinHostPort(a, 53)};
        auto made = transform({ns}, nullptr);
        if (!made.empty()) dnsClients_[a] = systemDnsClient{0, made[0]};
      }
      int counted = 0;
      for (auto it = dnsClients_.begin(); it != dnsClients_.end();) {
        if (std::find(list->begin(), list->end(), it->first) != list->end()) {
          // A server that returns to the list is enabled again with the client it already had.
          it->second.disableTimes = 0;
          ++counted;
          ++it;
        } else if (it->second.disableTimes > 12) {
          // A server missing from the list is unused from the first miss but kept for a while.
          // Misses 1 to 13 raise its count from 0 to 13, and the 14th refresh finds 13 > 12 and
          // erases it.
          it = dnsClients_.erase(it);
        } else {
          ++it->second.disableTimes;
          ++it;
        }
      }
      // Without a listed server that has a client, the time is not recorded, so the next call
      // reads the file again.
      if (counted > 0) lastFlush_ = now;
    }
  }
  std::vector<ClientPtr> out;
  for (const auto& [a, e] : dnsClients_)
    if (e.disableTimes == 0) out.push_back(e.c);
  // A read error is reported only when no enabled client is left from earlier refreshes.
  if (out.empty() && !readErr.IsNil()) return Unexpected(readErr);
  return out;
}

std::map<std::string, std::uint32_t> systemClient::DisableTimes() {
  std::lock_guard lock(mu_);
  std::map<std::string, std::uint32_t> out;
  for (const auto& [a, e] : dnsClients_) out[a] = e.disableTimes;
  return out;
}

std::string systemClient::Address() {
  std::vector<std::string> addrs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [a, e] : dnsClients_)
      if (e.disableTimes == 0) addrs.push_back(e.c->Address());
  }
  std::string joined;
  for (std::size_t i = 0; i < addrs.size(); ++i) joined += (i ? "," : "") + addrs[i];
  return Sprintf("system%s(%s)", defaultNS_.empty() ? "" : "[defaultNS]", joined);
}

Task<Result<Msg>> systemClient::ExchangeContext(context::Context ctx, Msg m) {
  auto servers = getDnsClients();
  // The defaults step in for an empty list, not for a read error, which is returned to the caller.
  if (servers && servers->empty() && !defaultNS_.empty()) servers = defaultNS_;
  if (!servers) co_return Unexpected(servers.error());
  auto r = co_await batchExchange(std::move(ctx), std::move(*servers), std::move(m));
  if (!r) co_return Unexpected(r.error());
  co_return std::move(r->Msg);
}

// dhcpClient

namespace {

std::mutex dhcpMu;
DHCPResolveFunc& DHCPFunc() {
  static DHCPResolveFunc f;
  return f;
}

}  // namespace

void SetResolveDNSFromDHCP(DHCPResolveFunc f) {
  std::lock_guard lock(dhcpMu);
  DHCPFunc() = std::move(f);
}

std::string dhcpClient::Address() {
  std::vector<ClientPtr> cs;
  {
    std::lock_guard lock(lock_);
    // Copied so that the clients' own Address() runs without lock_ held.
    if (clients_) cs = *clients_;
  }
  std::string joined;
  for (std::size_t i = 0; i < cs.size(); ++i) joined += (i ? "," : "") + cs[i]->Address();
  return joined;
}

void dhcpClient::ResetConnection() {
  std::vector<ClientPtr> cs;
  {
    std::lock_guard lock(lock_);
    if (clients_) cs = *clients_;
  }
  for (auto& c : cs) c->ResetConnection();
}

// Tells whether a new discovery is due; the caller must hold lock_. The interface is looked at no
// more than once in 20 seconds, and a discovery is due on first use, after an hour, or when the
// interface's IPv4 address has changed.
std::pair<bool, Error> dhcpClient::invalidate() {
  auto now = Now();
  if (now < ifaceInvalidate_) return {false, Error()};
  // Moved forward before the lookup, so a failing interface is also left alone for 20 seconds.
  ifaceInvalidate_ = now + std::chrono::seconds(20);
  auto in = component::iface::ResolveInterface(ifaceName_);
  if (!in) return {false, in.error()};
  auto addr = in->PickIPv4Addr(netip::Addr());
  if (!addr) return {false, addr.error()};
  if (!(now < dnsInvalidate_) || !ifaceAddr_ || !(*ifaceAddr_ == *addr)) {
    dnsInvalidate_ = now + std::chrono::hours(1);
    ifaceAddr_ = *addr;
    // While done_ is set a discovery is still running, and a second one is not asked for.
    return {done_ == nullptr, Error()};
  }
  return {false, Error()};
}

// self keeps the client alive while this detached coroutine runs.
Task<void> dhcpClient::discover(std::shared_ptr<dhcpClient> self,
                                std::shared_ptr<singleflight::Signal> done) {
  DHCPResolveFunc f;
  {
    std::lock_guard lock(dhcpMu);
    // Copied under the lock and called without it, because a mutex must not be held across
    // co_await.
    f = DHCPFunc();
  }
  Result<std::vector<netip::Addr>> found = Unexpected("dhcp: no discovery installed");
  if (f) {
    // Based on the background context and not on a query's, since several queries may be waiting
    // for this one result.
    auto [ctx, cancel] =
        context::WithTimeout(context::Context::Background(), std::chrono::seconds(60));
    found = co_await f(ctx, self->ifaceName_);
    cancel();
  }
  std::vector<ClientPtr> made;
  if (found) {
    std::vector<NameServer> list;
    for (const auto& a : *found)
      list.push_back(NameServer{
          .Net = "", .Addr = netip::JoinHostPort(a.String(), 53), .Interface = self->ifaceName_});
    made = transform(list, nullptr);
  }
  {
    std::lock_guard lock(self->lock_);
    // Cleared under the same lock that stores the outcome, so a waiter sees either a running
    // discovery or its result.
    self->done_.reset();
    if (found) {
      self->clients_ = std::move(made);
      self->err_ = Error();
    } else {
      // A failed discovery also discards the clients found by an earlier one.
      self->clients_.reset();
      self->err_ = found.error();
    }
  }
  // Set after the outcome is stored and the lock released; woken waiters take lock_ again and read
  // the result.
  done->Set();
}

Task<Result<std::vector<ClientPtr>>> dhcpClient::resolve(context::Context ctx) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<singleflight::Signal> started;
  {
    std::lock_guard lock(lock_);
    auto [expired, err] = invalidate();
    if (!err.IsNil()) err_ = err;
    // Stored under the same lock as the check, so two queries arriving together cannot both start
    // a discovery.
    if (expired) started = done_ = std::make_shared<singleflight::Signal>();
  }
  // Spawned outside the lock: the discovery may start running on this thread at once.
  if (started)
    runtime::Spawn(runtime::DefaultExecutor(), discover(shared_from_this(), started),
                   "dns dhcp discovery");
  while (true) {
    std::shared_ptr<singleflight::Signal> done;
    {
      std::lock_guard lock(lock_);
      // Known clients are returned at once, even while a new discovery is running; a stored error
      // takes precedence over them.
      if (clients_ || !err_.IsNil()) {
        if (!err_.IsNil()) co_return Unexpected(err_);
        co_return *clients_;
      }
      done = done_;
    }
    if (!done) co_return Unexpected("dhcp: no discovery running");
    auto first = co_await (done->AsyncWait() || ctx.Wait());
    // Ends only this query's wait; the discovery carries on for the others.
    if (first.index() == 1) co_return Unexpected(ctx.Err());
  }
}

Task<Result<Msg>> dhcpClient::ExchangeContext(context::Context ctx, Msg m) {
  auto cs = co_await resolve(ctx);
  if (!cs) co_return Unexpected(cs.error());
  auto r = co_await batchExchange(std::move(ctx), std::move(*cs), std::move(m));
  if (!r) co_return Unexpected(r.error());
  co_return std::move(r->Msg);
}

// EDNS client subnet

bool setEdns0Subnet(Msg& m, const netip::Prefix& prefix, bool override) {
  // Returns false, leaving the message unchanged, only when a subnet option exists and override is
  // not set.
  auto opts = m.EdnsOptions();
  // Find the first option of code 8 (client subnet).
  std::size_t at = std::string::npos, len = 0;
  for (std::size_t i = 0; i + 4 <= opts.size();) {
    std::size_t code = (std::size_t(opts[i]) << 8) | opts[i + 1];
    std::size_t n = (std::size_t(opts[i + 2]) << 8) | opts[i + 3];
    // An option that claims more bytes than remain stops the search, and no subnet option counts
    // as found.
    if (i + 4 + n > opts.size()) break;
    if (code == 8) {
      at = i;
      len = n;
      break;
    }
    i += 4 + n;
  }
  if (at != std::string::npos && !override) return false;
  netip::Addr addr = prefix.addr();
  bool v4 = addr.Is4();
  auto bytes = v4 ? std::vector<std::uint8_t>(addr.Bytes().begin(), addr.Bytes().end())
                  : std::vector<std::uint8_t>(addr.As16().begin(), addr.As16().end());
  std::uint8_t scope = 0;
  // The payload starts at at + 4 and the scope is its fourth byte, so an existing scope is kept
  // only if the payload has at least 4 bytes.
  if (at != std::string::npos && len >= 4) scope = opts[at + 4 + 3];
  // Two bytes of address family (1 for IPv4, 2 for IPv6), the prefix length and the scope; the
  // address follows.
  std::vector<std::uint8_t> body = {0, std::uint8_t(v4 ? 1 : 2), std::uint8_t(prefix.bits()),
                                    scope};
  body.insert(body.end(), bytes.begin(), bytes.end());
  // Option code 8, then the payload length, high byte first. For IPv4 the payload is 4 + 4 = 8
  // bytes, so the header reads 0, 8, 0, 8.
  std::vector<std::uint8_t> opt = {0, 8, std::uint8_t(body.size() >> 8), std::uint8_t(body.size())};
  opt.insert(opt.end(), body.begin(), body.end());
  if (at == std::string::npos) {
    opts.insert(opts.end(), opt.begin(), opt.end());
  } else {
    // Removes the old header and payload and puts the new option in the same place, so the other
    // options keep their order.
    opts.erase(opts.begin() + at, opts.begin() + at + 4 + len);
    opts.insert(opts.begin() + at, opt.begin(), opt.end());
  }
  m.SetEdnsOptions(opts);
  return true;
}

}  // namespace veyra::dns
