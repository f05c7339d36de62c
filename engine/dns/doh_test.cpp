/*
 * Tests the DoH client end to end and its transports in isolation. Many tests start a DohStub, an
 * in-process server on a loopback port, build a client on its URL with NewDoH, run queries and
 * then compare the answers with the requests and the connection count the stub recorded. The stub
 * works on its own thread, so its records are kept under a mutex and its reply callbacks run off
 * the test thread. Other tests swap the network out: a fake base transport for HTTP/3 and an
 * in-memory pipe for HTTP/2. The interop tests need real unbound and dnsdist processes; without
 * them they skip, or fail in CI.
 */
#include "engine/dns/doh.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <thread>

#include "engine/common/net/async_stream.h"
#include "engine/common/net/cert.h"
#include "engine/common/net/http2/server.h"
#include "engine/common/net/pipe.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/runtime/sync.h"
#include "engine/common/utils/base64.h"
#include "engine/dns/test_peers.h"
#include "engine/dns/test_queries.h"
#include "engine/log/log.h"
#include "tests/support/peer.h"

namespace veyra::dns {
namespace {

namespace asio = boost::asio;
using testing::LogCapture;
using testing::ParallelQueries;
using testing::Query;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using dnsmsg::Msg;
using tcp = asio::ip::tcp;

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// What the stub saw of one request.
struct Seen {
  std::string method, target, version;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::optional<Msg> query;  // the dns= parameter, decoded
  int conn = 0;
};

// What a handler tells the stub to send. The defaults give a 200 with the right answer, so a test
// sets just the field it wants to go wrong.
struct Reply {
  int status = 200;
  std::optional<std::string> body;  // none: the answer to the query
  int id = -1;                      // >= 0: the answer carries this id
  bool stall = false;
  std::string location;
};

Msg Answer(const Msg& q) {
  Msg a;
  a.SetReplyTo(q);
  a.AddA("www.test.", *netip::Addr::Parse("1.2.3.4"), 60);
  return a;
}

// An HTTP/1.1 DoH server over TLS (ALPN offers only http/1.1) or clear text, on its own thread.
class DohStub {
 public:
  using Handler = std::function<Reply(const Seen&)>;

  // Port 0 lets the system pick a free port, which is read back for URL(). The socket is listening
  // before the thread starts, so a client may connect as soon as the constructor returns.
  explicit DohStub(Handler h, bool tls = true) : h_(std::move(h)), acc_(io_) {
    acc_.open(tcp::v4());
    acc_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acc_.listen();
    port_ = acc_.local_endpoint().port();
    if (tls) {
      auto cert = net::ParseCert("", "");
      auto ctx = net::NewTlsServerContext(cert->CertificatePEM, cert->PrivateKeyPEM);
      ctx_ = *ctx;
      SSL_CTX_set_alpn_select_cb(
          ctx_->native_handle(),
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned inlen, void*) -> int {
            // The ALPN wire form is a length byte followed by the name, here 8 and the eight
            // characters of http/1.1. sizeof also counts the terminating NUL, hence the - 1. Being
            // static, the array outlives the callback, as *out points into it.
            static const unsigned char kMine[] = "\x08http/1.1";
            unsigned char* sel = nullptr;
            if (SSL_select_next_proto(&sel, outlen, kMine, sizeof(kMine) - 1, in, inlen) !=
                OPENSSL_NPN_NEGOTIATED)
              return SSL_TLSEXT_ERR_NOACK;
            *out = sel;
            return SSL_TLSEXT_ERR_OK;
          },
          nullptr);
    }
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DohStub() {
    // stop() makes run() return even while a stalled request sits in its timer, so join() doesn't
    // wait out the five minutes. After the join no handler can run while the members are being
    // destroyed.
    io_.stop();
    thread_.join();
  }

