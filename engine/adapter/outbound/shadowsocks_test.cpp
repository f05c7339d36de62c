/*
 * Tests the Shadowsocks outbound without a network. Construction is checked through exact error
 * texts and through the settings read back from the finished adapter. The stream layers run over
 * an in-memory stream that records what is written, and UDP over TCP runs over a pipe whose far
 * end is a small server built from the same cipher and packet codec. Coroutines are driven to
 * their end by RunSync, so each test stays a plain function.
 */
#include "engine/adapter/outbound/shadowsocks.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/common/net/pipe.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/socks5/test_stream.h"
#include "engine/transport/uot/uot.h"

namespace veyra::adapter::outbound {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace uot = transport::uot;
namespace socks5 = transport::socks5;

// A valid configuration without plug-in or UDP over TCP; each test changes only the fields it is
// about. The default address comes from a range reserved for documentation.
ShadowSocksOption Opt(std::string server = "203.0.113.7", int port = 8388) {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = std::move(server);
  o.Port = port;
  o.Cipher = "aes-128-gcm";
  o.Password = "pw";
  return o;
}

// Reduces construction to one string, "ok" or the error text, so that success and failure are
// compared in the same way.
std::string Err(const ShadowSocksOption& o) {
  auto r = NewShadowSocks(o);
  return r ? std::string("ok") : r.error().Message();
}

// The texts are compared whole, so a change of wording, of the address prefix or of an inner
// layer's message shows up here.
TEST(ShadowSocks, ConstructionErrorsNameTheServer) {
  auto o = Opt();
  // The method name is case-sensitive and is repeated in the message as it was written.
  o.Cipher = "AES-128-GCM";
  EXPECT_EQ(Err(o),
            "ss 203.0.113.7:8388 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM");
  o = Opt();
  o.Password = "";
  EXPECT_EQ(Err(o), "ss 203.0.113.7:8388 cipher: aes-128-gcm initialize error: missing password");
  // The password is still empty here: "none" needs no key, so what failed a moment ago now passes.
  o.Cipher = "none";
  EXPECT_EQ(Err(o), "ok");
  o = Opt("2001:db8::1", 443);
  // For the 2022 ciphers the password is a base64 key of fixed length. This one has 32 bytes where
  // the cipher takes 16, and the IPv6 host shows the brackets in the prefix.
  o.Cipher = "2022-blake3-aes-128-gcm";
  o.Password = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
  EXPECT_EQ(Err(o), "ss [2001:db8::1]:443 cipher: 2022-blake3-aes-128-gcm initialize error: bad "
                    "key length, required 16, got 32");
  o = Opt();
  o.Plugin = "obfs";
  o.PluginOpts = nlohmann::ordered_json{{"mode", "xyz"}};
  EXPECT_EQ(Err(o), "ss 203.0.113.7:8388 obfs mode error: xyz");
  // No options at all decode like an empty map, so the mode is empty and the message ends after
  // the colon.
  o.PluginOpts.reset();
  EXPECT_EQ(Err(o), "ss 203.0.113.7:8388 obfs mode error: ");
  o = Opt();
  o.UDPOverTCPVersion = 3;  // refused even with UDP over TCP off
  EXPECT_EQ(Err(o), "ss 203.0.113.7:8388 unknown udp over tcp protocol version: 3");
  o = Opt();
  o.Plugin = "shadow-tls";
  // A record field whose tag lacks "omitempty" is required, hence the error for the absent "host".
  o.PluginOpts = nlohmann::ordered_json{{"password", "p"}};
  EXPECT_EQ(Err(o),
            "ss 203.0.113.7:8388 initialize shadow-tls-plugin error: key 'host' missing");
  o.Plugin = "restls";
  o.PluginOpts = nlohmann::ordered_json{{"password", "p"}, {"host", "h"}};
  EXPECT_EQ(Err(o),
            "ss 203.0.113.7:8388 initialize restls-plugin error: key 'version-hint' missing");
  o.PluginOpts = nlohmann::ordered_json{{"password", "p"}, {"host", "h"}, {"version-hint", "tls1"}};
  EXPECT_EQ(
      Err(o),
      "ss 203.0.113.7:8388 initialize restls-plugin error: restls: unknown version hint \"tls1\"");
  o.PluginOpts = nlohmann::ordered_json{
      {"password", "p"}, {"host", "h"}, {"version-hint", "tls13"}, {"restls-script", "5"}};
  EXPECT_EQ(Err(o),
            "ss 203.0.113.7:8388 initialize restls-plugin error: restls: script length out of "
            "range: 5");
}

// Each plug-in is built from a small option map, and the decoded record is read back to check the
// defaults and the values derived from other settings.
TEST(ShadowSocks, PluginRecordsAndDefaults) {
  auto o = Opt();
  o.Plugin = "obfs";
  o.PluginOpts = nlohmann::ordered_json{{"MODE", "http"}};  // keys match ignoring case
  auto ss = NewShadowSocks(o);
  ASSERT_TRUE(ss) << ss.error().Message();
  EXPECT_EQ((*ss)->ObfsMode(), "http");
  EXPECT_EQ((*ss)->ObfsOption()->Host, kDefaultObfsHost);

  o.Plugin = "v2ray-plugin";
  o.PluginOpts = nlohmann::ordered_json{{"mode", "websocket"}, {"skip-cert-verify", true}};
  ss = NewShadowSocks(o);
  ASSERT_TRUE(ss);
  EXPECT_TRUE((*ss)->V2rayOption()->Mux);
  EXPECT_FALSE((*ss)->V2rayOption()->SkipCertVerify);  // only with "tls"
  // An explicit false has to win over the default of true.
  o.PluginOpts = nlohmann::ordered_json{{"mode", "websocket"}, {"mux", false}};
  ss = NewShadowSocks(o);
  ASSERT_TRUE(ss) << ss.error().Message();
  EXPECT_FALSE((*ss)->V2rayOption()->Mux);

  o.Plugin = "shadow-tls";
  o.PluginOpts = nlohmann::ordered_json{{"password", "p"}, {"host", "h"}};
  ss = NewShadowSocks(o);
  ASSERT_TRUE(ss);
  EXPECT_EQ((*ss)->ShadowTLSOption()->Version, 2);

  // The Restls settings take the outbound's client fingerprint.
  o.Plugin = "restls";
  // Set on the outbound and not in the plug-in map; the expected identity below is derived from
  // it.
  o.ClientFingerprint = "firefox";
  o.PluginOpts = nlohmann::ordered_json{
      {"password", "p"}, {"host", "h"}, {"version-hint", "tls12"}, {"restls-script", "100<1"}};
  ss = NewShadowSocks(o);
  ASSERT_TRUE(ss) << ss.error().Message();
  EXPECT_EQ((*ss)->ObfsMode(), "restls");
  EXPECT_TRUE((*ss)->RestlsConfig()->tls12);
  EXPECT_EQ((*ss)->RestlsConfig()->host, "h");
  EXPECT_EQ((*ss)->RestlsConfig()->identity->client, "Firefox");
  EXPECT_EQ((*ss)->RestlsConfig()->script.Size(), 1u);
  // Cleared so that the cases after it do not depend on the fingerprint.
  o.ClientFingerprint.clear();

  o.Plugin = "simple-obfs";  // not a known plug-in: none at all
  EXPECT_EQ((*NewShadowSocks(o))->ObfsMode(), "");
  o = Opt();
  // The version was left at 0 and is stored as 1.
  EXPECT_EQ((*NewShadowSocks(o))->Option().UDPOverTCPVersion, 1);
}

// Looks at the first bytes that reach the wire, which belong to the outermost layer. For "tls"
// they are the start of a TLS handshake record, for "http" the start of a GET request.
TEST(ShadowSocks, PluginLayersWrapTheStream) {
  struct Case {
    std::string plugin;
    nlohmann::ordered_json opts;
    std::string prefix;  // of the first bytes on the wire
    std::string error;   // of a layer that needs the server's answer, which never comes
  } cases[] = {
      {"obfs", {{"mode", "tls"}, {"host", "h"}}, "16 03 01", ""},
      {"obfs", {{"mode", "http"}, {"host", "h"}}, "47 45 54 20 2f 20", ""},  // "GET / "
      {"restls",
       {{"password", "p"}, {"host", "h"}, {"version-hint", "tls13"}},
       "",
       "203.0.113.7:8388 (restls) connect error: "},
  };
  for (const auto& c : cases) {
    auto o = Opt();
    o.Plugin = c.plugin;
    o.PluginOpts = c.opts;
    auto ss = *NewShadowSocks(o);
    // The script is empty, so there is nothing to read. The obfs layers can write without an
    // answer, but the Restls handshake cannot finish.
    auto raw = std::make_unique<transport::testing::ScriptStream>(std::vector<std::byte>{});
    // A borrowed pointer into a stream that is about to be moved away. It may be used only while
    // the returned conn lives, so the failure branch must not touch it.
    auto* wire = raw.get();
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "example.com";
    m->DstPort = 80;
    auto r = runtime::RunSync(ss->StreamConnContext(
        context::Context::Background(), std::make_unique<net::StreamConn>(std::move(raw)), m));
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
      continue;  // the failed layer took the stream with it
    }
    ASSERT_TRUE(r) << r.error().Message();
    // One byte of payload is written so that the disguise is sent along with it before the
    // recorded bytes are checked.
    ASSERT_TRUE(runtime::RunSync((*r)->Write(transport::testing::Bytes("x"))));
    EXPECT_TRUE(transport::testing::Hex(wire->written).starts_with(c.prefix)) << c.plugin;
  }
}

