/*
 * Checks the plain upstream kinds against local test servers, along with the system server table,
 * DHCP discovery, resolv.conf parsing and the client-subnet option. Queries mostly go through
 * Exchange, which blocks until the coroutine ends, to clients that Plain or the test itself
 * builds. Several tests swap process-wide hooks (the clock, the dialer factory, the interface
 * source, the added certificates, the DNS blacklist) and put them back at their end, so they must
 * not run side by side in one process.
 */
#include "engine/dns/client.h"

#include <gtest/gtest.h>

#include "engine/common/runtime/sync.h"
#include "engine/component/ca/ca.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/iface/iface.h"
#include "engine/dns/test_peers.h"

namespace veyra::dns {
namespace {

using dnsmsg::Msg;
using testing::Stub;
using testing::Unbound;
using SysClock = std::chrono::system_clock;

// Stands in for the package's clock: time moves only through Advance, so refresh and expiry
// periods pass without sleeping. The hook captures this, which is why the destructor must clear it
// before the members go away; the mutex covers reads of the clock from other threads.
class FakeNow {
 public:
  FakeNow() : t_(SysClock::now()) {
    SetNowFunc([this] {
      std::lock_guard lock(mu_);
      return t_;
    });
  }
  ~FakeNow() { SetNowFunc(nullptr); }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    t_ += d;
  }

 private:
  std::mutex mu_;
  SysClock::time_point t_;
};

// The 10 s limit turns a lost answer into a failed result instead of a hung test. A null client is
// not handled.
Result<Msg> Exchange(const ClientPtr& c, const std::string& name, std::uint16_t type) {
  auto [ctx, cancel] =
      context::WithTimeout(context::Context::Background(), std::chrono::seconds(10));
  auto r = runtime::RunSync(c->ExchangeContext(ctx, Msg::NewQuery(name, type)));
  cancel();
  return r;
}

// Goes through transform, so the test covers the choice of client for a net word as well as the
// client itself.
ClientPtr Plain(const std::string& net, const std::string& addr) {
  return transform({NameServer{.Net = net, .Addr = addr}}, nullptr)[0];
}

// The net word and the scheme shown differ for two kinds: "" is shown as udp and "tcp-tls" as tls.
TEST(Client, AddressesNameTheirKind) {
  struct Case {
    const char* net;
    const char* addr;
    const char* want;
  } cases[] = {
      {"", "127.0.0.1:53", "udp://127.0.0.1:53"},
      {"tcp", "127.0.0.1:53", "tcp://127.0.0.1:53"},
      {"tcp-tls", "[::1]:853", "tls://[::1]:853"},
      {"rcode", "refused", "rcode://refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(Plain(c.net, c.addr)->Address(), c.want);
}

TEST(Client, TcpAndUdpAgainstUnbound) {
  // A static local zone makes unbound answer from the local data alone, so no query leaves the
  // machine.
  Unbound ub({"local-zone: \"test.\" static", "local-data: \"www.test. 300 IN A 10.1.1.1\""});
  if (!ub.Ok()) {
    // Without a usable unbound the test is skipped on a developer's machine but fails in CI, where
    // a silent skip would hide lost coverage.
    if (testing::InCI()) FAIL() << ub.Why();
    GTEST_SKIP() << ub.Why();
  }
  for (const char* net : {"", "tcp"}) {
    auto a = Exchange(Plain(net, ub.Addr()), "WWW.test", dnsmsg::kTypeA);  // any case
    ASSERT_TRUE(a) << net << ": " << a.error().Message();
    ASSERT_EQ(a->AnswerIPs().size(), 1u);
    EXPECT_EQ(a->AnswerIPs()[0].String(), "10.1.1.1");
  }
}

TEST(Client, TlsFailsUntilTheCertificateIsTrusted) {
  Unbound ub({"local-zone: \"test.\" static", "local-data: \"www.test. 300 IN A 10.1.1.1\""}, true);
  if (!ub.Ok()) {
    if (testing::InCI()) FAIL() << ub.Why();
    GTEST_SKIP() << ub.Why();
  }
  // Starts from the default roots, so a certificate added by an earlier test cannot make the first
  // exchange succeed.
  component::ca::ResetCertificate();
  auto c = Plain("tcp-tls", ub.TlsAddr());
  auto refused = Exchange(c, "www.test", dnsmsg::kTypeA);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("tls"), std::string::npos) << refused.error().Message();
  // The same client is asked again after this, so the added certificate has to take effect on its
  // next connection without the client being rebuilt.
  ASSERT_TRUE(component::ca::AddCertificate(ub.CertPem()));
  auto a = Exchange(c, "www.test", dnsmsg::kTypeA);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->AnswerIPs()[0].String(), "10.1.1.1");
  component::ca::ResetCertificate();
}

TEST(Client, TruncatedUdpRetriesOverTcpUnlessSystemServer) {
  Stub stub([](const Msg& q, bool tcp) {
    auto a =
        Stub::Answer(q, tcp ? std::vector<const char*>{"10.6.6.6"} : std::vector<const char*>{});
    if (!tcp) a.SetTruncated(true);
    return a;
  });
  auto full = Exchange(Plain("", stub.Addr()), "big.test", dnsmsg::kTypeA);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_FALSE(full->Truncated());
  ASSERT_EQ(full->AnswerIPs().size(), 1u);
  EXPECT_EQ(full->AnswerIPs()[0].String(), "10.6.6.6");

  // The same server with net "udp" instead of "": the truncated answer is handed back as it came,
  // still without addresses.
  auto cut = Exchange(Plain("udp", stub.Addr()), "big.test", dnsmsg::kTypeA);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->Truncated());
  EXPECT_TRUE(cut->AnswerIPs().empty());
}

