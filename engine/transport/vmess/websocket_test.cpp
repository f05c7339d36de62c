/*
 * Exercises the WebSocket client, the server upgrade and the frame codec over a connected TCP
 * pair, one end for each side. Most tests play the server by script through RawServer, whose
 * ReadRequest must come before Answer, as the accept value is computed from the stored request;
 * the later ones use the real server entry or call pure functions. Each connection test runs as
 * one coroutine under RunSync. Where one side can finish only after the other has acted, the two
 * are joined with `&&`, since awaiting them in turn would hang.
 */
#include "engine/transport/vmess/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/common/net/conns.h"
#include "engine/common/net/test_util.h"
#include "engine/common/runtime/sync.h"
#include "engine/common/utils/base64.h"
#include "engine/log/log.h"

namespace veyra::transport::vmess {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using constant::Stream;
using constant::StreamPtr;
using constant::Task;
using net::testing::Bytes;
using net::testing::MakeTcpPair;
using net::testing::Text;

std::string Str(std::span<const std::byte> b) { return Text(b); }

// The scripted server's side of one connection.
struct RawServer {
  // The buffer lets ReadRequest put back bytes read past the head and lets ReadFrame look at a
  // frame header before taking it.
  explicit RawServer(StreamPtr c) : conn(net::NewBufferedConn(std::move(c))) {}
  std::unique_ptr<net::BufferedConn> conn;
  std::string head;  // the request head as sent
  UpgradeRequest req;

