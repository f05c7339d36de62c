/*
 * Carries a byte stream inside a single HTTP/2 request. StreamH2Conn sets up the client connection
 * and returns without opening the request; the first Read or Write that finds s_ null does so
 * through SetUp, and later calls use that same stream. Closing hands the connection and the stream
 * to a background task, since Close itself cannot wait.
 */
#include "engine/transport/vmess/h2.h"

#include "engine/common/net/http2/client.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/utils/uuid.h"

namespace veyra::transport::vmess {

namespace http2 = net::http2;
using constant::Addr;
using constant::Deadline;
using constant::StreamPtr;
using constant::Task;

namespace {

// A bound on the graceful end, so a server that keeps the stream open cannot hold Close.
constexpr auto kShutdownLimit = std::chrono::seconds(5);

class H2Conn final : public constant::Stream {
 public:
  H2Conn(std::shared_ptr<http2::ClientConn> c, H2Config cfg, constant::Executor ex, Addr local,
         Addr remote)
      : c_(std::move(c)),
        cfg_(std::move(cfg)),
        ex_(std::move(ex)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}
  ~H2Conn() override { c_->Close(); }

  constant::Executor GetExecutor() override { return ex_; }

  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (!s_) {
      if (auto r = co_await SetUp(); !r) co_return Unexpected(r.error());
    }
    co_return co_await s_->Read(buf);
  }

  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    if (!s_) {
      if (auto r = co_await SetUp(); !r) co_return Unexpected(r.error());
    }
    auto w = co_await s_->Write(data);
    if (!w) co_return Unexpected(w.error());
    co_return data.size();
  }

  // No half-closed state is kept: after this the whole connection is on its way down.
  Result<void> CloseWrite() override {
    Close();
    return {};
  }

  // Ends the request body, then shuts the connection down (bounded) and closes it.
  void Close() override {
    // CloseWrite followed by Close must start only one shutdown task.
    if (closed_) return;
    closed_ = true;
    // The task gets its own shared pointers, as it can outlive this object. s_ is null if no
    // request was ever opened.
    runtime::Spawn(ex_, Shutdown(c_, s_), "h2 close");
  }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(Deadline t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(Deadline t) override { c_->SetWriteDeadline(t); }

 private:
  static Task<void> Shutdown(std::shared_ptr<http2::ClientConn> c,
                             std::shared_ptr<http2::ClientStream> s) {
    // The result is dropped because the connection must be shut down even if ending the body
    // fails.
    if (s) (void)co_await s->CloseWrite();
    co_await c->Shutdown(constant::DeadlineClock::now() + kShutdownLimit);
  }

  Task<Result<void>> SetUp() {
    // A first read or write after Close must not open a request on a connection that is shutting
    // down.
    if (closed_) co_return Unexpected(ErrNetClosing());
    std::uint64_t r = 0;
    utils::FastRandom(reinterpret_cast<std::uint8_t*>(&r), sizeof r);
    http2::Request req;
    req.Method = "PUT";
    req.Scheme = "https";
    // With three hosts and r = 7 the index is 1. The empty check also avoids a modulo by zero.
    req.Authority = cfg_.Hosts.empty() ? std::string() : cfg_.Hosts[r % cfg_.Hosts.size()];
    req.Path = cfg_.Path.empty() ? "/" : cfg_.Path;
    // Asks the server not to compress the response, whose body is the raw stream.
    req.Headers = {{"accept-encoding", "identity"}};
    auto s = co_await c_->RoundTrip(std::move(req));
    if (!s) co_return Unexpected(s.error());
    // Set only on success, so after a failed attempt the next Read or Write tries again.
    s_ = std::move(*s);
    co_return Result<void>{};
  }

  std::shared_ptr<http2::ClientConn> c_;
  H2Config cfg_;
  constant::Executor ex_;
  Addr local_, remote_;
  std::shared_ptr<http2::ClientStream> s_;
  bool closed_ = false;
};

}  // namespace

Result<StreamPtr> StreamH2Conn(StreamPtr conn, H2Config cfg) {
  auto ex = conn->GetExecutor();
  // Executor and addresses must be fetched before conn is moved into the client connection.
  Addr local = conn->LocalAddr(), remote = conn->RemoteAddr();
  auto c = http2::ClientConn::New(std::move(conn));
  if (!c) return Unexpected(c.error());
  return StreamPtr(std::make_unique<H2Conn>(std::move(*c), std::move(cfg), std::move(ex),
                                            std::move(local), std::move(remote)));
}

}  // namespace veyra::transport::vmess
