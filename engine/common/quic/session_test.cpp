/*
 * Runs sessions and streams against each other over local UDP sockets, covering deadlines, resets,
 * datagrams, stream credit, address changes and 0-RTT. Each test drives one coroutine to its end
 * with RunSync, usually on a connected pair where `cs` is the client's session and `ss` the
 * server's. Wrappers around the packet connection and a small relay set up what a plain pair
 * cannot: watching a close, holding back replies, moving a port. Endpoints are closed at the end
 * of a test.
 */
#include "engine/common/quic/session.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/common/net/wrapper.h"
#include "engine/common/quic/test_endpoint.h"
#include "engine/component/quictls/tls.h"
#include "engine/common/runtime/sync.h"

namespace veyra::quic {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;

// GTEST_SKIP returns from the enclosing function, so this belongs in the test body and not inside
// the coroutine.
#define NEED_CERT() \
  if (!TestCert().cred) GTEST_SKIP() << "openssl cannot make a certificate"

std::string Msg(const Error& e) { return e.Message(); }

// A waiting read and a blocked write end at their deadlines; the read loses nothing, and a
// deadline set while a read waits reaches it.
TEST(Session, DeadlinesEndWaitsWithoutLosingBytes) {
  NEED_CERT();
  runtime::RunSync(
      []() -> Task<void> {
        auto c = co_await Connect();
        EXPECT_TRUE(c);
        // The coroutines use EXPECT with co_return because gtest's ASSERT macros contain a plain
        // return, which a coroutine may not have.
        if (!c) co_return;
        auto st = co_await c->cs->OpenStream();
        EXPECT_TRUE(st);
        if (!st) co_return;
        EXPECT_TRUE(co_await WriteAll(**st, Pattern(10, 1), false));
        auto peer = co_await c->ss->AcceptStream();
        EXPECT_TRUE(peer);
        if (!peer) co_return;
        std::vector<std::byte> buf(100);
        auto n = co_await (*peer)->Read(buf);
        // A read gives what is there, here 10 bytes, and does not wait to fill the 100.
        EXPECT_TRUE(n && *n == 10);

        // Nothing more is coming: the read ends at its deadline.
        (*peer)->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::milliseconds(50));
        auto r = co_await (*peer)->Read(buf);
        EXPECT_TRUE(!r && r.error().Is(ErrTimeout())) << (r ? "read" : Msg(r.error()));
        // A deadline in the past fails at once; cleared, the next read gets what came since.
        (*peer)->SetReadDeadline(constant::DeadlineClock::now() - std::chrono::seconds(1));
        // No data is waiting, so DoRead gets as far as its deadline test and fails without
        // sleeping.
        r = co_await (*peer)->Read(buf);
        EXPECT_TRUE(!r && r.error().Is(ErrTimeout()));
        (*peer)->SetReadDeadline({});
        EXPECT_TRUE(co_await WriteAll(**st, Pattern(20, 2), false));
        r = co_await (*peer)->Read(buf);
        // Exactly the 20 new bytes: the two reads that timed out took nothing and left the stream
        // usable.
        EXPECT_TRUE(r && *r == 20);

        // A deadline set from elsewhere while a read waits.
        auto reader = [&]() -> Task<Result<std::size_t>> { co_return co_await (*peer)->Read(buf); };
        auto setter = [&]() -> Task<void> {
          (*peer)->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::milliseconds(30));
          co_return;
        };
        // The operands start in order, so the reader is already waiting when the deadline is set.
        // A Result holding an error is not an exception, so neither side cancels the other.
        auto both = co_await (reader() && setter());
        EXPECT_TRUE(!both && both.error().Is(ErrTimeout()));
        (*peer)->SetReadDeadline({});

        // The peer reads nothing: the writer fills its buffer and stops at its deadline.
        (*st)->SetWriteDeadline(constant::DeadlineClock::now() + std::chrono::milliseconds(100));
        // 8 MiB is more than the stream takes while nobody reads, so the write has to wait. The
        // temporary pattern lives until the whole co_await expression is done.
        auto w = co_await (*st)->Write(AsBytes(Pattern(8 << 20, 3)));
        EXPECT_TRUE(!w && w.error().Is(ErrTimeout())) << (w ? "written" : Msg(w.error()));
        c->client->Close();
        c->server->Close();
      }(),
      runtime::DefaultExecutor());
}

