/*
 * Checks the server from its pure head parser up to whole connections over loopback. Most
 * end-to-end cases start New on a free port with a fake tunnel, then drive it with the engine's
 * own outbound, whose TCP and UDP payloads the tunnel echoes while recording their metadata. A raw
 * TLS client sends the heads that the outbound would not produce. Log output and the default
 * resolver are process-wide, so the tests that replace them put them back before their locals go
 * away.
 */
#include "engine/listener/anytls/anytls.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <mutex>

#include "engine/adapter/outbound/anytls.h"
#include "engine/common/net/cert.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/runtime/sync.h"
#include "engine/component/resolver/resolver.h"
#include "engine/listener/http/test_support.h"
#include "engine/log/log.h"
#include "engine/transport/vmess/tls.h"

namespace veyra::listener::anytls {
namespace {

using constant::Task;
namespace ob = adapter::outbound;
namespace asio = boost::asio;

// A view, not a copy: the text has to outlive every use of the result, including across a
// co_await.
std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

Digest Sha(std::string_view pw) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(pw.data()), pw.size(),
         reinterpret_cast<unsigned char*>(d.data()));
  return d;
}

// `p` is the padding length announced and `padSent` the zero bytes really added; giving them apart
// allows heads that lie. HeadBytes("pw", 6, 5) is 39 bytes long but announces a head of 40.
std::string HeadBytes(std::string_view pw, std::size_t p, std::size_t padSent,
                      std::string_view rest = "") {
  auto d = Sha(pw);
  std::string out(reinterpret_cast<const char*>(d.data()), d.size());
  out += static_cast<char>(p >> 8);
  out += static_cast<char>(p & 0xff);
  out.append(padSent, '\0');
  return out.append(rest);
}

// Covers both sides of each bound: exactly 34 bytes pass with no padding and 33 fail; 5 of 5
// padding bytes pass and 5 of 6 fail. Trailing session bytes must not count towards Size.
TEST(AnyTLSServer, ReadHead) {
  auto users = UsersOf({{"u", "pw"}, {"v", "other"}, {"w", "pw"}});
  EXPECT_EQ(users.size(), 2u);  // equal passwords share one entry
  struct Case {
    const char* name;
    std::string first;
    bool ok;
    std::size_t size;
    const char* user;
  } cases[] = {
      // "u" and "w" share a password: the entry holds the later name.
      {"no padding: the session starts next", HeadBytes("pw", 0, 0, "S"), true, 34, "w"},
      {"padding, then the session", HeadBytes("pw", 5, 5, "SSS"), true, 39, "w"},
      {"the other user", HeadBytes("other", 1, 1), true, 35, "v"},
      {"under 34 bytes", HeadBytes("pw", 0, 0).substr(0, 33), false, 0, ""},
      {"short of its padding", HeadBytes("pw", 6, 5), false, 0, ""},
      {"a wrong digest", HeadBytes("nope", 0, 0), false, 0, ""},
      {"nothing", "", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto h = ReadHead(AsBytes(c.first), users);
    ASSERT_EQ(h.has_value(), c.ok) << c.name;
    // The refused cases have no head to look into, and their agreement with `ok` is already
    // asserted.
    if (!h) continue;
    EXPECT_EQ(h->Size, c.size) << c.name;
    EXPECT_EQ(h->User, c.user) << c.name;
  }
}

// Port 0 lets the system pick a free port, so tests do not collide; PortOf reads back the one
// chosen.
config::AnyTLSServer Record() {
  config::AnyTLSServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{"u", "pw"}};
  return cfg;
}

std::uint16_t PortOf(const ServerPtr& s) { return s->AddrList().at(0)->AddrPort()->port(); }

