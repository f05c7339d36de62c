// The "trojan" outbound through Debian's trojan server (a wrong password lands on its fallback
// site) and through v2ray's Trojan inbound over tls, ws+tls and gRPC (a grpcio bridge), fetching a page from nginx and
// asking dnsmasq over UDP.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/outbound/trojan.h"
#include "engine/transport/trojan/trojan.h"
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

// In CI a missing peer is a failure, elsewhere the test is skipped. Both branches return from the
// enclosing function, so the macro fits only in a function returning void, such as a test body.
// The do/while makes it one statement after an if without braces. The argument is pasted into a
// stream, so it may itself contain <<.
#define PEER_UNAVAILABLE(why)                      \
  do {                                             \
    if (InCI()) {                                  \
      FAIL() << why;                               \
    } else {                                       \
      GTEST_SKIP() << "peer unavailable: " << why; \
    }                                              \
  } while (0)

constexpr const char* kPassword = "trojan-pass";

// Returns the running peer, which the caller must keep for as long as the server is needed. On a
// time-out it gives null and puts the log into why, because the Peer, and with it access to its
// log, is gone after the return. On success why is left alone.
std::unique_ptr<veyra::testing::Peer> StartPeer(std::vector<std::string> argv,
                                                const std::filesystem::path& log,
                                                std::uint16_t port, std::string& why) {
  auto p = std::make_unique<veyra::testing::Peer>(std::move(argv), log);
  if (!p->WaitListening(port)) {
    why = "peer did not start: " + p->Log();
    return nullptr;
  }
  return p;
}

constant::MetadataPtr Target(std::uint16_t port, constant::NetWork net) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = net;
  m->DstIP = *netip::Addr::Parse("127.0.0.1");
  m->DstPort = port;
  return m;
}

// The settings shared by the tests below, which then change the transport or the SS options on the
// copy they get. Certificate checking is off because the peers present the test's own certificate.
TrojanOption Option(std::uint16_t port, std::string password = kPassword) {
  auto o = TrojanOptionPreset("");
  o.Name = "trojan";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = std::move(password);
  o.SNI = "localhost";
  o.SkipCertVerify = true;
  o.UDP = true;
  return o;
}

