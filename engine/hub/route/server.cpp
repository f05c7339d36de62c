// The controller's server frame: listening, the per-connection request loop, the secret and
// source checks, cross-origin headers and the routes that belong to no resource.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/net/async_stream.h"
#include "engine/common/net/cert.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/netip/netip.h"
#include "engine/common/observable/async.h"
#include "engine/common/runtime/runtime.h"
#include "engine/constant/path.h"
#include "engine/hub/route/route.h"
#include "engine/hub/route/router.h"
#include "engine/log/log.h"
#include "engine/tunnel/statistic/manager.h"

namespace veyra::net {

// The WebSocket stream's end over an engine stream: closing it is the whole teardown.
inline void beast_close_socket(AsyncStream& s) { s.Inner().Close(); }

// Beast finds this overload by argument-dependent lookup, which is why it sits in the stream's own
// namespace. The error is cleared so that the WebSocket close reports success.
inline void teardown(boost::beast::role_type, AsyncStream& s, boost::system::error_code& ec) {
  s.Inner().Close();
  ec = {};
}

// Beast's asynchronous counterpart of teardown. The handler is posted rather than called here,
// because an asynchronous operation must not run its completion inside the call that started it.
template <class Handler>
void async_teardown(boost::beast::role_type, AsyncStream& s, Handler&& h) {
  s.Inner().Close();
  boost::asio::post(s.get_executor(), boost::beast::bind_front_handler(
                                          std::forward<Handler>(h), boost::system::error_code()));
}

}  // namespace veyra::net