// Each shape breaks one check of the answer. Alone, such an upstream must fail; next to a good
// one, the resolver must still return the good one's 10.7.7.7.
TEST(Client, BadAnswersFailThatUpstreamOnly) {
  struct Case {
    const char* name;
    std::function<std::optional<Msg>(const Msg&)> shape;
  } cases[] = {
      {"other id",
       [](const Msg& q) {
         auto a = Stub::Answer(q, {"10.0.0.1"});
         // Only the id is off by one; the question stays right, so a failure here can come from
         // the id check alone.
         a.SetId(q.Id() + 1);
         return std::optional<Msg>(a);
       }},
      {"other question",
       [](const Msg& q) {
         auto a = Stub::Answer(Msg::NewQuery("else.test", dnsmsg::kTypeA), {"10.0.0.1"});
         // Puts the query's own id back, so that only the question differs.
         a.SetId(q.Id());
         return std::optional<Msg>(a);
       }},
  };
  Stub good([](const Msg& q, bool) { return Stub::Answer(q, {"10.7.7.7"}); });
  for (const auto& c : cases) {
    Stub bad([&](const Msg& q, bool) { return c.shape(q); });
    auto alone = Exchange(Plain("", bad.Addr()), "q.test", dnsmsg::kTypeA);
    EXPECT_FALSE(alone) << c.name;
    auto r = newResolverOver(
        transform({NameServer{.Addr = bad.Addr()}, NameServer{.Addr = good.Addr()}}, nullptr));
    auto [ctx, cancel] =
        context::WithTimeout(context::Context::Background(), std::chrono::seconds(10));
    auto a = runtime::RunSync(r->ExchangeContext(ctx, Msg::NewQuery("q.test", dnsmsg::kTypeA)));
    cancel();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->AnswerIPs()[0].String(), "10.7.7.7") << c.name;
  }
}

TEST(ResolvConf, OnlyNameserverAddresses) {
  auto got = ParseResolvConf(
      "; x\n# x\nnameserver\nnameserver host.test\nnameserver 10.0.0.1\n"
      "search a.test\n  nameserver 10.0.0.9\nnameserver ::ffff:1.2.3.4 extra\n"
      "nameserver fd00::0001\n" +
      std::string(70 * 1024, 'n') + "\nnameserver 10.0.0.2");
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1", "10.0.0.9", "::ffff:1.2.3.4", "fd00::1",
                                           "10.0.0.2"}));
  auto missing = dnsReadConfig("/nonexistent/resolv.conf");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("failed to read /nonexistent/resolv.conf: "));
}

