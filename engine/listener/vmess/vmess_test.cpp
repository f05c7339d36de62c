/*
 * Runs the VMess server on loopback and drives it with the engine's own outbound client, with an
 * echo tunnel in place of real routing. Record and Client build the two sides, PortOf connects
 * them, and a shiftable clock can be given to the server to set the two sides apart in time. The
 * tests cover the ciphers, the UDP encodings, WebSocket and gRPC over TLS, and REALITY. The last
 * one checks that failed starts give their ports back and that a URL turns into the right record.
 */
#include "engine/listener/vmess/vmess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "engine/adapter/outbound/vmess.h"
#include "engine/common/net/cert.h"
#include "engine/common/runtime/sync.h"
#include "engine/common/tls13/tls13.h"
#include "engine/listener/tunnel/test_support.h"

namespace veyra::listener::vmess {
namespace {

using constant::Task;
namespace ob = adapter::outbound;

constexpr const char* kUserA = "11223344-5566-4788-99aa-bbccddeeff00";
constexpr const char* kUserB = "b831381d-6324-4d53-ad4f-8cda48b30811";

using listener::testing::Echo;
using listener::testing::EchoTunnel;
using listener::testing::EchoUDP;
using listener::testing::Target;

// The acceptor closes on return, so the port is free again but not reserved; another process could
// take it before the test does.
std::uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Seconds by which the server's clock runs ahead, or behind when negative. Only a server started
// with Shifted sees it, so it acts as the difference between server and client.
std::time_t g_shift = 0;
clock::Time Shifted() { return std::chrono::system_clock::now() + std::chrono::seconds(g_shift); }

config::VmessServer Record(std::vector<config::VmessUser> users) {
  config::VmessServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = std::move(users);
  return cfg;
}

std::uint16_t PortOf(const ServerPtr& s) { return s->AddrList().at(0)->AddrPort()->port(); }

std::shared_ptr<ob::Vmess> Client(std::uint16_t port, const char* uuid, int alterID,
                                  const char* cipher,
                                  const std::function<void(ob::VmessOption&)>& edit = nullptr) {
  auto o = ob::VmessOptionPreset("");
  o.Name = "c";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = uuid;
  o.AlterID = alterID;
  o.Cipher = cipher;
  o.UDP = true;
  // Runs last, so a test can change the defaults above before NewVmess reads them.
  if (edit) edit(o);
  auto v = ob::NewVmess(o);
  EXPECT_TRUE(v);
  return v ? *v : nullptr;
}

TEST(VmessServer, EngineClientsOverEverySecurityAndUnnamedUsers) {
  EchoTunnel tunnel;
  // Two unnamed users: both get in, each under its own (empty) name.
  auto s = New(Record({{"", kUserA, 0}, {"", kUserB, 4}}), &tunnel, {});
  ASSERT_TRUE(s) << s.error().Message();
  const auto port = PortOf(*s);
  struct Case {
    const char* uuid;
    int alterID;
    // The second user is set up with alterId 4 and is reached both with 0 and with 4, so one
    // account has to accept both header forms. The ciphers vary along with it, from none to AEAD.
    const char* cipher;
  } cases[] = {{kUserA, 0, "auto"}, {kUserA, 0, "chacha20-poly1305"}, {kUserA, 0, "zero"},
               {kUserB, 0, "none"}, {kUserB, 4, "aes-128-cfb"},       {kUserB, 4, "aes-128-gcm"}};
  // Long enough that the body has to be split: a VMess chunk length has 16 bits, so 100000 bytes
  // cannot fit in one chunk.
  std::string big(100000, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uuid) + " " + c.cipher + " alterId " + std::to_string(c.alterID));
    auto got = runtime::RunSync(Echo(Client(port, c.uuid, c.alterID, c.cipher), big));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, big);
  }
  auto recs = tunnel.WaitTCP(std::size(cases));
  ASSERT_EQ(recs.size(), std::size(cases));
  EXPECT_EQ(recs[0].Type, constant::Type::VMESS);
  EXPECT_EQ(recs[0].InName, "DEFAULT-VMESS");
  EXPECT_EQ(recs[0].DstIP.String(), "10.9.8.7");
  (void)(*s)->Close();
}

