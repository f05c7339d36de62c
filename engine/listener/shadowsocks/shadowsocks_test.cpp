/*
 * Runs the server in-process against the engine's own outbound, against recorded or hand-made wire
 * bytes, and against dnsmasq. Most end-to-end tests build a Rig, start its server, take a matching
 * outbound from it and let the echo coroutines carry a message through; RunSync blocks the test
 * until they end. What reached routing is then read from the records of the tunnel. The remaining
 * tests check start errors, the release of sockets after a failed start, the cipher listener's
 * datagram rule and URL parsing.
 */
#include "engine/listener/shadowsocks/shadowsocks.h"

#include <gtest/gtest.h>

#include "engine/adapter/inbound/listen.h"
#include "engine/adapter/outbound/shadowsocks.h"
#include "engine/common/dnsmsg/msg.h"
#include "engine/common/runtime/sync.h"
#include "engine/listener/tunnel/test_support.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/shadowsocks/method/method.h"
#include "engine/transport/socks5/test_stream.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/echo.h"

namespace veyra::listener::shadowsocks {
namespace {

namespace out = adapter::outbound;
namespace ss = transport::shadowsocks;
using listener::testing::Client;
using listener::testing::ForwardTunnel;

// Keys for the 2022 methods, which take a key of fixed length where the other methods get a plain
// password. StartErrors uses the longer one for a 16-byte method on purpose.
constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

config::ShadowsocksServer Record(std::string cipher, std::string password, std::string listen,
                                 bool udp = true) {
  config::ShadowsocksServer r;
  r.Enable = true;
  r.Listen = std::move(listen);
  r.Cipher = std::move(cipher);
  r.Password = std::move(password);
  r.Udp = udp;
  return r;
}

std::string Loop(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Binds 127.0.0.1:port for the test's life, with address reuse as the engine's own listen
// does; -1 when it cannot.
int Hold(std::uint16_t port, int type) {
  int fd = ::socket(AF_INET, type, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // The descriptor is already closed here, so a caller has nothing left to clean up after -1.
    return -1;
  }
  return fd;
}

TEST(ShadowsocksServer, StartErrors) {
  ForwardTunnel t;
  auto port = veyra::testing::FreeUdpTcpPort();
  // The name is no service method, so New falls through to the cipher registry, and its error
  // comes back before any socket is opened.
  auto r = New(Record("nope", "pw", Loop(port)), &t, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cipher not supported");
  // 2022: the service's own error.
  r = New(Record("2022-blake3-aes-128-gcm", kKey32, Loop(port)), &t, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bad key length, required 16, got 32");
  // An ss-config without user information: empty method.
  r = New(Record("", "", Loop(port)), &t, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cipher not supported");
  // Nothing stayed open.
  int fd = Hold(port, SOCK_STREAM);
  EXPECT_GE(fd, 0);
  ::close(fd);
}

TEST(ShadowsocksServer, AddrListOrderAndFailedStartFreesEarlierSockets) {
  ForwardTunnel t;
  // Each listener has its own Start loop, so both are tried: the first name runs the service
  // listener, the second the cipher listener.
  for (const char* cipher : {"aes-128-gcm", "rc4-md5"}) {
    auto a = veyra::testing::FreeUdpTcpPort();
    auto b = veyra::testing::FreeUdpTcpPort();
    // With equal ports the second address would collide with the first and the start would fail
    // for the wrong reason.
    ASSERT_NE(a, b);
    auto l = New(Record(cipher, "pw", Loop(a) + "," + Loop(b)), &t, {});
    ASSERT_TRUE(l) << l.error().Message();
    std::vector<std::string> got;
    for (const auto& x : (*l)->AddrList()) got.push_back(x->String());
    // The list is grouped by protocol, both addresses of one and then both of the other, although
    // Start opens the two sockets of one address together.
    EXPECT_EQ(got, (std::vector<std::string>{Loop(a), Loop(b), Loop(a), Loop(b)})) << cipher;
    // Config gives the text of the record the server was started with, so an equal record has to
    // give the same text.
    EXPECT_EQ((*l)->Config(), Record(cipher, "pw", Loop(a) + "," + Loop(b)).String());
    EXPECT_TRUE((*l)->Close());
    // B's UDP port taken: the start fails and A is free again.
    int held = Hold(b, SOCK_DGRAM);
    ASSERT_GE(held, 0);
    // By the time UDP on b fails, UDP and TCP on a are already open; those are the two sockets the
    // failed start has to give back.
    auto failed = New(Record(cipher, "pw", Loop(a) + "," + Loop(b)), &t, {});
    EXPECT_FALSE(failed) << cipher;
    ::close(held);
    // Both protocols are probed, since a leak of either one would keep the port taken.
    int tcp = Hold(a, SOCK_STREAM), udp = Hold(a, SOCK_DGRAM);
    EXPECT_GE(tcp, 0) << cipher;
    EXPECT_GE(udp, 0) << cipher;
    ::close(tcp);
    ::close(udp);
  }
}

// A started server, the engine's outbound for it, and the targets.
struct Rig {
  // Members are destroyed in reverse order, so the server, declared last, goes before the tunnel
  // it points to and the echo targets its connections lead to.
  ForwardTunnel tunnel;
  veyra::testing::Echo echo;
  // Chosen anew for each Rig and used by both Start and Outbound, so the two meet without passing
  // the port around.
  std::uint16_t port = veyra::testing::FreeUdpTcpPort();
  ServerPtr server;

  Rig() { tunnel.direct = true; }

  bool Start(const std::string& cipher, const std::string& pw, in::Additions add = {}) {
    auto l = New(Record(cipher, pw, Loop(port)), &tunnel, std::move(add));
    if (!l) {
      // An ASSERT would not compile in a function returning bool, so the failure is recorded here
      // and the caller decides whether to go on.
      ADD_FAILURE() << cipher << ": " << l.error().Message();
      return false;
    }
    server = std::move(*l);
    return true;
  }

  // With uot 0, UDP travels as Shadowsocks datagrams; 1 or 2 turns on UDP over TCP in that
  // version.
  std::shared_ptr<out::ShadowSocks> Outbound(const std::string& cipher, const std::string& pw,
                                             int uot = 0) {
    out::ShadowSocksOption o;
    o.Name = "ss";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Cipher = cipher;
    o.Password = pw;
    o.UDP = true;
    o.UDPOverTCP = uot > 0;
    o.UDPOverTCPVersion = uot;
    auto r = out::NewShadowSocks(o);
    EXPECT_TRUE(r) << r.error().Message();
    // The failure is already recorded above; null lets the caller stop before using the outbound.
    return r ? *r : nullptr;
  }
};

// The IP has to be a literal, as the parsed result is dereferenced at once. Host stays empty, so
// the destination is given as an address and not as a name.
constant::MetadataPtr Target(const std::string& ip, std::uint16_t port, constant::NetWork n) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = n;
  m->DstIP = *netip::Addr::Parse(ip);
  m->DstPort = port;
  return m;
}

// Errors come back as text naming the step that failed. The caller needs a single string
// comparison, and a mismatch shows where the exchange broke off.
constant::Task<std::string> EchoTCP(std::shared_ptr<out::ShadowSocks> ob,
                                    constant::MetadataPtr m, std::string msg) {
  auto ctx = context::Context::Background();
  out::DialOptions opts;
  auto c = co_await ob->DialContext(ctx, m, opts);
  if (!c) co_return "dial: " + c.error().Message();
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(msg))); !w)
    co_return "write: " + w.error().Message();
  std::string got;
  std::byte buf[4096];
  // A stream may return the echo in pieces: 70000 bytes need at least 18 reads into this buffer.
  while (got.size() < msg.size()) {
    auto n = co_await (*c)->Read(buf);
    if (!n) co_return "read: " + n.error().Message();
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  (*c)->Close();
  co_return got;
}

// The UDP counterpart of EchoTCP, with the same error texts. It sends once and waits for one
// answer, without a retry.
constant::Task<std::string> EchoUDP(std::shared_ptr<out::ShadowSocks> ob, constant::MetadataPtr m,
                                    std::string msg) {
  auto ctx = context::Context::Background();
  out::DialOptions opts;
  auto pc = co_await ob->ListenPacketContext(ctx, m, opts);
  if (!pc) co_return "listen: " + pc.error().Message();
  auto to = constant::MakeUDPAddr(netip::AddrPort(m->DstIP, m->DstPort));
  if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(msg)), to); !w)
    co_return "write: " + w.error().Message();
  (*pc)->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::seconds(5));
  std::byte buf[2048];
  // The deadline set above turns a lost datagram into a "read: " text after five seconds instead
  // of a test that hangs.
  auto r = co_await (*pc)->ReadFrom(buf);
  (*pc)->Close();
  if (!r) co_return "read: " + r.error().Message();
  // The answer has to name the target as its source, which checks the address that the server
  // sealed in front of the payload.
  if (r->second->String() != to->String()) co_return "from " + r->second->String();
  co_return std::string(reinterpret_cast<char*>(buf), r->first);
}

