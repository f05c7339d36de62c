/*
 * Feeds share links to ConvertsV2Ray and compares the resulting proxy maps with expected ones. The
 * fixture turns a text into its list of maps, or a single link into its one map, and can collect
 * the warnings logged on the way. Links in base64 forms are built on the spot from readable
 * fields, so the expected values can be checked against their input. The last test covers the
 * random host names and user agents, where only shape and table sizes can be checked.
 */
#include <gtest/gtest.h>

#include <regex>

#include "engine/common/convert/convert.h"
#include "engine/common/convert/ss_method.h"
#include "engine/common/utils/base64.h"
#include "engine/log/log.h"

namespace veyra::convert {
namespace {

using Json = nlohmann::ordered_json;
using utils::Base64;
using utils::EncodeBase64;

// Discards log output while a test runs. A failed conversion shows up here as an empty list, so a
// test that needs the error itself calls ConvertsV2Ray directly.
class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetOutput([](std::string_view) {}); }
  void TearDown() override { log::SetOutput(nullptr); }

  // The maps of `text`, and the warnings logged while reading it.
  std::vector<Json> Convert(std::string_view text, std::vector<std::string>* warnings = nullptr) {
    // Opened before the conversion, because the events it logs are collected from this
    // subscription afterwards.
    auto sub = log::Subscribe();
    auto r = ConvertsV2Ray(text);
    while (auto e = sub->TryReceive()) {
      if (warnings != nullptr && e->LogLevel == log::LogLevel::Warning)
        warnings->push_back(e->Payload);
    }
    log::UnSubscribe(sub);
    if (!r) return {};
    return *r;
  }
  // Gives null unless the text produced exactly one map. Reading a key of that null yields null
  // again, so a skipped link fails the comparison instead of throwing.
  Json One(std::string_view link) {
    auto list = Convert(link);
    return list.size() == 1 ? list[0] : Json();
  }
};

TEST_F(ConvertTest, Base64TextsAndLineEndsReadTheSame) {
  const std::string plain = "trojan://pw@a.example:443#A\ntrojan://pw@b.example:443#B";
  auto want = Convert(plain);
  ASSERT_EQ(want.size(), 2u);
  std::string padded = EncodeBase64(plain, Base64::Std);
  // Breaks the base64 text after 20 characters with a CRLF, which must not change what is read.
  std::string wrapped = padded.substr(0, 20) + "\r\n" + padded.substr(20);
  for (const std::string& text :
       {EncodeBase64(plain, Base64::RawStd), padded, wrapped,
        std::string("trojan://pw@a.example:443#A\r\ntrojan://pw@b.example:443#B\r\n")}) {
    auto got = Convert(text);
    ASSERT_EQ(got.size(), 2u) << text;
    for (std::size_t i = 0; i < 2; ++i) {
      // The fingerprint and all else but the random values must agree.
      EXPECT_EQ(got[i], want[i]) << text;
    }
  }
}

TEST_F(ConvertTest, NamesAreMadeUnique) {
  auto list = Convert(
      "trojan://p@h:1#A\ntrojan://p@h:1#A\ntrojan://p@h:1#A\ntrojan://p@h:1\ntrojan://p@h:1");
  // The first use keeps the plain name and repeats count up from 01. An empty name is counted in
  // the same way, so its second use becomes "-01".
  ASSERT_EQ(list.size(), 5u);
  const char* want[] = {"A", "A-01", "A-02", "", "-01"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(list[i]["name"], want[i]);
  // A VLESS link that fails later has used up its number.
  auto v = Convert("vless://id@h#N\nvless://id@h:1#N");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["name"], "N-01");
}

TEST_F(ConvertTest, FailsWhenNoLineIsALink) {
  // Unknown schemes, an empty text, blank lines and a link without a body all end in the same
  // error, not in an empty list.
  for (std::string_view text : {"http://x\nfoo://bar\nnot a link", "", "\n\n", "ss://"}) {
    auto r = ConvertsV2Ray(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Message(), "convert v2ray subscribe error: format invalid");
  }
}

