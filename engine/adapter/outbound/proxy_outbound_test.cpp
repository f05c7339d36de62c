// The HTTP and SOCKS5 outbounds against scripted proxies on loopback.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/adapter/outbound/http.h"
#include "engine/adapter/outbound/socks5.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"

namespace veyra::adapter::outbound {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// The token names constant::Executor because the Task coroutines here run on that executor type.
// Awaiting with it throws on an error; steps that must survive one wrap it in redirect_error.
auto Token() { return asio::use_awaitable_t<constant::Executor>(); }
const auto kLoop = asio::ip::make_address("127.0.0.1");

// EXPECT_TRUE is used because the ASSERT macros contain a plain return, which a function returning
// a value cannot hold. A bad address therefore fails the test but still hands back the metadata.
MetadataPtr To(const std::string& hostport) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(m->SetRemoteAddress(hostport));
  return m;
}

// Only a view of the caller's characters: they must stay alive until the write that uses them has
// finished.
std::span<const std::byte> B(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Accepts one connection, keeps the request head in `head` and answers `reply` in one write.
Task<void> ScriptedHttpProxy(tcp::acceptor& acc, std::string reply, std::string& head) {
  // An accept or read error throws out of this coroutine and so ends the combined wait in the
  // test.
  auto s = co_await acc.async_accept(Token());
  asio::streambuf buf;
  auto n = co_await asio::async_read_until(s, buf, "\r\n\r\n", Token());
  // The read may have pulled in more than the head, so only the n bytes up to and including the
  // blank line are copied.
  head.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
  co_await asio::async_write(s, asio::buffer(reply), Token());
  boost::system::error_code ec;
  // A cut-off head: the client sees the end of the stream.
  if (reply.find("\r\n\r\n") == std::string::npos) s.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16> rest;
  // Holds the socket open until the client closes or sends something, so the client can still read
  // tunnel bytes. The end of the stream lands in ec instead of being thrown.
  co_await s.async_read_some(asio::buffer(rest), asio::redirect_error(Token(), ec));
}

// The acceptor is bound to port 0, so the real port has to be read back from it.
HttpOption HttpTo(const tcp::acceptor& acc) {
  HttpOption o;
  o.Name = "hp";
  o.Server = "127.0.0.1";
  o.Port = acc.local_endpoint().port();
  return o;
}

// One row of the table: what the outbound is configured with, what the proxy answers, and what
// must come of it. A non-empty firstBytes also makes the client read from the tunnel. The entries
// of in and notIn are searched for as plain substrings, so a leading or trailing CRLF in them pins
// a line boundary.
struct HttpCase {
  const char* name;
  std::string user, pass;
  std::map<std::string, std::string> headers;
  std::string target;
  std::string reply;
  std::string err;                     // empty: the dial works
  std::string firstBytes;              // read first from the tunnel
  std::vector<std::string> in, notIn;  // lines of the request head
};

// The outbound is held by value so it lives as long as this frame, while conn and first belong to
// the caller, which inspects them after both sides have finished.
Task<void> HttpClient(std::shared_ptr<Http> hp, std::string target, bool readFirst,
                      Result<ConnPtr>& conn, std::string& first) {
  conn = co_await hp->DialContext(context::Context::Background(), To(target), {});
  if (conn && readFirst) {
    std::array<std::byte, 64> buf;
    // A single read has to deliver the bytes that arrived together with the response head. They
    // were already taken off the socket with it, so an outbound that dropped its surplus would
    // leave this read without them.
    auto n = co_await (*conn)->Read(buf);
    if (n) first.assign(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // Closing ends the scripted proxy's last read; without it the pair in RunHttpCase would never
  // complete. After a failed dial there is nothing to close here, so the outbound must have let go
  // of its own socket.
  if (conn) (*conn)->Close();
}

// Runs one table row: starts a proxy on a fresh port, dials through it, then checks the captured
// request head and the dial's outcome.
Task<void> RunHttpCase(HttpCase c) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port. The acceptor listens from construction on, so a
  // dial that comes before the accept simply queues.
  tcp::acceptor acc(ex, {kLoop, 0});
  auto o = HttpTo(acc);
  o.UserName = c.user;
  o.Password = c.pass;
  o.Headers = c.headers;
  auto hp = NewHttp(o);
  EXPECT_TRUE(hp);
  // An explicit co_return stands in for ASSERT_TRUE, whose plain return is not allowed in a
  // coroutine.
  if (!hp) co_return;
  std::string head, first;
  Result<ConnPtr> conn;
  // Both sides run at the same time and the wait ends when both are done; an exception in one
  // cancels the other. Run in turn they would deadlock, as the proxy waits for a request and the
  // client for its answer.
  co_await (ScriptedHttpProxy(acc, c.reply, head) &&
            HttpClient(*hp, c.target, !c.firstBytes.empty(), conn, first));
  // The head is checked for failing rows too, since the request goes out before the reply decides
  // the result.
  for (const auto& l : c.in) EXPECT_NE(head.find(l), std::string::npos) << l << "\n" << head;
  for (const auto& l : c.notIn) EXPECT_EQ(head.find(l), std::string::npos) << l;
  EXPECT_TRUE(head.starts_with("CONNECT "));
  if (c.err.empty()) {
    EXPECT_TRUE(conn) << conn.error().Message();
    if (conn) {
      // The outbound must have added its own name exactly once.
      EXPECT_EQ((*conn)->Chains(), constant::Chain{"hp"});
    }
    EXPECT_EQ(first, c.firstBytes);
  } else {
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_EQ(conn.error().Message(), c.err);
    }
  }
}

TEST(Http, ConnectExchange) {
  // Rows are positional, in the order of the HttpCase fields. In the first, user u and password p
  // are joined as u:p, whose Base64 form is dTpw, and hello follows the blank line in the same
  // write, so it belongs to the tunnel. In the third, Host replaces the generated header while
  // host differs in case and goes out beside it. The rows with an error text show that 401 and 407
  // share one message, while 403 puts its code in the text and 503 its status line.
  const HttpCase cases[] = {
      {"200 with tunnel bytes in the same write",
       "u",
       "p",
       {},
       "example.com:80",
       "HTTP/1.1 200 Connection established\r\n\r\nhello",
       "",
       "hello",
       {"CONNECT example.com:80 HTTP/1.1\r\n", "Host: example.com:80\r\n",
        "Proxy-Connection: Keep-Alive\r\n", "Proxy-Authorization: Basic dTpw\r\n"},
       {}},
      {"user without password sends no login",
       "u",
       "",
       {},
       "[2001:db8::1]:443",
       "HTTP/1.0 200 OK\r\nX: y\r\n\r\n",
       "",
       "",
       {"CONNECT [2001:db8::1]:443 HTTP/1.1\r\n", "Host: [2001:db8::1]:443\r\n"},
       {"Proxy-Authorization"}},
      {"headers replace same names only",
       "",
       "",
       {{"Host", "h.test"}, {"host", "other"}},
       "a.test:1",
       "HTTP/1.1 200 OK\r\n\r\n",
       "",
       "",
       {"\r\nHost: h.test\r\n", "\r\nhost: other\r\n"},
       {"Host: a.test:1"}},
      {"407",
       "",
       "",
       {},
       "a.test:1",
       "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "HTTP need auth",
       "",
       {},
       {}},
      {"401 from a proxy that says so for a login",
       "",
       "",
       {},
       "a.test:1",
       "HTTP/1.1 401 Unauthorized\r\n\r\n",
       "HTTP need auth",
       "",
       {},
       {}},
      {"405",
       "",
       "",
       {},
       "a.test:1",
       "HTTP/1.1 405 Method Not Allowed\r\n\r\n",
       "CONNECT method not allowed by proxy",
       "",
       {},
       {}},
      {"403",
       "",
       "",
       {},
       "a.test:1",
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "can not connect remote err code: 403",
       "",
       {},
       {}},
      {"503",
       "",
       "",
       {},
       "a.test:1",
       "HTTP/1.1 503 Service Unavailable\r\n\r\n",
       "503 Service Unavailable",
       "",
       {},
       {}},
      {"garbage",
       "",
       "",
       {},
       "a.test:1",
       "SSH-2.0-x\r\n\r\n",
       "malformed HTTP response \"SSH-2.0-x\"",
       "",
       {},
       {}},
      {"closed before the head ends",
       "",
       "",
       {},
       "a.test:1",
       "HTTP/1.1 200 OK\r\n",
       "unexpected EOF",
       "",
       {},
       {}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to each failure message, since all rows run through the same checks.
    SCOPED_TRACE(c.name);
    // RunSync blocks until the coroutine is done, so the rows run one after another.
    runtime::RunSync(RunHttpCase(c));
  }
}

// The proxy sends a head that never ends. The outbound has to give up because of the size, with
// its own message, and not collect everything until the stream closes.
TEST(Http, ProxyHeadIsBounded) {
  runtime::RunSync([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, {kLoop, 0});
    auto hp = *NewHttp(HttpTo(acc));
    std::string head;
    // The status line and the start of the header take 20 bytes and the filler 71,680, so 71,700
    // bytes arrive without a blank line. The outbound's limit must lie below that for this test to
    // pass.
    std::string reply = "HTTP/1.1 200 OK\r\nX: " + std::string(70 * 1024, 'a');
    Result<ConnPtr> conn;
    // The lambda captures nothing and takes its state as parameters, which are kept in the
    // coroutine frame; captures would live in the closure object instead.
    auto client = [](std::shared_ptr<Http> hp, Result<ConnPtr>& conn) -> Task<void> {
      conn = co_await hp->DialContext(context::Context::Background(), To("a.test:1"), {});
    };
    co_await (ScriptedHttpProxy(acc, reply, head) && client(hp, conn));
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_EQ(conn.error().Message(), "http: response head too large");
    }
  }());
}

