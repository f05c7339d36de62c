// The "vmess" outbound through v2ray's VMess inbound on loopback: every security with the AEAD
// and the legacy header over tcp, tls, ws, h2 and the HTTP/1.1 disguise, fetching a page from
// nginx; DNS to dnsmasq over plain VMess UDP and over XUDP (v2ray's mux command). And the other
// way: v2ray's VMess outbound into the engine's VMess server, with and without its multiplexer,
// and over WebSocket through the engine's routing core with 10 MiB each way; the engine's own
// client over gRPC through the same core.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/direct.h"
#include "engine/adapter/outbound/vmess.h"
#include "engine/common/net/cert.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/listener/tunnel/test_support.h"
#include "engine/listener/vmess/vmess.h"
#include "engine/rules/parser.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/ci.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/echo.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace veyra::adapter::outbound {
namespace {

using constant::Task;

// The two ids go with the two header forms: this one is registered with alterId 0 and the other
// with alterId 4. A client must pair the id with its own alterId.
constexpr const char* kAEADUser = "11223344-5566-4788-99aa-bbccddeeff00";
constexpr const char* kLegacyUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// A row ties v2ray's inbound JSON to the client change that matches it. A path or network changed
// on one side must be changed on the other too.
struct Transport {
  const char* name;
  const char* stream;  // v2ray's streamSettings, with $CERT and $KEY
  void (*client)(VmessOption&);
};

// Rows are addressed by index: V2ray::Port uses the same order, and the DNS test picks 0 and 2 for
// tcp and ws. A row inserted before ws would silently change what that test covers.
const Transport kTransports[] = {
    {"tcp", R"({"network": "tcp"})", [](VmessOption&) {}},
    {"tls",
     R"({"network": "tcp", "security": "tls", "tlsSettings": {"certificates": [{"certificateFile": "$CERT", "keyFile": "$KEY"}]}})",
     [](VmessOption& o) {
       o.TLS = true;
       o.SkipCertVerify = true;
       o.ServerName = "localhost";
     }},
    {"ws", R"({"network": "ws", "wsSettings": {"path": "/ws"}})",
     [](VmessOption& o) {
       o.Network = "ws";
       o.WSOpts.Path = "/ws";
     }},
    {"h2",
     R"({"network": "h2", "security": "tls", "tlsSettings": {"certificates": [{"certificateFile": "$CERT", "keyFile": "$KEY"}]}, "httpSettings": {"path": "/h2"}})",
     [](VmessOption& o) {
       o.Network = "h2";
       o.TLS = true;
       o.SkipCertVerify = true;
       o.ServerName = "localhost";
       o.HTTP2Opts.Path = "/h2";  // no hosts: the placeholder
     }},
    {"http",
     R"({"network": "tcp", "tcpSettings": {"header": {"type": "http", "request": {"path": ["/"]}}}})",
     [](VmessOption& o) { o.Network = "http"; }},
};

// Continues after the inserted text, so a file path that happened to contain the token would not
// be expanded again. With $CERT at index 5 and a path of 20 characters, the next search starts at
// 25. The token must not be empty, or the loop would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// One v2ray with a VMess inbound per transport; both users on each.
class V2ray {
 public:
  // Writes one config with an inbound per table row, starts a single v2ray on it and waits for the
  // ports. On false, the reason is in why; nginx must outlive this object's process, since its
  // folder holds the config, the log and the certificate.
  bool Start(veyra::testing::Nginx& nginx, std::string& why) {
    std::string inbounds;
    for (const auto& t : kTransports) {
      // Kept in table order, so that the index of a transport is also the index of its port.
      ports_.push_back(veyra::testing::FreePort());
      if (!inbounds.empty()) inbounds += ",";
      // Both tokens are filled in for each row; rows without TLS contain neither and pass through
      // unchanged.
      std::string stream =
          Replace(Replace(t.stream, "$CERT", nginx.CertFile()), "$KEY", nginx.KeyFile());
      inbounds += R"({"listen": "127.0.0.1", "port": )" + std::to_string(ports_.back()) +
                  R"(, "protocol": "vmess", "settings": {"clients": [{"id": ")" + kAEADUser +
                  R"(", "alterId": 0}, {"id": ")" + kLegacyUser + R"(", "alterId": 4}]},
                  "streamSettings": )" +
                  stream + "}";
    }
    const std::string conf = R"({"log": {"loglevel": "warning"}, "inbounds": [)" + inbounds +
                             R"(], "outbounds": [{"protocol": "freedom"}]})";
    auto file = nginx.Dir() / "v2ray.json";
    // The temporary stream closes at the end of the statement, so the config is complete on disk
    // before the process opens it.
    std::ofstream(file) << conf;
    log_ = nginx.Dir() / "v2ray.log";
    // The legacy header is refused unless this is off (newer builds refuse it by default).
    setenv("V2RAY_VMESS_AEAD_FORCED", "false", 1);
    // Created after the variable is set, because a process receives its environment when it
    // starts.
    peer_ = std::make_unique<veyra::testing::Peer>(
        std::vector<std::string>{"v2ray", "-config", file.string()}, log_);
    // A listening port is the sign that v2ray accepted the config. Without the wait, the first
    // dial could be refused while the process is still loading.
    for (auto p : ports_) {
      if (!peer_->WaitListening(p)) {
        why = "v2ray did not start: " + peer_->Log();
        return false;
      }
    }
    return true;
  }
  std::uint16_t Port(std::size_t i) const { return ports_[i]; }
  std::string Log() const { return peer_ ? peer_->Log() : ""; }

 private:
  std::vector<std::uint16_t> ports_;
  std::filesystem::path log_;
  std::unique_ptr<veyra::testing::Peer> peer_;
};

