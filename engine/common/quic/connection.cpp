/*
 * Runs one QUIC connection, client or server, as a state machine that touches no socket and reads
 * no clock: the caller passes in received bytes and the time, and asks for bytes to send. Input
 * goes from OnDatagram through ProcessPacket and ProcessFrames to OnFrame, which updates streams,
 * flow control, the TLS handshake and loss detection. Most of those steps only set due flags or
 * queue frames; NextDatagram later turns them into packets through BuildPacket. The record kept of
 * a sent packet comes back through OnAckFrame or OnLost, which releases or requeues what it
 * carried. NextTimeout tells when OnTimeout must be called. Stream calls such as Write and Read
 * work on the same state and send nothing themselves.
 */
#include "engine/common/quic/connection.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "engine/common/quic/new_reno.h"

namespace veyra::quic {

namespace {

// These index spaces_ and are cast straight to Space, so their values must agree with that enum.
// Their order matters too: NextDatagram walks upwards to coalesce packets and downwards to find
// the best keys for a close.
constexpr int kInitialSpace = 0;
constexpr int kHandshakeSpace = 1;
constexpr int kAppSpace = 2;
// CRYPTO data held beyond what the handshake consumed.
constexpr std::uint64_t kCryptoBufferLimit = 64 * 1024;
// This is the longest an acknowledgement may be held back. LocalTransportParameters announces no
// delay of its own and the protocol's default is 25 ms, so a change here must be matched by what
// the peer is told, or its probe timer will run too early.
constexpr Duration kLocalMaxAckDelay = std::chrono::milliseconds(25);
// Path MTU discovery ends once the sizes known to pass and to fail are this close.
constexpr std::size_t kMtuStep = 16;
// A search that stopped below the largest size allowed runs again after a while, as paths
// change; after a black hole, sooner.
constexpr Duration kMtuSearchAgain = std::chrono::minutes(10);
constexpr Duration kMtuSearchAfterBlackHole = std::chrono::minutes(1);
// Lost packets above the base size, none sent after them acknowledged, that make a black hole;
// or probe time-outs in a row (nothing at all got through).
constexpr int kBlackHoleLosses = 5;
constexpr int kBlackHolePtos = 3;

// Received DATAGRAM frames kept for the reader.
constexpr std::size_t kDatagramQueue = 128;

Space AsSpace(int s) { return static_cast<Space>(s); }

Error Violation(const char* what, std::uint64_t frameType = 0) {
  return TransportError(Code::kProtocolViolation, what, frameType);
}

// Appends a STREAM frame header; without the length field the frame runs to the packet's end.
void PutStreamHeader(Bytes& out, const StreamChunk& c, bool withLength) {
  // The low bits of the type tell the reader which fields follow, so an offset of 0 is simply left
  // out. A first chunk with a length and the end of the stream gives 0x08 | 0x02 | 0x01 = 0x0b.
  AppendVarint(out, frametype::kStream | (c.offset ? 0x04 : 0) | (withLength ? 0x02 : 0) |
                        (c.fin ? 0x01 : 0));
  AppendVarint(out, c.streamId);
  if (c.offset) AppendVarint(out, c.offset);
  if (withLength) AppendVarint(out, c.length);
}

}  // namespace

// Builds what we promise the peer. The windows and stream counts must equal those the constructor
// and PeerStream enforce, since a peer that keeps to the promise would otherwise be closed for
// breaking a limit. A null pointer leaves its parameter unset, as a client must for the three that
// belong to a server.
TransportParameters LocalTransportParameters(
    const ConnectionConfig& cfg, const ConnectionId& scid, const ConnectionId* originalDcid,
    const ConnectionId* retryScid, const std::array<std::uint8_t, 16>* statelessResetToken) {
  TransportParameters p;
  if (originalDcid) p.originalDcid = *originalDcid;
  if (retryScid) p.retryScid = *retryScid;
  if (statelessResetToken) p.statelessResetToken = *statelessResetToken;
  // The conversion truncates, so a time-out under one millisecond is announced as 0, which the
  // protocol reads as no idle time-out at all.
  p.maxIdleTimeoutMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg.idleTimeout).count());
  // The peer caps its own path MTU search at this value, so it covers the larger of our two sizes:
  // 1200 and a maximum of 1452 give 1452. The protocol forbids less than 1200 here.
  p.maxUdpPayloadSize = std::max<std::uint64_t>(1200, std::max(cfg.maxPathMtu, cfg.maxDatagramSize));
  p.initialMaxData = cfg.connectionWindow;
  p.initialMaxStreamDataBidiLocal = cfg.streamWindow;
  p.initialMaxStreamDataBidiRemote = cfg.streamWindow;
  p.initialMaxStreamDataUni = cfg.streamWindow;
  p.initialMaxStreamsBidi = cfg.maxIncomingStreams;
  p.initialMaxStreamsUni = cfg.maxIncomingUniStreams;
  p.initialScid = scid;
  p.maxDatagramFrameSize = cfg.maxDatagramFrameSize;
  return p;
}

// In both roles dcid is the destination ID of the client's Initial packet, from which both ends
// derive the same Initial secrets. peerScid matters to a server alone; a client learns the
// server's ID from its first authentic long-header packet. The first flight is not created here
// but in Start.
Connection::Connection(ConnectionConfig cfg, std::unique_ptr<Handshaker> tls, ConnectionId scid,
                       ConnectionId dcid, ConnectionId peerScid, Instant now)
    : cfg_(cfg), tls_(std::move(tls)), scid_(scid), originalDcid_(dcid) {
  const auto secrets = DeriveInitialSecrets(dcid.View());
  auto& keys = spaces_[kInitialSpace].keys;
  if (cfg_.isClient) {
    dcid_ = dcid;
    keys.write = *DirectionKeys::New(InitialSuite(), secrets.client);
    keys.read = *DirectionKeys::New(InitialSuite(), secrets.server);
  } else {
    dcid_ = peerScid;
    peerScid_ = peerScid;
    // A server knows the client's chosen ID from the start, so ProcessPacket must not replace
    // dcid_ later, and the test in OnRetry is never open to it.
    switchedDcid_ = true;
    keys.read = *DirectionKeys::New(InitialSuite(), secrets.client);
    keys.write = *DirectionKeys::New(InitialSuite(), secrets.server);
  }
  pathMtu_ = cfg_.maxDatagramSize;
  cc_ = std::make_unique<NewReno>(static_cast<ByteCount>(cfg_.maxDatagramSize));
  ccDatagramSize_ = cfg_.maxDatagramSize;
  cc_->SetRTTStatsProvider(&rtt_);
  ccEx_ = dynamic_cast<CongestionControlEx*>(cc_.get());
  if (cfg_.isClient) retryToken_ = cfg_.initialToken;
  remoteLimit_[0] = cfg_.maxIncomingStreams;
  remoteLimit_[1] = cfg_.maxIncomingUniStreams;
  flow_.emplace(cfg_.connectionWindow, cfg_.maxConnectionWindow, 0);
  // The ID used in the handshake has sequence number 0 by protocol, so a RETIRE_CONNECTION_ID for
  // 0 finds it here like one issued later.
  localCids_.emplace(0, scid_);
  handshakeDeadline_ = now + cfg_.handshakeTimeout;
  ArmIdle(now);
}

// The controller is not swapped at once but at the start of the next NextDatagram, so no
// acknowledgement or loss pass sees it change halfway. A second call before then replaces the
// first, and a null pointer changes nothing.
void Connection::SetCongestionControl(CongestionControlPtr cc) { pendingCc_ = std::move(cc); }

// 0-RTT packets fall under the default on purpose: they share packet numbers, acknowledgements and
// loss state with 1-RTT packets and differ only in their keys.
int Connection::SpaceOf(PacketType t) {
  switch (t) {
    case PacketType::kInitial:
      return kInitialSpace;
    case PacketType::kHandshake:
      return kHandshakeSpace;
    default:
      return kAppSpace;
  }
}

CryptoLevel Connection::LevelOf(int space) {
  return space == kInitialSpace     ? CryptoLevel::kInitial
         : space == kHandshakeSpace ? CryptoLevel::kHandshake
                                    : CryptoLevel::kApplication;
}

// A value of 0 from the peer means it sets no limit; otherwise the smaller one rules, so 30 s here
// and 10 s there give 10 s. The floor of three probe time-outs leaves room for a few lost packets
// to be probed on a slow path before the connection is given up.
Duration Connection::EffectiveIdle() const {
  Duration idle = cfg_.idleTimeout;
  if (peer_.maxIdleTimeoutMs) {
    const Duration theirs = std::chrono::milliseconds(peer_.maxIdleTimeoutMs);
    if (idle == Duration{} || theirs < idle) idle = theirs;
  }
  return std::max(idle, 3 * rtt_.Pto(std::chrono::milliseconds(peer_.maxAckDelayMs)));
}

// Built afresh for each use because the handshake flags change between calls. The key and address
// fields matter to a client whose server may be out of sending allowance: it has to keep probing
// even with nothing in flight, or both sides would wait for each other.
LossDetection::Context Connection::LossContext() const {
  LossDetection::Context c;
  c.handshakeConfirmed = confirmed_;
  c.isClient = cfg_.isClient;
  c.haveHandshakeKeys = spaces_[kHandshakeSpace].keys.write.has_value();
  // A client knows its address is validated once the handshake is confirmed or the server
  // acknowledged a Handshake packet.
  c.peerValidatedAddress =
      !cfg_.isClient || confirmed_ || loss_.LargestAcked(Space::kHandshake) >= 0;
  c.maxAckDelay = std::chrono::milliseconds(peer_.maxAckDelayMs);
  return c;
}

// Nothing leaves here. What the handshaker emits is queued as CRYPTO data and goes out with the
// next NextDatagram.
Result<void> Connection::Start() {
  if (auto r = tls_->Start(); !r) return r;
  return DriveTls();
}

// Early data flows one way, from client to server, so the read secret is kept by a server and the
// write secret by a client; the opposite pairings are accepted and ignored. The other levels need
// both directions.
Result<void> Connection::InstallSecret(const HandshakerEvent& e) {
  const auto& suite = tls_->Suite();
  if (e.level == CryptoLevel::kEarly) {
    if (e.kind == HandshakerEvent::kReadSecret) {
      if (cfg_.isClient) return {};
      auto k = DirectionKeys::New(suite, e.data);
      if (!k) return Unexpected(k.error());
      earlyRead_ = std::move(*k);
      return {};
    }
    if (!cfg_.isClient) return {};
    // Without the limits remembered with the ticket no 0-RTT data can go.
    if (auto r = ApplyRememberedParameters(); !r) return {};
    // A client sends early data before the server has picked a cipher suite, so these keys use the
    // suite that came with the ticket instead of the negotiated one.
    auto k = DirectionKeys::New(tls_->EarlySuite(), e.data);
    if (!k) return Unexpected(k.error());
    earlyWrite_ = std::move(*k);
    return {};
  }
  if (e.level == CryptoLevel::kHandshake) {
    auto k = DirectionKeys::New(suite, e.data);
    if (!k) return Unexpected(k.error());
    auto& keys = spaces_[kHandshakeSpace].keys;
    (e.kind == HandshakerEvent::kReadSecret ? keys.read : keys.write) = std::move(*k);
    return {};
  }
  if (e.level != CryptoLevel::kApplication) return {};
  (e.kind == HandshakerEvent::kReadSecret ? pendingAppReadSecret_ : pendingAppWriteSecret_) =
      e.data;
  // The two secrets arrive as separate events and OneRttKeys takes both together, so the first
  // waits. Once the keys exist later events do not replace them: key updates happen inside
  // OneRttKeys, and starting over would lose its phase.
  if (!pendingAppReadSecret_.empty() && !pendingAppWriteSecret_.empty() && !oneRtt_) {
    auto k = OneRttKeys::New(suite, pendingAppReadSecret_, pendingAppWriteSecret_);
    if (!k) return Unexpected(k.error());
    oneRtt_ = std::move(*k);
  }
  return {};
}