  Task<Result<void>> ReadRequest() {
    auto h = co_await ReadHead(*conn);
    if (!h) co_return Unexpected(h.error());
    // ReadHead may read beyond the empty line. Those bytes go back to the buffer, so a frame sent
    // right behind the request still reaches ReadFrame.
    if (!h->second.empty()) conn->AppendData(h->second);
    head = h->first;
    auto r = ParseRequestHead(head);
    if (!r) co_return Unexpected(r.error());
    req = *r;
    co_return Result<void>{};
  }
  // An empty `accept` means the right value for the key of the last request, so ReadRequest must
  // have run. Any other text is sent as it is, which lets a test send a wrong one. `status`
  // carries code and reason together and is written unchecked.
  Task<void> Answer(std::string status = "101 Switching Protocols", std::string accept = "") {
    if (accept.empty()) accept = GetSecAccept(req.Get("Sec-Websocket-Key"));
    std::string res =
        "HTTP/1.1 " + status +
        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + accept +
        "\r\n\r\n";
    co_await conn->Write(Bytes(res));
  }
  // One frame, unmasked; the raw header bytes too.
  Task<std::pair<FrameHeader, std::string>> ReadFrame(std::string* rawHeader = nullptr) {
    auto p = co_await conn->Peek(2);
    // Two bytes are the shortest header. The look grows by one byte for as long as the parser asks
    // for more, and nothing is consumed meanwhile. A masked 126-byte frame has 2 + 2 length + 4
    // mask bytes, so it parses once `want` reaches 8.
    std::size_t want = 2;
    for (;;) {
      p = co_await conn->Peek(want);
      auto h = ParseFrameHeader(*p);
      if (h && *h) {
        auto [hdr, size] = **h;
        // Copied before Discard, while the peeked bytes are still in place.
        if (rawHeader) *rawHeader = Str(p->first(size));
        co_await conn->Discard(size);
        std::string payload(hdr.Length, '\0');
        std::size_t got = 0;
        // One read may return only part of the payload, so reads go on until `Length` bytes are
        // in. After an error the payload keeps its full size with the unread tail left zero.
        while (got < payload.size()) {
          auto n = co_await conn->Read(
              std::as_writable_bytes(std::span(payload.data() + got, payload.size() - got)));
          if (!n) break;
          got += *n;
        }
        // Masking is an XOR with the repeated mask, so applying it a second time restores the
        // payload.
        if (hdr.Masked) net::MaskWebSocket(hdr.Mask, std::as_writable_bytes(std::span(payload)));
        co_return std::pair{hdr, payload};
      }
      ++want;
    }
  }
  // The defaults of FrameHeader stand: Fin is set, so the payload is a whole message, and Masked
  // is false, as the protocol demands of frames from a server. Only the first `n` bytes of the
  // header buffer are sent.
  Task<void> WriteFrame(OpCode op, std::string payload) {
    std::array<std::byte, kMaxFrameHeader> hb;
    FrameHeader h;
    h.OpCode = static_cast<std::uint8_t>(op);
    h.Length = payload.size();
    std::size_t n = PutFrameHeader(h, hb);
    co_await conn->Write(Bytes(Str(std::span(hb).first(n)) + payload));
  }
};

Task<std::string> ReadN(Stream& s, std::size_t n) {
  std::string out;
  std::array<std::byte, 8192> buf;
  // Each read is capped at what is still missing, so bytes after the first `n` stay in the stream
  // for the next reader. An error ends the loop early and gives a short string, which then fails
  // the caller's comparison.
  while (out.size() < n) {
    auto r = co_await s.Read(std::span(buf).first(std::min(buf.size(), n - out.size())));
    if (!r) break;
    out += Str(std::span(buf).first(*r));
  }
  co_return out;
}

// TLS is off and MaxEarlyData is 0, so early data comes either from an "ed" key in `path` or from
// fields the test sets afterwards.
WebsocketConfig Config(std::string path) {
  WebsocketConfig c;
  c.Host = "example.com";
  c.Port = "80";
  c.Path = std::move(path);
  return c;
}

// The header names of a request head, in order, after the request line.
std::vector<std::string> Names(const std::string& head) {
  std::vector<std::string> out;
  std::size_t pos = head.find('\n') + 1;
  while (pos < head.size()) {
    auto nl = head.find('\n', pos);
    auto line = head.substr(pos, nl - pos);
    // Cut at the first colon, so colons inside a value do no harm.
    if (auto c = line.find(':'); c != std::string::npos) out.push_back(line.substr(0, c));
    // Relies on the last header line still having its '\n': `nl + 1` then equals the size of the
    // head and the loop ends.
    pos = nl + 1;
  }
  return out;
}

TEST(WebSocket, EarlyDataRequestAndTheRestAsFirstFrame) {
  const WebsocketConfig cfg = Config("/ws?ed=2048");
  runtime::RunSync([&]() -> Task<void> {
    auto [a, b] = co_await MakeTcpPair();
    auto c = co_await StreamWebsocketConn(context::Context::Background(), std::move(a), cfg);
    CO_ASSERT_TRUE(c);
    EXPECT_TRUE(net::NeedHandshake(c->get()));
    // As 7 is odd, the pattern passes through all 256 byte values, so zero bytes and bytes that
    // are not text are carried too.
    std::string data(3000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
    RawServer srv(std::move(b));
    auto server = [&]() -> Task<std::string> {
      EXPECT_TRUE(co_await srv.ReadRequest());
      co_await srv.Answer();
      auto [h, payload] = co_await srv.ReadFrame();
      EXPECT_EQ(h.OpCode, 2);
      EXPECT_TRUE(h.Masked);
      co_return payload;
    };
    // The upgrade happens inside this first write, which cannot return before the server has read
    // the request and answered. That is why both run together.
    auto [w, rest] = co_await ((*c)->Write(Bytes(data)) && server());
    CO_ASSERT_TRUE(w);
    // The count covers the whole input, though 2048 bytes travel in a request header and the other
    // 952 in the first frame.
    EXPECT_EQ(*w, data.size());
    EXPECT_FALSE(net::NeedHandshake(c->get()));
    EXPECT_TRUE(srv.head.starts_with("GET /ws HTTP/1.1\r\n")) << srv.head;
    // The exact list is compared, so a missing, extra or moved header fails. Host and User-Agent
    // lead and the rest follow in byte order.
    EXPECT_EQ(Names(srv.head), (std::vector<std::string>{
                                   "Host", "User-Agent", "Connection", "Sec-Websocket-Key",
                                   "Sec-Websocket-Protocol", "Sec-Websocket-Version", "Upgrade"}));
    const std::string proto = srv.req.Get("Sec-Websocket-Protocol");
    // The unpadded URL alphabet is needed because '/' and '=' may not stand in an HTTP token. The
    // 2048 bytes become 2731 characters: 682 full groups of four, and three more for the last two
    // bytes.
    EXPECT_EQ(proto.find_first_of("+/="), std::string::npos);
    auto early = utils::DecodeBase64(proto, utils::Base64::RawURL);
    CO_ASSERT_TRUE(early);
    EXPECT_EQ(*early, data.substr(0, 2048));
    EXPECT_EQ(rest, data.substr(2048));
    EXPECT_EQ(srv.req.Get("Host"), "example.com");
    EXPECT_EQ(srv.req.Get("Sec-Websocket-Version"), "13");
  }());
  // The caller's record is never rewritten.
  EXPECT_EQ(cfg.Path, "/ws?ed=2048");
  EXPECT_EQ(cfg.MaxEarlyData, 0);
}

TEST(WebSocket, RequestFormsWithoutEarlyData) {
  struct Case {
    std::string path;
    Header headers;
    bool upgrade;
    std::string line;  // expected request line
    std::string host;
    bool fastOpen = false;
  };
  const Case cases[] = {
      // A non-number "ed" is no early data and stays in the path.
      {"/ws?ed=x", {}, false, "GET /ws?ed=x HTTP/1.1", "example.com"},
      {"ws", {}, false, "GET /ws HTTP/1.1", "example.com"},
      // A configured Host replaces the Host line and is sent once.
      {"/",
       {{"Host", {"cdn.test"}}, {"User-Agent", {"ua/1"}}},
       false,
       "GET / HTTP/1.1",
       "cdn.test"},
      // HTTP-upgrade mode: no key and no version.
      {"/up", {}, true, "GET /up HTTP/1.1", "example.com"},
      // Fast open: the connection comes back before the answer, which the first read takes.
      {"/fo", {}, true, "GET /fo HTTP/1.1", "example.com", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto cfg = Config(tc.path);
    cfg.Headers = tc.headers;
    cfg.V2rayHttpUpgrade = tc.upgrade;
    cfg.V2rayHttpUpgradeFastOpen = tc.fastOpen;
    runtime::RunSync([&]() -> Task<void> {
      auto [a, b] = co_await MakeTcpPair();
      RawServer srv(std::move(b));
      auto server = [&]() -> Task<void> {
        EXPECT_TRUE(co_await srv.ReadRequest());
        co_await srv.Answer();
        // 0x82 is the final-frame bit plus opcode 2, and 0x03 an unmasked length of 3. The literal
        // is split because a, b and c are hex digits and would otherwise be read as part of the
        // escape.
        co_await srv.conn->Write(Bytes(tc.upgrade ? "raw"
                                                  : "\x82\x03"
                                                    "abc"));
      };
      // Without fast open the client returns only after the answer, so the server must run beside
      // it. With fast open it may return earlier, and the answer waits in the socket.
      auto c = co_await (StreamWebsocketConn(context::Context::Background(), std::move(a), cfg) &&
                         server());
      CO_ASSERT_TRUE(c);
      EXPECT_EQ(srv.head.substr(0, srv.head.find('\r')), tc.line);
      // The whole value list is compared, since Get returns just the first value and would not
      // show a second Host line.
      EXPECT_EQ(srv.req.Headers.at("Host"), std::vector<std::string>{tc.host});
      EXPECT_EQ(srv.head.find("Sec-Websocket-Protocol"), std::string::npos);
      EXPECT_EQ(srv.head.find("Sec-Websocket-Key") == std::string::npos, tc.upgrade);
      // The same three bytes are expected in both modes: taken out of a frame, or read straight
      // from the stream. With fast open this read must first get past the 101 head.
      EXPECT_EQ(co_await ReadN(**c, 3), tc.upgrade ? "raw" : "abc");
      if (tc.headers.count("User-Agent")) EXPECT_EQ(srv.req.Get("User-Agent"), "ua/1");
    }());
  }
}

TEST(WebSocket, EarlyDataInThePathWithoutHeaderName) {
  auto cfg = Config("/p");
  // Set directly and with no header name, so the early data goes into the path. "abcd" just fits
  // the limit of 4 and becomes "YWJjZA", with its padding dropped, right behind "/p". Nothing is
  // left over for a frame.
  cfg.MaxEarlyData = 4;
  runtime::RunSync([&]() -> Task<void> {
    auto [a, b] = co_await MakeTcpPair();
    auto c = co_await StreamWebsocketConn(context::Context::Background(), std::move(a), cfg);
    CO_ASSERT_TRUE(c);
    RawServer srv(std::move(b));
    auto server = [&]() -> Task<void> {
      EXPECT_TRUE(co_await srv.ReadRequest());
      co_await srv.Answer();
    };
    co_await ((*c)->Write(Bytes("abcd")) && server());
    EXPECT_TRUE(srv.head.starts_with("GET /pYWJjZA HTTP/1.1")) << srv.head;
  }());
}

TEST(WebSocket, FrameLengthFields) {
  // 125, 126, 65535 and 65536 bytes: 7-bit, 2-byte, 2-byte and 8-byte lengths.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {125, 2 + 4}, {126, 4 + 4}, {65535, 4 + 4}, {65536, 10 + 4}};
  runtime::RunSync([&]() -> Task<void> {
    auto [a, b] = co_await MakeTcpPair();
    RawServer srv(std::move(b));
    auto server = [&]() -> Task<void> {
      EXPECT_TRUE(co_await srv.ReadRequest());
      co_await srv.Answer();
    };
    auto c = co_await (
        StreamWebsocketConn(context::Context::Background(), std::move(a), Config("/")) && server());
    CO_ASSERT_TRUE(c);
    // All sizes share one connection, so a header that is a byte too long or too short would also
    // upset the frames after it.
    for (auto [len, headerSize] : cases) {
      std::string data(len, 'x');
      // A different last byte makes a lost or misplaced tail visible.
      data.back() = 'y';
      std::string raw;
      // The frame is read while it is being written, because 64 KiB need not fit into the socket
      // buffers.
      auto [w, frame] = co_await ((*c)->Write(Bytes(data)) && srv.ReadFrame(&raw));
      EXPECT_TRUE(w);
      EXPECT_EQ(raw.size(), headerSize) << len;
      EXPECT_EQ(static_cast<std::uint8_t>(raw[0]), 0x82);
      EXPECT_EQ(frame.second, data);
    }
  }());
}

TEST(WebSocket, PingsGetPongsAndCloseFramesEndTheRead) {
  runtime::RunSync([&]() -> Task<void> {
    auto [a, b] = co_await MakeTcpPair();
    RawServer srv(std::move(b));
    auto server = [&]() -> Task<void> {
      EXPECT_TRUE(co_await srv.ReadRequest());
      co_await srv.Answer();
    };
    auto c = co_await (
        StreamWebsocketConn(context::Context::Background(), std::move(a), Config("/")) && server());
    CO_ASSERT_TRUE(c);
    // Ping and pong lie ahead of the data on the wire, so the read below has to step over both and
    // yield only the binary payload.
    co_await srv.WriteFrame(OpCode::Ping, "hello");
    co_await srv.WriteFrame(OpCode::Pong, "ignored");
    co_await srv.WriteFrame(OpCode::Binary, "data");
    EXPECT_EQ(co_await ReadN(**c, 4), "data");
    auto pong = co_await srv.ReadFrame();
    EXPECT_EQ(pong.first.OpCode, 10);
    EXPECT_EQ(pong.second, "hello");
    // A close payload is a two-byte code, high byte first, then a reason: 0x03e9 is 1001. The code
    // is a separate string because the 'b' of "bye" would otherwise extend the hex escape.
    co_await srv.WriteFrame(OpCode::Close, std::string("\x03\xe9", 2) + "bye");
    std::array<std::byte, 16> buf;
    auto r = co_await (*c)->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrEOF())) << r.error().Message();
    auto reply = co_await srv.ReadFrame();
    EXPECT_EQ(reply.first.OpCode, 8);
    // The reply repeats the code but leaves out the reason.
    EXPECT_EQ(reply.second, std::string("\x03\xe9", 2));
  }());
}

TEST(WebSocket, BadAnswersAndAcceptCheckAtDebugOnly) {
  struct Case {
    std::string status, accept;
    log::LogLevel level;
    std::string want;  // empty: success
  };
  // The status is checked at Info as well, the accept value only at Debug. A real value has 28
  // characters, so "wrong" fails on its length, while 28 letters pass that test and fail on the
  // comparison.
  const Case cases[] = {
      {"200 OK", "", log::LogLevel::Info, "unexpected status: 200 OK"},
      {"101 Switching Protocols", "wrong", log::LogLevel::Info, ""},
      {"101 Switching Protocols", "wrong", log::LogLevel::Debug,
       "unexpected Sec-Websocket-Accept length: 5"},
      {"101 Switching Protocols", std::string(28, 'A'), log::LogLevel::Debug,
       "unexpected Sec-Websocket-Accept"},
      {"101 Switching Protocols", "", log::LogLevel::Debug, ""},
  };
  // The level outlives the test and the last case leaves it at Debug, so it is put back at the
  // end. Otherwise later tests would run with the accept check on.
  const auto old = log::Level();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status + " " + tc.accept);
    log::SetLevel(tc.level);
    runtime::RunSync([&]() -> Task<void> {
      auto [a, b] = co_await MakeTcpPair();
      RawServer srv(std::move(b));
      auto server = [&]() -> Task<void> {
        EXPECT_TRUE(co_await srv.ReadRequest());
        co_await srv.Answer(tc.status, tc.accept);
      };
      auto c = co_await (
          StreamWebsocketConn(context::Context::Background(), std::move(a), Config("/")) &&
          server());
      if (tc.want.empty()) {
        EXPECT_TRUE(c) << c.error().Message();
      } else {
        CO_ASSERT_FALSE(c);
        EXPECT_EQ(c.error().Message(), tc.want);
      }
    }());
  }
  log::SetLevel(old);
}

