// Two connections joined by an in-memory network with a settable clock, the TLS side played by
// the engine's own TLS 1.3 handshakes.
#include "engine/common/quic/connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>

#include "engine/common/quic/new_reno.h"
#include "engine/common/quic/test_tls.h"

namespace veyra::quic {
namespace {

namespace tls = component::tls;
using std::chrono::milliseconds;
using testing::TestCert;

// A recording controller that forwards to NewReno.
struct Recorder final : CongestionControlEx {
  std::vector<std::string> calls;
  std::vector<PacketNumber> sent, lost;
  std::vector<PacketNumber> eventLost;  // the losses the whole events named
  std::vector<bool> eliciting;          // of each packet sent
  std::vector<ByteCount> sizes;         // datagram sizes given
  NewReno inner{1280};
  bool refuse = false;
  Instant gate{};  // pacing holds every send back until then
  void SetRTTStatsProvider(const RTTStatsProvider* p) override {
    calls.push_back("provider");
    inner.SetRTTStatsProvider(p);
  }
  Instant TimeUntilSend(ByteCount b) override { return std::max(gate, inner.TimeUntilSend(b)); }
  bool HasPacingBudget(Instant now) override { return now >= gate && inner.HasPacingBudget(now); }
  void SetMaxDatagramSize(ByteCount s) override {
    sizes.push_back(s);
    inner.SetMaxDatagramSize(s);
  }
  void OnPacketSent(Instant t, ByteCount f, PacketNumber pn, ByteCount b, bool r) override {
    calls.push_back(r ? "sent" : "sent-ack");
    sent.push_back(pn);
    eliciting.push_back(r);
    inner.OnPacketSent(t, f, pn, b, r);
  }
  bool CanSend(ByteCount b) override { return !refuse && inner.CanSend(b); }
  ByteCount GetCongestionWindow() override { return inner.GetCongestionWindow(); }
  void MaybeExitSlowStart() override { calls.push_back("exit-slow-start"); }
  void OnPacketAcked(PacketNumber pn, ByteCount b, ByteCount p, Instant t) override {
    calls.push_back("acked");
    inner.OnPacketAcked(pn, b, p, t);
  }
  void OnCongestionEvent(PacketNumber pn, ByteCount b, ByteCount p) override {
    calls.push_back("lost");
    lost.push_back(pn);
    inner.OnCongestionEvent(pn, b, p);
  }
  bool InSlowStart() override { return inner.InSlowStart(); }
  bool InRecovery() override { return inner.InRecovery(); }
  void OnRetransmissionTimeout(bool) override {}
  void OnCongestionEventEx(ByteCount, Instant, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo> l) override {
    calls.push_back("event-ex");
    for (const auto& i : l) eventLost.push_back(i.packetNumber);
  }
};

class Pair {
 public:
  // Returns false to drop a datagram (client-to-server when `fromClient`).
  std::function<bool(bool fromClient, ByteView)> filter;
  Instant now = Instant{} + std::chrono::hours(1);
  std::unique_ptr<Connection> client, server;
  ConnectionConfig ccfg, scfg;

  Pair() {
    ccfg.isClient = true;
    scfg.isClient = false;
  }

  void Start() {
    const auto cscid = ConnectionId::Random(8), odcid = ConnectionId::Random(8);
    client = std::make_unique<Connection>(
        ccfg,
        testing::MakeTls(true,
                         EncodeTransportParameters(LocalTransportParameters(ccfg, cscid, nullptr))),
        cscid, odcid, ConnectionId(), now);
    ASSERT_TRUE(client->Start());
    // The server side is made from the first datagram, as an endpoint would.
    std::vector<std::uint8_t> first(1500);
    first.resize(client->NextDatagram(first, now));
    auto h = ParseHeader(first, 8);
    ASSERT_TRUE(h);
    const ConnectionId odcid2(h->dcid);
    auto sscid = ConnectionId::Random(8);
    std::optional<ConnectionId> retryScid;
    if (retry) {
      // A Retry with a bad tag is ignored, a good one redirects the client.
      retryScid = sscid;
      Bytes bad = BuildRetry(h->scid, sscid.View(), retryToken, Bytes(8, 0));
      client->OnDatagram(bad, now);
      Bytes good = BuildRetry(h->scid, sscid.View(), retryToken, odcid2.View());
      client->OnDatagram(good, now);
      first.resize(1500);
      first.resize(client->NextDatagram(first, now));
      h = ParseHeader(first, 8);
      ASSERT_TRUE(h);
      seenToken.assign(h->token.begin(), h->token.end());
    }
    if (!retry) seenToken.assign(h->token.begin(), h->token.end());
    const ConnectionId clientDcid(h->dcid), clientScid(h->scid);
    const Bytes sparams = EncodeTransportParameters(
        LocalTransportParameters(scfg, sscid, &odcid2, retryScid ? &*retryScid : nullptr,
                                 resetToken ? &*resetToken : nullptr));
    server = std::make_unique<Connection>(scfg, testing::MakeTls(false, sparams), sscid, clientDcid,
                                          clientScid, now);
    Deliver(true, first);
  }

