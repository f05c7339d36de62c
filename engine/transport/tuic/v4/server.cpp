/*
 * Supplies the version 4 steps of the shared server handler: checking a token and handing on the
 * stream of a Connect. The stream reaches the TCP handler in a wrapper whose reads pass straight
 * through while its writes are gated. The wrapper shares its state with HandOn, which writes the
 * Response to the inner stream directly and then opens the gate.
 */
#include "engine/transport/tuic/v4/server.h"

#include <openssl/crypto.h>

#include "engine/common/pool/buffer.h"
#include "engine/transport/tuic/v5/basic_server_impl.h"

namespace veyra::transport::tuic::v4 {

namespace {

// The stream handed on after a Connect. Its writes wait until the handler's Response is out,
// so relayed bytes never overtake it; the handler keeps the state to write that Response.
class GatedStream final : public constant::Stream {
 public:
  // Owned jointly, so HandOn can still answer after the handler has dropped its wrapper. The
  // stream must be declared before the signal, which is built from its executor.
  struct State {
    explicit State(constant::StreamPtr s) : stream(std::move(s)), sig(stream->GetExecutor()) {}
    constant::StreamPtr stream;
    net::Signal sig;
    std::atomic<bool> open{false};
  };
  explicit GatedStream(std::shared_ptr<State> st) : st_(std::move(st)) {}

  constant::Executor GetExecutor() override { return st_->stream->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override { return st_->stream->Read(buf); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    while (!st_->open.load()) co_await st_->sig.Wait(constant::Deadline());
    co_return co_await st_->stream->Write(data);
  }
  Result<void> CloseWrite() override { return st_->stream->CloseWrite(); }
  void Close() override { st_->stream->Close(); }
  constant::Addr LocalAddr() const override { return st_->stream->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return st_->stream->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { st_->stream->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { st_->stream->SetWriteDeadline(t); }
  std::span<const std::byte> PeekCached() override { return st_->stream->PeekCached(); }
  void DiscardCached(std::size_t n) override { st_->stream->DiscardCached(n); }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace

Task<Result<std::optional<std::string>>> ServerCodec::Authenticate(const Option& o,
                                                                   ServerConnection&,
                                                                   CommandHead head, Reader& r) {
  auto a = ReadAuthenticateWithHead(head, r);
  if (!a) co_return Unexpected(a.error());
  // Every token is compared, in constant time, so the match's position does not show.
  int match = 0;
  for (const auto& t : o.Tokens) match |= CRYPTO_memcmp(t.data(), a->token.data(), 32) == 0;
  // An unknown token is no error but an empty optional; an error means the command could not be
  // read.
  if (match == 0) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::string());
}

Task<Result<void>> ServerCodec::HandOn(const Option& o, constant::StreamPtr s, socks5::Addr dst,
                                       std::string user) {
  auto st = std::make_shared<GatedStream::State>(std::move(s));
  // The handler must return without awaiting a write on this stream: the gate opens only after it
  // returns, so such a write would never finish.
  auto handed = co_await o.HandleTcpFn(std::make_unique<GatedStream>(st), std::move(dst),
                                       std::move(user));
  auto b = pool::GetBuffer();
  // A handler error still gets an answer: 0xff instead of 0x00.
  NewResponse(bool(handed)).WriteTo(*b);
  auto w = co_await st->stream->Write(b->Bytes());
  pool::PutBuffer(std::move(b));
  // Set before the notify, because a woken writer checks the flag again. This also happens on
  // failure, so that a waiting writer is released.
  st->open = true;
  st->sig.Notify();
  if (!handed || !w) st->stream->Close();
  // The handler's error takes precedence over a failed Response write.
  if (!handed) co_return Unexpected(handed.error());
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>();
}

}  // namespace veyra::transport::tuic::v4

namespace veyra::transport::tuic::v5 {
template class BasicServerHandler<v4::ServerCodec>;
}  // namespace veyra::transport::tuic::v5