TEST(WebSocket, EarlyDataConnReadBeforeWriteThenClose) {
  runtime::RunSync([&]() -> Task<void> {
    auto [a, b] = co_await MakeTcpPair();
    auto c = co_await StreamWebsocketConn(context::Context::Background(), std::move(a),
                                          Config("/ws?ed=16"));
    CO_ASSERT_TRUE(c);
    Stream* s = c->get();
    auto closer = [&]() -> Task<void> {
      // Posting first sends this coroutine through the executor's queue, so the read is already
      // waiting when Close is called. The test is about waking a blocked read, not about reading
      // from a closed connection.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
      s->Close();
    };
    std::array<std::byte, 8> buf;
    auto r = co_await (s->Read(buf) && closer());
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unexpected EOF");
    // After Close a first write must fail at once and not start the delayed upgrade; nobody serves
    // the other end here.
    auto w = co_await s->Write(Bytes("x"));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "io: read/write on closed pipe");
  }());
}

TEST(WebSocket, FailedEarlyHandshakeFailsTheWrite) {
  runtime::RunSync([&]() -> Task<void> {
    auto [a, b] = co_await MakeTcpPair();
    auto c = co_await StreamWebsocketConn(context::Context::Background(), std::move(a),
                                          Config("/ws?ed=16"));
    CO_ASSERT_TRUE(c);
    RawServer srv(std::move(b));
    auto server = [&]() -> Task<void> {
      EXPECT_TRUE(co_await srv.ReadRequest());
      co_await srv.Answer("403 Forbidden");
    };
    auto w = co_await ((*c)->Write(Bytes("hi")) && server());
    CO_ASSERT_FALSE(w);
    // The delayed upgrade puts a prefix before the cause, whereas a direct dial reports the bare
    // "unexpected status" text.
    EXPECT_EQ(w.error().Message(), "failed to dial WebSocket: unexpected status: 403 Forbidden");
  }());
}

