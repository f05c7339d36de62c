/*
 * Tests the DHCP client first on bytes, then on a scripted connection, then against a real server.
 * The byte tests encode and decode messages and damage them; FakePacketConn feeds ReceiveOffer a
 * fixed list of datagrams. For the real server, DhcpServerOnALink builds two network namespaces
 * joined by a veth pair, starts dnsmasq in one and runs this test binary again in the other. That
 * second process executes only ChildAsksOnItsLink, which takes its expectations from an
 * environment variable and reports back through its exit status.
 */
#include "engine/component/dhcp/dhcp.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>

#include "engine/common/runtime/sync.h"
#include "engine/dns/resolver.h"
#include "engine/log/log.h"
#include "tests/support/ci.h"
#include "tests/support/peer.h"

namespace veyra::component::dhcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using veyra::testing::InCI;

netip::Addr IP(const char* s) { return *netip::Addr::Parse(s); }

// An empty `dns` leaves option 6 out altogether, which makes an offer without DNS servers.
Message Offer(std::uint32_t xid, std::vector<std::uint8_t> dns, std::uint8_t type = kOffer) {
  Message m;
  m.Op = 2;
  m.Xid = xid;
  m.Options[53] = {type};
  if (!dns.empty()) m.Options[6] = std::move(dns);
  return m;
}

TEST(DhcpMessage, DiscoverAndDecodeChecks) {
  std::uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
  // The four bytes of the id all differ, so a wrong byte order shows in the checks of w[4] and
  // w[7].
  auto d = NewDiscover(mac, 0x01020304);
  auto w = d.Encode();
  ASSERT_GE(w.size(), 300u);
  EXPECT_EQ(w[0], 1);
  EXPECT_EQ(w[4], 1);
  EXPECT_EQ(w[7], 4);
  EXPECT_EQ(w[10], 0x80);  // broadcast
  // The hardware address starts at offset 28, so the last of its six bytes is at 33.
  EXPECT_EQ(w[28 + 5], 9);
  auto back = Message::Decode(w);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Type(), kDiscover);
  EXPECT_EQ(back->Options[55], (std::vector<std::uint8_t>{1, 3, 15, 6}));

  auto o = Offer(7, {10, 0, 0, 1, 10, 0, 0, 2}).Encode();
  auto m = Message::Decode(o);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->DNSServers(), (std::vector<netip::Addr>{IP("10.0.0.1"), IP("10.0.0.2")}));
  EXPECT_TRUE(Offer(7, {10, 0, 0}).DNSServers().empty());  // not a whole address

  // Cut anywhere before the end option, an option longer than the rest, or a wrong cookie.
  auto endAt = o.size();
  while (o[endAt - 1] != 255) --endAt;
  // After offset 240 the type option takes 3 bytes, the servers 10 and the end option 1, so endAt
  // is 254. Every prefix of 0 to 253 bytes lacks at least the end option and must be refused.
  for (std::size_t n = 0; n < endAt; ++n)
    EXPECT_FALSE(Message::Decode(std::span(o.data(), n))) << n;
  auto lying = o;
  // Byte 240 is the code 53 and byte 241 its length. Cut to 260 bytes, the message has only 18
  // left after the length, far fewer than the 200 claimed.
  lying[240 + 1] = 200;  // first option's length past the end
  lying.resize(260);
  EXPECT_FALSE(Message::Decode(lying));
  auto cookie = o;
  cookie[236] = 0;
  EXPECT_FALSE(Message::Decode(cookie));
}

