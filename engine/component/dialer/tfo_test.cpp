/*
 * Exercises the lazy connection against a small blocking server on loopback: waiting reads, the
 * time window, the first write as the dial, and retries after a refused dial. Whether the request
 * packet really carries data depends on kernel settings, so that check runs in a child process
 * inside its own network namespace. The outer test starts this same binary with an environment
 * variable that unlocks the inner one, and judges it by its exit status.
 */
#include "engine/component/dialer/tfo.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "engine/common/runtime/sync.h"
#include "engine/component/dialer/dialer.h"

namespace veyra::component::dialer {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using context::Context;

// The span points into the caller's text, which must outlive the write; the tests pass literals.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

// as_tuple hands a timer error back as a value, so an aborted wait is not thrown from here.
Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A blocking loopback server on its own thread: accepts one connection, reads `want.size()`
// bytes, answers "xyz" and reports what it read and whether the SYN carried data.
struct Server {
  explicit Server(std::size_t want, bool fastOpen = false) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fastOpen) {
      // On a listening socket this option is the limit of pending Fast Open requests, not an
      // on/off switch.
      int qlen = 16;
      setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero, so the kernel picks a free port, and getsockname below reads back
    // which one.
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd, 8);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // Started once the socket listens and `port` is set, so a client may connect as soon as the
    // constructor returns.
    thread = std::thread([this, want] {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      tcp_info info{};
      socklen_t n = sizeof info;
      getsockopt(c, IPPROTO_TCP, TCP_INFO, &info, &n);
      synData = info.tcpi_options & TCPI_OPT_SYN_DATA;
      std::string buf(want, '\0');
      std::size_t got = 0;
      // TCP may deliver the bytes in pieces. The loop ends at `want` bytes, or early on end of
      // stream or an error, and then keeps what arrived.
      while (got < want) {
        auto r = read(c, buf.data() + got, want - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      read_ = buf.substr(0, got);
      (void)!write(c, "xyz", 3);
      close(c);
    });
  }
  ~Server() {
    // Shutdown wakes an accept that no client ever reached, which lets the join finish. The
    // descriptor is closed after the join, so the thread never uses a closed one.
    shutdown(fd, SHUT_RDWR);
    thread.join();
    close(fd);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  std::string Read() {
    // Joining first makes read_ and synData complete and visible to the caller. The empty thread
    // put in its place keeps the destructor's join valid.
    thread.join();
    thread = std::thread([] {});
    return read_;
  }

  int fd = -1;
  unsigned short port = 0;
  std::thread thread;
  std::string read_;
  bool synData = false;
};

bool ClientFastOpenOn() {
  std::ifstream f("/proc/sys/net/ipv4/tcp_fastopen");
  int v = 0;
  f >> v;
  // Bit 0 enables the client side. An unreadable file leaves v at 0, which counts as off.
  return v & 1;
}

// The reference cast throws if the connection is of another type, rather than yielding null.
TfoConn& AsTfo(ConnPtr& c) { return dynamic_cast<TfoConn&>(*c); }

TEST(Tfo, CloseWakesTheWaitingReader) {
  // Nothing is dialed in this test, because the one write comes after Close, so port 9 needs no
  // listener.
  auto c = DialTFO(runtime::DefaultExecutor(), PlatformDialer{}, "tcp4", "127.0.0.1:9");
  auto [read, closedAfter] = runtime::RunSync([](ConnPtr& c) -> Task<std::pair<Error, bool>> {
    std::byte buf[8];
    auto start = std::chrono::steady_clock::now();
    auto rd = [&]() -> Task<Result<std::size_t>> { co_return co_await c->Read(buf); };
    auto closer = [&]() -> Task<void> {
      co_await Sleep(20ms);
      c->Close();
    };
    // Both coroutines must finish. The closer returns void and adds nothing to the result, so r is
    // the reader's result alone.
    auto r = co_await (rd() && closer());
    co_return std::pair{r.error(), std::chrono::steady_clock::now() - start < 1s};
  }(c));
  EXPECT_TRUE(read.Is(ErrUnexpectedEOF()));
  EXPECT_TRUE(closedAfter);  // at once, not at the end of the 5 s window
  auto w = runtime::RunSync(c->Write(Bytes("abc")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().String(), "io: read/write on closed pipe");
}

TEST(Tfo, WindowBoundsReadsAndTheFirstWrite) {
  // A short window stands in for the 5 s one.
  auto c = DialTFO(runtime::DefaultExecutor(), PlatformDialer{}, "tcp4", "127.0.0.1:9", 50ms);
  std::byte buf[8];
  // With no write to start a dial, this read sleeps until the 50 ms are over. The write that
  // follows therefore dials with an expired context and reports the deadline, not a refused
  // connection.
  auto r = runtime::RunSync(c->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnexpectedEOF()));
  auto w = runtime::RunSync(c->Write(Bytes("late")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrDeadlineExceeded())) << w.error().String();
}

TEST(Tfo, FirstWriteDialsAndFailedDialCanBeRetried) {
  if (!ClientFastOpenOn()) GTEST_SKIP() << "client Fast Open is off on this host";
  int closedPort;
  {
    // Borrows a free port number: leaving the scope closes the listener, so later connects to that
    // port are refused.
    Server probe(0);
    closedPort = probe.port;
  }
  auto refused = DialTFO(runtime::DefaultExecutor(), PlatformDialer{}, "tcp4",
                         "127.0.0.1:" + std::to_string(closedPort));
  // The second round shows that the first failure left the object unconnected and still able to
  // dial.
  for (int i = 0; i < 2; ++i) {
    auto w = runtime::RunSync(refused->Write(Bytes("abc")));
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().String().find("connection refused"), std::string::npos);
    EXPECT_TRUE(AsTfo(refused).NeedHandshake());
  }

  Server s(3);
  auto c = DialTFO(runtime::DefaultExecutor(), PlatformDialer{}, "tcp4", s.Address());
  auto& t = AsTfo(c);
  EXPECT_TRUE(t.NeedAdditionalReadDeadline());
  EXPECT_EQ(t.Upstream(), nullptr);
  c->SetDeadline(constant::DeadlineClock::now());  // lost before the dial: no effect
  auto w = runtime::RunSync(c->Write(Bytes("abc")));
  ASSERT_TRUE(w) << w.error().String();
  EXPECT_EQ(*w, 3u);
  EXPECT_FALSE(t.NeedAdditionalReadDeadline());
  EXPECT_NE(t.Upstream(), nullptr);
  std::byte buf[8];
  auto r = runtime::RunSync(c->Read(buf));
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "xyz");
  EXPECT_EQ(s.Read(), "abc");
  // The address now comes from the real connection; before the dial it would be an empty
  // placeholder.
  EXPECT_EQ(constant::EndpointOf(c->RemoteAddr())->port(), s.port);
}

