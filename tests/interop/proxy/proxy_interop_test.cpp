// The HTTP and SOCKS5 outbounds through Debian's proxy servers on loopback to nginx; the same
// with stunnel in front of the proxies, verified by a pinned certificate.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "engine/adapter/outbound/http.h"
#include "engine/adapter/outbound/socks5.h"
#include "engine/common/runtime/sync.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ci.h"

namespace veyra::adapter::outbound {
namespace {

using veyra::testing::FreePort;
using veyra::testing::InCI;
using veyra::testing::Nginx;
using veyra::testing::Peer;

// A target that does not parse records a test failure but still returns the metadata, so the
// caller carries on to its own checks.
MetadataPtr To(const std::string& hostport) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(m->SetRemoteAddress(hostport));
  return m;
}

// Trailing line ends and spaces are stripped so that the output can be used directly as a value,
// as Pin does. A command that can't be started gives an empty string.
std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// GET / through `out` to nginx; the whole response, or the dial's error.
Task<Result<std::string>> Fetch(std::shared_ptr<constant::ProxyAdapter> out, std::string target) {
  auto c = co_await out->DialContext(context::Context::Background(), To(target), {});
  if (!c) co_return Unexpected(c.error());
  // With HTTP/1.0 and no keep-alive header, nginx closes the connection after the response. That
  // close is what ends the read loop below.
  std::string req = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(req.data(), req.size()))); !w)
    co_return Unexpected(w.error());
  std::string body;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    // A read error is taken as the end of the response and whatever arrived is returned, so
    // callers check the content for "through" and not just for success.
    if (!n) break;
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return body;
}

// One A query for veyra.test through `out`'s packet connection; the answer's bytes.
Task<Result<std::string>> Resolve(std::shared_ptr<constant::ProxyAdapter> out, std::string dns) {
  auto pc = co_await out->ListenPacketContext(context::Context::Background(), To(dns), {});
  if (!pc) co_return Unexpected(pc.error());
  // The explicit length is needed because the query contains zero bytes, at which a plain C string
  // would stop. It is 12 bytes of header, 12 of name (1+5, 1+4 and the closing zero) and 4 of type
  // and class, 28 in all.
  const std::string q(
      "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
      "\x05veyra\x04test\x00\x00\x01\x00\x01",
      28);
  auto to = constant::MakeUDPAddr(*netip::AddrPort::Parse(dns));
  if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(q.data(), q.size())), to); !w)
    co_return Unexpected(w.error());
  std::array<std::byte, 512> buf;
  auto r = co_await (*pc)->ReadFrom(buf);
  (*pc)->Close();
  if (!r) co_return Unexpected(r.error());
  // The sender reported by the packet connection must be the DNS server itself, so an outbound
  // that reported the proxy's relay address instead would fail here.
  if (r->second->String() != dns) co_return Unexpected("answer from " + r->second->String());
  co_return std::string(reinterpret_cast<const char*>(buf.data()), r->first);
}

