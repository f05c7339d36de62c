/*
 * Runs TLS by letting OpenSSL work on two memory buffers while coroutines move the ciphertext.
 * Fill reads the stream below into `rbio`, the SSL calls turn it into plaintext or replies, and
 * Drain sends what they left in `wbio`. Read and Write first pass through Handshake, which runs
 * once per connection and keeps its outcome. The state sits in a shared Impl that running
 * coroutines hold too, so it can outlive the TlsConn. Flags and waiter queues have no mutex, so
 * use of one connection must stay on one strand.
 */
#include "engine/common/net/tls_conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <climits>
#include <deque>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/netip/netip.h"
#include "engine/common/pool/allocator.h"
#include "engine/common/runtime/runtime.h"

namespace veyra::net {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using constant::Task;

namespace {

constexpr std::size_t kRecord = 16 * 1024;  // largest plaintext of one record
// A record need not fit in one chunk: OpenSSL asks for more input until the record is whole, and
// Fill runs again.
constexpr std::size_t kReadChunk = 16 * 1024 + 512;

int ReasonIndex() {
  // The static registers one slot for the whole process. The callback runs when an SSL is freed
  // and deletes the string kept there; for an SSL without a reason it deletes null, which does
  // nothing.
  static const int idx = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::string*>(p);
      });
  return idx;
}

}  // namespace

void SetVerifyFailureReason(SSL* ssl, std::string reason) {
  // Setting ex data does not free the old value, so an earlier reason is deleted first and a
  // second call replaces it without a leak.
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, ReasonIndex()));
  SSL_set_ex_data(ssl, ReasonIndex(), new std::string(std::move(reason)));
}

std::string VerifyFailureReason(SSL* ssl) {
  auto* r = static_cast<std::string*>(SSL_get_ex_data(ssl, ReasonIndex()));
  return r ? *r : std::string();
}

namespace {

// The queued OpenSSL reason, with the verification result when a certificate was refused.
std::string SslReason(SSL* s) {
  // Takes the oldest queued error, then drops the rest so that they cannot colour a later call on
  // this thread. With nothing queued `e` is 0 and the text is "unexpected failure".
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  std::string out = e ? ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "unknown error"
                      : "unexpected failure";
  if (s && ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    long v = SSL_get_verify_result(s);
    // A reason recorded by the caller's own check wins over OpenSSL's verification text.
    if (auto own = VerifyFailureReason(s); !own.empty())
      out += ": " + own;
    else if (v != X509_V_OK)
      out += ": " + std::string(X509_verify_cert_error_string(v));
  }
  return out;
}

// Strand-local waiters: Wait parks the coroutine until WakeOne/WakeAll.
class Waiters {
 public:
  Task<void> Wait() {
    // The timer never expires by itself; cancelling it is the wake-up. as_tuple turns the
    // resulting error into a value, so a wake-up does not throw.
    auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                  asio::steady_timer::time_point::max());
    q_.push_back(t);
    co_await t->async_wait(asio::as_tuple(asio::use_awaitable_t<constant::Executor>()));
  }
  void WakeOne() {
    // A wake-up with nobody waiting is not remembered, so waiters must test their condition before
    // they call Wait.
    if (q_.empty()) return;
    auto t = std::move(q_.front());
    q_.pop_front();
    t->cancel();
  }
  void WakeAll() {
    while (!q_.empty()) WakeOne();
  }

 private:
  std::deque<std::shared_ptr<asio::steady_timer>> q_;
};

}  // namespace

struct TlsConn::Impl {
  constant::StreamPtr inner;
  std::shared_ptr<ssl::context> ctx;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // both owned by ssl
  BIO* wbio = nullptr;

  enum class Hs { None, Running, Done, Failed } hs = Hs::None;
  Error hsErr;
  Waiters hsWaiters;

  bool writing = false;  // the stream below has a write in progress
  Waiters writeWaiters;
  bool shutdownSent = false;
  bool oneRecordPerRead = false;
  bool closed = false;

  ~Impl() {
    // SSL_free also releases both BIOs, which SSL_set_bio handed over.
    if (ssl) SSL_free(ssl);
  }

  Task<void> LockWrite() {
    while (writing) co_await writeWaiters.Wait();
    // The condition is tested again after each wake-up because another coroutine may take the lock
    // between UnlockWrite and the moment the woken one resumes.
    writing = true;
  }
  void UnlockWrite() {
    writing = false;
    writeWaiters.WakeOne();
  }