  void Deliver(bool fromClient, std::vector<std::uint8_t>& d) {
    if (filter && !filter(fromClient, d)) return;
    (fromClient ? server : client)->OnDatagram(d, now);
  }

  // Runs both sides with a one-way delay until `until` holds or nothing is left to do. What is
  // on the wire when it returns arrives in the next run.
  void Run(const std::function<bool()>& until, int maxRounds = 400000) {
    std::vector<std::uint8_t> buf(1500);
    for (int round = 0; round < maxRounds; ++round) {
      if (until && until()) return;
      while (!wire.empty() && wire.front().at <= now) {
        auto d = std::move(wire.front());
        wire.pop_front();
        Deliver(d.fromClient, d.data);
      }
      bool sent = false;
      for (bool fromClient : {true, false}) {
        Connection& c = fromClient ? *client : *server;
        for (int k = 0; k < 16; ++k) {
          buf.resize(1500);
          const std::size_t n = c.NextDatagram(buf, now);
          if (n == 0) break;
          buf.resize(n);
          wire.push_back({now + delay, fromClient, buf});
          sent = true;
        }
      }
      if (sent) continue;
      if (until && until()) return;  // what was delivered may have done it: no jump then
      Instant t = wire.empty() ? Instant{} : wire.front().at;
      for (Connection* c : {client.get(), server.get()}) {
        const Instant ct = c->NextTimeout();
        if (ct != Instant{} && (t == Instant{} || ct < t)) t = ct;
      }
      if (t == Instant{}) return;
      // Timers in the past still move the clock a little, so a busy loop cannot stall it.
      now = std::max(t, now + std::chrono::microseconds(10));
      client->OnTimeout(now);
      server->OnTimeout(now);
      if (client->Closed() && server->Closed()) return;
    }
  }
  struct InFlight {
    Instant at;
    bool fromClient;
    std::vector<std::uint8_t> data;
  };
  std::deque<InFlight> wire;
  Duration delay = milliseconds(5);
  bool retry = false;
  Bytes retryToken = {'t', 'o', 'k'};
  Bytes seenToken;
  std::optional<std::array<std::uint8_t, 16>> resetToken;
  bool Established() const { return client->HandshakeConfirmed() && server->HandshakeComplete(); }
};

#define NEED_CERT()                                                       \
  if (!TestCert().cred) {                                                 \
    if (std::getenv("CI")) FAIL() << "openssl cannot make a certificate"; \
    GTEST_SKIP() << "openssl cannot make a certificate";                  \
  }

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 12));
  return b;
}

// Writes `data` on a new stream from `from`, echoes nothing; returns what the other side read.
Bytes Transfer(Pair& p, bool fromClient, const Bytes& data) {
  Connection& a = fromClient ? *p.client : *p.server;
  Connection& b = fromClient ? *p.server : *p.client;
  auto id = a.OpenStream(true);
  EXPECT_TRUE(id);
  if (!id) return {};
  EXPECT_TRUE(a.Write(*id, data, true));
  Bytes got;
  bool fin = false;
  std::optional<std::uint64_t> peerId;
  p.Run([&] {
    if (!peerId) peerId = b.AcceptStream();
    if (peerId) {
      std::uint8_t buf[65536];
      for (;;) {
        auto n = b.Read(*peerId, buf, fin);
        if (!n || *n == 0) break;
        got.insert(got.end(), buf, buf + *n);
      }
    }
    return fin;
  });
  return got;
}

TEST(Connection, HandshakeStreamsBothWaysAndExporters) {
  NEED_CERT();
  Pair p;
  p.Start();
  p.Run([&] { return p.Established(); });
  ASSERT_TRUE(p.Established()) << p.client->CloseCause().Message() << " / "
                               << p.server->CloseCause().Message();
  EXPECT_EQ(p.client->Tls().ALPN(), "h3");
  const std::uint8_t label[] = {'e', 'x', 'p'};
  auto ce = p.client->Tls().ExportKeyingMaterial(label, {}, 32);
  auto se = p.server->Tls().ExportKeyingMaterial(label, {}, 32);
  ASSERT_TRUE(ce && se);
  EXPECT_EQ(*ce, *se);

  const Bytes up = Pattern(3 << 20, 1), down = Pattern(2 << 20, 2);
  EXPECT_TRUE(Transfer(p, true, up) == up);
  EXPECT_TRUE(Transfer(p, false, down) == down);
  EXPECT_GT(p.client->Rtt().SmoothedRTT(), Duration{});
}

