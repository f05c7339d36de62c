/*
 * Carries an inbound TCP stream from admission to relay and keeps the process-wide routing state
 * that this needs. A stream passes the status check, has its host and address completed, may be
 * sniffed, is matched to an outbound, dialed with retries, wrapped in a statistics tracker and
 * then relayed. While the outbound is chosen and dialed, a separate task may wait for the client's
 * first bytes; a lock shared through the Road decides who may read the inbound stream. Settings
 * are replaced as whole values behind atomics, so a connection keeps the snapshot it loaded while
 * a new configuration is installed. Datagrams are passed on to the UDP code together with the
 * tunnel's NAT table.
 */
#include "engine/tunnel/tunnel.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "engine/common/net/buffered_conn.h"
#include "engine/common/net/conns.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/signal.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/loopback/detector.h"
#include "engine/component/resolver/host.h"
#include "engine/component/resolver/resolver.h"
#include "engine/component/sniffer/dispatcher.h"
#include "engine/context/conn_context.h"
#include "engine/log/log.h"
#include "engine/tunnel/nat/table.h"
#include "engine/tunnel/statistic/tracker.h"
#include "engine/tunnel/udp.h"

namespace veyra::tunnel {

namespace resolver = component::resolver;
using constant::Metadata;

namespace {

// Dispatcher and switch are published as one value, so a reader cannot pair the switch of one
// dispatcher with another dispatcher.
struct SnifferState {
  DispatcherPtr dispatcher;
  bool sniffing = false;
};

// The main list, the named sub-lists and the providers are swapped together, so one load gives a
// walk lists that belong to the same apply.
struct RuleState {
  RuleList rules;
  SubRuleTable subRules;
  std::shared_ptr<const RuleProviderTable> ruleProviders;
};

// Every piece of state is published on its own; writers replace whole values.
struct State {
  AtomicStatus status;
  std::atomic<std::int32_t> mode{static_cast<std::int32_t>(TunnelMode::Rule)};
  std::atomic<std::shared_ptr<const std::string>> findProcessMode{
      std::make_shared<const std::string>()};
  std::atomic<std::shared_ptr<const netip::Prefix>> fakeIPRange{
      std::make_shared<const netip::Prefix>()};
  std::atomic<std::shared_ptr<const SnifferState>> sniffer{std::make_shared<const SnifferState>()};
  std::atomic<std::shared_ptr<const ProxyTable>> proxies{std::make_shared<const ProxyTable>()};
  std::atomic<std::shared_ptr<const ProviderTable>> providers{
      std::make_shared<const ProviderTable>()};
  std::atomic<std::shared_ptr<const RuleState>> rules{std::make_shared<const RuleState>(
      RuleState{{}, {}, std::make_shared<const RuleProviderTable>()})};
  // Null until something is installed, as is the retry sleeper below; readers test the pointer
  // before calling through it.
  std::atomic<std::shared_ptr<const ProcessFinder>> processFinder;
  std::atomic<std::shared_ptr<const RetrySleeper>> retrySleeper;
  std::mutex snifferMu;  // serialises the read-modify-write of the sniffer state
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe, so
// callers in other translation units need no start-up order.
State& S() {
  static State s;
  return s;
}

std::string NetworkText(constant::NetWork n) {
  std::string s(constant::ToString(n));
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

bool ChainHasReject(const constant::Chain& c) {
  return std::find(c.begin(), c.end(), "REJECT") != c.end();
}

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  // Runs the action on whichever path leaves the scope, including an early co_return. Guards run
  // in reverse order of declaration, so a later guard may rely on what an earlier one still keeps
  // open.
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// Serialises the first-byte reader, the early-data write and the relay. An awaitable lock:
// holders wait across reads.
class PeekLock {
 public:
  explicit PeekLock(const constant::Executor& ex) : wake_(ex) {}
  // The mutex guards just the flag and is released before returning. Ownership lives in held_, so
  // it can last across a co_await and be given up by a different coroutine than the one that took
  // it.
  bool TryLock() {
    std::lock_guard lock(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  // Tests the flag again after each wake-up, because another coroutine may have taken the lock
  // between the notification and the resumption.
  constant::Task<void> Lock() {
    while (!TryLock()) co_await wake_.Wait(constant::Deadline());
  }
  // Clears the flag before notifying, so that a woken waiter can find the lock free.
  void Unlock() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    wake_.Notify();
  }

 private:
  std::mutex mu_;
  bool held_ = false;
  net::Signal wake_;
};

// What the road shares with its first-byte reader, which may outlive an early return.
struct Road {
  explicit Road(std::unique_ptr<context::ConnContext> c)
      : cc(std::move(c)), peek(cc->Conn().GetExecutor()) {}
  // Must stay declared before peek: members are initialised in declaration order, and peek takes
  // its executor from the connection held here.
  std::unique_ptr<context::ConnContext> cc;
  PeekLock peek;
  // Bytes already sent with the outbound's handshake. They bypass the relay, so the tracker is
  // started with this count.
  std::int64_t earlyBytes = 0;
};

// Runs with the peek lock already held by HandleTCPConnTask, and releases it here. Peek leaves the
// bytes buffered for DialOnce or the relay, and its result is ignored because a timeout simply
// means there is nothing to send early. The shared Road keeps the connection object alive if the
// main task returns first.
constant::Task<void> FirstByteReader(std::shared_ptr<Road> road) {
  auto& in = road->cc->Conn();
  (void)co_await in.Peek(1);
  // Removes the short first-byte deadline before unlocking; otherwise the next holder would
  // inherit a deadline that may already have passed.
  in.SetReadDeadline(constant::Deadline());
  road->peek.Unlock();
}

// One dial attempt; an outbound that sends its handshake with the first bytes gets what the
// client has sent so far (possibly nothing) at once.
constant::Task<Result<constant::ConnPtr>> DialOnce(std::shared_ptr<Road> road,
                                                   constant::ProxyPtr proxy,
                                                   constant::MetadataPtr dialMeta,
                                                   context::Context ctx) {
  auto c = co_await proxy->DialContext(ctx, dialMeta, {});
  if (!c) co_return c;
  // Other outbounds need no early data, so they skip the peek lock and do not wait for the
  // first-byte reader.
  if (!net::NeedHandshake(c->get())) co_return c;
  // Waits until the first-byte reader is done, which its read deadline limits to about
  // kFirstBytePeekTimeout.
  co_await road->peek.Lock();
  auto& in = road->cc->Conn();
  Error err;
  // Takes just what is buffered. With nothing buffered, n is 0 and the empty write below still
  // starts the handshake.
  std::size_t n = in.Buffered();
  auto early = co_await in.Peek(n);
  if (!early) {
    err = early.error();
  } else if (auto w = co_await (*c)->Write(*early); !w) {
    err = w.error();
  } else {
    // Count and discard follow a successful write. After a failed write the bytes stay buffered,
    // so the next attempt can send them again. With 120 early bytes, earlyBytes becomes 120 and
    // the relay starts behind them.
    road->earlyBytes = static_cast<std::int64_t>(n);
    if (n != 0) (void)co_await in.Discard(n);
  }
  road->peek.Unlock();
  // A failed early write makes the attempt fail, unless the chain contains REJECT: then the
  // connection is returned as it is, and no retry follows from that error.
  if (!err.IsNil() && !ChainHasReject((*c)->Chains())) co_return Unexpected(std::move(err));
  co_return c;
}

// A hosts entry with addresses for `host`: one of them.
std::optional<netip::Addr> HostsAddr(const std::string& host) {
  if (host.empty()) return std::nullopt;
  auto hosts = resolver::DefaultHosts();
  if (!hosts) return std::nullopt;
  auto [v, ok] = hosts->Search(host, false);
  if (!ok) return std::nullopt;
  auto ip = v.RandIP();
  if (!ip) return std::nullopt;
  return *ip;
}

// A hosts entry mapping `host` to another name.
std::optional<std::string> HostsDomain(const std::string& host) {
  if (host.empty()) return std::nullopt;
  auto hosts = resolver::DefaultHosts();
  if (!hosts) return std::nullopt;
  auto [v, ok] = hosts->Search(host, true);
  if (!ok) return std::nullopt;
  return v.Domain;
}

// Fills in the owner of the source socket. Without a finder, or when the lookup fails, the
// metadata stays as it was and routing goes on.
void FindPackageName(Metadata& m) {
  auto finder = S().processFinder.load();
  if (!finder || !*finder) return;
  std::string network(constant::ToString(m.NetWork));
  auto info = (*finder)(network, m.SrcIP, m.SrcPort);
  if (!info) {
    log::Debugln("[Process] find process %s error: %v", m.String(), info.error().String());
    return;
  }
  m.ProcessPath = info->Path;
  // Keeps what follows the last slash: "/usr/bin/curl" gives "curl", and a path without a slash is
  // used whole.
  auto slash = info->Path.find_last_of('/');
  m.Process = slash == std::string::npos ? info->Path : info->Path.substr(slash + 1);
  m.Uid = info->Uid;
}

// A name mapped to a null proxy counts as missing, so a successful result can be dereferenced.
Result<constant::ProxyPtr> NamedProxy(const ProxyTable& t, const std::string& name) {
  auto it = t.find(name);
  if (it == t.end() || !it->second) return Unexpected(Errorf("proxy %s not found", name));
  return it->second;
}

}  // namespace

void OnSuspend() { S().status.Store(TunnelStatus::Suspend); }
void OnInnerLoading() { S().status.Store(TunnelStatus::Inner); }
void OnRunning() { S().status.Store(TunnelStatus::Running); }
TunnelStatus Status() { return S().status.Load(); }

void SetMode(TunnelMode m) { S().mode.store(static_cast<std::int32_t>(m)); }
// Casts back whatever number was stored. A value outside the enumeration is possible, and
// ResolveMetadata routes it by the rules.
TunnelMode Mode() { return static_cast<TunnelMode>(S().mode.load()); }

void SetFindProcessMode(std::string mode) {
  S().findProcessMode.store(std::make_shared<const std::string>(std::move(mode)));
}
std::string FindProcessMode() { return *S().findProcessMode.load(); }

void SetFakeIPRange(netip::Prefix p) {
  S().fakeIPRange.store(std::make_shared<const netip::Prefix>(p));
}
netip::Prefix FakeIPRange() { return *S().fakeIPRange.load(); }

void UpdateProxies(ProxyTable proxies, ProviderTable providers) {
  S().proxies.store(std::make_shared<const ProxyTable>(std::move(proxies)));
  S().providers.store(std::make_shared<const ProviderTable>(std::move(providers)));
}

void UpdateRules(RuleList rules, SubRuleTable subRules, RuleProviderTable ruleProviders) {
  S().rules.store(std::make_shared<const RuleState>(
      RuleState{std::move(rules), std::move(subRules),
                std::make_shared<const RuleProviderTable>(std::move(ruleProviders))}));
}

void UpdateSniffer(DispatcherPtr dispatcher) {
  std::lock_guard lock(S().snifferMu);
  // Read before the dispatcher is moved into the new state, after which the parameter would be
  // empty.
  bool on = dispatcher && dispatcher->Enable();
  S().sniffer.store(std::make_shared<const SnifferState>(SnifferState{std::move(dispatcher), on}));
}

void SetSniffing(bool on) {
  // Loads, checks and stores under the same lock as UpdateSniffer; without it this could put back
  // a dispatcher that was replaced in the meantime.
  std::lock_guard lock(S().snifferMu);
  auto cur = S().sniffer.load();
  if (!cur->dispatcher || !cur->dispatcher->Enable()) return;
  S().sniffer.store(std::make_shared<const SnifferState>(SnifferState{cur->dispatcher, on}));
}

bool IsSniffing() { return S().sniffer.load()->sniffing; }
DispatcherPtr Sniffer() { return S().sniffer.load()->dispatcher; }

std::shared_ptr<const ProxyTable> Proxies() { return S().proxies.load(); }
std::shared_ptr<const ProviderTable> Providers() { return S().providers.load(); }
std::shared_ptr<const RuleList> Rules() {
  auto r = S().rules.load();
  // Uses the aliasing constructor: the pointer leads to the list but shares ownership of the whole
  // RuleState, so the list outlives a later UpdateRules.
  return std::shared_ptr<const RuleList>(r, &r->rules);
}
std::shared_ptr<const RuleProviderTable> RuleProviders() { return S().rules.load()->ruleProviders; }

ProxyTable ProxiesWithProviders() {
  ProxyTable all = *Proxies();
  for (const auto& [name, p] : *Providers()) {
    if (!p) continue;
    for (auto& proxy : p->Proxies()) all[proxy->Name()] = proxy;
  }
  return all;
}

void SetProcessFinder(ProcessFinder finder) {
  // An empty function is stored as null, so the pointer test in the readers covers both "not
  // installed" and "removed".
  S().processFinder.store(finder ? std::make_shared<const ProcessFinder>(std::move(finder))
                                 : nullptr);
}

RetrySleeper CurrentRetrySleeper() {
  auto s = S().retrySleeper.load();
  return s ? *s : RetrySleeper();
}

void SetRetrySleeper(RetrySleeper sleeper) {
  S().retrySleeper.store(sleeper ? std::make_shared<const RetrySleeper>(std::move(sleeper))
                                 : nullptr);
}

// Errors that another attempt would not cure: no usable address, a disabled or unsuitable address
// family, or a rejected loop. Is() also finds them inside wrapped errors, such as "dial [::1]:80:
// ipv6 disabled".
bool ShouldStopRetry(const Error& err) {
  return err.Is(resolver::ErrNoAddress()) || err.Is(resolver::ErrAddressFamily()) ||
         err.Is(resolver::ErrIPv6Off()) || err.Is(component::loopback::ErrReject());
}

// Running admits each kind, Inner admits just the INNER kind, and any other status admits nothing.
bool IsHandle(constant::Type type) {
  switch (Status()) {
    case TunnelStatus::Running:
      return true;
    case TunnelStatus::Inner:
      return type == constant::Type::INNER;
    default:
      return false;
  }
}

bool NeedLookupIP(const Metadata& m) {
  auto e = resolver::DefaultEnhancer();
  return e && e->MappingEnabled() && m.Host.empty() && m.DstIP.IsValid();
}

Result<void> PreHandleMetadata(Metadata& m) {
  if (auto ip = netip::Addr::Parse(m.Host)) {
    m.DstIP = *ip;
    m.Host.clear();
  }
  if (NeedLookupIP(m)) {
    auto [host, found] = resolver::FindHostByIP(m.DstIP);
    if (found) {
      m.Host = host;
      m.DNSMode = constant::DNSMode::Mapping;
      auto e = resolver::DefaultEnhancer();
      if (e && e->FakeIPEnabled()) {
        // With fake IP on, the address is a placeholder for the name, so it is dropped and the
        // name alone decides the destination.
        m.DstIP = netip::Addr();
        m.DNSMode = constant::DNSMode::FakeIP;
      } else if (auto ip = HostsAddr(m.Host)) {
        m.DstIP = *ip;
      } else if (auto name = HostsDomain(m.Host)) {
        m.Host = *name;
      }
    } else if (auto e = resolver::DefaultEnhancer(); e && e->IsFakeIP(m.DstIP)) {
      // A fake address leads nowhere without its record, whereas a real address without a record
      // passes through unchanged.
      return Unexpected(Errorf("fake DNS record %s missing", m.DstIP.String()));
    }
  } else if (auto name = HostsDomain(m.Host)) {
    m.Host = *name;
  }
  return {};
}

constant::Task<Result<Choice>> ResolveMetadata(Metadata& m) {
  // A special proxy comes before mode and rules. An unknown name is an error and does not fall
  // back to another outbound.
  if (!m.SpecialProxy.empty()) {
    auto p = NamedProxy(*Proxies(), m.SpecialProxy);
    if (!p) co_return Unexpected(p.error());
    co_return Choice{*p, nullptr};
  }
  if (FindProcessMode() == "always") FindPackageName(m);
  switch (Mode()) {
    case TunnelMode::Global:
    case TunnelMode::Direct: {
      auto p = NamedProxy(*Proxies(), Mode() == TunnelMode::Global ? "GLOBAL" : "DIRECT");
      if (!p) co_return Unexpected(p.error());
      co_return Choice{*p, nullptr};
    }
    default:
      co_return co_await Match(m);
  }
}

// Returns the first rule whose target is usable, and may write a resolved address into m on the
// way. A rule that hits can still be skipped: when its target is not in the table, when the target
// unwraps to Pass, or when it cannot carry UDP.
constant::Task<Result<Choice>> Match(Metadata& m) {
  // The walk keeps these snapshots alive; an apply meanwhile installs new ones for later walks.
  auto ruleState = S().rules.load();
  auto proxies = Proxies();

  // Allows at most one address lookup per walk. A hosts entry counts as that lookup.
  bool resolved = false;
  if (auto ip = HostsAddr(m.Host)) {
    m.DstIP = *ip;
    resolved = true;
  }

  const RuleList* list = &ruleState->rules;
  // An empty or unknown sub-rule name selects the main list.
  auto sub =
      m.SpecialRules.empty() ? ruleState->subRules.end() : ruleState->subRules.find(m.SpecialRules);
  if (sub != ruleState->subRules.end()) {
    log::Debugln("[Rule] use %s rules", m.SpecialRules);
    list = &sub->second;
  } else {
    log::Debugln("[Rule] use default rules");
  }

  for (const auto& rule : *list) {
    if (!resolved && rule->ShouldResolveIP() && !m.Host.empty() && !m.DstIP.IsValid()) {
      auto [ctx, cancel] =
          context::WithTimeout(context::Context::Background(), kMatchLookupTimeout);
      auto ip = co_await resolver::ResolveIP(ctx, m.Host);
      cancel();
      if (!ip) {
        log::Debugln("[DNS] resolve %s error: %s", m.Host, ip.error().String());
      } else {
        log::Debugln("[DNS] %s --> %s", m.Host, ip->String());
        m.DstIP = *ip;
      }
      // Set after a failed lookup too, so later address rules do not each wait for up to
      // kMatchLookupTimeout.
      resolved = true;
    }

    auto [hit, target] = rule->Match(m);
    if (!hit) continue;
    auto it = proxies->find(target);
    if (it == proxies->end() || !it->second) continue;
    const constant::ProxyPtr& proxy = it->second;

    std::shared_ptr<constant::Proxy> adapter = proxy;
    // Follows the groups down to the member they currently select. The walk ends with null at an
    // ordinary outbound, or at Pass, which means the rule is to be treated as if it had not
    // matched.
    while (adapter && adapter->Type() != constant::AdapterType::Pass) {
      adapter = adapter->Unwrap(m, false);
    }
    if (adapter && adapter->Type() == constant::AdapterType::Pass) {
      log::Debugln("%s match Pass rule", proxy->Name());
      continue;
    }
    if (m.NetWork == constant::NetWork::UDP && !proxy->SupportUDP()) {
      log::Debugln("%s UDP is not supported", proxy->Name());
      continue;
    }
    co_return Choice{proxy, rule};
  }

  // Looked up in the same snapshot as the walk. The result carries no rule, which is how the log
  // tells a fallback from a match.
  auto direct = NamedProxy(*proxies, "DIRECT");
  if (!direct) co_return Unexpected(direct.error());
  co_return Choice{*direct, nullptr};
}

// The branches follow the precedence of ResolveMetadata: special proxy, then rule, then mode, and
// last the fallback.
void LogMetadata(const Metadata& m, const constant::Rule* rule, const constant::Connection& c) {
  std::string net = NetworkText(m.NetWork);
  if (!m.SpecialProxy.empty()) {
    log::Infoln("[%s] %s --> %s using %s", net, m.SourceDetail(), m.RemoteAddress(),
                m.SpecialProxy);
  } else if (rule) {
    std::string payload = rule->Payload();
    std::string type(constant::ToString(rule->RuleType()));
    // A payload goes in brackets, as in "DomainSuffix(example.com)"; a rule without one shows its
    // type alone, as in "Match".
    std::string what = payload.empty() ? type : type + "(" + payload + ")";
    log::Infoln("[%s] %s --> %s match %s using %s", net, m.SourceDetail(), m.RemoteAddress(), what,
                c.Chains().String());
  } else if (Mode() == TunnelMode::Global) {
    log::Infoln("[%s] %s --> %s using GLOBAL", net, m.SourceDetail(), m.RemoteAddress());
  } else if (Mode() == TunnelMode::Direct) {
    log::Infoln("[%s] %s --> %s using DIRECT", net, m.SourceDetail(), m.RemoteAddress());
  } else {
    log::Infoln("[%s] %s --> %s doesn't match any rule using %s", net, m.SourceDetail(),
                m.RemoteAddress(), c.Chains().Last());
  }
}

// Reports one failed attempt, so a connection whose dial is retried may write several of these
// lines.
void LogMetadataErr(const Metadata& m, const constant::Rule* rule,
                    const constant::ProxyAdapter& proxy, const Error& err) {
  std::string net = NetworkText(m.NetWork);
  if (rule) {
    log::Warnln("[%s] dial %s (match %s/%s) %s --> %s error: %s", net, proxy.Name(),
                std::string(constant::ToString(rule->RuleType())), rule->Payload(),
                m.SourceDetail(), m.RemoteAddress(), err.String());
  } else {
    log::Warnln("[%s] dial %s %s --> %s error: %s", net, proxy.Name(), m.SourceDetail(),
                m.RemoteAddress(), err.String());
  }
}

constant::Task<void> HandleTCPConnTask(constant::StreamPtr stream, constant::MetadataPtr meta) {
  // Checked again although HandleTCPConn has done so, because the status may change before the
  // task runs and because this function can be called directly.
  if (!IsHandle(meta->Type)) {
    stream->Close();
    co_return;
  }
  auto road = std::make_shared<Road>(context::NewConnContext(std::move(stream), std::move(meta)));
  net::BufferedConn& in = road->cc->Conn();
  // Closes the inbound on each later return. This also ends a first-byte reader that is still
  // waiting.
  ScopeExit closeIn([&in] { in.Close(); });
  const constant::MetadataPtr& metaPtr = road->cc->Metadata();
  Metadata& m = *metaPtr;

  if (!m.Valid()) {
    log::Warnln("[Metadata] not valid: %s", m.MarshalJSON());
    co_return;
  }

  auto pre = PreHandleMetadata(m);
  // Kept as a flag rather than returning here, since a name found by the sniffer can replace the
  // missing fake-IP record.
  bool preFailed = !pre;
  if (preFailed) log::Debugln("[Metadata PreHandle] error: %s", pre.error().String());

  // Clears the peeked mark before sniffing, so that the test below tells whether the sniffer has
  // already looked at the client's bytes.
  in.ResetPeeked();
  auto sniffer = S().sniffer.load();
  if (sniffer->sniffing && sniffer->dispatcher && sniffer->dispatcher->Enable()) {
    if (co_await sniffer->dispatcher->TCPSniff(in, m)) preFailed = false;
  }
  if (preFailed) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection %s --> %s, give up",
                 m.SourceDetail(), m.RemoteAddress());
    co_return;
  }

