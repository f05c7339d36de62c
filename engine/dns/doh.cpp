/*
 * Resolves DNS queries with HTTPS GET requests, over HTTP/3 or over HTTP/1.1 and HTTP/2. A query
 * takes the shared client from getClient, which builds one when there is none; building may race a
 * QUIC handshake against a TLS one, and the first to report decides the protocol. On the HTTP/3
 * side requests pass through http3Transport to h3RoundTripper, which keeps one connection and
 * dials when it is missing. Client builds and QUIC dials are each limited to one at a time by a
 * signal that others wait on, because the mutexes are not held across a co_await.
 */
#include "engine/dns/doh.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <charconv>
#include <deque>
#include <list>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/http3/client.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/quic/errors.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/utils/base64.h"
#include "engine/component/tls/session.h"
#include "engine/dns/client.h"
#include "engine/log/log.h"

namespace veyra::dns {

namespace asio = boost::asio;
namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;
using dnsmsg::Msg;

namespace {

// The longest a query may have queued behind other builds before it gives up instead of starting
// its own.
constexpr auto kBuildWaitLimit = std::chrono::seconds(30);
constexpr auto kTLSProbeTimeout = std::chrono::seconds(10);

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A timeout or one of the retryable QUIC errors may only mean that the kept connection has died,
// so ExchangeContext tries again on a new client. Other errors are not repeated.
bool shouldRetry(const Error& err) {
  if (err.IsNil()) return false;
  return err.Is(ErrTimeout()) || isQUICRetryError(err);
}

// Idle connections are closed for either kind of transport. An HTTP/3 transport is also shut for
// good, including its requests in flight; the cast gives null for the others. The client must not
// be null.
void closeClient(const HttpClientPtr& c) {
  c->Transport()->CloseIdleConnections();
  if (auto* h3 = dynamic_cast<http3Transport*>(c->Transport().get())) h3->Close();
}

}  // namespace

// QUIC pieces

const Error& ErrNoCachedConn() {
  // A single shared value that http3Transport::RoundTrip looks for to tell "nothing to reuse" from
  // a real failure.
  static const Error e = Error::New("http3: no cached connection was available");
  return e;
}

// The HTTP/3 request sender on the engine's binding.

namespace {

// A clean end of the connection (H3_NO_ERROR) or a request it refused: nothing was processed.
bool refusedByConnEnd(const Error& e) {
  if (const auto* h = net::http3::H3Of(e))
    return h->Retryable() || h->code == static_cast<std::uint64_t>(net::http3::Code::kNoError);
  // The same end of the connection can also surface as a QUIC application close carrying the
  // HTTP/3 code, rather than as an HTTP/3 error.
  if (const auto* q = quic::QuicOf(e))
    return q->kind == quic::QuicError::Kind::kApplication &&
           q->code == static_cast<std::uint64_t>(net::http3::Code::kNoError);
  return false;
}

// Shares one HTTP/3 connection among its requests and replaces it when it can take no more. Must
// be owned by a shared_ptr, since its coroutines hold one to outlive the caller's reference.
class h3RoundTripper final : public h3BaseTransport,
                             public std::enable_shared_from_this<h3RoundTripper> {
 public:
  h3RoundTripper(QuicDialFunc dial, Clock::duration idle) : dial_(std::move(dial)), idle_(idle) {}
  ~h3RoundTripper() override { Close(); }

  Task<Result<dohResponse>> RoundTripOpt(context::Context ctx, const dohRequest& req,
                                         bool onlyCached) override {
    // Keeps the object alive across the suspensions below, even if the transport is dropped
    // meanwhile.
    auto self = shared_from_this();
    auto c = co_await conn(ctx, onlyCached);
    if (!c) co_return Unexpected(c.error());
    auto r = co_await send(ctx, *c, req);
    // One repeat at most, and only where the server did not process the request. If the context
    // has ended, the first error stands.
    if (r || !refusedByConnEnd(r.error()) || ctx.Done()) co_return r;
    // Without this, conn could hand out the same connection again while it still claims to take
    // requests.
    forget(*c);
    auto again = co_await conn(ctx, false);
    if (!again) co_return Unexpected(again.error());
    co_return co_await send(ctx, *again, req);
  }
  void CloseIdleConnections() override {
    std::shared_ptr<net::http3::ClientConn> idle;
    {
      std::lock_guard lock(mu_);
      // A connection with a request in flight is left alone. The pointer is moved out so that the
      // closing itself happens outside the lock.
      if (conn_ && inflight_ == 0) idle = std::move(conn_);
    }
    if (idle) idle->Close();
  }
  void Close() override {
    std::shared_ptr<net::http3::ClientConn> c;
    {
      std::lock_guard lock(mu_);
      // Stays set: later calls to conn fail, and a dial still under way sees it when it finishes
      // and closes its new connection.
      closed_ = true;
      c = std::move(conn_);
    }
    if (c) c->Close();
  }

 private:
  // Returns the live connection, waits for a dial already running, or becomes the one that dials.
  // A waiter checks everything again after waking: if the other dial failed, its error is not
  // passed on, and the waiter dials under its own context.
  Task<Result<std::shared_ptr<net::http3::ClientConn>>> conn(const context::Context& ctx,
                                                             bool onlyCached) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      std::shared_ptr<singleflight::Signal> wait;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Unexpected(ErrNetClosing());
        if (conn_ && conn_->CanTakeNewRequest()) co_return conn_;
        if (onlyCached) co_return Unexpected(ErrNoCachedConn());
        if (!dialing_) {
          // Storing the signal under the lock claims the dial; callers that come later find it and
          // wait.
          dialing_ = std::make_shared<singleflight::Signal>();
          break;
        }
        wait = dialing_;
      }
      auto race = wait->AsyncWait() || ctx.Wait();
      co_await std::move(race);
      // Only a context that ended before the dial did counts as an error here; if the signal is
      // set, the next turn of the loop may find a connection ready.
      if (!wait->IsSet() && ctx.Done()) co_return Unexpected(ctx.Err());
    }
    Result<std::shared_ptr<net::http3::ClientConn>> made = Unexpected(Error());
    auto s = co_await dial_(ctx);
    if (!s) {
      made = Unexpected(s.error());
    } else {
      net::http3::Settings st;
      st.IdleTimeout = idle_;
      // Without 0-RTT this waits for the handshake; an ended context closes it sooner.
      std::shared_ptr<quic::Session> session = *s;
      // Closing the session makes the pending New return. The callback owns a reference, so the
      // session is still there whenever it runs.
      auto reg = ctx.OnDone([session] { session->Close(0, ""); });
      made = co_await net::http3::ClientConn::New(session, st);
      if (!made) {
        session->Close(0, "");
        // The failure is then only the result of that close, so the caller gets the context's
        // error instead.
        if (ctx.Done()) made = Unexpected(ctx.Err());
      }
    }
    std::shared_ptr<singleflight::Signal> done;
    std::shared_ptr<net::http3::ClientConn> late;
    {
      std::lock_guard lock(mu_);
      // Close ran during the dial. Storing the connection now would leave it open with nobody to
      // close it, so it is set aside and closed below.
      if (made && closed_)
        late = *made;
      else if (made)
        conn_ = *made;
      // Cleared under the same lock that stores conn_, so a woken waiter sees either the new
      // connection or no dial at all. This happens for a failed dial too; otherwise waiters would
      // sleep on.
      done.swap(dialing_);
    }
    done->Set();
    if (late) {
      late->Close();
      co_return Unexpected(ErrNetClosing());
    }
    co_return made;
  }

  void forget(const std::shared_ptr<net::http3::ClientConn>& c) {
    std::lock_guard lock(mu_);
    // Another request may have replaced the connection already; the newer one must stay.
    if (conn_ == c) conn_.reset();
  }

  Task<Result<dohResponse>> send(const context::Context& ctx,
                                 std::shared_ptr<net::http3::ClientConn> c, const dohRequest& req) {
    net::http3::Request hr;
    hr.Method = "GET";
    if (!fromLastParsed(req.URL, hr)) {
      auto u = urls::parse_uri(req.URL);
      if (!u) co_return Unexpected(Error::New(u.error().message()));
      hr.Scheme = std::string(u->scheme());
      hr.Authority = std::string(u->encoded_authority());
      hr.Path = std::string(u->encoded_path());
      if (hr.Path.empty()) hr.Path = "/";
      std::lock_guard lock(mu_);
      last_.base = req.URL.substr(0, req.URL.find_first_of("?#"));
      last_.scheme = hr.Scheme;
      last_.authority = hr.Authority;
      // Saved before the query is added, because fromLastParsed appends the query of the URL at
      // hand.
      last_.path = hr.Path;
      if (u->has_query()) hr.Path += "?" + std::string(u->encoded_query());
    }
    for (const auto& [k, v] : req.Header) {
      std::string name = k;
      // HTTP/3 requires field names in lower case.
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      hr.Headers.push_back({std::move(name), v});
    }
    {
      std::lock_guard lock(mu_);
      ++inflight_;
    }
    // Lowers the count on each way out, including a failed send. A count left too high would keep
    // CloseIdleConnections from ever closing the connection.
    struct Done {
      h3RoundTripper* self;
      ~Done() {
        std::lock_guard lock(self->mu_);
        --self->inflight_;
      }
    } done{this};
    // The request's calls run on the connection's strand: one hop there and back per request
    // instead of one per call.
    const constant::Executor ex = c->Session()->GetExecutor();
    // The spawned coroutine gets its own copy, as ctx here is only a reference to the caller's.
    context::Context cx = ctx;
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(
        ex, sendOnStrand(std::move(self), std::move(cx), std::move(c), std::move(hr)),
        asio::use_awaitable);
  }

  static Task<Result<dohResponse>> sendOnStrand(std::shared_ptr<h3RoundTripper> self,
                                                context::Context ctx,
                                                std::shared_ptr<net::http3::ClientConn> c,
                                                net::http3::Request hr) {
    using namespace asio::experimental::awaitable_operators;
    // Starts out as the stream-limit error, so that when others are already queued the request
    // skips Open and joins the line below, instead of overtaking them.
    Result<std::shared_ptr<net::http3::ClientStream>> st = Unexpected(quic::StreamLimitError());
    if (self->credit_.Empty()) st = co_await c->Open(hr);
    if (!st && isStreamLimit(st.error())) {
      // At the server's stream limit: wait in line, then for its credit, until the context's
      // deadline or end.
      const auto place = self->credit_.Join();
      const bool turn = co_await self->credit_.WaitTurn(ctx, *place);
      if (!turn) co_return Unexpected(ctx.Err());
      const constant::Deadline dl = ctx.Deadline().value_or(constant::Deadline{});
      auto race = c->OpenWaiting(hr, dl) || ctx.Wait();
      auto r = co_await std::move(race);
      // Index 1 means that the context ended first; Done covers both finishing together.
      if (r.index() == 1 || ctx.Done()) co_return Unexpected(ctx.Err());
      st = std::move(std::get<0>(r));
      // The wait's time-out is the context's deadline, whose own timer may not have run yet.
      if (!st && st.error().Is(ErrTimeout())) co_return Unexpected(ErrDeadlineExceeded());
    }
    if (!st) co_return Unexpected(st.error());
    std::shared_ptr<net::http3::ClientStream> stream = *st;
    // The caller's end cancels the request; its error is then the context's.
    auto reg = ctx.OnDone([stream] { stream->Cancel(); });
    auto head = co_await stream->WaitHead();
    if (!head) {
      if (ctx.Done()) co_return Unexpected(ctx.Err());
      co_return Unexpected(head.error());
    }
    dohResponse resp;
    resp.StatusCode = stream->Head().Status;
    resp.Location = stream->Head().Get("location");
    // Read straight into the body, at most one byte past the limit (no buffer in the frame:
    // a small frame is recycled by the executor's allocator).
    std::string body;
    std::size_t have = 0;
    for (;;) {
      // Keeps at least 512 bytes free until near the limit: the size goes from 0 to 1024, then
      // 2048, 4096 and so on, capped at one byte over the limit. That extra byte tells a body of
      // exactly the allowed size from one that is too large, and means a read always has room.
      if (body.size() - have < 512)
        body.resize(std::min(std::max<std::size_t>(2 * body.size(), 1024), kMaxDoHBody + 1));
      const std::span<std::byte> room(reinterpret_cast<std::byte*>(body.data()) + have,
                                      body.size() - have);
      auto n = co_await stream->Read(room);
      if (!n) {
        if (n.error().Is(ErrEOF())) break;
        // The error goes into Body and not into the result, so the caller still gets the status
        // and can report a failed read as such.
        resp.Body = Unexpected(ctx.Done() ? ctx.Err() : n.error());
        co_return resp;
      }
      have += *n;
      if (have > kMaxDoHBody) {
        // Ends the stream, so the server does not go on sending a body nobody reads.
        stream->Cancel();
        resp.Body = Unexpected(Errorf("http: response body larger than %d bytes", kMaxDoHBody));
        co_return resp;
      }
    }
    // Drops the unused tail; an empty body ends up as an empty string.
    body.resize(have);
    resp.Body = std::move(body);
    co_return resp;
  }

  // A URL with the base of the last one parsed in full, then nothing or a valid query (no
  // fragment): its request fields without parsing it again (each query's URL differs only
  // there).
  bool fromLastParsed(const std::string& url, net::http3::Request& hr) {
    std::lock_guard lock(mu_);
    // An empty base means that no URL has been parsed yet; without this check it would match as a
    // prefix of whatever URL came.
    if (last_.base.empty() || !url.starts_with(last_.base)) return false;
    const std::string_view rest = std::string_view(url).substr(last_.base.size());
    if (!rest.empty() && (rest[0] != '?' || !isQuery(rest.substr(1)))) return false;
    hr.Scheme = last_.scheme;
    hr.Authority = last_.authority;
    hr.Path.reserve(last_.path.size() + rest.size());
    hr.Path = last_.path;
    hr.Path += rest;
    return true;
  }

  // Only query characters and well-formed percent escapes.
  static bool isQuery(std::string_view q) {
    constexpr std::string_view kOther = "-._~!$&'()*+,;=:@/?";
    for (std::size_t i = 0; i < q.size(); ++i) {
      const unsigned char ch = q[i];
      if (std::isalnum(ch) || kOther.find(static_cast<char>(ch)) != std::string_view::npos)
        continue;
      // Both digits must lie inside the text: in "a%4" the percent is at 1 and 1 + 2 reaches the
      // size 3, so it is refused, while "a%41" passes.
      if (ch != '%' || i + 2 >= q.size() || !std::isxdigit(static_cast<unsigned char>(q[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(q[i + 2])))
        return false;
      i += 2;
    }
    return true;
  }

  static bool isStreamLimit(const Error& e) {
    // Null when the error does not come from QUIC.
    const auto* q = quic::QuicOf(e);
    return q && q->kind == quic::QuicError::Kind::kStreamLimit;
  }

  QuicDialFunc dial_;
  Clock::duration idle_;
  CreditQueue credit_;  // requests waiting for the server's stream credit
  std::mutex mu_;       // guards the fields below
  // The latest connection, null when there is none. It may have stopped taking requests, so conn
  // tests it before use.
  std::shared_ptr<net::http3::ClientConn> conn_;
  // Set while one caller dials, null otherwise.
  std::shared_ptr<singleflight::Signal> dialing_;
  struct {
    std::string base;  // the URL up to its query or fragment
    std::string scheme, authority, path;
  } last_;
  // Requests from just before their hop to the strand until their result is back, including those
  // waiting for stream credit.
  int inflight_ = 0;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<h3BaseTransport> NewH3RoundTripper(QuicDialFunc dial, Clock::duration idle) {
  return std::make_shared<h3RoundTripper>(std::move(dial), idle);
}

// http3Transport

Task<Result<dohResponse>> http3Transport::RoundTrip(context::Context ctx, dohRequest req) {
  std::shared_ptr<h3BaseTransport> base;
  {
    // A shared lock lets queries start in parallel. It is released before the network is used, so
    // Close does not have to wait for requests in flight.
    std::shared_lock lock(mu_);
    if (closed_) co_return Unexpected(ErrNetClosing());
    base = baseTransport_;
  }
  auto r = co_await base->RoundTripOpt(ctx, req, true);
  // Dials only when there was no connection to reuse; other errors are returned as they are.
  if (!r && r.error().Is(ErrNoCachedConn())) r = co_await base->RoundTripOpt(ctx, req, false);
  co_return r;
}

void http3Transport::CloseIdleConnections() {
  std::shared_lock lock(mu_);
  baseTransport_->CloseIdleConnections();
}

void http3Transport::Close() {
  // The exclusive lock orders this against RoundTrip: a query that starts afterwards sees closed_
  // and fails at once.
  std::unique_lock lock(mu_);
  closed_ = true;
  baseTransport_->Close();
}

// The race of the first build: whichever handshake reports first decides.
struct dnsOverHTTPS::probeReports {
  std::mutex mu;
  std::optional<Error> quic, tls;  // one slot each
  int first = 0;                   // 1: QUIC, 2: TLS
  singleflight::Signal any;
  void Report(int kind, Error e) {
    {
      std::lock_guard lock(mu);
      (kind == 1 ? quic : tls) = e;
      // The loser still fills its slot but does not change the winner. A failed handshake that
      // reports first wins as well, and probeH3 handles that case.
      if (first == 0) first = kind;
    }
    // Set after first is stored, so whoever wakes on the signal finds a winner.
    any.Set();
  }
};

// dnsOverHTTPS

std::string EscapeBody(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  // The bytes are read as unsigned, so that values from 0x80 up index the hex table correctly:
  // 0xE9 becomes \xe9. Backslashes are doubled to keep them apart from escapes made here.
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
    }
  }
  return out;
}

