// The proxies, groups, rules and connections resources.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <limits>

#include "engine/adapter/outboundgroup/groupbase.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/adapter/provider/compatible.h"
#include "engine/common/utils/ranges.h"
#include "engine/context/context.h"
#include "engine/hub/route/router.h"
#include "engine/rules/provider/provider.h"
#include "engine/tunnel/statistic/manager.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::hub::route {

namespace {

namespace asio = boost::asio;
namespace og = adapter::outboundgroup;

Response resourceNotFound() { return ErrorResponse(404, "Resource not found"); }
Response bodyInvalid() { return ErrorResponse(400, "Body invalid"); }

// The first path segment of `rest` ("/name/..."), unescaped (the raw text when broken).
std::pair<std::string, std::string> nameAndTail(const std::string& rest) {
  // Needs rest to start with a slash, which is dropped here; callers deal with the empty string
  // first. The split comes before the unescaping, so an escaped slash stays inside the name:
  // "/a%2Fb/delay" gives "a/b" and "/delay".
  std::string_view r(rest);
  r.remove_prefix(1);
  auto slash = r.find('/');
  std::string raw(r.substr(0, slash));
  std::string tail = slash == std::string_view::npos ? "" : std::string(r.substr(slash));
  auto name = PathUnescape(raw);
  return {name ? *name : raw, tail};
}

// Joins text that is already JSON, so the proxies are not parsed again. Names go through Json for
// quoting and escaping. One proxy that fails to marshal fails the whole map.
std::optional<std::string> proxyJSONMap(const tunnel::ProxyTable& t) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, proxy] : t) {
    auto j = proxy->MarshalJSON();
    if (!j) return std::nullopt;
    if (!first) out += ',';
    first = false;
    out += Json(name).dump();
    out += ':';
    out += *j;
  }
  return out + "}";
}

// The whole text must be a number that fits T: an empty string, "5s" and, for int16_t, "40000" all
// give nullopt.
template <class T>
std::optional<T> decimal(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Runs one URL test under the caller's timeout. It also serves the health check of a single proxy
// inside a provider.
constant::Task<Response> proxyDelay(Request& req, constant::ProxyPtr proxy) {
  // Required, in milliseconds, and at most 32767 because of the type. Negative values pass the
  // parse and are raised to 0 below.
  auto timeout = decimal<std::int16_t>(req.query("timeout"));
  auto expected = utils::NewUnsignedRanges<std::uint16_t>(req.query("expected"));
  if (!timeout || !expected) co_return bodyInvalid();
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(),
                                            std::chrono::milliseconds(std::max<int>(*timeout, 0)));
  std::string url(req.query("url"));
  auto test = proxy->URLTest(ctx, url, *expected);
  Result<std::uint16_t> delay = co_await std::move(test);
  // Read before cancel, since a cancelled context would count as done as well and every test would
  // look like a timeout.
  const bool expired = ctx.Done();
  cancel();
  if (expired) co_return ErrorResponse(504, "Timeout");
  // A delay of 0 counts as a failure too, but it carries no error message to add.
  if (!delay || *delay == 0) {
    if (!delay) co_return ErrorResponse(503, "An error occurred in the delay test: " +
                                                 delay.error().Message());
    co_return ErrorResponse(503, "An error occurred in the delay test");
  }
  Json j = Json::object();
  j["delay"] = *delay;
  co_return JSONResponse(j);
}

constant::Task<Response> updateProxy(Request& req, constant::ProxyPtr proxy) {
  Json b = Json::parse(req.body, nullptr, false);
  if (b.is_discarded() || !b.is_object() || !b.contains("name") || !b["name"].is_string())
    co_return bodyInvalid();
  // sel is a raw pointer into this adapter, so a has to stay in scope until the awaited Set is
  // finished.
  auto a = proxy->Adapter();
  auto* sel = dynamic_cast<og::SelectAble*>(a.get());
  if (!sel) co_return ErrorResponse(400, "Must be a Selector");
  // Set is a coroutine that starts when awaited: the name must outlive this statement.
  const std::string name = b["name"].get<std::string>();
  auto set = sel->Set(name);
  Result<> r = co_await std::move(set);
  if (!r) co_return ErrorResponse(400, "Selector update error: " + r.error().Message());
  co_return NoContent();
}