TEST(Http, ConstructionRefusesControlBytesInHeaders) {
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // stop after the first a.
  for (std::string bad : {std::string("a\r\nb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    HttpOption o;
    o.Name = "hp";
    o.Server = "127.0.0.1";
    o.Port = 1;
    // Each bad text is tried first as a header value and then as a header name, since both end up
    // in the request head.
    o.Headers = {{"X", bad}};
    EXPECT_FALSE(NewHttp(o));
    o.Headers = {{bad, "v"}};
    EXPECT_FALSE(NewHttp(o));
  }
  HttpOption o;
  o.Name = "hp";
  o.TLS = true;
  o.Fingerprint = "zz";
  EXPECT_FALSE(NewHttp(o));  // a bad pin fails construction
}

// A SOCKS5 server that runs the method and request exchange on one connection, answering the
// request with `reply`, then holds the connection until `release` closes it.
Task<void> ScriptedSocks(tcp::acceptor& acc, std::vector<std::uint8_t> reply, bool userPass,
                         std::shared_ptr<tcp::socket>& held) {
  // The socket is shared with the test through held, so it stays open after this coroutine
  // returns.
  auto s = std::make_shared<tcp::socket>(co_await acc.async_accept(Token()));
  held = s;
  // Large enough for the longest login: 3 bytes of version and lengths plus 255 each for name and
  // password make 513.
  std::array<std::uint8_t, 600> buf;
  // Three bytes are the version, the method count and one method, so the script fits a client that
  // offers exactly one.
  co_await asio::async_read(*s, asio::buffer(buf, 3), Token());
  // The method is chosen by the test and not by what the client offered: 2 asks for a login, 0 for
  // none.
  std::array<std::uint8_t, 2> method{5, static_cast<std::uint8_t>(userPass ? 2 : 0)};
  co_await asio::async_write(*s, asio::buffer(method), Token());
  if (userPass) {
    co_await asio::async_read(*s, asio::buffer(buf, 2), Token());
    // Reads the name and the password length behind it. For user u with an empty password buf[1]
    // is 1, so this takes 2 bytes, the length in buf[2 + 1] is 0 and the next read completes with
    // nothing.
    co_await asio::async_read(*s, asio::buffer(buf.data() + 2, buf[1] + 1), Token());
    co_await asio::async_read(*s, asio::buffer(buf.data() + 3 + buf[1], buf[2 + buf[1]]), Token());
    std::array<std::uint8_t, 2> ok{1, 0};
    co_await asio::async_write(*s, asio::buffer(ok), Token());
  }
  co_await asio::async_read(*s, asio::buffer(buf, 4), Token());
  // What is left after the four fixed bytes: an IPv4 address and port are 4 + 2 = 6 bytes, IPv6 is
  // 16 + 2 = 18. A domain carries its own length byte, so that is read first; a.test gives 6 + 2 =
  // 8.
  std::size_t rest = buf[3] == 1 ? 6 : buf[3] == 4 ? 18 : 0;
  if (buf[3] == 3) {
    co_await asio::async_read(*s, asio::buffer(buf.data() + 4, 1), Token());
    rest = buf[4] + 2;
  }
  // The address is read only to empty the request from the stream; its content is not checked.
  co_await asio::async_read(*s, asio::buffer(buf.data() + 5, rest), Token());
  co_await asio::async_write(*s, asio::buffer(reply), Token());
}

// UDP is switched on for the association tests; the CONNECT test shares the same options.
Socks5Option SocksTo(const tcp::acceptor& acc) {
  Socks5Option o;
  o.Name = "s5";
  o.Server = "127.0.0.1";
  o.Port = acc.local_endpoint().port();
  o.UDP = true;
  return o;
}

// A refused request must turn into a failed dial that carries the server's reply code.
TEST(Socks5, ConnectRefusalFailsTheDial) {
  runtime::RunSync([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, {kLoop, 0});
    auto s5 = *NewSocks5(SocksTo(acc));
    // Keeps the server's side open after the script ends, so the failure must come from the reply
    // and not from a closed stream.
    std::shared_ptr<tcp::socket> held;
    Result<ConnPtr> conn;
    auto client = [](std::shared_ptr<Socks5> s5, Result<ConnPtr>& conn) -> Task<void> {
      conn = co_await s5->DialContext(context::Context::Background(), To("a.test:80"), {});
    };
    // Version 5, reply code 5, a reserved byte, then address type 1 with an all-zero address and
    // port. The second byte is the one that shows up in the error.
    std::vector<std::uint8_t> refusal{5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
    co_await (ScriptedSocks(acc, refusal, false, held) && client(s5, conn));
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_EQ(conn.error().Message(), "SOCKS error: 5");
    }
  }());
}

// The reply reports success but names the relay by domain, which the outbound must refuse as a
// bind address.
TEST(Socks5, AssociateWithDomainAnswerIsRefused) {
  runtime::RunSync([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, {kLoop, 0});
    auto s5 = *NewSocks5(SocksTo(acc));
    std::shared_ptr<tcp::socket> held;
    Result<PacketConnPtr> pc;
    auto client = [](std::shared_ptr<Socks5> s5, Result<PacketConnPtr>& pc) -> Task<void> {
      pc = co_await s5->ListenPacketContext(context::Context::Background(), To("a.test:53"), {});
    };
    // Reply code 0, address type 3, a name of length 1 (x) and port 53 in two bytes.
    std::vector<std::uint8_t> domain{5, 0, 0, 3, 1, 'x', 0, 53};
    co_await (ScriptedSocks(acc, domain, false, held) && client(s5, pc));
    EXPECT_FALSE(pc);
    if (!pc) {
      EXPECT_EQ(pc.error().Message(), "invalid UDP bind address");
    }
  }());
}