// Each record differs from the working one in one respect, so the error can be tied to it. The
// last case shows that a full pair starts.
TEST(AnyTLSServer, StartErrors) {
  listener::testing::FakeTunnel tunnel;
  // Two empty texts yield a generated pair, which supplies valid PEM for the cases below.
  auto pair = net::ParseCert("", "");
  ASSERT_TRUE(pair);
  auto certOnly = Record();
  certOnly.Certificate = pair->CertificatePEM;
  auto s = New(certOnly, &tunnel, {});
  ASSERT_FALSE(s);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // parser's detail after the colon open.
  EXPECT_EQ(s.error().Message().rfind("parse certificate failed, maybe format error:", 0), 0u)
      << s.error().Message();

  auto badScheme = Record();
  badScheme.PaddingScheme = "x";
  s = New(badScheme, &tunnel, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "incorrect padding scheme format");

  auto both = Record();
  both.Certificate = pair->CertificatePEM;
  both.PrivateKey = pair->PrivateKeyPEM;
  s = New(both, &tunnel, {});
  EXPECT_TRUE(s) << s.error().Message();
}

// Streams are echoed (FakeTunnel); datagrams are echoed back from their destination.
class EchoTunnel : public listener::testing::FakeTunnel {
 public:
  // Records the metadata under the lock, then answers in a task of its own, so the caller is not
  // held up by the write.
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    {
      std::lock_guard lock(mu_);
      udp_.push_back(*m);
    }
    runtime::Spawn(runtime::DefaultExecutor(), Answer(std::move(p), std::move(m)), "echo");
  }
  // Returns a copy taken under the lock, since packets may still be arriving.
  std::vector<constant::Metadata> UDP() {
    std::lock_guard lock(mu_);
    return udp_;
  }

 private:
  // Static and given its arguments by value, so the task needs nothing from the tunnel object
  // after the spawn.
  static Task<void> Answer(constant::UDPPacketPtr p, constant::MetadataPtr m) {
    std::vector<std::byte> data(p->Data().begin(), p->Data().end());
    // The packet's destination becomes the sender of the reply, as if the target itself had
    // answered.
    auto from = constant::MakeUDPAddr(m->AddrPort());
    (void)co_await p->WriteBack(data, from);
    // Comes after the write, and the payload was copied out first, so nothing reads the packet
    // once it is dropped.
    p->Drop();
  }
  std::mutex mu_;
  std::vector<constant::Metadata> udp_;
};

// Certificate checks are off because the server under test presents a self-signed certificate.
std::shared_ptr<ob::AnyTLS> Outbound(std::uint16_t port, std::string password = "pw") {
  ob::AnyTLSOption o;
  o.Name = "a";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = std::move(password);
  o.SkipCertVerify = true;
  o.UDP = true;
  auto a = ob::NewAnyTLS(o);
  EXPECT_TRUE(a);
  return *a;
}

// Without a host the target is a fixed IP address; with one, only the name is set and DstIP stays
// unset, which lets a test see which form reached the server.
constant::MetadataPtr Target(constant::NetWork net, std::string host = "",
                             std::uint16_t port = 5353) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = net;
  if (host.empty())
    m->DstIP = *netip::Addr::Parse("10.9.8.7");
  else
    m->Host = std::move(host);
  m->DstPort = port;
  return m;
}

