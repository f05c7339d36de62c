// An in-memory QUIC connection pair for tests of clients against the server front: streams are
// pipes, unidirectional streams and datagrams are queues, a close on either side ends both with
// the application close error the peer would see.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "engine/common/net/pipe.h"
#include "engine/common/quic/errors.h"
#include "engine/transport/tuic/server/server.h"
#include "engine/transport/tuic/v5/client.h"

namespace veyra::transport::tuic::testing {

// Lets one end of an in-memory pipe pass for a QUIC stream. Both cancel calls drop their code and
// close the whole end, not a single direction, and every stream reports ID 0, so IDs can't tell
// streams apart.
class PipeQuicStream final : public common::QuicStream {
 public:
  explicit PipeQuicStream(std::unique_ptr<net::PipeEnd> p) : p_(std::move(p)) {}
  constant::Executor GetExecutor() override { return p_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return p_->Read(b); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> d) override { return p_->Write(d); }
  Result<void> CloseWrite() override { return {}; }
  void Close() override { p_->Close(); }
  constant::Addr LocalAddr() const override { return p_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return p_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { p_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { p_->SetWriteDeadline(t); }
  void CancelRead(std::uint64_t) override { p_->Close(); }
  void CancelWrite(std::uint64_t) override { p_->Close(); }
  std::uint64_t StreamID() const override { return 0; }

 private:
  std::unique_ptr<net::PipeEnd> p_;
};

// The state both sides share through a shared_ptr: one queue per direction for datagrams and for
// unidirectional streams, and one for streams the client opens. The mutex guards the closing
// fields and datagramSizes.
struct PairState {
  explicit PairState(constant::Executor ex)
      : ex(ex), streams(ex, 1 << 16), toServerUni(ex, 1 << 16), toClientUni(ex, 1 << 16),
        toServerDgram(ex, 1 << 16), toClientDgram(ex, 1 << 16) {}
  using Bytes = std::vector<std::byte>;
  constant::Executor ex;
  v5::BasicInputQueue<std::unique_ptr<common::QuicStream>> streams;
  v5::BasicInputQueue<Bytes> toServerUni, toClientUni, toServerDgram, toClientDgram;
  // Inclusive: 1400 bytes pass, 1401 are refused.
  std::size_t datagramLimit = 1400;
  std::mutex mu;
  Error ended;
  std::uint64_t code = 0;
  std::string reason;
  // Which side's close was recorded, for tests to read along with code and reason.
  bool closedByClient = false;
  std::atomic<int> datagramsToServer{0};
  std::vector<std::size_t> datagramSizes;  // of those the client sent

  Error Ended() {
    std::lock_guard lock(mu);
    return ended;
  }
  // The first close wins; later calls from either side change nothing, so code, reason and
  // closedByClient describe the same event.
  void End(bool byClient, std::uint64_t c, std::string r) {
    {
      std::lock_guard lock(mu);
      if (!ended.IsNil()) return;
      // Has to read r before the move into reason two lines down empties it.
      ended = quic::CloseError(true, true, c, 0, r);
      code = c;
      reason = std::move(r);
      closedByClient = byClient;
    }
    // Closed only after the error is recorded, so a reader woken by a closed queue finds it in
    // Pop. The mutex is already free, as that reader takes it in Ended.
    streams.Close();
    toServerUni.Close();
    toClientUni.Close();
    toServerDgram.Close();
    toClientDgram.Close();
  }
  template <class P>
  Task<Result<P>> Pop(v5::BasicInputQueue<P>& q) {
    // A failed pop on an ended pair returns the recorded close error in place of the queue's own.
    // An item the queue still yields is passed on even after the end.
    auto r = co_await q.Pop(constant::Deadline());
    if (!r) {
      if (auto e = Ended(); !e.IsNil()) co_return Unexpected(e);
    }
    co_return std::move(r);
  }
  Result<void> Send(v5::BasicInputQueue<Bytes>& q, std::span<const std::byte> d) {
    // Size is checked before the end, so an oversized datagram gets the too-large error, carrying
    // the limit, even on a closed pair.
    if (d.size() > datagramLimit) return Unexpected(quic::DatagramTooLargeError(datagramLimit));
    if (auto e = Ended(); !e.IsNil()) return Unexpected(e);
    // Copies the bytes, so the caller may reuse its buffer at once.
    q.Push(Bytes(d.begin(), d.end()));
    return {};
  }
  // A fixed XOR pattern in place of real TLS keying material: the same label, context and length
  // give the same bytes on both sides, as a client and server comparing them need. With label
  // bytes 01 02 and no context, byte 1 is 0x33 ^ 0x02 ^ 0x01 = 0x30. The empty checks avoid a
  // modulo by zero.
  Result<std::vector<std::byte>> Export(std::span<const std::byte> label,
                                        std::span<const std::byte> ctx, std::size_t n) {
    std::vector<std::byte> out(n);
    for (std::size_t i = 0; i < n; ++i)
      out[i] = std::byte(0x33) ^ (label.empty() ? std::byte{0} : label[i % label.size()]) ^
               std::byte(i) ^ (ctx.empty() ? std::byte{0} : ctx[i % ctx.size()]);
    return out;
  }
};

// A loopback address. The client is port 1 and the server port 2, so each side's local address is
// the other's remote.
inline constant::Addr PairAddr(int port) {
  return constant::MakeUDPAddr(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), std::uint16_t(port)));
}

// The client's view: it sends into the toServer queues and reads from the toClient ones.
// ServerSide is wired the other way round.
class ClientSide final : public v5::ClientConnection {
 public:
  explicit ClientSide(std::shared_ptr<PairState> s) : s_(std::move(s)) {}
  constant::Executor GetExecutor() override { return s_->ex; }
  Result<void> SendDatagram(std::span<const std::byte> d) override {
    auto r = s_->Send(s_->toServerDgram, d);
    if (r) {
      // Taken only after Send has returned, because Send locks the same mutex in Ended. Refused
      // datagrams are not recorded.
      std::lock_guard lock(s_->mu);
      s_->datagramSizes.push_back(d.size());
    }
    return r;
  }
  Task<Result<void>> SendUniStream(std::span<const std::byte> d) override {
    if (auto e = s_->Ended(); !e.IsNil()) co_return Unexpected(e);
    // A unidirectional stream is one queue item: the whole payload arrives at once, with no
    // partial reads.
    s_->toServerUni.Push(PairState::Bytes(d.begin(), d.end()));
    co_return Result<void>();
  }
  constant::Addr LocalAddr() const override { return PairAddr(1); }
  constant::Addr RemoteAddr() const override { return PairAddr(2); }
  void CloseWithError(std::uint64_t c, std::string r) override { s_->End(true, c, std::move(r)); }
  Task<Result<std::vector<std::byte>>> Export(std::span<const std::byte> l, std::span<const std::byte> c,
                                        std::size_t n) override {
    co_return s_->Export(l, c, n);
  }
  Task<Result<std::unique_ptr<common::QuicStream>>> OpenStream() override {
    if (auto e = s_->Ended(); !e.IsNil()) co_return Unexpected(e);
    auto [a, b] = net::Pipe(s_->ex);
    // The far end is queued before the client gets its own, so the server can accept the stream
    // before anything is written, whereas in real QUIC a peer learns of a stream from its first
    // frame.
    s_->streams.Push(std::make_unique<PipeQuicStream>(std::move(b)));
    co_return std::unique_ptr<common::QuicStream>(new PipeQuicStream(std::move(a)));
  }
  // The task runs on the shared state without holding a reference to it, so a side must stay alive
  // until its pending read ends.
  Task<Result<std::vector<std::byte>>> ReceiveDatagram() override { return s_->Pop(s_->toClientDgram); }
  Task<Result<std::vector<std::byte>>> AcceptUniStream() override { return s_->Pop(s_->toClientUni); }

