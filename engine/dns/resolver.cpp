/*
 * Answers DNS questions from a cache or by racing a group of upstream clients, and keeps the
 * answers. A query goes from ExchangeContext through exchangeWithoutCache to an exchangeBody run,
 * which picks the groups for batchExchange and stores the answer by putMsgToCache. The question's
 * text is both the cache key and the single-flight key, so equal questions share an entry and a
 * run. Runs hold the resolver by shared_ptr and use their own context, so a caller that gives up
 * does not stop them. ResolverBuilder wires it all up, making the default resolver first because
 * the other groups' clients are built with it.
 */
#include "engine/dns/resolver.h"

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <mutex>

#include "engine/common/arc/arc.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/lru/lru.h"
#include "engine/common/picker/picker.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/trie/domain_trie.h"
#include "engine/dns/client.h"
#include "engine/log/log.h"

namespace veyra::dns {

namespace asio = boost::asio;
using dnsmsg::Msg;
using SysClock = std::chrono::system_clock;

namespace {

// Guards the function behind NowRef; take it before each use of that reference.
std::mutex nowMu;
NowFunc& NowRef() {
  static NowFunc f;
  return f;
}

// Checked before the log calls so that texts such as IPsText are not built when debug logging is
// off.
bool DebugOn() { return log::Level() <= log::LogLevel::Debug; }

// Removes all trailing dots, so "example.com." becomes "example.com" and the root name "." becomes
// empty, which the policy and filter lookups treat as no match.
std::string TrimDots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

std::string IPsText(const std::vector<netip::Addr>& ips) {
  std::string s = "[";
  for (std::size_t i = 0; i < ips.size(); ++i) {
    if (i) s += ' ';
    s += ips[i].String();
  }
  return s + "]";
}

// localtime_r fills a local struct, so queries logging on several threads do not share the static
// buffer of localtime.
std::string LocalTimeText(SysClock::time_point t) {
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Returns 0 for a message without records, which putMsgToCache takes as "do not store".
std::uint32_t minimalTTL(const std::vector<std::uint32_t>& ttls) {
  if (ttls.empty()) return 0;
  std::uint32_t m = ttls[0];
  for (auto t : ttls) m = std::min(m, t);
  return m;
}

constexpr dnsmsg::Section kSections[] = {dnsmsg::Section::Answer, dnsmsg::Section::Ns,
                                         dnsmsg::Section::Extra};

// What a failed single-flight run carries: how many runs of the same body failed before it.
struct FailedRun {
  // 0 on the first failure counted by a shared counter, 1 on the second, and so on; set in
  // exchangeBody and read by ShouldResubmit.
  int earlier = 0;
};

class lruCache final : public dnsCache {
 public:
  // The stale option matters to ExchangeContext: its stale branch can run only if a lookup still
  // returns entries past their expiry.
  lruCache() : c_(lru::WithSize(4096), lru::WithStale(true)) {}
  void Clear() override { c_.Clear(); }
  bool GetWithExpire(const std::string& key, Msg& m, SysClock::time_point& exp) override {
    auto v = c_.GetWithExpire(key);
    if (!v) return false;
    m = std::move(v->first);
    exp = v->second;
    return true;
  }
  void SetWithExpire(const std::string& key, const Msg& m, SysClock::time_point exp) override {
    c_.SetWithExpire(key, m, exp);
  }

 private:
  lru::LruCache<std::string, Msg> c_;
};

class arcCache final : public dnsCache {
 public:
  arcCache() : c_(arc::WithSize(4096)) {}
  void Clear() override { c_.Clear(); }
  bool GetWithExpire(const std::string& key, Msg& m, SysClock::time_point& exp) override {
    auto v = c_.GetWithExpire(key);
    if (!v) return false;
    m = std::move(v->first);
    exp = v->second;
    return true;
  }
  void SetWithExpire(const std::string& key, const Msg& m, SysClock::time_point exp) override {
    c_.SetWithExpire(key, m, exp);
  }

 private:
  arc::ARC<std::string, Msg> c_;
};

std::unique_ptr<dnsCache> newCache(const std::string& algorithm) {
  if (algorithm.empty() || algorithm == "lru") return std::make_unique<lruCache>();
  return std::make_unique<arcCache>();
}

// Holds a run of consecutive domain policies in one trie, each pattern carrying its own client
// list.
class domainTriePolicy final : public dnsPolicy {
 public:
  explicit domainTriePolicy(std::shared_ptr<component::trie::DomainTrie<std::vector<ClientPtr>>> t)
      : trie_(std::move(t)) {}
  std::vector<ClientPtr> Match(std::string_view domain) const override {
    if (const auto* n = trie_->Search(domain)) return n->Data();
    return {};
  }

 private:
  std::shared_ptr<component::trie::DomainTrie<std::vector<ClientPtr>>> trie_;
};

class domainMatcherPolicy final : public dnsPolicy {
 public:
  domainMatcherPolicy(std::shared_ptr<const constant::DomainMatcher> m, std::vector<ClientPtr> c)
      : matcher_(std::move(m)), dnsClients_(std::move(c)) {}
  std::vector<ClientPtr> Match(std::string_view domain) const override {
    if (matcher_->MatchDomain(domain)) return dnsClients_;
    return {};
  }

 private:
  std::shared_ptr<const constant::DomainMatcher> matcher_;
  std::vector<ClientPtr> dnsClients_;
};

bool IsContextError(const Error& e) { return e.Is(ErrDeadlineExceeded()) || e.Is(ErrCanceled()); }

// A failed run is worth repeating only for a caller that had it alone; if sharers resubmitted too,
// one failure would start several runs. Errors carrying 0, 1 or 2 earlier failures qualify, 3 does
// not, and an error without the FailedRun payload never does.
bool ShouldResubmit(const singleflight::Result<Msg>& r) {
  if (r.Err.IsNil() || r.Shared) return false;
  const FailedRun* f = r.Err.As<FailedRun>();
  return f && f->earlier < 3;
}

// One upstream of a race.
Task<Result<std::optional<Msg>>> ExchangeOne(ClientPtr c, context::Context ctx, Msg m,
                                             std::shared_ptr<std::pair<std::mutex, Msg*>> noAddr,
                                             std::shared_ptr<Msg> noAddrMsg) {
  // The name and type are taken out first because the message is moved into the client call below.
  auto qs = m.Questions();
  std::string domain = qs.empty() ? "" : TrimDots(qs[0].Name);
  std::uint16_t qtype = qs.empty() ? 0 : qs[0].Qtype;
  if (DebugOn())
    log::Debugln("[DNS] resolve %s %s from %s", domain, dnsmsg::TypeName(qtype), c->Address());
  auto r = co_await c->ExchangeContext(ctx, std::move(m));
  if (!r) co_return Unexpected(r.error());
  int rc = r->Rcode();
  // Turned into an error so that this upstream cannot win the race while another may still give a
  // usable answer.
  if (rc == dnsmsg::kRcodeServerFailure || rc == dnsmsg::kRcodeRefused)
    co_return Unexpected(Error::New("server failure: " + dnsmsg::RcodeName(rc)));
  auto ips = msgToIP(*r);
  if (DebugOn())
    log::Debugln("[DNS] %s --> %s %s from %s", domain, IPsText(ips), dnsmsg::TypeName(qtype),
                 c->Address());
  // An address question answered without addresses must not win either, so it is reported as a
  // failure. The message is kept aside, and batchExchange returns it if no upstream does better;
  // with several such answers the last one written stays.
  if ((qtype == dnsmsg::kTypeA || qtype == dnsmsg::kTypeAAAA) && ips.empty()) {
    std::lock_guard lock(noAddr->first);
    *noAddrMsg = *r;
    // A non-null pointer is the sign that a message was kept; both are written under the mutex
    // because the upstreams may run in parallel.
    noAddr->second = noAddrMsg.get();
    co_return Unexpected(component::resolver::ErrNoAddress());
  }
  co_return std::optional<Msg>(std::move(*r));
}

}  // namespace

void SetNowFunc(NowFunc f) {
  std::lock_guard lock(nowMu);
  NowRef() = std::move(f);
}

// The replacement clock is called with nowMu held, so it must not call Now or SetNowFunc itself:
// the mutex is not recursive.
SysClock::time_point Now() {
  {
    std::lock_guard lock(nowMu);
    if (NowRef()) return NowRef()();
  }
  return SysClock::now();
}

// Compares every field of NameServer, the adapter by pointer. ResolverBuilder shares one client
// between equal servers, so a field added to the struct but not here would let differing servers
// share a client.
bool NameServer::Equal(const NameServer& o) const {
  return Net == o.Net && Addr == o.Addr && Interface == o.Interface && ProxyName == o.ProxyName &&
         PreferH3 == o.PreferH3 && ProxyAdapter == o.ProxyAdapter && Params == o.Params;
}

std::vector<netip::Addr> msgToIP(const Msg& m) { return m.AnswerIPs(); }

// Chooses the path in exchangeBody: these questions go through ipExchange with its fallback rules,
// the others to a single group.
bool isIPRequest(const dnsmsg::Question& q) {
  return q.Qclass == dnsmsg::kClassINET &&
         (q.Qtype == dnsmsg::kTypeA || q.Qtype == dnsmsg::kTypeCNAME ||
          q.Qtype == dnsmsg::kTypeAAAA);
}

void setMsgTTL(Msg& m, std::uint32_t ttl) {
  for (auto s : kSections) {
    std::vector<std::uint32_t> t(m.TTLs(s).size(), ttl);
    m.SetTTLs(s, t);
  }
}

// Ages a cached message by shifting each section so that its smallest TTL becomes `remaining`,
// keeping the differences between records. With TTLs 300 and 60 and 40 seconds left, the shift is
// 20 and the result is 280 and 40; with 0 left it is 240 and 1.
void updateMsgTTL(Msg& m, std::uint32_t remaining) {
  for (auto s : kSections) {
    auto ttls = m.TTLs(s);
    if (ttls.empty()) continue;
    std::uint32_t min = minimalTTL(ttls);
    for (auto& t : ttls) {
      // t - (min - remaining), kept within [1, t].
      std::int64_t v = std::int64_t(t) - (std::int64_t(min) - std::int64_t(remaining));
      // The upper bound applies when `remaining` exceeds the section's minimum, so a TTL is never
      // raised. Signed 64-bit arithmetic keeps a negative result from wrapping before the lower
      // bound of 1 is applied.
      v = std::min<std::int64_t>(v, t);
      t = static_cast<std::uint32_t>(std::max<std::int64_t>(v, 1));
    }
    m.SetTTLs(s, ttls);
  }
}

// A success code with no records tells the asker that the name has no data of this type, which
// differs from a failed lookup.
Msg handleMsgWithEmptyAnswer(const Msg& query) {
  Msg m;
  m.SetReplyTo(query);
  m.SetRcode(dnsmsg::kRcodeSuccess);
  m.SetAuthoritative(true);
  m.SetRecursionAvailable(true);
  return m;
}

Task<Result<BatchResult>> batchExchange(context::Context ctx, std::vector<ClientPtr> clients,
                                        Msg m) {
  if (clients.empty()) co_return Unexpected("all DNS requests failed");
  auto ex = co_await asio::this_coro::executor;
  auto [fast, pctx] = picker::WithTimeout<std::optional<Msg>>(ctx, DefaultDNSTimeout, ex);
  // Shared ownership, since an upstream's task may still touch these after the race has been
  // decided and this frame is gone.
  auto noAddr = std::make_shared<std::pair<std::mutex, Msg*>>();
  noAddr->second = nullptr;
  auto noAddrMsg = std::make_shared<Msg>();
  for (auto& c : clients) {
    // A fixed-rcode client ends the race where it stands in the list: clients before it have been
    // started and are given up by Close, and those after it are never asked.
    if (auto* rc = dynamic_cast<rcodeClient*>(c.get())) {
      auto a = co_await rc->ExchangeContext(pctx, m);
      fast.Close();
      if (!a) co_return Unexpected(a.error());
      co_return BatchResult{std::move(*a), false};
    }
    // ExchangeOne takes its parameters by value, so the coroutine owns its copies and does not
    // depend on the lambda's captures staying alive.
    fast.Go([c, pctx = pctx, m, noAddr, noAddrMsg] {
      return ExchangeOne(c, pctx, m, noAddr, noAddrMsg);
    });
  }
  auto won = co_await fast.Wait();
  if (won) co_return BatchResult{std::move(*won), true};
  {
    // Nobody won, but an upstream may have answered without addresses. That reply, with its rcode
    // and records, is more useful than an error and can be cached.
    std::lock_guard lock(noAddr->first);
    if (noAddr->second) co_return BatchResult{*noAddr->second, true};
  }
  Error err = fast.Error();
  Error all = Error::New("all DNS requests failed");
  if (err.IsNil()) co_return Unexpected(all);
  // Wraps both errors, so that callers can still test for the underlying cause, such as a
  // deadline.
  co_return Unexpected(Error::Wrap(all.Message() + ", first error: " + err.Message(), {all, err}));
}

// Resolver

void Resolver::ClearCache() { cache_->Clear(); }

// The time is returned as stored, without comparing it with Now(), so it may already have passed.
std::optional<SysClock::time_point> Resolver::CachedUntil(const std::string& key) {
  Msg m;
  SysClock::time_point exp;
  if (!cache_->GetWithExpire(key, m, exp)) return std::nullopt;
  return exp;
}

// True when there is at least one main upstream to ask.
bool Resolver::Invalid() const { return !main_.empty(); }

void Resolver::ResetConnection() {
  for (auto& c : main_) c->ResetConnection();
  for (auto& c : fallback_) c->ResetConnection();
  if (defaultResolver_) defaultResolver_->ResetConnection();
}

Task<Result<Addrs>> Resolver::LookupIPv4(context::Context ctx, std::string host) {
  co_return co_await lookupIP(std::move(ctx), std::move(host), dnsmsg::kTypeA);
}

Task<Result<Addrs>> Resolver::LookupIPv6(context::Context ctx, std::string host) {
  co_return co_await lookupIP(std::move(ctx), std::move(host), dnsmsg::kTypeAAAA);
}

namespace {

// Shared between LookupIP and the IPv6 task, because that task can outlive the lookup when the
// timer wins.
struct V6Half {
  singleflight::Signal done;
  std::optional<Addrs> addrs;  // set before done
};

asio::awaitable<void> RunV6(std::shared_ptr<Resolver> self, context::Context ctx, std::string host,
                            std::shared_ptr<V6Half> half) {
  auto r = co_await self->LookupIPv6(std::move(ctx), std::move(host));
  // A failure leaves `addrs` unset, and `done` is set in both cases so that the waiter does not
  // sit out the whole timer for nothing.
  if (r) half->addrs = std::move(*r);
  half->done.Set();
}

}  // namespace

// Asks for both families at once but lets IPv6 delay the result only briefly: the timer starts
// after the IPv4 lookup has ended. If IPv4 takes 30 ms and the limit is 100 ms, IPv6 has about 130
// ms in all. IPv4 addresses come first in the list.
Task<Result<Addrs>> Resolver::LookupIP(context::Context ctx, std::string host) {
  using namespace asio::experimental::awaitable_operators;
  auto half = std::make_shared<V6Half>();
  runtime::Spawn(runtime::DefaultExecutor(), RunV6(shared_from_this(), ctx, host, half),
                 "dns lookup ipv6");
  auto v4 = co_await lookupIP(ctx, host, dnsmsg::kTypeA);
  auto wait = ipv6Timeout_.count() > 0 ? ipv6Timeout_ : std::chrono::milliseconds(100);
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto first = co_await (half->done.AsyncWait() || timer.async_wait(asio::use_awaitable));
  Addrs out;
  if (v4) out = std::move(*v4);
  if (first.index() == 0) {
    if (!half->addrs && !v4) co_return Unexpected(component::resolver::ErrNoAddress());
    if (half->addrs) out.insert(out.end(), half->addrs->begin(), half->addrs->end());
  }
  co_return out;
}

namespace {

// True when the name ends in a dot that is not escaped.
bool EndsInDot(std::string_view s) {
  if (s.empty() || s.back() != '.') return false;
  std::size_t slashes = 0;
  // Counts the backslashes before the final dot. In `a\.` there is one, so the dot is escaped and
  // belongs to the label; in `a\\.` there are two, which escape each other, so the dot ends the
  // name.
  for (std::size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; --i) ++slashes;
  return slashes % 2 == 0;
}

}  // namespace

Task<Result<Addrs>> Resolver::lookupIP(context::Context ctx, std::string host,
                                       std::uint16_t qtype) {
  if (auto ip = netip::Addr::Parse(host)) {
    bool v4 = ip->Is4() || ip->Is4In6();
    if (v4 == (qtype == dnsmsg::kTypeA)) co_return Addrs{*ip};
    co_return Unexpected(component::resolver::ErrAddressFamily());
  }
  // Makes the name fully qualified, so "example.com" and "example.com." give the same question and
  // the same cache key.
  if (!EndsInDot(host)) host += '.';
  auto r = co_await ExchangeContext(std::move(ctx), Msg::NewQuery(host, qtype));
  if (!r) co_return Unexpected(r.error());
  auto ips = msgToIP(*r);
  if (ips.empty()) co_return Unexpected(component::resolver::ErrNoAddress());
  co_return ips;
}

namespace {

// Runs on a fresh context because the caller's may have ended. The result is dropped here; what
// counts is that exchangeBody puts it into the cache.
asio::awaitable<void> Refresh(std::shared_ptr<Resolver> self, Msg m) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), DefaultDNSTimeout);
  co_await self->exchangeWithoutCache(ctx, std::move(m));
  cancel();
}

}  // namespace

