#include "engine/listener/server/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/constant/metadata.h"
#include "engine/listener/http/test_support.h"

namespace veyra::listener::server {
namespace {

TEST(ServerRules, ListenListAndDefaultAdditions) {
  EXPECT_EQ(SplitListen("127.0.0.1:1,[::1]:2"),
            (std::vector<std::string>{"127.0.0.1:1", "[::1]:2"}));
  EXPECT_EQ(SplitListen(""), (std::vector<std::string>{""}));
  EXPECT_EQ(SplitListen("a,,b"), (std::vector<std::string>{"a", "", "b"}));

  constant::Metadata m;
  m.SpecialRules = "x";
  in::ApplyAdditions(m, DefaultAdditions({}, "DEFAULT-VMESS"));
  EXPECT_EQ(m.InName, "DEFAULT-VMESS");
  EXPECT_EQ(m.SpecialRules, "");
  constant::Metadata n;
  in::ApplyAdditions(n, DefaultAdditions({in::WithInName("mine")}, "DEFAULT-VMESS"));
  EXPECT_EQ(n.InName, "mine");
}

// True once `w` expired, polled (the loops' tasks run on the runtime's threads).
template <class T>
bool Released(const std::weak_ptr<T>& w) {
  for (int i = 0; i < 500 && !w.expired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return w.expired();
}

// The loops end after Close: each holds its socket, so the socket is released only then.
TEST(ServerRules, SocketsAddrListAndClose) {
  std::weak_ptr<in::TcpListener> tcp;
  std::weak_ptr<net::UdpConn> udp;
  std::string tcpAddr, udpAddr;
  {
    Sockets s;
    auto u = s.OpenUDP("127.0.0.1:0");
    ASSERT_TRUE(u);
    auto l = s.OpenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    tcp = *l;
    udp = *u;
    s.ServeTCP(*l, [](constant::StreamPtr c) -> constant::Task<void> {
      c->Close();
      co_return;
    });
    s.ServeUDP(*u, [](constant::WaitReadResult r) {
      if (r.release) r.release();
    });
    auto list = s.AddrList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->String(), (*l)->Addr()->String());
    EXPECT_EQ(list[1]->String(), (*u)->LocalAddr()->String());
    tcpAddr = list[0]->String();
    // A connection is served while running.
    testing::Client c(tcpAddr);
    EXPECT_TRUE(c.Connected());
    bool closed = false;
    c.ReadAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(s.Closed());
    EXPECT_TRUE(s.Close());
    EXPECT_TRUE(s.Closed());
    EXPECT_TRUE(s.AddrList().empty());
  }
  EXPECT_TRUE(Released(tcp));
  EXPECT_TRUE(Released(udp));
  EXPECT_FALSE(testing::Client(tcpAddr).Connected());
}

// A server that is never kept (a failed start) closes its sockets when it goes.
TEST(ServerRules, DroppedSocketsFreeTheirAddresses) {
  std::string addr;
  {
    Sockets s;
    auto l = s.OpenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = (*l)->Addr()->String();
    ASSERT_TRUE(s.OpenUDP(addr));
  }
  Sockets again;
  EXPECT_TRUE(again.OpenTCP(addr));
  EXPECT_TRUE(again.OpenUDP(addr));
}

}  // namespace
}  // namespace veyra::listener::server