  std::string URL(const std::string& path = "/dns-query") const {
    return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Conns() {
    std::lock_guard lock(mu_);
    return conns_;
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Bounded wait for the n-th request.
  bool WaitRequests(std::size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is checked before waiting, so requests recorded earlier count too. False means
    // that fewer than n arrived within ten seconds.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto r = co_await acc_.async_accept(kTok);
      if (std::get<0>(r)) co_return;
      int id = 0;
      {
        std::lock_guard lock(mu_);
        id = ++conns_;
      }
      asio::co_spawn(io_, Serve(std::move(std::get<1>(r)), id), asio::detached);
    }
  }

  // Serves one connection, request after request, until a read or write fails or a reply is told
  // to stall.
  asio::awaitable<void> Serve(tcp::socket s, int id) {
    constant::StreamPtr conn = std::make_unique<net::TcpConn>(std::move(s));
    if (ctx_) conn = std::make_unique<net::TlsConn>(std::move(conn), ctx_, net::TlsRole::Server);
    net::AsyncStream as(*conn);
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      auto rr = co_await bhttp::async_read(as, buf, req, kTok);
      if (std::get<0>(rr)) break;
      Seen seen;
      seen.method = std::string(req.method_string());
      seen.target = std::string(req.target());
      seen.version = req.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
      for (const auto& f : req) {
        std::string n(f.name_string());
        for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen.headers[n] = std::string(f.value());
      }
      seen.body = req.body();
      seen.conn = id;
      // Takes everything after dns= up to the end of the target, so dns must be the last
      // parameter. Text that doesn't decode or unpack leaves query empty.
      if (auto p = seen.target.find("dns="); p != std::string::npos) {
        auto raw = utils::DecodeBase64(seen.target.substr(p + 4), utils::Base64::RawURL);
        if (raw) {
          auto m = Msg::Unpack(
              std::span(reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size()));
          if (m) seen.query = std::move(*m);
        }
      }
      // The handler runs on the stub's thread and before the request is recorded. Anything it
      // shares with the test has to be atomic or locked, and a request seen by WaitRequests has
      // already been through it.
      Reply rep = h_(seen);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
      }
      cv_.notify_all();
      // By now the request is recorded and waiters are notified, so a test can tell that the
      // client is waiting for a reply that won't come.
      if (rep.stall) {
        asio::steady_timer t(io_, std::chrono::minutes(5));
        co_await t.async_wait(kTok);
        break;
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(rep.status), 11};
      res.set(bhttp::field::content_type, "application/dns-message");
      if (!rep.location.empty()) res.set(bhttp::field::location, rep.location);
      // An error status without an explicit body still carries a valid answer, so in the 404 case
      // just the status can make the client fail.
      if (rep.body) {
        res.body() = *rep.body;
      } else if (seen.query) {
        Msg a = Answer(*seen.query);
        // Without this the id stays that of the query on the wire, which RequestFormAndIdOverHTTP1
        // expects to be 0; an id of 7 thus gives a mismatch.
        if (rep.id >= 0) a.SetId(static_cast<std::uint16_t>(rep.id));
        auto w = a.Pack();
        res.body().assign(reinterpret_cast<const char*>(w->data()), w->size());
      }
      res.prepare_payload();
      auto wr = co_await bhttp::async_write(as, res, kTok);
      if (std::get<0>(wr)) break;
    }
    conn->Close();
  }