Task<Result<Msg>> Resolver::ExchangeContext(context::Context ctx, Msg m) {
  auto qs = m.Questions();
  if (qs.empty()) co_return Unexpected("should have one question at least");
  const auto& q = qs[0];
  std::string key = q.String();
  Msg cached;
  SysClock::time_point expires;
  bool refresh = false;
  Result<Msg> r;
  if (cache_->GetWithExpire(key, cached, expires)) {
    if (DebugOn())
      log::Debugln("[DNS] cache hit %s --> %s %s, expire at %s", TrimDots(q.Name),
                   IPsText(msgToIP(cached)), dnsmsg::TypeName(q.Qtype), LocalTimeText(expires));
    auto now = Now();
    // A stale entry is still served at once, with TTL 1 so that the asker soon returns for the
    // refreshed answer. An entry expiring right now counts as fresh with 0 seconds left, which
    // updateMsgTTL lifts to 1.
    if (expires < now) {
      setMsgTTL(cached, 1);
      refresh = true;
    } else {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(expires - now).count();
      updateMsgTTL(cached, static_cast<std::uint32_t>(left));
    }
    r = std::move(cached);
  } else {
    // Passes a copy of `m`, since the refresh below may still need it.
    r = co_await exchangeWithoutCache(ctx, m);
  }
  // Besides stale hits, a lookup cut short by a deadline or cancellation is carried on in the
  // background, so that a later query can find the answer cached.
  if (refresh || (!r && IsContextError(r.error())))
    runtime::Spawn(runtime::DefaultExecutor(), Refresh(shared_from_this(), std::move(m)),
                   "dns refresh");
  co_return r;
}

