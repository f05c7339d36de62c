/*
 * Drives the SOCKS listener over loopback with hand-written protocol bytes and checks both the
 * replies on the wire and the metadata that reaches a fake tunnel. The fixture opens the inbound
 * filter and starts a stream listener on a free port; its tunnel echoes, so data coming back
 * proves the whole path. The UDP tests need an association entry first, made either by a real
 * control connection or by a direct call. The allowed addresses and the handshake bound live
 * outside the fixture, so TearDown puts them back.
 */
#include "engine/listener/socks/socks.h"

#include <gtest/gtest.h>

#include "engine/common/runtime/sync.h"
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
  // Port 0 lets the kernel pick a free port, and the returned address carries the real one.
  // Without a store, clients are served with no login.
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
  // Declared before the listener and so destroyed after it: the listener is given a bare pointer
  // to this tunnel.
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
  // Type 3 is a domain name, here of length 4; its final dot is gone from Host below. The payload
  // travels with the request, so bytes read past the handshake must still reach the tunnel.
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
  // Each client stalls at another stage: nothing sent, a version byte, a request cut short, and a
  // SOCKS4 header cut short. Waiting for these closes outlasts the bound, so the ping below shows
  // that the tunnel is no longer under it.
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
  // Only the first CONNECT reached the tunnel; the association and the refused request did not.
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
    // The server sees end of input here, so these clients need not wait for the handshake bound.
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
  // The UDP socket takes the stream listener's port number, since the table is keyed by the
  // control connection's local port.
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
  // The association is in the table before the reply left: the first datagram is routed.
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
  send(head + "first");
  ASSERT_EQ(tunnel_.WaitUDP(1).size(), 1u);
  send(frag + "fragment");
  send(Bytes({0, 0, 0, 1}));
  // Sent last: one loop reads the socket, so once this datagram arrives over loopback the fragment
  // and the cut header have already been judged. 255 is the longest name one length byte can
  // express.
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

// Keeps the UDP datagrams it is handed.
class KeepingTunnel final : public constant::Tunnel {
 public:
  void HandleTCPConn(constant::StreamPtr c, constant::MetadataPtr) override { c->Close(); }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override {
    std::lock_guard lock(mu_);
    packets_.push_back(std::move(p));
    cv_.notify_all();
  }
  constant::NatTable& GetNatTable() override { std::abort(); }
  // Returns null when nothing arrives within 5 seconds, so a lost datagram fails the test and does
  // not hang it.
  constant::UDPPacketPtr Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !packets_.empty(); });
    if (packets_.empty()) return nullptr;
    auto p = std::move(packets_.front());
    packets_.erase(packets_.begin());
    return p;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<constant::UDPPacketPtr> packets_;
};

// A batch of replies reaches the client framed, each with its own source, in order.
TEST(SocksUdp, BatchedRepliesReachTheClientFramedInOrder) {
  KeepingTunnel tunnel;
  auto udp = NewUDP("127.0.0.1:0", &tunnel, {});
  ASSERT_TRUE(udp) << udp.error().Message();
  const auto port = netip::AddrPort::Parse((*udp)->Address())->port();
  const auto lo = *netip::Addr::Parse("127.0.0.1");
  // No control connection exists in this test; without this entry the datagram would be dropped.
  AddAssociation(port, lo);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  const std::string d = Bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 53}) + "query";
  ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  auto p = tunnel.Wait();
  ASSERT_TRUE(p);
  // More replies than one sendmmsg takes, from two sources in turn.
  const constant::Addr srcs[] = {
      constant::MakeUDPAddr(*netip::AddrPort::Parse("10.0.0.1:53")),
      constant::MakeUDPAddr(*netip::AddrPort::Parse("[2001:db8::1]:443"))};
  constexpr int kCount = 2 * net::UdpConn::kWriteBatch + 5;
  std::vector<std::string> replies;
  std::vector<constant::WriteBackDatagram> batch;
  // All strings are made before a view is taken of them: growing the vector can move short
  // strings, whose bytes lie inside the string object.
  for (int i = 0; i < kCount; ++i) replies.push_back("reply " + std::to_string(i));
  for (int i = 0; i < kCount; ++i)
    batch.push_back({std::as_bytes(std::span(replies[i])), &srcs[i % 2]});
  auto r = runtime::RunSync(p->WriteBackBatch(batch));
  EXPECT_TRUE(r) << r.error().Message();
  for (int i = 0; i < kCount; ++i) {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << i;
    // The header is 10 bytes for IPv4 (4 + 4 + 2) and 22 for IPv6 (4 + 16 + 2); port 443 is 0x01
    // 0xbb.
    const std::string head = i % 2 == 0 ? Bytes({0, 0, 0, 1, 10, 0, 0, 1, 0, 53})
                                        : Bytes({0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0,
                                                 0, 0, 0, 0, 0,    0,    0,    0,    1, 1, 0xbb});
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), head + replies[i]) << i;
  }
  p->Drop();
  ::close(fd);
  ReleaseAssociation(port, lo);
}

TEST(Associations, CountedPerControlConnection) {
  auto ip = *netip::Addr::Parse("::ffff:10.0.0.1");
  AddAssociation(1, ip);
  // The mapped and the plain form share one key, so the count goes 1, 2, then 1 after the first
  // release, and the entry is gone after the second.
  AddAssociation(1, *netip::Addr::Parse("10.0.0.1"));
  ReleaseAssociation(1, ip);
  EXPECT_TRUE(HasAssociation(1, *netip::Addr::Parse("10.0.0.1")));
  ReleaseAssociation(1, ip);
  EXPECT_FALSE(HasAssociation(1, ip));
  EXPECT_FALSE(HasAssociation(2, ip));
}

}  // namespace
}  // namespace veyra::listener::socks
