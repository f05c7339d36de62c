/*
 * Runs the real client against in-memory connections and streams that record what they are given
 * and fail when told to. A fixture dials through a callback that creates one fake connection per
 * call, so the number of connections shows whether the client reused or replaced one. Client tasks
 * run on the fixture's strand; tests start operations synchronously and then let background tasks
 * proceed. Delayed slot releases are collected instead of timed, so each test decides when a slot
 * becomes free.
 */
#include "engine/transport/tuic/v5/client.h"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <atomic>
#include <deque>
#include <thread>

#include "engine/common/quic/errors.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::tuic::v5 {
namespace {

namespace asio = boost::asio;
using ::veyra::transport::testing::Bytes;

// What a stream was given: the bytes of each write, and whether it was finished.
struct StreamLog {
  std::vector<std::vector<std::byte>> writes;
  std::atomic<bool> finished{false};  // CloseWrite may run on another thread
  // When set, writes fail with this and are not recorded.
  Error writeError;
  std::vector<std::byte> All() const {
    std::vector<std::byte> all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
};

class FakeStream final : public common::QuicStream {
 public:
  // The log is shared with the connection, so a test can still inspect it after the client
  // destroys the stream.
  explicit FakeStream(std::shared_ptr<StreamLog> out) : out_(std::move(out)) {}
  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  // Ends at once, so the only visible effect of a client read is whatever the client writes before
  // it.
  Task<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Unexpected(ErrEOF()); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> d) override {
    if (!out_->writeError.IsNil()) co_return Unexpected(out_->writeError);
    out_->writes.emplace_back(d.begin(), d.end());
    co_return d.size();
  }
  Result<void> CloseWrite() override {
    out_->finished = true;
    return {};
  }
  void Close() override {}
  constant::Addr LocalAddr() const override { return nullptr; }
  constant::Addr RemoteAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}
  void CancelRead(std::uint64_t) override {}
  void CancelWrite(std::uint64_t) override {}
  std::uint64_t StreamID() const override { return 0; }

 private:
  std::shared_ptr<StreamLog> out_;
};

// A client QUIC connection: records sends, serves queued datagrams, fails on demand.
class FakeConn final : public ClientConnection {
 public:
  // The signal is bound to the executor given here, which the fixture sets to its strand.
  explicit FakeConn(constant::Executor ex) : sig_(ex) {}
  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  Result<void> SendDatagram(std::span<const std::byte> d) override {
    std::lock_guard lock(mu);
    datagrams.emplace_back(d.begin(), d.end());
    return {};
  }
  Task<Result<void>> SendUniStream(std::span<const std::byte> d) override {
    std::lock_guard lock(mu);
    uni.emplace_back(d.begin(), d.end());
    co_return Result<void>();
  }
  constant::Addr LocalAddr() const override { return nullptr; }
  constant::Addr RemoteAddr() const override { return nullptr; }
  // Counts each call, even on a connection that already ended. The inner scope releases the mutex
  // before End, which locks it again and would otherwise deadlock.
  void CloseWithError(std::uint64_t c, std::string r) override {
    {
      std::lock_guard lock(mu);
      code = c;
      reason = std::move(r);
      ++closes;
    }
    End(quic::CloseError(true, false, c, 0, reason));
  }
  Task<Result<std::vector<std::byte>>> Export(std::span<const std::byte>, std::span<const std::byte>,
                                        std::size_t n) override {
    // Ignores the label and context and returns `n` equal bytes, so the token in an Authenticate
    // can be predicted.
    co_return std::vector<std::byte>(n, std::byte{0x5a});
  }
  Task<Result<std::unique_ptr<common::QuicStream>>> OpenStream() override {
    std::lock_guard lock(mu);
    // A refused open adds no log, so streams.size() counts only the opens that succeeded.
    if (!openError.IsNil()) co_return Unexpected(openError);
    streams.push_back(std::make_shared<StreamLog>());
    // Copied at open time: changing the connection's writeError later does not affect streams that
    // already exist.
    streams.back()->writeError = writeError;
    co_return std::unique_ptr<common::QuicStream>(new FakeStream(streams.back()));
  }
  Task<Result<std::vector<std::byte>>> ReceiveDatagram() override {
    for (;;) {
      {
        std::lock_guard lock(mu);
        // Queued datagrams are delivered before the end is reported, so packets pushed ahead of
        // End are still received.
        if (!in.empty()) {
          auto d = std::move(in.front());
          in.pop_front();
          co_return d;
        }
        if (!ended.IsNil()) co_return Unexpected(ended);
      }
      // Waits with the mutex released, so Push and End can get in; the loop then checks both
      // conditions again.
      co_await sig_.Wait(constant::Deadline());
    }
  }
  Task<Result<std::vector<std::byte>>> AcceptUniStream() override {
    co_return Unexpected(ErrNetClosing());
  }
  void Push(std::vector<std::byte> d) {
    {
      std::lock_guard lock(mu);
      in.push_back(std::move(d));
    }
    sig_.Notify();
  }
  void End(Error e) {
    {
      std::lock_guard lock(mu);
      // The first reason is kept: a close after a time-out still reports the time-out.
      if (ended.IsNil()) ended = std::move(e);
    }
    sig_.Notify();
  }
  // Datagrams the client's receive loop has not taken yet. Zero means taken, not necessarily
  // processed.
  std::size_t Pending() {
    std::lock_guard lock(mu);
    return in.size();
  }

