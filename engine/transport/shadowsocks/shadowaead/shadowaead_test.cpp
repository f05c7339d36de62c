#include <gtest/gtest.h>

#include <cstring>

#include "engine/common/runtime/sync.h"
#include "engine/transport/shadowsocks/shadowaead/packet.h"
#include "engine/transport/shadowsocks/shadowaead/stream.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::shadowsocks::shadowaead {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::ScriptStream;
using Buf = std::vector<std::byte>;

Buf FromHex(std::string_view h) {
  Buf b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(std::byte(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}
std::string Hex(std::span<const std::byte> b) {
  auto s = testing::Hex(b);
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}
Buf Seq(std::size_t n, int from = 0) {
  Buf b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::byte(from + int(i));
  return b;
}

// EVP_BytesToKey("foobar", 16).
const Buf kKey = FromHex("3858f62230ac3c915f300c664312c63f");
const Buf kFirstChunk = FromHex(
    "030b6578616d706c652e636f6d0050474554202f20485454502f312e310d0a0d0a");

TEST(Writer, SealsTheNotesVectorWithNoncesZeroAndOne) {
  auto c = AESGCM(kKey);
  ASSERT_TRUE(c);
  auto aead = (*c)->Encrypter(Seq(16));
  ASSERT_TRUE(aead);
  ScriptStream out({});
  Writer w(out, std::move(*aead));
  auto n = runtime::RunSync(w.Write(kFirstChunk));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 33u);
  ASSERT_EQ(out.writeCalls.size(), 1u);  // length and payload in one write
  EXPECT_EQ(Hex(out.written),
            "f86f6a0b71fb610baef2fdf0350d40621433"
            "3c0fc8a22dda49f5462a585eb764a006b81c0dadbbca471fb4e4ba2585eff43fe1f25525e560ec25505ed4cc659439a6a6");
}

struct Pair {
  ScriptStream wire{{}};
  std::unique_ptr<Writer> w;
  CipherPtr c;
  Pair() {
    c = *AESGCM(kKey);
    w = std::make_unique<Writer>(wire, *c->Encrypter(Seq(16)));
  }
  // A reader over everything written so far.
  std::pair<std::unique_ptr<ScriptStream>, std::unique_ptr<shadowaead::Reader>> MakeReader(std::size_t chunk = 7) {
    auto s = std::make_unique<ScriptStream>(wire.written, chunk);
    auto r = std::make_unique<shadowaead::Reader>(*s, *c->Decrypter(Seq(16)));
    return {std::move(s), std::move(r)};
  }
};

TEST(Writer, CutsAtTheCapAndSendsAnEmptyWriteAsALengthBlock) {
  Pair p;
  ASSERT_TRUE(runtime::RunSync(p.w->Write(Seq(16384))));
  ASSERT_EQ(p.wire.writeCalls.size(), 1u);  // both chunks with one write
  EXPECT_EQ(p.wire.written.size(), (18 + 16383 + 16) + (18 + 1 + 16));
  ASSERT_TRUE(runtime::RunSync(p.w->Write({})));
  EXPECT_EQ(p.wire.written.size(), (18 + 16383 + 16) + (18 + 1 + 16) + 18);
  ASSERT_TRUE(runtime::RunSync(p.w->Write(Bytes("next"))));

  // The reader gets both chunks (short reads below, a leftover across calls), then "zero
  // chunk", and stays aligned for the chunk after it.
  auto [s, r] = p.MakeReader();
  Buf got;
  std::byte small[1000];
  while (got.size() < 16384) {
    auto n = runtime::RunSync(r->Read(small));
    ASSERT_TRUE(n);
    got.insert(got.end(), small, small + *n);
  }
  EXPECT_EQ(got, Seq(16384));
  auto z = runtime::RunSync(r->Read(small));
  ASSERT_FALSE(z);
  EXPECT_TRUE(z.error() == ErrZeroChunk());
  auto n = runtime::RunSync(r->Read(small));
  ASSERT_TRUE(n);
  EXPECT_EQ(Buf(small, small + *n), Bytes("next"));
  EXPECT_TRUE(runtime::RunSync(r->Read(small)).error().Is(ErrEOF()));

  // A buffer that holds the payload but not its tag (a relay's 16 KiB) still takes the chunk
  // whole, whatever the read sizes of the wire; the next chunk comes along when it is there
  // whole too (the wire delivered at once).
  for (std::size_t chunk : {std::size_t(7), std::size_t(1) << 20}) {
    auto [s2, r2] = p.MakeReader(chunk);
    Buf relay(16384);
    auto a = runtime::RunSync(r2->Read(relay));
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, chunk == 7 ? 16383u : 16384u);
    EXPECT_TRUE(std::equal(relay.begin(), relay.begin() + std::ptrdiff_t(*a), Seq(16384).begin()));
    if (*a == 16384) continue;
    auto b = runtime::RunSync(r2->Read(std::span(relay).first(1)));
    ASSERT_TRUE(b);
    EXPECT_EQ(relay[0], Seq(16384)[16383]);
  }

  // A write takes as many whole chunks as the pool's largest block holds: three of 16,417 bytes.
  Pair q;
  ASSERT_TRUE(runtime::RunSync(q.w->Write(Seq(4 * 16383))));
  ASSERT_EQ(q.wire.writeCalls.size(), 2u);
  const auto bytes = [](const std::string& hex) { return (hex.size() + 1) / 3; };
  EXPECT_EQ(bytes(q.wire.writeCalls[0]), 3u * (18 + 16383 + 16));
  EXPECT_EQ(bytes(q.wire.writeCalls[1]), 18u + 16383 + 16);
}