  Handler h_;
  asio::io_context io_;
  tcp::acceptor acc_;
  std::shared_ptr<asio::ssl::context> ctx_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int conns_ = 0;
  std::vector<Seen> seen_;
};

std::shared_ptr<dnsOverHTTPS> NewDoH(const std::string& url,
                                     std::map<std::string, std::string> params = {},
                                     bool preferH3 = false) {
  // An https URL gets skip-cert-verify=true unless the test passes its own value; other URLs keep
  // their params as given.
  if (url.starts_with("https") && !params.count("skip-cert-verify"))
    params["skip-cert-verify"] = "true";
  return std::make_shared<dnsOverHTTPS>(url, NewDNSDialer(nullptr, nullptr, "", {}), preferH3,
                                        params);
}

// Every answer carries the id of its query and the stub's address.
void ExpectAllAnswered(const std::vector<Result<Msg>>& rs) {
  // Slot i must hold id i + 1, so 50 queries give the ids 1 to 50 in order, which shows that
  // concurrent replies weren't mixed up. A failed ASSERT leaves just this helper, and the calling
  // test goes on.
  for (std::size_t i = 0; i < rs.size(); ++i) {
    ASSERT_TRUE(rs[i].has_value()) << i << ": " << rs[i].error().Message();
    EXPECT_EQ(rs[i]->Id(), i + 1);
    ASSERT_EQ(rs[i]->AnswerIPs().size(), 1u);
    EXPECT_EQ(rs[i]->AnswerIPs()[0].String(), "1.2.3.4");
  }
}

// The caller's id 0x1234 has to come back in the result although the message on the wire carries
// id 0, so the client must restore it.
TEST(DoH, RequestFormAndIdOverHTTP1) {
  // A query in the configured URL gives way to the message's.
  for (const std::string path : {"/dns-query", "/dns-query?ct=1&x=y"}) {
    SCOPED_TRACE(path);
    DohStub stub([](const Seen&) { return Reply{}; });
    auto d = NewDoH(stub.URL(path));
    auto r = Query(d, 0x1234);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Id(), 0x1234);
    auto seen = stub.Requests();
    ASSERT_EQ(seen.size(), 1u);
    // Packs the expected message independently of the client, with id 0, and compares the
    // base64url text in the target byte for byte. Both paths expect the same request line, so
    // ct=1&x=y must be gone.
    auto q = Msg::NewQuery("www.test.", dnsmsg::kTypeA);
    q.SetId(0);
    auto wire = q.Pack();
    std::string packed(reinterpret_cast<const char*>(wire->data()), wire->size());
    EXPECT_EQ(
        seen[0].method + " " + seen[0].target + " " + seen[0].version,
        "GET /dns-query?dns=" + utils::EncodeBase64(packed, utils::Base64::RawURL) + " HTTP/1.1");
    EXPECT_EQ(seen[0].headers["accept"], "application/dns-message");
    EXPECT_EQ(seen[0].headers.count("user-agent"), 0u);
    EXPECT_EQ(seen[0].headers.count("accept-encoding"), 0u);
    EXPECT_EQ(seen[0].headers.count("content-length"), 0u);
    EXPECT_TRUE(seen[0].body.empty());
    ASSERT_TRUE(seen[0].query);
    EXPECT_EQ(seen[0].query->Id(), 0);
  }
}

// HTTP/1.1 carries one request at a time per connection here, so with fifty queries at once the
// client has to queue most of them instead of dialling fifty times.
TEST(DoH, ParallelQueriesShareTwoConnections) {
  DohStub stub([](const Seen&) { return Reply{}; });
  auto d = NewDoH(stub.URL());
  auto rs = runtime::RunSync(ParallelQueries(d, 50));
  ExpectAllAnswered(rs);
  EXPECT_LE(stub.Conns(), 2);
  EXPECT_EQ(stub.Requests().size(), 50u);
}

// Each case spoils the first reply only. The failing query must report the expected text and leave
// a rebuilt client behind, and the following query must succeed on that same client.
TEST(DoH, FailedExchangesRebuildTheClient) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // the whole text, with P for the port
    bool prefixOnly;
  } cases[] = {
      {"404", Reply{.status = 404}, "expected status 200, got 404 from URL (resErr:<nil>)", false},
      {"id", Reply{.id = 7}, "dns: id mismatch (resErr:<nil>)", false},
      {"garbage", Reply{.body = std::string("bad\nbody\x01")},
       "unpacking response from URL: body is bad\\nbody\\x01: ", true},
      {"large", Reply{.body = std::string(70000, 'x')},
       "reading URL: http: response body larger than 65535 bytes (resErr:<nil>)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> n{0};
    Reply first = c.reply;
    DohStub stub([&](const Seen&) { return n++ == 0 ? first : Reply{}; });
    auto d = NewDoH(stub.URL());
    auto r = Query(d);
    ASSERT_FALSE(r);
    std::string want = c.want;
    // URL in the expected text stands for the stub's address, unknown until its port is bound.
    // Replacing the first occurrence is enough, as no row has two.
    if (auto p = want.find("URL"); p != std::string::npos) want.replace(p, 3, stub.URL());
    if (c.prefixOnly) {
      EXPECT_TRUE(r.error().Message().starts_with(want)) << r.error().Message();
      EXPECT_TRUE(r.error().Message().ends_with("(resErr:<nil>)")) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), want);
    }
    auto before = d->CurrentClient();
    ASSERT_TRUE(before);  // rebuilt after the failure
    auto ok = Query(d);
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(d->CurrentClient(), before);
    EXPECT_EQ(stub.Conns(), 2);  // the next query ran on a new connection
  }
}

