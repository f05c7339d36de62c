/*
 * Tests an outbound by timing HEAD requests through it and keeps the health state that results.
 * URLTest calls RunTest, which parses the URL, dials, adds TLS for https and lets Exchange time
 * one or two calls of Head. Record then passes the result to the hook and updates two levels of
 * state, one for the outbound as a whole and one per test URL, which the getters and MarshalJSON
 * read. The lock covers just the map of URL records; the records are shared pointers with atomic
 * alive flags and histories trimmed by Bounded.
 */
#include "engine/adapter/adapter.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <nlohmann/json.hpp>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/async_stream.h"
#include "engine/common/net/conns.h"
#include "engine/common/utils/timefmt.h"
#include "engine/component/ca/ca.h"
#include "engine/log/log.h"

namespace veyra::adapter {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using constant::DelayHistory;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Applies to each HEAD request, write and read together, so a unified test may spend up to 60
// seconds on its two requests, besides dialing and the handshake.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);

// The shared pointer lets Record go on calling the hook it loaded while SetDelayHook swaps in
// another.
std::atomic<std::shared_ptr<const DelayHookFunc>>& HookSlot() {
  static std::atomic<std::shared_ptr<const DelayHookFunc>> slot;
  return slot;
}

Error FromCode(const boost::system::error_code& ec) { return Error::New(ec.message()); }

void Bounded(queue::Queue<DelayHistory>& q, DelayHistory e) {
  q.Put(e);
  while (q.Len() > static_cast<std::int64_t>(kHistoryLimit)) q.Pop();
}

// One HEAD request and its response head; the status code or the error.
template <class S>
Task<Result<unsigned>> Head(S& s, boost::beast::flat_buffer& buf,
                            const http::request<http::empty_body>& req, constant::Conn& conn) {
  // as_tuple returns the error code as a value instead of throwing, so I/O failures leave here as
  // a Result.
  auto token = asio::as_tuple(asio::use_awaitable_t<constant::Executor>());
  conn.SetDeadline(SteadyClock::now() + kRequestTimeout);
  auto [wec, wn] = co_await http::async_write(s, req, token);
  (void)wn;
  if (wec) co_return Unexpected(FromCode(wec));
  http::response_parser<http::empty_body> p;
  p.skip(true);  // a response to HEAD has no body, whatever its head says
  auto [rec, rn] = co_await http::async_read(s, buf, p, token);
  (void)rn;
  conn.SetDeadline({});
  if (rec) co_return Unexpected(FromCode(rec));
  co_return p.get().result_int();
}

struct Outcome {
  std::uint16_t delay = 0;
  bool satisfied = false;
};

// start comes from before the dial, so a plain test counts dialing, the TLS handshake and the
// request. Unified mode moves start to just before the second request: with 120 ms of setup, 80 ms
// for the first request and 40 ms for the second, the delay is 40 instead of 200.
template <class S>
Task<Result<Outcome>> Exchange(S& s, constant::Conn& conn, const std::string& url,
                               const std::string& name, const http::request<http::empty_body>& req,
                               bool unified, SteadyClock::time_point start,
                               const constant::ExpectedStatus& expected) {
  // Shared by both requests, because a read may pull in bytes beyond the first response head and
  // the next read has to begin with them.
  boost::beast::flat_buffer buf;
  auto status = co_await Head(s, buf, req, conn);
  if (!status) co_return Unexpected(status.error());
  if (unified) {
    auto second = SteadyClock::now();
    auto again = co_await Head(s, buf, req, conn);
    // A failed second request does not fail the test: the first status and the original start stay
    // in force.
    if (again) {
      status = again;
      start = second;
    } else if (url.starts_with("http://")) {
      log::Errorln("%s failed to get the second response from %s: %v", name, url, again.error());
      log::Warnln(
          "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure "
          "better reliability. Due to some proxy providers hijacking test addresses and not being "
          "compatible with repeated HEAD requests, using HTTP may result in failed tests.");
    }
  }
  Outcome o;
  o.satisfied = expected.Check(static_cast<std::uint16_t>(*status));
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  // 65535 means "no usable delay"; a slow success must not wrap into it or below.
  o.delay = static_cast<std::uint16_t>(std::min<long long>(ms, kNoDelay - 1));
  co_return o;
}

Task<Result<Outcome>> RunTest(constant::ProxyAdapter& a, const context::Context& ctx,
                              const std::string& url, bool unified,
                              const constant::ExpectedStatus& expected) {
  auto meta = UrlToMetadata(url);
  if (!meta) co_return Unexpected(meta.error());
  // UrlToMetadata has already parsed the same string successfully, so u holds a value here.
  auto u = boost::urls::parse_uri_reference(url);
  bool tls = u->scheme() == "https";
  std::string target = std::string(u->encoded_path());
  if (target.empty()) target = "/";
  if (u->has_query()) target += "?" + std::string(u->encoded_query());
  http::request<http::empty_body> req(http::verb::head, target, 11);
  req.set(http::field::host, std::string(u->encoded_host_and_port()));

  std::shared_ptr<ssl::context> tlsCtx;
  if (tls) {
    // Done before the clock starts, so preparing TLS adds nothing to the delay and a failure here
    // costs no dial.
    auto c = component::ca::GetTLSConfig({});
    if (!c) co_return Unexpected(c.error());
    tlsCtx = *c;
  }

  auto start = SteadyClock::now();
  auto dialed = co_await a.DialContext(ctx, *meta, {});
  if (!dialed) co_return Unexpected(dialed.error());
  constant::ConnPtr conn = std::move(*dialed);
  auto done = net::SetupContextForConn(ctx, *conn);
  Result<Outcome> r;
  if (!tls) {
    net::AsyncStream s(*conn);
    r = co_await Exchange(s, *conn, url, a.Name(), req, unified, start, expected);
  } else {
    ssl::stream<net::AsyncStream> s(net::AsyncStream(*conn), *tlsCtx);
    const std::string& host = (*meta)->Host;
    // Server name indication carries host names only, so it is left out when the host is an IP
    // address.
    if (!netip::Addr::Parse(host)) SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
    s.set_verify_callback(ssl::host_name_verification(host));
    conn->SetDeadline(SteadyClock::now() + kTLSHandshakeTimeout);
    auto [ec] = co_await s.async_handshake(
        ssl::stream_base::client, asio::as_tuple(asio::use_awaitable_t<constant::Executor>()));
    conn->SetDeadline({});
    if (ec)
      r = Unexpected(FromCode(ec));
    else
      r = co_await Exchange(s, *conn, url, a.Name(), req, unified, start, expected);
  }
  conn->Close();
  Error ctxErr;
  done(&ctxErr);
  // A context error replaces the I/O error, which may be just its consequence; a result that
  // succeeded is kept even if the context has ended.
  if (!r && !ctxErr.IsNil()) co_return Unexpected(ctxErr);
  co_return r;
}

}  // namespace

