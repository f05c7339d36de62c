/*
 * Sends DNS queries to a list of servers and turns the answers into address lists. The public
 * lookups go through Lookup, which builds a query for ExchangeContext; that tries the servers in
 * order with ExchangeUDP, which moves on to ExchangeTCP when an answer is cut short. Nothing is
 * kept between queries: the server list comes from a callback on each exchange, and each attempt
 * opens its own socket.
 */
#include "engine/component/resolver/plain.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <sstream>

#include "engine/common/errors/gofmt.h"
#include "engine/context/await.h"

namespace veyra::component::resolver {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
// Errors arrive as the first tuple element instead of being thrown, so each operation's code has
// to be checked by hand.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// Covers one server's whole attempt, including the TCP retry that runs inside ExchangeUDP.
constexpr auto kQueryTimeout = std::chrono::seconds(5);

asio::ip::address ToAsio(const netip::Addr& a) {
  if (a.Is4()) return asio::ip::address_v4(a.As4());
  asio::ip::address_v6::bytes_type b;
  std::copy(a.As16().begin(), a.As16().end(), b.begin());
  return asio::ip::address_v6(b);
}

// Has no time limit of its own; it relies on the caller's context to cancel a stalled connect or
// read.
Task<Result<dnsmsg::Msg>> ExchangeTCP(netip::AddrPort server, std::vector<std::uint8_t> wire,
                                      std::uint16_t id) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto [ec] = co_await sock.async_connect(tcp::endpoint(ToAsio(server.addr()), server.port()), kTok);
  if (ec) co_return Unexpected(Error::FromCode(ec));
  // DNS over TCP puts a big-endian 16-bit length before the message: 300 bytes gives 0x01 0x2C.
  // Prefix and message share one buffer so they go out in a single write.
  std::vector<std::uint8_t> framed(2 + wire.size());
  framed[0] = static_cast<std::uint8_t>(wire.size() >> 8);
  framed[1] = static_cast<std::uint8_t>(wire.size());
  std::copy(wire.begin(), wire.end(), framed.begin() + 2);
  auto [we, wn] = co_await asio::async_write(sock, asio::buffer(framed), kTok);
  if (we) co_return Unexpected(Error::FromCode(we));
  std::uint8_t len[2];
  auto [re, rn] = co_await asio::async_read(sock, asio::buffer(len), kTok);
  if (re) co_return Unexpected(Error::FromCode(re));
  std::vector<std::uint8_t> body((len[0] << 8) | len[1]);
  auto [be, bn] = co_await asio::async_read(sock, asio::buffer(body), kTok);
  if (be) co_return Unexpected(Error::FromCode(be));
  auto m = dnsmsg::Msg::Unpack(body);
  // A failed unpack skips this check and is returned as the error held in m.
  if (m && m->Id() != id) co_return Unexpected("dns: id mismatch");
  co_return m;
}

Task<Result<dnsmsg::Msg>> ExchangeUDP(netip::AddrPort server, std::vector<std::uint8_t> wire,
                                      std::uint16_t id) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  udp::endpoint to(ToAsio(server.addr()), server.port());
  boost::system::error_code ec;
  sock.open(to.protocol(), ec);
  // Connecting a UDP socket makes the kernel drop datagrams from other peers and lets an
  // unreachable port show up as a receive error.
  if (!ec) sock.connect(to, ec);
  if (ec) co_return Unexpected(Error::FromCode(ec));
  auto [se, sn] = co_await sock.async_send(asio::buffer(wire), kTok);
  if (se) co_return Unexpected(Error::FromCode(se));
  // As large as a UDP length field can express, so no datagram is cut by the buffer.
  std::vector<std::uint8_t> buf(65535);
  // Ends on a matching answer, a socket error or cancellation by the caller's timeout; stray or
  // malformed datagrams do not end it.
  while (true) {
    auto [re, rn] = co_await sock.async_receive(asio::buffer(buf), kTok);
    if (re) co_return Unexpected(Error::FromCode(re));
    auto m = dnsmsg::Msg::Unpack(std::span(buf.data(), rn));
    if (!m || m->Id() != id) continue;  // not our answer: keep waiting
    if (m->Truncated()) co_return co_await ExchangeTCP(server, std::move(wire), id);
    co_return m;
  }
}