namespace veyra::hub::route {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;

namespace {

// Makes awaited operations return their error code in a tuple instead of throwing, so the
// coroutines here test ec after each step.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// Applied twice: ReadHead enforces it while collecting the head, and the parser gets the same
// limit.
constexpr std::size_t kHeadLimit = 64 * 1024;
// Used for request bodies except on the DoH path, which has its own smaller limit.
constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;
// Clients send nothing but control frames on a stream: a longer message ends it.
constexpr std::size_t kWsReadLimit = 4096;

// State shared by the listeners and the connections. The mutex guards all the other fields. The
// start functions move an old listener out under the lock and close it after releasing the lock,
// so readers are not held up by socket calls.
struct Servers {
  std::mutex mu;
  Config cfg;
  std::string uiPath;
  std::shared_ptr<adapter::inbound::TcpListener> tcp;
  std::string tcpAddr;
  std::shared_ptr<adapter::inbound::TcpListener> tls;
  std::string tlsAddr;
  std::shared_ptr<asio::local::stream_protocol::acceptor> unixSock;
  std::string unixPath;
};

Servers& servers() {
  static Servers s;
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required, since tolower is undefined for negative values.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An origin allowed by the list: empty or "*" allows all; "a*b" matches by prefix and suffix.
bool originAllowed(const std::vector<std::string>& allowed, std::string_view origin) {
  if (allowed.empty()) return true;
  std::string o = lower(origin);
  for (const auto& a : allowed) {
    std::string p = lower(a);
    if (p == "*" || p == o) return true;
    auto star = p.find('*');
    // Only a pattern with exactly one star is a wildcard. One with two stars can match only by
    // being equal to the origin as text.
    if (star != std::string::npos && p.find('*', star + 1) == std::string::npos) {
      std::string_view pre(p.data(), star), post(p.data() + star + 1, p.size() - star - 1);
      // The length test keeps prefix and suffix from sharing characters: "ab*ba" must not match
      // "aba", whose 3 characters are fewer than 2 + 2.
      if (o.size() >= pre.size() + post.size() && o.starts_with(pre) && o.ends_with(post))
        return true;
    }
  }
  return false;
}

// A missing address, or one without an address-and-port form, counts as not loopback.
bool isLoopback(const constant::Addr& a) {
  if (!a) return false;
  auto ap = a->AddrPort();
  return ap && ap->addr().Unmap().IsLoopback();
}

}  // namespace

// With no secret a browser page could reach the API through a rebound name: only hosts that
// are IP literals or "localhost" are served.
bool HostSafe(std::string_view host) {
  if (host.empty()) return true;
  std::string h(host);
  if (h.front() == '[') {
    // For "[::1]:9090" the text between the brackets, "::1", is parsed; what follows the bracket
    // is not looked at.
    auto end = h.find(']');
    if (end == std::string::npos) return false;
    return netip::Addr::Parse(h.substr(1, end - 1)).has_value();
  }
  if (auto colon = h.rfind(':'); colon != std::string::npos && h.find(':') == colon)
    h.resize(colon);
  if (lower(h) == "localhost") return true;
  return netip::Addr::Parse(h).has_value();
}

// Differences are gathered over the full length instead of stopping at the first one, so the
// running time does not show where two strings of equal length diverge. A length mismatch returns
// at once.
bool safeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

bool Authorized(const Request& req, const std::string& secret) {
  // With no secret everything is authorized here; Dispatch has by then limited such requests to
  // local callers with an accepted Host.
  if (secret.empty()) return true;
  // Browser scripts cannot set an Authorization header on a WebSocket, so the secret may come as a
  // query value. A non-empty token decides alone, with no fallback to the header; an empty one
  // falls through to it.
  if (req.header("Upgrade") == "websocket") {
    auto token = req.query("token");
    if (!token.empty()) return safeEqual(token, secret);
  }
  std::string_view h = req.header("Authorization");
  // Splits at the first space and compares the rest exactly: "Bearer a b" carries the secret "a
  // b". The scheme word is case-sensitive.
  auto sp = h.find(' ');
  if (sp == std::string_view::npos || h.substr(0, sp) != "Bearer") return false;
  return safeEqual(h.substr(sp + 1), secret);
}

// Returns a copy, so a request keeps one consistent configuration even if ReCreateServer replaces
// it meanwhile.
Config CurrentConfig() {
  std::lock_guard lock(servers().mu);
  return servers().cfg;
}

std::string UIPath() {
  std::lock_guard lock(servers().mu);
  return servers().uiPath;
}

// Run reads the path again for each request, so a change also reaches connections that are already
// open.
void SetUIPath(std::string path) {
  std::lock_guard lock(servers().mu);
  servers().uiPath = std::move(path);
}

// Empty while no listener is registered, including after a failed listen, because start clears it
// before trying again.
std::string TCPAddr() {
  std::lock_guard lock(servers().mu);
  return servers().tcpAddr;
}

std::string TLSAddr() {
  std::lock_guard lock(servers().mu);
  return servers().tlsAddr;
}

std::string UnixPath() {
  std::lock_guard lock(servers().mu);
  return servers().unixPath;
}

namespace {

// Adds nothing for a request without an Origin or with one outside the list. The browser then
// withholds the answer from the page, though the route has already run.
void addCors(const Config& cfg, const Request& req, Response& res) {
  std::string_view origin = req.header("Origin");
  if (origin.empty() || !originAllowed(cfg.Cors.AllowOrigins, origin)) return;
  res.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  // The allowed origin is echoed back, so caches must keep answers for different origins apart.
  res.headers.emplace_back("Vary", "Origin");
  // These headers only matter to a preflight, which Dispatch answers with an empty 204. The max
  // age is in seconds.
  if (req.method == "OPTIONS") {
    res.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE");
    res.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Authorization");
    res.headers.emplace_back("Access-Control-Max-Age", "300");
    if (cfg.Cors.AllowPrivateNetwork &&
        req.header("Access-Control-Request-Private-Network") == "true")
      res.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
  }
}

// The value of the first `name` field of a raw head, as sent: the parser trims trailing
// whitespace, so "Bearer s " would read as the secret.
std::optional<std::string> rawField(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the request line. The name argument must be in lower
  // case, as only the field's side is lowered.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    pos += 2;
    std::size_t end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end == std::string_view::npos ? end : end - pos);
    auto colon = line.find(':');
    if (colon == name.size() && lower(line.substr(0, colon)) == name) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      return std::string(v);
    }
    // The end of this line is the start of the next; npos after the last line ends the loop.
    pos = end;
  }
  return std::nullopt;
}

