/*
 * Builds a proxy group's member list from its providers and turns dial failures into active health
 * checks. Reading members goes through two cache layers: a list per provider, renewed when that
 * provider's version moves, and a joined list, reused while it was built from the very same
 * provider lists. Dials run through a member chosen by the derived kind's pick; errors from the
 * dial or from the first write feed a failure counter, which runs the providers' health checks
 * once enough failures fall within one time window. Background tasks hold the group weakly, so it
 * must be owned by a shared_ptr for those reports to reach it.
 */
#include "engine/adapter/outboundgroup/groupbase.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/direct.h"
#include "engine/common/batch/wait_group.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/net/conns.h"
#include "engine/common/runtime/runtime.h"
#include "engine/log/log.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::adapter::outboundgroup {

namespace asio = boost::asio;
using constant::AdapterType;

namespace {

std::mutex defaultUrlMu;
// Callers must hold defaultUrlMu while they use the returned reference. As a function-local
// static, the string is constructed on first use, whatever the order in which other statics are
// initialized.
std::string& DefaultUrlSlot() {
  static std::string url = "https://www.gstatic.com/generate_204";
  return url;
}

// Folds only ASCII letters, so the result doesn't depend on the locale; other bytes must match
// exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Keeps empty parts: "a||b" split at '|' gives "a", "", "b", and empty input gives one empty part.
// The parts are views into the source text and are valid only as long as it is.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// One shared list for the whole process, so GetMembers can hand out the built-in fallback without
// allocating a new vector on each call.
const Members& BuiltinCompatibleList() {
  static const Members list = std::make_shared<const std::vector<ProxyPtr>>(
      std::vector<ProxyPtr>{adapter::NewProxy(outbound::NewCompatible())});
  return list;
}

}  // namespace

std::string DefaultTestURL() {
  std::lock_guard lock(defaultUrlMu);
  return DefaultUrlSlot();
}

void SetDefaultTestURL(std::string url) {
  std::lock_guard lock(defaultUrlMu);
  DefaultUrlSlot() = std::move(url);
}

ProxyPtr CompatibleProxy() {
  if (auto table = tunnel::Proxies()) {
    // A null table entry counts as absent and leads to the built-in proxy.
    if (auto it = table->find("COMPATIBLE"); it != table->end() && it->second) return it->second;
  }
  return BuiltinCompatibleList()->front();
}

Result<std::vector<rules::common::Regex>> CompileFilterParts(std::string_view filter) {
  std::vector<rules::common::Regex> out;
  // The first part that fails to compile ends the loop, and the patterns compiled before it are
  // dropped.
  for (auto part : Split(filter, '`')) {
    auto re = rules::common::Regex::CompileCaseSensitive(part);
    if (!re) return Unexpected(Errorf("invalid filter regex: %w", re.error()));
    out.push_back(std::move(*re));
  }
  return out;
}

Result<Filters> CompileFilters(std::string_view filter, std::string_view excludeFilter,
                               std::string_view excludeType) {
  Filters f;
  if (!excludeFilter.empty()) {
    auto re = rules::common::Regex::CompileCaseSensitive(excludeFilter);
    if (!re) return Unexpected(Errorf("invalid exclude-filter regex: %w", re.error()));
    f.excludeFilterReg = std::move(*re);
  }
  if (!excludeType.empty()) {
    // Copies each word into a string, since the split views would not outlive the caller's text.
    for (auto w : Split(excludeType, '|')) f.excludeTypeArray.emplace_back(w);
  }
  // An empty filter must skip the split: it would yield one empty pattern, and a non-empty
  // filterRegs is what turns filtering on in GetMembers.
  if (!filter.empty()) {
    auto parts = CompileFilterParts(filter);
    if (!parts) return Unexpected(parts.error());
    f.filterRegs = std::move(*parts);
  }
  return f;
}

std::vector<std::string> Names(const std::vector<ProxyPtr>& members) {
  std::vector<std::string> out;
  out.reserve(members.size());
  for (const auto& p : members) out.push_back(p->Name());
  return out;
}

