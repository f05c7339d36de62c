// Helpers shared by this package's tests: loopback TCP pairs and an in-memory fake stream.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <string>

#include "engine/common/net/tcp_conn.h"
#include "engine/common/runtime/sync.h"

// gtest's ASSERT_* return from the function, which a coroutine cannot do.
#define CO_ASSERT_TRUE(c)                  \
  if (!(c)) {                              \
    ADD_FAILURE() << "expected true: " #c; \
    co_return;                             \
  } else                                   \
    (void)0
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))

namespace veyra::net::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TcpPair {
  std::unique_ptr<TcpConn> a, b;
};

// Two connected loopback sockets on the calling coroutine's executor; `queueHint`: both have
// TCP_INQ on and know it (as the sharded listener's accepted sockets do).
inline Task<TcpPair> MakeTcpPair(bool queueHint = false) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex), server(ex);
  co_await (acc.async_accept(server, asio::use_awaitable) &&
            client.async_connect(acc.local_endpoint(), asio::use_awaitable));
  TcpPair p{std::make_unique<TcpConn>(std::move(client)),
            std::make_unique<TcpConn>(std::move(server))};
  if (queueHint) {
    for (auto* c : {p.a.get(), p.b.get()}) {
      int one = 1;
      ::setsockopt(c->NativeHandle(), IPPROTO_TCP, TCP_INQ, &one, sizeof one);
      c->SetQueueHint();
    }
  }
  co_return p;
}

inline std::span<const std::byte> Bytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}
inline std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Reads until end of stream; returns the bytes read.
inline Task<std::string> ReadAll(constant::Stream& s) {
  std::string out;
  std::byte buf[16384];
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return out;
}

// A stream that returns scripted chunks and records what is written; then end of stream.
class FakeStream : public constant::Stream {
 public:
  explicit FakeStream(std::deque<std::string> chunks = {}) : chunks_(std::move(chunks)) {}
  Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    ++reads;
    if (chunks_.empty()) co_return Unexpected(ErrEOF());
    auto& c = chunks_.front();
    std::size_t n = std::min(buf.size(), c.size());
    std::memcpy(buf.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    co_return n;
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    written += Text(data);
    co_return data.size();
  }
  void Close() override { closed = true; }
  Addr LocalAddr() const override { return nullptr; }
  Addr RemoteAddr() const override { return nullptr; }
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}

  std::string written;
  bool closed = false;
  int reads = 0;

 private:
  std::deque<std::string> chunks_;
};

}  // namespace veyra::net::testing