// Carries the handshaker's output into the connection and has to follow every call that may
// produce some (Start and Provide). Events are taken in order, so keys and the data sent under
// them stay in step; the first secret that fails to install stops the pass.
Result<void> Connection::DriveTls() {
  for (auto& e : tls_->TakeEvents()) {
    if (e.kind == HandshakerEvent::kSend) {
      const int space = e.level == CryptoLevel::kInitial     ? kInitialSpace
                        : e.level == CryptoLevel::kHandshake ? kHandshakeSpace
                                                             : kAppSpace;
      spaces_[space].cryptoSend.Write(e.data);
    } else if (auto r = InstallSecret(e); !r) {
      return r;
    }
  }
  // The parameters are applied once, as soon as TLS has them, which can be before the handshake
  // completes. OnHandshakeComplete relies on this having run, since it closes the connection when
  // they are absent.
  if (!peerParamsApplied_ && !tls_->PeerTransportParameters().empty())
    if (auto r = ApplyPeerParameters(); !r) return r;
  return {};
}

// Only the limits RFC 9000 7.4.1 lets 0-RTT rely on; the rest waits for the real parameters.
Result<void> Connection::ApplyRememberedParameters() {
  const Bytes raw = tls_->RememberedTransportParameters();
  if (raw.empty()) return Unexpected(Error::New("quic: no remembered transport parameters"));
  auto p = DecodeTransportParameters(raw, true);
  if (!p) return Unexpected(p.error());
  peer_.activeConnectionIdLimit = p->activeConnectionIdLimit;
  peer_.initialMaxData = p->initialMaxData;
  peer_.initialMaxStreamDataBidiLocal = p->initialMaxStreamDataBidiLocal;
  peer_.initialMaxStreamDataBidiRemote = p->initialMaxStreamDataBidiRemote;
  peer_.initialMaxStreamDataUni = p->initialMaxStreamDataUni;
  peer_.initialMaxStreamsBidi = p->initialMaxStreamsBidi;
  peer_.initialMaxStreamsUni = p->initialMaxStreamsUni;
  peer_.maxDatagramFrameSize = p->maxDatagramFrameSize;
  // OpenStream and the flow controller use their own copies of these limits, so filling in peer_
  // alone would leave early streams blocked. ApplyPeerParameters sets them again from the real
  // values.
  peerStreamLimit_[0] = peer_.initialMaxStreamsBidi;
  peerStreamLimit_[1] = peer_.initialMaxStreamsUni;
  flow_->OnMaxData(peer_.initialMaxData);
  earlyParams_ = true;
  return {};
}

// The chance to send early ends when the handshake completes, even though the keys are reset a
// little later in OnHandshakeComplete. OpenStream and NextDatagram both ask here, so they agree on
// when it ends.
bool Connection::EarlyDataAvailable() const {
  return cfg_.isClient && earlyWrite_ && !handshakeComplete_ && state_ == State::kHandshake;
}

Result<void> Connection::ApplyPeerParameters() {
  auto p = DecodeTransportParameters(tls_->PeerTransportParameters(), cfg_.isClient);
  if (!p) return Unexpected(p.error());
  // For a client this relies on order: ProcessPacket moves dcid_ to the ID in the server's packet
  // before it processes the frames that bring the parameters here. The IDs in the headers came
  // before any real authentication, so comparing them with the ones TLS vouches for shows whether
  // they were altered on the way.
  const ConnectionId expectedScid = cfg_.isClient ? dcid_ : peerScid_;
  if (!p->initialScid || !(*p->initialScid == expectedScid))
    return Unexpected(
        TransportError(Code::kTransportParameterError, "initial_source_connection_id mismatch"));
  // originalDcid_ keeps the client's first random choice. A Retry changes dcid_ but not this, and
  // it is the first choice that the server has to echo.
  if (cfg_.isClient && (!p->originalDcid || !(*p->originalDcid == originalDcid_)))
    return Unexpected(TransportError(Code::kTransportParameterError,
                                     "original_destination_connection_id mismatch"));
  peer_ = *p;
  peerParamsApplied_ = true;
  peerStreamLimit_[0] = peer_.initialMaxStreamsBidi;
  peerStreamLimit_[1] = peer_.initialMaxStreamsUni;
  flow_->OnMaxData(peer_.initialMaxData);
  return {};
}

Result<void> Connection::OnHandshakeComplete(Instant now) {
  // Set before the checks below, because a failure here ends in Fail, and the close may go in a
  // 1-RTT packet only when this flag is set.
  handshakeComplete_ = true;
  if (state_ == State::kHandshake) state_ = State::kOpen;
  if (!peerParamsApplied_)
    return Unexpected(TransportError(Code::kTransportParameterError, "no transport parameters"));
  // What went in 0-RTT packets the server refused is lost with the connection: the caller
  // dials again.
  if (cfg_.isClient && sentEarly_ && tls_->EarlyDataRejected()) {
    closeFrame_ = ConnectionCloseFrame{false, static_cast<std::uint64_t>(Code::kNoError), 0, {}};
    closeReason_.clear();
    closeError_ = ErrZeroRTTRejected();
    state_ = State::kClosing;
    closeDue_ = true;
    closeDeadline_ = now + 3 * rtt_.Pto(Duration{});
    return {};
  }
  // From here on BuildPacket picks 1-RTT for application data, since it goes by
  // handshakeComplete_, so the early keys have no more use.
  earlyWrite_.reset();
  // For a server a complete handshake is also a confirmed one, so it drops the Handshake keys now
  // and tells the client with HANDSHAKE_DONE. A client waits for that frame and does the same
  // steps in OnFrame. IssueIds must come after confirmed_ is set, because it returns early without
  // it.
  if (!cfg_.isClient) {
    confirmed_ = true;
    handshakeDoneQueued_ = true;
    Discard(kHandshakeSpace);
    IssueIds();
  }
  ArmIdle(now);
  return {};
}

// Ends a packet number space for good; a second call does nothing. With the keys gone
// ProcessPacket ignores its packets and NextDatagram skips it, and the loss detector forgets what
// was in flight. What it returns is dropped here, since data of a finished space is not sent
// again.
void Connection::Discard(int space) {
  auto& st = spaces_[space];
  if (st.discarded) return;
  st.discarded = true;
  st.keys = SpaceKeys{};
  st.probes = 0;
  loss_.Discard(AsSpace(space));
}

// Starts closing because of an error found on our side. The first close wins: a later error leaves
// the frame and the reported error untouched. An error without a QUIC code goes out as an internal
// error, and the reason is cleared so its text stays local. NextDatagram sends the frame because
// closeDue_ is set.
void Connection::Fail(const Error& e, Instant now) {
  if (state_ == State::kClosing || state_ == State::kDraining || state_ == State::kClosed) return;
  const QuicError* q = QuicOf(e);
  ConnectionCloseFrame f;
  f.application = false;
  f.code = q ? q->code : static_cast<std::uint64_t>(Code::kInternalError);
  f.frameType = q ? q->frameType : 0;
  closeFrame_ = f;
  closeReason_.clear();
  closeError_ = e;
  state_ = State::kClosing;
  closeDue_ = true;
  closeDeadline_ = now + 3 * rtt_.Pto(Duration{});
}

void Connection::Close(std::uint64_t code, std::string reason, Instant now) {
  if (state_ == State::kClosing || state_ == State::kDraining || state_ == State::kClosed) return;
  ConnectionCloseFrame f;
  f.application = true;
  f.code = code;
  // The frame's reason stays empty at this point because it is only a view; BuildPacket aims it at
  // closeReason_ when writing. That is also why the string is copied there before it is moved into
  // the error.
  closeFrame_ = f;
  closeReason_ = reason;
  closeError_ = CloseError(true, false, code, 0, std::move(reason));
  state_ = State::kClosing;
  closeDue_ = true;
  closeDeadline_ = now + 3 * rtt_.Pto(Duration{});
}

// Takes one UDP datagram, which may hold several packets. Its bytes count towards the sending
// allowances before anything is decrypted, so junk counts as well. After a call the caller can see
// from moved_ whether the peer now sends from the other path.
void Connection::OnDatagram(std::span<std::uint8_t> data, Instant now, bool otherPath) {
  if (state_ == State::kClosed || state_ == State::kDraining) return;
  otherPath_ = otherPath;
  nonProbing_ = newest_ = moved_ = false;
  OnPathDatagram(data.size());
  bytesReceived_ += data.size();
  if (state_ == State::kClosing) {
    // Answer with the close again, less often the more arrives.
    ++datagramsWhileClosing_;
    // True when the count is a power of two, so datagrams 1, 2, 4 and 8 are answered and 3, 5, 6
    // and 7 are not. Two closed ends therefore cannot keep each other busy.
    if ((datagramsWhileClosing_ & (datagramsWhileClosing_ - 1)) == 0) closeDue_ = true;
    return;
  }
  std::size_t at = 0;
  bool authentic = false;
  while (at < data.size() && state_ != State::kClosed && state_ != State::kDraining) {
    auto rest = data.subspan(at);
    auto h = ParseHeader(rest, scid_.Size());
    if (!h) break;
    if (h->type == PacketType::kVersionNegotiation) {
      // Only one version is spoken; a negotiation that lists ours is ignored as forged.
      if (cfg_.isClient && !handshakeComplete_ && bytesSent_ > 0) {
        bool listsOurs = false;
        for (std::size_t i = 0; i + 4 <= h->versions.size(); i += 4)
          listsOurs |= h->versions[i] == 0 && h->versions[i + 1] == 0 && h->versions[i + 2] == 0 &&
                       h->versions[i + 3] == 1;
        if (!listsOurs) {
          closeError_ = Error::New("quic: no common version");
          state_ = State::kClosed;
        }
      }
      return;
    }
    // A Retry packet has no length field and takes up the rest of the datagram, so nothing after
    // it is looked for.
    if (h->type == PacketType::kRetry) {
      if (cfg_.isClient) OnRetry(rest, *h);
      return;
    }
    if (h->type == PacketType::kUnsupportedVersion) return;
    // The bitwise form is needed: with a short-circuit operator, the packets behind the first
    // authentic one would not be processed. A packet that fails to decrypt is skipped by its
    // length, and those after it still get their turn.
    authentic |= ProcessPacket(rest.first(h->packetLen), *h, now);
    at += h->packetLen;
  }
  // A stateless reset looks like an ordinary short-header packet that does not decrypt, so it is
  // looked for only when nothing in the datagram was authentic. The connection ends at once,
  // without a close frame, as the peer has no state left.
  if (!authentic && IsStatelessReset(data)) {
    closeError_ = StatelessResetError();
    state_ = State::kClosed;
  }
  // Both flags are needed to tell a move from noise. Probing frames alone only test a path, and a
  // packet that is not the newest may be an old one delayed on another route; neither must
  // redirect our traffic.
  moved_ = otherPath && authentic && nonProbing_ && newest_ && handshakeComplete_ &&
           state_ == State::kOpen;
  otherPath_ = false;
}

// Tops up the IDs the peer may address us by, at confirmation and after each retirement. The
// number is the peer's limit held between 2 and 4, counting the one in use: a limit of 8 gives 4,
// so three new ones go out at first. Sequence numbers are not used twice. With an empty local ID
// there is nothing to rotate.
void Connection::IssueIds() {
  if (scid_.Empty() || !confirmed_) return;
  const std::size_t want = std::clamp<std::uint64_t>(peer_.activeConnectionIdLimit, 2, 4);
  while (localCids_.size() < want) {
    const std::uint64_t seq = nextLocalCidSeq_++;
    const auto cid = ConnectionId::Random(scid_.Size());
    std::array<std::uint8_t, 16> token;
    if (resetTokenMaker_)
      token = resetTokenMaker_(cid.View());
    else
      RAND_bytes(token.data(), static_cast<int>(token.size()));
    NewConnectionIdFrame f;
    f.seq = seq;
    f.cid = cid;
    f.resetToken = token;
    Bytes b;
    AppendFrame(b, f);
    control_.push_back(std::move(b));
    localCids_.emplace(seq, cid);
    newLocalIds_.push_back(cid);
  }
}

// Switches to the peer's lowest-numbered spare ID. The retire frame is built first because it
// needs the old sequence number, which the next lines overwrite. Without a spare the current ID
// stays in use and false is returned.
bool Connection::RotatePeerId() {
  if (peerCids_.empty()) return false;
  Bytes f;
  AppendFrame(f, RetireConnectionIdFrame{dcidSeq_});
  control_.push_back(std::move(f));
  dcidSeq_ = peerCids_.begin()->first;
  dcid_ = peerCids_.begin()->second;
  peerCids_.erase(peerCids_.begin());
  return true;
}

