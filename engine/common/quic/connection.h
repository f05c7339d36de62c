// One QUIC connection as a state machine without I/O: datagrams in, datagrams out, a timer,
// and streams. The caller (the endpoint) owns the socket, reads the clock and runs it on one
// context. Covered: the handshake through a Handshaker, Initial/Handshake/1-RTT packets with
// coalescing, ACKs, loss recovery and probes, the installable congestion controller, streams
// with flow control, key updates, idle time-out and close.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "engine/common/quic/ack_tracker.h"
#include "engine/common/quic/congestion.h"
#include "engine/common/quic/errors.h"
#include "engine/common/quic/handshaker.h"
#include "engine/common/quic/key_update.h"
#include "engine/common/quic/loss_detection.h"
#include "engine/common/quic/packet.h"
#include "engine/common/quic/stream.h"
#include "engine/common/quic/token_store.h"
#include "engine/common/quic/transport_params.h"

namespace veyra::quic {

struct ConnectionConfig {
  bool isClient = true;
  // Our limits, sent as transport parameters (the window fields are the initial windows).
  std::uint64_t streamWindow = 512 * 1024;
  std::uint64_t maxStreamWindow = 6 * 1024 * 1024;
  std::uint64_t connectionWindow = 768 * 1024;
  std::uint64_t maxConnectionWindow = 15 * 1024 * 1024;
  // A stream writer waits while this much of the stream is unacknowledged (buffered or in
  // flight); a fast path with a long RTT needs it above its bandwidth-delay product.
  std::size_t streamSendBuffer = 1 << 20;
  // ... and while this much of it is written and not yet sent. Data sent soon after it was
  // written is still in the cache; a writer that runs ahead of the congestion window would
  // fill the whole budget above, copying into memory that is cold again when it is sent.
  std::size_t streamUnsentLimit = 256 * 1024;
  std::uint64_t maxIncomingStreams = 100;
  std::uint64_t maxIncomingUniStreams = 100;
  Duration idleTimeout = std::chrono::seconds(30);
  Duration handshakeTimeout = std::chrono::seconds(10);
  // UDP payload bytes of our packets (the initial packet size).
  std::size_t maxDatagramSize = 1280;
  // Path MTU discovery: once the handshake is confirmed, probes (PING and padding, one at a
  // time) look for the largest datagram the path carries, up to `maxPathMtu` bytes and the
  // peer's limit. Off: `maxDatagramSize` stays. Endpoints turn it off over wrapped packet
  // connections, whose datagrams are not the path's. Over an OS socket the endpoint sets it
  // to what the route toward the peer carries (its MTU less the IP and UDP headers: 65,507 on
  // IPv4 loopback, 1472 over a 1500-byte IPv4 link); where the kernel cannot tell, 1472 fills
  // a 1500-byte IPv4 path and endpoints cap it at 1452 towards an IPv6 peer
  // (kMaxIpv6PathMtu). It is also the largest datagram we say we receive.
  bool disablePathMtuDiscovery = false;
  std::size_t maxPathMtu = 1472;
  // Our own key update every this many packets (0: only near the AEAD limit).
  std::uint64_t keyUpdateInterval = 0;
  // DATAGRAM frames accepted (0: none); also the largest we send when the peer allows more.
  std::uint64_t maxDatagramFrameSize = 0;
  // A PING after this long without sending or receiving (0: none).
  Duration keepAlive{};
  // Client: a token from an earlier connection's NEW_TOKEN, sent in Initial packets.
  Bytes initialToken;
  // Client (endpoints only): tokens servers give are kept here under the address dialled, and
  // a dial without `initialToken` takes one from there. (No string members here: g++ 12 frees
  // a by-value coroutine parameter's short string from the wrong place.)
  TokenStorePtr tokenStore;
};

// Our transport parameters for this configuration; a server adds the client's original DCID.
// A server after a Retry names the Retry's source ID; a server may give a stateless reset
// token for the ID it chose.
// The UDP payload of a 1500-byte path over IPv6 (40-byte header, 20 more than IPv4's).
inline constexpr std::size_t kMaxIpv6PathMtu = 1452;

TransportParameters LocalTransportParameters(
    const ConnectionConfig& cfg, const ConnectionId& scid, const ConnectionId* originalDcid,
    const ConnectionId* retryScid = nullptr,
    const std::array<std::uint8_t, 16>* statelessResetToken = nullptr);

class Connection {
  friend class ConnectionTestPeer;

