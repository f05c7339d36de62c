/*
 * Exercises the Trojan server end to end on loopback, with an echoing tunnel that records the
 * metadata it is given. The first test drives it with the engine's own outbound over TLS,
 * WebSocket and gRPC, the second writes raw request and smux bytes through the Shadowsocks layer,
 * and the third checks the errors of refused starts. Record supplies the base configuration that
 * the tests then alter. Tunnel records accumulate within a test, so the expected counts and
 * indexes depend on the order of the connections before them.
 */
#include "engine/listener/trojan/trojan.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/adapter/outbound/trojan.h"
#include "engine/common/net/cert.h"
#include "engine/common/net/test_util.h"
#include "engine/common/runtime/sync.h"
#include "engine/listener/tunnel/test_support.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/smux/frame.h"
#include "engine/transport/trojan/trojan.h"

namespace veyra::listener::trojan {
namespace {

using constant::Task;
using listener::testing::Echo;
using listener::testing::EchoTunnel;
using listener::testing::Target;
namespace ob = adapter::outbound;
namespace smux = transport::smux;
namespace asio = boost::asio;

constexpr const char* kPassword = "secret";

struct Pair {
  std::string cert, key;
};
// The pair is generated on first use and then reused by every TLS configuration in the run.
const Pair& Certs() {
  static const Pair p = [] {
    auto pair = net::ParseCert("", "");  // a fresh self-signed pair
    EXPECT_TRUE(pair);
    return Pair{pair->CertificatePEM, pair->PrivateKeyPEM};
  }();
  return p;
}

// The first and third users share a password, so their keys collide and the tests expect "later"
// to win; the second has no name, which shows that an empty user is passed on as such. With tls
// false the record has no security at all and New refuses it unless the caller adds some.
config::TrojanServer Record(bool tls = true) {
  config::TrojanServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{"first", kPassword}, {"", "other"}, {"later", kPassword}};
  if (tls) {
    cfg.Certificate = Certs().cert;
    cfg.PrivateKey = Certs().key;
  }
  return cfg;
}

// Record listens on port 0, so the port the system picked has to be read back from the open
// socket.
std::uint16_t PortOf(const ServerPtr& s) { return s->AddrList().at(0)->AddrPort()->port(); }

// Certificate checks are off because the server's pair is self-signed. The edit runs last, so it
// can override the defaults set here. A failed construction is recorded as a test failure and
// gives null.
std::shared_ptr<ob::Trojan> Client(std::uint16_t port, const char* password,
                                   const std::function<void(ob::TrojanOption&)>& edit = nullptr) {
  ob::TrojanOption o;
  o.Name = "c";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = password;
  o.UDP = true;
  o.SkipCertVerify = true;
  if (edit) edit(o);
  auto t = ob::NewTrojan(o);
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : nullptr;
}

// One association sending to two addresses: each answers from itself.
Task<Result<std::string>> EchoTwoAddresses(std::shared_ptr<ob::Trojan> t) {
  auto m = Target(constant::NetWork::UDP);
  auto pc = co_await t->ListenPacketContext(context::Context::Background(), m, {});
  if (!pc) co_return Unexpected(pc.error());
  std::string out;
  // Both messages use the same association, so the second address can reach the tunnel only
  // through its own frame, not through the request that opened the association. Each turn waits
  // for the answer before the next send, which fixes the order of the collected text.
  for (const char* to : {"10.9.8.7:5353", "10.1.1.1:53"}) {
    std::string msg = std::string("to ") + to;
    auto addr = constant::MakeUDPAddr(*netip::AddrPort::Parse(to));
    if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(msg)), addr); !w)
      co_return Unexpected(w.error());
    std::byte buf[512];  // the client reads the frame's address into it too
    auto r = co_await (*pc)->ReadFrom(buf);
    if (!r) co_return Unexpected(r.error());
    out += std::string(reinterpret_cast<const char*>(buf), r->first) + " from " +
           r->second->String() + ";";
  }
  (*pc)->Close();
  co_return out;
}