// The path of a raw head's request line, before any query.
std::string_view targetPath(std::string_view head) {
  auto a = head.find(' ');
  if (a == std::string_view::npos) return {};
  // "GET /q?x=1 HTTP/1.1" yields "/q". Stopping at '\r' keeps a request line without a version
  // from running into the next line.
  auto b = head.find_first_of(" ?\r", a + 1);
  return head.substr(a + 1, b == std::string_view::npos ? b : b - a - 1);
}

using Message = bhttp::request<bhttp::string_body>;
using WsStream = websocket::stream<net::AsyncStream&>;

// One connection: a response is written whole; a stream goes out in chunks, or as WebSocket
// text frames when the request asked for the upgrade.
class Session final : public Writer, public std::enable_shared_from_this<Session> {
 public:
  // The stream adapter refers to *conn_, so conn must not be null and conn_ has to stay declared
  // before as_.
  Session(constant::StreamPtr conn, bool local)
      : conn_(std::move(conn)), as_(*conn_), local_(local) {}

  // Serves requests one after another until the peer leaves, an error occurs, keep-alive ends or a
  // route has streamed. The head is first collected in buf_ without being consumed, so the raw
  // bytes can be inspected before the parser reads that same buffer.
  constant::Task<void> Run() {
    for (;;) {
      auto head = co_await ReadHead();
      if (head <= 0) {
        // Zero means the peer left between requests and gets no answer; a negative result is a bad
        // head and gets a 400 before the connection ends.
        if (head < 0) {
          Response bad = ErrorResponse(400, "Body invalid");
          bad.keepAlive = false;
          co_await WriteResponse(bad);
        }
        co_return;
      }
      // This view points into buf_ and is only good until the read below consumes it. That is why
      // the authorization value is copied out and the path is tested first.
      std::string_view raw(static_cast<const char*>(buf_.data().data()), headSize_);
      auto authorization = rawField(raw, "authorization");
      // Fetched per request, so a long-lived connection follows configuration changes.
      Config cfg = CurrentConfig();
      bhttp::request_parser<bhttp::string_body> p;
      p.header_limit(kHeadLimit);
      // The limit has to be set before the body is read, so the path is taken from the raw head
      // instead of the parsed message.
      p.body_limit(!cfg.DohServer.empty() && targetPath(raw) == cfg.DohServer ? kDohBodyLimit
                                                                              : kBodyLimit);
      // Bytes beyond this message stay in buf_ and become the start of the next request.
      auto [ec, n] = co_await bhttp::async_read(as_, buf_, p, kToken);
      if (ec) {
        if (ec != bhttp::error::end_of_stream && ec != asio::error::eof) {
          Response bad = ErrorResponse(400, "Body invalid");
          bad.keepAlive = false;
          co_await WriteResponse(bad);
        }
        co_return;
      }
      auto& m = p.get();
      Request req;
      req.method = std::string(m.method_string());
      req.SetTarget(std::string(m.target()));
      // emplace keeps the first of several fields with the same name, in line with rawField, which
      // also returns the first.
      for (const auto& f : m) req.headers.emplace(lower(std::string(f.name_string())),
                                                   std::string(f.value()));
      // Replaces the parser's trimmed value with the one as sent, so the secret comparison sees
      // trailing blanks.
      if (authorization) req.headers["authorization"] = *authorization;
      req.body = std::move(m.body());
      // Connections from the unix socket arrive with local_ set; the others are local only if
      // their remote address is loopback.
      req.local = local_ || isLoopback(conn_->RemoteAddr());
      req.remote = conn_->RemoteAddr() ? conn_->RemoteAddr()->String() : "";
      keepAlive_ = m.keep_alive();
      streamed_ = false;
      // Upgrade needs the parsed message for the handshake. It belongs to this iteration's parser,
      // so the pointer is cleared as soon as Dispatch returns.
      message_ = &m;
      upgrade_ = req.header("Upgrade") == "websocket";
      // Dispatch takes references. They stay valid because cfg and req live in this coroutine's
      // frame, and the temporary path lives until the whole expression has finished.
      Response res = co_await Dispatch(cfg, UIPath(), req, *this);
      message_ = nullptr;
      // Once a stream has begun, its head is already out, so the returned Response is discarded
      // and the connection is not reused.
      if (streamed_) co_return;
      addCors(cfg, req, res);
      // The connection stays open only if both the route and the client want it.
      res.keepAlive = res.keepAlive && keepAlive_;
      bool written = co_await WriteResponse(res);
      // The callback runs only after a successful write, and before the connection is closed or
      // reused.
      if (written && res.afterWrite) res.afterWrite();
      if (!written || !res.keepAlive) co_return;
    }
  }

