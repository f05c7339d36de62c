#include "engine/transport/ssh/ssh.h"

#include <libssh2.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "engine/common/errors/gofmt.h"
#include "engine/common/utils/base64.h"

namespace veyra::transport::ssh {

namespace asio = boost::asio;
using constant::Executor;

namespace {

constexpr std::size_t kBufferCap = 4 << 20;
class Channel;
constexpr long kClosed = -100000;  // the channel was closed under the call

std::uint32_t Be32(std::string_view s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint32_t(std::uint8_t(s[at + 3]));
}

// The SSH string at `at`, advancing it; nullopt when it runs past the end.
std::optional<std::string_view> SshString(std::string_view s, std::size_t& at) {
  if (s.size() < at + 4) return std::nullopt;
  std::uint32_t n = Be32(s, at);
  if (s.size() - at - 4 < n) return std::nullopt;
  auto v = s.substr(at + 4, n);
  at += 4 + n;
  return v;
}

class SshClient;

// What a channel's calls share; it keeps the connection alive while any of them runs.
struct ChannelState {
  std::shared_ptr<SshClient> owner;
  LIBSSH2_CHANNEL* ch = nullptr;
  bool closed = false;
};

class SshClient final : public Client, public std::enable_shared_from_this<SshClient> {
 public:
  SshClient(Executor ex, constant::StreamPtr s)
      : strand_(asio::make_strand(ex)), s_(std::move(s)), efd_(eventfd(0, EFD_CLOEXEC)) {}
  ~SshClient() override {
    if (sess_ != nullptr) libssh2_session_free(sess_);
    if (efd_ >= 0) ::close(efd_);
  }

  Task<Result<void>> Start(ClientConfig cfg, constant::Deadline dl);
  Task<Result<constant::StreamPtr>> OpenChannel(std::string host, int port,
                                                constant::Deadline dl) override;
  Task<void> Wait() override {
    return asio::co_spawn(strand_, WaitDead(shared_from_this()),
                          asio::use_awaitable_t<Executor>());
  }
  void Close() override {
    asio::post(strand_, [self = shared_from_this()] { self->Kill(ErrNetClosing()); });
  }
  bool Ended() const override { return ended_.load(std::memory_order_acquire); }

