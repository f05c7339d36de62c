/*
 * Checks how tuic proxy options become settings, then carries real traffic between an outbound and
 * a server on loopback. The settings tests go through Decode and TuicSettingsOf and open no
 * connection. The traffic tests start a Server, build an adapter for its port with Outbound, and
 * drive the EchoThrough and UdpThrough coroutines to their end with RunSync. Those two hand back
 * the first error they meet, so a failed handshake or login shows up as a failed result, not as a
 * hang or a crash in the test.
 */
#include "engine/adapter/outbound/tuic.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "engine/common/net/cert.h"
#include "engine/common/net/udp_conn.h"
#include "engine/common/runtime/sync.h"
#include "engine/common/structure/structure.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::adapter::outbound {
namespace {

// Decodes a proxy record the way a config entry is written, with dashed keys. The name is
// overwritten, while server and port are filled in just when the case leaves them out, so a case
// lists no more than the keys it is about.
TuicOption Decode(nlohmann::ordered_json j) {
  j["name"] = "t";
  if (!j.contains("server")) j["server"] = "example.com";
  if (!j.contains("port")) j["port"] = 443;
  structure::Decoder d(
      {.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = &structure::UnderscoreToDash});
  TuicOption o;
  auto r = d.Decode(j, o);
  EXPECT_TRUE(r) << r.error().Message();
  return o;
}

// For cases that must succeed: an error is recorded as a test failure and default settings are
// returned, so the remaining checks still run. Cases that expect an error call TuicSettingsOf
// themselves.
TuicSettings Settings(nlohmann::ordered_json j) {
  auto s = TuicSettingsOf(Decode(std::move(j)));
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : TuicSettings{};
}

TEST(TuicOutboundTest, SizesAndStreams) {
  struct Case {
    nlohmann::ordered_json in;
    std::int64_t relay, frame;
  };
  // The frame exceeds the relay payload by a fixed allowance: 27 bytes with a token (1279 - 1252)
  // and 230 without one (1400 - 1170). A requested relay size of 2000 ends at a 1400-byte frame in
  // both modes, and a frame size given directly works backwards: 1000 - 27 = 973.
  for (const auto& c : std::vector<Case>{
           {{{"token", "x"}}, 1252, 1279},
           {{{"token", "x"}, {"max-udp-relay-packet-size", 2000}}, 1373, 1400},
           {{{"max-udp-relay-packet-size", 2000}}, 1170, 1400},
           {{{"token", "x"}, {"max-datagram-frame-size", 1000}}, 973, 1000},
       }) {
    const auto s = Settings(c.in);
    EXPECT_EQ(s.MaxUdpRelayPacketSize, c.relay) << c.in.dump();
    EXPECT_EQ(s.MaxDatagramFrameSize, c.frame) << c.in.dump();
  }
  struct Streams {
    int in;
    std::int64_t client, incoming;
  };
  // Zero behaves like 100. The incoming limit is a tenth above the setting (50 gives 55), and the
  // client limit stops at 90, so 50 stays 50 but 100 becomes 90.
  for (const auto& c : std::vector<Streams>{{0, 90, 110}, {100, 90, 110}, {50, 50, 55}, {-3, 1, -3}}) {
    const auto s = Settings({{"max-open-streams", c.in}});
    EXPECT_EQ(s.ClientStreams, c.client) << c.in;
    // The incoming value in the -3 row is a filler and is not compared; for a negative setting the
    // test pins down just the client limit of 1.
    if (c.in >= 0) EXPECT_EQ(s.IncomingStreams, c.incoming) << c.in;
  }
}

TEST(TuicOutboundTest, DefaultsAndModes) {
  // The mode is matched by exact case, so "QUIC" falls back to native without an error. A
  // heartbeat of -1 is replaced by 10000 ms, whereas a request timeout of -1 is kept as a value
  // that is not positive.
  auto s = Settings({{"udp-relay-mode", "QUIC"}, {"heartbeat-interval", -1}, {"request-timeout", -1}});
  EXPECT_EQ(s.RelayMode, transport::tuic::common::UdpRelayMode::kNative);
  EXPECT_EQ(s.KeepAlive, std::chrono::milliseconds(10000));
  EXPECT_LE(s.RequestTimeout.count(), 0);  // no deadline
  EXPECT_EQ(s.ALPN, std::vector<std::string>{"h3"});
  // Each starting window is a tenth of its maximum in whole bytes: 15728640 / 10 = 1572864, and
  // 67108864 / 10 = 6710886 with the fraction dropped.
  EXPECT_EQ(s.StreamWindow, 1572864u);
  EXPECT_EQ(s.StreamWindowMax, 15728640u);
  EXPECT_EQ(s.ConnWindow, 6710886u);
  EXPECT_EQ(s.ConnWindowMax, 67108864u);
  EXPECT_EQ(s.CWND, 32);
  EXPECT_EQ(Settings({{"udp-relay-mode", "quic"}}).RelayMode,
            transport::tuic::common::UdpRelayMode::kQuic);
  EXPECT_EQ(Settings({}).RequestTimeout, std::chrono::milliseconds(8000));
  EXPECT_EQ(Settings({{"alpn", nlohmann::json::array({"x"})}}).ALPN, std::vector<std::string>{"x"});
}

TEST(TuicOutboundTest, VersionAndIdentity) {
  // A token decides the version: it gives 4 even though a uuid and password are present, and
  // without a token the version is 5.
  auto v4 = Settings({{"token", "tk"}, {"uuid", "00000000-0000-0000-0000-000000000001"}, {"password", "p"}});
  EXPECT_EQ(v4.Version, 4);
  EXPECT_EQ(v4.Token, transport::tuic::v4::GenTKN("tk"));
  auto none = Settings({});
  EXPECT_EQ(none.Version, 5);
  EXPECT_EQ(none.UUID, (std::array<std::byte, 16>{}));
  // A uuid that does not parse is no error; it gives the same value as a missing one.
  auto bad = Settings({{"uuid", "not-a-uuid"}});
  EXPECT_EQ(bad.UUID, (std::array<std::byte, 16>{}));
  auto good = Settings({{"uuid", "00000000-0000-0000-0000-000000000001"}});
  // Bytes keep the order of the text, so the final "01" lands in the last array element.
  EXPECT_EQ(good.UUID[15], std::byte{1});
}

TEST(TuicOutboundTest, AddressNameAndErrors) {
  // An ip replaces the server name in the dialled address, and sni replaces it as the TLS name.
  // With neither sni nor disable-sni the TLS name is the server itself.
  auto s = Settings({{"ip", "192.0.2.1"}, {"sni", "sni.example"}});
  EXPECT_EQ(s.Addr, "192.0.2.1:443");
  EXPECT_EQ(s.ServerName, "sni.example");
  EXPECT_TRUE(s.VerifyChain);
  EXPECT_EQ(Settings({}).ServerName, "example.com");

  auto off = Settings({{"disable-sni", true}, {"fingerprint", std::string(64, 'a')}});
  EXPECT_EQ(off.ServerName, "");
  EXPECT_FALSE(off.VerifyChain);

  // The message starts with the dialled address, which is the ip here, so the same setup can be
  // found in a log. Version 2 is kept as given and an absent version becomes 1.
  auto o = Decode({{"ip", "192.0.2.1"}, {"udp-over-stream-version", 3}});
  auto e = TuicSettingsOf(o);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "tuic 192.0.2.1:443 unknown udp over stream protocol version: 3");
  EXPECT_EQ(Settings({{"udp-over-stream-version", 2}}).UDPOverStreamVersion, 2);
  EXPECT_EQ(Settings({}).UDPOverStreamVersion, 1);
}