// RESET_STREAM and STOP_SENDING reach the other side with their codes; a closed stream's
// pending read ends with ErrNetClosing.
TEST(Session, ResetAndStopCarryTheirCodes) {
  NEED_CERT();
  runtime::RunSync([]() -> Task<void> {
    auto c = co_await Connect();
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto a = co_await c->cs->OpenStream();
    // Two streams, so that the reset and the stop are tested apart from each other.
    auto b = co_await c->cs->OpenStream();
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    EXPECT_TRUE(co_await WriteAll(**a, Pattern(5000, 1), false));
    EXPECT_TRUE(co_await WriteAll(**b, Pattern(10, 1), false));
    auto pa = co_await c->ss->AcceptStream();
    auto pb = co_await c->ss->AcceptStream();
    EXPECT_TRUE(pa && pb);
    if (!pa || !pb) co_return;
    // Streams are accepted in the order they were opened; the checks below rely on `pa` being the
    // other end of `a`.
    EXPECT_EQ((*pa)->StreamID(), (*a)->StreamID());

    (*a)->CancelWrite(7);
    // The 5000 bytes were written without an end, so reading to the end can only finish through
    // the reset.
    auto got = co_await ReadAll(**pa);
    EXPECT_FALSE(got);
    if (!got) {
      const QuicError* q = QuicOf(got.error());
      // 0x04 is the RESET_STREAM frame type, and the code must be the 7 given to CancelWrite.
      EXPECT_TRUE(q && q->kind == QuicError::Kind::kStreamReset && q->code == 7 &&
                  q->frameType == 0x04)
          << Msg(got.error());
    }

    (*pb)->CancelRead(9);
    Result<std::size_t> w;
    const Bytes chunk = Pattern(16384, 2);
    // The stop needs time to arrive, so the first writes may still succeed. The bound keeps the
    // loop finite should the error not come.
    for (int i = 0; i < 100000; ++i) {
      w = co_await (*b)->Write(AsBytes(chunk));
      if (!w) break;
    }
    EXPECT_FALSE(w);
    if (!w) {
      const QuicError* q = QuicOf(w.error());
      // 0x05 is STOP_SENDING: here the write side fails, with the 9 given to CancelRead by the
      // reader.
      EXPECT_TRUE(q && q->kind == QuicError::Kind::kStreamReset && q->code == 9 &&
                  q->frameType == 0x05)
          << Msg(w.error());
    }

    // Close while a read waits.
    auto d = co_await c->cs->OpenStream();
    EXPECT_TRUE(d);
    if (!d) co_return;
    std::vector<std::byte> buf(10);
    auto reader = [&]() -> Task<Result<std::size_t>> { co_return co_await (*d)->Read(buf); };
    auto closer = [&]() -> Task<void> {
      (*d)->Close();
      co_return;
    };
    // The reader sleeps first; Close then sets the closed flag and its Notify wakes the read,
    // which finds the flag before anything else.
    auto r = co_await (reader() && closer());
    EXPECT_TRUE(!r && r.error().Is(ErrNetClosing()));
    c->client->Close();
    c->server->Close();
  }());
}

// WriteNow on the session's executor takes what fits the stream's send buffer, and the FIN
// only together with the last byte; the peer gets every byte in order, then the end.
TEST(Session, WriteNowTakesWhatFitsAndTheFinWithTheLastByte) {
  NEED_CERT();
  runtime::RunSync([]() -> Task<void> {
    auto c = co_await Connect();
    EXPECT_TRUE(c);
    if (!c) co_return;
    const auto ex = c->cs->GetExecutor();
    // WriteNow touches the connection directly without hopping, so it is spawned on the session's
    // executor. Capturing by reference works because the caller awaits the result while both
    // objects live.
    auto now = [&](StreamConn& s, const Bytes& d, bool fin) -> Task<Result<std::size_t>> {
      return asio::co_spawn(ex, [&s, &d, fin]() -> Task<Result<std::size_t>> {
        co_return s.WriteNow(AsBytes(d), fin);
      }, asio::use_awaitable);
    };
    auto small = co_await c->cs->OpenStream();
    auto large = co_await c->cs->OpenStream();
    EXPECT_TRUE(small && large);
    if (!small || !large) co_return;
    const Bytes a = Pattern(300, 1);
    auto n = co_await now(**small, a, true);
    // All 300 bytes fit, so the end goes along and the ReadAll below can finish.
    EXPECT_TRUE(n && *n == a.size());
    auto pa = co_await c->ss->AcceptStream();
    EXPECT_TRUE(pa);
    if (!pa) co_return;
    auto got = co_await ReadAll(**pa);
    EXPECT_TRUE(got && *got == a);

    // More than the send buffer holds: a part is taken and the stream stays open.
    const Bytes b = Pattern(8 << 20, 2);
    n = co_await now(**large, b, true);
    // The end was asked for but only a part was taken, so the stream must still be open for the
    // rest.
    EXPECT_TRUE(n && *n > 0 && *n < b.size());
    if (!n) co_return;
    // Continues exactly at the first byte not taken.
    const Bytes rest(b.begin() + static_cast<std::ptrdiff_t>(*n), b.end());
    auto pb = co_await c->ss->AcceptStream();
    EXPECT_TRUE(pb);
    if (!pb) co_return;
    auto writer = [&]() -> Task<Result<void>> { co_return co_await WriteAll(**large, rest, true); };
    // Both must run together: the writer cannot finish while nobody drains the stream.
    auto [read, written] = co_await (ReadAll(**pb) && writer());
    EXPECT_TRUE(written);
    // Comparing the whole pattern would show a byte lost or repeated where WriteNow stopped and
    // Write went on, or an end sent too early.
    EXPECT_TRUE(read && *read == b);
    c->client->Close();
    c->server->Close();
  }());
}