TEST(Reader, MasksTheTopLengthBitsAndRefusesAnyFlippedByte) {
  // A writer that puts 0xC005 in the length: the reader takes 5.
  {
    Pair p;
    Buf chunk(2 + 16 + 5 + 16);
    chunk[0] = std::byte(0xC0);
    chunk[1] = std::byte(0x05);
    std::size_t n = p.w->SealNext(chunk, 2);
    std::memcpy(chunk.data() + n, "hello", 5);
    p.w->SealNext(std::span(chunk).subspan(n), 5);
    ASSERT_TRUE(runtime::RunSync(p.wire.Write(chunk)));
    auto [s, r] = p.MakeReader();
    Buf big(17000);
    auto got = runtime::RunSync(r->Read(big));  // straight into a large buffer
    ASSERT_TRUE(got);
    EXPECT_EQ(Buf(big.begin(), big.begin() + *got), Bytes("hello"));
  }
  Pair p;
  ASSERT_TRUE(runtime::RunSync(p.w->Write(Bytes("payload"))));
  for (std::size_t i = 0; i < p.wire.written.size(); ++i) {
    Pair q;
    auto bytes = p.wire.written;
    bytes[i] ^= std::byte(0x80);
    ScriptStream in(bytes);
    shadowaead::Reader r(in, *q.c->Decrypter(Seq(16)));
    std::byte b[100];
    auto got = runtime::RunSync(r.Read(b));
    ASSERT_FALSE(got) << i;
    EXPECT_TRUE(got.error() == crypto::ErrOpen()) << i;
  }
  // Cut inside a chunk: unexpected EOF, not a clean end.
  auto cut = p.wire.written;
  cut.pop_back();
  ScriptStream in(cut);
  shadowaead::Reader r(in, *p.c->Decrypter(Seq(16)));
  std::byte b[100];
  EXPECT_TRUE(runtime::RunSync(r.Read(b)).error().Is(ErrUnexpectedEOF()));
}

