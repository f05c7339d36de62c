/*
 * Answers plain HTTP request values through one of three handlers behind a common interface.
 * ParseMasquerade picks a handler by URL scheme: the file handler cleans the request path and then
 * checks the resolved path against its root, and the proxy handler opens an upstream connection
 * for each request and runs one exchange on it. Bodies travel as a BodySource, either text in
 * memory or an open file, which the caller drains until a read gives 0 bytes. Handlers keep only
 * their configuration, so requests share no changing state.
 */
#include "engine/transport/hysteria2/masquerade.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <strings.h>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/async_stream.h"
#include "engine/common/net/conns.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/netip/netip.h"
#include "engine/component/ca/ca.h"
#include "engine/component/dialer/dialer.h"

namespace veyra::transport::hysteria2 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace fs = std::filesystem;
namespace urls = boost::urls;
using constant::Task;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable_t<constant::Executor>());
constexpr auto kUpstreamTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxUpstreamHead = 64 * 1024;
// An upstream answer is held whole in memory before it is passed on, so this bounds what one body
// can take. A longer one fails the read and becomes a 502.
constexpr std::uint64_t kMaxUpstreamBody = 64ull * 1024 * 1024;

class StringSource final : public BodySource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  Result<std::size_t> Read(std::span<std::byte> out) override {
    // Once off_ has reached the end this is 0, which is the end mark callers wait for.
    const std::size_t n = std::min(out.size(), s_.size() - off_);
    std::memcpy(out.data(), s_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t off_ = 0;
};

// Local files are read in small pieces on the caller's thread, as a disk read does not wait on
// the network.
class FileSource final : public BodySource {
 public:
  // Takes over an open handle that must not be null, as the destructor closes it unconditionally.
  explicit FileSource(std::FILE* f) : f_(f) {}
  ~FileSource() override { std::fclose(f_); }
  Result<std::size_t> Read(std::span<std::byte> out) override {
    const std::size_t n = std::fread(out.data(), 1, out.size(), f_);
    // fread gives 0 both at the end and on a failure; ferror tells them apart. Bytes read before a
    // failure are still returned first.
    if (n == 0 && std::ferror(f_)) return Unexpected(Error::New("read file"));
    return n;
  }

 private:
  std::FILE* f_;
};

HTTPResponse Status(int code, std::string_view text) {
  HTTPResponse r;
  r.Status = code;
  // The newline is added before the size is taken, so content-length counts it: the 18 characters
  // of the 404 text go out as 19 bytes.
  std::string body = std::string(text) + "\n";
  r.Header = {{"content-type", "text/plain; charset=utf-8"},
              {"content-length", std::to_string(body.size())}};
  r.Body = StringBody(std::move(body));
  return r;
}
HTTPResponse NotFound() { return Status(404, "404 page not found"); }
HTTPResponse BadGateway() {
  HTTPResponse r;
  r.Status = 502;
  r.Header = {{"content-length", "0"}};
  return r;
}

class NotFoundMasquerade final : public Masquerade {
 public:
  Task<HTTPResponse> Serve(HTTPRequest) override { co_return NotFound(); }
};

std::string_view ContentType(const fs::path& p) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},         {".pdf", "application/pdf"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
      {".mp4", "video/mp4"}};
  // Only the last extension counts, in any case: "A.HTML" is HTML, while "x.tar.gz" looks up ".gz"
  // and gets the default. strcasecmp needs terminated strings, which the table's literals are.
  const std::string ext = p.extension().string();
  for (const auto& [e, t] : kTypes)
    if (strcasecmp(e.data(), ext.c_str()) == 0) return t;
  return "application/octet-stream";
}

