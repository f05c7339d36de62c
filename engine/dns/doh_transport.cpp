/*
 * Performs DoH requests over HTTP/1.1 and HTTP/2 with pooled connections. httpClient::Do puts one
 * timeout over a request and its redirects and calls RoundTrip for each hop. RoundTrip parses the
 * URL, gets a connection from acquire, which reuses, dials or waits, runs h1Round or h2Round on it
 * and hands it back through release. Pools are kept per scheme, host and port. Concurrent requests
 * share them under one mutex, which is dropped before a connection is closed, a waiter woken or
 * I/O awaited. A connection got from acquire must go to release once, or its slot stays taken.
 */
#include "engine/dns/doh_transport.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <map>
#include <mutex>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/async_stream.h"
#include "engine/common/net/conns.h"
#include "engine/common/net/http2/client.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/netip/netip.h"
#include "engine/common/singleflight/signal.h"

namespace veyra::dns {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kMaxHead = 64 * 1024;
constexpr int kMaxInterim = 5;
constexpr int kMaxRedirects = 10;

Error BodyTooLarge() { return Errorf("http: response body larger than %d bytes", kMaxDoHBody); }

// A close between messages is ErrEOF, one inside a message ErrUnexpectedEOF. body_limit gives the
// same text as a Content-Length that is too long.
Error FromBeast(const boost::system::error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) return ErrEOF();
  if (ec == bhttp::error::partial_message) return ErrUnexpectedEOF();
  if (ec == bhttp::error::body_limit) return BodyTooLarge();
  return Error::FromCode(ec);
}

// Where one request goes.
struct Target {
  std::string scheme, host, port, address, authority, path, key;
};

Result<Target> ParseTarget(const std::string& text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return Unexpected(Errorf("parse %q: %s", text, parsed.error().message()));
  urls::url_view u = *parsed;
  Target t;
  t.scheme = u.scheme();
  for (auto& c : t.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t.scheme != "http" && t.scheme != "https")
    return Unexpected(Errorf("unsupported protocol scheme %q", t.scheme));
  t.host = u.host_address();
  if (t.host.empty()) return Unexpected(Error::New("http: no Host in request URL"));
  t.port = u.has_port() ? std::string(u.port()) : t.scheme == "https" ? "443" : "80";
  t.address = netip::JoinHostPort(t.host, t.port);
  t.authority = u.encoded_host_and_port();
  t.path = u.encoded_path();
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  t.key = t.scheme + "://" + t.address;
  return t;
}

// One connection: HTTP/1.1 (one request at a time) or HTTP/2 (multiplexed).
struct pconn {
  std::string key;
  bool h2 = false;
  // Null for HTTP/2, where h2c has taken over the stream.
  constant::StreamPtr top;
  // Refers to *top, so Close resets it before closing top.
  std::unique_ptr<net::AsyncStream> as;
  beast::flat_buffer buf;
  std::shared_ptr<net::http2::ClientConn> h2c;
  std::size_t inflight = 0;  // HTTP/2 requests under way (transport lock)
  Clock::time_point lastUsed = Clock::now();
  bool counted = true;  // still counted in its host's total (transport lock)

  void Close() {
    if (h2c) h2c->Close();
    as.reset();
    if (top) top->Close();
  }
};
using PConnPtr = std::shared_ptr<pconn>;

// An HTTP/1.1 connection is in idle just while unused; in use, it belongs to its request alone. An
// HTTP/2 connection stays in h2 while requests run on it. total covers both kinds, used or not,
// and new dials are held to MaxConnsPerHost by it. A waiter is woken without being given anything
// and competes again.
struct hostPool {
  std::vector<PConnPtr> idle;  // HTTP/1.1, most recently used last
  std::vector<PConnPtr> h2;
  std::size_t total = 0;  // open or being dialled
  std::vector<std::shared_ptr<singleflight::Signal>> waiters;
};

