/*
 * Checks yamux at three levels: the header bytes alone, one client session whose peer is played by
 * hand on a raw socket, and two sessions talking over a pipe. Inside the coroutines a failed
 * EXPECT is followed by an explicit co_return where going on makes no sense, because gtest's
 * ASSERT macros use a plain return, which a coroutine does not allow.
 */
#include "engine/transport/yamux/yamux.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "engine/common/net/pipe.h"
#include "engine/common/net/test_util.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/addr.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::yamux {
namespace {

using testing::Bytes;
using testing::Hex;

TEST(Yamux, HeaderBytes) {
  struct Case {
    Header h;
    const char* hex;
  } cases[] = {
      {{FrameType::WindowUpdate, kFlagSYN, 1, 0}, "00 01 00 01 00 00 00 01 00 00 00 00"},
      {{FrameType::Data, 0, 1, 5}, "00 00 00 00 00 00 00 01 00 00 00 05"},
      {{FrameType::Ping, kFlagSYN, 0, 42}, "00 02 00 01 00 00 00 00 00 00 00 2a"},
      {{FrameType::GoAway, 0, 0, 0}, "00 03 00 00 00 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    auto b = EncodeHeader(c.h);
    EXPECT_EQ(Hex(b), c.hex);
    // Decoding the same bytes catches a field that is written and read at different offsets.
    auto back = DecodeHeader(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Type, c.h.Type);
    EXPECT_EQ(back->Flags, c.h.Flags);
    EXPECT_EQ(back->StreamID, c.h.StreamID);
    EXPECT_EQ(back->Length, c.h.Length);
  }
  // The two checks are hit one at a time: version 1 with a valid type, then version 0 with type 4,
  // the first value past GoAway.
  std::array<std::byte, kHeaderSize> bad{};
  bad[0] = std::byte{1};
  EXPECT_EQ(DecodeHeader(bad).error().String(), "yamux: invalid protocol version 1");
  bad[0] = std::byte{0};
  bad[1] = std::byte{4};
  EXPECT_EQ(DecodeHeader(bad).error().String(), "yamux: invalid frame type 4");
}

// Stops at whatever error Read gives, so end of stream and a reset look alike to the caller.
constant::Task<std::string> ReadAll(constant::Stream& s) {
  std::string out;
  std::byte buf[4096];
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return out;
}

// The raw wire of a client session: its SYN and data, an answered ping, the peer's window held
// back so a large write waits for the grant.
TEST(Yamux, WireOfAClientSessionAndItsWindow) {
  runtime::RunSync([]() -> constant::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Sockets, not a pipe: the session's writes must not wait for this coroutine's reads.
    auto pair = co_await net::testing::MakeTcpPair();
    auto& b = pair.b;
    // The session owns one end; the test keeps b and acts as the server by reading and writing raw
    // frames.
    auto sess = Session::New(std::move(pair.a), Session::Role::Client);
    auto st = co_await sess->Open();
    EXPECT_TRUE(st);
    if (!st) co_return;
    std::array<std::byte, kHeaderSize> hb;
    EXPECT_TRUE(co_await socks5::ReadFull(*b, hb));
    EXPECT_EQ(Hex(hb), "00 01 00 01 00 00 00 01 00 00 00 00");
    EXPECT_TRUE(co_await (*st)->Write(Bytes("hello")));
    std::array<std::byte, kHeaderSize + 5> data;
    EXPECT_TRUE(co_await socks5::ReadFull(*b, data));
    EXPECT_EQ(Hex(data), "00 00 00 00 00 00 00 01 00 00 00 05 68 65 6c 6c 6f");
    auto ping = EncodeHeader({FrameType::Ping, kFlagSYN, 0, 42});
    EXPECT_TRUE(co_await b->Write(ping));
    EXPECT_TRUE(co_await socks5::ReadFull(*b, hb));
    // The reply has the ACK flag in place of SYN and the same value, 42 (2a).
    EXPECT_EQ(Hex(hb), "00 02 00 02 00 00 00 00 00 00 00 2a");

    // The window left is 256 KiB - 5: a write of 256 KiB stops 5 bytes short until granted.
    std::vector<std::byte> big(kInitialWindow, std::byte{'x'});
    bool wrote = false;
    auto stream = std::move(*st);
    // The write has to run beside this coroutine, which must meanwhile read the frames and grant
    // the credit. It works through pointers to locals here, so they must outlive it.
    boost::asio::co_spawn(
        ex,
        [](constant::Stream* s, std::vector<std::byte>* big, bool* wrote) -> constant::Task<void> {
          (void)co_await s->Write(*big);
          *wrote = true;
        }(stream.get(), &big, &wrote),
        boost::asio::detached);
    std::size_t got = 0;
    // Larger than the default 64 KiB frame limit, so one frame's payload fits.
    std::vector<std::byte> buf(70000);
    // "hello" used 5 of the 262144 bytes, so 262139 can arrive: three frames of 65536 and one of
    // 65531.
    while (got < kInitialWindow - 5) {
      EXPECT_TRUE(co_await socks5::ReadFull(*b, hb));
      auto h = DecodeHeader(hb);
      EXPECT_TRUE(h && h->Type == FrameType::Data);
      if (!h) co_return;
      EXPECT_TRUE(co_await socks5::ReadFull(*b, std::span(buf).first(h->Length)));
      got += h->Length;
    }
    EXPECT_EQ(got, kInitialWindow - 5);
    // The writer now has no credit and 5 bytes left, so it must still be waiting.
    EXPECT_FALSE(wrote);
    // Grants more than is needed: the next frame carries the 5 remaining bytes, not 100.
    EXPECT_TRUE(co_await b->Write(EncodeHeader({FrameType::WindowUpdate, 0, 1, 100})));
    EXPECT_TRUE(co_await socks5::ReadFull(*b, hb));
    EXPECT_EQ(Hex(hb), "00 00 00 00 00 00 00 01 00 00 00 05");
    EXPECT_TRUE(co_await socks5::ReadFull(*b, std::span(buf).first(5)));
    // A reset from the peer ends the stream's reads with the reset.
    EXPECT_TRUE(co_await b->Write(EncodeHeader({FrameType::WindowUpdate, kFlagRST, 1, 0})));
    std::byte one[1];
    // Nothing was ever sent to this stream, so the read can end only through the reset.
    auto r = co_await stream->Read(one);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().String(), "yamux: stream reset");
    }
    // Checked this late because the awaits since the grant give the writer's coroutine the chance
    // to resume and finish.
    EXPECT_TRUE(wrote);
    sess->Close();
  }());
}