// A cancel by the caller is no sign of a bad connection. The client must stay the same, the error
// must match ErrCanceled, and the resErr suffix seen on failures with a rebuild must be missing.
TEST(DoH, CallerCancelDoesNotRebuild) {
  DohStub stub([](const Seen&) { return Reply{.stall = true}; });
  auto d = NewDoH(stub.URL());
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  auto q = Msg::NewQuery("www.test.", dnsmsg::kTypeA);
  auto fut = asio::co_spawn(asio::make_strand(runtime::DefaultExecutor()),
                            d->ExchangeContext(ctx, q), asio::use_future);
  // Waits until the request has reached the stub, so that the cancel hits the wait for the reply
  // and not the dial.
  ASSERT_TRUE(stub.WaitRequests(1));
  auto built = d->CurrentClient();
  cancel();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("requesting " + stub.URL() + ": "))
      << r.error().Message();
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  EXPECT_EQ(r.error().Message().find("(resErr"), std::string::npos);
  EXPECT_EQ(d->CurrentClient(), built);
}

TEST(DoH, StalledCachedConnectionRetriesOnAFreshClient) {
  std::atomic<int> onFirst{0};
  DohStub stub([&](const Seen& s) {
    // Connection 1 answers its first request, as onFirst is 0 then, and stalls from the second on.
    // The && keeps requests on other connections out of the count, so connection 2 answers
    // normally.
    if (s.conn == 1 && onFirst++ > 0) return Reply{.stall = true};
    return Reply{};
  });
  auto d = NewDoH(stub.URL());
  // Long enough for a TLS handshake under the sanitizers, short enough to keep the test quick.
  d->SetRequestTimeout(std::chrono::seconds(2));
  // Leaves a connection cached. The next query goes out on it, stalls until the two-second timeout
  // and is then repeated on a new client, so the caller sees just a success.
  auto warm = Query(d);
  ASSERT_TRUE(warm) << warm.error().Message();
  auto first = d->CurrentClient();
  auto r = Query(d);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(d->CurrentClient(), first);
  EXPECT_EQ(stub.Conns(), 2);
}

TEST(DoH, ResetConnectionOpensANewConnection) {
  DohStub stub([](const Seen&) { return Reply{}; });
  auto d = NewDoH(stub.URL());
  ASSERT_TRUE(Query(d));
  ASSERT_TRUE(Query(d));
  EXPECT_EQ(stub.Conns(), 1);
  d->ResetConnection();
  EXPECT_FALSE(d->CurrentClient());
  ASSERT_TRUE(Query(d));
  EXPECT_EQ(stub.Conns(), 2);
}

TEST(DoH, RedirectIsFollowed) {
  DohStub stub([](const Seen& s) {
    if (s.target.starts_with("/dns-query"))
      return Reply{.status = 307, .location = "/moved" + s.target.substr(s.target.find('?'))};
    return Reply{};
  });
  auto d = NewDoH(stub.URL());
  auto r = Query(d);
  ASSERT_TRUE(r) << r.error().Message();
  auto seen = stub.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].target.starts_with("/moved")) << seen[1].target;
}

TEST(DoH, ClientSubnet) {
  DohStub stub([](const Seen&) { return Reply{}; });
  {
    auto d = NewDoH(stub.URL(), {{"ecs", "10.1.2.3"}});
    ASSERT_TRUE(Query(d));
    auto seen = stub.Requests();
    ASSERT_TRUE(seen.back().query);
    // option 8, length 8: family 1, source /32, scope 0, 10.1.2.3
    std::vector<std::uint8_t> want = {0, 8, 0, 8, 0, 1, 32, 0, 10, 1, 2, 3};
    EXPECT_EQ(seen.back().query->EdnsOptions(), want);
  }
  {
    // The capture has to exist before the client, because the complaint is logged while the client
    // is being constructed. The bad value is then dropped and queries go out without the option.
    LogCapture logs;
    auto d = NewDoH(stub.URL(), {{"ecs", "bogus"}});
    EXPECT_TRUE(logs.Has("DOH [" + stub.URL() + "] config with invalid ecs: bogus")) << logs.All();
    EXPECT_FALSE(d->ECSPrefix());
    ASSERT_TRUE(Query(d));
    auto seen = stub.Requests();
    ASSERT_TRUE(seen.back().query);
    EXPECT_TRUE(seen.back().query->EdnsOptions().empty());
  }
}