  std::mutex mu;
  std::vector<std::vector<std::byte>> datagrams, uni;
  std::vector<std::shared_ptr<StreamLog>> streams;
  std::deque<std::vector<std::byte>> in;
  Error openError, writeError, ended;
  std::uint64_t code = 0;
  std::string reason;
  int closes = 0;

 private:
  net::Signal sig_;
};

// The dialer and the release hook capture `this`, so a fixture must stay where it was constructed.
struct Fixture {
  asio::strand<asio::any_io_executor> ex = asio::make_strand(runtime::DefaultExecutor());
  std::shared_ptr<ClientOption> opt = std::make_shared<ClientOption>();
  std::vector<std::shared_ptr<FakeConn>> conns;
  std::vector<std::function<void()>> releases;
  ConnectionDialer dial = [this]() -> Task<Result<std::shared_ptr<ClientConnection>>> {
    conns.push_back(std::make_shared<FakeConn>(ex));
    co_return std::shared_ptr<ClientConnection>(conns.back());
  };
  // Declared last and so destroyed first, while the strand, connections and release list it uses
  // still exist.
  std::unique_ptr<Client> client;

  explicit Fixture(bool udp = false, std::int64_t maxOpen = 90) {
    opt->Uuid[0] = std::byte{1};
    opt->Password = "pw";
    opt->MaxOpenStreams = maxOpen;
    // Holds back each release until the test calls it, standing in for the timer.
    opt->ScheduleRelease = [this](std::function<void()> f) { releases.push_back(std::move(f)); };
    client = std::make_unique<Client>(opt, udp, ex);
  }
  Result<constant::StreamPtr> Dial(std::string host = "a.b", std::uint16_t port = 443) {
    constant::Metadata m;
    m.Host = std::move(host);
    m.DstPort = port;
    return runtime::RunSync(client->DialContext(m, dial), ex);
  }
  // Lets the connection's tasks run.
  void Settle() {
    // Each post goes to the back of the strand's queue, so tasks already waiting there run in
    // between. Twenty rounds allow for chains of several steps; longer work needs repeated calls.
    runtime::RunSync([]() -> Task<void> {
      for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }(), ex);
  }
};

