/*
 * Runs the resolver against local peers, an Unbound instance or an in-process stub, and checks
 * what it answers, what it caches and how often it goes upstream. A test builds a resolver from a
 * Config or straight from a client list, sends queries through Ask, which blocks until the
 * exchange has ended, and compares the answers with the number of queries the peer saw. That
 * number is what tells a cached answer from a fetched one. Tests of background exchanges wait
 * twice: for the upstream to finish, then for the entry to show up in the cache.
 */
#include "engine/dns/resolver.h"

#include <gtest/gtest.h>

#include "engine/common/runtime/sync.h"
#include "engine/dns/client.h"
#include "engine/dns/test_peers.h"

namespace veyra::dns {
namespace {

using dnsmsg::Msg;
using testing::Stub;
using testing::Unbound;
using SysClock = std::chrono::system_clock;

// FAIL and GTEST_SKIP return from the enclosing function, so this has to stand in the test body
// itself and not in a helper. A missing peer fails the run in CI, where a skip could go unnoticed,
// and skips the test elsewhere.
#define REQUIRE_PEER(p)                         \
  do {                                          \
    if (!(p).Ok()) {                            \
      if (testing::InCI()) FAIL() << (p).Why(); \
      GTEST_SKIP() << (p).Why();                \
    }                                           \
  } while (0)

// A clock the test moves by hand.
class FakeNow {
 public:
  // A whole second: the cache keeps expiry times in whole seconds.
  FakeNow() : t_(std::chrono::floor<std::chrono::seconds>(SysClock::now())) {
    // The hook points at this object, so it must stay in place while installed. The lock is there
    // because tasks on other threads may read the time while the test advances it.
    SetNowFunc([this] {
      std::lock_guard lock(mu_);
      return t_;
    });
  }
  // Takes the hook out before mu_ and t_, which it uses, are destroyed.
  ~FakeNow() { SetNowFunc(nullptr); }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    t_ += d;
  }

 private:
  std::mutex mu_;
  SysClock::time_point t_;
};

// Counts the exchanges of the client it wraps and lets a test wait for them to end.
class Counting final : public dnsClient {
 public:
  explicit Counting(ClientPtr c) : c_(std::move(c)) {}
  std::string Address() override { return c_->Address(); }
  // The lock is taken after the co_await, so it is not held while the coroutine is suspended.
  // Failed exchanges count too. The count rises before the result goes back to the resolver, so a
  // test woken by it can still be ahead of the cache.
  Task<Result<Msg>> ExchangeContext(context::Context ctx, Msg m) override {
    auto r = co_await c_->ExchangeContext(std::move(ctx), std::move(m));
    std::lock_guard lock(mu_);
    ++done_;
    cv_.notify_all();
    co_return r;
  }
  void ResetConnection() override {}
  int Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  // n is the total since construction, not a number of further exchanges. Gives false after ten
  // seconds instead of hanging the test.
  bool WaitDone(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_ >= n; });
  }

 private:
  ClientPtr c_;
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
};

NameServer UDP(const std::string& addr) { return NameServer{.Net = "", .Addr = addr}; }
NameServer RCode(const std::string& word) { return NameServer{.Net = "rcode", .Addr = word}; }

// The deadline covers the whole exchange. cancel() comes after RunSync has returned, so it frees
// the context without cutting the exchange short.
Result<Msg> Ask(const ResolverPtr& r, const std::string& name, std::uint16_t type,
                std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), deadline);
  auto out = runtime::RunSync(r->ExchangeContext(ctx, Msg::NewQuery(name, type)));
  cancel();
  return out;
}

std::vector<std::string> IPs(const Msg& m) {
  std::vector<std::string> out;
  for (const auto& ip : m.AnswerIPs()) out.push_back(ip.String());
  return out;
}

// The static zone makes Unbound answer names under test. from this list alone, with no recursion.
// The alias points outside the zone at a name that has no address here, so its answer holds a
// CNAME and nothing else.
const std::vector<std::string> kLocalData = {
    "local-zone: \"test.\" static",
    "local-data: \"www.test. 300 IN A 10.1.1.1\"",
    "local-data: \"bad.test. 300 IN A 10.9.9.9\"",
    "local-data: \"alias.test. 300 IN CNAME elsewhere.invalid.\"",
    "local-data: \"_acme-challenge.x.test. 300 IN TXT token\"",
    "access-control: 127.0.0.0/8 allow",
};

