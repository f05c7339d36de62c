#include "engine/listener/hysteria2/hysteria2.h"

#include <gtest/gtest.h>

namespace veyra::listener::hysteria2 {
namespace {

config::Hysteria2Server Cfg() {
  config::Hysteria2Server c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.Users = {{"alice", "pa"}, {"bob", "pb"}};
  return c;
}

TEST(Hysteria2Server, StartErrors) {
  struct Case {
    const char* name;
    void (*edit)(config::Hysteria2Server&);
    const char* error;  // prefix
  } cases[] = {
      {"salamander without password", [](auto& c) { c.Obfs = "salamander"; },
       "missing obfs password"},
      {"other obfs", [](auto& c) { c.Obfs = "xor", c.ObfsPassword = "k"; },
       "unknown obfs type: xor"},
      {"ftp masquerade", [](auto& c) { c.Masquerade = "ftp://x"; },
       "unknown masquerade URL scheme: ftp"},
      {"unparsable masquerade", [](auto& c) { c.Masquerade = "http://[::1"; },
       "parse masquerade URL: "},
      {"a key without its certificate", [](auto& c) { c.PrivateKey = "/nonexistent/key.pem"; },
       "parse certificate failed, maybe format error:"},
  };
  for (const auto& c : cases) {
    auto cfg = Cfg();
    c.edit(cfg);
    auto s = NewServiceConfig(cfg, nullptr);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message().rfind(c.error, 0), 0u) << c.name << ": " << s.error().Message();
  }
}

TEST(Hysteria2Server, SettingsFromTheRecord) {
  auto s = NewServiceConfig(Cfg(), nullptr);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(s->UdpMTU, 1197);
  EXPECT_TRUE(s->SalamanderPassword.empty());
  EXPECT_FALSE(s->Masquerade);  // none: 404
  EXPECT_TRUE(s->Certificate);  // a self-signed pair
  EXPECT_EQ(s->Users, (std::map<std::string, std::string>{{"pa", "alice"}, {"pb", "bob"}}));
  EXPECT_EQ(s->SendBPS, 0u);

  auto cfg = Cfg();
  cfg.ObfsPassword = "ignored without obfs";
  cfg.ALPN = {"h3", "h3-29"};
  cfg.Up = "100";
  cfg.Down = "not a rate";
  cfg.UdpMTU = 1300;
  cfg.IgnoreClientBandwidth = true;
  cfg.Masquerade = "file:///var/www";
  cfg.MaxStreamReceiveWindow = 4 << 20;
  cfg.Users = {{"alice", "same"}, {"bob", "same"}};
  auto t = NewServiceConfig(cfg, nullptr);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->SalamanderPassword.empty());
  EXPECT_EQ(t->ALPN, cfg.ALPN);
  EXPECT_EQ(t->SendBPS, 12500000u);
  EXPECT_EQ(t->ReceiveBPS, 0u);  // no server limit
  EXPECT_EQ(t->UdpMTU, 1300);
  EXPECT_TRUE(t->IgnoreClientBandwidth);
  EXPECT_TRUE(t->Masquerade);
  EXPECT_EQ(t->QUIC.MaxStreamReceiveWindow, 4u << 20);
  EXPECT_EQ(t->Users.size(), 1u);  // one entry per distinct password

  cfg.Obfs = "salamander";
  cfg.ObfsPassword = "k";
  EXPECT_EQ(NewServiceConfig(cfg, nullptr)->SalamanderPassword, "k");
}

}  // namespace
}  // namespace veyra::listener::hysteria2
