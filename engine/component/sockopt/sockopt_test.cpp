/*
 * Checks the reuse options by reading them back from real UDP sockets, for a direct connection, a
 * wrapped one and one opened with the dialer's own option, and checks the error from an invalid
 * descriptor.
 */
#include "engine/component/sockopt/sockopt.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "engine/common/net/wrapper.h"
#include "engine/common/runtime/sync.h"
#include "engine/component/dialer/dialer.h"

namespace veyra::component::sockopt {
namespace {

std::pair<int, int> Reuse(int fd) {
  // Starting at -1 makes a failed getsockopt show up as a mismatch, since none of the expected
  // pairs holds -1.
  int a = -1, p = -1;
  socklen_t n = sizeof a;
  getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &a, &n);
  getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &p, &n);
  return {a, p};
}

TEST(Sockopt, ReuseReachesSocketsThatOfferTheirDescriptor) {
  auto pc = runtime::RunSync(dialer::ListenPacket(context::Context(), "udp4", "127.0.0.1:0", {}));
  ASSERT_TRUE(pc) << pc.error().String();
  auto* raw = dynamic_cast<RawConn*>(pc->get());
  ASSERT_NE(raw, nullptr);
  int fd = *raw->RawFd();
  EXPECT_EQ(Reuse(fd), (std::pair{0, 0}));
  ASSERT_TRUE(UDPReuseaddr(**pc));
  EXPECT_EQ(Reuse(fd), (std::pair{1, 1}));

  // A wrapper does not offer the descriptor: left alone, no error.
  auto again =
      runtime::RunSync(dialer::ListenPacket(context::Context(), "udp4", "127.0.0.1:0", {}));
  // Read before the move below, which leaves `again` without a connection to ask.
  int fd2 = *dynamic_cast<RawConn*>(again->get())->RawFd();
  net::PacketConnWrapper wrapped(std::move(*again));
  EXPECT_TRUE(UDPReuseaddr(wrapped));
  EXPECT_EQ(Reuse(fd2), (std::pair{0, 0}));

  // The dialer's option sets both before binding.
  auto reused = runtime::RunSync(dialer::ListenPacket(context::Context(), "udp4", "127.0.0.1:0", {},
                                                      {dialer::WithAddrReuse(true)}));
  ASSERT_TRUE(reused);
  EXPECT_EQ(Reuse(*dynamic_cast<RawConn*>(reused->get())->RawFd()), (std::pair{1, 1}));
}

TEST(Sockopt, ErrorOfAClosedDescriptor) {
  // No open descriptor is ever -1, so both setsockopt calls fail with EBADF without a socket being
  // needed.
  auto r = RawConnReuseaddr(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "bad file descriptor");
}

}  // namespace
}  // namespace veyra::component::sockopt