std::atomic<bool>& UnifiedDelay() {
  static std::atomic<bool> on{false};
  return on;
}

void SetDelayHook(DelayHookFunc hook) {
  // An empty function is stored as null, so Record has just the pointer to check and never calls
  // an empty std::function.
  HookSlot().store(hook ? std::make_shared<const DelayHookFunc>(std::move(hook)) : nullptr);
}

// Examples: 1.9 ms gives 1, 100 seconds gives 65534, and a negative duration gives 0.
std::uint16_t DelayOf(std::chrono::steady_clock::duration elapsed) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint16_t>(std::clamp<long long>(ms, 0, kNoDelay - 1));
}

Result<MetadataPtr> UrlToMetadata(const std::string& url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return Unexpected(Errorf("parse %q: %s", url, u.error().message()));
  std::string port(u->port());
  if (port.empty()) {
    if (u->scheme() == "http")
      port = "80";
    else if (u->scheme() == "https")
      port = "443";
    else
      return Unexpected(Errorf("%s scheme not Support", url));
  }
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // Three checks for three cases: an overflowing number sets ec, trailing characters leave p short
  // of the end, and 70000 parses but exceeds the port range.
  if (ec != std::errc() || p != port.data() + port.size() || v > 65535)
    return Unexpected(Errorf("strconv.ParseUint: parsing %q: invalid syntax", port));
  auto m = std::make_shared<constant::Metadata>();
  // host_address drops the brackets of an IPv6 literal, so "[::1]" becomes "::1".
  m->Host = u->host_address();
  m->DstPort = static_cast<std::uint16_t>(v);
  return m;
}

Proxy::Proxy(std::shared_ptr<constant::ProxyAdapter> a) : adapter_(std::move(a)) {}

std::shared_ptr<Proxy> NewProxy(std::shared_ptr<constant::ProxyAdapter> a) {
  return std::make_shared<Proxy>(std::move(a));
}

// Returns null for a URL without a record. The shared pointer keeps the record usable after the
// lock is released.
std::shared_ptr<Proxy::UrlState> Proxy::Find(const std::string& url) const {
  std::shared_lock lock(mu_);
  auto it = extra_.find(url);
  return it == extra_.end() ? nullptr : it->second;
}

bool Proxy::AliveForTestUrl(const std::string& url) const {
  if (auto s = Find(url)) return s->alive.load();
  // A URL not tested yet falls back to the overall flag, which starts out true.
  return alive_.load();
}

std::uint16_t Proxy::LastDelayForTestUrl(const std::string& url) const {
  auto s = Find(url);
  if (!s || !s->alive.load()) return kNoDelay;
  auto last = s->history.Last();
  // Failures are stored as 0, so a success measured at under a millisecond also reads as kNoDelay.
  return last.Delay == 0 ? kNoDelay : last.Delay;
}

