// An established server connection fed the input as the payload of one 1-RTT packet, then
// asked for what it sends and run past its timers. The handshake is a scripted stand-in for
// TLS (each side's transport parameters as its one message, fixed secrets), so every input
// meets a fresh connection at once.
#include <cstdlib>

#include "engine/common/quic/connection.h"

namespace veyra::quic {

// Kept out of the unnamed namespace, where it would be a different type from a
// veyra::quic::ConnectionTestPeer declared elsewhere, for example as a friend.
class ConnectionTestPeer {
 public:
  // The payload goes straight to the frame processing, with no packet to build, protect or
  // decrypt. An error is passed to Fail, so the calls that follow meet the connection as a bad
  // frame leaves it.
  static void Frames(Connection& c, ByteView payload, Instant now) {
    bool eliciting = false;
    auto r = c.ProcessFrames(2, PacketType::kOneRTT, payload, eliciting, now);
    if (!r) c.Fail(r.error(), now);
  }
};

namespace {

// Static because Scripted::Suite hands out a reference, which must outlive the call.
const tls13::Suite& TheSuite() {
  static const tls13::Suite s = *tls13::SuiteByID(tls13::kAes128GcmSha256);
  return s;
}

// Messages are a two-byte length and the payload; the client's and the server's payloads are
// their transport parameters, then one byte each for the Finished of either side.
class Scripted final : public Handshaker {
 public:
  Scripted(bool client, Bytes params) : client_(client), params_(std::move(params)) {}
  Result<void> Start() override {
    if (client_) Send(CryptoLevel::kInitial, params_);
    return {};
  }
  // Data may arrive in pieces, so it is gathered per level and only whole messages are taken out.
  // The bytes 00 01 43 are one message, 'C'; after 00 01 alone the loop waits, as 2 bytes are
  // fewer than 2 + 1.
  Result<void> Provide(CryptoLevel level, ByteView data) override {
    auto& in = in_[static_cast<int>(level)];
    in.insert(in.end(), data.begin(), data.end());
    // The first test guards the second, which reads both length bytes.
    while (in.size() >= 2 && in.size() >= 2u + (in[0] << 8 | in[1])) {
      Bytes msg(in.begin() + 2, in.begin() + 2 + (in[0] << 8 | in[1]));
      in.erase(in.begin(), in.begin() + 2 + static_cast<std::ptrdiff_t>(msg.size()));
      if (!OnMessage(level, msg)) return Unexpected("scripted handshake: unexpected message");
    }
    return {};
  }
  // The exchange leaves events_ empty, so each event is handed out once.
  std::vector<HandshakerEvent> TakeEvents() override { return std::exchange(events_, {}); }
  bool Done() const override { return done_; }
  std::uint8_t Alert() const override { return 10; }
  const tls13::Suite& Suite() const override { return TheSuite(); }
  Bytes PeerTransportParameters() const override { return peer_; }
  std::string ALPN() const override { return "h3"; }
  bool Used0RTT() const override { return false; }
  Result<Bytes> ExportKeyingMaterial(ByteView, ByteView, std::size_t len) const override {
    return Bytes(len, 0);
  }

 private:
  // The length is written high byte first, as Provide reads it: 300 bytes give 01 2c. Two bytes
  // hold at most 65535.
  void Send(CryptoLevel level, const Bytes& payload) {
    Bytes m = {static_cast<std::uint8_t>(payload.size() >> 8),
               static_cast<std::uint8_t>(payload.size())};
    m.insert(m.end(), payload.begin(), payload.end());
    events_.push_back({HandshakerEvent::kSend, level, std::move(m)});
  }
  // Each level's secret of each side is fixed: a side's write secret is the other's read one.
  void Secrets(CryptoLevel level, bool read, bool write) {
    // For a level numbered n the client's secret is 32 bytes of 2n and the server's 32 bytes of 2n
    // + 1, so no two levels or sides share one.
    const auto secret = [&](bool ofClient) {
      return Bytes(32, static_cast<std::uint8_t>(2 * static_cast<int>(level) + (ofClient ? 0 : 1)));
    };
    if (write) events_.push_back({HandshakerEvent::kWriteSecret, level, secret(client_)});
    if (read) events_.push_back({HandshakerEvent::kReadSecret, level, secret(!client_)});
  }
  // The exchange runs: client parameters, server parameters and 'S', client 'C'. The server is
  // done on 'C', the client on 'S'. Anything else, such as a second Initial message once peer_ is
  // filled, returns false and makes Provide fail.
  bool OnMessage(CryptoLevel level, const Bytes& msg) {
    if (!client_ && level == CryptoLevel::kInitial && peer_.empty()) {
      peer_ = msg;
      Send(CryptoLevel::kInitial, params_);
      // Queued before the 'S' below, which is sent at the level these secrets belong to.
      Secrets(CryptoLevel::kHandshake, true, true);
      Send(CryptoLevel::kHandshake, Bytes{'S'});
      // Only the write side for now; the read secret follows when the client's 'C' arrives.
      Secrets(CryptoLevel::kApplication, false, true);
      return true;
    }
    if (!client_ && level == CryptoLevel::kHandshake && msg == Bytes{'C'}) {
      Secrets(CryptoLevel::kApplication, true, false);
      done_ = true;
      return true;
    }
    if (client_ && level == CryptoLevel::kInitial && peer_.empty()) {
      peer_ = msg;
      Secrets(CryptoLevel::kHandshake, true, true);
      return true;
    }
    if (client_ && level == CryptoLevel::kHandshake && msg == Bytes{'S'}) {
      Send(CryptoLevel::kHandshake, Bytes{'C'});
      Secrets(CryptoLevel::kApplication, true, true);
      done_ = true;
      return true;
    }
    return false;
  }