  // Ends the connection; a WebSocket reader still waiting then finishes.
  void Close() { conn_->Close(); }

  // Takes the body: a connections snapshot runs to megabytes.
  constant::Task<bool> WriteResponse(Response& r) {
    bhttp::response<bhttp::string_body> out(static_cast<bhttp::status>(r.status), 11);
    // set replaces an earlier field of the same name, so of repeated names in the list only the
    // last is sent.
    for (const auto& [k, v] : r.headers) out.set(k, v);
    if (!r.contentType.empty()) out.set(bhttp::field::content_type, r.contentType);
    out.body() = std::move(r.body);
    out.keep_alive(r.keepAlive);
    // Works out Content-Length from the body, so it has to come after the body is in place.
    out.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(as_, out, kToken);
    co_return !ec;
  }

  constant::Task<bool> StartStream(const std::string& contentType) override {
    // Set before anything is sent, so that even a failed start keeps Run from writing a second
    // response.
    streamed_ = true;
    if (upgrade_) co_return co_await Upgrade();
    bhttp::response<bhttp::empty_body> head(bhttp::status::ok, 11);
    head.set(bhttp::field::content_type, contentType);
    head.chunked(true);
    // Only the head goes through the serializer. WriteChunk frames the chunks by hand on the same
    // connection.
    bhttp::response_serializer<bhttp::empty_body> sr(head);
    auto [ec, n] = co_await bhttp::async_write_header(as_, sr, kToken);
    co_return !ec;
  }

  constant::Task<bool> WriteChunk(std::string data) override {
    // On an upgraded connection each call becomes one text message, without chunk framing.
    if (ws_) {
      auto [ec, n] = co_await ws_->async_write(asio::buffer(data), kToken);
      co_return !ec;
    }
    char size[20];
    // The chunk size is in hexadecimal: 26 bytes of data go out as "1a", a line break, the data
    // and another line break. Callers must not pass empty data, because a zero size marks the end
    // of a chunked body.
    int len = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string frame(size, static_cast<std::size_t>(len));
    frame += data;
    frame += "\r\n";
    // The frame is built in one string and sent by one write; the string lives in the coroutine
    // frame until the write completes.
    auto r = co_await conn_->Write(std::as_bytes(std::span(frame.data(), frame.size())));
    co_return r.has_value();
  }