TEST(WebSocket, FastOpenReportsABadAnswerOnEveryRead) {
  auto cfg = Config("/fo");
  cfg.V2rayHttpUpgrade = true;
  cfg.V2rayHttpUpgradeFastOpen = true;
  runtime::RunSync([&]() -> Task<void> {
    auto [a, b] = co_await MakeTcpPair();
    auto c = co_await StreamWebsocketConn(context::Context::Background(), std::move(a), cfg);
    CO_ASSERT_TRUE(c);
    RawServer srv(std::move(b));
    // No client write is needed to get the request: with fast open it goes out during the dial,
    // and only the answer is left for later.
    CO_ASSERT_TRUE(co_await srv.ReadRequest());
    co_await srv.Answer("403 Forbidden");
    std::array<std::byte, 8> buf;
    // The first read consumes the answer. The second finds none on the wire, so the same message
    // shows that the error is kept.
    for (int i = 0; i < 2; ++i) {
      auto r = co_await (*c)->Read(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "unexpected status: 403 Forbidden");
    }
  }());
}

// Our server half, reached by our client or by scripted raw requests.
Task<Result<StreamPtr>> Serve(StreamPtr conn) {
  auto h = co_await ReadHead(*conn);
  if (!h) co_return Unexpected(h.error());
  auto req = ParseRequestHead(h->first);
  if (!req) co_return Unexpected(req.error());
  // The writer takes over the stream and the bytes read past the head, and the upgrade gets both
  // back through Hijack. Dropping `h->second` would lose frames sent together with the request.
  StreamResponseWriter w(std::move(conn), std::move(h->second));
  co_return co_await StreamUpgradedWebsocketConn(w, *req);
}

