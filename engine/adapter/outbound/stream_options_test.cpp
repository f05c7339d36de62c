/*
 * Checks how stream options become a plan and how such a plan behaves on live connections. The
 * first tests call PlanStream and look at layers, TLS steps, names, early data and refused input,
 * with no connection involved. The later ones run plans over local TCP pairs, with UpgradeThrough
 * playing a WebSocket server and DialGunServer with EchoCall a gRPC one. Those plans have no TLS
 * step, so the server side reads requests as plain bytes. RunSync drives the coroutines to their
 * end inside the test body.
 */
#include "engine/adapter/outbound/stream_options.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "engine/common/convert/convert.h"
#include "engine/common/net/test_util.h"
#include "engine/common/runtime/sync.h"

namespace veyra::adapter::outbound {
namespace {

namespace vmess = transport::vmess;

// 64 hex digits, the length of a SHA-256 digest written in hex, so the pin check accepts it.
const std::string kPin(64, 'a');
using L = StreamLayer;
using Strs = std::vector<std::string>;

// Each row with a TLS step is planned twice, first without and then with REALITY settings, which
// shows that the step's flag depends on both the options and the network.
TEST(StreamOptions, LayersAndTLSStepsPerKindAndNetwork) {
  struct Case {
    StreamKind kind;
    const char* network;
    bool tls;
    std::vector<L> layers;
    Strs alpn;    // of the only TLS step, when there is one
    bool pinned;  // the step carries the pin
    bool min12;
    bool reality;  // REALITY applies to the step
  };
  const auto T = StreamKind::Trojan, V = StreamKind::Vless, M = StreamKind::Vmess;
  // The Trojan rows have `tls` false and still expect a TLS step. Trojan with "http" or "h2" and
  // VLESS with "quic" are networks the kind does not offer, so they expect the same result as
  // plain TCP.
  const Case cases[] = {
      {T, "", false, {L::TLS}, {"h2", "http/1.1"}, true, true, true},
      {T, "tcp", false, {L::TLS}, {"h2", "http/1.1"}, true, true, true},
      {T, "http", false, {L::TLS}, {"h2", "http/1.1"}, true, true, true},
      {T, "h2", false, {L::TLS}, {"h2", "http/1.1"}, true, true, true},
      {T, "ws", false, {L::TLS, L::WebSocket}, {"http/1.1"}, true, true, false},
      {T, "grpc", false, {L::TLS, L::Gun}, {"h2"}, true, true, true},
      {V, "", false, {}, {}, false, false, false},
      {V, "quic", true, {L::TLS}, {}, true, false, true},
      {M, "", true, {L::TLS}, {}, true, false, true},
      {V, "http", true, {L::TLS, L::HTTPDisguise}, {}, true, false, true},
      {M, "http", true, {L::TLS, L::HTTPDisguise}, {}, false, false, true},
      {V, "http", false, {L::HTTPDisguise}, {}, false, false, false},
      {V, "h2", true, {L::TLS, L::H2}, {"h2"}, true, false, true},
      {V, "h2", false, {L::H2}, {}, false, false, false},
      {M, "h2", false, {L::TLS, L::H2}, {"h2"}, true, false, true},
      {V, "ws", true, {L::TLS, L::WebSocket}, {"http/1.1"}, true, true, false},
      {M, "ws", true, {L::TLS, L::WebSocket}, {"http/1.1"}, true, false, false},
      {V, "ws", false, {L::WebSocket}, {}, false, false, false},
      {V, "grpc", true, {L::TLS, L::Gun}, {"h2"}, false, false, true},
      {M, "grpc", true, {L::TLS, L::Gun}, {"h2"}, false, false, true},
      {M, "grpc", false, {L::Gun}, {}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " " + c.network +
                 (c.tls ? " tls" : ""));
    StreamOptions o;
    o.Network = c.network;
    o.TLS = c.tls;
    // Set for each row, so an empty pin in a step means that the plan left it out, not that none
    // was given.
    o.Fingerprint = kPin;
    o.SkipCertVerify = true;
    auto plan = PlanStream(c.kind, "example.com:443", o);
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(plan->Layers, c.layers);
    // TLS is the innermost layer wherever these rows have it, so a look at the first layer is
    // enough.
    bool wantTLS = !c.layers.empty() && c.layers.front() == L::TLS;
    // An ASSERT because `front()` below needs the entry to exist.
    ASSERT_EQ(plan->TLS.size(), wantTLS ? 1u : 0u);
    if (!wantTLS) continue;
    const auto& s = plan->TLS.front();
    EXPECT_EQ(s.ServerName, "example.com");
    EXPECT_EQ(s.ALPN, c.alpn);
    EXPECT_EQ(s.Fingerprint, c.pinned ? kPin : "");
    EXPECT_EQ(s.MinTLS12, c.min12);
    EXPECT_TRUE(s.SkipCertVerify);
    // No REALITY options are set yet, so the flag is false even in rows whose `reality` is true.
    EXPECT_FALSE(s.Reality);
    o.RealityOpts.PublicKey = std::string(42, 'A') + "E";
    auto withReality = PlanStream(c.kind, "example.com:443", o);
    ASSERT_TRUE(withReality) << withReality.error().Message();
    // The plan keeps the REALITY settings even where its step does not use them, as in the "ws"
    // rows.
    EXPECT_TRUE(withReality->Reality);
    EXPECT_EQ(withReality->TLS.front().Reality, c.reality);
  }
}

// The TLS name is taken from ServerName, then from the WebSocket Host header, then from the
// address. The rest of the test feeds in values that PlanStream has to refuse.
TEST(StreamOptions, NamesAlpnAndBadPins) {
  StreamOptions o;
  o.Network = "ws";
  o.TLS = true;
  // Given in lower case, so both the TLS name and the X-Custom-Thing lookup below depend on the
  // names being made canonical.
  o.WSOpts.Headers = {{"host", "cdn.test"}, {"x-custom-thing", "1"}};
  auto ws = PlanStream(StreamKind::Vless, "[2001:db8::1]:8443", o);
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->TLS[0].ServerName, "cdn.test");  // the Host header before the address
  EXPECT_EQ(ws->WS->Host, "2001:db8::1");
  EXPECT_EQ(ws->WS->Port, 8443);
  EXPECT_EQ(ws->WS->Headers.count("X-Custom-Thing"), 1u);
  // The Host header is still set, so this shows the explicit name winning over it.
  o.ServerName = "sni.test";
  EXPECT_EQ(PlanStream(StreamKind::Vless, "a:1", o)->TLS[0].ServerName, "sni.test");