dnsOverHTTPS::dnsOverHTTPS(std::string url, DialerPtr dialer, bool preferH3,
                           const std::map<std::string, std::string>& params)
    : url_(std::move(url)), dialer_(std::move(dialer)), addr_(url_) {
  if (auto u = urls::parse_uri(url_)) {
    scheme_ = u->scheme();
    host_ = u->host_address();
    // The port may be left out: http then means 80, and other schemes mean 443.
    port_ = u->has_port() ? std::string(u->port()) : scheme_ == "http" ? "80" : "443";
    urls::url q(*u);
    q.set_encoded_query("dns=");
    const std::string_view b = q.buffer();
    const std::size_t end = b.find("?dns=") + 5;
    getPrefix_ = b.substr(0, end);
    getSuffix_ = b.substr(end);
  } else {
    // A constructor cannot return an error, so it is kept for exchangeHTTPS to report.
    urlError_ = Error::New(u.error().message());
  }
  // The order matters, as tlsSettings offers the protocols in ALPN in this order. preferH3 adds
  // HTTP/3 to the choices, while the h3 parameter below makes it the only one.
  httpVersions_ = {"http/1.1", "h2"};
  if (preferH3) httpVersions_.push_back("h3");
  auto param = [&](const char* k) -> std::optional<std::string> {
    auto it = params.find(k);
    if (it == params.end()) return std::nullopt;
    return it->second;
  };
  if (param("h3") == "true") httpVersions_ = {"h3"};
  quicConfig_ = NewQuicConfig();
  // Kept here and not in the transport, so that a rebuilt client can resume earlier QUIC sessions.
  quicSessions_ = std::make_shared<component::tls::SessionCache>();
  skipCertVerify_ = param("skip-cert-verify") == "true";
  if (auto ecs = param("ecs")) {
    if (auto p = netip::Prefix::Parse(*ecs)) {
      ecsPrefix_ = *p;
    } else if (auto a = netip::Addr::Parse(*ecs)) {
      auto plain = a->WithZone("");
      ecsPrefix_ = netip::Prefix(plain, plain.BitLen());
    } else {
      log::Warnln("DOH [%s] config with invalid ecs: %s", addr_, *ecs);
    }
    if (ecsPrefix_) log::Debugln("DOH [%s] config with ecs: %s", addr_, ecsPrefix_->String());
  }
  ecsOverride_ = param("ecs-override") == "true";
}

