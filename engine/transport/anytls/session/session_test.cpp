/*
 * Drives client and server sessions from the far end of an in-memory pipe, so a test sees the
 * exact bytes and the exact cuts between connection writes. Helpers build and parse frames, script
 * the padding draws and bring a client up to its first sent packet. A pipe write waits for its
 * reader, so a test that makes a session send also reads, either joined with && or right after
 * handing over the frame that triggers the answer. The later tests join two real sessions, break
 * the connection and let a stream handler throw, checking streams, closing state and log lines.
 */
#include "engine/transport/anytls/session/session.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <string>

#include "engine/common/net/pipe.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/runtime/sync.h"
#include "engine/common/utils/hash.h"
#include "engine/log/log.h"
#include "engine/transport/anytls/session/frame.h"
#include "engine/transport/anytls/session/stream.h"
#include "engine/transport/anytls/util/string_map.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::anytls::session {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using constant::Task;
using Clock = constant::DeadlineClock;
using Sizes = std::vector<std::size_t>;

// GoogleTest's ASSERT macros leave with a plain return, which a coroutine may not contain, so this
// one records the failure and leaves with co_return. The trailing else takes the caller's
// semicolon and keeps a following else from binding to the if in here.
#define CO_ASSERT_TRUE(c)                  \
  if (!(c)) {                              \
    ADD_FAILURE() << "expected true: " #c; \
    co_return;                             \
  } else                                   \
    (void)0

