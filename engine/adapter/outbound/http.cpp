/*
 * Tunnels a TCP connection through an HTTP proxy by dialling the proxy, wrapping the stream in TLS
 * when configured, and sending a CONNECT request for the real target. NewHttp validates the
 * options and builds the outbound. DialContext makes a dialer and passes it to
 * DialContextWithDialer, which connects to the proxy and gives the raw connection to
 * StreamConnContext for the TLS and CONNECT steps. Configured headers are checked only at
 * construction, since the request is later assembled by plain string concatenation. The remaining
 * free functions are helpers that other proxy outbounds can share.
 */
#include "engine/adapter/outbound/http.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <charconv>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/buffered_conn.h"
#include "engine/common/net/conns.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/utils/base64.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/proxydialer/proxydialer.h"
#include "engine/transport/vmess/tls.h"

namespace veyra::adapter::outbound {

namespace dialer = component::dialer;

namespace {

// The longest response head a proxy may send.
constexpr std::size_t kMaxHead = 64 * 1024;

std::string JoinAddr(const std::string& host, int port) {
  return netip::JoinHostPort(host, std::to_string(port));
}

// Returns a view, not a copy: the text must outlive any asynchronous write that uses it.
std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// The status line of a response head ("HTTP/1.1 200 OK"), once the head's end is in `buf`;
// `headEnd` is set past the empty line.
std::optional<std::string_view> FindHead(std::string_view buf, std::size_t& headEnd) {
  // Scans from the start on each call, so the caller can simply append data and try again. For
  // "HTTP/1.1 200 OK\r\n\r\n" the first line ends at offset 17 and the empty line sets `headEnd`
  // to 19. The returned view points into `buf`, which must not be resized while the view is in
  // use.
  std::size_t pos = 0;
  std::optional<std::string_view> first;
  while (pos < buf.size()) {
    auto nl = buf.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    auto line = buf.substr(pos, nl - pos);
    // Lines ending in a bare LF are accepted as well as CRLF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (!first) {
      first = line;
      continue;
    }
    if (line.empty()) {
      headEnd = pos;
      return first;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<void> CheckHeaderText(const std::string& what, const std::string& text) {
  // The explicit length 3 is needed because a plain literal would stop at the NUL and leave it out
  // of the search.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return Unexpected(Errorf("%s: invalid header %q", what, text));
  return {};
}

Result<component::ca::TLSConfig> ProxyTLSConfig(bool skipCertVerify,
                                                const std::string& fingerprint) {
  return transport::vmess::ClientTLSSettings(skipCertVerify, fingerprint);
}

Task<Result<constant::StreamPtr>> ProxyTLSHandshake(const context::Context& ctx,
                                                    constant::StreamPtr c,
                                                    const component::ca::TLSConfig& tls,
                                                    const std::string& serverName,
                                                    const std::string& addr) {
  auto t = co_await transport::vmess::TLSClientHandshake(ctx, std::move(c), tls, serverName, {});
  if (!t) co_return Unexpected(Errorf("%s connect error: %w", addr, t.error()));
  co_return constant::StreamPtr(std::move(*t));
}

// `opts` are first merged through the base's GetDialOptions. With a name given, the resulting
// dialer is handed over to the named one instead of being returned itself.
Result<std::shared_ptr<constant::Dialer>> ProxyDialer(const Base& b, const DialOptions& opts,
                                                      const std::string& dialerProxy) {
  std::shared_ptr<constant::Dialer> d =
      std::make_shared<dialer::Dialer>(dialer::NewDialer(b.GetDialOptions(opts)));
  if (dialerProxy.empty()) return d;
  return component::proxydialer::NewByName(dialerProxy, std::move(d));
}

// `user_` and `pass_` copy from `option` before it is moved into `option_`. This relies on
// `option_` being declared last in the class, because members are initialised in declaration
// order.
Http::Http(BaseParams p, HttpOption option, component::ca::TLSConfig tls, std::string serverName)
    : Base(std::move(p)),
      user_(option.UserName),
      pass_(option.Password),
      tlsConfig_(std::move(tls)),
      serverName_(std::move(serverName)),
      option_(std::move(option)) {}

constant::ProxyInfo Http::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Task<Result<ConnPtr>> Http::StreamConnContext(const context::Context& ctx, ConnPtr c,
                                              const MetadataPtr& m) {
  // The chain and remote destination are read now because `c` is moved away on the next step; the
  // final StreamConn gets them back, so the wrapped stream still reports the original route.
  constant::Chain chain = c->Chains();
  std::string remote = c->RemoteDestination();
  constant::StreamPtr s = std::move(c);
  // The TLS config tests false when NewHttp left it default, that is with TLS off; CONNECT then
  // goes out in plain text.
  if (tlsConfig_) {
    auto t = co_await ProxyTLSHandshake(ctx, std::move(s), tlsConfig_, serverName_, addr_);
    if (!t) co_return Unexpected(t.error());
    s = std::move(*t);
  }
  auto r = co_await shakeHand(*m, std::move(s));
  if (!r) co_return Unexpected(r.error());
  co_return ConnPtr(std::make_unique<net::StreamConn>(std::move(*r), std::move(chain), remote));
}

Task<Result<constant::StreamPtr>> Http::shakeHand(const constant::Metadata& m,
                                                  constant::StreamPtr c) {
  const std::string target = m.RemoteAddress();
  // Later entries replace earlier ones of exactly the same name.
  std::vector<std::pair<std::string, std::string>> headers{
      {"User-Agent", "veyra/1.1"}, {"Proxy-Connection", "Keep-Alive"}, {"Host", target}};
  // Names are compared case-sensitively, so a configured "Host" replaces the default while "host"
  // is added as a second header.
  auto set = [&](const std::string& k, const std::string& v) {
    for (auto& h : headers)
      if (h.first == k) {
        h.second = v;
        return;
      }
    headers.emplace_back(k, v);
  };
  for (const auto& [k, v] : option_.Headers) set(k, v);
  // Set after the configured headers, so credentials win over a configured "Proxy-Authorization".
  // Both user and password must be non-empty, otherwise no login is sent.
  if (!user_.empty() && !pass_.empty())
    set("Proxy-Authorization", "Basic " + utils::EncodeBase64(user_ + ":" + pass_));

  std::string req = "CONNECT " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  if (auto w = co_await c->Write(AsBytes(req)); !w) co_return Unexpected(w.error());

  std::vector<std::byte> buf;
  std::size_t headEnd = 0;
  std::optional<std::string_view> status;
  while (!status) {
    // The limit counts everything buffered, so a head whose end has not appeared within 64 KiB
    // fails here instead of growing the buffer further.
    if (buf.size() >= kMaxHead) co_return Unexpected(Error::New("http: response head too large"));
    std::size_t old = buf.size();
    buf.resize(std::min(kMaxHead, old + 4096));
    auto n = co_await c->Read(std::span(buf).subspan(old));
    // An end of stream at this point means the head is incomplete, so it is reported as an
    // unexpected EOF rather than a normal close.
    if (!n) {
      buf.resize(old);
      co_return Unexpected(n.error().Is(ErrEOF()) ? ErrUnexpectedEOF() : n.error());
    }
    // Trims the buffer to the bytes really received, so that FindHead does not scan the zero fill
    // left by the resize.
    buf.resize(old + *n);
    status = FindHead({reinterpret_cast<const char*>(buf.data()), buf.size()}, headEnd);
  }

  // "HTTP/1.1 200 Connection established": version, code, reason.
  std::string_view line = *status;
  // For "HTTP/1.1 200 Connection established" the first space is at 8, `rest` becomes "200
  // Connection established" and `codeText` "200". Without a space `rest` is empty and the length
  // check below rejects the line.
  auto sp = line.find(' ');
  std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string_view codeText = rest.substr(0, rest.find(' '));
  int code = 0;
  // from_chars stops at the first non-digit, so `p` must reach the end of the text: "20x" parses
  // as 20 but is refused.
  auto [p, ec] = std::from_chars(codeText.data(), codeText.data() + codeText.size(), code);
  if (!line.starts_with("HTTP/") || codeText.size() != 3 || ec != std::errc() ||
      p != codeText.data() + codeText.size())
    co_return Unexpected(Errorf("malformed HTTP response %q", std::string(line)));

  if (code == 200) {
    // A read can run past the head into tunnelled data. If 24 bytes arrived and the head took 19,
    // the last 5 belong to the target's stream and would be lost if not put back in front of it.
    std::vector<std::byte> unread(buf.begin() + static_cast<std::ptrdiff_t>(headEnd), buf.end());
    co_return net::WarpConnWithBioReader(std::move(c), std::move(unread));
  }
  // Some proxies (tinyproxy among them) refuse a CONNECT login with 401 rather than 407.
  if (code == 407 || code == 401) co_return Unexpected(Error::New("HTTP need auth"));
  if (code == 405) co_return Unexpected(Error::New("CONNECT method not allowed by proxy"));
  // The error text is the code with its reason, for example "502 Bad Gateway".
  if (code >= 500) co_return Unexpected(Error::New(std::string(rest)));
  co_return Unexpected(Errorf("can not connect remote err code: %d", code));
}

Task<Result<ConnPtr>> Http::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                        const DialOptions& opts) {
  auto d = std::make_shared<dialer::Dialer>(dialer::NewDialer(GetDialOptions(opts)));
  co_return co_await DialContextWithDialer(ctx, *d, m);
}

Task<Result<ConnPtr>> Http::DialContextWithDialer(const context::Context& ctx, constant::Dialer& d,
                                                  const MetadataPtr& m) {
  // `use` is a plain pointer to either the caller's dialer or the named one; `named` keeps the
  // latter alive until the coroutine ends.
  constant::Dialer* use = &d;
  std::shared_ptr<constant::Dialer> named;
  if (!option_.DialerProxy.empty()) {
    // The caller still owns `d`, so the shared pointer gets a deleter that does nothing. `d` must
    // therefore stay alive until this coroutine finishes.
    auto nd = component::proxydialer::NewByName(
        option_.DialerProxy, std::shared_ptr<constant::Dialer>(&d, [](constant::Dialer*) {}));
    if (!nd) co_return Unexpected(nd.error());
    named = std::move(*nd);
    use = named.get();
  }
  auto c = co_await use->DialContext(ctx, "tcp", addr_);
  if (!c) co_return Unexpected(Errorf("%s connect error: %w", addr_, c.error()));
  auto out = co_await StreamConnContext(ctx, std::move(*c), m);
  if (!out) co_return Unexpected(out.error());
  co_return NewConn(std::move(*out), *this);
}

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option) {
  for (const auto& [k, v] : option.Headers) {
    if (auto r = CheckHeaderText(option.Name, k); !r) return Unexpected(r.error());
    if (auto r = CheckHeaderText(option.Name, v); !r) return Unexpected(r.error());
  }
  component::ca::TLSConfig tls;
  // The server's own host name is the fallback for the TLS server name.
  std::string sni = option.SNI.empty() ? option.Server : option.SNI;
  if (option.TLS) {
    auto cfg = ProxyTLSConfig(option.SkipCertVerify, option.Fingerprint);
    if (!cfg) return Unexpected(cfg.error());
    tls = *cfg;
  }
  BaseParams p;
  p.Name = option.Name;
  p.Addr = JoinAddr(option.Server, option.Port);
  p.Type = constant::AdapterType::Http;
  p.TFO = option.TFO;
  p.MPTCP = option.MPTCP;
  p.Interface = option.Interface;
  p.RoutingMark = option.RoutingMark;
  p.Prefer = constant::NewDNSPrefer(option.IPVersion);
  return std::make_shared<Http>(std::move(p), option, std::move(tls), std::move(sni));
}

}  // namespace veyra::adapter::outbound