  // On the strand from here on.
  void Kill(const Error& e) {
    if (dead_) return;
    dead_ = true;
    ended_.store(true, std::memory_order_release);
    err_ = e;
    s_->Close();
    Kick();
  }
  void Kick() {
    for (auto* t : waiters_) t->cancel();
  }
  // True when woken, false at the deadline.
  Task<bool> WaitEvent(constant::Deadline dl) {
    asio::steady_timer t(strand_);
    t.expires_at(dl == constant::Deadline() ? asio::steady_timer::time_point::max() : dl);
    waiters_.push_back(&t);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable_t<Executor>()));
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &t));
    co_return ec == asio::error::operation_aborted;
  }
  // Runs `f` until it stops answering EAGAIN.
  template <class F>
  Task<long> Call(F f, constant::Deadline dl) {
    for (;;) {
      long rc = f();
      Flush();
      if (progress_) {
        progress_ = false;
        Kick();
      }
      if (rc != LIBSSH2_ERROR_EAGAIN) co_return rc;
      if (dead_) co_return LIBSSH2_ERROR_SOCKET_DISCONNECT;
      bool woken = co_await WaitEvent(dl);
      if (!woken) co_return LIBSSH2_ERROR_TIMEOUT;
    }
  }
  Error LastError(const char* what) {
    if (dead_ && !err_.IsNil()) return Errorf("%s: %w", what, err_);
    char* msg = nullptr;
    libssh2_session_last_error(sess_, &msg, nullptr, 0);
    return Errorf("%s: %s", what, msg != nullptr ? msg : "failed");
  }

  Task<Result<std::size_t>> ChannelRead(std::shared_ptr<ChannelState> st, std::span<std::byte> buf,
                                        constant::Deadline dl);
  Task<Result<std::size_t>> ChannelWrite(std::shared_ptr<ChannelState> st,
                                         std::span<const std::byte> buf, constant::Deadline dl);
  Task<void> ChannelEof(std::shared_ptr<ChannelState> st);
  Task<void> ChannelClose(std::shared_ptr<ChannelState> st);
  static Task<Result<constant::StreamPtr>> OpenOnStrand(std::shared_ptr<SshClient> self,
                                                        std::string host, int port,
                                                        constant::Deadline dl);
  static Task<Result<void>> StartOnStrand(std::shared_ptr<SshClient> self, ClientConfig cfg,
                                          constant::Deadline dl);

  asio::strand<Executor> strand_;

 private:
  static ssize_t OnSend(libssh2_socket_t, const void* b, size_t n, int, void** abstract) {
    auto* self = static_cast<SshClient*>(*abstract);
    if (self->dead_) return -ECONNRESET;
    if (self->out_.size() >= kBufferCap) return -EAGAIN;
    self->out_.append(static_cast<const char*>(b), n);
    return ssize_t(n);
  }
  static ssize_t OnRecv(libssh2_socket_t, void* b, size_t n, int, void** abstract) {
    auto* self = static_cast<SshClient*>(*abstract);
    std::size_t have = self->in_.size() - self->inAt_;
    if (have == 0) return self->dead_ ? 0 : -EAGAIN;
    std::size_t k = std::min(have, n);
    std::memcpy(b, self->in_.data() + self->inAt_, k);
    self->inAt_ += k;
    if (self->inAt_ == self->in_.size()) {
      self->in_.clear();
      self->inAt_ = 0;
    }
    self->progress_ = true;
    return ssize_t(k);
  }
  void Flush() {
    if (writing_ || out_.empty() || dead_) return;
    writing_ = true;
    asio::co_spawn(strand_, Writer(shared_from_this()), asio::detached);
  }
  static Task<void> Writer(std::shared_ptr<SshClient> self) {
    std::string chunk;
    while (!self->out_.empty() && !self->dead_) {
      chunk.clear();
      chunk.swap(self->out_);
      std::size_t off = 0;
      while (off < chunk.size()) {
        auto w = co_await self->s_->Write(std::as_bytes(std::span(chunk)).subspan(off));
        if (!w) {
          self->Kill(w.error());
          break;
        }
        off += *w;
      }
      self->Kick();  // room in the send buffer again
    }
    self->writing_ = false;
  }
  static Task<void> Reader(std::shared_ptr<SshClient> self) {
    std::vector<std::byte> buf(64 << 10);
    while (!self->dead_) {
      while (self->in_.size() - self->inAt_ >= kBufferCap && !self->dead_)
        co_await self->WaitEvent(constant::Deadline());
      if (self->dead_) break;
      auto r = co_await self->s_->Read(buf);
      if (!r || *r == 0) {
        self->Kill(r ? ErrEOF() : r.error());
        break;
      }
      self->in_.append(reinterpret_cast<const char*>(buf.data()), *r);
      self->Kick();
    }
  }
  static Task<void> WaitDead(std::shared_ptr<SshClient> self) {
    while (!self->dead_) co_await self->WaitEvent(constant::Deadline());
  }

  constant::StreamPtr s_;
  int efd_;
  LIBSSH2_SESSION* sess_ = nullptr;
  std::string in_, out_;
  std::size_t inAt_ = 0;
  bool writing_ = false, progress_ = false, dead_ = false;
  std::atomic<bool> ended_{false};  // dead_, for other threads
  Error err_;
  std::vector<asio::steady_timer*> waiters_;
};

class Channel final : public constant::Stream {
 public:
  Channel(std::shared_ptr<SshClient> c, std::shared_ptr<ChannelState> st, constant::Addr local,
          constant::Addr remote)
      : c_(std::move(c)), st_(std::move(st)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~Channel() override { Close(); }
  Executor GetExecutor() override { return c_->strand_; }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    return asio::co_spawn(c_->strand_, c_->ChannelRead(st_, buf, readDl_),
                          asio::use_awaitable_t<Executor>());
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    return asio::co_spawn(c_->strand_, c_->ChannelWrite(st_, data, writeDl_),
                          asio::use_awaitable_t<Executor>());
  }
  Result<void> CloseWrite() override {
    asio::co_spawn(c_->strand_, c_->ChannelEof(st_), asio::detached);
    return {};
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    asio::co_spawn(c_->strand_, c_->ChannelClose(st_), asio::detached);
  }
  constant::Addr LocalAddr() const override { return local_; }
  constant::Addr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(constant::Deadline t) override { readDl_ = t; }
  void SetWriteDeadline(constant::Deadline t) override { writeDl_ = t; }