// Losing any early client datagram, the one with the client's Finished too, only delays the
// handshake.
TEST(Connection, HandshakeSurvivesLostClientDatagrams) {
  NEED_CERT();
  const std::vector<std::vector<int>> cases = {{2}, {3}, {4}, {2, 3}, {2, 6, 20, 32}};
  for (const auto& drop : cases) {
    SCOPED_TRACE(::testing::PrintToString(drop));
    Pair p;
    int n = 0;
    p.filter = [&](bool fromClient, ByteView) {
      if (!fromClient) return true;
      ++n;
      return std::find(drop.begin(), drop.end(), n) == drop.end();
    };
    p.Start();
    p.Run([&] { return p.Established(); });
    EXPECT_TRUE(p.Established()) << p.client->CloseCause().Message() << " / "
                                 << p.server->CloseCause().Message();
  }
}

TEST(Connection, RecoversFromLossWithAnInstalledController) {
  NEED_CERT();
  Pair p;
  // A lost MTU probe is no congestion signal, so it would be a drop the controller never hears of.
  p.ccfg.disablePathMtuDiscovery = true;
  p.Start();
  p.Run([&] { return p.Established(); });
  ASSERT_TRUE(p.Established());
  // What the handshake's end still has on the wire arrives first.
  int rounds = 0;
  p.Run([&] { return ++rounds > 1 && p.wire.empty(); });
  auto rec = std::make_unique<Recorder>();
  Recorder* r = rec.get();
  p.client->SetCongestionControl(std::move(rec));
  // Every 17th datagram from the client is dropped.
  int n = 0;
  std::vector<PacketNumber> dropped;
  // The n-th client datagram from here on is the n-th packet the controller saw sent.
  p.filter = [&](bool fromClient, ByteView) {
    if (!fromClient) return true;
    if (++n % 17 != 0) return true;
    // An ACK-only packet (the client acknowledging the server's window updates or probes
    // while its window is full) is no loss when dropped.
    if (r->eliciting[static_cast<std::size_t>(n - 1)])
      dropped.push_back(r->sent[static_cast<std::size_t>(n - 1)]);
    return false;
  };
  const Bytes data = Pattern(1 << 20, 3);
  EXPECT_TRUE(Transfer(p, true, data) == data);
  p.filter = nullptr;
  p.Run([&] { return p.client->Unacknowledged(0) == 0 && r->lost.size() >= dropped.size(); });
  // Losses are exactly the dropped packets: no probe or late ACK counts as one. The whole
  // events name the same ones.
  EXPECT_EQ(r->lost, dropped);
  EXPECT_EQ(r->eventLost, dropped);
  ASSERT_FALSE(r->calls.empty());
  EXPECT_EQ(r->calls.front(), "provider");
  EXPECT_TRUE(std::is_sorted(r->sent.begin(), r->sent.end()));
  EXPECT_TRUE(std::adjacent_find(r->sent.begin(), r->sent.end()) == r->sent.end());
  EXPECT_FALSE(r->lost.empty());
  // Per ACK: the slow-start check, the acknowledgements, the losses, then the whole event.
  for (std::size_t i = 1; i < r->calls.size(); ++i) {
    if (r->calls[i] == "acked") {
      EXPECT_TRUE(r->calls[i - 1] == "acked" || r->calls[i - 1] == "exit-slow-start" ||
                  r->calls[i - 1].starts_with("sent"))
          << i;
    }
    if (r->calls[i] == "exit-slow-start") {
      EXPECT_NE(r->calls[i - 1], "acked") << i;
    }
  }
}

// A loss too recent for the packet threshold is found by the loss timer; the controller hears
// of it in a whole event of its own as well.
TEST(Connection, LossFoundByTheTimerReachesTheWholeEvent) {
  NEED_CERT();
  Pair p;
  p.Start();
  p.Run([&] { return p.Established(); });
  ASSERT_TRUE(p.Established());
  // The path MTU search (whose probes are no loss to the controller) is over.
  p.Run([&] { return p.client->PathMtu() == 1472 && p.wire.empty(); });
  auto rec = std::make_unique<Recorder>();
  Recorder* r = rec.get();
  p.client->SetCongestionControl(std::move(rec));
  // The first ack-eliciting packet is dropped; the two after it arrive.
  std::size_t n = 0;
  std::optional<PacketNumber> dropped;
  p.filter = [&](bool fromClient, ByteView) {
    if (!fromClient || dropped || !r->eliciting[n++]) return true;
    dropped = r->sent[n - 1];
    return false;
  };
  const Bytes data = Pattern(3000, 6);
  EXPECT_TRUE(Transfer(p, true, data) == data);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(r->lost, std::vector<PacketNumber>{*dropped});
  EXPECT_EQ(r->eventLost, std::vector<PacketNumber>{*dropped});
}

