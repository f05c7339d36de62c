// The "ssr" outbound through a ShadowsocksR server script (tests/interop/ssr/ssr_server.py, run
// by Debian's /usr/bin/python3 with python3-cryptography) for every obfs plug-in, both TCP
// protocols and four ciphers, and the auth_aes128 and auth_chain protocols over two obfs and two
// ciphers: 10 MiB from nginx and 10 MiB through a TCP echo come back byte-exact; with every
// protocol but auth_sha1_v4 (which leaves datagrams to origin), UDP datagrams echo from the
// echo's address.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/adapter/outbound/ssr.h"
#include "engine/common/runtime/sync.h"
#include "tests/support/echo.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ci.h"
#include "tests/support/dnsmasq.h"

namespace veyra::adapter::outbound {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using veyra::testing::BoundPort;
using veyra::testing::Echo;
using veyra::testing::FreePort;
using veyra::testing::InCI;
using veyra::testing::Nginx;
using veyra::testing::Peer;
using Buf = std::vector<std::byte>;

// 10 MiB, 10485760 bytes.
constexpr std::size_t kSize = 10 << 20;
constexpr const char* kPassword = "interop-password";

// Built on the first call and kept for the whole run. The fixed seed gives the same bytes every
// time, so the nginx file, the echo input and the comparisons all agree. Each byte is the low 8
// bits of one generator output.
const Buf& Payload() {
  static const Buf data = [] {
    Buf d(kSize);
    std::mt19937 rng(47);
    for (auto& b : d) b = std::byte(rng());
    return d;
  }();
  return data;
}

// nginx serving the payload, and the echoes, shared by every case.
struct Targets {
  Nginx nginx;
  Echo echo;
  std::uint16_t httpPort = 0;
  std::string why;
  bool ok = false;
  // A constructor cannot skip a test, so a failed start is only recorded in ok and why, and each
  // case decides what to do with it.
  Targets() {
    httpPort = FreePort();
    nginx.Write("www/big", std::string(reinterpret_cast<const char*>(Payload().data()), kSize));
    ok = nginx.Start("server { listen 127.0.0.1:" + std::to_string(httpPort) +
                         "; root $DIR/www; access_log off; }",
                     {{"127.0.0.1", httpPort}}, why);
  }
};
// Set only between SetUp and TearDown of the environment below; the test checks for null before
// using it.
Targets* targets = nullptr;

// googletest calls SetUp before the first test and TearDown after the last, so the 64 cases share
// one nginx and one pair of echoes instead of starting them anew.
class Env : public ::testing::Environment {
 public:
  void SetUp() override { targets = new Targets(); }
  void TearDown() override {
    delete targets;
    targets = nullptr;
  }
};
// The initializer registers the environment before main runs. googletest takes ownership of the
// pointer and deletes it, so nothing here may.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

constant::MetadataPtr Target(std::uint16_t port, constant::NetWork net) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = net;
  m->DstIP = *netip::Addr::Parse("127.0.0.1");
  m->DstPort = port;
  return m;
}

// Sends data in pieces of at most 50000 bytes: the 10485760-byte payload takes 210 writes, the
// last of 35760 bytes. Only the error is looked at, so Write has to take a whole piece or fail.
// The span is not copied, and its bytes must stay alive until the task ends.
constant::Task<Result<void>> WriteAll(constant::Conn& c, std::span<const std::byte> data) {
  for (std::size_t off = 0; off < data.size(); off += 50000) {
    auto w = co_await c.Write(data.subspan(off, std::min<std::size_t>(50000, data.size() - off)));
    if (!w) co_return Unexpected(w.error());
  }
  co_return Result<void>{};
}

// Returns exactly n bytes, counting those already in got, which stay at the front. A connection
// that ends early gives the error and no partial data. If got already holds n bytes or more, it is
// cut to n without a read.
constant::Task<Result<Buf>> ReadN(constant::Conn& c, std::size_t n, Buf got = {}) {
  std::size_t have = got.size();
  got.resize(n);
  while (have < n) {
    auto r = co_await c.Read(std::span(got).subspan(have));
    if (!r) co_return Unexpected(r.error());
    have += *r;
  }
  co_return got;
}