// Follows a server that vanishes from the file: it is out of use at the next refresh, but its
// entry stays and counts the refreshes it has missed until the count runs out.
TEST(SystemClient, ServersAgeOutOfTheTable) {
  FakeNow now;
  // The process id keeps test processes that run at the same time off each other's file.
  auto path = std::filesystem::temp_directory_path() / ("veyra-resolv-" + std::to_string(getpid()));
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // next refresh reads it.
  auto write = [&](const std::string& text) { std::ofstream(path) << text; };
  component::resolver::AddSystemDnsBlacklist({"10.0.0.66"});
  write("nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.66\n");
  systemClient sys({}, path.string());
  ASSERT_EQ(sys.getDnsClients()->size(), 2u);  // the blacklisted one never enters
  EXPECT_EQ(sys.DisableTimes().count("10.0.0.66"), 0u);

  write("nameserver 10.0.0.1\n");
  for (int i = 1; i <= 13; ++i) {
    // With a step of 301 s each call finds the table due for a refresh; the loop shows that by the
    // counter going up by exactly one per turn, from 1 to 13.
    now.Advance(std::chrono::seconds(301));
    ASSERT_EQ(sys.getDnsClients()->size(), 1u) << i;
    ASSERT_EQ(sys.DisableTimes().at("10.0.0.2"), std::uint32_t(i));
  }
  now.Advance(std::chrono::seconds(301));
  sys.getDnsClients();
  EXPECT_EQ(sys.DisableTimes().count("10.0.0.2"), 0u);  // gone at the 14th refresh

  // Back before it ages out: in use again from the next refresh on.
  write("nameserver 10.0.0.1\nnameserver 10.0.0.3\n");
  now.Advance(std::chrono::seconds(301));
  ASSERT_EQ(sys.getDnsClients()->size(), 2u);
  write("nameserver 10.0.0.1\n");
  now.Advance(std::chrono::seconds(301));
  ASSERT_EQ(sys.getDnsClients()->size(), 1u);
  write("nameserver 10.0.0.1\nnameserver 10.0.0.3\n");
  now.Advance(std::chrono::seconds(301));
  EXPECT_EQ(sys.getDnsClients()->size(), 2u);
  // The blacklist outlives this client, so the entry has to be taken out again for later tests.
  component::resolver::RemoveSystemDnsBlacklist({"10.0.0.66"});
  std::filesystem::remove(path);
}

// The default servers step in for a file that can be read but names no server; a file that cannot
// be read is an error even when defaults are given.
TEST(SystemClient, FallsBackToDefaultServers) {
  Stub stub([](const Msg& q, bool) { return Stub::Answer(q, {"10.8.8.8"}); });
  systemClient sys({Plain("", stub.Addr())}, "/nonexistent/resolv.conf");
  auto a = runtime::RunSync(
      sys.ExchangeContext(context::Context::Background(), Msg::NewQuery("d.test", dnsmsg::kTypeA)));
  // With no readable configuration and no server the read error stands.
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Message().starts_with("failed to read")) << a.error().Message();

  auto path =
      std::filesystem::temp_directory_path() / ("veyra-resolv-empty-" + std::to_string(getpid()));
  std::ofstream(path) << "# nothing\n";
  systemClient empty({Plain("", stub.Addr())}, path.string());
  auto b = runtime::RunSync(empty.ExchangeContext(context::Context::Background(),
                                                  Msg::NewQuery("d.test", dnsmsg::kTypeA)));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->AnswerIPs()[0].String(), "10.8.8.8");
  EXPECT_EQ(empty.Address(), "system[defaultNS]()");
  std::filesystem::remove(path);
}

