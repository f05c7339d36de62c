// The TUN inbound against the real kernel. The process moves into a network namespace of its
// own before anything starts: it is the client (cli), where the engine and the client programs
// run; a second namespace (srv) is joined to it by two veth pairs (cli0, cli1) and runs nginx,
// dnsmasq and a socat UDP echo. Needs root, ip, curl, dig, socat, nginx and dnsmasq.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "engine/common/dnsmsg/msg.h"
#include "engine/common/net/relay.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"
#include "engine/listener/inbound/inbound.h"
#include "engine/listener/manager/manager.h"
#include "engine/listener/tun/tun.h"
#include "engine/log/log.h"
#include "tests/support/ci.h"
#include "tests/support/peer.h"

namespace veyra::listener::tun {
namespace {

namespace asio = boost::asio;
using constant::Task;

// Empty while the environment is usable. SetUpTestSuite also fills it when the servers in srv do
// not answer, and SetUp reads it before each test: a non-empty text fails the test in CI and skips
// it elsewhere.
std::string whyNot;  // set in main when the namespaces cannot be made
// Named namespaces are visible outside this process even after it has moved to its own, so the
// process id keeps two runs at the same time from taking the same name.
const std::string kSrv = "vts" + std::to_string(::getpid());
constexpr const char* kSrvIP = "10.202.1.2";
constexpr const char* kSrvIP6 = "fd02:1::2";
constexpr const char* kHostsIP = "10.99.0.1";  // the engine's answer for t.test

// Runs cmd through the shell and returns its exit status with its output; the status is -1 when
// the shell could not be started or was ended by a signal. The appended redirection binds to the
// last command of a list or pipe only, so in "a; b" just b has its error text captured.
std::pair<int, std::string> Sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {-1, ""};
  char buf[512];
  while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  int rc = ::pclose(f);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

// Runs the commands in order and stops at the first that fails, leaving that command and its
// output in why. The process must already be in its own network namespace, since the commands
// without the srv prefix change whichever one it is in.
bool Setup(std::string& why) {
  const std::string s = "ip netns exec " + kSrv + " ";
  // The order matters: srv has to exist before the veth peers are created inside it, and a link
  // needs its address before a gateway behind it can be used. "nodad" makes the IPv6 addresses
  // usable at once instead of after duplicate detection. Both default routes go through cli0,
  // while cli1 only gets an address, so a test can later move the IPv4 default to it.
  const std::vector<std::string> cmds = {
      "ip link set lo up",
      "ip netns add " + kSrv,
      "ip link add cli0 type veth peer name s0 netns " + kSrv,
      "ip link add cli1 type veth peer name s1 netns " + kSrv,
      "ip addr add 10.202.1.1/24 dev cli0",
      "ip -6 addr add fd02:1::1/64 dev cli0 nodad",
      "ip link set cli0 up",
      "ip addr add 10.202.2.1/24 dev cli1",
      "ip link set cli1 up",
      "ip route add default via 10.202.1.2 dev cli0",
      "ip -6 route add default via fd02:1::2 dev cli0",
      s + "ip link set lo up",
      s + "ip addr add 10.202.1.2/24 dev s0",
      s + "ip -6 addr add fd02:1::2/64 dev s0 nodad",
      s + "ip link set s0 up",
      s + "ip addr add 10.202.2.2/24 dev s1",
      s + "ip link set s1 up",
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

// Destroying srv destroys s0 and s1, and a veth end takes its partner with it, so cli0 and cli1
// need no command of their own. The result is ignored because Setup may have stopped before srv
// was made.
void Teardown() { Sh("ip netns del " + kSrv); }

// Collects the engine's log in one string for as long as the object lives. The callback captures
// this and may run on an engine thread, so the text is guarded by mu_ and the destructor takes the
// callback out before the members go away.
class LogLines {
 public:
  LogLines() {
    log::SetOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_ += l;
      cv_.notify_all();
    });
  }
  ~LogLines() { log::SetOutput(nullptr); }
  int Count(const std::string& s) {
    std::lock_guard lock(mu_);
    return CountLocked(s);
  }
  // Waits (bounded) for the monitor's thread to log `s`.
  bool Wait(const std::string& s) {
    std::unique_lock lock(mu_);
    // The condition is tested before the first wait, so a line logged before the call counts too.
    // It runs with mu_ held, which is why it uses CountLocked: Count would lock the same mutex a
    // second time.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return CountLocked(s) > 0; });
  }
  std::string All() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // The caller holds mu_. The search resumes one character after each hit, so overlapping matches
  // are counted as well: "aa" is found twice in "aaa".
  int CountLocked(const std::string& s) {
    int n = 0;
    for (auto i = lines_.find(s); i != std::string::npos; i = lines_.find(s, i + 1)) ++n;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string lines_;
};

// The routing core stand-in: records what it is handed and sends it DIRECT through the
// engine's dialer, which binds to the default interface the TUN's monitor found.
class DirectTunnel : public constant::Tunnel {
 public:
  // The flow is recorded before its coroutine is started, so once a client has its answer the
  // entry is already there to be checked.
  void HandleTCPConn(constant::StreamPtr c, constant::MetadataPtr m) override {
    Record(*m, tcp_);
    // Fetched in a statement of its own: arguments are evaluated in no fixed order, so calling
    // this inside Spawn could use c after it was moved from.
    auto ex = c->GetExecutor();
    runtime::Spawn(ex, ServeTCP(std::move(c), m), "direct tcp");
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    Record(*m, udp_);
    runtime::SpawnStrand(ServeUDP(std::move(p), m), "direct udp");
  }
  // ServeUDP opens a socket per packet and keeps no table, so a call here ends the whole test
  // process.
  constant::NatTable& GetNatTable() override { std::abort(); }

  // Returns a copy taken under the lock, because flows may be appended from engine threads while a
  // test is reading.
  std::vector<constant::Metadata> TCP() {
    std::lock_guard lock(mu_);
    return tcp_;
  }
  std::vector<constant::Metadata> UDP() {
    std::lock_guard lock(mu_);
    return udp_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    tcp_.clear();
    udp_.clear();
  }

 private:
  // The vector passed in must be tcp_ or udp_, the two that mu_ guards.
  void Record(const constant::Metadata& m, std::vector<constant::Metadata>& to) {
    std::lock_guard lock(mu_);
    to.push_back(m);
  }
  static std::string Target(const constant::Metadata& m) {
    return netip::JoinHostPort(m.DstIP.String(), m.DstPort);
  }
  // Static and taking its arguments by value, so the coroutine frame owns the connection and
  // metadata across every suspension and does not depend on the tunnel object. When the dial
  // fails, the inbound side is closed so that the client sees an end instead of waiting for its
  // timeout.
  static Task<void> ServeTCP(constant::StreamPtr c, constant::MetadataPtr m) {
    auto out =
        co_await component::dialer::DialContext(context::Context::Background(), "tcp", Target(*m));
    if (!out) {
      c->Close();
      co_return;
    }
    // Relay gets references to objects this frame owns; awaiting it here keeps both ends alive
    // until the copying is over.
    co_await net::Relay(*c, **out);
  }
  // Carries one request and at most one reply: the payload goes out from a fresh socket, the first
  // datagram that comes back within five seconds is returned to the client, and the socket is
  // closed.
  static Task<void> ServeUDP(constant::UDPPacketPtr p, constant::MetadataPtr m) {
    netip::AddrPort to(m->DstIP, m->DstPort);
    auto pc =
        co_await component::dialer::ListenPacket(context::Context::Background(), "udp", "", to);
    if (pc) {
      (void)co_await (*pc)->WriteTo(p->Data(), constant::MakeUDPAddr(to));
      (*pc)->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::seconds(5));
      std::array<std::byte, 2048> buf;
      auto r = co_await (*pc)->ReadFrom(buf);
      // r->second is the address the reply really came from. It is passed on as the source, since
      // a client with a connected socket discards datagrams from any other address.
      if (r) (void)co_await p->WriteBack(std::span(buf.data(), r->first), r->second);
      (*pc)->Close();
    }
    // Reached after a reply, after a timeout and when no socket could be opened, so the packet is
    // released on each path.
    p->Drop();
  }

  std::mutex mu_;
  std::vector<constant::Metadata> tcp_, udp_;
};

// The engine's DNS server stand-in: t.test is answered from its hosts.
class Hosts : public component::resolver::LocalServer {
 public:
  Task<Result<dnsmsg::Msg>> ServeMsg(context::Context, dnsmsg::Msg q) override {
    dnsmsg::Msg a;
    a.SetReplyTo(q);
    a.AddAnswerIP(*netip::Addr::Parse(kHostsIP), 60);
    co_return a;
  }
};

class TunTest : public ::testing::Test {
 protected:
  // Runs once for each suite built on this fixture, so TunStackTest starts its own set of servers.
  // It returns only when both nginx and dnsmasq answer from srv, or with whyNot set.
  static void SetUpTestSuite() {
    if (!whyNot.empty()) return;
    dir_ = std::filesystem::temp_directory_path() / ("veyra-tun-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "www");
    std::ofstream(dir_ / "www" / "index.html") << "srv page\n";
    auto d = dir_.string();
    // The log format holds the client address alone, so a line of access.log can be compared
    // directly with an IP. The pid file and temporary paths stay under dir_, and nginx remains a
    // single foreground process. The stream is a temporary, closed at the end of the statement, so
    // the file is complete before nginx starts.
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off; master_process off; pid " << d << "/nginx.pid; error_log " << d
        << "/error.log;\nevents {}\nhttp { log_format a '$remote_addr'; access_log " << d
        << "/access.log a; client_body_temp_path " << d << "/cb; proxy_temp_path " << d
        << "/px; fastcgi_temp_path " << d << "/fc; uwsgi_temp_path " << d << "/uw; scgi_temp_path "
        << d << "/sc;\n server { listen 80; listen [::]:80; root " << d << "/www; }\n}\n";
    const std::vector<std::string> in = {"ip", "netns", "exec", kSrv};
    // Puts the namespace prefix before a command: {"x", "-v"} becomes {"ip", "netns", "exec",
    // kSrv, "x", "-v"}.
    auto with = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), in.begin(), in.end());
      return argv;
    };
    nginx_ = new veyra::testing::Peer(with({"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"}),
                                      dir_ / "nginx.log");
    // Gives t.test and the names below it an address the engine never gives, and logs each query
    // to dnsmasq.q, so a query that slips past the hijack shows both in the answer and in the log.
    dnsmasq_ = new veyra::testing::Peer(
        with({"/usr/sbin/dnsmasq", "-k", "-p", "53", std::string("--listen-address=") + kSrvIP,
              "--bind-interfaces", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
              "--user=root", "--pid-file", "--log-queries", "--log-facility=" + d + "/dnsmasq.q",
              "--address=/t.test/10.1.2.3"}),
        dir_ / "dnsmasq.log");
    echo_ = new veyra::testing::Peer(with({"/usr/bin/socat", "UDP4-RECVFROM:7,fork", "PIPE"}),
                                     dir_ / "socat.log");
    // The peers run in the other namespace: polled from here over the veth.
    for (int i = 0; i < 250; ++i) {
      // The probe asks for x.t.test, which the same --address rule answers. Asking for t.test
      // itself would leave a line in dnsmasq.q that the stack test takes for a query that got past
      // the engine.
      if (Sh(std::string("curl -s --max-time 1 -o /dev/null http://") + kSrvIP + "/").first == 0 &&
          Sh(std::string("dig +short +time=1 +tries=1 @") + kSrvIP + " x.t.test").second ==
              "10.1.2.3\n")
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    whyNot = "nginx or dnsmasq did not start in srv: " + nginx_->Log() + dnsmasq_->Log();
  }
  // The peers go first because their logs and configuration live in dir_. The error_code overload
  // keeps a failed removal from throwing.
  static void TearDownTestSuite() {
    delete nginx_;
    delete dnsmasq_;
    delete echo_;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (!whyNot.empty()) {
      // In CI an unusable environment counts as a failure, so the tests cannot all be skipped
      // there unnoticed. Both macros return from SetUp, and the test body then does not run.
      if (veyra::testing::InCI()) FAIL() << whyNot;
      GTEST_SKIP() << whyNot;
    }
    component::resolver::SetDefaultLocalServer(std::make_shared<Hosts>());
    component::resolver::SetIPv6Disabled(false);  // the DIRECT dial of the IPv6 flow
    // Taken before any TUN exists; tests compare it with the rules after Cleanup to find
    // leftovers.
    rulesBefore_ = Rules();
  }
  // Undoes the process-wide and kernel state a test may leave, even one that stopped at a failed
  // assertion. Cleanup is first so that no TUN is left to react when the default route moves back
  // to cli0.
  void TearDown() override {
    Cleanup();
    detail::SetStackFactory(nullptr);
    component::dialer::SetDefaultInterface("");
    Sh("ip route replace default via 10.202.1.2 dev cli0");
  }