// Datagrams both ways; one byte over the limit fails carrying the limit.
TEST(Session, DatagramsBothWaysAndTooLarge) {
  NEED_CERT();
  runtime::RunSync([]() -> Task<void> {
    ConnectionConfig cfg;
    cfg.maxDatagramFrameSize = 1200;
    auto c = co_await Connect({}, cfg);
    EXPECT_TRUE(c);
    if (!c) co_return;
    const std::size_t max = c->cs->MaxDatagramPayload();
    EXPECT_GT(max, 1000u);
    // The configured 1200 counts the whole DATAGRAM frame with its type and length, so the payload
    // limit lies below it.
    EXPECT_LT(max, 1200u);
    EXPECT_TRUE(co_await c->cs->SendDatagram(Pattern(max, 1)));
    auto d = co_await c->ss->ReceiveDatagram();
    // Exactly the limit must pass; one byte more is tried below.
    EXPECT_TRUE(d && *d == Pattern(max, 1));
    EXPECT_TRUE(co_await c->ss->SendDatagram(Pattern(5, 2)));
    d = co_await c->cs->ReceiveDatagram();
    EXPECT_TRUE(d && *d == Pattern(5, 2));
    auto big = co_await c->cs->SendDatagram(Pattern(max + 1, 3));
    EXPECT_FALSE(big);
    if (!big) {
      const QuicError* q = QuicOf(big.error());
      // For this kind of error `code` holds the largest payload accepted, not a protocol error
      // code.
      EXPECT_TRUE(q && q->kind == QuicError::Kind::kDatagramTooLarge && q->code == max);
    }
    // Without datagrams negotiated there is no room at all.
    auto plain = co_await Connect();
    EXPECT_TRUE(plain);
    if (plain) {
      EXPECT_EQ(plain->cs->MaxDatagramPayload(), 0u);
      // With a limit of 0 even a single byte is refused.
      EXPECT_FALSE(co_await plain->cs->SendDatagram(Pattern(1, 1)));
      plain->client->Close();
      plain->server->Close();
    }
    c->client->Close();
    c->server->Close();
  }());
}

// Both sides agree on the exporter, the ALPN and each other's addresses.
TEST(Session, ExporterAlpnAndAddressesAgree) {
  NEED_CERT();
  runtime::RunSync(
      []() -> Task<void> {
        auto c = co_await Connect();
        EXPECT_TRUE(c);
        if (!c) co_return;
        // The zero byte and 0xff show that the label is handled as bytes with a length: treated as
        // a C string it would end after "EX".
        const Bytes label = {'E', 'X', 0x00, 0xff}, context = {1, 2, 3};
        auto ce = co_await c->cs->ExportKeyingMaterial(label, context, 32);
        auto se = co_await c->ss->ExportKeyingMaterial(label, context, 32);
        EXPECT_TRUE(ce && se && *ce == *se && ce->size() == 32);
        auto other = co_await c->ss->ExportKeyingMaterial(label, {}, 32);
        // Same label and length but no context: the context must take part in the derivation.
        EXPECT_TRUE(other && *other != *ce);
        const SessionState cst = c->cs->State(), sst = c->ss->State();
        EXPECT_TRUE(cst.handshakeComplete && sst.handshakeComplete);
        EXPECT_TRUE(c->cs->HandshakeComplete());
        EXPECT_EQ(cst.alpn, "h3");
        EXPECT_EQ(sst.alpn, "h3");
        EXPECT_FALSE(cst.used0RTT);
        // Compared as text, since the two sides hold separate address objects.
        EXPECT_EQ(cst.remoteAddr->String(), c->server->LocalAddr()->String());
        EXPECT_EQ(sst.remoteAddr->String(), c->client->LocalAddr()->String());
        EXPECT_EQ(cst.localAddr->String(), c->client->LocalAddr()->String());
        EXPECT_TRUE(cst.closeError.IsNil());
        // SmoothedRTT() gives zero before the first sample, so a positive value shows that an RTT
        // was measured and reached the snapshot.
        EXPECT_GT(cst.smoothedRtt.count(), 0);
        c->client->Close();
        c->server->Close();
      }(),
      runtime::DefaultExecutor());
}

