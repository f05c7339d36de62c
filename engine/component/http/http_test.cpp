#include "engine/component/http/http.h"

#include <gtest/gtest.h>

#include <mutex>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/direct.h"
#include "engine/common/net/pipe.h"
#include "engine/common/runtime/sync.h"
#include "engine/component/ca/ca.h"
#include "engine/listener/inner/inner.h"
#include "engine/log/log.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/nginx.h"

namespace veyra::component::http {
namespace {

using constant::Task;

struct Got {
  Result<int> status = 0;
  std::string body;
  std::string error;
};

Got Fetch(const std::string& url, std::optional<Header> header = {}, std::string proxy = "") {
  return runtime::RunSync([](std::string u, std::optional<Header> h, std::string p) -> Task<Got> {
    auto r = co_await HttpRequestWithProxy(context::Context::Background(), u, "get", std::move(h),
                                           {}, p);
    Got g;
    if (!r) {
      g.error = r.error().Message();
      g.status = Unexpected(r.error());
      co_return g;
    }
    g.status = (*r)->StatusCode();
    auto b = co_await (*r)->ReadBody();
    if (b)
      g.body = *b;
    else
      g.error = b.error().Message();
    co_return g;
  }(url, std::move(header), std::move(proxy)));
}

// nginx on 127.0.0.1 (answers echo request headers, redirect chains) and on 127.0.0.2.
class Client : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new testing::Nginx;
    p1_ = testing::FreePort("127.0.0.1");
    p2_ = testing::FreePort("127.0.0.2");
    p3_ = testing::FreePort("127.0.0.1");
    std::string chain;
    for (int i = 1; i <= 11; ++i)
      chain += Sprintf("  location = /r%d { return 302 /r%d; }\n", i, i - 1);
    std::string conf = Sprintf(
        " access_log off; absolute_redirect off;\n"
        " server { listen 127.0.0.1:%d;\n"
        "  location = /hdr { return 200 \"$http_authorization|$http_user_agent\"; }\n"
        "  location = /to2 { return 302 http://127.0.0.2:%d/hdr; }\n"
        "  location = /same { return 302 /hdr; }\n"
        "  location = /r0 { return 200 end; }\n%s }\n"
        " server { listen 127.0.0.2:%d;\n"
        "  location = /hdr { return 200 \"$http_authorization|$http_user_agent\"; } }\n"
        " server { listen 127.0.0.1:%d ssl; ssl_certificate $DIR/cert.pem;\n"
        "  ssl_certificate_key $DIR/key.pem; return 200 tls; }\n",
        p1_, p2_, chain, p2_, p3_);
    if (!nginx_->Start(conf, {{"127.0.0.1", p1_}, {"127.0.0.2", p2_}, {"127.0.0.1", p3_}}, why_)) {
      delete nginx_;
      nginx_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    if (!nginx_) {
      if (testing::InCI()) FAIL() << "nginx cannot start: " << why_;
      GTEST_SKIP() << "nginx cannot start: " << why_;
    }
    SetInnerDialer(nullptr);
  }
  void TearDown() override {
    SetUA("");
    SetInnerDialer(nullptr);
    listener::inner::New(nullptr);
    log::SetOutput(nullptr);
  }
  static std::string Url(const std::string& path, const std::string& user = "") {
    return "http://" + user + "127.0.0.1:" + std::to_string(p1_) + path;
  }

  static testing::Nginx* nginx_;
  static std::uint16_t p1_, p2_, p3_;
  static std::string why_;
};
testing::Nginx* Client::nginx_ = nullptr;
std::uint16_t Client::p1_ = 0, Client::p2_ = 0, Client::p3_ = 0;
std::string Client::why_;

TEST_F(Client, UserAgentAndCaseOfItsName) {
  SetUA("x/1");
  EXPECT_EQ(Fetch(Url("/hdr")).body, "|x/1");
  // Only the name written exactly "User-Agent" keeps the caller's value.
  EXPECT_EQ(Fetch(Url("/hdr"), Header{{"user-agent", {"y"}}}).body, "|x/1");
  EXPECT_EQ(Fetch(Url("/hdr"), Header{{"User-Agent", {"y"}}}).body, "|y");
  SetUA("");
  EXPECT_EQ(Fetch(Url("/hdr"), Header{{"user-agent", {"y"}}}).body, "|");
}

TEST_F(Client, CredentialsStayWithTheirHost) {
  EXPECT_EQ(Fetch(Url("/hdr", "u:p@")).body, "Basic dTpw|");
  EXPECT_EQ(Fetch(Url("/hdr", "u@")).body, "Basic dTo=|");  // no password: empty
  // Followed to the same host they go along; to another host they are left out.
  EXPECT_EQ(Fetch(Url("/same", "u:p@")).body, "Basic dTpw|");
  auto other = Fetch(Url("/to2", "u:p@"), Header{{"Authorization", {"Bearer t"}}});
  EXPECT_EQ(other.status.value_or(0), 200) << other.error;
  EXPECT_EQ(other.body, "|");
}

TEST_F(Client, RedirectLimit) {
  auto ten = Fetch(Url("/r10"));
  EXPECT_EQ(ten.status.value_or(0), 200) << ten.error;
  EXPECT_EQ(ten.body, "end");
  auto eleven = Fetch(Url("/r11", "u:secret@"));
  ASSERT_FALSE(eleven.status);
  EXPECT_TRUE(eleven.error.ends_with("stopped after 10 redirects")) << eleven.error;
  EXPECT_EQ(eleven.error.find("secret"), std::string::npos) << eleven.error;
}

TEST_F(Client, RefusedAddressKeepsItsPasswordOutOfErrorsAndLogs) {
  std::mutex mu;
  std::string lines;
  log::SetLevel(log::LogLevel::Debug);
  log::SetOutput([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines += l;
  });
  auto r = Fetch("http://u:secret@127.0.0.1:1/");
  log::SetLevel(log::LogLevel::Info);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.error.starts_with("Get \"http://127.0.0.1:1/\": ")) << r.error;
  EXPECT_EQ(r.error.find("secret"), std::string::npos) << r.error;
  std::lock_guard lock(mu);
  EXPECT_EQ(lines.find("secret"), std::string::npos) << lines;
}