// Walks one association from login to its end: framing of a sent packet, filtering by sender, a
// packet too short to parse, and the close of the control connection. The order matters, as later
// steps use the client address learned in the first.
TEST(Socks5, AssociationTalksOnlyToTheRelayAndEndsWithTheControlConnection) {
  runtime::RunSync([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, {kLoop, 0});
    // Both sockets sit on the same loopback address and differ only in port, so a filter that
    // compared addresses alone would let the stranger through.
    udp::socket relay(ex, {kLoop, 0}), stranger(ex, {kLoop, 0});
    const auto port = relay.local_endpoint().port();
    auto o = SocksTo(acc);
    o.UserName = "u";  // empty password: still a login
    auto s5 = *NewSocks5(o);
    std::shared_ptr<tcp::socket> held;
    Result<PacketConnPtr> pc;
    auto client = [](std::shared_ptr<Socks5> s5, Result<PacketConnPtr>& pc) -> Task<void> {
      pc = co_await s5->ListenPacketContext(context::Context::Background(), To("a.test:53"), {});
    };
    // 0.0.0.0 means the proxy server's own address.
    std::vector<std::uint8_t> any{5,
                                  0,
                                  0,
                                  1,
                                  0,
                                  0,
                                  0,
                                  0,
                                  static_cast<std::uint8_t>(port >> 8),
                                  static_cast<std::uint8_t>(port & 0xff)};
    co_await (ScriptedSocks(acc, any, true, held) && client(s5, pc));
    EXPECT_TRUE(pc) << pc.error().Message();
    if (!pc) co_return;
    // Refers into pc, which must therefore outlive each use, including the pending read at the
    // end.
    auto& conn = **pc;

    auto dst = constant::MakeUDPAddr(*netip::AddrPort::Parse("10.1.2.3:53"));
    auto w = co_await conn.WriteTo(B("query"), dst);
    EXPECT_TRUE(w);
    std::array<std::uint8_t, 64> got;
    udp::endpoint from;
    // Besides the packet this yields the client's own UDP address, which the sends below aim at.
    auto n = co_await relay.async_receive_from(asio::buffer(got), from, Token());
    const std::vector<std::uint8_t> want{0, 0, 0, 1, 10, 1, 2, 3, 0, 53, 'q', 'u', 'e', 'r', 'y'};
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + n), want);
    // WriteTo reports the framed size, 15, and not the 5 bytes of payload it was given.
    EXPECT_EQ(*w, want.size());

    std::vector<std::uint8_t> answer{0, 0, 0, 1, 10, 1, 2, 3, 0, 53, 'o', 'k'};
    std::vector<std::uint8_t> forged{0, 0, 0, 1, 10, 1, 2, 3, 0, 53, 'b', 'a', 'd'};
    // The forged packet is sent before the real one, so a client that did not check the sender
    // would return bad instead of ok.
    co_await stranger.async_send_to(asio::buffer(forged), from, Token());
    co_await relay.async_send_to(asio::buffer(answer), from, Token());
    std::array<std::byte, 64> buf;
    auto r = co_await conn.ReadFrom(buf);
    EXPECT_TRUE(r);
    if (r) {
      // The length counts the payload only: 2 of the 12 bytes sent, with the header already
      // removed.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->first), "ok");
      // The address returned is the one inside the header, not that of the relay.
      EXPECT_EQ(r->second->String(), "10.1.2.3:53");
    }

    // Too short for the framing, whatever the buffer.
    std::array<std::uint8_t, 2> tiny{0, 0};
    co_await relay.async_send_to(asio::buffer(tiny), from, Token());
    auto bad = co_await conn.ReadFrom(buf);
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().Message(), "insufficient length of packet");
    }

    // The server ends the association: a pending read ends.
    auto closer = [](std::shared_ptr<tcp::socket> s) -> Task<void> {
      s->close();
      co_return;
    };
    Result<std::pair<std::size_t, constant::Addr>> pending;
    auto reader = [](constant::PacketConn& c,
                     Result<std::pair<std::size_t, constant::Addr>>& out) -> Task<void> {
      std::array<std::byte, 64> b;
      out = co_await c.ReadFrom(b);
    };
    // No datagram is on its way, so only the closed TCP connection can end this read. If the
    // association did not watch it, the test would hang here.
    co_await (reader(conn, pending) && closer(held));
    EXPECT_FALSE(pending);
  }());
}

}  // namespace
}  // namespace veyra::adapter::outbound