namespace asio = boost::asio;
namespace tt = transport::tuic;

// The stream is taken by value, so the coroutine frame owns it for as long as the detached echo
// runs. The first failed read or write ends the loop and closes the stream.
Task<void> Echo(constant::StreamPtr s) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    if (!co_await s->Write(std::span(buf).first(*n))) break;
  }
  s->Close();
}

// SHA-256 over the certificate's DER form as 64 lowercase hex digits, the form the fingerprint
// option is given in. The BIO reads the text in place, so pem has to stay alive until the BIO is
// freed.
std::string Fingerprint(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char md[32];
  unsigned int n = 0;
  X509_digest(x, EVP_sha256(), md, &n);
  X509_free(x);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// A TUIC server of both versions on loopback: streams echoed, datagrams answered. Echoing
// UDP-over-stream version 1 frames answers them too (each names its own address).
struct Server {
  std::unique_ptr<tt::Server> server;
  std::string fingerprint;
  std::uint16_t port = 0;
  Server() {
    auto pair = net::ParseCert("", "");
    // Taken from the certificate the server presents below, so a test that pins this value matches
    // the handshake.
    fingerprint = Fingerprint(pair->CertificatePEM);
    auto cfg = std::make_shared<tt::ServerConfig>();
    cfg->Conn.maxDatagramFrameSize = 1400;
    cfg->Tls.credentials = {*component::tls::Credential::FromPEM(pair->CertificatePEM, pair->PrivateKeyPEM)};
    cfg->Tls.alpn = {"h3"};
    auto tcp = [](constant::StreamPtr s, transport::socks5::Addr, std::string) -> Task<Result<void>> {
      // The executor is fetched before s is moved: argument evaluation order is unspecified, and s
      // could already be empty if both were done in the co_spawn call.
      auto ex = s->GetExecutor();
      asio::co_spawn(ex, Echo(std::move(s)), asio::detached);
      co_return Result<void>();
    };
    auto udp = [](transport::socks5::Addr, constant::UDPPacketPtr p, std::string) -> Task<Result<void>> {
      std::vector<std::byte> d(p->Data().begin(), p->Data().end());
      (void)co_await p->WriteBack(d, constant::MakeUDPAddr(*netip::AddrPort::Parse("9.9.9.9:53")));
      co_return Result<void>();
    };
    auto o4 = std::make_shared<tt::v4::ServerOption>();
    o4->HandleTcpFn = tcp;
    o4->HandleUdpFn = udp;
    // The token here and the password below are the ones the passing test cases use; one server
    // accepts both protocol versions on the same port.
    o4->Tokens = {tt::v4::GenTKN("tk")};
    auto o5 = std::make_shared<tt::v5::ServerOption>();
    o5->HandleTcpFn = tcp;
    o5->HandleUdpFn = udp;
    o5->Users[std::array<std::byte, 16>{}] = "pw";
    cfg->V4 = o4;
    cfg->V5 = o5;
    asio::ip::udp::socket sock(runtime::DefaultExecutor(),
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Binding to port 0 lets the system choose a free port, which must be read before the socket
    // is moved into UdpConn.
    port = sock.local_endpoint().port();
    server = tt::NewServer(cfg, std::make_unique<net::UdpConn>(std::move(sock)));
    // The socket is already bound, so packets that arrive before Serve first runs wait in its
    // receive buffer.
    asio::co_spawn(runtime::DefaultExecutor(), server->Serve(), asio::detached);
  }
};

// Points any option set at the test server, overwriting its address keys. Certificate checks are
// turned off just when no fingerprint is given, since otherwise the pin tests would prove nothing.
Result<std::shared_ptr<Tuic>> Outbound(const Server& s, nlohmann::ordered_json j) {
  j["server"] = "localhost";
  j["ip"] = "127.0.0.1";
  j["port"] = s.port;
  if (!j.contains("fingerprint")) j["skip-cert-verify"] = true;
  return NewTuic(Decode(std::move(j)));
}

Task<Result<std::string>> EchoThrough(std::shared_ptr<Tuic> t) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  m->DstPort = 80;
  auto c = co_await t->DialContext(context::Context::Background(), m, {});
  if (!c) co_return Unexpected(c.error());
  const std::string msg = "hello";
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(msg))); !w) co_return Unexpected(w.error());
  std::string got(msg.size(), '\0');
  // A stream may return the reply in pieces, so exactly as many bytes as were sent are collected
  // before comparing.
  if (auto r = co_await transport::socks5::ReadFull(**c, std::as_writable_bytes(std::span(got))); !r)
    co_return Unexpected(r.error());
  co_return got;
}