  // Wait briefly for the client's first bytes, so an outbound that sends them with its
  // handshake has something to send.
  if (!in.Peeked() && road->peek.TryLock()) {
    // The lock was taken by the condition above, before the reader is spawned, so DialOnce cannot
    // get in ahead of it. The deadline bounds the wait for clients that let the server speak
    // first.
    in.SetReadDeadline(constant::DeadlineClock::now() + kFirstBytePeekTimeout);
    runtime::Spawn(in.GetExecutor(), FirstByteReader(road), "tunnel first-byte reader");
  }

  auto choice = co_await ResolveMetadata(m);
  if (!choice) {
    log::Warnln("[Metadata] parse failed: %s", choice.error().String());
    co_return;
  }
  constant::ProxyPtr proxy = choice->Proxy;
  rules::common::RulePtr rule = choice->Rule;

  constant::MetadataPtr dialMeta = metaPtr;
  // Dials the hosts address instead of the name, unless it lies in the fake-IP range and so is no
  // real destination. The dial gets a separate copy, while m goes on to the log and the tracker.
  if (auto ip = HostsAddr(m.Host); ip && !FakeIPRange().Contains(*ip)) {
    m.DstIP = *ip;
    m.DNSMode = constant::DNSMode::Hosts;
    dialMeta = std::make_shared<Metadata>(m.Pure());
  }