TEST(Connection, ControllerThatRefusesHoldsBackData) {
  NEED_CERT();
  Pair p;
  p.Start();
  p.Run([&] { return p.Established(); });
  ASSERT_TRUE(p.Established());
  auto rec = std::make_unique<Recorder>();
  Recorder* r = rec.get();
  r->refuse = true;
  p.client->SetCongestionControl(std::move(rec));
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id);
  ASSERT_TRUE(p.client->Write(*id, Pattern(10000, 4), true));
  std::vector<std::uint8_t> buf(1500);
  for (int i = 0; i < 5; ++i) p.client->NextDatagram(buf, p.now);
  for (const auto& c : r->calls) EXPECT_NE(c, "sent") << "an ack-eliciting packet left";
  EXPECT_EQ(p.client->Unacknowledged(*id), 10000u);

  // Allowed to send, but paced: nothing leaves before the time the controller names, and the
  // connection wakes for it.
  r->refuse = false;
  r->gate = p.now + milliseconds(40);
  r->calls.clear();
  for (int i = 0; i < 5; ++i) p.client->NextDatagram(buf, p.now + milliseconds(39));
  for (const auto& c : r->calls) EXPECT_NE(c, "sent") << "an ack-eliciting packet left early";
  EXPECT_NE(p.client->NextTimeout(), Instant{});
  EXPECT_LE(p.client->NextTimeout(), r->gate);
  EXPECT_GT(p.client->NextDatagram(buf, r->gate), 0u);
  ASSERT_FALSE(r->calls.empty());
  EXPECT_EQ(r->calls.back(), "sent");
}

TEST(Connection, StreamLimitFailsAtOnceAndCloseCarriesCodeAndReason) {
  NEED_CERT();
  Pair p;
  p.scfg.maxIncomingStreams = 3;
  p.Start();
  p.Run([&] { return p.Established(); });
  ASSERT_TRUE(p.Established());
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(*p.client->OpenStream(true));
  auto fourth = p.client->OpenStream(true);
  ASSERT_FALSE(fourth);
  ASSERT_NE(QuicOf(fourth.error()), nullptr);
  EXPECT_TRUE(QuicOf(fourth.error())->Temporary());
  // A stream over both ways (its end read, the answer's end acknowledged) gives credit for
  // another; one over only one way does not.
  ASSERT_TRUE(p.client->Write(ids[0], Pattern(10, 5), true));
  bool fin = false;
  auto readEnd = [&] {
    std::uint8_t b[64];
    while (p.server->AcceptStream()) {
    }
    if (!fin) (void)p.server->Read(ids[0], b, fin);
    return fin;
  };
  p.Run(readEnd);
  ASSERT_TRUE(fin);
  EXPECT_FALSE(p.client->OpenStream(true));
  ASSERT_TRUE(p.server->Write(ids[0], {}, true));
  p.Run([&] { return p.client->OpenStream(true).has_value(); });
  EXPECT_EQ(p.client->StreamCount(), 4u);

  p.client->Close(0x100, "bye", p.now);
  p.Run([&] { return p.server->Closed(); });
  const QuicError* q = QuicOf(p.server->CloseCause());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->kind, QuicError::Kind::kApplication);
  EXPECT_TRUE(q->remote);
  EXPECT_EQ(q->code, 0x100u);
  EXPECT_EQ(q->reason, "bye");
}

TEST(Connection, SilentPeerTimesOutAndBlackHoleFailsTheHandshake) {
  NEED_CERT();
  {
    Pair p;
    p.ccfg.idleTimeout = std::chrono::seconds(3);
    p.Start();
    p.Run([&] { return p.Established(); });
    ASSERT_TRUE(p.Established());
    p.filter = [](bool, ByteView) { return false; };
    const Instant start = p.now;
    p.Run([&] { return p.client->Closed(); });
    ASSERT_TRUE(p.client->Closed());
    const QuicError* q = QuicOf(p.client->CloseCause());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->kind, QuicError::Kind::kIdleTimeout);
    EXPECT_TRUE(q->Timeout() && q->Network());
    EXPECT_GE(p.now - start, milliseconds(2900));
    EXPECT_LE(p.now - start, milliseconds(3200));
  }
  {
    Pair p;
    p.ccfg.handshakeTimeout = std::chrono::seconds(5);
    p.filter = [](bool fromClient, ByteView) { return !fromClient; };
    p.Start();
    p.Run([&] { return p.client->Closed(); });
    ASSERT_TRUE(p.client->Closed());
    EXPECT_EQ(QuicOf(p.client->CloseCause())->kind, QuicError::Kind::kHandshakeTimeout);
  }
}

