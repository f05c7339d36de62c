/*
 * Checks the HTTP disguise at two levels. The table test compares whole request heads from
 * BuildHTTPRequestHead, using a fixed picker in place of the random one; the other tests run a
 * wrapped fake stream and inspect what was written to it and what comes back from reads.
 */
#include "engine/transport/vmess/http.h"

#include <gtest/gtest.h>

#include "engine/common/net/test_util.h"
#include "engine/common/runtime/sync.h"

namespace veyra::transport::vmess {
namespace {

using constant::Task;
using net::testing::Bytes;
using net::testing::FakeStream;
using net::testing::Text;

// Picks the last choice, which makes the output predictable: with two paths it returns 1, so "/b"
// is expected rather than "/a".
std::size_t Last(std::size_t n) { return n - 1; }

TEST(HTTPDisguise, RequestHeads) {
  struct Case {
    const char* name;
    HTTPConfig cfg;
    std::string want;  // the head, or the error text
  };
  const Case cases[] = {
      {"empty method is GET; other headers by ascending name; one Host of two",
       {"",
        "ignored.test",
        {"/a", "/b"},
        {{"Host", {"one.test", "two.test"}}, {"x-zeta", {"z"}}, {"accept", {"*/*"}}}},
       "GET /b HTTP/1.1\r\nHost: two.test:80\r\nUser-Agent: veyra/1.1\r\nContent-Length: 3\r\n"
       "Accept: */*\r\nX-Zeta: z\r\n\r\n"},
      {"IPv6 host bracketed, configured user agent and method",
       {"POST", "2001:db8::1", {"/"}, {{"user-agent", {"ua/2"}}}},
       "POST / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\nUser-Agent: ua/2\r\nContent-Length: "
       "3\r\n\r\n"},
      {"no path", {"GET", "h.test", {}, {}}, "path is empty"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto head = BuildHTTPRequestHead(tc.cfg, 3, &Last);
    // One string serves both outcomes: the head on success, the error text on failure.
    EXPECT_EQ(head ? *head : head.error().Message(), tc.want);
  }
}

TEST(HTTPDisguise, FirstWriteCarriesTheHeadAndTheResponseHeadIsStripped) {
  runtime::RunSync([]() -> Task<void> {
    // The response head is split over two chunks, and the second also holds the first stream
    // bytes. The wrapper must join the chunks to find the empty line and still deliver "stream"
    // afterwards.
    auto fake = std::make_unique<FakeStream>(std::deque<std::string>{
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n", "\r\nstream", "-rest"});
    // Ownership moves into the wrapper below, so this pointer is valid only while c lives.
    FakeStream* raw = fake.get();
    auto c = StreamHTTPConn(std::move(fake), {"", "h.test", {"/p"}, {}});
    EXPECT_TRUE(co_await c->Write(Bytes("abc")));
    EXPECT_TRUE(co_await c->Write(Bytes("def")));
    // The length is 3, from "abc" alone; "def" follows bare.
    EXPECT_EQ(raw->written,
              "GET /p HTTP/1.1\r\nHost: h.test:80\r\nUser-Agent: veyra/1.1\r\nContent-Length: "
              "3\r\n\r\nabcdef");
    std::byte buf[64];
    auto n = co_await c->Read(buf);
    EXPECT_TRUE(n && Text(std::span(buf).first(*n)) == "stream")
        << (n ? Text(std::span(buf).first(*n)) : n.error().Message());
    n = co_await c->Read(buf);
    EXPECT_TRUE(n && Text(std::span(buf).first(*n)) == "-rest");
  }());
}

TEST(HTTPDisguise, EmptyPathWritesNothing) {
  runtime::RunSync([]() -> Task<void> {
    auto fake = std::make_unique<FakeStream>();
    FakeStream* raw = fake.get();
    auto c = StreamHTTPConn(std::move(fake), {"", "h.test", {}, {}});
    auto w = co_await c->Write(Bytes("abc"));
    EXPECT_TRUE(!w && w.error().Message() == "path is empty");
    // The head is built before anything is sent, so a failure leaves the inner stream untouched.
    EXPECT_EQ(raw->written, "");
  }());
}

}  // namespace
}  // namespace veyra::transport::vmess