 private:
  // Reads until the buffer holds a whole head: 1, with its size in headSize_; 0 when the peer
  // ends between requests; -1 for a head over the limit or cut short.
  constant::Task<int> ReadHead() {
    std::size_t scanned = 0;
    for (;;) {
      // Rebuilt on each pass, because prepare may move the buffer's memory.
      std::string_view have(static_cast<const char*>(buf_.data().data()), buf_.size());
      // Empty lines before a request line are skipped, as the parser does.
      while (have.starts_with("\r\n")) {
        buf_.consume(2);
        have.remove_prefix(2);
        // Dropping bytes at the front shifts the offsets, so the search has to start over.
        scanned = 0;
      }
      // Backs up 3 bytes because the 4-byte terminator may be split between reads. With 100 bytes
      // scanned the search resumes at 97, and earlier bytes are not searched again.
      auto end = have.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
      if (end != std::string_view::npos) {
        headSize_ = end + 4;
        // A head of exactly 65536 bytes, terminator included, still passes.
        if (headSize_ > kHeadLimit) co_return -1;
        co_return 1;
      }
      scanned = have.size();
      // Stops a head that never ends from growing the buffer without bound.
      if (have.size() > kHeadLimit) co_return -1;
      auto room = buf_.prepare(4096);
      auto [ec, n] = co_await as_.async_read_some(room, kToken);
      // Leftover bytes mean the head was cut short. Only the view's size is used here, as prepare
      // may have invalidated its data.
      if (ec) co_return have.empty() ? 0 : -1;
      buf_.commit(n);
    }
  }

  // Answers the upgrade and starts the reader that serves the client's control frames.
  constant::Task<bool> Upgrade() {
    ws_.emplace(as_);
    // Removes the Server field that Beast puts in the handshake answer.
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& r) { r.erase(bhttp::field::server); }));
    ws_->read_message_max(kWsReadLimit);
    ws_->text(true);
    // Run has already read the request from the socket, so the handshake is given the parsed
    // message instead of reading one itself.
    auto [ec] = co_await ws_->async_accept(*message_, kToken);
    if (ec) co_return false;
    // The reader shares ownership of the session, so it can outlive Run without touching freed
    // memory. It is spawned on the executor this coroutine runs on, the one the writes use as
    // well.
    asio::co_spawn(co_await asio::this_coro::executor, ReadFrames(shared_from_this()),
                   asio::detached);
    co_return true;
  }

  // Data frames are dropped; pings are answered and a close frame is answered by the stream.
  static constant::Task<void> ReadFrames(std::shared_ptr<Session> self) {
    beast::flat_buffer b;
    for (;;) {
      // Beast handles pings and close frames only while a read is in progress, so this loop must
      // keep reading even though the data is unwanted.
      auto [ec, n] = co_await self->ws_->async_read(b, kToken);
      if (ec) break;
      b.consume(b.size());
    }
    // Closing the connection makes a later WriteChunk fail, which is how a streaming route such as
    // Traffic learns that the client is gone.
    self->Close();
  }

  constant::StreamPtr conn_;
  net::AsyncStream as_;
  beast::flat_buffer buf_;
  // Length of the current head including its blank line; meaningful only after ReadHead returned
  // 1.
  std::size_t headSize_ = 0;
  bool local_;
  bool keepAlive_ = true;
  bool streamed_ = false;
  bool upgrade_ = false;
  // Non-null only while Dispatch is running.
  const Message* message_ = nullptr;
  // Holds a reference to as_, so it must stay declared after it and be destroyed before it.
  // WriteChunk chooses its framing by whether this is set.
  std::optional<WsStream> ws_;
};

// Serves both the plain and the TLS listener. It ends at the first failed Accept, which is also
// how it stops after start or startTLS closes the listener.
constant::Task<void> acceptLoop(std::shared_ptr<adapter::inbound::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    // Passing false leaves the decision to the remote address, which Run checks for loopback on
    // each request.
    runtime::SpawnStrand(ServeConn(std::move(*c), false), "controller");
  }
}