bool dnsOverHTTPS::supportsH3() const { return Contains(httpVersions_, "h3"); }
bool dnsOverHTTPS::supportsHTTP() const {
  return Contains(httpVersions_, "http/1.1") || Contains(httpVersions_, "h2");
}

QuicConfig dnsOverHTTPS::currentQuicConfig() {
  std::lock_guard lock(quicConfigGuard_);
  // A copy, so a dial already under way is not affected when the configuration changes.
  return quicConfig_;
}

quic::TokenStorePtr dnsOverHTTPS::CurrentTokenStore() { return currentQuicConfig().Tokens; }

void dnsOverHTTPS::SetHandshakeTimeout(std::chrono::steady_clock::duration d) {
  std::lock_guard lock(quicConfigGuard_);
  quicConfig_.HandshakeTimeout = d;
}

void dnsOverHTTPS::resetQUICConfig() {
  std::lock_guard lock(quicConfigGuard_);
  QuicConfig c = quicConfig_;
  // A new store rather than an emptied one: dials that copied the old configuration keep the old
  // tokens, and later ones start with none.
  c.Tokens = quic::NewLruTokenStore(1, 10);
  quicConfig_ = std::move(c);
}

HttpClientPtr dnsOverHTTPS::CurrentClient() {
  std::lock_guard lock(clientMu_);
  return client_;
}