TEST_F(ConvertTest, Shadowsocks) {
  const std::string user = EncodeBase64("aes-128-gcm:pw", Base64::RawURL);
  struct Case {
    std::string link;
    const char* cipher;
    const char* password;
  } cases[] = {
      // SIP002 with URL-safe base64, then with padded standard base64.
      {"ss://" + user + "@h.example:8388#S", "aes-128-gcm", "pw"},
      {"ss://" + EncodeBase64("aes-128-gcm:pw", Base64::Std) + "@h.example:8388#S", "aes-128-gcm",
       "pw"},
      // User and password in clear, taken unchanged (percent-decoded).
      {"ss://2022-blake3-aes-128-gcm:5mOQSa20Kt6ay2LXruBoHQ%3D%3D@h.example:8388#S",
       "2022-blake3-aes-128-gcm", "5mOQSa20Kt6ay2LXruBoHQ=="},
      // The older form: the whole body in base64.
      {"ss://" + EncodeBase64("aes-128-gcm:pw@h.example:8388", Base64::RawStd) + "#S",
       "aes-128-gcm", "pw"},
      // A 2022 method whose key is no 16-byte key falls back to the second reading.
      {"ss://" + EncodeBase64("2022-blake3-aes-128-gcm:short", Base64::RawURL) +
           "@h.example:8388#S",
       "2022-blake3-aes-128-gcm", "short"},
  };
  // The spellings above describe the same server, so only cipher and password vary from case to
  // case. The port comes out of the link as text, not as a number.
  for (const auto& c : cases) {
    Json p = One(c.link);
    ASSERT_TRUE(p.is_object()) << c.link;
    EXPECT_EQ(p["name"], "S") << c.link;
    EXPECT_EQ(p["type"], "ss");
    EXPECT_EQ(p["server"], "h.example") << c.link;
    EXPECT_EQ(p["port"], "8388") << c.link;
    EXPECT_EQ(p["cipher"], c.cipher) << c.link;
    EXPECT_EQ(p["password"], c.password) << c.link;
    EXPECT_EQ(p["udp"], true);
    // Options the link does not mention are left out of the map rather than set to false or empty.
    EXPECT_FALSE(p.contains("udp-over-tcp"));
    EXPECT_FALSE(p.contains("plugin"));
  }
  // A user text without ":" skips the line.
  EXPECT_TRUE(Convert("ss://" + EncodeBase64("nocolon", Base64::RawURL) + "@h:1").empty());

  // Decoded, the plugin value is "obfs-local;obfs=http;obfs-host=h": a name followed by options.
  // The name becomes "obfs", and the options become mode and host. The separate uot=1 turns on
  // udp-over-tcp.
  Json obfs = One("ss://" + user + "@h:1?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dh&uot=1");
  EXPECT_EQ(obfs["plugin"], "obfs");
  EXPECT_EQ(obfs["plugin-opts"], (Json{{"mode", "http"}, {"host", "h"}}));
  EXPECT_EQ(obfs["udp-over-tcp"], true);
  // The bare "tls" option has no value; its presence alone gives true.
  Json v2 = One("ss://" + user + "@h:1?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Btls%3Bhost%3Dx%3Bpath%3D/p");
  EXPECT_EQ(v2["plugin"], "v2ray-plugin");
  EXPECT_EQ(v2["plugin-opts"],
            (Json{{"mode", "websocket"}, {"host", "x"}, {"path", "/p"}, {"tls", true}}));
  // A plugin name with no options after it adds no plugin to the map.
  EXPECT_FALSE(One("ss://" + user + "@h:1?plugin=obfs-local").contains("plugin"));
}

TEST_F(ConvertTest, ShadowsocksMethods) {
  EXPECT_TRUE(ShadowsocksMethodAccepts("aes-256-gcm", "anything"));
  // 24 base64 characters with two of padding hold 16 bytes, the key size of this method. Several
  // keys may be joined by ":", as in the next check, while the aes-256 method refuses the same 16
  // bytes.
  EXPECT_TRUE(ShadowsocksMethodAccepts("2022-blake3-aes-128-gcm", "ABEiM0RVZneImaq7zN3u/w=="));
  EXPECT_TRUE(ShadowsocksMethodAccepts("2022-blake3-aes-128-gcm",
                                       "ABEiM0RVZneImaq7zN3u/w==:ABEiM0RVZneImaq7zN3u/w=="));
  EXPECT_FALSE(ShadowsocksMethodAccepts("2022-blake3-aes-256-gcm", "ABEiM0RVZneImaq7zN3u/w=="));
  EXPECT_FALSE(ShadowsocksMethodAccepts("aes-999-gcm", "pw"));
}