// The caller must pass a user and an alterID that belong together, as v2ray's inbound lists them.
// Transport settings are left at the preset, which the table's client function then changes.
VmessOption Option(std::uint16_t port, const char* user, int alterID, const char* cipher) {
  auto o = VmessOptionPreset("");
  o.Name = "vmess";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = user;
  o.AlterID = alterID;
  o.Cipher = cipher;
  o.UDP = true;
  return o;
}

// Describes the destination that the outbound asks v2ray to reach. The source address and port are
// fixed fillers, not those of a real socket.
constant::MetadataPtr Target(std::uint16_t port, constant::NetWork net) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = net;
  m->DstIP = *netip::Addr::Parse("127.0.0.1");
  m->DstPort = port;
  m->SrcIP = *netip::Addr::Parse("127.0.0.1");
  m->SrcPort = 40000;
  return m;
}

Task<Result<std::string>> Fetch(std::shared_ptr<Vmess> v, std::uint16_t webPort) {
  auto c = co_await v->DialContext(context::Context::Background(),
                                   Target(webPort, constant::NetWork::TCP), {});
  if (!c) co_return Unexpected(c.error());
  // The request asks for the connection to be closed, since the loop below does not parse a
  // content length and takes the end of the stream as the end of the page.
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(req))); !w)
    co_return Unexpected(w.error());
  std::string out;
  std::byte buf[4096];
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n) {
      // Only a closed or ended stream counts as success, so a body that fails to decode midway is
      // reported instead of returning half a page.
      if (IsClosedOrEOF(n.error())) break;
      co_return Unexpected(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  (*c)->Close();
  co_return out;
}

TEST(VmessInterop, EverySecurityAndTransportReachesNginx) {
  if (::access("/usr/bin/v2ray", X_OK) != 0) PEER_UNAVAILABLE("v2ray is missing");
  veyra::testing::Nginx nginx;
  auto webPort = veyra::testing::FreePort();
  nginx.Write("www/index.html", "hello from nginx");
  std::string why;
  if (!nginx.Start("server { listen 127.0.0.1:" + std::to_string(webPort) + "; root $DIR/www; }",
                   {{"127.0.0.1", webPort}}, why))
    PEER_UNAVAILABLE(why);
  V2ray v2ray;
  if (!v2ray.Start(nginx, why)) PEER_UNAVAILABLE(why);
  // With 5 transports and 8 rows here, the test makes 40 fetches. The rows with alterID 4 go
  // through the legacy header, the others through the AEAD one, and padding is tried on a single
  // AEAD row.
  struct Security {
    int alterID;
    const char* cipher;
    bool padding;
  } securities[] = {
      {0, "auto", false},        {0, "aes-128-gcm", false},
      {0, "aes-128-gcm", true},  {0, "chacha20-poly1305", false},
      {0, "none", false},        {0, "zero", false},
      {4, "aes-128-cfb", false}, {4, "auto", false},
  };
  for (std::size_t t = 0; t < std::size(kTransports); ++t) {
    for (const auto& s : securities) {
      SCOPED_TRACE(std::string(kTransports[t].name) + " alterId " + std::to_string(s.alterID) +
                   " " + s.cipher + (s.padding ? " padding" : ""));
      // A nonzero alterID picks the legacy user, which matches the clients list written by
      // V2ray::Start.
      auto o = Option(v2ray.Port(t), s.alterID ? kLegacyUser : kAEADUser, s.alterID, s.cipher);
      o.GlobalPadding = s.padding;
      kTransports[t].client(o);
      auto v = NewVmess(o);
      // An ASSERT returns from the test, so the first broken combination ends the whole matrix;
      // the trace above names it.
      ASSERT_TRUE(v) << v.error().Message();
      auto page = runtime::RunSync(Fetch(*v, webPort));
      ASSERT_TRUE(page) << page.error().Message() << "\n" << v2ray.Log();
      EXPECT_NE(page->find("HTTP/1.1 200"), std::string::npos);
      EXPECT_NE(page->find("hello from nginx"), std::string::npos);
    }
  }
}

// A query for example.test, type A.
std::vector<std::byte> Query(std::uint16_t id) {
  // A 12-byte header with the id in network order, recursion desired and one question, then the
  // name as length-prefixed labels (7 for example, 4 for test, 0 to end), type 1 and class 1. That
  // makes 30 bytes.
  std::vector<std::uint8_t> q = {std::uint8_t(id >> 8),
                                 std::uint8_t(id & 0xff),
                                 1,
                                 0,
                                 0,
                                 1,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 7,
                                 'e',
                                 'x',
                                 'a',
                                 'm',
                                 'p',
                                 'l',
                                 'e',
                                 4,
                                 't',
                                 'e',
                                 's',
                                 't',
                                 0,
                                 0,
                                 1,
                                 0,
                                 1};
  std::vector<std::byte> out;
  for (auto b : q) out.push_back(std::byte(b));
  return out;
}

// Runs two lookups over one packet connection. The result is the error text of the refused packet
// in plain mode and an empty string otherwise, so the caller can check both the refusal and the
// answers that follow it.
Task<Result<std::string>> Dig(std::shared_ptr<Vmess> v, std::uint16_t dnsPort) {
  auto m = Target(dnsPort, constant::NetWork::UDP);
  auto pc = co_await v->ListenPacketContext(context::Context::Background(), m, {});
  if (!pc) co_return Unexpected(pc.error());
  auto to = constant::MakeUDPAddr(m->AddrPort());
  std::string notes;
  // XUDP and packet addresses carry a destination per packet, so the refusal is tried only when
  // both are off.
  if (!v->Option().XUDP && !v->Option().PacketAddr) {
    // The plain form has one destination: another address is refused and the flow goes on.
    auto other = constant::MakeUDPAddr(*netip::AddrPort::Parse("127.0.0.1:9"));
    auto q = Query(1);
    auto w = co_await (*pc)->WriteTo(q, other);
    // The refusal is recorded instead of ending the coroutine, because the loop below must show
    // that the connection still works after it.
    notes = w ? "sent elsewhere" : w.error().Message();
  }
  // Starts at 2 because id 1 belongs to the refused query; had that one been answered after all,
  // its reply would fail the id check below.
  for (std::uint16_t id = 2; id < 4; ++id) {
    auto q = Query(id);
    auto w = co_await (*pc)->WriteTo(q, to);
    if (!w) co_return Unexpected(w.error());
    std::byte buf[2048];
    auto r = co_await (*pc)->ReadFrom(buf);
    if (!r) co_return Unexpected(r.error());
    // Short answers are rejected before their id is looked at. Comparing the low byte suffices, as
    // the ids are 2 and 3 and their high byte is zero.
    if (r->first < 12 || std::to_integer<int>(buf[1]) != id)
      co_return Unexpected("wrong answer id");
    std::string answer(reinterpret_cast<const char*>(buf), r->first);
    // The explicit length 4 makes the string exactly the record data of 10.1.2.3. It is searched
    // for anywhere in the packet, so the answer section needs no parsing.
    if (answer.find(std::string("\x0a\x01\x02\x03", 4)) == std::string::npos)
      co_return Unexpected("no A record 10.1.2.3");
    // The sender reported for an answer must be the address that was queried, not that of the
    // proxy server.
    if (r->second->String() != to->String()) co_return Unexpected("from " + r->second->String());
  }
  (*pc)->Close();
  co_return notes;
}

TEST(VmessInterop, DnsOverPlainUdpAndXudp) {
  if (::access("/usr/bin/v2ray", X_OK) != 0) PEER_UNAVAILABLE("v2ray is missing");
  veyra::testing::Dnsmasq dns;
  VEYRA_REQUIRE_DNSMASQ(dns);
  veyra::testing::Nginx nginx;  // its folder and certificate serve v2ray
  auto webPort = veyra::testing::FreePort();
  std::string why;
  // No page is fetched in this test, so the server block has no root.
  if (!nginx.Start("server { listen 127.0.0.1:" + std::to_string(webPort) + "; }",
                   {{"127.0.0.1", webPort}}, why))
    PEER_UNAVAILABLE(why);
  V2ray v2ray;
  if (!v2ray.Start(nginx, why)) PEER_UNAVAILABLE(why);
  // Two UDP forms over two transports give four runs, each with a new client.
  for (bool xudp : {false, true}) {
    for (std::size_t t : {std::size_t(0), std::size_t(2)}) {  // tcp, ws
      SCOPED_TRACE(std::string(xudp ? "xudp " : "plain ") + kTransports[t].name);
      auto o = Option(v2ray.Port(t), kAEADUser, 0, "aes-128-gcm");
      o.XUDP = xudp;
      kTransports[t].client(o);
      auto v = NewVmess(o);
      ASSERT_TRUE(v);
      auto r = runtime::RunSync(Dig(*v, dns.Port()));
      ASSERT_TRUE(r) << r.error().Message() << "\n" << v2ray.Log();
      // The wording is compared exactly, so a change to the outbound's error text must be repeated
      // here.
      if (!xudp) EXPECT_EQ(*r, "udp packet dropped due to mismatched remote address");
    }
  }
}

// A blocking exchange with a local port: TCP request and answer until the peer closes, or one
// UDP datagram and its answer.
std::string TcpExchange(std::uint16_t port, const std::string& req) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  // The error-code overloads are used so that a failed connect comes back as text and shows up in
  // the caller's message, not as an exception, which would end the process when thrown inside one
  // of the test's threads.
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect: " + ec.message();
  boost::asio::write(s, boost::asio::buffer(req), ec);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.read_some(boost::asio::buffer(buf), ec);
    // The peer's close arrives as an error code too, so this is the normal way out; what was read
    // up to then is returned.
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

std::string UdpExchange(std::uint16_t port, const std::vector<std::byte>& q) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Bounds the wait for the answer to 5 seconds, since a lost datagram would otherwise block the
  // test forever.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  char buf[2048];
  auto n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // Timeout, error and an empty datagram all become an empty string, in which the caller's search
  // for the address then fails.
  return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

// Each request enters a v2ray inbound with a fixed destination, leaves through its VMess outbound,
// and reaches the engine's server, whose tunnel connects to nginx or dnsmasq. The clients
// therefore speak plain TCP and UDP and need no proxy protocol.
TEST(VmessInterop, V2rayClientIntoTheEngineServer) {
  if (::access("/usr/bin/v2ray", X_OK) != 0) PEER_UNAVAILABLE("v2ray is missing");
  veyra::testing::Dnsmasq dns;
  VEYRA_REQUIRE_DNSMASQ(dns);
  veyra::testing::Nginx nginx;
  auto webPort = veyra::testing::FreePort();
  nginx.Write("www/index.html", "hello from nginx");
  std::string why;
  if (!nginx.Start("server { listen 127.0.0.1:" + std::to_string(webPort) + "; root $DIR/www; }",
                   {{"127.0.0.1", webPort}}, why))
    PEER_UNAVAILABLE(why);
  struct Case {
    const char* name;
    int alterID;
    bool tls;
    bool mux;
    bool ws = false;  // WebSocket on "/ws"
  } cases[] = {
      {"aead tcp", 0, false, false},    {"alterId 4 tcp", 4, false, false},
      {"aead tls", 0, true, false},     {"alterId 4 tls", 4, true, false},
      {"aead tcp mux", 0, false, true}, {"aead ws", 0, false, false, true},
      {"alterId 4 ws", 4, false, false, true}, {"aead ws tls", 0, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tunnel per case, so that the records counted further down come from this case alone.
    // It is declared before the server, which holds a pointer to it.
    listener::testing::ForwardTunnel tunnel;
    tunnel.direct = true;
    listener::config::VmessServer rec;
    rec.Enable = true;
    rec.Listen = "127.0.0.1:0";
    // The server knows just the one user of this case, with the alterID that v2ray's outbound is
    // given below.
    rec.Users = {{"v2", c.alterID ? kLegacyUser : kAEADUser, c.alterID}};
    if (c.tls) {
      // These are file paths, whereas the routing-core tests further down hand over the PEM text.
      rec.Certificate = nginx.CertFile();
      rec.PrivateKey = nginx.KeyFile();
    }
    if (c.ws) rec.WsPath = "/ws";
    auto server = listener::vmess::New(rec, &tunnel, {});
    ASSERT_TRUE(server) << server.error().Message();
    // The server was told to listen on port 0, so the system chose the port and it has to be read
    // back for v2ray's config.
    const auto port = (*server)->AddrList().at(0)->AddrPort()->port();
    const auto tcpIn = veyra::testing::FreePort();
    const auto udpIn = veyra::testing::FreeUdpTcpPort();
    // The object stays open until the closing brace is added below, so the WebSocket and TLS
    // members can be appended independently. For aead ws tls it holds network, wsSettings,
    // security and tlsSettings in that order.
    std::string stream = std::string(R"({"network": ")") + (c.ws ? "ws" : "tcp") + "\"";
    if (c.ws) stream += R"(, "wsSettings": {"path": "/ws"})";
    if (c.tls)
      stream += R"(, "security": "tls", "tlsSettings": {"allowInsecure": true, "serverName": "localhost"})";
    stream += "}";
    std::string conf =
        R"({"log": {"loglevel": "warning"}, "inbounds": [
      {"listen": "127.0.0.1", "port": )" +
        std::to_string(tcpIn) +
        R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": )" +
        std::to_string(webPort) + R"(, "network": "tcp"}},
      {"listen": "127.0.0.1", "port": )" +
        std::to_string(udpIn) +
        R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": )" +
        std::to_string(dns.Port()) + R"(, "network": "udp"}}],
      "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
        std::to_string(port) + R"(, "users": [{"id": ")" + (c.alterID ? kLegacyUser : kAEADUser) +
        R"(", "alterId": )" + std::to_string(c.alterID) + R"(, "security": "aes-128-gcm"}]}]},
        "streamSettings": )" +
        stream + R"(, "mux": {"enabled": )" + (c.mux ? "true" : "false") +
        R"(, "concurrency": 8}}]})";
    auto file = nginx.Dir() / "v2ray-client.json";
    std::ofstream(file) << conf;
    veyra::testing::Peer v2ray({"v2ray", "-config", file.string()},
                               nginx.Dir() / "v2ray-client.log");
    if (!v2ray.WaitListening(tcpIn)) PEER_UNAVAILABLE("v2ray did not start: " + v2ray.Log());
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // Each thread fills its own element and both are joined before the pages are read, so no lock
    // is needed.
    std::string pages[2];
    {
      // Two fetches at once.
      std::thread a([&] { pages[0] = TcpExchange(tcpIn, req); });
      std::thread b([&] { pages[1] = TcpExchange(tcpIn, req); });
      a.join();
      b.join();
    }
    for (const auto& p : pages)
      EXPECT_NE(p.find("hello from nginx"), std::string::npos) << p << v2ray.Log();
    // Waits for the records of the two fetches; the size is asserted before recs[0] and recs[1]
    // are used.
    auto recs = tunnel.WaitTCP(2);
    ASSERT_GE(recs.size(), 2u);
    // The name from the server's user list must have travelled with the connection into the
    // tunnel.
    EXPECT_EQ(recs[0].InUser, "v2");
    // With the multiplexer both ride one connection: one source port.
    if (c.mux)
      EXPECT_EQ(recs[0].SrcPort, recs[1].SrcPort);
    else
      EXPECT_NE(recs[0].SrcPort, recs[1].SrcPort);
    // Id 7 is arbitrary here, as one socket sends one query and only the address in the answer is
    // checked.
    auto answer = UdpExchange(udpIn, Query(7));
    EXPECT_NE(answer.find(std::string("\x0a\x01\x02\x03", 4)), std::string::npos)
        << "no DNS answer; " << v2ray.Log();
    (void)(*server)->Close();
  }
}


