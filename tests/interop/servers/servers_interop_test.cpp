// Clients of other makers into the engine's VLESS and Trojan servers: v2ray's VLESS (tls,
// ws+tls, with and without its multiplexer) and Trojan (tls, ws+tls) outbounds and trojan's
// client and forward modes carry curl to nginx and dig to dnsmasq. python3 fixtures: a grpcio
// client carrying both requests over TLS, a Trojan client inside the Shadowsocks layer. The
// engine's Trojan outbound for UDP to real echo servers.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/outbound/trojan.h"
#include "engine/adapter/outbound/vless.h"
#include "engine/common/runtime/sync.h"
#include "engine/common/tls13/tls13.h"
#include "engine/common/utils/uuid.h"
#include "engine/listener/inner/inner.h"
#include "engine/listener/reality/test_client.h"
#include "engine/listener/trojan/trojan.h"
#include "engine/listener/tunnel/test_support.h"
#include "engine/listener/vless/vless.h"
#include "engine/transport/trojan/trojan.h"
#include "tests/support/ci.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/echo.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace veyra::listener {
namespace {

// Used in the server records and client configs as well as by VlessHead, which dereferences the
// parsed value, so it must remain a well-formed UUID.
constexpr const char* kUUID = "11223344-5566-4788-99aa-bbccddeeff00";
// Spliced unescaped into JSON configs and shell commands, so it must hold no quotes, spaces or
// shell characters.
constexpr const char* kPassword = "trojan-pass";

// Standard output of a shell command.
std::string Shell(const std::string& cmd) {
  std::string out;
  // A failed popen gives an empty string and the command's exit status is dropped, so callers
  // judge by the text alone. Standard error is not captured unless the command itself says 2>&1.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  // Appending by count instead of as a C string keeps zero bytes, and the VLESS answer starts with
  // two of them.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Bounded to 15 seconds. With -s a failed request prints nothing, so it shows up as an empty page
// in the caller's comparison.
std::string Curl(std::uint16_t socks, std::uint16_t web) {
  return Shell("curl -s --max-time 15 --socks5 127.0.0.1:" + std::to_string(socks) +
               " http://127.0.0.1:" + std::to_string(web) + "/");
}
std::string Dig(std::uint16_t port) {
  return Shell("dig @127.0.0.1 -p " + std::to_string(port) +
               " example.test +short +tries=2 +time=5");
}

// nginx with a page and its certificate, dnsmasq answering example.test.
struct Sites {
  veyra::testing::Nginx nginx;
  veyra::testing::Dnsmasq dns;
  std::uint16_t web = veyra::testing::FreePort();
  // The page is written before nginx starts. On false, `why` carries the reason the tests pass on
  // to PEER_UNAVAILABLE.
  bool Start(std::string& why) {
    nginx.Write("www/index.html", "hello from nginx");
    if (!nginx.Start("server { listen 127.0.0.1:" + std::to_string(web) + "; root $DIR/www; }",
                     {{"127.0.0.1", web}}, why))
      return false;
    if (!dns.Start()) {
      why = dns.Why();
      return false;
    }
    return true;
  }
};

// v2ray with a SOCKS inbound (curl), a UDP forward to dnsmasq (dig) and `outbound`.
struct V2rayClient {
  std::uint16_t socks = veyra::testing::FreePort();
  std::uint16_t dig = veyra::testing::FreeUdpTcpPort();
  // Null until Start runs, then set even if Start fails. It owns the process handle, so v2ray
  // belongs to this struct's lifetime.
  std::unique_ptr<veyra::testing::Peer> peer;
  // `outbound` must be one complete JSON object, since it is pasted as is into the "outbounds"
  // array. The wait covers the SOCKS port alone; the UDP forward gets no wait of its own.
  bool Start(const Sites& s, const std::string& outbound, std::string& why) {
    const std::string conf =
        R"({"log": {"loglevel": "warning"}, "inbounds": [
      {"listen": "127.0.0.1", "port": )" +
        std::to_string(socks) +
        R"(, "protocol": "socks", "settings": {"udp": false}},
      {"listen": "127.0.0.1", "port": )" +
        std::to_string(dig) +
        R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": )" +
        std::to_string(s.dns.Port()) + R"(, "network": "udp"}}],
      "outbounds": [)" +
        outbound + "]}";
    auto file = s.nginx.Dir() / "v2ray-client.json";
    // The temporary stream closes at the end of this statement, so the whole config is on disk
    // before v2ray is launched to read it. The file name is fixed: each case overwrites the config
    // of the one before.
    std::ofstream(file) << conf;
    peer = std::make_unique<veyra::testing::Peer>(
        std::vector<std::string>{"v2ray", "-config", file.string()},
        s.nginx.Dir() / "v2ray-client.log");
    if (!peer->WaitListening(socks)) {
      why = "v2ray did not start: " + peer->Log();
      return false;
    }
    return true;
  }
};

// Builds the "streamSettings" object, closing brace included. The path "/ws" has to equal the
// WsPath the tests give the server, and allowInsecure lets v2ray accept the test certificate
// unverified.
std::string Stream(bool ws) {
  std::string s = std::string(R"({"network": ")") + (ws ? "ws" : "tcp") + "\"";
  if (ws) s += R"(, "wsSettings": {"path": "/ws"})";
  s += R"(, "security": "tls", "tlsSettings": {"allowInsecure": true, "serverName": "localhost"}})";
  return s;
}

// The servers listen on port 0, so the port the system picked is known only from the bound
// address. at(0) throws if the listener has no address.
std::uint16_t PortOf(const std::unique_ptr<constant::MultiAddrListener>& s) {
  return s->AddrList().at(0)->AddrPort()->port();
}

// Two curls at once and a dig through the client; the records the tunnel saw.
void CurlTwiceAndDig(testing::ForwardTunnel& tunnel, std::uint16_t socks, std::uint16_t dig,
                     const Sites& s, const std::string& peerLog, bool oneConnection) {
  // Each thread writes its own element and both are joined before the read, so no lock is needed.
  std::string pages[2];
  std::thread a([&] { pages[0] = Curl(socks, s.web); });
  std::thread b([&] { pages[1] = Curl(socks, s.web); });
  a.join();
  b.join();
  for (const auto& p : pages) EXPECT_EQ(p, "hello from nginx") << peerLog;
  auto recs = tunnel.WaitTCP(2);
  // Guards the indexing below. A failed ASSERT returns from this helper only; the calling test
  // carries on with its next statement.
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[0].InUser, "u");
  // The source port identifies the client's connection to the server. With the multiplexer both
  // curls travel in one connection and share a port; without it each curl gets a connection, and
  // so a port, of its own.
  if (oneConnection)
    EXPECT_EQ(recs[0].SrcPort, recs[1].SrcPort);
  else
    EXPECT_NE(recs[0].SrcPort, recs[1].SrcPort);
  EXPECT_EQ(Dig(dig), "10.1.2.3\n") << peerLog;
}

TEST(ServersInterop, V2rayVlessClient) {
  if (::access("/usr/bin/v2ray", X_OK) != 0) PEER_UNAVAILABLE("v2ray is missing");
  Sites sites;
  std::string why;
  if (!sites.Start(why)) PEER_UNAVAILABLE(why);
  // The multiplexer is tried over plain TLS only; `ws` and `mux` are never both set.
  struct Case {
    const char* name;
    bool ws, mux;
  } cases[] = {{"tls", false, false}, {"ws+tls", true, false}, {"tls mux", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tunnel for each case keeps the records of earlier cases out of the port comparison.
    // It is declared before the server, which is given its address, so it is destroyed after it.
    testing::ForwardTunnel tunnel;
    tunnel.direct = true;
    config::VlessServer rec;
    rec.Enable = true;
    rec.Listen = "127.0.0.1:0";
    // "u" is the name CurlTwiceAndDig expects back as InUser, which shows that the server matched
    // the UUID to this user.
    rec.Users = {{"u", kUUID, ""}};
    rec.Certificate = sites.nginx.CertFile();
    rec.PrivateKey = sites.nginx.KeyFile();
    if (c.ws) rec.WsPath = "/ws";
    auto server = vless::New(rec, &tunnel, {});
    ASSERT_TRUE(server) << server.error().Message();
    V2rayClient v2ray;
    // The pieces must balance: "}]}]}" closes the user, the users, the server entry, vnext and
    // settings, and the last "}}" closes mux and the outbound itself.
    const std::string out =
        R"({"protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
        std::to_string(PortOf(*server)) + R"(, "users": [{"id": ")" + kUUID +
        R"(", "encryption": "none"}]}]}, "streamSettings": )" + Stream(c.ws) +
        R"(, "mux": {"enabled": )" + (c.mux ? "true" : "false") + "}}";
    if (!v2ray.Start(sites, out, why)) PEER_UNAVAILABLE(why);
    CurlTwiceAndDig(tunnel, v2ray.socks, v2ray.dig, sites, v2ray.peer->Log(), c.mux);
    (void)(*server)->Close();
  }
}