  static config::Tun Record(constant::TUNStack stack) {
    config::Tun t;
    t.Enable = true;
    t.Stack = stack;
    t.AutoRoute = true;
    t.AutoDetectInterface = true;
    t.DNSHijack = {"any:53"};
    t.Inet4Address = {*netip::Prefix::Parse("198.18.0.1/30")};
    return t;
  }
  static std::string Rules() { return Sh("ip rule; ip -6 rule").second; }
  // url goes into the shell unquoted, so it may carry further options before the address. as is a
  // command prefix and must end with a space. With -sS curl stays silent except for errors, which
  // land in the returned text and show up in a failed comparison.
  static std::string Curl(const std::string& url, const std::string& as = "") {
    return Sh(as + "curl -sS --max-time 5 " + url).second;
  }
  static std::string Dig(const std::string& server, const std::string& extra = "") {
    return Sh("dig +short +time=3 +tries=1 " + extra + " @" + server + " t.test").second;
  }

  DirectTunnel tunnel_;
  std::string rulesBefore_;
  static inline std::filesystem::path dir_;
  static inline veyra::testing::Peer *nginx_ = nullptr, *dnsmasq_ = nullptr, *echo_ = nullptr;
};

struct StackCase {
  constant::TUNStack stack;
  bool gso;
};

class TunStackTest : public TunTest, public ::testing::WithParamInterface<StackCase> {};

TEST_P(TunStackTest, EveryFlowMeetsTheRules) {
  LogLines logs;
  auto rec = Record(GetParam().stack);
  rec.GSO = GetParam().gso;
  rec.Inet6Address = {*netip::Prefix::Parse("fdfe:dcba:9876::1/126")};
  // Gives no result to check here; success is read from the log line or from GetTunConf.
  ReCreateTun(rec, &tunnel_);
  auto stack = std::string(constant::ToString(GetParam().stack));
  ASSERT_EQ(logs.Count("[TUN] Tun adapter listening at: utun0([198.18.0.1/30],"
                       "[fdfe:dcba:9876::1/126]), mtu: 9000, auto route: true, auto redir: "
                       "false, ip stack: " +
                       stack),
            1)
      << logs.All();
  // With auto route on, the engine's own dials would be routed back into the device unless they
  // were bound to the real interface, so the DIRECT flows below rely on this.
  EXPECT_EQ(component::dialer::DefaultInterface(), "cli0");
  EXPECT_TRUE(component::resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));

