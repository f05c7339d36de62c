/*
 * Checks SniffHTTP with a table of raw requests, each expecting either a host name or an error
 * text, and HTTPSniffer for its protocol, network and port ranges.
 */
#include "engine/component/sniffer/http_sniffer.h"

#include <gtest/gtest.h>

namespace veyra::component::sniffer {
namespace {

Result<std::string> Sniff(std::string_view s) { return SniffHTTP(std::as_bytes(std::span(s))); }

TEST(SniffHTTP, Cases) {
  struct Case {
    const char* name;
    std::string_view data;
    std::string host;  // expected name, when err is empty
    // Left empty for a success; any other value makes the loop expect a failure and search for
    // this text in its message.
    std::string err;   // expected error text (substring)
  };
  // The short inputs depend on the order of the method words. "GE" is shorter than "get", so it
  // stops as undecided. The three bytes 16 03 01 differ from "get" and are then too short for
  // "post", so they are undecided too. "abcdefgh" has 8 bytes, longer than every method word, so
  // all nine are compared and it is rejected as no HTTP method.
  const Case cases[] = {
      {"lower-cased, port dropped", "GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n",
       "example.com", ""},
      {"no port", "get / HTTP/1.1\r\nUser-Agent: x\r\nhost:\tsite.example \r\n\r\n", "site.example",
       ""},
      {"first host wins", "PUT / HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n",
       "a.example", ""},
      // The blank line of CRLF text is "\r", not empty: the scan goes on into the body.
      {"host in body", "POST / HTTP/1.1\r\nX: 1\r\n\r\nHost: body.example\r\n", "body.example", ""},
      {"ipv4", "GET / HTTP/1.1\r\nHost: 1.2.3.4\r\n\r\n", "", "host is ip"},
      {"ipv4 with port", "GET / HTTP/1.1\r\nHost: 1.2.3.4:80\r\n\r\n", "", "host is ip"},
      {"bracketed ipv6", "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "", "host is ip"},
      {"bracketed ipv6 with port", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n", "",
       "host is ip"},
      {"bare ipv6", "GET / HTTP/1.1\r\nHost: 2001:db8::1\r\n\r\n", "", "too many colons"},
      {"two bytes", "GE", "", "not enough information for making a decision"},
      {"no method", "abcdefgh", "", "not an HTTP method"},
      {"short non-http", "\x16\x03\x01", "", "not enough information for making a decision"},
      {"no host header", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "",
       "not enough information for making a decision"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x.example\r\n\r\n", "",
       "not enough information for making a decision"},
      {"empty piece stops the scan", "GET / HTTP/1.1\n\nHost: late.example\n", "",
       "not enough information for making a decision"},
  };
  for (const auto& c : cases) {
    auto got = Sniff(c.data);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.host) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << ": got " << *got;
      EXPECT_NE(got.error().Message().find(c.err), std::string::npos)
          << c.name << ": " << got.error().Message();
    }
  }
  // The table compares message text only; this checks the error's identity, which callers can test
  // with Is.
  EXPECT_TRUE(Sniff("GET / HTTP/1.1\r\nHost: 1.2.3.4:80\r\n\r\n").error().Is(ErrHostIsIP()));
}

// Ranges include both ends: 8080 to 8090 accepts 8090 and refuses 8091.
TEST(HTTPSniffer, PortsAndNetwork) {
  HTTPSniffer s(PortRanges({{80, 80}, {8080, 8090}}));
  EXPECT_EQ(s.Protocol(), "http1");
  EXPECT_EQ(s.SupportNetwork(), constant::NetWork::TCP);
  EXPECT_TRUE(s.SupportPort(80));
  EXPECT_TRUE(s.SupportPort(8090));
  EXPECT_FALSE(s.SupportPort(8091));
  EXPECT_TRUE(HTTPSniffer(PortRanges()).SupportPort(1));  // an empty list allows every port
}

}  // namespace
}  // namespace veyra::component::sniffer