// An application close reaches the peer with its code and reason, and ends its waits.
TEST(Session, CloseCodeAndReasonOnBothSides) {
  NEED_CERT();
  runtime::RunSync([]() -> Task<void> {
    auto c = co_await Connect();
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto accept = [&]() -> Task<Result<StreamConnPtr>> {
      co_return co_await c->ss->AcceptStream();
    };
    auto closer = [&]() -> Task<void> {
      c->cs->Close(0x100, "bye");
      co_return;
    };
    // The server is already waiting in AcceptStream when the close is sent, so this shows that the
    // close wakes a waiter and not merely that later calls fail.
    auto a = co_await (accept() && closer());
    EXPECT_FALSE(a);
    const Error seen = co_await c->ss->Done();
    const QuicError* q = QuicOf(seen);
    // `remote` tells the sides apart: true here, where the close was received, and false below at
    // the side that called Close.
    EXPECT_TRUE(q && q->kind == QuicError::Kind::kApplication && q->remote && q->code == 0x100 &&
                q->reason == "bye")
        << Msg(seen);
    const Error mine = co_await c->cs->Done();
    q = QuicOf(mine);
    EXPECT_TRUE(q && q->kind == QuicError::Kind::kApplication && !q->remote && q->code == 0x100);
    // The cause stays in the snapshot after the connection ended.
    EXPECT_FALSE(c->ss->State().closeError.IsNil());
    // Later calls fail with the same cause.
    auto late = co_await c->ss->OpenStream();
    EXPECT_TRUE(!late && QuicOf(late.error()) && QuicOf(late.error())->code == 0x100);
    c->client->Close();
    c->server->Close();
  }());
}

// At the peer's limit a try fails at once (temporary) and a waiting open resumes once a
// stream is done.
TEST(Session, StreamLimitTryFailsAndWaitingOpenResumes) {
  NEED_CERT();
  runtime::RunSync([]() -> Task<void> {
    ConnectionConfig scfg;
    // The server's limit is what bounds the streams the client may open.
    scfg.maxIncomingStreams = 3;
    auto c = co_await Connect({}, {}, scfg);
    EXPECT_TRUE(c);
    if (!c) co_return;
    std::vector<StreamConnPtr> open;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await c->cs->TryOpenStream();
      EXPECT_TRUE(s);
      if (!s) co_return;
      // The streams are kept, because destroying a StreamConn closes it and could bring back
      // credit before the fourth try.
      open.push_back(std::move(*s));
    }
    auto fourth = co_await c->cs->TryOpenStream();
    EXPECT_FALSE(fourth);
    if (fourth) co_return;
    // Temporary() tells a caller that the same call may succeed later.
    EXPECT_TRUE(QuicOf(fourth.error()) && QuicOf(fourth.error())->Temporary());
    // One-way streams have a limit of their own.
    EXPECT_TRUE(co_await c->cs->TryOpenUniStream());

    // Has to sleep for credit, as the three allowed streams are still in use.
    auto waiting = [&]() -> Task<Result<StreamConnPtr>> { co_return co_await c->cs->OpenStream(); };
    auto finishOne = [&]() -> Task<void> {
      EXPECT_TRUE(co_await WriteAll(*open[0], Pattern(10, 1), true));
      // `peer` is destroyed when this coroutine ends, which closes the server's sending half as
      // well. With the client's end already sent, the stream is then finished both ways and can
      // make room for another.
      auto peer = co_await c->ss->AcceptStream();
      EXPECT_TRUE(peer);
      if (!peer) co_return;
      auto got = co_await ReadAll(**peer);
      EXPECT_TRUE(got && *got == Pattern(10, 1));
    };
    auto fifth = co_await (waiting() && finishOne());
    // Success means that new credit reached the client and Notify woke the waiting open.
    EXPECT_TRUE(fifth) << (fifth ? "" : Msg(fifth.error()));
    c->client->Close();
    c->server->Close();
  }());
}

// Hops to the session's executor because Conn() may be used there only. The inner lambda takes the
// session as a parameter, which is copied into the coroutine frame, whereas a capture would stay
// in the lambda object.
Task<std::size_t> StreamsHeld(Session* s) {
  co_return co_await asio::co_spawn(
      s->GetExecutor(),
      [](Session* s) -> Task<std::size_t> { co_return s->Conn().StreamCount(); }(s),
      asio::use_awaitable);
}