// Replaces the plain TCP listener. The old one is closed before the new listen, since both may use
// the same address. An empty address therefore just stops the service, and a failed listen leaves
// none running.
void start(const Config& cfg) {
  std::shared_ptr<adapter::inbound::TcpListener> old;
  {
    std::lock_guard lock(servers().mu);
    old = std::move(servers().tcp);
    servers().tcpAddr.clear();
  }
  if (old) old->Close();
  if (cfg.Addr.empty()) return;
  auto l = adapter::inbound::ListenContext(context::Context::Background(), "tcp", cfg.Addr);
  if (!l) {
    log::Errorln("External controller listen error: %s", l.error().Message());
    return;
  }
  // The listener's own address is preferred, because with port 0 in the configuration only it
  // shows the port in use.
  std::string bound = (*l)->Addr() ? (*l)->Addr()->String() : cfg.Addr;
  log::Infoln("RESTful API listening at: %s", bound);
  {
    std::lock_guard lock(servers().mu);
    servers().tcp = *l;
    servers().tcpAddr = bound;
  }
  runtime::Spawn((*l)->GetExecutor(), acceptLoop(*l), "controller accept");
}


// Follows the same steps as start, with the certificate work in between. The old listener is
// already closed by then, so a failure leaves TLS off rather than on the previous settings.
void startTLS(const Config& cfg) {
  std::shared_ptr<adapter::inbound::TcpListener> old;
  {
    std::lock_guard lock(servers().mu);
    old = std::move(servers().tls);
    servers().tlsAddr.clear();
  }
  if (old) old->Close();
  if (cfg.TLSAddr.empty()) return;
  auto fail = [](const Error& e) {
    log::Errorln("External controller tls listen error: %s", e.Message());
  };
  // Certificate and context are prepared before listening, so a bad key pair never opens the port.
  auto cert = net::ParseCert(cfg.Certificate, cfg.PrivateKey);
  if (!cert) return fail(cert.error());
  auto ctx = net::NewTlsServerContext(cert->CertificatePEM, cert->PrivateKeyPEM);
  if (!ctx) return fail(ctx.error());
  auto l = adapter::inbound::ListenContext(context::Context::Background(), "tcp", cfg.TLSAddr);
  if (!l) return fail(l.error());
  std::string bound = (*l)->Addr() ? (*l)->Addr()->String() : cfg.TLSAddr;
  // Wraps the plain listener in the same interface, which lets acceptLoop and ServeConn treat both
  // kinds alike.
  auto tl = adapter::inbound::NewTlsListener(*l, *ctx);
  log::Infoln("RESTful API tls listening at: %s", bound);
  {
    std::lock_guard lock(servers().mu);
    servers().tls = tl;
    servers().tlsAddr = bound;
  }
  runtime::Spawn(tl->GetExecutor(), acceptLoop(tl), "controller tls accept");
}

using UnixSocket = asio::local::stream_protocol::socket;

class UnixAddr final : public constant::NetAddr {
 public:
  explicit UnixAddr(std::string p) : p_(std::move(p)) {}
  std::string Network() const override { return "unix"; }
  std::string String() const override { return p_; }

 private:
  std::string p_;
};

// A connection accepted on the unix socket.
class UnixConn final : public constant::Stream {
 public:
  UnixConn(UnixSocket s, std::string path) : s_(std::move(s)), path_(std::move(path)) {}
  constant::Executor GetExecutor() override { return s_.get_executor(); }
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), kToken);
    // End of stream is translated to the engine's own EOF error; other failures carry only their
    // message text.
    if (ec == asio::error::eof) co_return Unexpected(ErrEOF());
    if (ec) co_return Unexpected(ec.message());
    co_return n;
  }
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    // async_write continues until the whole span is sent, so a success reports the full length.
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data.data(), data.size()), kToken);
    if (ec) co_return Unexpected(ec.message());
    co_return n;
  }
  // Shuts down both directions but leaves the descriptor to the socket's destructor, so operations
  // still pending finish against a valid descriptor. The error is ignored, which makes a repeated
  // Close harmless.
  void Close() override {
    boost::system::error_code ec;
    s_.shutdown(UnixSocket::shutdown_both, ec);
  }
  constant::Addr LocalAddr() const override { return std::make_shared<UnixAddr>(path_); }
  constant::Addr RemoteAddr() const override { return std::make_shared<UnixAddr>("@"); }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  UnixSocket s_;
  std::string path_;
};