TEST(WebSocketServer, RawUpgradeAndEarlyDataAlphabets) {
  struct Case {
    std::string upgrade;
    std::string key;       // empty: none
    std::string protocol;  // Sec-WebSocket-Protocol
    bool framed;
    std::string early;
  };
  const std::string bytes = "\xfb\xff\xfe early?";
  // The first three bytes encode to "+//+" in the standard alphabet and to "-__-" in the URL one,
  // so the two rows tell the alphabets apart. Text that does not decode gives no early data, yet
  // the upgrade still succeeds.
  const Case cases[] = {
      {"websocket", "", "", false, ""},
      // The raw test is case-sensitive.
      {"WebSocket", "", "", true, ""},
      {"websocket", "dGhlIHNhbXBsZSBub25jZQ==", utils::EncodeBase64(bytes), true, bytes},
      {"websocket", "dGhlIHNhbXBsZSBub25jZQ==", utils::EncodeBase64(bytes, utils::Base64::RawURL),
       true, bytes},
      {"websocket", "", "!!notbase64", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.upgrade + " " + tc.key + " " + tc.protocol);
    runtime::RunSync([&]() -> Task<void> {
      auto [a, b] = co_await MakeTcpPair();
      std::string req =
          "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: " + tc.upgrade + "\r\n";
      if (!tc.key.empty()) req += "Sec-WebSocket-Key: " + tc.key + "\r\n";
      if (!tc.protocol.empty()) req += "Sec-WebSocket-Protocol: " + tc.protocol + "\r\n";
      // Bytes that follow the request in the same write come after the early data.
      req += "\r\n";
      // The length is given because the bytes contain zeros, at which a plain literal would be
      // cut: 2 header, 4 mask and 3 payload bytes make 9. Frames from a client must be masked.
      req += tc.framed ? std::string(
                             "\x82\x83\0\0\0\0"
                             "abc",
                             9)
                       : std::string("abc");
      // The request is small enough to rest in the socket buffer, so the two sides can run one
      // after the other here.
      co_await a->Write(Bytes(req));
      auto s = co_await Serve(std::move(b));
      CO_ASSERT_TRUE(s);
      auto head = co_await ReadHead(*a);
      CO_ASSERT_TRUE(head);
      EXPECT_TRUE(head->first.starts_with("HTTP/1.1 101 ")) << head->first;
      EXPECT_EQ(head->first.find("Sec-Websocket-Accept") != std::string::npos, tc.framed);
      if (tc.key == "dGhlIHNhbXBsZSBub25jZQ==")
        EXPECT_NE(head->first.find("Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
                  std::string::npos);
      EXPECT_EQ(head->first.find("Sec-Websocket-Protocol"), std::string::npos);
      EXPECT_EQ(co_await ReadN(**s, tc.early.size() + 3), tc.early + "abc");
    }());
  }
}

TEST(WebSocket, OwnClientAndServerCarryAMebibyteBothWays) {
  runtime::RunSync([&]() -> Task<void> {
    auto [a, b] = co_await MakeTcpPair();
    // Of the first 1000-byte write, 100 bytes travel as early data and 900 in a frame. The other
    // query keys check that a path with more than "ed" still connects.
    auto cfg = Config("/tunnel?ed=100&z=1&a=2");
    auto c = co_await StreamWebsocketConn(context::Context::Background(), std::move(a), cfg);
    CO_ASSERT_TRUE(c);
    std::string up(1 << 20, '\0'), down(1 << 20, '\0');
    for (std::size_t i = 0; i < up.size(); ++i) {
      up[i] = static_cast<char>(i * 31);
      down[i] = static_cast<char>(i * 17 + 3);
    }
    // Declared outside the coroutine so that the server's connection is still open for the read
    // after Close.
    StreamPtr server;
    auto serverSide = [&]() -> Task<std::string> {
      auto s = co_await Serve(std::move(b));
      if (!s) co_return "serve: " + s.error().Message();
      server = std::move(*s);
      // The server takes the whole upload before it sends anything, and the client reads only
      // after its writes. With both sides writing first, full socket buffers could block them for
      // good.
      auto got = co_await ReadN(*server, up.size());
      co_await server->Write(Bytes(down));
      co_return got;
    };
    auto clientSide = [&]() -> Task<std::string> {
      co_await (*c)->Write(Bytes(up.substr(0, 1000)));
      // The remaining 1,047,576 bytes form a single frame, far larger than the 8 KiB buffer of
      // ReadN, so the server has to hand out one payload over many reads.
      co_await (*c)->Write(Bytes(up.substr(1000)));
      co_return co_await ReadN(**c, down.size());
    };
    auto [got, back] = co_await (serverSide() && clientSide());
    // Compared as a bool so that a failure prints the size and not a mebibyte of binary data.
    EXPECT_TRUE(got == up) << got.size();
    EXPECT_TRUE(back == down) << back.size();
    // Close sends status 1000; the peer's read ends.
    (*c)->Close();
    std::array<std::byte, 8> buf;
    auto r = co_await server->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrEOF())) << r.error().Message();
  }());
}

