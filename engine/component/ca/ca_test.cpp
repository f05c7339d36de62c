/*
 * Exercises the trust store and the pin through real TLS handshakes, with an nginx started once
 * for the suite and, for the environment switch, an in-process server over a pipe. The remaining
 * tests look at parsing, error texts and the store's contents without a connection. The store is
 * shared by the whole process, so tests that add to it or empty it reset it before later ones run.
 * The switch needs child processes because its value is kept after the first read.
 */
#include "engine/component/ca/ca.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "engine/common/net/cert.h"
#include "engine/common/net/pipe.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/runtime/sync.h"
#include "engine/component/dialer/dialer.h"
#include "engine/log/log.h"
#include "tests/support/nginx.h"

namespace veyra::component::ca {
namespace {

using constant::Task;

// nginx with TLS on 127.0.0.1, the pair for "localhost" and both loopback addresses.
class TrustStore : public ::testing::Test {
 protected:
  // Runs once for all tests of the suite. A failed start leaves nginx_ null, which SetUp turns
  // into a skip or a failure with the cause from why_.
  static void SetUpTestSuite() {
    nginx_ = new testing::Nginx;
    port_ = testing::FreePort();
    std::string conf = " access_log off;\n server { listen 127.0.0.1:" + std::to_string(port_) +
                       " ssl; ssl_certificate $DIR/cert.pem; ssl_certificate_key $DIR/key.pem;"
                       " return 200 ok; }";
    if (!nginx_->Start(conf, {{"127.0.0.1", port_}}, why_)) {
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
      // In CI a missing nginx fails the tests, so they cannot drop out unnoticed; elsewhere they
      // are skipped.
      if (testing::InCI()) FAIL() << "nginx cannot start: " << why_;
      GTEST_SKIP() << "nginx cannot start: " << why_;
    }
    ResetCertificate();
  }
  void TearDown() override { ResetCertificate(); }

  // A TLS handshake with nginx under `cfg`, checking `name`.
  static Result<void> Handshake(const TLSConfig& cfg, const std::string& name) {
    // The lambda captures nothing: parameters are copied into the coroutine's frame, while
    // captures would stay in the temporary lambda object.
    return runtime::RunSync([](TLSConfig c, std::string n) -> Task<Result<void>> {
      auto conn = co_await dialer::DialContext(context::Context::Background(), "tcp",
                                               "127.0.0.1:" + std::to_string(port_));
      if (!conn) co_return Unexpected(conn.error());
      net::TlsConn tls(std::move(*conn), c, net::TlsRole::Client);
      // Only the name to verify varies between calls; the address dialled above stays 127.0.0.1.
      tls.SetServerName(n);
      co_return co_await tls.Handshake();
    }(cfg, name));
  }

  // The digest of nginx's certificate as 32 upper-case pairs joined by colons.
  static std::string Fingerprint() {
    std::string pem = nginx_->CertPEM();
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    unsigned char md[32];
    unsigned n = 0;
    X509_digest(x, EVP_sha256(), md, &n);
    X509_free(x);
    std::string out;
    // No colon goes before the first pair, so 32 bytes give 64 digits and 31 colons.
    for (unsigned i = 0; i < n; ++i) out += (i ? ":" : "") + Sprintf("%02X", int(md[i]));
    return out;
  }

  static testing::Nginx* nginx_;
  static std::uint16_t port_;
  static std::string why_;
};
testing::Nginx* TrustStore::nginx_ = nullptr;
std::uint16_t TrustStore::port_ = 0;
std::string TrustStore::why_;

TEST_F(TrustStore, AddedCertificateReachesOlderContextsAndResetDropsIt) {
  auto before = GetGlobalTLSConfig();
  // The shared store does not hold nginx's certificate yet, so the chain check has to fail.
  auto refused = Handshake(before, "localhost");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("certificate verify failed"), std::string::npos);

  ASSERT_TRUE(AddCertificate(nginx_->CertPEM()));
  // The context made before the addition sees it too.
  auto ok = Handshake(before, "localhost");
  EXPECT_TRUE(ok) << ok.error().Message();
  // The chain is trusted, the name is still checked.
  EXPECT_FALSE(Handshake(GetGlobalTLSConfig(), "other.example"));