// Runs nginx as the final target for each test, with the proxies started on demand in front of it.
// SetUp only stores a startup failure in `started_`, so each test has to check that first.
// `peers_` is declared after `nginx_` and is therefore destroyed before it, while the
// configuration and certificate files the peers use belong to nginx's directory.
class ProxyInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    httpPort_ = FreePort();
    std::string why;
    // Any path is answered with the body "through", the word the tests look for as proof that a
    // request got all the way to nginx.
    if (!nginx_.Start("server { listen 127.0.0.1:" + std::to_string(httpPort_) +
                          "; location / { return 200 \"through\"; } }",
                      {{"127.0.0.1", httpPort_}}, why))
      started_ = why;
    dir_ = nginx_.Dir();
    target_ = "127.0.0.1:" + std::to_string(httpPort_);
  }

  // Starts `argv` and waits for `port`; empty when it runs.
  std::string Start(std::vector<std::string> argv, std::uint16_t port) {
    // The port in the log's name keeps several peers of one test from sharing a file.
    auto p = std::make_unique<Peer>(argv, dir_ / (std::to_string(port) + ".log"));
    if (!p->WaitListening(port)) return argv[0] + " did not start: " + p->Log();
    // Only a peer that is listening gets here. The fixture owns it from now on, so it outlives
    // this call and stays up for the rest of the test.
    peers_.push_back(std::move(p));
    return "";
  }
  std::string Tinyproxy(std::uint16_t port) {
    nginx_.Write("tinyproxy.conf", "Port " + std::to_string(port) +
                                       "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                                       "Allow 127.0.0.1\nBasicAuth u p\nLogLevel Info\n");
    // -d keeps tinyproxy in the foreground, so the process Peer started is the proxy itself and
    // not a parent that exits. The other servers get their own switches for the same reason.
    return Start({"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()}, port);
  }
  // stunnel on `port` in front of 127.0.0.1:`to`, with nginx's self-signed pair.
  std::string Stunnel(std::uint16_t port, std::uint16_t to) {
    std::string name = "stunnel" + std::to_string(port);
    // The empty `pid` setting turns the pid file off, and naming the file after the port keeps
    // instances apart.
    nginx_.Write(name + ".conf",
                 "foreground = yes\npid =\n[p]\naccept = 127.0.0.1:" + std::to_string(port) +
                     "\nconnect = 127.0.0.1:" + std::to_string(to) +
                     "\ncert = " + nginx_.CertFile() + "\nkey = " + nginx_.KeyFile() + "\n");
    return Start({"stunnel4", (dir_ / (name + ".conf")).string()}, port);
  }
  // The SHA-256 of the certificate in DER form as 64 hex digits. `openssl dgst -r` prints the
  // digest followed by a file name, and cut keeps the first field.
  std::string Pin() {
    return Shell("openssl x509 -in " + nginx_.CertFile() +
                 " -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1");
  }

  Nginx nginx_;
  // Empty when nginx is running, otherwise the reason it is not.
  std::string started_;
  std::filesystem::path dir_;
  std::uint16_t httpPort_ = 0;
  std::string target_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

TEST_F(ProxyInterop, HttpThroughTinyproxyAndStunnel) {
  if (!started_.empty()) PEER_UNAVAILABLE(started_);
  auto port = FreePort();
  if (auto why = Tinyproxy(port); !why.empty()) PEER_UNAVAILABLE(why);
  HttpOption o;
  o.Name = "hp";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = "u";
  o.Password = "p";
  auto ok = runtime::RunSync(Fetch(*NewHttp(o), target_));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_NE(ok->find("through"), std::string::npos) << *ok;

  // The options are changed step by step and a new outbound is built from them each time, so a
  // different result comes from the field just changed.
  o.Password = "wrong";
  auto denied = runtime::RunSync(Fetch(*NewHttp(o), target_));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "HTTP need auth");

  auto tlsPort = FreePort();
  if (auto why = Stunnel(tlsPort, port); !why.empty()) PEER_UNAVAILABLE(why);
  // Restores the login after the denied attempt. The path is now outbound, TLS to stunnel, plain
  // to the same tinyproxy, then nginx.
  o.Password = "p";
  o.Port = tlsPort;
  o.TLS = true;
  o.SNI = "localhost";
  o.Fingerprint = Pin();
  auto pinned = runtime::RunSync(Fetch(*NewHttp(o), target_));
  ASSERT_TRUE(pinned) << pinned.error().Message();
  EXPECT_NE(pinned->find("through"), std::string::npos);

  // Has the same 64-digit length as Pin's result, so the attempt gets as far as comparing
  // fingerprints, which is the error expected below.
  o.Fingerprint = std::string(64, '0');
  auto wrong = runtime::RunSync(Fetch(*NewHttp(o), target_));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("certificate fingerprints do not match"),
            std::string::npos)
      << wrong.error().Message();
}

TEST_F(ProxyInterop, SquidDenyingAllGives403) {
  if (!started_.empty()) PEER_UNAVAILABLE(started_);
  auto port = FreePort();
  auto d = dir_.string();
  nginx_.Write("squid.conf", "http_port 127.0.0.1:" + std::to_string(port) +
                                 "\nhttp_access deny all\npid_filename " + d +
                                 "/squid.pid\ncache deny all\ncache_mem 8 MB\n"
                                 "access_log none\ncache_log " +
                                 d + "/cache.log\ncoredump_dir " + d +
                                 "\nshutdown_lifetime 0 seconds\n");
  // -N keeps squid in the foreground. Its own diagnostics go to cache.log, so that file is added
  // to the reason when it does not start.
  if (auto why = Start({"squid", "-N", "-f", d + "/squid.conf"}, port); !why.empty())
    PEER_UNAVAILABLE(why + nginx_.Read("cache.log"));
  HttpOption o;
  o.Name = "hp";
  o.Server = "127.0.0.1";
  o.Port = port;
  auto r = runtime::RunSync(Fetch(*NewHttp(o), target_));
  ASSERT_FALSE(r);
  // nginx would answer 200, so a 403 can only come from the proxy, and the outbound has to pass
  // that code on in its error.
  EXPECT_EQ(r.error().Message(), "can not connect remote err code: 403");
}

TEST_F(ProxyInterop, Socks5ThroughDanteAndStunnel) {
  if (!started_.empty()) PEER_UNAVAILABLE(started_);
  auto port = FreePort();
  // The last two arguments are the login that the outbound presents below; the two have to stay
  // the same.
  if (auto why = Start({"bash", VEYRA_DANTE_SCRIPT, dir_.string(), std::to_string(port), "username",
                        "veyrau", "pw"},
                       port);
      !why.empty())
    PEER_UNAVAILABLE(why);
  Socks5Option o;
  o.Name = "s5";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = "veyrau";
  o.Password = "pw";
  auto ok = runtime::RunSync(Fetch(*NewSocks5(o), target_));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_NE(ok->find("through"), std::string::npos);

  o.Password = "bad";
  auto refused = runtime::RunSync(Fetch(*NewSocks5(o), target_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "rejected username/password");

  // DNS to dnsmasq over the association.
  auto dnsPort = FreePort();
  // /dev/null as configuration, --no-resolv and --no-hosts shut out the machine's own DNS
  // settings, so the answer can come only from the --address rule.
  if (auto why = Start({"dnsmasq", "-k", "-C", "/dev/null", "-p", std::to_string(dnsPort),
                        "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                        "--no-hosts", "--address=/veyra.test/10.9.8.7"},
                       dnsPort);
      !why.empty())
    PEER_UNAVAILABLE(why);
  // Undoes the "bad" password of the previous step, which would otherwise fail the login before
  // any datagram is sent.
  o.Password = "pw";
  o.UDP = true;
  auto answer = runtime::RunSync(Resolve(*NewSocks5(o), "127.0.0.1:" + std::to_string(dnsPort)));
  ASSERT_TRUE(answer) << answer.error().Message();
  const std::string want{10, 9, 8, 7};
  EXPECT_NE(answer->find(want), std::string::npos);

  auto tlsPort = FreePort();
  if (auto why = Stunnel(tlsPort, port); !why.empty()) PEER_UNAVAILABLE(why);
  o.Port = tlsPort;
  o.TLS = true;
  o.Fingerprint = Pin();
  auto pinned = runtime::RunSync(Fetch(*NewSocks5(o), target_));
  ASSERT_TRUE(pinned) << pinned.error().Message();
  EXPECT_NE(pinned->find("through"), std::string::npos);
}

}  // namespace
}  // namespace veyra::adapter::outbound