// Returns null on failure, so callers assert on the result. EXPECT is used because a fatal ASSERT
// can only return from a void function. The tunnel is borrowed and must outlive the listener.
std::unique_ptr<constant::MultiAddrListener> TrojanServer(testing::ForwardTunnel& tunnel,
                                                          const Sites& sites, bool ws) {
  config::TrojanServer rec;
  rec.Enable = true;
  rec.Listen = "127.0.0.1:0";
  rec.Users = {{"u", kPassword}};
  rec.Certificate = sites.nginx.CertFile();
  rec.PrivateKey = sites.nginx.KeyFile();
  if (ws) rec.WsPath = "/ws";
  auto server = trojan::New(rec, &tunnel, {});
  EXPECT_TRUE(server) << server.error().Message();
  return server ? std::move(*server) : nullptr;
}

TEST(ServersInterop, V2rayTrojanClient) {
  if (::access("/usr/bin/v2ray", X_OK) != 0) PEER_UNAVAILABLE("v2ray is missing");
  Sites sites;
  std::string why;
  if (!sites.Start(why)) PEER_UNAVAILABLE(why);
  for (bool ws : {false, true}) {
    SCOPED_TRACE(ws ? "ws+tls" : "tls");
    testing::ForwardTunnel tunnel;
    tunnel.direct = true;
    auto server = TrojanServer(tunnel, sites, ws);
    ASSERT_TRUE(server);
    V2rayClient v2ray;
    // Here "}]}" closes the server entry, its array and settings. Stream adds a complete object,
    // so one more brace ends the outbound.
    const std::string out =
        R"({"protocol": "trojan", "settings": {"servers": [{"address": "127.0.0.1", "port": )" +
        std::to_string(PortOf(server)) + R"(, "password": ")" + kPassword +
        R"("}]}, "streamSettings": )" + Stream(ws) + "}";
    if (!v2ray.Start(sites, out, why)) PEER_UNAVAILABLE(why);
    // No multiplexer is configured here, so the two curls must arrive on separate connections.
    CurlTwiceAndDig(tunnel, v2ray.socks, v2ray.dig, sites, v2ray.peer->Log(), false);
    (void)server->Close();
  }
}

