/*
 * Turns a subscription text, either plain or base64 as a whole, into a list of proxy settings held
 * as ordered JSON objects. ConvertsV2Ray walks the lines, picks a reader by scheme and collects
 * what it returns; a reader that gives nullopt drops just that line, and the call fails when no
 * line yields a proxy. URL links pass through ParseLink, which repairs the text, parses it and
 * splits the query, while ssr links and the JSON form of vmess are unpacked from base64 first. One
 * name table is shared by the readers of a call, so repeated names get numbered in line order.
 */
#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <charconv>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "engine/common/convert/convert.h"
#include "engine/common/convert/ss_method.h"
#include "engine/common/utils/base64.h"
#include "engine/log/log.h"

namespace veyra::convert {

namespace {

using Json = nlohmann::ordered_json;
using NameTable = std::unordered_map<std::string, int>;

// Works byte by byte. The cast to unsigned char is needed because tolower is undefined for
// negative values, which a plain char holds for non-ASCII bytes on many platforms.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// The caller must have checked the character with IsHex; other input gives a meaningless number.
// "F" is lowered to "f", and 'f' - 'a' + 10 is 15.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Percent-decoding of a query text: "+" is a space; a bad escape fails.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // An escape needs two hex digits after the "%", so a text ending in "%4" fails here, before
      // s[i + 2] could be read past the end.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      // The first digit gives the high four bits: "%2F" becomes 2 << 4 | 15, which is 47, the
      // character "/".
      out += static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      // Skips the two digits; the loop's own increment steps over the "%".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Items of a query text split at "&", each cut at its first "="; an item that does not decode is
// dropped and reported through `ok`.
struct Query {
  // Kept in text order with duplicates, since Get takes the first match and EncodeQuery must keep
  // the order of equal keys.
  std::vector<std::pair<std::string, std::string>> items;
  // Turns false once an item is dropped, while the other items stay usable. ReadSsr refuses the
  // link on it; the other readers go on with what was decoded.
  bool ok = true;

  static Query Parse(std::string_view text) {
    Query q;
    while (!text.empty()) {
      auto amp = text.find('&');
      std::string_view item = text.substr(0, amp);
      text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
      if (item.empty()) continue;
      auto eq = item.find('=');
      // Without "=", eq is npos and the whole item becomes the key with an empty value. Cutting
      // comes before decoding, so an escaped "%3D" in a key does not split it.
      auto key = QueryUnescape(item.substr(0, eq));
      auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                               : item.substr(eq + 1));
      // The test for ";" looks at the raw item, so a bare semicolon drops the item while "%3B"
      // passes and decodes to one. A plugin value with options must therefore arrive escaped.
      if (!key || !value || item.find(';') != std::string_view::npos) {
        q.ok = false;
        continue;
      }
      q.items.emplace_back(std::move(*key), std::move(*value));
    }
    return q;
  }
  // The first of several equal keys wins. A missing key and an empty value both give an empty
  // string, which is why callers test for emptiness and not for presence.
  std::string Get(std::string_view key) const {
    for (const auto& [k, v] : items) {
      if (k == key) return v;
    }
    return {};
  }
};

// Percent-encodes what a strict URL reader refuses but share links carry: spaces, non-ASCII and
// other bytes outside the URL grammar, a second "#", and a "%" that starts no escape.
std::string Lenient(std::string_view line) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(line.size());
  bool inFragment = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    // Square brackets are not in the list, because escaping them would break a literal IPv6 host.
    bool escape = c <= 0x20 || c >= 0x7f || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) !=
                                               std::string_view::npos;
    // "50%" has no digits after the sign and becomes "50%25", while "%41" is left alone, so text
    // that is already escaped is not escaped twice.
    if (c == '%' && !(i + 2 < line.size() && IsHex(line[i + 1]) && IsHex(line[i + 2]))) escape = true;
    // The first "#" starts the fragment and stays; a later one belongs to its text, so "a#b#c"
    // becomes "a#b%23c".
    if (c == '#') {
      if (inFragment) escape = true;
      inFragment = true;
    }
    if (escape) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A link read as a URL, with the parts the readers use decoded.