// Datagrams handed out in order, then a read error.
class FakePacketConn final : public constant::PacketConn {
 public:
  explicit FakePacketConn(std::vector<std::vector<std::uint8_t>> d) : queue_(d.begin(), d.end()) {}
  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  constant::Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(
      std::span<std::byte> buf) override {
    // The error is what ends ReceiveOffer when no datagram matches; its loop has no other way out.
    if (queue_.empty()) co_return Unexpected(ErrNetClosing());
    auto d = std::move(queue_.front());
    queue_.pop_front();
    auto n = std::min(buf.size(), d.size());
    // A datagram longer than the buffer loses its tail, as on a UDP socket.
    std::memcpy(buf.data(), d.data(), n);
    co_return std::pair<std::size_t, constant::Addr>{n, nullptr};
  }
  constant::Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    co_return Unexpected("unused");
  }
  constant::Task<Result<std::size_t>> WriteTo(std::span<const std::byte> d,
                                              const constant::Addr&) override {
    co_return d.size();
  }
  void Close() override {}
  constant::Addr LocalAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return ""; }

 private:
  std::deque<std::vector<std::uint8_t>> queue_;
  constant::Chain chain_;
};

TEST(DhcpMessage, OnlyTheOfferForOurTransactionCounts) {
  auto run = [](std::vector<std::vector<std::uint8_t>> d) {
    // ReceiveOffer keeps only a reference, so the connection must live until RunSync has returned.
    FakePacketConn pc(std::move(d));
    return runtime::RunSync(ReceiveOffer(pc, 42));
  };
  // The first three must be skipped: too short to decode, a foreign id, and the right id on an
  // acknowledgement instead of an offer. Only the fourth counts.
  auto r = run({{1, 2, 3},
                Offer(41, {1, 1, 1, 1}).Encode(),
                Offer(42, {9, 9, 9, 9}, kAck).Encode(),
                Offer(42, {8, 8, 8, 8, 8, 8, 4, 4}).Encode()});
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(*r, (std::vector<netip::Addr>{IP("8.8.8.8"), IP("8.8.4.4")}));
  // An offer without option 6 ends the wait at once, with the same text as the read error in the
  // next case.
  EXPECT_EQ(run({Offer(42, {}).Encode()}).error().String(), "DNS option not found");
  EXPECT_EQ(run({}).error().String(), "DNS option not found");
}

TEST(ResolveDNSFromDHCP, UnknownInterface) {
  auto r = runtime::RunSync(ResolveDNSFromDHCP(context::Context(), "nope"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "interface not found");
}

// Runs in namespace dhc (made by DhcpServerOnALink) with VEYRA_DHCP_CHILD set.
TEST(ResolveDNSFromDHCP, ChildAsksOnItsLink) {
  // The variable both marks the process as the child and picks the case: "none", "upstream" or the
  // plain lookup. In an ordinary run it is unset and the test skips.
  const char* want = std::getenv("VEYRA_DHCP_CHILD");
  if (!want) GTEST_SKIP() << "run by DhcpServerOnALink";
  log::SetOutput([](std::string_view) {});
  // With no server the whole timeout is spent, so it is short. With one, dnsmasq may first ping an
  // address before offering it, so the limit is generous.
  auto [ctx, cancel] =
      context::WithTimeout(context::Context(), std::string(want) == "none" ? 200ms : 10s);
  auto r = runtime::RunSync(ResolveDNSFromDHCP(ctx, "vc"));
  cancel();
  if (std::string(want) == "none") {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().String(), "DHCP not responding");
    return;
  }
  if (std::string(want) == "upstream") {
    // The offered server as the resolver's "dhcp://vc" upstream.
    ASSERT_TRUE(r) << r.error().String();
    Install();
    dns::Config cfg;
    // The upstream names an interface instead of a server, so the lookup below can succeed only
    // through the discovery that Install has registered.
    cfg.Main = {dns::NameServer{.Net = "dhcp", .Addr = "vc"}};
    auto resolver = dns::NewResolver(cfg).Resolver;
    auto ips = runtime::RunSync(resolver->LookupIPv4(context::Context(), "d.test"));
    ASSERT_TRUE(ips) << ips.error().String();
    EXPECT_EQ(*ips, (std::vector<netip::Addr>{IP("10.1.2.3")}));
    return;
  }
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(*r, (std::vector<netip::Addr>{IP("10.97.0.53"), IP("10.97.0.54")}));
}