  // Created once, outside Retry, so kDialTimeout covers all attempts together and not each one.
  auto [dialCtx, cancelDial] = context::WithTimeout(context::Context::Background(), kDialTimeout);
  ScopeExit cancelOnReturn([&cancelDial] { cancelDial(); });
  // Chosen before the co_await: g++ 12 evaluates both arms of a conditional inside one.
  RetrySleeper sleeper;
  if (auto s = S().retrySleeper.load()) sleeper = *s;
  auto out = co_await Retry<constant::ConnPtr>(
      dialCtx,
      [&](context::Context ctx) { return DialOnce(road, proxy, dialMeta, std::move(ctx)); },
      [&](const Error& err) { LogMetadataErr(m, rule.get(), *proxy, err); }, std::move(sleeper));
  if (!out) co_return;

  LogMetadata(m, rule.get(), **out);

  // Takes over the outbound connection. The early bytes are passed as upload already done, because
  // the relay will not see them.
  auto tracker = statistic::NewTCPTracker(std::move(*out), statistic::DefaultManager(), metaPtr,
                                          rule.get(), road->earlyBytes, 0, true);
  // Declared last, so it runs first: the tracker is closed before the dial context is cancelled
  // and the inbound is closed.
  ScopeExit closeTracker([&tracker] { tracker->Close(); });

