// What a Hysteria2 server shows to everyone who is not a logged-in client: files of one
// directory, a reverse proxy to an upstream site, or 404 for everything. The handlers see plain
// HTTP request values, so they serve HTTP/3 requests and could serve any other transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/errors/error.h"
#include "engine/constant/conn.h"
#include "engine/transport/hysteria2/auth.h"

namespace veyra::transport::hysteria2 {

struct HTTPRequest {
  std::string Method, Scheme, Authority, Path;  // Path with its query, as sent
  Headers Header;                               // without pseudo-headers
  std::string Body;
  std::string RemoteIP;  // the client's address, for X-Forwarded-For; may be empty
};

// A response body, read in pieces; 0 bytes at its end.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Result<std::size_t> Read(std::span<std::byte> out) = 0;
};
std::unique_ptr<BodySource> StringBody(std::string s);

struct HTTPResponse {
  int Status = 200;
  Headers Header;  // without ":status"; content-length included when known
  std::unique_ptr<BodySource> Body;  // none: empty

  // The whole body, for tests and small answers.
  Result<std::string> ReadAll();
};

class Masquerade {
 public:
  virtual ~Masquerade() = default;
  // Never fails: a fault is an answer (404, 502).
  virtual constant::Task<HTTPResponse> Serve(HTTPRequest r) = 0;
};
using MasqueradePtr = std::shared_ptr<Masquerade>;

// 404 for everything.
MasqueradePtr NewNotFoundMasquerade();
// The files under `dir`: a path with a ".." segment, or one that leads outside `dir` (through a
// symbolic link included), is 404 like a missing file; a directory serves its index.html.
MasqueradePtr NewFileMasquerade(std::string dir);
// Each request goes to `upstream` (scheme, host, base path; the request's path joined to it)
// over HTTP/1.1, with the request's Host kept; an unreachable upstream is 502.
MasqueradePtr NewProxyMasquerade(std::string upstream);

// A masquerade URL: "file://" + directory, "http(s)://" + site. Errors: "parse masquerade URL: "
// + the cause; "unknown masquerade URL scheme: " + the scheme.
Result<MasqueradePtr> ParseMasquerade(std::string_view url);

// The request path as a file below the root: its segments decoded, the query dropped. None for a
// ".." segment, a NUL byte or bad percent-encoding.
std::optional<std::string> CleanFilePath(std::string_view path);

}  // namespace veyra::transport::hysteria2