std::uint16_t Port(int fd) { return veyra::testing::BoundPort(fd); }

// Every service and a set of the cipher listener's names, TCP and UDP, with the engine's
// outbound as client.
TEST(ShadowsocksServer, EngineOutboundToEngineServer) {
  // The server name goes to the listener and the client name to the outbound. They differ only in
  // the upper-case row, where the spelling sends the server to the cipher listener.
  struct Case {
    const char* server;
    const char* client;
    const char* password;
  } cases[] = {
      {"none", "none", ""},
      {"aes-128-gcm", "aes-128-gcm", "pw"},
      {"aes-192-gcm", "aes-192-gcm", "pw"},
      {"aes-256-gcm", "aes-256-gcm", "pw"},
      {"chacha20-ietf-poly1305", "chacha20-ietf-poly1305", "pw"},
      {"xchacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "pw"},
      {"chacha8-ietf-poly1305", "chacha8-ietf-poly1305", "pw"},
      {"xchacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "pw"},
      {"rabbit128-poly1305", "rabbit128-poly1305", "pw"},
      {"aes-128-ccm", "aes-128-ccm", "pw"},
      {"aes-192-ccm", "aes-192-ccm", "pw"},
      {"aes-256-ccm", "aes-256-ccm", "pw"},
      {"aes-128-gcm-siv", "aes-128-gcm-siv", "pw"},
      {"aes-256-gcm-siv", "aes-256-gcm-siv", "pw"},
      {"aegis-128l", "aegis-128l", "pw"},
      {"aegis-256", "aegis-256", "pw"},
      {"aez-384", "aez-384", "pw"},
      {"deoxys-ii-256-128", "deoxys-ii-256-128", "pw"},
      {"lea-128-gcm", "lea-128-gcm", "pw"},
      {"lea-192-gcm", "lea-192-gcm", "pw"},
      {"lea-256-gcm", "lea-256-gcm", "pw"},
      {"2022-blake3-aes-128-gcm", "2022-blake3-aes-128-gcm", kKey16},
      {"2022-blake3-aes-256-gcm", "2022-blake3-aes-256-gcm", kKey32},
      {"2022-blake3-chacha20-poly1305", "2022-blake3-chacha20-poly1305", kKey32},
      {"2022-blake3-chacha8-poly1305", "2022-blake3-chacha8-poly1305", kKey32},
      {"2022-blake3-aes-128-ccm", "2022-blake3-aes-128-ccm", kKey16},
      {"2022-blake3-aes-256-ccm", "2022-blake3-aes-256-ccm", kKey32},
      // The cipher listener.
      {"AES-256-GCM", "aes-256-gcm", "pw"},
      {"rc4-md5", "rc4-md5", "pw"},
      {"aes-256-cfb", "aes-256-cfb", "pw"},
      {"chacha20-ietf", "chacha20-ietf", "pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    // A new Rig for each case keeps the record counts below to that case alone.
    Rig rig;
    // Start has recorded the failure, so the remaining ciphers still get their turn.
    if (!rig.Start(c.server, c.password)) continue;
    auto ob = rig.Outbound(c.client, c.password);
    ASSERT_TRUE(ob);
    // Longer than one chunk for every framing used: classic AEAD chunks hold at most 16383 bytes,
    // so 70000 bytes take at least five, and the 2022 methods, with at most 65535, need two.
    std::string msg(70000, 'x');
    // Since 7 is odd the bytes run through all 256 values before repeating; byte 40, for example,
    // is 280 mod 256 = 24.
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = char(i * 7);
    auto tcp = runtime::RunSync(
        EchoTCP(ob, Target("127.0.0.1", Port(rig.echo.tcp), constant::NetWork::TCP), msg));
    // Compared as a bool and cut to 80 characters, which is enough for an error text without
    // printing the whole echo.
    EXPECT_TRUE(tcp == msg) << c.server << ": " << tcp.substr(0, 80);
    auto udp = runtime::RunSync(
        EchoUDP(ob, Target("127.0.0.1", Port(rig.echo.udp), constant::NetWork::UDP), "ping"));
    EXPECT_EQ(udp, "ping") << c.server;
    auto recs = rig.tunnel.WaitTCP(1);
    ASSERT_EQ(recs.size(), 1u) << c.server;
    EXPECT_EQ(recs[0].InName, "DEFAULT-SHADOWSOCKS") << c.server;
    EXPECT_EQ(recs[0].Type, constant::Type::SHADOWSOCKS);
    EXPECT_EQ(recs[0].DstPort, Port(rig.echo.tcp));
    auto udpRecs = rig.tunnel.UDP();
    ASSERT_EQ(udpRecs.size(), 1u) << c.server;
    EXPECT_EQ(udpRecs[0].InName, "DEFAULT-SHADOWSOCKS");
    // The server's own port, taken from the local address of the socket that HandOff passes into
    // the metadata.
    EXPECT_EQ(udpRecs[0].InPort, rig.port);
    EXPECT_TRUE(rig.server->Close());
  }
}

TEST(ShadowsocksServer, NamedAdditionsReachTheRecord) {
  Rig rig;
  // A given name takes the place of the default one. The cipher listener is used here, which
  // carries the additions along with each stream.
  ASSERT_TRUE(rig.Start("rc4-md5", "pw",
                        {in::WithInName("in-ss"), in::WithSpecialRules("sub"),
                         in::WithSpecialProxy("DIRECT")}));
  auto ob = rig.Outbound("rc4-md5", "pw");
  auto r = runtime::RunSync(
      EchoTCP(ob, Target("127.0.0.1", Port(rig.echo.tcp), constant::NetWork::TCP), "hi"));
  EXPECT_EQ(r, "hi");
  auto recs = rig.tunnel.WaitTCP(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].InName, "in-ss");
  EXPECT_EQ(recs[0].SpecialRules, "sub");
  EXPECT_EQ(recs[0].SpecialProxy, "DIRECT");
}

// UDP over TCP, both versions, to dnsmasq.
TEST(ShadowsocksServer, UdpOverTcpToDnsmasq) {
  veyra::testing::Dnsmasq dns;
  if (!dns.Start()) {
    if (veyra::testing::InCI()) FAIL() << dns.Why();
    GTEST_SKIP() << dns.Why();
  }
  for (int version : {1, 2}) {
    // One classic AEAD and one 2022 method for the service listener, and a stream cipher for the
    // cipher listener.
    for (const char* cipher : {"aes-128-gcm", "2022-blake3-aes-128-gcm", "rc4-md5"}) {
      const char* pw = std::string_view(cipher).starts_with("2022") ? kKey16 : "pw";
      Rig rig;
      ASSERT_TRUE(rig.Start(cipher, pw));
      auto ob = rig.Outbound(cipher, pw, version);
      auto q = *dnsmsg::Msg::NewQuery("example.test", dnsmsg::kTypeA).Pack();
      std::string query(reinterpret_cast<const char*>(q.data()), q.size());
      auto ans = runtime::RunSync(
          EchoUDP(ob, Target("127.0.0.1", dns.Port(), constant::NetWork::UDP), query));
      // A DNS header alone is 12 bytes. An error text from EchoUDP can be longer too, but then
      // fails the comparison of the ids below.
      ASSERT_GT(ans.size(), 12u) << version << " " << cipher << ": " << ans;
      // The first two bytes are the message id, which an answer repeats from its query.
      EXPECT_EQ(ans.substr(0, 2), query.substr(0, 2));
      EXPECT_NE(ans.find(std::string("\x0a\x01\x02\x03", 4)), std::string::npos);  // 10.1.2.3
    }
  }
}

// The first flight sent twice: the second is closed before anything reaches the routing core.
TEST(ShadowsocksServer, ReplayedFirstFlightIsClosedBeforeDial) {
  // Both names belong to the service listener; the classic AEAD and the 2022 handshakes are
  // different formats, so each is replayed once.
  for (auto [cipher, pw] : std::vector<std::pair<const char*, const char*>>{
           {"aes-256-gcm", "pw"}, {"2022-blake3-aes-256-gcm", kKey32}}) {
    Rig rig;
    ASSERT_TRUE(rig.Start(cipher, pw));
    auto m = *ss::method::CreateMethod(cipher, pw);
    auto s = std::make_unique<transport::testing::ScriptStream>(std::vector<std::byte>{});
    // Kept because the stream is moved into the connection next; the pointer stays usable while c
    // lives.
    auto* wire = s.get();
    auto c = m->DialEarlyConn(std::move(s), transport::socks5::ParseAddr(
                                                "127.0.0.1:" + std::to_string(Port(rig.echo.tcp))));
    std::string hello = "hello";
    // This write puts the handshake on the wire as well, so the recorded bytes form a complete
    // first flight that any client could send.
    ASSERT_TRUE(runtime::RunSync(c->Write(std::as_bytes(std::span(hello)))));
    std::string flight(reinterpret_cast<const char*>(wire->written.data()), wire->written.size());
    {
      // The scope ends the first client before the second one connects, so the two do not overlap.
      Client first(Loop(rig.port));
      first.Send(flight);
      EXPECT_EQ(rig.tunnel.WaitTCP(1).size(), 1u);
    }
    Client again(Loop(rig.port));
    again.Send(flight);
    bool closed = false;
    again.ReadAll(&closed);
    EXPECT_TRUE(closed) << cipher;  // the echoing routing core would have kept it open
    // Still one record, the first client's: the repeated flight added none.
    EXPECT_EQ(rig.tunnel.WaitTCP(1).size(), 1u) << cipher;
  }
}

// A stream naming UDP over TCP version 2 with a broken request is closed.
TEST(ShadowsocksServer, BrokenUotRequestClosesTheStream) {
  Rig rig;
  ASSERT_TRUE(rig.Start("aes-128-gcm", "pw"));
  auto m = *ss::method::CreateMethod("aes-128-gcm", "pw");
  auto s = std::make_unique<transport::testing::ScriptStream>(std::vector<std::byte>{});
  // Read after the write below; the connection c owns the stream and keeps it alive until then.
  auto* wire = s.get();
  auto c = m->DialEarlyConn(std::move(s),
                            transport::socks5::ParseAddr("sp.v2.udp-over-tcp.arpa:0"));
  std::string broken("\x01\x09", 2);  // connect flag, then an unknown address type
  // The broken request is encrypted correctly under the right password, so it passes decryption
  // and fails only when the UDP over TCP request is parsed.
  ASSERT_TRUE(runtime::RunSync(c->Write(std::as_bytes(std::span(broken)))));
  Client cl(Loop(rig.port));
  cl.Send(std::string(reinterpret_cast<const char*>(wire->written.data()), wire->written.size()));
  bool closed = false;
  cl.ReadAll(&closed);
  EXPECT_TRUE(closed);
  // No packet came out of the stream before it was closed.
  EXPECT_TRUE(rig.tunnel.UDP().empty());
}

// Cipher listener datagrams: the address rule, and an IPv6 answer as a 19-byte address.
class AnswerFromV6 : public ForwardTunnel {
 public:
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    {
      // The lock guards the list against Dests, which the test's thread calls, and is released
      // before the answer is started.
      std::lock_guard lock(mu_);
      dests_.push_back(m->Host.empty() ? m->DstIP.String() : m->Host);
    }
    // This method is no coroutine and cannot await the write, so the answer runs as a strand of
    // its own that owns the packet.
    runtime::SpawnStrand(Answer(std::move(p)), "answer");
  }
  std::vector<std::string> Dests() {
    std::lock_guard lock(mu_);
    return dests_;
  }

 private:
  static constant::Task<void> Answer(constant::UDPPacketPtr p) {
    std::string pong = "pong";
    // Unrelated to the address the client asked for, so the test can tell that the answer's header
    // comes from this value and not from the request.
    auto from = constant::MakeUDPAddr(netip::AddrPort(*netip::Addr::Parse("2001:db8::1"), 53));
    (void)co_await p->WriteBack(std::as_bytes(std::span(pong)), from);
    p->Drop();
  }
  std::mutex mu_;
  std::vector<std::string> dests_;
};

constant::Task<std::string> Datagrams(constant::PacketConnPtr pc, constant::Addr server,
                                      std::vector<std::string> sends) {
  // Everything is sent before the single read. The datagrams that should be dropped go first, so
  // an answer to one of them would be the one read.
  for (const auto& d : sends)
    if (!co_await pc->WriteTo(std::as_bytes(std::span(d)), server)) co_return "write";
  pc->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::seconds(5));
  std::byte buf[512];
  auto r = co_await pc->ReadFrom(buf);
  pc->Close();
  if (!r) co_return "read: " + r.error().Message();
  co_return std::string(reinterpret_cast<char*>(buf), r->first);
}