// `p` lies inside `root` (both canonical).
bool Inside(const fs::path& p, const fs::path& root) {
  // Compares whole components, not a string prefix: with the root /srv/www, the path /srv/www2/a
  // is outside because "www2" differs from "www". The root itself counts as inside.
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

class FileMasquerade final : public Masquerade {
 public:
  explicit FileMasquerade(std::string dir) : dir_(std::move(dir)) {}

  Task<HTTPResponse> Serve(HTTPRequest r) override {
    auto rel = CleanFilePath(r.Path);
    if (!rel) co_return NotFound();
    std::error_code ec;
    // Resolved anew for each request, so a directory that is created or replaced later is picked
    // up without making a new handler.
    const fs::path root = fs::canonical(dir_, ec);
    if (ec) co_return NotFound();
    // canonical follows links and fails on a missing path, so Inside judges the real location. For
    // "/" the relative path is empty and this gives the root itself.
    fs::path p = fs::canonical(root / *rel, ec);
    if (ec || !Inside(p, root)) co_return NotFound();
    if (fs::is_directory(p, ec)) {
      // index.html can be a link as well, so it is resolved and checked a second time.
      p = fs::canonical(p / "index.html", ec);
      if (ec || !Inside(p, root)) co_return NotFound();
    }
    // Keeps pipes, devices and a directory called index.html from being opened.
    if (!fs::is_regular_file(p, ec)) co_return NotFound();
    const auto size = fs::file_size(p, ec);
    if (ec) co_return NotFound();
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (f == nullptr) co_return NotFound();
    HTTPResponse out;
    // The path is resolved by now, so the type follows the extension of a link's target rather
    // than the name that was asked for.
    out.Header = {{"content-type", std::string(ContentType(p))},
                  {"content-length", std::to_string(size)}};
    // HEAD keeps the headers of a GET, but no FileSource takes the handle over, so it is closed
    // here.
    if (r.Method == "HEAD")
      std::fclose(f);
    else
      out.Body = std::make_unique<FileSource>(f);
    co_return out;
  }

 private:
  std::string dir_;
};

// Names that must not be copied from one connection to the other, matched in any case. "host" is
// in the list because Exchange sets that header itself.
bool HopByHop(std::string_view name) {
  static constexpr std::string_view kHop[] = {"connection", "keep-alive",        "proxy-connection",
                                              "proxy-authenticate", "proxy-authorization", "te",
                                              "trailer", "transfer-encoding", "upgrade", "host"};
  for (auto h : kHop)
    if (name.size() == h.size() && strncasecmp(name.data(), h.data(), h.size()) == 0) return true;
  return false;
}

// Go's joining of a base path and a request path: exactly one "/" between them.
std::string JoinPath(std::string_view a, std::string_view b) {
  // "/base/" with "/page" loses one slash and "/base" with "page" gains one; both give
  // "/base/page". An empty base leaves "/page" as it is.
  const bool as = !a.empty() && a.back() == '/', bs = !b.empty() && b.front() == '/';
  if (as && bs) return std::string(a) + std::string(b.substr(1));
  if (!as && !bs) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

class ProxyMasquerade final : public Masquerade {
 public:
  explicit ProxyMasquerade(urls::url u) : u_(std::move(u)) {}

  Task<HTTPResponse> Serve(HTTPRequest r) override {
    auto res = co_await RoundTrip(std::move(r));
    // A failure to dial, write, read or parse all end in the same 502; the cause is dropped.
    if (!res) co_return BadGateway();
    co_return std::move(*res);
  }

 private:
  Task<Result<HTTPResponse>> RoundTrip(HTTPRequest r) {
    const bool tls = u_.scheme() == "https";
    // host_address gives an IPv6 literal without its brackets; the same text serves as the TLS
    // server name below.
    const std::string host = u_.host_address();
    const std::string port = u_.has_port() ? std::string(u_.port()) : tls ? "443" : "80";
    // The same context goes to the dial and then to the open connection, so a slow dial leaves
    // less time for the exchange.
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kUpstreamTimeout);
    auto conn = co_await component::dialer::DialContext(ctx, "tcp",
                                                        netip::JoinHostPort(host, port));
    if (!conn) {
      cancel();
      co_return Unexpected(conn.error());
    }
    constant::StreamPtr top = std::move(*conn);
    // Tied to the raw connection before TLS wraps it. The move below passes on the pointer, not
    // the object, so the reference stays valid for as long as `top` lives.
    auto done = net::SetupContextForConn(ctx, *top);
    if (tls) {
      auto t = std::make_unique<net::TlsConn>(std::move(top), component::ca::GetGlobalTLSConfig(),
                                              net::TlsRole::Client);
      t->SetServerName(host);
      top = std::move(t);
    }
    // The result is not looked at here, so the cleanup below runs for a failed exchange as well as
    // a good one.
    auto res = co_await Exchange(*top, std::move(r));
    Error ignored;
    done(&ignored);
    cancel();
    top->Close();
    co_return res;
  }

  Task<Result<HTTPResponse>> Exchange(constant::Stream& s, HTTPRequest r) {
    // Both are views into r.Path, which must stay in place until the target is built.
    std::string_view path = r.Path, query;
    if (auto q = path.find('?'); q != std::string_view::npos) {
      query = path.substr(q + 1);
      path = path.substr(0, q);
    }
    std::string target = JoinPath(u_.encoded_path(), path);
    // The upstream's query comes first: "k=v" there and "/page?q=1" here end in "?k=v&q=1". With a
    // query on one side only, no "&" is added, and with none there is no "?".
    std::string baseQuery(u_.encoded_query());
    if (!baseQuery.empty() || !query.empty())
      target += "?" + (baseQuery.empty() || query.empty()
                           ? baseQuery + std::string(query)
                           : baseQuery + "&" + std::string(query));
    bhttp::request<bhttp::string_body> req;
    req.method_string(r.Method);
    req.target(target);
    req.version(11);
    // Collects the X-Forwarded-For headers of the request into one list, with the client's own
    // address last: "a" and "b" plus RemoteIP "c" give "a, b, c".
    std::string forwarded;
    for (const auto& [k, v] : r.Header) {
      if (HopByHop(k)) continue;
      if (strcasecmp(k.c_str(), "x-forwarded-for") == 0) {
        forwarded += (forwarded.empty() ? "" : ", ") + v;
        continue;
      }
      // insert keeps repeated headers side by side, where set would leave just one of them.
      req.insert(k, v);
    }
    if (!r.RemoteIP.empty()) forwarded += (forwarded.empty() ? "" : ", ") + r.RemoteIP;
    if (!forwarded.empty()) req.set("X-Forwarded-For", forwarded);
    // The site sees the name the client asked for, not the upstream's.
    req.set(bhttp::field::host, r.Authority.empty() ? std::string(u_.encoded_host_and_port())
                                                    : r.Authority);
    if (!r.Body.empty() || r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH") {
      req.body() = std::move(r.Body);
      // Sets content-length from the body actually held, replacing a value copied from the
      // client's headers. An empty POST or PUT gets a length of 0.
      req.prepare_payload();
    }
    net::AsyncStream as(s);
    auto [wec, wn] = co_await bhttp::async_write(as, req, kToken);
    if (wec) co_return Unexpected(Error::New(wec.message()));
    // Lives outside the loop because a read that ends an interim answer may already have taken in
    // the start of the next one; a new buffer for each pass would lose those bytes.
    beast::flat_buffer buf;
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    // At most four interim answers are dropped, as the pass with interim == 4 takes whatever
    // comes. 101 also ends the loop, since no further HTTP answer follows it.
    for (int interim = 0;; ++interim) {
      // A parser handles one message, so each pass needs a fresh one, with its limits set again.
      parser.emplace();
      parser->header_limit(static_cast<std::uint32_t>(kMaxUpstreamHead));
      parser->body_limit(kMaxUpstreamBody);
      // An answer to HEAD may announce a length with no body behind it; without skip the read
      // would wait for those bytes.
      if (r.Method == "HEAD") parser->skip(true);
      auto [ec, n] = co_await bhttp::async_read(as, buf, *parser, kToken);
      if (ec) co_return Unexpected(Error::New(ec.message()));
      const unsigned code = parser->get().result_int();
      // Interim answers (100 Continue and the like) are passed over.
      if (code >= 200 || code == 101 || interim >= 4) break;
    }
    auto& m = parser->get();
    HTTPResponse out;
    out.Status = static_cast<int>(m.result_int());
    // The old content-length is dropped and set again below from the bytes read, so an answer that
    // came in chunks, which the parser has joined, gets a length too.
    for (const auto& f : m) {
      auto name = f.name_string();
      if (HopByHop(name) || strncasecmp(name.data(), "content-length", name.size()) == 0)
        continue;
      std::string lower(name);
      // HTTP/3 requires field names in lower case.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.Header.emplace_back(std::move(lower), std::string(f.value()));
    }
    if (r.Method != "HEAD") {
      // Must come before the next line, which moves the body away.
      out.Header.emplace_back("content-length", std::to_string(m.body().size()));
      out.Body = StringBody(std::move(m.body()));
    } else if (auto cl = m.find(bhttp::field::content_length); cl != m.end()) {
      // No body was read, so the upstream's own figure is passed on.
      out.Header.emplace_back("content-length", std::string(cl->value()));
    }
    co_return out;
  }

  urls::url u_;
};

// Gives -1 for anything that is not a hex digit, which CleanFilePath takes as a bad escape.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::unique_ptr<BodySource> StringBody(std::string s) {
  return std::make_unique<StringSource>(std::move(s));
}

