/*
 * Drives the interface cache through a counting loader and a hand-moved clock, so that the 20 s
 * lifetime is tested without waiting. The fixture installs both before each test, and the load
 * count tells a cached answer from a fresh one. Address picking runs on hand-built interfaces
 * without the cache, and the last test reads the machine's real table.
 */
#include "engine/component/iface/iface.h"

#include <gtest/gtest.h>
#include <net/if.h>

namespace veyra::component::iface {
namespace {

using namespace std::chrono_literals;

netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }
netip::Addr IP(const char* s) { return *netip::Addr::Parse(s); }

// A loader that counts its calls and serves whatever the test put in `next`.
class IfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::SetSource(
        [this]() -> Result<TablePtr> {
          // Counted before the failure check, so a failed listing is a load too.
          ++loads;
          if (fail) return Unexpected(Error::New("listing failed"));
          // Hands out a copy, so a later Add changes `next` but not a table already served.
          return TablePtr(std::make_shared<Table>(next));
        },
        [this] { return now; });
  }
  // The installed functions capture this fixture and must not outlive it.
  void TearDown() override { detail::SetSource({}, {}); }
  void Add(const std::string& name, std::vector<netip::Prefix> addrs) {
    next[name] = Interface{.Index = static_cast<int>(next.size()) + 1,
                           .MTU = 1500,
                           .Name = name,
                           .Addresses = std::move(addrs),
                           .HardwareAddr = {},
                           .Flags = FlagUp};
  }

  Table next;
  bool fail = false;
  int loads = 0;
  std::chrono::steady_clock::time_point now{100s};
};

TEST_F(IfaceTest, TableIsCachedUntilFlushed) {
  Add("eth0", {P("192.168.1.2/24")});
  ASSERT_TRUE(ResolveInterface("eth0"));
  Add("eth1", {P("10.0.0.2/8")});
  now += 5s;
  // Same table 5 s later, although eth1 appeared.
  auto miss = ResolveInterface("eth1");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().String(), "interface not found");
  EXPECT_EQ(loads, 1);
  FlushCache();
  auto hit = ResolveInterface("eth1");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Addresses, std::vector{P("10.0.0.2/8")});
  EXPECT_EQ(loads, 2);
}

TEST_F(IfaceTest, FailedListingIsKeptFor20Seconds) {
  fail = true;
  EXPECT_EQ(Interfaces().error().String(), "listing failed");
  fail = false;
  now += 19s;
  EXPECT_EQ(IsLocalIp(IP("10.0.0.1")).error().String(), "listing failed");
  EXPECT_EQ(loads, 1);
  // Now 21 s after the load at 100 s; at 119 s the kept error was still served.
  now += 2s;
  EXPECT_TRUE(Interfaces());
  EXPECT_EQ(loads, 2);
}

TEST_F(IfaceTest, IsLocalIpMatchesWholePrefix) {
  Add("eth0", {P("192.168.1.2/24"), P("fd00::2/64")});
  EXPECT_TRUE(*IsLocalIp(IP("192.168.1.77")));
  EXPECT_TRUE(*IsLocalIp(IP("fd00::99")));
  EXPECT_FALSE(*IsLocalIp(IP("192.168.2.1")));
}

TEST(PickAddr, PrefersContainingPrefixThenFirstNonLinkLocal) {
  Interface in, onlyLinkLocal;
  // A link-local prefix comes first in each family, so simply taking the first address would fail
  // the cases without a destination.
  in.Addresses = {P("169.254.1.1/16"), P("192.168.1.2/24"), P("fe80::1/64"), P("fd00::1/64")};
  onlyLinkLocal.Addresses = {P("fe80::1/64")};
  struct Case {
    const Interface* in;
    bool v4;
    netip::Addr dst;
    std::string want;  // prefix text, or the error
  } cases[] = {
      {&in, true, {}, "192.168.1.2/24"},
      {&in, true, IP("169.254.7.7"), "169.254.1.1/16"},
      {&in, true, IP("8.8.8.8"), "192.168.1.2/24"},
      {&in, false, {}, "fd00::1/64"},
      {&in, false, IP("fe80::9"), "fe80::1/64"},
      {&onlyLinkLocal, false, {}, "addr not found"},
      {&onlyLinkLocal, true, {}, "addr not found"},
  };
  for (const auto& c : cases) {
    auto r = c.v4 ? c.in->PickIPv4Addr(c.dst) : c.in->PickIPv6Addr(c.dst);
    EXPECT_EQ(r ? r->String() : r.error().String(), c.want) << c.dst.String();
  }
}

TEST(LoadTable, ListsLoopback) {
  auto t = LoadTable();
  ASSERT_TRUE(t);
  auto it = (*t)->find("lo");
  ASSERT_NE(it, (*t)->end());
  const Interface& lo = it->second;
  EXPECT_EQ(lo.Index, static_cast<int>(if_nametoindex("lo")));
  EXPECT_TRUE(lo.Flags & FlagLoopback);
  EXPECT_GT(lo.MTU, 0);
  EXPECT_TRUE(lo.HardwareAddr.empty());
  bool has127 = false;
  // The loopback may carry further addresses, so the list is searched rather than compared whole.
  for (const auto& p : lo.Addresses) has127 = has127 || p == P("127.0.0.1/8");
  EXPECT_TRUE(has127);
}

}  // namespace
}  // namespace veyra::component::iface