TEST(VmessServer, UdpPlainPacketAddrAndXudp) {
  EchoTunnel tunnel;
  auto s = New(Record({{"u", kUserA, 0}}), &tunnel, {});
  ASSERT_TRUE(s);
  for (const char* encoding : {"", "packetaddr", "xudp"}) {
    SCOPED_TRACE(encoding);
    auto o = ob::VmessOptionPreset("");
    o.Name = "c";
    o.Server = "127.0.0.1";
    o.Port = PortOf(*s);
    o.UUID = kUserA;
    o.Cipher = "aes-128-gcm";
    o.UDP = true;
    o.PacketEncoding = encoding;
    auto v = ob::NewVmess(o);
    ASSERT_TRUE(v);
    auto got = runtime::RunSync(EchoUDP(*v));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "datagram 0 from 10.9.8.7:5353;datagram 1 from 10.9.8.7:5353;");
  }
  auto udp = tunnel.UDP();
  ASSERT_FALSE(udp.empty());
  // The user name must survive the packet hand-off too, not just the stream one.
  EXPECT_EQ(udp.back().InUser, "u");
  (void)(*s)->Close();
}

TEST(VmessServer, ClockWindowOfTheAEADHeader) {
  EchoTunnel tunnel;
  auto s = New(Record({{"u", kUserA, 0}}), &tunnel, {}, &Shifted);
  ASSERT_TRUE(s);
  // With alterId 0 the header carries the client's time. A server 60 seconds ahead must accept it,
  // while 150 seconds ahead or behind must be refused, so the limit lies between 60 and 150.
  for (auto [shift, ok] : {std::pair{150, false}, std::pair{60, true}, std::pair{-150, false}}) {
    SCOPED_TRACE(shift);
    // Set before the client connects, because the server reads the clock during the handshake.
    g_shift = shift;
    auto got = runtime::RunSync(Echo(Client(PortOf(*s), kUserA, 0, "auto"), "ping"));
    EXPECT_EQ(got.has_value(), ok);
  }
  g_shift = 0;
  (void)(*s)->Close();
}

TEST(VmessServer, WebSocketAndGrpcOnOneTLSPort) {
  EchoTunnel tunnel;
  auto pair = net::ParseCert("", "");  // a fresh self-signed pair
  ASSERT_TRUE(pair);
  auto rec = Record({{"u", kUserA, 0}});
  rec.WsPath = "/vm";
  rec.GrpcServiceName = "svc";
  rec.Certificate = pair->CertificatePEM;
  rec.PrivateKey = pair->PrivateKeyPEM;
  auto s = New(rec, &tunnel, {});
  ASSERT_TRUE(s) << s.error().Message();
  const auto port = PortOf(*s);
  struct Case {
    const char* network;
    // The first path adds a query to the configured "/vm" and must still reach the same endpoint.
    // gRPC is found by its service name, so its path stays empty.
    const char* path;
  } cases[] = {{"ws", "/vm?ed=2048"}, {"ws", "/vm"}, {"grpc", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + c.path);
    auto v = Client(port, kUserA, 0, "auto", [&](ob::VmessOption& o) {
      o.Network = c.network;
      o.TLS = true;
      o.SkipCertVerify = true;
      o.WSOpts.Path = c.path;
      o.GrpcOpts.GrpcServiceName = "svc";
    });
    ASSERT_TRUE(v);
    auto got = runtime::RunSync(Echo(v, "over " + std::string(c.network)));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "over " + std::string(c.network));
  }
  (void)(*s)->Close();

  auto bad = Record({{"u", kUserA, 0}});
  // A WebSocket path without the leading slash must make the start fail.
  bad.WsPath = "vm";
  EXPECT_FALSE(New(bad, &tunnel, {}));
}

