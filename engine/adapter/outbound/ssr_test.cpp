/*
 * Checks the ShadowsocksR outbound without a network. Construction is tested through its error
 * texts; the TCP stack runs over a ScriptStream whose written bytes are taken apart, with pinned
 * randomness where the frame size depends on it. The UDP framing runs over FakePacketConn, which
 * keeps sent datagrams and hands out scripted ones. RunSync drives the coroutines to their end
 * from the plain test bodies.
 */
#include "engine/adapter/outbound/ssr.h"

#include <gtest/gtest.h>

#include "engine/common/net/wrapper.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"
#include "engine/transport/ssr/tools/test_source.h"
#include "engine/transport/ssr/tools/tools.h"

namespace veyra::adapter::outbound {
namespace {

using runtime::RunSync;
using transport::testing::Hex;
using transport::testing::ScriptStream;
namespace tools = transport::ssr::tools;
using Buf = std::vector<std::byte>;

ShadowSocksROption Opt(std::string cipher = "none", std::string obfs = "plain",
                       std::string protocol = "origin") {
  ShadowSocksROption o;
  o.Name = "r";
  o.Server = "127.0.0.1";
  o.Port = 8388;
  o.Password = "pw";
  o.Cipher = std::move(cipher);
  o.Obfs = std::move(obfs);
  o.Protocol = std::move(protocol);
  return o;
}

// Folds success and failure into one string, so that the table below can hold both kinds of case.
std::string Err(const ShadowSocksROption& o) {
  auto r = NewShadowSocksR(o);
  return r ? std::string("ok") : r.error().Message();
}

// The cases fix how names are matched: "AES-256-CFB" is accepted in capitals, but "none" and
// "dummy" only in lower case, and the two capitalized forms fail with different messages.
TEST(ShadowSocksR, ConstructionErrors) {
  struct Case {
    ShadowSocksROption o;
    const char* want;
  } cases[] = {
      {Opt("none"), "ok"},
      {Opt("dummy"), "ok"},
      {Opt("AES-256-CFB"), "ok"},
      {Opt("rc4-md5", "tls1.2_ticket_fastauth", "auth_sha1_v4"), "ok"},
      {Opt("NONE"), "ssr 127.0.0.1:8388 cipher: NONE initialize error: cipher not supported"},
      {Opt("Dummy"), "Dummy is not none or a supported stream cipher in ssr"},
      {Opt("aes-128-gcm"), "aes-128-gcm is not none or a supported stream cipher in ssr"},
      {Opt("none", "x"), "ssr 127.0.0.1:8388 initialize obfs error: Obfs x not supported"},
      {Opt("none", "plain", "x"),
       "ssr 127.0.0.1:8388 initialize protocol error: protocol x not supported"},
      {Opt("none", "plain", "auth_chain_a"), "ok"},
      {Opt("aes-128-ctr", "tls1.2_ticket_auth", "auth_aes128_sha1"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(Err(c.o), c.want) << c.o.Cipher;
  // An IPv6 server must appear in brackets in the message, or its colons would run into the port.
  auto v6 = Opt("NONE");
  v6.Server = "::1";
  EXPECT_EQ(Err(v6), "ssr [::1]:8388 cipher: NONE initialize error: cipher not supported");
}

// The stack over a scripted socket; the destination is the first thing written.
Result<ConnPtr> Dial(ShadowSocksR& r, ScriptStream*& wire, const std::string& host) {
  auto s = std::make_unique<ScriptStream>(Buf{});
  // Taken before the stream is moved into the stack. The pointer is good only while the returned
  // conn lives, so callers check the dial first and keep the conn in scope.
  wire = s.get();
  auto m = std::make_shared<constant::Metadata>();
  m->Host = host;
  m->DstPort = 443;
  return RunSync(
      r.StreamConnContext(context::Context(), std::make_unique<net::StreamConn>(std::move(s)), m));
}

TEST(ShadowSocksR, NoneCipherKeysFromThePasswordWithoutIV) {
  auto rnd = std::make_shared<tools::PinnedSource>();
  rnd->intn = {31, 0};  // the whole address in the head frame, no padding
  auto r = NewShadowSocksR(Opt("none", "plain", "auth_sha1_v4"), rnd);
  ASSERT_TRUE(r);
  ScriptStream* wire;
  auto c = Dial(**r, wire, "a.b");
  ASSERT_TRUE(c) << c.error().Message();
  auto& fr = wire->written;
  // 7 address bytes (03 03 a . b 01 bb) in a 36-byte head frame.
  ASSERT_EQ(fr.size(), 7u + 29);
  // The address starts at offset 19 and is followed by a 10-byte checksum: 19 + 7 + 10 = 36. In
  // the address, 03 is the domain type, the next 03 the length of "a.b", and 01 bb is port 443.
  EXPECT_EQ(Hex(std::span(fr).subspan(19, 7)), "03 03 61 2e 62 01 bb");
  auto key = transport::shadowsocks::core::Kdf("pw", 16);
  // The checksum at offset 2 covers the first two frame bytes, the protocol name and the key, in
  // that order, and is stored little-endian.
  Buf crcIn = {fr[0], fr[1]};
  for (char ch : std::string_view("auth_sha1_v4")) crcIn.push_back(std::byte(ch));
  crcIn.insert(crcIn.end(), key.begin(), key.end());
  EXPECT_EQ(tools::LE32(&fr[2]), tools::CRC32(crcIn));
  // The keyed checksum uses the key alone: no IV.
  auto mac = tools::HmacSHA1(key, std::span(fr).first(26));
  EXPECT_TRUE(std::equal(mac.begin(), mac.begin() + 10, fr.begin() + 26));
}

TEST(ShadowSocksR, StreamCipherSendsItsIVWithTheFirstData) {
  auto r = NewShadowSocksR(Opt("aes-128-cfb", "http_simple"));
  ASSERT_TRUE(r);
  ScriptStream* wire;
  auto c = Dial(**r, wire, "example.com");
  ASSERT_TRUE(c);
  // One request: the IV and the encrypted address all in the path (16 + 15 bytes).
  ASSERT_EQ(wire->writeCalls.size(), 1u);
  std::string req(reinterpret_cast<const char*>(wire->written.data()), wire->written.size());
  EXPECT_EQ(req.find(' '), 3u);
  // Index 5 is the first character after "GET /", and the search from 4 finds the space that ends
  // the path. Each byte takes three characters there, so 16 IV bytes and 15 address bytes (1 type,
  // 1 length, 11 name, 2 port) give 93.
  EXPECT_EQ(req.find(' ', 4) - 5, 3u * 31);
  EXPECT_NE(req.find("\r\nHost: 127.0.0.1:8388\r\n"), std::string::npos);
}

// Datagrams kept on write, scripted on read.
class FakePacketConn final : public constant::PacketConn {
 public:
  std::vector<std::pair<Buf, std::string>> sent;
  std::vector<Buf> queue;
  int released = 0;
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  constant::Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(
      std::span<std::byte> b) override {
    // Both read methods advance the same next_, so a test can mix them over one queue; its end is
    // reported as EOF.
    if (next_ == queue.size()) co_return Unexpected(ErrEOF());
    auto& d = queue[next_++];
    std::copy(d.begin(), d.end(), b.begin());
    // The sender is left null on purpose for the checks: an address seen by the test can only come
    // from the datagram's own header.
    co_return std::pair{d.size(), constant::Addr()};
  }
  constant::Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    if (next_ == queue.size()) co_return Unexpected(ErrEOF());
    constant::WaitReadResult r;
    r.data = queue[next_++];
    // The data is a view into the queue, so there is nothing to free and the callback only counts.
    r.release = [this] { ++released; };
    co_return r;
  }
  constant::Task<Result<std::size_t>> WriteTo(std::span<const std::byte> d,
                                              const constant::Addr& to) override {
    sent.emplace_back(Buf(d.begin(), d.end()), to ? to->String() : "");
    co_return d.size();
  }
  void Close() override {}
  constant::Addr LocalAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  constant::Chain chain_;
  std::size_t next_ = 0;
};

// Takes ints so that character literals and numbers can be mixed without casts.
Buf B(std::initializer_list<int> v) {
  Buf b;
  for (int x : v) b.push_back(std::byte(x));
  return b;
}

TEST(SsrPacketConn, AddressesInFrontOfEveryDatagram) {
  auto fake = std::make_unique<FakePacketConn>();
  // Kept for inspection after ownership passes to pc, so it must not be used beyond pc's life.
  auto* f = fake.get();
  auto server = constant::MakeUDPAddr(*netip::AddrPort::Parse("127.0.0.1:9000"));
  auto pc = ShadowSocksR::NewSsrPacketConn(std::move(fake), server);
  auto to = constant::MakeUDPAddr(*netip::AddrPort::Parse("[::ffff:8.8.8.8]:53"));
  auto n = RunSync(pc->WriteTo(B({'h', 'i'}), to));
  ASSERT_TRUE(n);
  ASSERT_EQ(f->sent.size(), 1u);
  EXPECT_EQ(Hex(f->sent[0].first), "01 08 08 08 08 00 35 68 69");
  EXPECT_EQ(f->sent[0].second, "127.0.0.1:9000");
  auto bad = RunSync(pc->WriteTo(B({1}), nullptr));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "address is invalid");

  // One good IPv4 datagram, four that must be refused, then a good IPv6 one of 19 + 2 = 21 bytes.
  f->queue = {B({1, 1, 2, 3, 4, 0, 80, 'o', 'k'}),
              B({3, 1, 'a', 0, 80, 'x'}),  // a domain source
              B({1, 1, 2, 3, 4, 0}),       // 6 bytes: shorter than IPv4
              B({5, 0, 0}),
              B({}),
              B({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53, 'v', '6'})};
  Buf buf(64);
  auto r = RunSync(pc->ReadFrom(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 2u);
  EXPECT_EQ(r->second->String(), "1.2.3.4:80");
  // A refused datagram is still consumed, so each pass meets the next bad entry and the conn stays
  // usable after an error.
  for (int i = 0; i < 4; ++i) {
    r = RunSync(pc->ReadFrom(buf));
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().Message(), "parse addr error");
  }
  // Picks up the sixth entry, where the loop stopped. Its 19 address bytes are cut off, leaving
  // "v6" as 76 36.
  auto w = RunSync(pc->WaitReadFrom());
  ASSERT_TRUE(w);
  EXPECT_EQ(Hex(w->data), "76 36");
  EXPECT_EQ(w->from->String(), "[::1]:53");

  // WaitReadFrom gives the buffer back before it fails.
  f->queue.push_back(B({3, 1, 'a', 0, 80, 'x'}));
  auto e = RunSync(pc->WaitReadFrom());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "parse addr error");
  // The earlier successful WaitReadFrom left its release to the caller, and this test does not
  // call it, so the count of 1 comes from the failed read alone.
  EXPECT_EQ(f->released, 1);
}

}  // namespace
}  // namespace veyra::adapter::outbound