TEST(ShadowsocksServer, CipherListenerDatagrams) {
  AnswerFromV6 t;
  auto port = veyra::testing::FreeUdpTcpPort();
  auto l = New(Record("rc4-md5", "pw", Loop(port)), &t, {});
  ASSERT_TRUE(l) << l.error().Message();
  auto cipher = *ss::core::PickCipher("rc4-md5", {}, "pw");
  auto udp = in::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(udp);
  // This wrapper encrypts but leaves the SOCKS address to its user: the test writes the address
  // bytes itself and finds them again in front of the answer.
  auto pc = cipher->PacketConn(std::move(*udp));
  std::string name10 = "abcdefghij";
  // Type 3, length 10, the name and a single port byte: 13 bytes, one too few. The explicit
  // lengths are needed because the literals contain zero bytes.
  std::string short13 = std::string("\x03\x0a", 2) + name10 + std::string("\x00", 1);
  // The same name with both port bytes, 0x0035 being 53; it carries no payload and still counts as
  // valid.
  std::string ok14 = std::string("\x03\x0a", 2) + name10 + std::string("\x00\x35", 2);
  // Long enough for an IPv4 address, but type 9 is none of the SOCKS address types.
  std::string unknown = std::string("\x09\x01\x02\x03\x04\x00\x35", 7) + "x";
  auto server = constant::MakeUDPAddr(*netip::AddrPort::Parse(Loop(port)));
  auto got = runtime::RunSync(Datagrams(std::move(pc), server, {short13, unknown, "", ok14}));
  // An IPv6 address takes 1 type byte, 16 address bytes and 2 port bytes, which makes 19, followed
  // by the 4 bytes of "pong".
  ASSERT_EQ(got.size(), 19u + 4) << got;
  EXPECT_EQ(got[0], '\x04');
  // The port follows the type and the 16 address bytes, hence offset 17.
  EXPECT_EQ(got.substr(17, 2), std::string("\x00\x35", 2));
  EXPECT_EQ(got.substr(19), "pong");
  // Only the last datagram reached the tunnel; the short, the unknown and the empty one were
  // dropped.
  EXPECT_EQ(t.Dests(), (std::vector<std::string>{"abcdefghij"}));
  EXPECT_EQ(DatagramAddrLen(std::as_bytes(std::span(short13))), 0u);
  EXPECT_EQ(DatagramAddrLen(std::as_bytes(std::span(ok14))), 14u);
}