void dnsOverHTTPS::ResetConnection() {
  // The next query finds no client and builds one. A query already running keeps its own
  // reference, so the object is not destroyed under it.
  std::lock_guard lock(clientMu_);
  if (client_) {
    closeClient(client_);
    client_.reset();
  }
}

Result<void> dnsOverHTTPS::Close() {
  std::lock_guard lock(clientMu_);
  // Unlike ResetConnection, this leaves client_ pointing at the closed client.
  if (client_) closeClient(client_);
  return {};
}

Task<Result<Msg>> dnsOverHTTPS::ExchangeContext(context::Context ctx, Msg m) {
  const std::uint16_t id = m.Id();
  // An id of 0 makes equal questions give equal URLs, which HTTP caches can then match. The
  // caller's id is put back on the answer.
  m.SetId(0);
  // The result is not needed: false only means that the query brought its own option and keeps it.
  if (ecsPrefix_) setEdns0Subnet(m, *ecsPrefix_, ecsOverride_);
  auto gc = co_await getClient(ctx);
  if (!gc) co_return Unexpected(Errorf("failed to init http client: %w", gc.error()));
  HttpClientPtr client = gc->client;
  const bool cached = gc->cached;
  auto r = co_await exchangeHTTPS(ctx, client, m);
  // Only a client that was there before may have gone stale, so only then is the query repeated,
  // each time on a rebuilt client: at most three tries in all. The failure of a client built for
  // this query is not repeated.
  for (int i = 0; cached && !r && shouldRetry(r.error()) && i < 2; ++i) {
    auto nc = co_await resetClient(ctx, r.error());
    if (!nc) co_return Unexpected(Errorf("failed to reset http client: %w", nc.error()));
    client = *nc;
    r = co_await exchangeHTTPS(ctx, client, m);
  }
  if (!r) {
    Error e = r.error();
    // The caller giving up says nothing about the client's health, so the client is kept.
    if (e.Is(ErrCanceled()) || e.Is(ErrDeadlineExceeded())) co_return Unexpected(e);
    // Rebuilds for the queries to come; this one fails anyway, with the outcome of the rebuild
    // added to its error.
    auto rr = co_await resetClient(ctx, e);
    Error resErr = rr ? Error() : rr.error();
    co_return Unexpected(Errorf("%w (resErr:%v)", e, resErr));
  }
  r->SetId(id);
  co_return r;
}