// No query is sent; the test reads the version list alone. h3=true without preferH3 leaves just
// h3, while the last row, with a capital T, gives the same list as preferH3 without parameters.
TEST(DoH, VersionsFromParams) {
  struct Case {
    bool preferH3;
    std::map<std::string, std::string> params;
    std::vector<std::string> want;
  } cases[] = {
      {false, {}, {"http/1.1", "h2"}},
      {true, {}, {"http/1.1", "h2", "h3"}},
      {false, {{"h3", "true"}}, {"h3"}},
      {true, {{"h3", "True"}}, {"http/1.1", "h2", "h3"}},
  };
  for (const auto& c : cases) {
    auto d = NewDoH("https://127.0.0.1:1/dns-query", c.params, c.preferH3);
    EXPECT_EQ(d->HTTPVersions(), c.want);
  }
}

TEST(DoH, PreferH3FallsBackToHTTP2WithoutQuic) {
  DohStub stub([](const Seen&) { return Reply{}; });
  LogCapture logs;
  auto d = NewDoH(stub.URL(), {}, true);
  d->SetHandshakeTimeout(std::chrono::milliseconds(500));
  auto r = Query(d);
  ASSERT_TRUE(r) << r.error().Message();
  // Nothing answers QUIC on the port: either the TLS probe wins or QUIC fails first.
  EXPECT_TRUE(logs.Has("[" + stub.URL() + "] using HTTP/2 for this upstream: ")) << logs.All();
}

TEST(DoH, H3OnlyNeverDialsTCP) {
  DohStub stub([](const Seen&) { return Reply{}; });
  auto d = NewDoH(stub.URL(), {{"h3", "true"}});
  d->SetHandshakeTimeout(std::chrono::milliseconds(500));
  auto r = Query(d);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("requesting " + stub.URL() + ": "))
      << r.error().Message();
  EXPECT_EQ(stub.Conns(), 0);
}

TEST(DoH, H3OnlyWithFailingUDPDialFailsTheBuild) {
  // No UDP route to a broadcast address: the probe's dial fails.
  LogCapture logs;
  // The dial error shows up in the log, while the returned error starts with the build failure, as
  // h3 was the sole version allowed and no other is left to use.
  auto d = NewDoH("https://255.255.255.255:443/dns-query", {{"h3", "true"}});
  auto r = Query(d);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      logs.Has("[https://255.255.255.255:443/dns-query] using HTTP/2 for this upstream: "
               "failed to dial: "))
      << logs.All();
  EXPECT_TRUE(r.error().Message().starts_with(
      "failed to init http client: [https://255.255.255.255:443/dns-query] initializing http "
      "transport: HTTP1/1 and HTTP2 are not supported by this upstream"))
      << r.error().Message();
}

TEST(DoH, CleartextStubGetsNoTLS) {
  DohStub stub([](const Seen&) { return Reply{}; }, false);
  auto d = NewDoH(stub.URL());
  auto r = Query(d);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(stub.Requests().size(), 1u);  // a TLS hello would not have parsed as a request
}

TEST(DoH, ResetQUICConfigReplacesTheTokenStore) {
  auto d = NewDoH("https://127.0.0.1:1/dns-query");
  auto before = d->CurrentTokenStore();
  before->Put("x", {1, 2});
  d->resetQUICConfig();
  // The reset must install a new store and not just empty the old one, hence the comparison of
  // pointers.
  EXPECT_NE(d->CurrentTokenStore(), before);
  EXPECT_EQ(d->CurrentTokenStore()->Pop("x"), std::nullopt);
}

// A base transport that records how it was asked.
class FakeH3 final : public h3BaseTransport {
 public:
  std::vector<bool> calls;
  bool cached = false;
  int closed = 0;
  Task<Result<dohResponse>> RoundTripOpt(context::Context, const dohRequest&,
                                         bool onlyCached) override {
    calls.push_back(onlyCached);
    // Answers a cached-only request as a transport without an open connection would, which is what
    // makes the caller try again with dialling allowed.
    if (onlyCached && !cached) co_return Unexpected(ErrNoCachedConn());
    dohResponse r;
    r.StatusCode = 200;
    co_return r;
  }
  void CloseIdleConnections() override {}
  void Close() override { ++closed; }
};

