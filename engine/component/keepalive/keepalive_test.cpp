/*
 * Checks the keep-alive settings by reading the options back from real sockets. Each test changes
 * the process-wide values, passes them through the dialer settings or straight to a connection,
 * and the fixture resets them afterwards.
 */
#include "engine/component/keepalive/keepalive.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "engine/common/net/test_util.h"

namespace veyra::component::keepalive {
namespace {

using namespace std::chrono_literals;

struct Probe {
  int on, idle, interval;
  bool operator==(const Probe&) const = default;
};

Probe Read(int fd) {
  Probe p{};
  socklen_t n = sizeof(int);
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &p.on, &n);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &p.idle, &n);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &p.interval, &n);
  return p;
}

class KeepAliveTest : public ::testing::Test {
 protected:
  void SetUp() override { fd = socket(AF_INET, SOCK_STREAM, 0); }
  void TearDown() override {
    close(fd);
    // The settings outlive the fixture, so without this reset one test's idle time would reach the
    // next.
    SetKeepAliveIdle(0s);
    SetKeepAliveInterval(0s);
    SetDisableKeepAlive(false);
  }
  int fd = -1;
};

TEST_F(KeepAliveTest, DialerSettingsReachTheSocket) {
  struct Case {
    Duration idle, interval;
    bool off;
    Probe want;
  } cases[] = {
      // Zero means 15 s, set explicitly rather than the kernel's 7200 s / 75 s.
      {0s, 0s, false, {1, 15, 15}},
      {30s, 5s, false, {1, 30, 5}},
      {30s, 5s, true, {0, 30, 5}},
  };
  // The cases share one socket and their order matters: switching off writes SO_KEEPALIVE alone,
  // so the third case still reads the 30 s and 5 s left by the second.
  for (const auto& c : cases) {
    SetKeepAliveIdle(c.idle);
    SetKeepAliveInterval(c.interval);
    SetDisableKeepAlive(c.off);
    Settings d;
    SetNetDialer(d);
    EXPECT_EQ(d.Config.Enable, !c.off);
    EXPECT_EQ(d.KeepAlive, c.off ? Duration(-1) : Duration(0));
    ASSERT_TRUE(ApplyToSocket(fd, d));
    EXPECT_EQ(Read(fd), c.want) << c.idle.count() << " off=" << c.off;
  }
}

TEST_F(KeepAliveTest, TCPKeepAliveTouchesOnlyPlainTcp) {
  SetKeepAliveIdle(20s);
  net::testing::FakeStream fake;
  TCPKeepAlive(fake);  // no descriptor: nothing to do, nothing fails
  auto pair = runtime::RunSync(net::testing::MakeTcpPair());
  TCPKeepAlive(*pair.a);
  // The interval was left at 0, hence 15.
  EXPECT_EQ(Read(pair.a->NativeHandle()), (Probe{1, 20, 15}));
}

TEST_F(KeepAliveTest, SwitchingOffNotifiesSubscribers) {
  std::promise<bool> got;
  auto closer = KeepAliveChanged().Register([&](bool v) { got.set_value(v); });
  SetDisableKeepAlive(true);
  EXPECT_TRUE(got.get_future().get());
  // TearDown emits again, when `got` no longer exists, so the subscription must end here.
  closer->Close();
}

}  // namespace
}  // namespace veyra::component::keepalive