TEST_F(ConvertTest, ShadowsocksR) {
  auto link = [](const std::string& head, const std::string& query) {
    return "ssr://" + EncodeBase64(head + "/?" + query, Base64::RawStd);
  };
  // Six fields separated by colons: host, port, protocol, cipher, obfs and the password, which has
  // a base64 layer of its own inside the outer one.
  const std::string head =
      "h.example:443:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" +
      EncodeBase64("pw", Base64::RawURL);
  Json p = One(link(head, "remarks=" + EncodeBase64("R", Base64::RawURL) +
                              "&obfsparam=" + EncodeBase64("o.example", Base64::RawURL) +
                              "&protoparam=" + EncodeBase64("1:k", Base64::RawURL)));
  // Comparing whole ordered_json objects also checks the order of their keys. The obfs parameter
  // is expected decoded, but the protocol parameter exactly as it stood in the link.
  EXPECT_EQ(p, (Json{{"name", "R"},
                     {"type", "ssr"},
                     {"server", "h.example"},
                     {"port", "443"},
                     {"cipher", "aes-256-cfb"},
                     {"password", "pw"},
                     {"obfs", "tls1.2_ticket_auth"},
                     {"protocol", "auth_aes128_md5"},
                     {"udp", true},
                     {"obfs-param", "o.example"},
                     {"protocol-param", EncodeBase64("1:k", Base64::RawURL)}}));
  // Five fields, or no "/?": skipped.
  EXPECT_TRUE(Convert(link("h:443:a:b:c", "remarks=")).empty());
  EXPECT_TRUE(Convert("ssr://" + EncodeBase64(head, Base64::RawStd)).empty());
}

// Returns the link as a JSON string, hence the get<std::string>() at the callers. Dumping the
// fields keeps their kinds, so a numeric port stays a number inside the link.
Json VmessJson(const Json& fields) {
  return "vmess://" + EncodeBase64(fields.dump(), Base64::Std);
}

TEST_F(ConvertTest, VmessJsonForm) {
  Json base = {{"ps", "V"}, {"add", "h.example"}, {"port", 443}, {"id", "u"}, {"aid", 2}};
  Json ws = base;
  ws.update(Json{{"net", "ws"}, {"path", "/p?ed=2048"}, {"host", "h"}});
  Json p = One(VmessJson(ws).get<std::string>());
  EXPECT_EQ(p["port"], 443);  // JSON values keep their kind
  EXPECT_EQ(p["alterId"], 2);
  EXPECT_EQ(p["network"], "ws");
  // The "ed=2048" in the path is taken out of it and becomes the early-data size, along with a
  // default header name.
  EXPECT_EQ(p["ws-opts"], (Json{{"path", "/p"},
                                {"headers", {{"Host", "h"}}},
                                {"max-early-data", 2048},
                                {"early-data-header-name", "Sec-WebSocket-Protocol"}}));
  EXPECT_EQ(p["cipher"], "auto");
  EXPECT_EQ(p["tls"], false);

  Json up = base;
  up.update(Json{{"net", "httpupgrade"}, {"path", "/p?x=1&ed=2048&a=b"}});
  p = One(VmessJson(up).get<std::string>());
  // For httpupgrade "ed" only switches on fast open and is removed. The remaining parameters come
  // back sorted by key, so "x=1&a=b" turns into "a=b&x=1".
  EXPECT_EQ(p["ws-opts"], (Json{{"path", "/p?a=b&x=1"},
                                {"headers", Json::object()},
                                {"v2ray-http-upgrade-fast-open", true}}));

  Json h2 = base;
  h2.update(Json{{"net", "http"}});
  p = One(VmessJson(h2).get<std::string>());
  // A net of "http" means HTTP/2 and is renamed. The path missing from the link stays null here,
  // with no "/" filled in.
  EXPECT_EQ(p["network"], "h2");
  EXPECT_EQ(p["h2-opts"], (Json{{"headers", Json::object()}, {"path", nullptr}}));

  Json http = base;
  http.update(Json{{"net", "tcp"}, {"type", "http"}, {"path", ""}, {"host", "hh"}});
  p = One(VmessJson(http).get<std::string>());
  // HTTP over plain TCP is asked for by type "http", not by net. An empty path becomes "/", and
  // both path and Host are lists in this form.
  EXPECT_EQ(p["network"], "http");
  EXPECT_EQ(p["http-opts"],
            (Json{{"path", {"/"}}, {"headers", {{"Host", {"hh"}}}}}));

  Json tls = base;
  // The tls value is matched without regard to case. The value "none" further down leaves TLS off,
  // though the alpn list is still split and kept.
  tls.update(Json{{"tls", "TLS"}, {"sni", "s"}, {"scy", "aes-128-gcm"}});
  p = One(VmessJson(tls).get<std::string>());
  EXPECT_EQ(p["tls"], true);
  EXPECT_EQ(p["servername"], "s");
  EXPECT_EQ(p["cipher"], "aes-128-gcm");
  Json none = base;
  none.update(Json{{"tls", "none"}, {"alpn", "h2,http/1.1"}});
  p = One(VmessJson(none).get<std::string>());
  EXPECT_EQ(p["tls"], false);
  EXPECT_EQ(p["alpn"], (Json{"h2", "http/1.1"}));

  // No text "ps", or no object: skipped.
  Json nops = base;
  // A number where the name should be text drops the whole link.
  nops["ps"] = 1;
  EXPECT_TRUE(Convert(VmessJson(nops).get<std::string>()).empty());
  EXPECT_TRUE(Convert("vmess://" + EncodeBase64("[1]", Base64::Std)).empty());
}