TEST(TuicV5ClientTest, DialAuthenticatesAndConnects) {
  Fixture f;
  auto s = f.Dial();
  ASSERT_TRUE(s) << s.error().Message();
  f.Settle();
  ASSERT_EQ(f.conns.size(), 1u);
  auto& c = *f.conns[0];
  ASSERT_EQ(c.uni.size(), 1u);
  // Version 5, command 0 and the first UUID byte. Growing to 18 adds the other 15 UUID bytes as
  // zeros (2 + 16), and growing to 50 adds the 32 token bytes from Export.
  std::vector<std::byte> auth = Bytes({5, 0, 1});
  auth.resize(18);
  auth.resize(50, std::byte{0x5a});
  EXPECT_EQ(c.uni[0], auth);
  ASSERT_EQ(c.streams.size(), 1u);
  // The Connect waits for the first data and leaves with it in one write.
  EXPECT_TRUE(c.streams[0]->writes.empty());
  // Version 5, command 1, address type 0 for a domain, length 3, "a.b", then the port in
  // big-endian order: 0x01bb is 256 + 187 = 443.
  const auto connect = Bytes({5, 1, 0, 3, 0x61, 0x2e, 0x62, 1, 0xbb});
  ASSERT_TRUE(runtime::RunSync((*s)->Write(Bytes("hi")), f.ex));
  ASSERT_TRUE(runtime::RunSync((*s)->Write(Bytes("!")), f.ex));
  ASSERT_EQ(c.streams[0]->writes.size(), 2u);
  auto first = connect;
  first.insert(first.end(), {std::byte('h'), std::byte('i')});
  EXPECT_EQ(c.streams[0]->writes[0], first);
  // The second write carries data alone: the Connect is sent once.
  EXPECT_EQ(c.streams[0]->writes[1], Bytes("!"));
  // One connection for later dials; a host over 255 bytes fails before anything.
  ASSERT_TRUE(f.Dial());
  // The length field is one byte, so 256 does not fit. The stream count below stays at 2, which
  // shows that no stream was opened for this dial.
  EXPECT_FALSE(f.Dial(std::string(256, 'x')));
  EXPECT_EQ(f.conns.size(), 1u);
  EXPECT_EQ(c.streams.size(), 2u);
}

// Without a write first, a read or a half-close sends the Connect alone (the peer may speak
// first); a stream closed untouched sends nothing. A failed write of the Connect that ended
// the connection drops it for the next dial.
TEST(TuicV5ClientTest, ConnectWithoutData) {
  const auto connect = Bytes({5, 1, 0, 3, 0x61, 0x2e, 0x62, 1, 0xbb});
  struct Case {
    const char* name;
    std::function<void(Fixture&, constant::Stream&)> use;
    std::vector<std::vector<std::byte>> writes;
    bool finished;
  } cases[] = {
      {"read", [](Fixture& f, constant::Stream& s) {
         std::vector<std::byte> b(4);
         // The end of stream comes from the fake; the case is about the Connect written before it.
         EXPECT_TRUE(runtime::RunSync(s.Read(b), f.ex).error().Is(ErrEOF()));
       }, {connect}, false},
      {"close write", [](Fixture& f, constant::Stream& s) {
         ASSERT_TRUE(s.CloseWrite());
         // The half-close finishes asynchronously, so this polls for up to about two seconds
         // instead of checking once.
         for (int i = 0; i < 2000 && !f.conns[0]->streams[0]->finished; ++i)
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
       }, {connect}, true},
      {"close", [](Fixture&, constant::Stream& s) { s.Close(); }, {}, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto s = f.Dial();
    ASSERT_TRUE(s) << c.name;
    c.use(f, **s);
    EXPECT_EQ(f.conns[0]->streams[0]->writes, c.writes) << c.name;
    EXPECT_EQ(f.conns[0]->streams[0]->finished, c.finished) << c.name;
  }

  Fixture f;
  ASSERT_TRUE(f.Dial());
  // Only streams opened from here on fail to write; the first dial's stream keeps its empty error.
  f.conns[0]->writeError = quic::IdleTimeoutError();
  auto s = f.Dial();
  ASSERT_TRUE(s);
  EXPECT_FALSE(runtime::RunSync((*s)->Write(Bytes("x")), f.ex));
  // The idle time-out seen by the write ended the connection, so this dial has to create a second
  // one.
  ASSERT_TRUE(f.Dial());
  EXPECT_EQ(f.conns.size(), 2u);
}

TEST(TuicV5ClientTest, OpenStreamLimitAndDelayedRelease) {
  // With a limit of 3 two streams open and the third dial is refused; with a limit of 1, below,
  // even the first is.
  Fixture f(false, 3);
  auto a = f.Dial();
  auto b = f.Dial();
  ASSERT_TRUE(a && b);
  auto third = f.Dial();
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(common::ErrTooManyOpenStreams()));
  (*a)->Close();
  EXPECT_FALSE(f.Dial());  // the slot is still held until the release runs
  ASSERT_EQ(f.releases.size(), 1u);
  // Runs the release by hand, after which the next dial finds a free slot.
  f.releases[0]();
  EXPECT_TRUE(f.Dial());

  Fixture one(false, 1);
  EXPECT_TRUE(one.Dial().error().Is(common::ErrTooManyOpenStreams()));
}