struct h1Outcome {
  Result<dohResponse> r = Unexpected(Error::New("http: no response"));
  bool keep = false;
  bool retry = false;  // a reused connection failed before any response byte
};

class h12Transport final : public httpTransport {
 public:
  explicit h12Transport(h12Options o) : o_(std::move(o)) {}
  ~h12Transport() override { Close(); }

  Task<Result<dohResponse>> RoundTrip(context::Context ctx, dohRequest req) override;
  void CloseIdleConnections() override;
  void Close() override;
  std::size_t Dialed() const { return dialed_; }
  std::size_t DialedH2() const { return dialedH2_; }

 private:
  Task<Result<std::pair<PConnPtr, bool>>> acquire(const context::Context& ctx, const Target& t);
  Task<Result<PConnPtr>> dial(const context::Context& ctx, const Target& t);
  Task<h1Outcome> h1Round(const context::Context& ctx, PConnPtr pc, const Target& t,
                          const dohRequest& req, bool reused);
  Task<Result<dohResponse>> h2Round(const context::Context& ctx, PConnPtr pc, const Target& t,
                                    const dohRequest& req);
  void release(const PConnPtr& pc, bool keep);
  // Under mu_: drops `pc` from its host's count once.
  void uncount(hostPool& p, pconn& pc) {
    // Several paths can drop the same connection: with two requests on a closing HTTP/2
    // connection, both releases get here, and without the flag total would go down twice.
    if (!pc.counted) return;
    pc.counted = false;
    --p.total;
  }
  static void Wake(std::vector<std::shared_ptr<singleflight::Signal>> ws) {
    for (auto& w : ws) w->Set();
  }

  h12Options o_;
  std::mutex mu_;
  std::map<std::string, hostPool> pools_;
  std::size_t idleCount_ = 0;
  bool closed_ = false;
  std::atomic<std::size_t> dialed_{0}, dialedH2_{0};
};

Task<Result<PConnPtr>> h12Transport::dial(const context::Context& ctx, const Target& t) {
  if (t.scheme == "https" && !o_.TLS)
    co_return Unexpected(Error::New("http: this transport has no TLS settings"));
  auto c = co_await o_.Dialer->DialContext(ctx, "tcp", t.address);
  if (!c) co_return Unexpected(c.error());
  ++dialed_;
  auto pc = std::make_shared<pconn>();
  pc->key = t.key;
  if (t.scheme == "https") {
    auto tls = std::make_unique<net::TlsConn>(std::move(*c), o_.TLS->Config, net::TlsRole::Client);
    tls->SetServerName(t.host, !o_.TLS->SkipVerify);
    // Ties ctx to the connection for the handshake. Its error is looked at first, so a cancelled
    // handshake reports the cancellation and not the stream error it caused.
    auto done = net::SetupContextForConn(ctx, *tls);
    auto hs = co_await tls->Handshake();
    Error ctxErr;
    done(&ctxErr);
    if (!ctxErr.IsNil()) co_return Unexpected(ctxErr);
    if (!hs) co_return Unexpected(hs.error());
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    // proto points into memory of the SSL object and is null if nothing was negotiated, so alpn
    // has to be used before tls is moved.
    SSL_get0_alpn_selected(tls->NativeSSL(), &proto, &len);
    std::string_view alpn(reinterpret_cast<const char*>(proto), proto ? len : 0);
    if (o_.ForceHTTP2 && alpn == "h2") {
      net::http2::Settings st;
      st.ReadIdleTimeout = o_.ReadIdleTimeout;
      auto h = net::http2::ClientConn::New(std::move(tls), st);
      if (!h) co_return Unexpected(h.error());
      pc->h2 = true;
      pc->h2c = std::move(*h);
      ++dialedH2_;
      co_return pc;
    }
    pc->top = std::move(tls);
  } else if (o_.H2PriorKnowledge) {
    net::http2::Settings st;
    st.ReadIdleTimeout = o_.ReadIdleTimeout;
    auto h = net::http2::ClientConn::New(std::move(*c), st);
    if (!h) co_return Unexpected(h.error());
    pc->h2 = true;
    pc->h2c = std::move(*h);
    ++dialedH2_;
    co_return pc;
  } else {
    pc->top = std::move(*c);
  }
  pc->as = std::make_unique<net::AsyncStream>(*pc->top);
  co_return pc;
}