TEST_F(ConvertTest, VmessUrlFormAndVless) {
  // In the URL form the cipher comes from "encryption" and falls back to "auto"; alterId is 0.
  Json p = One("vmess://u@h.example:443?encryption=aes-128-gcm#M");
  EXPECT_EQ(p["type"], "vmess");
  EXPECT_EQ(p["alterId"], 0);
  EXPECT_EQ(p["cipher"], "aes-128-gcm");
  EXPECT_EQ(One("vmess://u@h.example:443#M")["cipher"], "auto");

  // Reality switches TLS on and brings the "chrome" fingerprint although the link names none. The
  // flow is lowercased. With no type, headerType or packetEncoding given, the map gets network
  // tcp, http-opts with path "/" and xudp.
  p = One("vless://id@h.example:443?security=reality&pbk=K&sid=S&flow=XTLS-RPRX-VISION#R");
  EXPECT_EQ(p["tls"], true);
  EXPECT_EQ(p["client-fingerprint"], "chrome");
  EXPECT_EQ(p["reality-opts"], (Json{{"public-key", "K"}, {"short-id", "S"}}));
  EXPECT_EQ(p["xudp"], true);
  EXPECT_EQ(p["flow"], "xtls-rprx-vision");
  EXPECT_EQ(p["network"], "tcp");
  EXPECT_EQ(p["http-opts"], (Json{{"path", {"/"}}, {"headers", Json::object()}}));

  // An explicit "none" turns off what the previous link got by default: packetEncoding drops xudp
  // without choosing packet-addr, and headerType drops http-opts.
  p = One("vless://id@h:1?packetEncoding=none&headerType=none");
  EXPECT_FALSE(p.contains("xudp"));
  EXPECT_FALSE(p.contains("packet-addr"));
  EXPECT_FALSE(p.contains("http-opts"));
  EXPECT_EQ(One("vless://id@h:1?packetEncoding=packet")["packet-addr"], true);

  // Here the early-data size and its header name come from the link's own ed and eh parameters,
  // not from the path; the size is turned into a number.
  p = One("vless://id@h:1?type=ws&path=/w&host=wh&ed=2048&eh=X");
  EXPECT_EQ(p["ws-opts"]["path"], "/w");
  EXPECT_EQ(p["ws-opts"]["headers"]["Host"], "wh");
  EXPECT_EQ(p["ws-opts"]["max-early-data"], 2048);
  EXPECT_EQ(p["ws-opts"]["early-data-header-name"], "X");
  EXPECT_EQ(One("vless://id@h:1?type=grpc&serviceName=g")["grpc-opts"],
            (Json{{"grpc-service-name", "g"}}));
}

TEST_F(ConvertTest, BadVShareLinksWarnWithoutSecrets) {
  std::vector<std::string> warnings;
  // The first line fails because 12x is no integer and the third because it has no port. The good
  // line between them must still give its map.
  auto list = Convert(
      "vless://11111111-2222-3333-4444-555555555555@h:1?type=ws&ed=12x&token=tk#W\n"
      "trojan://pw@h:1#T\n"
      "vless://id@h#P",
      &warnings);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "T");
  ASSERT_EQ(warnings.size(), 2u);
  // A warning holds the reason and then the link, with the user part and the token value replaced
  // by "***". The host, the other parameters and the name stay readable.
  EXPECT_EQ(warnings[0],
            "error:bad WebSocket max early data size: strconv.Atoi: parsing \"12x\": invalid "
            "syntax line:vless://***@h:1?type=ws&ed=12x&token=***#W");
  EXPECT_EQ(warnings[1], "error:url.Port() is empty line:vless://***@h#P");
}