  auto older = GetGlobalTLSConfig();
  ResetCertificate();
  // A new context takes the store made by the reset, where the added certificate is gone.
  EXPECT_FALSE(Handshake(GetGlobalTLSConfig(), "localhost"));
  // The older context still refers to the store from before the reset, which contains the
  // certificate.
  auto still = Handshake(older, "localhost");
  EXPECT_TRUE(still) << still.error().Message();
}

TEST_F(TrustStore, PinReplacesChainAndNameChecks) {
  // The added newline checks that white space around a fingerprint is ignored on this path too.
  auto pinned = GetTLSConfig(nullptr, Fingerprint() + "\n");
  ASSERT_TRUE(pinned) << pinned.error().Message();
  for (const char* name : {"localhost", "any.example", "127.0.0.9"}) {
    auto r = Handshake(*pinned, name);
    EXPECT_TRUE(r) << name << ": " << r.error().Message();
  }

  std::string wrong = Fingerprint();
  // Changing one digit keeps the text well formed: it still decodes to 32 bytes, but to a
  // different digest.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  auto other = GetSpecifiedFingerprintTLSConfig(nullptr, wrong);
  ASSERT_TRUE(other);
  auto r = Handshake(*other, "localhost");
  ASSERT_FALSE(r);
  // This ending is the reason that the verify callback attached to the connection.
  EXPECT_TRUE(r.error().Message().ends_with("certificate fingerprints do not match"))
      << r.error().Message();

  // A pin ignores the trust store even when it would accept the server.
  ASSERT_TRUE(AddCertificate(nginx_->CertPEM()));
  // The certificate is now a trusted root and the name fits, so the refusal can come from the pin
  // alone.
  EXPECT_FALSE(Handshake(*GetTLSConfig(nullptr, wrong), "localhost"));
}

TEST_F(TrustStore, CustomRoots) {
  std::string pem = nginx_->CertPEM();
  auto own = GetTLSConfig(nullptr, "", "", pem);
  ASSERT_TRUE(own);
  EXPECT_TRUE(Handshake(*own, "localhost"));
  // The text was for that context only.
  EXPECT_FALSE(Handshake(GetGlobalTLSConfig(), "localhost"));

  // The file wins over the text.
  auto other = net::ParseCert("", "");
  ASSERT_TRUE(other);
  // The file holds the server's certificate and the text an unrelated one. Success here shows that
  // the file was used; the failure with the text alone, below, shows that the text could not have
  // been the cause.
  auto fileFirst = GetTLSConfig(nullptr, "", nginx_->CertFile(), other->CertificatePEM);
  ASSERT_TRUE(fileFirst);
  EXPECT_TRUE(Handshake(*fileFirst, "localhost"));
  auto textOnly = GetTLSConfig(nullptr, "", "", other->CertificatePEM);
  ASSERT_TRUE(textOnly);
  EXPECT_FALSE(Handshake(*textOnly, "localhost"));

  // An absolute path appears unchanged in the message, with the file error wrapped after the
  // prefix.
  auto missing = GetTLSConfig(nullptr, "", "/nonexistent/ca.pem", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "load ca error: open /nonexistent/ca.pem: no such file or directory");
  auto junk = GetTLSConfig(nullptr, "", "", "not a certificate");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message(), "failed to parse certificate:\n\n not a certificate");
  // A bad custom CA fails before the pin is looked at.
  EXPECT_FALSE(GetTLSConfig(nullptr, Fingerprint(), "", "not a certificate"));
}

TEST(Certificates, AddForms) {
  EXPECT_EQ(AddCertificate("").error().Message(), "certificate is empty");
  EXPECT_EQ(AddCertificate("junk").error().Message(), "add certificate failed");
  // A block that does not parse falls back to the DER attempt, which fails too.
  EXPECT_EQ(AddCertificate("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")
                .error()
                .Message(),
            "add certificate failed");

  auto a = net::ParseCert("", "");
  auto b = net::ParseCert("", "");
  ASSERT_TRUE(a && b);
  // One call takes both blocks and skips the line before the first.
  EXPECT_TRUE(AddCertificate("leading text\n" + a->CertificatePEM + b->CertificatePEM));

  // One DER certificate; with a trailing byte it is refused.
  BIO* bio = BIO_new_mem_buf(a->CertificatePEM.data(), -1);
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  // Given a null der, i2d_X509 allocates the buffer itself and returns its length, so the buffer
  // is released with OPENSSL_free after the copy.
  int n = i2d_X509(x, &der);
  X509_free(x);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  // The same certificate went in as PEM above; adding it again still counts as success.
  EXPECT_TRUE(AddCertificate(bytes));
  EXPECT_FALSE(AddCertificate(bytes + "x"));
  // Keeps these additions out of the tests that follow, which share the store.
  ResetCertificate();
}

