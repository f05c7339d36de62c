// The DNS query tool, DNS over HTTPS and the fake-IP cache.
#include <chrono>

#include "engine/common/dnsmsg/msg.h"
#include "engine/common/utils/base64.h"
#include "engine/component/resolver/resolver.h"
#include "engine/context/context.h"
#include "engine/hub/route/router.h"

namespace veyra::hub::route {

namespace resolver = component::resolver;

namespace {

constexpr auto kDnsTimeout = std::chrono::seconds(5);
// Passed to the relay as the size limit of the reply, in bytes.
constexpr std::size_t kDohReplyLimit = 2048;

Response plain(int status, std::string text) {
  Response r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::move(text);
  return r;
}

// Records and their data texts come as two lists matched by index. If the data list is shorter,
// the remaining records get an empty "data" instead of a read past its end.
Json sectionJSON(const dnsmsg::Msg& m, dnsmsg::Section s) {
  auto records = m.Records(s);
  auto data = m.RecordData(s);
  Json list = Json::array();
  for (std::size_t i = 0; i < records.size(); ++i) {
    Json r = Json::object();
    r["name"] = records[i].Name;
    r["type"] = records[i].Type;
    r["TTL"] = records[i].TTL;
    r["data"] = i < data.size() ? data[i] : "";
    list.push_back(std::move(r));
  }
  return list;
}

}  // namespace

Json DnsReplyJSON(const dnsmsg::Msg& m) {
  Json j = Json::object();
  j["Status"] = m.Rcode();
  Json questions = Json::array();
  for (const auto& q : m.Questions()) {
    Json e = Json::object();
    e["Name"] = q.Name;
    e["Qtype"] = q.Qtype;
    e["Qclass"] = q.Qclass;
    questions.push_back(std::move(e));
  }
  j["Question"] = std::move(questions);
  j["TC"] = m.Truncated();
  j["RD"] = m.RecursionDesired();
  j["RA"] = m.RecursionAvailable();
  j["AD"] = m.AuthenticatedData();
  j["CD"] = m.CheckingDisabled();
  const std::pair<const char*, dnsmsg::Section> sections[] = {
      {"Answer", dnsmsg::Section::Answer},
      {"Authority", dnsmsg::Section::Ns},
      {"Additional", dnsmsg::Section::Extra}};
  for (const auto& [key, s] : sections) {
    Json list = sectionJSON(m, s);
    // Empty sections are left out altogether, while "Question" is written even as an empty array.
    if (!list.empty()) j[key] = std::move(list);
  }
  return j;
}

// Resolves one name through the running resolver and returns the decoded message. The resolver is
// checked before the parameters, so with DNS disabled a bad type gets the 500 rather than the 400.
constant::Task<Response> QueryDNS(Request& req, const std::string& rest) {
  if (rest != "/query" || req.method != "GET") co_return ErrorResponse(404, "Resource not found");
  auto r = resolver::DefaultResolver();
  if (!r) co_return ErrorResponse(500, "DNS section is disabled");
  std::string name(req.query("name"));
  std::string type(req.query("type"));
  if (type.empty()) type = "A";
  auto qtype = dnsmsg::TypeByName(type);
  if (!qtype) co_return ErrorResponse(400, "invalid query type");
  dnsmsg::Msg q = dnsmsg::Msg::NewQuery(name, *qtype);
  // A name that cannot be encoded shows up as a query without a question, so this test stands in
  // for an error result.
  if (q.QuestionCount() == 0) co_return ErrorResponse(500, "bad domain name: " + name);
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kDnsTimeout);
  auto exchange = r->ExchangeContext(ctx, std::move(q));
  auto answer = co_await std::move(exchange);
  // Comes before the result is examined, so success and failure both release the deadline.
  cancel();
  if (!answer) co_return ErrorResponse(500, answer.error().Message());
  co_return JSONResponse(DnsReplyJSON(*answer));
}

// Extracts the wire-format query: GET carries it in "dns" as unpadded URL-safe base64, and
// anything else is read as a POST body. DoH therefore has to turn away other methods before
// calling this.
Result<std::string> DohQuery(const Request& req) {
  if (req.method == "GET") return utils::DecodeBase64(req.query("dns"), utils::Base64::RawURL);
  // The whole header value is compared, so one with a parameter after the media type is refused.
  if (req.header("Content-Type") != "application/dns-message")
    return Unexpected("invalid content-type");
  // The frame bounds this path's body to kDohBodyLimit.
  return req.body;
}

// Failures are answered in plain text, unlike the JSON errors of the other handlers here. The
// query bytes are relayed as they came, without being decoded in this function.
constant::Task<Response> DoH(Request& req) {
  if (!resolver::DefaultResolver()) co_return plain(500, "DNS section is disabled");
  if (req.method != "GET" && req.method != "POST") co_return plain(405, "method not allowed");
  auto query = DohQuery(req);
  // Bad base64 and a wrong content type both end here with a 500.
  if (!query) co_return plain(500, query.error().Message());
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kDnsTimeout);
  std::vector<std::uint8_t> wire(query->begin(), query->end());
  auto relay = resolver::RelayDnsPacket(ctx, std::move(wire), kDohReplyLimit);
  auto reply = co_await std::move(relay);
  cancel();
  if (!reply) co_return plain(500, reply.error().Message());
  Response res;
  res.contentType = "application/dns-message";
  res.body.assign(reply->begin(), reply->end());
  co_return res;
}

constant::Task<Response> Cache(Request& req, const std::string& rest) {
  if (rest != "/fakeip/flush" || req.method != "POST")
    co_return ErrorResponse(404, "Resource not found");
  // Without an enhancer there is nothing to flush, and the request still succeeds with no content.
  if (auto e = resolver::DefaultEnhancer()) {
    if (auto r = e->FlushFakeIP(); !r) co_return ErrorResponse(400, r.error().Message());
  }
  co_return NoContent();
}

}  // namespace veyra::hub::route