// Uses the body up: a string body read once gives nothing on a second call. On an error the part
// already read is dropped.
Result<std::string> HTTPResponse::ReadAll() {
  std::string out;
  if (!Body) return out;
  std::byte buf[16 * 1024];
  for (;;) {
    auto n = Body->Read(buf);
    if (!n) return Unexpected(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

MasqueradePtr NewNotFoundMasquerade() { return std::make_shared<NotFoundMasquerade>(); }
MasqueradePtr NewFileMasquerade(std::string dir) {
  return std::make_shared<FileMasquerade>(std::move(dir));
}
MasqueradePtr NewProxyMasquerade(std::string upstream) {
  // The url constructor throws on text that does not parse, and RoundTrip compares the scheme with
  // "https" exactly, so `upstream` must be valid with its scheme in lower case. ParseMasquerade
  // sees to both for its callers.
  return std::make_shared<ProxyMasquerade>(urls::url(upstream));
}

std::optional<std::string> CleanFilePath(std::string_view path) {
  // Cut before decoding, so an encoded "%3F" remains part of a file name.
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  std::string out;
  std::size_t i = 0;
  // With no slash left, j is path.size() and i becomes one more, which ends the loop. The "<="
  // lets an empty last segment through once, harmlessly.
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    std::string seg;
    for (std::size_t k = i; k < j; ++k) {
      if (path[k] != '%') {
        seg += path[k];
        continue;
      }
      // Both digits must lie within this segment: in "/a/%2" the segment spans 3 to 5, so at k = 3
      // the test 5 >= 5 refuses it.
      if (k + 2 >= j) return std::nullopt;
      const int hi = Hex(path[k + 1]), lo = Hex(path[k + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      seg += static_cast<char>(hi << 4 | lo);
      k += 2;
    }
    // A decoded "/" would make two segments of one; refuse it with the other tricks.
    if (seg == ".." || seg.find('\0') != std::string::npos || seg.find('/') != std::string::npos)
      return std::nullopt;
    // Empty and "." segments vanish, so the result never begins with "/". FileMasquerade needs
    // this: joining an absolute path to its root would replace the root.
    if (!seg.empty() && seg != ".") {
      if (!out.empty()) out += '/';
      out += seg;
    }
    i = j + 1;
  }
  return out;
}

// Text without a scheme, such as "/var/www", still parses as a reference and is refused only at
// the end, with an empty scheme in the message.
Result<MasqueradePtr> ParseMasquerade(std::string_view text) {
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed)
    return Unexpected(Errorf("parse masquerade URL: parse %q: %s", std::string(text),
                             parsed.error().message()));
  urls::url u(*parsed);
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "file") return NewFileMasquerade(std::string(u.path()));
  if (scheme == "http" || scheme == "https") {
    u.set_scheme(scheme);
    return MasqueradePtr(std::make_shared<ProxyMasquerade>(std::move(u)));
  }
  return Unexpected(Error::New("unknown masquerade URL scheme: " + scheme));
}

}  // namespace veyra::transport::hysteria2