Task<Result<std::string>> UdpThrough(std::shared_ptr<Tuic> t) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *netip::Addr::Parse("1.2.3.4");
  m->DstPort = 53;
  m->NetWork = constant::NetWork::UDP;
  auto pc = co_await t->ListenPacketContext(context::Context::Background(), m, {});
  if (!pc) co_return Unexpected(pc.error());
  const std::string msg = "query";
  auto to = constant::MakeUDPAddr(m->AddrPort());
  if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(msg)), to); !w) co_return Unexpected(w.error());
  std::vector<std::byte> buf(100);
  auto r = co_await (*pc)->ReadFrom(buf);
  if (!r) co_return Unexpected(r.error());
  (*pc)->Close();
  co_return std::string(reinterpret_cast<const char*>(buf.data()), r->first);
}

TEST(TuicOutboundTest, CarriesTcpAndUdpToTheServer) {
  Server s;
  for (const auto& j : std::vector<nlohmann::ordered_json>{
           {{"token", "tk"}},
           {{"token", "tk"}, {"udp-relay-mode", "quic"}},
           {{"password", "pw"}},
           {{"password", "pw"}, {"udp-over-stream", true}},
       }) {
    auto t = Outbound(s, j);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ((*t)->Addr(), "127.0.0.1:" + std::to_string(s.port));
    auto e = runtime::RunSync(EchoThrough(*t));
    ASSERT_TRUE(e) << j.dump() << " " << e.error().Message();
    EXPECT_EQ(*e, "hello");
    auto u = runtime::RunSync(UdpThrough(*t));
    ASSERT_TRUE(u) << j.dump() << " " << u.error().Message();
    EXPECT_EQ(*u, "query");
  }
}

TEST(TuicOutboundTest, DisableSniChecksOnlyThePin) {
  Server s;
  auto good = Outbound(s, {{"token", "tk"}, {"disable-sni", true}, {"fingerprint", s.fingerprint}});
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ((*good)->Quic().Tls.verify.serverName, "");
  auto e = runtime::RunSync(EchoThrough(*good));
  ASSERT_TRUE(e) << e.error().Message();
  // Building the adapter succeeds with a wrong pin, as no connection is made yet; the mismatch
  // appears when EchoThrough uses it.
  auto bad = Outbound(s, {{"token", "tk"}, {"disable-sni", true}, {"fingerprint", std::string(64, 'a')}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(runtime::RunSync(EchoThrough(*bad)));
}

TEST(TuicOutboundTest, WrongTokenFails) {
  Server s;
  // The wrong token is also noticed on use, not on construction. The shorter 3000 ms limit
  // replaces the 8000 ms default.
  auto t = Outbound(s, {{"token", "other"}, {"request-timeout", 3000}});
  ASSERT_TRUE(t);
  EXPECT_FALSE(runtime::RunSync(EchoThrough(*t)));
}

}  // namespace
}  // namespace veyra::adapter::outbound
