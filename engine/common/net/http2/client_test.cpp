/*
 * Checks that a client connection lives while its PINGs are answered and ends when one is not,
 * using a hand-written peer at the other end of a pipe.
 */
#include "engine/common/net/http2/client.h"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <cstring>

#include "engine/common/net/pipe.h"
#include "engine/common/runtime/sync.h"

namespace veyra::net::http2 {
namespace {

using constant::Task;

struct PingRun {
  int pings = 0;
  Error end;  // what ended the peer's reads
};

// A raw peer: answers the first PING, stays silent after the second, reads until the end.
Task<PingRun> SilentAfterOnePing(constant::Stream& peer) {
  PingRun run;
  const std::uint8_t settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  auto settingsBytes = std::as_bytes(std::span(settings));
  (void)co_await peer.Write(settingsBytes);
  std::vector<std::uint8_t> in;
  std::size_t off = 24;  // the client preface
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await peer.Read(buf);
    if (!n) {
      run.end = n.error();
      co_return run;
    }
    const auto* b = reinterpret_cast<const std::uint8_t*>(buf.data());
    in.insert(in.end(), b, b + *n);
    // A read may end inside a frame, so a frame is handled only once its 9-byte header and its
    // payload are both in `in`. Length bytes 0, 0, 8 give a payload of 8, and the next frame
    // starts 17 bytes on.
    while (in.size() >= off + 9) {
      std::size_t len = (std::size_t(in[off]) << 16) | (std::size_t(in[off + 1]) << 8) |
                        std::size_t(in[off + 2]);
      if (in.size() < off + 9 + len) break;
      std::uint8_t type = in[off + 3], flags = in[off + 4];
      // The increment comes last in the condition, so a PING is counted only when it is not an
      // ACK, and only the first one is answered.
      if (type == 6 && !(flags & 1) && ++run.pings == 1) {
        // A PING's ACK must carry the same payload, so the whole frame is copied and only its
        // flags byte changes.
        std::vector<std::uint8_t> ack(in.begin() + off, in.begin() + off + 9 + len);
        ack[4] = 1;
        auto ackBytes = std::as_bytes(std::span(ack));
        (void)co_await peer.Write(ackBytes);
      }
      off += 9 + len;
    }
  }
}

TEST(HTTP2Client, HealthPingEndsASilentConnection) {
  auto ex = boost::asio::make_strand(runtime::DefaultExecutor());
  auto [a, b] = net::Pipe(ex);
  Settings st;
  st.ReadIdleTimeout = std::chrono::milliseconds(50);
  st.PingTimeout = std::chrono::milliseconds(200);
  auto c = ClientConn::New(std::move(a), st);
  ASSERT_TRUE(c);
  // Returns only once the peer's read fails, so it is the client that ends this wait.
  auto run = runtime::RunSync(SilentAfterOnePing(*b), ex);
  EXPECT_EQ(run.pings, 2);  // the answered PING kept it; the unanswered one ended it
  EXPECT_TRUE((*c)->Closing());
  Request req{.Method = "GET", .Authority = "x", .Path = "/"};
  auto s = runtime::RunSync((*c)->Open(req));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "http2: client connection lost");
}

}  // namespace
}  // namespace veyra::net::http2