 private:
  std::shared_ptr<SshClient> c_;
  std::shared_ptr<ChannelState> st_;
  constant::Addr local_, remote_;
  constant::Deadline readDl_{}, writeDl_{};
  bool closed_ = false;
};

Task<Result<std::size_t>> SshClient::ChannelRead(std::shared_ptr<ChannelState> st,
                                                 std::span<std::byte> buf, constant::Deadline dl) {
  auto f = [st, buf]() -> long {
    if (st->closed) return kClosed;
    return long(libssh2_channel_read(st->ch, reinterpret_cast<char*>(buf.data()), buf.size()));
  };
  long rc = co_await Call(f, dl);
  if (rc > 0) co_return std::size_t(rc);
  if (rc == 0) co_return Unexpected(ErrEOF());
  if (rc == kClosed) co_return Unexpected(ErrNetClosing());
  if (rc == LIBSSH2_ERROR_TIMEOUT) co_return Unexpected(ErrDeadlineExceeded());
  co_return Unexpected(LastError("ssh channel read"));
}

Task<Result<std::size_t>> SshClient::ChannelWrite(std::shared_ptr<ChannelState> st,
                                                  std::span<const std::byte> buf,
                                                  constant::Deadline dl) {
  std::size_t off = 0;
  while (off < buf.size()) {
    auto part = buf.subspan(off);
    auto f = [st, part]() -> long {
      if (st->closed) return kClosed;
      return long(
          libssh2_channel_write(st->ch, reinterpret_cast<const char*>(part.data()), part.size()));
    };
    long rc = co_await Call(f, dl);
    if (rc == kClosed) co_return Unexpected(ErrNetClosing());
    if (rc == LIBSSH2_ERROR_TIMEOUT) co_return Unexpected(ErrDeadlineExceeded());
    if (rc < 0) co_return Unexpected(LastError("ssh channel write"));
    off += std::size_t(rc);
  }
  co_return buf.size();
}

Task<void> SshClient::ChannelEof(std::shared_ptr<ChannelState> st) {
  auto f = [st]() -> long { return st->closed ? 0 : libssh2_channel_send_eof(st->ch); };
  co_await Call(f, constant::Deadline());
}

Task<void> SshClient::ChannelClose(std::shared_ptr<ChannelState> st) {
  if (st->closed) co_return;
  st->closed = true;
  Kick();  // calls waiting on this channel return before it is freed
  auto ch = st->ch;
  auto fc = [ch]() -> long { return libssh2_channel_close(ch); };
  co_await Call(fc, constant::DeadlineClock::now() + std::chrono::seconds(5));
  auto ff = [ch]() -> long { return libssh2_channel_free(ch); };
  co_await Call(ff, constant::DeadlineClock::now() + std::chrono::seconds(5));
}

Task<Result<constant::StreamPtr>> SshClient::OpenChannel(std::string host, int port,
                                                         constant::Deadline dl) {
  return asio::co_spawn(strand_, OpenOnStrand(shared_from_this(), std::move(host), port, dl),
                        asio::use_awaitable_t<Executor>());
}

Task<Result<constant::StreamPtr>> SshClient::OpenOnStrand(std::shared_ptr<SshClient> self,
                                                          std::string host, int port,
                                                          constant::Deadline dl) {
  if (self->dead_) co_return Unexpected(self->LastError("ssh open channel"));
  LIBSSH2_CHANNEL* ch = nullptr;
  LIBSSH2_SESSION* sess = self->sess_;
  auto f = [sess, &ch, &host, port]() -> long {
    ch = libssh2_channel_direct_tcpip_ex(sess, host.c_str(), port, "127.0.0.1", 22);
    return ch != nullptr ? 0 : long(libssh2_session_last_errno(sess));
  };
  long rc = co_await self->Call(f, dl);
  if (rc == LIBSSH2_ERROR_TIMEOUT) co_return Unexpected(ErrDeadlineExceeded());
  if (ch == nullptr) co_return Unexpected(self->LastError("ssh open channel"));
  auto st = std::make_shared<ChannelState>();
  st->owner = self;
  st->ch = ch;
  constant::StreamPtr out =
      std::make_unique<Channel>(self, st, self->s_->LocalAddr(), self->s_->RemoteAddr());
  co_return out;
}

