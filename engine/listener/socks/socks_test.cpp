#include "engine/listener/socks/socks.h"

#include <gtest/gtest.h>

#include "engine/listener/http/test_support.h"

namespace veyra::listener::socks {
namespace {

using testing::Client;
using testing::FakeTunnel;

std::string Bytes(std::initializer_list<int> l) {
  std::string s;
  for (int x : l) s.push_back(static_cast<char>(x));
  return s;
}

class SocksInbound : public ::testing::Test {
 protected:
  void SetUp() override {
    in::SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0"), *netip::Prefix::Parse("::/0")});
  }
  void TearDown() override {
    in::SetAllowedIPs({});
    http::SetHandshakeTimeout(http::kHandshakeTimeout);
  }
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

TEST_F(SocksInbound, Socks5ConnectWithLogin) {
  auto store = auth::NewAuthStore(component::auth::NewAuthenticator({{"u", "p"}}));
  Client c(Start(store));
  c.Send(Bytes({5, 1, 2}));
  EXPECT_EQ(c.Read(2), Bytes({5, 2}));
  c.Send(Bytes({1, 1, 'u', 1, 'p'}));
  EXPECT_EQ(c.Read(2), Bytes({1, 0}));
  c.Send(Bytes({5, 1, 0, 3, 4, 'a', '.', 'b', '.', 0, 80}) + "ping");
  EXPECT_EQ(c.Read(10).substr(0, 4), Bytes({5, 0, 0, 1}));
  EXPECT_EQ(c.Read(4), "ping");
  auto md = tunnel_.WaitTCP(1);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].Type, constant::Type::SOCKS5);
  EXPECT_EQ(md[0].Host, "a.b");
  EXPECT_EQ(md[0].DstPort, 80);
  EXPECT_EQ(md[0].InUser, "u");
  EXPECT_EQ(md[0].InName, "DEFAULT-SOCKS");
}

// Unfinished handshakes are closed after the bound; an established tunnel and an association's
// control connection are not. A CONNECT to port 0 is refused without a dial.
TEST_F(SocksInbound, UnfinishedHandshakesAreClosedTunnelsStay) {
  http::SetHandshakeTimeout(std::chrono::milliseconds(200));
  auto addr = Start();
  Client tunnel(addr);
  tunnel.Send(Bytes({5, 1, 0, 5, 1, 0, 1, 1, 2, 3, 4, 0, 80}));
  EXPECT_EQ(tunnel.Read(12).substr(0, 4), Bytes({5, 0, 5, 0}));
  Client assoc(addr);
  assoc.Send(Bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(assoc.Read(12).substr(0, 4), Bytes({5, 0, 5, 0}));
  for (std::string sent : {std::string(), Bytes({5}), Bytes({5, 1, 0, 5, 1}), Bytes({4, 1, 0})}) {
    Client c(addr);
    c.Send(sent);
    bool closed = false;
    c.ReadAll(&closed);
    EXPECT_TRUE(closed) << sent.size();
  }
  tunnel.Send("ping");
  EXPECT_EQ(tunnel.Read(4), "ping");
  auto port = netip::AddrPort::Parse(addr)->port();
  EXPECT_TRUE(HasAssociation(port, *netip::Addr::Parse("127.0.0.1")));
  Client portZero(addr);
  portZero.Send(Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 0}));
  bool closed = false;
  EXPECT_EQ(portZero.ReadAll(&closed), Bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(closed);
  EXPECT_EQ(tunnel_.WaitTCP(1).size(), 1u);
}

TEST_F(SocksInbound, Socks4aCarriesUserId) {
  Client c(Start());
  c.Send(Bytes({4, 1, 0, 80, 0, 0, 0, 1}) + "me" + Bytes({0}) + "example.com" + Bytes({0}));
  EXPECT_EQ(c.Read(8).substr(0, 2), Bytes({0, 90}));
  auto md = tunnel_.WaitTCP(1);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].Type, constant::Type::SOCKS4);
  EXPECT_EQ(md[0].Host, "example.com");
  EXPECT_EQ(md[0].InUser, "me");
}

TEST_F(SocksInbound, GarbageAndHalfOpenClientsAreClosed) {
  auto addr = Start();
  for (std::string in : {std::string("GET / HTTP/1.1\r\n\r\n"), std::string(), Bytes({5, 1}),
                         Bytes({5, 1, 0, 5, 1, 0, 1})}) {
    Client c(addr);
    c.Send(in);
    c.ShutWrite();
    bool closed = false;
    auto got = c.ReadAll(&closed);
    EXPECT_TRUE(closed);
    // Only a method choice may come back before the close.
    EXPECT_TRUE(got.empty() || got.rfind(Bytes({5, 0}), 0) == 0) << got.size();
  }
  EXPECT_TRUE(tunnel_.WaitTCP(0).empty());
}

TEST_F(SocksInbound, UdpAssociateAdmitsOnlyWholeDatagramsOfTheClient) {
  auto addr = Start();
  auto udp = NewUDP(addr, &tunnel_, {});
  ASSERT_TRUE(udp) << udp.error().Message();
  Client c(addr);
  c.Send(Bytes({5, 1, 0}));
  EXPECT_EQ(c.Read(2), Bytes({5, 0}));
  c.Send(Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  auto reply = c.Read(10);
  ASSERT_EQ(reply.size(), 10u);
  // The bound address is the stream's local address: the listener's own.
  auto port = std::stoi(addr.substr(addr.rfind(':') + 1));
  EXPECT_EQ(reply, Bytes({5, 0, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff}));
  // The association is added before the reply is read; send the datagrams now.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  auto send = [&](const std::string& d) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  };
  std::string head = Bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 53});
  std::string frag = head;
  frag[2] = 1;
  for (;;) {  // the control task may not have run yet: retry until the first one is routed
    send(head + "first");
    if (!tunnel_.WaitUDP(1).empty()) break;
  }
  send(frag + "fragment");
  send(Bytes({0, 0, 0, 1}));
  send(Bytes({0, 0, 0, 3, 255}) + std::string(255, 'd') + Bytes({0, 53}) + "long");
  auto md = tunnel_.WaitUDP(2);
  ::close(fd);
  auto data = tunnel_.UDPData();
  ASSERT_GE(data.size(), 2u);
  EXPECT_EQ(data.back(), "long");
  for (auto& d : data) EXPECT_NE(d, "fragment");
  EXPECT_EQ(md.back().Type, constant::Type::SOCKS5);
  EXPECT_EQ(md.back().InName, "DEFAULT-SOCKS");
  EXPECT_EQ(md.back().Host, std::string(255, 'd'));
  EXPECT_EQ(md.back().NetWork, constant::NetWork::UDP);
}

TEST(Associations, CountedPerControlConnection) {
  auto ip = *netip::Addr::Parse("::ffff:10.0.0.1");
  AddAssociation(1, ip);
  AddAssociation(1, *netip::Addr::Parse("10.0.0.1"));
  ReleaseAssociation(1, ip);
  EXPECT_TRUE(HasAssociation(1, *netip::Addr::Parse("10.0.0.1")));
  ReleaseAssociation(1, ip);
  EXPECT_FALSE(HasAssociation(1, ip));
  EXPECT_FALSE(HasAssociation(2, ip));
}

}  // namespace
}  // namespace veyra::listener::socks