// Uses the shared pool because no caller's executor is involved. The returned queue is dropped, so
// a success shows only through the cache, and a failure raises the counter in `failures`.
void Resolver::Resubmit(const std::string& key, const Msg& m,
                        std::shared_ptr<std::atomic<int>> failures) {
  auto self = shared_from_this();
  group_.DoChan(runtime::DefaultExecutor(), key,
                [self, m, failures] { return exchangeBody(self, m, failures); });
}

namespace {

// Takes over the wait of a caller whose context ended, so that a failed run can still be
// resubmitted. The parameters are by value because that caller's frame is gone by then.
asio::awaitable<void> AwaitAbandoned(std::shared_ptr<Resolver> self,
                                     std::shared_ptr<singleflight::ResultQueue<Msg>> ch,
                                     std::string key, Msg m,
                                     std::shared_ptr<std::atomic<int>> failures) {
  auto r = co_await ch->AsyncReceive();
  if (ShouldResubmit(r)) self->Resubmit(key, m, failures);
}

}  // namespace

// The message must have a question, which ExchangeContext has checked. A caller either starts the
// run for its key or joins one in progress, then waits for its result or for the end of its own
// context.
Task<Result<Msg>> Resolver::exchangeWithoutCache(context::Context ctx, Msg m) {
  using namespace asio::experimental::awaitable_operators;
  std::string key = m.Questions()[0].String();
  auto failures = std::make_shared<std::atomic<int>>(0);
  auto self = shared_from_this();
  // On the caller's executor: a hop to the shared pool wakes a second thread per query.
  auto ex = co_await asio::this_coro::executor;
  auto ch = group_.DoChan(ex, key,
                          [self, m, failures] { return exchangeBody(self, m, failures); });
  if (!ch->Ready()) {
    auto first = co_await (ch->AsyncReceive() || ctx.Wait());
    // The queue is checked again because the result may arrive just as the context ends; a ready
    // result is then used rather than thrown away.
    if (first.index() == 1 && !ch->Ready()) {
      runtime::Spawn(runtime::DefaultExecutor(), AwaitAbandoned(self, ch, key, m, failures),
                     "dns abandoned exchange");
      co_return Unexpected(ctx.Err());
    }
  }
  // Reached also after the race above has received the result, so this relies on the queue giving
  // the same result again.
  auto r = co_await ch->AsyncReceive();
  if (ShouldResubmit(r)) Resubmit(key, m, failures);
  if (!r.Err.IsNil()) co_return Unexpected(r.Err);
  // Msg copies are deep, so each caller already holds its own message.
  co_return std::move(r.Val);
}