// Returns a connection and whether it came from the pool. Each pass decides under the lock between
// taking a pooled connection, reserving a slot to dial, and queueing a waiter. A woken waiter
// starts over, since another caller may have been faster.
Task<Result<std::pair<PConnPtr, bool>>> h12Transport::acquire(const context::Context& ctx,
                                                              const Target& t) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    std::shared_ptr<singleflight::Signal> w;
    std::vector<PConnPtr> stale;
    PConnPtr pick;
    bool mustDial = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Unexpected(ErrNetClosing());
      auto& p = pools_[t.key];
      auto now = Clock::now();
      for (auto it = p.h2.begin(); it != p.h2.end();) {
        auto& c = *it;
        bool expired = c->inflight == 0 && now - c->lastUsed > o_.IdleConnTimeout;
        if (c->h2c->Closing() || expired) {
          uncount(p, *c);
          stale.push_back(c);
          it = p.h2.erase(it);
          continue;
        }
        // The loop goes on after a pick so that the remaining connections are swept too. Raising
        // inflight under the lock keeps CloseIdleConnections from taking this one for idle.
        if (!pick && c->h2c->CanTakeNewRequest()) {
          pick = c;
          ++c->inflight;
          c->lastUsed = now;
        }
        ++it;
      }
      // release appends with a fresh lastUsed, so the back is the most recent. If that one has
      // expired, the others have too and the loop empties the list.
      while (!pick && !p.idle.empty()) {
        auto c = p.idle.back();
        p.idle.pop_back();
        --idleCount_;
        if (now - c->lastUsed > o_.IdleConnTimeout) {
          uncount(p, *c);
          stale.push_back(c);
          continue;
        }
        pick = c;
      }
      if (!pick) {
        if (p.total < o_.MaxConnsPerHost) {
          // The slot is taken before the dial is awaited. With a limit of 2 and total at 1, the
          // first caller raises it to 2 and dials, and a second one arriving meanwhile waits.
          ++p.total;
          mustDial = true;
        } else {
          w = std::make_shared<singleflight::Signal>();
          p.waiters.push_back(w);
        }
      }
    }
    for (auto& c : stale) c->Close();
    if (pick) co_return std::pair<PConnPtr, bool>(pick, true);
    if (mustDial) {
      auto d = co_await dial(ctx, t);
      std::vector<std::shared_ptr<singleflight::Signal>> wake;
      PConnPtr drop;
      {
        std::lock_guard lock(mu_);
        // Looked up again, as the lock was free during the dial and Close may have cleared the
        // map.
        auto& p = pools_[t.key];
        if (!d || closed_) {
          --p.total;
          wake.swap(p.waiters);
          if (d) drop = *d;
        } else if ((*d)->h2) {
          (*d)->inflight = 1;
          // Listed at once with this caller's request counted, so others can share it. A new
          // HTTP/1.1 connection isn't listed; it enters idle through release.
          p.h2.push_back(*d);
          wake.swap(p.waiters);  // they may share it
        }
      }
      Wake(std::move(wake));
      if (drop) {
        drop->Close();
        co_return Unexpected(ErrNetClosing());
      }
      if (!d) co_return Unexpected(d.error());
      co_return std::pair<PConnPtr, bool>(*d, false);
    }
    auto race = w->AsyncWait() || ctx.Wait();
    co_await std::move(race);
    // A set signal has already been taken off the list by whoever woke it, so just an unset one
    // has to be removed here.
    if (!w->IsSet() && ctx.Done()) {
      std::lock_guard lock(mu_);
      auto& ws = pools_[t.key].waiters;
      ws.erase(std::remove(ws.begin(), ws.end(), w), ws.end());
      co_return Unexpected(ctx.Err());
    }
  }
}

