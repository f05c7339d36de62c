/*
 * Exercises the selector, fallback, url-test, load-balance and relay groups and the parser that
 * builds them, mostly with scripted members and providers. A test makes Member objects, wraps them
 * in a FakeProvider, hands that to a group factory and compares the picks, JSON, errors or
 * health-check counts that come out. Members are held by shared pointer, so a test steers a group
 * already built by changing a member's fields. FakeClock drives time where a window or a period
 * matters. Coroutines run to their end under RunSync, while checks that a group starts in its own
 * task are awaited with WaitHealthChecks.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/socks5.h"
#include "engine/adapter/outboundgroup/loadbalance.h"
#include "engine/adapter/outboundgroup/parser.h"
#include "engine/adapter/outboundgroup/relay.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/adapter/outboundgroup/urltest.h"
#include "engine/adapter/provider/compatible.h"
#include "engine/common/net/conns.h"
#include "engine/common/runtime/sync.h"

namespace veyra::adapter::outboundgroup {
namespace {

using constant::AdapterType;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A connection whose handshake completes with its first write; that write fails with
// `writeError` when set.
class HandshakeConn final : public constant::Conn, public net::HandshakeWaiter {
 public:
  // The error text is copied in here, so changing a member's `writeError` later affects new
  // connections and leaves those already handed out as they were.
  explicit HandshakeConn(std::string writeError) : writeError_(std::move(writeError)) {}
  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Unexpected(ErrEOF()); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    if (!writeError_.empty()) co_return Unexpected(Error::New(writeError_));
    co_return data.size();
  }
  void Close() override {}
  constant::Addr LocalAddr() const override { return nullptr; }
  constant::Addr RemoteAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}
  // Stays true even after a write, so a group has to take the outcome of the first write, not the
  // dial, as the sign that the member works.
  bool NeedHandshake() const override { return true; }
  // Names are appended from the inside out: the member adds itself in its dial and the group
  // follows, which gives {"A", "g"} for member A in group g.
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return ""; }

 private:
  std::string writeError_;
  constant::Chain chain_;
};

// A member whose health and delay the test sets; dials fail with `dialError` when it is set,
// else hand out a HandshakeConn whose first write fails with `writeError` when that is set.
class Member final : public constant::Proxy {
 public:
  Member(std::string name, AdapterType type = AdapterType::Socks5)
      : name_(std::move(name)), type_(type) {}

  // Atomics, because the test body may change these while a coroutine on another thread reads
  // them. The plain strings below have no such protection and must be set while no dial is
  // running.
  std::atomic<bool> alive{true};
  std::atomic<std::uint16_t> delay{0};
  std::atomic<bool> urlTestFails{false};
  std::string dialError, writeError;
  std::atomic<int> urlTests{0};
  std::shared_ptr<constant::Proxy> next;  // what Unwrap answers

  std::string Addr() const override { return name_ + ":1"; }
  Task<Result<ConnPtr>> DialContext(const context::Context&, const MetadataPtr&,
                                    const DialOptions&) override {
    if (!dialError.empty()) co_return Unexpected(Error::New(dialError));
    auto c = std::make_unique<HandshakeConn>(writeError);
    // The member records itself before handing the connection over, so its name stands first in
    // the chain whatever the group appends later.
    c->AppendToChains(*this);
    co_return c;
  }
  Task<Result<ConnPtr>> DialContextWithDialer(const context::Context&, constant::Dialer&,
                                              const MetadataPtr&) override {
    co_return Unexpected(Error::New("unused"));
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context&, const MetadataPtr&,
                                                  const DialOptions&) override {
    co_return Unexpected(Error::New("unused"));
  }
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(const context::Context&, constant::Dialer&,
                                                     const MetadataPtr&) override {
    co_return Unexpected(Error::New("unused"));
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  const std::string& Name() const override { return name_; }
  constant::ProxyInfo GetProxyInfo() const override { return {}; }
  Task<Result<ConnPtr>> StreamConnContext(const context::Context&, ConnPtr,
                                          const MetadataPtr&) override {
    co_return Unexpected(Error::New("unused"));
  }
  bool SupportUDP() const override { return udp; }
  bool SupportUOT() const override { return uot; }
  constant::NetWork SupportWithDialer() const override { return withDialer; }
  AdapterType Type() const override { return type_; }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata&, bool) override { return next; }
  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return alive.load(); }
  std::vector<constant::DelayHistory> GetDelayHistory() const override { return {}; }
  Task<Result<ConnPtr>> Dial(const MetadataPtr&) override { co_return Unexpected(Error::New("x")); }
  Task<Result<PacketConnPtr>> DialUDP(const MetadataPtr&) override {
    co_return Unexpected(Error::New("x"));
  }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  // A delay of 0 stands for "not measured": an alive member with delay 120 reports 120, while one
  // left at 0, or a dead one, reports kNoDelay.
  std::uint16_t LastDelayForTestUrl(const std::string&) const override {
    return alive.load() && delay.load() != 0 ? delay.load() : kNoDelay;
  }
  // Plays back the scripted result and leaves `alive` as it is, so a member that passes its test
  // stays dead until the test body revives it. The count and the address are recorded before the
  // failure branch, so failed tests show up in them too.
  Task<Result<std::uint16_t>> URLTest(const context::Context&, const std::string& url,
                                      const constant::ExpectedStatus&) override {
    ++urlTests;
    lastUrl = url;
    if (urlTestFails.load()) co_return Unexpected(Error::New("timeout"));
    co_return delay.load();
  }

  bool udp = true, uot = false;
  constant::NetWork withDialer = constant::NetWork::ALLNet;
  std::string lastUrl;

 private:
  std::string name_;
  AdapterType type_;
};

using MemberPtr = std::shared_ptr<Member>;

// A provider with a fixed list that records what a group asks of it: registrations, touches and
// health checks. The vehicle type matters, because Compatible marks a group's own list while the
// default HTTP makes it an ordinary provider that `use` may name. The mutex guards the list and
// the check count, and the condition variable announces each new check.
class FakeProvider final : public constant::provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<ProxyPtr> proxies,
               constant::provider::VehicleType vt = constant::provider::VehicleType::HTTP)
      : name_(std::move(name)), proxies_(std::move(proxies)), vt_(vt) {}

  Task<Result<>> Initial() override { co_return Result<>{}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::Proxy;
  }
  Task<Result<>> Update() override { co_return Result<>{}; }
  constant::provider::VehicleType VehicleType() const override { return vt_; }
  int Count() const override { return static_cast<int>(proxies_.size()); }
  // There is no suspension point between taking the lock and co_return, so the mutex is released
  // on the thread that took it. The notification is what wakes WaitHealthChecks.
  Task<void> HealthCheck() override {
    std::lock_guard lock(mu_);
    ++healthChecks_;
    cv_.notify_all();
    co_return;
  }
  std::string HealthCheckURL() const override { return url; }
  std::vector<ProxyPtr> Proxies() const override {
    std::lock_guard lock(mu_);
    return proxies_;
  }
  void RegisterHealthCheckTask(const std::string& u, const constant::ExpectedStatus&,
                               const std::string& filter, unsigned interval) override {
    registered.push_back(u + "|" + filter + "|" + std::to_string(interval));
  }
  void Touch() override { ++touches; }
  std::uint32_t Version() const override { return version.load(); }

  // The list is replaced before the version moves, so a reader that sees the new version and then
  // calls Proxies gets the new list. The first call takes the version from 1 to 2.
  void SetProxies(std::vector<ProxyPtr> p) {
    std::lock_guard lock(mu_);
    proxies_ = std::move(p);
    ++version;
  }
  int HealthChecks() {
    std::lock_guard lock(mu_);
    return healthChecks_;
  }
  // Waits for the count to reach `n` (the check runs in a task of the group's own).
  bool WaitHealthChecks(int n) {
    // The predicate is tested before waiting, so a check that ran earlier still counts. After 10 s
    // the result is false, which turns a check that never starts into a failed expectation instead
    // of a hang.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return healthChecks_ >= n; });
  }

  std::string url;
  std::vector<std::string> registered;
  std::atomic<int> touches{0};
  std::atomic<std::uint32_t> version{1};

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int healthChecks_ = 0;
  std::vector<ProxyPtr> proxies_;
  constant::provider::VehicleType vt_;
};

MemberPtr M(std::string name, AdapterType t = AdapterType::Socks5) {
  return std::make_shared<Member>(std::move(name), t);
}

// Converts to base pointers without copying the members, so a test can keep its own MemberPtr and
// change a member inside a running group.
std::vector<ProxyPtr> List(std::initializer_list<MemberPtr> ms) {
  return std::vector<ProxyPtr>(ms.begin(), ms.end());
}

// Builds the list that belongs to the group itself, as the parser would make it from `proxies`.
// Name patterns in Filter leave such a list alone, but ExcludeFilter and ExcludeType still apply
// to it.
std::shared_ptr<FakeProvider> Own(std::string name, std::vector<ProxyPtr> proxies) {
  return std::make_shared<FakeProvider>(std::move(name), std::move(proxies),
                                        constant::provider::VehicleType::Compatible);
}

// The address is there to be compared, not reached: a Member answers URLTest by itself and stores
// the address in `lastUrl`.
GroupCommonOption Opt(std::string name) {
  GroupCommonOption o;
  o.Name = std::move(name);
  o.URL = "http://127.0.0.1:1/test";
  return o;
}

// A steady clock the test moves.
struct FakeClock {
  // Shared with the function Fn returns, so Advance moves the time seen by a group built earlier,
  // and the function stays valid even if the FakeClock goes first.
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  Clock Fn() const {
    auto p = ms;
    return
        [p] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(p->load())); };
  }
  void Advance(std::chrono::milliseconds d) { *ms += d.count(); }
};

// Dereferences the pick unchecked, so it suits groups that answer Unwrap with a member. A relay
// answers null and must not be passed here. `touch` defaults to true, which makes the call count
// as a use of the group.
std::string UnwrapName(constant::ProxyAdapter& g, bool touch = true,
                       const constant::Metadata& m = {}) {
  return g.Unwrap(m, touch)->Name();
}

Json JsonOf(const constant::ProxyAdapter& g) { return Json::parse(*g.MarshalJSON()); }

// ---------- parsing ----------

struct ParseFixture {
  ProxyTable proxies;
  ProviderTable providers;
  std::vector<std::string> allProxies, allProviders;

  // DIRECT and COMPATIBLE can be found by name but are left out of `allProxies`, so include-all
  // does not pull them in. COMPATIBLE has to be in the table, since it takes the place of a list
  // that filtering leaves empty.
  ParseFixture() {
    for (auto name : {"COMPATIBLE", "DIRECT", "HK2", "JP", "US1"}) {
      auto t = std::string(name) == "DIRECT"       ? AdapterType::Direct
               : std::string(name) == "COMPATIBLE" ? AdapterType::Compatible
                                                   : AdapterType::Socks5;
      proxies[name] = M(name, t);
    }
    allProxies = {"HK2", "JP", "US1"};
  }
  // The text must be well-formed JSON, because Json::parse throws otherwise and the group parser
  // is not reached. After a successful parse the group's own provider is found in `providers`
  // under the group's name.
  Result<std::shared_ptr<constant::ProxyAdapter>> Parse(const std::string& yaml) {
    return ParseProxyGroup(Json::parse(yaml), proxies, providers, allProxies, allProviders);
  }
};

// Pins the exact message for each kind of bad group. The type and name checks share "format
// error", while later failures carry the group's name in front. "Round-Robin" is refused because
// strategy names are matched with their case.
TEST(ParseProxyGroup, Errors) {
  struct Case {
    std::string group, error;
  };
  const Case cases[] = {
      {R"({"type":"select","proxies":["JP"]})", "format error"},
      {R"({"name":"","type":"select","proxies":["JP"]})", "format error"},
      {R"({"name":"g","proxies":["JP"]})", "format error"},
      {R"({"name":"g","type":"","proxies":["JP"]})", "format error"},
      {R"({"name":"g","type":"select","proxies":"JP"})", "format error"},
      {R"([1,2])", "format error"},
      {R"({"name":"g","type":"select","use":["other"]})",
       "g: proxy group other can't contains in `use`"},
      {R"({"name":"prov","type":"select","proxies":["JP"]})", "prov: duplicate provider name"},
      {R"({"name":"g","type":"select","use":["nope"]})", "g: 'nope' not found"},
      {R"({"name":"g","type":"select","proxies":["JP","nope"]})", "g: 'nope' not found"},
      {R"({"name":"g","type":"x","proxies":["JP"]})", "unsupported type: x"},
      {R"({"name":"g","type":"select"})", "g: `use` or `proxies` missing"},
      {R"({"name":"g","type":"load-balance","proxies":["JP"],"strategy":"Round-Robin"})",
       "unsupported strategy: Round-Robin"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case keeps a provider added by one parse from causing a duplicate
    // name in the next.
    ParseFixture f;
    // The two providers differ in vehicle type on purpose: "other" is some group's own list, so
    // `use` may not name it, whereas "prov" is an ordinary provider whose name a new group may not
    // take.
    f.providers["other"] = Own("other", List({M("JP")}));
    f.providers["prov"] = std::make_shared<FakeProvider>("prov", List({M("P1")}));
    auto r = f.Parse(c.group);
    ASSERT_FALSE(r) << c.group;
    EXPECT_EQ(r.error().Message(), c.error) << c.group;
  }
}

TEST(ParseProxyGroup, BadPatternsFailBeforeAnyProviderSeesThem) {
  // The key is spliced into the group text, so both patterns go through the same checks. "a((" has
  // two unclosed groups and cannot compile.
  for (std::string key : {"filter", "exclude-filter"}) {
    ParseFixture f;
    auto prov = std::make_shared<FakeProvider>("prov", List({M("P1")}));
    f.providers["prov"] = prov;
    auto r = f.Parse(R"({"name":"g","type":"url-test","use":["prov"],"url":"http://x/",")" + key +
                     R"(":"a(("})");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("g: invalid "), std::string::npos) << r.error().Message();
    // Shows the order of work: patterns are compiled before the test address is registered, so a
    // group that fails to parse leaves no health-check task behind in a provider.
    EXPECT_TRUE(prov->registered.empty());
  }
  ParseFixture f;
  // A backtick separates patterns. "HK" is good and "((" is not, and one bad piece fails the whole
  // group.
  auto r = f.Parse(R"({"name":"g","type":"select","include-all":true,"filter":"HK`(("})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("invalid filter regex"), std::string::npos);
}

TEST(ParseProxyGroup, ToleranceOnlyFromIntegers) {
  struct Case {
    std::string tolerance;
    std::uint16_t want;
  };
  // An integer is cut to 16 bits, so 65586 becomes 65586 - 65536 = 50. A quoted number or a
  // fraction is ignored rather than refused, which leaves the tolerance at 0.
  for (const auto& c : {Case{"50", 50}, Case{"65586", 50}, Case{R"("50")", 0}, Case{"50.5", 0}}) {
    ParseFixture f;
    auto r = f.Parse(R"({"name":"g","type":"url-test","proxies":["JP"],"tolerance":)" +
                     c.tolerance + "}");
    ASSERT_TRUE(r) << r.error().Message();
    auto* u = dynamic_cast<URLTestGroup*>(r->get());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->Tolerance(), c.want) << c.tolerance;
  }
}

TEST(ParseProxyGroup, IncludeAllWithFilter) {
  ParseFixture f;
  // Of the names HK2, JP and US1, the first pattern takes HK2 and the second US1. JP matches
  // neither and drops out.
  auto r = f.Parse(R"({"name":"g","type":"select","include-all":true,"filter":"HK`US"})");
  ASSERT_TRUE(r) << r.error().Message();
  auto* g = dynamic_cast<GroupBase*>(r->get());
  EXPECT_EQ(Names(g->GetProxies(false)), (std::vector<std::string>{"HK2", "US1"}));
  EXPECT_EQ(f.providers.at("g")->VehicleType(), constant::provider::VehicleType::Compatible);

  ParseFixture none;
  // No name matches, yet the parse succeeds: the group gets COMPATIBLE so that it still has a
  // member to pick.
  r = none.Parse(R"({"name":"g","type":"select","include-all":true,"filter":"XX"})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Names(dynamic_cast<GroupBase*>(r->get())->GetProxies(false)),
            (std::vector<std::string>{"COMPATIBLE"}));
}

TEST(ParseProxyGroup, TestAddressAndInterval) {
  {
    // No url: the first used provider's address; nothing registered.
    ParseFixture f;
    // This provider comes first but offers no address, so the search goes on to `b`.
    auto a = std::make_shared<FakeProvider>("a", List({M("A1")}));
    auto b = std::make_shared<FakeProvider>("b", List({M("B1")}));
    b->url = "http://b/";
    f.providers["a"] = a;
    f.providers["b"] = b;
    auto r = f.Parse(R"({"name":"g","type":"fallback","use":["a","b"]})");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(dynamic_cast<Fallback*>(r->get())->TestURL(), "http://b/");
    EXPECT_TRUE(a->registered.empty() && b->registered.empty());
  }
  {
    // A url is registered with every used provider, with the filter and the interval as given.
    ParseFixture f;
    auto a = std::make_shared<FakeProvider>("a", List({M("A1")}));
    f.providers["a"] = a;
    auto r = f.Parse(
        R"({"name":"g","type":"url-test","use":["a"],"url":"http://t/","filter":"A","interval":7})");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(a->registered, (std::vector<std::string>{"http://t/|A|7"}));
  }
  {
    // The default address is process-wide and is not put back afterwards, so a later test that
    // leaves the address out would see this one.
    SetDefaultTestURL("http://127.0.0.1:9/default");
    ParseFixture f;
    auto r = f.Parse(R"({"name":"g","type":"fallback","proxies":["JP"]})");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(dynamic_cast<Fallback*>(r->get())->TestURL(), "http://127.0.0.1:9/default");
    // The interval of a group's own health check depends on the type when none is given: 300 s for
    // a fallback, which needs fresh results to pick, and 0 s for a select, where the user picks.
    auto own = std::dynamic_pointer_cast<provider::CompatibleProvider>(f.providers.at("g"));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->GetHealthCheck()->Interval(), 300s);
    r = f.Parse(R"({"name":"s","type":"select","proxies":["JP"]})");
    ASSERT_TRUE(r);
    own = std::dynamic_pointer_cast<provider::CompatibleProvider>(f.providers.at("s"));
    EXPECT_EQ(own->GetHealthCheck()->Interval(), 0s);
  }
}

// ---------- member lists ----------

TEST(GroupBase, FiltersOrderExcludeAndCompatible) {
  auto own = Own("g", List({M("HK-own"), M("US-own"), M("x-own")}));
  auto p1 = std::make_shared<FakeProvider>("p1", List({M("A1"), M("B1"), M("C1")}));
  auto p2 = std::make_shared<FakeProvider>("p2", List({M("A2"), M("B2"), M("B1")}));
  auto o = Opt("g");
  o.Filter = "B`A";
  // The pattern B takes B1 from p1 and B2 from p2, and A then takes A1 and A2. C1 matches neither
  // pattern and is gone, and the second B1 is dropped as a duplicate name.
  auto g = *NewSelector(o, {own, p1, p2});
  // B first across both providers, then A, then the rest; B1 once. The own list is unfiltered.
  EXPECT_EQ(Names(g->GetProxies(false)),
            (std::vector<std::string>{"B1", "B2", "A1", "A2", "HK-own", "US-own", "x-own"}));

  // A provider update rebuilds that provider's list.
  p2->SetProxies(List({M("B3")}));
  EXPECT_EQ(Names(g->GetProxies(false)),
            (std::vector<std::string>{"B1", "B3", "A1", "HK-own", "US-own", "x-own"}));

  // The empty piece after the backtick matches any name, so A1 moves to the front and B1 and C1
  // are kept behind it. ExcludeFilter does reach the own list, and here it removes all three of
  // its names.
  o.Filter = "A`";
  o.ExcludeFilter = "own";
  auto h = *NewSelector(o, {own, p1});
  EXPECT_EQ(Names(h->GetProxies(true)), (std::vector<std::string>{"A1", "B1", "C1"}));
  // The first group read p1 as well, but with false. The single touch therefore comes from the one
  // call made with true.
  EXPECT_EQ(p1->touches.load(), 1);

  o.Filter = "";
  o.ExcludeFilter = "";
  // Type names are compared without regard to case and separated by a bar. Both members match, so
  // the emptied list is replaced by COMPATIBLE.
  o.ExcludeType = "direct|SOCKS5";
  auto e = *NewSelector(o, {Own("g", List({M("D", AdapterType::Direct), M("S")}))});
  auto members = e->GetProxies(false);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0]->Name(), "COMPATIBLE");
  EXPECT_EQ(members[0]->Type(), AdapterType::Compatible);
}

TEST(GroupBase, UrlTestAllFail) {
  auto a = M("A"), b = M("B");
  a->urlTestFails = b->urlTestFails = true;
  auto g = *NewSelector(Opt("g"), {Own("g", List({a, b}))});
  // The group's URLTest asks its members and collects the delays of those that answer. It is an
  // error only when none does; below, A still times out and the result simply holds B with 42.
  auto r = runtime::RunSync(g->URLTest(context::Context::Background(), "http://u/", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "get delay: all proxies timeout");
  b->urlTestFails = false;
  b->delay = 42;
  r = runtime::RunSync(g->URLTest(context::Context::Background(), "http://u/", {}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::map<std::string, std::uint16_t>{{"B", 42}}));
}

// ---------- failure counting ----------

TEST(GroupBase, FailureWindow) {
  FakeClock clock;
  auto prov = Own("g", List({M("A")}));
  auto o = Opt("g");
  o.Now = clock.Fn();
  auto g = *NewFallback(o, {prov});
  // Calling countFailure under RunSync finishes the count before the next line, so the exact
  // values can be checked. onDialFailed hands the work to a task, whose progress has to be waited
  // for.
  auto fail = [&] { runtime::RunSync(g->countFailure()); };
  for (int i = 0; i < 4; ++i) fail();
  EXPECT_EQ(g->FailedTimes(), 4);
  EXPECT_EQ(prov->HealthChecks(), 0);
  fail();  // the fifth within 5 s
  EXPECT_EQ(prov->HealthChecks(), 1);
  EXPECT_EQ(g->FailedTimes(), 0);

  fail();
  clock.Advance(5001ms);
  fail();  // more than 5 s after the window's first: reset, not counted
  EXPECT_EQ(g->FailedTimes(), 0);
  EXPECT_EQ(prov->HealthChecks(), 1);

  // Failures of Direct and Reject members are not counted. That check comes before the error text
  // is looked at, since "connection refused" would otherwise start a health check at once.
  g->onDialFailed(AdapterType::Direct, Error::New("connection refused"));
  g->onDialFailed(AdapterType::Reject, Error::New("boom"));
  EXPECT_EQ(g->FailedTimes(), 0);

  // Reports from dials count in tasks of their own; the fifth starts the check.
  clock.Advance(60s);
  for (int i = 0; i < 5; ++i) g->onDialFailed(AdapterType::Socks5, Error::New("boom"));
  // The provider's count is cumulative: one check came from the direct calls above, so the second
  // proves that these five reports started another.
  EXPECT_TRUE(prov->WaitHealthChecks(2));
}

// Asks the system for a free port by binding to port 0. The acceptor closes on return, so nothing
// listens there and a dial to it is refused.
std::uint16_t ClosedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(Fallback, RefusedDialStartsHealthCheckAtOnce) {
  outbound::Socks5Option so;
  so.Name = "closed";
  so.Server = "127.0.0.1";
  so.Port = ClosedPort();
  // A real SOCKS5 outbound is used instead of a Member so that the refusal text is the one a true
  // dial yields, which the group has to recognise.
  auto member = adapter::NewProxy(*outbound::NewSocks5(so));
  auto prov = Own("g", {member});
  auto g = *NewFallback(Opt("g"), {prov});
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  m->DstPort = 80;
  auto c = runtime::RunSync(g->DialContext(context::Context::Background(), m, {}));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("connection refused"), std::string::npos)
      << c.error().Message();
  // One failure is enough here, where other errors need five. The wait comes before the next check
  // because the health check runs in its own task, and the count is 0 once it has been started.
  EXPECT_TRUE(prov->WaitHealthChecks(1));
  EXPECT_EQ(g->FailedTimes(), 0);
}

TEST(GroupBase, FirstWriteReports) {
  auto a = M("A");
  auto prov = Own("g", List({a}));
  auto g = *NewFallback(Opt("g"), {prov});
  auto m = std::make_shared<constant::Metadata>();
  auto dial = [&] {
    return runtime::RunSync(g->DialContext(context::Context::Background(), m, {}));
  };
  auto write = [](constant::Conn& c) {
    std::byte b[1]{};
    return runtime::RunSync(c.Write(b));
  };
  // Three failures open a window but stay below the five that start a check, so a fall to 0 later
  // can be put down to the write.
  for (int i = 0; i < 3; ++i) runtime::RunSync(g->countFailure());
  auto c = dial();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"A", "g"}));
  EXPECT_TRUE(write(**c));
  EXPECT_EQ(g->FailedTimes(), 0);  // a good first write closes the window

  // A failing first write counts like a failed dial; "connection refused" checks at once.
  a->writeError = "connection refused";
  // A new dial is needed, because the first connection took its copy of the error text while that
  // was still unset.
  c = dial();
  ASSERT_TRUE(c);
  EXPECT_FALSE(write(**c));
  EXPECT_TRUE(prov->WaitHealthChecks(1));
}

TEST(PickingGroup, UdpSupport) {
  auto noUdp = M("A");
  noUdp->udp = false;
  auto udp = M("B");
  auto o = Opt("g");
  // Selector and fallback answer with what the picked member supports, while DisableUDP, set
  // further down, overrides a capable member in every group type tried.
  EXPECT_FALSE((*NewSelector(o, {Own("g", List({noUdp}))}))->SupportUDP());
  EXPECT_TRUE((*NewFallback(o, {Own("g", List({udp}))}))->SupportUDP());
  // Load-balance does not ask its members.
  EXPECT_TRUE((*NewLoadBalance(o, {Own("g", List({noUdp}))}, "round-robin"))->SupportUDP());
  o.DisableUDP = true;
  EXPECT_FALSE((*NewURLTest(o, {Own("g", List({udp}))}))->SupportUDP());
  EXPECT_FALSE((*NewLoadBalance(o, {Own("g", List({udp}))}, "round-robin"))->SupportUDP());
}

// ---------- selector and fallback ----------

TEST(Selector, SetAndForceSet) {
  auto g = *NewSelector(Opt("g"), {Own("g", List({M("A"), M("B")}))});
  EXPECT_EQ(g->Now(), "A");
  EXPECT_EQ(JsonOf(*g)["now"], "A");
  // A successful Set moves the choice. The failing one after it must leave B in place, so an
  // unknown name cannot disturb a working selection.
  ASSERT_TRUE(runtime::RunSync(g->Set("B")));
  auto r = runtime::RunSync(g->Set("nope"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "proxy not exist");
  EXPECT_EQ(g->Now(), "B");
  // Unlike Set, ForceSet takes a name without looking it up. With no member of that name the pick
  // goes back to the first one, A.
  g->ForceSet("nope");
  EXPECT_EQ(g->Now(), "A");
  auto j = JsonOf(*g);
  EXPECT_EQ(j["type"], "Selector");
  EXPECT_EQ(j["all"], Json::parse(R"(["A","B"])"));
}

TEST(Fallback, FirstAliveAndFixedMember) {
  auto a = M("A"), b = M("B"), c = M("C");
  a->alive = false;
  auto g = *NewFallback(Opt("g"), {Own("g", List({a, b, c}))});
  EXPECT_EQ(UnwrapName(*g), "B");
  ASSERT_TRUE(runtime::RunSync(g->Set("C")));
  EXPECT_EQ(c->urlTests.load(), 0);  // alive: not tested
  EXPECT_EQ(UnwrapName(*g), "C");
  EXPECT_EQ(JsonOf(*g)["fixed"], "C");
  c->alive = false;
  // The choice is dropped while the JSON is being built, so merely reading the state has an
  // effect: C is dead, B is now in use and the fixed name is cleared.
  auto j = JsonOf(*g);
  EXPECT_EQ(j["now"], "B");
  EXPECT_EQ(j["fixed"], "");
  c->alive = true;
  EXPECT_EQ(UnwrapName(*g), "B");  // the dropped choice stays dropped

  // A dead member given to Set is tested at once with the group's address.
  ASSERT_TRUE(runtime::RunSync(g->Set("A")));
  EXPECT_EQ(a->urlTests.load(), 1);
  EXPECT_EQ(a->lastUrl, "http://127.0.0.1:1/test");

  // A fixed name no member bears: the first member serves and the name is kept.
  g->ForceSet("later");
  // A is still dead at this point, as Member::URLTest does not revive it, and B is alive. An
  // unknown fixed name thus leads to the first member without a health test.
  EXPECT_EQ(UnwrapName(*g), "A");
  EXPECT_EQ(JsonOf(*g)["fixed"], "later");

  b->alive = false;
  c->alive = false;
  g->ForceSet("");
  EXPECT_EQ(UnwrapName(*g), "A");  // all dead: the first
}

// ---------- url-test ----------

TEST(URLTestGroup, ToleranceAndPeriod) {
  // After the change A stands at 120 and B at 100, a gain of 20. That is within a tolerance of 50,
  // so A stays, but beyond a tolerance of 0, so B takes over.
  for (std::uint16_t tolerance : {50, 0}) {
    FakeClock clock;
    auto a = M("A"), b = M("B");
    a->delay = 120;
    b->delay = 200;
    auto o = Opt("g");
    o.Now = clock.Fn();
    auto g = *NewURLTest(o, {Own("g", List({a, b}))}, {urlTestWithTolerance(tolerance)});
    EXPECT_EQ(UnwrapName(*g), "A");
    b->delay = 100;
    EXPECT_EQ(UnwrapName(*g), "A");  // within the period
    // The pick is cached for a period, and without this step the new delay would go unnoticed for
    // both tolerances.
    clock.Advance(10s);
    EXPECT_EQ(UnwrapName(*g), tolerance == 50 ? "A" : "B") << tolerance;
  }
  auto a = M("A"), b = M("B");
  a->delay = b->delay = 80;
  // With equal delays the member listed first wins, which keeps the choice steady.
  auto g = *NewURLTest(Opt("g"), {Own("g", List({a, b}))});
  EXPECT_EQ(g->Now(), "A");
}

TEST(URLTestGroup, FixedMemberAndDeadCurrent) {
  FakeClock clock;
  auto a = M("A"), b = M("B"), c = M("C");
  a->delay = 50;
  b->delay = 300;
  c->delay = 100;
  auto o = Opt("g");
  o.Now = clock.Fn();
  // A tolerance of 500 exceeds any gap between these delays, the largest being 300 - 50 = 250.
  // Delay alone can therefore not move the pick, and the later change to C has to come from A's
  // death.
  auto g = *NewURLTest(o, {Own("g", List({a, b, c}))}, {urlTestWithTolerance(500)});
  EXPECT_EQ(g->Now(), "A");
  ASSERT_TRUE(runtime::RunSync(g->Set("B")));
  EXPECT_EQ(UnwrapName(*g), "B");
  b->alive = false;
  a->alive = false;
  clock.Advance(10s);
  EXPECT_EQ(UnwrapName(*g), "C");  // the current one died: the best alive, whatever the tolerance
  // Differs from Fallback: the fixed name survives the member's death, so the group goes back to B
  // once it is alive again.
  EXPECT_EQ(JsonOf(*g)["fixed"], "B");
  b->alive = true;
  // The clock has not moved since C was picked, so the fixed member is honoured even within the
  // period of the cached pick.
  EXPECT_EQ(UnwrapName(*g), "B");
  EXPECT_FALSE(runtime::RunSync(g->Set("nope")));

  // The group's own address, whatever is asked.
  runtime::RunSync(g->URLTest(context::Context::Background(), "http://other/", {}));
  EXPECT_EQ(c->lastUrl, "http://127.0.0.1:1/test");
}

// ---------- load-balance ----------

TEST(LoadBalance, RoundRobin) {
  auto a = M("A"), b = M("B"), c = M("C");
  auto g = *NewLoadBalance(Opt("g"), {Own("g", List({a, b, c}))}, "round-robin");
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    got.push_back(UnwrapName(*g, true));
    // A call without touch must leave the position alone. If it moved it, the dials would see A,
    // C, B, A.
    UnwrapName(*g, false);  // rule matching between dials
  }
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B", "C", "A"}));

  auto h = *NewLoadBalance(Opt("h"), {Own("h", List({a, b, c}))}, "round-robin");
  b->alive = false;
  got.clear();
  for (int i = 0; i < 4; ++i) got.push_back(UnwrapName(*h, true));
  // B is skipped and the position moves past the member really used: A leaves it at 1, C is found
  // at 2 and wraps it to 0, and the round starts over with A.
  EXPECT_EQ(got, (std::vector<std::string>{"A", "C", "A", "C"}));

  a->alive = c->alive = false;
  // With no member alive the first one is returned, so the caller still gets a member to dial.
  EXPECT_EQ(UnwrapName(*h, true), "A");
  EXPECT_TRUE(g->SupportUDP());
  EXPECT_EQ(JsonOf(*g)["type"], "LoadBalance");
}

TEST(LoadBalance, Keys) {
  struct Case {
    std::string host, dst, want;
  };
  // Hosts of one registrable domain share a key, whatever their case. "co.uk" is a public suffix,
  // so one more label is kept there. An address given as host stays whole, and the destination
  // address serves when there is no host.
  const Case cases[] = {
      {"a.example.com", "", "example.com"},
      {"B.Example.COM", "", "example.com"},
      {"x.y.example.co.uk", "", "example.co.uk"},
      {"10.1.2.3", "", "10.1.2.3"},
      {"", "192.0.2.7", "192.0.2.7"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    m.Host = c.host;
    if (!c.dst.empty()) m.DstIP = *netip::Addr::Parse(c.dst);
    EXPECT_EQ(getKey(m), c.want) << c.host;
  }
  constant::Metadata m;
  m.SrcIP = *netip::Addr::Parse("127.0.0.9");
  m.Host = "a.example.com";
  // The source address and the domain are joined without a separator, so the key depends on both.
  EXPECT_EQ(getKeyWithSrcAndDst(m), "127.0.0.9example.com");
  // One bucket leaves index 0 as the sole answer. The loop below checks the upper bound for 100
  // keys spread widely by the multiplier.
  EXPECT_EQ(jumpHash(0, 1), 0);
  for (std::uint64_t k = 0; k < 100; ++k) EXPECT_LT(jumpHash(k * 7919, 10), 10);
}

TEST(LoadBalance, ConsistentHashing) {
  std::vector<ProxyPtr> members;
  std::vector<MemberPtr> raw;
  for (int i = 0; i < 10; ++i) {
    // `raw` and `members` hold the same objects; the first list is kept because `alive` cannot be
    // reached through ProxyPtr.
    raw.push_back(M("M" + std::to_string(i)));
    members.push_back(raw.back());
  }
  auto g = *NewLoadBalance(Opt("g"), {Own("g", members)}, "consistent-hashing");
  constant::Metadata a, b;
  a.Host = "a.example.com";
  b.Host = "b.example.com";
  std::string first = UnwrapName(*g, true, a);
  // Both hosts reduce to example.com and so hash alike. The strategy keeps no state, so the
  // agreement comes from the key alone.
  EXPECT_EQ(UnwrapName(*g, true, b), first);
  // That member dead: another member, and again the same one for the whole domain.
  for (auto& r : raw)
    if (r->Name() == first) r->alive = false;
  std::string second = UnwrapName(*g, true, a);
  EXPECT_NE(second, first);
  EXPECT_EQ(UnwrapName(*g, true, b), second);
}

TEST(LoadBalance, StickySessions) {
  // The draw's time source jumps by 7919 per call, which makes the draws differ from each other
  // yet repeat from run to run. The cache has its own clock in seconds, so entries can be aged
  // without touching the draws.
  auto ns = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto secs = std::make_shared<std::atomic<std::int64_t>>(1000);
  auto fn = strategyStickySessions(
      "u", [ns] { return ns->fetch_add(7919); }, [secs] { return secs->load(); });
  std::vector<MemberPtr> raw;
  std::vector<ProxyPtr> members;
  for (int i = 0; i < 5; ++i) {
    raw.push_back(M("S" + std::to_string(i)));
    members.push_back(raw.back());
  }
  constant::Metadata m;
  m.SrcIP = *netip::Addr::Parse("127.0.0.1");
  m.Host = "example.com";
  ProxyPtr first = fn(members, m, true);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fn(members, m, true), first);
  // The stored index past a shorter list is not used: a member of the list is picked anew.
  std::vector<ProxyPtr> shorter{members.front()};
  // With one member the draw can yield nothing but 0. The call also leaves 0 stored for this key,
  // which is why the search below moves on to other hosts.
  EXPECT_EQ(fn(shorter, m, true), members.front());
  // The stored member dead: an alive one, stored and kept. A key whose member is not the first
  // is used: after four unlucky draws the first member is the answer, which must be alive here.
  ProxyPtr again;
  for (int h = 0; h < 100; ++h) {
    m.Host = "h" + std::to_string(h) + ".example";
    again = fn(members, m, true);
    if (again != members.front()) break;
  }
  ASSERT_NE(again, members.front());
  // Kills exactly the stored member. Its index is still in range, so the strategy has to notice
  // the death itself and draw again.
  for (auto& r : raw) r->alive = r != again;
  ProxyPtr moved = fn(members, m, true);
  EXPECT_TRUE(moved->AliveForTestUrl("u"));
  EXPECT_EQ(fn(members, m, true), moved);
  // Expired after 600 s: picked anew (all alive, so the first try is kept).
  for (auto& r : raw) r->alive = true;
  *secs += 601;
  EXPECT_TRUE(fn(members, m, true));
  // All dead: the first member, and 0 is stored.
  for (auto& r : raw) r->alive = false;
  EXPECT_EQ(fn(members, m, true), members.front());
}

// ---------- relay ----------

TEST(Relay, HopsChainsUdpAndAddr) {
  auto a = M("A"), b = M("B"), direct = M("DIRECT", AdapterType::Direct);
  auto sel = M("sel", AdapterType::Selector);
  // The selector hop resolves to B, so B appears among the real hops while both names are recorded
  // in the chain. DIRECT adds no hop but is still listed in the chain.
  sel->next = b;
  auto r = NewRelay(Opt("r"), {Own("r", List({a, sel, direct}))});
  auto [hops, chain] = r->proxies({}, false);
  EXPECT_EQ(Names(hops), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Names(chain), (std::vector<std::string>{"A", "sel", "B", "DIRECT"}));
  // The relay's address is that of its last hop. Unwrap gives null because no single member can
  // stand for the whole path.
  EXPECT_EQ(r->Addr(), "B:1");
  EXPECT_EQ(r->Unwrap({}, true), nullptr);
  EXPECT_FALSE(r->IsL3Protocol({}));

  EXPECT_TRUE(r->SupportUDP());
  // B is the last hop and is reached through the dialer of the hops before it. If it can carry
  // just TCP that way, the relay has no UDP.
  b->withDialer = constant::NetWork::TCP;
  EXPECT_FALSE(r->SupportUDP());
  b->uot = true;
  a->udp = false;
  EXPECT_TRUE(r->SupportUDP());  // UDP over TCP: the hops before it carry a stream

  // No hop: a direct connection, and an address that is empty rather than a failure.
  auto d = NewRelay(Opt("d"), {Own("d", List({direct, M("COMPATIBLE", AdapterType::Compatible)}))});
  EXPECT_EQ(d->Addr(), "");
  EXPECT_TRUE(d->SupportUDP());
  // The JSON lists the configured members, including those that contribute no hop.
  EXPECT_EQ(JsonOf(*d)["all"], Json::parse(R"(["DIRECT","COMPATIBLE"])"));
}

}  // namespace
}  // namespace veyra::adapter::outboundgroup
