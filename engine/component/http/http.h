// The engine's own HTTP requests (provider contents, geo data, the web UI, updates). Each
// connection enters the routing core through the in-process inbound, or leaves through one named
// proxy; only while no routing core is there does it dial directly. HTTP/1.1, one connection per
// request, redirects followed (at most 10), TLS checked against the trust store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/constant/conn.h"
#include "engine/context/context.h"

namespace veyra::component::http {

// Header name to its values (every value is sent).
using Header = std::map<std::string, std::vector<std::string>>;

inline constexpr std::size_t kMaxHeadSize = 64 * 1024;
// The most body bytes read into memory when the caller sets no smaller limit.
inline constexpr std::int64_t kMaxBodySize = 256LL * 1024 * 1024;

// A response; the caller reads the body at most once. Dropping it closes the connection.
class Response {
 public:
  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);
  ~Response();

  int StatusCode() const;
  // The code, a blank and the reason phrase ("304 Not Modified").
  std::string Status() const;
  // The first value of the header (any case of the name), or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  // The body: with `limit` above 0 at most that many bytes (the rest is not read and is no
  // error); otherwise all of it, failing past kMaxBodySize. Broken framing fails.
  constant::Task<Result<std::string>> ReadBody(std::int64_t limit = 0);
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};
using ResponsePtr = std::unique_ptr<Response>;

// `header` and `body` may be absent; `proxy` names the outbound ("" lets the rules choose).
// Errors read `<Method> "<url without user info>": <cause>`.
constant::Task<Result<ResponsePtr>> HttpRequestWithProxy(context::Context ctx, std::string url,
                                                         std::string method,
                                                         std::optional<Header> header,
                                                         std::optional<std::string> body,
                                                         std::string proxy);
constant::Task<Result<ResponsePtr>> HttpRequest(context::Context ctx, std::string url,
                                                std::string method, std::optional<Header> header,
                                                std::optional<std::string> body);

// The process-wide user agent ("" sends none).
void SetUA(std::string ua);
std::string UA();

// The in-process inbound, registered by it: one end of a connection that the routing core
// carries to `address`, or "tcp uninitialized" while there is no routing core.
using InnerDialFunc = std::function<Result<constant::StreamPtr>(const std::string& address,
                                                                const std::string& proxy)>;
void SetInnerDialer(InnerDialFunc dial);

// Go's canonical header name ("user-agent" -> "User-Agent"); names with bytes outside a token
// are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace veyra::component::http