// Checks which errors make the client give up its connection: a reset stream does not, while a
// close by the peer or an idle time-out does.
TEST(TuicV5ClientTest, FailedOpensAndEndedConnections) {
  struct Case {
    const char* name;
    Error err;
    bool redial;
  } cases[] = {
      {"stream error keeps the connection", quic::StreamResetError(3), false},
      {"peer's close drops it", quic::CloseError(true, true, 0xFFFFFFF1, 0, "AuthenticationFailed"), true},
      {"idle time-out drops it", quic::IdleTimeoutError(), true},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.Dial());
    f.conns[0]->openError = c.err;
    EXPECT_FALSE(f.Dial()) << c.name;
    // The one left is the stream of the first dial.
    EXPECT_EQ(f.client->OpenStreams(), 1) << c.name;  // the failed open gave its slot back
    // Cleared so that a connection that was kept can open the next stream; otherwise the second
    // dial would fail for the wrong reason.
    f.conns[0]->openError = Error();
    ASSERT_TRUE(f.Dial()) << c.name;
    f.Settle();
    EXPECT_EQ(f.conns.size(), c.redial ? 2u : 1u) << c.name;
    if (c.redial) {
      EXPECT_EQ(f.conns[1]->uni.size(), 1u);  // a new Authenticate
      // The count belongs to the new connection; the stream on the dropped one is not included.
      EXPECT_EQ(f.client->OpenStreams(), 1);
    }
  }
  // The receive loop ending on a time-out drops the connection too.
  Fixture f;
  ASSERT_TRUE(f.Dial());
  // Ends the connection from outside, without CloseWithError, so `closes` stays 0 unless the
  // client closes it itself.
  f.conns[0]->End(quic::IdleTimeoutError());
  f.Settle();
  ASSERT_TRUE(f.Dial());
  EXPECT_EQ(f.conns.size(), 2u);
  EXPECT_EQ(f.conns[0]->closes, 0);  // it ended already: dropped, not closed again
}

// An idle client closes its connection at once; one with an open stream waits until the last slot
// is released. Both must close exactly once with the same code and reason.
TEST(TuicV5ClientTest, CloseIdleAndAfterLastRelease) {
  for (bool open : {false, true}) {
    Fixture f;
    auto s = f.Dial();
    ASSERT_TRUE(s);
    if (!open) {
      (*s)->Close();
      // Closing the stream only schedules the release; running it brings the count to zero before
      // the client is closed.
      f.releases.at(0)();
    }
    f.client->Close();
    // Zero while a stream is open: the connection has to outlive the client's Close.
    EXPECT_EQ(f.conns[0]->closes, open ? 0 : 1);
    if (open) {
      (*s)->Close();
      f.releases.at(0)();
    }
    EXPECT_EQ(f.conns[0]->closes, 1);
    EXPECT_EQ(f.conns[0]->code, 0xFFFFFFF0u);
    EXPECT_EQ(f.conns[0]->reason, "tuic: client closed");
  }
}

// Encodes an unfragmented Packet (one fragment, index 0, one data byte) whose payload and packet
// id both equal `tag`, so a reader can tell which packet it received.
std::vector<std::byte> PacketTo(std::uint16_t assoc, std::uint8_t tag) {
  pool::Buffer b;
  NewPacket(assoc, tag, 1, 0, 1, NewAddressAddrPort(*netip::AddrPort::Parse("9.9.9.9:53")),
            {std::byte(tag)})
      .WriteTo(b);
  return {b.Bytes().begin(), b.Bytes().end()};
}

