#include "engine/listener/http/server.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <deque>
#include <mutex>
#include <optional>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/async_stream.h"
#include "engine/common/net/buffered_conn.h"
#include "engine/common/net/pipe.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/utils/base64.h"
#include "engine/component/ca/ca.h"
#include "engine/log/log.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::listener::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace socks5 = transport::socks5;
using bhttp::field;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxIdle = 100;
// Body bytes moved per step; the read buffers get this much room while a body flows (Beast
// reads only the free capacity of a buffer, at least 512 bytes).
constexpr std::size_t kChunk = 32 * 1024;
// Interim (1xx) answers tolerated before the final one.
constexpr int kMaxInterim = 5;

using Request = bhttp::request<bhttp::buffer_body>;
using Response = bhttp::response<bhttp::buffer_body>;
using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

std::mutex timeoutsMu;
ClientTimeouts timeouts;

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

void MakeRoom(beast::flat_buffer& b) {
  if (b.capacity() - b.size() < kChunk) b.reserve(b.size() + kChunk);
}
// An idle connection keeps no body room.
void DropRoom(beast::flat_buffer& b) {
  if (b.size() == 0 && b.capacity() > 4096) b.shrink_to_fit();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(',');
    out.push_back(Trim(s.substr(0, i)));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

template <class Fields>
void RemoveProxyHeaders(Fields& f) {
  f.erase("Proxy-Connection");
  f.erase(field::proxy_authenticate);
  f.erase(field::proxy_authorization);
}

template <class Fields>
void RemoveHopByHopHeaders(Fields& f) {
  RemoveProxyHeaders(f);
  f.erase(field::te);
  f.erase(field::trailer);
  f.erase("Trailers");
  f.erase(field::transfer_encoding);
  f.erase(field::upgrade);
  auto it = f.find(field::connection);
  if (it == f.end()) return;
  std::string first(it->value());
  f.erase(field::connection);
  for (auto name : SplitComma(first))
    if (!name.empty()) f.erase(beast::string_view(name.data(), name.size()));
}

template <class Fields>
bool IsUpgradeRequest(const Fields& f) {
  for (auto it = f.find(field::connection); it != f.end() && it->name() == field::connection;
       ++it) {
    for (auto tok : SplitComma(std::string_view(it->value().data(), it->value().size())))
      if (Lower(tok) == "upgrade") return true;
  }
  return false;
}

struct Target {
  std::string scheme, authority, path;
};

// Absolute form "scheme://authority/path"; anything else yields no scheme and no authority.
Target ParseTarget(std::string_view t) {
  Target out;
  auto colon = t.find("://");
  if (colon == std::string_view::npos || colon == 0) {
    out.path = std::string(t);
    return out;
  }
  for (char c : t.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      out.path = std::string(t);
      return out;
    }
  out.scheme = Lower(t.substr(0, colon));
  auto rest = t.substr(colon + 3);
  auto slash = rest.find_first_of("/?#");
  auto auth = rest.substr(0, slash);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  out.authority = std::string(auth);
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!out.path.empty() && out.path[0] != '/') out.path.insert(0, "/");
  if (auto h = out.path.find('#'); h != std::string::npos) out.path.resize(h);
  return out;
}

// host:port for a dial: the authority's port, else the scheme's default.
std::string DialAddress(const Target& t) {
  if (auto hp = netip::SplitHostPort(t.authority)) return t.authority;
  std::string host = t.authority;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return netip::JoinHostPort(host, t.scheme == "https" ? "443" : "80");
}

// A CONNECT authority names a host and a port in 1-65535; without a port it means port 80.
bool DiallableAuthority(std::string_view authority) {
  auto hp = netip::SplitHostPort(authority);
  if (!hp) return !authority.empty();
  const auto& port = hp->second;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  return !hp->first.empty() && ec == std::errc() && p == port.data() + port.size() && v >= 1 &&
         v <= 65535;
}

struct AuthResult {
  std::optional<bhttp::status> answer;
  std::string user;
};