Task<Result<void>> SshClient::StartOnStrand(std::shared_ptr<SshClient> self, ClientConfig cfg,
                                            constant::Deadline dl) {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
  if (self->efd_ < 0) co_return Unexpected(Errorf("eventfd: %s", std::strerror(errno)));
  void* abstract = self.get();
  self->sess_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, abstract);
  if (self->sess_ == nullptr) co_return Unexpected(Error::New("ssh: session init failed"));
  LIBSSH2_SESSION* sess = self->sess_;
  libssh2_session_set_blocking(sess, 0);
  libssh2_session_callback_set(sess, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&OnSend));
  libssh2_session_callback_set(sess, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&OnRecv));
  if (!cfg.Banner.empty()) libssh2_session_banner_set(sess, cfg.Banner.c_str());
  if (!cfg.HostKeyAlgorithms.empty() &&
      libssh2_session_method_pref(sess, LIBSSH2_METHOD_HOSTKEY, cfg.HostKeyAlgorithms.c_str()) != 0)
    co_return Unexpected(self->LastError("ssh host key algorithms"));
  asio::co_spawn(self->strand_, Reader(self), asio::detached);

  int fd = self->efd_;
  auto hs = [sess, fd]() -> long { return libssh2_session_handshake(sess, fd); };
  long rc = co_await self->Call(hs, dl);
  if (rc == LIBSSH2_ERROR_TIMEOUT) co_return Unexpected(ErrDeadlineExceeded());
  if (rc != 0) co_return Unexpected(self->LastError("ssh handshake"));

  if (!cfg.HostKeys.empty()) {
    std::size_t len = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(sess, &len, &type);
    std::string_view wire(key != nullptr ? key : "", key != nullptr ? len : 0);
    if (std::find(cfg.HostKeys.begin(), cfg.HostKeys.end(), wire) == cfg.HostKeys.end())
      co_return Unexpected(Errorf("host key mismatch, server send :%s %s", KeyTypeOf(wire),
                                  utils::EncodeBase64(wire)));
  }

  const std::string& user = cfg.User;
  bool ok = false;
  Error last = Error::New("ssh: no authentication method");
  if (!cfg.PrivateKey.empty()) {
    const std::string& key = cfg.PrivateKey;
    const char* pass = cfg.Passphrase.empty() ? nullptr : cfg.Passphrase.c_str();
    auto pk = [sess, &user, &key, pass]() -> long {
      return libssh2_userauth_publickey_frommemory(sess, user.data(), user.size(), nullptr, 0,
                                                   key.data(), key.size(), pass);
    };
    rc = co_await self->Call(pk, dl);
    if (rc == LIBSSH2_ERROR_TIMEOUT) co_return Unexpected(ErrDeadlineExceeded());
    ok = rc == 0;
    if (!ok) last = self->LastError("ssh public key authentication");
  }
  if (!ok && !cfg.Password.empty()) {
    const std::string& pw = cfg.Password;
    auto pa = [sess, &user, &pw]() -> long {
      return libssh2_userauth_password_ex(sess, user.data(), unsigned(user.size()), pw.data(),
                                          unsigned(pw.size()), nullptr);
    };
    rc = co_await self->Call(pa, dl);
    if (rc == LIBSSH2_ERROR_TIMEOUT) co_return Unexpected(ErrDeadlineExceeded());
    ok = rc == 0;
    if (!ok) last = self->LastError("ssh password authentication");
  }
  if (!ok) co_return Unexpected(last);
  co_return Result<void>{};
}

Task<Result<void>> SshClient::Start(ClientConfig cfg, constant::Deadline dl) {
  return asio::co_spawn(strand_, StartOnStrand(shared_from_this(), std::move(cfg), dl),
                        asio::use_awaitable_t<Executor>());
}

}  // namespace

