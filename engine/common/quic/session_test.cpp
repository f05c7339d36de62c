#include "engine/common/quic/session.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/common/net/wrapper.h"
#include "engine/common/quic/test_endpoint.h"
#include "engine/common/runtime/sync.h"

namespace veyra::quic {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;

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
        EXPECT_TRUE(n && *n == 10);

        // Nothing more is coming: the read ends at its deadline.
        (*peer)->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::milliseconds(50));
        auto r = co_await (*peer)->Read(buf);
        EXPECT_TRUE(!r && r.error().Is(ErrTimeout())) << (r ? "read" : Msg(r.error()));
        // A deadline in the past fails at once; cleared, the next read gets what came since.
        (*peer)->SetReadDeadline(constant::DeadlineClock::now() - std::chrono::seconds(1));
        r = co_await (*peer)->Read(buf);
        EXPECT_TRUE(!r && r.error().Is(ErrTimeout()));
        (*peer)->SetReadDeadline({});
        EXPECT_TRUE(co_await WriteAll(**st, Pattern(20, 2), false));
        r = co_await (*peer)->Read(buf);
        EXPECT_TRUE(r && *r == 20);

        // A deadline set from elsewhere while a read waits.
        auto reader = [&]() -> Task<Result<std::size_t>> { co_return co_await (*peer)->Read(buf); };
        auto setter = [&]() -> Task<void> {
          (*peer)->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::milliseconds(30));
          co_return;
        };
        auto both = co_await (reader() && setter());
        EXPECT_TRUE(!both && both.error().Is(ErrTimeout()));
        (*peer)->SetReadDeadline({});

        // The peer reads nothing: the writer fills its buffer and stops at its deadline.
        (*st)->SetWriteDeadline(constant::DeadlineClock::now() + std::chrono::milliseconds(100));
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
    auto b = co_await c->cs->OpenStream();
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    EXPECT_TRUE(co_await WriteAll(**a, Pattern(5000, 1), false));
    EXPECT_TRUE(co_await WriteAll(**b, Pattern(10, 1), false));
    auto pa = co_await c->ss->AcceptStream();
    auto pb = co_await c->ss->AcceptStream();
    EXPECT_TRUE(pa && pb);
    if (!pa || !pb) co_return;
    EXPECT_EQ((*pa)->StreamID(), (*a)->StreamID());

    (*a)->CancelWrite(7);
    auto got = co_await ReadAll(**pa);
    EXPECT_FALSE(got);
    if (!got) {
      const QuicError* q = QuicOf(got.error());
      EXPECT_TRUE(q && q->kind == QuicError::Kind::kStreamReset && q->code == 7 &&
                  q->frameType == 0x04)
          << Msg(got.error());
    }

    (*pb)->CancelRead(9);
    Result<std::size_t> w;
    const Bytes chunk = Pattern(16384, 2);
    for (int i = 0; i < 100000; ++i) {
      w = co_await (*b)->Write(AsBytes(chunk));
      if (!w) break;
    }
    EXPECT_FALSE(w);
    if (!w) {
      const QuicError* q = QuicOf(w.error());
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
    auto r = co_await (reader() && closer());
    EXPECT_TRUE(!r && r.error().Is(ErrNetClosing()));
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
    EXPECT_LT(max, 1200u);
    EXPECT_TRUE(co_await c->cs->SendDatagram(Pattern(max, 1)));
    auto d = co_await c->ss->ReceiveDatagram();
    EXPECT_TRUE(d && *d == Pattern(max, 1));
    EXPECT_TRUE(co_await c->ss->SendDatagram(Pattern(5, 2)));
    d = co_await c->cs->ReceiveDatagram();
    EXPECT_TRUE(d && *d == Pattern(5, 2));
    auto big = co_await c->cs->SendDatagram(Pattern(max + 1, 3));
    EXPECT_FALSE(big);
    if (!big) {
      const QuicError* q = QuicOf(big.error());
      EXPECT_TRUE(q && q->kind == QuicError::Kind::kDatagramTooLarge && q->code == max);
    }
    // Without datagrams negotiated there is no room at all.
    auto plain = co_await Connect();
    EXPECT_TRUE(plain);
    if (plain) {
      EXPECT_EQ(plain->cs->MaxDatagramPayload(), 0u);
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
        const Bytes label = {'E', 'X', 0x00, 0xff}, context = {1, 2, 3};
        auto ce = co_await c->cs->ExportKeyingMaterial(label, context, 32);
        auto se = co_await c->ss->ExportKeyingMaterial(label, context, 32);
        EXPECT_TRUE(ce && se && *ce == *se && ce->size() == 32);
        auto other = co_await c->ss->ExportKeyingMaterial(label, {}, 32);
        EXPECT_TRUE(other && *other != *ce);
        const SessionState cst = c->cs->State(), sst = c->ss->State();
        EXPECT_TRUE(cst.handshakeComplete && sst.handshakeComplete);
        EXPECT_TRUE(c->cs->HandshakeComplete());
        EXPECT_EQ(cst.alpn, "h3");
        EXPECT_EQ(sst.alpn, "h3");
        EXPECT_FALSE(cst.used0RTT);
        EXPECT_EQ(cst.remoteAddr->String(), c->server->LocalAddr()->String());
        EXPECT_EQ(sst.remoteAddr->String(), c->client->LocalAddr()->String());
        EXPECT_EQ(cst.localAddr->String(), c->client->LocalAddr()->String());
        EXPECT_TRUE(cst.closeError.IsNil());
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
    auto a = co_await (accept() && closer());
    EXPECT_FALSE(a);
    const Error seen = co_await c->ss->Done();
    const QuicError* q = QuicOf(seen);
    EXPECT_TRUE(q && q->kind == QuicError::Kind::kApplication && q->remote && q->code == 0x100 &&
                q->reason == "bye")
        << Msg(seen);
    const Error mine = co_await c->cs->Done();
    q = QuicOf(mine);
    EXPECT_TRUE(q && q->kind == QuicError::Kind::kApplication && !q->remote && q->code == 0x100);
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
    scfg.maxIncomingStreams = 3;
    auto c = co_await Connect({}, {}, scfg);
    EXPECT_TRUE(c);
    if (!c) co_return;
    std::vector<StreamConnPtr> open;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await c->cs->TryOpenStream();
      EXPECT_TRUE(s);
      if (!s) co_return;
      open.push_back(std::move(*s));
    }
    auto fourth = co_await c->cs->TryOpenStream();
    EXPECT_FALSE(fourth);
    if (fourth) co_return;
    EXPECT_TRUE(QuicOf(fourth.error()) && QuicOf(fourth.error())->Temporary());
    // One-way streams have a limit of their own.
    EXPECT_TRUE(co_await c->cs->TryOpenUniStream());

    auto waiting = [&]() -> Task<Result<StreamConnPtr>> { co_return co_await c->cs->OpenStream(); };
    auto finishOne = [&]() -> Task<void> {
      EXPECT_TRUE(co_await WriteAll(*open[0], Pattern(10, 1), true));
      auto peer = co_await c->ss->AcceptStream();
      EXPECT_TRUE(peer);
      if (!peer) co_return;
      auto got = co_await ReadAll(**peer);
      EXPECT_TRUE(got && *got == Pattern(10, 1));
    };
    auto fifth = co_await (waiting() && finishOne());
    EXPECT_TRUE(fifth) << (fifth ? "" : Msg(fifth.error()));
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
    EXPECT_FALSE(closed->load());
    (*s)->Close(0, "");
    while (!closed->load()) co_await sig->Wait({});

    // Nobody answers: the handshake times out and the connection is closed too.
    closed->store(false);
    auto silent = co_await Bound();
    const auto silentAddr = silent->LocalAddr();
    ConnectionConfig cfg;
    cfg.handshakeTimeout = std::chrono::milliseconds(200);
    auto f = co_await Dial(std::make_unique<WatchedConn>(co_await Bound(), sig, closed), silentAddr,
                           cfg, MakeTls);
    EXPECT_FALSE(f);
    if (!f) {
      EXPECT_TRUE(QuicOf(f.error()) && QuicOf(f.error())->Timeout()) << Msg(f.error());
      EXPECT_TRUE(QuicOf(f.error()) && QuicOf(f.error())->Network());
    }
    while (!closed->load()) co_await sig->Wait({});
    server->Close();
  }());
}

}  // namespace
}  // namespace veyra::quic