// The page over a connection already dialled.
Task<Result<std::string>> Get(constant::ConnPtr c) {
  // Connection: close makes nginx end the connection after the page, and the read loop below has
  // no other sign of the end.
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (auto w = co_await c->Write(std::as_bytes(std::span(req))); !w)
    co_return Unexpected(w.error());
  std::string out;
  std::byte buf[4096];
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      // The end of the stream is the normal way out; any other error is returned and the text read
      // so far is dropped.
      if (IsClosedOrEOF(n.error())) break;
      co_return Unexpected(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  c->Close();
  co_return out;
}

// Dials a new connection on each call. The shared_ptr is taken by value, so the outbound lives
// until the coroutine has finished.
Task<Result<std::string>> Fetch(std::shared_ptr<Trojan> t, std::uint16_t webPort) {
  auto c = co_await t->DialContext(context::Context::Background(),
                                   Target(webPort, constant::NetWork::TCP), {});
  if (!c) co_return Unexpected(c.error());
  co_return co_await Get(std::move(*c));
}

// A query for example.test, type A.
std::vector<std::byte> Query(std::uint16_t id) {
  // The id goes in high byte first: 2 becomes 0 and 2, so its low byte sits at index 1, where Dig
  // looks for it in the answer.
  const std::uint8_t q[] = {std::uint8_t(id >> 8), std::uint8_t(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0,
                            0, 0, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0,
                            0, 1, 0, 1};
  std::vector<std::byte> out;
  for (auto b : q) out.push_back(std::byte(b));
  return out;
}

Task<Result<void>> Dig(std::shared_ptr<Trojan> t, std::uint16_t dnsPort) {
  auto m = Target(dnsPort, constant::NetWork::UDP);
  auto pc = co_await t->ListenPacketContext(context::Context::Background(), m, {});
  if (!pc) co_return Unexpected(pc.error());
  auto to = constant::MakeUDPAddr(m->AddrPort());
  // Two queries over one packet connection show that it still works after the first answer. Their
  // ids differ, so a repeated answer to the first is not taken for the second.
  for (std::uint16_t id = 2; id < 4; ++id) {
    auto q = Query(id);
    auto w = co_await (*pc)->WriteTo(q, to);
    if (!w) co_return Unexpected(w.error());
    std::byte buf[2048];
    auto r = co_await (*pc)->ReadFrom(buf);
    if (!r) co_return Unexpected(r.error());
    // A DNS header is 12 bytes long, and anything shorter cannot be an answer. Comparing the low
    // id byte is enough while the ids stay below 256.
    if (r->first < 12 || std::to_integer<int>(buf[1]) != id)
      co_return Unexpected(Error::New("wrong answer id"));
    std::string answer(reinterpret_cast<const char*>(buf), r->first);
    // Looks for the four address bytes anywhere in the raw answer instead of parsing the records.
    if (answer.find(std::string("\x0a\x01\x02\x03", 4)) == std::string::npos)
      co_return Unexpected(Error::New("no A record 10.1.2.3"));
    // The source must be the resolver that was asked, which shows that the address survives the
    // way back through the tunnel.
    if (r->second->String() != to->String())
      co_return Unexpected(Error::New("from " + r->second->String()));
  }
  (*pc)->Close();
  co_return Result<void>{};
}

// One nginx with two sites on different ports, so the text of a page tells which one answered.
// Start must succeed before the ports are of use.
struct Sites {
  veyra::testing::Nginx nginx;
  std::uint16_t web = veyra::testing::FreePort();
  std::uint16_t fallback = veyra::testing::FreePort();
  bool Start(std::string& why) {
    nginx.Write("www/index.html", "hello from nginx");
    nginx.Write("fb/index.html", "fallback site");
    // What reaches the fallback after a wrong password is a Trojan request and not HTTP, which
    // nginx rejects with status 400. The error_page line maps that status to the fallback page.
    return nginx.Start("server { listen 127.0.0.1:" + std::to_string(web) +
                           "; root $DIR/www; }\nserver { listen 127.0.0.1:" +
                           std::to_string(fallback) + "; root $DIR/fb; error_page 400 /index.html; }",
                       {{"127.0.0.1", web}, {"127.0.0.1", fallback}}, why);
  }
};

TEST(TrojanInterop, TrojanServer) {
  if (::access("/usr/bin/trojan", X_OK) != 0) PEER_UNAVAILABLE("trojan is missing");
  veyra::testing::Dnsmasq dns;
  VEYRA_REQUIRE_DNSMASQ(dns);
  Sites sites;
  std::string why;
  if (!sites.Start(why)) PEER_UNAVAILABLE(why);
  const auto port = veyra::testing::FreePort();
  const auto conf = sites.nginx.Dir() / "trojan.json";
  // The stream is a temporary, closed at the end of this statement, so the whole configuration is
  // on disk before the server starts and reads it.
  std::ofstream(conf) << R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )"
                      << port << R"(, "remote_addr": "127.0.0.1", "remote_port": )"
                      << sites.fallback << R"(, "password": [")" << kPassword
                      << R"("], "log_level": 1, "ssl": {"cert": ")" << sites.nginx.CertFile()
                      << R"(", "key": ")" << sites.nginx.KeyFile()
                      << R"(", "alpn": ["http/1.1"]}})";
  auto peer = StartPeer({"/usr/bin/trojan", "-c", conf.string()}, sites.nginx.Dir() / "trojan.log",
                        port, why);
  if (!peer) PEER_UNAVAILABLE(why);

  auto t = NewTrojan(Option(port));
  ASSERT_TRUE(t) << t.error().Message();
  auto page = runtime::RunSync(Fetch(*t, sites.web));
  // From here on the peer's log goes into the failure text, as the client's error alone seldom
  // tells why the server refused.
  ASSERT_TRUE(page) << page.error().Message() << "\n" << peer->Log();
  EXPECT_NE(page->find("HTTP/1.1 200"), std::string::npos) << *page;
  EXPECT_NE(page->find("hello from nginx"), std::string::npos);

  auto d = runtime::RunSync(Dig(*t, dns.Port()));
  ASSERT_TRUE(d) << d.error().Message() << "\n" << peer->Log();

  // A wrong password: the server hands everything to its fallback site, which answers.
  auto wrong = NewTrojan(Option(port, "wrong"));
  ASSERT_TRUE(wrong);
  // Asks for the same page as before, and NewTrojan has accepted the password: the refusal shows
  // only in what comes back.
  auto fb = runtime::RunSync(Fetch(*wrong, sites.web));
  ASSERT_TRUE(fb) << fb.error().Message();
  EXPECT_EQ(fb->find("hello from nginx"), std::string::npos) << *fb;
  // The fallback page says "fallback site", without the word looked for here, so a match comes
  // from what nginx itself adds to its response.
  EXPECT_NE(fb->find("nginx"), std::string::npos) << *fb;
}