TEST_F(Client, HttpsChecksTheTrustStore) {
  auto url = "https://127.0.0.1:" + std::to_string(p3_) + "/";
  auto refused = Fetch(url);
  ASSERT_FALSE(refused.status);
  EXPECT_NE(refused.error.find("certificate verify failed"), std::string::npos) << refused.error;
  ASSERT_TRUE(ca::AddCertificate(nginx_->CertPEM()));
  auto ok = Fetch(url);
  ca::ResetCertificate();
  EXPECT_EQ(ok.status.value_or(0), 200) << ok.error;
  EXPECT_EQ(ok.body, "tls");
}

TEST_F(Client, DirectOnlyUntilTheRoutingCoreIsThere) {
  // Registered but without a tunnel: "tcp uninitialized", so the named proxy is not needed.
  listener::inner::New(nullptr);
  auto before = Fetch(Url("/hdr"), {}, "nope");
  EXPECT_EQ(before.status.value_or(0), 200) << before.error;

  tunnel::OnInnerLoading();
  tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}}, {});
  listener::inner::New(tunnel::DefaultTunnel().get());
  auto through = Fetch(Url("/hdr"), {}, "DIRECT");
  EXPECT_EQ(through.status.value_or(0), 200) << through.error;
  auto unknown = Fetch(Url("/hdr"), {}, "nope");
  EXPECT_FALSE(unknown.status && unknown.error.empty());
  tunnel::OnSuspend();
  tunnel::UpdateProxies({}, {});
}

// Raw answers from a peer behind the in-process dialer: framing faults the server side of
// nginx never makes.
Task<void> Answer(std::unique_ptr<net::PipeEnd> s, std::string raw) {
  std::string got;
  std::byte buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await s->Read(buf);
    if (!n) co_return;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_await s->Write(std::as_bytes(std::span(raw.data(), raw.size())));
  s->Close();
}

void ServeRaw(std::string raw) {
  SetInnerDialer([raw](const std::string&, const std::string&) -> Result<constant::StreamPtr> {
    auto [mine, theirs] = net::Pipe(runtime::Runtime::Default().NewStrand());
    auto ex = theirs->GetExecutor();
    runtime::Spawn(ex, Answer(std::move(theirs), raw), "raw answer");
    return constant::StreamPtr(std::move(mine));
  });
}

TEST(RawAnswers, FramingFaults) {
  struct Case {
    std::string raw, body, error;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "abc", ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz", "z", ""},
      {"HTTP/1.1 200 OK\r\n\r\nuntil close", "until close", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "",
       "malformed HTTP response: bad chunk"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", "", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHeadSize, 'a') + "\r\n\r\n", "",
       "net/http: server response headers exceeded 65536 bytes; aborted"},
      {"HTTP/1.1 302 Found\r\nLocation: http://[::1\r\nContent-Length: 0\r\n\r\n", "",
       "failed to parse Location header"},
      {"nonsense\r\n\r\n", "", "malformed HTTP response"},
      {"", "", "EOF"},
  };
  for (const auto& c : cases) {
    ServeRaw(c.raw);
    auto g = Fetch("http://raw.example/");
    SetInnerDialer(nullptr);
    if (c.error.empty()) {
      EXPECT_EQ(g.body, c.body) << c.raw.substr(0, 60) << " " << g.error;
      EXPECT_EQ(g.error, "") << c.raw.substr(0, 60);
    } else {
      EXPECT_NE(g.error.find(c.error), std::string::npos) << c.raw.substr(0, 60) << ": " << g.error;
    }
  }
}

TEST(RawAnswers, BodyLimit) {
  ServeRaw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
  auto body = runtime::RunSync([]() -> Task<Result<std::string>> {
    auto r =
        co_await HttpRequest(context::Context::Background(), "http://raw.example/", "GET", {}, {});
    if (!r) co_return Unexpected(r.error());
    co_return co_await (*r)->ReadBody(4);
  }());
  SetInnerDialer(nullptr);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "0123");
}

TEST(Headers, CanonicalKeys) {
  EXPECT_EQ(CanonicalHeaderKey("user-agent"), "User-Agent");
  EXPECT_EQ(CanonicalHeaderKey("IF-NONE-MATCH"), "If-None-Match");
  EXPECT_EQ(CanonicalHeaderKey("x y"), "x y");  // not a token: unchanged
}

}  // namespace
}  // namespace veyra::component::http