std::string KeyTypeOf(std::string_view wire) {
  std::size_t at = 0;
  auto t = SshString(wire, at);
  return t ? std::string(*t) : std::string();
}

Result<std::string> ParseAuthorizedKey(std::string_view line) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
  };
  line = trim(line);
  auto sp = line.find_first_of(" \t");
  if (line.empty() || sp == std::string_view::npos) return Unexpected(Error::New("no key found"));
  std::string_view type = line.substr(0, sp);
  std::string_view rest = trim(line.substr(sp));
  std::string_view b64 = rest.substr(0, rest.find_first_of(" \t"));
  auto wire = utils::DecodeBase64(b64);
  if (!wire) return Unexpected(wire.error());
  std::size_t at = 0;
  auto inner = SshString(*wire, at);
  if (!inner || inner->empty()) return Unexpected(Error::New("short read"));
  if (*inner != type) return Unexpected(Errorf("key type %s does not match %s", type, *inner));
  return *wire;
}

Result<void> CheckPrivateKey(std::string_view key, std::string_view passphrase) {
  constexpr std::string_view kOpenSSH = "-----BEGIN OPENSSH PRIVATE KEY-----";
  if (auto b = key.find(kOpenSSH); b != std::string_view::npos) {
    std::string_view body = key.substr(b + kOpenSSH.size());
    auto e = body.find("-----END OPENSSH PRIVATE KEY-----");
    if (e == std::string_view::npos) return Unexpected(Error::New("ssh: no key found"));
    auto raw = utils::DecodeBase64(body.substr(0, e));
    if (!raw) return Unexpected(Errorf("ssh: %w", raw.error()));
    constexpr std::string_view kMagic("openssh-key-v1\0", 15);
    if (raw->compare(0, kMagic.size(), kMagic) != 0)
      return Unexpected(Error::New("ssh: invalid openssh private key format"));
    std::size_t at = kMagic.size();
    auto cipher = SshString(*raw, at);
    if (!cipher) return Unexpected(Error::New("ssh: invalid openssh private key format"));
    // An encrypted OpenSSH key is decrypted by the library when it authenticates.
    if (*cipher != "none" && passphrase.empty())
      return Unexpected(Error::New("ssh: this private key is passphrase protected"));
    return {};
  }
  BIO* bio = BIO_new_mem_buf(key.data(), int(key.size()));
  if (bio == nullptr) return Unexpected(Error::New("ssh: out of memory"));
  std::string pass(passphrase);
  // A passphrase callback that hands over the given one (or none, which fails encrypted keys).
  auto cb = [](char* buf, int size, int, void* u) -> int {
    auto* p = static_cast<std::string*>(u);
    if (p->empty() || int(p->size()) > size) return -1;
    std::memcpy(buf, p->data(), p->size());
    return int(p->size());
  };
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, cb, &pass);
  BIO_free(bio);
  if (k == nullptr) {
    bool encrypted = key.find("ENCRYPTED") != std::string_view::npos;
    if (encrypted && passphrase.empty())
      return Unexpected(Error::New("ssh: this private key is passphrase protected"));
    if (encrypted) return Unexpected(Error::New("x509: decryption password incorrect"));
    return Unexpected(Error::New("ssh: no key found"));
  }
  EVP_PKEY_free(k);
  return {};
}

Task<Result<std::shared_ptr<Client>>> Handshake(context::Context ctx, constant::StreamPtr s,
                                                ClientConfig cfg) {
  auto ex = s->GetExecutor();
  auto c = std::make_shared<SshClient>(ex, std::move(s));
  std::weak_ptr<SshClient> weak = c;
  auto reg = ctx.OnDone([weak] {
    if (auto c = weak.lock()) c->Close();
  });
  auto dl = ctx.Deadline().value_or(constant::Deadline());
  auto r = co_await c->Start(std::move(cfg), dl);
  if (!r) {
    c->Close();
    co_return Unexpected(r.error());
  }
  std::shared_ptr<Client> out = c;
  co_return out;
}

}  // namespace veyra::transport::ssh