  bool client_;
  Bytes params_, peer_;
  // One buffer per level, indexed by the level's numeric value, which must stay below 4.
  Bytes in_[4];
  std::vector<HandshakerEvent> events_;
  bool done_ = false;
};

// Both sides until the server's handshake is confirmed; the server, or null.
std::unique_ptr<Connection> Established(Instant& now) {
  ConnectionConfig ccfg, scfg;
  ccfg.isClient = true;
  scfg.isClient = false;
  ccfg.maxDatagramFrameSize = scfg.maxDatagramFrameSize = 1200;
  const auto cscid = ConnectionId::Random(8), odcid = ConnectionId::Random(8);
  auto client = std::make_unique<Connection>(
      ccfg,
      std::make_unique<Scripted>(
          true, EncodeTransportParameters(LocalTransportParameters(ccfg, cscid, nullptr))),
      cscid, odcid, ConnectionId(), now);
  if (!client->Start()) return nullptr;
  std::vector<std::uint8_t> buf(1500);
  // The first datagram is taken outside the loop because the server can only be built from the
  // connection IDs in its header.
  buf.resize(client->NextDatagram(buf, now));
  auto h = ParseHeader(buf, 8);
  if (!h) return nullptr;
  const ConnectionId dcid(h->dcid), scid(h->scid);
  const auto sscid = ConnectionId::Random(8);
  // Unlike the client's, the server's parameters are given the DCID the client first sent to,
  // since in QUIC only a server returns that ID.
  auto server = std::make_unique<Connection>(
      scfg,
      std::make_unique<Scripted>(
          false, EncodeTransportParameters(LocalTransportParameters(scfg, sscid, &dcid))),
      sscid, dcid, scid, now);
  server->OnDatagram(buf, now);
  // Each side sends up to 8 datagrams a round, and the 50 rounds bound a handshake that makes no
  // progress.
  for (int round = 0; round < 50 && !(server->HandshakeConfirmed() && client->HandshakeConfirmed());
       ++round) {
    // now is the caller's variable, so the caller goes on from the time the handshake reached.
    now += std::chrono::milliseconds(1);
    for (int from = 0; from < 2; ++from) {
      Connection& a = from == 0 ? *client : *server;
      Connection& b = from == 0 ? *server : *client;
      for (int k = 0; k < 8; ++k) {
        // The buffer was cut to the last datagram's length, so it is widened again before each
        // write.
        buf.resize(1500);
        const std::size_t n = a.NextDatagram(buf, now);
        if (n == 0) break;
        buf.resize(n);
        b.OnDatagram(buf, now);
      }
    }
  }
  if (!server->HandshakeComplete()) return nullptr;
  return server;
}

}  // namespace
}  // namespace veyra::quic

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veyra::quic;
  // Starts away from Instant{}, which the timer loop below takes to mean that no timer is set.
  Instant now = Instant{} + std::chrono::hours(1);
  auto server = Established(now);
  if (!server) std::abort();  // the scripted handshake must always succeed
  ConnectionTestPeer::Frames(*server, ByteView(data, size), now);
  std::vector<std::uint8_t> out(1500);
  for (int i = 0; i < 16; ++i) {
    out.resize(1500);
    if (server->NextDatagram(out, now) == 0) break;
  }
  std::uint8_t buf[4096];
  while (auto id = server->AcceptStream()) {
    bool fin = false;
    (void)server->Read(*id, buf, fin);
  }
  (void)server->ReceiveDatagram();
  for (int i = 0; i < 4 && !server->Closed(); ++i) {
    const Instant t = server->NextTimeout();
    if (t == Instant{}) break;
    // Time moves on by at least 1 ms even if the timer is already due: with now at 50 ms and t at
    // 20 ms, the next now is 51 ms.
    now = std::max(now + std::chrono::milliseconds(1), t);
    server->OnTimeout(now);
    out.resize(1500);
    (void)server->NextDatagram(out, now);
  }
  return 0;
}