// Keeps separate counts for the current path and for the other one. While an address is not
// validated, three times what came from it is the most that may be sent there.
void Connection::OnPathDatagram(std::size_t size) {
  if (otherPath_) {
    otherPathBytes_ += size;
    return;
  }
  if (!pathValidated_) pathReceived_ += size;
}

// Moves the connection to the address the peer now uses and starts validating it. Until the
// challenge is answered or times out, NextDatagram holds what it sends to three times what came
// from there.
void Connection::OnPeerAddressChanged(Instant now) {
  // A peer that moved to a new ID of ours is answered under a new ID of its own.
  if (!(packetDcid_ == peerUsedDcid_)) (void)RotatePeerId();
  peerUsedDcid_ = packetDcid_;
  // Probe answers owed to the new address now go with everything else.
  for (const auto& d : otherPathResponses_) {
    Bytes f;
    AppendFrame(f, PathResponseFrame{d});
    control_.push_back(std::move(f));
  }
  otherPathResponses_.clear();
  // Another path: its MTU is found again, from the initial size.
  pathMtu_ = cfg_.maxDatagramSize;
  // NextDatagram starts a new search as soon as it sees this false, but MtuProbeDue holds the
  // first probe until the address is validated.
  mtuStarted_ = false;
  mtuProbe_ = mtuTried_ = 0;
  largeLosses_ = 0;
  // The bytes that came from the new address before the switch become its allowance: 1200 received
  // there lets 3600 go out.
  pathReceived_ = otherPathBytes_;
  otherPathBytes_ = 0;
  pathSent_ = 0;
  pathValidated_ = false;
  std::array<std::uint8_t, 8> c;
  RAND_bytes(c.data(), static_cast<int>(c.size()));
  challenge_ = c;
  challengeDue_ = true;
  // The second term is a floor for when the old path was fast: its measured round trip says little
  // about the new one, and three of its probe time-outs could pass before an honest answer
  // arrives.
  validationDeadline_ =
      now + std::max(3 * rtt_.Pto(std::chrono::milliseconds(peer_.maxAckDelayMs)), 6 * kInitialRtt);
}

// Begins a binary search for the largest datagram the path carries. mtuStarted_ is set before the
// test for disabled discovery, so that NextDatagram does not come back here for each datagram.
void Connection::StartMtuSearch() {
  mtuStarted_ = true;
  mtuSearchAgainAt_ = {};
  mtuProbe_ = mtuTried_ = 0;
  mtuLosses_ = 0;
  if (cfg_.disablePathMtuDiscovery) return;
  // mtuLow_ is a size known to pass and mtuHigh_ one taken to fail, which is why the ceiling gets
  // one added. With a base of 1200 and a ceiling of 1452 the search starts between 1200 and 1453
  // and probes 1452.
  mtuLow_ = pathMtu_;
  mtuHigh_ = std::min<std::uint64_t>(cfg_.maxPathMtu, peer_.maxUdpPayloadSize) + 1;
  // The largest size first: on most paths it passes and the search is over.
  if (mtuHigh_ > mtuLow_ + 1) mtuProbe_ = mtuHigh_ - 1;
}

// One probe is out at a time: mtuTried_ stays set until OnMtuProbe hears its fate. The whole probe
// has to fit into the congestion window, as it counts as in flight like other packets.
bool Connection::MtuProbeDue() const {
  return mtuProbe_ != 0 && mtuTried_ == 0 && state_ == State::kOpen && confirmed_ &&
         pathValidated_ &&
         cc_->CanSend(loss_.BytesInFlight() + static_cast<ByteCount>(mtuProbe_));
}

// Takes the verdict on a probe and narrows the range. Clearing mtuTried_ lets MtuProbeDue send
// again, either the next size or, after a first or second loss, the same one.
void Connection::OnMtuProbe(std::size_t size, bool acked) {
  if (size != mtuTried_) return;  // a probe of an earlier search
  mtuTried_ = 0;
  if (acked) {
    mtuLow_ = size;
    mtuLosses_ = 0;
    if (size > pathMtu_) {
      pathMtu_ = size;
      RaiseControllerDatagramSize(size);
    }
  } else if (++mtuLosses_ >= 3) {  // one loss may be chance; three say the path refuses it
    mtuHigh_ = size;
    mtuLosses_ = 0;
  } else {
    return;  // the same size again
  }
  // Halve the gap; close enough ends the search. One that stopped below the ceiling looks
  // again later.
  mtuProbe_ = mtuHigh_ - mtuLow_ > kMtuStep ? mtuLow_ + (mtuHigh_ - mtuLow_) / 2 : 0;
  const std::size_t ceiling = std::min<std::uint64_t>(cfg_.maxPathMtu, peer_.maxUdpPayloadSize);
  if (mtuProbe_ == 0 && pathMtu_ < ceiling) mtuSearchAgainAt_ = lastNow_ + kMtuSearchAgain;
}

// An acknowledged packet above the base size proves that large packets still get through, so the
// count of losses starts again. Smaller packets prove nothing about it, and neither does one older
// than a large packet already acknowledged.
void Connection::OnAppPacketAcked(const SentPacket& p) {
  if (static_cast<std::size_t>(p.bytes) <= cfg_.maxDatagramSize || p.pn <= largestLargeAcked_) return;
  largestLargeAcked_ = p.pn;
  largeLosses_ = 0;
}

void Connection::OnAppPacketLost(const SentPacket& p, Instant now) {
  // A loss before a later large packet that arrived is congestion or chance, not the size.
  if (p.mtuProbe || !p.inFlight || pathMtu_ <= cfg_.maxDatagramSize ||
      static_cast<std::size_t>(p.bytes) <= cfg_.maxDatagramSize || p.pn <= largestLargeAcked_)
    return;
  if (largeLosses_++ == 0) firstLargeLossSent_ = p.timeSent;
  // A black hole takes every large packet; a full queue drops runs of them while smaller ones
  // squeeze in, and a large one gets through within the round trip. So the losses must also
  // span a round trip of sending.
  if (largeLosses_ >= kBlackHoleLosses && p.timeSent - firstLargeLossSent_ >= rtt_.SmoothedRTT())
    OnMtuBlackHole(now);
}

// ccDatagramSize_ is the largest size the controller was told, not the one in use. It does not
// fall with pathMtu_, so finding the same size again after a black hole makes no second call.
void Connection::RaiseControllerDatagramSize(std::size_t size) {
  if (size <= ccDatagramSize_) return;
  ccDatagramSize_ = size;
  cc_->SetMaxDatagramSize(static_cast<ByteCount>(size));
}

void Connection::OnMtuBlackHole(Instant now) {
  ++mtuBlackHoles_;
  // The controller keeps the larger size: its interface only ever raises it.
  pathMtu_ = cfg_.maxDatagramSize;
  // Clearing mtuTried_ also disowns a probe still in flight: its size no longer matches, so
  // OnMtuProbe ignores the late result.
  mtuProbe_ = mtuTried_ = 0;
  mtuLosses_ = 0;
  largeLosses_ = 0;
  mtuSearchAgainAt_ = now + kMtuSearchAfterBlackHole;
}

// Hands out a result once: true for a validated address, false for one that timed out, empty when
// nothing is new. Reading clears it.
std::optional<bool> Connection::TakePathValidation() { return std::exchange(pathResult_, {}); }

// Builds a packet for the other path holding nothing but answers to its challenges, so that
// probing does not pull other traffic there. Pending answers are dropped even when nothing can be
// sent; a peer still interested will challenge again.
std::size_t Connection::NextProbeResponse(std::span<std::uint8_t> out, Instant now) {
  if (otherPathResponses_.empty() || !oneRtt_ || !handshakeComplete_ || state_ != State::kOpen) {
    otherPathResponses_.clear();
    return 0;
  }
  // Three times what came from there, at most.
  const std::size_t room =
      std::min<std::uint64_t>({out.size(), cfg_.maxDatagramSize, 3 * otherPathBytes_});
  otherPathBytes_ = 0;
  probeOnly_ = true;
  bool eliciting = false;
  const std::size_t n = BuildPacket(kAppSpace, out.data(), room, now, true, eliciting);
  probeOnly_ = false;
  otherPathResponses_.clear();
  return n;
}

// Compares the last 16 bytes with the token from the peer's parameters; without a token no
// datagram qualifies. CRYPTO_memcmp takes the same time wherever the bytes differ, so timing
// reveals nothing about the token.
bool Connection::IsStatelessReset(ByteView d) const {
  // The shortest reset is as long as the shortest short-header packet.
  if (d.size() < 21 || !peer_.statelessResetToken) return false;
  return CRYPTO_memcmp(d.data() + d.size() - 16, peer_.statelessResetToken->data(), 16) == 0;
}

void Connection::OnRetry(ByteView pkt, const Header& h) {
  // One Retry, before any answer from the server, with a token and a valid tag.
  if (retryScid_ || switchedDcid_ || h.token.empty() || !RetryValid(pkt, originalDcid_.View()))
    return;
  retryToken_.assign(h.token.begin(), h.token.end());
  // The ID in the Retry becomes our destination, and the Initial keys are derived again from it as
  // the server will do. switchedDcid_ stays false, because the server still picks its lasting ID
  // in its next packet. Packet numbers go on from where they were.
  retryScid_ = ConnectionId(h.scid);
  dcid_ = *retryScid_;
  const auto secrets = DeriveInitialSecrets(dcid_.View());
  auto& keys = spaces_[kInitialSpace].keys;
  keys.write = *DirectionKeys::New(InitialSuite(), secrets.client);
  keys.read = *DirectionKeys::New(InitialSuite(), secrets.server);
  // Everything sent in Initial packets goes again under the new keys.
  for (auto& p : loss_.Discard(Space::kInitial)) OnLost(kInitialSpace, p);
}