Task<Result<Msg>> dnsOverHTTPS::exchangeHTTPS(context::Context ctx, HttpClientPtr client,
                                              const Msg& m) {
  auto wire = m.Pack();
  if (!wire) co_return Unexpected(Errorf("packing message: %w", wire.error()));
  if (!urlError_.IsNil())
    co_return Unexpected(Errorf("creating http request to %s: %w", url_, urlError_));
  // The URL with its query replaced by "dns=" and the message; raw URL base64 needs no
  // escaping there.
  dohRequest req;
  // The exact length of unpadded base64, so the appends need no second allocation: 33 bytes give
  // (132 + 2) / 3 = 44 characters, 34 give 46 and 35 give 47.
  req.URL.reserve(getPrefix_.size() + (wire->size() * 4 + 2) / 3 + getSuffix_.size());
  req.URL += getPrefix_;
  req.URL += utils::EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(wire->data()), wire->size()),
      utils::Base64::RawURL);
  req.URL += getSuffix_;
  req.Header = {{"Accept", "application/dns-message"}};
  auto resp = co_await client->Do(ctx, std::move(req));
  if (!resp) co_return Unexpected(Errorf("requesting %s: %w", url_, resp.error()));
  // The body's error is tested before it is read below, where an absent value could not be used.
  if (!resp->Body) co_return Unexpected(Errorf("reading %s: %w", url_, resp->Body.error()));
  if (resp->StatusCode != 200)
    co_return Unexpected(Errorf("expected status %d, got %d from %s", 200, resp->StatusCode, url_));
  const std::string& body = *resp->Body;
  auto a = Msg::Unpack(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!a)
    co_return Unexpected(
        Errorf("unpacking response from %s: body is %s: %w", url_, EscapeBody(body), a.error()));
  // ExchangeContext sent id 0, so the answer has to carry 0 as well.
  if (a->Id() != m.Id()) co_return Unexpected(Error::New("dns: id mismatch"));
  co_return a;
}

