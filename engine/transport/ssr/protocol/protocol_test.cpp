/*
 * Tests the protocol plug-ins against hand-built frames and a scripted peer. Random draws and the
 * clock come from a pinned source, so lengths, ids and whole byte sequences can be predicted.
 * Stream tests put a plug-in over a scripted stream through Wired and inspect what was written or
 * feed it server frames; other auth_aes128 and auth_chain tests call Encode and Decode on
 * connection values directly. DataFrame, AesFrame and ChainPeer rebuild the wire rules separately
 * from the plug-ins, so a changed offset, key or counter shows as a mismatch. The last test
 * freezes the first bytes of four plug-ins.
 */
#include "engine/transport/ssr/protocol/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine/common/crypto/kdf.h"
#include "engine/common/crypto/stream.h"
#include "engine/common/runtime/sync.h"
#include "engine/common/utils/base64.h"
#include "engine/log/log.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/socks5/test_stream.h"
#include "engine/transport/ssr/protocol/auth_aes128.h"
#include "engine/transport/ssr/protocol/auth_chain.h"
#include "engine/transport/ssr/tools/test_source.h"
#include "engine/transport/ssr/tools/tools.h"

namespace veyra::transport::ssr::protocol {
namespace {

using runtime::RunSync;
using testing::Hex;
using testing::ScriptStream;
using Buf = std::vector<std::byte>;

// Counts up from `from` and wraps after 0xFF, so a lost, repeated or shifted byte breaks the
// pattern in a comparison.
Buf Seq(std::size_t n, int from = 0) {
  Buf b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::byte(from + int(i));
  return b;
}

// Each Base made here points at the same pinned source, so a test can script draws after the
// plug-in was picked, and a draw made while picking moves the source on for the ones that follow.
struct Fixture {
  std::shared_ptr<tools::PinnedSource> rnd = std::make_shared<tools::PinnedSource>();
  Base base(std::string param = "") {
    Base b;
    b.Key = Seq(16, 0x40);
    b.Param = std::move(param);
    b.Rand = rnd;
    return b;
  }
  ProtocolPtr Pick(std::string_view name) {
    auto b = base();
    auto p = PickProtocol(name, b);
    EXPECT_TRUE(p) << name;
    return *p;
  }
};

// A data frame as the server sends it: r random bytes of value 0xEE.
Buf DataFrame(std::span<const std::byte> data, std::size_t r) {
  // Built apart from PackData so Decode is not checked against its own encoder. 300 data bytes
  // with r = 200 give a length of 511 and the marker FF 00 CB; 203 + 4 puts the data at offset
  // 207.
  Buf f;
  const std::size_t len = data.size() + r + (r < 128 ? 9 : 11);
  tools::PutBE16(f, std::uint16_t(len));
  tools::PutLE16(f, std::uint16_t(tools::CRC32(f) & 0xFFFF));
  if (r < 128) {
    f.push_back(std::byte(r + 1));
  } else {
    f.push_back(std::byte{0xFF});
    tools::PutBE16(f, std::uint16_t(r + 3));
  }
  f.insert(f.end(), r, std::byte{0xEE});
  f.insert(f.end(), data.begin(), data.end());
  tools::PutLE32(f, tools::Adler32(f));
  return f;
}

TEST(PickProtocol, NamesOverheadsAndErrors) {
  Fixture f;
  for (auto [name, overhead] : {std::pair{"origin", 0},
                                {"auth_sha1_v4", 7},
                                {"auth_aes128_md5", 9},
                                {"auth_aes128_sha1", 9},
                                {"auth_chain_a", 4},
                                {"auth_chain_b", 4}}) {
    auto b = f.base();
    b.Overhead = 5;
    ASSERT_TRUE(PickProtocol(name, b)) << name;
    EXPECT_EQ(b.Overhead, 5 + overhead) << name;
  }
  for (auto [name, want] : {std::pair{"Origin", "protocol Origin not supported"},
                            {"auth_chain_c", "protocol auth_chain_c not supported"}}) {
    auto b = f.base();
    auto p = PickProtocol(name, b);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), want);
  }
}

// Each case scripts the one bounded draw, so want is min(size, head + r). For the 20-byte domain,
// head is 24 and draws of 0 and 31 give 24 and 55; the 7-byte IPv4 write caps 7 + 31 at 7.
TEST(GetDataLength, FromTheAddressType) {
  Fixture f;
  struct Case {
    Buf b;
    std::uint64_t r;
    std::size_t want;
  } cases[] = {
      {Buf{std::byte{1}, std::byte{127}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0},
           std::byte{80}},
       31, 7},                    // IPv4: the whole write
      {Buf{std::byte{1}}, 0, 1},  // one byte
      {[] {
         Buf b(300);
         b[0] = std::byte{3};
         b[1] = std::byte{20};
         return b;
       }(),
       0, 24},
      {[] {
         Buf b(300);
         b[0] = std::byte{3};
         b[1] = std::byte{20};
         return b;
       }(),
       31, 55},
      {[] {
         Buf b(300);
         b[0] = std::byte{0x0C};
         return b;
       }(),
       0, 19},            // low bits 4: IPv6
      {Buf(300), 5, 35},  // anything else: 30
  };
  for (const auto& c : cases) {
    f.rnd->intn = {c.r};
    EXPECT_EQ(GetDataLength(c.b, *f.rnd), c.want);
  }
}

TEST(SharedAuthData, IdsRotatePast0xFF000000) {
  tools::PinnedSource rnd;
  // Next takes the upper 32 bits, 0xAB123456, keeps the low 24 of them and adds one: 0x123457.
  rnd.u64 = 0xAB123456'00000000ull;
  SharedAuthData fresh;
  auto a = fresh.Next(rnd);
  EXPECT_EQ(a.connectionID, 0x123457u);
  EXPECT_EQ(Hex(a.clientID), "00 01 02 03");
  EXPECT_EQ(fresh.Next(rnd).connectionID, 0x123458u);

  // At exactly 0xFF000000 the id still just steps and the client id stays; only the following
  // call, which finds 0xFF000001, draws both again.
  SharedAuthData old({{std::byte{9}, std::byte{9}, std::byte{9}, std::byte{9}}, 0xFF000000u});
  a = old.Next(rnd);
  EXPECT_EQ(a.connectionID, 0xFF000001u);
  EXPECT_EQ(Hex(a.clientID), "09 09 09 09");
  a = old.Next(rnd);
  EXPECT_EQ(a.connectionID, 0x123457u);
  EXPECT_EQ(Hex(a.clientID), "04 05 06 07");
}

