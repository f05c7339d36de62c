/*
 * Runs the VLESS server on loopback and drives it with the engine's own outbound client, with an
 * echo tunnel in place of real routing. Record builds a server config with a TLS pair, Client
 * builds a matching client, and PortOf links the two by reading the port the system chose. The
 * tests send TCP and UDP through the server, then look at what the tunnel recorded to check the
 * inbound name and user. Failed starts are checked by their exact message and by binding the same
 * port again.
 */
#include "engine/listener/vless/vless.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/adapter/outbound/vless.h"
#include "engine/common/net/cert.h"
#include "engine/common/runtime/sync.h"
#include "engine/listener/tunnel/test_support.h"
#include "engine/log/log.h"

namespace veyra::listener::vless {
namespace {

using constant::Task;
using listener::testing::Echo;
using listener::testing::EchoTunnel;
using listener::testing::EchoUDP;
using listener::testing::Target;
namespace ob = adapter::outbound;

constexpr const char* kUserA = "11223344-5566-4788-99aa-bbccddeeff00";
constexpr const char* kUserB = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct Pair {
  std::string cert, key;
};
// The pair is made on the first call and kept for the whole run, so records built by different
// tests share one certificate and the returned reference stays valid.
const Pair& Certs() {
  static const Pair p = [] {
    auto pair = net::ParseCert("", "");  // a fresh self-signed pair
    EXPECT_TRUE(pair);
    return Pair{pair->CertificatePEM, pair->PrivateKeyPEM};
  }();
  return p;
}

config::VlessServer Record(std::vector<config::VlessUser> users) {
  config::VlessServer cfg;
  cfg.Enable = true;
  // Port 0 lets the system pick a free port, so tests do not collide; PortOf tells which one it
  // was.
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = std::move(users);
  cfg.Certificate = Certs().cert;
  cfg.PrivateKey = Certs().key;
  return cfg;
}

std::uint16_t PortOf(const ServerPtr& s) { return s->AddrList().at(0)->AddrPort()->port(); }

std::shared_ptr<ob::Vless> Client(std::uint16_t port, const char* uuid,
                                  const std::function<void(ob::VlessOption&)>& edit = nullptr) {
  auto o = ob::VlessOptionPreset("");
  o.Name = "c";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = uuid;
  o.UDP = true;
  o.TLS = true;
  // Needed because the certificate is self-signed and no authority vouches for it.
  o.SkipCertVerify = true;
  // Runs after the defaults are set, so a test can override each of them, and before NewVless
  // reads the options.
  if (edit) edit(o);
  auto v = ob::NewVless(o);
  EXPECT_TRUE(v) << v.error().Message();
  return v ? *v : nullptr;
}

TEST(VlessServer, EngineClientsTcpAndEveryUdpForm) {
  EchoTunnel tunnel;
  // Two unnamed users: both get in, each under its own (empty) name.
  auto s = New(Record({{"", kUserA, ""}, {"", kUserB, ""}}), &tunnel, {});
  ASSERT_TRUE(s) << s.error().Message();
  // Larger than one TLS record, which holds at most 16384 bytes: 100000 bytes need at least seven,
  // so the echo also proves that data is joined correctly across records.
  std::string big(100000, 'x');
  for (const char* user : {kUserA, kUserB}) {
    auto got = runtime::RunSync(Echo(Client(PortOf(*s), user), big));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, big);
  }
  auto recs = tunnel.WaitTCP(2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Type, constant::Type::VLESS);
  EXPECT_EQ(recs[0].InName, "DEFAULT-VLESS");
  EXPECT_EQ(recs[0].InUser, "");
  EXPECT_EQ(recs[0].DstIP.String(), "10.9.8.7");

  for (const char* encoding : {"", "packetaddr", "xudp"}) {
    SCOPED_TRACE(encoding);
    auto got = runtime::RunSync(EchoUDP(
        Client(PortOf(*s), kUserB, [&](ob::VlessOption& o) { o.PacketEncoding = encoding; })));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "datagram 0 from 10.9.8.7:5353;datagram 1 from 10.9.8.7:5353;");
  }
  (void)(*s)->Close();
}