// Three rules in one run: a failed interface lookup is remembered for 20 s, a later query starts a
// new lookup and discovery, and queries made meanwhile still get the stored error.
TEST(DhcpClient, UnknownInterfaceIsAskedAgainAfter20s) {
  FakeNow now;
  Stub stub([](const Msg& q, bool) { return Stub::Answer(q, {"10.9.0.1"}); });
  std::atomic<int> loads{0};
  bool present = false;
  component::iface::detail::SetSource(
      [&]() -> Result<component::iface::TablePtr> {
        // Counts lookups that reach the source, that is, those not answered from the interface
        // cache.
        ++loads;
        auto t = std::make_shared<component::iface::Table>();
        if (present) {
          component::iface::Interface in;
          in.Name = "nope";
          in.Index = 9;
          in.Addresses = {*netip::Prefix::Parse("127.0.0.1/8")};
          (*t)["nope"] = in;
        }
        return component::iface::TablePtr(t);
      },
      nullptr);
  // Discovered servers are asked on port 53 from the interface: the test's dialer sends them
  // to the stub instead.
  struct ToStub final : Dialer {
    std::string addr;
    Task<Result<constant::StreamPtr>> DialContext(const context::Context& ctx, std::string network,
                                                  std::string) const override {
      auto c = co_await component::dialer::DialContext(ctx, network, addr);
      if (!c) co_return Unexpected(c.error());
      co_return constant::StreamPtr(std::move(*c));
    }
  };
  auto toStub = std::make_shared<ToStub>();
  toStub->addr = stub.Addr();
  SetDialerFactory([toStub](auto, auto, auto, auto) { return toStub; });
  std::atomic<int> discoveries{0};
  SetResolveDNSFromDHCP(
      [&](context::Context, std::string name) -> Task<Result<std::vector<netip::Addr>>> {
        ++discoveries;
        EXPECT_EQ(name, "nope");
        co_return std::vector<netip::Addr>{*netip::Addr::Parse("127.0.0.1")};
      });
  // Must be held by a shared_ptr: the client derives from enable_shared_from_this, and its
  // discovery takes a shared_ptr to it.
  auto c = std::make_shared<dhcpClient>("nope");
  for (int i = 0; i < 3; ++i) {
    // With the interface cache emptied before each query, only the client's own memory of the
    // failure can keep the load count at 1.
    component::iface::FlushCache();
    auto a = Exchange(c, "x.test", dnsmsg::kTypeA);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), "interface not found");
  }
  int loadsBefore = loads.load();
  EXPECT_EQ(loadsBefore, 1);  // looked up once within the 20 s
  present = true;
  component::iface::FlushCache();
  now.Advance(std::chrono::seconds(21));
  // The stored error answers until the new discovery replaces it.
  Result<Msg> a = Unexpected("not asked");
  // Uses the real clock, because the fake one stands still during the loop and would never reach
  // the limit.
  auto until = SysClock::now() + std::chrono::seconds(10);
  do {
    a = Exchange(c, "x.test", dnsmsg::kTypeA);
    if (!a) {
      ASSERT_EQ(a.error().Message(), "interface not found");
      std::this_thread::yield();
    }
  } while (!a && SysClock::now() < until);
  EXPECT_GT(loads.load(), loadsBefore);
  // However often the loop asked, the queries must have shared a single discovery.
  EXPECT_EQ(discoveries.load(), 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->AnswerIPs()[0].String(), "10.9.0.1");
  EXPECT_EQ(c->Address(), "udp://127.0.0.1:53");
  // The source and discovery hooks refer to locals of this test, so they must be gone before it
  // returns.
  component::iface::detail::SetSource(nullptr, nullptr);
  SetResolveDNSFromDHCP(nullptr);
  SetDialerFactory(nullptr);
}

TEST(EdnsSubnet, OverrideDecidesOverAnExistingOption) {
  // Copies the raw option bytes, so that later changes to the message cannot alter what is
  // compared.
  auto subnet = [](const Msg& m) {
    auto o = m.EdnsOptions();
    return std::vector<std::uint8_t>(o.begin(), o.end());
  };
  Msg q = Msg::NewQuery("e.test", dnsmsg::kTypeA);
  ASSERT_TRUE(setEdns0Subnet(q, *netip::Prefix::Parse("192.0.2.0/24"), false));
  std::vector<std::uint8_t> v4 = {0, 8, 0, 8, 0, 1, 24, 0, 192, 0, 2, 0};
  EXPECT_EQ(subnet(q), v4);

  // An existing option with a scope set, behind another option.
  std::vector<std::uint8_t> existing = {0, 10, 0, 2,  0xAB, 0xCD, 0, 8, 0,
                                        8, 0,  1, 16, 5,    10,   1, 0, 0};
  Msg w = Msg::NewQuery("e.test", dnsmsg::kTypeA);
  w.SetEdnsOptions(existing);
  // With override off the call reports false and must leave the options untouched byte for byte,
  // even though the prefix differs.
  EXPECT_FALSE(setEdns0Subnet(w, *netip::Prefix::Parse("2001:db8::/32"), false));
  EXPECT_EQ(subnet(w), existing);
  ASSERT_TRUE(setEdns0Subnet(w, *netip::Prefix::Parse("2001:db8::/32"), true));
  std::vector<std::uint8_t> want = {0,    10,   0,    2, 0xAB, 0xCD, 0, 8, 0, 20, 0, 2, 32, 5, 0x20,
                                    0x01, 0x0d, 0xb8, 0, 0,    0,    0, 0, 0, 0,  0, 0, 0,  0, 0};
  EXPECT_EQ(subnet(w), want);  // rewritten in place, scope kept
  // Packing and unpacking again shows that the lengths written around the grown option still agree
  // with its contents.
  auto back = Msg::Unpack(*w.Pack());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->EdnsOptions(), want);
}

}  // namespace
}  // namespace veyra::dns