// Gives the raw status of the shell; the callers only compare it with 0, which means success.
int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST(ResolveDNSFromDHCP, DhcpServerOnALink) {
  if (geteuid() != 0 || Sh("command -v dnsmasq >/dev/null && command -v ip >/dev/null") != 0) {
    // In CI a missing tool fails the test, so the coverage cannot vanish unnoticed; elsewhere it
    // only skips. FAIL returns, so the skip is not reached after it.
    if (InCI()) FAIL() << "needs root, ip and dnsmasq";
    GTEST_SKIP() << "needs root, ip and dnsmasq";
  }
  // The process id in the names keeps parallel runs from taking each other's namespaces.
  std::string tag = std::to_string(getpid());
  std::string dhs = "vdhs" + tag, dhc = "vdhc" + tag;
  struct Cleanup {
    std::string a, b;
    // Also runs when an ASSERT below returns early. Deleting a namespace takes its end of the veth
    // pair along, and errors are hidden because the namespaces may not exist yet.
    ~Cleanup() { Sh("ip netns del " + a + " 2>/dev/null; ip netns del " + b + " 2>/dev/null"); }
  } cleanup{dhs, dhc};
  ASSERT_EQ(Sh("ip netns add " + dhs + " && ip netns add " + dhc + " && ip link add vs netns " +
               dhs + " type veth peer name vc netns " + dhc + " && ip -n " + dhs +
               " addr add 10.97.0.1/24 dev vs && ip -n " + dhs + " link set vs up && ip -n " + dhc +
               " addr add 10.97.1.2/24 dev vc && ip -n " + dhc + " link set vc up && ip -n " + dhc +
               " link set lo up && ip -n " + dhc + " route add 10.97.0.0/24 dev vc && ip -n " +
               dhs + " route add 10.97.1.0/24 dev vs"),
            0)
      << "namespaces";
  char self[4096];
  // readlink does not terminate its result, so one byte is held back for the zero written below.
  auto n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // Runs this binary inside the client namespace with the filter set to the one child test, so 0
  // means that its checks for `mode` passed.
  auto child = [&](const char* mode) {
    return Sh("VEYRA_DHCP_CHILD=" + std::string(mode) + " ip netns exec " + dhc + " " + self +
              " --gtest_filter=ResolveDNSFromDHCP.ChildAsksOnItsLink");
  };
  EXPECT_EQ(child("none"), 0);  // nobody answers yet

  auto dir = std::filesystem::temp_directory_path() / ("veyra-dhcp-" + tag);
  std::filesystem::create_directories(dir);
  {
    // Port 0 turns dnsmasq's DNS side off, leaving DHCP alone. Option 6 carries two servers, and
    // the child expects both in this order.
    veyra::testing::Peer dnsmasq(
        {"ip", "netns", "exec", dhs, "dnsmasq", "-k", "--port=0", "--conf-file=/dev/null",
         "--bind-interfaces", "--interface=vs", "--dhcp-range=10.97.0.10,10.97.0.20,1h",
         "--dhcp-option=6,10.97.0.53,10.97.0.54", "--dhcp-leasefile=" + (dir / "leases").string(),
         "--pid-file=" + (dir / "pid").string()},
        dir / "dnsmasq.log");
    EXPECT_EQ(child("two"), 0) << dnsmasq.Log();
  }

  // dnsmasq as the link's DHCP and DNS server at once.
  veyra::testing::Peer both(
      {"ip", "netns", "exec", dhs, "dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv",
       "--no-hosts", "--bind-interfaces", "--interface=vs", "--address=/d.test/10.1.2.3",
       "--dhcp-range=10.97.0.10,10.97.0.20,1h", "--dhcp-option=6,10.97.0.1",
       "--dhcp-leasefile=" + (dir / "leases2").string(), "--pid-file=" + (dir / "pid2").string()},
      dir / "dnsmasq2.log");
  EXPECT_EQ(child("upstream"), 0) << both.Log();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace veyra::component::dhcp