// A lock that can be held across suspensions: whoever stores building_ has it until unlockBuild.
// With forGet, a client that is already there ends the wait with a nil error, which getClient
// reads as "use that one" rather than as a failure.
Task<Result<void>> dnsOverHTTPS::lockBuild(const context::Context& ctx, bool forGet) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    std::shared_ptr<singleflight::Signal> w;
    {
      std::lock_guard lock(clientMu_);
      if (forGet && client_) co_return Unexpected(Error());  // nil: a client is there
      if (!building_) {
        building_ = std::make_shared<singleflight::Signal>();
        co_return Result<void>();
      }
      w = building_;
    }
    auto race = w->AsyncWait() || ctx.Wait();
    co_await std::move(race);
    // If the build ended, the loop goes round even when the context has ended too, and may still
    // find a client.
    if (!w->IsSet() && ctx.Done()) co_return Unexpected(ctx.Err());
  }
}

void dnsOverHTTPS::unlockBuild() {
  std::shared_ptr<singleflight::Signal> b;
  {
    std::lock_guard lock(clientMu_);
    // The slot is emptied before the signal is set, so a woken waiter can claim the next build at
    // once.
    b.swap(building_);
  }
  if (b) b->Set();
}

Task<Result<dnsOverHTTPS::clientResult>> dnsOverHTTPS::getClient(context::Context ctx) {
  const auto start = Clock::now();
  for (;;) {
    auto l = co_await lockBuild(ctx, true);
    if (l) break;
    if (!l.error().IsNil()) co_return Unexpected(l.error());
    // A client is there, unless ResetConnection dropped it since.
    if (auto c = CurrentClient()) co_return clientResult{std::move(c), true};
  }
  // Gives the build up on each return below, after client_ has been stored, so those waiting find
  // the new client.
  struct Unlock {
    dnsOverHTTPS* self;
    ~Unlock() { self->unlockBuild(); }
  } unlock{this};
  // Checked once the turn has come, not during the wait; it matters when several builds ahead of
  // this one were slow and failed.
  if (auto waited = Clock::now() - start; waited > kBuildWaitLimit)
    co_return Unexpected(Errorf("timeout exceeded: %s", waited));
  log::Debugln("creating a new http client");
  auto c = co_await createClient(ctx);
  {
    std::lock_guard lock(clientMu_);
    // A failed build leaves null, so the next query tries again.
    client_ = c ? *c : nullptr;
  }
  if (!c) co_return Unexpected(c.error());
  co_return clientResult{*c, false};
}

Task<Result<HttpClientPtr>> dnsOverHTTPS::resetClient(context::Context ctx, Error err) {
  // Passes false because a client normally exists here and is exactly what has to be replaced.
  auto l = co_await lockBuild(ctx, false);
  if (!l) co_return Unexpected(l.error());
  struct Unlock {
    dnsOverHTTPS* self;
    ~Unlock() { self->unlockBuild(); }
  } unlock{this};
  // A rejected 0-RTT attempt means that what was remembered about the server no longer holds, so
  // the next dial starts with an empty token store.
  if (isZeroRTTRejected(err)) resetQUICConfig();
  // Closed before the new one is built, so an HTTP/3 request still running on it ends with an
  // error.
  if (auto old = CurrentClient()) closeClient(old);
  log::Debugln("re-creating the http client due to %v", err);
  auto c = co_await createClient(ctx);
  {
    std::lock_guard lock(clientMu_);
    client_ = c ? *c : nullptr;
  }
  co_return c;
}

Task<Result<HttpClientPtr>> dnsOverHTTPS::createClient(context::Context ctx) {
  auto t = co_await createTransport(ctx);
  if (!t) co_return Unexpected(Errorf("[%s] initializing http transport: %w", url_, t.error()));
  co_return std::make_shared<httpClient>(std::move(*t), requestTimeout_);
}

