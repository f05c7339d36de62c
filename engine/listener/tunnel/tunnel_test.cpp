/*
 * Runs the TCP and UDP forwards over real loopback sockets, with a fake routing core that records
 * the metadata it is given. The tests check what a failed start leaves behind, which target, proxy
 * and additions reach the core, and that a UDP answer finds its way back to the client. Listening
 * on port 0 and asking the handle for its address avoids fixed port numbers.
 */
#include "engine/listener/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include "engine/listener/tunnel/test_support.h"

namespace veyra::listener::tunnel {
namespace {

using testing::ForwardTunnel;

std::uint16_t PortOf(const std::string& hostport) {
  return static_cast<std::uint16_t>(std::stoi(hostport.substr(hostport.rfind(':') + 1)));
}

// A UDP socket on 127.0.0.1 that sends one datagram to `port` and waits (5 s) for an answer.
std::string UdpExchange(std::uint16_t port, const std::string& data) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[2048];
  auto n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // A time-out and an empty answer both give an empty string, so callers should send data that is
  // not empty.
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

TEST(TunnelTest, BadTargetsFailAfterListenAndReleaseTheSocket) {
  ForwardTunnel t;
  // Bind a port, release it, then every failing start on it must leave it free.
  auto probe = New("127.0.0.1:0", "1.2.3.4:80", "", &t);
  ASSERT_TRUE(probe) << probe.error().Message();
  auto addr = (*probe)->Address();
  ASSERT_TRUE((*probe)->Close());
  probe->reset();
  // The targets lack a port, exceed 65535, have an empty port, or are empty altogether.
  for (const char* target : {"127.0.0.1", "1.2.3.4:65536", "host:", ""}) {
    auto tcp = New(addr, target, "", &t);
    ASSERT_FALSE(tcp) << target;
    // This also checks the release: had an earlier round kept the address, New would report a
    // listen error here instead of the target's.
    EXPECT_EQ(tcp.error().Message(), std::string("invalid target address ") + target);
    auto udp = NewUDP(addr, target, "", &t);
    ASSERT_FALSE(udp) << target;
    EXPECT_EQ(udp.error().Message(), std::string("invalid target address ") + target);
  }
  auto again = New(addr, "1.2.3.4:80", "", &t);
  ASSERT_TRUE(again) << again.error().Message();
  // TCP and UDP ports are separate spaces, so this start succeeds while the TCP listener holds the
  // same number.
  auto againUdp = NewUDP(addr, "1.2.3.4:80", "", &t);
  ASSERT_TRUE(againUdp) << againUdp.error().Message();
  // A listen error is reported before the target is looked at.
  auto busy = New(addr, "bad", "", &t);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message().find("invalid target"), std::string::npos)
      << busy.error().Message();
}

TEST(TunnelTest, TcpForwardCarriesTargetProxyAndAdditions) {
  ForwardTunnel t;
  auto l = New("127.0.0.1:0", "example.test:8443", "grp/a", &t,
               {in::WithInName("fwd"), in::WithSpecialProxy("later")});
  ASSERT_TRUE(l) << l.error().Message();
  testing::Client c((*l)->Address());
  c.Send("ping");
  EXPECT_EQ(c.Read(4), "ping");
  auto md = t.WaitTCP(1);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].Type, constant::Type::TUNNEL);
  // The name arrives unresolved as the host, so resolving it is left to the routing core.
  EXPECT_EQ(md[0].Host, "example.test");
  EXPECT_EQ(md[0].DstPort, 8443);
  EXPECT_EQ(md[0].InName, "fwd");
  EXPECT_EQ(md[0].SpecialProxy, "later");  // a later special proxy in the list wins
  EXPECT_EQ(md[0].InPort, PortOf((*l)->Address()));
  (void)(*l)->Close();
  // Close has returned by now, so a new client must not get a connection.
  testing::Client after((*l)->Address());
  EXPECT_FALSE(after.Connected());
}

TEST(TunnelTest, UdpAnswersGoToTheSender) {
  // The target is an echo on loopback; the answer must come back to the client's socket.
  int echo = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The zeroed port lets the system choose one; getsockname then writes it back into a for use in
  // the target.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(echo, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(echo, reinterpret_cast<sockaddr*>(&a), &len);
  // Answers a single datagram and then ends, which lets the join below return after the exchange.
  std::thread server([echo] {
    char buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    auto n = ::recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n >= 0) ::sendto(echo, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
  });
  ForwardTunnel t;
  auto pc = NewUDP("127.0.0.1:0", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "p", &t);
  ASSERT_TRUE(pc) << pc.error().Message();
  EXPECT_EQ(UdpExchange(PortOf((*pc)->Address()), "hello"), "hello");
  server.join();
  ::close(echo);
  // No wait is needed: the fake core records the metadata before it starts the relay, so the
  // record exists once the answer has arrived.
  auto md = t.UDP();
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].Type, constant::Type::TUNNEL);
  EXPECT_EQ(md[0].SpecialProxy, "p");
  EXPECT_EQ(md[0].InPort, PortOf((*pc)->Address()));
}

}  // namespace
}  // namespace veyra::listener::tunnel