// Decrypts and applies one packet. The result says whether it was authentic, not whether it was
// accepted: duplicates and packets that break a rule also give true, since they do show that the
// peer holds our keys. Without keys for the packet it is dropped without an error.
bool Connection::ProcessPacket(std::span<std::uint8_t> pkt, const Header& h, Instant now) {
  const int space = SpaceOf(h.type);
  const bool zeroRtt = h.type == PacketType::kZeroRTT;
  packetDcid_ = ConnectionId(h.dcid);
  if (zeroRtt && !earlyRead_) return false;  // not offered, or refused
  auto& st = spaces_[space];
  if (st.discarded) return false;
  const HeaderProtection* hp = nullptr;
  if (zeroRtt) {
    hp = &earlyRead_->hp;
  } else if (space == kAppSpace) {
    if (!oneRtt_) return false;
    hp = &oneRtt_->ReadHp();
  } else {
    if (!st.keys.read) return false;
    hp = &st.keys.read->hp;
  }
  auto u = RemoveHeaderProtection(*hp, pkt.data(), h.packetLen, h.pnOffset);
  if (!u) return false;
  // The packet carries just the low bytes of its number, and the rest is taken from the largest
  // one received. After 1000, the single byte 0xea means 1002 (0x3ea), the candidate nearest to
  // the expected 1001.
  const std::uint64_t pn = DecodePacketNumber(st.largestReceived, u->truncatedPn, 8 * u->pnLen);
  const std::size_t hl = h.pnOffset + static_cast<std::size_t>(u->pnLen);
  Result<std::size_t> n;
  if (zeroRtt) {
    n = earlyRead_->cipher.Open(pn, pkt.data(), hl, h.packetLen - hl);
    if (!n) return false;
  } else if (space == kAppSpace) {
    n = oneRtt_->Open(u->first & 0x04, pn, pkt.data(), hl, h.packetLen - hl, now,
                      rtt_.Pto(std::chrono::milliseconds(peer_.maxAckDelayMs)));
    if (!n) {
      // A packet that merely fails to decrypt is dropped, as it may not come from the peer at all.
      // An error that carries a QUIC code is a real breach found by the key handling and closes
      // the connection.
      if (QuicOf(n.error())) Fail(n.error(), now);
      return false;
    }
  } else {
    n = st.keys.read->cipher.Open(pn, pkt.data(), hl, h.packetLen - hl);
    if (!n) return false;
  }
  // The check comes after decryption, because before it the number proves nothing. Returning true
  // keeps the datagram from being tested as a stateless reset.
  if (st.acks.IsDuplicate(pn)) return true;
  if (space == kAppSpace && static_cast<std::int64_t>(pn) > st.largestReceived) {
    newest_ = true;
    // The ID is noted for the current path only. OnPeerAddressChanged compares a packet from the
    // new address with it to see whether the peer changed IDs when it moved.
    if (!otherPath_) peerUsedDcid_ = packetDcid_;
  }
  // The reserved bits are checked only once the packet is authentic.
  const std::uint8_t reserved = (u->first & 0x80) ? 0x0c : 0x18;
  if (u->first & reserved) {
    Fail(Violation("reserved bits set"), now);
    return true;
  }
  // A client starts with a random destination ID and takes over the one the server chose, once.
  // This has to come before ProcessFrames, which may apply the transport parameters that are
  // checked against dcid_.
  if (cfg_.isClient && !switchedDcid_ && space != kAppSpace) {
    dcid_ = ConnectionId(h.scid);
    switchedDcid_ = true;
  }
  // A client can send Handshake packets only after it received our Initial, so its address is
  // proven and the threefold limit ends. Initial keys have no more use either.
  if (!cfg_.isClient && space == kHandshakeSpace) {
    peerAddressValidated_ = true;
    Discard(kInitialSpace);
  }
  const ByteView payload(pkt.data() + hl, *n);
  if (payload.empty()) {
    Fail(Violation("packet without frames"), now);
    return true;
  }
  bool ackEliciting = false;
  if (auto r = ProcessFrames(space, h.type, payload, ackEliciting, now); !r) {
    Fail(r.error(), now);
    return true;
  }
  if (st.discarded) return true;  // the handshake moved on while processing
  // The packet is recorded after its frames were applied, so we do not acknowledge data that was
  // refused.
  st.largestReceived = std::max<std::int64_t>(st.largestReceived, static_cast<std::int64_t>(pn));
  st.acks.OnPacketReceived(pn, ackEliciting, now, kLocalMaxAckDelay);
  st.newSinceAck = true;
  ArmIdle(now);
  lastActivity_ = now;
  // Opens the way for the next ack-eliciting packet we send to restart the idle timer once more.
  sentElicitingSinceReceive_ = false;
  return true;
}

// Applies the frames in order and stops at the first error, so earlier frames of a bad packet have
// already taken effect. A CONNECTION_CLOSE ends the pass too, because nothing behind it matters
// any more.
Result<void> Connection::ProcessFrames(int space, PacketType type, ByteView payload,
                                       bool& ackEliciting, Instant now) {
  Reader r(payload);
  while (!r.Empty()) {
    auto f = ParseFrame(r);
    if (!f) return Unexpected(f.error());
    if (!FrameAllowed(*f, type)) return Unexpected(Violation("frame not allowed here", TypeOf(*f)));
    ackEliciting |= AckEliciting(*f);
    if (!std::holds_alternative<PathChallengeFrame>(*f) &&
        !std::holds_alternative<PathResponseFrame>(*f) &&
        !std::holds_alternative<NewConnectionIdFrame>(*f) &&
        !std::holds_alternative<PaddingFrame>(*f))
      nonProbing_ = true;
    if (auto res = OnFrame(space, *f, now); !res) return res;
    if (state_ == State::kDraining) return {};
  }
  return {};
}

// Changes state for one frame. Answers are not sent from here: they are encoded into control_ or
// marked due and wait for the next packet. Stream pointers from PeerStream must not be used after
// CheckDone, which may erase the stream.
Result<void> Connection::OnFrame(int space, const Frame& frame, Instant now) {
  const std::uint64_t type = TypeOf(frame);
  if (const auto* a = std::get_if<AckFrame>(&frame)) return OnAckFrame(space, *a, now);
  if (const auto* c = std::get_if<CryptoFrame>(&frame)) {
    auto& st = spaces_[space];
    // The limit counts from what TLS has already taken, so after 1000 bytes read, data ending at
    // 66536 is still held and one byte more closes the connection. This bounds the memory
    // out-of-order handshake data can take.
    if (c->offset + c->data.size() > st.cryptoRecv.ReadOffset() + kCryptoBufferLimit)
      return Unexpected(
          TransportError(Code::kCryptoBufferExceeded, "CRYPTO data too far ahead", type));
    if (auto g = st.cryptoRecv.OnData(c->offset, c->data, false); !g) return Unexpected(g.error());
    std::uint8_t buf[4096];
    for (std::size_t k; (k = st.cryptoRecv.Read(buf)) > 0;) {
      if (auto p = tls_->Provide(LevelOf(space), ByteView(buf, k)); !p)
        return Unexpected(
            CloseError(false, false, kCryptoErrorBase + tls_->Alert(), type, p.error().Message()));
    }
    // The handshaker's output is collected before asking whether it is done, so the 1-RTT keys and
    // the peer's parameters are in place when OnHandshakeComplete runs.
    if (auto d = DriveTls(); !d) return d;
    if (tls_->Done() && !handshakeComplete_) return OnHandshakeComplete(now);
    return {};
  }
  if (const auto* s = std::get_if<StreamFrame>(&frame)) return OnStreamFrame(*s);
  if (const auto* rs = std::get_if<ResetStreamFrame>(&frame)) {
    auto s = PeerStream(rs->streamId, false);
    if (!s) return Unexpected(s.error());
    // A null stream is one that was finished and released; a late frame for it is normal and is
    // ignored.
    if (!*s) return {};
    auto g = (*s)->recv->OnReset(rs->finalSize, rs->errorCode);
    if (!g) return Unexpected(g.error());
    // Bytes up to the final size count against the connection's window whether they arrived or
    // not, so the result of the reset is charged just as OnStreamFrame charges new data.
    if (auto r = flow_->OnReceived(*g); !r) return r;
    StreamEvent(rs->streamId);
    CheckDone(rs->streamId);
    return {};
  }
  if (const auto* ss = std::get_if<StopSendingFrame>(&frame)) {
    auto s = PeerStream(ss->streamId, true);
    if (!s) return Unexpected(s.error());
    // A stream is reset once, so a repeated STOP_SENDING queues no second RESET_STREAM. The stored
    // stopCode makes Write and Writable report the peer's code instead of a general state error.
    if (!*s || (*s)->send->IsReset()) return {};
    (*s)->stopCode = ss->errorCode;
    (*s)->send->Reset();
    StreamEvent(ss->streamId);
    Bytes f;
    AppendFrame(f, ResetStreamFrame{ss->streamId, ss->errorCode, (*s)->send->SentOffset()});
    control_.push_back(std::move(f));
    CheckDone(ss->streamId);
    return {};
  }
  if (const auto* md = std::get_if<MaxDataFrame>(&frame)) {
    // No stream needs marking here: one short of connection credit alone stays in sending_. One
    // blocked by its own limit has left the list, which is why MAX_STREAM_DATA marks it again.
    flow_->OnMaxData(md->max);
    return {};
  }
  if (const auto* msd = std::get_if<MaxStreamDataFrame>(&frame)) {
    auto s = PeerStream(msd->streamId, true);
    if (!s) return Unexpected(s.error());
    if (*s) {
      (*s)->send->OnMaxStreamData(msd->max);
      MarkSending(msd->streamId, **s);
    }
    return {};
  }
  if (const auto* ms = std::get_if<MaxStreamsFrame>(&frame)) {
    auto& lim = peerStreamLimit_[ms->bidi ? 0 : 1];
    // Frames can arrive out of order, so a smaller limit than one already granted is ignored.
    lim = std::max(lim, ms->max);
    return {};
  }
  if (const auto* sb = std::get_if<StreamsBlockedFrame>(&frame)) {
    // Blocked below what we allow: our MAX_STREAMS has not reached the peer yet; say it again.
    const int k = sb->bidi ? 0 : 1;
    if (sb->limit < remoteLimit_[k]) maxStreamsDue_[k] = true;
    return {};
  }
  if (const auto* sdb = std::get_if<StreamDataBlockedFrame>(&frame)) {
    // Called for its checks and because it opens a peer stream first heard of here. No window is
    // raised in answer; that follows from reading.
    auto s = PeerStream(sdb->streamId, false);
    if (!s) return Unexpected(s.error());
    return {};
  }
  if (const auto* nc = std::get_if<NewConnectionIdFrame>(&frame)) {
    if (dcid_.Empty()) return Unexpected(Violation("NEW_CONNECTION_ID to a zero-length ID", type));
    for (auto it = peerCids_.begin(); it != peerCids_.end();) {
      if (it->first < nc->retirePriorTo) {
        Bytes f;
        AppendFrame(f, RetireConnectionIdFrame{it->first});
        control_.push_back(std::move(f));
        it = peerCids_.erase(it);
      } else {
        ++it;
      }
    }
    // Old IDs were retired first, so the count at the end sees only what stays. With 0 in use and
    // 1 spare, a new 2 that retires those below 1 leaves 1 in use and 2 spare, which fits. Storing
    // it first and counting at once would refuse that.
    if (nc->seq >= nc->retirePriorTo) peerCids_.emplace(nc->seq, nc->cid);
    // The ID in use was retired: move to the lowest one left and retire ours.
    if (dcidSeq_ < nc->retirePriorTo && !peerCids_.empty()) {
      Bytes f;
      AppendFrame(f, RetireConnectionIdFrame{dcidSeq_});
      control_.push_back(std::move(f));
      dcidSeq_ = peerCids_.begin()->first;
      dcid_ = peerCids_.begin()->second;
      peerCids_.erase(peerCids_.begin());
    }
    // The ID in use counts too; we allow the default two.
    if (peerCids_.size() + 1 > 2)
      return Unexpected(
          TransportError(Code::kConnectionIdLimitError, "too many connection IDs", type));
    return {};
  }
  if (const auto* pc = std::get_if<PathChallengeFrame>(&frame)) {
    // The answer goes back on the path the challenge came from.
    if (otherPath_) {
      // At most four answers wait for the other path; further challenges go unanswered until
      // NextProbeResponse empties the list.
      if (otherPathResponses_.size() < 4) otherPathResponses_.push_back(pc->data);
      return {};
    }
    Bytes f;
    AppendFrame(f, PathResponseFrame{pc->data});
    control_.push_back(std::move(f));
    return {};
  }
  if (const auto* pr = std::get_if<PathResponseFrame>(&frame)) {
    // Only the newest challenge counts. Clearing it also stops the validation timer and keeps
    // OnLost from repeating the challenge, and pathValidated_ lifts the sending limit and lets MTU
    // probes go.
    if (challenge_ && pr->data == *challenge_) {
      challenge_.reset();
      challengeDue_ = false;
      pathValidated_ = true;
      pathResult_ = true;
      ++pathsValidated_;
    }
    return {};
  }
  if (const auto* cc = std::get_if<ConnectionCloseFrame>(&frame)) {
    // The reason is copied because the frame views the packet's buffer. While draining nothing is
    // sent, not even an answer; the state just lasts three probe time-outs, so that late packets
    // still find the connection.
    closeError_ = CloseError(cc->application, true, cc->code, cc->frameType,
                             std::string(cc->reason.begin(), cc->reason.end()));
    state_ = State::kDraining;
    closeDeadline_ = now + 3 * rtt_.Pto(Duration{});
    return {};
  }
  if (std::holds_alternative<HandshakeDoneFrame>(frame)) {
    if (!cfg_.isClient) return Unexpected(Violation("HANDSHAKE_DONE from a client", type));
    // The server repeats this frame when it is lost, so a client may see it more than once and
    // acts on the first.
    if (!confirmed_) {
      confirmed_ = true;
      Discard(kHandshakeSpace);
      IssueIds();
    }
    return {};
  }
  if (const auto* nt = std::get_if<NewTokenFrame>(&frame)) {
    if (!cfg_.isClient) return Unexpected(Violation("NEW_TOKEN from a client", type));
    if (newTokens_.size() >= 4) newTokens_.pop_front();
    newTokens_.emplace_back(nt->token.begin(), nt->token.end());
    return {};
  }
  if (const auto* d = std::get_if<DatagramFrame>(&frame)) {
    if (cfg_.maxDatagramFrameSize == 0 || FrameSize(frame) > cfg_.maxDatagramFrameSize)
      return Unexpected(Violation("unexpected DATAGRAM", type));
    // When the queue is full the new arrival is dropped, unlike in SendDatagram, where the oldest
    // makes room.
    if (datagrams_.size() < kDatagramQueue) datagrams_.emplace_back(d->data.begin(), d->data.end());
    return {};
  }
  if (const auto* rc = std::get_if<RetireConnectionIdFrame>(&frame)) {
    if (rc->seq >= nextLocalCidSeq_)
      return Unexpected(Violation("RETIRE_CONNECTION_ID of an unknown ID", type));
    auto it = localCids_.find(rc->seq);
    if (it == localCids_.end()) return {};  // retired before
    if (it->second == packetDcid_)
      return Unexpected(Violation("RETIRE_CONNECTION_ID of the ID it was sent to", type));
    retiredLocalIds_.push_back(it->second);
    localCids_.erase(it);
    // Issues a replacement, so the peer keeps enough IDs to move with.
    IssueIds();
    return {};
  }
  return {};  // PADDING, PING, DATA_BLOCKED, STREAMS_BLOCKED
}