// HTTP/2 connections stay listed unless closing. keep matters for HTTP/1.1 alone, and a connection
// beyond MaxIdleConns is closed. All waiters of the host are woken, as this may have freed a
// stream, an idle connection or a slot.
void h12Transport::release(const PConnPtr& pc, bool keep) {
  std::vector<std::shared_ptr<singleflight::Signal>> wake;
  bool close = false;
  {
    std::lock_guard lock(mu_);
    auto& p = pools_[pc->key];
    pc->lastUsed = Clock::now();
    if (pc->h2) {
      --pc->inflight;
      if (pc->h2c->Closing() || closed_) {
        uncount(p, *pc);
        p.h2.erase(std::remove(p.h2.begin(), p.h2.end(), pc), p.h2.end());
        close = true;
      }
    } else if (keep && !closed_ && idleCount_ < o_.MaxIdleConns) {
      p.idle.push_back(pc);
      ++idleCount_;
    } else {
      uncount(p, *pc);
      close = true;
    }
    wake.swap(p.waiters);
  }
  if (close) pc->Close();
  Wake(std::move(wake));
}

void h12Transport::CloseIdleConnections() {
  std::vector<PConnPtr> idle;
  std::vector<std::shared_ptr<singleflight::Signal>> wake;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, p] : pools_) {
      for (auto& c : p.idle) {
        uncount(p, *c);
        idle.push_back(c);
      }
      p.idle.clear();
      for (auto it = p.h2.begin(); it != p.h2.end();) {
        if ((*it)->inflight == 0) {
          uncount(p, **it);
          idle.push_back(*it);
          it = p.h2.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& w : p.waiters) wake.push_back(w);
      p.waiters.clear();
    }
    idleCount_ = 0;
  }
  for (auto& c : idle) c->Close();
  Wake(std::move(wake));
}

// Also closes HTTP/2 connections with requests under way. HTTP/1.1 connections in use are in no
// list; release closes them because closed_ is set. Woken waiters find closed_ in acquire and
// return ErrNetClosing.
void h12Transport::Close() {
  std::vector<PConnPtr> all;
  std::vector<std::shared_ptr<singleflight::Signal>> wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [key, p] : pools_) {
      for (auto& c : p.idle) all.push_back(c);
      for (auto& c : p.h2) all.push_back(c);
      for (auto& w : p.waiters) wake.push_back(w);
    }
    pools_.clear();
    idleCount_ = 0;
  }
  for (auto& c : all) c->Close();
  Wake(std::move(wake));
}

