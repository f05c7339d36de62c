// The "ss" outbound through shadowsocks-libev's ss-server on loopback, for every method both
// support: 1 MiB through a TCP echo comes back byte-exact, and UDP echoes come back from the
// echo's address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/outbound/shadowsocks.h"
#include "engine/common/runtime/sync.h"
#include "tests/support/echo.h"
#include "tests/support/ci.h"

// Runs the outbound against a real ss-server child process, one test case per cipher name. A case
// starts the server, waits for its log to report both listeners, builds an outbound with the same
// method, password and port, and runs one coroutine that does the TCP exchange and then the
// datagrams. Failures travel as text: the coroutine returns "" on success or the stage that
// failed, and the test compares that with "". The server must be ready before the outbound dials,
// and both server and echo are locals of the test, so they outlive the exchange.
extern char** environ;

namespace veyra::adapter::outbound {
namespace {

using veyra::testing::Bound;
using veyra::testing::BoundPort;
using veyra::testing::Echo;

using namespace boost::asio::experimental::awaitable_operators;

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

using testing::Bound;
using testing::BoundPort;
using testing::Echo;

// ss-server on a free loopback port; ready once it reports both listeners.
struct SsServer {
  // Stays -1 until a spawn succeeds. The destructor signals only a positive pid, because kill with
  // -1 would reach every process the user may signal.
  pid_t pid = -1;
  std::uint16_t port = 0;
  bool ready = false;
  // Every early return leaves ready false, which the test reports as an unavailable peer instead
  // of a failed exchange.
  SsServer(const std::string& method, const std::string& password) {
    if (access("/usr/bin/ss-server", X_OK) != 0) return;
    int probe = Bound(SOCK_STREAM);
    port = BoundPort(probe);
    // The probe socket only picks a port number. It has to be closed before the spawn, or
    // ss-server could not bind that port.
    close(probe);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output and standard error share the pipe, so the readiness lines are seen on
    // whichever stream they are written to.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string p = std::to_string(port);
    // The -u flag turns on the UDP relay; without it the UDP listener line awaited below would not
    // appear.
    const char* argv[] = {"ss-server", "-s", "127.0.0.1",     "-p", p.c_str(), "-k",
                          password.c_str(), "-m", method.c_str(), "-u", "-v", nullptr};
    int rc = posix_spawn(&pid, "/usr/bin/ss-server", &fa, nullptr, const_cast<char**>(argv),
                         environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or the read loop would never see end of file and would
    // hang when the server exits during start-up.
    close(out[1]);
    if (rc != 0) {
      pid = -1;
      close(out[0]);
      return;
    }
    // Its log says when both sockets listen; reading it waits exactly that long.
    FILE* f = fdopen(out[0], "r");
    char line[512];
    bool tcp = false, udp = false;
    // The flags stick once set, so the two lines may come in either order. End of file, when the
    // server exits early, also ends the loop and leaves ready false.
    while (!(tcp && udp) && fgets(line, sizeof line, f) != nullptr) {
      tcp = tcp || std::strstr(line, "tcp server listening") != nullptr;
      udp = udp || std::strstr(line, "udp server listening") != nullptr;
    }
    ready = tcp && udp;
    // Keep draining its log so it never blocks on a full pipe.
    std::thread([f] {
      char buf[512];
      // This thread owns f from here on. It reaches end of file once the server has gone, so
      // nobody needs to join it.
      while (fgets(buf, sizeof buf, f) != nullptr) {
      }
      fclose(f);
    }).detach();
  }
  ~SsServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Waiting reaps the child, so no zombie is left and the server has ended before the next
      // case starts.
      waitpid(pid, nullptr, 0);
    }
  }
};

std::shared_ptr<ShadowSocks> Outbound(const std::string& method, std::uint16_t port,
                                      bool uot = false) {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = method;
  o.Password = "interop-password";
  o.UDP = true;
  o.UDPOverTCP = uot;
  auto ss = NewShadowSocks(o);
  // A failed construction is recorded here and turned into a null pointer, so callers must check
  // the result before they use it.
  EXPECT_TRUE(ss) << ss.error().Message();
  return ss ? *ss : nullptr;
}

constant::MetadataPtr Target(std::uint16_t port, constant::NetWork net) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = net;
  m->DstIP = *netip::Addr::Parse("127.0.0.1");
  m->DstPort = port;
  return m;
}

