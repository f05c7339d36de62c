// The "vless" outbound through v2ray's VLESS inbound on loopback over tcp, tls, ws+tls, h2+tls,
// h2c, the HTTP/1.1 disguise and gRPC (through a grpcio bridge), fetching a page from nginx; DNS to dnsmasq over XUDP.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/adapter/outbound/vless.h"
#include "engine/common/runtime/sync.h"
#include "tests/support/ci.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/script_server.h"

namespace veyra::adapter::outbound {
namespace {

using constant::Task;
using veyra::testing::InCI;

// Both branches return from the calling function, so the macro fits a void function such as a TEST
// body, and nothing after it there runs. The do-while makes it one statement, which lets it follow
// an if without braces.
#define PEER_UNAVAILABLE(why)                      \
  do {                                             \
    if (InCI()) {                                  \
      FAIL() << why;                               \
    } else {                                       \
      GTEST_SKIP() << "peer unavailable: " << why; \
    }                                              \
  } while (0)

constexpr const char* kUser = "11223344-5566-4788-99aa-bbccddeeff00";

// One row holds both ends of a transport: the JSON for v2ray's inbound and the matching change to
// the client option. Network, path and TLS must agree between the two, or the dial of that row
// fails.
struct Transport {
  const char* name;
  const char* stream;  // v2ray's streamSettings, with $TLS
  void (*client)(VlessOption&);
};

// Shared by the TLS rows and the gRPC bridge, because both present nginx's test certificate, which
// the client accepts without verification.
void Tls(VlessOption& o) {
  o.TLS = true;
  o.SkipCertVerify = true;
  o.ServerName = "localhost";
}

// The row order matters: V2ray::Start opens one port per row in this order, and the gRPC part
// relays to index 0, which must stay plain tcp.
const Transport kTransports[] = {
    {"tcp", R"({"network": "tcp"})", [](VlessOption&) {}},
    {"tls", R"({"network": "tcp", "security": "tls", $TLS})", &Tls},
    {"ws+tls", R"({"network": "ws", "security": "tls", $TLS, "wsSettings": {"path": "/ws"}})",
     [](VlessOption& o) {
       Tls(o);
       o.Network = "ws";
       o.WSOpts.Path = "/ws";
     }},
    {"h2+tls", R"({"network": "h2", "security": "tls", $TLS, "httpSettings": {"path": "/h2"}})",
     [](VlessOption& o) {
       Tls(o);
       o.Network = "h2";
       o.HTTP2Opts.Path = "/h2";
     }},
    {"h2c", R"({"network": "h2", "security": "none", "httpSettings": {"path": "/h2c"}})",
     [](VlessOption& o) {
       o.Network = "h2";
       o.HTTP2Opts.Path = "/h2c";
     }},
    {"http",
     R"({"network": "tcp", "tcpSettings": {"header": {"type": "http", "request": {"path": ["/"]}}}})",
     [](VlessOption& o) {
       o.Network = "http";
       o.HTTPOpts.Method = "GET";
       o.HTTPOpts.Path = {"/"};
     }},
};

// The search resumes after the inserted text, so a replacement that contains the token is not
// expanded again: X to XX in aXbX gives aXXbX, then goes on from index 3 and ends as aXXbXX. The
// token must not be empty, since an empty one matches at each position and the loop would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

class V2ray {
 public:
  bool Start(veyra::testing::Nginx& nginx, std::string& why) {
    // This is a bare JSON member without outer braces, because $TLS stands inside an object that
    // the table row already opened.
    const std::string tls = R"("tlsSettings": {"certificates": [{"certificateFile": ")" +
                            nginx.CertFile() + R"(", "keyFile": ")" + nginx.KeyFile() + R"("}]})";
    std::string inbounds;
    for (const auto& t : kTransports) {
      // Pushed once per row, so ports_[i] belongs to kTransports[i]; Port relies on that.
      ports_.push_back(veyra::testing::FreePort());
      if (!inbounds.empty()) inbounds += ",";
      inbounds += R"({"listen": "127.0.0.1", "port": )" + std::to_string(ports_.back()) +
                  R"(, "protocol": "vless", "settings": {"decryption": "none", "clients": [{"id": ")" +
                  kUser + R"("}]}, "streamSettings": )" + Replace(t.stream, "$TLS", tls) + "}";
    }
    auto file = nginx.Dir() / "v2ray.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before v2ray is started to read it.
    std::ofstream(file) << R"({"log": {"loglevel": "warning"}, "inbounds": [)" << inbounds
                        << R"(], "outbounds": [{"protocol": "freedom"}]})";
    peer_ = std::make_unique<veyra::testing::Peer>(
        std::vector<std::string>{"/usr/bin/v2ray", "-config", file.string()},
        nginx.Dir() / "v2ray.log");
    // Waiting for all ports here keeps the first fetch of a transport from racing v2ray's start.
    // On failure the process log goes into the reason.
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
  std::unique_ptr<veyra::testing::Peer> peer_;
};

VlessOption Option(std::uint16_t port) {
  auto o = VlessOptionPreset("");
  o.Name = "vless";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = kUser;
  o.UDP = true;
  return o;
}