 public:
  // Client: `dcid` is the random first destination ID. Server: `dcid` is the client's first
  // DCID (the original one), `peerScid` the client's source ID.
  Connection(ConnectionConfig cfg, std::unique_ptr<Handshaker> tls, ConnectionId scid,
             ConnectionId dcid, ConnectionId peerScid, Instant now);

  // Starts the handshake (client: the first flight is then ready to send).
  Result<void> Start();
  // A datagram from the peer (decrypted in place); `otherPath`: it came from an address other
  // than the one we send to.
  void OnDatagram(std::span<std::uint8_t> data, Instant now, bool otherPath = false);

  // Path validation. After a datagram from another path: the peer moved there (an authentic
  // packet, the newest so far, with a frame other than a probe).
  bool PeerMoved() const { return moved_; }
  // The caller sends to the new address from now on: PATH_CHALLENGE goes there, and until it
  // is answered at most three times what arrived from there is sent.
  void OnPeerAddressChanged(Instant now);
  // The outcome of the last validation, once: false when it timed out (the caller goes back
  // to the address before).
  std::optional<bool> TakePathValidation();
  std::uint64_t PathsValidated() const { return pathsValidated_; }
  // A datagram answering PATH_CHALLENGE probes that came from another path (to send there);
  // 0 when none is owed.
  std::size_t NextProbeResponse(std::span<std::uint8_t> out, Instant now);
  // Writes the next datagram into `out` (at least maxDatagramSize bytes); 0: nothing to send.
  std::size_t NextDatagram(std::span<std::uint8_t> out, Instant now);
  // When OnTimeout should run (Instant{}: no timer).
  Instant NextTimeout() const;
  void OnTimeout(Instant now);

  bool HandshakeComplete() const { return handshakeComplete_; }
  // Client: 0-RTT keys are installed and the handshake still runs; streams and datagrams go
  // in 0-RTT packets under the limits remembered with the ticket.
  bool EarlyDataAvailable() const;
  bool HandshakeConfirmed() const { return confirmed_; }
  // Closed: no more datagrams will be accepted or produced.
  bool Closed() const { return state_ == State::kClosed; }
  // Why the connection ended (nil while it is open).
  const Error& CloseCause() const { return closeError_; }
  // Closes with an application error code and reason.
  void Close(std::uint64_t code, std::string reason, Instant now);

  // Connection IDs. Once the handshake is confirmed we issue IDs beyond the first, up to the
  // peer's active_connection_id_limit (at most 4 in all), and replace those it retires.
  // `maker` gives an ID's stateless reset token (unset: random tokens).
  void SetResetTokenMaker(std::function<std::array<std::uint8_t, 16>(ByteView cid)> maker) {
    resetTokenMaker_ = std::move(maker);
  }
  // IDs issued or retired since the last call, for the endpoint's table.
  std::vector<ConnectionId> TakeNewLocalIds() { return std::exchange(newLocalIds_, {}); }
  std::vector<ConnectionId> TakeRetiredLocalIds() { return std::exchange(retiredLocalIds_, {}); }
  std::size_t LocalIdCount() const { return localCids_.size(); }

  // Whether a datagram ends with the peer's stateless reset token.
  bool IsStatelessReset(ByteView datagram) const;
  // Replaces the congestion controller; it applies before the next send.
  void SetCongestionControl(CongestionControlPtr cc);
  const RttStats& Rtt() const { return rtt_; }
  // UDP payload bytes of our packets now (grows with path MTU discovery; back to
  // `maxDatagramSize` when a larger size stops getting through).
  std::size_t PathMtu() const { return pathMtu_; }
  std::uint64_t MtuBlackHoles() const { return mtuBlackHoles_; }
  const Handshaker& Tls() const { return *tls_; }
  std::uint64_t KeyUpdates() const { return oneRtt_ ? oneRtt_->Updates() : 0; }