TEST(ServersInterop, TrojanClientAndForwardModes) {
  if (::access("/usr/bin/trojan", X_OK) != 0) PEER_UNAVAILABLE("trojan is missing");
  Sites sites;
  std::string why;
  if (!sites.Start(why)) PEER_UNAVAILABLE(why);
  testing::ForwardTunnel tunnel;
  tunnel.direct = true;
  auto server = TrojanServer(tunnel, sites, false);
  ASSERT_TRUE(server);
  // `extra` lands between the remote port and the password, so it must be empty or begin with a
  // comma. The mode is part of the config and log names, which keeps the two trojan processes from
  // overwriting each other's files.
  auto start = [&](const char* mode, std::uint16_t local, std::string extra) {
    const auto conf = sites.nginx.Dir() / (std::string("trojan-") + mode + ".json");
    std::ofstream(conf) << R"({"run_type": ")" << mode
                        << R"(", "local_addr": "127.0.0.1", "local_port": )" << local
                        << R"(, "remote_addr": "127.0.0.1", "remote_port": )" << PortOf(server)
                        << extra << R"(, "password": [")" << kPassword
                        << R"("], "log_level": 1, "ssl": {"verify": false, "sni": "localhost"}})";
    return std::make_unique<veyra::testing::Peer>(
        std::vector<std::string>{"/usr/bin/trojan", "-c", conf.string()},
        sites.nginx.Dir() / (std::string("trojan-") + mode + ".log"));
  };
  const auto socks = veyra::testing::FreePort();
  auto client = start("client", socks, "");
  if (!client->WaitListening(socks)) PEER_UNAVAILABLE("trojan did not start: " + client->Log());
  EXPECT_EQ(Curl(socks, sites.web), "hello from nginx") << client->Log();
  // dig sends UDP to this port, so one that is merely free for TCP would not do.
  const auto fwd = veyra::testing::FreeUdpTcpPort();
  auto forward =
      start("forward", fwd,
            R"(, "target_addr": "127.0.0.1", "target_port": )" + std::to_string(sites.dns.Port()));
  if (!forward->WaitListening(fwd)) PEER_UNAVAILABLE("trojan did not start: " + forward->Log());
  EXPECT_EQ(Dig(fwd), "10.1.2.3\n") << forward->Log();
  auto udp = tunnel.UDP();
  ASSERT_FALSE(udp.empty());
  EXPECT_EQ(udp[0].InUser, "u");
  // The recorded destination is dnsmasq's port and not `fwd`: the target from the forward config
  // travelled inside the Trojan request.
  EXPECT_EQ(udp[0].DstPort, sites.dns.Port());
  (void)server->Close();
}