// Streams over both ways and closed are forgotten on both sides, and their credit returns: far
// more streams than the limit pass one after another.
TEST(Session, FinishedStreamsAreForgotten) {
  NEED_CERT();
  runtime::RunSync([]() -> Task<void> {
    ConnectionConfig cfg;
    cfg.maxIncomingStreams = 4;
    auto c = co_await Connect({}, cfg);
    EXPECT_TRUE(c);
    if (!c) co_return;
    // 200 rounds against a limit of 4: if finished streams did not return their credit, an open
    // would soon wait for good.
    for (int i = 0; i < 200; ++i) {
      auto st = co_await c->cs->OpenStream();
      EXPECT_TRUE(st);
      if (!st) co_return;
      // The pattern changes with each round, so bytes from another stream would not pass the
      // comparison below.
      EXPECT_TRUE(co_await WriteAll(**st, Pattern(100, static_cast<std::uint8_t>(i)), true));
      auto peer = co_await c->ss->AcceptStream();
      EXPECT_TRUE(peer);
      if (!peer) co_return;
      auto got = co_await ReadAll(**peer);
      EXPECT_TRUE(got && got->size() == 100);
      EXPECT_TRUE(co_await WriteAll(**peer, *got, true));
      // Destroys the server's stream before the client has read the echo; the data and the end
      // already written must still arrive.
      peer->reset();
      auto back = co_await ReadAll(**st);
      EXPECT_TRUE(back && *back == Pattern(100, static_cast<std::uint8_t>(i)));
    }
    // Up to the limit rather than 0, since the last streams may still be waiting for
    // acknowledgements when they are counted.
    EXPECT_LE(co_await StreamsHeld(c->cs.get()), 4u);
    EXPECT_LE(co_await StreamsHeld(c->ss.get()), 4u);
    c->client->Close();
    c->server->Close();
  }());
}

// A packet connection that tells when it was closed.
class WatchedConn final : public net::PacketConnWrapper {
 public:
  WatchedConn(constant::PacketConnPtr up, std::shared_ptr<net::Signal> sig,
              std::shared_ptr<std::atomic<bool>> closed)
      : PacketConnWrapper(std::move(up)), sig_(std::move(sig)), closed_(std::move(closed)) {}
  void Close() override {
    // The flag is set before the signal, so a test woken by it finds the flag true. Both are
    // shared with the test because the endpoint owns this object and may destroy it.
    closed_->store(true);
    up_->Close();
    sig_->Notify();
  }

 private:
  std::shared_ptr<net::Signal> sig_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

// quic::Dial's endpoint closes the packet connection it was given once the connection ended,
// and at once when the handshake fails.
TEST(Session, DialOverAGivenConnClosesIt) {
  NEED_CERT();
  runtime::RunSync([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = Listen(co_await Bound(), {}, MakeTls);
    auto sig = std::make_shared<net::Signal>(ex);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto s = co_await Dial(std::make_unique<WatchedConn>(co_await Bound(), sig, closed),
                           server->LocalAddr(), {}, MakeTls);
    EXPECT_TRUE(s) << (s ? "" : Msg(s.error()));
    if (!s) co_return;
    auto peer = co_await server->Accept();
    EXPECT_TRUE(peer);
    auto st = co_await (*s)->OpenUniStream();
    EXPECT_TRUE(st);
    if (!st) co_return;
    EXPECT_TRUE(co_await WriteAll(**st, Pattern(100, 1), true));
    // Nothing has ended yet, so the given connection must still be open; the wait after the
    // session's Close then sees it closed.
    EXPECT_FALSE(closed->load());
    (*s)->Close(0, "");
    while (!closed->load()) co_await sig->Wait({});

    // Nobody answers: the handshake times out and the connection is closed too.
    closed->store(false);
    // A bound socket that nobody reads: packets sent to it are swallowed without a refusal, so the
    // dial can end only by its time-out.
    auto silent = co_await Bound();
    const auto silentAddr = silent->LocalAddr();
    ConnectionConfig cfg;
    // Shortened to keep the test quick.
    cfg.handshakeTimeout = std::chrono::milliseconds(200);
    auto f = co_await Dial(std::make_unique<WatchedConn>(co_await Bound(), sig, closed), silentAddr,
                           cfg, MakeTls);
    EXPECT_FALSE(f);
    if (!f) {
      EXPECT_TRUE(QuicOf(f.error()) && QuicOf(f.error())->Timeout()) << Msg(f.error());
      // The failure must be marked both as a time-out and as a network error.
      EXPECT_TRUE(QuicOf(f.error()) && QuicOf(f.error())->Network());
    }
    while (!closed->load()) co_await sig->Wait({});
    server->Close();
  }());
}

// A UDP relay in front of a server that can move its server-facing socket, as a NAT that
// rebinds would: the server sees the client's packets come from another port.
class Rebinder {
 public:
  // Makes the relay and starts its three loops, which share ownership of it; that is why
  // construction goes through here. One loop carries the client's packets on, and one per upstream
  // socket brings the server's back.
  static Task<std::shared_ptr<Rebinder>> New(udp::endpoint server) {
    auto ex = co_await asio::this_coro::executor;
    auto r = std::shared_ptr<Rebinder>(new Rebinder(ex, server));
    asio::co_spawn(ex, r->FromClient(r), asio::detached);
    asio::co_spawn(ex, r->FromServer(r, 0), asio::detached);
    // Both upstream sockets are read from the start, so replies to the old port still get through
    // after the move.
    asio::co_spawn(ex, r->FromServer(r, 1), asio::detached);
    co_return r;
  }
  // The address the client dials in place of the server's.
  constant::Addr Addr() const {
    return constant::MakeUDPAddr(
        *netip::AddrPort::Parse("127.0.0.1:" + std::to_string(front_.local_endpoint().port())));
  }
  std::uint16_t UpstreamPort(int i) const { return up_[i].local_endpoint().port(); }
  // Only the sending side switches to the second socket; the first stays open for packets still on
  // their way to it.
  void Rebind() { current_ = 1; }
  // Closing the sockets aborts the pending receives, which ends the loops and releases their hold
  // on the relay.
  void Stop() {
    front_.close();
    up_[0].close();
    up_[1].close();
  }