// Values that go into a request head are refused at construction. The message names the plug-in
// and the key, for a header as "headers.X-A".
TEST(ShadowSocks, RequestHeadTextRefusesLineBreaks) {
  struct Case {
    std::string plugin;
    // The NUL case passes an explicit length of 3 to std::string, since a plain literal would end
    // at the NUL and leave just "a".
    nlohmann::ordered_json opts;
    std::string message;
  } cases[] = {
      {"obfs", {{"mode", "http"}, {"host", "a\r\nX: y"}}, "ss 203.0.113.7:8388 obfs host holds CR, LF or NUL"},
      {"v2ray-plugin", {{"mode", "websocket"}, {"path", "/a\nb"}},
       "ss 203.0.113.7:8388 v2ray-plugin path holds CR, LF or NUL"},
      {"v2ray-plugin", {{"mode", "websocket"}, {"host", std::string("a\0b", 3)}},
       "ss 203.0.113.7:8388 v2ray-plugin host holds CR, LF or NUL"},
      {"v2ray-plugin", {{"mode", "websocket"}, {"headers", {{"X-A", "1\r\n"}}}},
       "ss 203.0.113.7:8388 v2ray-plugin headers.X-A holds CR, LF or NUL"},
  };
  for (const auto& c : cases) {
    auto o = Opt();
    o.Plugin = c.plugin;
    o.PluginOpts = c.opts;
    auto r = NewShadowSocks(o);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

// With UDPOverTCP off, a stream cannot carry packets, and the call answers ErrNoSupport instead of
// a packet conn.
TEST(ShadowSocks, ListenPacketOnStreamConnNeedsUDPOverTCP) {
  auto ss = *NewShadowSocks(Opt());
  auto [a, b] = net::Pipe();
  auto m = std::make_shared<constant::Metadata>();
  auto r = runtime::RunSync(ss->ListenPacketOnStreamConn(
      context::Context::Background(), std::make_unique<net::StreamConn>(std::move(a)), m));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ErrNoSupport());
}

// A server end made of the registry's AEAD conn and the UoT codec: the client names the
// version's reserved destination, sends the version 2 header once, then addressed packets.
constant::Task<std::string> UoTServer(constant::StreamPtr raw) {
  // Same method and password as Opt(), otherwise the server could not decrypt what the client
  // sends.
  auto c = *transport::shadowsocks::core::PickCipher("aes-128-gcm", {}, "pw");
  auto s = c->StreamConn(std::move(raw));
  // The first thing inside the encrypted stream is the destination address. The reserved name
  // tells the server that UDP over TCP version 2 follows.
  auto dest = co_await socks5::ReadAddr0(*s);
  if (!dest) co_return "dest: " + dest.error().Message();
  if (dest->String() != "sp.v2.udp-over-tcp.arpa:0") co_return "dest " + dest->String();
  // The version 2 header carries the real destination, which the reserved name has hidden so far.
  // It has to be read before the first packet.
  auto req = co_await uot::ReadRequest(*s);
  if (!req) co_return "request: " + req.error().Message();
  if (req->IsConnect || req->Destination.String() != "1.2.3.4:53")
    co_return "request " + req->Destination.String();
  std::byte buf[100];
  // The false here and in EncodePacket matches the IsConnect checked above: each packet carries
  // its own address.
  auto p = co_await uot::ReadPacket(*s, buf, false);
  if (!p) co_return "packet: " + p.error().Message();
  // Holds the up to 100 bytes of payload that fit buf, plus the address and length in front of
  // them.
  std::byte out[200];
  // Echoes the payload under the address it was sent to, so the client sees the reply come from
  // there.
  auto n = uot::EncodePacket(out, p->addr, std::span(buf, p->n), false);
  if (auto w = co_await s->Write(std::span(out, *n)); !w) co_return "write";
  co_return p->addr.String() + " " + std::string(reinterpret_cast<char*>(buf), p->n);
}

// The client half. Each failed step returns its name and error as the result, because the ASSERT
// macros use a plain return, which a coroutine does not allow.
constant::Task<std::string> UoTClient(std::shared_ptr<ShadowSocks> ss, constant::StreamPtr raw) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = *netip::Addr::Parse("1.2.3.4");
  m->DstPort = 53;
  auto ctx = context::Context::Background();
  auto c = co_await ss->StreamConnContext(ctx, std::make_unique<net::StreamConn>(std::move(raw)), m);
  if (!c) co_return "dial: " + c.error().Message();
  // Takes over the stream from the step before; the order is fixed, since the destination must
  // precede the packets.
  auto pc = co_await ss->ListenPacketOnStreamConn(ctx, std::move(*c), m);
  if (!pc) co_return "uot: " + pc.error().Message();
  std::string msg = "query";
  auto to = constant::MakeUDPAddr(*netip::AddrPort::Parse("1.2.3.4:53"));
  if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(msg)), to); !w)
    co_return "write: " + w.error().Message();
  std::byte buf[100];
  auto r = co_await (*pc)->ReadFrom(buf);
  if (!r) co_return "read: " + r.error().Message();
  co_return r->second->String() + " " + std::string(reinterpret_cast<char*>(buf), r->first);
}

constant::Task<std::tuple<std::string, std::string>> Both(std::shared_ptr<ShadowSocks> ss,
                                                         constant::StreamPtr a,
                                                         constant::StreamPtr b) {
  // The && operator runs both halves at once and waits for both. One after the other would hang:
  // the client waits for the echo, and the server waits for the client's address.
  co_return co_await (UoTClient(ss, std::move(a)) && UoTServer(std::move(b)));
}

TEST(ShadowSocks, UDPOverTCPVersion2ThroughTheStream) {
  auto o = Opt();
  o.UDPOverTCP = true;
  o.UDPOverTCPVersion = 2;
  auto ss = *NewShadowSocks(o);
  EXPECT_TRUE(ss->SupportUOT());
  auto [a, b] = net::Pipe();
  // The results come in the order of the operands, client first. Each is the address and payload
  // that side received, so equal texts mean the query made the round trip unchanged.
  auto [client, server] = runtime::RunSync(Both(ss, std::move(a), std::move(b)));
  EXPECT_EQ(server, "1.2.3.4:53 query");
  EXPECT_EQ(client, "1.2.3.4:53 query");
}

}  // namespace
}  // namespace veyra::adapter::outbound