AuthResult Authenticate(const Request& req, const auth::AuthenticatorPtr& authenticator,
                        const constant::Addr& from) {
  std::string cred;
  if (auto it = req.find(field::proxy_authorization); it != req.end())
    cred = ParseBasicProxyAuthorization(std::string_view(it->value().data(), it->value().size()));
  if (cred.empty() && authenticator) return {bhttp::status::proxy_authentication_required, ""};
  std::string user, pass;
  bool decoded = false;
  if (auto text = utils::DecodeBase64(cred)) {
    if (auto i = text->find(':'); i != std::string::npos) {
      user = text->substr(0, i);
      pass = text->substr(i + 1);
      decoded = true;
    }
  }
  std::string src = from ? from->String() : "";
  if (!authenticator || (decoded && authenticator->Verify(user, pass))) {
    log::Debugln("Auth success from %s -> %s", src, user);
    return {std::nullopt, user};
  }
  log::Infoln("Auth failed from %s", src);
  return {bhttp::status::forbidden, user};
}

// "Expect: 100-continue" of an HTTP/1.1 request.
bool ExpectsContinue(const Request& req) {
  if (req.version() < 11) return false;
  auto it = req.find(field::expect);
  if (it == req.end()) return false;
  for (auto tok : SplitComma(View(it->value())))
    if (Lower(tok) == "100-continue") return true;
  return false;
}

// 1xx answers other than 101 precede the final answer; 101 is final.
bool IsInterim(const ResponseParser& rp) {
  auto code = rp.get().result_int();
  return code >= 100 && code < 200 && code != 101;
}

void NewResponseParser(std::optional<ResponseParser>& rp, bool headRequest) {
  rp.emplace();
  rp->header_limit(kMaxHeadSize);
  rp->body_limit(boost::none);
  if (headRequest) rp->skip(true);
}

// One upstream connection of the per-connection client: a pipe end into the routing core, or
// TLS over one.
struct Upstream {
  constant::StreamPtr end;
  net::AsyncStream as;
  beast::flat_buffer buf;
  std::string key;
  constant::Deadline idleSince{};
  explicit Upstream(constant::StreamPtr e) : end(std::move(e)), as(*end) {}
  ~Upstream() {
    if (end) end->Close();
  }
};

// The client context for "https" origins: the trust store as it is now (a cached context would
// keep a store that a reset has replaced).
std::shared_ptr<asio::ssl::context> OriginTLSConfig() {
  return component::ca::GetGlobalTLSConfig();
}

enum class Outcome { Done, Failed, Broken };
// How the wait for "100 Continue" ended.
enum class ContinueWait { Continue, Final, Failed };

class Session {
 public:
  Session(constant::StreamPtr c, constant::Tunnel* tunnel, auth::AuthStorePtr store,
          in::Additions additions)
      : tunnel_(tunnel),
        store_(std::move(store)),
        adds_(std::move(additions)),
        client_(net::NewBufferedConn(std::move(c))),
        as_(*client_),
        timeouts_(GetClientTimeouts()),
        sweep_(client_->GetExecutor()) {}

  Task<void> Run() {
    using namespace asio::experimental::awaitable_operators;
    co_await (Loop() || SweepIdle());
    idle_.clear();
    if (client_) client_->Close();
  }

