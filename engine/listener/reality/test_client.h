// A REALITY client for tests: OpenSSL's libssl with scripted randomness, so the session id
// can be sealed into a hello that libssl itself sent. Usable against any REALITY server on
// loopback: it checks the server's temporary certificate against the shared key.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/common/tls13/tls13.h"

namespace veyra::listener::reality::testclient {

using tls13::Bytes;
using Clock = std::chrono::system_clock;

// n bytes from a seed, for keys and randoms that tests can repeat.
inline Bytes Key(std::size_t n, std::uint8_t seed) {
  Bytes k(n);
  for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

// Every random byte the client draws while the script is installed comes from here: draw 0 is
// the client random, draw 1 the session id, draw 2 the X25519 private key.
struct Script {
  std::vector<Bytes> draws;
  std::size_t next = 0;
  std::vector<int> sizes;
};
inline Script* script = nullptr;

inline int ScriptBytes(unsigned char* buf, int num) {
  script->sizes.push_back(num);
  auto i = script->next++;
  for (int k = 0; k < num; ++k) {
    buf[k] = i < script->draws.size() && static_cast<std::size_t>(k) < script->draws[i].size()
                 ? script->draws[i][k]
                 : static_cast<unsigned char>(i * 31 + k);
  }
  return 1;
}
inline int ScriptStatus() { return 1; }
inline RAND_METHOD scriptMethod = {nullptr, ScriptBytes, nullptr,
                                   nullptr, ScriptBytes, ScriptStatus};

inline Bytes Hkdf(const Bytes& ikm, const Bytes& salt, const std::string& info) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(c);
  EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(c, salt.data(), static_cast<int>(salt.size()));
  EVP_PKEY_CTX_set1_hkdf_key(c, ikm.data(), static_cast<int>(ikm.size()));
  EVP_PKEY_CTX_add1_hkdf_info(c, reinterpret_cast<const unsigned char*>(info.data()),
                              static_cast<int>(info.size()));
  Bytes out(32);
  std::size_t n = 32;
  EVP_PKEY_derive(c, out.data(), &n);
  EVP_PKEY_CTX_free(c);
  return out;
}

struct ClientOptions {
  std::string sni = "www.example.com";
  std::array<std::uint8_t, 8> shortID{0x0a};
  Clock::time_point time;
  std::string suites = "TLS_AES_128_GCM_SHA256";
};

class RealityClient {
 public:
  RealityClient(const Bytes& serverPub, const ClientOptions& o) : o_(o), serverPub_(serverPub) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx_, o.suites.c_str());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, Verify);
  }
  ~RealityClient() {
    if (ssl_) SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Makes the first flight twice: with a zero session id to learn the hello, then with the
  // sealed one. Returns the bytes to send.
  std::string Hello() {
    Bytes random = Key(32, 90), priv = Key(32, 50);
    auto first = Flight({random, Bytes(32, 0), priv});
    EXPECT_GT(first.size(), 5u);
    Bytes raw(first.begin() + 5, first.end());  // one record; its session id is zero
    EXPECT_EQ(Bytes(raw.begin() + 39, raw.begin() + 71), Bytes(32, 0));
    auto shared = tls13::X25519(priv, serverPub_);
    authKey_ = Hkdf(Bytes(shared->begin(), shared->end()),
                    Bytes(random.begin(), random.begin() + 20), "REALITY");
    Bytes plain = {1, 8, 1, 0};
    auto secs = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(o_.time.time_since_epoch()).count());
    for (int s = 24; s >= 0; s -= 8) plain.push_back(static_cast<std::uint8_t>(secs >> s));
    plain.insert(plain.end(), o_.shortID.begin(), o_.shortID.end());
    auto sid = tls13::AesGcmSeal(authKey_, Bytes(random.begin() + 20, random.end()), plain, raw);
    auto second = Flight({random, sid, priv});
    // Byte for byte the same hello but for the session id.
    EXPECT_EQ(second.size(), first.size());
    EXPECT_EQ(second.substr(0, 44), first.substr(0, 44));
    EXPECT_EQ(second.substr(76), first.substr(76));
    return second;
  }

  bool Connect(std::uint16_t port, const std::string& first) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    out_ = first;
    return true;
  }

  bool Handshake() {
    return PumpUntil([&] {
      int r = SSL_do_handshake(ssl_);
      if (r == 1) return 1;
      return SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ ? 0 : -1;
    });
  }

  // Sends `data` and reads as many bytes back.
  // With `keyUpdateAt`, a KeyUpdate asking for the server's goes out after that many bytes.
  std::string Exchange(const std::string& data, std::size_t keyUpdateAt = SIZE_MAX) {
    std::size_t off = 0;
    std::string got;
    PumpUntil([&] {
      // A little ahead of the socket only: memory BIOs are slow to drain when large.
      while (off < data.size() && out_.size() - outOff_ < (256 << 10)) {
        auto end = std::min(off + (64 << 10), data.size());
        if (off < keyUpdateAt) end = std::min(end, keyUpdateAt);
        int n = SSL_write(ssl_, data.data() + off, static_cast<int>(end - off));
        if (n <= 0) return -1;
        off += static_cast<std::size_t>(n);
        if (off == keyUpdateAt) SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED);
        char buf[65536];
        for (int k; (k = BIO_read(SSL_get_wbio(ssl_), buf, sizeof buf)) > 0;) out_.append(buf, k);
      }
      char buf[16384];
      for (;;) {
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
          got.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) return -1;
        return got.size() >= data.size() && off == data.size() ? 1 : 0;
      }
    });
    return got;
  }

  // Sends close_notify and waits for the server's (it closes when it reads end of stream).
  bool Shutdown() {
    SSL_shutdown(ssl_);
    return PumpUntil([&] {
      char buf[256];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) return -1;
      int e = SSL_get_error(ssl_, n);
      return e == SSL_ERROR_ZERO_RETURN ? 1 : e == SSL_ERROR_WANT_READ ? 0 : -1;
    });
  }

  void RequestKeyUpdate() { SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED); }
  // Raw bytes from the socket until it closes or `n` arrived (the pass-through cases).
  std::string ReadRaw(std::size_t n, bool* closed = nullptr) {
    std::string got;
    while (got.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[4096];
      auto k = ::recv(fd_, buf, sizeof buf, 0);
      if (k <= 0 && closed) *closed = true;
      if (k <= 0) break;
      got.append(buf, static_cast<std::size_t>(k));
    }
    return got;
  }
  void SendRaw(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  bool CertMatched() const { return certMatched_; }
  const char* Cipher() const { return SSL_get_cipher_name(ssl_); }

 private:
  static int Verify(int, X509_STORE_CTX* store) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = static_cast<RealityClient*>(SSL_get_app_data(ssl));
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    EVP_PKEY* pk = X509_get0_pubkey(cert);
    unsigned char pub[32];
    std::size_t n = sizeof pub;
    if (!pk || EVP_PKEY_get_raw_public_key(pk, pub, &n) != 1 || n != 32) return 0;
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert);
    unsigned char mac[64];
    unsigned macLen = 0;
    HMAC(EVP_sha512(), self->authKey_.data(), 32, pub, 32, mac, &macLen);
    self->certMatched_ = sig && ASN1_STRING_length(sig) == 64 &&
                         std::memcmp(ASN1_STRING_get0_data(sig), mac, 64) == 0;
    return self->certMatched_ ? 1 : 0;
  }

  std::string Flight(std::vector<Bytes> draws) {
    if (ssl_) SSL_free(ssl_);
    ssl_ = SSL_new(ctx_);
    SSL_set_app_data(ssl_, this);
    SSL_set_tlsext_host_name(ssl_, o_.sni.c_str());
    BIO* r = BIO_new(BIO_s_mem());
    BIO* w = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, r, w);
    Script s;
    s.draws = std::move(draws);
    script = &s;
    RAND_set_rand_method(&scriptMethod);
    SSL_connect(ssl_);
    RAND_set_rand_method(RAND_OpenSSL());
    script = nullptr;
    EXPECT_GE(s.sizes.size(), 3u);
    for (std::size_t i = 0; i < 3 && i < s.sizes.size(); ++i) EXPECT_EQ(s.sizes[i], 32) << i;
    std::string out(static_cast<std::size_t>(BIO_pending(w)), '\0');
    BIO_read(w, out.data(), static_cast<int>(out.size()));
    return out;
  }

  // Moves bytes between the socket and the memory BIOs until `step` says done (1) or failed
  // (-1), or 10 s pass.
  bool PumpUntil(const std::function<int()>& step) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      int s = step();
      char buf[65536];
      for (int n; (n = BIO_read(SSL_get_wbio(ssl_), buf, sizeof buf)) > 0;) out_.append(buf, n);
      if (s != 0 && out_.empty()) return s > 0;
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{fd_, static_cast<short>((eof_ ? 0 : POLLIN) | (out_.empty() ? 0 : POLLOUT)), 0};
      if (p.events == 0) return false;
      if (::poll(&p, 1, 1000) < 0) return false;
      if (p.revents & POLLOUT) {
        auto n =
            ::send(fd_, out_.data() + outOff_, out_.size() - outOff_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) outOff_ += static_cast<std::size_t>(n);
        if (outOff_ == out_.size()) {
          out_.clear();
          outOff_ = 0;
        }
        if (n < 0 && errno != EAGAIN) return false;
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) BIO_write(SSL_get_rbio(ssl_), buf, static_cast<int>(n));
        if (n == 0) eof_ = true;
      }
    }
  }

  ClientOptions o_;
  Bytes serverPub_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string out_;
  std::size_t outOff_ = 0;
  bool eof_ = false;
  Bytes authKey_;
  bool certMatched_ = false;
};

}  // namespace veyra::listener::reality::testclient
