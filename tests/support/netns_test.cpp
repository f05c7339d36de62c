// The namespace pair: each side reaches the other over the veth and nothing else, sockets
// made under Enter live in that side, and the shim delays and drops what it is asked to.
#include "tests/support/netns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

namespace veyra::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A UDP socket bound to addr:0 in the current namespace, with a receive time-out.
int Bound(const std::string& addr, std::uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  timeval tv{0, 300000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int buf = 4 << 20;  // every datagram of a burst fits
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
  return fd;
}

sockaddr_in To(const std::string& addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return sa;
}

TEST(NetnsPairTest, SidesReachEachOtherOnly) {
  NetnsPair net;
  if (!net.Ok()) NETNS_UNAVAILABLE(net.Error());
  std::string out;
  EXPECT_EQ(net.Run(NetnsPair::kA, {"ip", "-o", "-4", "addr", "show", "dev", net.Device(NetnsPair::kA)}, &out), 0);
  EXPECT_NE(out.find("10.99.0.1/24"), std::string::npos) << out;
  EXPECT_NE(net.Run(NetnsPair::kB, {"false"}), 0);

  std::uint16_t pb = 0, pa = 0;
  int b = -1, a = -1;
  {
    auto in = net.Enter(NetnsPair::kB);
    ASSERT_TRUE(in.Ok());
    b = Bound(net.AddrB(), &pb);
  }
  {
    auto in = net.Enter(NetnsPair::kA);
    a = Bound(net.AddrA(), &pa);
  }
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // B's address exists only in B: the test's own namespace cannot bind it.
  std::uint16_t unused = 0;
  EXPECT_LT(Bound(net.AddrB(), &unused), 0);
  auto to = To(net.AddrB(), pb);
  ASSERT_EQ(sendto(a, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
  char buf[16];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ASSERT_EQ(recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl), 2);
  char ip[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip), "10.99.0.1");
  EXPECT_EQ(ntohs(from.sin_port), pa);
  close(a);
  close(b);
}

TEST(NetnsPairTest, ShimDelaysAndDrops) {
  NetnsPair net({.aToB = {.delayMs = 20, .loss = 0.1, .seed = 7}, .bToA = {.delayMs = 15}});
  if (!net.Ok()) NETNS_UNAVAILABLE(net.Error());
  std::uint16_t pb = 0, pa = 0;
  int b = -1, a = -1;
  {
    auto in = net.Enter(NetnsPair::kB);
    b = Bound(net.AddrB(), &pb);
  }
  {
    auto in = net.Enter(NetnsPair::kA);
    a = Bound(net.AddrA(), &pa);
  }
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const int n = 300;
  auto tb = To(net.AddrB(), pb), ta = To(net.AddrA(), pa);
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(sendto(a, &i, sizeof i, 0, reinterpret_cast<sockaddr*>(&tb), sizeof tb), 4);
  int atB = 0, back = 0, v = 0;
  while (recv(b, &v, sizeof v, 0) == 4) {
    ++atB;
    sendto(b, &v, sizeof v, 0, reinterpret_cast<sockaddr*>(&ta), sizeof ta);
  }
  std::chrono::milliseconds first{0};
  while (recv(a, &v, sizeof v, 0) == 4)
    if (back++ == 0)
      first = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  // Both delays lie on a round trip; the way back loses nothing.
  EXPECT_GE(first.count(), 35);
  EXPECT_EQ(back, atB);
  EXPECT_GT(atB, n * 8 / 10);
  EXPECT_LT(atB, n);
  auto ab = net.StopShim(NetnsPair::kA);
  auto ba = net.StopShim(NetnsPair::kB);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->in, std::uint64_t(n));
  EXPECT_EQ(ab->dropped, std::uint64_t(n - atB));
  EXPECT_EQ(ba->dropped, 0u);
  EXPECT_EQ(ba->sent, std::uint64_t(back));
  close(a);
  close(b);
}

}  // namespace
}  // namespace veyra::testing