  // TCP over both families: TUN → rules → DIRECT, and nginx sees cli's own address.
  EXPECT_EQ(Curl(std::string("http://") + kSrvIP + "/"), "srv page\n");
  // -g turns off curl's pattern expansion, which would otherwise read the brackets of the IPv6
  // address as a range.
  EXPECT_EQ(Curl(std::string("-g http://[") + kSrvIP6 + "]/"), "srv page\n");
  auto tcp = tunnel_.TCP();
  // One entry per request and no more. The requests ran one after the other, so index 0 is the
  // IPv4 flow and index 1 the IPv6 flow.
  ASSERT_EQ(tcp.size(), 2u);
  for (const auto& m : tcp) {
    EXPECT_EQ(m.Type, constant::Type::TUN);
    EXPECT_EQ(m.InName, "DEFAULT-TUN");
    EXPECT_EQ(m.DstPort, 80);
  }
  EXPECT_EQ(tcp[0].DstIP.String(), kSrvIP);
  EXPECT_EQ(tcp[1].DstIP.String(), kSrvIP6);
  std::ifstream access(dir_ / "access.log");
  std::string first;
  std::getline(access, first);
  EXPECT_EQ(first, "10.202.1.1");
  std::filesystem::resize_file(dir_ / "access.log", 0);
  // A bulk transfer: with GSO its segments pass as packets larger than the MTU.
  std::ofstream(dir_ / "www" / "bulk") << std::string(8 << 20, 'b');
  // The body is thrown away and only the byte count printed: 8 << 20 is 8388608, so a lost or
  // repeated segment that changes the length is noticed.
  EXPECT_EQ(Curl(std::string("-o /dev/null -w '%{size_download}' http://") + kSrvIP + "/bulk"),
            std::to_string(8 << 20));