// The body of one single-flight run. Its context comes from Background, not from the caller that
// started it, because others may be waiting for the same run.
Task<Result<Msg>> Resolver::exchangeBody(std::shared_ptr<Resolver> self, Msg m,
                                         std::shared_ptr<std::atomic<int>> failures) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), DefaultDNSTimeout);
  auto q = m.Questions()[0];
  Result<BatchResult> r;
  if (isIPRequest(q)) {
    r = co_await self->ipExchange(ctx, m);
    // Overrides the flag from batchExchange, so for these questions even a fixed-rcode answer goes
    // to putMsgToCache, which then decides by TTL and rcode.
    if (r) r->Cache = true;
  } else {
    auto clients = self->matchPolicy(m);
    if (clients.empty()) clients = self->main_;
    r = co_await batchExchange(ctx, std::move(clients), m);
  }
  cancel();
  if (!r) {
    // fetch_add returns the count before this failure, so the first failed run carries 0.
    int earlier = failures->fetch_add(1);
    co_return Unexpected(Error::WithPayload(r.error().Message(), FailedRun{earlier}, {r.error()}));
  }
  if (r->Cache) {
    // The TTL field of an OPT record holds flags and not a lifetime, and is often 0. It has to go
    // before the smallest TTL is taken, or it could keep the answer from being stored.
    r->Msg.StripOpt();
    self->putMsgToCache(q.String(), q, r->Msg);
  }
  co_return std::move(r->Msg);
}