 private:
  Rebinder(const constant::Executor& ex, udp::endpoint server)
      : front_(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        up_{udp::socket(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
            udp::socket(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))},
        server_(server) {}
  // `keep` holds the relay while its loops run.
  Task<void> FromClient([[maybe_unused]] std::shared_ptr<Rebinder> keep) {
    std::array<std::uint8_t, 2048> buf;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await front_.async_receive_from(asio::buffer(buf), from,
                                                        asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !front_.is_open()) co_return;
      // Other receive errors do not end the relay; the packet is simply missed and QUIC sends its
      // data again.
      if (ec) continue;
      // Replies go to wherever the client last sent from, so nothing can be relayed back before
      // its first packet.
      client_ = from;
      (void)co_await up_[current_].async_send_to(asio::buffer(buf.data(), n), server_,
                                                 asio::as_tuple(asio::use_awaitable));
    }
  }
  Task<void> FromServer([[maybe_unused]] std::shared_ptr<Rebinder> keep, int i) {
    std::array<std::uint8_t, 2048> buf;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await up_[i].async_receive_from(asio::buffer(buf), from,
                                                        asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !up_[i].is_open()) co_return;
      if (ec) continue;
      (void)co_await front_.async_send_to(asio::buffer(buf.data(), n), client_,
                                          asio::as_tuple(asio::use_awaitable));
    }
  }
  udp::socket front_;
  udp::socket up_[2];
  udp::endpoint server_, client_;
  int current_ = 0;
};

// The client's address changes mid-transfer: the server validates the new one, follows it,
// and the transfer completes.
TEST(Session, PeerAddressChangeIsValidatedAndFollowed) {
  NEED_CERT();
  runtime::RunSync([]() -> Task<void> {
    auto server = Listen(co_await Bound(), {}, MakeTls);
    const auto sap = *server->LocalAddr()->AddrPort();
    auto relay = co_await Rebinder::New(
        udp::endpoint(asio::ip::make_address(sap.addr().String()), sap.port()));
    // The client knows only the relay's address, so the later move is visible to the server alone.
    auto cs = co_await Dial(co_await Bound(), relay->Addr(), {}, MakeTls);
    EXPECT_TRUE(cs);
    if (!cs) co_return;
    auto ss = co_await server->Accept();
    EXPECT_TRUE(ss);
    if (!ss) co_return;
    // Large enough that plenty is still to come when the port moves after 2 MiB.
    const Bytes data = Pattern(8 << 20, 7);
    auto st = co_await (*cs)->OpenStream();
    EXPECT_TRUE(st);
    if (!st) co_return;
    auto write = [&]() -> Task<void> { EXPECT_TRUE(co_await WriteAll(**st, data, true)); };
    Result<Bytes> got;
    auto read = [&]() -> Task<void> {
      auto peer = co_await (*ss)->AcceptStream();
      EXPECT_TRUE(peer);
      if (!peer) co_return;
      Bytes all;
      std::vector<std::byte> buf(65536);
      bool moved = false;
      for (;;) {
        auto n = co_await (*peer)->Read(buf);
        if (!n) {
          // ErrEOF is the normal end and yields what was collected; any other error becomes the
          // result.
          if (n.error().Is(ErrEOF()))
            got = all;
          else
            got = Unexpected(n.error());
          co_return;
        }
        const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
        all.insert(all.end(), p, p + *n);
        // `moved` keeps this to one rebind, made after 2 MiB have arrived, so the path is in full
        // use when it changes.
        if (!moved && all.size() > (2u << 20)) {
          moved = true;
          relay->Rebind();
        }
      }
    };
    co_await (write() && read());
    EXPECT_TRUE(got && *got == data) << (got ? "" : Msg(got.error()));
    // The server's snapshot must name the relay's second socket, which shows that it followed the
    // move.
    EXPECT_EQ((*ss)->State().remoteAddr->AddrPort()->port(), relay->UpstreamPort(1));
    const auto validated = co_await asio::co_spawn(
        (*ss)->GetExecutor(),
        [](Session* s) -> Task<std::uint64_t> { co_return s->Conn().PathsValidated(); }(ss->get()),
        asio::use_awaitable);
    // Exactly one move, so exactly one path validation.
    EXPECT_EQ(validated, 1u);
    (*cs)->Close(0, "");
    server->Close();
    relay->Stop();
  }());
}