TEST(VlessServer, WebSocketAndGrpcOnOneTLSPort) {
  EchoTunnel tunnel;
  auto rec = Record({{"u", kUserA, ""}});
  rec.WsPath = "/vl";
  rec.GrpcServiceName = "svc";
  // An explicit inbound name is passed here, so the records must show "x" and not the default
  // name.
  auto s = New(rec, &tunnel, {{in::WithInName("x")}});
  ASSERT_TRUE(s) << s.error().Message();
  for (const char* network : {"ws", "grpc"}) {
    SCOPED_TRACE(network);
    auto v = Client(PortOf(*s), kUserA, [&](ob::VlessOption& o) {
      o.Network = network;
      o.WSOpts.Path = "/vl";
      o.GrpcOpts.GrpcServiceName = "svc";
    });
    auto got = runtime::RunSync(Echo(v, std::string("over ") + network));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, std::string("over ") + network);
  }
  auto recs = tunnel.WaitTCP(2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].InName, "x");
  EXPECT_EQ(recs[1].InUser, "u");
  (void)(*s)->Close();
}

TEST(VlessServer, StartFailures) {
  EchoTunnel tunnel;
  // The acceptor binds port 0 to learn a free port and closes when the lambda returns, which
  // leaves the number usable for the cases below.
  const auto port = [] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }();
  struct Case {
    const char* name;
    std::function<void(config::VlessServer&)> edit;
    const char* error;
  } cases[] = {
      {"certificate without key", [](auto& r) { r.PrivateKey.clear(); },
       "disallow using Vless without both certificates/reality config"},
      {"neither", [](auto& r) { r.PrivateKey.clear(), r.Certificate.clear(); },
       "disallow using Vless without both certificates/reality config"},
      {"certificate and reality", [](auto& r) { r.RealityConfig.PrivateKey = "k"; },
       "certificate is unavailable in reality"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Record({{"u", kUserA, ""}});
    // The cases share one fixed port on purpose. If a refused start kept it open, the next case
    // that binds it would fail with a bind error in place of the expected message.
    rec.Listen = "127.0.0.1:" + std::to_string(port);
    c.edit(rec);
    auto s = New(rec, &tunnel, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
  }
  // The port opened before the refusal is free again.
  auto rec = Record({{"u", kUserA, ""}});
  rec.Listen = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(New(rec, &tunnel, {}));
}

TEST(VlessServer, VisionUsersAreServedBesideOthers) {
  EchoTunnel tunnel;
  auto s = New(Record({{"v1", kUserA, "xtls-rprx-vision"}, {"plain", kUserB, ""}}), &tunnel, {});
  ASSERT_TRUE(s) << s.error().Message();
  auto vision = Client(PortOf(*s), kUserA, [](ob::VlessOption& o) { o.Flow = "xtls-rprx-vision"; });
  // The same client object is used twice, so the flow has to work on a second connection as well
  // as on the first.
  for (int i = 0; i < 2; ++i) {
    auto got = runtime::RunSync(Echo(vision, "vision user " + std::to_string(i)));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "vision user " + std::to_string(i));
  }
  auto udp = runtime::RunSync(EchoUDP(vision));
  ASSERT_TRUE(udp) << udp.error().Message();
  EXPECT_EQ(*udp, "datagram 0 from 10.9.8.7:5353;datagram 1 from 10.9.8.7:5353;");
  auto got = runtime::RunSync(Echo(Client(PortOf(*s), kUserB), "plain user"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "plain user");
  // The flow must match the user's.
  EXPECT_FALSE(runtime::RunSync(Echo(Client(PortOf(*s), kUserA), "no flow")));
  (void)(*s)->Close();
}

}  // namespace
}  // namespace veyra::listener::vless