// ---- through the engine's routing core ----

namespace bulk {

// 10,485,760 bytes. The origins and both transfer helpers share this value, because sender and
// receiver must agree on how much to expect.
constexpr std::size_t kSize = 10 << 20;

// Returns 64 hex digits for the 32-byte digest: the high half of a byte comes first, so 0xab gives
// index 10 and then 11, written ab. Upload relies on that length.
std::string Sha256(std::span<const std::byte> d) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(d.data(), d.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The C++ standard fixes the output of mt19937 for a given seed, so a failing run can be repeated
// with the same bytes.
std::vector<std::byte> Random(std::uint32_t seed, std::size_t n) {
  std::mt19937 g(seed);
  std::vector<std::byte> out(n);
  for (auto& b : out) b = std::byte(g() & 0xff);
  return out;
}

// Blocking loopback socket helpers; every wait is bounded by 30 s.
int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The descriptor is closed here because the caller gets -1 and has nothing left to close.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
// A send may accept just a part of the data, so the span is advanced by what was taken until it is
// empty. False covers an error or an expired send timeout.
bool WriteAll(int fd, std::span<const std::byte> d) {
  while (!d.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the whole test process.
    auto n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    d = d.subspan(std::size_t(n));
  }
  return true;
}
// Up to `n` bytes, fewer when the peer closes or goes quiet.
std::vector<std::byte> ReadUpTo(int fd, std::size_t n) {
  std::vector<std::byte> out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = ::recv(fd, out.data() + got, n - got, 0);
    // Zero is the peer's close and a negative value an error or timeout; either way the bytes
    // received so far are kept.
    if (r <= 0) break;
    got += std::size_t(r);
  }
  // The buffer was sized for the full amount, so it is cut to what arrived; otherwise the trailing
  // zeros would enter the digest.
  out.resize(got);
  return out;
}

// Two loopback origins: `down` sends `data` to every client and closes; `up` reads
// data.size() bytes and answers with their SHA-256 in hex.
class Origins {
 public:
  // The data is shared and constant: the threads hold their own references, so a client still
  // being served can outlive this object.
  Origins() : data_(std::make_shared<const std::vector<std::byte>>(Random(106, kSize))) {
    sha_ = Sha256(*data_);
    // Index 0 is the down origin and index 1 the up origin; Down and Up depend on this.
    for (int i = 0; i < 2; ++i) {
      fds_[i] = veyra::testing::Bound(SOCK_STREAM);
      ::listen(fds_[i], 16);
      // The captures are copies and do not include this, so the accept loop touches no member of
      // the object.
      threads_[i] = std::thread([fd = fds_[i], up = i == 1, data = data_] {
        for (;;) {
          int c = ::accept(fd, nullptr, nullptr);
          // Accept fails once the destructor has shut the listener down, and that is how this
          // thread ends.
          if (c < 0) return;
          // A thread per client keeps a slow transfer from holding up the next accept. It is
          // detached because nobody waits for it.
          std::thread([c, up, data] {
            timeval tv{30, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            // The byte count marks the end of the upload, so the client need not close its side
            // first. A shorter upload gives another digest and fails the caller's comparison.
            if (up) {
              auto got = ReadUpTo(c, data->size());
              auto sha = Sha256(got);
              (void)WriteAll(c, std::as_bytes(std::span(sha)));
            } else {
              (void)WriteAll(c, *data);
            }
            ::close(c);
          }).detach();
        }
      });
    }
  }
  // The shutdown comes first because on Linux closing a socket does not wake a thread blocked in
  // accept on it, and the join would then hang.
  ~Origins() {
    for (int i = 0; i < 2; ++i) {
      ::shutdown(fds_[i], SHUT_RDWR);
      ::close(fds_[i]);
      threads_[i].join();
    }
  }
  std::uint16_t Down() const { return veyra::testing::BoundPort(fds_[0]); }
  std::uint16_t Up() const { return veyra::testing::BoundPort(fds_[1]); }
  const std::vector<std::byte>& Data() const { return *data_; }
  const std::string& Sha() const { return sha_; }

 private:
  std::shared_ptr<const std::vector<std::byte>> data_;
  std::string sha_;
  int fds_[2] = {-1, -1};
  std::thread threads_[2];
};

// The SHA-256 of what `port` sends.
std::string Download(std::uint16_t port) {
  int fd = Connect(port);
  if (fd < 0) return "connect failed";
  // Stops at the expected size or earlier on close or timeout. The count goes into the result, so
  // a transfer that was cut short is visible in the failure message.
  auto got = ReadUpTo(fd, kSize);
  ::close(fd);
  return Sha256(got) + " of " + std::to_string(got.size()) + " bytes";
}
// What `port` answers to `data`.
std::string Upload(std::uint16_t port, std::span<const std::byte> data) {
  int fd = Connect(port);
  if (fd < 0) return "connect failed";
  std::string answer;
  if (WriteAll(fd, data)) {
    // 64 is the length of a SHA-256 in hex. If the write failed, the answer stays empty and the
    // result cannot equal the expected text.
    auto got = ReadUpTo(fd, 64);
    answer.assign(reinterpret_cast<const char*>(got.data()), got.size());
  }
  ::close(fd);
  return answer + " of " + std::to_string(data.size()) + " bytes";
}

}  // namespace bulk

// The engine's routing core with one rule, MATCH,DIRECT.
class RoutingCore {
 public:
  // The setup goes through functions of the tunnel namespace, not through engine_, so it is shared
  // state and two of these objects must not be alive together. The proxy is registered before the
  // rule that names it as its target.
  RoutingCore() {
    tunnel::OnRunning();
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(NewDirect())}}, {});
    auto match = rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr);
    // An ASSERT cannot be used in a constructor, as it returns a value-like expression; hence the
    // EXPECT followed by an if that guards the dereference.
    EXPECT_TRUE(match);
    if (match) tunnel::UpdateRules({*match}, {}, {});
  }
  ~RoutingCore() {
    // Undone in reverse: the rule goes before the proxy it names, so no rule is left pointing at a
    // missing target.
    tunnel::UpdateRules({}, {}, {});
    tunnel::UpdateProxies({}, {});
  }
  // The pointer refers to a member, so the core must outlive a server built on it. The tests
  // declare the core first for that reason.
  constant::Tunnel* Get() { return &engine_; }

 private:
  tunnel::Tunnel engine_;
};