// The first policy that yields clients wins, so the order of policy_ is significant. A policy that
// matches with an empty client list is passed over like one that does not match.
std::vector<ClientPtr> Resolver::matchPolicy(const Msg& m) const {
  if (policy_.empty()) return {};
  auto qs = m.Questions();
  if (qs.empty()) return {};
  std::string domain = TrimDots(qs[0].Name);
  if (domain.empty()) return {};
  for (const auto& p : policy_)
    if (auto c = p->Match(domain); !c.empty()) return c;
  return {};
}

bool Resolver::shouldOnlyQueryFallback(const Msg& m) const {
  if (fallback_.empty() || fallbackDomainFilters_.empty()) return false;
  auto qs = m.Questions();
  if (qs.empty()) return false;
  std::string domain = TrimDots(qs[0].Name);
  if (domain.empty()) return false;
  for (const auto& f : fallbackDomainFilters_)
    if (f->MatchDomain(domain)) return true;
  return false;
}

// Tries, in order, a matching policy, the fallback group alone for filtered domains, and the main
// group. The fallback group is asked after the main one if that failed, returned no address, or
// returned an address that a filter matches.
Task<Result<BatchResult>> Resolver::ipExchange(context::Context ctx, Msg m) {
  if (auto c = matchPolicy(m); !c.empty()) co_return co_await batchExchange(ctx, std::move(c), m);
  if (shouldOnlyQueryFallback(m)) co_return co_await batchExchange(ctx, fallback_, m);
  auto r = co_await batchExchange(ctx, main_, m);
  if (fallback_.empty()) co_return r;
  if (r) {
    auto ips = msgToIP(r->Msg);
    bool matched = false;
    for (const auto& ip : ips)
      for (const auto& f : fallbackIPFilters_)
        if (f->MatchIp(ip)) matched = true;
    if (!ips.empty() && !matched) co_return r;
  }
  // A main group that never answered has used up `ctx`'s time: the fallback race gets its own,
  // bounded by its picker alone.
  co_return co_await batchExchange(context::Context::Background(), fallback_, std::move(m));
}