struct Link {
  // An absent part is an empty string. The user and password are percent-decoded, while
  // rawUserInfo keeps the text before "@" as written in the URL, colon included.
  std::string host, port, fragment, user, password, rawUserInfo;
  // hasPassword tells "user:@host", with an empty password, from "user@host"; ReadSs and ReadTuic
  // choose their form by it.
  bool hasUserInfo = false, hasPassword = false;
  Query query;
};

// Fails with nullopt when the text is no absolute URL even after Lenient. The parsed view points
// into the local text, so each part is copied into the Link before returning.
std::optional<Link> ParseLink(std::string_view line) {
  std::string text = Lenient(line);
  auto r = boost::urls::parse_uri(text);
  if (!r) return std::nullopt;
  const auto& u = *r;
  Link l;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      // The address is printed without its brackets, so "[::1]" gives "::1".
      l.host = u.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipv4:
      l.host = u.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipvfuture:
      l.host = std::string(u.encoded_host_address());
      break;
    default:
      l.host = u.host_name();
      break;
  }
  l.port = std::string(u.port());
  l.fragment = u.fragment();
  l.hasUserInfo = u.has_userinfo();
  if (l.hasUserInfo) {
    l.user = u.user();
    l.hasPassword = u.has_password();
    if (l.hasPassword) l.password = u.password();
    l.rawUserInfo = std::string(u.encoded_userinfo());
  }
  // Takes the query still encoded: decoding it first would turn "%26" inside a value into a
  // separator.
  l.query = Query::Parse(u.encoded_query());
  return l;
}

// The first use of a name returns it unchanged and later ones add a count of at least two digits:
// three links named "A" give "A", "A-01" and "A-02".
std::string UniqueName(NameTable& names, const std::string& name) {
  // try_emplace leaves an existing count alone, so the entry is either new with 0 or holds the
  // number of repeats so far.
  auto [it, fresh] = names.try_emplace(name, 0);
  if (fresh) return name;
  ++it->second;
  return Sprintf("%s-%02d", name, it->second);
}

// "h2,http/1.1" gives two entries. Pieces are not trimmed, and an empty text gives a list with one
// empty string, so most callers check for emptiness first.
Json SplitComma(const std::string& s) {
  Json list = Json::array();
  std::size_t start = 0;
  for (;;) {
    auto comma = s.find(',', start);
    list.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return list;
    start = comma + 1;
  }
}

// Accepts exactly these spellings; other text, the empty one included, counts as false.
bool BoolWord(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::optional<std::int64_t> Decimal(std::string_view s) {
  std::int64_t v = 0;
  std::string_view digits = s;
  // from_chars takes no leading "+", so it is removed by hand.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be consumed: "2048" passes, while "2048x", an empty text and a value
  // beyond 64 bits give nullopt.
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return v;
}

// The line as a warning may show it: no user information, no credential query values.
std::string MaskLine(std::string_view line) {
  std::string out(line);
  auto scheme = out.find("://");
  if (scheme == std::string::npos) return out;
  std::size_t start = scheme + 3;
  std::size_t end = out.find_first_of("/?#", start);
  std::size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at >= start) {
    out.replace(start, at - start, "***");
    end = out.find_first_of("/?#", start);
  }
  auto q = out.find('?', start);
  if (q == std::string::npos) return out;
  auto hash = out.find('#', q);
  std::size_t pos = q + 1;
  while (pos < (hash == std::string::npos ? out.size() : hash)) {
    std::size_t stop = std::min(out.find('&', pos), hash == std::string::npos ? out.size() : hash);
    if (stop == std::string::npos) stop = out.size();
    auto eq = out.find('=', pos);
    if (eq != std::string::npos && eq < stop) {
      // The key is compared in lower case but not decoded.
      std::string key = Lower(out.substr(pos, eq - pos));
      if (key == "password" || key == "obfs-password" || key == "auth" || key == "token") {
        out.replace(eq + 1, stop - eq - 1, "***");
        // The replacement changes the length of the text, so both bounds are renewed: the item now
        // ends right after the three stars that follow "=", and the "#" has moved.
        stop = eq + 4;
        hash = out.find('#', q);
      }
    }
    pos = stop + 1;
  }
  return out;
}