TEST(InitUserData, FromTheParameter) {
  Fixture f;
  // 12345 is 0x3039, stored low byte first. The key ends at the second colon, so the text after it
  // is dropped.
  auto u = InitUserData(f.base("12345:secret:ignored"), "auth_chain_a", UserKeyForm::Raw);
  EXPECT_EQ(Hex(u.userID), "39 30 00 00");
  EXPECT_EQ(Hex(u.userKey), Hex(testing::Bytes("secret")));
  u = InitUserData(f.base("12345:secret"), "auth_aes128_md5", UserKeyForm::MD5);
  EXPECT_EQ(Hex(u.userKey), Hex(tools::MD5Sum(testing::Bytes("secret"))));
  // Not digits, or beyond 32 bits: the cipher key and a random id.
  for (auto bad : {"12a:secret", "4294967296:secret"}) {
    u = InitUserData(f.base(bad), "auth_chain_a", UserKeyForm::Raw);
    EXPECT_EQ(u.userKey, f.base().Key) << bad;
  }
  // An empty key: auth_aes128 keeps the id (the digest of nothing), auth_chain falls back.
  u = InitUserData(f.base("7:"), "auth_aes128_sha1", UserKeyForm::SHA1);
  EXPECT_EQ(Hex(u.userID), "07 00 00 00");
  EXPECT_EQ(u.userKey.size(), 20u);
  // Restarting the counting bytes at 0x50 makes a drawn id recognisable: seeing 50 51 52 53 proves
  // that the parsed 7 was dropped with the empty key.
  f.rnd->next = 0x50;
  u = InitUserData(f.base("7:"), "auth_chain_a", UserKeyForm::Raw);
  EXPECT_EQ(Hex(u.userID), "50 51 52 53");
  EXPECT_EQ(u.userKey, f.base().Key);
}

TEST(PutEncryptedData, OneAESBlockUnderTheDerivedKey) {
  tools::PinnedSource rnd;
  Buf out;
  AuthData a{{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}}, 0x01020304};
  auto userKey = Seq(16);
  // The first value is wider than 16 bits, so only 0x3344 survives, seen below as 44 33.
  PutEncryptedData(out, userKey, "auth_aes128_md5", 0x11223344, 0xABCD, a, rnd);
  ASSERT_EQ(out.size(), 16u);
  auto key = shadowsocks::core::Kdf(
      utils::EncodeBase64(std::string(reinterpret_cast<const char*>(userKey.data()), 16)) +
          "auth_aes128_md5",
      16);
  auto aes = crypto::AESBlock::New(key);
  std::array<std::byte, 16> plain{};
  // With a zero IV and one block, CBC adds nothing to the cipher, so a bare block decrypt recovers
  // the plain text.
  aes->Decrypt(std::span<const std::byte, 16>(out.data(), 16), plain);
  EXPECT_EQ(tools::LE32(&plain[0]), 1700000000u);
  EXPECT_EQ(Hex(std::span(plain).subspan(4)), "01 02 03 04 04 03 02 01 44 33 cd ab");
}

// Puts a plug-in's stream over a scripted one. conn owns that stream, so the raw wire pointer has
// to be taken before the move and is good only while conn lives. chunk limits how much one read
// brings; the default is larger than the inputs used with it here.
struct Wired {
  ScriptStream* wire;
  constant::StreamPtr conn;
  Wired(const Protocol& p, Buf in, std::span<const std::byte> iv, std::size_t chunk = 1 << 20) {
    auto s = std::make_unique<ScriptStream>(std::move(in), chunk);
    wire = s.get();
    conn = p.StreamConn(std::move(s), iv);
  }
};

// The write of 7 bytes plus r = 10 gives 7 + 10 + 29 = 46. Offsets: length 0, CRC 2, marker 6,
// random bytes 7, auth block 17, data 29, MAC 36.
TEST(AuthSHA1V4, HeadFrame) {
  Fixture f;
  auto p = f.Pick("auth_sha1_v4");
  f.rnd->intn = {31, 10};  // R(32) for the split, r = 10
  auto iv = Seq(16, 0x80);
  Wired w(*p, {}, iv);
  auto addr = Seq(7, 1);
  ASSERT_TRUE(RunSync(w.conn->Write(addr)));
  auto& fr = w.wire->written;
  ASSERT_EQ(w.wire->writeCalls.size(), 1u);
  ASSERT_EQ(fr.size(), 46u);
  EXPECT_EQ(tools::BE16(&fr[0]), 46);
  Buf crcIn = {fr[0], fr[1]};
  for (char c : std::string_view("auth_sha1_v4")) crcIn.push_back(std::byte(c));
  auto key = f.base().Key;
  crcIn.insert(crcIn.end(), key.begin(), key.end());
  EXPECT_EQ(tools::LE32(&fr[2]), tools::CRC32(crcIn));
  EXPECT_EQ(fr[6], std::byte{11});
  // Auth block after the 10 random bytes: time, client id, connection id.
  EXPECT_EQ(tools::LE32(&fr[17]), 1700000000u);
  // StreamConn draws the client id before any write draws padding, so it holds the source's first
  // four bytes.
  EXPECT_EQ(Hex(std::span(fr).subspan(21, 4)), "00 01 02 03");
  EXPECT_EQ(tools::LE32(&fr[25]), 0x234567u + 1);  // bits 32-55 of the fast source, + 1
  EXPECT_EQ(Buf(fr.begin() + 29, fr.begin() + 36), addr);
  Buf macKey(iv);
  macKey.insert(macKey.end(), key.begin(), key.end());
  auto mac = tools::HmacSHA1(macKey, std::span(fr).first(36));
  EXPECT_TRUE(std::equal(mac.begin(), mac.begin() + 10, fr.begin() + 36));
}