// Returns an empty string on success, otherwise a text naming the step that failed. EchoTcp and
// EchoUdp do the same, so the test can compare with "" and print the reason.
constant::Task<std::string> Download(std::shared_ptr<ShadowSocksR> ssr, std::uint16_t port) {
  auto ctx = context::Context::Background();
  auto c = co_await ssr->DialContext(ctx, Target(port, constant::NetWork::TCP), {});
  if (!c) co_return "dial nginx: " + c.error().Message();
  std::string req = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto w = co_await (*c)->Write(std::as_bytes(std::span(req)));
  if (!w) co_return "request: " + w.error().Message();
  // The head, then exactly the body it announces.
  std::string head;
  // Body bytes that arrived in the same read as the end of the head. With a 250-byte head and a
  // full 16384-byte read, 16134 bytes land here, and dropping them would leave ReadN waiting for
  // bytes that had already come.
  Buf rest;
  std::byte buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto r = co_await (*c)->Read(buf);
    if (!r) co_return "response head: " + r.error().Message();
    head.append(reinterpret_cast<const char*>(buf), *r);
  }
  // The loop ended because the blank line was found, so find cannot fail here; the 4 steps over it
  // to the first body byte.
  auto end = head.find("\r\n\r\n") + 4;
  rest.assign(reinterpret_cast<const std::byte*>(head.data()) + end,
              reinterpret_cast<const std::byte*>(head.data()) + head.size());
  // Checked before the body, as an error page would be shorter than kSize and show up only as a
  // failed read.
  if (head.find(" 200 ") == std::string::npos) co_return "status: " + head.substr(0, 40);
  auto body = co_await ReadN(**c, kSize, std::move(rest));
  (*c)->Close();
  if (!body) co_return "body: " + body.error().Message();
  if (*body != Payload()) co_return "download differs";
  co_return "";
}

constant::Task<std::string> EchoTcp(std::shared_ptr<ShadowSocksR> ssr, std::uint16_t port) {
  auto ctx = context::Context::Background();
  auto c = co_await ssr->DialContext(ctx, Target(port, constant::NetWork::TCP), {});
  if (!c) co_return "dial echo: " + c.error().Message();
  // Writing and reading must overlap: the echo sends data back while it still receives, and with
  // nobody reading, 10 MiB would fill the buffers on the way and stall both sides. The && waits
  // for both tasks. An error returned as a value, unlike an exception, does not cancel the other
  // one.
  auto [w, r] = co_await (WriteAll(**c, Payload()) && ReadN(**c, kSize));
  (*c)->Close();
  if (!w) co_return "echo write: " + w.error().Message();
  if (!r) co_return "echo read: " + r.error().Message();
  if (*r != Payload()) co_return "echo differs";
  co_return "";
}

constant::Task<std::string> EchoUdp(std::shared_ptr<ShadowSocksR> ssr, std::uint16_t port) {
  auto ctx = context::Context::Background();
  auto pc = co_await ssr->ListenPacketContext(ctx, Target(port, constant::NetWork::UDP), {});
  if (!pc) co_return "listen packet: " + pc.error().Message();
  auto echo = constant::MakeUDPAddr(netip::AddrPort(*netip::Addr::Parse("127.0.0.1"), port));
  // Three datagrams go through one packet connection, each answered before the next is sent, so a
  // reply has to match the message just written and cannot be a late one.
  for (int i = 0; i < 3; ++i) {
    std::string msg = "datagram " + std::to_string(i);
    auto sent = co_await (*pc)->WriteTo(std::as_bytes(std::span(msg)), echo);
    if (!sent) co_return "udp write: " + sent.error().Message();
    std::byte buf[2048];
    // A lost datagram or a dead server fails the case instead of holding the test for ever.
    (*pc)->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::seconds(10));
    auto got = co_await (*pc)->ReadFrom(buf);
    if (!got) co_return "udp read: " + got.error().Message();
    if (std::string(reinterpret_cast<char*>(buf), got->first) != msg) co_return "udp data differs";
    // The reply must name the echo as its source. A null address is tested first, as it has no
    // String to call.
    if (!got->second || got->second->String() != echo->String())
      co_return "udp source " + (got->second ? got->second->String() : std::string("<nil>"));
  }
  (*pc)->Close();
  co_return "";
}