TEST(TrojanInterop, V2rayTrojanOverTlsAndWebSocket) {
  if (::access("/usr/bin/v2ray", X_OK) != 0) PEER_UNAVAILABLE("v2ray is missing");
  veyra::testing::Dnsmasq dns;
  VEYRA_REQUIRE_DNSMASQ(dns);
  Sites sites;
  std::string why;
  if (!sites.Start(why)) PEER_UNAVAILABLE(why);
  // A bare member without outer braces, so that it can be placed beside "network" and "wsSettings"
  // in the stream objects below.
  const std::string tls = R"("tlsSettings": {"certificates": [{"certificateFile": ")" +
                          sites.nginx.CertFile() + R"(", "keyFile": ")" + sites.nginx.KeyFile() +
                          R"("}]})";
  const auto tlsPort = veyra::testing::FreePort(), wsPort = veyra::testing::FreePort(),
             tcpPort = veyra::testing::FreePort();
  // Builds one inbound; stream must be a complete JSON object, as it becomes the value of
  // streamSettings. The password is the same for the three inbounds.
  auto inbound = [&](std::uint16_t port, const std::string& stream) {
    return R"({"listen": "127.0.0.1", "port": )" + std::to_string(port) +
           R"(, "protocol": "trojan", "settings": {"clients": [{"password": ")" + kPassword +
           R"("}]}, "streamSettings": )" + stream + "}";
  };
  const auto conf = sites.nginx.Dir() / "v2ray.json";
  std::ofstream(conf) << R"({"log": {"loglevel": "warning"}, "inbounds": [)"
                      << inbound(tlsPort, R"({"network": "tcp", "security": "tls", )" + tls + "}")
                      << ","
                      << inbound(wsPort, R"({"network": "ws", "security": "tls", )" + tls +
                                             R"(, "wsSettings": {"path": "/tj"}})")
                      << "," << inbound(tcpPort, R"({"network": "tcp"})")
                      << R"(], "outbounds": [{"protocol": "freedom"}]})";
  auto peer = StartPeer({"/usr/bin/v2ray", "-config", conf.string()},
                        sites.nginx.Dir() / "v2ray.log", tlsPort, why);
  if (!peer) PEER_UNAVAILABLE(why);
  // StartPeer has waited for the tls port only, and one process opens all three, so the other two
  // are awaited separately. v2ray is known to run by now, hence a failure and not a skip.
  ASSERT_TRUE(peer->WaitListening(wsPort)) << peer->Log();
  ASSERT_TRUE(peer->WaitListening(tcpPort)) << peer->Log();

  for (bool ws : {false, true}) {
    SCOPED_TRACE(ws ? "ws+tls" : "tls");
    auto o = Option(ws ? wsPort : tlsPort);
    if (ws) {
      o.Network = "ws";
      // Must be the path given in wsSettings above.
      o.WSOpts.Path = "/tj";
    }
    auto t = NewTrojan(o);
    ASSERT_TRUE(t) << t.error().Message();
    auto page = runtime::RunSync(Fetch(*t, sites.web));
    ASSERT_TRUE(page) << page.error().Message() << "\n" << peer->Log();
    EXPECT_NE(page->find("hello from nginx"), std::string::npos) << *page;
    auto d = runtime::RunSync(Dig(*t, dns.Port()));
    ASSERT_TRUE(d) << d.error().Message() << "\n" << peer->Log();
    // The 5-s handshake time-out ends with the handshake: a connection idle for longer still
    // carries the page (the time-out once stayed on the socket under the WebSocket layer).
    auto c = runtime::RunSync((*t)->DialContext(context::Context::Background(),
                                                Target(sites.web, constant::NetWork::TCP), {}));
    ASSERT_TRUE(c) << c.error().Message();
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    // Get takes the connection over and closes it, and page is reused for the second result.
    page = runtime::RunSync(Get(std::move(*c)));
    ASSERT_TRUE(page) << page.error().Message() << "\n" << peer->Log();
    EXPECT_NE(page->find("hello from nginx"), std::string::npos) << *page;
  }
  // gRPC: the grpcio bridge (TLS with the test certificate) relays each call to the plain inbound.
  veyra::testing::ScriptServer bridge(
      VEYRA_GRPC_SERVER, {"tj", "--tls", sites.nginx.CertFile(), sites.nginx.KeyFile(), "--relay",
                          "127.0.0.1:" + std::to_string(tcpPort)});
  const auto bport = bridge.Port();
  // Port 0 means that the bridge never reported a port; its output is the only explanation there
  // is.
  if (bport == 0) PEER_UNAVAILABLE("the grpc bridge did not start: " + bridge.Lines());
  auto o = Option(bport);
  o.Network = "grpc";
  // Must equal the bridge's first argument. The WebSocket path above looks alike but has no part
  // in this.
  o.GrpcOpts.GrpcServiceName = "tj";
  auto t = NewTrojan(o);
  ASSERT_TRUE(t) << t.error().Message();
  auto page = runtime::RunSync(Fetch(*t, sites.web));
  ASSERT_TRUE(page) << page.error().Message() << "\n" << bridge.Lines() << peer->Log();
  EXPECT_NE(page->find("hello from nginx"), std::string::npos);
}

