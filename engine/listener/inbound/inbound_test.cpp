/*
 * Checks the way from YAML text to a named listener: refusals, defaults, addresses, record
 * equality, additions and, for three server kinds, real sockets. Map turns YAML into JSON, Parse
 * hands it to ParseListener, and MustParse also reports a failure and yields null. The tests then
 * cast the listener to its kind to look at the record or at the server data built from it. Only
 * the last test starts listeners. It subscribes to the log before the first Listen, because the
 * start-up line is part of what it checks.
 */
#include "engine/listener/inbound/inbound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/common/net/cert.h"
#include "engine/common/yaml/yaml.h"
#include "engine/listener/http/test_support.h"
#include "engine/log/log.h"

namespace veyra::listener::inbound {
namespace {

// EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
// that returns one. After a syntax error the caller goes on with a null JSON value.
nlohmann::ordered_json Map(std::string_view yamlText) {
  auto node = yaml::Parse(yamlText);
  EXPECT_TRUE(node.has_value()) << yamlText;
  return node ? *node : nlohmann::ordered_json();
}

Result<InboundListenerPtr> Parse(std::string_view yamlText) { return ParseListener(Map(yamlText)); }

// A failure is recorded but does not stop the test, so the result can be null.
InboundListenerPtr MustParse(std::string_view yamlText) {
  auto l = Parse(yamlText);
  EXPECT_TRUE(l.has_value()) << yamlText << ": " << (l ? "" : l.error().Message());
  return l ? *l : nullptr;
}

// The whole message must match. The type is compared with its case, unlike the keys, so HTTP is
// refused where http is known. A numeric type counts as missing, and localhost is refused rather
// than resolved.
TEST(ParseListener, Refusals) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"{name: x, type: HTTP}", "unsupport proxy type: HTTP"},
      {"{name: x}", "missing type"},
      {"{name: x, type: 5}", "missing type"},
      {"{type: http}", "key 'name' missing"},
      {"{name: x, type: tunnel, target: 'a:1'}", "key 'network' missing"},
      {"{name: x, type: tuic, certificate: c}", "key 'private-key' missing"},
      {"{name: x, type: vmess}", "key 'users' missing"},
      {"{name: x, type: http, listen: localhost}", "ParseAddr(\"localhost\"): unable to parse IP"},
      {"{name: x, type: http, port: 'a-b'}", "intRanges error"},
      {"{name: x, type: tun, stack: foo}", "invalid tun stack"},
  };
  for (const auto& c : cases) {
    auto l = Parse(c.yaml);
    ASSERT_FALSE(l.has_value()) << c.yaml;
    EXPECT_EQ(l.error().Message(), c.error) << c.yaml;
  }
  // Twenty-nine single ports count as twenty-nine ranges, though together they are the one run
  // 1-29.
  auto many = Parse(
      "{name: x, type: http, port: '1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,"
      "24,25,26,27,28,29'}");
  ASSERT_FALSE(many.has_value());
  EXPECT_NE(many.error().Message().find("too many ranges"), std::string::npos);
}