using Combo = std::tuple<const char*, const char*, const char*>;  // cipher, obfs, protocol

class SsrInterop : public ::testing::TestWithParam<Combo> {};

// googletest allows only letters, digits and underscores in these names, hence the replacement:
// aes-256-cfb, tls1.2_ticket_auth and origin become aes_256_cfb_tls1_2_ticket_auth_origin. The
// names must also differ within one instantiation, which the three joined parts ensure.
std::string ComboName(const ::testing::TestParamInfo<Combo>& info) {
  std::string s = std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param) + "_" +
                  std::get<2>(info.param);
  for (auto& ch : s)
    if (ch == '-' || ch == '.') ch = '_';
  return s;
}

TEST_P(SsrInterop, TenMiBBothWays) {
  auto [cipher, obfs, protocol] = GetParam();
  ASSERT_NE(targets, nullptr);
  if (!targets->ok) PEER_UNAVAILABLE("nginx: " << targets->why);
  if (access("/usr/bin/python3", X_OK) != 0) PEER_UNAVAILABLE("no /usr/bin/python3");
  // The server listens on both: a port free only for TCP may be taken for UDP.
  const std::uint16_t port = veyra::testing::FreeUdpTcpPort();
  // The process id and port keep logs of parallel runs apart.
  auto log = std::filesystem::temp_directory_path() /
             ("veyra-ssr-server-" + std::to_string(getpid()) + "-" + std::to_string(port) + ".log");
  // Cipher, password, obfs and protocol must be the same values as in the option below, or the two
  // ends cannot understand each other.
  Peer server({"/usr/bin/python3", VEYRA_SSR_SERVER, std::to_string(port), cipher, kPassword, obfs,
               protocol},
              log);
  if (!server.WaitListening(port)) PEER_UNAVAILABLE("ssr_server.py: " << server.Log());

  ShadowSocksROption o;
  o.Name = "ssr";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = kPassword;
  o.Cipher = cipher;
  o.Obfs = obfs;
  // rfind with position 0 is a starts-with test: http_simple and http_post get the two host names,
  // the other obfs values an empty parameter.
  o.ObfsParam = std::string(obfs).rfind("http", 0) == 0 ? "a.example,b.example" : "";
  o.Protocol = protocol;
  o.UDP = true;
  auto ssr = NewShadowSocksR(o);
  ASSERT_TRUE(ssr) << ssr.error().Message();

  // EXPECT and not ASSERT, so a failed download still lets the echo checks run and report.
  EXPECT_EQ(runtime::RunSync(Download(*ssr, targets->httpPort)), "") << server.Log();
  EXPECT_EQ(runtime::RunSync(EchoTcp(*ssr, BoundPort(targets->echo.tcp))), "") << server.Log();
  if (std::string(protocol) != "auth_sha1_v4") {
    EXPECT_EQ(runtime::RunSync(EchoUdp(*ssr, BoundPort(targets->echo.udp))), "") << server.Log();
  }
  // A failed check has already copied the log into its message.
  std::filesystem::remove(log);
}

// 4 ciphers, 6 obfs and 2 protocols make 48 cases.
INSTANTIATE_TEST_SUITE_P(
    All, SsrInterop,
    ::testing::Combine(::testing::Values("dummy", "aes-256-cfb", "rc4-md5", "chacha20-ietf"),
                       ::testing::Values("plain", "http_simple", "http_post", "random_head",
                                         "tls1.2_ticket_auth", "tls1.2_ticket_fastauth"),
                       ::testing::Values("origin", "auth_sha1_v4")),
    ComboName);

// 2 ciphers, 2 obfs and 4 protocols add 16 more. The separate prefix keeps this set apart from the
// first one on the same fixture.
INSTANTIATE_TEST_SUITE_P(Auth, SsrInterop,
                         ::testing::Combine(::testing::Values("dummy", "aes-128-ctr"),
                                            ::testing::Values("plain", "tls1.2_ticket_auth"),
                                            ::testing::Values("auth_aes128_md5", "auth_aes128_sha1",
                                                              "auth_chain_a", "auth_chain_b")),
                         ComboName);

}  // namespace
}  // namespace veyra::adapter::outbound