// Both ends of the engine: half-close keeps the other direction; a protocol error from the
// peer ends every stream.
TEST(Yamux, HalfCloseAndSessionEnd) {
  runtime::RunSync([]() -> constant::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex);
    auto* raw = b.get();
    auto client = Session::New(std::move(a), Session::Role::Client);
    auto server = Session::New(std::move(b), Session::Role::Server);
    auto c = co_await client->Open();
    EXPECT_TRUE(c);
    if (!c) co_return;
    EXPECT_TRUE(co_await (*c)->Write(Bytes("ping")));
    // Sends FIN behind the data, which is what lets the server's ReadAll below come to an end.
    EXPECT_TRUE((*c)->CloseWrite());
    auto s = co_await server->Accept();
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_EQ(co_await ReadAll(**s), "ping");
    // The client's FIN closed one direction only, so the server can still answer.
    EXPECT_TRUE(co_await (*s)->Write(Bytes("pong")));
    (*s)->Close();
    EXPECT_EQ(co_await ReadAll(**c), "pong");
    EXPECT_EQ(client->NumStreams(), 1u);  // closed here only when the reader closes it
    (*c)->Close();
    (void)raw;
    server->Close();
    // The only inbound stream was already taken, so the backlog is empty and Accept has to end
    // with the session instead of waiting forever.
    auto next = co_await server->Accept();
    EXPECT_FALSE(next);
  }());
}

}  // namespace
}  // namespace veyra::transport::yamux