// Sends `msg` over a new stream and returns what comes back. Parameters are taken by value because
// a coroutine's frame may outlive the caller's temporaries.
Task<Result<std::string>> Echo(std::shared_ptr<ob::AnyTLS> a, std::string msg,
                               std::string host = "") {
  auto c = co_await a->DialContext(context::Context::Background(),
                                   Target(constant::NetWork::TCP, host), {});
  if (!c) co_return Unexpected(c.error());
  if (auto w = co_await (*c)->Write(AsBytes(msg)); !w) co_return Unexpected(w.error());
  std::string got;
  std::byte buf[4096];
  // One read may return just part of the echo, so reads are added up until the full length is
  // there.
  while (got.size() < msg.size()) {
    auto n = co_await (*c)->Read(buf);
    if (!n) co_return Unexpected(n.error());
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  (*c)->Close();
  co_return got;
}

TEST(AnyTLSServer, SelfSignedServesTheEnginesClientWithTheUsersName) {
  std::vector<std::string> lines;
  std::mutex mu;
  // Installed before New, which is what writes the self-signed warning looked for at the end.
  log::SetOutput([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  EchoTunnel tunnel;
  auto s = New(Record(), &tunnel, {});
  ASSERT_TRUE(s) << s.error().Message();
  auto a = Outbound(PortOf(*s));
  // The exchanges run one after the other, so `seen[0]` is the IP target and `seen[1]` the named
  // one.
  for (const char* host : {"", "echo.test"}) {
    auto got = runtime::RunSync(Echo(a, std::string("hi ") + host, host));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, std::string("hi ") + host);
  }
  auto seen = tunnel.WaitTCP(2);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& m : seen) {
    EXPECT_EQ(m.InUser, "u");
    EXPECT_EQ(m.Type, constant::Type::ANYTLS);
    EXPECT_EQ(m.InName, "DEFAULT-ANYTLS");
  }
  EXPECT_EQ(seen[0].DstIP.String(), "10.9.8.7");
  EXPECT_EQ(seen[1].Host, "echo.test");
  EXPECT_EQ(a->Client().SessionClient().SessionCount(), 1u);  // one session served both
  (void)(*s)->Close();
  // Undone before `lines` is read without the lock, and because the callback refers to locals of
  // this test.
  log::SetOutput(nullptr);
  bool warned = false;
  for (const auto& l : lines) warned |= l.find("self-signed") != std::string::npos;
  EXPECT_TRUE(warned);
}

// Answers every name with one address.
class FixedResolver final : public component::resolver::Resolver {
 public:
  explicit FixedResolver(std::string ip) : ip_(*netip::Addr::Parse(ip)) {}
  void ClearCache() override {}
  Task<Result<dnsmsg::Msg>> ExchangeContext(context::Context, dnsmsg::Msg) override {
    co_return Unexpected(Error::New("unused"));
  }
  bool Invalid() const override { return true; }
  Task<Result<component::resolver::Addrs>> LookupIP(context::Context, std::string) override {
    co_return component::resolver::Addrs{ip_};
  }
  Task<Result<component::resolver::Addrs>> LookupIPv4(context::Context c, std::string h) override {
    return LookupIP(std::move(c), std::move(h));
  }
  // Leaves the IPv4 answer as the sole result, so the address expected below is unambiguous.
  Task<Result<component::resolver::Addrs>> LookupIPv6(context::Context, std::string) override {
    co_return Unexpected(component::resolver::ErrNoAddress());
  }
  void ResetConnection() override {}

 private:
  netip::Addr ip_;
};

// Sends one datagram and waits for one reply. `r->first` is the reply's length, which cuts the
// text out of the larger buffer.
Task<Result<std::string>> EchoUDP(std::shared_ptr<ob::AnyTLS> a, constant::MetadataPtr m) {
  auto pc = co_await a->ListenPacketContext(context::Context::Background(), m, {});
  if (!pc) co_return Unexpected(pc.error());
  auto to = constant::MakeUDPAddr(m->AddrPort());
  if (auto w = co_await (*pc)->WriteTo(AsBytes("ping"), to); !w) co_return Unexpected(w.error());
  std::byte buf[512];
  auto r = co_await (*pc)->ReadFrom(buf);
  if (!r) co_return Unexpected(r.error());
  (*pc)->Close();
  co_return std::string(reinterpret_cast<const char*>(buf), r->first);
}

TEST(AnyTLSServer, UdpOverTcpResolvesByTheDefaultResolver) {
  EchoTunnel tunnel;
  auto s = New(Record(), &tunnel, {});
  ASSERT_TRUE(s);
  auto a = Outbound(PortOf(*s));
  component::resolver::SetDefaultResolver(std::make_shared<FixedResolver>("192.0.2.9"));
  auto m = Target(constant::NetWork::UDP, "dns.test", 53);
  auto got = runtime::RunSync(EchoUDP(a, m));
  // Reset before the assertions, since a failing ASSERT leaves the test at once and the resolver
  // would stay in place for later tests.
  component::resolver::SetDefaultResolver(nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "ping");
  auto udp = tunnel.UDP();
  ASSERT_EQ(udp.size(), 1u);
  // The target was given as "dns.test", so seeing the fixed resolver's address here shows the name
  // was resolved on the way.
  EXPECT_EQ(udp[0].DstIP.String(), "192.0.2.9");
  EXPECT_EQ(udp[0].DstPort, 53);
  EXPECT_EQ(udp[0].InUser, "u");

  // No resolver answers: the stream is given up.
  auto bad = runtime::RunSync(EchoUDP(a, Target(constant::NetWork::UDP, "nowhere.invalid", 53)));
  // With the default resolver reset, the name has no answer and the exchange ends in an error
  // instead of waiting for a reply.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "can't resolve ip");
  (void)(*s)->Close();
}

// A raw TLS client sending `writes` one after the other; true when the server dropped it
// (the next read ends) without handing anything over.
Task<bool> Dropped(std::uint16_t port, std::vector<std::string> writes) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  // as_tuple delivers the error as a value, so a failed connect does not throw out of the
  // coroutine.
  auto [ec] = co_await sock.async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
      asio::as_tuple(asio::use_awaitable));
  // Failing to connect counts as not dropped, so a broken setup cannot pass for a refusal; the
  // failed handshake below is treated alike.
  if (ec) co_return false;
  transport::vmess::TLSConfig cfg;
  cfg.Host = "example.com";
  cfg.SkipCertVerify = true;
  auto t = co_await transport::vmess::StreamTLSConn(
      context::Context::Background(), std::make_unique<net::TcpConn>(std::move(sock)), cfg);
  if (!t) co_return false;
  // Writes are separate so that the head can be spread over several records. One that fails means
  // the server has already closed, which is the outcome wanted.
  for (const auto& w : writes)
    if (!co_await (*t)->Write(AsBytes(w))) co_return true;
  (*t)->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::seconds(5));
  std::byte buf[256];
  // Any bytes received are skipped until a read fails. A timeout means the server still held the
  // connection after 5 seconds, hence false; any other error counts as dropped.
  for (;;) {
    auto n = co_await (*t)->Read(buf);
    if (!n) co_return !n.error().Is(ErrTimeout());
  }
}