std::vector<DelayHistory> Proxy::GetDelayHistory() const { return history_.Copy(); }

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, std::shared_ptr<UrlState>> copy;
  {
    std::shared_lock lock(mu_);
    // Copies just the pointers under the lock, so copying the histories afterwards does not hold
    // up a test that adds a URL.
    copy = extra_;
  }
  std::map<std::string, constant::ProxyState> out;
  for (const auto& [url, s] : copy) out[url] = {s->alive.load(), s->history.Copy()};
  return out;
}

Task<Result<ConnPtr>> Proxy::Dial(const MetadataPtr& m) {
  return adapter_->DialContext(context::Context::Background(), m, {});
}

Task<Result<PacketConnPtr>> Proxy::DialUDP(const MetadataPtr& m) {
  return adapter_->ListenPacketContext(context::Context::Background(), m, {});
}

// Example: a status outside the expected set after 120 ms gives the hook 120 and leaves the
// outbound alive with 120 in its overall history, while the URL's own record turns dead with a 0.
void Proxy::Record(const std::string& url, std::uint16_t t, bool alive, bool satisfied) {
  if (auto hook = HookSlot().load()) (*hook)(url, Name(), t);
  DelayHistory entry{std::chrono::system_clock::now(), alive ? t : std::uint16_t(0)};
  alive_.store(alive);
  Bounded(history_, entry);
  std::shared_ptr<UrlState> s = Find(url);
  if (!s) {
    std::unique_lock lock(mu_);
    auto& slot = extra_[url];
    // Looked up again under the exclusive lock, since another test of the same URL may have added
    // the record after Find returned.
    if (!slot) slot = std::make_shared<UrlState>();
    s = slot;
  }
  // Has to come after the overall history took its copy of entry, which keeps the measured delay.
  if (!satisfied) {
    entry.Delay = 0;
    alive = false;
  }
  s->alive.store(alive);
  Bounded(s->history, entry);
}

Task<Result<std::uint16_t>> Proxy::URLTest(const context::Context& ctx, const std::string& url,
                                           const constant::ExpectedStatus& expected) {
  bool unified = UnifiedDelay().load();
  auto r = co_await RunTest(*adapter_, ctx, url, unified, expected);
  if (!r) {
    // Failures are recorded too, so the hook and both levels of state learn of them before the
    // error is returned.
    Record(url, 0, false, false);
    co_return Unexpected(r.error());
  }
  Record(url, r->delay, true, r->satisfied);
  co_return r->delay;
}

namespace {

using Json = nlohmann::ordered_json;

// Objects re-written with their keys in byte order, all the way down.
Json Sorted(const Json& v) {
  // Arrays keep their order, and only the objects inside them are sorted.
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(Sorted(e));
    return out;
  }
  if (!v.is_object()) return v;
  // ordered_json keeps insertion order, so inserting in the order of a std::map is what sorts the
  // keys. The pointers refer into v and avoid copying subtrees.
  std::map<std::string, const Json*> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys[it.key()] = &it.value();
  Json out = Json::object();
  for (const auto& [k, e] : keys) out[k] = Sorted(*e);
  return out;
}

Json HistoryJson(const std::vector<DelayHistory>& h) {
  Json out = Json::array();
  for (const auto& e : h) {
    Json o = Json::object();
    o["time"] = utils::FormatRFC3339Nano(e.Time);
    o["delay"] = e.Delay;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

Result<std::string> Proxy::MarshalJSON() const {
  auto inner = adapter_->MarshalJSON();
  if (!inner) return Unexpected(inner.error());
  // Parsing without exceptions turns malformed text into a discarded value; it is replaced by an
  // empty object, so the wrapper's keys still come out.
  Json base = Json::parse(*inner, nullptr, false);
  if (!base.is_object()) base = Json::object();
  base = Sorted(base);
  std::map<std::string, Json> keys;
  for (auto it = base.begin(); it != base.end(); ++it) keys[it.key()] = it.value();

  Json extra = Json::object();
  for (const auto& [url, st] : ExtraDelayHistories()) {
    Json o = Json::object();
    o["alive"] = st.Alive;
    o["history"] = HistoryJson(st.History);
    extra[url] = std::move(o);
  }
  auto info = GetProxyInfo();
  // Assigned after the outbound's own keys, so the wrapper's value wins where both use a name.
  keys["history"] = HistoryJson(GetDelayHistory());
  keys["extra"] = std::move(extra);
  keys["alive"] = alive_.load();
  keys["name"] = Name();
  keys["udp"] = SupportUDP();
  keys["uot"] = SupportUOT();
  keys["xudp"] = info.XUDP;
  keys["tfo"] = info.TFO;
  keys["mptcp"] = info.MPTCP;
  keys["smux"] = info.SMUX;
  keys["interface"] = info.Interface;
  keys["dialer-proxy"] = info.DialerProxy;
  keys["routing-mark"] = info.RoutingMark;
  Json out = Json::object();
  for (auto& [k, v] : keys) out[k] = std::move(v);
  return out.dump();
}

}  // namespace veyra::adapter