// Name and Interface are copied into the base rather than moved because the warnings below still
// read them. The deprecated settings are still passed on to the base; the warnings change nothing.
GroupBase::GroupBase(GroupBaseSettings s, Filters f)
    : outbound::Base(outbound::BaseParams{
          .Name = s.Name, .Type = s.Type, .Interface = s.Interface, .RoutingMark = s.RoutingMark}),
      filters_(std::move(f)),
      providers_(std::move(s.Providers)),
      failedTestMux_(runtime::DefaultExecutor()),
      testTimeout_(s.TestTimeout == 0 ? 5000 : s.TestTimeout),
      maxFailedTimes_(s.MaxFailedTimes == 0 ? 5 : s.MaxFailedTimes),
      now_(s.Now ? std::move(s.Now) : Clock([] { return std::chrono::steady_clock::now(); })) {
  if (s.RoutingMark != 0)
    log::Warnln(
        "The group [%s] with routing-mark configuration is deprecated, please set it directly on "
        "the proxy instead",
        s.Name);
  if (!s.Interface.empty())
    log::Warnln(
        "The group [%s] with interface-name configuration is deprecated, please set it directly "
        "on the proxy instead",
        s.Name);
  // One slot per provider at the same index, which ProviderList relies on. Slots are held by
  // pointer because their atomics can't be moved when the vector grows.
  for (std::size_t i = 0; i < providers_.size(); ++i) slots_.push_back(std::make_unique<Slot>());
}

void GroupBase::Touch() {
  for (const auto& p : providers_) p->Touch();
}

// The provider's list as cached at its version: unfiltered for the group's own list or when
// there are no filters, else the proxies each pattern admits, in pattern order, once each.
// Only the caller that moves the version slot rebuilds; the others read the stored list.
Members GroupBase::ProviderList(std::size_t i, bool filtered) const {
  const auto& p = providers_[i];
  Slot& slot = *slots_[i];
  // Read the version before the proxies. If the provider changes in between, the newer list is
  // stored under the older version and the next call rebuilds; the other order could keep a stale
  // list under a current version.
  std::uint64_t current = p->Version();
  std::uint64_t stored = slot.version.load(std::memory_order_acquire);
  if (stored == current) {
    if (auto l = slot.list.load(std::memory_order_acquire)) return l;
  }
  auto build = [&]() -> Members {
    std::vector<ProxyPtr> all = p->Proxies();
    if (!filtered) return std::make_shared<const std::vector<ProxyPtr>>(std::move(all));
    std::vector<ProxyPtr> out;
    std::unordered_set<std::string_view> taken;
    // Patterns form the outer loop, so their order ranks the members: with "b`a", proxies a1, b1,
    // a2 come out as b1, a1, a2. A name matched by an earlier pattern isn't added again.
    for (const auto& re : filters_.filterRegs) {
      for (const auto& px : all) {
        const std::string& name = px->Name();
        if (taken.count(name) || !re.Search(name)) continue;
        taken.insert(name);
        out.push_back(px);
      }
    }
    return std::make_shared<const std::vector<ProxyPtr>>(std::move(out));
  };
  if (stored != current &&
      slot.version.compare_exchange_strong(stored, current, std::memory_order_acq_rel)) {
    Members l = build();
    slot.list.store(l, std::memory_order_release);
    return l;
  }
  // Another caller rebuilds; until its list is stored the previous one serves, or, before the
  // first build, one made here and not kept.
  if (auto l = slot.list.load(std::memory_order_acquire)) return l;
  return build();
}