TEST(WebSocket, EarlyDataRule) {
  struct Case {
    std::string path;
    std::string wantPath;
    int wantMax;
    std::string wantHeader;
  };
  // In the second row "ed" is taken out, the other keys are sorted and the space changes from %20
  // to '+'. A path whose "ed" is not a number comes back byte for byte.
  const Case cases[] = {
      {"/ws?ed=2048", "/ws", 2048, "Sec-WebSocket-Protocol"},
      {"/ws?z=1&ed=10&a=b%20c", "/ws?a=b+c&z=1", 10, "Sec-WebSocket-Protocol"},
      {"/ws?ed=x", "/ws?ed=x", 0, ""},
      {"/ws?ed=", "/ws?ed=", 0, ""},
      {"/ws", "/ws", 0, ""},
  };
  for (const auto& tc : cases) {
    std::string p = tc.path, h;
    int m = 0;
    ApplyEarlyDataRule(p, m, h);
    EXPECT_EQ(p, tc.wantPath) << tc.path;
    EXPECT_EQ(m, tc.wantMax) << tc.path;
    EXPECT_EQ(h, tc.wantHeader) << tc.path;
  }
}

TEST(WebSocket, AcceptValue) {
  // The sample key and accept value given in RFC 6455.
  EXPECT_EQ(GetSecAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Short keys are zero-filled, long ones cut at 24 bytes.
  EXPECT_EQ(GetSecAccept("dGhlIHNhbXBsZSBub25jZQ==tail"), GetSecAccept("dGhlIHNhbXBsZSBub25jZQ=="));
  // A SHA-1 digest has 20 bytes, which in padded base64 make 28 characters whatever the key.
  EXPECT_EQ(GetSecAccept("").size(), 28u);
}

}  // namespace
}  // namespace veyra::transport::vmess