// Follows one record of TTL 300: fresh at 0 s, 200 left at 100 s, and expired at 350 s, where the
// old answer is still given with TTL 1 while one refresh runs behind it.
TEST(Resolver, CachesWithinTTLAndServesStaleWithOneRefresh) {
  Unbound ub(kLocalData);
  REQUIRE_PEER(ub);
  FakeNow now;
  auto counted = std::make_shared<Counting>(transform({UDP(ub.Addr())}, nullptr)[0]);
  auto r = newResolverOver({counted});

  auto first = Ask(r, "www.test", dnsmsg::kTypeA);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(IPs(*first), std::vector<std::string>{"10.1.1.1"});
  EXPECT_EQ(first->TTLs(dnsmsg::Section::Answer)[0], 300u);

  now.Advance(std::chrono::seconds(100));
  auto second = Ask(r, "www.test", dnsmsg::kTypeA);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->TTLs(dnsmsg::Section::Answer)[0], 200u);  // lowered by the time passed
  EXPECT_EQ(counted->Done(), 1);

  now.Advance(std::chrono::seconds(250));  // past the expiry
  auto stale = Ask(r, "www.test", dnsmsg::kTypeA);
  ASSERT_TRUE(stale);
  for (auto t : stale->TTLs(dnsmsg::Section::Answer)) EXPECT_EQ(t, 1u);
  ASSERT_TRUE(counted->WaitDone(2));  // the one refresh
  // Its answer reaches the cache just after the upstream returned.
  auto key = Msg::NewQuery("www.test", dnsmsg::kTypeA).Questions()[0].String();
  // Bounded by the real clock: Now() stands still under FakeNow, so a limit measured with it would
  // not be reached.
  auto until = SysClock::now() + std::chrono::seconds(10);
  while (r->CachedUntil(key) <= Now() && SysClock::now() < until) std::this_thread::yield();
  auto fresh = Ask(r, "www.test", dnsmsg::kTypeA);
  ASSERT_TRUE(fresh);
  EXPECT_GT(fresh->TTLs(dnsmsg::Section::Answer)[0], 1u);
  // Still two: the fresh answer came from the refreshed entry and not from a third exchange.
  EXPECT_EQ(counted->Done(), 2);
  EXPECT_EQ(ub.Queries("www.test.", "A"), 2);
}

// The stub answers after 300 ms and the caller gives up after 50 ms. The exchange has to go on
// without its caller, so that the answer is there for the next one.
TEST(Resolver, ShortDeadlineFailsAndTheLateAnswerIsCached) {
  Stub stub([](const Msg& q, bool) { return Stub::Answer(q, {"10.3.3.3"}, 60); },
            std::chrono::milliseconds(300));
  auto r = newResolverOver(transform({UDP(stub.Addr())}, nullptr));
  auto late = Ask(r, "slow.test", dnsmsg::kTypeA, std::chrono::milliseconds(50));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded())) << late.error().Message();
  ASSERT_TRUE(stub.WaitAnswered(1));
  // The late answer reaches the cache just after the stub sent it.
  auto key = Msg::NewQuery("slow.test", dnsmsg::kTypeA).Questions()[0].String();
  auto until = SysClock::now() + std::chrono::seconds(10);
  while (r->CachedUntil(key) <= Now() && SysClock::now() < until) std::this_thread::yield();
  for (int i = 0; i < 2; ++i) {
    auto hit = Ask(r, "slow.test", dnsmsg::kTypeA);
    ASSERT_TRUE(hit) << hit.error().Message();
    EXPECT_EQ(IPs(*hit), std::vector<std::string>{"10.3.3.3"});
  }
  // Three asks and one upstream query: both later ones were served from the cache.
  EXPECT_EQ(stub.Count(), 1);
}

class IPIs final : public constant::IpMatcher {
 public:
  // The text must be a valid address, as the parse result is dereferenced at once.
  explicit IPIs(const char* ip) : ip_(*netip::Addr::Parse(ip)) {}
  bool MatchIp(const netip::Addr& ip) const override { return ip == ip_; }

 private:
  netip::Addr ip_;
};

class SuffixIs final : public constant::DomainMatcher {
 public:
  explicit SuffixIs(std::string s) : s_(std::move(s)) {}
  // Compares plain text without regard to label borders: a suffix of a.test also matches xa.test.
  bool MatchDomain(std::string_view d) const override { return d.ends_with(s_); }

 private:
  std::string s_;
};

TEST(Resolver, FallbackTakesFilteredAndAddresslessAnswers) {
  Unbound ub(kLocalData);
  REQUIRE_PEER(ub);
  Stub fb([](const Msg& q, bool) { return Stub::Answer(q, {"10.2.2.2"}); });
  Config cfg;
  cfg.Main = {UDP(ub.Addr())};
  cfg.Fallback = {UDP(fb.Addr())};
  cfg.FallbackIPFilter = {std::make_shared<IPIs>("10.9.9.9")};
  auto r = NewResolver(cfg).Resolver;
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"www.test", "10.1.1.1"},    // main answer kept
      {"bad.test", "10.2.2.2"},    // address inside the filter
      {"alias.test", "10.2.2.2"},  // CNAME only
  };
  for (const auto& c : cases) {
    auto a = Ask(r, c.name, dnsmsg::kTypeA);
    ASSERT_TRUE(a) << c.name << ": " << a.error().Message();
    EXPECT_EQ(IPs(*a), std::vector<std::string>{c.want}) << c.name;
  }
}