Result<std::shared_ptr<dohTLSSettings>> dnsOverHTTPS::tlsSettings(bool forProbe) const {
  auto cfg = component::ca::GetTLSConfig();
  if (!cfg) return Unexpected(cfg.error());
  SSL_CTX* native = (*cfg)->native_handle();
  if (skipCertVerify_) SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // Session tickets are needed for resuming TLS sessions.
  SSL_CTX_clear_options(native, SSL_OP_NO_TICKET);
  // A probe has to do a full handshake and leave no session behind.
  if (forProbe) SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  std::string alpn;
  for (const auto& p : httpVersions_) {
    // ALPN's wire form puts a length byte before each name: 2 before "h2", 8 before "http/1.1".
    alpn += static_cast<char>(p.size());
    alpn += p;
  }
  SSL_CTX_set_alpn_protos(native, reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned>(alpn.size()));
  auto s = std::make_shared<dohTLSSettings>();
  s->Config = *cfg;
  s->SkipVerify = skipCertVerify_;
  s->NextProtos = httpVersions_;
  // Left null for a probe, which dialQuic takes as the sign to wait for the finished handshake.
  if (!forProbe) s->QuicSessions = quicSessions_;
  return s;
}

Task<Result<TransportPtr>> dnsOverHTTPS::createTransport(context::Context ctx) {
  h12Options o;
  o.Dialer = dialer_;
  // Plain http needs neither TLS settings nor the race.
  if (scheme_ == "http") co_return NewH12Transport(std::move(o));
  auto tls = tlsSettings(false);
  if (!tls) co_return Unexpected(tls.error());
  o.TLS = *tls;
  Error h3Err;
  if (supportsH3()) {
    auto h3 = co_await createTransportH3(ctx, *tls);
    if (h3) {
      log::Debugln("[%s] using HTTP/3 for this upstream: QUIC was faster", url_);
      co_return std::move(*h3);
    }
    // Not final: losing the race, a failed dial or an ended context all come here, and the HTTP/2
    // path is used if the upstream allows it.
    h3Err = h3.error();
  }
  log::Debugln("[%s] using HTTP/2 for this upstream: %v", url_, h3Err);
  if (!supportsHTTP())
    co_return Unexpected(Error::New("HTTP1/1 and HTTP2 are not supported by this upstream"));
  o.ForceHTTP2 = true;
  o.ReadIdleTimeout = std::chrono::seconds(30);
  co_return NewH12Transport(std::move(o));
}

Task<Result<TransportPtr>> dnsOverHTTPS::createTransportH3(context::Context ctx,
                                                           std::shared_ptr<dohTLSSettings> tls) {
  if (!supportsH3()) co_return Unexpected(Error::New("HTTP3 support is not enabled"));
  auto addr = co_await probeH3(ctx, tls);
  if (!addr) co_return Unexpected(addr.error());
  // Weak, because this object owns the client, which owns the transport, which owns the dial
  // function; a strong reference would close that circle and nothing in it would be freed.
  std::weak_ptr<dnsOverHTTPS> self = weak_from_this();
  // Later dials reuse the address found by the probe, with no new lookup of the host.
  std::string address = *addr;
  QuicDialFunc dial = [self, address, tls](context::Context c) {
    return dialVia(self, address, tls, std::move(c));
  };
  co_return std::make_shared<http3Transport>(NewH3RoundTripper(std::move(dial)));
}

Task<Result<std::shared_ptr<quic::Session>>> dnsOverHTTPS::dialVia(
    std::weak_ptr<dnsOverHTTPS> w, std::string address, std::shared_ptr<dohTLSSettings> tls,
    context::Context ctx) {
  auto self = w.lock();
  if (!self) co_return Unexpected(ErrNetClosing());
  // Read at each dial, so a token store replaced by resetQUICConfig is picked up without a new
  // transport.
  QuicConfig cfg = self->currentQuicConfig();
  co_return co_await self->dialQuic(std::move(ctx), std::move(address), std::move(tls),
                                    std::move(cfg));
}

// The probes use settings of their own (same checks and ALPN, no session cache), built afresh
// rather than copied from the transport's.
Task<Result<std::string>> dnsOverHTTPS::probeH3(context::Context ctx,
                                                std::shared_ptr<dohTLSSettings>) {
  using namespace asio::experimental::awaitable_operators;
  // The socket serves only to learn which address the host is reached at; it is closed again
  // straight away. If it has no remote address, the host and port stand in.
  auto udp = co_await dialer_->DialContext(ctx, "udp", netip::JoinHostPort(host_, port_));
  if (!udp) co_return Unexpected(Errorf("failed to dial: %w", udp.error()));
  auto remote = (*udp)->RemoteAddr();
  std::string address = remote ? remote->String() : netip::JoinHostPort(host_, port_);
  (*udp)->Close();
  if (!supportsHTTP()) co_return address;  // HTTP/3 is the only choice
  auto copy = tlsSettings(true);
  if (!copy) co_return Unexpected(copy.error());
  auto q = std::make_shared<probeReports>();
  // The slower probe goes on after this function has returned, so each probe owns a reference to
  // the client and to the reports.
  auto self = shared_from_this();
  auto ex = runtime::CurrentExecutor();
  runtime::Spawn(ex, probeQUIC(self, ctx, address, *copy, q), "doh quic probe");
  runtime::Spawn(ex, probeTLS(self, ctx, *copy, q), "doh tls probe");
  auto race = q->any.AsyncWait() || ctx.Wait();
  co_await std::move(race);
  int first = 0;
  Error err;
  {
    std::lock_guard lock(q->mu);
    first = q->first;
    // The slot is sure to be filled: Report writes it under this same lock before it sets first.
    if (first == 1) err = *q->quic;
    if (first == 2) err = *q->tls;
  }
  // Neither probe has reported, so it was the context that ended the wait.
  if (first == 0) co_return Unexpected(ctx.Err());
  if (first == 1) {
    // QUIC failed before TLS answered. That rules out HTTP/3 without waiting for the other probe.
    if (!err.IsNil()) co_return Unexpected(err);
    co_return address;
  }
  if (!err.IsNil()) {
    // TLS failed first, so HTTP/3 is chosen without waiting for the QUIC probe, whose outcome is
    // still open.
    log::Debugln("probing TLS: %v", err);
    co_return address;
  }
  co_return Unexpected(Error::New("TLS was faster than QUIC, prefer it"));
}