TEST(ShadowsocksServer, ParseSSURL) {
  // The rows fix that the scheme does not matter, that escapes in the password are decoded (p%40ss
  // gives p@ss), that an IPv6 host keeps its brackets and that an empty text is accepted with
  // empty fields. A space in the user name and a malformed escape are errors.
  struct Case {
    const char* text;
    bool ok;
    const char *addr, *user, *password;
  } cases[] = {
      {"ss://aes-256-gcm:p@127.0.0.1:8388", true, "127.0.0.1:8388", "aes-256-gcm", "p"},
      {"anything://rc4-md5:p%40ss@[::1]:1", true, "[::1]:1", "rc4-md5", "p@ss"},
      {"ss://127.0.0.1:8388", true, "127.0.0.1:8388", "", ""},
      {"ss://m@127.0.0.1:1", true, "127.0.0.1:1", "m", ""},
      {"", true, "", "", ""},
      {"ss://a b@host:1", false, "", "", ""},
      {"%zz", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseSSURL(c.text);
    ASSERT_EQ(bool(r), c.ok) << c.text;
    // A rejected text has no fields to compare.
    if (!r) continue;
    EXPECT_EQ(r->Addr, c.addr) << c.text;
    EXPECT_EQ(r->User, c.user) << c.text;
    EXPECT_EQ(r->Password, c.password) << c.text;
  }
}

}  // namespace
}  // namespace veyra::listener::shadowsocks
