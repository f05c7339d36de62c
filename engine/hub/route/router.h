// The controller's request and response records and its route table.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/dnsmsg/msg.h"
#include "engine/constant/conn.h"
#include "engine/hub/route/route.h"

namespace veyra::hub::route {

using Json = nlohmann::json;

// Percent-decoding of a path segment (false on a broken escape) and of a query value.
std::optional<std::string> PathUnescape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);

struct Request {
  std::string method;
  std::string path;  // raw, before unescaping
  std::multimap<std::string, std::string> queries;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool local = false;  // loopback or unix-socket caller
  std::string remote;

  void SetTarget(const std::string& target);
  // The first value of a query key; "" when absent.
  std::string_view query(const std::string& key) const;
  std::string_view header(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool keepAlive = true;
  std::function<void()> afterWrite;  // runs once the answer is written
};

// A streaming answer: a 200 head with a chunked body, then chunks until a write fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual constant::Task<bool> StartStream(const std::string& contentType) = 0;
  virtual constant::Task<bool> WriteChunk(std::string data) = 0;
};

Response ErrorResponse(int status, const std::string& message);
Response JSONResponse(const Json& j, int status = 200);
Response RawJSONResponse(std::string body, int status = 200);
Response NoContent();

// With no secret: a Host that is an IP literal or "localhost" (or none).
bool HostSafe(std::string_view host);
bool Authorized(const Request& req, const std::string& secret);
Config CurrentConfig();
std::string UIPath();

// Answers one request through the route table (the secret and source checks included).
constant::Task<Response> Dispatch(const Config& cfg, const std::string& uiPath, Request& req,
                                  Writer& w);

// Frame routes.
constant::Task<Response> Traffic(Request& req, Writer& w);
constant::Task<Response> Memory(Request& req, Writer& w);
constant::Task<Response> Logs(Request& req, Writer& w);
// Resources; `rest` is the path below the resource's prefix ("" or "/...").
constant::Task<Response> Configs(Request& req, const std::string& rest);
constant::Task<Response> Restart(Request& req);
// POST /upgrade, /upgrade/ui, and /upgrade/geo or /configs/geo.
constant::Task<Response> UpgradeCore(Request& req);
constant::Task<Response> UpdateUI(Request& req);
constant::Task<Response> UpdateGeoDatabases(Request& req);
// Sets close-on-exec on every descriptor but the standard three (run before the restart's exec).
void MarkAllCloseOnExec();
constant::Task<Response> Proxies(Request& req, const std::string& rest);
constant::Task<Response> Groups(Request& req, const std::string& rest);
constant::Task<Response> Rules(Request& req, const std::string& rest);
constant::Task<Response> Connections(Request& req, const std::string& rest, Writer& w);
// "/providers/proxies..." and "/providers/rules..."; `rest` is the path below "/providers".
constant::Task<Response> Providers(Request& req, const std::string& rest);
constant::Task<Response> QueryDNS(Request& req, const std::string& rest);
constant::Task<Response> Cache(Request& req, const std::string& rest);
// DNS over HTTPS at the configured path.
constant::Task<Response> DoH(Request& req);
// The wire query of a DoH request: the "dns" key of a GET, the body of a POST.
Result<std::string> DohQuery(const Request& req);
// The DNS tool's JSON form of a reply.
Json DnsReplyJSON(const dnsmsg::Msg& m);
// The diagnosis pages below "/debug", served only with `IsDebug`.
Response Debug(Request& req, const std::string& rest);

// A DoH request's body is read up to this size.
inline constexpr std::size_t kDohBodyLimit = 65535;

// The running configuration's general settings as GET /configs shows them, secrets masked.
Json MaskedGeneral(Json general);

}  // namespace veyra::hub::route