  // UDP: a connected socket takes the answer only from srv's address.
  EXPECT_EQ(Sh(std::string("echo ping | socat -T 3 - UDP4:") + kSrvIP + ":7").second, "ping\n");
  ASSERT_FALSE(tunnel_.UDP().empty());
  EXPECT_EQ(tunnel_.UDP()[0].Type, constant::Type::TUN);

  // DNS to any address on 53, over UDP and TCP, and to the TUN's own: the engine answers.
  EXPECT_EQ(Dig(kSrvIP), std::string(kHostsIP) + "\n");
  EXPECT_EQ(Dig(kSrvIP, "+tcp"), std::string(kHostsIP) + "\n");
  EXPECT_EQ(Dig("198.18.0.2"), std::string(kHostsIP) + "\n");
  std::ifstream q(dir_ / "dnsmasq.q");
  std::string qlog((std::istreambuf_iterator<char>(q)), {});
  // The answers show who replied; this shows that the queries did not reach dnsmasq as well.
  EXPECT_EQ(qlog.find("] t.test from"), std::string::npos) << qlog;

  // Called here although TearDown does it too, so that the rules, the device and the DNS blacklist
  // can be checked afterwards.
  Cleanup();
  EXPECT_EQ(Rules(), rulesBefore_);
  EXPECT_NE(Sh("ip link show utun0").first, 0);
  EXPECT_FALSE(component::resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
}

INSTANTIATE_TEST_SUITE_P(Stacks, TunStackTest,
                         ::testing::Values(StackCase{constant::TUNStack::TunSystem, false},
                                           StackCase{constant::TUNStack::TunSystem, true},
                                           StackCase{constant::TUNStack::TunGvisor, false},
                                           StackCase{constant::TUNStack::TunMixed, true}),
                         [](const auto& info) {
                           // Test names have to be unique within a suite. The System stack appears
                           // twice, so the suffix tells its two cases apart; the last case becomes
                           // "MixedGso".
                           return std::string(constant::ToString(info.param.stack)) +
                                  (info.param.gso ? "Gso" : "");
                         });

TEST_F(TunTest, UidRangesSteerWhoEntersTheDevice) {
  auto rec = Record(constant::TUNStack::TunSystem);
  // The base prefix makes this hexadecimal: 0x10 is 16 and 0x20 is 32, which appear below as
  // "uidrange 16-32", both ends included.
  rec.IncludeUIDRange = {"0x10:0x20"};
  rec.ExcludeUID = {65534};
  ReCreateTun(rec, &tunnel_);
  ASSERT_TRUE(GetTunConf().Enable);
  auto rules = Rules();
  // The kernel tries lower priorities first, so the exclusion at 9001 is settled before the
  // inclusion at 9002 is looked at.
  EXPECT_NE(rules.find("9001:\tfrom all uidrange 65534-65534 lookup main"), std::string::npos)
      << rules;
  EXPECT_NE(rules.find("9002:\tfrom all uidrange 16-32 lookup 2022"), std::string::npos) << rules;
  Cleanup();

  // Everyone enters but nobody (65534): its curl goes the main table's way, unrecorded.
  rec.IncludeUIDRange.clear();
  ReCreateTun(rec, &tunnel_);
  ASSERT_TRUE(GetTunConf().Enable);
  EXPECT_EQ(Curl(std::string("http://") + kSrvIP + "/",
                 "setpriv --reuid=65534 --regid=65534 --clear-groups "),
            "srv page\n");
  // Checked before the next request, which runs as root and enters the device. The page arrived,
  // yet the tunnel saw nothing, so the excluded user's traffic went around it.
  EXPECT_TRUE(tunnel_.TCP().empty());
  EXPECT_EQ(Curl(std::string("http://") + kSrvIP + "/"), "srv page\n");
  EXPECT_EQ(tunnel_.TCP().size(), 1u);
}

TEST_F(TunTest, StackStartFailureLeavesNothingBehind) {
  LogLines logs;
  // Building this stack succeeds and only Start fails, so the error comes at the point where the
  // listener already has a stack to give up.
  class Failing final : public Stack {
   public:
    Result<void> Start() override { return Unexpected(Error::New("injected stack failure")); }
    void Close() override {}
  };
  detail::SetStackFactory([](const std::string&, StackOptions) -> Result<std::unique_ptr<Stack>> {
    return std::unique_ptr<Stack>(new Failing());
  });
  ReCreateTun(Record(constant::TUNStack::TunSystem), &tunnel_);
  EXPECT_EQ(logs.Count("Start TUN listening error: injected stack failure"), 1) << logs.All();
  // The record asked for Enable, so false here shows that a failed start is not reported as the
  // running configuration.
  EXPECT_FALSE(GetTunConf().Enable);
  EXPECT_NE(Sh("ip link show utun0").first, 0);
  EXPECT_EQ(Rules(), rulesBefore_);
  EXPECT_FALSE(component::resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
}

TEST_F(TunTest, DefaultInterfaceFollowsTheMainTable) {
  LogLines logs;
  auto rec = Record(constant::TUNStack::TunSystem);
  ReCreateTun(rec, &tunnel_);
  ASSERT_TRUE(GetTunConf().Enable);
  // The kernel gives a newly created device a new index. An equal index later therefore proves
  // that the device was kept, which the name alone would not.
  int index = static_cast<int>(::if_nametoindex("utun0"));
  ASSERT_GT(index, 0);
  EXPECT_EQ(component::dialer::DefaultInterface(), "cli0");

  // A transfer in flight while an equal record is applied again: the device stays.
  std::ofstream(dir_ / "www" / "big") << std::string(2 << 20, 'x');
  // The async policy starts curl on its own thread at once. At 1M per second the 2 MiB file takes
  // about two seconds, long enough to span the steps below.
  auto slow = std::async(std::launch::async, [] {
    return Sh(
        std::string(
            "curl -sS --max-time 20 --limit-rate 1M -o /dev/null -w '%{size_download}' http://") +
        kSrvIP + "/big");
  });
  auto again = rec;
  ReCreateTun(again, &tunnel_);
  EXPECT_EQ(static_cast<int>(::if_nametoindex("utun0")), index);

  ASSERT_EQ(Sh("ip route replace default via 10.202.2.2 dev cli1").first, 0);
  // The monitor works on its own thread, so the dialer's interface may be read only after this
  // line has appeared.
  ASSERT_TRUE(logs.Wait("[TUN] default interface changed by monitor, cli0 => cli1")) << logs.All();
  EXPECT_EQ(component::dialer::DefaultInterface(), "cli1");
  // The same interface again (an event and a re-apply of the record) logs nothing.
  int changes = logs.Count("default interface changed by monitor");
  Sh("ip route add 10.203.0.0/24 dev cli1");
  ReCreateTun(again, &tunnel_);
  EXPECT_EQ(logs.Count("default interface changed by monitor"), changes) << logs.All();
  EXPECT_EQ(logs.Count("cli0 => cli1"), 1) << logs.All();
  auto [rc, size] = slow.get();
  EXPECT_EQ(size, std::to_string(2 << 20));
  // TearDown puts back only the default route, so this one is removed here.
  Sh("ip route del 10.203.0.0/24 dev cli1");
}

TEST_F(TunTest, DeviceNames) {
  LogLines logs;
  // Leaves 4 as the lowest free number although 5 is taken, so the check below tells a search for
  // the first gap from simply adding one to the highest. The peers are called "putun0" and so on,
  // which do not start with "utun".
  for (const char* n : {"utun0", "utun1", "utun2", "utun3", "utun5"})
    ASSERT_EQ(Sh(std::string("ip link add ") + n + " type veth peer name p" + n).first, 0);
  EXPECT_EQ(CalculateInterfaceName(""), "utun4");
  auto rec = Record(constant::TUNStack::TunGvisor);
  rec.AutoRoute = false;
  rec.AutoDetectInterface = false;
  // Lacks the "utun" start and is not longer than four characters, so it is replaced by the
  // computed name, utun4.
  rec.Device = "tun0";
  auto l = Listener::New(rec, &tunnel_);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(logs.Count("[TUN] Unsupported tunName(tun0) in linux, force regenerate by ourselves."),
            1)
      << logs.All();
  EXPECT_EQ((*l)->Address(),
            "utun4([198.18.0.1/30],[]), mtu: 9000, auto route: false, auto redir: "
            "false, ip stack: gVisor");
  (void)(*l)->Close();
  for (const char* n : {"utun0", "utun1", "utun2", "utun3", "utun5"})
    Sh(std::string("ip link del ") + n);

  // A descriptor opened elsewhere: named by the kernel, shown with its number.
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ifreq ifr{};
  // A layer 3 device whose packets come without the extra information header in front.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // ifr is zeroed and at most IFNAMSIZ - 1 characters are copied, so the name always ends in a
  // null.
  std::strncpy(ifr.ifr_name, "vtfd0", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0);
  rec.Device = "vtfd0";  // kept as given: a descriptor's name is never computed
  rec.FileDescriptor = fd;
  auto f = Listener::New(rec, &tunnel_);
  ASSERT_TRUE(f) << f.error().Message();
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the rest
  // of the address open.
  EXPECT_EQ((*f)->Address().rfind("vtfd0(fd=" + std::to_string(fd) + ")([198.18.0.1/30]", 0), 0u)
      << (*f)->Address();
  (void)(*f)->Close();
  ::close(fd);

  // A named listener of kind tun.
  auto named = inbound::ParseListener(nlohmann::ordered_json::parse(
      R"({"name":"t","type":"tun","stack":"mixed","inet4-address":["198.19.0.1/30"]})"));
  ASSERT_TRUE(named) << named.error().Message();
  // The record gives no device name. The veth links made earlier are gone by now, so the lowest
  // free name is utun0 again.
  PatchInboundListeners({{"t", *named}}, &tunnel_, true);
  EXPECT_EQ(logs.Count("Tun[t] proxy listening at: utun0([198.19.0.1/30],[]), mtu: 9000, auto "
                       "route: false, auto redir: false, ip stack: Mixed"),
            1)
      << logs.All();
  // Withdraws the listener before the test ends, since it was given a pointer to tunnel_, which is
  // destroyed with the fixture.
  PatchInboundListeners({}, &tunnel_, true);
}

}  // namespace
}  // namespace veyra::listener::tun

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using veyra::listener::tun::whyNot;
  // The first obstacle found is the one reported. unshare moves only the calling thread, and
  // threads started later inherit its namespace, so it has to come before the engine starts any.
  // Setup comes last because it changes the namespace the process is then in.
  if (::geteuid() != 0)
    whyNot = "needs root for network namespaces";
  else if (::access("/dev/net/tun", R_OK | W_OK) != 0)
    whyNot = "the kernel offers no /dev/net/tun";
  else if (::unshare(CLONE_NEWNET) != 0)
    whyNot = std::string("unshare: ") + std::strerror(errno);
  else if (std::string why; !veyra::listener::tun::Setup(why))
    whyNot = why;
  // Runs even when whyNot is set, so that the tests themselves report the reason. The result is
  // kept while srv is removed and the runtime stopped, then becomes the exit status.
  int rc = RUN_ALL_TESTS();
  veyra::listener::tun::Teardown();
  veyra::runtime::Runtime::Default().Stop();
  return rc;
}
