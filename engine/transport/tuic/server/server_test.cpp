/*
 * Drives ServeConnection with a fake connection and checks what reaches the v5 handler's
 * callbacks. A v5 handler alone is installed, so items starting with 4 must be dropped or stopped.
 * The time-out callback is stored and fired by hand, which lets the tests check its delay and
 * effect without waiting. Work runs on the connection's strand, and the tests let it advance by
 * posting to that strand a fixed number of times.
 */
#include "engine/transport/tuic/server/server.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::tuic {
namespace {

namespace asio = boost::asio;
using ::veyra::transport::testing::Bytes;

class ScriptQuicStream final : public common::QuicStream {
 public:
  ScriptQuicStream(std::vector<std::byte> in, int* stops) : s_(std::move(in)), stops_(stops) {}
  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return s_.Read(b); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> d) override { return s_.Write(d); }
  void Close() override {}
  constant::Addr LocalAddr() const override { return nullptr; }
  constant::Addr RemoteAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}
  // Counts streams that were given up: the front closes an unserved stream through its wrapper,
  // which ends up here, and RoutesByFirstByte checks the total.
  void CancelRead(std::uint64_t) override { ++*stops_; }
  void CancelWrite(std::uint64_t) override {}
  std::uint64_t StreamID() const override { return 0; }

 private:
  ::veyra::transport::testing::ScriptStream s_;
  int* stops_;
};

// Everything the peer sends is queued up front; the loops end when the queues run dry.
class FakeAccepted final : public AcceptedConnection {
 public:
  constant::Executor GetExecutor() override { return ex; }
  Result<void> SendDatagram(std::span<const std::byte>) override { return {}; }
  Task<Result<void>> SendUniStream(std::span<const std::byte>) override { co_return Result<void>(); }
  constant::Addr LocalAddr() const override { return nullptr; }
  constant::Addr RemoteAddr() const override { return nullptr; }
  void CloseWithError(std::uint64_t c, std::string r) override {
    code = c;
    reason = std::move(r);
  }
  Task<Result<std::vector<std::byte>>> Export(std::span<const std::byte>, std::span<const std::byte>,
                                        std::size_t n) override {
    co_return std::vector<std::byte>(n);
  }
  // Polls the flag by posting back to the strand, so the loops can run between looks and a test
  // can end the handshake after serving has begun.
  Task<Result<void>> HandshakeComplete() override {
    while (!handshakeDone) co_await asio::post(ex, asio::use_awaitable);
    co_return Result<void>();
  }
  Task<Result<std::unique_ptr<common::QuicStream>>> AcceptStream() override {
    if (streams.empty()) co_return Unexpected(ErrNetClosing());
    auto s = std::move(streams.front());
    streams.pop_front();
    // The stream keeps a pointer to this object's counter, so it must not outlive the connection;
    // the fixture declares conn before kept, and so destroys the kept streams first.
    co_return std::unique_ptr<common::QuicStream>(new ScriptQuicStream(std::move(s), &stops));
  }
  Task<Result<std::vector<std::byte>>> AcceptUniStream(std::size_t) override {
    return Pop(uni);
  }
  Task<Result<std::vector<std::byte>>> ReceiveDatagram() override { return Pop(datagrams); }

  Task<Result<std::vector<std::byte>>> Pop(std::deque<std::vector<std::byte>>& q) {
    if (q.empty()) co_return Unexpected(ErrNetClosing());
    auto d = std::move(q.front());
    q.pop_front();
    co_return d;
  }

  asio::strand<asio::any_io_executor> ex = asio::make_strand(runtime::DefaultExecutor());
  std::deque<std::vector<std::byte>> streams, uni, datagrams;
  bool handshakeDone = false;
  std::uint64_t code = 0;
  std::string reason;
  int stops = 0;
};

std::vector<std::byte> Auth() {
  // 50 bytes: version, command, a 16-byte UUID and a 32-byte token. Byte 1 stays 0, the
  // Authenticate command.
  std::vector<std::byte> a(50);
  a[0] = std::byte{5};
  return a;
}

