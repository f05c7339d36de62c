/*
 * Checks the socket-to-process lookup against real kernel sockets: first ones the test opens
 * itself, then one held by a process running under another uid, and last a whole proxied HTTP
 * request whose routing depends on the process found. The final test sets process-wide state in
 * the tunnel, the log and the inbound address list, and resets it before it ends. Where root,
 * socat or curl is missing, the tests that need them fail if InCI() holds and skip otherwise.
 */
#include "engine/component/process/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <thread>

#include "engine/adapter/adapter.h"
#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/outbound/direct.h"
#include "engine/adapter/outbound/reject.h"
#include "engine/listener/mixed/mixed.h"
#include "engine/log/log.h"
#include "engine/rules/parser.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/ci.h"
#include "tests/support/peer.h"

namespace veyra::component::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using veyra::testing::InCI;

// For literals known to parse: the result is dereferenced without a check.
netip::Addr IP(const char* s) { return *netip::Addr::Parse(s); }

// The running test binary as /proc resolves it, so the expected path holds wherever the build puts
// it.
std::string Self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(FindProcessName, OwnSocketsByFamilyAndNetwork) {
  asio::io_context io;
  // Port 0 lets the kernel pick a free port, read back below. The acceptor has to stay open during
  // the lookups.
  asio::ip::tcp::acceptor tcp(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto tport = tcp.local_endpoint().port();
  auto o = FindProcessName("tcp", IP("127.0.0.1"), tport);
  ASSERT_TRUE(o) << o.error().String();
  EXPECT_EQ(o->Path, Self());
  EXPECT_EQ(o->Uid, getuid());
  // Another address on the port, or UDP, is not this socket.
  EXPECT_EQ(FindProcessName("tcp", IP("127.0.0.2"), tport).error().String(), "process not found");
  // The address and port belong to a live socket here, so the error can only come from the network
  // name.
  EXPECT_EQ(FindProcessName("sctp", IP("127.0.0.1"), tport).error().String(), "invalid network");

  // An IPv6 socket holding an IPv4-mapped address is not found by an IPv4 lookup.
  asio::ip::tcp::acceptor v6(io, asio::ip::tcp::v6());
  // Must come before the bind: a socket limited to IPv6 cannot bind an IPv4-mapped address.
  v6.set_option(asio::ip::v6_only(false));
  v6.bind({asio::ip::make_address("::ffff:127.0.0.1"), 0});
  v6.listen();
  auto p6 = v6.local_endpoint().port();
  EXPECT_EQ(FindProcessName("tcp", IP("127.0.0.1"), p6).error().String(), "process not found");
  EXPECT_TRUE(FindProcessName("tcp", IP("::ffff:127.0.0.1"), p6));

  // UDP on the unspecified address answers for any address of its family.
  asio::ip::udp::socket any(io, {asio::ip::make_address("0.0.0.0"), 0});
  auto uport = any.local_endpoint().port();
  // The address need not belong to this machine; the unspecified bind matches by family and port
  // alone.
  auto u = FindProcessName("udp", IP("192.168.1.2"), uport);
  ASSERT_TRUE(u) << u.error().String();
  EXPECT_EQ(u->Path, Self());
  EXPECT_FALSE(FindProcessName("tcp", IP("192.168.1.2"), uport));
  EXPECT_FALSE(FindProcessName("udp", IP("::1"), uport));
}

TEST(FindProcessName, AnotherUsersProcess) {
  // Root is needed to start socat under another uid and to read that process's entries in /proc.
  if (geteuid() != 0 || access("/usr/bin/socat", X_OK) != 0) {
    if (InCI()) FAIL() << "needs root and socat";
    GTEST_SKIP() << "needs root and socat";
  }
  std::uint16_t port;
  {
    // The probe only finds a free UDP port. It closes at the end of this block so that socat can
    // bind the same port.
    asio::io_context io;
    asio::ip::udp::socket probe(io, {asio::ip::make_address("0.0.0.0"), 0});
    port = probe.local_endpoint().port();
  }
  auto log = std::filesystem::temp_directory_path() / ("veyra-socat-" + std::to_string(getpid()));
  testing::Peer socat(
      {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "/usr/bin/socat", "-u",
       "UDP-RECV:" + std::to_string(port) + ",bind=0.0.0.0", "OPEN:/dev/null"},
      log);
  // An outside process cannot be awaited: ask until its socket is bound.
  Result<Owner> o = Unexpected("not asked");
  // The initial error makes the loop ask at least once. With 200 tries 20 ms apart it gives up
  // after roughly four seconds.
  for (int i = 0; i < 200 && !o; ++i) {
    o = FindProcessName("udp", IP("127.0.0.1"), port);
    if (!o) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(o) << o.error().String() << socat.Log();
  EXPECT_EQ(o->Path, "/usr/bin/socat");
  EXPECT_EQ(o->Uid, 65534u);
  std::filesystem::remove(log);
}

}  // namespace
}  // namespace veyra::component::process