 private:
  Task<void> Loop() {
    adds_.push_back(in::Placeholder);
    auto authenticator = store_ ? store_->Authenticator() : nullptr;
    bool trusted = !authenticator;
    for (;;) {
      bhttp::request_parser<bhttp::buffer_body> p;
      p.header_limit(kMaxHeadSize);
      p.body_limit(boost::none);
      // Bytes of the head may already be buffered; the bound covers the whole head.
      client_->SetReadDeadline(HandshakeDeadline());
      auto [ec, n] = co_await bhttp::async_read_header(as_, buf_, p, kToken);
      if (ec) co_return;  // end of stream, a malformed head or too slow: no answer
      client_->SetReadDeadline({});
      auto& req = p.get();
      auto pc = req.find("Proxy-Connection");
      bool keepAlive =
          pc != req.end() &&
          Lower(Trim(std::string_view(pc->value().data(), pc->value().size()))) == "keep-alive";
      auto auth = Authenticate(req, authenticator, client_->RemoteAddr());
      if (!auth.answer) trusted = true;
      adds_.back() = in::WithInUser(auth.user);

      std::optional<bhttp::status> answer;
      if (!trusted) {
        answer = auth.answer;
      } else if (req.method() == bhttp::verb::connect) {
        co_await Connect(req);
        co_return;
      } else {
        Target t = ParseTarget(std::string_view(req.target().data(), req.target().size()));
        if (IsUpgradeRequest(req)) {
          co_await Upgrade(p, t);
          co_return;
        }
        if (auth.user != lastUser_) {
          idle_.clear();
          lastUser_ = auth.user;
        }
        std::string host = !t.authority.empty() ? t.authority : std::string(req[field::host]);
        RemoveHopByHopHeaders(req);
        std::string dial = t.scheme.empty() || t.authority.empty() ? "" : DialAddress(t);
        host = RemoveExtraHTTPHostPort(host);
        req.set(field::host, host);
        if (t.scheme.empty() || host.empty()) {
          answer = bhttp::status::bad_request;
        } else {
          auto r = co_await Forward(p, t, dial, keepAlive);
          if (r == Outcome::Broken) co_return;
          if (r == Outcome::Failed) answer = bhttp::status::bad_gateway;
        }
      }
      if (answer) {
        if (!co_await WriteAnswer(*answer, req.version(), keepAlive)) co_return;
        // A body nobody read would be taken for the next request.
        if (!p.is_done()) co_return;
      }
      if (!keepAlive) co_return;
    }
  }

  // Closes pooled upstreams once they have been idle for the idle limit. The pool is in idle
  // order, oldest first; a push into an empty pool cancels the wait to re-arm it.
  Task<void> SweepIdle() {
    for (;;) {
      sweep_.expires_at(idle_.empty() ? constant::Deadline::max()
                                      : idle_.front()->idleSince + timeouts_.IdleConn);
      co_await sweep_.async_wait(kToken);
      if ((co_await asio::this_coro::cancellation_state).cancelled() !=
          asio::cancellation_type::none)
        co_return;
      auto now = constant::DeadlineClock::now();
      while (!idle_.empty() && idle_.front()->idleSince + timeouts_.IdleConn <= now)
        idle_.pop_front();
    }
  }

  void PutIdle(std::unique_ptr<Upstream> up) {
    up->idleSince = constant::DeadlineClock::now();
    if (idle_.empty()) sweep_.cancel();
    idle_.push_back(std::move(up));
  }

  Task<bool> WriteAnswer(bhttp::status s, unsigned version, bool keepAlive) {
    bhttp::response<bhttp::empty_body> res{s, version};
    if (s == bhttp::status::proxy_authentication_required)
      res.set(field::proxy_authenticate, "Basic");
    SetConnectionFields(res, keepAlive);
    // On a connection that stays open the client can only find the end of a body-less answer
    // from its length; without it an HTTP/1.1 client waits for a body until the close.
    if (keepAlive) res.set(field::content_length, "0");
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    auto [ec, n] = co_await bhttp::async_write(as_, sr, kToken);
    co_return !ec;
  }

  template <class Msg>
  static void SetConnectionFields(Msg& m, bool keepAlive) {
    if (keepAlive) {
      m.set("Proxy-Connection", "keep-alive");
      m.set(field::connection, "keep-alive");
      m.set(field::keep_alive, "timeout=4");
    } else {
      m.set(field::connection, "close");
    }
  }

  Task<void> Connect(Request& req) {
    // A port that cannot be dialled is the client's mistake: answered at once, never dialled.
    if (!DiallableAuthority(View(req.target()))) {
      co_await WriteAnswer(bhttp::status::bad_request, req.version(), false);
      co_return;
    }
    std::string line = Sprintf("HTTP/%d.%d %03d %s\r\n\r\n", req.version() / 10, req.version() % 10,
                               200, "Connection established");
    if (!co_await client_->Write(std::as_bytes(std::span(line.data(), line.size())))) co_return;
    std::string authority(req.target());
    auto md = in::NewHTTPS(authority, *client_, adds_);
    StreamPtr out = net::WarpConnWithBioReader(std::move(client_), TakeBuffered(buf_));
    tunnel_->HandleTCPConn(std::move(out), std::move(md));
  }

