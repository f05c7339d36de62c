// The redirect and transparent-proxy slots against real netfilter rules. The process moves
// into a network namespace of its own before anything starts (the engine's), and makes two
// more, client and peer, joined to it by veth pairs; the engine's namespace routes between
// them. nginx and dnsmasq run in peer. Needs root, ip and iptables.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/adapter/inbound/inbound.h"
#include "engine/listener/manager/manager.h"
#include "engine/listener/tunnel/test_support.h"
#include "tests/support/ci.h"
#include "tests/support/peer.h"

namespace veyra::listener {
namespace {

using testing::ForwardTunnel;

// SetUpTestSuite writes it too, when a server in the peer namespace does not come up. While it is
// non-empty, SetUp skips each test, or fails it in CI.
std::string whyNot;  // set in main when the namespace set-up cannot be made
// The process id keeps the names of two simultaneous runs apart: a named network namespace is
// visible outside the process that made it, and stays until it is deleted by name.
const std::string kClient = "vc" + std::to_string(::getpid());
const std::string kPeer = "vp" + std::to_string(::getpid());
constexpr const char* kPeerIP = "10.201.2.2";

// Returns the exit code and the output, with stderr folded in so that a failure carries its own
// explanation. The code is -1 when the shell could not be started or did not exit normally, for
// example when killed by a signal.
std::pair<int, std::string> Sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {-1, ""};
  char buf[512];
  while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  int rc = ::pclose(f);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

// Must run after unshare, since the commands without "ip netns exec" change whatever namespace the
// process is in. Stops at the first failing command and puts that command and its output in why.
// What was already made is left for Teardown.
bool Setup(std::string& why) {
  const std::vector<std::string> cmds = {
      "ip link set lo up",
      "ip netns add " + kClient,
      "ip netns add " + kPeer,
      "ip link add ec type veth peer name c0 netns " + kClient,
      "ip link add ep type veth peer name p0 netns " + kPeer,
      "ip addr add 10.201.1.1/24 dev ec",
      "ip link set ec up",
      "ip addr add 10.201.2.1/24 dev ep",
      "ip link set ep up",
      "sysctl -qw net.ipv4.ip_forward=1",
      "ip netns exec " + kClient + " ip link set lo up",
      "ip netns exec " + kClient + " ip addr add 10.201.1.2/24 dev c0",
      "ip netns exec " + kClient + " ip link set c0 up",
      "ip netns exec " + kClient + " ip route add default via 10.201.1.1",
      "ip netns exec " + kPeer + " ip link set lo up",
      "ip netns exec " + kPeer + " ip addr add 10.201.2.2/24 dev p0",
      "ip netns exec " + kPeer + " ip link set p0 up",
      "ip netns exec " + kPeer + " ip route add default via 10.201.2.1",
  };
  for (const auto& c : cmds) {
    auto [rc, out] = Sh(c);
    if (rc != 0) {
      why = c + ": " + out;
      return false;
    }
  }
  return true;
}

// Removing a namespace destroys the veth end inside it, and a veth pair goes as a whole, so ec and
// ep need no command of their own. Exit codes are ignored because Setup may have stopped before
// making either namespace.
void Teardown() {
  Sh("ip netns del " + kClient);
  Sh("ip netns del " + kPeer);
}

// A process outside this one cannot be awaited: poll its port briefly.
bool WaitTcp(const std::string& ip, std::uint16_t port) {
  // 250 tries with 20 ms between them give a server about five seconds when each connect is
  // refused at once.
  for (int i = 0; i < 250; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address(ip), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The two servers live as long as the suite, as they are slow to start and hold no state the tests
// change. Netfilter rules, routes and listeners belong to one test each and are undone in
// TearDown.
class TransparentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the namespaces there is nowhere to start the servers. The pointers then stay null,
    // which the deletes in TearDownTestSuite accept.
    if (!whyNot.empty()) return;
    dir_ = std::filesystem::temp_directory_path() / ("veyra-tproxy-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "www");
    std::ofstream(dir_ / "www" / "index.html") << "peer page\n";
    auto d = dir_.string();
    // All paths point into the temporary directory, so the run does not depend on the system's
    // nginx directories. With daemon and master_process off, nginx stays a single foreground
    // process, so the process started below is the server itself.
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off; master_process off; pid " << d << "/nginx.pid; error_log " << d
        << "/error.log;\nevents {}\nhttp { access_log off; client_body_temp_path " << d
        << "/cb; proxy_temp_path " << d << "/px; fastcgi_temp_path " << d << "/fc; uwsgi_temp_path "
        << d << "/uw; scgi_temp_path " << d << "/sc;\n server { listen " << kPeerIP << ":80; root "
        << d << "/www; }\n}\n";
    nginx_ = new veyra::testing::Peer(
        {"ip", "netns", "exec", kPeer, "/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"},
        dir_ / "nginx.log");
    dnsmasq_ = new veyra::testing::Peer(
        {"ip", "netns", "exec", kPeer, "/usr/sbin/dnsmasq", "-k", "-p", "53",
         std::string("--listen-address=") + kPeerIP, "--bind-interfaces", "--no-resolv",
         "--no-hosts", "--conf-file=/dev/null", "--user=root", "--pid-file",
         "--address=/t.test/10.1.2.3"},
        dir_ / "dnsmasq.log");
    // dnsmasq serves TCP as well as UDP on port 53, so a TCP connect also shows that it is ready
    // for the UDP query.
    if (!WaitTcp(kPeerIP, 80) || !WaitTcp(kPeerIP, 53))
      whyNot = "nginx or dnsmasq did not start in the peer namespace: " + nginx_->Log() +
               dnsmasq_->Log();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete dnsmasq_;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (!whyNot.empty()) {
      if (veyra::testing::InCI()) FAIL() << whyNot;
      GTEST_SKIP() << whyNot;
    }
    veyra::adapter::inbound::SetAllowedIPs(
        {*netip::Prefix::Parse("0.0.0.0/0"), *netip::Prefix::Parse("::/0")});
    SetAllowLan(true);
    SetBindAddress("0.0.0.0");  // this namespace has no IPv6
    tunnel_.redirect = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(kPeerIP), 80);
  }
  // Undoes process-wide and namespace-wide state, as a rule left behind would catch the next
  // test's port 80 traffic. The fwmark rule and table 100 exist only after the TPROXY test; after
  // the other one these commands may fail, and their results are dropped.
  void TearDown() override {
    StopListener();
    SetAllowLan(false);
    SetBindAddress("*");
    Sh("iptables -t nat -F");
    Sh("iptables -t mangle -F");
    Sh("ip rule del fwmark 1 lookup 100");
    Sh("ip route flush table 100");
  }
  // Returns the page, or curl's error text, since Sh merges stderr and -S keeps errors visible
  // under -s. A failed comparison therefore prints the reason.
  static std::string ClientCurl() {
    return Sh("ip netns exec " + kClient + " curl -sS --max-time 5 http://" + kPeerIP + "/").second;
  }
  static std::uint16_t Port() {
    // Any free port of this namespace (nothing else runs here).
    boost::asio::io_context io;
    // Port 0 lets the kernel choose. The acceptor closes on return, which frees the port for the
    // listener.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::tcp::v4(), 0});
    return a.local_endpoint().port();
  }

  // gtest builds a new fixture object for each test, so the recorded connections start from none.
  ForwardTunnel tunnel_;
  static inline std::filesystem::path dir_;
  static inline veyra::testing::Peer* nginx_ = nullptr;
  static inline veyra::testing::Peer* dnsmasq_ = nullptr;
};

TEST_F(TransparentTest, RedirectReachesTheOriginalDestination) {
  auto r = Port();
  ASSERT_EQ(Sh("iptables -t nat -A PREROUTING -p tcp --dport 80 -j REDIRECT --to-ports " +
               std::to_string(r))
                .first,
            0);
  ReCreateRedir(r, &tunnel_);
  ASSERT_EQ(GetPorts().RedirPort, r);
  EXPECT_EQ(ClientCurl(), "peer page\n");
  auto md = tunnel_.WaitTCP(1);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].Type, constant::Type::REDIR);
  // The page alone would not prove this, because tunnel_.redirect names nginx whatever destination
  // the listener reports. The recorded metadata is the real check.
  EXPECT_EQ(md[0].DstIP.String(), kPeerIP);
  EXPECT_EQ(md[0].DstPort, 80);
  EXPECT_EQ(md[0].SrcIP.String(), "10.201.1.2");
  EXPECT_EQ(md[0].InName, "DEFAULT-REDIR");