std::vector<std::byte> Datagram(std::uint8_t ver) {
  pool::Buffer b;
  auto p = v5::NewPacket(1, 1, 1, 0, 1, v5::NewAddressAddrPort(*netip::AddrPort::Parse("8.8.8.8:53")),
                         Bytes("x"));
  // Only the version byte changes in an otherwise complete v5 packet, so a version-4 datagram that
  // goes missing was dropped by routing and not by a parse error.
  p.head.ver = ver;
  p.WriteTo(b);
  return {b.Bytes().begin(), b.Bytes().end()};
}

struct ServerFixture {
  std::shared_ptr<FakeAccepted> conn = std::make_shared<FakeAccepted>();
  std::shared_ptr<v5::ServerOption> opt = std::make_shared<v5::ServerOption>();
  std::vector<std::string> tcp, udp;
  std::vector<constant::StreamPtr> kept;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  std::shared_ptr<v5::ServerHandler> h;
  ServeOption serve;
  ServerFixture() {
    opt->Users[{}] = "";
    opt->HandleTcpFn = [this](constant::StreamPtr s, socks5::Addr a, std::string) -> Task<Result<void>> {
      tcp.push_back(a.String());
      kept.push_back(std::move(s));
      co_return Result<void>();
    };
    opt->HandleUdpFn = [this](socks5::Addr a, constant::UDPPacketPtr, std::string) -> Task<Result<void>> {
      udp.push_back(a.String());
      co_return Result<void>();
    };
    h = std::make_shared<v5::ServerHandler>(opt, conn, "u");
    serve.ScheduleTimeout = [this](std::chrono::milliseconds d, std::function<void()> f) {
      timers.emplace_back(d, std::move(f));
    };
  }
  void Run() {
    ServeConnection(conn, h, serve);
    runtime::RunSync([](FakeAccepted& c) -> Task<void> {
      // Fifty turns on the strand let the loops and the tasks they spawn work through the short
      // queues; ServeConnection itself does not wait for them.
      for (int i = 0; i < 50; ++i) co_await asio::post(c.ex, asio::use_awaitable);
    }(*conn), conn->ex);
  }
};

TEST(TuicServerTest, RoutesByFirstByte) {
  ServerFixture f;
  f.conn->handshakeDone = true;
  f.conn->uni = {Auth(), Bytes({4, 0}), {}};
  f.conn->datagrams = {{}, Datagram(4), Datagram(5)};
  // Version 5, command 1, address type 0 for a name, length 3, "a.b" and port 0x01bb = 443. The
  // other two find no handler: one asks for version 4, one has no first byte.
  f.conn->streams = {Bytes({5, 1, 0, 3, 0x61, 0x2e, 0x62, 1, 0xbb}), Bytes({4, 1, 0}), {}};
  f.Run();
  EXPECT_TRUE(f.h->AuthOk());
  EXPECT_EQ(f.udp, std::vector<std::string>{"8.8.8.8:53"});
  EXPECT_EQ(f.tcp, std::vector<std::string>{"a.b:443"});
  EXPECT_EQ(f.conn->stops, 2);  // the version-4 and the empty stream were stopped
  // Authenticated: the timer changes nothing.
  ASSERT_EQ(f.timers.size(), 1u);
  f.timers[0].second();
  EXPECT_EQ(f.conn->code, 0u);
}

TEST(TuicServerTest, AuthenticationTimedFromHandshakeEnd) {
  ServerFixture f;
  f.serve.AuthenticationTimeout = std::chrono::milliseconds(1234);
  f.Run();
  EXPECT_TRUE(f.timers.empty());  // the handshake has not ended yet
  f.conn->handshakeDone = true;
  // Turns the strand again without f.Run, which would serve the same connection a second time and
  // arm a second timer.
  runtime::RunSync([](FakeAccepted& c) -> Task<void> {
    for (int i = 0; i < 50; ++i) co_await asio::post(c.ex, asio::use_awaitable);
  }(*f.conn), f.conn->ex);
  ASSERT_EQ(f.timers.size(), 1u);
  EXPECT_EQ(f.timers[0].first, std::chrono::milliseconds(1234));
  f.timers[0].second();
  EXPECT_EQ(f.conn->code, 0xFFFFFFF2u);
  EXPECT_EQ(f.conn->reason, "AuthenticationTimeout");
}

}  // namespace
}  // namespace veyra::transport::tuic