TEST(Connection, KeysUpdateEveryFewHundredPackets) {
  NEED_CERT();
  Pair p;
  p.ccfg.keyUpdateInterval = 200;
  p.Start();
  p.Run([&] { return p.Established(); });
  ASSERT_TRUE(p.Established());
  const Bytes data = Pattern(2 << 20, 6);
  EXPECT_TRUE(Transfer(p, true, data) == data);
  EXPECT_GE(p.client->KeyUpdates(), 3u);
  EXPECT_EQ(p.server->KeyUpdates(), p.client->KeyUpdates());
}

}  // namespace

// Feeds frames to a connection as if a 1-RTT packet carried them, and fails it as a bad packet
// would.
class ConnectionTestPeer {
 public:
  static bool RotatePeerId(Connection& c) { return c.RotatePeerId(); }
  static bool StreamsBlockedDue(const Connection& c) { return c.streamsBlockedDue_[0]; }
  static bool MaxStreamsDue(const Connection& c) { return c.maxStreamsDue_[0]; }
  static std::uint64_t BlockedAt(const Connection& c) { return c.streamsBlockedSent_[0]; }
  static const std::map<PacketNumber, SentPacket>& SentApp(const Connection& c) {
    return c.loss_.Sent(Space::kApplication);
  }
  static Result<void> Frames(Connection& c, ByteView payload, Instant now) {
    bool eliciting = false;
    auto r = c.ProcessFrames(2, PacketType::kOneRTT, payload, eliciting, now);
    if (!r) c.Fail(r.error(), now);
    return r;
  }
};

namespace {

TEST(Connection, MalformedFramesCloseWithTheirCodes) {
  NEED_CERT();
  const std::string cid = "0102030405060708", token(32, 'a');
  struct Case {
    const char* what;
    std::string hex;
    Code code;
  } cases[] = {
      {"STREAM on a server uni stream not opened", "0a030161", Code::kStreamStateError},
      {"MAX_STREAM_DATA on a receive-only stream", "110210", Code::kStreamStateError},
      {"STREAM beyond the stream window", "0e00801000000161", Code::kFlowControlError},
      {"data past the final size",
       "0b000161"
       "0e00010162",
       Code::kFinalSizeError},
      {"ACK of a packet never sent", "0243e8000000", Code::kProtocolViolation},
      {"CRYPTO too far ahead", "06800186a00161", Code::kCryptoBufferExceeded},
      {"a third connection ID", "18010008" + cid + token + "18020008" + cid + token,
       Code::kConnectionIdLimitError},
      {"stream beyond the stream limit", "0a41900161", Code::kStreamLimitError},
      {"HANDSHAKE_DONE from a client", "1e", Code::kProtocolViolation},
      {"RETIRE_CONNECTION_ID of an ID never issued", "1905", Code::kProtocolViolation},
  };
  for (const auto& c : cases) {
    Pair p;
    p.Start();
    p.Run([&] { return p.Established(); });
    ASSERT_TRUE(p.Established()) << c.what;
    Bytes in;
    for (std::size_t i = 0; i + 1 < c.hex.size(); i += 2)
      in.push_back(static_cast<std::uint8_t>(std::stoi(c.hex.substr(i, 2), nullptr, 16)));
    auto r = ConnectionTestPeer::Frames(*p.server, in, p.now);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(QuicOf(r.error())->code, static_cast<std::uint64_t>(c.code)) << c.what;
    // The peer learns the code.
    p.Run([&] { return p.client->Closed() || !p.client->CloseCause().IsNil(); });
    const QuicError* q = QuicOf(p.client->CloseCause());
    ASSERT_NE(q, nullptr) << c.what;
    EXPECT_TRUE(q->remote) << c.what;
    EXPECT_EQ(q->code, static_cast<std::uint64_t>(c.code)) << c.what;
  }
}

// Path MTU discovery: both sides grow to the largest size the path carries, within the search's
// step of it when the path is narrower, and data flows at that size; a lost probe is no loss
// to the controller.
TEST(Connection, PathMtuDiscoveryFindsTheLargestSize) {
  NEED_CERT();
  struct Case {
    std::size_t pathLimit;  // larger client datagrams are dropped
    std::size_t low, high;  // where the client's size must end
  } cases[] = {{1500, 1472, 1472}, {1400, 1400 - 16, 1400}, {1280, 1280, 1280}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pathLimit);
    Pair p;
    p.filter = [&](bool fromClient, ByteView d) { return !fromClient || d.size() <= c.pathLimit; };
    p.Start();
    p.Run([&] { return p.Established(); });
    ASSERT_TRUE(p.Established());
    // Three losses tell a size fails: the search may outlast a short transfer.
    p.Run([&] { return p.client->PathMtu() >= c.low; });
    const Bytes data = Pattern(256 << 10, 9);
    EXPECT_TRUE(Transfer(p, true, data) == data);
    EXPECT_GE(p.client->PathMtu(), c.low);
    EXPECT_LE(p.client->PathMtu(), c.high);
    EXPECT_EQ(p.server->PathMtu(), 1472u);
  }
  Pair off;
  off.ccfg.disablePathMtuDiscovery = true;
  off.Start();
  off.Run([&] { return off.Established(); });
  EXPECT_TRUE(Transfer(off, true, Pattern(64 << 10, 1)) == Pattern(64 << 10, 1));
  EXPECT_EQ(off.client->PathMtu(), 1280u);
}