  static std::vector<std::byte> TakeBuffered(beast::flat_buffer& b) {
    auto d = b.data();
    std::vector<std::byte> out(static_cast<const std::byte*>(d.data()),
                               static_cast<const std::byte*>(d.data()) + d.size());
    b.consume(b.size());
    return out;
  }

  using StreamPtr = constant::StreamPtr;

  // A new upstream for `address` (host:port) through the routing core.
  Task<Result<std::unique_ptr<Upstream>>> Dial(const std::string& scheme,
                                               const std::string& address) {
    auto sa = socks5::ParseAddr(address);
    if (sa.empty()) co_return Unexpected(socks5::Error{socks5::kErrAddressNotSupported}.AsError());
    auto [mine, theirs] = net::Pipe(client_->GetExecutor());
    auto md = in::NewHTTP(sa.Bytes(), *client_, adds_);
    tunnel_->HandleTCPConn(std::move(theirs), std::move(md));
    if (scheme != "https") co_return std::make_unique<Upstream>(std::move(mine));
    // The client speaks TLS to the origin itself and checks it as any client does.
    auto tls =
        std::make_unique<net::TlsConn>(std::move(mine), OriginTLSConfig(), net::TlsRole::Client);
    auto hp = netip::SplitHostPort(address);
    tls->SetServerName(hp ? hp->first : address);
    tls->SetDeadline(constant::DeadlineClock::now() + timeouts_.TLSHandshake);
    auto hs = co_await tls->Handshake();
    tls->SetDeadline({});
    if (!hs) co_return Unexpected(hs.error());
    co_return std::make_unique<Upstream>(std::move(tls));
  }

