#include "engine/listener/mixed/mixed.h"

#include <gtest/gtest.h>

#include "engine/listener/http/test_support.h"

namespace veyra::listener::mixed {
namespace {

using testing::Client;
using testing::FakeTunnel;

std::string Bytes(std::initializer_list<int> l) {
  std::string s;
  for (int x : l) s.push_back(static_cast<char>(x));
  return s;
}

class MixedInbound : public ::testing::Test {
 protected:
  void SetUp() override {
    in::SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0"), *netip::Prefix::Parse("::/0")});
  }
  void TearDown() override { in::SetAllowedIPs({}); }
  std::string Start(auth::AuthStorePtr store = nullptr) {
    auth::AuthServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:0";
    cfg.AuthStore = store ? store : auth::NewAuthStore(nullptr);
    auto l = NewWithConfig(cfg, &tunnel_, {});
    EXPECT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    return listener_->Address();
  }
  FakeTunnel tunnel_;  // echoes
  std::unique_ptr<Listener> listener_;
};

TEST_F(MixedInbound, FirstByteChoosesTheProtocol) {
  auto addr = Start();
  {
    Client c(addr);
    c.Send("CONNECT a.b:443 HTTP/1.1\r\n\r\nx");
    EXPECT_EQ(c.Read(40), "HTTP/1.1 200 Connection established\r\n\r\nx");
  }
  {
    Client c(addr);
    c.Send(Bytes({5, 1, 0}));
    EXPECT_EQ(c.Read(2), Bytes({5, 0}));
    c.Send(Bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 80}) + "y");
    EXPECT_EQ(c.Read(11).substr(10), "y");
  }
  {
    Client c(addr);
    c.Send(Bytes({4, 1, 0, 80, 1, 2, 3, 4, 0}) + "z");
    EXPECT_EQ(c.Read(9).substr(8), "z");
  }
  auto md = tunnel_.WaitTCP(3);
  ASSERT_EQ(md.size(), 3u);
  EXPECT_EQ(md[0].Type, constant::Type::HTTPS);
  EXPECT_EQ(md[1].Type, constant::Type::SOCKS5);
  EXPECT_EQ(md[2].Type, constant::Type::SOCKS4);
  for (auto& m : md) EXPECT_EQ(m.InName, "DEFAULT-MIXED");
}

TEST_F(MixedInbound, SilentAndTlsClientsAreClosed) {
  auto addr = Start();
  for (std::string in : {std::string(), Bytes({22, 3, 1, 0, 5, 1, 0, 0, 1, 0})}) {
    Client c(addr);
    c.Send(in);
    c.ShutWrite();
    bool closed = false;
    EXPECT_EQ(c.ReadAll(&closed), "");
    EXPECT_TRUE(closed);
  }
}

TEST_F(MixedInbound, UsersChallengeBothProtocols) {
  auto addr = Start(auth::NewAuthStore(component::auth::NewAuthenticator({{"u", "p"}})));
  Client h(addr);
  h.Send("GET http://a.b/ HTTP/1.1\r\nHost: a.b\r\n\r\n");
  EXPECT_EQ(h.ReadAll().substr(0, 12), "HTTP/1.1 407");
  Client s(addr);
  s.Send(Bytes({5, 2, 0, 2}));
  EXPECT_EQ(s.Read(2), Bytes({5, 2}));
}

}  // namespace
}  // namespace veyra::listener::mixed