constant::Task<Result<void>> WriteAll(constant::Conn& c, const std::vector<std::byte>& data) {
  // Sends slices of at most 50000 bytes. For 1 MiB, 1048576 bytes, that is 20 full slices and a
  // last one of 48576.
  for (std::size_t off = 0; off < data.size(); off += 50000) {
    auto w = co_await c.Write(std::span(data).subspan(off, std::min<std::size_t>(50000, data.size() - off)));
    if (!w) co_return Unexpected(w.error());
  }
  co_return Result<void>{};
}

constant::Task<Result<std::vector<std::byte>>> ReadN(constant::Conn& c, std::size_t n) {
  std::vector<std::byte> got(n);
  std::size_t have = 0;
  while (have < n) {
    // A read may deliver less than asked for, so each one fills the part of the buffer still
    // empty, from offset have on.
    auto r = co_await c.Read(std::span(got).subspan(have));
    if (!r) co_return Unexpected(r.error());
    have += *r;
  }
  co_return got;
}

constant::Task<std::string> Exchange(std::shared_ptr<ShadowSocks> ss, std::uint16_t tcpPort,
                                     std::uint16_t udpPort, std::vector<std::byte> data) {
  auto ctx = context::Context::Background();
  auto c = co_await ss->DialContext(ctx, Target(tcpPort, constant::NetWork::TCP), {});
  if (!c) co_return "dial: " + c.error().Message();
  // Writing and reading run together because the echo answers while data is still being sent.
  // Writing everything first could fill the buffers in both directions and stall.
  auto [w, r] = co_await (WriteAll(**c, data) && ReadN(**c, data.size()));
  (*c)->Close();
  if (!w) co_return "write: " + w.error().Message();
  if (!r) co_return "read: " + r.error().Message();
  if (*r != data) co_return "tcp echo differs";

  auto pc = co_await ss->ListenPacketContext(ctx, Target(udpPort, constant::NetWork::UDP), {});
  if (!pc) co_return "listen packet: " + pc.error().Message();
  auto echo = constant::MakeUDPAddr(netip::AddrPort(*netip::Addr::Parse("127.0.0.1"), udpPort));
  // Each reply is awaited before the next send, so a reply is compared with the one message still
  // outstanding.
  for (int i = 0; i < 3; ++i) {
    std::string msg = "datagram " + std::to_string(i);
    auto sent = co_await (*pc)->WriteTo(std::as_bytes(std::span(msg)), echo);
    if (!sent) co_return "udp write: " + sent.error().Message();
    std::byte buf[2048];
    auto got = co_await (*pc)->ReadFrom(buf);
    if (!got) co_return "udp read: " + got.error().Message();
    if (std::string(reinterpret_cast<char*>(buf), got->first) != msg) co_return "udp data differs";
    // Matching bytes are not enough: the source handed back with the datagram must be present and
    // equal the echo's address and port.
    if (!got->second || got->second->String() != echo->String())
      co_return "udp source " + (got->second ? got->second->String() : std::string("<nil>"));
  }
  (*pc)->Close();
  co_return "";
}

class SsInterop : public ::testing::TestWithParam<const char*> {};

TEST_P(SsInterop, TcpAndUdpEchoThroughSsServer) {
  SsServer server(GetParam(), "interop-password");
  if (!server.ready) PEER_UNAVAILABLE("ss-server could not start");
  Echo echo;
  auto ss = Outbound(GetParam(), server.port);
  ASSERT_NE(ss, nullptr);
  std::vector<std::byte> data(1 << 20);
  // The fixed seed gives the same bytes on every run, so a mismatch can be reproduced. The
  // conversion to a byte keeps the low 8 bits of each number.
  std::mt19937 rng(42);
  for (auto& b : data) b = std::byte(rng());
  auto err = runtime::RunSync(Exchange(ss, BoundPort(echo.tcp), BoundPort(echo.udp), data));
  EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(Methods, SsInterop,
                         ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                           "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                                           "aes-256-cfb", "aes-128-ctr", "chacha20",
                                           "chacha20-ietf", "rc4-md5"),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "aes-128-gcm" becomes "aes_128_gcm".
                           std::string s = info.param;
                           for (auto& ch : s)
                             if (ch == '-') ch = '_';
                           return s;
                         });

}  // namespace
}  // namespace veyra::adapter::outbound