// REALITY in front of the server: the engine's client, proving the key, gets through.
TEST(VmessServer, BehindReality) {
  EchoTunnel tunnel;
  std::array<std::uint8_t, 32> key{};
  // A fixed pattern makes the key the same on each run. The last value is 9 + 31 * 5 = 164, so no
  // byte wraps.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(9 + i * 5);
  auto pub = tls13::X25519Public(key);
  ASSERT_TRUE(pub);
  // URL-safe base64 without padding. Bits gather in acc and leave six at a time: the first byte,
  // 9, is 00001001, so 000010 gives index 2, "C", and the bits 01 wait for the next byte. At most
  // 5 bits are left over before 8 more arrive, so the old bits shifted out of acc are already
  // written.
  const auto b64 = [](std::span<const std::uint8_t> b) {
    const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (auto c : b) {
      acc = acc << 8 | c;
      bits += 8;
      while (bits >= 6) out += abc[(acc >> (bits -= 6)) & 63];
    }
    // 32 bytes are 256 bits, or 42 full characters and 4 bits. Those are shifted left by 2 to fill
    // the last one, 43 in all.
    if (bits) out += abc[(acc << (6 - bits)) & 63];
    return out;
  };
  auto rec = Record({{"u", kUserA, 0}});
  // The test starts nothing on this port, so the echo can only come from the VMess server.
  rec.RealityConfig.Dest = "127.0.0.1:" + std::to_string(FreePort());
  rec.RealityConfig.PrivateKey = b64(key);
  rec.RealityConfig.ShortID = {"0123456789abcdef"};
  rec.RealityConfig.ServerNames = {"localhost"};
  auto s = New(rec, &tunnel, {});
  ASSERT_TRUE(s) << s.error().Message();
  auto v = Client(PortOf(*s), kUserA, 0, "auto", [&](ob::VmessOption& o) {
    o.TLS = true;
    o.ServerName = "localhost";
    // The client's server name and short ID repeat values from the server's lists, and its public
    // key is derived from the server's private key; the three belong together.
    o.ClientFingerprint = "chrome";
    o.RealityOpts.PublicKey = b64(*pub);
    o.RealityOpts.ShortID = "0123456789abcdef";
  });
  ASSERT_TRUE(v);
  auto got = runtime::RunSync(Echo(v, "through reality"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "through reality");
  (void)(*s)->Close();
}

TEST(VmessServer, StartFailuresAndTheURLRecord) {
  EchoTunnel tunnel;
  auto both = Record({{"u", kUserA, 0}});
  auto pair = net::ParseCert("", "");  // a fresh self-signed pair
  ASSERT_TRUE(pair);
  both.Certificate = pair->CertificatePEM;
  both.PrivateKey = pair->PrivateKeyPEM;
  both.RealityConfig.PrivateKey = "k";
  auto r = New(both, &tunnel, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "certificate is unavailable in reality");

  // A second address already bound fails the start and frees the first.
  auto first = New(Record({{"u", kUserA, 0}}), &tunnel, {});
  ASSERT_TRUE(first);
  const auto taken = PortOf(*first);
  const auto freePort = FreePort();
  auto two = Record({{"u", kUserA, 0}});
  // The order matters: the free port comes first, so it is already open when the taken one fails
  // and the test can see whether it is released.
  two.Listen = "127.0.0.1:" + std::to_string(freePort) + ",127.0.0.1:" + std::to_string(taken);
  EXPECT_FALSE(New(two, &tunnel, {}));
  auto reuse = Record({{"u", kUserA, 0}});
  reuse.Listen = "127.0.0.1:" + std::to_string(freePort);
  // Binding the free port again succeeds only if the failed start closed it.
  EXPECT_TRUE(New(reuse, &tunnel, {}));

  auto rec = RecordOfURL("vmess://n:" + std::string(kUserA) + "@127.0.0.1:7890");
  EXPECT_TRUE(rec.Enable);
  EXPECT_EQ(rec.Listen, "127.0.0.1:7890");
  ASSERT_EQ(rec.Users.size(), 1u);
  // The 1 is the alterId that RecordOfURL fills in, not something read from the URL.
  EXPECT_EQ(rec.Users[0], (config::VmessUser{"n", kUserA, 1}));
  EXPECT_FALSE(RecordOfURL("").Enable);
}

}  // namespace
}  // namespace veyra::listener::vmess