TEST(ParseListener, DefaultsAndAddresses) {
  // A single port and a range can share one list: 7890 and 7891-7893 give four addresses.
  auto l = MustParse("{name: x, type: socks, port: '7890,7891-7893'}");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Name(), "x");
  EXPECT_EQ(l->RawAddress(), "0.0.0.0:7890,0.0.0.0:7891,0.0.0.0:7892,0.0.0.0:7893");
  auto socks = std::dynamic_pointer_cast<Socks>(l);
  ASSERT_TRUE(socks);
  EXPECT_TRUE(socks->UDP());
  EXPECT_EQ(socks->Options()->Listen, "0.0.0.0");  // written back into the record
  // Config hands out the same record, so the filled-in address takes part in Equal too.
  auto cfg = std::dynamic_pointer_cast<const SocksOption>(l->Config());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Listen, "0.0.0.0");

  // A reversed range means the same ports, in rising order.
  EXPECT_EQ(MustParse("{name: x, type: http, port: '7893-7891'}")->RawAddress(),
            "0.0.0.0:7891,0.0.0.0:7892,0.0.0.0:7893");
  EXPECT_EQ(MustParse("{name: x, type: http, listen: '::1', port: 7890}")->RawAddress(),
            "[::1]:7890");
  // A star yields port 0, just as a missing port key does.
  EXPECT_EQ(MustParse("{name: x, type: http, port: '*'}")->RawAddress(), "0.0.0.0:0");
  // A slash separates entries as a comma does.
  EXPECT_EQ(MustParse("{name: x, type: http, port: '7890/7891'}")->RawAddress(),
            MustParse("{name: x, type: http, port: '7890,7891'}")->RawAddress());
  EXPECT_FALSE(
      std::dynamic_pointer_cast<Socks>(MustParse("{name: x, type: socks, udp: false}"))->UDP());

  // The names c and k need not be real files, because construction does not read them.
  auto tuic = std::dynamic_pointer_cast<Tuic>(
      MustParse("{name: t, type: tuic, certificate: c, private-key: k}"));
  ASSERT_TRUE(tuic);
  const auto& s = tuic->Server();
  EXPECT_TRUE(s.Enable);
  EXPECT_EQ(s.Listen, "0.0.0.0:0");
  EXPECT_EQ(s.CongestionController, "bbr");
  EXPECT_EQ(s.MaxIdleTime, 15000);
  EXPECT_EQ(s.AuthenticationTimeout, 1000);
  EXPECT_EQ(s.ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(s.MaxUdpRelayPacketSize, 1500);
  // TuicOption has no field for this value, so it stays at the server's 0.
  EXPECT_EQ(s.MaxDatagramFrameSize, 0);

  // Max_Idle_Time is no key of TunOption, yet the parse succeeds: unknown keys are passed over.
  auto tun = std::dynamic_pointer_cast<Tun>(MustParse(
      "{name: t, type: tun, stack: System, inet4-address: ['198.18.0.1/16'], Max_Idle_Time: 1}"));
  ASSERT_TRUE(tun);
  EXPECT_EQ(tun->TunConfig().Stack, constant::TUNStack::TunSystem);
  EXPECT_TRUE(tun->TunConfig().Enable);
  EXPECT_EQ(tun->TunConfig().DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  ASSERT_EQ(tun->TunConfig().Inet4Address.size(), 1u);
  // An IPv4 prefix has at most 32 bits, so /99 fails already at parse time.
  auto badPrefix = Parse("{name: t, type: tun, route-address: ['1.2.3.4/99']}");
  EXPECT_FALSE(badPrefix.has_value());
  // Without a stack key the record's default text, gVisor, is what gets parsed.
  auto defTun = std::dynamic_pointer_cast<Tun>(MustParse("{name: t, type: tun}"));
  EXPECT_EQ(defTun->TunConfig().Stack, constant::TUNStack::TunGvisor);
}

TEST(ParseListener, KeysIgnoreCaseAndReadUnderscoreAsDash) {
  auto tuic = std::dynamic_pointer_cast<Tuic>(MustParse(
      "{name: t, type: tuic, certificate: c, private-key: k, Max_Idle_Time: 7, port: 443}"));
  // Max_Idle_Time folds to max-idle-time and replaces the default of 15000.
  EXPECT_EQ(tuic->Server().MaxIdleTime, 7);
  EXPECT_EQ(tuic->RawAddress(), "0.0.0.0:443");  // number accepted for the port text

  auto vm = std::dynamic_pointer_cast<Vmess>(
      MustParse("{name: v, type: vmess, users: [{username: a, uuid: u, ALTERID: 3}, {username: b, "
                "alter_id: 4}]}"));
  ASSERT_TRUE(vm);
  ASSERT_EQ(vm->Server().Users.size(), 2u);
  EXPECT_EQ(vm->Server().Users[0].AlterID, 3);
  EXPECT_EQ(vm->Server().Users[1].AlterID, 0);  // "_" reads as "-": no match
  // The second user gives no uuid and is still accepted, with the field left empty.
  EXPECT_EQ(vm->Server().Users[1].UUID, "");
}

TEST(GetAuthStore, AbsentEmptyAndListed) {
  // Compared by pointer: the result must be the shared store itself, not an equal copy.
  EXPECT_EQ(GetAuthStore(std::nullopt), auth::Default());
  EXPECT_EQ(GetAuthStore(std::vector<AuthUser>{}), auth::NilAuthStore());
  auto store = GetAuthStore(std::vector<AuthUser>{{"a", "1"}, {"a", "2"}});
  ASSERT_TRUE(store);
  EXPECT_NE(store, auth::Default());
  auto a = store->Authenticator();
  ASSERT_TRUE(a);
  // Both entries name the user a, and the later password, 2, replaces the first.
  EXPECT_TRUE(a->Verify("a", "2"));
  EXPECT_FALSE(a->Verify("a", "1"));
}

TEST(Equal, ComparesEveryFieldAndTheKind) {
  // The listener is dropped at the end of this expression; the returned shared pointer keeps the
  // record alive.
  auto cfg = [](std::string_view y) { return MustParse(y)->Config(); };
  auto base = cfg("{name: x, type: socks, port: 1}");
  // Writing out a default makes no difference, since decoded values are compared and not the YAML.
  EXPECT_TRUE(base->Equal(*cfg("{name: x, type: socks, port: 1, udp: true}")));
  EXPECT_FALSE(base->Equal(*cfg("{name: x, type: socks, port: 1, udp: false}")));
  EXPECT_FALSE(base->Equal(*cfg("{name: y, type: socks, port: 1}")));
  // Same field names and values, other kind: the listener must be replaced.
  EXPECT_FALSE(base->Equal(*cfg("{name: x, type: mixed, port: 1}")));
  // Absent users (the process-wide store) differ from an empty list (nobody checked).
  EXPECT_FALSE(cfg("{name: x, type: http}")->Equal(*cfg("{name: x, type: http, users: []}")));
  // Map keys compare sorted.
  EXPECT_TRUE(cfg("{name: h, type: anytls, certificate: c, private-key: k, users: {b: 1, a: 2}}")
                  ->Equal(*cfg("{name: h, type: anytls, certificate: c, private-key: k, users: "
                               "{a: 2, b: 1}}")));
  // A nested field counts.
  EXPECT_FALSE(cfg("{name: h, type: http, reality-config: {dest: 'a:1'}}")
                   ->Equal(*cfg("{name: h, type: http, reality-config: {dest: 'a:2'}}")));
}

TEST(Equal, JSONFormUsesFieldNamesInOrder) {
  auto l = std::dynamic_pointer_cast<TProxy>(MustParse("{name: x, type: tproxy, rule: r}"));
  ASSERT_TRUE(l);
  // Listen shows the filled-in address while Port stays empty, and the kind's own field follows
  // the base fields.
  EXPECT_EQ(
      l->Options()->JSON(),
      R"({"NameStr":"x","Listen":"0.0.0.0","Port":"","SpecialRules":"r","SpecialProxy":"","UDP":true})");
  auto h = std::dynamic_pointer_cast<HTTP>(MustParse("{name: x, type: http}"));
  // Users is null because it is an optional without a value, while the plain lists ShortID and
  // ServerNames come out as [].
  EXPECT_EQ(h->Options()->JSON(),
            R"({"NameStr":"x","Listen":"0.0.0.0","Port":"","SpecialRules":"","SpecialProxy":"",)"
            R"("Users":null,"Certificate":"","PrivateKey":"","RealityConfig":{"Dest":"",)"
            R"("PrivateKey":"","ShortID":[],"ServerNames":[],"MaxTimeDifference":0,"Proxy":""}})");
}

TEST(Additions, InNameRulesAndProxy) {
  auto l = std::dynamic_pointer_cast<Redir>(MustParse("{name: n, type: redir, rule: r, proxy: p}"));
  ASSERT_TRUE(l);
  constant::Metadata m;
  adapter::inbound::ApplyAdditions(m, l->Additions());
  EXPECT_EQ(m.InName, "n");
  EXPECT_EQ(m.SpecialRules, "r");
  EXPECT_EQ(m.SpecialProxy, "p");
}

TEST(NamedServers, VlessAndTrojanStartLogAndRefuse) {
  auto pair = net::ParseCert("", "");  // a fresh self-signed pair
  ASSERT_TRUE(pair);
  // The process id keeps test processes that run at once out of each other's directory.
  auto dir =
      std::filesystem::temp_directory_path() / ("veyra-inbound-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cert.pem") << pair->CertificatePEM;
  std::ofstream(dir / "key.pem") << pair->PrivateKeyPEM;
  // A fragment of a YAML flow map, appended to the records below that need a key pair.
  const std::string tls = "certificate: " + (dir / "cert.pem").string() +
                          ", private-key: " + (dir / "key.pem").string();
  listener::testing::FakeTunnel tunnel;
  auto sub = log::Subscribe();
  auto vless = MustParse(
      "{name: x, type: vless, listen: 127.0.0.1, port: 0, users: [{uuid: "
      "11223344-5566-4788-99aa-bbccddeeff00}], " +
      tls + "}");
  ASSERT_TRUE(vless);
  ASSERT_TRUE(vless->Listen(tunnel)) << "vless";
  const auto addr = vless->Address();
  // The record asks for port 0, so only the host part is known beforehand. An rfind from position
  // 0 that returns 0 means the text starts with this prefix.
  EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  bool logged = false;
  // Reads on past a match until the queue is empty, so the loops further down see only later
  // entries.
  while (auto e = sub->TryReceive())
    logged = logged || e->Payload == "Vless[x] proxy listening at: " + addr;
  EXPECT_TRUE(logged);
  EXPECT_TRUE(vless->Close());

  // Parsing accepts a trojan record without a key pair; the refusal comes from Listen.
  auto trojan = MustParse(
      "{name: t, type: trojan, listen: 127.0.0.1, port: 0, users: "
      "[{password: p}]}");
  ASSERT_TRUE(trojan);
  auto r = trojan->Listen(tunnel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "disallow using Trojan without both certificates/reality/ss config");
  auto ok = MustParse(
      "{name: t, type: trojan, listen: 127.0.0.1, port: 0, users: [{password: p}], " + tls + "}");
  ASSERT_TRUE(ok && ok->Listen(tunnel));
  bool trojanLogged = false;
  while (auto e = sub->TryReceive())
    trojanLogged = trojanLogged || e->Payload == "Trojan[t] proxy listening at: " + ok->Address();
  EXPECT_TRUE(trojanLogged);
  EXPECT_TRUE(ok->Close());

  // Hysteria2: the UDP sockets' addresses, both of a two-port record.
  auto hy2 = MustParse("{name: h, type: hysteria2, listen: 127.0.0.1, port: '0,0', users: {u: p}, " +
                       tls + "}");
  ASSERT_TRUE(hy2);
  ASSERT_TRUE(hy2->Listen(tunnel)) << "hysteria2";
  const auto hyAddr = hy2->Address();
  // One comma means two addresses, one for each 0 in the port list.
  EXPECT_EQ(std::count(hyAddr.begin(), hyAddr.end(), ','), 1) << hyAddr;
  bool hyLogged = false;
  while (auto e = sub->TryReceive())
    hyLogged = hyLogged || e->Payload == "Hysteria2[h] proxy listening at: " + hyAddr;
  EXPECT_TRUE(hyLogged);
  EXPECT_TRUE(hy2->Close());
  log::UnSubscribe(sub);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace veyra::listener::inbound