  // Streams.
  // A new local stream, or StreamLimitError() at the peer's limit.
  Result<std::uint64_t> OpenStream(bool bidi);
  // How many more streams of a kind the peer's limit lets us open now.
  std::uint64_t OpenableStreams(bool bidi) const {
    const int k = bidi ? 0 : 1;
    return peerStreamLimit_[k] > nextLocal_[k] ? peerStreamLimit_[k] - nextLocal_[k] : 0;
  }
  // Appends data (and a FIN) to a stream's send side; STREAM_STATE_ERROR for a stream we
  // cannot send on.
  Result<void> Write(std::uint64_t id, ByteView data, bool fin);
  // Reads what is ready; `fin` is set once everything was read.
  Result<std::size_t> Read(std::uint64_t id, std::span<std::uint8_t> out, bool& fin);
  // Whether a Read would return now (bytes, the end, a reset or an error) rather than 0.
  bool ReadReady(std::uint64_t id) const;
  // The streams whose ReadReady, Writable or Unacknowledged may have changed since the last
  // ClearStreamEvents (possibly listed more than once); any stream at all when
  // StreamEventsOverflowed().
  const std::vector<std::uint64_t>& StreamEvents() const { return streamEvents_; }
  bool StreamEventsOverflowed() const { return streamEventsOverflowed_; }
  void ClearStreamEvents() {
    streamEvents_.clear();
    streamEventsOverflowed_ = false;
  }
  // Bytes written to a stream and not yet acknowledged.
  std::size_t Unacknowledged(std::uint64_t id) const;
  // Streams held (open, or finished and not yet released).
  std::size_t StreamCount() const { return streams_.size(); }
  // A stream the peer opened, of one kind, in order of opening.
  std::optional<std::uint64_t> AcceptStream(bool bidi = true);
  bool AcceptReady(bool bidi) const { return !acceptQueue_[bidi ? 0 : 1].empty(); }
  // Whether a write to the stream could go ahead: STOP_SENDING from the peer gives
  // StreamStoppedError, a stream without (or past) its send side STREAM_STATE_ERROR.
  Result<void> Writable(std::uint64_t id) const;
  // The application is done with the stream: the send side gets its FIN unless it was
  // finished or reset, and the receive side is stopped with code 0 while data may come.
  void ReleaseStream(std::uint64_t id);

  // Datagrams. A payload too large fails with an error whose QuicError reason is empty and
  // whose code is the largest payload accepted now (DatagramTooLarge).
  Result<void> SendDatagram(ByteView payload);
  std::optional<Bytes> ReceiveDatagram();
  bool DatagramReady() const { return !datagrams_.empty(); }
  // The largest datagram payload that fits now (0: datagrams not negotiated).
  std::size_t MaxDatagramPayload() const;
  std::size_t StreamSendBuffer() const { return cfg_.streamSendBuffer; }
  std::size_t StreamUnsentLimit() const { return cfg_.streamUnsentLimit; }
  // How many more bytes a stream's writer may hand over now (both limits above; 0 for a
  // stream without a send side).
  std::size_t WriteRoom(std::uint64_t id) const;

  // Server: gives the client a token for later connections (NEW_TOKEN).
  void SendNewToken(ByteView token);
  // Client: a token the server gave, oldest first.
  std::optional<Bytes> TakeNewToken();
  // Server: the client's address is known good (it brought a valid token), so the
  // anti-amplification limit does not apply.
  void SetPeerAddressValidated() { peerAddressValidated_ = true; }

  // Stops the receive side (STOP_SENDING with `code`); later data is discarded.
  Result<void> StopReading(std::uint64_t id, std::uint64_t code);
  // Abandons the send side (RESET_STREAM with `code`).
  Result<void> ResetWriting(std::uint64_t id, std::uint64_t code);

 private:
  enum class State { kHandshake, kOpen, kClosing, kDraining, kClosed };
  struct Stream {
    std::optional<SendStreamState> send;
    std::optional<RecvStreamState> recv;
    bool accepted = false;
    bool stopped = false;                   // we stopped reading
    std::optional<std::uint64_t> stopCode;  // the peer asked us to stop sending
    bool finDelivered = false;              // the reader was told of the end
    bool credited = false;                  // the peer got stream credit for it
    bool released = false;                  // the application is done with it
    bool sending = false;                   // listed in sending_
  };
  struct SpaceKeys {
    std::optional<DirectionKeys> read, write;
  };
  struct SpaceState {
    explicit SpaceState(bool immediateAcks = false) : acks(immediateAcks) {}
    SpaceKeys keys;
    AckTracker acks;
    std::int64_t largestReceived = -1;
    SendStreamState cryptoSend{kMaxVarint};
    RecvStreamState cryptoRecv{kMaxVarint, kMaxVarint};
    bool discarded = false;
    bool newSinceAck = false;  // a packet arrived since the last ACK we sent
    int probes = 0;            // ack-eliciting packets owed to a probe time-out
  };