  // Moves what OpenSSL wrote to the stream below; the caller holds the write lock (or runs the
  // handshake, during which nothing else writes).
  Task<Result<void>> Drain() {
    for (;;) {
      // Asked anew each round, since more output can be queued while the write below is suspended.
      // With 150,000 bytes pending and chunks of that size granted, the rounds send 65,536, 65,536
      // and 18,928.
      std::size_t pending = BIO_ctrl_pending(wbio);
      if (pending == 0) co_return Result<void>{};
      auto chunk = pool::Get(static_cast<std::int64_t>(std::min<std::size_t>(pending, 64 * 1024)));
      int n = BIO_read(wbio, chunk.data(), static_cast<int>(chunk.size()));
      if (n <= 0) co_return Result<void>{};
      // Only failure is checked, not the count, so the stream below must take the whole chunk
      // before it reports success.
      auto w = co_await inner->Write(std::span<const std::byte>(chunk.data(), std::size_t(n)));
      if (!w) co_return Unexpected(w.error());
    }
  }

  Task<Result<void>> LockedDrain() {
    // With nothing queued the lock is not touched, so a Read with no reply to send does not wait
    // behind a long Write.
    if (BIO_ctrl_pending(wbio) == 0) co_return Result<void>{};
    co_await LockWrite();
    auto r = co_await Drain();
    UnlockWrite();
    co_return r;
  }

  // One read of the stream below into OpenSSL's input. Over a socket the buffer is taken only
  // once bytes are there: held connections wait without one.
  Task<Result<void>> Fill() {
    if (auto* tcp = dynamic_cast<TcpConn*>(inner.get())) {
      for (;;) {
        auto chunk = pool::Get(static_cast<std::int64_t>(kReadChunk));
        // A result of 0 means that nothing has arrived yet; end of stream comes back as an error.
        auto n = tcp->TryRead(chunk.Span());
        if (!n) co_return Unexpected(n.error());
        if (*n > 0) {
          BIO_write(rbio, chunk.data(), static_cast<int>(*n));
          co_return Result<void>{};
        }
        // Gives the buffer back before the coroutine suspends; the next round takes a new one.
        chunk = pool::Bytes();
        auto w = co_await tcp->WaitReadable();
        if (!w) co_return Unexpected(w.error());
      }
    }
    // Other streams offer no readiness wait here, so the buffer is held for as long as the read
    // takes.
    auto chunk = pool::Get(static_cast<std::int64_t>(kReadChunk));
    auto r = co_await inner->Read(chunk.Span());
    if (!r) co_return Unexpected(r.error());
    BIO_write(rbio, chunk.data(), static_cast<int>(*r));
    co_return Result<void>{};
  }

  Task<Result<void>> RunHandshake() {
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so a leftover entry from another
      // connection could make a plain "want read" look fatal.
      ERR_clear_error();
      int r = SSL_do_handshake(ssl);
      std::string reason;
      int err = SSL_ERROR_NONE;
      if (r != 1) {
        err = SSL_get_error(ssl, r);
        // The reason is copied out before Drain suspends, because other coroutines on this thread
        // may use or clear the same error queue meanwhile.
        if (err != SSL_ERROR_WANT_READ) reason = SslReason(ssl);
      }
      // Flight, alert or final messages: all go out before we wait or give up.
      auto d = co_await Drain();
      if (r == 1) {
        if (!d) co_return Unexpected(Errorf("tls: handshake: %v", d.error()));
        co_return Result<void>{};
      }
      // A TLS failure is reported ahead of a failed Drain, so a refused certificate keeps its own
      // reason even if the alert could not be sent.
      if (err != SSL_ERROR_WANT_READ) co_return Unexpected(Errorf("tls: handshake: %s", reason));
      if (!d) co_return Unexpected(Errorf("tls: handshake: %v", d.error()));
      auto f = co_await Fill();
      if (!f) co_return Unexpected(Errorf("tls: handshake: %v", f.error()));
    }
  }
};

TlsConn::TlsConn(constant::StreamPtr inner, std::shared_ptr<ssl::context> ctx, TlsRole role)
    : impl_(std::make_shared<Impl>()) {
  impl_->inner = std::move(inner);
  impl_->ctx = std::move(ctx);
  impl_->ssl = SSL_new(impl_->ctx->native_handle());
  impl_->rbio = BIO_new(BIO_s_mem());
  impl_->wbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(impl_->rbio, -1);  // empty input means "wait for more"
  SSL_set_bio(impl_->ssl, impl_->rbio, impl_->wbio);
  // Lets OpenSSL free its record buffers while they are idle, which keeps waiting connections
  // small.
  SSL_set_mode(impl_->ssl, SSL_MODE_RELEASE_BUFFERS);
  if (role == TlsRole::Client)
    SSL_set_connect_state(impl_->ssl);
  else
    SSL_set_accept_state(impl_->ssl);
}

TlsConn::~TlsConn() { Close(); }

