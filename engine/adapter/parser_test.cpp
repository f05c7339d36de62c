/*
 * Runs ParseProxy on small JSON entries and checks either the exact error text or the properties
 * of the resulting proxy, such as type, address and UDP support. The entries go through the real
 * decoder and the real outbound constructors, so a changed option key, default or message in one
 * of those shows up here too. The tests share no state and can run in any order.
 */
#include "engine/adapter/parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/adapter/adapter.h"

namespace veyra::adapter {
namespace {

using Json = nlohmann::ordered_json;

TEST(ParseProxy, Errors) {
  // Each row holds an entry and the full message it must give. "SS" and "socks" show that a type
  // has to match exactly, and 5 that it has to be a string. The "quic" row gets through building
  // the direct outbound and fails only at the multiplexing step.
  struct Case {
    const char* entry;
    const char* err;
  } cases[] = {
      {R"({"name":"a","type":"SS"})", "unsupport proxy type: SS"},
      {R"({"name":"a","type":5})", "missing type"},
      {R"({"name":"a"})", "missing type"},
      {R"({"name":"a","type":"socks"})", "unsupport proxy type: socks"},
      {R"({"type":"direct"})", "key 'name' missing"},
      {R"({"type":"reject"})", "key 'name' missing"},
      {R"({"name":"a","type":"direct","smux":{"enabled":true,"protocol":"quic"}})",
       "unknown protocol: quic"},
      {R"({"name":"a","type":"ssr","server":"127.0.0.1","port":1,"password":"p","cipher":"none",
          "obfs":"plain"})",
       "key 'protocol' missing"},
      {R"({"name":"a","type":"ssr","server":"127.0.0.1","port":1,"password":"p","cipher":"none",
          "protocol":"origin"})",
       "key 'obfs' missing"},
      {R"({"name":"a","type":"wireguard","ip":"10.0.0.2"})", "key 'private-key' missing"},
  };
  for (const auto& c : cases) {
    auto r = ParseProxy(Json::parse(c.entry));
    // An ASSERT ends the whole test, so later rows do not run after a failure here. It has to come
    // before error(), which is only meaningful on a failed result.
    ASSERT_FALSE(r) << c.entry;
    EXPECT_EQ(r.error().Message(), c.err) << c.entry;
  }
}

// The list is kept by hand and does not follow the parser's table, so a new kind has to be added
// here as well. "direct", "dns" and "reject" are left to BuiltInKinds.
TEST(ParseProxy, EveryKindIsKnown) {
  // Every kind has its protocol: a bare entry fails on its options, never as an unknown kind.
  for (const char* k : {"ss", "ssr", "socks5", "http", "vmess", "vless", "snell", "trojan",
                        "hysteria", "hysteria2", "wireguard", "tuic", "mieru", "anytls", "ssh"}) {
    auto r = ParseProxy(Json{{"name", "x"}, {"type", k}});
    // A bare entry that parses would pass too. What fails is the unknown-kind message, which
    // appears when a row is gone from the table or has a null builder.
    if (!r) EXPECT_NE(r.error().Message(), std::string("unsupport proxy type: ") + k);
  }
}

TEST(ParseProxy, Tuic) {
  // "max_open_streams" is spelled with underscores, which the parser rewrites to dashes. Its value
  // is not checked afterwards, only that the entry is accepted.
  auto t = ParseProxy(Json::parse(R"({"name":"t","type":"tuic","server":"a.test","port":443,
      "token":"tk","max_open_streams":50})"));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->Type(), constant::AdapterType::Tuic);
  auto bad = ParseProxy(Json::parse(R"({"name":"t","type":"tuic","server":"a.test","port":443,
      "ip":"192.0.2.1","udp-over-stream-version":3})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "tuic 192.0.2.1:443 unknown udp over stream protocol version: 3");
}

TEST(ParseProxy, TrojanAndVlessKeys) {
  auto t = ParseProxy(Json::parse(R"({"name":"t","type":"trojan","server":"a.test","port":443,
      "password":"pw","ss-opts":{"enabled":true,"password":"x","method":"aes-256-gcm"}})"));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->Type(), constant::AdapterType::Trojan);
  // Server and port are present, so the password is the only thing this entry can be refused for
  // among the three.
  auto noPw = ParseProxy(Json::parse(R"({"name":"t","type":"trojan","server":"a","port":1})"));
  ASSERT_FALSE(noPw);
  EXPECT_EQ(noPw.error().Message(), "key 'password' missing");
  auto v = ParseProxy(Json::parse(R"({"name":"v","type":"vless","server":"a.test","port":443,
      "uuid":"example","flow":"xtls-rprx-vision","tls":true})"));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ((*v)->Type(), constant::AdapterType::Vless);
  // The entry names no packet encoding, so this pins what vless uses by default; the vmess test
  // asks for "xudp" explicitly.
  EXPECT_TRUE((*v)->GetProxyInfo().XUDP);
}

