/*
 * Tests the masquerade handlers and the URL parser by calling Serve directly, with no HTTP/3
 * server around them. Get builds a request, runs the handler to its end and flattens the answer
 * into a plain struct. The file tests use a small tree in the temporary directory with links
 * leading in and out of the served part. The proxy tests share one nginx for the suite, which
 * answers with what it received; if it cannot start they are skipped, or fail in CI.
 */
#include "engine/transport/hysteria2/masquerade.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/common/runtime/sync.h"
#include "engine/component/ca/ca.h"
#include "tests/support/nginx.h"

namespace veyra::transport::hysteria2 {
namespace {

namespace fs = std::filesystem;

struct Got {
  int status = 0;
  std::string body;
  Headers header;
};

Got Get(const MasqueradePtr& m, std::string path, std::string authority = "site.example",
        std::string method = "GET") {
  // The lambda captures nothing; handler and request are parameters, so they live in the
  // coroutine's own frame.
  return runtime::RunSync([](MasqueradePtr m, HTTPRequest r) -> constant::Task<Got> {
    auto res = co_await m->Serve(std::move(r));
    // Braced initialisers run in order, so the body is read before the headers are moved out. A
    // body that fails to read shows up as a marker text instead of stopping the test.
    Got g{res.Status, res.ReadAll().value_or("<body error>"), std::move(res.Header)};
    co_return g;
  }(m, HTTPRequest{method, "https", authority, path, {}, {}, "192.0.2.7"}));
}

class FileMasqueradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's tree.
    base_ = fs::temp_directory_path() / ("hy2-masq-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "www" / "sub");
    Write(base_ / "www" / "index.html", "<h1>home</h1>");
    Write(base_ / "www" / "sub" / "a b.txt", "spaced");
    Write(base_ / "secret.txt", "outside");
    // Of the three links, leak.txt and up lead out of www, while alias.txt stays inside, so the
    // cases can tell a refusal of escapes from a refusal of all links.
    fs::create_symlink(base_ / "secret.txt", base_ / "www" / "leak.txt");
    fs::create_directory_symlink(base_, base_ / "www" / "up");
    fs::create_symlink(base_ / "www" / "sub" / "a b.txt", base_ / "www" / "alias.txt");
    m_ = *ParseMasquerade("file://" + (base_ / "www").string());
  }
  void TearDown() override { fs::remove_all(base_); }
  static void Write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

