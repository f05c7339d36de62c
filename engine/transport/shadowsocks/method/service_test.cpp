/*
 * Runs the server services through the engine's own client code, so that both halves of a method
 * are checked against each other in memory, without sockets. For streams, a client connection
 * writes into a recording stream, and the recorded bytes are then fed to Handshake, whose
 * connection yields the payload. For datagrams, a recording packet connection keeps what the
 * client sends and OpenPacket opens copies of it. Replay state lives in the service object, so
 * replay tests must reuse one service, while the tampering and bad-key tests expect an error and
 * not a particular text.
 */
#include "engine/transport/shadowsocks/method/service.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/common/net/pipe.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/shadowsocks/method/method.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::shadowsocks::method {
namespace {

using testing::Bytes;
using testing::ScriptStream;

// Pre-shared keys in the text form NewService takes for the 2022 methods. The aes-128 method needs
// the 16-byte key, the aes-256 and chacha20 methods the 32-byte one; a swap is refused at
// construction.
constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Names are compared exactly, so the upper-case spelling of a served method finds nothing, just
// like an unknown name.
TEST(Service, KindsByExactName) {
  struct Case {
    const char* name;
    std::optional<ServiceKind> kind;
  } cases[] = {
      {"none", ServiceKind::None},
      {"aes-128-gcm", ServiceKind::AEAD},
      {"lea-256-gcm", ServiceKind::AEAD},
      {"xchacha8-ietf-poly1305", ServiceKind::AEAD},
      {"2022-blake3-aes-128-gcm", ServiceKind::S2022},
      {"2022-blake3-chacha8-poly1305", ServiceKind::S2022},
      {"AES-128-GCM", std::nullopt},
      {"rc4-md5", std::nullopt},
      {"dummy", std::nullopt},
      {"nope", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceKindOf(c.name), c.kind) << c.name;
}

TEST(Service, StartErrors) {
  EXPECT_TRUE(NewService("none", ""));
  EXPECT_EQ(NewService("aes-128-gcm", "").error().Message(), "missing password");
  EXPECT_EQ(NewService("2022-blake3-aes-128-gcm", kKey32).error().Message(),
            "bad key length, required 16, got 32");
  // Here it matters just that some error text comes back; its wording is left to the key parser.
  EXPECT_EQ(NewService("2022-blake3-aes-128-gcm", "pw").error().Message().empty(), false);
  // Both halves of the list are valid keys by themselves, so the refusal must come from their
  // number and not from a bad length.
  EXPECT_EQ(NewService("2022-blake3-aes-128-gcm", std::string(kKey16) + ":" + kKey16)
                .error()
                .Message(),
            "a 2022 server takes one key");
  EXPECT_TRUE(NewService("2022-blake3-aes-256-gcm", kKey32));
}

// The client's first flight for `dest` with `data`, as the engine's client sends it.
std::vector<std::byte> FirstFlight(const char* method, const char* password, const char* dest,
                                   std::string_view data) {
  auto m = *CreateMethod(method, password);
  auto s = std::make_unique<ScriptStream>(std::vector<std::byte>{});
  // The stream is about to be moved into the client connection, so a plain pointer is kept to
  // reach the recorded bytes. It stays valid while `c` lives, and the return copies the bytes out
  // before `c` is destroyed.
  auto* wire = s.get();
  auto c = m->DialEarlyConn(std::move(s), socks5::ParseAddr(dest));
  EXPECT_TRUE(runtime::RunSync(c->Write(std::as_bytes(std::span(data)))));
  return wire->written;
}

// An empty `error` means that the handshake succeeded. A body read that fails after it shows up
// just as an empty `payload`.
struct Served {
  std::string dest, error, payload;
};

Served Serve(Service& svc, const std::vector<std::byte>& wire) {
  auto r = runtime::RunSync(svc.Handshake(std::make_unique<ScriptStream>(wire)));
  if (!r) return {"", r.error().Message(), ""};
  // One read has to bring the whole payload, so callers send a few bytes in a single write; a
  // longer or split payload could come back cut.
  std::byte buf[256];
  auto n = runtime::RunSync(r->conn->Read(buf));
  std::string payload = n ? std::string(reinterpret_cast<char*>(buf), *n) : "";
  return {r->destination.View().String(), "", payload};
}

// A first flight is served once; its replay is refused before anything is dialled.
TEST(Service, ReplayedFirstFlightIsRefused) {
  for (auto [method, pw] : std::vector<std::pair<const char*, const char*>>{
           {"aes-128-gcm", "pw"},
           {"chacha20-ietf-poly1305", "pw"},
           {"2022-blake3-aes-128-gcm", kKey16},
           {"2022-blake3-chacha20-poly1305", kKey32}}) {
    // One service handles all three flights of a method, because it remembers the salts it has
    // seen. A new service per flight would accept the replay.
    auto svc = *NewService(method, pw);
    auto wire = FirstFlight(method, pw, "example.com:443", "hello");
    auto first = Serve(*svc, wire);
    EXPECT_EQ(first.error, "") << method;
    EXPECT_EQ(first.dest, "example.com:443") << method;
    EXPECT_EQ(first.payload, "hello") << method;
    EXPECT_EQ(Serve(*svc, wire).error, "repeated salt") << method;
    // Another flight of the same client is fine.
    EXPECT_EQ(Serve(*svc, FirstFlight(method, pw, "a.test:1", "x")).error, "") << method;
  }
}

// Offsets of 29 and 31 seconds bracket the limit on both sides; exactly 30 is left untested.
TEST(Service, ServerClockOutsideThirtySecondsRefuses) {
  for (auto [skew, ok] : std::vector<std::pair<int, bool>>{{0, true}, {29, true}, {-29, true},
                                                           {31, false}, {-31, false}}) {
    ServiceOptions o;
    // The sum is made in signed arithmetic so that a negative skew moves the clock back: at 1000
    // with skew -31 the server reads 969.
    o.now = [skew] { return std::uint64_t(std::int64_t(UnixNow()) + skew); };
    auto svc = *NewService("2022-blake3-aes-256-gcm", kKey32, o);
    // The client stamps its flight and the server reads its clock within one second, or the
    // skew seen is one off: a try that spans a change of second is made again.
    Served r;
    // Each try builds a new flight with its own salt, so a repeat on the same service is not
    // refused as a replay. After five tries the last result stands.
    for (int tries = 0; tries < 5; ++tries) {
      const auto t0 = UnixNow();
      r = Serve(*svc, FirstFlight("2022-blake3-aes-256-gcm", kKey32, "1.2.3.4:80", "q"));
      // Equal seconds before and after mean that the client's stamp and the server's clock reading
      // fell in the same second, so the difference seen is exactly `skew`.
      if (UnixNow() == t0) break;
    }
    EXPECT_EQ(r.error.empty(), ok) << skew << ": " << r.error;
    if (!ok) {
      // The text is checked too, or a refusal for some other reason would pass as a clock refusal.
      EXPECT_NE(r.error.find("invalid timestamp"), std::string::npos) << r.error;
    }
  }
}

TEST(Service, BrokenRequestsFail) {
  auto aead = *NewService("aes-128-gcm", "pw");
  auto wire = FirstFlight("aes-128-gcm", "pw", "example.com:443", "hello");
  // With this method the salt fills bytes 0 to 15, the sealed two-byte length 16 and 17, and its
  // tag 18 to 33. Byte 20 is therefore in the tag, and the length must fail authentication.
  wire[20] ^= std::byte{1};  // inside the first chunk's length block
  EXPECT_NE(Serve(*aead, wire).error, "");
  // Too short for a salt.
  EXPECT_NE(Serve(*aead, Bytes("short")).error, "");
  auto s2022 = *NewService("2022-blake3-aes-128-gcm", kKey16);
  auto w2 = FirstFlight("2022-blake3-aes-128-gcm", kKey16, "example.com:443", "hi");
  // Serve reports errors from Handshake alone, so damage to the very last byte of the flight has
  // to be noticed before a connection is handed out.
  w2.back() ^= std::byte{1};
  EXPECT_NE(Serve(*s2022, w2).error, "");
  // The wrong key.
  auto other = *NewService("2022-blake3-aes-128-gcm", "AQECAwQFBgcICQoLDA0ODw==");
  // The other key has a valid length, so the service starts and the mismatch can show only when
  // the request is opened.
  EXPECT_NE(Serve(*other, FirstFlight("2022-blake3-aes-128-gcm", kKey16, "a.b:1", "x")).error,
            "");
}

// Body reads cut by a time-out after every byte (a read deadline) lose nothing, in either form.
TEST(Service, TimedOutBodyReadsResume) {
  for (auto [method, pw] : std::vector<std::pair<const char*, const char*>>{
           {"aes-128-gcm", "pw"}, {"2022-blake3-aes-128-gcm", kKey16}}) {
    SCOPED_TRACE(method);
    auto m = *CreateMethod(method, pw);
    auto out = std::make_unique<ScriptStream>(std::vector<std::byte>{});
    auto* wire = out.get();
    auto c = m->DialEarlyConn(std::move(out), socks5::ParseAddr("example.com:443"));
    // 2 + 300 + 2 = 304 bytes, sent as three writes, so the reader has to cross from one write's
    // data to the next while being interrupted.
    const std::string want = "hi" + std::string(300, 'p') + "yo";
    for (std::string_view piece : {std::string_view(want).substr(0, 2),
                                   std::string_view(want).substr(2, 300),
                                   std::string_view(want).substr(302)})
      ASSERT_TRUE(runtime::RunSync(c->Write(std::as_bytes(std::span(piece)))));
    auto svc = *NewService(method, pw);
    auto in = std::make_unique<ScriptStream>(wire->written, 1);
    auto* raw = in.get();
    auto req = runtime::RunSync(svc->Handshake(std::move(in)));
    ASSERT_TRUE(req) << req.error().Message();
    // Time-outs start only once the handshake is through, since Handshake has no retry here. `raw`
    // is still usable because the returned connection keeps the stream alive.
    raw->timeOutBetween = true;
    std::string got;
    // Smaller than the 300-byte write, so 304 bytes take at least five successful reads and the
    // connection must hold on to what did not fit.
    std::byte buf[64];
    while (got.size() < want.size()) {
      auto n = runtime::RunSync(req->conn->Read(buf));
      // A time-out leaves the connection usable and the read is simply repeated; another error
      // ends the test.
      if (!n && n.error().Is(ErrTimeout())) continue;
      ASSERT_TRUE(n) << n.error().Message();
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    EXPECT_EQ(got, want);
  }
}

// Answers read back by the engine's client: the 2022 response header comes with the first data.
TEST(Service, AnswersReachTheClient) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (auto [method, pw] : std::vector<std::pair<const char*, const char*>>{
           {"none", ""}, {"aes-256-gcm", "pw"}, {"2022-blake3-aes-256-gcm", kKey32}}) {
    auto svc = *NewService(method, pw);
    auto m = *CreateMethod(method, pw);
    auto [a, b] = net::Pipe();
    auto client = m->DialEarlyConn(std::move(a), socks5::ParseAddr("example.com:80"));
    // These coroutine lambdas capture nothing and take their state as parameters, which are kept
    // in the coroutine frame. The two references must outlive the run, which they do because
    // RunSync finishes before the client and service go out of scope.
    auto run = [](constant::Stream& c, Service& s, constant::StreamPtr srv,
                  std::string big) -> constant::Task<std::string> {
      auto server = [](Service& s, constant::StreamPtr srv,
                       std::string big) -> constant::Task<std::string> {
        auto r = co_await s.Handshake(std::move(srv));
        if (!r) co_return "handshake: " + r.error().Message();
        std::byte buf[16];
        auto n = co_await r->conn->Read(buf);
        if (!n) co_return "read";
        auto w = co_await r->conn->Write(std::as_bytes(std::span(big)));
        if (!w) co_return "write";
        r->conn->Close();
        co_return "";
      };
      auto clientSide = [](constant::Stream& c, std::size_t want) -> constant::Task<std::string> {
        std::string ping = "ping";
        // The client has to speak first: its request travels with the first write, and the
        // server's Handshake waits for it.
        if (!co_await c.Write(std::as_bytes(std::span(ping)))) co_return "client write";
        std::string got;
        std::vector<std::byte> buf(70000);
        while (got.size() < want) {
          auto n = co_await c.Read(buf);
          // A failed read ends the loop with what has arrived, so a short answer is caught by the
          // size comparison at the end.
          if (!n) break;
          got.append(reinterpret_cast<char*>(buf.data()), *n);
        }
        co_return got;
      };
      // Taken before `big` is moved into the server task, after which its size could no longer be
      // relied on.
      const std::size_t want = big.size();
      auto srvTask = server(s, std::move(srv), std::move(big));
      auto cliTask = clientSide(c, want);
      // Both sides must run together, as each waits for bytes from the other; awaiting one to its
      // end before starting the other would hang.
      std::tuple<std::string, std::string> both =
          co_await (std::move(srvTask) && std::move(cliTask));
      // A server-side failure is returned in place of the answer, so the size check fails; its
      // text is not printed.
      if (!std::get<0>(both).empty()) co_return std::get<0>(both);
      co_return std::get<1>(both);
    };
    std::string big(200000, 'z');
    // The pattern repeats every 23 bytes, so lost, doubled or swapped blocks show up in the
    // comparison. Dropping 16383 bytes, for example, shifts it by 7, since 23 * 712 = 16376.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
    auto got = runtime::RunSync(run(*client, *svc, std::move(b), big));
    EXPECT_EQ(got.size(), big.size()) << method;
    EXPECT_TRUE(got == big) << method;
  }
}

// Datagrams of the engine's client open in place; the answer's source comes back.
TEST(Service, DatagramRoundTripThroughClientCodec) {
  // Only the opening rule is checked here; the listeners' tests carry datagrams end to end.
  auto svc = *NewService("none", "");
  // Type 1, four address bytes and a two-byte port (0, 53) make a 7-byte address, which leaves one
  // byte of payload.
  auto pkt = Bytes({1, 9, 9, 9, 9, 0, 53, 'q'});
  auto p = svc->OpenPacket(pkt, nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->destination.String(), "9.9.9.9:53");
  EXPECT_EQ(p->payload.size(), 1u);
  // A domain said to be 10 bytes long needs 4 + 10 = 14 bytes, but the datagram has 3.
  auto bad = Bytes({3, 10, 'a'});
  EXPECT_FALSE(svc->OpenPacket(bad, nullptr));
  auto aead = *NewService("aes-128-gcm", "pw");
  // 36 bytes are more than the 16-byte salt and 16-byte tag of aes-128-gcm, so the AEAD service
  // cannot refuse them for being too short.
  auto junk = Bytes("0123456789abcdef0123456789abcdef0123");
  EXPECT_FALSE(aead->OpenPacket(junk, nullptr));
  auto s2022 = *NewService("2022-blake3-aes-128-gcm", kKey16);
  EXPECT_FALSE(s2022->OpenPacket(junk, nullptr));
}

// Keeps what is written; reads fail.
class RecordingPacketConn final : public constant::PacketConn {
 public:
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  constant::Executor GetExecutor() override { return {}; }
  constant::Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(
      std::span<std::byte>) override {
    co_return Unexpected(ErrEOF());
  }
  constant::Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    co_return Unexpected(ErrEOF());
  }
  constant::Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                              const constant::Addr&) override {
    // The bytes are copied, because the span belongs to the caller and need not outlive the call.
    sent->emplace_back(data.begin(), data.end());
    co_return data.size();
  }
  void Close() override {}
  constant::Addr LocalAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}
  // Shared, so that a test can hold the list after the connection itself has been moved into the
  // client.
  std::shared_ptr<std::vector<std::vector<std::byte>>> sent =
      std::make_shared<std::vector<std::vector<std::byte>>>();

 private:
  constant::Chain chain_;
};