TEST(TrojanInterop, SsOptsWrapTheRequestInAes128Gcm) {
  // Nothing is fetched from this server, and its port serves only to let Start succeed.
  veyra::testing::Nginx nginx;  // for its certificate
  std::string why;
  const auto port = veyra::testing::FreePort();
  if (!nginx.Start("server { listen 127.0.0.1:" + std::to_string(port) + "; }",
                   {{"127.0.0.1", port}}, why))
    PEER_UNAVAILABLE(why);
  veyra::testing::ScriptServer fixture(VEYRA_TROJAN_SS_FIXTURE,
                                       {nginx.CertFile(), nginx.KeyFile(), "ss-secret"});
  const auto fport = fixture.Port();
  if (fport == 0) PEER_UNAVAILABLE("the Python fixture did not start: " + fixture.Lines());
  auto o = Option(fport);
  // The last value must be the secret handed to the fixture above, or the fixture cannot decrypt
  // the request.
  o.SSOpts = {true, "", "ss-secret"};
  auto t = NewTrojan(o);
  ASSERT_TRUE(t) << t.error().Message();
  auto m = Target(80, constant::NetWork::TCP);
  auto c = runtime::RunSync((*t)->DialContext(context::Context::Background(), m, {}));
  ASSERT_TRUE(c) << c.error().Message();
  // The test writes nothing itself, so the request has to leave during DialContext. The line is
  // awaited before the connection is closed.
  auto lines = fixture.WaitLines("plain ", 1);
  ASSERT_EQ(lines.size(), 1u) << fixture.Lines();
  // Each character of the key becomes two hex digits, so 'a' (0x61) gives "61"; the cast to an
  // unsigned byte keeps the table index from going negative. The rest is the Trojan request: CR
  // LF, 01 for connect, 01 for IPv4, the address, the port and CR LF again.
  const std::string want = [] {
    std::string h;
    for (char ch : transport::trojan::Key(kPassword)) {
      static const char* d = "0123456789abcdef";
      h += d[std::uint8_t(ch) >> 4];
      h += d[std::uint8_t(ch) & 15];
    }
    return h;
  }() + "0d0a01017f00000100500d0a";
  EXPECT_EQ(lines[0], want);
  (*c)->Close();
}

}  // namespace
}  // namespace veyra::adapter::outbound