// Joins the provider lists in provider order, then applies the exclusions, which also cover
// members that the filter patterns left alone. The result may be empty; GetMembers supplies the
// fallback.
Members GroupBase::Finish(const std::vector<Members>& lists) const {
  std::vector<ProxyPtr> all;
  std::size_t n = 0;
  for (const auto& l : lists) n += l->size();
  all.reserve(n);
  for (const auto& l : lists) all.insert(all.end(), l->begin(), l->end());

  const auto& regs = filters_.filterRegs;
  // Each provider list is ordered by pattern on its own, so joining breaks the overall order. With
  // "a`b", lists [a1, b1] and [a2, b2] join as a1, b1, a2, b2 and are reordered to a1, a2, b1, b2.
  // Names are also made unique here; with a single provider or pattern this step is skipped and
  // the joined list stays as it is.
  if (providers_.size() > 1 && regs.size() > 1) {
    std::vector<ProxyPtr> ordered;
    ordered.reserve(all.size());
    std::unordered_set<std::string_view> taken;
    for (const auto& re : regs) {
      for (const auto& px : all) {
        const std::string& name = px->Name();
        if (taken.count(name) || !re.Search(name)) continue;
        taken.insert(name);
        ordered.push_back(px);
      }
    }
    // Members that no pattern matches can still be present, as Compatible providers are read
    // unfiltered. They follow the matched ones, once per name.
    for (const auto& px : all) {
      if (taken.insert(px->Name()).second) ordered.push_back(px);
    }
    all = std::move(ordered);
  }
  if (!filters_.excludeTypeArray.empty()) {
    std::erase_if(all, [&](const ProxyPtr& px) {
      auto text = constant::ToString(px->Type());
      for (const auto& w : filters_.excludeTypeArray)
        if (EqualFold(text, w)) return true;
      return false;
    });
  }
  if (filters_.excludeFilterReg) {
    std::erase_if(
        all, [&](const ProxyPtr& px) { return filters_.excludeFilterReg->Search(px->Name()); });
  }
  return std::make_shared<const std::vector<ProxyPtr>>(std::move(all));
}

// Compares the current provider lists with those the last result was built from, and calls Finish
// only if one differs. Concurrent callers may each build a result; the last store stays cached,
// and each returns a usable list.
Members GroupBase::GetMembers(bool touch) const {
  const bool filtering = !filters_.filterRegs.empty();
  auto built = built_.load(std::memory_order_acquire);
  bool same = built && built->keys.size() == providers_.size();
  std::vector<Members> lists;
  for (std::size_t i = 0; i < providers_.size(); ++i) {
    const auto& p = providers_[i];
    if (touch) p->Touch();
    bool filtered = filtering && p->VehicleType() != constant::provider::VehicleType::Compatible;
    Members l = ProviderList(i, filtered);
    // Comparing pointers is enough because lists never change once built. The cached keys also
    // keep the old lists alive, so a new list can't reuse the address of one still being compared.
    if (same && built->keys[i] == l) continue;
    if (same) {
      // The first change: collect the lists read so far.
      same = false;
      lists.reserve(providers_.size());
      for (std::size_t j = 0; j < i; ++j) lists.push_back(built->keys[j]);
    }
    lists.push_back(std::move(l));
  }
  Members out;
  if (same) {
    out = built->list;
  } else {
    auto next = std::make_shared<Built>();
    next->list = Finish(lists);
    next->keys = std::move(lists);
    out = next->list;
    built_.store(std::move(next), std::memory_order_release);
  }
  // The empty result stays cached but the fallback doesn't, so a change of "COMPATIBLE" in the
  // routing table is seen on the next call.
  if (!out->empty()) return out;
  ProxyPtr c = CompatibleProxy();
  if (c == BuiltinCompatibleList()->front()) return BuiltinCompatibleList();
  return std::make_shared<const std::vector<ProxyPtr>>(std::vector<ProxyPtr>{std::move(c)});
}

std::vector<ProxyPtr> GroupBase::GetProxies(bool touch) { return *GetMembers(touch); }