// Lets a binary request head pass as a shell argument; the byte 0x7f becomes "7f". Taking each
// byte as unsigned matters, since a negative char would give a negative index after the shift.
std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
// The SOCKS form of 127.0.0.1:port, and VLESS's port-first form.
std::string SocksTarget(std::uint16_t port) {
  // The explicit length 5 keeps the zero bytes, at which a plain C string would end. The leading 1
  // marks IPv4 and the port is big-endian: 8080 is 0x1f90, giving 01 7f 00 00 01 1f 90.
  return std::string("\x01\x7f\x00\x00\x01", 5) + char(port >> 8) + char(port & 0xff);
}
// The order is version 0, the 16 bytes of the UUID, addons length 0, command 1 (TCP), port,
// address type 1 (IPv4) and address, 26 bytes in all. The lengths given to std::string keep the
// embedded zeros.
std::string VlessHead(std::uint16_t port) {
  std::string id;
  const auto uuid = *utils::UUIDMap(kUUID);
  for (auto b : uuid.Bytes()) id += char(b);
  return std::string(1, '\0') + id + std::string("\x00\x01", 2) + char(port >> 8) +
         char(port & 0xff) + std::string("\x01\x7f\x00\x00\x01", 5);
}

TEST(ServersInterop, GrpcioClientCarriesVlessAndTrojanBesideWebSocket) {
  if (::access("/usr/bin/python3", X_OK) != 0) PEER_UNAVAILABLE("python3 is missing");
  Sites sites;
  std::string why;
  if (!sites.Start(why)) PEER_UNAVAILABLE(why);
  testing::ForwardTunnel tunnel;
  tunnel.direct = true;
  config::VlessServer vrec;
  vrec.Enable = true;
  vrec.Listen = "127.0.0.1:0";
  vrec.Users = {{"u", kUUID, ""}};
  vrec.Certificate = sites.nginx.CertFile();
  vrec.PrivateKey = sites.nginx.KeyFile();
  // Both transports are enabled on one listener, here and in the Trojan record below, so the
  // server has to recognise gRPC while WebSocket is configured too.
  vrec.WsPath = "/ws";
  vrec.GrpcServiceName = "svc";
  auto vl = vless::New(vrec, &tunnel, {});
  ASSERT_TRUE(vl) << vl.error().Message();
  config::TrojanServer trec;
  trec.Enable = true;
  trec.Listen = "127.0.0.1:0";
  trec.Users = {{"u", kPassword}};
  trec.Certificate = sites.nginx.CertFile();
  trec.PrivateKey = sites.nginx.KeyFile();
  trec.WsPath = "/ws";
  trec.GrpcServiceName = "svc";
  auto tj = trojan::New(trec, &tunnel, {});
  ASSERT_TRUE(tj) << tj.error().Message();
  const std::string client =
      std::string("/usr/bin/python3 ") + VEYRA_FIXTURES + "/grpc_tunnel_client.py ";
  struct Case {
    const char* name;
    std::uint16_t port;
    // The bytes that open the proxied connection. For Trojan these are the password key, CRLF,
    // command 1 (connect), the SOCKS target and CRLF.
    std::string head;
    // What the server sends before the target's own data: VLESS answers with a version byte and an
    // addons length, both zero, while Trojan adds nothing.
    std::string answerHead;
  } cases[] = {
      {"vless", PortOf(*vl), VlessHead(sites.web), std::string(2, '\0')},
      {"trojan", PortOf(*tj),
       transport::trojan::Key(kPassword) + "\r\n\x01" + SocksTarget(sites.web) + "\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Shell(client + std::to_string(c.port) + " svc " + sites.nginx.CertFile() + " " +
                     Hex(c.head) + " 2>&1");
    // rfind with position 0 can match only at the start, so this is a prefix test. As 2>&1 merges
    // the fixture's error text into `out`, a message printed ahead of the answer fails it and is
    // shown.
    EXPECT_EQ(out.rfind(c.answerHead + "HTTP/1.1 200", 0), 0u) << out;
    EXPECT_NE(out.find("hello from nginx"), std::string::npos) << out;
  }
  (void)(*vl)->Close();
  (void)(*tj)->Close();
}