constant::Task<void> unixAcceptLoop(std::shared_ptr<asio::local::stream_protocol::acceptor> a,
                                    std::string path) {
  for (;;) {
    // Each connection gets a strand of its own, so its handlers never overlap while separate
    // connections can run in parallel.
    UnixSocket s(asio::make_strand(runtime::DefaultExecutor()));
    auto [ec] = co_await a->async_accept(s, kToken);
    if (ec) {
      // startUnix closing the acceptor produces one of these two errors, so they end the loop
      // without a log entry.
      if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor)
        log::Errorln("External controller unix serve error: %s", ec.message());
      co_return;
    }
    auto conn = std::make_unique<UnixConn>(std::move(s), path);
    // Passing true marks requests from this socket as local, whatever their address looks like.
    runtime::SpawnStrand(ServeConn(std::move(conn), true), "controller");
  }
}

// Only a socket is removed from the address: any other file there fails the listen.
Result<void> prepareUnixPath(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Unexpected(ec.message());
    ::chmod(dir.c_str(), 0755);
  }
  struct stat st{};
  // lstat does not follow symbolic links, so a link at this path is refused as a non-socket even
  // when it points to one.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Unexpected(path + " exists and is not a socket");
    // A socket file stays behind after its listener is closed, and bind would fail with "address
    // in use" if it were still there.
    if (::unlink(path.c_str()) != 0) return Unexpected(std::strerror(errno));
  }
  return {};
}

// Replaces the unix listener: the old acceptor is closed, the path cleared, and the new one
// published in the shared state only after all steps succeeded.
void startUnix(const Config& cfg) {
  std::shared_ptr<asio::local::stream_protocol::acceptor> old;
  {
    std::lock_guard lock(servers().mu);
    old = std::move(servers().unixSock);
    servers().unixPath.clear();
  }
  if (old) {
    boost::system::error_code ec;
    old->close(ec);
  }
  if (cfg.UnixAddr.empty()) return;
  std::string path = constant::Resolve(cfg.UnixAddr);
  if (auto r = prepareUnixPath(path); !r) {
    log::Errorln("External controller unix listen error: %s", r.error().Message());
    return;
  }
  auto a = std::make_shared<asio::local::stream_protocol::acceptor>(
      asio::make_strand(runtime::DefaultExecutor()));
  boost::system::error_code ec;
  a->open(asio::local::stream_protocol(), ec);
  // Owner only: the unix socket skips the source check, so no other user may connect.
  mode_t old_mask = ::umask(0177);
  // bind creates the socket file, so the mask must be in force now: 0777 without 0177 leaves 0600.
  // The mask belongs to the whole process and is therefore put back right after, whether or not
  // bind worked.
  if (!ec) a->bind(asio::local::stream_protocol::endpoint(path), ec);
  ::umask(old_mask);
  if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
  // Sets the mode explicitly as well; a failure here counts as a failed listen.
  if (!ec && ::chmod(path.c_str(), 0600) != 0) ec.assign(errno, boost::system::system_category());
  if (ec) {
    log::Errorln("External controller unix listen error: %s", ec.message());
    return;
  }
  log::Infoln("RESTful API unix listening at: %s", path);
  {
    std::lock_guard lock(servers().mu);
    servers().unixSock = a;
    servers().unixPath = path;
  }
  runtime::Spawn(a->get_executor(), unixAcceptLoop(a, path), "controller unix accept");
}

}  // namespace

// The session must be owned by a shared_ptr, because Upgrade calls shared_from_this. The Close
// after Run lets a WebSocket reader that is still waiting finish and drop its reference.
constant::Task<void> ServeConn(constant::StreamPtr conn, bool local) {
  auto s = std::make_shared<Session>(std::move(conn), local);
  co_await s->Run();
  s->Close();
}

