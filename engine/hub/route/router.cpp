/*
 * Turns a parsed HTTP request into a response through an ordered chain of path checks.
 * Request::SetTarget splits the raw target into path and queries before Dispatch runs, and
 * Dispatch then applies the source check, answers OPTIONS, serves the UI files, handles the
 * DNS-over-HTTPS path, checks the secret and picks a resource handler. The order of those steps
 * decides which requests get through without a secret. Plain answers come back as a Response for
 * the caller to write, while streaming routes send their output through the Writer passed in. The
 * path stays percent-encoded, so handlers decode their own segments.
 */
#include "engine/hub/route/router.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace veyra::hub::route {

namespace {

// Returns -1 for a character that is not a hex digit, which unescape turns into a failure.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes in one pass and gives up with nullopt at the first truncated or non-hex one.
// The output is never longer than the input, so a single reserve is enough.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the percent sign: "%4" has size 2, and 0 + 2 >= 2 fails it.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Matches whole segments: "/rules" and "/rules/x" are under "/rules", "/rulesets" is not. Indexing
// at prefix.size() stays valid because std::string has a terminator there.
bool under(const std::string& path, std::string_view prefix) {
  return path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
}

// The extension comparison is case-sensitive, so "A.PNG" falls through to the octet-stream
// default.
std::string contentTypeOf(const std::filesystem::path& p) {
  auto ext = p.extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

// A file below the UI directory; ".." segments never leave it.
Response serveUI(const std::string& root, const std::string& rel) {
  // Decoding comes before normalizing, so an encoded "%2e%2e" is already ".." when the path is
  // folded.
  auto decoded = PathUnescape(rel);
  if (!decoded) return ErrorResponse(400, "Body invalid");
  std::filesystem::path p = std::filesystem::path("/") / *decoded;
  // The path is anchored at "/", where normalizing drops leading ".." segments: "/../../a" becomes
  // "/a". relative_path then strips the slash, since joining an absolute path would replace root.
  p = p.lexically_normal();
  std::filesystem::path full = std::filesystem::path(root) / p.relative_path();
  std::error_code ec;
  // The non-throwing overload reports a missing path as no directory, and the open below then
  // yields the 404.
  if (std::filesystem::is_directory(full, ec)) full /= "index.html";
  std::ifstream in(full, std::ios::binary);
  if (!in) {
    Response r;
    r.status = 404;
    r.contentType = "text/plain; charset=utf-8";
    r.body = "404 page not found\n";
    return r;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  Response r;
  r.contentType = contentTypeOf(full);
  r.body = ss.str();
  return r;
}

Response notFound() {
  Response r;
  r.status = 404;
  r.contentType = "text/plain; charset=utf-8";
  r.body = "404 page not found\n";
  return r;
}

Response methodNotAllowed() {
  Response r;
  r.status = 405;
  r.contentType = "text/plain; charset=utf-8";
  r.body = "Method Not Allowed\n";
  return r;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

void Request::SetTarget(const std::string& target) {
  auto q = target.find('?');
  path = target.substr(0, q);
  // Without a '?' find returned npos, so substr above already took the whole target as the path.
  if (q == std::string::npos) return;
  std::string_view rest(target);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    // After the last pair rest becomes empty and ends the loop.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (kv.empty()) continue;
    auto eq = kv.find('=');
    // For "a=b=c" only the first '=' splits, giving key "a" and value "b=c". A pair without '=' is
    // all key, with an empty value.
    auto k = QueryUnescape(kv.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1));
    // A pair with a broken escape in key or value is dropped, and the remaining pairs are still
    // read.
    if (k && v) queries.emplace(*k, *v);
  }
}

std::string_view Request::query(const std::string& key) const {
  auto it = queries.find(key);
  return it == queries.end() ? std::string_view() : std::string_view(it->second);
}

std::string_view Request::header(const std::string& name) const {
  std::string l = name;
  // Header names are stored in lower case, so lookup lowers the asked name to match.
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = headers.find(l);
  return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

Response ErrorResponse(int status, const std::string& message) {
  Json j = Json::object();
  j["message"] = message;
  return JSONResponse(j, status);
}

Response JSONResponse(const Json& j, int status) {
  // Invalid UTF-8 in a string is replaced instead of making dump throw.
  return RawJSONResponse(j.dump(-1, ' ', false, Json::error_handler_t::replace), status);
}

Response RawJSONResponse(std::string body, int status) {
  Response r;
  r.status = status;
  r.contentType = "application/json";
  r.body = std::move(body);
  return r;
}

Response NoContent() {
  Response r;
  r.status = 204;
  return r;
}

constant::Task<Response> Dispatch(const Config& cfg, const std::string& uiPath, Request& req,
                                  Writer& w) {
  // Without a secret only a local caller with an accepted Host gets past this point, and that
  // covers the UI and the DoH path too.
  if (cfg.Secret.empty() && (!req.local || !HostSafe(req.header("Host"))))
    co_return ErrorResponse(401, "Unauthorized");
  // Preflights are answered ahead of Authorized because browsers send them without credentials.
  // The caller adds the cross-origin headers.
  if (req.method == "OPTIONS") co_return NoContent();
  const std::string& p = req.path;
  // UI files are matched before the secret check, so a page can load without carrying one.
  if (!uiPath.empty() && under(p, "/ui")) {
    if (req.method != "GET" && req.method != "HEAD") co_return methodNotAllowed();
    // The redirect adds the trailing slash, without which relative links in the page would resolve
    // against "/".
    if (p == "/ui") {
      Response r;
      r.status = 307;
      r.headers.emplace_back("Location", "/ui/");
      co_return r;
    }
    // Cuts the 3 characters of "/ui": "/ui/app.js" becomes "/app.js".
    co_return serveUI(uiPath, p.substr(3));
  }
  // Compared with the raw path as a whole, so neither subpaths nor encoded spellings match.
  if (!cfg.DohServer.empty() && cfg.DohServer.front() == '/' && p == cfg.DohServer) {
    // Loopback callers ask without the secret (a resolver has no way to send it); others need it.
    if (!req.local && !Authorized(req, cfg.Secret)) co_return ErrorResponse(401, "Unauthorized");
    co_return co_await DoH(req);
  }
  // The routes below this line all need the secret when one is set.
  if (!Authorized(req, cfg.Secret)) co_return ErrorResponse(401, "Unauthorized");
  const bool get = req.method == "GET";
  if (p == "/") {
    if (!get) co_return methodNotAllowed();
    Json j = Json::object();
    j["hello"] = "ravlin";
    co_return JSONResponse(j);
  }
  if (p == "/version") {
    if (!get) co_return methodNotAllowed();
    Json j = Json::object();
    j["nimb"] = true;
    j["version"] = "1.10.0";
    co_return JSONResponse(j);
  }
  if (p == "/traffic") {
    if (!get) co_return methodNotAllowed();
    co_return co_await Traffic(req, w);
  }
  if (p == "/memory") {
    if (!get) co_return methodNotAllowed();
    co_return co_await Memory(req, w);
  }
  if (p == "/logs") {
    if (!get) co_return methodNotAllowed();
    co_return co_await Logs(req, w);
  }
  if (p == "/restart") {
    if (req.method != "POST") co_return methodNotAllowed();
    co_return co_await Restart(req);
  }
  if (under(p, "/upgrade")) {
    if (req.method != "POST") co_return methodNotAllowed();
    if (p == "/upgrade") co_return co_await UpgradeCore(req);
    if (p == "/upgrade/ui") co_return co_await UpdateUI(req);
    if (p == "/upgrade/geo") co_return co_await UpdateGeoDatabases(req);
    co_return notFound();
  }
  // Each substr length equals its prefix length and must change with it: "/configs/geo" minus 8
  // characters leaves "/geo", and "/configs" leaves "".
  if (under(p, "/configs")) co_return co_await Configs(req, p.substr(8));
  if (under(p, "/proxies")) co_return co_await Proxies(req, p.substr(8));
  if (under(p, "/group")) co_return co_await Groups(req, p.substr(6));
  if (under(p, "/rules")) co_return co_await Rules(req, p.substr(6));
  if (under(p, "/connections")) co_return co_await Connections(req, p.substr(12), w);
  if (under(p, "/providers")) co_return co_await Providers(req, p.substr(10));
  if (under(p, "/dns")) co_return co_await QueryDNS(req, p.substr(4));
  if (under(p, "/cache")) co_return co_await Cache(req, p.substr(6));
  // Without IsDebug the path falls through to the ordinary 404.
  if (cfg.IsDebug && under(p, "/debug")) co_return Debug(req, p.substr(6));
  co_return notFound();
}

}  // namespace veyra::hub::route