namespace veyra::component::process {
namespace {

// One HTTP answer per connection, from a thread of its own.
class TinyOrigin {
 public:
  TinyOrigin() {
    // Started in the constructor's body, when the acceptor and the stop flag it uses are already
    // constructed.
    thread_ = std::thread([this] {
      while (true) {
        boost::system::error_code ec;
        asio::ip::tcp::socket s(io_);
        acc_.accept(s, ec);
        if (ec || stop_) return;
        char buf[1024];
        // One read is enough, since the answer does not depend on the request.
        s.read_some(asio::buffer(buf), ec);
        asio::write(
            s, asio::buffer(std::string("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nok\n")), ec);
      }
    });
  }
  // The thread blocks in accept, so the flag alone would not end it. The flag is set first, then a
  // connection wakes the loop, which sees it and returns before the join.
  ~TinyOrigin() {
    stop_ = true;
    asio::ip::tcp::socket s(io_);
    boost::system::error_code ec;
    s.connect(acc_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t Port() { return acc_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acc_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Gives the command's standard output, or "" when it cannot be started. The exit status is
// dropped, so callers judge by the text alone.
std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Mode "always" through the real tunnel: a PROCESS-NAME rule naming curl refuses curl.
TEST(FindProcessName, ProcessRuleThroughTheMixedPort) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) {
    if (InCI()) FAIL() << "curl is not installed";
    GTEST_SKIP() << "curl is not installed";
  }
  log::SetOutput([](std::string_view) {});
  // The LAN-allowed list starts empty and closes everything.
  adapter::inbound::SetAllowedIPs({*netip::Prefix::Parse("127.0.0.0/8")});
  Install();
  tunnel::SetFindProcessMode("always");
  tunnel::OnRunning();
  tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())},
                         {"REJECT", adapter::NewProxy(adapter::outbound::NewReject())}},
                        {});
  TinyOrigin origin;
  auto mixed = listener::mixed::New("127.0.0.1:0", tunnel::DefaultTunnel().get(), {});
  ASSERT_TRUE(mixed) << mixed.error().String();
  auto get = [&] {
    // The -w option prints the status code right after the body, so a direct answer reads "ok\n"
    // followed by "200".
    return Sh("curl -s --max-time 10 -o - -w '%{http_code}' -x http://" + (*mixed)->Address() +
              " http://127.0.0.1:" + std::to_string(origin.Port()) + "/");
  };
  // Rules are tried in order: a request from the named process goes to REJECT, any other falls
  // through to MATCH and DIRECT.
  auto route = [](const char* name) {
    tunnel::RuleList rs;
    for (auto [tp, payload, target] :
         {std::tuple{"PROCESS-NAME", name, "REJECT"}, {"MATCH", "", "DIRECT"}}) {
      auto r = rules::ParseRule(tp, payload, target, {}, nullptr);
      EXPECT_TRUE(r) << r.error().String();
      if (r) rs.push_back(*r);
    }
    tunnel::UpdateRules(std::move(rs), {}, {});
  };
  route("nope");
  EXPECT_EQ(get(), "ok\n200");
  route("curl");
  // Only the origin's answer is ruled out; the form the refusal takes is left open.
  EXPECT_NE(get(), "ok\n200");
  // The mode, rules, proxies and finder are process-wide and would otherwise reach later tests in
  // the same binary.
  tunnel::SetFindProcessMode("");
  tunnel::UpdateRules({}, {}, {});
  tunnel::UpdateProxies({}, {});
  tunnel::SetProcessFinder(nullptr);
  adapter::inbound::SetAllowedIPs({});
  log::SetOutput(nullptr);
}

}  // namespace
}  // namespace veyra::component::process
