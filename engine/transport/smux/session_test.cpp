/*
 * Plays the peer of a server session by hand over a TCP pair: Frames builds raw version 1 frames,
 * the client end writes them in one go, and ReadFrame parses what the session sends back. Each
 * test body is one coroutine run to its end by RunSync. The session takes frames in the order
 * written, so the outcome of a later frame shows that the earlier ones were handled.
 */
#include "engine/transport/smux/session.h"

#include <gtest/gtest.h>

#include "engine/common/net/test_util.h"
#include "engine/transport/smux/frame.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::smux {
namespace {

using constant::Task;
using net::testing::Bytes;
using net::testing::MakeTcpPair;
using net::testing::Text;

// The raw frames a test client sends in one write.
std::vector<std::byte> Frames(
    std::initializer_list<std::tuple<Command, std::uint32_t, std::string>> fs) {
  std::vector<std::byte> out;
  for (const auto& [cmd, id, data] : fs) AppendFrame(out, 1, cmd, id, Bytes(data));
  return out;
}

struct Got {
  Command cmd;
  std::uint32_t id;
  std::string data;
};
// Reads the header first, then exactly the number of payload bytes it announces. A failure comes
// back as NOP on stream 0xffffffff with the reason in `data`, so the caller's checks of command
// and id fail instead of the test needing a Result.
Task<Got> ReadFrame(constant::Stream& s) {
  std::array<std::byte, kHeaderSize> head;
  if (!co_await socks5::ReadFull(s, head)) co_return Got{Command::NOP, 0xffffffff, "read failed"};
  auto h = ParseHeader(head, 1);
  if (!h) co_return Got{Command::NOP, 0xffffffff, h.error().Message()};
  std::string data(h->Length, '\0');
  if (h->Length > 0)
    (void)co_await socks5::ReadFull(s, std::as_writable_bytes(std::span(data.data(), data.size())));
  co_return Got{h->Cmd, h->StreamID, std::move(data)};
}

// Does a single read of at most 256 bytes and turns an error into "error: ..." text, so one string
// comparison covers both outcomes.
Task<std::string> ReadSome(constant::Stream& s) {
  std::array<std::byte, 256> buf;
  auto n = co_await s.Read(buf);
  if (!n) co_return "error: " + n.error().Message();
  co_return Text(std::span(buf).first(*n));
}

TEST(SmuxSession, StreamsCarryDataBothWaysAndEndWithFin) {
  runtime::RunSync([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    auto& client = pair.a;
    auto& server = pair.b;
    auto sess = Session::Server(std::move(server));
    // Stream 1's data is split around a NOP and another stream's SYN and must still join to
    // "hello". The PSH for stream 9, which was never opened, must be dropped without ending the
    // session.
    const auto frames1 = Frames({{Command::SYN, 1, ""},
                                 {Command::PSH, 1, "hel"},
                                 {Command::NOP, 0, ""},
                                 {Command::SYN, 3, ""},
                                 {Command::PSH, 1, "lo"},
                                 {Command::PSH, 3, "three"},
                                 {Command::PSH, 9, "nobody"},
                                 {Command::FIN, 1, ""}});
    CO_ASSERT_TRUE(co_await client->Write(frames1));
    auto s1 = co_await sess->Accept();
    auto s3 = co_await sess->Accept();
    CO_ASSERT_TRUE(s1 && s3);
    // ReadAll returns only because FIN 1 follows the data.
    EXPECT_EQ(co_await net::testing::ReadAll(**s1), "hello");
    EXPECT_EQ(co_await ReadSome(**s3), "three");
    // The peer's FIN does not remove stream 1; it counts until it is closed on this side too.
    EXPECT_EQ(sess->NumStreams(), 2u);

    // A write larger than the frame size goes out as several whole frames.
    std::string big(80000, 'x');
    CO_ASSERT_TRUE(co_await (*s3)->Write(Bytes(big)));
    std::size_t got = 0, frames = 0;
    while (got < big.size()) {
      auto f = co_await ReadFrame(*client);
      CO_ASSERT_TRUE(f.cmd == Command::PSH && f.id == 3);
      EXPECT_LE(f.data.size(), 32768u);
      got += f.data.size();
      ++frames;
    }
    EXPECT_EQ(got, big.size());
    // 80000 bytes split as 32768 + 32768 + 14464.
    EXPECT_EQ(frames, 3u);

    (*s1)->Close();
    auto fin = co_await ReadFrame(*client);
    EXPECT_EQ(fin.cmd, Command::FIN);
    EXPECT_EQ(fin.id, 1u);
    EXPECT_EQ(sess->NumStreams(), 1u);
    // CloseWrite sends FIN but, unlike Close, keeps the stream's read side open.
    CO_ASSERT_TRUE((*s3)->CloseWrite());
    fin = co_await ReadFrame(*client);
    EXPECT_EQ(fin.cmd, Command::FIN);
    EXPECT_EQ(fin.id, 3u);
    // Half-closed: stream 3 still reads.
    const auto frames2 = Frames({{Command::PSH, 3, "more"}});
    CO_ASSERT_TRUE(co_await client->Write(frames2));
    EXPECT_EQ(co_await ReadSome(**s3), "more");
    EXPECT_FALSE(co_await (*s3)->Write(Bytes("late")));

    // The connection ends between two frames, which is a clean end, so LastError stays empty.
    // Awaiting Accept first lets the reader finish before the state is checked.
    client->Close();
    EXPECT_FALSE(co_await sess->Accept());
    EXPECT_TRUE(sess->IsClosed());
    EXPECT_FALSE(sess->LastError());
  }());
}

TEST(SmuxSession, StreamsBeyondTheCapAreRefusedWithFin) {
  runtime::RunSync([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    auto& client = pair.a;
    auto& server = pair.b;
    Config cfg;
    cfg.MaxStreams = 2;
    auto sess = Session::Server(std::move(server), cfg);
    const auto frames3 = Frames({{Command::SYN, 1, ""},
                                 {Command::SYN, 3, ""},
                                 {Command::SYN, 5, ""},
                                 {Command::PSH, 5, "dropped"}});
    CO_ASSERT_TRUE(co_await client->Write(frames3));
    // The FIN arrives before any Accept call, so streams still waiting to be accepted already
    // count toward the cap.
    auto refused = co_await ReadFrame(*client);
    EXPECT_EQ(refused.cmd, Command::FIN);
    EXPECT_EQ(refused.id, 5u);
    auto s1 = co_await sess->Accept();
    CO_ASSERT_TRUE(s1);
    (*s1)->Close();
    (void)co_await ReadFrame(*client);  // FIN 1
    // Closing stream 1 brought the count from 2 to 1, so SYN 7 now fits under the cap.
    const auto frames4 = Frames({{Command::SYN, 7, ""}, {Command::PSH, 7, "in"}});
    CO_ASSERT_TRUE(co_await client->Write(frames4));
    // Stream 5 was never queued, so 7 comes right after 3.
    auto s3 = co_await sess->Accept();
    auto s7 = co_await sess->Accept();
    CO_ASSERT_TRUE(s3 && s7);
    EXPECT_EQ(co_await ReadSome(**s7), "in");
    sess->Close();
  }());
}

TEST(SmuxSession, FullReceiveBufferPausesReading) {
  runtime::RunSync([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    auto& client = pair.a;
    auto& server = pair.b;
    Config cfg;
    cfg.MaxReceiveBuffer = 8;
    auto sess = Session::Server(std::move(server), cfg);
    // Both SYNs come first so that both streams can be accepted while reading is paused. The 8
    // bytes for stream 1 then reach the limit exactly.
    const auto frames5 = Frames({{Command::SYN, 1, ""},
                                 {Command::SYN, 3, ""},
                                 {Command::PSH, 1, "12345678"},
                                 {Command::PSH, 3, "y"}});
    CO_ASSERT_TRUE(co_await client->Write(frames5));
    auto s1 = co_await sess->Accept();
    auto s3 = co_await sess->Accept();
    CO_ASSERT_TRUE(s1 && s3);
    // Stream 1 holds the whole buffer: stream 3's byte stays on the connection.
    (*s3)->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::milliseconds(50));
    std::array<std::byte, 4> buf;
    auto r = co_await (*s3)->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTimeout()));
    (*s3)->SetReadDeadline({});
    // Draining stream 1 frees the 8 bytes, the session reads on, and "y" reaches stream 3.
    EXPECT_EQ(co_await ReadSome(**s1), "12345678");
    EXPECT_EQ(co_await ReadSome(**s3), "y");
    sess->Close();
  }());
}