Response unfixedProxy(constant::ProxyPtr proxy) {
  auto a = proxy->Adapter();
  auto* sel = dynamic_cast<og::SelectAble*>(a.get());
  // A Selector is refused even though it passes the SelectAble cast; the other selectable groups
  // go on to ForceSet.
  if (!sel || dynamic_cast<og::Selector*>(a.get())) return bodyInvalid();
  sel->ForceSet("");
  return NoContent();
}

Response snapshot() {
  return RawJSONResponse(tunnel::statistic::DefaultManager().GetSnapshot().MarshalJSON());
}

}  // namespace

constant::Task<Response> Proxies(Request& req, const std::string& rest) {
  // This table also covers proxies that come from providers, so those can be addressed by name
  // here.
  auto all = tunnel::ProxiesWithProviders();
  if (rest.empty() || rest == "/") {
    if (req.method != "GET") co_return ErrorResponse(405, "Method Not Allowed");
    auto m = proxyJSONMap(all);
    if (!m) co_return ErrorResponse(500, "marshal error");
    co_return RawJSONResponse("{\"proxies\":" + *m + "}");
  }
  auto [name, tail] = nameAndTail(rest);
  auto it = all.find(name);
  if (it == all.end()) co_return resourceNotFound();
  auto proxy = it->second;
  if (tail.empty()) {
    if (req.method == "GET") {
      auto j = proxy->MarshalJSON();
      if (!j) co_return ErrorResponse(500, j.error().Message());
      co_return RawJSONResponse(*j);
    }
    if (req.method == "PUT") co_return co_await updateProxy(req, proxy);
    if (req.method == "DELETE") co_return unfixedProxy(proxy);
  }
  // Other methods and unknown tails end in the 404 below; a 405 is given only for the collection
  // itself.
  if (tail == "/delay" && req.method == "GET") co_return co_await proxyDelay(req, proxy);
  co_return resourceNotFound();
}

constant::Task<Response> Groups(Request& req, const std::string& rest) {
  if (req.method != "GET") co_return ErrorResponse(405, "Method Not Allowed");
  // The listing uses the configured proxies alone, while the lookup of a single group further down
  // uses the table that includes the providers' proxies.
  auto configured = tunnel::Proxies();
  if (rest.empty() || rest == "/") {
    std::string out = "{\"proxies\":[";
    bool first = true;
    for (const auto& [name, proxy] : *configured) {
      auto a = proxy->Adapter();
      if (!dynamic_cast<constant::Group*>(a.get())) continue;
      auto j = proxy->MarshalJSON();
      // A group that fails to marshal is skipped and the others are still listed, whereas the
      // proxies listing fails as a whole.
      if (!j) continue;
      if (!first) out += ',';
      first = false;
      out += *j;
    }
    co_return RawJSONResponse(out + "]}");
  }
  auto [name, tail] = nameAndTail(rest);
  auto all = tunnel::ProxiesWithProviders();
  auto it = all.find(name);
  if (it == all.end()) co_return resourceNotFound();
  // Keeps the adapter alive for the raw group and sel pointers, which are used up to and across
  // the await.
  auto a = it->second->Adapter();
  auto* group = dynamic_cast<constant::Group*>(a.get());
  if (!group) co_return resourceNotFound();
  if (tail.empty()) {
    auto j = it->second->MarshalJSON();
    if (!j) co_return ErrorResponse(500, j.error().Message());
    co_return RawJSONResponse(*j);
  }
  if (tail != "/delay") co_return resourceNotFound();
  auto* sel = dynamic_cast<og::SelectAble*>(a.get());
  // Selectable groups other than a Selector have their forced choice reset before the test; a
  // Selector keeps its own.
  if (sel && !dynamic_cast<og::Selector*>(a.get())) sel->ForceSet("");
  // Wider than the type used for a single proxy: a timeout of 40000 is accepted here and refused
  // there.
  auto timeout = decimal<std::int32_t>(req.query("timeout"));
  auto expected = utils::NewUnsignedRanges<std::uint16_t>(req.query("expected"));
  if (!timeout || !expected) co_return bodyInvalid();
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(),
                                            std::chrono::milliseconds(std::max(*timeout, 0)));
  std::string url(req.query("url"));
  auto test = group->URLTest(ctx, url, *expected);
  auto r = co_await std::move(test);
  cancel();
  // Unlike proxyDelay, this does not tell an expired timeout from other errors; both give 504.
  if (!r) co_return ErrorResponse(504, r.error().Message());
  Json j = Json::object();
  // The reply is one flat object with member names as keys and their delays as values.
  for (const auto& [member, d] : *r) j[member] = d;
  co_return JSONResponse(j);
}