// 127 is the last padding length with a one-byte marker and 128 the first with three. Writes over
// 1200 bytes script no draws: 1201 gets no padding, and 20000 splits into 8100 + 8100 + 3800, each
// piece again over 1200.
TEST(AuthSHA1V4, DataFramesAndPadding) {
  struct Case {
    std::size_t write;
    std::vector<std::uint64_t> r;
    std::vector<std::size_t> frames;  // data bytes per frame
    std::string randomHead;           // the random section's first bytes in the first frame
  } cases[] = {
      {100, {127}, {100}, "80"},
      {100, {128}, {100}, "ff 00 83"},
      {1201, {}, {1201}, "01"},  // over 1200: no padding
      {20000, {}, {8100, 8100, 3800}, "01"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto p = f.Pick("auth_sha1_v4");
    // One draw for the split and one for the padding. The head frame goes first so that the bytes
    // after it are data frames alone.
    f.rnd->intn = {0, 0};  // the head frame
    Wired w(*p, {}, {});
    ASSERT_TRUE(RunSync(w.conn->Write(Seq(7, 1))));
    const std::size_t head = w.wire->written.size();
    f.rnd->intn.assign(c.r.begin(), c.r.end());
    auto data = Seq(c.write, 3);
    ASSERT_TRUE(RunSync(w.conn->Write(data)));
    auto out = std::span(w.wire->written).subspan(head);
    std::vector<std::size_t> sizes;
    Buf got;
    std::size_t at = 0;
    while (at < out.size()) {
      // Frames are found by their length field alone, so a wrong length derails the walk and shows
      // up in sizes or got.
      const std::size_t len = tools::BE16(&out[at]);
      auto fr = out.subspan(at, len);
      EXPECT_EQ(tools::LE16(&fr[2]), tools::CRC32(fr.first(2)) & 0xFFFF);
      EXPECT_EQ(tools::LE32(&fr[len - 4]), tools::Adler32(fr.first(len - 4)));
      std::size_t start = fr[4] == std::byte{0xFF} ? tools::BE16(&fr[5]) + 4u
                                                   : std::to_integer<std::size_t>(fr[4]) + 4;
      if (at == 0) {
        // Turns the hex text into a byte count: "ff 00 83" has 8 characters, 8 / 3 + 1 = 3 bytes,
        // and "80" has 2, which gives 1.
        EXPECT_EQ(Hex(fr.subspan(4, c.randomHead.size() / 3 + 1)), c.randomHead);
      }
      sizes.push_back(len - 4 - start);
      got.insert(got.end(), fr.begin() + start, fr.end() - 4);
      at += len;
    }
    EXPECT_EQ(sizes, c.frames) << c.write;
    EXPECT_EQ(got, data) << c.write;
  }
}

TEST(AuthSHA1V4, DecodesFramesAcrossReads) {
  Fixture f;
  auto p = f.Pick("auth_sha1_v4");
  // The two frames take 511 + 62 = 573 bytes. Five reads of 100 bring no whole frame, so Conn
  // keeps them and reads on; the sixth completes both, and one Decode call must take both.
  Buf in = DataFrame(Seq(300, 1), 200);
  auto second = DataFrame(Seq(50, 7), 3);
  in.insert(in.end(), second.begin(), second.end());
  // 100 bytes a read: the first read of the frame decodes nothing and reads on.
  Wired w(*p, in, {}, 100);
  Buf got, chunk(4096);
  while (got.size() < 350) {
    auto n = RunSync(w.conn->Read(chunk));
    ASSERT_TRUE(n);
    got.insert(got.end(), chunk.begin(), chunk.begin() + *n);
  }
  Buf want = Seq(300, 1);
  auto b = Seq(50, 7);
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(got, want);
}

TEST(AuthSHA1V4, DecodeErrorsStay) {
  // The CRC of the length is right, so the input gets past that check and reaches the range check.
  // 6 and 8192 lie just outside 7 to 8191.
  auto withLength = [](std::uint16_t len) {
    Buf f;
    tools::PutBE16(f, len);
    tools::PutLE16(f, std::uint16_t(tools::CRC32(f) & 0xFFFF));
    f.resize(std::max<std::size_t>(len, 16), std::byte{1});
    return f;
  };
  Buf badAdler = DataFrame(Seq(20), 2);
  badAdler.back() ^= std::byte{1};
  Buf badCrc = DataFrame(Seq(20), 2);
  badCrc[2] ^= std::byte{1};
  // The random section claims more than the frame holds (checksums right).
  Buf past = DataFrame(Seq(20), 2);
  // The frame is 20 + 2 + 9 = 31 bytes long, so its checksum starts at 27; a marker of 40 puts the
  // data at 44. The Adler-32 is redone since its check comes first.
  past[4] = std::byte{40};
  past.erase(past.end() - 4, past.end());
  tools::PutLE32(past, tools::Adler32(past));
  struct Case {
    const char* name;
    Buf in;
    const char* want;
  } cases[] = {
      {"length 6", withLength(6), "auth_sha1_v4 decode data wrong length"},
      {"length 8192", withLength(8192), "auth_sha1_v4 decode data wrong length"},
      {"adler", badAdler, "auth_sha1_v4 decode data wrong adler32"},
      {"crc", badCrc, "auth_sha1_v4 decode data wrong crc32"},
      {"random past the checksum", past, "auth_sha1_v4 decode data wrong length"},
  };
  for (auto& c : cases) {
    Fixture f;
    auto p = f.Pick("auth_sha1_v4");
    Buf in = c.in;
    // A valid frame follows the bad one. The second read must still fail, which shows that the
    // error is kept and not decoded past.
    auto good = DataFrame(Seq(5), 1);
    in.insert(in.end(), good.begin(), good.end());
    Wired w(*p, in, {}, c.in.size());
    Buf chunk(64);
    for (int i = 0; i < 2; ++i) {
      auto r = RunSync(w.conn->Read(chunk));
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
}

// A packet framing for the driver: a leading '#' on the way out, required on the way in.
class Hash final : public Protocol {
 public:
  Result<void> Decode(pool::Buffer&, pool::Buffer&) override { return {}; }
  // The returned view starts one byte into the input, so the driver has to cope with plain text
  // that is not at the front.
  Result<std::span<std::byte>> DecodePacket(std::span<std::byte> d) override {
    if (d.empty() || d[0] != std::byte{'#'}) return Unexpected(Error::New("no hash"));
    return d.subspan(1);
  }
  Result<void> Encode(pool::Buffer&, std::span<const std::byte>) override { return {}; }
  Result<void> EncodePacket(pool::Buffer& dst, std::span<const std::byte> d) override {
    dst.WriteByte(std::byte{'#'});
    dst.Write(d);
    return {};
  }
  constant::PacketConnPtr PacketConn(constant::PacketConnPtr pc) const override { return pc; }
  constant::StreamPtr StreamConn(constant::StreamPtr c, std::span<const std::byte>) const override {
    return c;
  }
};

// Datagrams kept on write, scripted on read.
class FakePacketConn final : public constant::PacketConn {
 public:
  std::vector<Buf> sent, queue;
  int released = 0;
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  constant::Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(
      std::span<std::byte> b) override {
    // ReadFrom and WaitReadFrom share next_, so the queue is used up in call order whichever one
    // is called.
    auto& d = queue[next_++];
    std::copy(d.begin(), d.end(), b.begin());
    co_return std::pair{d.size(), constant::Addr()};
  }
  constant::Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    constant::WaitReadResult r;
    r.data = queue[next_++];
    r.release = [this] { ++released; };
    co_return r;
  }
  constant::Task<Result<std::size_t>> WriteTo(std::span<const std::byte> d,
                                              const constant::Addr&) override {
    sent.emplace_back(d.begin(), d.end());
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

TEST(PacketConn, FramesEachDatagram) {
  auto fake = std::make_unique<FakePacketConn>();
  auto* f = fake.get();
  // Taken in order: ReadFrom succeeds, ReadFrom fails, WaitReadFrom succeeds, WaitReadFrom fails.
  f->queue = {testing::Bytes("#ab"), testing::Bytes("xy"), testing::Bytes("#cd"),
              testing::Bytes("zz")};
  PacketConn pc(std::move(fake), std::make_unique<Hash>());
  auto n = RunSync(pc.WriteTo(testing::Bytes("hi"), nullptr));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);  // the caller's count
  EXPECT_EQ(f->sent.at(0), testing::Bytes("#hi"));
  Buf buf(16);
  auto r = RunSync(pc.ReadFrom(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(Buf(buf.begin(), buf.begin() + r->first), testing::Bytes("ab"));
  EXPECT_FALSE(RunSync(pc.ReadFrom(buf)));
  auto w = RunSync(pc.WaitReadFrom());
  ASSERT_TRUE(w);
  EXPECT_EQ(Buf(w->data.begin(), w->data.end()), testing::Bytes("cd"));
  // A datagram that does not decode gives its buffer back first.
  auto bad = RunSync(pc.WaitReadFrom());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no hash");
  // Just one release: the successful result above still holds its own, which is the caller's to
  // call.
  EXPECT_EQ(f->released, 1);
}

TEST(Origin, PassesThrough) {
  Fixture f;
  auto p = f.Pick("origin");
  auto s = std::make_unique<ScriptStream>(Buf{});
  auto* raw = s.get();
  auto c = p->StreamConn(std::move(s), {});
  EXPECT_EQ(c.get(), raw);
}

// ---- auth_aes128 -------------------------------------------------------------------------

TEST(AuthAES128, RandDataLengthForPackData) {
  // With all bits set the raw 64-bit draw gives the top of the trapezoid range, with 0 the bottom:
  // 1458 and 0 for trapezoid(1459).
  constexpr std::uint64_t kMax = ~std::uint64_t(0);
  struct Case {
    std::size_t d, f;
    std::vector<std::uint64_t> intn;
    std::uint64_t u64;
    std::size_t want;
  } cases[] = {
      {1451, 1451, {}, kMax, 0},     // exactly one segment: no padding
      {1452, 1452, {}, kMax, 1458},  // trapezoid(1459) at its top
      {1452, 1452, {}, 0, 0},       {2911, 2911, {31}, kMax, 31},  // R(32)
      {8100, 20000, {32}, kMax, 0}, {901, 901, {549}, kMax, 549},  // R(550)
      {901, 901, {550}, kMax, 0},   {900, 900, {}, kMax, 550},     // trapezoid(551)
      {100, 32758, {}, kMax, 1350},  // below the bound with overhead 9
      {100, 32759, {}, kMax, 0},     // F >= 32768 - overhead
  };
  // A scripted 32 comes out as 0 under R(32), and 550 as 0 under R(550), while 31 and 549 come out
  // unchanged, so the pairs pin the exact size of each range. With overhead 9 the bound is 32768 -
  // 9 = 32759.
  for (const auto& c : cases) {
    tools::PinnedSource rnd;
    rnd.intn.assign(c.intn.begin(), c.intn.end());
    rnd.u64 = c.u64;
    EXPECT_EQ(AuthAES128::RandDataLengthForPackData(c.d, c.f, 9, rnd), c.want) << c.d << " " << c.f;
  }
}

// The server's side of auth_aes128 frames, signed with frame key n.
Buf AesFrame(const Buf& userKey, std::uint32_t n, std::span<const std::byte> data, std::size_t r,
             AuthAES128::HmacFn hmac = &tools::HmacMD5) {
  // The key of frame n is the user key with n appended in little-endian order, so a frame checked
  // out of turn fails. Unlike in auth_sha1_v4, the lengths are little-endian too. One MAC covers
  // the length alone and is cut to 2 bytes; the other covers the frame so far and is cut to 4.
  Buf key = userKey;
  tools::PutLE32(key, n);
  Buf f;
  tools::PutLE16(f, std::uint16_t(data.size() + r + (r < 128 ? 9 : 11)));
  auto m = hmac(key, f);
  f.insert(f.end(), m.begin(), m.begin() + 2);
  if (r < 128) {
    f.push_back(std::byte(r + 1));
  } else {
    f.push_back(std::byte{0xFF});
    tools::PutLE16(f, std::uint16_t(r + 3));
  }
  f.insert(f.end(), r, std::byte{0xEE});
  f.insert(f.end(), data.begin(), data.end());
  m = hmac(key, f);
  f.insert(f.end(), m.begin(), m.begin() + 4);
  return f;
}

// The size adds up as 1 + 6 + 4 + 16 + 4 + 100 + 7 + 4 = 142: a drawn byte, its MAC, the user id,
// the encrypted block, a MAC of those two, padding, data and the closing MAC.
TEST(AuthAES128, HeadFrameAndFirstFrameKeys) {
  Fixture f;
  auto p = f.Pick("auth_aes128_md5");
  f.rnd->intn = {31, 100, 0xAB};  // the split, r, byte 0
  auto iv = Seq(16, 0x80);
  const Buf key = f.base().Key;
  // The server's first frame is verified with frame key 1.
  Wired w(*p, AesFrame(key, 1, testing::Bytes("reply"), 3), iv);
  auto addr = Seq(7, 1);
  ASSERT_TRUE(RunSync(w.conn->Write(addr)));
  auto fr = w.wire->written;
  ASSERT_EQ(fr.size(), 142u);
  EXPECT_EQ(fr[0], std::byte{0xAB});
  // The first two MACs are keyed with IV and cipher key together, the closing one below with the
  // key alone.
  Buf macKey(iv);
  macKey.insert(macKey.end(), key.begin(), key.end());
  auto m = tools::HmacMD5(macKey, std::span(fr).first(1));
  EXPECT_TRUE(std::equal(m.begin(), m.begin() + 6, fr.begin() + 1));
  m = tools::HmacMD5(macKey, std::span(fr).subspan(7, 20));
  EXPECT_TRUE(std::equal(m.begin(), m.begin() + 4, fr.begin() + 27));
  auto aesKey = shadowsocks::core::Kdf(
      utils::EncodeBase64(std::string(reinterpret_cast<const char*>(key.data()), key.size())) +
          "auth_aes128_md5",
      16);
  std::array<std::byte, 16> plain{};
  crypto::AESBlock::New(aesKey)->Decrypt(std::span<const std::byte, 16>(&fr[11], 16), plain);
  EXPECT_EQ(tools::LE32(&plain[0]), 1700000000u);
  // The user id drew the first random bytes (no parameter), the client id the next.
  EXPECT_EQ(Hex(std::span(fr).subspan(7, 4)), "00 01 02 03");
  EXPECT_EQ(Hex(std::span(plain).subspan(4, 4)), "04 05 06 07");
  EXPECT_EQ(tools::LE32(&plain[8]), 0x234567u + 1);
  // The two 16-bit values in the encrypted block are the whole frame length and the padding
  // length.
  EXPECT_EQ(tools::LE16(&plain[12]), 142);
  EXPECT_EQ(tools::LE16(&plain[14]), 100);
  EXPECT_EQ(Buf(fr.begin() + 131, fr.begin() + 138), addr);
  m = tools::HmacMD5(key, std::span(fr).first(138));
  EXPECT_TRUE(std::equal(m.begin(), m.begin() + 4, fr.begin() + 138));

  // The first data frame sent uses frame key 1.
  ASSERT_TRUE(RunSync(w.conn->Write(Seq(10))));
  auto df = std::span(w.wire->written).subspan(142);
  // Counting starts at 1 with the first data frame, separately in each direction, which is why the
  // scripted reply is also signed with frame key 1.
  Buf k1 = key;
  tools::PutLE32(k1, 1);
  m = tools::HmacMD5(k1, df.first(2));
  EXPECT_TRUE(std::equal(m.begin(), m.begin() + 2, df.begin() + 2));
  EXPECT_EQ(tools::LE16(&df[0]), df.size());

  std::byte buf[64];
  auto n = RunSync(w.conn->Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "reply");
}

// An empty first write sends nothing yet still counts as the first, unlike in auth_sha1_v4, which
// answers one with a head frame. Of the 40000 bytes, 4 * 8100 = 32400 leaves 7600 for the last
// frame.
TEST(AuthAES128, EmptyFirstWriteAndLargeWrites) {
  Fixture f;
  auto p = f.Pick("auth_aes128_sha1");
  Wired w(*p, {}, {});
  ASSERT_TRUE(RunSync(w.conn->Write({})));
  EXPECT_TRUE(w.wire->written.empty());
  // The empty write was the first: no head follows. 40,000 bytes go in frames of 8100 data
  // bytes, none padded (F >= 32768 - overhead).
  f.rnd->fallback = 7;
  f.rnd->u64 = ~std::uint64_t(0);
  auto data = Seq(40000);
  ASSERT_TRUE(RunSync(w.conn->Write(data)));
  auto out = std::span(w.wire->written);
  std::size_t at = 0;
  std::vector<std::size_t> sizes;
  while (at < out.size()) {
    const std::size_t len = tools::LE16(&out[at]);
    EXPECT_EQ(out[at + 4], std::byte{1});  // r = 0
    sizes.push_back(len - 9);
    at += len;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8100, 8100, 8100, 8100, 7600}));
}

TEST(AuthAES128, DecodeErrors) {
  Fixture f;
  // NewConnection is not part of Protocol, so the cast reaches the concrete type and lets Decode
  // run without a stream.
  auto p = std::dynamic_pointer_cast<const AuthAES128>(f.Pick("auth_aes128_md5"));
  const Buf key = f.base().Key;
  auto good = AesFrame(key, 1, Seq(20), 2);
  auto badMac = good;
  badMac[2] ^= std::byte{1};
  auto badSum = good;
  badSum.back() ^= std::byte{1};
  auto withLength = [&](std::uint16_t len) {
    Buf k = key;
    tools::PutLE32(k, 1);
    Buf fr;
    tools::PutLE16(fr, len);
    auto m = tools::HmacMD5(k, fr);
    fr.insert(fr.end(), m.begin(), m.begin() + 2);
    // Sixteen bytes are far fewer than 8192, so the length has to be refused at once and not
    // waited for.
    fr.resize(16, std::byte{1});
    return fr;
  };
  // The random section points past the checksum (both MACs right).
  auto past = AesFrame(key, 1, {}, 40);
  {
    Buf k = key;
    tools::PutLE32(k, 1);
    // 49 - 45 leaves 4 bytes, the length and its MAC. The new closing MAC makes the frame 8 long,
    // so the byte at offset 4, where the marker belongs, is the MAC's own first byte.
    past.resize(past.size() - 4 - 41);
    // The high length byte is already 0, so writing 8 to the low one is enough; both MACs are then
    // redone so that the marker is what fails.
    past[0] = std::byte(past.size() + 4);
    auto m = tools::HmacMD5(k, std::span(past).first(2));
    std::copy(m.begin(), m.begin() + 2, past.begin() + 2);
    m = tools::HmacMD5(k, past);
    past.insert(past.end(), m.begin(), m.begin() + 4);
  }
  struct Case {
    const char* name;
    Buf in;
    std::string err;
    bool raw;  // later bytes pass through
  } cases[] = {
      {"mac", badMac, "auth_aes128 decode data wrong mac", false},
      {"short", withLength(6), "auth_aes128 decode data wrong length", true},
      {"long", withLength(8192), "auth_aes128 decode data wrong length", true},
      {"checksum", badSum, "auth_aes128 decode data wrong checksum", true},
      {"past", past, "auth_aes128 decode data wrong length", true},
  };
  for (const auto& c : cases) {
    auto conn = p->NewConnection({});
    pool::Buffer dst, src;
    src.Write(c.in);
    auto r = conn->Decode(dst, src);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
    EXPECT_EQ(src.Len(), 0u) << c.name;
    // After a wrong length MAC the connection still parses, and since the frame number did not
    // move, frame 1 yields its 20 bytes. After the other errors the same 20 + 2 + 9 = 31 bytes
    // come out unparsed.
    src.Write(good);
    ASSERT_TRUE(conn->Decode(dst, src)) << c.name;
    EXPECT_EQ(dst.Len(), c.raw ? good.size() : 20u) << c.name;
  }
}

TEST(AuthAES128, Datagrams) {
  Fixture f;
  auto p = std::dynamic_pointer_cast<const AuthAES128>(f.Pick("auth_aes128_sha1"));
  auto conn = p->NewConnection({});
  const Buf key = f.base().Key;
  // Our own id and key from the parameter.
  auto b = f.base("12345:k");
  auto withUser = PickProtocol("auth_aes128_md5", b);
  ASSERT_TRUE(withUser);
  pool::Buffer out;
  auto userConn = std::dynamic_pointer_cast<const AuthAES128>(*withUser)->NewConnection({});
  ASSERT_TRUE(userConn->EncodePacket(out, testing::Bytes("hello")));
  auto sent = Buf(out.Bytes().begin(), out.Bytes().end());
  ASSERT_EQ(sent.size(), 13u);
  EXPECT_EQ(Hex(std::span(sent).subspan(5, 4)), "39 30 00 00");
  // Sending uses the user's key, here the MD5 of "k"; receiving, below, is checked under the
  // cipher key.
  auto m = tools::HmacMD5(tools::MD5Sum(testing::Bytes("k")), std::span(sent).first(9));
  EXPECT_TRUE(std::equal(m.begin(), m.begin() + 4, sent.begin() + 9));
  // Received: payload then HMAC under the cipher key.
  Buf in = testing::Bytes("world");
  m = tools::HmacSHA1(key, in);
  in.insert(in.end(), m.begin(), m.begin() + 4);
  auto got = conn->DecodePacket(in);
  ASSERT_TRUE(got);
  EXPECT_EQ(Hex(*got), Hex(testing::Bytes("world")));
  in.back() ^= std::byte{1};
  EXPECT_EQ(conn->DecodePacket(in).error().Message(), "auth_aes128 decode data wrong checksum");
  Buf three(3);
  EXPECT_EQ(conn->DecodePacket(three).error().Message(), "auth_aes128 decode data wrong length");
}

// ---- auth_chain --------------------------------------------------------------------------

using ChainHash = AuthChain::Hash;

ChainHash Md5(std::span<const std::byte> key, std::span<const std::byte> data) {
  auto v = tools::HmacMD5(key, data);
  ChainHash h;
  std::copy(v.begin(), v.begin() + 16, h.begin());
  return h;
}

crypto::XorStreamPtr ChainRC4(const Buf& userKey, const ChainHash& h) {
  auto b64 = [](std::span<const std::byte> b) {
    return utils::EncodeBase64(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  return crypto::NewRC4(shadowsocks::core::Kdf(b64(userKey) + b64(h), 16));
}

Buf FrameKey(const Buf& userKey, std::uint32_t n) {
  Buf k = userKey;
  tools::PutLE32(k, n);
  return k;
}

// The server's view of one auth_chain connection, from the client's auth head.
struct ChainPeer {
  const AuthChain& rules;  // a connection value, for the padding rule
  Buf userKey;
  ChainHash clientHash, serverHash;
  crypto::XorStreamPtr dec, enc;
  // Numbered separately per direction, like the two hashes and the two RC4 states: mixing them up
  // breaks the next frame.
  std::uint32_t recvID = 1, packID = 1;

  ChainPeer(const AuthChain& r, const Buf& key, const Buf& iv, std::span<const std::byte> head)
      : rules(r), userKey(key) {
    Buf macKey = iv;
    macKey.insert(macKey.end(), key.begin(), key.end());
    // The client chain starts from the head's first 4 bytes under IV and key, the server chain
    // from the 20 bytes at offset 12 under the key alone.
    clientHash = Md5(macKey, head.first(4));
    serverHash = Md5(key, head.subspan(12, 20));
    dec = ChainRC4(key, clientHash);
    // Both directions start from the same RC4 key but keep separate states, so each advances only
    // with its own data.
    enc = ChainRC4(key, clientHash);
  }

  // Gives the offset of the data inside the padding. g must be as RandLength left it, because the
  // value is the next one of the same sequence; with no data or no padding nothing is drawn.
  std::size_t Start(std::size_t d, std::size_t r, tools::XorShift128Plus& g) {
    return d > 0 && r > 0 ? std::size_t(g.Next() % 8589934609ull % r) : 0;
  }

  // Parses the client's frames: (data, padding) sizes, and the plain data.
  std::vector<std::pair<std::size_t, std::size_t>> Parse(std::span<const std::byte> in, Buf& out) {
    std::vector<std::pair<std::size_t, std::size_t>> sizes;
    tools::XorShift128Plus g;
    while (in.size() >= 4) {
      // The length is masked with the last two bytes of the previous hash, so it can be read only
      // once the frame before has been hashed.
      const std::size_t d = tools::LE16(&in[0]) ^ tools::LE16(&clientHash[14]);
      const std::size_t r = rules.RandLength(d, clientHash, g);
      EXPECT_GE(in.size(), d + r + 4);
      // The expectation above does not stop the test, so this keeps the slices below inside the
      // input.
      if (in.size() < d + r + 4) break;
      // The hash covers the masked length, padding and data. Its first two bytes close the frame
      // and the whole of it seeds the next one, so a single mismatch spoils the frames after it.
      const ChainHash h = Md5(FrameKey(userKey, recvID++), in.first(d + r + 2));
      EXPECT_TRUE(std::equal(h.begin(), h.begin() + 2, in.begin() + std::ptrdiff_t(d + r + 2)));
      clientHash = h;
      const std::size_t p = Start(d, r, g);
      Buf data(in.begin() + std::ptrdiff_t(2 + p), in.begin() + std::ptrdiff_t(2 + p + d));
      dec->XorKeyStream(data);
      out.insert(out.end(), data.begin(), data.end());
      sizes.emplace_back(d, r);
      in = in.subspan(d + r + 4);
    }
    return sizes;
  }

  Buf Frame(std::span<const std::byte> plain) {
    const std::size_t d = plain.size();
    Buf data(plain.begin(), plain.end());
    enc->XorKeyStream(data);
    tools::XorShift128Plus g;
    const std::size_t r = rules.RandLength(d, serverHash, g);
    // The order matters: RandLength seeds g, then Start takes the following value. The padding is
    // split into p bytes before the data and r - p after it.
    const std::size_t p = Start(d, r, g);
    Buf f;
    tools::PutLE16(f, std::uint16_t(d ^ tools::LE16(&serverHash[14])));
    f.insert(f.end(), p, std::byte{0xEE});
    f.insert(f.end(), data.begin(), data.end());
    f.insert(f.end(), r - p, std::byte{0xEE});
    serverHash = Md5(FrameKey(userKey, packID++), f);
    f.insert(f.end(), serverHash.begin(), serverHash.begin() + 2);
    return f;
  }
};

struct ChainFixture : Fixture {
  Buf iv = Seq(16, 0x80);
  std::shared_ptr<const AuthChain> proxy;
  std::unique_ptr<AuthChain> conn;
  explicit ChainFixture(const char* name) {
    proxy = std::dynamic_pointer_cast<const AuthChain>(Pick(name));
    conn = proxy->NewConnection(iv);
  }
  Buf Write(std::span<const std::byte> b) {
    pool::Buffer out;
    EXPECT_TRUE(conn->Encode(out, b));
    return Buf(out.Bytes().begin(), out.Bytes().end());
  }
};

TEST(AuthChainA, HeadAndFramesSizes) {
  ChainFixture f("auth_chain_a");
  const Buf key = f.base().Key;
  // An empty first write: the 36-byte head and a frame of padding only.
  Buf wire = f.Write({});
  ASSERT_GE(wire.size(), 40u);
  ChainPeer peer(*f.conn, key, f.iv, wire);
  EXPECT_TRUE(std::equal(peer.clientHash.begin(), peer.clientHash.begin() + 8, wire.begin() + 4));
  // The pinned source gave 00 01 02 03 as the user id; read low byte first that is 0x03020100,
  // once the mask from hash bytes 8 to 11 is off.
  EXPECT_EQ(tools::LE32(&wire[12]) ^ tools::LE32(&peer.clientHash[8]), 0x03020100u);  // user id
  EXPECT_TRUE(std::equal(peer.serverHash.begin(), peer.serverHash.begin() + 4, wire.begin() + 32));
  Buf got;
  auto sizes = peer.Parse(std::span(wire).subspan(36), got);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0].first, 0u);
  EXPECT_EQ(36 + sizes[0].second + 4, wire.size());

  // 6000 bytes: 2800, 2800 and 400 data bytes, only the last padded.
  auto data = Seq(6000, 9);
  // Carries on with the same peer: hashes, counters and RC4 state must have stayed in step through
  // the first write.
  wire = f.Write(data);
  got.clear();
  sizes = peer.Parse(wire, got);
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], (std::pair<std::size_t, std::size_t>{2800, 0}));
  EXPECT_EQ(sizes[1], (std::pair<std::size_t, std::size_t>{2800, 0}));
  EXPECT_EQ(sizes[2].first, 400u);
  EXPECT_LT(sizes[2].second, 1021u);
  EXPECT_EQ(got, data);
}

TEST(AuthChainA, PaddingLengthRule) {
  ChainFixture f("auth_chain_a");
  tools::XorShift128Plus g, want;
  for (int i = 0; i < 20; ++i) {
    const ChainHash h = Md5(Seq(4, i), Seq(16));
    // The sizes sit on both sides of the steps at 400, 900 and 1300, and at the last padded size,
    // 1440.
    for (auto [d, mod] : {std::pair<std::size_t, std::uint64_t>{1440, 31},
                          {1300, 127},
                          {1301, 31},
                          {900, 521},
                          {901, 127},
                          {400, 1021},
                          {401, 521}}) {
      want.InitFromBinAndLength(h, d);
      EXPECT_EQ(f.conn->RandLength(d, h, g), want.Next() % mod) << d;
    }
    // A marked state shows whether RandLength seeded the generator on its way to 0.
    g.s = {1, 2};
    EXPECT_EQ(f.conn->RandLength(1441, h, g), 0u);
    EXPECT_EQ(g.s, (std::array<std::uint64_t, 2>{1, 2}));  // not touched
  }
}

TEST(AuthChainA, DecodeFramesAndErrors) {
  ChainFixture f("auth_chain_a");
  const Buf key = f.base().Key;
  Buf head = f.Write(Seq(7, 1));
  {
    ChainPeer peer(*f.conn, key, f.iv, head);
    pool::Buffer dst, src;
    src.Write(peer.Frame(testing::Bytes("XYhello")));
    auto second = peer.Frame(testing::Bytes("world"));
    // Three bytes are too few for a frame, so they stay in src and Decode reports success.
    src.Write(std::span(second).first(3));
    ASSERT_TRUE(f.conn->Decode(dst, src));
    EXPECT_EQ(dst.String(), "hello");  // the first frame's two leading bytes are dropped
    src.Write(std::span(second).subspan(3));
    ASSERT_TRUE(f.conn->Decode(dst, src));
    EXPECT_EQ(dst.String(), "helloworld");
  }
  struct Case {
    const char* name;
    std::function<Buf(ChainPeer&)> make;
    std::string err;
  } cases[] = {
      {"length",
       [](ChainPeer& p) {
         Buf fr(8, std::byte{0});
         // Masked the way the peer would do it, so the connection unmasks 4096. Only 8 bytes are
         // there, so the refusal cannot wait for a checksum.
         const std::uint16_t d = 4096;
         fr[0] = std::byte((d ^ tools::LE16(&p.serverHash[14])) & 0xFF);
         fr[1] = std::byte((d ^ tools::LE16(&p.serverHash[14])) >> 8);
         return fr;
       },
       "auth_chain decode data wrong length"},
      {"checksum",
       [](ChainPeer& p) {
         auto fr = p.Frame(testing::Bytes("XYhello"));
         fr.back() ^= std::byte{1};
         return fr;
       },
       "auth_chain decode data wrong checksum"},
      {"first frame too short", [](ChainPeer& p) { return p.Frame(testing::Bytes("X")); },
       "auth_chain decode data wrong length"},
  };
  for (const auto& c : cases) {
    // An error switches the connection to pass-through, so each case gets a fresh one.
    auto conn = f.proxy->NewConnection(f.iv);
    pool::Buffer first;
    ASSERT_TRUE(conn->Encode(first, Seq(7, 1)));
    ChainPeer peer(*conn, key, f.iv, first.Bytes());
    pool::Buffer dst, src;
    src.Write(c.make(peer));
    auto r = conn->Decode(dst, src);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
    // Raw pass-through afterwards.
    src.Write(testing::Bytes("raw bytes"));
    ASSERT_TRUE(conn->Decode(dst, src)) << c.name;
    EXPECT_EQ(dst.String(), "raw bytes") << c.name;
  }
}

// A datagram as the server sends it, with tail bytes B.
Buf ServerDatagram(const Buf& key, std::span<const std::byte> payload, const Buf& b) {
  // The hash of the tail bytes gives both the RC4 key and the padding length. The order on the
  // wire is payload, r padding bytes, tail, one checksum byte.
  const ChainHash h = Md5(key, b);
  tools::XorShift128Plus g;
  g.InitFromBin(h);
  const std::size_t r = std::size_t(g.Next() % 127);
  Buf out(payload.begin(), payload.end());
  ChainRC4(key, h)->XorKeyStream(out);
  out.insert(out.end(), r, std::byte{0xEE});
  out.insert(out.end(), b.begin(), b.end());
  out.push_back(Md5(key, out)[0]);
  return out;
}

TEST(AuthChainA, Datagrams) {
  ChainFixture f("auth_chain_a");
  const Buf key = f.base().Key;
  // Sent: RC4 under the tail's hash, r from it, the masked user id, a 1-byte checksum.
  pool::Buffer out;
  ASSERT_TRUE(f.conn->EncodePacket(out, testing::Bytes("ping")));
  Buf sent(out.Bytes().begin(), out.Bytes().end());
  const std::size_t m = sent.size();
  EXPECT_EQ(Md5(key, std::span(sent).first(m - 1))[0], sent[m - 1]);
  // The last 8 bytes are 3 tail bytes, the masked user id and the checksum, so the hash input
  // starts at m - 8.
  const ChainHash h = Md5(key, std::span(sent).subspan(m - 8, 3));
  EXPECT_EQ(tools::LE32(&sent[m - 5]) ^ tools::LE32(&h[0]), 0x03020100u);
  tools::XorShift128Plus g;
  g.InitFromBin(h);
  EXPECT_EQ(m, 4 + g.Next() % 127 + 8);
  Buf plain(sent.begin(), sent.begin() + 4);
  ChainRC4(key, h)->XorKeyStream(plain);
  EXPECT_EQ(Hex(plain), Hex(testing::Bytes("ping")));

  // Received.
  auto in = ServerDatagram(key, testing::Bytes("pong"), Seq(7, 0x30));
  auto got = f.conn->DecodePacket(in);
  ASSERT_TRUE(got);
  EXPECT_EQ(Hex(*got), Hex(testing::Bytes("pong")));
  in[0] ^= std::byte{1};
  EXPECT_EQ(f.conn->DecodePacket(in).error().Message(), "auth_chain decode data wrong checksum");
  Buf eight(8);
  EXPECT_EQ(f.conn->DecodePacket(eight).error().Message(), "auth_chain decode data wrong length");
  // Nine bytes whose hash asks for more padding than they hold.
  for (int i = 0;; ++i) {
    Buf b = Seq(7, i);
    tools::XorShift128Plus gg;
    gg.InitFromBin(Md5(key, b));
    if (gg.Next() % 127 < 2) continue;
    Buf nine = {std::byte{0}};
    nine.insert(nine.end(), b.begin(), b.end());
    nine.push_back(Md5(key, nine)[0]);
    EXPECT_EQ(f.conn->DecodePacket(nine).error().Message(), "auth_chain decode data wrong length");
    break;
  }
}

TEST(AuthChainB, SizeListsAndPadding) {
  ChainFixture f("auth_chain_b");
  // Two connections of one proxy must have the same lists: they depend on the key, as the other
  // key further down shows.
  auto other = f.proxy->NewConnection(f.iv);
  const auto& l1 = f.conn->DataSizeList();
  const auto& l2 = f.conn->DataSizeList2();
  EXPECT_GE(l1.size(), 4u);
  EXPECT_LE(l1.size(), 11u);
  EXPECT_GE(l2.size(), 8u);
  EXPECT_LE(l2.size(), 23u);
  for (const auto* l : {&l1, &l2}) {
    EXPECT_TRUE(std::is_sorted(l->begin(), l->end()));
    for (auto v : *l) EXPECT_LT(v, 1440u);
  }
  EXPECT_EQ(other->DataSizeList(), l1);
  EXPECT_EQ(other->DataSizeList2(), l2);
  // Another key, other lists.
  Fixture g;
  auto b = g.base();
  b.Key = Seq(32, 0x10);
  auto p2 = PickProtocol("auth_chain_b", b);
  ASSERT_TRUE(p2);
  auto c2 = std::dynamic_pointer_cast<const AuthChain>(*p2)->NewConnection({});
  EXPECT_NE(c2->DataSizeList2(), l2);

  // 1440 data bytes: no padding (auth_chain_a still pads them).
  tools::XorShift128Plus gen;
  const ChainHash h = Md5(Seq(4), Seq(16));
  EXPECT_EQ(f.conn->RandLength(1440, h, gen), 0u);

  // One-byte frames: t = 1 + Overhead lies below the first list value, so every frame's size
  // comes from the first list: v - Overhead + 4 bytes on the wire.
  ASSERT_LT(1u + 4u, l1.front());
  Buf head = f.Write(Seq(7, 1));
  ChainPeer peer(*f.conn, f.base().Key, f.iv, head);
  Buf got;
  // The first data frame must go through the peer too, or its hash and RC4 state would lag behind
  // the wire.
  peer.Parse(std::span(head).subspan(36), got);
  for (int i = 0; i < 30; ++i) {
    Buf wire = f.Write(Seq(1, i));
    auto sizes = peer.Parse(wire, got);
    ASSERT_EQ(sizes.size(), 1u);
    const std::size_t v = sizes[0].first + sizes[0].second + 4;  // d + r + Overhead (4)
    EXPECT_NE(std::find(l1.begin(), l1.end(), v), l1.end()) << v;
    EXPECT_EQ(wire.size(), v - 4 + 4);  // v - Overhead + 4
  }
}

// ---- both families -----------------------------------------------------------------------

TEST(AuthProtocols, ParameterThroughTheRegistry) {
  // Subscribed before the pick, because the warning is logged while the plug-in is being built.
  auto sub = log::Subscribe();
  Fixture f;
  auto b = f.base("x:k");
  ASSERT_TRUE(PickProtocol("auth_chain_a", b));
  std::vector<std::string> warnings;
  while (auto e = sub->TryReceive())
    if (e->LogLevel == log::LogLevel::Warning) warnings.push_back(e->Payload);
  log::UnSubscribe(sub);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "Wrong protocol-param for auth_chain_a, only digits are expected before ':'"}));

  // "12345:k" on the wire: the id in the chain head, the raw key in its checksum.
  b = f.base("12345:k");
  auto p = PickProtocol("auth_chain_a", b);
  ASSERT_TRUE(p);
  auto conn = std::dynamic_pointer_cast<const AuthChain>(*p)->NewConnection({});
  pool::Buffer out;
  ASSERT_TRUE(conn->Encode(out, Seq(7, 1)));
  auto head = out.Bytes();
  const Buf key = f.base().Key;
  auto h = tools::HmacMD5(key, head.first(4));
  // No IV was given, so the hash key is the cipher key alone; bytes 8 to 11 of the hash mask the
  // id.
  EXPECT_EQ(tools::LE32(&head[12]) ^ tools::LE32(&h[8]), 12345u);
  // The 20 bytes at offset 12 are signed with the user's key "k", not with the cipher key.
  auto sum = tools::HmacMD5(testing::Bytes("k"), head.subspan(12, 20));
  EXPECT_TRUE(std::equal(sum.begin(), sum.begin() + 4, head.begin() + 32));
}