// Stores the configuration before the listeners start, so their first connections already see it.
// Open connections are not closed here; they pick up the new settings with their next request.
// Each listener is started on its own, so one failing does not stop the others.
void ReCreateServer(Config cfg) {
  {
    std::lock_guard lock(servers().mu);
    servers().cfg = cfg;
  }
  start(cfg);
  startTLS(cfg);
  startUnix(cfg);
}

// With all addresses empty, each start function closes its old listener and returns without
// opening a new one.
void Stop() { ReCreateServer(Config{}); }

// ---- the frame's own routes ----

namespace {

constant::Task<void> tick(asio::steady_timer& t) {
  t.expires_after(std::chrono::seconds(1));
  // The wait's result is discarded, since kToken returns errors as values; callers notice a closed
  // client through the failing write.
  co_await t.async_wait(kToken);
}

}  // namespace

// Sends one JSON line per second, the first after a full second. The loop ends only when a write
// fails, and the empty Response it returns is ignored because streaming has begun.
constant::Task<Response> Traffic(Request&, Writer& w) {
  if (!co_await w.StartStream("application/json")) co_return Response{};
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    co_await tick(t);
    auto [up, down] = tunnel::statistic::DefaultManager().Current(false);
    Json j = Json::object();
    j["up"] = up;
    j["down"] = down;
    if (!co_await w.WriteChunk(j.dump() + "\n")) co_return Response{};
  }
}

constant::Task<Response> Memory(Request&, Writer& w) {
  if (!co_await w.StartStream("application/json")) co_return Response{};
  asio::steady_timer t(co_await asio::this_coro::executor);
  bool first = true;
  for (;;) {
    co_await tick(t);
    auto& m = tunnel::statistic::DefaultManager();
    Json j = Json::object();
    // The first line reports zero and real figures begin with the second.
    j["inuse"] = first ? std::uint64_t{0} : m.Memory();
    j["oslimit"] = 0;
    first = false;
    if (!co_await w.WriteChunk(j.dump() + "\n")) co_return Response{};
  }
}

constant::Task<Response> Logs(Request& req, Writer& w) {
  std::string level(req.query("level"));
  if (level.empty()) level = "info";
  // Checked before StartStream, while an ordinary 400 can still be sent.
  if (level != "debug" && level != "info" && level != "warning" && level != "error" &&
      level != "silent")
    co_return ErrorResponse(400, "Body invalid");
  auto min = log::ParseLogLevel(level);
  const bool structured = req.query("format") == "structured";
  if (!co_await w.StartStream("application/json")) co_return Response{};
  // Subscribing only after the stream has started means a failed start leaves nothing to undo.
  auto sub = log::Subscribe();
  // Unsubscribes on each way out of the loop. It refers to sub, so it must be declared after it
  // and is destroyed first.
  struct Unsub {
    log::Subscription& s;
    ~Unsub() { log::UnSubscribe(s); }
  } unsub{sub};
  for (;;) {
    auto ev = co_await observable::Next(*sub);
    if (!ev) co_return Response{};
    // min is dereferenced without a test, which relies on the list of accepted names above.
    if (ev->LogLevel < *min) continue;
    Json j = Json::object();
    if (structured) {
      // This is the time at which the line is sent, in the local zone, not a time carried by the
      // event.
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      ::localtime_r(&now, &tm);
      char hms[16];
      std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
      j["time"] = hms;
      // The structured form writes "warn", while the plain form below keeps the event's own name
      // for that level.
      j["level"] = ev->LogLevel == log::LogLevel::Warning ? "warn" : std::string(ev->Type());
      j["message"] = ev->Payload;
      j["fields"] = Json::array();
    } else {
      j["type"] = std::string(ev->Type());
      j["payload"] = ev->Payload;
    }
    if (!co_await w.WriteChunk(j.dump() + "\n")) co_return Response{};
  }
}

}  // namespace veyra::hub::route