// Reads cut by a time-out after every byte (a read deadline) lose nothing: each later read goes
// on inside the length block, payload or tag where the cut one stopped, whatever buffer it brings.
TEST(Reader, TimedOutReadsResume) {
  Pair p;
  for (const Buf& chunk : {Bytes("hello"), Seq(300), Bytes("x")})
    ASSERT_TRUE(runtime::RunSync(p.w->Write(chunk)));
  // Reads until an error other than the time-out, with buffers of 100 and 3 bytes in turn.
  auto readAll = [](shadowaead::Reader& r, Buf& got) -> Error {
    std::byte buf[100];
    for (std::size_t i = 0;; ++i) {
      auto n = runtime::RunSync(r.Read(std::span(buf, i % 2 ? 3 : 100)));
      if (n)
        got.insert(got.end(), buf, buf + *n);
      else if (!n.error().Is(ErrTimeout()))
        return n.error();
    }
  };
  auto [s, r] = p.MakeReader(1);
  s->timeOutBetween = true;
  Buf got;
  EXPECT_TRUE(readAll(*r, got).Is(ErrEOF()));
  EXPECT_EQ(got, Cat(Cat(Bytes("hello"), Seq(300)), Bytes("x")));
  // Cut inside the last chunk: an unexpected end.
  auto cut = p.wire.written;
  cut.pop_back();
  ScriptStream in(cut, 1);
  in.timeOutBetween = true;
  shadowaead::Reader r2(in, *p.c->Decrypter(Seq(16)));
  got.clear();
  EXPECT_TRUE(readAll(r2, got).Is(ErrUnexpectedEOF()));
  EXPECT_EQ(got, Cat(Bytes("hello"), Seq(300)));
}

TEST(AeadConn, WritesItsSaltAloneThenChunksAndReadsThePeersSalt) {
  auto c = *AESGCM(kKey);
  auto raw = std::make_unique<ScriptStream>(Buf{});
  auto* wire = raw.get();
  auto conn = NewConn(std::move(raw), c);
  ASSERT_TRUE(runtime::RunSync(conn->Write(Seq(16383))));
  ASSERT_EQ(wire->writeCalls.size(), 2u);
  EXPECT_EQ(wire->written.size(), 16u + 18 + 16399);
  // Read back what it wrote: the same framing, its own salt first.
  auto back = NewConn(std::make_unique<ScriptStream>(wire->written, 1000), c);
  Buf got(20000);
  auto n = runtime::RunSync(back->Read(got));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 16383u);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 16383, Seq(16383).begin()));
}

TEST(AeadPacket, NotesVectorAndBounds) {
  auto c = *AESGCM(kKey);
  // Unpack of the note's UDP packet (salt 00..0f).
  auto pkt = Cat(Seq(16), FromHex("f946630e10877721b216f23a319817c662b10850438b0a596c"));
  Buf dst(100);
  auto plain = Unpack(dst, pkt, *c);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Hex(*plain), "010808080800351234");
  // Opening in place behind the salt.
  auto inPlace = pkt;
  auto p2 = Unpack(std::span(inPlace).subspan(16), inPlace, *c);
  ASSERT_TRUE(p2);
  EXPECT_EQ(Hex(*p2), "010808080800351234");

  auto c32 = *AESGCM(Seq(32));
  Buf out(100);
  auto empty = Pack(out, {}, *c32);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 48u);
  EXPECT_TRUE(Unpack(dst, Buf(40), *c32).error() == ErrShortPacket());
  EXPECT_TRUE(Unpack(dst, Buf(20), *c32).error() == ErrShortPacket());
  EXPECT_TRUE(Pack(std::span(out).first(47), {}, *c32).error() == ErrShortBuffer());
  auto full = Pack(out, Bytes("abc"), *c32);
  EXPECT_TRUE(Unpack(std::span(dst).first(2), *full, *c32).error() == ErrShortBuffer());
  auto ok = Unpack(dst, *full, *c32);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Buf(ok->begin(), ok->end()), Bytes("abc"));
}

TEST(AeadCipher, XChacha8IsTheTwentyRoundAeadAndKeySizesAreChecked) {
  auto a = *XChacha8Poly1305(Seq(32));
  auto b = *XChacha20Poly1305(Seq(32));
  Buf x(64), y(64);
  auto ea = *a->Encrypter(Seq(32, 5));
  auto eb = *b->Encrypter(Seq(32, 5));
  Buf nonce(24);
  ea->Seal(nonce, x, 10);
  eb->Seal(nonce, y, 10);
  EXPECT_EQ(x, y);
  EXPECT_EQ(a->SaltSize(), 32u);
  EXPECT_EQ(Chacha20Poly1305(Seq(16)).error().Message(), "key size error: need 32 bytes");
  EXPECT_EQ((*AESGCM(Seq(24)))->SaltSize(), 24u);
  EXPECT_FALSE(AESCCM(Seq(15)));
}

}  // namespace
}  // namespace veyra::transport::shadowsocks::shadowaead