TEST(TrojanServer, EngineClientsTcpUdpAndTransports) {
  EchoTunnel tunnel;
  auto s = New(Record(), &tunnel, {});
  ASSERT_TRUE(s) << s.error().Message();
  // With transports the port serves only them.
  auto rec = Record();
  rec.WsPath = "/tj";
  rec.GrpcServiceName = "svc";
  auto st = New(rec, &tunnel, {});
  ASSERT_TRUE(st) << st.error().Message();
  struct Case {
    const char* network;
    const char* password;
    const char* user;
  } cases[] = {{"", kPassword, "later"}, {"ws", "other", ""}, {"grpc", kPassword, "later"}};
  // A TLS record carries at most 16384 bytes, so 100000 bytes need at least seven records each way
  // and the echo must be put together from several reads.
  std::string big(100000, 'x');
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.network);
    // Case 0 goes to the server without transports; the other two share the second server, which
    // tells WebSocket and gRPC apart on one port.
    auto t = Client(PortOf(i == 0 ? *s : *st), c.password, [&](ob::TrojanOption& o) {
      o.Network = c.network;
      o.WSOpts.Path = "/tj";
      o.GrpcOpts.GrpcServiceName = "svc";
    });
    auto got = runtime::RunSync(Echo(t, big));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, big);
    // One tunnel serves all the cases, so after case i it must hold i + 1 records, and the one at
    // index i belongs to this case.
    auto recs = tunnel.WaitTCP(i + 1);
    ASSERT_EQ(recs.size(), i + 1);
    EXPECT_EQ(recs[i].Type, constant::Type::TROJAN);
    EXPECT_EQ(recs[i].InName, "DEFAULT-TROJAN");
    EXPECT_EQ(recs[i].InUser, c.user);
  }
  (void)(*st)->Close();

  // The second server is closed by now; the UDP part uses the plain TLS one.
  auto got = runtime::RunSync(EchoTwoAddresses(Client(PortOf(*s), kPassword)));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "to 10.9.8.7:5353 from 10.9.8.7:5353;to 10.1.1.1:53 from 10.1.1.1:53;");
  auto udp = tunnel.UDP();
  // Two datagrams of one association give two records, because the tunnel sees them packet by
  // packet.
  ASSERT_EQ(udp.size(), 2u);
  // The source is the client, not the frame's address.
  EXPECT_EQ(udp[1].SrcIP.String(), "127.0.0.1");
  EXPECT_EQ(udp[1].DstIP.String(), "10.1.1.1");
  EXPECT_EQ(udp[1].InUser, "later");
  (void)(*s)->Close();
}

// A client of the Shadowsocks layer over plain TCP (the layer is symmetric).
struct SsClient {
  std::unique_ptr<constant::Stream> s;
  static Task<SsClient> Dial(std::uint16_t port, const char* method, const char* password) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    auto cipher = transport::shadowsocks::core::PickCipher(method, {}, password);
    co_return SsClient{(*cipher)->StreamConn(std::make_unique<net::TcpConn>(std::move(sock)))};
  }
};

std::vector<std::byte> Head(std::string key, std::uint8_t cmd) {
  std::vector<std::byte> out;
  for (char c : key) out.push_back(std::byte(c));
  for (int b : {0x0d, 0x0a, int(cmd), 1, 10, 9, 8, 7, 0x1f, 0x90, int('x'), int('y')})
    out.push_back(std::byte(b));
  return out;
}