Task<void> dnsOverHTTPS::probeQUIC(std::shared_ptr<dnsOverHTTPS> self, context::Context ctx,
                                   std::string address, std::shared_ptr<dohTLSSettings> tls,
                                   std::shared_ptr<probeReports> q) {
  const auto start = Clock::now();
  QuicConfig cfg = self->currentQuicConfig();
  auto c = co_await self->dialQuic(ctx, address, tls, std::move(cfg));
  if (!c) {
    q->Report(1, Errorf("opening QUIC connection to %s: %w", self->addr_, c.error()));
    co_return;
  }
  (*c)->Close(0, "");
  q->Report(1, Error());
  log::Debugln("elapsed on establishing a QUIC connection: %s", Clock::now() - start);
}

Task<void> dnsOverHTTPS::probeTLS(std::shared_ptr<dnsOverHTTPS> self, context::Context ctx,
                                  std::shared_ptr<dohTLSSettings> tls,
                                  std::shared_ptr<probeReports> q) {
  const auto start = Clock::now();
  auto c = co_await self->tlsDial(ctx, "tcp", std::move(tls));
  if (!c) {
    q->Report(2, Errorf("opening TLS connection: %w", c.error()));
    co_return;
  }
  (*c)->Close();
  q->Report(2, Error());
  log::Debugln("elapsed on establishing a TLS connection: %s", Clock::now() - start);
}

Task<Result<constant::StreamPtr>> dnsOverHTTPS::tlsDial(context::Context ctx, std::string network,
                                                        std::shared_ptr<dohTLSSettings> tls) {
  auto c = co_await dialer_->DialContext(ctx, network, netip::JoinHostPort(host_, port_));
  if (!c) co_return Unexpected(c.error());
  auto t = std::make_unique<net::TlsConn>(std::move(*c), tls->Config, net::TlsRole::Client);
  // With verification skipped, the name is still set but the check of the certificate against it
  // is turned off.
  t->SetServerName(host_, !tls->SkipVerify);
  // The handshake is bounded by this deadline, not by ctx.
  t->SetDeadline(Clock::now() + kTLSProbeTimeout);
  auto hs = co_await t->Handshake();
  if (!hs) {
    t->Close();
    co_return Unexpected(hs.error());
  }
  co_return constant::StreamPtr(std::move(t));
}

Task<Result<std::shared_ptr<quic::Session>>> dnsOverHTTPS::dialQuic(
    context::Context ctx, std::string address, std::shared_ptr<dohTLSSettings> tls,
    QuicConfig cfg) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return Unexpected(hp.error());
  const std::string& portText = hp->second;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is not a digit, so the end has to be compared
  // too: "443x" parses as 443 but is refused. 70000 does not fit 16 bits and fails through ec.
  if (ec != std::errc() || end != portText.data() + portText.size())
    co_return Unexpected(Errorf("strconv.ParseUint: parsing %q: invalid syntax", portText));
  QuicTLS qt;
  // The name from the URL and not the address dialed, which is usually an IP by now.
  qt.serverName = host_;
  qt.alpn = {"h3"};
  qt.skipVerify = tls->SkipVerify;
  qt.sessions = tls->QuicSessions;
  qt.earlyData = true;
  // Without a ticket cache (the probe) no 0-RTT can start: return once the handshake is done.
  co_return co_await dialQUIC(ctx, *dialer_, std::move(address), qt, cfg,
                              tls->QuicSessions != nullptr);
}

ClientPtr newDoHClient(const std::string& url, ResolverPtr r, bool preferH3,
                       const std::map<std::string, std::string>& params,
                       std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                       const std::string& proxyName) {
  auto d = NewDNSDialer(std::move(r), std::move(proxyAdapter), proxyName, {});
  return std::make_shared<dnsOverHTTPS>(url, std::move(d), preferH3, params);
}

}  // namespace veyra::dns