TEST(ServersInterop, ShadowsocksLayerWithoutTls) {
  if (::access("/usr/bin/python3", X_OK) != 0) PEER_UNAVAILABLE("python3 is missing");
  Sites sites;
  std::string why;
  if (!sites.Start(why)) PEER_UNAVAILABLE(why);
  testing::ForwardTunnel tunnel;
  tunnel.direct = true;
  // No certificate or key is set, unlike in TrojanServer, so the Shadowsocks layer takes the place
  // of TLS. Its password "ss-pass" must equal the one on the fixture's command line.
  config::TrojanServer rec;
  rec.Enable = true;
  rec.Listen = "127.0.0.1:0";
  rec.Users = {{"u", kPassword}};
  rec.TrojanSSOption = {true, "", "ss-pass"};  // AES-128-GCM
  auto s = trojan::New(rec, &tunnel, {});
  ASSERT_TRUE(s) << s.error().Message();
  auto out = Shell(std::string("/usr/bin/python3 ") + VEYRA_FIXTURES + "/ss_trojan_client.py " +
                   std::to_string(PortOf(*s)) + " ss-pass " + kPassword + " " +
                   std::to_string(sites.web) + " 2>&1");
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
  EXPECT_NE(out.find("hello from nginx"), std::string::npos) << out;
  (void)(*s)->Close();
}