  StreamOptions t;
  t.ServerName = "sni.test";
  // The list lacks "h2", so the plan has to add it in front for gRPC and keep "http/1.1" behind
  // it.
  t.ALPN = {"http/1.1"};
  t.Network = "grpc";
  auto g = PlanStream(StreamKind::Trojan, "a:1", t);
  EXPECT_EQ(g->TLS[0].ServerName, "sni.test");
  EXPECT_EQ(g->TLS[0].ALPN, (Strs{"h2", "http/1.1"}));

  // A pin text that does not parse fails also where the pin is not applied.
  for (const char* net : {"grpc", "http", "ws", ""}) {
    StreamOptions b;
    b.Network = net;
    b.TLS = true;
    b.SkipCertVerify = true;
    // Two bytes instead of the 32 of a SHA-256 digest. Skip-cert-verify is on, which must not turn
    // the check off.
    b.Fingerprint = "12:34";
    auto r = PlanStream(StreamKind::Vmess, "a:1", b);
    ASSERT_FALSE(r) << net;
    EXPECT_EQ(r.error().Message(), "fingerprint string length error,need sha256 fingerprint");
  }

  StreamOptions bad;
  bad.Network = "ws";
  // Sent as it is, the CRLF would end the request line and start a header "X: y".
  bad.WSOpts.Path = "/a\r\nX: y";
  EXPECT_FALSE(PlanStream(StreamKind::Vmess, "a:1", bad));
  bad.WSOpts.Path = "/a";
  // The length 3 keeps the NUL in the value; a string made from the literal alone would end at "a"
  // and pass.
  bad.WSOpts.Headers = {{"X", std::string("a\0b", 3)}};
  EXPECT_FALSE(PlanStream(StreamKind::Vmess, "a:1", bad));