TEST(SmuxSession, MalformedFrameEndsTheSession) {
  const char* cases[] = {"version 2", "update in version 1"};
  for (const char* name : cases) {
    SCOPED_TRACE(name);
    // The name is a parameter, not a capture: a coroutine keeps its parameters in its own frame,
    // while captures die with the lambda object.
    runtime::RunSync([](std::string name) -> Task<void> {
      auto pair = co_await MakeTcpPair();
      auto& client = pair.a;
      auto& server = pair.b;
      auto sess = Session::Server(std::move(server));
      // Valid frames go ahead of the bad one, to show that data already buffered is still
      // delivered before the stream fails.
      auto bytes = Frames({{Command::SYN, 1, ""}, {Command::PSH, 1, "kept"}});
      if (name == "version 2")
        AppendFrame(bytes, 2, Command::PSH, 1, Bytes("x"));
      else
        AppendFrame(bytes, 1, Command::UPD, 1, std::vector<std::byte>(8));
      CO_ASSERT_TRUE(co_await client->Write(bytes));
      auto s1 = co_await sess->Accept();
      CO_ASSERT_TRUE(s1);
      EXPECT_EQ(co_await ReadSome(**s1), "kept");
      EXPECT_EQ(co_await ReadSome(**s1), "error: " + ErrClosedPipe().Message());
      EXPECT_FALSE(co_await sess->Accept());
      CO_ASSERT_TRUE(sess->LastError());
      EXPECT_NE(sess->LastError()->Message().find("smux: invalid"), std::string::npos);
      // The connection is closed.
      EXPECT_EQ(co_await net::testing::ReadAll(*client), "");
    }(name));
  }
}

}  // namespace
}  // namespace veyra::transport::smux