void Resolver::putMsgToCache(const std::string& key, const dnsmsg::Question& q, const Msg& m) {
  constexpr std::string_view kAcme = "_acme-challenge.";
  // DNS names compare without case, so the prefix does too.
  if (q.Qtype == dnsmsg::kTypeTXT && q.Name.size() >= kAcme.size() &&
      strncasecmp(q.Name.data(), kAcme.data(), kAcme.size()) == 0) {
    if (DebugOn())
      log::Debugln("[DNS] dns cache ignored because of acme challenge for: %s", q.Name);
    // A challenge record changes from one validation to the next, so an old value must not be
    // served.
    return;
  }
  std::uint32_t ttl;
  // ExchangeOne turns a racing upstream's server failure into an error, so this case comes from a
  // fixed-rcode client. Five seconds spares repeated work without holding the failure for long.
  if (m.Rcode() == dnsmsg::kRcodeServerFailure) {
    ttl = 5;
  } else {
    std::vector<std::uint32_t> all;
    for (auto s : kSections) {
      auto t = m.TTLs(s);
      all.insert(all.end(), t.begin(), t.end());
    }
    // The smallest TTL over all three sections: answers at 300 and an authority record at 60 give
    // 60. One record with TTL 0 keeps the whole message out.
    ttl = minimalTTL(all);
  }
  if (ttl == 0) return;
  cache_->SetWithExpire(key, m, Now() + std::chrono::seconds(ttl));
}