// Sends one datagram to each port in turn over a single packet connection, waiting for each echo
// before the next send. `ports` must not be empty, since the first one fills the metadata.
// Arguments are taken by value so that they live in the coroutine's frame across suspensions.
constant::Task<Result<std::string>> Exchange(std::shared_ptr<adapter::outbound::Trojan> t,
                                             std::vector<std::uint16_t> ports, std::string tag) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = *netip::Addr::Parse("127.0.0.1");
  m->DstPort = ports[0];
  auto pc = co_await t->ListenPacketContext(context::Context::Background(), m, {});
  if (!pc) co_return Unexpected(pc.error());
  std::string out;
  for (auto port : ports) {
    // The metadata names the first port only; each datagram carries its own destination.
    auto to = constant::MakeUDPAddr(netip::AddrPort(*netip::Addr::Parse("127.0.0.1"), port));
    std::string msg = tag + " to " + std::to_string(port);
    if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(msg)), to); !w)
      co_return Unexpected(w.error());
    std::byte buf[1024];
    auto r = co_await (*pc)->ReadFrom(buf);
    if (!r) co_return Unexpected(r.error());
    // The reply must be labelled with the address just written to. An association that reported
    // its first target for every answer would fail on the second port.
    if (r->second->String() != to->String()) co_return Unexpected("from " + r->second->String());
    out += std::string(reinterpret_cast<const char*>(buf), r->first) + ";";
  }
  (*pc)->Close();
  co_return out;
}

TEST(ServersInterop, TrojanUdpReachesEveryAddressAndKeepsClientsApart) {
  Sites sites;
  std::string why;
  if (!sites.Start(why)) PEER_UNAVAILABLE(why);
  testing::ForwardTunnel tunnel;
  auto server = TrojanServer(tunnel, sites, false);
  ASSERT_TRUE(server);
  veyra::testing::Echo one, two;
  const auto p1 = veyra::testing::BoundPort(one.udp), p2 = veyra::testing::BoundPort(two.udp);
  // Every call builds a new outbound, so the two threads below share no client object.
  auto client = [&] {
    adapter::outbound::TrojanOption o;
    o.Name = "t";
    o.Server = "127.0.0.1";
    o.Port = PortOf(server);
    o.Password = kPassword;
    o.UDP = true;
    o.SkipCertVerify = true;
    return *adapter::outbound::NewTrojan(o);
  };
  // One association, two echo servers: both are reached and answer as themselves.
  auto both = runtime::RunSync(Exchange(client(), {p1, p2}, "a"));
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(*both, "a to " + std::to_string(p1) + ";a to " + std::to_string(p2) + ";");
  // Two clients, one echo server: each gets its own answer.
  std::optional<Result<std::string>> r1, r2;
  // Both clients use the same echo server and differ only in their tag, so an answer delivered to
  // the wrong client shows up as the wrong text.
  std::thread t1([&] { r1 = runtime::RunSync(Exchange(client(), {p1}, "first")); });
  std::thread t2([&] { r2 = runtime::RunSync(Exchange(client(), {p1}, "second")); });
  t1.join();
  t2.join();
  ASSERT_TRUE(*r1 && *r2);
  EXPECT_EQ(**r1, "first to " + std::to_string(p1) + ";");
  EXPECT_EQ(**r2, "second to " + std::to_string(p1) + ";");
  (void)server->Close();
}

// Takes the base class so that the VLESS and Trojan outbounds go through the same code. Returns
// the raw response, status line and headers included, which is why the caller searches it and does
// not compare it.
constant::Task<Result<std::string>> Fetch(std::shared_ptr<adapter::outbound::Base> p,
                                          std::uint16_t web) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *netip::Addr::Parse("127.0.0.1");
  m->DstPort = web;
  auto c = co_await p->DialContext(context::Context::Background(), m, {});
  if (!c) co_return Unexpected(c.error());
  // "Connection: close" makes nginx end the connection after the answer, and that is what ends the
  // read loop below.
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(req))); !w)
    co_return Unexpected(w.error());
  std::string out;
  std::byte buf[4096];
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    // End of stream and a read error both stop here; a page cut short is caught by the caller's
    // search for its text.
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  (*c)->Close();
  co_return out;
}