 private:
  std::shared_ptr<PairState> s_;
};

// The accepting end over the same PairState. CloseWithError passes false, which is how the state
// tells a server close from a client one.
class ServerSide final : public AcceptedConnection {
 public:
  explicit ServerSide(std::shared_ptr<PairState> s) : s_(std::move(s)) {}
  constant::Executor GetExecutor() override { return s_->ex; }
  Result<void> SendDatagram(std::span<const std::byte> d) override { return s_->Send(s_->toClientDgram, d); }
  Task<Result<void>> SendUniStream(std::span<const std::byte> d) override {
    if (auto e = s_->Ended(); !e.IsNil()) co_return Unexpected(e);
    s_->toClientUni.Push(PairState::Bytes(d.begin(), d.end()));
    co_return Result<void>();
  }
  constant::Addr LocalAddr() const override { return PairAddr(2); }
  constant::Addr RemoteAddr() const override { return PairAddr(1); }
  void CloseWithError(std::uint64_t c, std::string r) override { s_->End(false, c, std::move(r)); }
  Task<Result<std::vector<std::byte>>> Export(std::span<const std::byte> l, std::span<const std::byte> c,
                                        std::size_t n) override {
    co_return s_->Export(l, c, n);
  }
  // There is no handshake to wait for, so this succeeds at once.
  Task<Result<void>> HandshakeComplete() override { co_return Result<void>(); }
  Task<Result<std::unique_ptr<common::QuicStream>>> AcceptStream() override { return s_->Pop(s_->streams); }
  // The size argument is ignored; the queued payload comes back whole, whatever its length.
  Task<Result<std::vector<std::byte>>> AcceptUniStream(std::size_t) override { return s_->Pop(s_->toServerUni); }
  Task<Result<std::vector<std::byte>>> ReceiveDatagram() override { return s_->Pop(s_->toServerDgram); }

 private:
  std::shared_ptr<PairState> s_;
};

}  // namespace veyra::transport::tuic::testing
