// The Vision flow end to end: curl through a local SOCKS listener and the engine's "vless"
// outbound (over TlsConn, the "chrome" hello, or REALITY) to the engine's VLESS server with a
// Vision user, fetching 10 MiB over https from Debian's nginx. An inner TLS 1.3 goes direct on
// both sides; an inner TLS 1.2 or CCM_8 stays inside the outer TLS after padding.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "engine/adapter/outbound/vless.h"
#include "engine/common/net/relay.h"
#include "engine/common/runtime/sync.h"
#include "engine/common/tls13/tls13.h"
#include "engine/listener/http/test_support.h"
#include "engine/listener/vless/vless.h"
#include "engine/log/log.h"
#include "tests/support/ci.h"
#include "tests/support/nginx.h"
#include "tests/support/outbound_tunnel.h"

namespace veyra {
namespace {

namespace out = adapter::outbound;
namespace vt = veyra::testing;

constexpr const char* kUser = "11223344-5566-4788-99aa-bbccddeeff00";
constexpr const char* kShortID = "0123456789abcdef";

std::string Loop(std::uint16_t p) { return "127.0.0.1:" + std::to_string(p); }

std::string Shell(const std::string& cmd) {
  std::string res;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, f)) res.append(buf, n);
    ::pclose(f);
  }
  return res;
}

// The engine's log at debug level, kept for counting.
class LogLines {
 public:
  LogLines() : level_(log::Level()) {
    log::SetLevel(log::LogLevel::Debug);
    log::SetOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_ += l;
      lines_ += '\n';
    });
  }
  ~LogLines() {
    log::SetOutput(nullptr);
    log::SetLevel(level_);
  }
  int Count(const std::string& s) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto i = lines_.find(s); i != std::string::npos; i = lines_.find(s, i + 1)) ++n;
    return n;
  }

 private:
  log::LogLevel level_;
  std::mutex mu_;
  std::string lines_;
};

std::string B64(std::span<const std::uint8_t> b) {
  const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string o;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto c : b) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) o += abc[(acc >> (bits -= 6)) & 63];
  }
  if (bits) o += abc[(acc << (6 - bits)) & 63];
  return o;
}

enum class Outer { Tls, Chrome, Reality };

struct Case {
  const char* name;
  Outer outer;
  const char* nginxTLS;  // inside nginx's server block
  const char* curlArgs;
  bool direct;
};

TEST(VisionInterop, CurlThroughVisionToNginx) {
  if (::access("/usr/bin/curl", X_OK) != 0) PEER_UNAVAILABLE("curl is not installed");
  vt::Nginx nginx;
  std::string body(10 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = char((i * 2654435761u) >> 13);
  nginx.Write("www/big", body);
  const auto web13 = vt::FreePort(), web12 = vt::FreePort(), webCCM = vt::FreePort();
  const std::string tls = "ssl_certificate $DIR/cert.pem; ssl_certificate_key $DIR/key.pem; "
                          "root $DIR/www; ";
  std::string why;
  if (!nginx.Start("server { listen " + Loop(web13) + " ssl; ssl_protocols TLSv1.3; " + tls +
                       "}\nserver { listen " + Loop(web12) + " ssl; ssl_protocols TLSv1.2; " +
                       tls + "}\nserver { listen " + Loop(webCCM) +
                       " ssl; ssl_protocols TLSv1.3; ssl_conf_command Ciphersuites "
                       "TLS_AES_128_CCM_8_SHA256; " +
                       tls + "}",
                   {{"127.0.0.1", web13}, {"127.0.0.1", web12}, {"127.0.0.1", webCCM}}, why))
    PEER_UNAVAILABLE(why);

  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(9 + i * 5);
  auto pub = tls13::X25519Public(key);
  ASSERT_TRUE(pub);

  // The cases that stay inside run first: no relay of this process splices until a direct one.
  const Case cases[] = {
      {"TLS 1.2 inside", Outer::Tls, nullptr, "--tls-max 1.2", false},
      {"CCM_8 inside", Outer::Chrome, nullptr, "--tls13-ciphers TLS_AES_128_CCM_8_SHA256", false},
      {"TLS 1.3 over TlsConn", Outer::Tls, nullptr, "", true},
      {"TLS 1.3 over chrome", Outer::Chrome, nullptr, "", true},
      {"TLS 1.3 over REALITY", Outer::Reality, nullptr, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string arg = c.curlArgs;
    const auto web = arg.find("1.2") != std::string::npos ? web12
                     : arg.find("CCM") != std::string::npos ? webCCM
                                                            : web13;
    listener::testing::FakeTunnel tunnel;
    tunnel.direct = true;
    listener::config::VlessServer rec;
    rec.Enable = true;
    rec.Listen = "127.0.0.1:0";
    rec.Users = {{"v", kUser, "xtls-rprx-vision"}};
    if (c.outer == Outer::Reality) {
      rec.RealityConfig.Dest = Loop(web13);
      rec.RealityConfig.PrivateKey = B64(key);
      rec.RealityConfig.ShortID = {kShortID};
      rec.RealityConfig.ServerNames = {"localhost"};
    } else {
      rec.Certificate = nginx.CertPEM();
      rec.PrivateKey = nginx.Read("key.pem");
    }
    auto server = listener::vless::New(rec, &tunnel, {});
    ASSERT_TRUE(server) << server.error().Message();

    auto o = out::VlessOptionPreset("");
    o.Name = "vision";
    o.Server = "127.0.0.1";
    o.Port = (*server)->AddrList().at(0)->AddrPort()->port();
    o.UUID = kUser;
    o.Flow = "xtls-rprx-vision";
    o.TLS = true;
    o.SkipCertVerify = true;
    o.ServerName = "localhost";
    if (c.outer != Outer::Tls) o.ClientFingerprint = "chrome";
    if (c.outer == Outer::Reality) {
      o.RealityOpts.PublicKey = B64(*pub);
      o.RealityOpts.ShortID = kShortID;
    }
    auto ob = out::NewVless(o);
    ASSERT_TRUE(ob) << ob.error().Message();
    vt::OutboundTunnel t(*ob);
    auto socks = vt::LocalSocks(&t);
    ASSERT_TRUE(socks);

    LogLines logs;
    const std::string file = (nginx.Dir() / "got").string();
    std::string res = Shell("curl -sS -k --no-progress-meter " + arg + " --socks5-hostname " +
                            socks->Address() + " -o " + file +
                            " -w '%{http_code} %{size_download}' https://127.0.0.1:" +
                            std::to_string(web) + "/big 2>&1");
    EXPECT_EQ(res, "200 " + std::to_string(body.size()));
    EXPECT_TRUE(nginx.Read("got") == body);
    // Both halves read raw inner records after the other's command 2, or neither does.
    EXPECT_EQ(logs.Count("XTLS Vision direct read start"), c.direct ? 2 : 0);
    EXPECT_EQ(logs.Count("XTLS Vision direct write start"), c.direct ? 2 : 0);
    if (!c.direct) EXPECT_GE(logs.Count("command=1"), 2);
    // Direct mode ends in socket-to-socket copies, which take splice pipes (kept afterwards);
    // this shows that the relays look again after the switch, not which of them spliced.
    if (c.direct)
      EXPECT_GT(net::SplicePipes(), 0u);
    else
      EXPECT_EQ(net::SplicePipes(), 0u);
    if (arg.find("1.2") != std::string::npos)
      EXPECT_GE(logs.Count("XTLS Vision found TLS 1.2"), 1);
    (void)(*server)->Close();
  }
}

}  // namespace
}  // namespace veyra