class PlainResolver final : public Resolver {
 public:
  explicit PlainResolver(std::function<std::vector<netip::AddrPort>()> servers)
      : servers_(std::move(servers)) {}

  void ClearCache() override {}
  bool Invalid() const override { return true; }
  void ResetConnection() override {}

  Task<Result<dnsmsg::Msg>> ExchangeContext(context::Context ctx, dnsmsg::Msg m) override {
    auto servers = servers_();
    if (servers.empty()) co_return Unexpected("dns: no nameserver");
    auto wire = m.Pack();
    if (!wire) co_return Unexpected(wire.error());
    Error last;
    // The next server is tried only when an exchange fails. An answer with an error rcode still
    // counts as a result and ends the loop. Two silent servers cost about 10 s in total.
    for (const auto& s : servers) {
      auto [qctx, cancel] = context::WithTimeout(ctx, kQueryTimeout);
      auto r = co_await context::WithContext<dnsmsg::Msg>(qctx, ExchangeUDP(s, *wire, m.Id()));
      cancel();
      if (r) co_return r;
      last = r.error();
      // Once the caller's own context is over, further servers would only fail too.
      if (ctx.Done()) break;
    }
    co_return Unexpected(last);
  }

  Task<Result<Addrs>> LookupIPv4(context::Context ctx, std::string host) override {
    co_return co_await Lookup(ctx, host, dnsmsg::kTypeA);
  }
  Task<Result<Addrs>> LookupIPv6(context::Context ctx, std::string host) override {
    co_return co_await Lookup(ctx, host, dnsmsg::kTypeAAAA);
  }
  Task<Result<Addrs>> LookupIP(context::Context ctx, std::string host) override {
    using namespace asio::experimental::awaitable_operators;
    auto [a, aaaa] = co_await (Lookup(ctx, host, dnsmsg::kTypeA) &&
                               Lookup(ctx, host, dnsmsg::kTypeAAAA));
    // One failed family is tolerated: the result then holds just the other's addresses. Only when
    // both fail is an error returned, the A one.
    if (!a && !aaaa) co_return Unexpected(a.error());
    Addrs out;
    if (a) out = *a;
    if (aaaa) out.insert(out.end(), aaaa->begin(), aaaa->end());
    co_return out;
  }

 private:
  Task<Result<Addrs>> Lookup(context::Context ctx, std::string host, std::uint16_t qtype) {
    if (auto ip = netip::Addr::Parse(host)) co_return Addrs{*ip};
    auto r = co_await ExchangeContext(ctx, dnsmsg::Msg::NewQuery(host, qtype));
    if (!r) co_return Unexpected(r.error());
    // A name that does not exist is not an error here; it normally yields an empty list, which
    // callers must check for.
    if (r->Rcode() != dnsmsg::kRcodeSuccess && r->Rcode() != dnsmsg::kRcodeNameError)
      co_return Unexpected(Errorf("dns: server answered rcode %d", r->Rcode()));
    Addrs out;
    for (const auto& ip : r->AnswerIPs())
      if ((qtype == dnsmsg::kTypeA) == ip.Is4()) out.push_back(ip);
    co_return out;
  }

  std::function<std::vector<netip::AddrPort>()> servers_;
};

// A missing file reads as no lines and so gives an empty list, which ExchangeContext reports as
// "dns: no nameserver". The blacklist is compared with the address text as written.
std::vector<netip::AddrPort> ReadResolvConf(const std::string& path) {
  std::vector<netip::AddrPort> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, value;
    if (!(fields >> key >> value) || key != "nameserver") continue;
    if (IsSystemDnsBlacklisted({value})) continue;
    if (auto ip = netip::Addr::Parse(value)) out.emplace_back(*ip, 53);
  }
  return out;
}

}  // namespace

ResolverPtr NewPlainResolver(std::vector<netip::AddrPort> servers) {
  return std::make_shared<PlainResolver>([servers] { return servers; });
}

ResolverPtr NewSystemResolver(std::string resolvConf) {
  // Only the path is captured, so edits to the file or the blacklist take effect on the next
  // exchange.
  return std::make_shared<PlainResolver>([path = std::move(resolvConf)] { return ReadResolvConf(path); });
}

}  // namespace veyra::component::resolver
