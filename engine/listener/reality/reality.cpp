/*
 * Puts a filter between a listening socket and the code that accepts from it. Build turns a Config
 * into settings plus one certificate, and NewListener starts a loop that accepts at once, whether
 * or not anyone calls Accept. Each client gets its own task, which reads the hello and then either
 * finishes the handshake and queues the connection on a channel, or replays the bytes read so far
 * to Dest and relays. The listener, the accept loop and the client tasks share one Shared object.
 * Its closed flag and channel tell the loop and late handshakes to stop.
 */
#include "engine/listener/reality/reality.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "engine/common/clock/clock.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/net/relay.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/utils/base64.h"
#include "engine/listener/inner/inner.h"
#include "engine/listener/reality/auth.h"
#include "engine/listener/reality/conn.h"
#include "engine/common/tls13/hello.h"
#include "engine/log/log.h"

namespace veyra::listener::reality {

namespace asio = boost::asio;
using tls13::Bytes;
using tls13::ByteView;

namespace {

// A client that has not finished its hello by then is passed through with what it sent.
constexpr auto kHelloTimeout = std::chrono::seconds(15);
// Counted afresh once the hello is authenticated, and cleared on success so that it does not cut
// the finished connection.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

std::mutex clockMu;
std::function<std::chrono::system_clock::time_point()> clockNow;

// The hook runs with clockMu held, so it must not call SetClock itself: the mutex is not
// recursive.
std::chrono::system_clock::time_point Now() {
  std::lock_guard lock(clockMu);
  return clockNow ? clockNow() : clock::Now();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidHexByte(char c) {
  // The cast through unsigned char stops sign extension: byte 0xff prints as U+00FF, not
  // U+FFFFFFFF.
  return Errorf("invalid byte: U+%04X '%s'", static_cast<unsigned>(static_cast<unsigned char>(c)),
                std::string(1, c));
}

// Decodes into the front of `out`; bad characters are found before an odd length is.
Result<void> DecodeHex(const std::string& s, std::array<std::uint8_t, 8>& out) {
  std::size_t i = 0;
  // Build limits ids to 16 digits, so i / 2 is at most 7. An empty string writes nothing and
  // leaves the caller's zeros.
  for (; i + 1 < s.size(); i += 2) {
    int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
    if (hi < 0) return Unexpected(InvalidHexByte(s[i]));
    if (lo < 0) return Unexpected(InvalidHexByte(s[i + 1]));
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  // "abc" passes its first pair and fails here for its length, while "abz" is reported for the
  // 'z'.
  if (s.size() % 2 == 1) {
    if (HexValue(s.back()) < 0) return Unexpected(InvalidHexByte(s.back()));
    return Unexpected(Error::New("odd length hex string"));
  }
  return {};
}

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                            Result<constant::StreamPtr>)>;

}  // namespace

// Owns signingKey, so it must not be copied. Freeing a null key is allowed, which covers a Build
// that fails before the key exists.
struct Builder::Impl {
  ServerConfig cfg;
  EVP_PKEY* signingKey = nullptr;
  Bytes certTemplate;
  std::array<std::uint8_t, 32> certPublicKey{};
  ~Impl() { EVP_PKEY_free(signingKey); }
};

namespace {

// The certificate over a fresh Ed25519 key; its signature field is rewritten per connection.
Result<void> MakeCertificate(Builder::Impl& b) {
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  bool ok = kctx && EVP_PKEY_keygen_init(kctx) == 1 && EVP_PKEY_keygen(kctx, &b.signingKey) == 1;
  EVP_PKEY_CTX_free(kctx);
  if (!ok) return Unexpected(Error::New("generate certificate key"));
  std::size_t n = 32;
  EVP_PKEY_get_raw_public_key(b.signingKey, b.certPublicKey.data(), &n);
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 0);
  X509_set_pubkey(x, b.signingKey);
  // Ed25519 does its own hashing, so the digest argument has to be null.
  ok = X509_sign(x, b.signingKey, nullptr) > 0;
  int len = ok ? i2d_X509(x, nullptr) : -1;
  if (len > 0) {
    b.certTemplate.resize(static_cast<std::size_t>(len));
    // i2d_X509 moves the pointer it is given past the output, hence the separate p.
    auto* p = b.certTemplate.data();
    i2d_X509(x, &p);
  }
  X509_free(x);
  // The signature is the last field: BIT STRING of 64 bytes.
  auto& d = b.certTemplate;
  // The last 67 bytes are tag 0x03, length 0x41 (65), one unused-bits byte and 64 signature bytes.
  // A failed signing leaves the template empty, and the size test catches that before the
  // subtractions.
  if (d.size() < 67 || d[d.size() - 67] != 0x03 || d[d.size() - 66] != 0x41) {
    return Unexpected(Error::New("generate certificate"));
  }
  return {};
}

struct Shared {
  // ch takes its executor from inner, so inner must stay declared before it. Once 64 results wait
  // unclaimed, further senders suspend until Accept takes one.
  Shared(std::shared_ptr<const Builder::Impl> b, adapter::inbound::TcpListenerPtr l)
      : builder(std::move(b)), inner(std::move(l)), ch(inner->GetExecutor(), 64) {}
  std::shared_ptr<const Builder::Impl> builder;
  adapter::inbound::TcpListenerPtr inner;
  Channel ch;
  std::atomic<bool> closed{false};
};

constant::Task<void> Forward(std::shared_ptr<Shared> s, constant::StreamPtr c, Bytes seen) {
  const auto& cfg = s->builder->cfg;
  auto d = cfg.dial(cfg.dest);
  if (!d) {
    log::Warnln("[REALITY] forward %s to %s: %v", c->RemoteAddr()->String(), cfg.dest, d.error());
    c->Close();
    co_return;
  }
  // Dest must see the stream from its first byte, so what Serve already consumed goes out before
  // the relay starts.
  if (!seen.empty()) {
    if (!co_await (*d)->Write(std::as_bytes(std::span(seen)))) {
      c->Close();
      (*d)->Close();
      co_return;
    }
  }
  // Swapping frees the buffer, which clear() would not, and the relay may run for a long time.
  Bytes().swap(seen);
  co_await net::Relay(*c, **d);
}

constant::Task<void> Serve(std::shared_ptr<Shared> s, constant::StreamPtr c) {
  Bytes seen;
  ScannedHello scan;
  // One absolute deadline for the whole hello: a client sending a byte at a time does not extend
  // it.
  c->SetReadDeadline(constant::DeadlineClock::now() + kHelloTimeout);
  std::byte chunk[4096];
  for (;;) {
    auto n = co_await c->Read(chunk);
    // Other errors, and an end of stream before the first byte, drop the client without dialling
    // Dest.
    if (!n) {
      // A client that waits, or half-closes after saying something, goes on to Dest as is.
      if (n.error().Is(ErrTimeout()) || (!seen.empty() && n.error().Is(ErrEOF()))) break;
      c->Close();
      co_return;
    }
    auto* p = reinterpret_cast<const std::uint8_t*>(chunk);
    seen.insert(seen.end(), p, p + *n);
    // The scan starts from the first byte each time, as a hello may be spread over several reads
    // and records.
    scan = ScanClientHello(seen);
    if (scan.status != HelloScan::kNeedMore) break;
  }
  // Left in place, the hello's deadline would later break the relay or the handshake.
  c->SetReadDeadline({});
  // Forwarding runs in a task of its own so this frame (and its read buffer) goes away.
  auto ex = c->GetExecutor();
  if (scan.status != HelloScan::kComplete) {
    runtime::Spawn(ex, Forward(std::move(s), std::move(c), std::move(seen)), "reality forward");
    co_return;
  }
  auto ch = ParseClientHello(std::move(scan.message));
  std::optional<Auth> auth;
  // A hello that does not parse leaves auth empty and takes the same way to Dest as a failed
  // proof.
  if (ch) auth = Authenticate(s->builder->cfg, *ch, Now());
  if (!auth) {
    runtime::Spawn(ex, Forward(std::move(s), std::move(c), std::move(seen)), "reality forward");
    co_return;
  }
  const auto& b = *s->builder;
  // Bytes that arrived behind the hello belong to the connection and are handed over with it. From
  // here c is gone, so a failed handshake can only close, not forward.
  auto rc = std::make_unique<RealityConn>(std::move(c), ByteView(seen).subspan(scan.used));
  rc->SetDeadline(constant::DeadlineClock::now() + kHandshakeTimeout);
  HandshakeParams params{auth->suite,    auth->share,     auth->authKey,
                         b.certTemplate, b.certPublicKey, b.signingKey};
  auto h = co_await rc->ServerHandshake(*ch, params);
  // Wiped before the result is looked at, so both outcomes are covered.
  OPENSSL_cleanse(auth->authKey.data(), auth->authKey.size());
  if (!h) {
    log::Debugln("[REALITY] handshake with %s: %v", rc->RemoteAddr()->String(), h.error());
    rc->Close();
    co_return;
  }
  rc->SetDeadline({});
  constant::StreamPtr w = std::make_unique<ConnWrapper>(std::move(rc));
  // A closed listener drops the connection, which closes it.
  co_await s->ch.async_send(boost::system::error_code(), Result<constant::StreamPtr>(std::move(w)),
                            asio::as_tuple(asio::use_awaitable));
}

constant::Task<void> AcceptLoop(std::shared_ptr<Shared> s) {
  asio::steady_timer backoff(s->inner->GetExecutor());
  for (;;) {
    auto c = co_await s->inner->Accept();
    // Tested before the result, so the error that closing the inner listener causes is not queued
    // as an accept error.
    if (s->closed.load()) co_return;
    if (!c) {
      auto [ec] = co_await s->ch.async_send(boost::system::error_code(),
                                            Result<constant::StreamPtr>(Unexpected(c.error())),
                                            asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Out of descriptors and the like: wait a moment instead of spinning on the error.
      backoff.expires_after(std::chrono::milliseconds(5));
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Fetched before the call because argument order is unspecified and the move empties *c.
    auto ex = (*c)->GetExecutor();
    runtime::Spawn(ex, Serve(s, std::move(*c)), "reality handshake");
  }
}

class ListenerWrapper final : public adapter::inbound::TcpListener {
 public:
  explicit ListenerWrapper(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  // The accept loop holds Shared too, so dropping the wrapper alone would not stop it.
  ~ListenerWrapper() override { Close(); }

  constant::Task<Result<constant::StreamPtr>> Accept() override {
    auto [ec, r] = co_await s_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Unexpected(ErrNetClosing());
    co_return std::move(r);
  }
  void Close() override {
    // The exchange lets just the first caller through, and the flag is up before the inner
    // listener closes, as AcceptLoop relies on.
    if (s_->closed.exchange(true)) return;
    s_->inner->Close();
    s_->ch.close();
  }
  constant::Addr Addr() const override { return s_->inner->Addr(); }
  constant::Executor GetExecutor() override { return s_->inner->GetExecutor(); }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace

adapter::inbound::TcpListenerPtr Builder::NewListener(adapter::inbound::TcpListenerPtr l) const {
  auto s = std::make_shared<Shared>(impl_, std::move(l));
  runtime::Spawn(s->inner->GetExecutor(), AcceptLoop(s), "reality accept");
  return std::make_shared<ListenerWrapper>(s);
}

const ServerConfig& Builder::Server() const { return impl_->cfg; }

Result<std::shared_ptr<const Builder>> Build(const Config& c) {
  auto impl = std::make_shared<Builder::Impl>();
  auto& cfg = impl->cfg;
  cfg.sessionTickets = false;
  cfg.dest = c.Dest;
  cfg.serverNames.insert(c.ServerNames.begin(), c.ServerNames.end());
  auto key = utils::DecodeBase64(c.PrivateKey, utils::Base64::RawURL);
  if (!key) return Unexpected(Errorf("decode private key: %w", key.error()));
  // The length is checked before the copy into the 32-byte array.
  if (key->size() != 32) return Unexpected(Error::New("invalid private key"));
  std::copy(key->begin(), key->end(), cfg.privateKey.begin());
  OPENSSL_cleanse(key->data(), key->size());
  // Microseconds to nanoseconds: 60,000,000 becomes 60,000,000,000, one minute.
  cfg.maxTimeDiff = std::chrono::nanoseconds(c.MaxTimeDifference * 1000);
  for (std::size_t i = 0; i < c.ShortID.size(); ++i) {
    const auto& id = c.ShortID[i];
    if (id.size() > 16) return Unexpected(Errorf("invalid short_id[%d]: %s", i, id));
    // Zeroed for each id, so short ids are padded on the right: "0a" becomes 0a followed by seven
    // zero bytes, and "" equals "00".
    std::array<std::uint8_t, 8> v{};
    if (auto d = DecodeHex(id, v); !d) {
      return Unexpected(Errorf("decode short_id[%d] '%s': %w", i, id, d.error()));
    }
    cfg.shortIDs.insert(v);
  }
  // The proxy name is captured by value because the function outlives the Config reference.
  cfg.dial = [proxy = c.Proxy](const std::string& address) {
    return inner::HandleTcp(address, proxy);
  };
  if (auto m = MakeCertificate(*impl); !m) return Unexpected(m.error());
  return std::make_shared<const Builder>(std::move(impl));
}

// Applies to the whole process; an empty function brings back clock::Now.
void SetClock(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lock(clockMu);
  clockNow = std::move(now);
}

}  // namespace veyra::listener::reality