namespace {

// Knows two concrete provider types. Another type gives nullopt, which the listing takes as a
// reason to leave it out, so a new type needs a branch here to appear.
std::optional<std::string> ruleProviderJSON(const constant::provider::RuleProvider& p) {
  namespace rp = rules::provider;
  if (auto* set = dynamic_cast<const rp::RuleSetProvider*>(&p)) return set->MarshalJSON().dump();
  if (auto* in = dynamic_cast<const rp::InlineProvider*>(&p)) return in->MarshalJSON().dump();
  return std::nullopt;
}

// The pointer is taken by value so that the coroutine frame shares ownership: the provider
// survives the await even if it is dropped from the tunnel's table meanwhile.
constant::Task<Response> updateProvider(std::shared_ptr<constant::provider::Provider> p) {
  auto update = p->Update();
  Result<> r = co_await std::move(update);
  if (!r) co_return ErrorResponse(503, r.error().Message());
  co_return NoContent();
}

// Three levels share this path: the list of providers, one provider, and one proxy inside a
// provider. "/p/n/healthcheck" gives name "p" and tail "/n/healthcheck", which is split again into
// "n" and "/healthcheck".
constant::Task<Response> proxyProviders(Request& req, const std::string& rest) {
  auto providers = tunnel::Providers();
  if (rest.empty() || rest == "/") {
    if (req.method != "GET") co_return ErrorResponse(405, "Method Not Allowed");
    std::string out = "{\"providers\":{";
    bool first = true;
    for (const auto& [name, p] : *providers) {
      auto j = adapter::provider::MarshalJSON(*p);
      if (!j) co_return ErrorResponse(500, j.error().Message());
      if (!first) out += ',';
      first = false;
      out += Json(name).dump() + ":" + *j;
    }
    co_return RawJSONResponse(out + "}}");
  }
  auto [name, tail] = nameAndTail(rest);
  auto it = providers->find(name);
  if (it == providers->end()) co_return resourceNotFound();
  auto provider = it->second;
  if (tail.empty()) {
    if (req.method == "GET") {
      auto j = adapter::provider::MarshalJSON(*provider);
      if (!j) co_return ErrorResponse(500, j.error().Message());
      co_return RawJSONResponse(*j);
    }
    if (req.method == "PUT") co_return co_await updateProvider(provider);
    co_return resourceNotFound();
  }
  if (req.method != "GET") co_return resourceNotFound();
  // Tested before the tail is split, so here "healthcheck" is the command and not a proxy's name.
  // The answer is the same whatever the check found.
  if (tail == "/healthcheck") {
    auto check = provider->HealthCheck();
    co_await std::move(check);
    co_return NoContent();
  }
  auto [proxyName, proxyTail] = nameAndTail(tail);
  constant::ProxyPtr proxy;
  // There is no break, so with duplicate names the last proxy is used.
  for (const auto& p : provider->Proxies())
    if (p->Name() == proxyName) proxy = p;
  if (!proxy) co_return resourceNotFound();
  if (proxyTail.empty()) {
    auto j = proxy->MarshalJSON();
    if (!j) co_return ErrorResponse(500, j.error().Message());
    co_return RawJSONResponse(*j);
  }
  // Gives the same answer as the delay of a proxy, with the same query parameters.
  if (proxyTail == "/healthcheck") co_return co_await proxyDelay(req, proxy);
  co_return resourceNotFound();
}

constant::Task<Response> ruleProviders(Request& req, const std::string& rest) {
  auto providers = tunnel::RuleProviders();
  if (rest.empty() || rest == "/") {
    if (req.method != "GET") co_return ErrorResponse(405, "Method Not Allowed");
    std::string out = "{\"providers\":{";
    bool first = true;
    for (const auto& [name, p] : *providers) {
      auto j = ruleProviderJSON(*p);
      if (!j) continue;
      if (!first) out += ',';
      first = false;
      out += Json(name).dump() + ":" + *j;
    }
    co_return RawJSONResponse(out + "}}");
  }
  auto [name, tail] = nameAndTail(rest);
  auto it = providers->find(name);
  if (it == providers->end()) co_return resourceNotFound();
  // A rule provider can be updated but not read singly, so GET on a name is answered with 404.
  if (req.method != "PUT" || !tail.empty()) co_return resourceNotFound();
  co_return co_await updateProvider(it->second);
}

}  // namespace