  // Straight to the port: closed, never handed over.
  auto direct = Sh("ip netns exec " + kClient +
                   " curl -sS --max-time 5 http://10.201.1.1:" + std::to_string(r) + "/");
  EXPECT_NE(direct.first, 0) << direct.second;
  EXPECT_EQ(tunnel_.WaitTCP(0).size(), 1u);  // closed before any hand-over
}

TEST_F(TransparentTest, TProxyTcpAndUdp) {
  auto t = Port();
  auto ts = std::to_string(t);
  // TPROXY leaves the packet's destination as it was and sets mark 1. The mark selects table 100,
  // whose local route makes the kernel deliver the packet here; without it the packet would be
  // forwarded to peer.
  for (const auto& c : std::vector<std::string>{
           "iptables -t mangle -A PREROUTING -p tcp --dport 80 -j TPROXY --on-port " + ts +
               " --tproxy-mark 1",
           "iptables -t mangle -A PREROUTING -p udp --dport 53 -j TPROXY --on-port " + ts +
               " --tproxy-mark 1",
           "ip rule add fwmark 1 lookup 100", "ip route add local 0.0.0.0/0 dev lo table 100"})
    ASSERT_EQ(Sh(c).first, 0) << c;
  ReCreateTProxy(t, &tunnel_);
  ASSERT_EQ(GetPorts().TProxyPort, t);
  EXPECT_EQ(ClientCurl(), "peer page\n");
  auto md = tunnel_.WaitTCP(1);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].Type, constant::Type::TPROXY);
  EXPECT_EQ(md[0].DstIP.String(), kPeerIP);
  EXPECT_EQ(md[0].DstPort, 80);

  // dig refuses an answer from any address but the one it asked.
  auto dig =
      Sh("ip netns exec " + kClient + " dig @" + kPeerIP + " t.test +short +time=5 +tries=1");
  // The address configured in dnsmasq shows that the query reached it and that the answer came
  // back to the client.
  EXPECT_EQ(dig.second, "10.1.2.3\n");
  auto udp = tunnel_.UDP();
  // One try in dig means one query, so exactly one UDP flow is expected.
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(udp[0].Type, constant::Type::TPROXY);
  EXPECT_EQ(udp[0].DstIP.String(), kPeerIP);
  EXPECT_EQ(udp[0].DstPort, 53);
  EXPECT_EQ(udp[0].InName, "DEFAULT-TPROXY");
}

}  // namespace
}  // namespace veyra::listener

// The checks run in order and stop at the first problem. unshare comes before Setup so that links,
// addresses and the forwarding switch land in the new namespace, not the host's, and before the
// tests start so that threads and child processes inherit it. The tests run even when set-up
// failed, so that the reason in whyNot is reported.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using veyra::listener::whyNot;
  if (::geteuid() != 0)
    whyNot = "needs root for network namespaces";
  else if (::access("/usr/sbin/iptables", X_OK) != 0 || ::access("/usr/sbin/ip", X_OK) != 0)
    whyNot = "ip or iptables is not installed";
  else if (::unshare(CLONE_NEWNET) != 0)
    whyNot = std::string("unshare: ") + std::strerror(errno);
  else if (std::string why; !veyra::listener::Setup(why))
    whyNot = why;
  int rc = RUN_ALL_TESTS();
  veyra::listener::Teardown();
  return rc;
}