// The engine client's datagrams open on the server; a replayed one is refused; the session's
// answer seals to the sender, and a roaming client's answers follow it.
TEST(Service, DatagramsOfTheEngineClient) {
  for (auto [method, pw] : std::vector<std::pair<const char*, const char*>>{
           {"none", ""},
           {"aes-128-gcm", "pw"},
           {"2022-blake3-aes-128-gcm", kKey16},
           {"2022-blake3-chacha20-poly1305", kKey32}}) {
    SCOPED_TRACE(method);
    auto svc = *NewService(method, pw);
    auto m = *CreateMethod(method, pw);
    auto rec = std::make_unique<RecordingPacketConn>();
    auto sent = rec->sent;
    auto server = constant::MakeUDPAddr(*netip::AddrPort::Parse("127.0.0.1:8388"));
    auto pc = m->DialPacketConn(std::move(rec), server);
    auto dest = constant::MakeUDPAddr(*netip::AddrPort::Parse("9.9.9.9:53"));
    // Both datagrams go through one client connection, so for the 2022 methods they belong to the
    // same session.
    for (const char* q : {"q1", "q2"})
      ASSERT_TRUE(runtime::RunSync(pc->WriteTo(std::as_bytes(std::span(q, 2)), dest)));
    ASSERT_EQ(sent->size(), 2u);
    auto from1 = constant::MakeUDPAddr(*netip::AddrPort::Parse("127.0.0.1:5000"));
    auto from2 = constant::MakeUDPAddr(*netip::AddrPort::Parse("127.0.0.1:5001"));
    // OpenPacket works in place, so the replay has to be copied before the first datagram is
    // opened. `first` must also outlive `p1`, whose views point into it.
    auto first = (*sent)[0], replay = (*sent)[0], second = (*sent)[1];
    auto p1 = svc->OpenPacket(first, from1);
    ASSERT_TRUE(p1) << p1.error().Message();
    EXPECT_EQ(p1->destination.String(), "9.9.9.9:53");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p1->payload.data()), p1->payload.size()),
              "q1");
    EXPECT_EQ(p1->reply->Client()->String(), "127.0.0.1:5000");
    auto again = svc->OpenPacket(replay, from1);
    // The replay's result is checked for the 2022 methods alone; for the others nothing is
    // asserted about it.
    if (std::string_view(method).starts_with("2022")) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Message(), "replayed packet");
      // The second datagram comes from another port. The replier obtained from the first one must
      // then report the new address, since it answers for the session and not for a single
      // datagram.
      auto p2 = svc->OpenPacket(second, from2);
      ASSERT_TRUE(p2);
      EXPECT_EQ(p1->reply->Client()->String(), "127.0.0.1:5001");  // one session, roamed
    }
    std::vector<std::byte> out(65536);
    auto sealed = p1->reply->Seal(out, p1->destination, std::as_bytes(std::span("ans", 3)));
    ASSERT_TRUE(sealed);
    // The answer carries its source address besides the 3 bytes of payload: with "none" that makes
    // 7 + 3 = 10 bytes, and the encrypted forms add more.
    EXPECT_GT(sealed->size(), 3u);
  }
}

// The rows sit on both sides of each limit: 6 and 7 bytes for IPv4 (1 + 4 + 2), 18 and 19 for IPv6
// (1 + 16 + 2), 13 and 14 for a 10-byte domain (1 + 1 + 10 + 2). The 7-byte row of type 9 shows
// that enough bytes do not make an unknown type valid.
TEST(Service, SocksAddrLenRule) {
  struct Case {
    std::vector<std::byte> in;
    std::size_t want;
  } cases[] = {
      {{}, 0},
      {Bytes({3}), 0},
      {Bytes({9, 1, 2, 3, 4, 5, 6}), 0},
      {Bytes({1, 1, 2, 3, 4, 0}), 0},
      {Bytes({1, 1, 2, 3, 4, 0, 80}), 7},
      {Bytes({3, 10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0}), 0},     // 13 bytes
      {Bytes({3, 10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0, 80}), 14},  // 14 bytes
      {std::vector<std::byte>(18, std::byte{4}), 0},
      {std::vector<std::byte>(19, std::byte{4}), 19},
  };
  for (const auto& c : cases) EXPECT_EQ(SocksAddrLen(c.in), c.want) << testing::Hex(c.in);
}

}  // namespace
}  // namespace veyra::transport::shadowsocks::method