// What the 0-RTT dials share: a client session cache and the server's ticket keys. Copies share
// both through the pointers, and servers made from one setup can open each other's tickets.
struct EarlySetup {
  std::shared_ptr<component::tls::SessionCache> cache =
      std::make_shared<component::tls::SessionCache>();
  std::shared_ptr<component::tls::TicketKeys> keys = std::make_shared<component::tls::TicketKeys>();
  HandshakerFactory Client() const {
    ClientTlsConfig c;
    c.alpn = {"h3"};
    // The name and the ALPN here are also what the ticket is looked up by when it is taken from
    // the cache further down.
    c.verify.serverName = "localhost";
    c.verify.insecureSkipVerify = true;
    c.sessions = cache;
    c.earlyData = true;
    return ClientTls(std::move(c));
  }
  HandshakerFactory Server(bool allowEarly) const {
    component::tls::ServerConfig sc;
    sc.credentials = {TestCert().cred};
    sc.alpn = {"h3"};
    sc.tickets = keys;
    sc.allowEarlyData = allowEarly;
    return ServerTls(std::move(sc));
  }
};

// A packet connection that hands out nothing it received until it sent a 0-RTT packet: the
// handshake cannot complete before the client's early data left.
class GatedConn final : public net::PacketConnWrapper {
 public:
  explicit GatedConn(constant::PacketConnPtr up)
      : PacketConnWrapper(std::move(up)), sig_(std::make_shared<net::Signal>(GetExecutor())) {}
  // Holds back received packets until the gate opens, then passes straight through.
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    while (!open_) co_await sig_->Wait({});
    co_return co_await up_->WaitReadFrom();
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> d,
                                    const constant::Addr& to) override {
    // The upper four bits of the first byte are the long-header bit, the fixed bit and the packet
    // type, and header protection leaves them readable. In QUIC version 1, 0xd3 gives 0xd0, a
    // 0-RTT packet, while an Initial such as 0xc3 gives 0xc0 and keeps the gate shut. Only the
    // first packet of a datagram is looked at.
    if (!d.empty() && (static_cast<std::uint8_t>(d[0]) & 0xf0) == 0xd0) {
      open_ = true;
      sig_->Notify();
    }
    return up_->WriteTo(d, to);
  }

 private:
  std::shared_ptr<net::Signal> sig_;
  std::atomic<bool> open_{false};
};

// One request on a new stream: what the server answered. The server echoes what it read.
Task<Result<Bytes>> Ask(Session& cs, std::shared_ptr<Endpoint> server, const Bytes& q,
                        std::shared_ptr<Session>* serverSide) {
  auto st = co_await cs.OpenStream();
  if (!st) co_return Unexpected(st.error());
  if (auto w = co_await WriteAll(**st, q, true); !w) co_return Unexpected(w.error());
  // Accepts after the request was written, since with an early dial that data is what opens the
  // client's gate. The next session in the server's queue is taken, so sessions left there by
  // earlier steps must be removed first.
  auto ss = co_await server->Accept();
  if (!ss) co_return Unexpected(ss.error());
  *serverSide = *ss;
  auto peer = co_await (*ss)->AcceptStream();
  if (!peer) co_return Unexpected(peer.error());
  auto got = co_await ReadAll(**peer);
  if (!got) co_return Unexpected(got.error());
  if (auto w = co_await WriteAll(**peer, *got, true); !w) co_return Unexpected(w.error());
  co_return co_await ReadAll(**st);
}