  static int SpaceOf(PacketType t);
  static CryptoLevel LevelOf(int space);
  // True when the packet was authentic.
  bool ProcessPacket(std::span<std::uint8_t> pkt, const Header& h, Instant now);
  void OnRetry(ByteView pkt, const Header& h);
  Result<void> ProcessFrames(int space, PacketType type, ByteView payload, bool& ackEliciting,
                             Instant now);
  Result<void> ApplyRememberedParameters();
  void OnPathDatagram(std::size_t size);
  void IssueIds();
  // Moves to the next of the peer's spare IDs, retiring the one in use; false without one.
  bool RotatePeerId();
  Result<void> OnFrame(int space, const Frame& f, Instant now);
  Result<void> OnAckFrame(int space, const AckFrame& a, Instant now);
  Result<void> OnStreamFrame(const StreamFrame& f);
  Result<Stream*> PeerStream(std::uint64_t id, bool forSending);
  // Once both sides of a stream are over: the peer's streams give credit for another, and a
  // stream the application released is forgotten.
  void CheckDone(std::uint64_t id);
  void StreamEvent(std::uint64_t id) {
    if (streamEvents_.size() < 256)
      streamEvents_.push_back(id);
    else
      streamEventsOverflowed_ = true;
  }
  // Lists a stream in sending_ (its send side got data, a FIN, a loss or credit).
  void MarkSending(std::uint64_t id, Stream& s);
  // Takes the entry at `pos` off the list (it stays as a hole until compaction).
  void DropSending(std::size_t pos);
  // Removes the holes once they are half the list.
  void CompactSending();
  // Whether a listed stream has something to send with `credit` new bytes allowed.
  bool AnySending(std::uint64_t credit) const;
  Result<void> DriveTls();
  Result<void> InstallSecret(const HandshakerEvent& e);
  Result<void> OnHandshakeComplete(Instant now);
  Result<void> ApplyPeerParameters();
  void Discard(int space);
  void OnLost(int space, SentPacket& p);
  void Fail(const Error& e, Instant now);
  LossDetection::Context LossContext() const;
  std::size_t BuildPacket(int space, std::uint8_t* out, std::size_t room, Instant now,
                          bool padToFull, bool& ackEliciting);
  bool WantsToSend(int space, Instant now) const;
  void ArmIdle(Instant now) { idleDeadline_ = now + EffectiveIdle(); }
  Duration EffectiveIdle() const;

  ConnectionConfig cfg_;
  std::unique_ptr<Handshaker> tls_;
  ConnectionId scid_, dcid_, originalDcid_, peerScid_;
  State state_ = State::kHandshake;
  std::array<SpaceState, kSpaces> spaces_{SpaceState(true), SpaceState(true), SpaceState()};
  std::optional<OneRttKeys> oneRtt_;
  std::optional<DirectionKeys> earlyWrite_, earlyRead_;  // 0-RTT: client writes, server reads
  bool earlyParams_ = false;                             // remembered limits in force
  bool sentEarly_ = false;                               // 0-RTT packets carried data
  Bytes pendingAppReadSecret_, pendingAppWriteSecret_;
  RttStats rtt_;
  LossDetection loss_{rtt_};
  CongestionControlPtr cc_;
  CongestionControlEx* ccEx_ = nullptr;
  CongestionControlPtr pendingCc_;
  std::uint64_t nextPn_ = 0;  // one sequence across all spaces
  TransportParameters peer_;
  bool peerParamsApplied_ = false;
  bool handshakeComplete_ = false, confirmed_ = false, handshakeDoneQueued_ = false;
  bool peerAddressValidated_ = false;                // server: the client proved its address
  std::uint64_t bytesReceived_ = 0, bytesSent_ = 0;  // for the server's amplification limit
  Instant idleDeadline_{}, handshakeDeadline_{}, closeDeadline_{};
  bool sentElicitingSinceReceive_ = false;
  Error closeError_;
  std::optional<ConnectionCloseFrame> closeFrame_;
  std::string closeReason_;
  bool closeDue_ = false;
  std::uint64_t datagramsWhileClosing_ = 0;
  bool switchedDcid_ = false;
  std::map<std::uint64_t, ConnectionId> peerCids_;  // by sequence number
  std::size_t rrStart_ = 0;                         // round-robin position among streams
  std::deque<Bytes> datagrams_;
  std::deque<Bytes> outDatagrams_;
  Instant lastActivity_{};
  bool pingDue_ = false;
  std::uint64_t dcidSeq_ = 0;
  Instant lastNow_{};
  Bytes retryToken_;  // the token Initial packets carry (Retry's or the configured one)
  std::deque<Bytes> newTokens_;
  Bytes payloadScratch_;  // BuildPacket's frames before they are sealed in place
  // Stream data BuildPacket copies into the packet behind payloadScratch_[0, at).
  struct DataPiece {
    std::size_t at;
    const SendStreamState* send;
    std::uint64_t offset;
    std::size_t length;
  };
  std::vector<DataPiece> pieceScratch_;
  std::optional<ConnectionId> retryScid_;

