/*
 * Runs real Asio and Beast layers over an in-memory pipe to check the stream adapter: a TLS
 * handshake with one HTTP exchange, end of stream, and the gathering of buffers into few writes.
 * Both ends run as coroutines joined with &&, because the pipe stores nothing and a write needs a
 * reader on the other side. The last test covers the helper that supplies the TLS key pair.
 */
#include "engine/common/net/async_stream.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sstream>

#include "engine/common/net/cert.h"
#include "engine/common/net/pipe.h"
#include "engine/common/net/test_util.h"

namespace veyra::net {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;

TEST(AsyncStream, TlsAndHttpOverPipe) {
  auto cert = ParseCert("", "");
  ASSERT_TRUE(cert) << cert.error().Message();
  runtime::RunSync([&]() -> Task<void> {
    auto [a, b] = Pipe();
    ssl::context sctx(ssl::context::tls_server), cctx(ssl::context::tls_client);
    sctx.use_certificate_chain(asio::buffer(cert->CertificatePEM));
    sctx.use_private_key(asio::buffer(cert->PrivateKeyPEM), ssl::context::pem);
    // No CA is loaded, so the client has to complete the handshake without checking the server's
    // certificate.
    cctx.set_verify_mode(ssl::verify_none);
    // The pipe holds no bytes: session tickets written after the handshake would wait for a
    // reader while the client waits to write its request.
    SSL_CTX_set_num_tickets(sctx.native_handle(), 0);
    // The adapters only borrow the pipe ends, so a and b must outlive both TLS streams.
    ssl::stream<AsyncStream> server(AsyncStream(*a), sctx), client(AsyncStream(*b), cctx);

    auto serve = [&]() -> Task<void> {
      co_await server.async_handshake(ssl::stream_base::server, asio::use_awaitable);
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      co_await http::async_read(server, buf, req, asio::use_awaitable);
      http::response<http::string_body> res(http::status::ok, 11);
      res.body() = "you asked for " + std::string(req.target());
      // Sets Content-Length, which lets the client find the end of the body while the connection
      // stays open.
      res.prepare_payload();
      co_await http::async_write(server, res, asio::use_awaitable);
    };
    auto ask = [&]() -> Task<std::string> {
      co_await client.async_handshake(ssl::stream_base::client, asio::use_awaitable);
      http::request<http::string_body> req(http::verb::get, "/pipe", 11);
      co_await http::async_write(client, req, asio::use_awaitable);
      boost::beast::flat_buffer buf;
      http::response<http::string_body> res;
      co_await http::async_read(client, buf, res, asio::use_awaitable);
      co_return res.body();
    };
    // Both sides must run at once; the void result of serve is dropped, leaving just the body
    // text.
    auto body = co_await (serve() && ask());
    EXPECT_EQ(body, "you asked for /pipe");
    // End of stream reaches Asio as eof.
    a->Close();
    std::byte one[1];
    // Reads below TLS, straight from the pipe. With as_tuple the error comes back as a value
    // instead of an exception, so the zero count can be checked too.
    AsyncStream raw(*b);
    auto [ec, n] =
        co_await raw.async_read_some(asio::buffer(one), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(n, 0u);
  }());
}

// A message's head and body leave in as few writes as the gather bound allows; each write
// of the unbuffered pipe reaches one large read.
TEST(AsyncStream, BufferSequencesLeaveAsOneWrite) {
  struct Case {
    std::size_t body;
    // The head and 1000 bytes fit in one gathered write. With 100 KiB the first write is filled to
    // 32 KiB, and the rest of the body, now a single buffer, goes out whole as the second.
    std::size_t writes;
  } cases[] = {{0, 1}, {1000, 1}, {100 * 1024, 2}};
  for (auto c : cases) {
    SCOPED_TRACE(c.body);
    runtime::RunSync([&]() -> Task<void> {
      auto [a, b] = Pipe();
      http::response<http::string_body> res(http::status::ok, 11);
      // Extra fields lengthen the head's buffer sequence, so sending buffers one by one would show
      // up as more reads.
      for (auto name : {"A", "B", "C", "D", "E", "F"}) res.set(name, "value");
      res.body() = std::string(c.body, 'x');
      res.prepare_payload();
      // Beast's own text output is the reference: gathering may move write boundaries but must not
      // change a byte.
      std::ostringstream want;
      want << res;
      auto send = [&]() -> Task<void> {
        AsyncStream out(*a);
        co_await http::async_write(out, res, asio::use_awaitable);
        // Closing makes the receiver's next Read fail, which is what ends its loop; otherwise the
        // joined tasks would never finish.
        a->Close();
      };
      auto receive = [&]() -> Task<std::pair<std::string, std::size_t>> {
        std::string got;
        std::size_t reads = 0;
        // Larger than the biggest message, so no write is split across reads and the read count
        // equals the write count.
        std::vector<std::byte> buf(256 * 1024);
        for (;;) {
          auto n = co_await b->Read(buf);
          if (!n) co_return std::pair(got, reads);
          ++reads;
          got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
      };
      auto [got, reads] = co_await (send() && receive());
      EXPECT_EQ(got, want.str());
      EXPECT_EQ(reads, c.writes);
    }());
  }
}

TEST(ParseCert, SelfSignedPairAndErrors) {
  auto c = ParseCert("", "");
  ASSERT_TRUE(c);
  EXPECT_NE(c->PrivateKeyPEM.find("BEGIN"), std::string::npos);
  // The BIO reads the string's memory in place, so the PEM text must stay alive until parsing is
  // done.
  BIO* bio = BIO_new_mem_buf(c->CertificatePEM.data(), static_cast<int>(c->CertificatePEM.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 1);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 0);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x)), 2048);
  // The comparison returns 0 for a time it cannot parse, so the strict checks reject that as well
  // as a wrong validity period.
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(x)), 0);
  EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(x)), 0);
  // The get0 accessors above return pointers owned by x, so it is freed after their last use.
  X509_free(x);

  // The same pair loads again from its PEM text.
  EXPECT_TRUE(ParseCert(c->CertificatePEM, c->PrivateKeyPEM));

  // Text that is not PEM is also tried as a path, and the message carries both failures, with the
  // path resolved against the home directory.
  auto bad = ParseCert("not a certificate", "/nonexistent/key.pem");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "parse certificate failed, maybe format error:tls: failed to find any PEM data in "
            "certificate input, or path error: open " +
                HomePath().Resolve("not a certificate") + ": no such file or directory");
}

}  // namespace
}  // namespace veyra::net