Task<h1Outcome> h12Transport::h1Round(const context::Context& ctx, PConnPtr pc, const Target& t,
                                      const dohRequest& req, bool reused) {
  h1Outcome out;
  auto done = net::SetupContextForConn(ctx, *pc->top);
  // Detaches ctx from the connection and prefers its error to e. done is cleared, so a second call
  // doesn't run it again.
  auto finish = [&](Error e) {
    Error ctxErr;
    if (done) done(&ctxErr);
    done = nullptr;
    return ctxErr.IsNil() ? e : ctxErr;
  };
  bhttp::request<bhttp::empty_body> rq{bhttp::verb::get, t.path, 11};
  rq.set(bhttp::field::host, t.authority);
  for (const auto& [name, value] : req.Header) rq.set(name, value);
  auto wr = co_await bhttp::async_write(*pc->as, rq, kToken);
  if (auto ec = std::get<0>(wr)) {
    // The server may have closed a reused connection while it was idle; on a fresh one the failure
    // is real. A cancelled request isn't repeated.
    out.retry = reused && !ctx.Done();
    out.r = Unexpected(finish(FromBeast(ec)));
    co_return out;
  }
  auto parser = std::make_unique<bhttp::response_parser<bhttp::string_body>>();
  for (int interim = 0;; ++interim) {
    // A parser handles one message, so each interim response needs a new one. pc->buf stays, as it
    // may already hold the next head.
    parser = std::make_unique<bhttp::response_parser<bhttp::string_body>>();
    parser->header_limit(kMaxHead);
    parser->body_limit(boost::none);  // a long body is the body read's failure, below
    auto rh = co_await bhttp::async_read_header(*pc->as, pc->buf, *parser, kToken);
    if (auto ec = std::get<0>(rh)) {
      out.retry = reused && interim == 0 && !parser->got_some() && !ctx.Done() &&
                  (ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset ||
                   ec == asio::error::eof || ec == asio::error::broken_pipe);
      out.r = Unexpected(finish(FromBeast(ec)));
      co_return out;
    }
    unsigned code = parser->get().result_int();
    if (code < 100 || code >= 200 || code == 101) break;
    if (interim + 1 >= kMaxInterim) {
      out.r = Unexpected(finish(Error::New("net/http: too many 1xx informational responses")));
      co_return out;
    }
  }
  dohResponse resp;
  resp.StatusCode = static_cast<int>(parser->get().result_int());
  resp.Location = std::string(parser->get()[bhttp::field::location]);
  auto length = parser->content_length();
  // A declared length of 70000 fails here without reading the body; chunked bodies have no length
  // and are caught by the limit below. Status and Location are still returned, and keep stays
  // false because the body is left unread on the connection.
  if (length && *length > kMaxDoHBody) {
    resp.Body = Unexpected(finish(BodyTooLarge()));
    out.r = std::move(resp);
    co_return out;
  }
  parser->body_limit(kMaxDoHBody);
  auto rb = co_await bhttp::async_read(*pc->as, pc->buf, *parser, kToken);
  if (auto ec = std::get<0>(rb)) {
    resp.Body = Unexpected(finish(FromBeast(ec)));
  } else {
    // Even a complete body is discarded if ctx ended meanwhile, and the connection isn't kept
    // then.
    Error e = finish(Error());
    if (e.IsNil()) {
      resp.Body = std::move(parser->get().body());
      out.keep = parser->keep_alive();
    } else {
      resp.Body = Unexpected(e);
    }
  }
  out.r = std::move(resp);
  co_return out;
}

Task<Result<dohResponse>> h12Transport::h2Round(const context::Context& ctx, PConnPtr pc,
                                                const Target& t, const dohRequest& req) {
  net::http2::Request hr;
  hr.Method = "GET";
  hr.Scheme = t.scheme;
  hr.Authority = t.authority;
  hr.Path = t.path;
  for (const auto& [name, value] : req.Header) {
    std::string n = name;
    // HTTP/2 requires lower-case field names.
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    hr.Headers.push_back({std::move(n), value});
  }
  auto ctxOr = [&](Error e) { return ctx.Done() ? ctx.Err() : e; };
  auto opened = co_await pc->h2c->Open(std::move(hr));
  if (!opened) co_return Unexpected(ctxOr(opened.error()));
  std::shared_ptr<net::http2::ClientStream> st = *opened;
  // Cancels this stream alone, so other requests on the connection go on. The callback holds its
  // own reference to the stream.
  std::function<void()> onDone = [st] { st->Cancel(); };
  auto reg = ctx.OnDone(std::move(onDone));
  auto cw = co_await st->CloseWrite();
  if (!cw) co_return Unexpected(ctxOr(cw.error()));
  auto head = co_await st->WaitHead();
  if (!head) co_return Unexpected(ctxOr(head.error()));
  dohResponse resp;
  resp.StatusCode = st->Head().Status;
  resp.Location = st->Head().Get("location");
  std::string body;
  // Left uninitialised: zeroing a chunk per request showed up in profiles.
  constexpr std::size_t kChunk = 4096;
  std::unique_ptr<std::byte[]> room(new std::byte[kChunk]);
  std::span<std::byte> buf(room.get(), kChunk);
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n) {
      if (!n.error().Is(ErrEOF())) resp.Body = Unexpected(ctxOr(n.error()));
      break;
    }
    // Checked before appending: 15 full chunks make 61440 bytes, and a full 16th would make 65536,
    // one over the limit. Cancelling the stream spares the connection.
    if (body.size() + *n > kMaxDoHBody) {
      st->Cancel();
      resp.Body = Unexpected(BodyTooLarge());
      break;
    }
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (resp.Body) resp.Body = std::move(body);
  co_return resp;
}

