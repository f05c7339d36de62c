// The application's view of one QUIC connection: awaitable stream opens and accepts, streams
// as engine streams, datagrams, the TLS results and the connection's state. Every call may be
// made from any executor and any thread: the work hops onto the endpoint's executor, where the
// connection lives, unless the caller already runs there (or on the thread of the endpoint's
// connection context).
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/quic/connection.h"
#include "engine/constant/conn.h"

namespace veyra::quic {

namespace asio = boost::asio;
using constant::Task;

class Endpoint;
class Session;

// A snapshot of a connection's state.
struct SessionState {
  bool handshakeComplete = false;
  std::string alpn;       // negotiated, once the handshake completed
  bool used0RTT = false;  // 0-RTT data was accepted
  constant::Addr localAddr, remoteAddr;
  Duration smoothedRtt{}, minRtt{}, latestRtt{};
  std::size_t maxDatagramPayload = 0;  // 0: datagrams not negotiated
  // Nil while open; QuicOf() tells application or transport, the side that closed (`remote`),
  // the code and the reason, or a time-out or stateless reset.
  Error closeError;
};

// One stream of a session as an engine stream. Read gives ErrEOF after the peer's FIN and,
// after the peer's RESET_STREAM, an error whose QuicError is kStreamReset with the code
// (frameType 0x04); a write after the peer's STOP_SENDING fails the same way (frameType 0x05).
// Deadlines end a waiting read or write with ErrTimeout(); a read so ended loses no bytes.
// Close (and the destructor) finishes the send side with a FIN when it is still open and stops
// the receive side with code 0 when data may still come; pending calls end with
// ErrNetClosing(). A stream the peer opened one-way cannot be written, one we opened one-way
// cannot be read.
class StreamConn final : public constant::Stream {
 public:
  struct Shared;
  StreamConn(std::shared_ptr<Session> s, std::uint64_t id);
  ~StreamConn() override;

  std::uint64_t StreamID() const { return id_; }
  // STOP_SENDING with `code`: the peer stops sending; later data is dropped.
  void CancelRead(std::uint64_t code);
  // RESET_STREAM with `code`: what was not yet delivered is abandoned.
  void CancelWrite(std::uint64_t code);

  constant::Executor GetExecutor() override;
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  // The FIN after what was written.
  Result<void> CloseWrite() override;
  // On the session's executor only: hands over at once what of `data` fits the stream's send
  // buffer, ending the stream when `fin` and all of it fit; how many bytes were taken, or
  // the error Write would give. Never waits.
  Result<std::size_t> WriteNow(std::span<const std::byte> data, bool fin);
  void Close() override;
  constant::Addr LocalAddr() const override;
  constant::Addr RemoteAddr() const override;
  void SetReadDeadline(constant::Deadline t) override;
  void SetWriteDeadline(constant::Deadline t) override;