// A STREAM frame that fills its packet goes without its length, and its header takes only the
// room its fields need: a full packet without an ACK carries all but the short header, the
// tag and at most 6 bytes of frame header as stream data, and the receiver reads it back.
TEST(Connection, FullPacketsCarryStreamDataToTheirEnd) {
  NEED_CERT();
  Pair p;
  p.Start();
  p.Run([&] { return p.Established() && p.client->PathMtu() == 1472; });
  ASSERT_EQ(p.client->PathMtu(), 1472u);
  std::map<PacketNumber, std::size_t> overhead;  // of each full packet with stream data only
  p.filter = [&](bool fromClient, ByteView) {
    if (!fromClient) return true;
    for (const auto& [pn, sp] : ConnectionTestPeer::SentApp(*p.client)) {
      if (static_cast<std::size_t>(sp.bytes) != p.client->PathMtu() || sp.ackLargest ||
          sp.stream.empty() || !sp.control.empty())
        continue;
      std::size_t data = 0;
      for (const auto& c : sp.stream) data += c.length;
      overhead[pn] = static_cast<std::size_t>(sp.bytes) - data;
    }
    return true;
  };
  const Bytes data = Pattern(1 << 20, 4);
  EXPECT_TRUE(Transfer(p, true, data) == data);
  EXPECT_GT(overhead.size(), 500u);
  // Type, 8-byte ID, packet number of at most 4, tag; STREAM type, stream ID, 4-byte offset.
  const std::size_t most = 1 + 8 + 4 + 16 + 1 + 1 + 4;
  for (const auto& [pn, o] : overhead) EXPECT_LE(o, most) << "packet " << pn;
}