TEST(DoH, Http3TransportTriesCachedFirstAndRefusesAfterClose) {
  auto base = std::make_shared<FakeH3>();
  http3Transport t(base);
  auto r = runtime::RunSync(t.RoundTrip(context::Context::Background(), dohRequest{}));
  ASSERT_TRUE(r);
  // With nothing cached, the cached-only attempt fails and a second one may dial. Once cached is
  // set, one attempt is enough, hence the single true further down.
  EXPECT_EQ(base->calls, (std::vector<bool>{true, false}));
  base->cached = true;
  base->calls.clear();
  ASSERT_TRUE(runtime::RunSync(t.RoundTrip(context::Context::Background(), dohRequest{})));
  EXPECT_EQ(base->calls, (std::vector<bool>{true}));
  t.Close();
  EXPECT_EQ(base->closed, 1);
  auto after = runtime::RunSync(t.RoundTrip(context::Context::Background(), dohRequest{}));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrNetClosing()));
}

TEST(DoH, TransformMakesHttpsRows) {
  auto cs =
      transform({NameServer{.Net = "https", .Addr = "https://127.0.0.1:8443/dns-query"}}, nullptr);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0]->Address(), "https://127.0.0.1:8443/dns-query");
}

TEST(DoH, EscapeBody) {
  // The explicit length 12 is needed because the literal contains a NUL, at which a plain
  // conversion would stop. Quotes stay as they are, the backslash is doubled, and bytes without a
  // short escape become \x and two hex digits.
  EXPECT_EQ(EscapeBody(std::string("ok \"x\"\n\r\t\\\x00\xff", 12)),
            "ok \"x\"\\n\\r\\t\\\\\\x00\\xff");
}

// HTTP/2 (prior knowledge) against the engine's own HTTP/2 server over a pipe per connection.
Task<void> ServeH2(std::shared_ptr<net::http2::ServerStream> s) {
  // The path alone picks the reply. /found matches none of the special words and gets the plain
  // 200 with 100 bytes, which ends the redirect from /moved.
  const std::string& path = s->Request().Path;
  if (path.find("missing") != std::string::npos) {
    (void)co_await s->Respond(404, {});
  } else if (path.find("moved") != std::string::npos) {
    std::vector<net::http2::HeaderField> h = {{"location", "/found"}};
    (void)co_await s->Respond(302, std::move(h));
  } else {
    std::size_t n = path.find("big") != std::string::npos ? 70000 : 100;
    (void)co_await s->Respond(200, {});
    std::vector<std::byte> body(n, std::byte{'a'});
    (void)co_await s->Write(body);
  }
  (void)co_await s->Finish();
}

class PipeH2Dialer final : public Dialer {
 public:
  mutable std::atomic<int> dials{0};
  Task<Result<constant::StreamPtr>> DialContext(const context::Context&, std::string,
                                                std::string) const override {
    ++dials;
    // One single-threaded context, as a real connection has: the HTTP/2 session's reader and
    // writer must not run on two threads of the shared pool at once.
    auto ex = runtime::ConnectionExecutor();
    auto ends = net::Pipe(ex);
    net::http2::Handler h = [](std::shared_ptr<net::http2::ServerStream> s) {
      return ServeH2(std::move(s));
    };
    // The server end runs by itself from here on. Network and address are ignored, so any URL
    // reaches this server.
    runtime::Spawn(ex, net::http2::ServeConn(std::move(ends.second), std::move(h)),
                   "test h2 server");
    co_return constant::StreamPtr(std::move(ends.first));
  }
};

