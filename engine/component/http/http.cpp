#include "engine/component/http/http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <mutex>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/async_stream.h"
#include "engine/common/net/conns.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/netip/netip.h"
#include "engine/common/pool/allocator.h"
#include "engine/common/utils/base64.h"
#include "engine/component/ca/ca.h"
#include "engine/component/dialer/dialer.h"

namespace veyra::component::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace urls = boost::urls;
using constant::Task;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable_t<constant::Executor>());
constexpr int kMaxRedirects = 10;
constexpr int kMaxInterim = 5;
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
constexpr std::size_t kChunk = 32 * 1024;

std::shared_ptr<const std::string>& UASlot() {
  static auto* s = new std::shared_ptr<const std::string>(std::make_shared<const std::string>());
  return *s;
}
std::shared_ptr<const InnerDialFunc>& DialSlot() {
  static auto* s = new std::shared_ptr<const InnerDialFunc>;
  return *s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text with any user information of its authority left out, for error texts.
std::string Redact(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// Go's url.Error operation: "Get", "Post".
std::string Op(std::string_view method) {
  std::string out = Lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

Error UrlError(std::string_view method, std::string_view url, const Error& cause) {
  return Error::Wrap(Op(method) + " " + Quote(Redact(url)) + ": " + cause.Message(), {cause});
}

Error FromBeast(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit)
    return Error::New(Sprintf("net/http: server response headers exceeded %d bytes; aborted",
                              static_cast<int>(kMaxHeadSize)));
  if (ec == bhttp::error::partial_message) return ErrUnexpectedEOF();
  if (ec == bhttp::error::end_of_stream) return ErrEOF();
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category())
    return Error::New("malformed HTTP response: " + ec.message());
  return Error::FromCode(ec);
}

bool TokenByte(unsigned char c) {
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) || kSpecial.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether credentials may follow a redirect from `from` to `to`: the same host name or one
// of its subdomains (ports aside).
bool SameOrSubdomain(std::string_view from, std::string_view to) {
  std::string f = Lower(from), t = Lower(to);
  if (f == t) return true;
  if (netip::Addr::Parse(t)) return false;
  return t.size() > f.size() && t.ends_with(f) && t[t.size() - f.size() - 1] == '.';
}

struct Hop {
  urls::url url;
  std::string method;
  bhttp::fields header;
  std::optional<std::string> body;
};

}  // namespace

struct Response::Impl {
  context::Context ctx;
  std::string method, url;  // for error texts
  constant::StreamPtr top;  // TLS over the dialed connection, or the connection
  std::optional<net::AsyncStream> as;
  beast::flat_buffer buf;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  net::DoneFunc done;
  bool bodyTaken = false;

  ~Impl() { Close(); }

  // The context's error when it ended the exchange, else `e`.
  Error Finish(Error e) {
    if (done) {
      Error ctxErr;
      done(&ctxErr);
      done = nullptr;
      if (!ctxErr.IsNil()) e = ctxErr;
    }
    return e;
  }
  Error ContextOr(Error e) {
    if (ctx.Done()) return ctx.Err();
    return e;
  }
  void Close() {
    if (done) {
      Error ignored;
      done(&ignored);
      done = nullptr;
    }
    as.reset();
    if (top) top->Close();
    top.reset();
  }
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::~Response() = default;

int Response::StatusCode() const { return static_cast<int>(impl_->parser->get().result_int()); }

std::string Response::Status() const {
  const auto& r = impl_->parser->get();
  return std::to_string(r.result_int()) + " " + std::string(r.reason());
}

std::string Response::Get(std::string_view name) const {
  const auto& r = impl_->parser->get();
  auto it = r.find(beast::string_view(name.data(), name.size()));
  return it == r.end() ? std::string() : std::string(it->value());
}

std::vector<std::string> Response::Values(std::string_view name) const {
  std::vector<std::string> out;
  const auto& r = impl_->parser->get();
  auto range = r.equal_range(beast::string_view(name.data(), name.size()));
  for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value());
  return out;
}

void Response::Close() { impl_->Close(); }