// Settles what an acknowledgement says about our packets: acknowledged parts are released, lost
// ones are queued again, and the congestion controller hears of both afterwards. A frame that
// brings no news ends early.
Result<void> Connection::OnAckFrame(int space, const AckFrame& a, Instant now) {
  const Duration delay =
      std::chrono::microseconds(a.ackDelay << std::min<std::uint64_t>(peer_.ackDelayExponent, 20));
  auto out = loss_.OnAck(AsSpace(space), a, delay, now, LossContext());
  if (!out) return Unexpected(out.error());
  if (out->acked.empty() && out->lost.empty()) return {};
  auto& st = spaces_[space];
  std::vector<AckedPacketInfo> ackedInfo;
  std::vector<LostPacketInfo> lostInfo;
  for (auto& p : out->acked) {
    if (space == kAppSpace && oneRtt_) oneRtt_->OnPacketAcked(static_cast<std::uint64_t>(p.pn));
    // The peer has now seen our acknowledgement up to this number, so those ranges need not be
    // repeated in later ACK frames.
    if (p.ackLargest) st.acks.OnAckAcknowledged(*p.ackLargest);
    for (const auto& c : p.stream) {
      auto it = streams_.find(c.streamId);
      if (it != streams_.end() && it->second.send) {
        it->second.send->OnAcked(c);
        StreamEvent(c.streamId);
        // CheckDone may erase the stream, so it comes last and the iterator is not touched after
        // it.
        if (it->second.send->AllAcked()) CheckDone(c.streamId);
      }
    }
    for (const auto& c : p.crypto) st.cryptoSend.OnAcked(StreamChunk{0, c.offset, c.length, false});
    if (p.inFlight) ackedInfo.push_back({p.pn, p.bytes, Instant{}});
    if (p.mtuProbe) OnMtuProbe(p.bytes, true);
    if (space == kAppSpace) OnAppPacketAcked(p);
  }
  for (auto& p : out->lost) {
    // A lost MTU probe says something about size and not about congestion, so the controller does
    // not hear of it. OnMtuProbe does.
    if (p.inFlight && !p.mtuProbe) lostInfo.push_back({p.pn, p.bytes});
    if (p.mtuProbe) OnMtuProbe(p.bytes, false);
    if (space == kAppSpace) OnAppPacketLost(p, now);
    OnLost(space, p);
  }
  // The controller hears acknowledgements before losses, both with the bytes in flight before this
  // frame, so the order in which packets were listed does not sway it. One that takes whole events
  // gets the same lists again in a single call.
  if (out->largestNewlyAcked && out->rttUpdated) cc_->MaybeExitSlowStart();
  for (const auto& i : ackedInfo)
    cc_->OnPacketAcked(i.packetNumber, i.bytesAcked, out->priorInFlight, now);
  for (const auto& i : lostInfo)
    cc_->OnCongestionEvent(i.packetNumber, i.bytesLost, out->priorInFlight);
  if (ccEx_ && (!ackedInfo.empty() || !lostInfo.empty()))
    ccEx_->OnCongestionEventEx(out->priorInFlight, now, ackedInfo, lostInfo);
  return {};
}

// Sends lost content again, not the lost packet: each piece goes back to where it came from and
// travels in a later packet. Control frames were kept as encoded bytes and are parsed again, so
// that those with a value that may have changed can be rebuilt from current state.
void Connection::OnLost(int space, SentPacket& p) {
  auto& st = spaces_[space];
  for (const auto& c : p.stream) {
    auto it = streams_.find(c.streamId);
    if (it != streams_.end() && it->second.send) {
      it->second.send->OnLost(c);
      MarkSending(c.streamId, it->second);
    }
  }
  for (const auto& c : p.crypto) st.cryptoSend.OnLost(StreamChunk{0, c.offset, c.length, false});
  Reader r(p.control);
  while (!r.Empty()) {
    const std::size_t at = r.Pos();
    auto f = ParseFrame(r);
    if (!f) break;
    if (std::holds_alternative<MaxDataFrame>(*f)) {
      // A lost MAX_DATA is sent again with the current limit (never 0, which would leave the
      // peer blocked at the limit it last heard of).
      maxDataDue_ = flow_->MaybeRaiseLimit(Instant{}, Duration{}).value_or(flow_->RecvLimit());
      continue;
    }
    if (std::holds_alternative<HandshakeDoneFrame>(*f)) {
      handshakeDoneQueued_ = true;
      continue;
    }
    if (std::holds_alternative<PathResponseFrame>(*f)) continue;  // answers are not repeated
    if (std::holds_alternative<PathChallengeFrame>(*f)) {
      if (challenge_) challengeDue_ = true;
      continue;
    }
    if (const auto* ms = std::get_if<MaxStreamsFrame>(&*f)) {
      // Marked as due without its number: BuildPacket reads remoteLimit_ when it writes the frame,
      // so the newest limit goes out.
      maxStreamsDue_[ms->bidi ? 0 : 1] = true;
      continue;
    }
    if (const auto* sb = std::get_if<StreamsBlockedFrame>(&*f)) {
      // Sent again only while we are still blocked at that limit.
      const int k = sb->bidi ? 0 : 1;
      if (streamsBlockedSent_[k] == sb->limit && nextLocal_[k] >= peerStreamLimit_[k])
        streamsBlockedDue_[k] = true;
      continue;
    }
    if (const auto* msd = std::get_if<MaxStreamDataFrame>(&*f)) {
      auto it = streams_.find(msd->streamId);
      // Once the final size is known the peer needs no more credit on this stream.
      if (it != streams_.end() && it->second.recv && !it->second.recv->FinalSizeKnown())
        maxStreamDataDue_[msd->streamId] = it->second.recv->Limit();
      continue;
    }
    // The remaining kinds hold values that do not change, such as resets and connection IDs, so
    // their bytes are queued again as they were.
    control_.emplace_back(p.control.begin() + static_cast<std::ptrdiff_t>(at),
                          p.control.begin() + static_cast<std::ptrdiff_t>(r.Pos()));
  }
}

// Finds the stream a frame names and checks that the peer may send such a frame for it. There are
// three results: an error for a breach, null for a stream that once existed and is gone, and the
// stream itself. forSending means that the frame concerns our sending side.
Result<Connection::Stream*> Connection::PeerStream(std::uint64_t id, bool forSending) {
  const bool local = IsClientInitiated(id) == cfg_.isClient;
  const bool uni = !IsBidirectional(id);
  const int kind = uni ? 1 : 0;
  // The low two bits hold the initiator and the direction, the rest counts. ID 14 is binary 1110:
  // the fourth (index 3) unidirectional stream opened by the client.
  const std::uint64_t index = id >> 2;
  if (local) {
    if (index >= nextLocal_[kind] || (uni && !forSending))
      return Unexpected(TransportError(Code::kStreamStateError, "frame for a stream not open"));
  } else {
    if (uni && forSending)
      return Unexpected(TransportError(Code::kStreamStateError, "frame for a receive-only stream"));
    if (index >= remoteLimit_[kind])
      return Unexpected(TransportError(Code::kStreamLimitError, "stream beyond the limit"));
    // Opening a stream also opens the lower ones of its kind, whose frames may still be on the
    // way. If 8 arrives first, then 0, 4 and 8 are created and offered for accepting in that
    // order.
    while (remoteOpened_[kind] <= index) {
      const std::uint64_t sid = remoteOpened_[kind]++ << 2 | (id & 3);
      Stream s;
      s.recv.emplace(cfg_.streamWindow, cfg_.maxStreamWindow, &blockCache_);
      // Local and remote are seen from the sender of the parameters, so for a stream the peer
      // opened its local limit applies. OpenStream uses the remote one for the same reason.
      if (!uni) s.send.emplace(peer_.initialMaxStreamDataBidiLocal, &blockCache_);
      streams_.emplace(sid, std::move(s));
      acceptQueue_[kind].push_back(sid);
    }
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  return &it->second;
}

Result<void> Connection::OnStreamFrame(const StreamFrame& f) {
  auto s = PeerStream(f.streamId, false);
  if (!s) return Unexpected(s.error());
  if (!*s) return {};
  if (!(*s)->recv)
    return Unexpected(TransportError(Code::kStreamStateError, "STREAM on a send-only stream"));
  auto grew = (*s)->recv->OnData(f.offset, f.data, f.fin);
  if (!grew) return Unexpected(grew.error());
  StreamEvent(f.streamId);
  // The connection's window is charged only with what the stream's received length grew by, so
  // repeated data costs nothing twice.
  if (auto r = flow_->OnReceived(*grew); !r) return r;
  if ((*s)->stopped) {
    // Nobody reads it: consume it at once so the windows keep moving.
    std::uint8_t sink[4096];
    for (std::size_t n; (n = (*s)->recv->Read(sink)) > 0;) flow_->OnConsumed(n);
    if ((*s)->recv->FinalSizeKnown()) CheckDone(f.streamId);
  }
  return {};
}

// Opens a stream of ours without telling the peer, who learns of it from the first frame. This
// also works before the handshake completes when early data can go, with the remembered limits.
// The limit error is not final, since MAX_STREAMS may raise the limit later.
Result<std::uint64_t> Connection::OpenStream(bool bidi) {
  const int kind = bidi ? 0 : 1;
  if (state_ != State::kOpen && !EarlyDataAvailable())
    return Unexpected(Error::New("quic: connection not open"));
  if (nextLocal_[kind] >= peerStreamLimit_[kind]) {
    // The peer hears once per limit that we would open more.
    if (state_ == State::kOpen && streamsBlockedSent_[kind] != peerStreamLimit_[kind]) {
      streamsBlockedSent_[kind] = peerStreamLimit_[kind];
      streamsBlockedDue_[kind] = true;
    }
    return Unexpected(StreamLimitError());
  }
  // Index, initiator and direction make up the ID. A server's third unidirectional stream is 2 <<
  // 2 | 1 | 2 = 11.
  const std::uint64_t id = nextLocal_[kind]++ << 2 | (cfg_.isClient ? 0 : 1) | (bidi ? 0 : 2);
  Stream s;
  s.send.emplace(bidi ? peer_.initialMaxStreamDataBidiRemote : peer_.initialMaxStreamDataUni,
                 &blockCache_);
  if (bidi) s.recv.emplace(cfg_.streamWindow, cfg_.maxStreamWindow, &blockCache_);
  s.accepted = true;
  streams_.emplace(id, std::move(s));
  return id;
}

// Takes the data whatever the windows say; a caller that wants to bound memory asks WriteRoom
// first. The stop code is tested before the general check because a stopped stream is also reset,
// and the caller should learn the peer's reason. Empty data with fin just ends the stream.
Result<void> Connection::Write(std::uint64_t id, ByteView data, bool fin) {
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.stopCode)
    return Unexpected(StreamStoppedError(*it->second.stopCode));
  if (it == streams_.end() || !it->second.send || it->second.send->IsReset() ||
      it->second.send->Finished())
    return Unexpected(TransportError(Code::kStreamStateError, "stream not writable"));
  it->second.send->Write(data);
  if (fin) it->second.send->Finish();
  MarkSending(id, it->second);
  return {};
}