TEST(TrojanServer, ShadowsocksLayerKeysAndMultiplexedStreams) {
  EchoTunnel tunnel;
  // No certificate here, so the Shadowsocks layer alone has to satisfy the security requirement.
  auto rec = Record(false);
  rec.TrojanSSOption = {true, "", "sspass"};  // AES-128-GCM
  auto s = New(rec, &tunnel, {});
  ASSERT_TRUE(s) << s.error().Message();
  const auto port = PortOf(*s);
  runtime::RunSync([](std::uint16_t port) -> Task<void> {
    // A plain connect through the layer.
    auto c = co_await SsClient::Dial(port, "aes-128-gcm", "sspass");
    auto head = Head(transport::trojan::Key(kPassword), 1);
    // The payload byte travels in the same write as the request, so the test also fails if the
    // server drops what follows the header.
    head.push_back(std::byte{'!'});
    CO_ASSERT_TRUE(co_await c.s->Write(head));
    std::array<std::byte, 8> buf;
    auto n = co_await c.s->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(net::testing::Text(std::span(buf).first(*n)), "!");
    c.s->Close();

    // The upper-case form of the right key is refused without an answer.
    auto upper = transport::trojan::Key(kPassword);
    // The lookup compares the key's exact characters, so changing the letter case makes it an
    // unknown key.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto u = co_await SsClient::Dial(port, "aes-128-gcm", "sspass");
    CO_ASSERT_TRUE(co_await u.s->Write(Head(upper, 1)));
    // A failed read is the expected outcome: the server closes the connection and sends nothing.
    EXPECT_FALSE(co_await u.s->Read(buf));

    // smux: stream 1 connects, stream 3 asks for another multiplex and is closed, 1 goes on.
    auto m = co_await SsClient::Dial(port, "aes-128-gcm", "sspass");
    auto frames = Head(transport::trojan::Key(kPassword), 0x7f);
    const std::vector<std::byte> target{std::byte{1}, std::byte{1}, std::byte{10}, std::byte{9},
                                        std::byte{8}, std::byte{7}, std::byte{0},  std::byte{80}};
    auto req3 = target;
    // Only the command byte changes, which turns the same request into a nested multiplex request.
    req3[0] = std::byte{0x7f};
    auto req1 = target;
    for (char ch : std::string("one")) req1.push_back(std::byte(ch));
    // All four frames go out in one write right behind the outer request, so the session must also
    // pick up bytes that arrived together with the header.
    smux::AppendFrame(frames, 1, smux::Command::SYN, 1);
    smux::AppendFrame(frames, 1, smux::Command::PSH, 1, req1);
    smux::AppendFrame(frames, 1, smux::Command::SYN, 3);
    smux::AppendFrame(frames, 1, smux::Command::PSH, 3, req3);
    CO_ASSERT_TRUE(co_await m.s->Write(frames));
    std::string echoed;
    bool fin3 = false;
    // The echo on stream 1 and the end of stream 3 come from separate strands, so either may
    // arrive first and the loop waits for both. The echo is accumulated because it may be split
    // over several PSH frames; frames of other kinds are read and ignored.
    while (!fin3 || echoed != "one") {
      std::array<std::byte, smux::kHeaderSize> h;
      CO_ASSERT_TRUE(co_await transport::socks5::ReadFull(*m.s, h));
      auto head = smux::ParseHeader(h, 1);
      CO_ASSERT_TRUE(head);
      std::vector<std::byte> data(head->Length);
      if (!data.empty()) CO_ASSERT_TRUE(co_await transport::socks5::ReadFull(*m.s, data));
      if (head->Cmd == smux::Command::FIN) {
        EXPECT_EQ(head->StreamID, 3u);
        fin3 = true;
      } else if (head->Cmd == smux::Command::PSH) {
        EXPECT_EQ(head->StreamID, 1u);
        echoed += net::testing::Text(data);
      }
    }
    // Stream 1 still carries data after stream 3 is gone.
    std::vector<std::byte> more;
    smux::AppendFrame(more, 1, smux::Command::PSH, 1, net::testing::Bytes("two"));
    CO_ASSERT_TRUE(co_await m.s->Write(more));
    // Room for exactly one frame, a header and three bytes, so the echo of "two" is expected
    // unsplit.
    std::array<std::byte, smux::kHeaderSize + 3> back;
    CO_ASSERT_TRUE(co_await transport::socks5::ReadFull(*m.s, back));
    EXPECT_EQ(net::testing::Text(std::span(back).subspan(smux::kHeaderSize)), "two");
    m.s->Close();
  }(port));
  // Record 0 is the plain connect and record 1 is smux stream 1; the refused key and the nested
  // request must not have reached the tunnel.
  auto recs = tunnel.WaitTCP(2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].InUser, "later");  // the user of the outer connection
  // Port 80 comes from the request inside the stream; the outer request named 8080.
  EXPECT_EQ(recs[1].DstPort, 80);
  (void)(*s)->Close();
}

TEST(TrojanServer, StartFailures) {
  EchoTunnel tunnel;
  // Binds port 0 to learn a free port number and releases it when the acceptor goes out of scope.
  // A fixed number is needed so that the end of the test can bind the same port again.
  const auto port = [] {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }();
  // Each edit is applied to a working TLS record. Only "no security" gets as far as opening the
  // port, since the other errors arise in New before Start.
  struct Case {
    const char* name;
    std::function<void(config::TrojanServer&)> edit;
    const char* error;
  } cases[] = {
      {"no security", [](auto& r) { r.PrivateKey.clear(); },
       "disallow using Trojan without both certificates/reality/ss config"},
      {"certificate and reality", [](auto& r) { r.RealityConfig.PrivateKey = "k"; },
       "certificate is unavailable in reality"},
      {"ss without password",
       [](auto& r) {
         // The layer is switched on, so its missing password is an error even though TLS alone
         // would be enough.
         r.TrojanSSOption = {true, "aes-256-gcm", ""};
       },
       "empty password"},
      {"ss method unknown",
       [](auto& r) {
         r.TrojanSSOption = {true, "rot13", "p"};
       },
       "cipher not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Record();
    rec.Listen = "127.0.0.1:" + std::to_string(port);
    c.edit(rec);
    auto s = New(rec, &tunnel, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
  }
  // The port opened before the refusal is free again; the method's case does not matter.
  auto rec = Record(false);
  rec.Listen = "127.0.0.1:" + std::to_string(port);
  rec.TrojanSSOption = {true, "aes-256-gcm", "p"};
  // The returned server is a temporary, so it is closed again as soon as the check is done.
  EXPECT_TRUE(New(rec, &tunnel, {}));
}

}  // namespace
}  // namespace veyra::listener::trojan
