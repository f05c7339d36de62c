/*
 * Checks the wire encodings byte by byte, the padding layer over scripted streams, and the client
 * and server talking to each other over engine pipes. In the end-to-end cases PipeClient's dialer
 * makes a pipe for each connection, counts it in a shared Served and starts Serve on the far end
 * with Echo and EchoUDP as handlers. Coroutines are driven from the plain test bodies through
 * runtime::RunSync. The parameterised suite repeats the same load for each protocol, with and
 * without padding.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/net/pipe.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/multiplex/client.h"
#include "engine/transport/multiplex/padding.h"
#include "engine/transport/multiplex/server.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::multiplex {
namespace {

namespace asio = boost::asio;
using constant::StreamPtr;
using testing::Bytes;
using testing::Hex;

TEST(Multiplex, WireForms) {
  EXPECT_EQ(Hex(EncodePreface({false, Protocol::Smux})), "00 00");
  EXPECT_EQ(Hex(EncodePreface({true, Protocol::H2Mux})), "01 02");
  std::array<std::byte, 2> bad{std::byte{2}, std::byte{0}};
  EXPECT_EQ(ParsePreface(bad).error().String(), "mux: unknown preface version 2");
  // Version 0 is valid, so parsing gets as far as the protocol byte, and 3 is the first value past
  // H2Mux.
  bad = {std::byte{0}, std::byte{3}};
  EXPECT_EQ(ParsePreface(bad).error().String(), "unknown protocol: 3");
  EXPECT_EQ(ParseProtocol("quic").error().String(), "unknown protocol: quic");
  EXPECT_EQ(*ParseProtocol(""), Protocol::H2Mux);
  EXPECT_EQ(*ParseProtocol("smux"), Protocol::Smux);

  // The expected bytes are the UDP flag 01, address type 01 for IPv4, the four address bytes, and
  // port 53 as 00 35.
  auto req = EncodeRequest({kFlagUDP, socks5::ParseAddr("1.2.3.4:53")});
  EXPECT_EQ(Hex(req), "01 01 01 02 03 04 00 35");
  auto back = ParseRequestBytes(req);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Destination.String(), "1.2.3.4:53");
  // 4 is the lowest bit above the two known flags, so the request fails on its first byte although
  // the address behind it is still valid.
  req[0] = std::byte{4};
  EXPECT_EQ(ParseRequestBytes(req).error().String(), "mux: unknown stream flags 4");

  EXPECT_EQ(Hex(EncodeAnswer(nullptr)), "00");
  Error e = Error::New("no");
  auto refused = EncodeAnswer(&e);
  // Status 01, the length 00 02, then the two letters of "no".
  EXPECT_EQ(Hex(refused), "01 00 02 6e 6f");
  EXPECT_EQ(ParseAnswerBytes(refused).error().String(), "no");
  // 2000000 is 0x1e8480, filled up with leading zeros to the fixed eight bytes.
  EXPECT_EQ(Hex(EncodeRate(2000000)), "00 00 00 00 00 1e 84 80");
}

// The first 16 writes framed with their padding, then bare bytes; the reader undoes both, also
// across short reads.
TEST(Multiplex, PaddingFramesTheFirstSixteenWrites) {
  auto out = std::make_unique<testing::ScriptStream>(std::vector<std::byte>{});
  // The stream is moved into the PaddingConn on the next line, so this pointer is how the test
  // still sees what was written; it is good for as long as `w` lives.
  auto* wire = out.get();
  // A fixed length makes the output predictable: 300 is 0x012c, the 01 2c expected in the header
  // below.
  PaddingConn w(std::move(out), [] { return std::size_t(300); });
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(runtime::RunSync(w.Write(Bytes("ab"))));
  // Each framed write is 4 header bytes, 2 data bytes and 300 zeros, so 16 of them take 4896
  // bytes; writes 17 and 18 add 2 bare bytes each, 4900 in all.
  ASSERT_EQ(wire->written.size(), 16u * (4 + 2 + 300) + 2 * 2);
  EXPECT_EQ(Hex(std::span(wire->written).first(6)), "00 02 01 2c 61 62");
  // Bytes 6 to 305 are the first frame's padding; the second frame's header starts at 306.
  EXPECT_TRUE(std::all_of(wire->written.begin() + 6, wire->written.begin() + 306,
                          [](std::byte x) { return x == std::byte{0}; }));
  EXPECT_EQ(wire->writeCalls.back(), "61 62");
  PaddingConn r(std::make_unique<testing::ScriptStream>(wire->written, 7));
  std::string got;
  // The loop has no count to go by: it ends on the first failed read, which is how the end of the
  // script shows.
  for (;;) {
    std::byte buf[64];
    auto n = runtime::RunSync(r.Read(buf));
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  std::string want;
  for (int i = 0; i < 18; ++i) want += "ab";
  EXPECT_EQ(got, want);
}

// The count goes up in the dialer, which runs for streams on different strands, and is read by the
// test body, hence the atomic.
struct Served {
  std::atomic<int> connections{0};
};

// TCP handler of the test server. The refused name goes through Refuse before anything is written,
// so its text becomes the stream's answer. The cast holds because ServeStream passes its handler a
// ServerStream. Other destinations get their bytes back until a read or write fails.
constant::Task<void> Echo(StreamPtr s, socks5::Addr dest) {
  if (dest.String() == "refused.test:1") {
    static_cast<ServerStream&>(*s).Refuse(
        Error::New("dial tcp refused.test:1: connection refused"));
    co_return;
  }
  // Smaller than the 32768-byte writes of WriteAll, so the echo cuts the data at other places than
  // the client did.
  std::vector<std::byte> buf(20000);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    if (!co_await s->Write(std::span(buf).first(*n))) break;
  }
  (void)s->CloseWrite();
  s->Close();
}

// Sends each packet back to the address it came with, so the client sees its own destination as
// the sender. The address from the stream header is not needed for that.
constant::Task<void> EchoUDP(std::shared_ptr<constant::PacketConn> pc, socks5::Addr) {
  std::vector<std::byte> buf(2048);
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) break;
    if (!co_await pc->WriteTo(std::span(buf).first(r->first), r->second)) break;
  }
  pc->Close();
}

// A client whose dialer makes an engine pipe to a server serving the other end.
std::shared_ptr<Client> PipeClient(const std::string& proto, bool padded, bool serverPadding,
                                   std::shared_ptr<Served> served, constant::Executor ex) {
  ClientOptions o;
  o.Protocol = proto;
  o.Padding = padded;
  o.Dial = [served, serverPadding, ex](context::Context) -> constant::Task<Result<StreamPtr>> {
    auto [a, b] = net::Pipe(ex);
    served->connections++;
    ServerOptions so;
    so.Padding = serverPadding;
    ServerHandler h{Echo, EchoUDP};
    // The server runs detached because the dialer has to return its end of the pipe at once. The
    // lambda takes parameters instead of captures: captures would live in the temporary closure,
    // while parameters are kept in the coroutine's own frame.
    asio::co_spawn(
        ex,
        [](StreamPtr s, ServerOptions so, ServerHandler h) -> constant::Task<void> {
          (void)co_await Serve(std::move(s), so, std::move(h));
        }(std::move(b), so, h),
        asio::detached);
    co_return StreamPtr(std::move(a));
  };
  return *Client::New(std::move(o));
}

// Sends in pieces of at most 32768 bytes, so 1 MiB takes 32 writes, then half-closes so that the
// echo sees the end of the upload. After a failed write it returns without the half-close.
constant::Task<void> WriteAll(constant::Stream* s, const std::vector<std::byte>* data) {
  for (std::size_t off = 0; off < data->size(); off += 32768)
    if (!co_await s->Write(
            std::span(*data).subspan(off, std::min<std::size_t>(32768, data->size() - off))))
      co_return;
  (void)s->CloseWrite();
}

// One stream: 1 MiB out, the upload half-closed, the echo read back to its end.
constant::Task<bool> RoundTrip(std::shared_ptr<Client> c, int i) {
  std::vector<std::byte> data(1 << 20);
  // The pattern depends on the stream's number: stream 0 starts 0, 131, 6 and stream 1 starts 1,
  // 132, 7. Bytes that strayed from one stream to another would break the comparison.
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = std::byte((k * 131 + i) & 0xff);
  auto s = co_await c->DialTCP(context::Context::Background(), socks5::ParseAddr("echo.test:7"));
  bool ok = false;
  if (s) {
    auto ex = co_await asio::this_coro::executor;
    // The upload runs beside the reads below. Sending the whole 1 MiB first could stall, as nobody
    // would be taking the echo off the stream.
    asio::co_spawn(ex, WriteAll(s->get(), &data), asio::detached);
    std::vector<std::byte> got;
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = co_await (*s)->Read(buf);
      if (!n) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    // An error and a normal end both stop the loop, so a stream cut short shows up here as missing
    // bytes.
    ok = got == data;
  }
  co_return ok;
}

// The parameters are the protocol name and whether the client pads.
class Protocols : public ::testing::TestWithParam<std::tuple<const char*, bool>> {};

TEST_P(Protocols, SixtyFourStreamsRefusalAndUDP) {
  auto [proto, padded] = GetParam();
  auto served = std::make_shared<Served>();
  auto ex = runtime::Runtime::Default().NewStrand();
  auto client = PipeClient(proto, padded, false, served, ex);
  // Each stream on a strand of its own; the results come back over a channel.
  auto good = runtime::RunSync([](std::shared_ptr<Client> c) -> constant::Task<int> {
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
    // Room for 64 results, one for each task, so try_send finds space even if nothing has been
    // received yet.
    auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 64);
    for (int i = 0; i < 64; ++i)
      asio::co_spawn(
          runtime::Runtime::Default().NewStrand(),
          [](std::shared_ptr<Client> c, int i, std::shared_ptr<Done> done) -> constant::Task<void> {
            bool ok = co_await RoundTrip(c, i);
            done->try_send(boost::system::error_code(), ok);
          }(c, i, done),
          asio::detached);
    int good = 0;
    // Waits for 64 results in whatever order the streams finish; a failed round trip still sends
    // its false, so the count comes out complete.
    for (int i = 0; i < 64; ++i)
      if (co_await done->async_receive(asio::use_awaitable)) ++good;
    co_return good;
  }(client));
  EXPECT_EQ(good, 64);
  // 8 streams each before another connection opens (fewer when early streams already ended).
  EXPECT_LE(served->connections.load(), 8);
  // 64 streams at 8 to a connection give the ceiling of 8. At least 2 shows that they did not all
  // pile onto the first connection.
  EXPECT_GE(served->connections.load(), 2);

  runtime::RunSync(
      [](std::shared_ptr<Client> c) -> constant::Task<void> {
        auto s = co_await c->DialTCP(context::Context::Background(),
                                     socks5::ParseAddr("refused.test:1"));
        // The dial is expected to succeed even for a refused destination, because the server's
        // answer is only looked at by the first read.
        EXPECT_TRUE(s);
        if (!s) co_return;
        std::byte b[16];
        auto r = co_await (*s)->Read(b);
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_EQ(r.error().String(), "dial tcp refused.test:1: connection refused");
        }

        auto pc = co_await c->ListenPacket(context::Context::Background(),
                                           socks5::ParseAddr("1.2.3.4:53"));
        EXPECT_TRUE(pc);
        if (!pc) co_return;
        auto to = constant::MakeUDPAddr(*netip::AddrPort::Parse("1.2.3.4:53"));
        EXPECT_TRUE(co_await (*pc)->WriteTo(Bytes("query"), to));
        std::byte buf[64];
        auto got = co_await (*pc)->ReadFrom(buf);
        EXPECT_TRUE(got);
        if (got) {
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), got->first), "query");
          // EchoUDP replied to the address it read, so the packet comes back bearing the address
          // it was sent to.
          EXPECT_EQ(got->second->String(), "1.2.3.4:53");
        }
      }(client),
      ex);
  client->Reset();
  EXPECT_EQ(client->NumConnections(), 0u);
}

// Three protocols, each with padding off and on, give six runs.
INSTANTIATE_TEST_SUITE_P(Each, Protocols,
                         ::testing::Combine(::testing::Values("smux", "yamux", "h2mux"),
                                            ::testing::Bool()));

// A server that wants padding turns an unpadded client away: its streams never answer.
TEST(Multiplex, PaddingServerRefusesUnpaddedClients) {
  auto served = std::make_shared<Served>();
  auto ex = runtime::Runtime::Default().NewStrand();
  // The client's preface is 00 01, plain yamux, while the server asks for padding, so Serve closes
  // the pipe before any session starts.
  auto client = PipeClient("yamux", false, true, served, ex);
  runtime::RunSync(
      [](std::shared_ptr<Client> c) -> constant::Task<void> {
        auto s =
            co_await c->DialTCP(context::Context::Background(), socks5::ParseAddr("echo.test:7"));
        if (!s) co_return;  // the refusal may already show in the dial
        std::byte b[4];
        EXPECT_FALSE(co_await (*s)->Read(b));
      }(client),
      ex);
}

}  // namespace
}  // namespace veyra::transport::multiplex