TEST(Certificates, Fingerprints) {
  std::string pairs;
  // Byte i has the value i, from 00 to 1F, so the last byte decodes to 31.
  for (int i = 0; i < 32; ++i) pairs += (i ? ":" : "") + Sprintf("%02X", i);
  auto upper = ConvertFingerprint(pairs + "\n");
  ASSERT_TRUE(upper);
  EXPECT_EQ((*upper)[31], 31);
  std::string lower;
  for (int i = 0; i < 32; ++i) lower += Sprintf("%02x", i);
  // Lower case, no colons and white space at both ends must give the same bytes.
  EXPECT_EQ(*ConvertFingerprint("  " + lower + "\t"), *upper);

  // The first case keeps 31 * 3 - 1 = 92 characters, that is 31 pairs and 30 colons, one byte
  // short of a digest. The space after ten digits lies inside the text, where trimming does not
  // reach it. The added 0 makes 65 digits, which is reported as an odd length before the byte
  // count is looked at.
  struct Case {
    std::string text, error;
  } bad[] = {
      {pairs.substr(0, 31 * 3 - 1), "fingerprint string length error,need sha256 fingerprint"},
      {"", "fingerprint string length error,need sha256 fingerprint"},
      {lower.substr(0, 10) + " " + lower.substr(10), "encoding/hex: invalid byte: U+0020 ' '"},
      {lower + "0", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : bad) {
    auto r = ConvertFingerprint(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
  EXPECT_FALSE(GetSpecifiedFingerprintTLSConfig(nullptr, "zz"));
}

// Matching is by exact spelling, so the mixed case tRUE counts as off.
TEST(Certificates, Switches) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseSwitch(t)) << t;
  for (const char* t : {"0", "f", "false", "yes", "on", "", "tRUE"})
    EXPECT_FALSE(ParseSwitch(t)) << t;
}

TEST(Certificates, UnreadableSystemRootsGiveAnEmptyPoolAndAWarning) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetOutput([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  ::setenv("SSL_CERT_FILE", "/nonexistent/cert.pem", 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent/certs", 1);
  // The paths are read while the store is built, so the variables matter during this call and can
  // be unset right after it.
  ResetCertificate();
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  auto cfg = GetGlobalTLSConfig();
  X509_STORE* store = SSL_CTX_get_cert_store(cfg->native_handle());
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 0);
  // The sink is still installed here, so the single line expected below also shows that this
  // second reset gave no warning.
  ResetCertificate();
  // The sink refers to locals of this test and must be removed before they go out of scope.
  log::SetOutput(nullptr);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[CA] system certificates unavailable, the trust store starts empty"),
            std::string::npos)
      << lines[0];
  // The system's roots are there again.
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(
                SSL_CTX_get_cert_store(GetGlobalTLSConfig()->native_handle()))),
            0);
}

// A handshake with an in-process server holding `pair`, checking the chain only.
bool PipeHandshake(const net::Certificate& pair) {
  auto server = net::NewTlsServerContext(pair.CertificatePEM, pair.PrivateKeyPEM);
  if (!server) return false;
  SSL_CTX_set_num_tickets((*server)->native_handle(), 0);  // a pipe holds no unread tickets
  auto [a, b] = net::Pipe(runtime::Runtime::Default().NewStrand());
  net::TlsConn srv(std::move(b), *server, net::TlsRole::Server);
  net::TlsConn cli(std::move(a), GetGlobalTLSConfig(), net::TlsRole::Client);
  cli.SetServerName("", false);
  auto ok = runtime::RunSync([](net::TlsConn& c, net::TlsConn& s) -> Task<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Both sides have to run together, as each waits for the other's messages. The client's result
    // alone is returned, because the client is the side that checks the certificate.
    auto [rc, rs] = co_await (c.Handshake() && s.Handshake());
    co_return rc.has_value();
  }(cli, srv));
  return ok;
}

// The switches are read once, so each value runs in a process of its own.
TEST(CertificatesDeathTest, SystemRootsSwitch) {
  // The threadsafe style starts the test binary anew for each case, so the child has not read its
  // switches yet. A plain fork would inherit values that the parent may already have read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto pair = net::ParseCert("", "");
  ASSERT_TRUE(pair);
  // Each child repeats the body up to its own case. The process id in the name keeps its file,
  // with the pair it made itself, apart from the parent's.
  auto file = std::filesystem::temp_directory_path() / ("veyra-ca-" + std::to_string(getpid()));
  std::ofstream(file) << pair->CertificatePEM;
  // With the system roots disabled, the store lacks the pair's certificate and the child exits
  // with 1. "yes" is not an accepted spelling, so the file is still loaded and the child exits
  // with 0.
  struct Case {
    const char* value;
    int exit;  // 0: the "system" roots (the file) were trusted
  } cases[] = {{"true", 1}, {"True", 1}, {"yes", 0}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          ::setenv("SSL_CERT_FILE", file.c_str(), 1);
          ::setenv("DISABLE_SYSTEM_CA", c.value, 1);
          std::_Exit(PipeHandshake(*pair) ? 0 : 1);
        },
        ::testing::ExitedWithCode(c.exit), "")
        << c.value;
  }
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace veyra::component::ca