constant::MetadataPtr Target(std::uint16_t port, constant::NetWork net) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = net;
  m->DstIP = *netip::Addr::Parse("127.0.0.1");
  m->DstPort = port;
  m->SrcIP = *netip::Addr::Parse("127.0.0.1");
  m->SrcPort = 40000;
  return m;
}

Task<Result<std::string>> Fetch(std::shared_ptr<Vless> v, std::uint16_t webPort) {
  auto c = co_await v->DialContext(context::Context::Background(),
                                   Target(webPort, constant::NetWork::TCP), {});
  if (!c) co_return Unexpected(c.error());
  // Connection: close makes nginx end the stream after the page, and that end is what stops the
  // read loop below.
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(req))); !w)
    co_return Unexpected(w.error());
  std::string out;
  std::byte buf[4096];
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n) {
      // A closed stream is the normal end of the page; another error fails the fetch even when
      // part of the page has arrived.
      if (IsClosedOrEOF(n.error())) break;
      co_return Unexpected(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  (*c)->Close();
  co_return out;
}

// Builds a 30-byte DNS query for example.test, type A: a 12-byte header, 14 bytes of name and 4
// bytes of type and class. Id 2 gives the leading bytes 0 and 2.
std::vector<std::byte> Query(std::uint16_t id) {
  const std::uint8_t q[] = {std::uint8_t(id >> 8), std::uint8_t(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0,
                            0, 0, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0,
                            0, 1, 0, 1};
  std::vector<std::byte> out;
  for (auto b : q) out.push_back(std::byte(b));
  return out;
}

Task<Result<void>> Dig(std::shared_ptr<Vless> v, std::uint16_t dnsPort) {
  auto m = Target(dnsPort, constant::NetWork::UDP);
  auto pc = co_await v->ListenPacketContext(context::Context::Background(), m, {});
  if (!pc) co_return Unexpected(pc.error());
  auto to = constant::MakeUDPAddr(m->AddrPort());
  // Two queries in turn on one packet connection show that the flow survives its first answer. The
  // ids 2 and 3 fit in the low byte, so comparing buf[1] is enough.
  for (std::uint16_t id = 2; id < 4; ++id) {
    auto q = Query(id);
    auto w = co_await (*pc)->WriteTo(q, to);
    if (!w) co_return Unexpected(w.error());
    std::byte buf[2048];
    auto r = co_await (*pc)->ReadFrom(buf);
    if (!r) co_return Unexpected(r.error());
    // A DNS header is 12 bytes long; the length test comes first so that buf[1] is not read from
    // an answer that is too short.
    if (r->first < 12 || std::to_integer<int>(buf[1]) != id)
      co_return Unexpected(Error::New("wrong answer id"));
    std::string answer(reinterpret_cast<const char*>(buf), r->first);
    if (answer.find(std::string("\x0a\x01\x02\x03", 4)) == std::string::npos)
      co_return Unexpected(Error::New("no A record 10.1.2.3"));
    if (r->second->String() != to->String())
      co_return Unexpected(Error::New("from " + r->second->String()));
  }
  (*pc)->Close();
  co_return Result<void>{};
}

TEST(VlessInterop, EveryTransportReachesNginxAndDnsmasq) {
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
  // Declared after nginx, so it is destroyed first, while the folder holding its config and log
  // still has its owner.
  V2ray v2ray;
  if (!v2ray.Start(nginx, why)) PEER_UNAVAILABLE(why);
  for (std::size_t t = 0; t < std::size(kTransports); ++t) {
    SCOPED_TRACE(kTransports[t].name);
    auto o = Option(v2ray.Port(t));
    kTransports[t].client(o);
    auto v = NewVless(o);
    ASSERT_TRUE(v) << v.error().Message();
    auto page = runtime::RunSync(Fetch(*v, webPort));
    ASSERT_TRUE(page) << page.error().Message() << "\n" << v2ray.Log();
    EXPECT_NE(page->find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(page->find("hello from nginx"), std::string::npos);
    // XUDP, the default.
    auto d = runtime::RunSync(Dig(*v, dns.Port()));
    ASSERT_TRUE(d) << d.error().Message() << "\n" << v2ray.Log();
  }
  // gRPC: the grpcio bridge (TLS with the test certificate) relays each call to the tcp inbound.
  veyra::testing::ScriptServer bridge(
      VEYRA_GRPC_SERVER, {"vl", "--tls", nginx.CertFile(), nginx.KeyFile(), "--relay",
                          "127.0.0.1:" + std::to_string(v2ray.Port(0))});
  // Port 0 means that the bridge never came up, and its output is then given as the reason.
  const auto bport = bridge.Port();
  if (bport == 0) PEER_UNAVAILABLE("the grpc bridge did not start: " + bridge.Lines());
  auto o = Option(bport);
  Tls(o);
  o.Network = "grpc";
  o.GrpcOpts.GrpcServiceName = "vl";
  auto v = NewVless(o);
  ASSERT_TRUE(v) << v.error().Message();
  auto page = runtime::RunSync(Fetch(*v, webPort));
  ASSERT_TRUE(page) << page.error().Message() << "\n" << bridge.Lines() << v2ray.Log();
  EXPECT_NE(page->find("hello from nginx"), std::string::npos);
}

}  // namespace
}  // namespace veyra::adapter::outbound