// A path that carried the size found and then stops carrying it (a route change): the sender
// falls back to the base size and its transfer completes, searches again a minute later and
// finds the new limit; a search that stopped below the ceiling looks again ten minutes on, and
// finds a path that grew. The controller keeps the largest size it was given.
TEST(Connection, PathMtuBlackHoleFallsBackAndSearchesAgain) {
  NEED_CERT();
  struct Case {
    const char* what;
    bool upload;  // the client sends (only ACKs come back), else both ways at once
  } cases[] = {{"upload", true}, {"both ways", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    std::size_t limit = 1500;
    p.filter = [&](bool fromClient, ByteView d) { return !fromClient || d.size() <= limit; };
    p.ccfg.keepAlive = std::chrono::seconds(1);
    auto rec = std::make_unique<Recorder>();
    const Recorder* cc = rec.get();
    p.Start();
    p.client->SetCongestionControl(std::move(rec));
    p.Run([&] { return p.Established(); });
    ASSERT_TRUE(p.Established());
    p.Run([&] { return p.client->PathMtu() == 1472; });
    ASSERT_EQ(p.client->PathMtu(), 1472u);

    limit = 1300;
    const Bytes data = Pattern(512 << 10, 11);
    if (!c.upload) {
      auto id = p.server->OpenStream(true);
      ASSERT_TRUE(id);
      ASSERT_TRUE(p.server->Write(*id, Pattern(512 << 10, 12), true));
    }
    EXPECT_TRUE(Transfer(p, true, data) == data);
    EXPECT_EQ(p.client->MtuBlackHoles(), 1u);
    EXPECT_EQ(p.client->PathMtu(), 1280u);
    EXPECT_TRUE(p.client->CloseCause().IsNil()) << p.client->CloseCause().Message();

    // Idle but kept alive: the search waits for its minute, then finds 1300.
    const Instant fell = p.now;
    p.Run([&] { return p.now >= fell + std::chrono::seconds(50); });
    EXPECT_EQ(p.client->PathMtu(), 1280u);
    p.Run([&] { return p.client->PathMtu() > 1280 || p.now >= fell + std::chrono::seconds(90); });
    EXPECT_GE(p.client->PathMtu(), 1300u - 16);
    EXPECT_LE(p.client->PathMtu(), 1300u);

    limit = 1500;
    const Instant found = p.now;
    p.Run([&] { return p.client->PathMtu() == 1472 || p.now >= found + std::chrono::minutes(11); });
    EXPECT_EQ(p.client->PathMtu(), 1472u);
    EXPECT_GE(p.now, found + std::chrono::minutes(10) - std::chrono::seconds(2));
    EXPECT_EQ(p.client->MtuBlackHoles(), 1u);
    EXPECT_FALSE(p.client->Closed());
    // The controller's datagram size only rose, to the largest found.
    ASSERT_FALSE(cc->sizes.empty());
    for (std::size_t i = 1; i < cc->sizes.size(); ++i) EXPECT_GT(cc->sizes[i], cc->sizes[i - 1]);
    EXPECT_EQ(cc->sizes.back(), 1472);
  }
}

// A client at the stream limit says so once per limit; a server told of a limit below the one
// it gave repeats its MAX_STREAMS.
TEST(Connection, StreamsBlockedOncePerLimitAndAnswered) {
  NEED_CERT();
  Pair p;
  p.scfg.maxIncomingStreams = 2;
  p.Start();
  p.Run([&] { return p.Established(); });
  ASSERT_TRUE(p.Established());
  ASSERT_TRUE(p.client->OpenStream(true));
  ASSERT_TRUE(p.client->OpenStream(true));
  EXPECT_FALSE(ConnectionTestPeer::StreamsBlockedDue(*p.client));
  EXPECT_FALSE(p.client->OpenStream(true));
  EXPECT_TRUE(ConnectionTestPeer::StreamsBlockedDue(*p.client));
  EXPECT_EQ(ConnectionTestPeer::BlockedAt(*p.client), 2u);
  p.Run([&] { return !ConnectionTestPeer::StreamsBlockedDue(*p.client); });
  EXPECT_FALSE(ConnectionTestPeer::StreamsBlockedDue(*p.client));
  EXPECT_FALSE(p.client->OpenStream(true));  // the same limit: not again
  EXPECT_FALSE(ConnectionTestPeer::StreamsBlockedDue(*p.client));

  // STREAMS_BLOCKED (bidi) at the limit given, then below it.
  struct Case {
    std::uint8_t limit;
    bool answered;
  } cases[] = {{2, false}, {1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    p.Run([&] { return !ConnectionTestPeer::MaxStreamsDue(*p.server); });
    ASSERT_FALSE(ConnectionTestPeer::MaxStreamsDue(*p.server));
    const Bytes frame = {0x16, c.limit};
    ASSERT_TRUE(ConnectionTestPeer::Frames(*p.server, frame, p.now));
    EXPECT_EQ(ConnectionTestPeer::MaxStreamsDue(*p.server), c.answered);
  }
}

// Each side issues a spare connection ID once the handshake is confirmed and replaces one the
// peer retires; the retired one leaves the endpoint's table.
TEST(Connection, IssuesConnectionIdsAndReplacesRetiredOnes) {
  NEED_CERT();
  Pair p;
  p.Start();
  p.Run([&] { return p.Established(); });
  ASSERT_TRUE(p.Established());
  EXPECT_EQ(p.server->LocalIdCount(), 2u);
  EXPECT_EQ(p.client->LocalIdCount(), 2u);
  const auto issued = p.server->TakeNewLocalIds();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_TRUE(p.server->TakeRetiredLocalIds().empty());
  // The client moves to the spare ID and retires the first (sequence 0).
  ASSERT_TRUE(ConnectionTestPeer::RotatePeerId(*p.client));
  p.Run([&] { return !p.server->TakeRetiredLocalIds().empty(); });
  EXPECT_EQ(p.server->LocalIdCount(), 2u);
  EXPECT_EQ(p.server->TakeNewLocalIds().size(), 1u);  // the replacement
  // Retired twice is no fault; the client takes the replacement without complaint.
  ASSERT_TRUE(ConnectionTestPeer::Frames(*p.server, Bytes{0x19, 0x00}, p.now));
  auto id = p.server->OpenStream(true);
  ASSERT_TRUE(id);
  ASSERT_TRUE(p.server->Write(*id, Pattern(10, 1), true));
  p.Run([&] { return p.client->AcceptStream().has_value(); });
  EXPECT_TRUE(p.client->CloseCause().IsNil());
  EXPECT_TRUE(p.server->CloseCause().IsNil());
}

TEST(Connection, DatagramsEchoAndTooLargeCarriesTheLimit) {
  NEED_CERT();
  Pair p;
  p.ccfg.maxDatagramFrameSize = p.scfg.maxDatagramFrameSize = 1200;
  p.Start();
  p.Run([&] { return p.Established(); });
  ASSERT_TRUE(p.Established());
  const std::size_t max = p.client->MaxDatagramPayload();
  ASSERT_GT(max, 1000u);
  ASSERT_TRUE(p.client->SendDatagram(Pattern(max, 7)));
  auto big = p.client->SendDatagram(Pattern(max + 1, 7));
  ASSERT_FALSE(big);
  ASSERT_NE(QuicOf(big.error()), nullptr);
  EXPECT_EQ(QuicOf(big.error())->kind, QuicError::Kind::kDatagramTooLarge);
  EXPECT_EQ(QuicOf(big.error())->code, max);
  std::optional<Bytes> got;
  p.Run([&] { return (got = p.server->ReceiveDatagram()).has_value(); });
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == Pattern(max, 7));
  ASSERT_TRUE(p.server->SendDatagram(*got));
  p.Run([&] { return (got = p.client->ReceiveDatagram()).has_value(); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), max);
  // Without negotiation there are none.
  Pair q;
  q.Start();
  q.Run([&] { return q.Established(); });
  EXPECT_EQ(q.client->MaxDatagramPayload(), 0u);
  EXPECT_FALSE(q.client->SendDatagram(Pattern(1, 1)));
}

TEST(Connection, StreamsResetAndStopWithCodes) {
  NEED_CERT();
  Pair p;
  p.Start();
  p.Run([&] { return p.Established(); });
  ASSERT_TRUE(p.Established());
  auto a = p.client->OpenStream(true), b = p.client->OpenStream(true);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(p.client->Write(*a, Pattern(5000, 1), false));
  ASSERT_TRUE(p.client->Write(*b, Pattern(10, 1), false));
  p.Run([&] { return p.server->AcceptStream() && p.server->AcceptStream(); });
  ASSERT_TRUE(p.client->ResetWriting(*a, 7));
  ASSERT_TRUE(p.server->StopReading(*b, 9));
  bool fin = false;
  std::uint8_t buf[8192];
  Result<std::size_t> r = 0;
  p.Run([&] {
    r = p.server->Read(*a, buf, fin);
    return !r;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(QuicOf(r.error())->kind, QuicError::Kind::kStreamReset);
  EXPECT_EQ(QuicOf(r.error())->code, 7u);
  Result<void> w;
  p.Run([&] {
    w = p.client->Write(*b, Pattern(10, 2), false);
    return !w;
  });
  ASSERT_FALSE(w);
  EXPECT_EQ(QuicOf(w.error())->code, 9u);
}

TEST(Connection, RetryRedirectsTheClientWithItsToken) {
  NEED_CERT();
  Pair p;
  p.retry = true;
  p.Start();
  EXPECT_EQ(p.seenToken, p.retryToken);
  p.Run([&] { return p.Established(); });
  ASSERT_TRUE(p.Established()) << p.client->CloseCause().Message();
  const Bytes data = Pattern(100000, 8);
  EXPECT_TRUE(Transfer(p, true, data) == data);
}

TEST(Connection, NewTokenReachesTheClientAndRidesItsNextInitial) {
  NEED_CERT();
  Pair p;
  p.Start();
  EXPECT_TRUE(p.seenToken.empty());
  p.Run([&] { return p.Established(); });
  ASSERT_TRUE(p.Established());
  const Bytes token = Pattern(40, 9);
  p.server->SendNewToken(token);
  std::optional<Bytes> got;
  p.Run([&] { return (got = p.client->TakeNewToken()).has_value(); });
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == token);
  Pair again;
  again.ccfg.initialToken = *got;
  again.Start();
  EXPECT_TRUE(again.seenToken == token);
  again.Run([&] { return again.Established(); });
  EXPECT_TRUE(again.Established());
}

TEST(Connection, StatelessResetEndsTheConnectionAndAWrongTokenDoesNot) {
  NEED_CERT();
  Pair p;
  std::array<std::uint8_t, 16> token;
  token.fill(0x5e);
  p.resetToken = token;
  p.Start();
  p.Run([&] { return p.Established(); });
  ASSERT_TRUE(p.Established());
  Bytes reset(40, 0x41);
  reset[0] = 0x47;
  std::copy(token.begin(), token.end(), reset.end() - 16);
  Bytes wrong = reset;
  wrong.back() ^= 1;
  p.client->OnDatagram(wrong, p.now);
  EXPECT_FALSE(p.client->Closed());
  p.client->OnDatagram(reset, p.now);
  ASSERT_TRUE(p.client->Closed());
  const QuicError* q = QuicOf(p.client->CloseCause());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->kind, QuicError::Kind::kStatelessReset);
  EXPECT_TRUE(q->Network());
}

TEST(Connection, KeepAliveHoldsAnIdleConnection) {
  NEED_CERT();
  Pair p;
  p.ccfg.idleTimeout = p.scfg.idleTimeout = std::chrono::seconds(3);
  p.ccfg.keepAlive = std::chrono::seconds(1);
  p.Start();
  p.Run([&] { return p.Established(); });
  ASSERT_TRUE(p.Established());
  const Instant end = p.now + std::chrono::seconds(10);
  p.Run([&] { return p.now >= end || p.client->Closed() || p.server->Closed(); });
  EXPECT_GE(p.now, end);
  EXPECT_FALSE(p.client->Closed());
  EXPECT_FALSE(p.server->Closed());
}

}  // namespace
}  // namespace veyra::quic