  // The most recently pooled upstream for `key`: the older ones are the first to expire.
  std::unique_ptr<Upstream> TakeIdle(const std::string& key) {
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key == key) {
        auto u = std::move(*it);
        idle_.erase(std::next(it).base());
        return u;
      }
    }
    return nullptr;
  }

  // Sends the request (body streamed from the client) and relays the response.
  Task<Outcome> Forward(bhttp::request_parser<bhttp::buffer_body>& p, const Target& t,
                        const std::string& dial, bool& keepAlive) {
    if (t.scheme != "http" && t.scheme != "https") co_return Outcome::Failed;
    auto& req = p.get();
    bool chunked = p.chunked();
    if (chunked) req.chunked(true);
    req.target(t.path);
    std::string key = t.scheme + "://" + dial;
    bool replayable = p.is_done();
    for (int attempt = 0;; ++attempt) {
      auto up = TakeIdle(key);
      bool reused = up != nullptr;
      if (!up) {
        auto d = co_await Dial(t.scheme, dial);
        if (!d) co_return Outcome::Failed;
        up = std::move(*d);
        up->key = key;
      }
      bool sentAny = false, reusable = false;
      auto r = co_await Exchange(p, *up, keepAlive, sentAny, reusable);
      if (r == Outcome::Failed && reused && replayable && !sentAny && attempt == 0) continue;
      if (r == Outcome::Done && reusable) PutIdle(std::move(up));
      co_return r;
    }
  }

  // `sentAny`: whether anything reached the client; `reusable`: the upstream may be pooled.
  Task<Outcome> Exchange(bhttp::request_parser<bhttp::buffer_body>& p, Upstream& up,
                         bool& keepAlive, bool& sentAny, bool& reusable) {
    auto& req = p.get();
    bool headRequest = req.method() == bhttp::verb::head;
    std::array<char, kChunk> chunk;
    std::optional<ResponseParser> rp;
    int interim = 0;
    bool answered = false;  // the final answer came before the body was sent
    {
      bhttp::request_serializer<bhttp::buffer_body> sr{req};
      if (p.is_done()) {
        req.body().data = nullptr;
        req.body().size = 0;
        req.body().more = false;
      }
      auto [ec, n] = co_await bhttp::async_write_header(up.as, sr, kToken);
      if (ec) co_return Outcome::Failed;
      if (!p.is_done() && ExpectsContinue(req)) {
        auto w = co_await AwaitContinue(up, rp, headRequest, interim);
        if (w == ContinueWait::Failed) co_return Outcome::Failed;
        answered = w == ContinueWait::Final;
        if (!answered) {
          // The client waits for this before it sends the body it announced.
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          sentAny = true;
          if (!co_await client_->Write(std::as_bytes(std::span(kContinue))))
            co_return Outcome::Broken;
        }
      }
      if (!p.is_done()) MakeRoom(buf_);
      while (!answered && !sr.is_done()) {
        if (!p.is_done()) {
          req.body().data = chunk.data();
          req.body().size = chunk.size();
          // What one read brings goes on at once (async_read would wait for a full chunk).
          auto [rec, rn] = co_await bhttp::async_read_some(as_, buf_, p, kToken);
          if (rec == bhttp::error::need_buffer) rec = {};
          if (rec) co_return Outcome::Broken;
          req.body().size = chunk.size() - req.body().size;
          req.body().data = chunk.data();
          req.body().more = !p.is_done();
          // As for the answer: no empty chunk, which would end the body early.
          if (req.body().size == 0) {
            if (req.body().more) continue;
            req.body().data = nullptr;
          }
        } else {
          req.body().data = nullptr;
          req.body().size = 0;
          req.body().more = false;
        }
        auto [wec, wn] = co_await bhttp::async_write(up.as, sr, kToken);
        if (wec == bhttp::error::need_buffer) wec = {};
        if (wec) co_return Outcome::Failed;
      }
    }

    if (!answered) {
      if (!rp) NewResponseParser(rp, headRequest);
      for (;;) {
        bool clientGone = false;
        auto ec = co_await ReadResponseHead(up, *rp, clientGone);
        if (clientGone) co_return Outcome::Broken;
        if (ec) co_return Outcome::Failed;
        if (!IsInterim(*rp)) break;
        if (++interim > kMaxInterim) co_return Outcome::Failed;
        NewResponseParser(rp, headRequest);
      }
    }
    // A body left unread would be taken for the next request.
    if (!p.is_done()) keepAlive = false;
    auto& res = rp->get();
    bool upstreamKeep = res.keep_alive();
    bool hasLength = rp->content_length().has_value();
    bool upChunked = rp->chunked();
    RemoveHopByHopHeaders(res);
    if (upChunked) {
      res.chunked(true);
    } else if (!hasLength && !rp->is_done()) {
      // Delimited by the upstream's end: the client learns the end from chunks or the close.
      upstreamKeep = false;
      if (res.version() >= 11)
        res.chunked(true);
      else
        keepAlive = false;
    }
    SetConnectionFields(res, keepAlive);
    sentAny = true;
    bhttp::response_serializer<bhttp::buffer_body> sr{res};
    if (rp->is_done()) {
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
    }
    // A body that passes as it is (of a known length, or until the upstream's end) and did not
    // all come with the head needs no parser: the head leaves with the bytes that came with it,
    // the rest is copied straight, spliced socket to socket where the relay behind the
    // upstream's pipe reads a plain socket and the client is one.
    std::size_t left = hasLength ? static_cast<std::size_t>(*rp->content_length()) : SIZE_MAX;
    if (!rp->is_done() && !res.chunked() && up.buf.size() < left) {
      std::size_t first = up.buf.size();
      res.body().data = const_cast<void*>(up.buf.data().data());
      res.body().size = first;
      res.body().more = true;
      auto [wec, wn] = co_await bhttp::async_write(as_, sr, kToken);
      if (wec == bhttp::error::need_buffer) wec = {};
      if (wec) co_return Outcome::Broken;
      up.buf.consume(first);
      left -= first;
      auto n = co_await net::CopyUpTo(*up.end, *client_, left);
      if (!n || (hasLength && *n < left)) co_return Outcome::Broken;
      reusable = upstreamKeep && hasLength && p.is_done() && idle_.size() < kMaxIdle;
      DropRoom(up.buf);
      DropRoom(buf_);
      co_return Outcome::Done;
    }
    // A head whose body bytes came with it leaves with them in one write; otherwise it goes
    // first, so a slow body does not hold it back.
    if (!rp->is_done() && up.buf.size() == 0) {
      auto [hec, hn] = co_await bhttp::async_write_header(as_, sr, kToken);
      if (hec) co_return Outcome::Broken;
    }
    if (!rp->is_done()) MakeRoom(up.buf);
    while (!sr.is_done()) {
      if (!rp->is_done()) {
        res.body().data = chunk.data();
        res.body().size = chunk.size();
        auto [rec, rn] = co_await bhttp::async_read_some(up.as, up.buf, *rp, kToken);
        if (rec == bhttp::error::need_buffer) rec = {};
        bool ended = false;  // a body delimited by the upstream's end
        if (rec == bhttp::error::partial_message || rec == asio::error::eof) {
          if (hasLength || upChunked) co_return Outcome::Broken;
          rec = {};
          ended = true;
        }
        if (rec) co_return Outcome::Broken;
        res.body().size = chunk.size() - res.body().size;
        res.body().data = chunk.data();
        res.body().more = !rp->is_done() && !ended;
        // Chunk framing alone: nothing to pass on. An empty buffer would go out as an empty
        // chunk, which ends a chunked body, so the end is written as "no buffer".
        if (res.body().size == 0) {
          if (res.body().more) continue;
          res.body().data = nullptr;
        }
      } else {
        res.body().data = nullptr;
        res.body().size = 0;
        res.body().more = false;
      }
      auto [wec, wn] = co_await bhttp::async_write(as_, sr, kToken);
      if (wec == bhttp::error::need_buffer) wec = {};
      if (wec) co_return Outcome::Broken;
      if (!res.body().more) break;  // that write carried the end of the message
    }
    reusable = upstreamKeep && rp->is_done() && p.is_done() && idle_.size() < kMaxIdle;
    DropRoom(up.buf);
    DropRoom(buf_);
    co_return Outcome::Done;
  }

  // After the head of a request that expects "100 Continue": reads the upstream's answers for
  // up to the expect-continue wait. Interim answers are consumed (and counted); a final one is
  // left parsed in `rp`. When the wait ends first, `rp` keeps what it has and the head read
  // goes on after the body.
  Task<ContinueWait> AwaitContinue(Upstream& up, std::optional<ResponseParser>& rp,
                                   bool headRequest, int& interim) {
    auto w = ContinueWait::Continue;
    NewResponseParser(rp, headRequest);
    up.end->SetReadDeadline(constant::DeadlineClock::now() + timeouts_.ExpectContinue);
    for (;;) {
      // A read ended by the deadline loses no bytes; the parser holds no partial head.
      auto [ec, n] = co_await bhttp::async_read_header(up.as, up.buf, *rp, kToken);
      if (ec == asio::error::timed_out) break;
      if (ec) {
        w = ContinueWait::Failed;
        break;
      }
      if (!IsInterim(*rp)) {
        w = ContinueWait::Final;
        break;
      }
      if (++interim > kMaxInterim) {
        w = ContinueWait::Failed;
        break;
      }
      bool isContinue = rp->get().result() == bhttp::status::continue_;
      NewResponseParser(rp, headRequest);
      if (isContinue) break;
    }
    up.end->SetReadDeadline({});
    co_return w;
  }

  // Reads the upstream's response head. Meanwhile one byte of the client is awaited (not
  // consumed): a client that leaves aborts the exchange instead of leaving it to a slow
  // upstream. Bytes the client already sent ahead need no watch.
  Task<boost::system::error_code> ReadResponseHead(Upstream& up, ResponseParser& rp,
                                                   bool& clientGone) {
    if (buf_.size() > 0 || client_->Buffered() > 0) {
      auto [ec, n] = co_await bhttp::async_read_header(up.as, up.buf, rp, kToken);
      co_return ec;
    }
    using namespace asio::experimental::awaitable_operators;
    bool headDone = false;
    boost::system::error_code headEc;
    auto head = [&]() -> Task<void> {
      auto [ec, n] = co_await bhttp::async_read_header(up.as, up.buf, rp, kToken);
      headEc = ec;
      headDone = true;
      client_->SetReadDeadline(constant::DeadlineClock::now());  // ends the watch at once
    };
    auto watch = [&]() -> Task<void> {
      auto r = co_await client_->Peek(1);
      if (headDone) co_return;
      if (!r) {
        clientGone = true;
        up.end->Close();  // ends the head read
        co_return;
      }
      // The client sent its next request early: only the head read may end the wait.
      asio::steady_timer forever(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
      co_await forever.async_wait(kToken);
    };
    co_await (head() || watch());
    client_->SetReadDeadline({});
    if (clientGone) co_return asio::error::connection_aborted;
    if (!headDone) co_return asio::error::operation_aborted;
    co_return headEc;
  }

  Task<void> Upgrade(bhttp::request_parser<bhttp::buffer_body>& p, const Target& t) {
    auto& req = p.get();
    std::string host = !t.authority.empty() ? t.authority : std::string(req[field::host]);
    RemoveProxyHeaders(req);
    host = RemoveExtraHTTPHostPort(host);
    req.set(field::host, host);
    std::string target = host;
    if (!netip::SplitHostPort(host)) {
      if (host.find(':') != std::string::npos && host.front() != '[') target = "[" + host + "]";
      target += ":80";
    }
    auto sa = socks5::ParseAddr(target);
    if (sa.empty()) co_return;
    auto [mine, theirs] = net::Pipe(client_->GetExecutor());
    tunnel_->HandleTCPConn(std::move(theirs), in::NewHTTP(sa.Bytes(), *client_, adds_));
    Upstream up(std::move(mine));
    if (!t.scheme.empty()) req.target(t.path);
    req.body().data = nullptr;
    req.body().size = 0;
    req.body().more = false;
    {
      bhttp::request_serializer<bhttp::buffer_body> sr{req};
      auto [ec, n] = co_await bhttp::async_write(up.as, sr, kToken);
      if (ec && ec != bhttp::error::need_buffer) co_return;
    }
    bhttp::response_parser<bhttp::empty_body> rp;
    rp.header_limit(kMaxHeadSize);
    auto [ec, n] = co_await bhttp::async_read_header(up.as, up.buf, rp, kToken);
    if (ec) co_return;
    auto res = rp.release();
    RemoveProxyHeaders(res);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    auto [wec, wn] = co_await bhttp::async_write_header(as_, sr, kToken);
    if (wec || res.result() != bhttp::status::switching_protocols) co_return;
    StreamPtr upside = net::WarpConnWithBioReader(std::move(up.end), TakeBuffered(up.buf));
    up.end = nullptr;
    StreamPtr down = net::WarpConnWithBioReader(std::move(client_), TakeBuffered(buf_));
    co_await net::Relay(*upside, *down);
  }

  constant::Tunnel* tunnel_;
  auth::AuthStorePtr store_;
  in::Additions adds_;
  std::unique_ptr<net::BufferedConn> client_;
  net::AsyncStream as_;
  beast::flat_buffer buf_;
  ClientTimeouts timeouts_;
  std::deque<std::unique_ptr<Upstream>> idle_;     // oldest first
  asio::steady_timer sweep_;
  std::string lastUser_;
};

}  // namespace