// Hands out data in order and gives the peer new credit for it. Once the peer has reset the stream
// the error is returned even if data is still held.
Result<std::size_t> Connection::Read(std::uint64_t id, std::span<std::uint8_t> out, bool& fin) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.recv)
    return Unexpected(TransportError(Code::kStreamStateError, "stream not readable"));
  auto& r = *it->second.recv;
  if (r.ResetCode()) return Unexpected(StreamResetError(*r.ResetCode()));
  const std::size_t n = r.Read(out);
  fin = r.Finished();
  if (n) {
    flow_->OnConsumed(n);
    // The new limit is stored under the stream's ID, so several reads before the next packet cost
    // one frame with the latest value. No time is passed in, so the time of the last NextDatagram
    // or OnTimeout serves.
    if (auto lim = r.MaybeRaiseLimit(lastNow_, rtt_.SmoothedRTT())) maxStreamDataDue_[id] = *lim;
    if (auto lim = flow_->MaybeRaiseLimit(lastNow_, rtt_.SmoothedRTT())) maxDataDue_ = *lim;
  }
  if (fin && !it->second.finDelivered) {
    it->second.finDelivered = true;
    // This may erase the stream, so nothing after it may use the iterator or the receive side.
    CheckDone(id);
  }
  return n;
}

bool Connection::ReadReady(std::uint64_t id) const {
  auto it = streams_.find(id);
  // An unknown stream counts as ready, so that a waiting reader calls Read and gets the error
  // instead of waiting for ever.
  if (it == streams_.end() || !it->second.recv) return true;
  const auto& r = *it->second.recv;
  return r.ResetCode() || r.Readable() > 0 || r.Finished();
}

std::size_t Connection::Unacknowledged(std::uint64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() || !it->second.send ? 0 : it->second.send->Buffered();
}

std::size_t Connection::WriteRoom(std::uint64_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.send) return 0;
  const auto& send = *it->second.send;
  const std::size_t held = send.Buffered(), unsent = send.Unsent();
  // Besides applying the limits, this keeps the unsigned subtractions below from wrapping. With
  // limits of 256 KiB held and 64 KiB unsent, and 200 and 40 KiB in use, there is room for 24 KiB.
  if (held >= cfg_.streamSendBuffer || unsent >= cfg_.streamUnsentLimit) return 0;
  return std::min(cfg_.streamSendBuffer - held, cfg_.streamUnsentLimit - unsent);
}

void Connection::SendNewToken(ByteView token) {
  if (cfg_.isClient || token.empty()) return;
  Bytes f;
  AppendFrame(f, NewTokenFrame{token});
  control_.push_back(std::move(f));
}

std::optional<Bytes> Connection::TakeNewToken() {
  if (newTokens_.empty()) return std::nullopt;
  Bytes t = std::move(newTokens_.front());
  newTokens_.pop_front();
  return t;
}

// Gives up the receiving side. Data that still arrives is read and thrown away in OnStreamFrame.
// STOP_SENDING is queued only while the final size is unknown; after that the peer has no more new
// data to hold back. A second call does nothing.
Result<void> Connection::StopReading(std::uint64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.recv)
    return Unexpected(TransportError(Code::kStreamStateError, "stream not readable"));
  auto& s = it->second;
  if (s.stopped) return {};
  s.stopped = true;
  // What is held counts as consumed, so the connection's window keeps moving.
  std::uint8_t sink[4096];
  for (std::size_t n; (n = s.recv->Read(sink)) > 0;) flow_->OnConsumed(n);
  if (!s.recv->FinalSizeKnown()) {
    Bytes f;
    AppendFrame(f, StopSendingFrame{id, code});
    control_.push_back(std::move(f));
  }
  CheckDone(id);
  return {};
}

Result<void> Connection::ResetWriting(std::uint64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.send)
    return Unexpected(TransportError(Code::kStreamStateError, "stream not writable"));
  auto& send = *it->second.send;
  // Once everything was acknowledged there is nothing to abandon, and a repeated reset would add
  // nothing. Otherwise the offset reached so far is the final size the peer uses for its
  // accounting.
  if (send.IsReset() || send.AllAcked()) return {};
  send.Reset();
  Bytes f;
  AppendFrame(f, ResetStreamFrame{id, code, send.SentOffset()});
  control_.push_back(std::move(f));
  CheckDone(id);
  return {};
}

std::size_t Connection::MaxDatagramPayload() const {
  if (!(peerParamsApplied_ || earlyParams_) || peer_.maxDatagramFrameSize == 0 ||
      cfg_.maxDatagramFrameSize == 0)
    return 0;
  // A short header, the largest packet number, the tag and the frame's type and length.
  const std::size_t overhead = 1 + dcid_.Size() + 4 + kAeadTagLen + 1 + 2;
  std::size_t room = pathMtu_ > overhead ? pathMtu_ - overhead : 0;
  if (room >= 16384) room -= 2;  // the length field takes 4 bytes
  room = std::min<std::size_t>(room,
                               peer_.maxDatagramFrameSize > 3 ? peer_.maxDatagramFrameSize - 3 : 0);
  return room;
}

Result<void> Connection::SendDatagram(ByteView payload) {
  const std::size_t max = MaxDatagramPayload();
  if (payload.size() > max) return Unexpected(DatagramTooLargeError(max));
  // Unsent datagrams beyond the queue are dropped oldest first, as the network would.
  if (outDatagrams_.size() >= kDatagramQueue) outDatagrams_.pop_front();
  outDatagrams_.emplace_back(payload.begin(), payload.end());
  return {};
}

std::optional<Bytes> Connection::ReceiveDatagram() {
  if (datagrams_.empty()) return std::nullopt;
  Bytes d = std::move(datagrams_.front());
  datagrams_.pop_front();
  return d;
}

std::optional<std::uint64_t> Connection::AcceptStream(bool bidi) {
  auto& q = acceptQueue_[bidi ? 0 : 1];
  if (q.empty()) return std::nullopt;
  const std::uint64_t id = q.front();
  q.pop_front();
  return id;
}

Result<void> Connection::Writable(std::uint64_t id) const {
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.stopCode)
    return Unexpected(StreamStoppedError(*it->second.stopCode));
  if (it == streams_.end() || !it->second.send || it->second.send->IsReset() ||
      it->second.send->Finished())
    return Unexpected(TransportError(Code::kStreamStateError, "stream not writable"));
  return {};
}

// Says that the application is done with the stream; the stream itself goes once both sides are
// over. An open sending side is ended in order, so data already written still goes out, and an
// unfinished receiving side is stopped.
void Connection::ReleaseStream(std::uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& s = it->second;
  s.released = true;
  if (s.send && !s.send->IsReset() && !s.send->Finished()) {
    s.send->Finish();
    MarkSending(id, s);
  }
  // StopReading may already erase the stream, so s must not be used after this. The last call
  // looks the ID up again and copes with its absence.
  if (s.recv && !s.stopped && !s.recv->FinalSizeKnown()) (void)StopReading(id, 0);
  CheckDone(id);
}

// Decides whether a stream is over and frees it, so any caller's pointer or iterator to the stream
// may be dead on return. Two things happen at different times: the peer gets its stream credit
// back when both sides end, while the entry itself waits until the application has released it.
void Connection::CheckDone(std::uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  StreamEvent(id);
  auto& s = it->second;
  // A receive side is over once its end was read, or its final size is known and nobody
  // will read (stopped) or can read (reset) the rest; a send side once all was acknowledged
  // or it was reset.
  const bool recvOver =
      !s.recv || s.finDelivered || (s.recv->FinalSizeKnown() && (s.stopped || s.recv->ResetCode()));
  const bool sendOver = !s.send || s.send->AllAcked() || s.send->IsReset();
  if (!recvOver || !sendOver) return;
  if (!s.credited && IsClientInitiated(id) != cfg_.isClient) {
    // Guards against counting a stream twice while it waits for release. The limit is the
    // configured number plus the streams closed: 100 allowed and 3 closed make 103, so 100 may be
    // open at once.
    s.credited = true;
    const int kind = IsBidirectional(id) ? 0 : 1;
    ++remoteClosed_[kind];
    remoteLimit_[kind] =
        (kind ? cfg_.maxIncomingUniStreams : cfg_.maxIncomingStreams) + remoteClosed_[kind];
    maxStreamsDue_[kind] = true;
  }
  if (!s.released) return;
  maxStreamDataDue_.erase(id);
  // sending_ holds plain pointers to streams, so its entry has to be emptied before the stream is
  // erased.
  if (s.sending) {
    auto at = std::lower_bound(sending_.begin(), sending_.end(), id,
                               [](const auto& e, std::uint64_t v) { return e.first < v; });
    if (at != sending_.end() && at->first == id) DropSending(at - sending_.begin());
  }
  streams_.erase(it);
}

// Puts a stream into the list BuildPacket serves, which is sorted by ID with one entry for each
// stream. The sending flag makes repeated calls cheap.
void Connection::MarkSending(std::uint64_t id, Stream& s) {
  if (s.sending || !s.send) return;
  s.sending = true;
  // New streams have the highest IDs: most insertions append.
  if (sending_.empty() || sending_.back().first < id) {
    sending_.emplace_back(id, &s);
    return;
  }
  auto at = std::lower_bound(sending_.begin(), sending_.end(), id,
                             [](const auto& e, std::uint64_t v) { return e.first < v; });
  if (at != sending_.end() && at->first == id) {  // its entry left and waits for compaction
    at->second = &s;
    --droppedSending_;
    return;
  }
  sending_.emplace(at, id, &s);
}

// Leaves a hole instead of removing the entry, so positions do not shift while BuildPacket walks
// the list by index. MarkSending can refill the hole and CompactSending clears holes away.
void Connection::DropSending(std::size_t pos) {
  auto& e = sending_[pos];
  if (!e.second) return;
  e.second->sending = false;
  e.second = nullptr;
  ++droppedSending_;
}

// Waits until half the entries are holes, so the cost of moving them is spread over many drops.
// rrStart_ is moved along: in A, hole, B, hole with the next turn at position 2, B ends up at
// position 1 and so does the turn.
void Connection::CompactSending() {
  if (droppedSending_ == 0 || 2 * droppedSending_ < sending_.size()) return;
  std::size_t keep = 0, start = 0;
  for (std::size_t i = 0; i < sending_.size(); ++i) {
    if (i == rrStart_) start = keep;
    if (sending_[i].second) sending_[keep++] = sending_[i];
  }
  rrStart_ = rrStart_ >= sending_.size() ? keep : start;
  sending_.resize(keep);
  droppedSending_ = 0;
}

bool Connection::AnySending(std::uint64_t credit) const {
  // From where the next pass starts: the streams before it were just served or left.
  const std::size_t n = sending_.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Stream* s = sending_[(rrStart_ + i) % n].second;
    if (s && s->send->HasData(credit)) return true;
  }
  return false;
}

// Says that something waits, not that it may go: apart from acknowledgements and probes,
// BuildPacket still asks the congestion controller and can return 0. CRYPTO data is tested with
// unlimited credit because flow control does not apply to it.
bool Connection::WantsToSend(int space, Instant now) const {
  const auto& st = spaces_[space];
  if (st.acks.AckDue(now) || st.probes > 0) return true;
  if (st.cryptoSend.HasData(kMaxVarint)) return true;
  if (space != kAppSpace) return false;
  if (handshakeDoneQueued_ || !control_.empty() || maxDataDue_ || !maxStreamDataDue_.empty() ||
      maxStreamsDue_[0] || maxStreamsDue_[1] || streamsBlockedDue_[0] || streamsBlockedDue_[1] ||
      pingDue_ || !outDatagrams_.empty())
    return true;
  return AnySending(flow_->Credit());
}