// Sets two kinds of refusal apart. REFUSED from a real upstream counts as a failure and leaves the
// race to the others, while a configured rcode client gives a final answer even with a working
// upstream beside it.
TEST(Resolver, RefusedUpstreamsAndFixedRcodes) {
  Unbound refusing({"access-control: 127.0.0.0/8 refuse"});
  REQUIRE_PEER(refusing);
  Stub good([](const Msg& q, bool) { return Stub::Answer(q, {"10.4.4.4"}); });
  Stub refuses([](const Msg& q, bool) { return Stub::Answer(q, {}, 60, dnsmsg::kRcodeRefused); });

  auto r1 = newResolverOver(transform({UDP(refusing.Addr()), UDP(good.Addr())}, nullptr));
  auto a = Ask(r1, "ok.test", dnsmsg::kTypeA);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(IPs(*a), std::vector<std::string>{"10.4.4.4"});

  auto r2 = newResolverOver(transform({RCode("refused"), UDP(good.Addr())}, nullptr));
  // The first resolver has already queried this stub, so what matters is the change from here on.
  int before = good.Count();
  for (int i = 0; i < 2; ++i) {  // answered at once each time: nothing was cached
    auto f = Ask(r2, "ok.test", dnsmsg::kTypeTXT);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Rcode(), dnsmsg::kRcodeRefused);
    EXPECT_TRUE(f->Response());
  }
  EXPECT_EQ(good.Count(), before);

  auto r3 = newResolverOver(transform({UDP(refusing.Addr()), UDP(refuses.Addr())}, nullptr));
  auto all = Ask(r3, "ok.test", dnsmsg::kTypeA);
  ASSERT_FALSE(all);
  // The message carries the first failure. Both upstreams refuse, so the text is the same
  // whichever of them ends first.
  EXPECT_EQ(all.error().Message(), "all DNS requests failed, first error: server failure: REFUSED");

  auto word = newRCodeClient("foo");
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().Message(), "unsupported RCode type: foo");
}

TEST(Resolver, AcmeChallengeIsNeverCached) {
  Unbound ub(kLocalData);
  REQUIRE_PEER(ub);
  auto r = newResolverOver(transform({UDP(ub.Addr())}, nullptr));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Ask(r, "_acme-challenge.x.test", dnsmsg::kTypeTXT));
  auto a = Ask(r, "www.test", dnsmsg::kTypeA);  // a later query: the log holds the earlier
  ASSERT_TRUE(a);
  // An answer taken from the cache would have left this at 1.
  EXPECT_EQ(ub.Queries("_acme-challenge.x.test.", "TXT"), 2);
}

TEST(Resolver, PoliciesKeepConfigurationOrder) {
  Config cfg;
  cfg.Main = {RCode("server_failure")};
  cfg.Policy = {
      {.Domain = "+.a.test", .NameServers = {RCode("name_error")}},
      {.Matcher = std::make_shared<SuffixIs>("a.test"), .NameServers = {RCode("not_implemented")}},
      {.Domain = "www.a.test", .NameServers = {RCode("format_error")}},
  };
  auto r = NewResolver(cfg).Resolver;
  struct Case {
    const char* name;
    int rcode;
  } cases[] = {
      {"www.a.test", dnsmsg::kRcodeNameError},  // the first listed wins over the exact one
      {"b.test", dnsmsg::kRcodeServerFailure},  // no policy: main
  };
  for (const auto& c : cases) {
    auto a = Ask(r, c.name, dnsmsg::kTypeTXT);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->Rcode(), c.rcode) << c.name;
  }
}

TEST(Resolver, LookupsOfLiteralsAndQuestionless) {
  // With no clients at all, whatever succeeds here was worked out from the literal itself.
  auto r = newResolverOver({});
  auto v4 = runtime::RunSync(r->LookupIP(context::Context::Background(), "10.0.0.7"));
  ASSERT_TRUE(v4);
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ((*v4)[0].String(), "10.0.0.7");
  auto v6 = runtime::RunSync(r->LookupIPv6(context::Context::Background(), "10.0.0.7"));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(), "ip version error");
  auto none = runtime::RunSync(r->ExchangeContext(context::Context::Background(), Msg()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "should have one question at least");
}

TEST(Resolver, LookupIPWaitsForTheIPv6Half) {
  Stub stub([](const Msg& q, bool) {
    // The two halves carry different addresses, so the result shows that both arrived and in which
    // order: IPv4 first, then IPv6.
    if (q.Questions()[0].Qtype == dnsmsg::kTypeAAAA) {
      Msg a;
      a.SetReplyTo(q);
      a.AddAnswerIP(*netip::Addr::Parse("fd00::1"), 60);
      return a;
    }
    return Stub::Answer(q, {"10.5.5.5"});
  });
  Config cfg;
  cfg.Main = {UDP(stub.Addr())};
  cfg.IPv6Timeout = 5000;  // the wait ends when the half arrives; long enough for a loaded box
  auto r = NewResolver(cfg).Resolver;
  auto all = runtime::RunSync(r->LookupIP(context::Context::Background(), "both.test"));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].String(), "10.5.5.5");
  EXPECT_EQ((*all)[1].String(), "fd00::1");
}

}  // namespace
}  // namespace veyra::dns