// Runs in a network namespace of its own (see SynCarriesTheFirstWrite), where Fast Open can
// be switched on without a cookie on both ends.
TEST(TfoNetns, Inner) {
  if (!std::getenv("VEYRA_TFO_NETNS")) GTEST_SKIP() << "runs inside the namespace only";
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that adding IFF_UP keeps the others.
  ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &req), 0);
  req.ifr_flags |= IFF_UP;
  ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &req), 0);
  close(fd);
  {
    // Client and server on, neither asks for a cookie.
    std::ofstream f("/proc/sys/net/ipv4/tcp_fastopen");
    // The stream writes the sum in decimal: 1 + 2 + 4 + 512 = 519.
    f << (0x1 | 0x2 | 0x4 | 0x200);
    ASSERT_TRUE(f.good());
  }
  Server s(3, true);
  auto c = runtime::RunSync(DialContext(Context(), "tcp4", s.Address(), {WithTFO(true)}));
  ASSERT_TRUE(c) << c.error().String();
  // Dialing has returned, yet nothing is connected: the handshake waits for the first write.
  ASSERT_TRUE(AsTfo(*c).NeedHandshake());
  // A reader that waits for the dial, and the write that makes it.
  auto [read, wrote] =
      runtime::RunSync([](constant::Conn& c) -> Task<std::pair<std::string, bool>> {
        std::byte buf[8];
        auto rd = [&]() -> Task<Result<std::size_t>> { co_return co_await c.Read(buf); };
        auto wr = [&]() -> Task<Result<std::size_t>> {
          co_await Sleep(10ms);  // the reader is waiting first
          co_return co_await c.Write(Bytes("abc"));
        };
        auto [r, w] = co_await (rd() && wr());
        co_return std::pair{r ? std::string(reinterpret_cast<char*>(buf), *r) : r.error().String(),
                            w.has_value()};
      }(**c));
  EXPECT_TRUE(wrote);
  EXPECT_EQ(read, "xyz");
  EXPECT_EQ(s.Read(), "abc");
  EXPECT_TRUE(s.synData);  // the server took the data from the SYN
  tcp_info info{};
  socklen_t n = sizeof info;
  // The descriptor is the real connection's, so this query has to follow the write; before it
  // NativeHandle gives -1.
  getsockopt((*c)->NativeHandle(), IPPROTO_TCP, TCP_INFO, &info, &n);
  EXPECT_TRUE(info.tcpi_options & TCPI_OPT_SYN_DATA);
}

TEST(TfoNetns, SynCarriesTheFirstWrite) {
  if (std::getenv("VEYRA_TFO_NETNS")) GTEST_SKIP();
  bool ci = std::getenv("CI") != nullptr;
  // Probes whether a namespace can be created at all. On CI a refusal is a failure, so the check
  // can't vanish there as a quiet skip.
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) {
    if (ci) FAIL() << "cannot create a network namespace";
    GTEST_SKIP() << "cannot create a network namespace (needs root)";
  }
  char self[4096];
  // readlink adds no terminator, so one byte of the buffer is held back for the zero written
  // below.
  auto n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  std::string cmd = std::string("VEYRA_TFO_NETNS=1 unshare -n '") + self +
                    "' --gtest_filter=TfoNetns.Inner --gtest_brief=1";
  int status = std::system(cmd.c_str());
  // The exit code means something only if the shell ended normally, so this is checked before it
  // is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace veyra::component::dialer