TEST(AnyTLSServer, BadHeadsAreDroppedSilently) {
  std::vector<std::string> lines;
  std::mutex mu;
  EchoTunnel tunnel;
  auto s = New(Record(), &tunnel, {});
  ASSERT_TRUE(s);
  // Installed after New, so the self-signed warning of the start does not end up in `lines`.
  log::SetOutput([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  // 34 + 10 = 44 bytes, a valid head when sent whole. The first two cases below cut it at 20,
  // inside the digest, and at 40, with 6 of 10 padding bytes; the server must refuse it although
  // the remainder follows.
  const std::string good = HeadBytes("pw", 10, 10);
  struct Case {
    const char* name;
    std::vector<std::string> writes;
  } cases[] = {
      {"a first read under 34 bytes", {good.substr(0, 20), good.substr(20)}},
      {"a first read short of its padding", {good.substr(0, 40), good.substr(40)}},
      {"a wrong digest", {HeadBytes("wrong", 0, 0)}},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(runtime::RunSync(Dropped(PortOf(*s), c.writes))) << c.name;
  log::SetOutput(nullptr);
  // No stream may have reached the tunnel from any of the refused connections.
  EXPECT_TRUE(tunnel.WaitTCP(0).empty());
  EXPECT_TRUE(lines.empty()) << lines.front();

  // A wrong password through the engine's client: the stream fails, nothing is logged.
  auto a = Outbound(PortOf(*s), "other");
  auto got = runtime::RunSync(Echo(a, "x"));
  EXPECT_FALSE(got);
  (void)(*s)->Close();
}

}  // namespace
}  // namespace veyra::listener::anytls