Task<Result<std::map<std::string, std::uint16_t>>> GroupBase::URLTest(
    const context::Context& ctx, const std::string& url, const constant::ExpectedStatus& expected) {
  Members members = GetMembers(false);
  struct Shared {
    std::mutex mu;
    std::map<std::string, std::uint16_t> delays;
    batch::WaitGroup wg;
  };
  // Holds the results and the wait group jointly for this coroutine and its tasks, so a task's
  // last access stays valid even after the waiter has resumed.
  auto shared = std::make_shared<Shared>();
  auto ex = co_await asio::this_coro::executor;
  for (const auto& member : *members) {
    // Added before the spawn, so a task that finishes at once can't bring the count to zero ahead
    // of its own registration.
    shared->wg.Add();
    runtime::Spawn(
        asio::make_strand(ex),
        [](ProxyPtr p, context::Context c, std::string u, constant::ExpectedStatus e,
           std::shared_ptr<Shared> s) -> Task<void> {
          struct Done {
            Shared& s;
            ~Done() { s.wg.Done(); }
          } done{*s};
          auto r = co_await p->URLTest(c, u, e);
          if (r) {
            // Each task has its own strand, so tasks may run in parallel and the map needs the
            // lock. Members sharing a name share one entry, and the later write wins.
            std::lock_guard lock(s->mu);
            s->delays[p->Name()] = *r;
          }
        }(member, ctx, url, expected, shared),
        "group url test");
  }
  co_await shared->wg.Wait();
  std::map<std::string, std::uint16_t> delays;
  {
    std::lock_guard lock(shared->mu);
    delays = std::move(shared->delays);
  }
  if (delays.empty()) co_return Unexpected(Error::New("get delay: all proxies timeout"));
  co_return delays;
}

// Failures of the listed member types never count. A refused connection skips the counting and
// starts the health check directly; other errors go through countFailure.
void GroupBase::onDialFailed(AdapterType t, const Error& err) {
  switch (t) {
    case AdapterType::Direct:
    case AdapterType::Reject:
    case AdapterType::RejectDrop:
    case AdapterType::Compatible:
    case AdapterType::Pass:
      return;
    default:
      break;
  }
  // A queued task holds only a weak reference, so it doesn't prolong the group's life; once
  // running, the locked pointer keeps the group alive until the awaited work ends.
  std::weak_ptr<GroupBase> weak = weak_from_this();
  if (err.Message().find("connection refused") != std::string::npos) {
    runtime::SpawnStrand(
        [](std::weak_ptr<GroupBase> w) -> Task<void> {
          if (auto g = w.lock()) co_await g->healthCheck();
        }(weak),
        "group health check");
    return;
  }
  runtime::SpawnStrand(
      [](std::weak_ptr<GroupBase> w) -> Task<void> {
        if (auto g = w.lock()) co_await g->countFailure();
      }(weak),
      "group failure count");
}