Task<Result<dohResponse>> h12Transport::RoundTrip(context::Context ctx, dohRequest req) {
  auto t = ParseTarget(req.URL);
  if (!t) co_return Unexpected(t.error());
  if (ctx.Done()) co_return Unexpected(ctx.Err());
  // At most one repeat. release has run by then with keep false, so the dead connection is out of
  // the pool before acquire is asked again.
  for (int attempt = 0;; ++attempt) {
    auto got = co_await acquire(ctx, *t);
    if (!got) co_return Unexpected(got.error());
    PConnPtr pc = got->first;
    bool reused = got->second;
    if (pc->h2) {
      auto r = co_await h2Round(ctx, pc, *t, req);
      release(pc, true);
      co_return r;
    }
    auto out = co_await h1Round(ctx, pc, *t, req, reused);
    release(pc, out.keep);
    if (out.retry && attempt == 0) continue;  // the server had closed the idle connection
    co_return std::move(out.r);
  }
}

}  // namespace

TransportPtr NewH12Transport(h12Options opts) {
  return std::make_shared<h12Transport>(std::move(opts));
}

// Counts successful dials, including ones whose TLS handshake failed later; 0 for any other
// transport type.
std::size_t DialedConns(const httpTransport& t) {
  auto* h = dynamic_cast<const h12Transport*>(&t);
  return h ? h->Dialed() : 0;
}

std::size_t H2Conns(const httpTransport& t) {
  auto* h = dynamic_cast<const h12Transport*>(&t);
  return h ? h->DialedH2() : 0;
}

Task<Result<dohResponse>> httpClient::Do(context::Context ctx, dohRequest req) {
  auto [tctx, cancel] = context::WithTimeout(ctx, timeout_);
  // Runs cancel on each way out of the coroutine, so the timeout context doesn't stay active after
  // the call.
  struct Cancel {
    context::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
  // The caller's context is asked first: its end also ends tctx, and the other order would report
  // a cancel as a timeout.
  auto mapErr = [&](Error e) {
    if (ctx.Done()) return ctx.Err();
    if (tctx.Done()) return Errorf("http: client timeout (%dms) exceeded: %w", ms, ErrTimeout());
    return e;
  };
  for (int redirects = 0;; ++redirects) {
    auto r = co_await transport_->RoundTrip(tctx, req);
    if (!r) co_return Unexpected(mapErr(r.error()));
    if (!r->Body) r->Body = Unexpected(mapErr(r->Body.error()));
    int code = r->StatusCode;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (!redirect || r->Location.empty()) co_return r;
    // With a limit of 10, ten redirects are followed and the eleventh is an error.
    if (redirects + 1 > kMaxRedirects)
      co_return Unexpected(Errorf("stopped after %d redirects", kMaxRedirects));
    auto base = urls::parse_uri(req.URL);
    auto ref = urls::parse_uri_reference(r->Location);
    if (!base || !ref)
      co_return Unexpected(Errorf("failed to parse Location header %q", r->Location));
    urls::url next;
    // Relative references are resolved against the current URL: /found after /moved stays on the
    // same scheme, host and port, and so in the same pool. The headers in req are sent again
    // unchanged.
    if (auto res = urls::resolve(*base, *ref, next); !res)
      co_return Unexpected(Errorf("failed to parse Location header %q", r->Location));
    req.URL = std::string(next.buffer());
  }
}

}  // namespace veyra::dns