// Writes one protected packet and registers it for loss detection; 0 means that none was made. The
// caller must have made sure that write keys for the space exist. padToFull fills the room given,
// and a path challenge can turn it on midway.
std::size_t Connection::BuildPacket(int space, std::uint8_t* out, std::size_t room, Instant now,
                                    bool padToFull, bool& ackEliciting) {
  auto& st = spaces_[space];
  ackEliciting = false;
  // One counter serves all spaces, so numbers within a space may have gaps but still rise and are
  // not used twice. It moves on only after a packet was really built.
  const auto pn = nextPn_;
  const int pnLen = PacketNumberLen(pn, loss_.LargestAcked(AsSpace(space)));
  const bool zeroRtt = space == kAppSpace && cfg_.isClient && !handshakeComplete_;
  const PacketType type = space == kInitialSpace     ? PacketType::kInitial
                          : space == kHandshakeSpace ? PacketType::kHandshake
                          : zeroRtt                  ? PacketType::kZeroRTT
                                                     : PacketType::kOneRTT;
  const std::size_t hl =
      type == PacketType::kOneRTT
          ? 1 + dcid_.Size() + static_cast<std::size_t>(pnLen)
          : LongHeaderLen(type, dcid_.Size(), scid_.Size(),
                          type == PacketType::kInitial ? retryToken_.size() : 0, pnLen);
  // Too little room is refused before the subtraction below, which is unsigned and would wrap. The
  // extra 32 bytes avoid packets that are nearly all header.
  if (room < hl + kAeadTagLen + 32) return 0;
  // A long header's Length field takes 2 bytes; a short header has none, so a 1-RTT packet
  // fills what the path carries.
  const std::size_t maxPayload = type == PacketType::kOneRTT
                                     ? room - hl - kAeadTagLen
                                     : std::min<std::size_t>(room - hl - kAeadTagLen, 16000);
  // Frames are built in `payload`; stream data is copied straight into the packet at the end
  // (`pieces`, each at its place in `payload`), so it is copied once.
  Bytes& payload = payloadScratch_;
  payload.clear();
  payload.reserve(maxPayload);
  auto& pieces = pieceScratch_;
  pieces.clear();
  std::size_t deferred = 0;  // bytes of the pieces
  // Where the ACK frame ends: every frame after it elicits an acknowledgement (all but ACK,
  // PADDING and CONNECTION_CLOSE do, and those go only first or alone).
  std::size_t ackEnd = 0;
  SentPacket sp;
  auto left = [&] { return maxPayload - payload.size() - deferred; };

  if (mtuProbeOnly_) {
    AppendFrame(payload, PingFrame{});  // padded to the size probed; not sent again if lost
    sp.mtuProbe = true;
  } else if (probeOnly_) {
    for (const auto& d : otherPathResponses_) {
      if (FrameSize(PathResponseFrame{d}) > left()) break;
      AppendFrame(payload, PathResponseFrame{d});
    }
  } else if (state_ == State::kClosing) {
    ConnectionCloseFrame f = *closeFrame_;
    f.reason = ByteView(reinterpret_cast<const std::uint8_t*>(closeReason_.data()),
                        std::min<std::size_t>(closeReason_.size(), 512));
    // Outside 1-RTT an application close would expose its code: send APPLICATION_ERROR.
    if (f.application && space != kAppSpace) {
      f = ConnectionCloseFrame{false, static_cast<std::uint64_t>(Code::kApplicationError), 0, {}};
    }
    AppendFrame(payload, f);
  } else {
    // An acknowledgement goes along with any packet once something new has arrived, even before it
    // is due, and does not depend on the congestion window. 0-RTT packets may not carry one. If it
    // does not fit, its state stays as it was for a later packet.
    if (!zeroRtt && st.acks.HasRanges() && (st.newSinceAck || st.acks.AckDue(now))) {
      const AckFrame a = st.acks.Build(now, 3);
      if (FrameSize(a) <= left()) {
        AppendFrame(payload, a);
        sp.ackLargest = a.Largest();
        ackEnd = payload.size();
        st.acks.OnAckSent();
        st.newSinceAck = false;
      }
    }
    const bool probing = st.probes > 0;
    // Probes pass the window and the pacer: they are sent because acknowledgements have stopped,
    // and waiting for the window to open could then last for ever.
    const bool mayElicit =
        probing || (cc_->CanSend(loss_.BytesInFlight()) && cc_->HasPacingBudget(now));
    if (mayElicit) {
      // Set when a STREAM frame without a length ends the packet.
      bool full = false;
      // Handshake data first, then (1-RTT) control frames, then stream data.
      while (left() > 16) {
        // The 16 bytes held back cover the frame's header: 1 for the type, up to 8 for the offset
        // and at most 4 for the length make 13. The stream ID 0 is only a filler, since CRYPTO
        // frames have none.
        auto c = st.cryptoSend.NextChunk(0, left() - 16, kMaxVarint);
        if (!c) break;
        AppendVarint(payload, frametype::kCrypto);
        AppendVarint(payload, c->offset);
        AppendVarint(payload, c->length);
        const std::size_t at = payload.size();
        payload.resize(at + c->length);
        st.cryptoSend.CopyOut(c->offset, c->length, payload.data() + at);
        sp.crypto.push_back({c->offset, c->length});
      }
      if (space == kAppSpace) {
        // Appends a frame and keeps a copy of its bytes in the packet's record, from which OnLost
        // rebuilds it. A false result means no room, and the callers then leave their due flag set
        // for the next packet.
        auto control = [&](const Frame& f) {
          if (FrameSize(f) > left()) return false;
          const std::size_t at = payload.size();
          AppendFrame(payload, f);
          sp.control.insert(sp.control.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                            payload.end());
          return true;
        };
        if (handshakeDoneQueued_ && control(HandshakeDoneFrame{})) handshakeDoneQueued_ = false;
        // A challenge goes in a full-sized datagram where the limit allows.
        if (challengeDue_ && !zeroRtt && control(PathChallengeFrame{*challenge_})) {
          challengeDue_ = false;
          // Set before any STREAM frame is written, because those must keep their length field
          // when padding follows; without it the padding would be read as stream data.
          padToFull = true;
        }
        while (!control_.empty() && control_.front().size() <= left()) {
          sp.control.insert(sp.control.end(), control_.front().begin(), control_.front().end());
          AppendBytes(payload, control_.front());
          control_.pop_front();
        }
        if (maxDataDue_ && control(MaxDataFrame{*maxDataDue_})) maxDataDue_.reset();
        for (auto it = maxStreamDataDue_.begin(); it != maxStreamDataDue_.end();) {
          if (!control(MaxStreamDataFrame{it->first, it->second})) break;
          it = maxStreamDataDue_.erase(it);
        }
        for (int k = 0; k < 2; ++k)
          if (maxStreamsDue_[k] && control(MaxStreamsFrame{k == 0, remoteLimit_[k]}))
            maxStreamsDue_[k] = false;
        for (int k = 0; k < 2; ++k)
          if (streamsBlockedDue_[k] && control(StreamsBlockedFrame{k == 0, streamsBlockedSent_[k]}))
            streamsBlockedDue_[k] = false;
        // Streams in turn, starting after the one served first last time. Only the streams
        // looked at until the packet is full are visited: a pass costs what it sends, however
        // many streams wait.
        if (!sending_.empty()) {
          const std::size_t n = sending_.size();
          const std::size_t start = rrStart_ % n;
          bool served = false;
          // A chunk that fills the packet goes without its length field, unless padding is to
          // follow: nothing is written after it.
          for (std::size_t i = 0; i < n && left() > 24 && !full; ++i) {
            const std::size_t pos = (start + i) % n;
            Stream* stream = sending_[pos].second;
            if (!stream) continue;
            const std::uint64_t id = sending_[pos].first;
            auto& send = *stream->send;
            if (!send.HasData(flow_->Credit())) {
              // Nothing to send even with unlimited connection credit: it leaves the list.
              if (!send.HasData(kMaxVarint)) DropSending(pos);
              continue;
            }
            if (!served) {
              served = true;
              rrStart_ = pos + 1;
            }
            // The margin of 24 keeps the subtraction below from wrapping: type, ID and offset take
            // at most 1 + 8 + 8 bytes and the length 4, which is 21. One stream may fill the whole
            // packet, so the turns go by packet, not by frame.
            while (left() > 24) {
              const std::uint64_t before = send.SentOffset();
              // Lost data is retransmitted at an offset below what was sent.
              const std::size_t headerRoom = 1 + VarintLen(id) + VarintLen(before);
              // The length field of any chunk that fits (4 bytes from 16 KiB on).
              const std::size_t lengthRoom = VarintLen(left());
              auto c = send.NextChunk(id, left() - headerRoom - (padToFull ? lengthRoom : 0),
                                      flow_->Credit());
              if (!c) break;
              // Only growth of the highest offset is charged to the connection. Going from 5000 to
              // 6200 costs 1200, while sending 1000 to 2000 again leaves the offset alone and is
              // free.
              if (send.SentOffset() > before) {
                flow_->OnSent(send.SentOffset() - before);
                // A writer held back by the unsent limit may go on.
                if (send.Unsent() < cfg_.streamUnsentLimit &&
                    send.Unsent() + (send.SentOffset() - before) >= cfg_.streamUnsentLimit)
                  StreamEvent(id);
              }
              // With 1000 bytes left and 4 for type, ID and offset, a chunk of 996 would need 1002
              // with its 2-byte length. Without that field it fits exactly and ends the packet.
              full = headerRoom + VarintLen(c->length) + c->length > left();
              PutStreamHeader(payload, *c, !full);
              if (c->length > 0) {
                pieces.push_back({payload.size(), &send, c->offset, c->length});
                deferred += c->length;
              }
              sp.stream.push_back(*c);
              if (full) break;
            }
            if (!send.HasData(kMaxVarint)) DropSending(pos);
          }
          // Done after the walk, as it renumbers the positions the loop uses.
          CompactSending();
        }
      }
      if (space == kAppSpace) {
        // Datagrams are not retransmitted, so they are not recorded for loss.
        bool sentDatagram = false;
        // Queued before the packet size shrank (a black hole, a new path): no packet can carry
        // them now, and they would hold back those behind them.
        while (!outDatagrams_.empty() && outDatagrams_.front().size() > MaxDatagramPayload())
          outDatagrams_.pop_front();
        while (!full && !outDatagrams_.empty() &&
               FrameSize(DatagramFrame{outDatagrams_.front(), true}) <= left()) {
          AppendFrame(payload, DatagramFrame{outDatagrams_.front(), true});
          outDatagrams_.pop_front();
          sentDatagram = true;
        }
        if (pingDue_ && !sentDatagram && sp.crypto.empty() && sp.stream.empty() &&
            sp.control.empty()) {
          AppendFrame(payload, PingFrame{});
          // Recording the type byte makes the packet count as one with content, and OnLost will
          // queue the PING again if it is lost.
          sp.control.push_back(0x01);
        }
        pingDue_ = false;
      }
      const bool eliciting = !sp.crypto.empty() || !sp.stream.empty() || !sp.control.empty();
      if (probing && !eliciting && left() >= 1) {
        AppendFrame(payload, PingFrame{});
        sp.control.push_back(0x01);
      }
      if (probing) --st.probes;
    }
  }
  std::size_t payloadLen = payload.size() + deferred;
  if (payloadLen == 0) return 0;
  // Worked out before padding is added, so padding does not turn a bare acknowledgement into a
  // packet that asks for one.
  ackEliciting = state_ != State::kClosing && payloadLen > ackEnd;
  // Room for the header-protection sample, or the whole room when asked.
  const std::size_t minPayload = padToFull ? maxPayload : 4;
  if (payloadLen < minPayload) {
    // Zero bytes are PADDING frames. They land behind the last deferred piece, so the places
    // recorded for the pieces stay right. The minimum of 4 suffices for the sample, which ends 20
    // bytes after the packet number starts: 1 + 4 + 16 for the tag is 21.
    payload.resize(payload.size() + (minPayload - payloadLen), 0);
    payloadLen = minPayload;
  }

  std::size_t written;
  if (type == PacketType::kOneRTT) {
    written = WriteShortHeader(out, dcid_.View(), oneRtt_->KeyPhase(), pn, pnLen);
  } else {
    written = WriteLongHeader(out, type, dcid_.View(), scid_.View(),
                              type == PacketType::kInitial ? ByteView(retryToken_) : ByteView{}, pn,
                              pnLen, payloadLen + kAeadTagLen);
  }
  std::uint8_t* w = out + written;
  std::size_t from = 0;
  // Weaves frame headers and stream data together. With pieces of 500 and 600 bytes placed at 10
  // and 16, it writes 10 header bytes, 500 of data, 6 header bytes and 600 of data.
  for (const auto& piece : pieces) {
    std::memcpy(w, payload.data() + from, piece.at - from);
    w += piece.at - from;
    from = piece.at;
    piece.send->CopyOut(piece.offset, piece.length, w);
    w += piece.length;
  }
  if (payload.size() > from) std::memcpy(w, payload.data() + from, payload.size() - from);
  if (zeroRtt) sentEarly_ = true;
  const PacketCipher& cipher = type == PacketType::kOneRTT    ? oneRtt_->WriteCipher()
                               : type == PacketType::kZeroRTT ? earlyWrite_->cipher
                                                              : st.keys.write->cipher;
  const HeaderProtection& hp = type == PacketType::kOneRTT    ? oneRtt_->WriteHp()
                               : type == PacketType::kZeroRTT ? earlyWrite_->hp
                                                              : st.keys.write->hp;
  // The header must be final here because the cipher authenticates it. Header protection comes
  // after, since its mask is taken from a sample of the ciphertext; the other way round the peer
  // could not open the packet.
  const std::size_t total = cipher.Seal(pn, out, written, payloadLen);
  ApplyHeaderProtection(hp, out, written - static_cast<std::size_t>(pnLen), pnLen);

  ++nextPn_;
  sp.pn = static_cast<PacketNumber>(pn);
  sp.timeSent = now;
  sp.bytes = static_cast<ByteCount>(total);
  sp.ackEliciting = ackEliciting;
  sp.inFlight = ackEliciting;
  const bool elicit = ackEliciting;
  // Registered first, so the bytes in flight passed to the controller on the next line include
  // this packet.
  loss_.OnPacketSent(AsSpace(space), std::move(sp));
  cc_->OnPacketSent(now, loss_.BytesInFlight(), static_cast<PacketNumber>(pn),
                    static_cast<ByteCount>(total), elicit);
  if (type == PacketType::kOneRTT) {
    oneRtt_->OnPacketSent(pn);
    // An update is considered after the packet was sealed, so the new keys begin with the next
    // one. It waits for a confirmed handshake, as the protocol demands.
    if (confirmed_ && oneRtt_->UpdatePermitted() && oneRtt_->UpdateDue(cfg_.keyUpdateInterval))
      (void)oneRtt_->Update(now);
  }
  if (elicit) {
    // The first such packet after hearing from the peer restarts the idle timer, later ones do
    // not. Otherwise our own retransmissions would keep a connection to a vanished peer alive.
    if (!sentElicitingSinceReceive_) ArmIdle(now);
    sentElicitingSinceReceive_ = true;
    lastActivity_ = now;
  }
  // A client is done with Initial packets once it sends a Handshake packet. An Initial coalesced
  // in front of this one has been written already, as spaces go in rising order.
  if (cfg_.isClient && space == kHandshakeSpace) Discard(kInitialSpace);
  return total;
}