  // Streams.
  BlockCache blockCache_;  // the streams' buffers borrow from it, so it outlives them
  std::map<std::uint64_t, Stream> streams_;
  // The streams whose send side may have something to send, by ID (a superset: a stream
  // leaves when a send pass finds nothing for it even with unlimited connection credit), so
  // that send passes and timers look at these instead of every open stream. An entry that
  // left holds a null stream until CompactSending.
  std::vector<std::pair<std::uint64_t, Stream*>> sending_;
  std::size_t droppedSending_ = 0;
  std::vector<std::uint64_t> streamEvents_;
  bool streamEventsOverflowed_ = false;  // one send pass's ready streams
  std::deque<std::uint64_t> acceptQueue_[2];   // [bidi, uni]
  std::uint64_t nextLocal_[2] = {0, 0};        // [bidi, uni]: next stream index
  std::uint64_t peerStreamLimit_[2] = {0, 0};  // what the peer allows us to open
  std::uint64_t remoteOpened_[2] = {0, 0};     // streams the peer opened
  std::uint64_t remoteLimit_[2] = {0, 0};      // what we allow the peer
  std::uint64_t remoteClosed_[2] = {0, 0};
  bool maxStreamsDue_[2] = {false, false};
  // STREAMS_BLOCKED: the limit we last said we were blocked at (none yet: kMaxVarint).
  std::uint64_t streamsBlockedSent_[2] = {kMaxVarint, kMaxVarint};
  bool streamsBlockedDue_[2] = {false, false};
  std::optional<ConnectionFlow> flow_;
  std::optional<std::uint64_t> maxDataDue_;
  std::map<std::uint64_t, std::uint64_t> maxStreamDataDue_;
  std::deque<Bytes> control_;  // control frames waiting to be sent (encoded)

  // Path MTU discovery: sizes up to `mtuLow_` passed, `mtuHigh_` and above did not (or are
  // beyond the limits); `mtuProbe_` is the size of the probe in flight.
  void StartMtuSearch();
  void OnMtuProbe(std::size_t size, bool acked);
  bool MtuProbeDue() const;
  // Black holes: packets above the base size that keep being lost while none sent after them
  // got through, or probe time-outs in a row, take the size back to the base.
  void OnAppPacketAcked(const SentPacket& p);
  void OnAppPacketLost(const SentPacket& p, Instant now);
  void OnMtuBlackHole(Instant now);
  // The controller hears of a larger datagram size only (a fall back leaves it as it is).
  void RaiseControllerDatagramSize(std::size_t size);
  std::size_t pathMtu_ = 0;
  std::size_t ccDatagramSize_ = 0;  // the largest size the controller was given
  bool mtuStarted_ = false, mtuProbeOnly_ = false;
  std::size_t mtuLow_ = 0, mtuHigh_ = 0, mtuProbe_ = 0, mtuTried_ = 0;
  int mtuLosses_ = 0;
  PacketNumber largestLargeAcked_ = -1;  // above the base size
  int largeLosses_ = 0;                  // of larger numbers than that, since
  Instant firstLargeLossSent_{};         // when the first of those left
  Instant mtuSearchAgainAt_{};           // Instant{}: no search waits
  std::uint64_t mtuBlackHoles_ = 0;

  // Path validation.
  bool otherPath_ = false;   // the datagram being processed came from another path
  bool nonProbing_ = false;  // ... and carried a frame other than a probe
  bool newest_ = false;      // ... and raised the largest 1-RTT packet number
  bool moved_ = false;
  std::deque<std::array<std::uint8_t, 8>> otherPathResponses_;
  std::uint64_t otherPathBytes_ = 0;
  bool probeOnly_ = false;  // BuildPacket writes only the answers to other-path probes
  std::optional<std::array<std::uint8_t, 8>> challenge_;
  bool challengeDue_ = false;
  Instant validationDeadline_{};
  bool pathValidated_ = true;
  std::uint64_t pathReceived_ = 0, pathSent_ = 0;
  std::optional<bool> pathResult_;
  std::uint64_t pathsValidated_ = 0;

  // Our connection IDs by sequence number (0: the handshake's).
  std::map<std::uint64_t, ConnectionId> localCids_;
  std::uint64_t nextLocalCidSeq_ = 1;
  std::vector<ConnectionId> newLocalIds_, retiredLocalIds_;
  std::function<std::array<std::uint8_t, 16>(ByteView)> resetTokenMaker_;
  ConnectionId packetDcid_;    // the DCID of the packet being processed
  ConnectionId peerUsedDcid_;  // the DCID the peer's newest packet was sent to
};

}  // namespace veyra::quic