  // The disguise's method, paths and headers go into a request head as they are.
  for (int field = 0; field < 3; ++field) {
    StreamOptions h;
    h.Network = "http";
    h.HTTPOpts.Path = {"/ok"};
    // One bad field per round next to a good path, so each refusal has a single cause. In rounds 1
    // and 2 the bad entry comes second in its list, where a check of the first entry alone would
    // miss it.
    if (field == 0) h.HTTPOpts.Method = "GET\r\nX: y";
    if (field == 1) h.HTTPOpts.Path.push_back("/a\nb");
    if (field == 2) h.HTTPOpts.Headers = {{"X", {"ok", "a\rb"}}};
    EXPECT_FALSE(PlanStream(StreamKind::Vmess, "a:1", h)) << field;
  }
  StreamOptions h2;
  h2.Network = "h2";
  auto ok = PlanStream(StreamKind::Vmess, "a:1", h2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->H2->Hosts, Strs{"www.example.com"});  // the placeholder of an empty list
  h2.HTTP2Opts.Host = {"a.test", "b\r\n.test"};
  EXPECT_FALSE(PlanStream(StreamKind::Vmess, "a:1", h2));
  // Emptied so that the placeholder host is used and only the path can fail.
  h2.HTTP2Opts.Host = {};
  h2.HTTP2Opts.Path = std::string("/p\0", 3);
  EXPECT_FALSE(PlanStream(StreamKind::Vmess, "a:1", h2));
  StreamOptions gs;
  gs.Network = "grpc";
  gs.GrpcOpts.GrpcServiceName = "svc\n";
  EXPECT_FALSE(PlanStream(StreamKind::Vless, "a:1", gs));
}

TEST(StreamOptions, EarlyDataRuleAppliesOnceToThePlan) {
  struct Case {
    std::string path;
    int max;
    std::string header;
    std::string wantPath;
    int wantMax;
    std::string wantHeader;
  };
  // A numeric "ed" leaves the path, sets the limit and brings the default header name; an unusable
  // one ("x", empty or "%zz") leaves path and settings as given. In the second row the rest of the
  // query is written anew: the keys are sorted and "%20" becomes "+".
  const Case cases[] = {
      {"/ws?ed=2048", 0, "", "/ws", 2048, "Sec-WebSocket-Protocol"},
      {"/ws?z=1&ed=64&a=b%20c", 0, "", "/ws?a=b+c&z=1", 64, "Sec-WebSocket-Protocol"},
      {"/ws?ed=x", 0, "", "/ws?ed=x", 0, ""},
      {"/ws?ed=", 5, "H", "/ws?ed=", 5, "H"},
      {"/ws?ed=%zz", 0, "", "/ws?ed=%zz", 0, ""},
      {"/ws", 10, "X-Ed", "/ws", 10, "X-Ed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    StreamOptions o;
    o.Network = "ws";
    o.WSOpts.Path = c.path;
    o.WSOpts.MaxEarlyData = c.max;
    o.WSOpts.EarlyDataHeaderName = c.header;
    auto plan = PlanStream(StreamKind::Vmess, "a:1", o);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->WS->Path, c.wantPath);
    EXPECT_EQ(plan->WS->MaxEarlyData, c.wantMax);
    EXPECT_EQ(plan->WS->EarlyDataHeaderName, c.wantHeader);
    EXPECT_EQ(o.WSOpts.Path, c.path);  // the option record is never rewritten
  }
  // Trojan takes no early-data keys, but "ed" in its path still turns early data on.
  StreamOptions t;
  t.Network = "ws";
  t.WSOpts.Path = "/t?ed=16";
  // Must not show in either plan: the first takes 16 from the path, and the second, without "ed",
  // ends at 0 rather than 99.
  t.WSOpts.MaxEarlyData = 99;
  auto plan = PlanStream(StreamKind::Trojan, "a:1", t);
  EXPECT_EQ(plan->WS->MaxEarlyData, 16);
  t.WSOpts.Path = "/t";
  EXPECT_EQ(PlanStream(StreamKind::Trojan, "a:1", t)->WS->MaxEarlyData, 0);
}

// Without REALITY each name in the table passes, the unknown one included. With it "firefox"
// passes, while "none" and an empty name are refused, each with its own message.
TEST(StreamOptions, ClientHelloNeverFallsBackQuietly) {
  struct Case {
    const char* name;
    bool reality;
    const char* err;  // empty: the standard client
  } cases[] = {
      {"", false, ""},
      {"none", false, ""},
      {"no-such-browser", false, ""},
      {"chrome", false, ""},
      {"random", false, ""},
      {"firefox", true, ""},
      {"none", true, "unknown client fingerprint"},
      {"", true, "REALITY needs a client fingerprint, please set a client-fingerprint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.reality ? " reality" : ""));
    auto r = CheckClientHello(c.name, c.reality);
    if (*c.err == 0) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// The upgrade request a plan's WebSocket layer sends, read by a scripted server.
Task<vmess::UpgradeRequest> UpgradeThrough(const StreamPlan& plan) {
  using namespace boost::asio::experimental::awaitable_operators;
  // `a` becomes the client's connection, and `b` stays with the scripted server.
  auto [a, b] = co_await net::testing::MakeTcpPair();
  // Stays default-made if the server reads no head, which a caller then sees as missing header
  // values.
  vmess::UpgradeRequest req;
  auto server = [&]() -> Task<void> {
    auto h = co_await vmess::ReadHead(*b);
    if (!h) co_return;
    req = *vmess::ParseRequestHead(h->first);
    std::string res = "HTTP/1.1 101 OK\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n";
    co_await b->Write(net::testing::Bytes(res));
  };
  // Both sides have to run at once, because the upgrade waits for a reply that the server sends
  // only after reading the request. `&&` waits for both; the server's void result adds nothing, so
  // `c` is the result of StreamPlanConn.
  auto c =
      co_await (StreamPlanConn(context::Context::Background(), std::move(a), plan) && server());
  EXPECT_TRUE(c) << c.error().Message();
  co_return req;
}

// Needs a real upgrade, since the random values are drawn in StreamPlanConn and the plan holds
// just the flag.
TEST(StreamOptions, PlanConnVlessWsWithoutTLSDisguisesHostAndAgent) {
  StreamOptions o;
  o.Network = "ws";
  o.WSOpts.Path = "/p";
  auto vless = PlanStream(StreamKind::Vless, "server.test:80", o);
  ASSERT_TRUE(vless);
  auto req = runtime::RunSync(UpgradeThrough(*vless));
  const auto& agents = convert::UserAgents();
  EXPECT_NE(req.Get("Host"), "server.test");
  const auto& suffixes = convert::HostSuffixes();
  // The host is drawn at random, so it can only be matched by its ending against the known
  // suffixes.
  EXPECT_TRUE(std::any_of(suffixes.begin(), suffixes.end(), [&](const std::string& x) {
    return req.Get("Host").ends_with(x);
  })) << req.Get("Host");
  EXPECT_NE(std::find(agents.begin(), agents.end(), req.Get("User-Agent")), agents.end());

  // Given values stay; VMess adds neither.
  o.WSOpts.Headers = {{"user-agent", "mine/1"}, {"host", "cdn.test"}};
  // The lower-case names above reach the connection in canonical form, which is how the "Host"
  // given there is found and kept.
  req = runtime::RunSync(UpgradeThrough(*PlanStream(StreamKind::Vless, "server.test:80", o)));
  EXPECT_EQ(req.Get("Host"), "cdn.test");
  EXPECT_EQ(req.Get("User-Agent"), "mine/1");
  o.WSOpts.Headers.clear();
  req = runtime::RunSync(UpgradeThrough(*PlanStream(StreamKind::Vmess, "server.test:80", o)));
  EXPECT_EQ(req.Get("Host"), "server.test");
  EXPECT_EQ(std::find(agents.begin(), agents.end(), req.Get("User-Agent")), agents.end());
}

TEST(StreamOptions, PlanConnPutsTheDisguiseOnTheServerHost) {
  StreamOptions o;
  o.Network = "http";
  o.HTTPOpts.Path = {"/d"};
  auto plan = PlanStream(StreamKind::Vmess, "server.test:443", o);
  ASSERT_TRUE(plan);
  auto head = runtime::RunSync([&]() -> Task<std::string> {
    auto [a, b] = co_await net::testing::MakeTcpPair();
    auto c = co_await StreamPlanConn(context::Context::Background(), std::move(a), *plan);
    if (!c) co_return c.error().Message();
    (void)co_await (*c)->Write(net::testing::Bytes("x"));
    (*c)->Close();
    // Reading to the end relies on the Close above, which ends the client's side.
    co_return co_await net::testing::ReadAll(*b);
  }());
  // Port 80 appears although the address says 443, as the plan gives the disguise the host without
  // its port. The comparison stops before "User-Agent", so it does not depend on that header or
  // what follows.
  EXPECT_EQ(head.substr(0, head.find("\r\nUser-Agent")), "GET /d HTTP/1.1\r\nHost: server.test:80");
}

// Echoes until a read or a write fails. The end of the stream arrives as a failed read, so a
// closed call ends this normally.
Task<void> EchoCall(constant::StreamPtr c) {
  std::byte buf[4096];
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return;
    if (!co_await c->Write(std::span(buf).first(*n))) co_return;
  }
}

// Held by shared_ptr, because the test body and the transport's dial callback both use it and the
// callback runs later than the code that creates it.
struct GunServers {
  int dials = 0;
  std::vector<std::future<void>> served;  // one per connection, ready when it ends
};

Task<Result<constant::StreamPtr>> DialGunServer(std::shared_ptr<GunServers> s) {
  ++s->dials;
  auto [a, b] = co_await net::testing::MakeTcpPair();
  // Fetched first because `b` is moved away inside the same call below, and the order in which
  // arguments are evaluated is not fixed.
  auto ex = b->GetExecutor();
  // The server runs on beside the dial that started it; the future is how the test learns that it
  // has ended.
  s->served.push_back(boost::asio::co_spawn(
      ex,
      transport::gun::ServeH2(
          std::move(b),
          transport::gun::NewServerHandler(
              "tun.svc", [](constant::StreamPtr c) { return EchoCall(std::move(c)); })),
      boost::asio::use_future));
  co_return constant::StreamPtr(std::move(a));
}

// Two calls, one after the other, have to share the connection of one transport, so the dial count
// stays at 1.
TEST(StreamOptions, GunTransportSharesOneConnectionBetweenCalls) {
  StreamOptions o;
  o.Network = "grpc";
  o.GrpcOpts.GrpcServiceName = "tun.svc";
  auto plan = PlanStream(StreamKind::Vless, "server.test:443", o);
  ASSERT_TRUE(plan);
  auto servers = std::make_shared<GunServers>();
  auto t = NewGunTransport(*plan, [servers](const context::Context&, const std::string&,
                                            const std::string&) { return DialGunServer(servers); });
  ASSERT_TRUE(t);
  for (const char* text : {"first", "second"}) {
    auto c = StreamGunConn(*plan, t);
    // The lambda captures nothing and takes its values as parameters, since those live in the
    // coroutine frame while captures would live in the temporary lambda. The reference `c` stays
    // valid because RunSync returns before the outer `c` is destroyed.
    auto got = runtime::RunSync([](constant::Stream& c, std::string m) -> Task<std::string> {
      if (!co_await c.Write(net::testing::Bytes(m))) co_return "write failed";
      std::byte buf[64];
      auto n = co_await c.Read(buf);
      co_return n ? net::testing::Text(std::span(buf).first(*n)) : n.error().Message();
    }(*c, text));
    EXPECT_EQ(got, text);
    c->Close();
  }
  EXPECT_EQ(servers->dials, 1);
  t.reset();  // closes the connection: the server ends
  // This would block while the transport's connection is open, so it has to follow the reset. The
  // loop's streams are gone by now as well.
  for (auto& f : servers->served) f.wait();
}

}  // namespace
}  // namespace veyra::adapter::outbound