// VLESS and the URL form of VMess.
std::optional<Error> HandleVShareLink(NameTable& names, const Link& l, const std::string& scheme,
                                      Json& proxy) {
  // The name is taken before the host and port checks, so a link refused below still counts when a
  // later link has the same name.
  proxy["name"] = UniqueName(names, l.fragment);
  if (l.host.empty()) return Error::New("url.Hostname() is empty");
  if (l.port.empty()) return Error::New("url.Port() is empty");
  const Query& q = l.query;
  proxy["type"] = scheme;
  proxy["server"] = l.host;
  proxy["port"] = l.port;
  proxy["uuid"] = l.user;
  proxy["udp"] = true;
  std::string security = Lower(q.Get("security"));
  // Matches by ending, so "xtls" counts as well as "tls". The length check comes first because
  // size() - 3 would wrap around on a shorter text.
  if ((security.size() >= 3 && security.compare(security.size() - 3, 3, "tls") == 0) ||
      security == "reality") {
    proxy["tls"] = true;
    std::string fp = q.Get("fp");
    proxy["client-fingerprint"] = fp.empty() ? "chrome" : fp;
    if (auto alpn = q.Get("alpn"); !alpn.empty()) proxy["alpn"] = SplitComma(alpn);
  }
  if (auto sni = q.Get("sni"); !sni.empty()) proxy["servername"] = sni;
  // Depends on pbk alone, not on the value of security. A missing sid is written as an empty
  // short-id.
  if (auto pbk = q.Get("pbk"); !pbk.empty()) {
    proxy["reality-opts"] = Json{{"public-key", pbk}, {"short-id", q.Get("sid")}};
  }
  std::string encoding = q.Get("packetEncoding");
  // "packet" selects packet-addr and "none" selects neither; a missing or different value falls
  // through to xudp.
  if (encoding == "packet") {
    proxy["packet-addr"] = true;
  } else if (encoding != "none") {
    proxy["xudp"] = true;
  }
  std::string network = Lower(q.Get("type"));
  if (network.empty()) network = "tcp";
  std::string headerType = Lower(q.Get("headerType"));
  // The header type is tested first because it outranks the transport: type=tcp with
  // headerType=http gives "http", while type=http without it gives "h2". In the other order, the
  // first case's result would be rewritten too.
  if (headerType == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  proxy["network"] = network;
  if (network == "tcp") {
    // "http" was already turned into another network above, so what arrives here is "none", an
    // empty text or some other value; all but "none" get options with "/" as the default path.
    if (headerType != "none") {
      Json opts = Json::object();
      std::string path = q.Get("path");
      opts["path"] = Json::array({path.empty() ? "/" : path});
      Json headers = Json::object();
      if (auto host = q.Get("host"); !host.empty()) headers["Host"] = Json::array({host});
      opts["headers"] = headers;
      if (auto method = q.Get("method"); !method.empty()) opts["method"] = method;
      proxy["http-opts"] = opts;
    }
  } else if (network == "http") {
    Json opts = Json::object();
    std::string path = q.Get("path");
    opts["path"] = Json::array({path.empty() ? "/" : path});
    if (auto host = q.Get("host"); !host.empty()) opts["host"] = Json::array({host});
    opts["headers"] = Json::object();
    proxy["h2-opts"] = opts;
  } else if (network == "ws" || network == "httpupgrade") {
    Json opts = Json::object();
    opts["path"] = q.Get("path");
    // A new browser string is drawn for each link, so converting the same text twice can give
    // different output.
    opts["headers"] = Json{{"User-Agent", RandUserAgent()}, {"Host", q.Get("host")}};
    // The number is stored for ws only. For httpupgrade a valid number merely switches fast open
    // on, and a bad one refuses the link in both cases.
    if (auto ed = q.Get("ed"); !ed.empty()) {
      auto n = Decimal(ed);
      if (!n) {
        return Errorf("bad WebSocket max early data size: %v",
                      Sprintf("strconv.Atoi: parsing %q: invalid syntax", ed));
      }
      if (network == "ws") {
        opts["max-early-data"] = *n;
        opts["early-data-header-name"] = "Sec-WebSocket-Protocol";
      } else {
        opts["v2ray-http-upgrade-fast-open"] = true;
      }
    }
    // Comes after the ed block so that an explicit name replaces the default header set there.
    if (auto eh = q.Get("eh"); !eh.empty()) opts["early-data-header-name"] = eh;
    proxy["ws-opts"] = opts;
  } else if (network == "grpc") {
    proxy["grpc-opts"] = Json{{"grpc-service-name", q.Get("serviceName")}};
  }
  return std::nullopt;
}

// Tries RawStd and then Std, and the first that decodes wins. ConvertsV2Ray takes nullopt as the
// sign that the input was not encoded and reads it as it stands.
std::optional<std::string> TryDecodeBase64(std::string_view s) {
  if (auto r = utils::DecodeBase64(s, utils::Base64::RawStd)) return std::move(*r);
  if (auto r = utils::DecodeBase64(s, utils::Base64::Std)) return std::move(*r);
  return std::nullopt;
}

// Moves standard base64 to the URL alphabet, "a+b/c" to "a-b_c", for values that are decoded with
// RawURL.
std::string UrlSafe(std::string s) {
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

// Cuts at the first colon, so a password may hold more of them: "m:a:b" gives "m" and "a:b".
// Without a colon the second part is nullopt, which differs from the empty string of "m:".
std::pair<std::string, std::optional<std::string>> CutColon(const std::string& s) {
  auto colon = s.find(':');
  if (colon == std::string::npos) return {s, std::nullopt};
  return {s.substr(0, colon), s.substr(colon + 1)};
}

std::optional<Json> ReadSs(NameTable& names, const std::string& line) {
  auto l = ParseLink(line);
  if (!l) return std::nullopt;
  if (l->port.empty()) {
    // The older form: the host part is the base64 of method:password@host:port.
    auto body = utils::DecodeBase64(l->host, utils::Base64::RawStd);
    if (!body) return std::nullopt;
    auto inner = ParseLink("ss://" + *body);
    if (!inner) return std::nullopt;
    // The name stands outside the base64 text, so it is carried over before the inner link
    // replaces the outer one.
    inner->fragment = l->fragment;
    l = std::move(inner);
  }
  Json proxy = Json::object();
  proxy["name"] = UniqueName(names, l->fragment);
  std::string cipher, password;
  // With a colon in the user information, method and password are plain text. Otherwise the user
  // part is base64 of "method:password" and is decoded below.
  if (l->hasPassword) {
    cipher = l->user;
    password = l->password;
  } else {
    std::string decoded;
    if (auto r = utils::DecodeBase64(l->user, utils::Base64::RawURL)) {
      decoded = std::move(*r);
    } else {
      decoded = utils::DecodeBase64Prefix(l->user, utils::Base64::Std);
    }
    auto [method, pw] = CutColon(decoded);
    if (!pw) return std::nullopt;
    // A pair that the method check refuses makes the user part be decoded a second time, now with
    // RawStd, and that result is used without another check.
    if (ShadowsocksMethodAccepts(method, *pw)) {
      cipher = method;
      password = *pw;
    } else {
      auto [m2, p2] = CutColon(utils::DecodeBase64Prefix(l->user, utils::Base64::RawStd));
      cipher = m2;
      password = p2.value_or("");
    }
  }
  const Query& q = l->query;
  proxy["type"] = "ss";
  proxy["server"] = l->host;
  proxy["port"] = l->port;
  proxy["cipher"] = cipher;
  proxy["password"] = password;
  proxy["udp"] = true;
  // Two spellings are accepted, and the key is left out when neither matches.
  if (q.Get("udp-over-tcp") == "true" || q.Get("uot") == "1") proxy["udp-over-tcp"] = true;
  std::string plugin = q.Get("plugin");
  // A plugin is looked at only if options follow its name after a semicolon.
  if (plugin.find(';') != std::string::npos) {
    // Rewrites the value as a query so that Query can split it: "obfs-local;obfs=http" becomes
    // "pluginName=obfs-local&obfs=http".
    std::string text = "pluginName=" + plugin;
    std::replace(text.begin(), text.end(), ';', '&');
    Query p = Query::Parse(text);
    std::string name = p.Get("pluginName");
    // Matched as part of the name, so "obfs-local" and "simple-obfs" take the same branch. A name
    // matching neither branch leaves the proxy without a plugin.
    if (name.find("obfs") != std::string::npos) {
      proxy["plugin"] = "obfs";
      proxy["plugin-opts"] = Json{{"mode", p.Get("obfs")}, {"host", p.Get("obfs-host")}};
    } else if (name.find("v2ray-plugin") != std::string::npos) {
      proxy["plugin"] = "v2ray-plugin";
      proxy["plugin-opts"] = Json{{"mode", p.Get("mode")},
                                  {"host", p.Get("host")},
                                  {"path", p.Get("path")},
                                  {"tls", plugin.find("tls") != std::string::npos}};
    }
  }
  return proxy;
}

std::optional<Json> ReadSsr(NameTable& names, std::string_view body) {
  auto decoded = utils::DecodeBase64(body, utils::Base64::RawStd);
  if (!decoded) return std::nullopt;
  // The first "/?" parts the colon-separated fields from the parameters; a link without it is
  // refused even if it has no parameters.
  auto cut = decoded->find("/?");
  if (cut == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::string_view head = std::string_view(*decoded).substr(0, cut);
  for (;;) {
    auto colon = head.find(':');
    fields.emplace_back(head.substr(0, colon));
    if (colon == std::string_view::npos) break;
    head.remove_prefix(colon + 1);
  }
  // The order is server, port, protocol, cipher, obfs, password. The count must be exact, so a
  // server address that holds colons itself is refused.
  if (fields.size() != 6) return std::nullopt;
  // The alphabet is changed before parsing, because Query would read a "+" in a base64 value as a
  // space and spoil it.
  Query q = Query::Parse(UrlSafe(decoded->substr(cut + 2)));
  if (!q.ok) return std::nullopt;
  // A value that does not decode becomes an empty string, so a bad remark costs the link its name
  // but not its place in the list.
  auto urlDecode = [](const std::string& s) {
    return utils::DecodeBase64(s, utils::Base64::RawURL).value_or(std::string());
  };
  Json proxy = Json::object();
  proxy["name"] = UniqueName(names, urlDecode(q.Get("remarks")));
  proxy["type"] = "ssr";
  proxy["server"] = fields[0];
  proxy["port"] = fields[1];
  proxy["cipher"] = fields[3];
  // The fields were not covered by the alphabet change made for the parameters, so the password
  // needs its own.
  proxy["password"] = urlDecode(UrlSafe(fields[5]));
  proxy["obfs"] = fields[4];
  proxy["protocol"] = fields[2];
  proxy["udp"] = true;
  if (auto p = urlDecode(q.Get("obfsparam")); !p.empty()) proxy["obfs-param"] = p;
  if (auto p = q.Get("protoparam"); !p.empty()) proxy["protocol-param"] = p;
  return proxy;
}

// Go's Values.Encode: keys sorted, values in order, QueryEscape on both.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> items) {
  // The sort must be stable to keep the values of equal keys in order. The items "b" = "x y" and
  // "a" = "1" come out as "a=1&b=x+y".
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : items) {
    if (!out.empty()) out += '&';
    out += escape(k) + "=" + escape(v);
  }
  return out;
}

// The pointer leads into obj and holds only while obj lives unchanged. A field of another type,
// such as a number, gives nullptr just like a missing one.
const std::string* TextField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Early data settings can hide in the path's query and are lifted out: for ws, "/chat?ed=2048&a=1"
// gives max-early-data 2048 and the path "/chat?a=1".
Json WsOptsFromJson(const Json& values, const std::string& network) {
  Json opts = Json{{"path", "/"}, {"headers", Json::object()}};
  if (auto* host = TextField(values, "host"); host != nullptr && !host->empty()) {
    opts["headers"]["Host"] = *host;
  }
  auto* path = TextField(values, "path");
  if (path == nullptr || path->empty()) return opts;
  std::string text = *path;
  // Needs a name of its own because ref is a view into this string and is read until the end of
  // the block below.
  const std::string lenient = Lenient(*path);
  auto ref = boost::urls::parse_uri_reference(lenient);
  if (ref) {
    Query q = Query::Parse(ref->encoded_query());
    std::string ed = q.Get("ed");
    // Unlike in HandleVShareLink, a size that is no number is not an error here: the path is kept
    // as it came, "ed" included.
    if (auto n = ed.empty() ? std::nullopt : Decimal(ed)) {
      if (network == "ws") {
        opts["max-early-data"] = *n;
        opts["early-data-header-name"] = "Sec-WebSocket-Protocol";
      } else {
        opts["v2ray-http-upgrade-fast-open"] = true;
      }
      std::erase_if(q.items, [](const auto& kv) { return kv.first == "ed"; });
      boost::urls::url u(*ref);
      // Removing the query also removes its "?", so "/chat?ed=2048" becomes "/chat" and not
      // "/chat?".
      if (q.items.empty()) {
        u.remove_query();
      } else {
        u.set_encoded_query(EncodeQuery(q.items));
      }
      text = std::string(u.buffer());
    }
    if (auto eh = q.Get("eh"); !eh.empty()) opts["early-data-header-name"] = eh;
  }
  opts["path"] = text;
  return opts;
}

std::optional<Json> ReadVmessJson(NameTable& names, const std::string& decoded) {
  Json values;
  std::istringstream in(decoded);
  try {
    in >> values;  // the first JSON value; what follows it is ignored
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (!values.is_object()) return std::nullopt;
  // A string "ps" is required, though it may be empty; an object without it is dropped.
  auto* ps = TextField(values, "ps");
  if (ps == nullptr) return std::nullopt;
  // Returns the value with its JSON type, so a port given as a number stays a number and one given
  // as text stays text. A missing field gives null.
  auto get = [&values](const char* key) {
    auto it = values.find(key);
    return it == values.end() ? Json() : *it;
  };
  Json proxy = Json::object();
  proxy["name"] = UniqueName(names, *ps);
  proxy["type"] = "vmess";
  proxy["server"] = get("add");
  proxy["port"] = get("port");
  proxy["uuid"] = get("id");
  proxy["alterId"] = values.contains("aid") ? get("aid") : Json(0);
  proxy["udp"] = true;
  proxy["xudp"] = true;
  auto* tls = TextField(values, "tls");
  std::string tlsLower = tls != nullptr ? Lower(*tls) : std::string();
  proxy["tls"] = tlsLower.size() >= 3 && tlsLower.compare(tlsLower.size() - 3, 3, "tls") == 0;
  proxy["skip-cert-verify"] = false;
  proxy["cipher"] = "auto";
  if (values.contains("scy") && !(values["scy"].is_string() && values["scy"].empty())) {
    proxy["cipher"] = get("scy");
  }
  if (values.contains("sni") && !(values["sni"].is_string() && values["sni"].empty())) {
    proxy["servername"] = get("sni");
  }
  // Requires tls to be present as a string, whatever its value.
  if (auto* alpn = TextField(values, "alpn"); tls != nullptr && alpn != nullptr) {
    proxy["alpn"] = SplitComma(*alpn);
  }
  auto* net = TextField(values, "net");
  std::string network = net != nullptr ? Lower(*net) : std::string();
  auto* type = TextField(values, "type");
  if (type != nullptr && *type == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  proxy["network"] = network;
  auto* host = TextField(values, "host");
  bool hasHost = host != nullptr && !host->empty();
  if (network == "h2") {
    Json headers = Json::object();
    if (hasHost) headers["Host"] = Json::array({*host});
    proxy["h2-opts"] = Json{{"headers", headers}, {"path", get("path")}};
  } else if (network == "ws" || network == "httpupgrade") {
    proxy["ws-opts"] = WsOptsFromJson(values, network);
  } else if (network == "grpc") {
    // For grpc the path field carries the service name.
    proxy["grpc-opts"] = Json{{"grpc-service-name", get("path")}};
  } else if (network == "http") {
    auto* path = TextField(values, "path");
    Json headers = Json::object();
    if (hasHost) headers["Host"] = Json::array({*host});
    proxy["http-opts"] = Json{
        {"path", Json::array({path != nullptr && !path->empty() ? *path : std::string("/")})},
        {"headers", headers}};
  }
  return proxy;
}

void WarnLink(const Error& err, const std::string& line) {
  // MaskLine comes first because share links carry user information that must not reach the log.
  log::Warnln("error:%s line:%s", err.Message(), MaskLine(line));
}

std::optional<Json> ReadVShare(NameTable& names, const std::string& line, const std::string& scheme) {
  auto l = ParseLink(line);
  if (!l) return std::nullopt;
  Json proxy = Json::object();
  // On an error the proxy is half filled, so it is discarded with a warning. A URL that does not
  // parse was dropped above without one.
  if (auto err = HandleVShareLink(names, *l, scheme, proxy)) {
    WarnLink(*err, line);
    return std::nullopt;
  }
  // The remaining keys depend on the scheme: vmess gets a fixed alterId and a cipher that defaults
  // to "auto", vless an optional flow in lower case.
  if (scheme == "vmess") {
    proxy["alterId"] = 0;
    std::string enc = l->query.Get("encryption");
    proxy["cipher"] = enc.empty() ? "auto" : enc;
  } else {
    if (auto flow = l->query.Get("flow"); !flow.empty()) proxy["flow"] = Lower(flow);
  }
  return proxy;
}

std::optional<Json> ReadTrojan(NameTable& names, const std::string& line) {
  auto l = ParseLink(line);
  if (!l) return std::nullopt;
  const Query& q = l->query;
  Json proxy = Json::object();
  proxy["name"] = UniqueName(names, l->fragment);
  proxy["type"] = "trojan";
  proxy["server"] = l->host;
  proxy["port"] = l->port;
  proxy["password"] = l->user;
  proxy["udp"] = true;
  proxy["skip-cert-verify"] = BoolWord(q.Get("allowInsecure"));
  if (auto sni = q.Get("sni"); !sni.empty()) proxy["sni"] = sni;
  if (auto alpn = q.Get("alpn"); !alpn.empty()) proxy["alpn"] = SplitComma(alpn);
  std::string network = Lower(q.Get("type"));
  if (!network.empty()) proxy["network"] = network;
  if (network == "ws") {
    proxy["ws-opts"] =
        Json{{"headers", Json{{"User-Agent", RandUserAgent()}}}, {"path", q.Get("path")}};
  } else if (network == "grpc") {
    proxy["grpc-opts"] = Json{{"grpc-service-name", q.Get("serviceName")}};
  }
  std::string fp = q.Get("fp");
  // Written for each trojan link, unlike in HandleVShareLink, where it depends on the security
  // value.
  proxy["client-fingerprint"] = fp.empty() ? "chrome" : fp;
  return proxy;
}

std::optional<Json> ReadHysteria(NameTable& names, const std::string& line) {
  auto l = ParseLink(line);
  if (!l) return std::nullopt;
  const Query& q = l->query;
  Json proxy = Json::object();
  proxy["name"] = UniqueName(names, l->fragment);
  proxy["type"] = "hysteria";
  proxy["server"] = l->host;
  proxy["port"] = l->port;
  proxy["sni"] = q.Get("peer");
  proxy["obfs"] = q.Get("obfs");
  if (auto alpn = q.Get("alpn"); !alpn.empty()) proxy["alpn"] = SplitComma(alpn);
  proxy["auth_str"] = q.Get("auth");
  proxy["protocol"] = q.Get("protocol");
  std::string up = q.Get("up"), down = q.Get("down");
  // "up" and "down" win over the older-style keys: with only upmbps=100, the result is the text
  // "100".
  proxy["up"] = up.empty() ? q.Get("upmbps") : up;
  proxy["down"] = down.empty() ? q.Get("downmbps") : down;
  proxy["skip-cert-verify"] = BoolWord(q.Get("insecure"));
  return proxy;
}

std::optional<Json> ReadHysteria2(NameTable& names, const std::string& line) {
  auto l = ParseLink(line);
  if (!l) return std::nullopt;
  const Query& q = l->query;
  Json proxy = Json::object();
  proxy["name"] = UniqueName(names, l->fragment);
  proxy["type"] = "hysteria2";
  proxy["server"] = l->host;
  // The one reader that fills in a port when the link has none.
  proxy["port"] = l->port.empty() ? std::string("443") : l->port;
  proxy["obfs"] = q.Get("obfs");
  proxy["obfs-password"] = q.Get("obfs-password");
  proxy["sni"] = q.Get("sni");
  proxy["skip-cert-verify"] = BoolWord(q.Get("insecure"));
  if (auto alpn = q.Get("alpn"); !alpn.empty()) proxy["alpn"] = SplitComma(alpn);
  // The whole user information is the password, so "a:b@host" gives "a:b" and is not split at the
  // colon.
  if (!l->rawUserInfo.empty()) proxy["password"] = l->rawUserInfo;
  proxy["fingerprint"] = q.Get("pinSHA256");
  proxy["down"] = q.Get("down");
  proxy["up"] = q.Get("up");
  return proxy;
}

std::optional<Json> ReadTuic(NameTable& names, const std::string& line) {
  auto l = ParseLink(line);
  if (!l) return std::nullopt;
  const Query& q = l->query;
  Json proxy = Json::object();
  proxy["name"] = UniqueName(names, l->fragment);
  proxy["type"] = "tuic";
  proxy["server"] = l->host;
  proxy["port"] = l->port;
  proxy["udp"] = true;
  // Two login forms: "uuid:password@" sets both fields, while a user part without a colon is taken
  // as a token.
  if (l->hasPassword) {
    proxy["uuid"] = l->user;
    proxy["password"] = l->password;
  } else {
    proxy["token"] = l->user;
  }
  if (auto cc = q.Get("congestion_control"); !cc.empty()) proxy["congestion-controller"] = cc;
  if (auto alpn = q.Get("alpn"); !alpn.empty()) proxy["alpn"] = SplitComma(alpn);
  if (auto sni = q.Get("sni"); !sni.empty()) proxy["sni"] = sni;
  if (q.Get("disable_sni") == "1") proxy["disable-sni"] = true;
  if (auto mode = q.Get("udp_relay_mode"); !mode.empty()) proxy["udp-relay-mode"] = mode;
  return proxy;
}

}  // namespace

Result<std::vector<Json>> ConvertsV2Ray(std::string_view bytes) {
  std::string text;
  // A plain list contains "://", and the colon is not in the base64 alphabet, so it fails to
  // decode and is used as it is.
  if (auto decoded = TryDecodeBase64(bytes)) {
    text = std::move(*decoded);
  } else {
    text = std::string(bytes);
  }
  NameTable names;
  names.reserve(200);
  std::vector<Json> proxies;
  // The line views point into text, which must stay unchanged until the loop ends.
  std::string_view rest = text;
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    std::string_view raw = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\r')) raw.remove_suffix(1);
    if (raw.empty()) continue;
    auto sep = raw.find("://");
    if (sep == std::string_view::npos) continue;
    std::string scheme = Lower(raw.substr(0, sep));
    std::string_view body = raw.substr(sep + 3);
    std::string line(raw);
    std::optional<Json> proxy;
    if (scheme == "ss") {
      proxy = ReadSs(names, line);
    } else if (scheme == "ssr") {
      proxy = ReadSsr(names, body);
    } else if (scheme == "vmess") {
      // Base64 is tried first. Once the body decodes, the JSON reader's answer is final and the
      // URL form is not tried.
      if (auto decoded = TryDecodeBase64(body)) {
        proxy = ReadVmessJson(names, *decoded);
      } else {
        proxy = ReadVShare(names, line, scheme);
      }
    } else if (scheme == "vless") {
      proxy = ReadVShare(names, line, scheme);
    } else if (scheme == "trojan") {
      proxy = ReadTrojan(names, line);
    } else if (scheme == "hysteria") {
      proxy = ReadHysteria(names, line);
    } else if (scheme == "hysteria2" || scheme == "hy2") {
      proxy = ReadHysteria2(names, line);
    } else if (scheme == "tuic") {
      proxy = ReadTuic(names, line);
    }
    // An unknown scheme has left proxy empty and is skipped like an unreadable link.
    if (proxy) proxies.push_back(std::move(*proxy));
  }
  // An empty input ends here as well, with the same error as one full of unreadable lines.
  if (proxies.empty()) return Unexpected("convert v2ray subscribe error: format invalid");
  return proxies;
}

}  // namespace veyra::convert