// A pinned connection's first 64 bytes, frozen: the server recomputes every one of them.
TEST(AuthProtocols, FrozenFirstBytes) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"auth_aes128_md5",
       "05 1e 67 de 3c 95 9f 00 01 02 03 f6 aa 4b 14 2f"
       " 75 36 ce 40 15 31 6b d0 6b 9c cd eb d4 c4 2f 08"
       " 09 0a 0b 0c 01 02 03 04 05 06 07 c2 42 f6 bc c3"
       " 00 b8 44 ff 93 00 0d 0e 0f 10 11 12 13 14 15 16"},
      {"auth_aes128_sha1",
       "05 77 9a 11 47 9f 8d 00 01 02 03 2b 43 d3 67 e0"
       " 35 e0 49 45 7b 99 9b 4f c4 ba 31 b7 78 77 96 08"
       " 09 0a 0b 0c 01 02 03 04 05 06 07 b6 54 ed 04 c3"
       " 00 a1 ca ff 93 00 0d 0e 0f 10 11 12 13 14 15 16"},
      {"auth_chain_a",
       "08 09 0a 0b ea 7a 2d e8 87 cb 9e f8 68 0f 6a 8a"
       " e3 5f c1 72 ad 70 c4 98 57 2c 61 6c 6b 41 d0 81"
       " b2 92 00 95 1f 01 0c 0d 0e 0f 10 11 12 13 14 15"
       " 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22 23 24 25"},
      {"auth_chain_b",
       "08 09 0a 0b ea 7a 2d e8 87 cb 9e f8 68 0f 6a 8a"
       " 4e 83 68 a9 a3 70 10 50 fb 09 03 d2 ee d4 54 77"
       " 83 b8 9a 8e 1f 01 0c 0d 0e 0f 10 11 12 13 14 15"
       " 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22 23 24 25"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.rnd->fallback = 5;
    // The picked plug-in dies at the end of this statement, so the connection must hold what it
    // needs by itself.
    Wired w(*f.Pick(c.name), {}, Seq(16, 0x80));
    ASSERT_TRUE(RunSync(w.conn->Write(Seq(7, 1))));
    // The auth_aes128 head frame here is shorter than 64 bytes, so a second write is needed and
    // the frozen bytes also cover the start of a data frame.
    ASSERT_TRUE(RunSync(w.conn->Write(Seq(40, 0x20))));
    ASSERT_GE(w.wire->written.size(), 64u);
    EXPECT_EQ(Hex(std::span(w.wire->written).first(64)), c.want) << c.name;
  }
}
}  // namespace
}  // namespace veyra::transport::ssr::protocol
