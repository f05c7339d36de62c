/*
 * Opens authenticated TLS connections to an AnyTLS server and hands out proxy streams that run
 * over them. The constructor hashes the password and gives the session client a callback that
 * dials; CreateProxy then asks that client for a stream and writes the destination on it first.
 * The dialer and the session client share one padding holder, so a scheme stored there shapes the
 * head of later connections.
 */
#include "engine/transport/anytls/client/client.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "engine/common/pool/allocator.h"

namespace veyra::transport::anytls {

// Dial state kept apart from Client and held by shared_ptr: the callback given to the session
// client owns a reference, so it stays valid even if it outlives the Client object.
struct Client::Shared {
  std::array<std::byte, 32> passwordSha256{};
  ClientConfig cfg;
  std::shared_ptr<padding::Holder> padding;

  Task<Result<constant::StreamPtr>> Dial(const context::Context& ctx) const;
};

std::vector<std::byte> AuthenticationOf(const std::array<std::byte, 32>& passwordSha256,
                                        const padding::PaddingFactory& scheme,
                                        const padding::RandomSource& rng) {
  std::int64_t p = 0;
  auto sizes = scheme.GenerateRecordPayloadSizes(0, rng);
  // The check marker asks for no padding; the field holds 16 bits.
  if (!sizes.empty() && sizes.front() != padding::kCheckMark)
    p = std::clamp<std::int64_t>(sizes.front(), 0, 65535);
  // 32 digest bytes and 2 length bytes make 34. The zero fill already is the padding, so nothing
  // is written past byte 33.
  std::vector<std::byte> out(34 + static_cast<std::size_t>(p), std::byte{0});
  std::memcpy(out.data(), passwordSha256.data(), 32);
  // High byte first: a padding of 300 is written as 1 and 44.
  out[32] = static_cast<std::byte>(p >> 8);
  out[33] = static_cast<std::byte>(p & 0xff);
  return out;
}

Task<Result<constant::StreamPtr>> Client::Shared::Dial(const context::Context& ctx) const {
  auto conn = co_await cfg.Dialer(ctx, cfg.Server);
  if (!conn) co_return Unexpected(conn.error());
  // The scheme is loaded for each dial rather than cached, so a dial after an update pads by the
  // new one.
  auto auth = AuthenticationOf(passwordSha256, *padding->Load());
  // Bounds the handshake alone; the dial above runs under the caller's ctx.
  auto [hctx, cancel] = context::WithTimeout(ctx, kHandshakeTimeout);
  // Closes the connection when the handshake fails or runs out of time.
  auto tls = co_await vmess::StreamTLSConn(hctx, std::move(*conn), cfg.TLS);
  // Called before the result is checked, so the timeout is released on success and failure alike.
  cancel();
  if (!tls) co_return Unexpected(tls.error());
  // One write, so one record: the server reads the whole head at once.
  auto buf = pool::Get(static_cast<std::int64_t>(auth.size()));
  std::memcpy(buf.data(), auth.data(), auth.size());
  if (auto w = co_await (*tls)->Write(buf.Span()); !w) {
    (*tls)->Close();
    co_return Unexpected(w.error());
  }
  co_return std::move(*tls);
}

Client::Client(const context::Context& ctx, ClientConfig cfg)
    : shared_(std::make_shared<Shared>()),
      padding_(std::make_shared<padding::Holder>(padding::DefaultPaddingFactory())) {
  SHA256(reinterpret_cast<const unsigned char*>(cfg.Password.data()), cfg.Password.size(),
         reinterpret_cast<unsigned char*>(shared_->passwordSha256.data()));
  shared_->padding = padding_;
  // The hash above and these copies must come before cfg is moved into shared_, which leaves its
  // members unspecified.
  auto now = cfg.Now;
  auto interval = cfg.IdleSessionCheckInterval, timeout = cfg.IdleSessionTimeout;
  int minIdle = cfg.MinIdleSession;
  shared_->cfg = std::move(cfg);
  sessionClient_ = session::Client::NewClient(
      ctx,
      [s = shared_](const context::Context& c) -> Task<Result<constant::StreamPtr>> {
        return s->Dial(c);
      },
      padding_, interval, timeout, minIdle, std::move(now));
}

Client::~Client() { (void)Close(); }

Task<Result<constant::StreamPtr>> Client::CreateOutboundTLSConnection(const context::Context& ctx) {
  co_return co_await shared_->Dial(ctx);
}

namespace {

// Gives a shared session stream a single owner whose destructor closes it. An explicit Close
// followed by destruction closes s_ twice, so the session stream has to accept a repeated call.
class Owned final : public constant::Stream {
 public:
  explicit Owned(std::shared_ptr<session::Stream> s) : s_(std::move(s)) {}
  ~Owned() override { s_->Close(); }
  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return s_->Read(b); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override { return s_->Write(b); }
  void Close() override { s_->Close(); }
  constant::Addr LocalAddr() const override { return s_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { s_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<session::Stream> s_;
};

}  // namespace

constant::StreamPtr OwnedStream(std::shared_ptr<session::Stream> s) {
  return std::make_unique<Owned>(std::move(s));
}

Task<Result<constant::StreamPtr>> Client::CreateProxy(const context::Context& ctx,
                                                      const socks5::Addr& destination) {
  auto st = co_await sessionClient_->CreateStream(ctx);
  if (!st) co_return Unexpected(st.error());
  // The stream has no owning wrapper yet, so a failed write has to close it explicitly.
  if (auto w = co_await (*st)->Write(destination.Bytes()); !w) {
    (*st)->Close();
    co_return Unexpected(w.error());
  }
  co_return OwnedStream(std::move(*st));
}

Result<void> Client::Close() { return sessionClient_->Close(); }

}  // namespace veyra::transport::anytls