// NewResolver

struct ResolverBuilder {
  // Held by reference, so the Config must outlive the builder; the resolvers copy what they need.
  const Config& cfg;
  ResolverPtr defaultResolver;
  // Clients already made, so a server named in several groups or policies gets one client and its
  // connections are shared. The default group's clients are made apart and are not listed here.
  std::vector<std::pair<NameServer, ClientPtr>> shared;

  std::vector<ClientPtr> Clients(const std::vector<NameServer>& list) {
    std::vector<ClientPtr> out;
    for (const auto& ns : list) {
      ClientPtr c;
      for (const auto& [n, client] : shared)
        if (n.Equal(ns)) {
          c = client;
          break;
        }
      if (!c) {
        auto made = transform({ns}, defaultResolver);
        if (made.empty()) continue;
        c = made[0];
        shared.emplace_back(ns, c);
      }
      out.push_back(std::move(c));
    }
    return out;
  }

  // Uses `new` because the constructor is private and open only to friends, which std::make_shared
  // is not. The shared_ptr is required by shared_from_this.
  std::shared_ptr<Resolver> Make() {
    auto r = std::shared_ptr<Resolver>(new Resolver());
    r->ipv6Timeout_ = std::chrono::milliseconds(cfg.IPv6Timeout);
    r->cache_ = newCache(cfg.CacheAlgorithm);
    return r;
  }

