/*
 * Tests TlsConn with real handshakes between two ends on a loopback TCP pair. MakePair builds both
 * contexts and wraps the sockets but starts no handshake, so a test can still tune either end. The
 * tests join client and server work with `&&`, because each end needs the other to make progress.
 * They cover bulk data with a clean end, several records per read, refused certificates and a
 * handshake shared by two callers.
 */
#include "engine/common/net/tls_conn.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "engine/common/net/cert.h"
#include "engine/common/net/test_util.h"

namespace veyra::net {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;
namespace ssl = asio::ssl;

// Each TlsConn owns its end of the TCP pair, so destroying an Ends closes both sockets.
struct Ends {
  std::unique_ptr<TlsConn> client, server;
};

// A TLS pair over loopback TCP; the client trusts `trusted` (PEM) or nothing.
Task<Ends> MakePair(const Certificate& cert, const std::string& trusted, const std::string& name,
                    int maxVersion = 0) {
  auto tcp = co_await MakeTcpPair();
  auto sctx = NewTlsServerContext(cert.CertificatePEM, cert.PrivateKeyPEM);
  EXPECT_TRUE(sctx) << sctx.error().Message();
  auto cctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  cctx->set_verify_mode(ssl::verify_peer);
  // With no authority added, the self-signed certificate cannot verify and the client refuses it.
  if (!trusted.empty()) cctx->add_certificate_authority(asio::buffer(trusted));
  // 0 leaves the client's highest version as the library sets it.
  if (maxVersion) SSL_CTX_set_max_proto_version(cctx->native_handle(), maxVersion);
  Ends e;
  e.server = std::make_unique<TlsConn>(std::move(tcp.a), *sctx, TlsRole::Server);
  e.client = std::make_unique<TlsConn>(std::move(tcp.b), cctx, TlsRole::Client);
  // An empty name turns off both the server name and the name check.
  e.client->SetServerName(name);
  co_return e;
}

// A certificate for "localhost" and 127.0.0.1, self-signed (its own authority).
const Certificate& LocalhostCert() {
  // Built on first use and then shared, so the certificate a server presents is the very one a
  // client is told to trust.
  static Certificate c = [] {
    auto r = ParseCert("", "");
    EXPECT_TRUE(r);
    return *r;
  }();
  return c;
}

// Hides the test_util helper of the same name. This one ends well only on ErrEOF and passes other
// errors on, so a broken stream is not taken for a complete one. The 7,000-byte buffer is smaller
// than a full 16,384-byte record, whose plaintext therefore spans at least three reads.
Task<Result<std::string>> ReadAll(constant::Stream& s) {
  std::string out;
  std::array<std::byte, 7000> buf;
  for (;;) {
    auto r = co_await s.Read(buf);
    if (!r) {
      if (r.error().Is(ErrEOF())) co_return out;
      co_return Unexpected(r.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

TEST(TlsConn, BulkBothWaysAndCloseNotify) {
  // The throw-away certificate has an empty subject: trust it and skip the name check.
  for (int version : {0, TLS1_2_VERSION}) {
    // The closure is a temporary that lives until RunSync returns, so the coroutine may use its
    // captures throughout.
    runtime::RunSync([&]() -> Task<void> {
      auto e = co_await MakePair(LocalhostCert(), LocalhostCert().CertificatePEM, "");
      // The handshake has not begun, so the cap still shapes the negotiation.
      if (version) SSL_set_max_proto_version(e.client->NativeSSL(), version);
      // Both sizes end in a short record: 192 full records and 17 bytes one way, 64 full records
      // and 5 bytes the other.
      std::string up(3 * 1024 * 1024 + 17, '\0'), down(1024 * 1024 + 5, '\0');
      // `i * 7` alone repeats every 256 bytes, so two swapped 16,384-byte records would look
      // alike. `i / 251` differs by 65 or 66 between them, which exposes the swap.
      for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 7 + i / 251);
      for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 13);
      auto send = [](TlsConn& c, const std::string& data) -> Task<Result<std::size_t>> {
        // CloseWrite follows the last byte, and its close_notify is what lets ReadAll on the other
        // end finish.
        auto r = co_await c.Write(std::as_bytes(std::span(data)));
        (void)c.CloseWrite();
        co_return r;
      };
      // All four run at once: a writer whose peer does not read would stall when the socket
      // buffers fill.
      auto [w1, r1, w2, r2] = co_await (send(*e.client, up) && ReadAll(*e.server) &&
                                        send(*e.server, down) && ReadAll(*e.client));
      CO_ASSERT_TRUE(w1 && w2 && r1 && r2);
      // Comparing with `true` keeps a failure from printing megabytes of data.
      EXPECT_EQ(*r1 == up, true);
      EXPECT_EQ(*r2 == down, true);
      EXPECT_EQ(SSL_version(e.client->NativeSSL()), version ? version : TLS1_3_VERSION);
    }());
  }
}

TEST(TlsConn, ReadTakesEveryBufferedRecord) {
  runtime::RunSync([&]() -> Task<void> {
    auto e = co_await MakePair(LocalhostCert(), LocalhostCert().CertificatePEM, "");
    // Eight 2,000-byte records, then close_notify, all on the wire before the first read.
    auto [hc, hs] = co_await (e.client->Handshake() && e.server->Handshake());
    CO_ASSERT_TRUE(hc && hs);
    std::string rec(2000, 'r');
    for (int i = 0; i < 8; ++i)
      CO_ASSERT_TRUE(co_await e.server->Write(std::as_bytes(std::span(rec))));
    (void)e.server->CloseWrite();
    // Room for all 16,000 bytes, so the buffer size never forces a second read.
    std::array<std::byte, 65536> buf;
    std::size_t total = 0, reads = 0;
    for (;;) {
      auto r = co_await e.client->Read(buf);
      if (!r) {
        EXPECT_TRUE(r.error().Is(ErrEOF())) << r.error().Message();
        break;
      }
      total += *r;
      ++reads;
    }
    EXPECT_EQ(total, 16000u);
    // The bound is loose because TCP may deliver the records in several pieces; one read per
    // record would give 8 and fail.
    EXPECT_LT(reads, 8u);  // records that arrived together come out together
  }());
}

TEST(TlsConn, HandshakeFailures) {
  struct Case {
    const char* what;
    bool trust;
    std::string name;
    const char* want;
  };
  // Each row breaks one check: the first has no trusted authority and no name to compare, the
  // second trusts the certificate but expects another host.
  for (const auto& c : {Case{"untrusted", false, "", "certificate verify failed"},
                        Case{"wrong name", true, "example.com", "certificate verify failed"}}) {
    runtime::RunSync([&]() -> Task<void> {
      std::string trusted;  // g++ 12: no conditional temporaries inside a co_await expression
      if (c.trust) trusted = LocalhostCert().CertificatePEM;
      auto e = co_await MakePair(LocalhostCert(), trusted, c.name);
      auto [cr, sr] = co_await (e.client->Handshake() && e.server->Handshake());
      CO_ASSERT_FALSE(cr);
      EXPECT_NE(cr.error().Message().find(c.want), std::string::npos)
          << c.what << ": " << cr.error().Message();
      EXPECT_TRUE(cr.error().Message().starts_with("tls: handshake: "));
      EXPECT_FALSE(sr) << c.what;  // the server hears the client's alert
      // Later uses report the same failure without touching the stream again.
      std::array<std::byte, 4> b;
      // Read goes through Handshake, which finds the Failed state and returns the stored error,
      // hence the identical text.
      auto again = co_await e.client->Read(b);
      CO_ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Message(), cr.error().Message());
    }());
  }
}

TEST(TlsConn, ConcurrentFirstUseRunsOneHandshake) {
  runtime::RunSync([&]() -> Task<void> {
    auto e = co_await MakePair(LocalhostCert(), LocalhostCert().CertificatePEM, "");
    std::string msg = "ping";
    // The server never calls Handshake itself; its first Read runs it.
    auto echo = [](TlsConn& s) -> Task<Result<std::size_t>> {
      std::array<std::byte, 16> b;
      auto r = co_await s.Read(b);
      if (!r) co_return r;
      co_return co_await s.Write(std::span<const std::byte>(b.data(), *r));
    };
    auto readOne = [](TlsConn& s) -> Task<std::string> {
      std::array<std::byte, 16> b;
      auto r = co_await s.Read(b);
      // The error text becomes the result, so a failure shows up in the comparison with "ping".
      if (!r) co_return "error: " + r.error().Message();
      co_return std::string(reinterpret_cast<const char*>(b.data()), *r);
    };
    // The client's read and write both start the handshake; one runs it, the other waits.
    auto [w, got, e2] = co_await (e.client->Write(std::as_bytes(std::span(msg))) &&
                                  readOne(*e.client) && echo(*e.server));
    EXPECT_TRUE(w && e2);
    EXPECT_EQ(got, "ping");
  }());
}

}  // namespace
}  // namespace veyra::net