// v2ray's VMess client over WebSocket (and WebSocket in TLS) into the engine's server and on
// through the routing core: 10 MiB each way, byte-exact.
TEST(VmessInterop, V2rayClientOverWebSocketThroughTheRoutingCore) {
  if (::access("/usr/bin/v2ray", X_OK) != 0) PEER_UNAVAILABLE("v2ray is missing");
  bulk::Origins origins;
  RoutingCore core;
  auto pair = net::ParseCert("", "");
  ASSERT_TRUE(pair);
  // The process id keeps test processes that run at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() /
             ("veyra-vmess-ws-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The four securities run over plain WebSocket, and two of them again inside TLS, which makes
  // six servers and six v2ray processes in turn.
  struct Case {
    const char* security;
    bool tls;
  } cases[] = {{"auto", false},        {"none", false}, {"zero", false},
               {"aes-128-gcm", false}, {"auto", true},  {"none", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.security) + (c.tls ? " ws+tls" : " ws"));
    listener::config::VmessServer rec;
    rec.Enable = true;
    rec.Listen = "127.0.0.1:0";
    rec.Users = {{"vm", kAEADUser, 0}};
    rec.WsPath = "/vmws";
    if (c.tls) {
      rec.Certificate = pair->CertificatePEM;
      rec.PrivateKey = pair->PrivateKeyPEM;
    }
    auto server = listener::vmess::New(rec, core.Get(), {});
    ASSERT_TRUE(server) << server.error().Message();
    const auto port = (*server)->AddrList().at(0)->AddrPort()->port();
    const auto downIn = veyra::testing::FreePort(), upIn = veyra::testing::FreePort();
    // Builds an inbound that sends whatever connects to port in on to the fixed port to; two of
    // them expose the down and up origins to the plain socket helpers.
    auto forward = [](std::uint16_t in, std::uint16_t to) {
      return R"({"listen": "127.0.0.1", "port": )" + std::to_string(in) +
             R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": )" +
             std::to_string(to) + R"(, "network": "tcp"}})";
    };
    std::string stream = R"({"network": "ws", "wsSettings": {"path": "/vmws"})";
    if (c.tls)
      stream += R"(, "security": "tls", "tlsSettings": {"allowInsecure": true, "serverName": "localhost"})";
    stream += "}";
    const std::string conf =
        R"({"log": {"loglevel": "warning"}, "inbounds": [)" + forward(downIn, origins.Down()) +
        "," + forward(upIn, origins.Up()) +
        R"(], "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
        std::to_string(port) + R"(, "users": [{"id": ")" + kAEADUser +
        R"(", "alterId": 0, "security": ")" + c.security + R"("}]}]}, "streamSettings": )" +
        stream + "}]}";
    auto file = dir / "v2ray-client.json";
    std::ofstream(file) << conf;
    veyra::testing::Peer v2ray({"v2ray", "-config", file.string()}, dir / "v2ray-client.log");
    // Both inbounds must be up, as the download and the upload use different ones.
    if (!v2ray.WaitListening(downIn) || !v2ray.WaitListening(upIn))
      PEER_UNAVAILABLE("v2ray did not start: " + v2ray.Log());
    // The same text serves both directions, because the origin sends and expects the same data: 64
    // hex digits followed by of 10485760 bytes.
    const std::string want = origins.Sha() + " of " + std::to_string(bulk::kSize) + " bytes";
    EXPECT_EQ(bulk::Download(downIn), want) << v2ray.Log();
    EXPECT_EQ(bulk::Upload(upIn, origins.Data()), want) << v2ray.Log();
    (void)(*server)->Close();
  }
  std::error_code ec;
  // With the error code, a folder that cannot be removed does not throw and fail a test that has
  // passed.
  std::filesystem::remove_all(dir, ec);
}