Task<Result<std::string>> Response::ReadBody(std::int64_t limit) {
  auto& s = *impl_;
  if (s.bodyTaken || !s.top) co_return Unexpected(Error::New("http: read on closed response body"));
  s.bodyTaken = true;
  bool capped = limit <= 0 || limit > kMaxBodySize;
  std::size_t most = static_cast<std::size_t>(capped ? kMaxBodySize : limit);
  std::string out;
  auto chunk = pool::Get(static_cast<std::int64_t>(kChunk));
  auto& p = *s.parser;
  while (!p.is_done() && out.size() <= most) {
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    auto [ec, n] = co_await bhttp::async_read(*s.as, s.buf, p, kToken);
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t got = chunk.size() - p.get().body().size;
    if (got > 0) {
      std::size_t take = capped ? got : std::min(got, most - out.size());
      out.append(reinterpret_cast<const char*>(chunk.data()), take);
      if (!capped && out.size() >= most) break;
    }
    if (ec) {
      Error e = s.ContextOr(FromBeast(ec));
      s.Close();
      co_return Unexpected(e);
    }
    if (capped && out.size() > most) {
      s.Close();
      co_return Unexpected(
          Error::New(Sprintf("http: response body larger than %d bytes", kMaxBodySize)));
    }
  }
  s.Close();
  co_return out;
}

namespace {

// One request and the head of its answer (1xx interim answers skipped).
Task<Result<std::unique_ptr<Response::Impl>>> RoundTrip(const context::Context& ctx, const Hop& hop,
                                                        const std::string& proxy) {
  auto impl = std::make_unique<Response::Impl>();
  impl->ctx = ctx;
  impl->method = hop.method;
  impl->url = std::string(hop.url.buffer());
  const auto& u = hop.url;
  std::string scheme = Lower(u.scheme());
  if (scheme != "http" && scheme != "https")
    co_return Unexpected(Errorf("unsupported protocol scheme %q", scheme));
  std::string host = u.host_address();
  if (host.empty()) co_return Unexpected(Error::New("http: no Host in request URL"));
  std::string port = u.has_port() ? std::string(u.port()) : scheme == "https" ? "443" : "80";
  std::string address = netip::JoinHostPort(host, port);
  if (ctx.Done()) co_return Unexpected(ctx.Err());

  constant::StreamPtr conn;
  std::shared_ptr<const InnerDialFunc> inner = std::atomic_load(&DialSlot());
  bool direct = !inner;
  if (inner) {
    auto r = (*inner)(address, proxy);
    if (r)
      conn = std::move(*r);
    else if (r.error().Message() == "tcp uninitialized")
      direct = true;
    else
      co_return Unexpected(r.error());
  }
  if (direct) {
    auto d = co_await dialer::DialContext(ctx, "tcp", address);
    if (!d) co_return Unexpected(d.error());
    conn = std::move(*d);
  }
  impl->done = net::SetupContextForConn(ctx, *conn);
  if (scheme == "https") {
    auto tls = std::make_unique<net::TlsConn>(std::move(conn), ca::GetGlobalTLSConfig(),
                                              net::TlsRole::Client);
    tls->SetServerName(host);
    tls->SetDeadline(constant::DeadlineClock::now() + kTLSHandshakeTimeout);
    impl->top = std::move(tls);
    auto hs = co_await static_cast<net::TlsConn&>(*impl->top).Handshake();
    impl->top->SetDeadline({});
    if (!hs) co_return Unexpected(impl->Finish(hs.error()));
  } else {
    impl->top = std::move(conn);
  }
  impl->as.emplace(*impl->top);

  std::string target(u.encoded_path());
  if (target.empty()) target = "/";
  if (u.has_query()) target += "?" + std::string(u.encoded_query());
  bhttp::request<bhttp::string_body> req;
  req.method_string(hop.method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, std::string(u.encoded_host_and_port()));
  for (const auto& f : hop.header) req.insert(f.name_string(), f.value());
  if (hop.body) {
    req.body() = *hop.body;
    req.content_length(hop.body->size());
  } else if (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
    req.content_length(0);
  }
  auto [wec, wn] = co_await bhttp::async_write(*impl->as, req, kToken);
  if (wec) co_return Unexpected(impl->Finish(impl->ContextOr(FromBeast(wec))));

  for (int interim = 0;; ++interim) {
    impl->parser.emplace();
    impl->parser->header_limit(static_cast<std::uint32_t>(kMaxHeadSize));
    impl->parser->body_limit(boost::none);
    if (hop.method == "HEAD") impl->parser->skip(true);
    auto [ec, n] = co_await bhttp::async_read_header(*impl->as, impl->buf, *impl->parser, kToken);
    if (ec) co_return Unexpected(impl->Finish(impl->ContextOr(FromBeast(ec))));
    unsigned code = impl->parser->get().result_int();
    if (code < 100 || code >= 200 || code == 101) break;
    if (interim + 1 >= kMaxInterim)
      co_return Unexpected(
          impl->Finish(Error::New("net/http: too many 1xx informational responses")));
  }
  co_return impl;
}

}  // namespace

