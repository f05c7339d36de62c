/*
 * Runs the client TLS step on one end of a connected TCP pair while a coroutine on the other end
 * acts as the server, watches for stray bytes or stays silent. The servers that answer share one
 * certificate, and its digest is the pin the clients are given. Client and server have to run at
 * the same time, joined with &&, because neither half of a handshake can finish alone. Outcomes
 * are judged by the error text, by the protocol list or choice the server recorded, and by whether
 * the peer saw any data.
 */
#include "engine/transport/vmess/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>

#include "engine/common/net/cert.h"
#include "engine/common/net/test_util.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/vmess/websocket.h"

namespace veyra::transport::vmess {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using constant::StreamPtr;
using constant::Task;
using net::testing::Bytes;
using net::testing::MakeTcpPair;

struct Pair {
  net::Certificate cert;
  std::string pin;  // SHA-256 of the leaf, hex
};

// Built on the first call and kept for the whole process. The server context and the expected pin
// have to come from the same certificate, so every caller must get this one object.
const Pair& SelfSigned() {
  static const Pair p = [] {
    Pair out;
    out.cert = *net::ParseCert("", "");
    // The BIO reads straight from the PEM string without copying it, so the string must stay alive
    // and unchanged until BIO_free.
    BIO* bio = BIO_new_mem_buf(out.cert.CertificatePEM.data(),
                               static_cast<int>(out.cert.CertificatePEM.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    unsigned char md[32];
    unsigned n = 0;
    // The digest covers the DER form of the whole certificate. SHA-256 sets n to 32, which makes a
    // pin of 64 hex digits.
    X509_digest(x, EVP_sha256(), md, &n);
    X509_free(x);
    BIO_free(bio);
    static const char* kHex = "0123456789abcdef";
    for (unsigned i = 0; i < n; ++i) {
      // High half first, so the byte 0x3f becomes "3f".
      out.pin.push_back(kHex[md[i] >> 4]);
      out.pin.push_back(kHex[md[i] & 15]);
    }
    return out;
  }();
  return p;
}

// A TLS server over `conn` that selects the first offered protocol and records it.
Task<std::string> ServeTLS(StreamPtr conn, std::string* alpn) {
  auto ctx =
      net::NewTlsServerContext(SelfSigned().cert.CertificatePEM, SelfSigned().cert.PrivateKeyPEM);
  if (!ctx) co_return "ctx: " + ctx.error().Message();
  SSL_CTX_set_alpn_select_cb((*ctx)->native_handle(),
                             [](SSL*, const unsigned char** out, unsigned char* outlen,
                                const unsigned char* in, unsigned inlen, void*) -> int {
                               // An empty list would make in[0] below read past its end. NOACK
                               // lets the handshake go on without ALPN.
                               if (inlen == 0) return SSL_TLSEXT_ERR_NOACK;
                               *outlen = in[0];
                               *out = in + 1;
                               return SSL_TLSEXT_ERR_OK;
                             },
                             nullptr);
  net::TlsConn t(std::move(conn), *ctx, net::TlsRole::Server);
  auto h = co_await t.Handshake();
  // Errors come back as text in the return value. Nothing is thrown, so the client coroutine
  // joined with this one is not cancelled.
  if (!h) co_return "handshake: " + h.error().Message();
  const unsigned char* p = nullptr;
  unsigned len = 0;
  // The pointer belongs to the SSL object, which dies with t when this coroutine returns, so the
  // name is copied out.
  SSL_get0_alpn_selected(t.NativeSSL(), &p, &len);
  if (alpn) alpn->assign(reinterpret_cast<const char*>(p), len);
  std::array<std::byte, 4> buf;
  // A read that fails is not reported: the returned text speaks for the context and the handshake,
  // not for the echo.
  auto n = co_await t.Read(buf);
  if (n) co_await t.Write(std::span(buf).first(*n));
  co_return "";
}

TEST(StreamTLSConn, ClientChoiceAndPins) {
  struct Case {
    std::string name;
    TLSConfig cfg;
    std::string want;  // error text; empty: the handshake works
  };
  TLSConfig base;
  base.Host = "proxy.test";
  base.NextProtos = {"h2", "http/1.1"};
  // Each case edits its own copy of base, so one case's settings cannot leak into the next.
  auto with = [&](auto f) {
    TLSConfig c = base;
    f(c);
    return c;
  };
  const Case cases[] = {
      {"pin accepts a self-signed server",
       with([](TLSConfig& c) { c.FingerPrint = SelfSigned().pin; }), ""},
      {"pin with colons and upper case", with([](TLSConfig& c) {
         std::string p;
         // Puts a colon before each pair but the first: "ab12cd" becomes "ab:12:cd", and the next
         // loop makes that "AB:12:CD".
         for (std::size_t i = 0; i < SelfSigned().pin.size(); i += 2)
           p += (i ? ":" : "") + SelfSigned().pin.substr(i, 2);
         for (auto& ch : p) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         c.FingerPrint = p;
         c.ClientFingerprint = "none";
       }),
       ""},
      {"unknown profile name gives the standard client", with([](TLSConfig& c) {
         c.FingerPrint = SelfSigned().pin;
         c.ClientFingerprint = "netscape";
       }),
       ""},
      {"browser hello with a pin", with([](TLSConfig& c) {
         c.FingerPrint = SelfSigned().pin;
         c.ClientFingerprint = "chrome";
       }),
       ""},
      {"browser hello, wrong pin", with([](TLSConfig& c) {
         // 64 hex digits are a well-formed pin, so this passes the check of the pin text and fails
         // when it is compared with the certificate.
         c.FingerPrint = std::string(64, 'a');
         c.ClientFingerprint = "safari";
       }),
       "certificate fingerprints do not match"},
      {"wrong pin", with([](TLSConfig& c) { c.FingerPrint = std::string(64, 'a'); }),
       "certificate fingerprints do not match"},
      {"no pin, chain checked", base, "certificate verify failed"},
      {"skip-cert-verify", with([](TLSConfig& c) { c.SkipCertVerify = true; }), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    runtime::RunSync([&]() -> Task<void> {
      auto [a, b] = co_await MakeTcpPair();
      std::string alpn;
      auto client = [&]() -> Task<Result<void>> {
        auto t = co_await StreamTLSConn(context::Context::Background(), std::move(a), tc.cfg);
        if (!t) co_return Unexpected(t.error());
        co_await (*t)->Write(Bytes("ping"));
        std::array<std::byte, 4> buf;
        co_await (*t)->Read(buf);
        co_return Result<void>{};
      };
      // && resumes once both sides have returned, and an error Result is an ordinary value that
      // cancels nothing. By then alpn is final. When the client refuses the certificate its
      // connection is closed, which lets ServeTLS end.
      auto [r, srv] = co_await (client() && ServeTLS(std::move(b), &alpn));
      if (tc.want.empty()) {
        EXPECT_TRUE(r) << r.error().Message();
        // The server takes the first name offered. NextProtos reaches the standard client alone,
        // so in the browser case "h2" comes from the profile's own list.
        EXPECT_EQ(alpn, "h2");
      } else {
        CO_ASSERT_FALSE(r);
        // A substring is enough here, as the TLS library may put more text around its verification
        // error.
        EXPECT_NE(r.error().Message().find(tc.want), std::string::npos) << r.error().Message();
      }
    }());
  }
}

TEST(StreamTLSConn, FailuresBeforeAnyByte) {
  struct Case {
    std::string name;
    TLSConfig cfg;
    std::string want;
  };
  TLSConfig reality;
  // An engaged optional is what asks for REALITY. Both of these cases stop at the fingerprint
  // name.
  reality.Reality = RealityConfig{};
  TLSConfig realityNamed = reality;
  realityNamed.ClientFingerprint = "netscape";
  TLSConfig badPin;
  badPin.FingerPrint = "abcd";
  const Case cases[] = {
      {"REALITY without a fingerprint", reality,
       "REALITY needs a client fingerprint, please set a client-fingerprint"},
      {"REALITY with an unknown name", realityNamed, "unknown client fingerprint"},
      {"bad pin", badPin, "fingerprint string length error,need sha256 fingerprint"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    runtime::RunSync([&]() -> Task<void> {
      auto [a, b] = co_await MakeTcpPair();
      auto t = co_await StreamTLSConn(context::Context::Background(), std::move(a), tc.cfg);
      CO_ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), tc.want);
      // The client went away without sending anything.
      std::array<std::byte, 8> buf;
      // A single byte sent would make this read succeed, and a connection left open would make it
      // wait. Failure shows that the client closed without writing.
      auto n = co_await b->Read(buf);
      EXPECT_FALSE(n);
    }());
  }
}

TEST(StreamTLSConn, CancelledContextEndsTheHandshake) {
  runtime::RunSync([&]() -> Task<void> {
    auto [a, b] = co_await MakeTcpPair();
    auto [ctx, cancel] = context::WithCancel(context::Context::Background());
    TLSConfig cfg;
    // No server answers in this test, so the handshake can end only through the context, whatever
    // the certificate settings are.
    cfg.SkipCertVerify = true;
    auto canceller = [&, cancel = cancel]() -> Task<void> {
      std::array<std::byte, 1> buf;
      co_await b->Read(buf);  // the client hello has started
      cancel();
    };
    auto t = co_await (StreamTLSConn(ctx, std::move(a), cfg) && canceller());
    CO_ASSERT_FALSE(t);
    // The caller sees the context's own error, not the closed connection that the cancellation
    // leaves behind.
    EXPECT_EQ(t.error().Message(), "context canceled");
  }());
}

TEST(StreamTLSConn, WebSocketOverTLSOffersOnlyHttp11) {
  runtime::RunSync([&]() -> Task<void> {
    auto [a, b] = co_await MakeTcpPair();
    WebsocketConfig ws;
    ws.Host = "proxy.test";
    ws.Port = "443";
    ws.Path = "/";
    ws.TLS = true;
    TLSConfig t;
    t.FingerPrint = SelfSigned().pin;
    t.NextProtos = {"http/1.1"};
    ws.TLSConfig = t;
    std::string alpn;
    auto server = [&]() -> Task<void> {
      auto ctx = net::NewTlsServerContext(SelfSigned().cert.CertificatePEM,
                                          SelfSigned().cert.PrivateKeyPEM);
      SSL_CTX_set_alpn_select_cb((*ctx)->native_handle(),
                                 [](SSL*, const unsigned char** out, unsigned char* outlen,
                                    const unsigned char* in, unsigned inlen, void* arg) -> int {
                                   // Stores the whole offered list in wire form, not just the name
                                   // chosen, so a second offered protocol would show in the final
                                   // comparison.
                                   static_cast<std::string*>(arg)->assign(
                                       reinterpret_cast<const char*>(in), inlen);
                                   *outlen = in[0];
                                   *out = in + 1;
                                   return SSL_TLSEXT_ERR_OK;
                                 },
                                 &alpn);
      auto tls = std::make_unique<net::TlsConn>(std::move(b), *ctx, net::TlsRole::Server);
      // Handshake is not called first, so reading the request head is what has to drive it.
      auto h = co_await ReadHead(*tls);
      if (!h) co_return;
      auto req = ParseRequestHead(h->first);
      StreamResponseWriter w(std::move(tls), std::move(h->second));
      auto s = co_await StreamUpgradedWebsocketConn(w, *req);
      if (!s) co_return;
      std::array<std::byte, 5> buf;
      auto n = co_await (*s)->Read(buf);
      if (n) co_await (*s)->Write(std::span(buf).first(*n));
    };
    auto client = [&]() -> Task<std::string> {
      auto c = co_await StreamWebsocketConn(context::Context::Background(), std::move(a), ws);
      if (!c) co_return c.error().Message();
      co_await (*c)->Write(Bytes("hello"));
      std::array<std::byte, 5> buf;
      auto n = co_await (*c)->Read(buf);
      if (!n) co_return n.error().Message();
      co_return net::testing::Text(std::span(buf).first(*n));
    };
    auto got = co_await (client() && server());
    EXPECT_EQ(got, "hello");
    // The first byte is the length of the name, 8 for "http/1.1". The hex escape stops there
    // because 'h' is not a hex digit.
    EXPECT_EQ(alpn, std::string("\x08http/1.1"));
  }());
}

}  // namespace
}  // namespace veyra::transport::vmess