TEST(TuicV5ClientTest, AssociationsReceiveAndDissociate) {
  Fixture f(true);
  auto pc = runtime::RunSync(f.client->ListenPacket(f.dial), f.ex);
  ASSERT_TRUE(pc) << pc.error().Message();
  const auto dst = constant::MakeUDPAddr(*netip::AddrPort::Parse("9.9.9.9:53"));
  ASSERT_TRUE(runtime::RunSync((*pc)->WriteTo(Bytes("q"), dst), f.ex));
  auto& c = *f.conns[0];
  Reader r(c.datagrams.at(0));
  // The id is random, so the test learns it from the first datagram the client sent.
  const std::uint16_t id = ReadPacket(r)->assocId;
  EXPECT_NE(id, 0xffff);

  // Unknown associations and other commands are dropped; a reader that never reads holds
  // no more than its queue.
  c.Push(PacketTo(id ^ 1, 1));
  c.Push(Bytes({5, 4}));
  // The tag is one byte and wraps: packet 300 carries 44.
  for (int i = 0; i < 10000; ++i) c.Push(PacketTo(id, std::uint8_t(i)));
  f.Settle();
  while (c.Pending()) f.Settle();
  std::vector<std::byte> buf(8);
  for (std::size_t i = 0; i < kInputQueueSize; ++i) {
    auto got = runtime::RunSync((*pc)->ReadFrom(buf), f.ex);
    ASSERT_TRUE(got) << i;
    // Packets come out in order from the first one pushed, so a full queue rejects new packets and
    // keeps the old ones.
    EXPECT_EQ(buf[0], std::byte(i));
    EXPECT_EQ(got->second->String(), "9.9.9.9:53");
  }
  (*pc)->SetReadDeadline(constant::DeadlineClock::now());
  // The deadline has passed and the queue is empty, so a time-out here shows that nothing beyond
  // kInputQueueSize was held.
  EXPECT_TRUE(runtime::RunSync((*pc)->ReadFrom(buf), f.ex).error().Is(ErrTimeout()));

  // An association takes a slot just as a stream does, and gives it back through the same delayed
  // release.
  EXPECT_EQ(f.client->OpenStreams(), 1);
  auto* conn = static_cast<PacketConn*>(pc->get());
  EXPECT_TRUE(runtime::RunSync(conn->CloseAsync(), f.ex));
  // Version 5, command 3 and the id in big-endian order: id 0x1234 would end in 0x12, 0x34.
  EXPECT_EQ(c.uni.back(), Bytes({5, 3, int(id >> 8), int(id & 0xff)}));
  ASSERT_EQ(f.releases.size(), 1u);
  f.releases[0]();
  EXPECT_EQ(f.client->OpenStreams(), 0);

  // A TCP client drops every packet.
  Fixture tcp(false);
  auto upc = runtime::RunSync(tcp.client->ListenPacket(tcp.dial), tcp.ex);
  ASSERT_TRUE(upc);
  ASSERT_TRUE(runtime::RunSync((*upc)->WriteTo(Bytes("q"), dst), tcp.ex));
  Reader tr(tcp.conns[0]->datagrams.at(0));
  // Addressed to the right association, so only the client's TCP setting can be the reason it is
  // not delivered.
  tcp.conns[0]->Push(PacketTo(ReadPacket(tr)->assocId, 1));
  while (tcp.conns[0]->Pending()) tcp.Settle();
  (*upc)->SetReadDeadline(constant::DeadlineClock::now());
  EXPECT_TRUE(runtime::RunSync((*upc)->ReadFrom(buf), tcp.ex).error().Is(ErrTimeout()));
  EXPECT_TRUE(runtime::RunSync(static_cast<PacketConn*>(upc->get())->CloseAsync(), tcp.ex));
}

}  // namespace
}  // namespace veyra::transport::tuic::v5