// The span only borrows the characters. A temporary string passed in the same co_await expression
// lives until that expression ends, which is long enough for the write; a span kept beyond it
// would dangle.
std::span<const std::byte> BytesOf(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Seven header bytes (command, stream id, data length), then the data. The length is cast to 16
// bits, so data must stay within 65,535 bytes for the header to match it.
std::string FrameBytes(std::uint8_t cmd, std::uint32_t sid, std::string_view data) {
  std::string out(kHeaderOverHeadSize, '\0');
  PutHeader(reinterpret_cast<std::byte*>(out.data()), cmd, sid,
            static_cast<std::uint16_t>(data.size()));
  return out.append(data);
}

// The default command 0xff marks a failed read, so comparing with Frame{} means that no whole
// frame came. Printing gives the data's size instead of its content, which keeps a failed
// comparison of a 65,535-byte frame readable.
struct Frame {
  std::uint8_t cmd = 0xff;
  std::uint32_t sid = 0;
  std::string data;
  friend bool operator==(const Frame&, const Frame&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Frame& f) {
    return o << "{" << int(f.cmd) << " " << f.sid << " " << f.data.size() << " bytes}";
  }
};

// One frame, or cmd 0xff when the stream fails first.
Task<Frame> ReadFrame(constant::Stream& s) {
  rawHeader h;
  if (!co_await socks5::ReadFull(s, h.b)) co_return Frame{};
  Frame f{h.Cmd(), h.StreamID(), std::string(h.Length(), '\0')};
  if (!f.data.empty() && !co_await socks5::ReadFull(s, std::as_writable_bytes(std::span(f.data))))
    co_return Frame{};
  co_return f;
}

// Returns nothing itself, so that joining it by && with a task that has a result yields just that
// other result. The frame comes out through the reference, which must outlive the wait.
Task<void> ReadFrameInto(constant::Stream& s, Frame& out) { out = co_await ReadFrame(s); }

// The peer's writes until `total` bytes came; a net Pipe read returns at most one write. A
// wrong guess of `total` ends in a mismatch after a few seconds, not a hang.
Task<void> ReadWrites(constant::Stream& s, std::size_t total, std::vector<std::string>& out) {
  // Larger than the largest connection write expected here, 65,542 bytes (a 7-byte header and
  // 65,535 of data), so no write is split over two reads and each entry of out is one whole write.
  std::vector<std::byte> buf(70000);
  std::size_t got = 0;
  s.SetReadDeadline(Clock::now() + 5s);
  while (got < total) {
    auto n = co_await s.Read(buf);
    if (!n) break;
    out.emplace_back(reinterpret_cast<const char*>(buf.data()), *n);
    got += *n;
  }
  // Clears the deadline, or a later read on the same end would still run into it.
  s.SetReadDeadline({});
}

// A failed read comes back as its message in angle brackets, so tests compare data and errors in
// the same way: "1" is data, "<i/o timeout>" is an error.
Task<std::string> ReadText(constant::Stream& s) {
  std::byte buf[256];
  auto n = co_await s.Read(buf);
  if (!n) co_return "<" + n.error().Message() + ">";
  co_return std::string(reinterpret_cast<const char*>(buf), *n);
}

std::shared_ptr<padding::Holder> HolderOf(std::string_view scheme) {
  return std::make_shared<padding::Holder>(padding::NewPaddingFactory(scheme));
}

// Answers queued offsets in order, then 0.
padding::RandomSource Scripted(std::deque<std::uint64_t> q) {
  // The queue sits behind a shared pointer, so copies of the returned function draw from one
  // sequence instead of each starting it again.
  auto shared = std::make_shared<std::deque<std::uint64_t>>(std::move(q));
  return [shared](std::uint64_t n) -> std::uint64_t {
    if (shared->empty()) return 0;
    auto v = shared->front();
    shared->pop_front();
    // The remainder keeps a scripted value below n, the bound the caller asked for; a value
    // already below n passes unchanged.
    return v % n;
  };
}

// The settings text a client is expected to send, with the digest open so that server tests can
// give a matching or a different one.
std::string Settings(std::string_view md5) {
  return util::ToBytes(
      {{"v", "1"}, {"client", "ravlin/1.10.0"}, {"padding-md5", std::string(md5)}});
}

// Takes fn by value because a lambda coroutine reads its captures from the closure object, not
// from its own frame: the closure has to stay alive while the task runs.
template <class T>
void RunSessionTask(T fn) {
  runtime::RunSync(fn());
}

// A client session over a pipe whose other end the test speaks through.
struct Client {
  std::shared_ptr<Session> sess;
  std::unique_ptr<net::PipeEnd> peer;
};
// The session is not yet running: the scripted draws must be in place before Run, which is left to
// the caller. With no draws given every offset is 0, so each record gets the lowest size of its
// range.
Client NewClient(std::shared_ptr<padding::Holder> h, std::deque<std::uint64_t> draws = {}) {
  auto [a, b] = net::Pipe();
  auto s = Session::NewClientSession(std::move(a), std::move(h));
  s->SetRandomSource(Scripted(std::move(draws)));
  return {s, std::move(b)};
}

// Opens stream 1 and sends its first bytes, reading the packet they leave in.
Task<std::shared_ptr<Stream>> OpenAndFlush(Client& c, std::string_view first,
                                           std::size_t packetSize) {
  // Run only queues the settings and OpenStream only queues the first SYN, so neither needs a
  // reader. The Write then sends everything at once and is joined with the reading side. With the
  // scheme "stop=1" and one byte of data the packet is 7+69 for settings, 7 for the SYN and 7+1
  // for the data: 91 bytes, without padding.
  co_await c.sess->Run();
  auto st = co_await c.sess->OpenStream();
  if (!st) co_return nullptr;
  std::vector<std::string> writes;
  co_await ((*st)->Write(BytesOf(first)) && ReadWrites(*c.peer, packetSize, writes));
  co_return *st;
}

TEST(AnytlsSession, ClientFirstPacketHoldsSettingsSynAndData) {
  // The three real frames take 76 + 7 + 17 = 100 bytes. The drawn size is 300, so 200 are left: 7
  // for the header of a waste frame and 193 zero bytes as its data.
  RunSessionTask([]() -> Task<void> {
    auto c = NewClient(std::make_shared<padding::Holder>(padding::DefaultPaddingFactory()),
                       {200});  // 100 + 200: packet 1 is 300 bytes
    co_await c.sess->Run();
    auto st = co_await c.sess->OpenStream();
    CO_ASSERT_TRUE(st);
    // Nothing has left yet (a pipe write would wait for this read).
    c.peer->SetReadDeadline(Clock::now() + 20ms);
    std::byte one[1];
    auto early = co_await c.peer->Read(one);
    // A timeout is the proof that settings and SYN are still held back; data here would mean they
    // had left before the first write.
    EXPECT_TRUE(!early && early.error().Is(ErrTimeout()));
    c.peer->SetReadDeadline({});

    std::vector<std::string> writes;
    auto w = co_await ((*st)->Write(BytesOf("0123456789")) && ReadWrites(*c.peer, 300, writes));
    EXPECT_TRUE(w && *w == 10u);
    CO_ASSERT_TRUE(writes.size() == 1u);
    std::string settings = Settings("02492a42f272ec67da83a511666102e6");
    EXPECT_EQ(settings.size(), 69u);
    EXPECT_EQ(writes[0], FrameBytes(cmdSettings, 0, settings) + FrameBytes(cmdSYN, 1, "") +
                             FrameBytes(cmdPSH, 1, "0123456789") +
                             FrameBytes(cmdWaste, 0, std::string(193, '\0')));
    // Spells the header out by hand, independently of PutHeader: command 4, stream 0, and the
    // length 69 as 00 45 with the high byte first.
    EXPECT_EQ(writes[0].substr(0, 7), std::string("\x04\0\0\0\0\0\x45", 7));
  });
}

// Compares the sizes of connection writes, not just the bytes. A size covers the whole record,
// headers included, while data is left: 13 bytes make a 20-byte frame, and a size of 50 adds a
// waste frame of 7 + 23. Once the data has run out, a size counts the waste data alone, so 80
// gives 87 on the wire. In the large case 5,000 bytes lose 3,750 to the six sizes and the last
// 1,250 follow in one write. A size only 4 above the data cannot hold a 7-byte header, so nothing
// is added.
TEST(AnytlsSession, ClientPacketsAreCutAndPadded) {
  struct Case {
    const char* name;
    std::string_view scheme;
    std::deque<std::uint64_t> draws;
    std::vector<std::size_t> dataSizes;  // one stream write each; the first opens the stream
    std::vector<Sizes> writes;           // the connection writes of each
  } cases[] = {
      {"a size 4 above the data adds no waste", padding::kDefaultPaddingScheme, {4}, {10}, {{100}}},
      {"small packet 2: waste to the size, the marker ends it",
       padding::kDefaultPaddingScheme,
       {200, 50},
       {10, 13},
       {{300}, {450}}},
      {"large packet 2: cut by the sizes, the rest in one more write",
       padding::kDefaultPaddingScheme,
       {200, 50, 200, 50, 300, 400, 50},
       {10, 4993},
       {{300}, {450, 700, 450, 800, 900, 450, 1250}}},
      {"a size after the data ran out: a waste frame of that size",
       "stop=3\n1=100-100\n2=50-50,80-80",
       {},
       {10, 13},
       {{100}, {50, 87}}},
      {"unpadded from write 8 on",
       padding::kDefaultPaddingScheme,
       {},
       {10, 13, 13, 13, 13, 13, 13, 13, 13},
       {{100}, {400}, {500}, {500}, {500}, {500}, {500}, {20}, {20}}},
      {"hostile sizes are clamped to a record",
       "stop=3\n1=1-9223372036854775807\n2=100-100,9223372036854775807-9223372036854775807",
       {9223372036854775805},  // the top of the range
       {10, 13},
       {{65535}, {100, 65542}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSessionTask([&]() -> Task<void> {
      auto cl = NewClient(HolderOf(c.scheme), c.draws);
      co_await cl.sess->Run();
      auto st = co_await cl.sess->OpenStream();
      CO_ASSERT_TRUE(st);
      for (std::size_t i = 0; i < c.dataSizes.size(); ++i) {
        std::string data(c.dataSizes[i], 'd');
        // The reader has to know the sum beforehand: it stops when that many bytes have come, and
        // a wrong sum shows up as a different list of sizes.
        std::size_t total = 0;
        for (auto n : c.writes[i]) total += n;
        std::vector<std::string> writes;
        auto w = co_await ((*st)->Write(BytesOf(data)) && ReadWrites(*cl.peer, total, writes));
        EXPECT_TRUE(w && *w == data.size());
        Sizes sizes;
        for (auto& x : writes) sizes.push_back(x.size());
        EXPECT_EQ(sizes, c.writes[i]) << "write " << i;
        // Every waste frame keeps its length within 16 bits.
        if (!writes.empty() && writes.back().size() == 65542) {
          EXPECT_EQ(writes.back().substr(0, 7), std::string("\0\0\0\0\0\xff\xff", 7));
        }
      }
    });
  }
}

// Each case sends its frames in a single write and checks the first frame that comes back. With an
// equal digest that is the echoed data, which shows that no scheme update went before it. The
// unknown command claims 5 bytes of data but carries none: if the server skipped 5 bytes, it would
// swallow part of the SYN behind it and the echo would not come.
TEST(AnytlsSession, ServerAnswersSettings) {
  const std::string scheme = "stop=2\n1=100-200";
  const std::string md5 = padding::NewPaddingFactory(scheme)->Md5;
  struct Case {
    const char* name;
    std::string sent;
    Frame want;
  } cases[] = {
      {"another digest", FrameBytes(cmdSettings, 0, Settings("ffff")),
       Frame{cmdUpdatePaddingScheme, 0, scheme}},
      {"no digest", FrameBytes(cmdSettings, 0, "v=1"), Frame{cmdUpdatePaddingScheme, 0, scheme}},
      {"equal digest: no update, streams served",
       FrameBytes(cmdSettings, 0, Settings(md5)) + FrameBytes(cmdSYN, 1, "") +
           FrameBytes(cmdPSH, 1, "hi"),
       Frame{cmdPSH, 1, "hi"}},
      {"waste and unknown commands are skipped (the latter by their header alone)",
       FrameBytes(cmdSettings, 0, Settings(md5)) + FrameBytes(cmdWaste, 0, "zzzz") +
           FrameBytes(7, 0, "").substr(0, 5) + std::string("\0\5", 2) + FrameBytes(cmdSYN, 1, "") +
           FrameBytes(cmdPSH, 1, "hi"),
       Frame{cmdPSH, 1, "hi"}},
      {"SYN before settings", FrameBytes(cmdSYN, 1, ""),
       Frame{cmdAlert, 0, "client did not send its settings"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSessionTask([&]() -> Task<void> {
      auto [a, b] = net::Pipe();
      auto echo = [](std::shared_ptr<Stream> s) -> Task<void> {
        std::byte buf[64];
        auto n = co_await s->Read(buf);
        if (n) (void)co_await s->Write(std::span(buf, *n));
      };
      auto sess = Session::NewServerSession(std::move(a), echo, HolderOf(scheme));
      // The server's Run lasts as long as its receive loop, so it needs its own task; awaiting it
      // here would keep the test from ever writing.
      runtime::Spawn(co_await asio::this_coro::executor, sess->Run(), "test server");
      auto w = co_await b->Write(BytesOf(c.sent));
      EXPECT_TRUE(w);
      auto f = co_await ReadFrame(*b);
      EXPECT_EQ(f, c.want);
      if (c.want.cmd == cmdAlert) {
        // The session is over.
        std::byte buf[1];
        auto r = co_await b->Read(buf);
        EXPECT_TRUE(!r && r.error().Is(ErrEOF()));
        EXPECT_TRUE(sess->IsClosed());
      } else {
        // Ends the receive loop of a session that is still alive after its answer; in the alert
        // case the server has closed by itself.
        sess->Close();
      }
    });
  }
}

TEST(AnytlsSession, ClientHandlesAlertsAndSchemeUpdates) {
  // Subscribed before the session starts, so that the lines logged while it handles the frames are
  // caught.
  auto sub = log::Subscribe();
  auto holder = HolderOf("stop=1");
  const std::string fresh = "stop=3\n1=10-10";
  RunSessionTask([&]() -> Task<void> {
    auto c = NewClient(holder);
    auto st = co_await OpenAndFlush(c, "a", 7 + 69 + 7 + 7 + 1);
    CO_ASSERT_TRUE(st);
    // Frames are handled in order: the PSH after each frame shows it was handled.
    auto step = [&](std::string frame, std::string_view marker) -> Task<std::string> {
      co_await c.peer->Write(BytesOf(frame + FrameBytes(cmdPSH, 1, marker)));
      co_return co_await ReadText(*st);
    };
    {
      auto got = co_await step(FrameBytes(cmdAlert, 0, ""), "1");  // empty alert: ignored
      EXPECT_EQ(got, "1");
    }
    {
      auto got = co_await step(FrameBytes(cmdUpdatePaddingScheme, 0, fresh), "2");
      EXPECT_EQ(got, "2");
    }
    EXPECT_EQ(holder->Load()->RawScheme, fresh);
    {
      auto got = co_await step(FrameBytes(cmdUpdatePaddingScheme, 0, "nope"), "3");
      EXPECT_EQ(got, "3");
    }
    // A text that does not parse as a scheme leaves the previous one in the holder.
    EXPECT_EQ(holder->Load()->RawScheme, fresh);
    // A settings frame is not for a client: dropped.
    {
      auto got = co_await step(FrameBytes(cmdSettings, 0, "v=1"), "4");
      EXPECT_EQ(got, "4");
    }
    // An alert with a message ends the session.
    co_await c.peer->Write(BytesOf(FrameBytes(cmdAlert, 0, "x")));
    {
      auto got = co_await ReadText(*st);
      EXPECT_EQ(got, "<io: read/write on closed pipe>");
    }
    std::byte buf[1];
    auto r = co_await c.peer->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrEOF()));
    EXPECT_TRUE(c.sess->IsClosed());
  });
  // The lines were logged before the session ended, so draining without waiting is enough.
  std::vector<std::string> lines;
  while (auto e = sub->TryReceive()) lines.push_back(e->Payload);
  log::UnSubscribe(sub);
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has("[Update padding succeed] " + utils::MD5Hex(fresh) + "\n"));
  EXPECT_TRUE(has("[Update padding failed] " + utils::MD5Hex("nope") + "\n"));
  EXPECT_TRUE(has("[Alert from server] x"));
}

TEST(AnytlsSession, StreamCloseAndDeadlines) {
  RunSessionTask([]() -> Task<void> {
    auto c = NewClient(HolderOf("stop=1"));
    auto st = co_await OpenAndFlush(c, "a", 7 + 69 + 7 + 7 + 1);
    CO_ASSERT_TRUE(st);
    // A past write deadline: "i/o timeout" and nothing sent; the zero time clears it.
    st->SetWriteDeadline(Clock::now() - 1s);
    auto w = co_await st->Write(BytesOf("lost"));
    CO_ASSERT_TRUE(!w);
    EXPECT_TRUE(w.error() == ErrTimeout());
    EXPECT_EQ(w.error().Message(), "i/o timeout");
    st->SetWriteDeadline({});
    Frame f;
    // A 70,000-byte write goes out as two PSH frames.
    std::string big(70000, 'b');
    // Reads the two frames one after the other while the write is under way; the second half of
    // the write cannot leave until the first frame has been taken.
    auto two = [&](Frame& x, Frame& y) -> Task<void> {
      x = co_await ReadFrame(*c.peer);
      y = co_await ReadFrame(*c.peer);
    };
    Frame g;
    w = co_await (st->Write(BytesOf(big)) && two(f, g));
    EXPECT_TRUE(w && *w == 70000u);
    EXPECT_EQ(f, (Frame{cmdPSH, 1, big.substr(0, 65535)}));
    // The rest after 65,535 bytes is 4,465 bytes, in the same stream and in order.
    EXPECT_EQ(g, (Frame{cmdPSH, 1, big.substr(65535)}));
    // The peer's FIN: reads fail, one FIN goes back.
    co_await (c.peer->Write(BytesOf(FrameBytes(cmdFIN, 1, ""))) && ReadFrameInto(*c.peer, f));
    EXPECT_EQ(f, (Frame{cmdFIN, 1, ""}));
    {
      auto got = co_await ReadText(*st);
      EXPECT_EQ(got, "<io: read/write on closed pipe>");
    }
    // Nothing more is sent on a closed stream.
    w = co_await st->Write(BytesOf("late"));
    EXPECT_TRUE(!w && w.error() == ErrClosedPipe());
    // A FIN for a closed id and a second Close send nothing: the next frame is stream 2's SYN.
    co_await c.peer->Write(BytesOf(FrameBytes(cmdFIN, 1, "")));
    auto again = co_await st->CloseStream();
    EXPECT_TRUE(!again && again.error() == ErrClosedPipe());
    // Unlike the first SYN, this one is not held back for data, since the session stopped
    // buffering with its first packet. OpenStream therefore waits for a reader.
    auto st2 = co_await (c.sess->OpenStream() && ReadFrameInto(*c.peer, f));
    CO_ASSERT_TRUE(st2);
    EXPECT_EQ(f, (Frame{cmdSYN, 2, ""}));
    // A read deadline ends a read with "i/o timeout".
    (*st2)->SetReadDeadline(Clock::now() - 1s);
    {
      auto got = co_await ReadText(**st2);
      EXPECT_EQ(got, "<i/o timeout>");
    }
    (*st2)->SetReadDeadline({});
    // Close without waiting: the FIN leaves on its own task.
    (*st2)->Close();
    {
      auto got = co_await ReadFrame(*c.peer);
      EXPECT_EQ(got, (Frame{cmdFIN, 2, ""}));
    }
    // Closing the session closes its streams without FINs, then the connection.
    auto st3 = co_await (c.sess->OpenStream() && ReadFrameInto(*c.peer, f));
    CO_ASSERT_TRUE(st3);
    EXPECT_TRUE(c.sess->Close());
    EXPECT_TRUE(c.sess->Close().error() == ErrClosedPipe());
    {
      auto got = co_await ReadText(**st3);
      EXPECT_EQ(got, "<io: read/write on closed pipe>");
    }
    {
      // An empty Frame means the connection ended with no frame before it, so no FIN was sent for
      // stream 3.
      auto got = co_await ReadFrame(*c.peer);
      EXPECT_EQ(got, Frame{});
    }
    auto late = co_await c.sess->OpenStream();
    EXPECT_TRUE(!late && late.error() == ErrClosedPipe());
  });
}

// The two sides start with different schemes, so the data runs while the server's update is sent
// and adopted. The checks cover what survives cutting, padding and echoing: the same bytes in the
// same order.
TEST(AnytlsSession, ClientAndServerEngineToEngine) {
  RunSessionTask([]() -> Task<void> {
    auto [a, b] = net::Pipe();
    auto serverScheme = HolderOf("stop=4\n1=200-300\n2=100-900,c,50-60\n3=1000-1000");
    auto clientScheme = std::make_shared<padding::Holder>(padding::DefaultPaddingFactory());
    auto echo = [](std::shared_ptr<Stream> s) -> Task<void> {
      std::vector<std::byte> buf(20000);
      for (;;) {
        auto n = co_await s->Read(buf);
        if (!n) break;
        if (!co_await s->Write(std::span(buf.data(), *n))) break;
      }
      (void)co_await s->CloseStream();
    };
    auto server = Session::NewServerSession(std::move(b), echo, serverScheme);
    runtime::Spawn(co_await asio::this_coro::executor, server->Run(), "test server");
    auto client = Session::NewClientSession(std::move(a), clientScheme);
    co_await client->Run();
    auto st = co_await client->OpenStream();
    CO_ASSERT_TRUE(st);
    std::string sent(150000, '\0');
    // i * 7 alone would repeat every 256 bytes and hide a lost or swapped block of that size. The
    // second term shifts the pattern: position 0 holds 0 and position 256 holds 1.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = char(i * 7 + i / 251);
    // Returns early when a read fails; the text is then short and the comparison with the sent
    // bytes fails.
    auto reader = [](Stream& s, std::size_t want, std::string& got) -> Task<void> {
      std::vector<std::byte> buf(9000);
      while (got.size() < want) {
        auto n = co_await s.Read(buf);
        if (!n) co_return;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    };
    std::string got;
    // Writing and reading must run together. The echo starts to come back while most of the
    // 150,000 bytes are still unsent, and unless it is read, the echo's own writes stall and so,
    // in turn, does the sending side.
    auto w = co_await ((*st)->Write(BytesOf(sent)) && reader(**st, sent.size(), got));
    EXPECT_TRUE(w && *w == sent.size());
    // A plain truth check, so that a mismatch does not print two strings of 150,000 bytes.
    EXPECT_TRUE(got == sent);
    // The client took the server's scheme for its next sessions.
    EXPECT_EQ(clientScheme->Load()->RawScheme, serverScheme->Load()->RawScheme);
    // Our close reaches the server's stream, whose close comes back as a FIN.
    (void)co_await (*st)->CloseStream();
    client->Close();
  });
}

// Reads come from a pipe; every write fails.
class BrokenWrites final : public net::WrapperOf<constant::Stream> {
 public:
  using WrapperOf::WrapperOf;
  // Fails without passing a byte on, while reads still wait on the live pipe. The failed write is
  // thus the sole reason for the session to close.
  Task<Result<std::size_t>> Write(std::span<const std::byte>) override {
    co_return Unexpected("broken pipe");
  }
};

TEST(AnytlsSession, ConnectionFailuresEndTheSession) {
  RunSessionTask([]() -> Task<void> {
    // A failed connection write may have cut a frame: the session closes.
    auto [a, b] = net::Pipe();
    auto client =
        Session::NewClientSession(std::make_unique<BrokenWrites>(std::move(a)), HolderOf("stop=1"));
    co_await client->Run();
    // Succeeds on the broken connection because the SYN is only queued; the first data write is
    // what reaches the connection.
    auto st = co_await client->OpenStream();
    CO_ASSERT_TRUE(st);
    auto w = co_await (*st)->Write(BytesOf("x"));
    EXPECT_TRUE(!w && w.error().Message() == "broken pipe");
    EXPECT_TRUE(client->IsClosed());
    {
      auto got = co_await ReadText(**st);
      EXPECT_EQ(got, "<io: read/write on closed pipe>");
    }
    // A scheme too long for one frame is not sent with a wrapped length; the session ends.
    auto [c, d] = net::Pipe();
    // The scheme text is 70,009 bytes. Cast to 16 bits its length would be 4,473, and the peer
    // would take the remaining data for frame headers. The settings sent below carry no digest,
    // which is what makes the server want to send its scheme.
    auto server = Session::NewServerSession(
        std::move(c), [](std::shared_ptr<Stream>) -> Task<void> { co_return; },
        HolderOf("stop=1\nx=" + std::string(70000, 'a')));
    runtime::Spawn(co_await asio::this_coro::executor, server->Run(), "test server");
    (void)co_await d->Write(BytesOf(FrameBytes(cmdSettings, 0, "v=1")));
    {
      auto got = co_await ReadFrame(*d);
      // Not even a header arrives: the session ends before any part of the oversized frame is
      // written.
      EXPECT_EQ(got, Frame{});
    }
    EXPECT_TRUE(server->IsClosed());
  });
}

TEST(AnytlsSession, HandlerFailureIsLoggedAsBug) {
  auto sub = log::Subscribe();
  RunSessionTask([]() -> Task<void> {
    auto [a, b] = net::Pipe();
    // Waits for a byte first, so the exception is thrown in a handler that is already running on
    // an open stream, not while it is being started.
    auto boom = [](std::shared_ptr<Stream> s) -> Task<void> {
      std::byte one[1];
      (void)co_await s->Read(one);
      throw std::runtime_error("boom");
    };
    auto sess = Session::NewServerSession(
        std::move(a), boom, std::make_shared<padding::Holder>(padding::DefaultPaddingFactory()));
    runtime::Spawn(co_await asio::this_coro::executor, sess->Run(), "test server");
    // (The pipe holds nothing: the scheme update must be read before the server reads on.)
    (void)co_await b->Write(BytesOf(FrameBytes(cmdSettings, 0, "")));
    (void)co_await ReadFrame(*b);
    (void)co_await b->Write(BytesOf(FrameBytes(cmdSYN, 1, "") + FrameBytes(cmdPSH, 1, "x")));
    sess->Close();
  });
  bool found = false;
  // The handler runs in a task of its own and may log after the test task has returned, so this
  // waits for events instead of draining them. Other log lines may come first; the loop looks at
  // no more than 1,000.
  for (int i = 0; i < 1000 && !found; ++i) {
    auto e = sub->Receive();
    if (!e) break;
    found = e->Payload == "[BUG] boom ";
  }
  log::UnSubscribe(sub);
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace veyra::transport::anytls::session