// Reports wait for each other, and for the active health check the last one may run.
Task<void> GroupBase::countFailure() {
  if (!co_await failedTestMux_.Lock()) co_return;
  struct Unlock {
    net::AsyncMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{failedTestMux_};
  int before = failedTimes_.fetch_add(1);
  auto now = now_();
  // The first failure opens the window. failedTime_ isn't atomic and is touched only while
  // failedTestMux_ is held.
  if (before == 0) {
    log::Debugln("ProxyGroup: %s first failed", Name());
    failedTime_ = now;
    co_return;
  }
  // A failure after the window closes it without being counted itself; the next one opens a new
  // window. With the defaults, failures at 0, 1, 2, 3 and 4 s reach the limit of 5, while one at 6
  // s resets the counter to 0.
  if (now - failedTime_ > testTimeout_) {
    failedTimes_.store(0);
    co_return;
  }
  int count = before + 1;
  log::Debugln("ProxyGroup: %s failed count: %d", Name(), count);
  if (count >= maxFailedTimes_) {
    log::Warnln("because %s failed multiple times, active health check", Name());
    co_await healthCheck();
  }
}

void GroupBase::onDialSucceeded() {
  if (!failedTesting_.load()) failedTimes_.store(0);
}

Task<void> GroupBase::healthCheck() {
  // The exchange lets one caller in; an overlapping call returns at once without waiting for the
  // running check.
  if (failedTesting_.exchange(true)) co_return;
  auto wg = std::make_shared<batch::WaitGroup>();
  auto ex = co_await asio::this_coro::executor;
  for (const auto& p : providers_) {
    wg->Add();
    runtime::Spawn(
        asio::make_strand(ex),
        [](ProviderPtr pr, std::shared_ptr<batch::WaitGroup> w) -> Task<void> {
          struct Done {
            batch::WaitGroup& w;
            ~Done() { w.Done(); }
          } done{*w};
          co_await pr->HealthCheck();
        }(p, wg),
        "group health check");
  }
  co_await wg->Wait();
  failedTesting_.store(false);
  failedTimes_.store(0);
}

Task<Result<ConnPtr>> GroupBase::dialMember(const ProxyPtr& member, const context::Context& ctx,
                                            const MetadataPtr& m, const DialOptions& opts,
                                            bool count) {
  auto c = co_await member->DialContext(ctx, m, GetDialOptions(opts));
  if (!c) {
    if (count) onDialFailed(member->Type(), c.error());
    co_return c;
  }
  (*c)->AppendToChains(*this);
  if (count && net::NeedHandshake(c->get())) {
    std::weak_ptr<GroupBase> weak = weak_from_this();
    AdapterType t = member->Type();
    // The dial has succeeded but the handshake is still pending, so the outcome is reported from
    // the first write. The callback keeps a weak group and a copied type, so an open connection
    // doesn't keep the group alive through it.
    co_return net::NewFirstWriteCallBackConn(std::move(*c), [weak, t](const Error& err) {
      auto g = weak.lock();
      if (!g) return;
      if (err.IsNil())
        g->onDialSucceeded();
      else
        g->onDialFailed(t, err);
    });
  }
  co_return c;
}

// Unlike dialMember, a failure here is returned to the caller without being counted.
Task<Result<PacketConnPtr>> GroupBase::listenMember(const ProxyPtr& member,
                                                    const context::Context& ctx,
                                                    const MetadataPtr& m, const DialOptions& opts) {
  auto pc = co_await member->ListenPacketContext(ctx, m, GetDialOptions(opts));
  if (pc) (*pc)->AppendToChains(*this);
  co_return pc;
}

PickingGroup::PickingGroup(GroupBaseSettings s, Filters f, bool disableUDP, bool countFailures,
                           bool udpFromMember)
    : GroupBase(std::move(s), std::move(f)),
      disableUDP_(disableUDP),
      countFailures_(countFailures),
      udpFromMember_(udpFromMember) {}

Task<Result<ConnPtr>> PickingGroup::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                                const DialOptions& opts) {
  // The picked pointer is a temporary that dialMember takes by reference; it lives until the whole
  // co_await expression ends, so the member stays valid across the suspension.
  co_return co_await dialMember(pick(*m, true), ctx, m, opts, countFailures_);
}

Task<Result<PacketConnPtr>> PickingGroup::ListenPacketContext(const context::Context& ctx,
                                                              const MetadataPtr& m,
                                                              const DialOptions& opts) {
  co_return co_await listenMember(pick(*m, true), ctx, m, opts);
}

bool PickingGroup::SupportUDP() const {
  if (disableUDP_) return false;
  // Picks with empty metadata and without touching, so a kind's pick must cope with metadata that
  // has no fields filled in.
  return !udpFromMember_ || pick(constant::Metadata{}, false)->SupportUDP();
}

bool PickingGroup::IsL3Protocol(const constant::Metadata& m) const {
  return pick(m, false)->IsL3Protocol(m);
}

std::shared_ptr<constant::Proxy> PickingGroup::Unwrap(const constant::Metadata& m, bool touch) {
  return pick(m, touch);
}

// For example, " 200 " has b = 1 and e = 3, so three characters from index 1 give "200". Text of
// only whitespace counts as empty.
std::string ExpectedStatusText(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "*";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

nlohmann::ordered_json GroupBase::BaseJSON() const {
  nlohmann::ordered_json j;
  j["type"] = std::string(constant::ToString(Type()));
  // Read without touching, so producing the JSON doesn't mark the providers as used. The list
  // holds at least the fallback's name.
  j["all"] = Names(*GetMembers(false));
  return j;
}

}  // namespace veyra::adapter::outboundgroup