  Resolvers Build() {
    auto def = Make();
    // Gets no resolver, since this group is itself the one that the others are given.
    def->main_ = transform(cfg.Default, nullptr);
    defaultResolver = def;

    auto main = Make();
    main->ipv6_ = cfg.IPv6;
    main->hosts_ = cfg.Hosts;
    main->main_ = Clients(cfg.Main);
    main->defaultResolver_ = def;

    auto side = [&](const std::vector<NameServer>& list) -> std::shared_ptr<Resolver> {
      if (list.empty()) return nullptr;
      auto r = Make();
      r->ipv6_ = cfg.IPv6;
      r->hosts_ = cfg.Hosts;
      r->main_ = Clients(list);
      return r;
    };
    auto proxy = side(cfg.ProxyServer);
    auto direct = side(cfg.DirectServer);

    if (!cfg.Fallback.empty()) {
      main->fallback_ = Clients(cfg.Fallback);
      main->fallbackIPFilters_ = cfg.FallbackIPFilter;
      main->fallbackDomainFilters_ = cfg.FallbackDomainFilter;
    }

    using Trie = component::trie::DomainTrie<std::vector<ClientPtr>>;
    std::shared_ptr<Trie> open;
    // Turns the open trie into a policy at its place in the order. The policies a, b, matcher M, c
    // become a trie of a and b, then M, then a trie of c, so a matcher keeps its rank against the
    // domains around it.
    auto close = [&] {
      if (!open) return;
      open->Optimize();
      main->policy_.push_back(std::make_shared<domainTriePolicy>(std::move(open)));
      open.reset();
    };
    for (const auto& p : cfg.Policy) {
      auto clients = Clients(p.NameServers);
      if (p.Matcher) {
        close();
        main->policy_.push_back(std::make_shared<domainMatcherPolicy>(p.Matcher, clients));
      } else {
        if (!open) open = std::make_shared<Trie>();
        (void)open->Insert(p.Domain, clients);  // the configuration parser checked the pattern
      }
    }
    // Must come before the copy below, or the domains after the last matcher would be missing from
    // both resolvers.
    close();
    if (direct && cfg.DirectFollowPolicy) direct->policy_ = main->policy_;
    return {main, proxy, direct};
  }
};

Resolvers NewResolver(const Config& cfg) { return ResolverBuilder{cfg, nullptr, {}}.Build(); }

ResolverPtr newResolverOver(std::vector<ClientPtr> main) {
  Config empty;
  auto r = ResolverBuilder{empty, nullptr, {}}.Make();
  r->main_ = std::move(main);
  return r;
}

namespace {

class EngineResolver final : public component::resolver::Resolver {
 public:
  explicit EngineResolver(Resolvers r) : r_(std::move(r)) {}
  void ClearCache() override { r_.Resolver->ClearCache(); }
  Task<Result<Msg>> ExchangeContext(context::Context ctx, Msg m) override {
    return r_.Resolver->ExchangeContext(std::move(ctx), std::move(m));
  }
  // The main resolver may be null here; the lookups above and below do not check and need it set.
  bool Invalid() const override { return r_.Resolver && r_.Resolver->Invalid(); }
  Task<Result<Addrs>> LookupIP(context::Context ctx, std::string host) override {
    return r_.Resolver->LookupIP(std::move(ctx), std::move(host));
  }
  Task<Result<Addrs>> LookupIPv4(context::Context ctx, std::string host) override {
    return r_.Resolver->LookupIPv4(std::move(ctx), std::move(host));
  }
  Task<Result<Addrs>> LookupIPv6(context::Context ctx, std::string host) override {
    return r_.Resolver->LookupIPv6(std::move(ctx), std::move(host));
  }
  void ResetConnection() override {
    // The proxy and direct resolvers are null when their server lists are empty.
    for (auto* r : {&r_.Resolver, &r_.ProxyResolver, &r_.DirectResolver})
      if (*r) (*r)->ResetConnection();
  }

 private:
  Resolvers r_;
};

}  // namespace

component::resolver::ResolverPtr AsEngineResolver(const Resolvers& r) {
  return std::make_shared<EngineResolver>(r);
}

}  // namespace veyra::dns