Task<Result<ResponsePtr>> HttpRequestWithProxy(context::Context ctx, std::string url,
                                               std::string method, std::optional<Header> header,
                                               std::optional<std::string> body, std::string proxy) {
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto parsed = urls::parse_uri(url);
  if (!parsed) co_return Unexpected(Errorf("parse %q: %s", Redact(url), parsed.error().message()));
  Hop hop{urls::url(*parsed), method, {}, std::move(body)};
  if (header) {
    for (const auto& [name, values] : *header)
      for (const auto& v : values) hop.header.insert(CanonicalHeaderKey(name), v);
  }
  if (!header || header->find("User-Agent") == header->end()) {
    hop.header.erase(bhttp::field::user_agent);
    if (auto ua = UA(); !ua.empty()) hop.header.set(bhttp::field::user_agent, ua);
  }

  for (int redirects = 0;; ++redirects) {
    if (hop.url.has_userinfo()) {
      std::string cred = hop.url.user() + ":" + hop.url.password();
      hop.header.set(bhttp::field::authorization, "Basic " + utils::EncodeBase64(cred));
    }
    std::string current(hop.url.buffer());
    auto rt = co_await RoundTrip(ctx, hop, proxy);
    if (!rt) co_return Unexpected(UrlError(method, current, rt.error()));
    auto& head = (*rt)->parser->get();
    unsigned code = head.result_int();
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    std::string location = redirect ? std::string(head[bhttp::field::location]) : "";
    if (location.empty()) co_return std::make_unique<Response>(std::move(*rt));

    auto ref = urls::parse_uri_reference(location);
    urls::url next;
    if (!ref || !urls::resolve(hop.url, *ref, next)) {
      std::string why = ref ? "cannot resolve" : ref.error().message();
      co_return Unexpected(
          UrlError(method, current,
                   Errorf("failed to parse Location header %q: %s", Redact(location), why)));
    }
    (*rt)->Close();
    if (redirects + 1 > kMaxRedirects)
      co_return Unexpected(
          UrlError(method, std::string(next.buffer()), Error::New("stopped after 10 redirects")));
    if (code == 301 || code == 302 || code == 303) {
      if ((code == 303 && hop.method != "HEAD") || hop.method == "POST") hop.method = "GET";
      hop.body.reset();
    }
    if (!SameOrSubdomain(hop.url.host_address(), next.host_address())) {
      for (auto f :
           {bhttp::field::authorization, bhttp::field::www_authenticate, bhttp::field::cookie})
        hop.header.erase(f);
      hop.header.erase("Cookie2");
    }
    hop.url = std::move(next);
  }
}

Task<Result<ResponsePtr>> HttpRequest(context::Context ctx, std::string url, std::string method,
                                      std::optional<Header> header,
                                      std::optional<std::string> body) {
  return HttpRequestWithProxy(std::move(ctx), std::move(url), std::move(method), std::move(header),
                              std::move(body), "");
}

void SetUA(std::string ua) {
  std::atomic_store(&UASlot(), std::make_shared<const std::string>(std::move(ua)));
}

std::string UA() { return *std::atomic_load(&UASlot()); }

void SetInnerDialer(InnerDialFunc dial) {
  std::atomic_store(&DialSlot(),
                    dial ? std::make_shared<const InnerDialFunc>(std::move(dial)) : nullptr);
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name)
    if (!TokenByte(static_cast<unsigned char>(c))) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

}  // namespace veyra::component::http