TEST(ParseProxy, AnyTLSKeys) {
  // "min-idle-session" is a quoted number next to a plain one, so the entry parses only with weak
  // typing.
  auto a = ParseProxy(Json::parse(R"({"name":"a","type":"anytls","server":"a.test","port":443,
      "password":"pw","udp":true,"idle-session-timeout":3,"min-idle-session":"2"})"));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)->Type(), constant::AdapterType::AnyTLS);
  EXPECT_TRUE((*a)->SupportUDP());
  // True without any UDP-over-TCP key in the entry.
  EXPECT_TRUE((*a)->SupportUOT());
  auto noPw = ParseProxy(Json::parse(R"({"name":"a","type":"anytls","server":"a","port":1})"));
  ASSERT_FALSE(noPw);
  EXPECT_EQ(noPw.error().Message(), "key 'password' missing");
}

TEST(ParseProxy, VmessKeys) {
  // Several required keys are absent at once; the expected text names "server" alone.
  auto missing = ParseProxy(Json{{"name", "x"}, {"type", "vmess"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "key 'server' missing");
  // The cipher is given in capitals, so this also holds the parser to accepting "AUTO".
  auto v = ParseProxy(Json::parse(R"({"name":"v","type":"vmess","server":"a.test","port":443,
      "uuid":"example","alterId":0,"cipher":"AUTO","packet-encoding":"xudp"})"));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE((*v)->GetProxyInfo().XUDP);
  EXPECT_EQ((*v)->Type(), constant::AdapterType::Vmess);
}

TEST(ParseProxy, BuiltInKinds) {
  // One entry covers several rules: an underscore key, a quoted number, an upper-case IP version,
  // and a "smux" that is a string and must be passed over without an error.
  auto d = ParseProxy(Json::parse(
      R"({"name":"out","type":"direct","interface_name":"eth9","routing-mark":"7",
          "ip-version":"IPV4","tfo":true,"smux":"on"})"));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ((*d)->Name(), "out");
  EXPECT_EQ((*d)->Type(), constant::AdapterType::Direct);
  auto info = (*d)->GetProxyInfo();
  EXPECT_EQ(info.Interface, "eth9");  // "_" read as "-"
  EXPECT_EQ(info.RoutingMark, 7);     // weak typing
  EXPECT_TRUE(info.TFO);
  // The caller gets the Proxy made by NewProxy, not the bare outbound.
  EXPECT_NE(std::dynamic_pointer_cast<Proxy>(*d), nullptr);

  // The port is quoted here and must still be read as a number.
  auto ssr = ParseProxy(Json::parse(
      R"({"name":"r","type":"ssr","server":"127.0.0.1","port":"8388","password":"p",
          "cipher":"aes-256-cfb","obfs":"tls1.2_ticket_auth","obfs-param":"a.com",
          "protocol":"auth_sha1_v4","udp":true})"));
  ASSERT_TRUE(ssr) << ssr.error().Message();
  EXPECT_EQ((*ssr)->Type(), constant::AdapterType::ShadowsocksR);
  EXPECT_TRUE((*ssr)->SupportUDP());

  // Here "smux" is a map, so it is decoded, but with "enabled" false the outbound is left
  // unwrapped.
  auto off = ParseProxy(Json::parse(R"({"name":"n","type":"dns","smux":{"enabled":false}})"));
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ((*off)->Type(), constant::AdapterType::Dns);
  auto rej = ParseProxy(Json::parse(R"({"name":"no","type":"reject"})"));
  ASSERT_TRUE(rej);
  EXPECT_EQ((*rej)->Type(), constant::AdapterType::Reject);
  // The entry has no "udp" key, yet reject reports UDP support.
  EXPECT_TRUE((*rej)->SupportUDP());

  auto mieru = ParseProxy(Json::parse(
      R"({"name":"mi","type":"mieru","server":"example.org","port-range":"2000-2010",
          "transport":"TCP","username":"u","password":"p","multiplexing":"MULTIPLEXING_LOW"})"));
  ASSERT_TRUE(mieru) << mieru.error().Message();
  EXPECT_EQ((*mieru)->Type(), constant::AdapterType::Mieru);
  // With a port range the address shows its first port: 2000-2010 gives 2000.
  EXPECT_EQ((*mieru)->Addr(), "example.org:2000");
  EXPECT_FALSE((*mieru)->SupportUDP());
  auto noUser = ParseProxy(Json::parse(
      R"({"name":"mi","type":"mieru","server":"s","port":1,"transport":"TCP","password":"p"})"));
  ASSERT_FALSE(noUser);
  // Only part of the message is compared, so the text around it may change without breaking the
  // test.
  EXPECT_NE(noUser.error().Message().find("'username' missing"), std::string::npos)
      << noUser.error().Message();
}

TEST(ParseProxy, HttpAndSocks5) {
  auto h = ParseProxy(Json::parse(
      R"({"name":"hp","type":"http","server":"::1","port":"3128","username":"u",
          "headers":{"X-A":"b"},"dialer-proxy":"up"})"));
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ((*h)->Type(), constant::AdapterType::Http);
  // An IPv6 server is put in brackets when joined with the port, so "::1" and "3128" give
  // "[::1]:3128".
  EXPECT_EQ((*h)->Addr(), "[::1]:3128");
  EXPECT_FALSE((*h)->SupportUDP());
  EXPECT_EQ((*h)->GetProxyInfo().DialerProxy, "up");
  EXPECT_EQ((*h)->SupportWithDialer(), constant::NetWork::TCP);

  auto s = ParseProxy(
      Json::parse(R"({"name":"s5","type":"socks5","server":"127.0.0.1","port":1080,"udp":true})"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Type(), constant::AdapterType::Socks5);
  EXPECT_TRUE((*s)->SupportUDP());

  // The header row holds a real CR and LF once the JSON is parsed, while the expected message
  // shows them escaped as backslash sequences. The last row fails on length: "ab" is one byte in
  // hex, and a SHA-256 digest has 32.
  const char* bad[][2] = {
      {R"({"name":"hp","type":"http","port":1})", "key 'server' missing"},
      {R"({"name":"hp","type":"socks5","server":"h"})", "key 'port' missing"},
      {R"({"name":"hp","type":"http","server":"h","port":1,"headers":{"X":"a\r\nB: c"}})",
       "hp: invalid header \"a\\r\\nB: c\""},
      {R"({"name":"s5","type":"socks5","server":"h","port":1,"tls":true,"fingerprint":"ab"})",
       "fingerprint string length error,need sha256 fingerprint"},
  };
  for (const auto& [entry, err] : bad) {
    auto r = ParseProxy(Json::parse(entry));
    ASSERT_FALSE(r) << entry;
    EXPECT_EQ(r.error().Message(), err) << entry;
  }
}

}  // namespace
}  // namespace veyra::adapter

namespace veyra::adapter {
namespace {

TEST(ParseProxy, ShadowsocksKind) {
  auto ss = ParseProxy(nlohmann::ordered_json::parse(
      R"({"name":"s","type":"ss","server":"203.0.113.7","port":8388,"cipher":"aes-128-gcm",
          "password":"pw","udp":true,"udp-over-tcp":true,"udp-over-tcp-version":2})"));
  ASSERT_TRUE(ss) << ss.error().Message();
  EXPECT_EQ((*ss)->Type(), constant::AdapterType::Shadowsocks);
  EXPECT_EQ((*ss)->Addr(), "203.0.113.7:8388");
  EXPECT_TRUE((*ss)->SupportUDP());
  // Follows from "udp-over-tcp" in the entry, unlike anytls, which reports it unasked.
  EXPECT_TRUE((*ss)->SupportUOT());
  // A password is required even with the cipher "none".
  auto bad = ParseProxy(nlohmann::ordered_json::parse(
      R"({"name":"s","type":"ss","server":"203.0.113.7","port":8388,"cipher":"none"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "key 'password' missing");
}

TEST(ParseProxy, SnellKind) {
  // The version is a quoted number, and "obfs-opts" is a nested map decoded along with the rest.
  auto s = ParseProxy(nlohmann::ordered_json::parse(
      R"({"name":"s","type":"snell","server":"203.0.113.7","port":44046,"psk":"k","version":"3",
          "udp":true,"obfs-opts":{"mode":"http"}})"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Type(), constant::AdapterType::Snell);
  EXPECT_TRUE((*s)->SupportUDP());
  auto bad = ParseProxy(nlohmann::ordered_json::parse(
      R"({"name":"s","type":"snell","server":"203.0.113.7","port":44046})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "key 'psk' missing");
}

}  // namespace
}  // namespace veyra::adapter

namespace veyra::adapter {
namespace {

using Json = nlohmann::ordered_json;

// The multiplex wrapper keeps the wrapped outbound's face; UDP follows "only-tcp".
TEST(ParseProxy, SmuxWrapsTheOutbound) {
  // `wrapped` is the expected SMUX flag and `udp` the expected UDP support. The last two rows must
  // stay unwrapped: one map lacks "enabled", and the other value is no map at all.
  struct Case {
    const char* smux;
    bool wrapped, udp;
  } cases[] = {
      {R"({"enabled":true})", true, true},
      {R"({"enabled":true,"only-tcp":true})", true, false},
      {R"({"enabled":true,"protocol":"yamux","padding":true,"max-streams":4})", true, true},
      {R"({"protocol":"smux"})", false, false},
      {R"("on")", false, false},
  };
  for (const auto& c : cases) {
    // The outbound itself has UDP off, so wherever a row expects UDP it can only come from the
    // multiplexing layer.
    auto entry = Json::parse(R"({"name":"s","type":"ss","server":"127.0.0.1","port":8388,
        "cipher":"aes-128-gcm","password":"p","udp":false})");
    entry["smux"] = Json::parse(c.smux);
    auto p = ParseProxy(entry);
    ASSERT_TRUE(p) << c.smux << ": " << p.error().Message();
    EXPECT_EQ((*p)->Name(), "s") << c.smux;
    EXPECT_EQ((*p)->Type(), constant::AdapterType::Shadowsocks) << c.smux;
    EXPECT_EQ((*p)->GetProxyInfo().SMUX, c.wrapped) << c.smux;
    EXPECT_EQ((*p)->SupportUDP(), c.udp) << c.smux;
  }
}

}  // namespace
}  // namespace veyra::adapter