void TlsConn::SetServerName(const std::string& name, bool verifyHost) {
  // An IP literal is not sent as a server name and is matched against the certificate's IP
  // addresses, in the parsed address's own spelling. An empty name sends nothing and checks no
  // name; the chain check set on the context is unaffected.
  auto ip = netip::Addr::Parse(name);
  if (!ip && !name.empty()) SSL_set_tlsext_host_name(impl_->ssl, name.c_str());
  if (!verifyHost || name.empty()) return;
  if (ip)
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl_->ssl), ip->String().c_str());
  else
    SSL_set1_host(impl_->ssl, name.c_str());
}

Task<Result<void>> TlsConn::Handshake() {
  // This copy keeps Impl alive across the suspensions below, even if the TlsConn is destroyed
  // meanwhile.
  auto s = impl_;
  for (;;) {
    switch (s->hs) {
      case Impl::Hs::Done:
        co_return Result<void>{};
      case Impl::Hs::Failed:
        co_return Unexpected(s->hsErr);
      case Impl::Hs::Running:
        co_await s->hsWaiters.Wait();
        continue;
      case Impl::Hs::None:
        break;
    }
    // Nothing suspends between seeing None and setting Running, so a second caller on the strand
    // finds Running and parks.
    s->hs = Impl::Hs::Running;
    auto r = co_await s->RunHandshake();
    if (r) {
      s->hs = Impl::Hs::Done;
    } else {
      s->hs = Impl::Hs::Failed;
      s->hsErr = r.error();
    }
    // The outcome is stored before the waiters wake, as they loop back and read `hs` again.
    s->hsWaiters.WakeAll();
    co_return r;
  }
}

bool TlsConn::HandshakeComplete() const { return impl_->hs == Impl::Hs::Done; }
void TlsConn::SetOneRecordPerRead(bool on) { impl_->oneRecordPerRead = on; }
SSL* TlsConn::NativeSSL() { return impl_->ssl; }

std::uint16_t TlsConn::Version() const {
  return HandshakeComplete() ? static_cast<std::uint16_t>(SSL_version(impl_->ssl)) : 0;
}

std::size_t TlsConn::UndeliveredPlaintext() const {
  // The clamp keeps a negative result from turning into a huge unsigned size.
  return static_cast<std::size_t>(std::max(0, SSL_pending(impl_->ssl)));
}

// Asks for no more than is pending, so the next record is never opened. With 100 bytes pending and
// room for 60, one SSL_read gives 60 and 40 stay for the next call.
std::size_t TlsConn::TakePlaintext(std::span<std::byte> out) {
  std::size_t got = 0;
  while (got < out.size() && UndeliveredPlaintext() > 0) {
    ERR_clear_error();
    // With plaintext pending SSL_read hands it out without touching the input.
    int want = static_cast<int>(std::min({out.size() - got, UndeliveredPlaintext(),
                                          std::size_t(INT_MAX)}));
    int n = SSL_read(impl_->ssl, out.data() + got, want);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ERR_clear_error();
  return got;
}

std::size_t TlsConn::UnreadRecordBytes() const { return BIO_ctrl_pending(impl_->rbio); }

std::size_t TlsConn::TakeRecordBytes(std::span<std::byte> out) {
  // These bytes follow the pending plaintext in stream order, so a caller taking both needs
  // TakePlaintext first. Once taken, they are gone from OpenSSL's input.
  std::size_t want = std::min({out.size(), UnreadRecordBytes(), std::size_t(INT_MAX)});
  if (want == 0) return 0;
  int n = BIO_read(impl_->rbio, out.data(), static_cast<int>(want));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}
constant::Stream& TlsConn::Inner() { return *impl_->inner; }

constant::Executor TlsConn::GetExecutor() { return impl_->inner->GetExecutor(); }

Task<Result<std::size_t>> TlsConn::Read(std::span<std::byte> buf) {
  auto s = impl_;
  if (s->hs != Impl::Hs::Done) {
    auto h = co_await Handshake();
    if (!h) co_return Unexpected(h.error());
  }
  // A count of 0 here means that nothing was asked for; end of stream is reported as ErrEOF.
  if (buf.empty()) co_return std::size_t(0);
  int want = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(s->ssl, buf.data(), want);
    if (n > 0) {
      // One SSL_read gives at most one record; peers writing small records would otherwise
      // cost a read and a write downstream per record. Records already buffered are taken too,
      // never waiting for more; a failure there shows at the next read.
      while (!s->oneRecordPerRead && n < want &&
             (SSL_has_pending(s->ssl) || BIO_ctrl_pending(s->rbio) > 0)) {
        ERR_clear_error();
        int more = SSL_read(s->ssl, buf.data() + n, want - n);
        // A partial record ends the loop too: OpenSSL keeps its start, and the bytes already
        // gathered are returned. With eight whole 2,000-byte records buffered and a large `buf`,
        // the loop raises `n` from 2,000 to 16,000.
        if (more <= 0) break;
        n += more;
      }
      ERR_clear_error();
      // Answers OpenSSL owes the peer (a key update) leave with the next write or here.
      auto d = co_await s->LockedDrain();
      if (!d) co_return Unexpected(d.error());
      co_return std::size_t(n);
    }
    int err = SSL_get_error(s->ssl, n);
    if (err == SSL_ERROR_ZERO_RETURN) co_return Unexpected(ErrEOF());
    if (err != SSL_ERROR_WANT_READ) co_return Unexpected(Errorf("tls: %s", SslReason(s->ssl)));
    // Replies go out before waiting, since the peer may need them before it sends more.
    auto d = co_await s->LockedDrain();
    if (!d) co_return Unexpected(d.error());
    auto f = co_await s->Fill();
    if (!f) co_return Unexpected(f.error());
  }
}

