// Debian's shadowsocks-libev clients against the engine's server: ss-local with curl through it
// to nginx (10 MiB, byte for byte), ss-tunnel with dig to dnsmasq.
#include <gtest/gtest.h>

#include <cstdio>

#include "engine/listener/shadowsocks/shadowsocks.h"
#include "engine/listener/tunnel/test_support.h"
#include "tests/support/ci.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace veyra::listener::shadowsocks {
namespace {

namespace vt = veyra::testing;

// Returns what the command wrote to stdout. The exit status is dropped and a failed popen reads as
// no output, so callers judge by the text or by the file the command left.
std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// Both branches return from the enclosing function, so this fits only a test body. In CI a missing
// peer fails the run instead of passing as a skip. The condition is evaluated before the reason,
// so a reason filled in by the condition itself, as with nginx.Start and why, is read afterwards.
#define PEER_OR_SKIP(ok, why)                 \
  if (!(ok)) {                                \
    if (vt::InCI()) FAIL() << (why);          \
    GTEST_SKIP() << (why);                    \
  }

std::string Loop(std::uint16_t p) { return "127.0.0.1:" + std::to_string(p); }

config::ShadowsocksServer Record(const std::string& cipher, std::uint16_t port) {
  config::ShadowsocksServer r;
  r.Enable = true;
  r.Listen = Loop(port);
  r.Cipher = cipher;
  r.Password = "interop-pw";
  r.Udp = true;
  return r;
}

TEST(ShadowsocksInterop, SsLocalCurlThroughEngineServerToNginx) {
  PEER_OR_SKIP(::access("/usr/bin/ss-local", X_OK) == 0, "ss-local is not installed");
  vt::Nginx nginx;
  std::string big(10 << 20, '\0');
  // Position-dependent bytes make a lost or shifted piece of the stream show up in the comparison,
  // which a file of zeros would hide; byte 1, for example, is 0xBB.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 13);
  nginx.Write("www/big", big);
  auto web = vt::FreePort();
  std::string why;
  PEER_OR_SKIP(nginx.Start("server { listen " + Loop(web) + "; root $DIR/www; }",
                           {{"127.0.0.1", web}}, why),
               why);
  // The server's spelling picks the listener, while ss-local is given the lower-case name; hence
  // two fields.
  struct Case {
    const char* server;
    const char* client;
  } cases[] = {
      {"aes-128-gcm", "aes-128-gcm"},
      {"aes-256-gcm", "aes-256-gcm"},
      {"chacha20-ietf-poly1305", "chacha20-ietf-poly1305"},
      {"xchacha20-ietf-poly1305", "xchacha20-ietf-poly1305"},
      {"AES-256-GCM", "aes-256-gcm"},  // the cipher listener, same wire
      {"aes-256-cfb", "aes-256-cfb"},
      {"chacha20-ietf", "chacha20-ietf"},
      {"rc4-md5", "rc4-md5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    // Declared before the listener, which holds a raw pointer to it, so that it is destroyed after
    // it.
    listener::testing::ForwardTunnel tunnel;
    tunnel.direct = true;
    // The record has Udp set, so the server binds this number for both protocols.
    auto port = vt::FreeUdpTcpPort();
    auto l = New(Record(c.server, port), &tunnel, {});
    ASSERT_TRUE(l) << l.error().Message();
    auto local = vt::FreePort();
    vt::Peer ss({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(port), "-b", "127.0.0.1",
                 "-l", std::to_string(local), "-k", "interop-pw", "-m", c.client, "-u"},
                nginx.Dir() / ("ss-local-" + std::string(c.client) + ".log"));
    PEER_OR_SKIP(ss.WaitListening(local), "ss-local did not start: " + ss.Log());
    auto out = (nginx.Dir() / "got").string();
    // Without this a failed download would leave the previous cipher's file in place and the
    // comparison would still pass.
    std::remove(out.c_str());
    Shell("curl -s -m 60 --socks5-hostname " + Loop(local) + " -o " + out + " http://" +
          Loop(web) + "/big");
    std::string got = nginx.Read("got");
    EXPECT_EQ(got.size(), big.size());
    // Compared as a bool so that a mismatch does not print 10 MiB twice.
    EXPECT_TRUE(got == big);
    auto recs = tunnel.WaitTCP(1);
    ASSERT_GE(recs.size(), 1u);
    EXPECT_EQ(recs[0].InName, "DEFAULT-SHADOWSOCKS");
    EXPECT_EQ(recs[0].DstPort, web);
    EXPECT_TRUE((*l)->Close());
  }
}

TEST(ShadowsocksInterop, SsTunnelDigThroughEngineServerToDnsmasq) {
  PEER_OR_SKIP(::access("/usr/bin/ss-tunnel", X_OK) == 0, "ss-tunnel is not installed");
  PEER_OR_SKIP(::access("/usr/bin/dig", X_OK) == 0, "dig is not installed");
  vt::Dnsmasq dns;
  PEER_OR_SKIP(dns.Start(), dns.Why());
  // One name for each listener: the first runs on the service listener, the second on the cipher
  // listener.
  for (const char* cipher : {"aes-256-gcm", "rc4-md5"}) {
    SCOPED_TRACE(cipher);
    listener::testing::ForwardTunnel tunnel;
    auto port = vt::FreeUdpTcpPort();
    auto l = New(Record(cipher, port), &tunnel, {});
    ASSERT_TRUE(l) << l.error().Message();
    auto local = vt::FreeUdpTcpPort();
    // The -L target is fixed, so dig's plain queries to the local port all come out at dnsmasq.
    vt::Peer ss({"ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(port), "-b", "127.0.0.1",
                 "-l", std::to_string(local), "-k", "interop-pw", "-m", cipher, "-u", "-L",
                 dns.Addr()},
                std::filesystem::temp_directory_path() /
                    ("veyra-ss-tunnel-" + std::to_string(getpid()) + ".log"));
    // With -u it also serves TCP on the same port, which tells it is up.
    PEER_OR_SKIP(ss.WaitListening(local), "ss-tunnel did not start: " + ss.Log());
    // With +short only the record data is printed, which allows the exact comparison below. Three
    // seconds and two tries bound the wait to about six seconds.
    auto answer = Shell("dig +short +notcp +time=3 +tries=2 -p " + std::to_string(local) +
                        " @127.0.0.1 example.test A");
    EXPECT_EQ(answer, "10.1.2.3\n");
    // At least one, as a retry by dig may add a record; the next line needs the first.
    ASSERT_GE(tunnel.UDP().size(), 1u);
    EXPECT_EQ(tunnel.UDP()[0].DstPort, dns.Port());
    EXPECT_TRUE((*l)->Close());
  }
}

}  // namespace
}  // namespace veyra::listener::shadowsocks