TEST(DoH, HTTP2Responses) {
  auto d = std::make_shared<PipeH2Dialer>();
  h12Options o;
  o.Dialer = d;
  // Makes the transport speak HTTP/2 at once on an http URL, where there is no TLS and so no ALPN
  // to choose it.
  o.H2PriorKnowledge = true;
  httpClient c(NewH12Transport(std::move(o)), std::chrono::seconds(5));
  auto get = [&](const std::string& path) {
    dohRequest req;
    req.URL = "http://127.0.0.1:80" + path;
    return runtime::RunSync(c.Do(context::Context::Background(), std::move(req)));
  };
  auto ok = get("/dns-query");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->StatusCode, 200);
  ASSERT_TRUE(ok->Body);
  EXPECT_EQ(ok->Body->size(), 100u);
  auto missing = get("/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->StatusCode, 404);
  auto big = get("/big");
  ASSERT_TRUE(big);
  // Too long a body is an error of the body alone; the response itself still arrives. Its stream
  // is cancelled and the connection lives on, as the single dial below shows.
  ASSERT_FALSE(big->Body);
  EXPECT_EQ(big->Body.error().Message(), "http: response body larger than 65535 bytes");
  auto moved = get("/moved");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->StatusCode, 200);  // the redirect to /found was followed
  EXPECT_EQ(d->dials.load(), 1);      // every request shared the one connection
  EXPECT_EQ(H2Conns(*c.Transport()), 1u);
}

// Interop: unbound's DoH port (h2 only).
TEST(DoHInterop, UnboundOverHTTP2) {
  testing::Unbound u({"local-data: \"www.test. 60 IN A 1.2.3.4\""}, true, true);
  if (!u.Ok()) {
    if (testing::InCI()) FAIL() << u.Why();
    GTEST_SKIP() << u.Why();
  }
  auto d = NewDoH("https://" + u.TlsAddr() + "/dns-query");
  auto r = Query(d, 0x1234);
  ASSERT_TRUE(r) << r.error().Message() << "\n" << u.Log();
  EXPECT_EQ(r->Id(), 0x1234);
  ASSERT_EQ(r->AnswerIPs().size(), 1u);
  EXPECT_EQ(r->AnswerIPs()[0].String(), "1.2.3.4");
  auto client = d->CurrentClient();
  ASSERT_TRUE(client);
  // The one connection so far is HTTP/2, so the 50 parallel queries can share it as streams. The
  // bound of 2 further down counts dials over the whole life of the transport.
  EXPECT_EQ(H2Conns(*client->Transport()), 1u);
  auto rs = runtime::RunSync(ParallelQueries(d, 50));
  ExpectAllAnswered(rs);
  EXPECT_LE(DialedConns(*d->CurrentClient()->Transport()), 2u);
}

// Interop: dnsdist's DoH front without a certificate is cleartext HTTP/1.1.
TEST(DoHInterop, DnsdistCleartext) {
  if (access("/usr/bin/dnsdist", X_OK) != 0) {
    if (testing::InCI()) FAIL() << "dnsdist is not installed";
    GTEST_SKIP() << "dnsdist is not installed";
  }
  auto dir = std::filesystem::temp_directory_path() / ("veyra-dnsdist-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto port = testing::FreePort();
  // Goes to setLocal, dnsdist's plain DNS listener, which would otherwise take port 53.
  auto console = testing::FreePort();
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before dnsdist reads it. The spoof action answers the queries by itself, so no backend
  // server is needed.
  std::ofstream(dir / "dnsdist.conf")
      << "setLocal('127.0.0.1:" << console << "')\n"
      << "addDOHLocal('127.0.0.1:" << port << "', nil, nil, '/dns-query')\n"
      << "addAction(AllRule(), SpoofAction('1.2.3.4'))\n";
  veyra::testing::Peer p({"/usr/bin/dnsdist", "--supervised", "--disable-syslog", "-C",
                          (dir / "dnsdist.conf").string()},
                         dir / "log");
  if (!p.WaitListening(port)) {
    std::string why = "dnsdist did not start: " + p.Log();
    if (testing::InCI()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  auto d = NewDoH("http://127.0.0.1:" + std::to_string(port) + "/dns-query");
  auto r = Query(d, 0x1234);
  ASSERT_TRUE(r) << r.error().Message() << "\n" << p.Log();
  EXPECT_EQ(r->Id(), 0x1234);
  ASSERT_EQ(r->AnswerIPs().size(), 1u);
  EXPECT_EQ(r->AnswerIPs()[0].String(), "1.2.3.4");
  EXPECT_EQ(H2Conns(*d->CurrentClient()->Transport()), 0u);
  EXPECT_EQ(DialedConns(*d->CurrentClient()->Transport()), 1u);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace veyra::dns