  // End a first-byte reader still waiting and take the peek lock for good: the relay reads
  // the inbound stream from here on.
  in.SetReadDeadline(constant::DeadlineClock::now());
  // The deadline set just before makes a pending Peek fail at once; the reader then unlocks and
  // this call goes on. The next line has to clear the deadline again, or the relay's first read
  // would time out.
  co_await road->peek.Lock();
  in.SetReadDeadline(constant::Deadline());

  co_await net::Relay(in, *tracker);
}

Tunnel::Tunnel() : nat_(std::make_unique<nat::Table>()) {}
Tunnel::~Tunnel() = default;

// Refuses on the caller's thread, without spawning, when the metadata is null or the status does
// not admit the kind. A null stream is ignored.
void Tunnel::HandleTCPConn(constant::StreamPtr conn, constant::MetadataPtr m) {
  if (!conn) return;
  if (!m || !IsHandle(m->Type)) {
    conn->Close();
    return;
  }
  // Fetched before conn is moved into the task; the order in which function arguments are
  // evaluated would not guarantee that.
  auto ex = conn->GetExecutor();
  runtime::Spawn(ex, HandleTCPConnTask(std::move(conn), std::move(m)), "tunnel tcp");
}

void Tunnel::HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) {
  tunnel::HandleUDPPacket(*nat_, std::move(packet), std::move(m));
}

constant::NatTable& Tunnel::GetNatTable() { return *nat_; }

std::map<std::string, constant::provider::ProxyProviderPtr> Tunnel::Providers() const {
  return *tunnel::Providers();
}

std::shared_ptr<const std::map<std::string, constant::provider::RuleProviderPtr>>
Tunnel::RuleProviders() const {
  return tunnel::RuleProviders();
}

utils::Callback<constant::provider::RuleProviderPtr>& Tunnel::RuleUpdateCallback() {
  return ruleUpdate_;
}

const std::shared_ptr<Tunnel>& DefaultTunnel() {
  static const std::shared_ptr<Tunnel> t = std::make_shared<Tunnel>();
  return t;
}

}  // namespace veyra::tunnel