std::string Base64URL(std::span<const std::uint8_t> b) {
  const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Collects bits until six are ready, and `bits` counts those not yet written. Bits already
  // written stay in the upper part and are masked off by 63 or shifted out. The byte 0xff gives
  // 63, "_", with two bits left over.
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto c : b) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) out += abc[(acc >> (bits -= 6)) & 63];
  }
  // Leftover bits are filled with zeros on the right and no "=" is added. For 0xff the last two
  // ones become 110000, 48, so the result is "_w"; a 32-byte key gives 43 characters.
  if (bits) out += abc[(acc << (6 - bits)) & 63];
  return out;
}

// Behind REALITY: the engine's outbounds and the libssl test client, proving the key, get
// through to nginx; openssl s_client, which cannot, completes its handshake with Dest (nginx
// over TLS) and sees Dest's certificate.
TEST(ServersInterop, VlessAndTrojanBehindReality) {
  veyra::testing::Nginx nginx;
  const auto web = veyra::testing::FreePort(), dest = veyra::testing::FreePort();
  nginx.Write("www/index.html", "hello from nginx");
  std::string why;
  if (!nginx.Start("server { listen 127.0.0.1:" + std::to_string(web) +
                       "; root $DIR/www; }\nserver { listen 127.0.0.1:" + std::to_string(dest) +
                       " ssl; ssl_certificate $DIR/cert.pem; ssl_certificate_key $DIR/key.pem; "
                       "root $DIR/www; }",
                   {{"127.0.0.1", web}, {"127.0.0.1", dest}}, why))
    PEER_UNAVAILABLE(why);
  std::array<std::uint8_t, 32> key{};
  // A fixed pattern, the same on every run: 7, 10, 13 and so on up to 7 + 31 * 3 = 100, which fits
  // a byte.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 + i * 3);
  // Derived from the same bytes as the servers' PrivateKey. The clients get only this public half,
  // and the two must match for REALITY to let them through.
  const auto pub = Base64URL(*tls13::X25519Public(key));
  config::RealityConfig reality;
  reality.Dest = "127.0.0.1:" + std::to_string(dest);
  reality.PrivateKey = Base64URL(key);
  reality.ShortID = {"0123456789abcdef"};
  // The clients below send "localhost" as their server name, so it has to be listed here.
  reality.ServerNames = {"localhost"};
  adapter::outbound::RealityOptions opts{pub, "0123456789abcdef"};

  testing::ForwardTunnel tunnel;
  tunnel.direct = true;
  // Unauthenticated clients reach Dest through the in-process connections.
  inner::New(&tunnel);
  // Clears the global pointer on every way out, including the early return of a failed ASSERT.
  // Being declared after `tunnel`, it is destroyed first, so the pointer never outlives the
  // tunnel.
  struct Unset {
    ~Unset() { inner::New(nullptr); }
  } unset;
  config::VlessServer vrec;
  vrec.Enable = true;
  vrec.Listen = "127.0.0.1:0";
  vrec.Users = {{"u", kUUID, ""}};
  // Set in place of Certificate and PrivateKey, here and in the Trojan record.
  vrec.RealityConfig = reality;
  auto vl = vless::New(vrec, &tunnel, {});
  ASSERT_TRUE(vl) << vl.error().Message();
  config::TrojanServer trec;
  trec.Enable = true;
  trec.Listen = "127.0.0.1:0";
  trec.Users = {{"u", kPassword}};
  trec.RealityConfig = reality;
  auto tj = trojan::New(trec, &tunnel, {});
  ASSERT_TRUE(tj) << tj.error().Message();

  auto vo = adapter::outbound::VlessOptionPreset("");
  vo.Name = "v";
  vo.Server = "127.0.0.1";
  vo.Port = PortOf(*vl);
  vo.UUID = kUUID;
  // VLESS can run without TLS and so asks for it explicitly; Trojan is defined over TLS and its
  // options below have no such line.
  vo.TLS = true;
  vo.ServerName = "localhost";
  vo.ClientFingerprint = "chrome";
  vo.RealityOpts = opts;
  auto v = adapter::outbound::NewVless(vo);
  ASSERT_TRUE(v) << v.error().Message();
  adapter::outbound::TrojanOption to;
  to.Name = "t";
  to.Server = "127.0.0.1";
  to.Port = PortOf(*tj);
  to.Password = kPassword;
  to.SNI = "localhost";
  to.ClientFingerprint = "chrome";
  to.RealityOpts = opts;
  auto t = adapter::outbound::NewTrojan(to);
  ASSERT_TRUE(t) << t.error().Message();
  std::shared_ptr<adapter::outbound::Base> clients[] = {*v, *t};
  for (auto& c : clients) {
    SCOPED_TRACE(c->Name());
    auto page = runtime::RunSync(Fetch(c, web));
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_NE(page->find("hello from nginx"), std::string::npos) << *page;
  }

  // The libssl REALITY client: its hello carries the sealed session id, the temporary
  // certificate matches, and the request inside reaches nginx. The request is padded past the
  // answer's size, so the exchange reads until the server closes.
  const auto pubKey = *tls13::X25519Public(key);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(2000, 'p') +
                          "\r\nConnection: close\r\n\r\n";
  // `head` goes out directly before the HTTP request in one Exchange. The VLESS answer has its two
  // header bytes in front, so the page is searched for and not compared.
  struct Raw {
    std::uint16_t port;
    std::string head;
  } raws[] = {
      {PortOf(*vl), VlessHead(web)},
      {PortOf(*tj), transport::trojan::Key(kPassword) + "\r\n\x01" + SocksTarget(web) + "\r\n"},
  };
  for (const auto& r : raws) {
    reality::testclient::ClientOptions o;
    o.sni = "localhost";
    // The same eight bytes as the hex string "0123456789abcdef" in the server's ShortID.
    o.shortID = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    o.time = std::chrono::system_clock::now();
    reality::testclient::RealityClient rc(tls13::Bytes(pubKey.begin(), pubKey.end()), o);
    // The steps depend on each other: the hello is sent on connecting, the handshake follows, and
    // only then can the certificate be judged and data exchanged. The ASSERTs stop the test at the
    // first step that fails.
    ASSERT_TRUE(rc.Connect(r.port, rc.Hello()));
    ASSERT_TRUE(rc.Handshake());
    EXPECT_TRUE(rc.CertMatched());
    auto page = rc.Exchange(r.head + get);
    EXPECT_NE(page.find("hello from nginx"), std::string::npos) << page;
  }

  // `openssl x509` skips text up to the first PEM block, so the same pipe works for a bare
  // certificate file and for the chatty output of s_client.
  const auto fingerprint = [](const std::string& cmd) {
    return Shell(cmd + " | openssl x509 -noout -fingerprint -sha256 2>/dev/null");
  };
  const auto want = fingerprint("cat " + nginx.CertFile());
  // A failed command prints nothing. Without this check two empty strings would compare equal
  // below and the test would pass without having seen a certificate.
  ASSERT_FALSE(want.empty());
  for (auto port : {PortOf(*vl), PortOf(*tj)}) {
    // Reading from /dev/null gives s_client an immediate end of input, so it quits after the
    // handshake and does not wait for something to send.
    EXPECT_EQ(fingerprint("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                          " -servername localhost </dev/null 2>/dev/null"),
              want);
  }
  (void)(*vl)->Close();
  (void)(*tj)->Close();
}

}  // namespace
}  // namespace veyra::listener