ClientTimeouts GetClientTimeouts() {
  std::lock_guard lock(timeoutsMu);
  return timeouts;
}

void SetClientTimeouts(const ClientTimeouts& t) {
  std::lock_guard lock(timeoutsMu);
  timeouts = t;
}

std::string ParseBasicProxyAuthorization(std::string_view v) {
  if (v.size() < 6 || !v.starts_with("Basic ")) return "";
  return std::string(v.substr(6));
}

std::string RemoveExtraHTTPHostPort(std::string_view host) {
  auto hp = netip::SplitHostPort(host);
  if (!hp || (hp->second != "80" && hp->second != "443")) return std::string(host);
  const auto& h = hp->first;
  if (h.find(':') != std::string::npos) return "[" + h + "]";
  return h;
}

Task<void> HandleConn(constant::StreamPtr conn, constant::Tunnel* tunnel, auth::AuthStorePtr store,
                      in::Additions additions) {
  Session s(std::move(conn), tunnel, std::move(store), std::move(additions));
  co_await s.Run();
}

Result<std::unique_ptr<Listener>> NewWithConfig(const auth::AuthServer& cfg,
                                                constant::Tunnel* tunnel, in::Additions additions) {
  return NewLocalListener(cfg, tunnel, std::move(additions), "DEFAULT-HTTP", HandleConn);
}

Result<std::unique_ptr<Listener>> New(const std::string& addr, constant::Tunnel* tunnel,
                                      in::Additions additions) {
  return NewWithConfig(GlobalAuthServer(addr), tunnel, std::move(additions));
}

}  // namespace veyra::listener::http