constant::Task<Response> Providers(Request& req, const std::string& rest) {
  // The prefix is 8 characters long, so "/proxies/p" passes on "/p" and "/proxies" an empty
  // string. Requiring the slash keeps a path such as "/proxiesx" out.
  if (rest == "/proxies" || rest.starts_with("/proxies/"))
    co_return co_await proxyProviders(req, rest.substr(8));
  // Same split with the 6 characters of "/rules".
  if (rest == "/rules" || rest.starts_with("/rules/"))
    co_return co_await ruleProviders(req, rest.substr(6));
  co_return ErrorResponse(404, "Resource not found");
}

constant::Task<Response> Rules(Request& req, const std::string& rest) {
  if (req.method != "GET" || !(rest.empty() || rest == "/")) co_return resourceNotFound();
  Json list = Json::array();
  for (const auto& r : *tunnel::Rules()) {
    Json j = Json::object();
    j["type"] = std::string(constant::ToString(r->RuleType()));
    j["payload"] = r->Payload();
    j["proxy"] = r->Adapter();
    // A fixed value for every rule; no count is taken.
    j["size"] = -1;
    list.push_back(std::move(j));
  }
  Json out = Json::object();
  out["rules"] = std::move(list);
  co_return JSONResponse(out);
}

// Lists or closes connections. A websocket request keeps this coroutine running as a stream, and
// the empty Response it returns at the end is no longer an answer to send as such.
constant::Task<Response> Connections(Request& req, const std::string& rest, Writer& w) {
  auto& m = tunnel::statistic::DefaultManager();
  if (rest.empty() || rest == "/") {
    if (req.method == "DELETE") {
      // Trackers are gathered first and closed afterwards, so that closing one cannot disturb the
      // manager while Range is walking through it. The shared pointers keep them alive in between.
      std::vector<tunnel::statistic::TrackerPtr> all;
      m.Range([&](const tunnel::statistic::TrackerPtr& t) {
        all.push_back(t);
        return true;
      });
      for (const auto& t : all) t->Close();
      co_return NoContent();
    }
    if (req.method != "GET") co_return ErrorResponse(405, "Method Not Allowed");
    // Without the upgrade header the client gets a single snapshot.
    if (req.header("Upgrade") != "websocket") co_return snapshot();
    std::string_view iv = req.query("interval");
    // In milliseconds, one second when the parameter is absent or empty.
    auto interval = iv.empty() ? std::optional<std::int64_t>(1000) : decimal<std::int64_t>(iv);
    // A pause of zero or less would spin: refused like a malformed value.
    if (!interval || *interval <= 0) co_return bodyInvalid();
    // Interval errors have to be answered before this point, while an ordinary response can still
    // be sent.
    if (!co_await w.StartStream("application/json")) co_return Response{};
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
      // A failed write, as when the client has gone, is the way out of this endless loop. The
      // first snapshot goes out at once, before the first pause.
      if (!co_await w.WriteChunk(m.GetSnapshot().MarshalJSON() + "\n")) co_return Response{};
      t.expires_after(std::chrono::milliseconds(*interval));
      // as_tuple hands a wait error back as a value instead of throwing it. The value is ignored,
      // and the next write decides whether to go on.
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  auto [id, tail] = nameAndTail(rest);
  if (req.method != "DELETE" || !tail.empty()) co_return resourceNotFound();
  // An unknown id is no error: the connection may have ended by itself, and the answer is the same
  // as after a close.
  if (auto t = m.Get(id)) t->Close();
  co_return NoContent();
}

}  // namespace veyra::hub::route