TEST_F(ConvertTest, TrojanHysteriaTuic) {
  Json t = One("trojan://pw@h:443?allowInsecure=1&type=ws&path=/t&sni=s&alpn=h2#T");
  EXPECT_EQ(t["skip-cert-verify"], true);
  EXPECT_EQ(t["password"], "pw");
  EXPECT_EQ(t["network"], "ws");
  EXPECT_EQ(t["ws-opts"]["path"], "/t");
  // The user agent is drawn at random, so only its kind can be checked.
  EXPECT_TRUE(t["ws-opts"]["headers"]["User-Agent"].is_string());
  EXPECT_EQ(t["client-fingerprint"], "chrome");
  // "1" and "true" count as true, whereas "yes" does not and reads as false.
  EXPECT_EQ(One("trojan://pw@h:443?allowInsecure=yes")["skip-cert-verify"], false);

  // The rates are read from "upmbps" and "down" and stay text. The "peer" parameter supplies the
  // sni.
  Json h = One("hysteria://h:9?peer=p&auth=a&upmbps=10&down=20&insecure=true#H");
  EXPECT_EQ(h["sni"], "p");
  EXPECT_EQ(h["auth_str"], "a");
  EXPECT_EQ(h["up"], "10");
  EXPECT_EQ(h["down"], "20");
  EXPECT_EQ(h["skip-cert-verify"], true);

  for (const char* scheme : {"hy2", "hysteria2"}) {
    // Both scheme names give the same type. A missing port becomes 443, and the whole user part,
    // colon and "%40" included, is kept undecoded as the password.
    Json p = One(std::string(scheme) + "://us%40r:p@h?obfs=salamander&obfs-password=o#2");
    EXPECT_EQ(p["type"], "hysteria2");
    EXPECT_EQ(p["port"], "443");
    EXPECT_EQ(p["password"], "us%40r:p");
    EXPECT_EQ(p["obfs-password"], "o");
  }

  // A user part with a password is read as uuid and password. A lone value, as in the second link,
  // is a token, and no uuid is set.
  Json v5 = One("tuic://uuid:pw@h:1?congestion_control=bbr&disable_sni=1#U");
  EXPECT_EQ(v5["uuid"], "uuid");
  EXPECT_EQ(v5["password"], "pw");
  EXPECT_EQ(v5["congestion-controller"], "bbr");
  EXPECT_EQ(v5["disable-sni"], true);
  Json v4 = One("tuic://tok@h:1");
  EXPECT_EQ(v4["token"], "tok");
  EXPECT_FALSE(v4.contains("uuid"));
}

TEST_F(ConvertTest, LenientLinks) {
  // Raw spaces and non-ASCII in the fragment, path and query are read, not skipped.
  Json p = One("trojan://pw@h:443/a b?sni=ü x#🇭🇰 HK 01");
  EXPECT_EQ(p["name"], "🇭🇰 HK 01");
  EXPECT_EQ(p["sni"], "ü x");
  // A "%" without two hex digits after it stays as it is instead of failing the link.
  EXPECT_EQ(One("trojan://pw@h:443#50%")["name"], "50%");
  // The brackets of an IPv6 address belong to the URL syntax and are not part of the server value.
  EXPECT_EQ(One("trojan://pw@[::1]:443#6")["server"], "::1");
}

TEST_F(ConvertTest, Disguise) {
  // Adding or removing a table entry means changing these counts too.
  EXPECT_EQ(UserAgents().size(), 250u);
  EXPECT_EQ(HostSuffixes().size(), 20u);
  // Three characters, "---", two characters, a dash and eight characters, then a suffix that
  // begins with a dot or a dash. The result is random, so the shape is tried on 50 draws.
  std::regex shape("[a-z0-9]{3}---[a-z0-9]{2}-[a-z0-9]{8}(\\..+|-.+)");
  for (int i = 0; i < 50; ++i) {
    std::string host = RandHost();
    EXPECT_TRUE(std::regex_match(host, shape)) << host;
  }
  std::map<std::string, std::vector<std::string>> header = {{"User-Agent", {"mine"}}};
  SetUserAgent(header);
  EXPECT_EQ(header["User-Agent"], std::vector<std::string>{"mine"});
  // With the header gone, one value is filled in, where the caller's own "mine" was left alone
  // before.
  header.clear();
  SetUserAgent(header);
  ASSERT_EQ(header["User-Agent"].size(), 1u);
  EXPECT_NE(header["User-Agent"][0].find("Mozilla/5.0 ("), std::string::npos);
}

}  // namespace
}  // namespace veyra::convert