  fs::path base_;
  MasqueradePtr m_;
};

TEST_F(FileMasqueradeTest, ServesFilesAndNothingOutsideTheDirectory) {
  struct Case {
    const char* path;
    int status;
    const char* body;  // null: not checked
  } cases[] = {
      {"/", 200, "<h1>home</h1>"},
      {"/index.html?x=1", 200, "<h1>home</h1>"},
      {"/sub/a%20b.txt", 200, "spaced"},
      {"/alias.txt", 200, "spaced"},     // a link that stays inside
      {"/sub/", 404, nullptr},           // a directory without index.html
      {"/missing", 404, nullptr},
      {"/../", 404, nullptr},
      {"/../secret.txt", 404, nullptr},
      {"/sub/../../secret.txt", 404, nullptr},
      {"/%2e%2e/secret.txt", 404, nullptr},
      {"/..%2fsecret.txt", 404, nullptr},
      {"/leak.txt", 404, nullptr},       // a link out of the directory
      {"/up/secret.txt", 404, nullptr},  // a directory link out of it
      {"/bad%zz", 404, nullptr},
      {"/auth", 404, nullptr},  // a failed login is just another request
  };
  for (const auto& c : cases) {
    auto g = Get(m_, c.path);
    EXPECT_EQ(g.status, c.status) << c.path;
    if (c.body) {
      EXPECT_EQ(g.body, c.body) << c.path;
    }
    // Every refusal must carry the same body, so that a forbidden path looks like a missing one.
    if (c.status == 404) {
      EXPECT_EQ(g.body, "404 page not found\n") << c.path;
    }
  }
  auto g = Get(m_, "/index.html");
  EXPECT_EQ(*HeaderValue(g.header, "content-type"), "text/html; charset=utf-8");
  // The length of "<h1>home</h1>": 4 + 4 + 5 bytes.
  EXPECT_EQ(*HeaderValue(g.header, "content-length"), "13");
  auto head = Get(m_, "/index.html", "x", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(Masquerade, UrlSchemesAndErrors) {
  EXPECT_EQ(Get(NewNotFoundMasquerade(), "/").status, 404);
  struct Case {
    const char* url;
    const char* error;  // null: accepted
  } cases[] = {
      {"file:///var/www", nullptr},
      {"http://127.0.0.1:1/base", nullptr},
      {"HTTPS://example.com", nullptr},
      {"ftp://x", "unknown masquerade URL scheme: ftp"},
      {"/var/www", "unknown masquerade URL scheme: "},
      {"http://[::1", "parse masquerade URL: parse \"http://[::1\": "},
      {"ht tp://x", "parse masquerade URL: parse \"ht tp://x\": "},
  };
  for (const auto& c : cases) {
    auto m = ParseMasquerade(c.url);
    if (!c.error) {
      EXPECT_TRUE(m) << c.url << ": " << m.error().Message();
      continue;
    }
    ASSERT_FALSE(m) << c.url;
    // rfind from position 0 is a test for a prefix; what follows it is the URL parser's own
    // wording.
    EXPECT_EQ(m.error().Message().rfind(c.error, 0), 0u) << m.error().Message();
  }
}

TEST(Masquerade, CleanFilePath) {
  EXPECT_EQ(*CleanFilePath("/a/./b//c?q#f"), "a/b/c");
  EXPECT_EQ(*CleanFilePath("/"), "");
  EXPECT_FALSE(CleanFilePath("/a/%00"));
  EXPECT_FALSE(CleanFilePath("/a/%2"));
  EXPECT_FALSE(CleanFilePath("/a/.."));
}

TEST(Masquerade, UnreachableUpstreamIs502) {
  const auto port = veyra::testing::FreePort();
  auto m = *ParseMasquerade("http://127.0.0.1:" + std::to_string(port));
  // The test starts no listener on the port, so the dial fails, and the failure must come back as
  // an answer.
  EXPECT_EQ(Get(m, "/").status, 502);
}

// nginx as the upstream site, echoing what it was sent.
class ProxyMasqueradeTest : public ::testing::Test {
 protected:
  // Starts nginx once for all tests of the suite. On failure the pointer goes back to null and
  // why_ keeps the cause for SetUp, which runs before each test.
  static void SetUpTestSuite() {
    nginx_ = new veyra::testing::Nginx;
    http_ = veyra::testing::FreePort();
    https_ = veyra::testing::FreePort();
    // The echo puts the Host, the request URI with its query, the X-Forwarded-For list and the
    // method in that order, parted by "|".
    const std::string echo =
        "  location / { return 200 \"$http_host|$request_uri|$http_x_forwarded_for|$request_method\"; }\n"
        "  location = /moved { return 302 /elsewhere; }\n";
    std::string conf = " access_log off;\n server { listen 127.0.0.1:" + std::to_string(http_) +
                       ";\n" + echo + " }\n server { listen 127.0.0.1:" +
                       std::to_string(https_) +
                       " ssl; ssl_certificate $DIR/cert.pem; ssl_certificate_key $DIR/key.pem;\n" +
                       echo + " }\n";
    if (!nginx_->Start(conf, {{"127.0.0.1", http_}, {"127.0.0.1", https_}}, why_)) {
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
      // CI is expected to have nginx, so a missing one is a failure there and a skip elsewhere.
      if (veyra::testing::InCI()) FAIL() << "nginx cannot start: " << why_;
      GTEST_SKIP() << "nginx cannot start: " << why_;
    }
  }
  static veyra::testing::Nginx* nginx_;
  static std::uint16_t http_, https_;
  static std::string why_;
};
veyra::testing::Nginx* ProxyMasqueradeTest::nginx_ = nullptr;
std::uint16_t ProxyMasqueradeTest::http_ = 0, ProxyMasqueradeTest::https_ = 0;
std::string ProxyMasqueradeTest::why_;

TEST_F(ProxyMasqueradeTest, UpstreamSeesTheClientsHostAndJoinedPath) {
  auto m = *ParseMasquerade("http://127.0.0.1:" + std::to_string(http_) + "/base/?k=v");
  auto g = Get(m, "/page?q=1", "www.example.org");
  EXPECT_EQ(g.status, 200);
  // "/base/" and "/page" join with a single slash, and the URL's own query stands before the
  // request's.
  EXPECT_EQ(g.body, "www.example.org|/base/page?k=v&q=1|192.0.2.7|GET");
  // Redirects reach the client as they are, not followed.
  auto r = Get(*ParseMasquerade("http://127.0.0.1:" + std::to_string(http_)), "/moved");
  EXPECT_EQ(r.status, 302);
  // nginx builds the absolute location from the Host it was given.
  EXPECT_EQ(HeaderValue(r.header, "location").value_or("").rfind("http://site.example:", 0), 0u);
}

TEST_F(ProxyMasqueradeTest, HttpsUpstreamIsVerified) {
  auto m = *ParseMasquerade("https://127.0.0.1:" + std::to_string(https_));
  // The self-signed pair is not trusted: the upstream cannot be reached.
  EXPECT_EQ(Get(m, "/").status, 502);
  // The handler asks for the global TLS settings on each request, so the `m` that was refused
  // above can succeed once the certificate is added.
  ASSERT_TRUE(component::ca::AddCertificate(nginx_->CertPEM()));
  auto g = Get(m, "/x", "site.example", "POST");
  // Undone before the checks, so the added root does not stay for later tests.
  component::ca::ResetCertificate();
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "site.example|/x|192.0.2.7|POST");
}

}  // namespace
}  // namespace veyra::transport::hysteria2