 private:
  std::shared_ptr<Session> s_;
  std::uint64_t id_;
  std::shared_ptr<Shared> sh_;
};
using StreamConnPtr = std::unique_ptr<StreamConn>;

// One connection of an endpoint (made by Endpoint::Dial or Accept, or quic::Dial).
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Endpoint> ep, std::unique_ptr<Connection> c, constant::Addr peer);
  ~Session();

  // Until the handshake completed (or the connection ended: its error).
  Task<Result<void>> Handshake();
  bool HandshakeComplete() const;

  // A new stream. These wait for the handshake (or, with 0-RTT keys, go at once) and for the
  // peer's stream credit; the Try forms fail at once with StreamLimitError()
  // (QuicError::Temporary()) at the peer's limit. Streams opened in 0-RTT fail, with their
  // connection, with ErrZeroRTTRejected() when the server refuses the early data. A deadline
  // (zero: none) ends the wait for credit with ErrTimeout().
  Task<Result<StreamConnPtr>> OpenStream(constant::Deadline dl = {});
  Task<Result<StreamConnPtr>> OpenUniStream();
  Task<Result<StreamConnPtr>> TryOpenStream();
  Task<Result<StreamConnPtr>> TryOpenUniStream();
  // The next stream the peer opened, bidirectional or one-way.
  Task<Result<StreamConnPtr>> AcceptStream();
  Task<Result<StreamConnPtr>> AcceptUniStream();

  // An unreliable datagram; too large: DatagramTooLargeError() carrying the largest payload
  // accepted now.
  Task<Result<void>> SendDatagram(ByteView payload);
  // The next datagram received (a bounded queue; the newest are dropped while it is full).
  Task<Result<Bytes>> ReceiveDatagram();
  std::size_t MaxDatagramPayload() const;

  // TLS keying material (RFC 8446 7.5; binary labels allowed), once the handshake completed.
  Task<Result<Bytes>> ExportKeyingMaterial(ByteView label, ByteView context, std::size_t len);
  SessionState State() const;
  // Waits until the connection ended; why it ended.
  Task<Error> Done();

  // Replaces the congestion controller; it applies before the next packet is sent.
  void SetCongestionControl(CongestionControlPtr cc);
  // Closes with an application error code and reason (CONNECTION_CLOSE 0x1d).
  void Close(std::uint64_t code, std::string reason);

  // The connection itself, for use on the endpoint's strand only.
  Connection& Conn() { return *conn_; }
  const constant::Addr& Peer() const { return peer_; }
  const std::shared_ptr<Endpoint>& GetEndpoint() const { return ep_; }
  constant::Executor GetExecutor() const;

 private:
  friend class Endpoint;
  friend class StreamConn;
  Task<Result<void>> DoHandshake();
  Task<Result<StreamConnPtr>> DoOpen(bool bidi, bool wait, constant::Deadline dl = {});
  Task<Result<StreamConnPtr>> DoAccept(bool bidi);
  Task<Result<void>> DoSendDatagram(ByteView payload);
  Task<Result<Bytes>> DoReceiveDatagram();
  Task<Result<Bytes>> DoExport(ByteView label, ByteView context, std::size_t len);
  Task<Error> DoDone();
  Task<Result<std::size_t>> DoRead(std::uint64_t id, std::shared_ptr<StreamConn::Shared> sh,
                                   std::span<std::byte> out);
  Task<Result<std::size_t>> DoWrite(std::uint64_t id, std::shared_ptr<StreamConn::Shared> sh,
                                    std::span<const std::byte> data);
  Result<std::size_t> DoWriteNow(std::uint64_t id, const StreamConn::Shared& sh, ByteView data,
                                 bool fin);
  // Runs `f` on the strand (at once when already there).
  void OnStrand(std::function<void()> f);
  // What a waiter waits for. Notify wakes a waiter only when its condition holds (or the
  // connection ended). kOpen waiters wake at every Notify before the handshake, then as many
  // as streams of their kind may be opened.
  enum class WaitFor : std::uint8_t { kOpen, kHandshake, kAcceptBidi, kAcceptUni, kDatagram, kDone, kRead, kWrite };
  struct Waiter {
    asio::steady_timer* timer;
    WaitFor what;
    std::uint64_t id;                // the stream of kRead and kWrite; kOpen: 1 bidirectional
    const StreamConn::Shared* sh;    // likewise
    bool woken = false;              // cancelled by Notify, not yet run
  };
  // On the strand: waits until woken for `what`, at most until `dl` (zero: no limit). False
  // when the awaiting operation was cancelled.
  Task<bool> Wait(WaitFor what, constant::Deadline dl = {}, std::uint64_t id = 0,
                  const StreamConn::Shared* sh = nullptr);
  bool Ready(const Waiter& w) const;
  // On the strand: wakes the waiters whose condition holds and refreshes the state snapshot.
  void Notify();
  // On the strand: wakes every waiter of one stream (a deadline changed).
  void Kick(const StreamConn::Shared* sh);
  // On the strand: a datagram for this connection from `from`; a peer that moved is followed
  // once its new address is being validated, and left again when validation fails. The
  // endpoint calls Notify once for a batch of datagrams.
  void OnDatagram(std::span<std::uint8_t> d, const constant::Addr& from);
  // On the strand, after the connection's timers ran: a failed validation goes back.
  void CheckPath();
  bool Ended() const;
  Error EndError() const;

  std::shared_ptr<Endpoint> ep_;
  std::unique_ptr<Connection> conn_;
  constant::Addr peer_;
  constant::Addr validatedPeer_;  // the address before a move, until the new one is validated
  constant::Addr probeFrom_;      // where probes that are owed an answer came from
  std::vector<Waiter> waiters_;
  bool notifyDue_ = false;  // datagrams arrived since the last Notify
  std::vector<std::uint64_t> eventScratch_;  // Notify's sorted copy of the stream events
  mutable std::mutex mu_;  // guards state_
  SessionState state_;
  std::atomic<bool> handshakeComplete_{false};
  // Client: where tokens from NEW_TOKEN go. Server: a token is still to be given.
  TokenStorePtr tokenStore_;
  std::string tokenOrigin_;
  bool issueToken_ = false;
};

}  // namespace veyra::quic