// Fills out with at most one datagram and returns its length; 0 means nothing may or need go now.
// The caller should then wait for input or for NextTimeout.
std::size_t Connection::NextDatagram(std::span<std::uint8_t> out, Instant now) {
  lastNow_ = now;
  if (state_ == State::kClosed || state_ == State::kDraining) return 0;
  if (pendingCc_) {
    cc_ = std::move(pendingCc_);
    cc_->SetRTTStatsProvider(&rtt_);
    ccEx_ = dynamic_cast<CongestionControlEx*>(cc_.get());
    // The new controller is taken to start from the base size, as the first one did, and is then
    // told of a larger path size already found.
    ccDatagramSize_ = cfg_.maxDatagramSize;
    RaiseControllerDatagramSize(pathMtu_);
  }
  if (confirmed_ && (!mtuStarted_ || (mtuSearchAgainAt_ != Instant{} && now >= mtuSearchAgainAt_)))
    StartMtuSearch();
  // A probe travels alone, at exactly the size tested, so its loss costs no data. If none could be
  // built, the normal path below goes on.
  if (MtuProbeDue() && out.size() >= mtuProbe_) {
    mtuProbeOnly_ = true;
    bool e = false;
    const std::size_t n = BuildPacket(kAppSpace, out.data(), mtuProbe_, now, true, e);
    mtuProbeOnly_ = false;
    if (n > 0) {
      mtuTried_ = mtuProbe_;
      bytesSent_ += n;
      return n;
    }
  }
  std::size_t room = std::min(out.size(), pathMtu_);
  if (!cfg_.isClient && !peerAddressValidated_) {
    // An address not yet proven gets at most three times what it sent: after 1200 in and 3000 out,
    // 600 remain. The comparison keeps the unsigned difference from wrapping when the budget is
    // spent.
    const std::uint64_t budget =
        3 * bytesReceived_ > bytesSent_ ? 3 * bytesReceived_ - bytesSent_ : 0;
    room = std::min<std::size_t>(room, budget);
  }
  if (!pathValidated_) {
    const std::uint64_t budget = 3 * pathReceived_ > pathSent_ ? 3 * pathReceived_ - pathSent_ : 0;
    room = std::min<std::size_t>(room, budget);
  }
  // Adds what was sent to the path's count on whichever return is taken. It holds a reference to
  // used, which is declared before it and so outlives it.
  struct CountPath {
    Connection& c;
    std::size_t& used;
    ~CountPath() {
      if (!c.pathValidated_) c.pathSent_ += used;
    }
  };
  std::size_t used = 0;
  CountPath countPath{*this, used};
  if (state_ == State::kClosing) {
    if (!closeDue_) return 0;
    closeDue_ = false;
    // Uses the highest space with keys and sends one packet. 1-RTT needs a complete handshake as
    // well, since before that the peer may not be able to read it.
    for (int space = kAppSpace; space >= kInitialSpace; --space) {
      const bool haveKeys = space == kAppSpace ? oneRtt_.has_value() && handshakeComplete_
                                               : spaces_[space].keys.write.has_value();
      if (!haveKeys) continue;
      bool e = false;
      used = BuildPacket(space, out.data(), room, now, cfg_.isClient && space == kInitialSpace, e);
      break;
    }
    bytesSent_ += used;
    return used;
  }
  // Rising order lets one datagram carry several packets. A 1-RTT packet has no length field, so
  // it must be the last one.
  for (int space = kInitialSpace; space < kSpaces; ++space) {
    // A server may send 1-RTT data as soon as it has the keys, before the client has finished. A
    // client in that phase can use this space only for 0-RTT.
    const bool haveKeys = space == kAppSpace
                              ? (oneRtt_.has_value() && (handshakeComplete_ || !cfg_.isClient)) ||
                                    EarlyDataAvailable()
                              : spaces_[space].keys.write.has_value();
    if (!haveKeys || !WantsToSend(space, now)) continue;
    // Datagrams with a client's Initial, or any ack-eliciting Initial, are padded to 1200.
    const bool pad =
        space == kInitialSpace && (cfg_.isClient || spaces_[space].cryptoSend.HasData(kMaxVarint));
    bool eliciting = false;
    const std::size_t n = BuildPacket(space, out.data() + used, room - used, now, pad, eliciting);
    used += n;
    // A padded Initial usually takes up the whole room and ends the loop here; an unpadded one
    // leaves space for a Handshake or 1-RTT packet behind it.
    if (room - used < 64) break;
  }
  bytesSent_ += used;
  return used;
}

// Gives the earliest moment at which OnTimeout or NextDatagram has something to do. An empty
// Instant means no timer, both in the result and in the deadlines combined here.
Instant Connection::NextTimeout() const {
  Instant t{};
  auto take = [&](Instant c) {
    if (c != Instant{} && (t == Instant{} || c < t)) t = c;
  };
  if (state_ == State::kClosed) return t;
  if (state_ == State::kClosing || state_ == State::kDraining) return closeDeadline_;
  take(idleDeadline_);
  if (!handshakeComplete_) take(handshakeDeadline_);
  if (challenge_) take(validationDeadline_);
  // Left out once the ping is due: its moment has passed, and the caller would be woken again and
  // again until the ping can go.
  if (cfg_.keepAlive > Duration{} && confirmed_ && !pingDue_) take(lastActivity_ + cfg_.keepAlive);
  take(loss_.TimerDeadline(LossContext()));
  for (int s = 0; s < kSpaces; ++s)
    if (!spaces_[s].discarded) take(spaces_[s].acks.AckDeadline());
  // Anything ack-eliciting held back by pacing: stream data, but also the control frames and
  // datagrams that wait with it (a receiver's window updates would otherwise wait for the
  // next packet in, which a sender blocked on that window never sends).
  bool waiting = !control_.empty() || maxDataDue_ || !maxStreamDataDue_.empty() ||
                 maxStreamsDue_[0] || maxStreamsDue_[1] || handshakeDoneQueued_ ||
                 !outDatagrams_.empty();
  // The streams with something to send are looked at only when nothing else waits and the
  // window has room.
  if (cc_->CanSend(loss_.BytesInFlight())) {
    waiting = waiting || AnySending(flow_->Credit());
    if (waiting) take(cc_->TimeUntilSend(loss_.BytesInFlight()));
  }
  return t;
}

// Tests each deadline against now, so a call that comes early does no harm. An idle or handshake
// time-out ends the connection silently, without a close frame.
void Connection::OnTimeout(Instant now) {
  lastNow_ = now;
  if (state_ == State::kClosed) return;
  if (state_ == State::kClosing || state_ == State::kDraining) {
    if (now >= closeDeadline_) state_ = State::kClosed;
    return;
  }
  if (now >= idleDeadline_) {
    closeError_ = IdleTimeoutError();
    state_ = State::kClosed;
    return;
  }
  if (!handshakeComplete_ && now >= handshakeDeadline_) {
    closeError_ = HandshakeTimeoutError();
    state_ = State::kClosed;
    return;
  }
  if (cfg_.keepAlive > Duration{} && confirmed_ && now >= lastActivity_ + cfg_.keepAlive)
    pingDue_ = true;
  if (challenge_ && now >= validationDeadline_) {
    // The new address never answered: back to the one before, which was validated.
    challenge_.reset();
    challengeDue_ = false;
    pathValidated_ = true;
    pathResult_ = false;
  }
  const auto ctx = LossContext();
  const Instant lt = loss_.TimerDeadline(ctx);
  if (lt == Instant{} || lt > now) return;
  // Read before the loss detector runs, because that takes lost packets out of the count, and the
  // controller wants the value from before.
  const ByteCount prior = loss_.BytesInFlight();
  auto out = loss_.OnTimeout(now, ctx);
  std::vector<LostPacketInfo> lostInfo;
  for (auto& p : out.lost) {
    if (p.inFlight && !p.mtuProbe) {
      cc_->OnCongestionEvent(p.pn, p.bytes, prior);
      lostInfo.push_back({p.pn, p.bytes});
    }
    if (p.mtuProbe) OnMtuProbe(p.bytes, false);
    if (out.lostSpace == Space::kApplication) OnAppPacketLost(p, now);
    OnLost(static_cast<int>(out.lostSpace), p);
  }
  // A controller that takes whole events hears of these losses too (without acknowledgements).
  if (ccEx_ && !lostInfo.empty()) ccEx_->OnCongestionEventEx(prior, now, {}, lostInfo);
  // Probe time-outs in a row at a size above the base: whatever the cause, the probes go out
  // at the base size, which a path that only drops large packets still carries.
  if (out.probe == Space::kApplication && loss_.PtoCount() >= kBlackHolePtos &&
      pathMtu_ > cfg_.maxDatagramSize)
    OnMtuBlackHole(now);
  if (out.probe) {
    auto& st = spaces_[static_cast<int>(*out.probe)];
    // Allows two packets past the congestion window, so that the loss of one does not cost another
    // full time-out. BuildPacket counts them down and adds a PING if there is nothing else to
    // carry.
    st.probes = 2;
    // The probes carry the unacknowledged CRYPTO data again: a server drops an Initial that
    // holds only a PING when the one with the ClientHello was lost, so the handshake would
    // never start.
    for (const auto& [pn, sp] : loss_.Sent(*out.probe))
      for (const auto& c : sp.crypto)
        st.cryptoSend.OnLost(StreamChunk{0, c.offset, c.length, false});
  }
}

}  // namespace veyra::quic