// One round through the engine's VMess client: `data` out to the echo and back, byte-exact.
Task<Result<void>> EchoRound(std::shared_ptr<Vmess> v, std::uint16_t echoPort,
                             std::vector<std::byte> data) {
  // The client and the data are parameters taken by value, so the coroutine keeps them alive
  // across its suspensions.
  auto c = co_await v->DialContext(context::Context::Background(),
                                   Target(echoPort, constant::NetWork::TCP), {});
  if (!c) co_return Unexpected(c.error());
  (*c)->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::seconds(10));
  if (auto w = co_await (*c)->Write(data); !w) co_return Unexpected(w.error());
  std::vector<std::byte> got;
  std::byte buf[16384];
  // The echo does not signal an end, so the loop counts bytes. The read deadline of 10 seconds set
  // above turns a missing byte into an error instead of a hang.
  while (got.size() < data.size()) {
    auto n = co_await (*c)->Read(buf);
    if (!n) co_return Unexpected(n.error());
    got.insert(got.end(), buf, buf + *n);
  }
  (*c)->Close();
  // Compares length and content together, so surplus bytes in the last read are caught as well.
  if (got != data) co_return Unexpected(Error::New("echo differs"));
  co_return Result<void>{};
}

// The engine's own VMess client over gRPC in TLS into its server and through the routing core:
// 20 rounds in a row, every one byte-exact.
TEST(VmessInterop, EngineClientOverGrpcThroughTheRoutingCore) {
  veyra::testing::Echo echo;
  RoutingCore core;
  auto pair = net::ParseCert("", "");
  ASSERT_TRUE(pair);
  listener::config::VmessServer rec;
  rec.Enable = true;
  rec.Listen = "127.0.0.1:0";
  rec.Users = {{"vm", kAEADUser, 0}};
  rec.GrpcServiceName = "vmgun";
  rec.Certificate = pair->CertificatePEM;
  rec.PrivateKey = pair->PrivateKeyPEM;
  auto server = listener::vmess::New(rec, core.Get(), {});
  ASSERT_TRUE(server) << server.error().Message();
  // The preset option is turned into a gRPC client below; the service name must equal the server's
  // GrpcServiceName.
  auto o = Option((*server)->AddrList().at(0)->AddrPort()->port(), kAEADUser, 0, "auto");
  o.Network = "grpc";
  o.TLS = true;
  o.SkipCertVerify = true;
  o.GrpcOpts.GrpcServiceName = "vmgun";
  auto v = NewVmess(o);
  ASSERT_TRUE(v) << v.error().Message();
  const auto echoPort = veyra::testing::BoundPort(echo.tcp);
  // All rounds share one client object but dial anew, so a stream left in a bad state by one round
  // can show up in the next.
  for (int round = 0; round < 20; ++round) {
    // From one byte to a few chunks of the VMess body.
    auto data = bulk::Random(round, 1 + std::size_t(round) * 2411);
    auto r = runtime::RunSync(EchoRound(*v, echoPort, std::move(data)));
    EXPECT_TRUE(r) << "round " << round << ": " << r.error().Message();
  }
  (void)(*server)->Close();
}

}  // namespace
}  // namespace veyra::adapter::outbound