// The second dial sends its request in 0-RTT; a server that does not allow early data makes
// the early connection fail with "0-RTT rejected", and the next dial works.
TEST(Session, ZeroRttOnTheSecondDial) {
  NEED_CERT();
  runtime::RunSync([]() -> Task<void> {
    EarlySetup e;
    auto server = Listen(co_await Bound(), {}, e.Server(true));
    std::shared_ptr<Session> ss;
    // The first connection brings the ticket (sent before the answer).
    auto first = co_await Dial(co_await Bound(), server->LocalAddr(), {}, e.Client());
    EXPECT_TRUE(first);
    if (!first) co_return;
    auto a = co_await Ask(**first, server, Pattern(100, 1), &ss);
    EXPECT_TRUE(a && *a == Pattern(100, 1));
    EXPECT_FALSE((*first)->State().used0RTT);
    // The answer has been read by now, and the ticket was sent before it, so the cache must hold
    // it.
    EXPECT_EQ(e.cache->Size(), 1u);
    (*first)->Close(0, "");

    auto early = co_await DialEarly(std::make_unique<GatedConn>(co_await Bound()),
                                    server->LocalAddr(), {}, e.Client());
    EXPECT_TRUE(early);
    if (!early) co_return;
    // The gate has let no reply through yet, so the stream opened next really uses early data.
    EXPECT_FALSE((*early)->HandshakeComplete());
    a = co_await Ask(**early, server, Pattern(200, 2), &ss);
    EXPECT_TRUE(a && *a == Pattern(200, 2)) << (a ? "" : Msg(a.error()));
    // used0RTT enters the snapshot only once the handshake completed, so that is awaited before it
    // is read.
    EXPECT_TRUE(co_await (*early)->Handshake());
    EXPECT_TRUE((*early)->State().used0RTT);
    EXPECT_TRUE(ss && ss->State().used0RTT);
    (*early)->Close(0, "");

    // The same tickets, a server that refuses early data.
    auto strict = Listen(co_await Bound(), {}, e.Server(false));
    auto more = co_await Dial(co_await Bound(), server->LocalAddr(), {}, e.Client());
    EXPECT_TRUE(more);
    if (!more) co_return;
    a = co_await Ask(**more, server, Pattern(10, 3), &ss);  // another ticket
    (*more)->Close(0, "");
    auto refused = co_await DialEarly(std::make_unique<GatedConn>(co_await Bound()),
                                      strict->LocalAddr(), {}, e.Client());
    EXPECT_TRUE(refused);
    if (!refused) co_return;
    auto st = co_await (*refused)->OpenStream();
    // Opening succeeds because the client cannot know of the refusal yet; the failure comes later,
    // through Done.
    EXPECT_TRUE(st);
    if (!st) co_return;
    EXPECT_TRUE(co_await WriteAll(**st, Pattern(10, 4), true));
    const Error why = co_await (*refused)->Done();
    EXPECT_TRUE(why.Is(ErrZeroRTTRejected()) ||
                (QuicOf(why) && QuicOf(why)->kind == QuicError::Kind::kZeroRTTRejected))
        << Msg(why);
    auto r = co_await ReadAll(**st);
    EXPECT_FALSE(r);
    // Taken from the queue so that the Ask on `strict` below gets the new connection and not this
    // dead one.
    auto dead = co_await strict->Accept();  // the refused connection's server side
    EXPECT_TRUE(dead);
    if (dead) {
      const Error d = co_await (*dead)->Done();
      EXPECT_FALSE(d.IsNil());
    }
    auto again = co_await Dial(co_await Bound(), strict->LocalAddr(), {}, e.Client());
    EXPECT_TRUE(again) << (again ? "" : Msg(again.error()));
    if (again) {
      a = co_await Ask(**again, strict, Pattern(10, 5), &ss);
      EXPECT_TRUE(a && *a == Pattern(10, 5));
      // A full handshake or plain resumption is fine here, but no early data may be reported as
      // accepted.
      EXPECT_FALSE((*again)->State().used0RTT);
      (*again)->Close(0, "");
    }

    // One ticket presented twice for 0-RTT (each copy in a client of its own): the first use
    // is accepted, the replay refused with "0-RTT rejected".
    auto fresh = co_await Dial(co_await Bound(), server->LocalAddr(), {}, e.Client());
    EXPECT_TRUE(fresh);
    if (!fresh) co_return;
    a = co_await Ask(**fresh, server, Pattern(10, 6), &ss);
    (*fresh)->Close(0, "");
    // The ticket is taken out by hand so that both rounds can present the very same one.
    auto ticket = e.cache->Take("localhost", "h3", std::chrono::system_clock::now());
    EXPECT_TRUE(ticket);
    if (!ticket) co_return;
    for (const bool replay : {false, true}) {
      // The copy keeps the shared ticket keys but gets a cache of its own, holding just this
      // ticket.
      EarlySetup copy = e;
      copy.cache = std::make_shared<component::tls::SessionCache>();
      copy.cache->Put(*ticket);
      auto d = co_await DialEarly(std::make_unique<GatedConn>(co_await Bound()),
                                  server->LocalAddr(), {}, copy.Client());
      EXPECT_TRUE(d);
      if (!d) co_return;
      if (!replay) {
        a = co_await Ask(**d, server, Pattern(20, 7), &ss);
        EXPECT_TRUE(a && *a == Pattern(20, 7));
        // The first use has to count as real 0-RTT, otherwise the second would not be a replay.
        EXPECT_TRUE((*d)->State().used0RTT);
        (*d)->Close(0, "");
        continue;
      }
      auto rst = co_await (*d)->OpenStream();
      EXPECT_TRUE(rst);
      if (!rst) co_return;
      // The write is accepted locally, as the client learns only from the server's answer that the
      // early data was refused.
      EXPECT_TRUE(co_await WriteAll(**rst, Pattern(10, 8), true));
      const Error replayed = co_await (*d)->Done();
      EXPECT_TRUE(replayed.Is(ErrZeroRTTRejected()) ||
                  (QuicOf(replayed) && QuicOf(replayed)->kind == QuicError::Kind::kZeroRTTRejected))
          << Msg(replayed);
      auto dead2 = co_await server->Accept();  // the replayed connection's server side
      EXPECT_TRUE(dead2);
    }
    server->Close();
    strict->Close();
  }());
}

}  // namespace
}  // namespace veyra::quic