Task<Result<std::size_t>> TlsConn::Write(std::span<const std::byte> data) {
  auto s = impl_;
  if (s->hs != Impl::Hs::Done) {
    auto h = co_await Handshake();
    if (!h) co_return Unexpected(h.error());
  }
  // Held for the whole call, so the records of two concurrent writes do not mix. Empty data skips
  // the loop and gives 0.
  co_await s->LockWrite();
  Result<std::size_t> out = data.size();
  for (std::size_t off = 0; off < data.size();) {
    // Tested for each record because CloseWrite can run while Drain is suspended, and no data may
    // follow close_notify.
    if (s->shutdownSent) {
      out = Unexpected(Error::New("tls: write after close_notify"));
      break;
    }
    ERR_clear_error();
    // 40,000 bytes go out as records of 16,384, 16,384 and 7,232. Draining after each one keeps
    // `wbio` from holding the whole payload.
    int n = SSL_write(s->ssl, data.data() + off,
                      static_cast<int>(std::min(kRecord, data.size() - off)));
    if (n <= 0) {
      out = Unexpected(Errorf("tls: %s", SslReason(s->ssl)));
      break;
    }
    off += static_cast<std::size_t>(n);
    auto d = co_await s->Drain();
    if (!d) {
      out = Unexpected(d.error());
      break;
    }
  }
  // Failures above break instead of returning so that the lock is released here.
  s->UnlockWrite();
  co_return out;
}

Result<void> TlsConn::CloseWrite() {
  auto s = impl_;
  if (s->closed || s->shutdownSent) return {};
  // Without a finished handshake there is no session to end, so the half-close goes straight to
  // the stream below.
  if (s->hs != Impl::Hs::Done) return s->inner->CloseWrite();
  s->shutdownSent = true;
  SSL_shutdown(s->ssl);  // queues close_notify; the peer's is not awaited
  // CloseWrite is not a coroutine, so the sending is spawned. The task gets its own Impl reference
  // as a parameter, and it skips the half-close if Close came first.
  runtime::Spawn(
      s->inner->GetExecutor(),
      [](std::shared_ptr<Impl> s) -> Task<void> {
        auto d = co_await s->LockedDrain();
        if (d && !s->closed) (void)s->inner->CloseWrite();
      }(s),
      "tls close_notify");
  return {};
}

void TlsConn::Close() {
  // The destructor calls Close as well, so a repeated call must do nothing.
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->inner->Close();
}

constant::Addr TlsConn::LocalAddr() const { return impl_->inner->LocalAddr(); }
constant::Addr TlsConn::RemoteAddr() const { return impl_->inner->RemoteAddr(); }
void TlsConn::SetReadDeadline(constant::Deadline t) { impl_->inner->SetReadDeadline(t); }
void TlsConn::SetWriteDeadline(constant::Deadline t) { impl_->inner->SetWriteDeadline(t); }
constant::Stream* TlsConn::Upstream() { return impl_->inner.get(); }

Result<std::shared_ptr<ssl::context>> NewTlsServerContext(const std::string& certificatePEM,
                                                          const std::string& privateKeyPEM) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx->use_certificate_chain(asio::buffer(certificatePEM), ec);
  if (ec) return Unexpected(Errorf("load certificate: %s", ec.message()));
  // Loaded after the certificate, so OpenSSL can compare the two; a key that does not match fails
  // here.
  ctx->use_private_key(asio::buffer(privateKeyPEM), ssl::context::pem, ec);
  if (ec) return Unexpected(Errorf("load private key: %s", ec.message()));
  return ctx;
}

}  // namespace veyra::net
