/*
 * Tests the Snell outbound mostly through NewSnell, without opening a socket. Construction checks
 * which version and UDP pairs are accepted, and the option tests compare error texts word for
 * word, so rewording a message breaks them. One test goes further and runs StreamConnContext over
 * a scripted stream to inspect the bytes written. Each test starts from Opt and changes only the
 * fields it needs.
 */
#include "engine/adapter/outbound/snell.h"

#include <gtest/gtest.h>

#include "engine/common/net/wrapper.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::adapter::outbound {
namespace {

// The defaults give version 0, which stands for an absent "version" key, and no UDP.
SnellOption Opt(int version = 0, bool udp = false) {
  SnellOption o;
  o.Name = "snell";
  o.Server = "127.0.0.1";
  o.Port = 44046;
  o.Psk = "psk";
  o.Version = version;
  o.UDP = udp;
  return o;
}

TEST(Snell, Construction) {
  struct Case {
    SnellOption opt;
    std::string err;  // "" when accepted
    int version = 0;
    bool pooled = false;
  } cases[] = {
      {Opt(), "", 1, false},  // no "version": 1
      {Opt(1, true), "snell version 1 not support UDP"},
      {Opt(2), "", 2, true},
      {Opt(2, true), "snell version 2 not support UDP"},
      {Opt(3, true), "", 3, false},
      {Opt(3), "", 3, false},
      {Opt(4), "snell version error: 4"},
      {Opt(-1), "snell version error: -1"},
  };
  // Rejected rows check only the message and skip the rest, so their version and pooled members
  // can stay at the defaults. Among the accepted rows only version 2 has a pool.
  for (const auto& c : cases) {
    auto r = NewSnell(c.opt);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->Version(), c.version);
    EXPECT_EQ((*r)->Pooled(), c.pooled);
    EXPECT_EQ((*r)->Type(), constant::AdapterType::Snell);
    EXPECT_EQ((*r)->SupportUDP(), c.opt.UDP);
    EXPECT_TRUE((*r)->SupportUOT());
    EXPECT_EQ((*r)->SupportWithDialer(), constant::NetWork::ALLNet);
  }
}

TEST(Snell, ObfsOptions) {
  auto o = Opt();
  auto plain = NewSnell(o);
  ASSERT_TRUE(plain);
  // Without ObfsOpts the mode stays empty, yet the host is already filled with the default.
  EXPECT_EQ((*plain)->ObfsOption().Mode, "");
  EXPECT_EQ((*plain)->ObfsOption().Host, kDefaultObfsHost);
  o.ObfsOpts = nlohmann::ordered_json{{"mode", "tls"}, {"host", "cdn.example.org"}};
  auto tls = NewSnell(o);
  ASSERT_TRUE(tls);
  EXPECT_EQ((*tls)->ObfsOption().Host, "cdn.example.org");
  o.ObfsOpts = nlohmann::ordered_json{{"mode", "websocket"}};
  EXPECT_EQ(NewSnell(o).error().Message(), "snell 127.0.0.1:44046 obfs mode error: websocket");
  // A mode of the wrong JSON type fails while the options are being decoded. Only the prefix is
  // compared, because the tail is the decoder's own text.
  o.ObfsOpts = nlohmann::ordered_json{{"mode", nlohmann::ordered_json::array()}};
  EXPECT_TRUE(
      NewSnell(o).error().Message().starts_with("snell 127.0.0.1:44046 initialize obfs error: "));
  // An IPv6 server must appear in brackets, or its colons would run into the port.
  o.Server = "::1";
  o.ObfsOpts = nlohmann::ordered_json{{"mode", "xyz"}};
  EXPECT_EQ(NewSnell(o).error().Message(), "snell [::1]:44046 obfs mode error: xyz");
}

TEST(Snell, ObfuscatedStreamIsDisguised) {
  auto o = Opt();
  o.ObfsOpts = nlohmann::ordered_json{{"mode", "http"}, {"host", "h"}};
  auto s = *NewSnell(o);
  auto raw = std::make_unique<transport::testing::ScriptStream>(std::vector<std::byte>{});
  // Ownership of the stream moves into the connection below. This plain pointer stays usable for
  // reading the written bytes as long as `r` holds that connection.
  auto* wire = raw.get();
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  m->DstPort = 80;
  auto r = runtime::RunSync(s->StreamConnContext(
      context::Context::Background(), std::make_unique<net::StreamConn>(std::move(raw)), m));
  ASSERT_TRUE(r) << r.error().Message();
  std::string text(reinterpret_cast<const char*>(wire->written.data()), wire->written.size());
  EXPECT_TRUE(text.starts_with("GET / HTTP/1.1\r\n")) << text.substr(0, 40);
  // The port is the Snell server's 44046, not the target's 80.
  EXPECT_NE(text.find("Host: h:44046\r\n"), std::string::npos);

  // The line break is refused at construction, and in "tls" mode too, so the host check is not
  // limited to the HTTP disguise.
  o.ObfsOpts = nlohmann::ordered_json{{"mode", "tls"}, {"host", "a\nb"}};
  EXPECT_EQ(NewSnell(o).error().Message(), "snell 127.0.0.1:44046 obfs host holds CR, LF or NUL");
}

TEST(Snell, ProxyInfoNamesTheDialerProxy) {
  auto o = Opt();
  o.DialerProxy = "front";
  EXPECT_EQ((*NewSnell(o))->GetProxyInfo().DialerProxy, "front");
}

}  // namespace
}  // namespace veyra::adapter::outbound
