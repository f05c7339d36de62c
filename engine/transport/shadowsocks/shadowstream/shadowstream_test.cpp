/*
 * Checks the stream connection and the packet functions by encrypting with one object and
 * decrypting with another. The stream tests write into a scripted in-memory stream, then feed the
 * recorded bytes to a second connection with the same cipher. They also count the write calls,
 * since how the IV, header and data are grouped is part of what is promised.
 */
#include "engine/transport/shadowsocks/shadowstream/shadowstream.h"

#include <gtest/gtest.h>

#include "engine/common/crypto/kdf.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/shadowsocks/shadowaead/cipher.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::shadowsocks::shadowstream {
namespace {

using testing::Bytes;
using testing::ScriptStream;
using Buf = std::vector<std::byte>;

// Values wrap at 256, so long sequences repeat.
Buf Seq(std::size_t n, int from = 0) {
  Buf b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::byte(from + int(i));
  return b;
}

// The conn under test and the wire it writes to.
struct Wired {
  // Borrowed pointer: the connection owns the stream, so this is valid only while `conn` lives.
  ScriptStream* wire;
  std::unique_ptr<Conn> conn;
  explicit Wired(CipherPtr c, Buf in = {}) {
    auto s = std::make_unique<ScriptStream>(std::move(in), 5);
    // Taken before the move below hands the stream over.
    wire = s.get();
    conn = std::make_unique<Conn>(std::move(s), std::move(c));
  }
};

TEST(Conn, IVFirstThenTheSameCiphertextWhateverTheWriteSizes) {
  auto c = *AESCFB(Seq(32));
  Wired a(c);
  auto iv = a.conn->ObtainWriteIV();
  ASSERT_TRUE(iv);
  // Asking again must return the stored IV instead of drawing a new one.
  EXPECT_EQ(Buf(iv->begin(), iv->end()), Buf(a.conn->ObtainWriteIV()->begin(),
                                              a.conn->ObtainWriteIV()->end()));
  auto data = Seq(5000, 3);
  ASSERT_TRUE(runtime::RunSync(a.conn->Write(data)));
  // The IV alone, then 2048, 2048, 904.
  ASSERT_EQ(a.wire->writeCalls.size(), 4u);
  // A stream cipher adds no padding or tag, so the wire carries the 16-byte IV and exactly as many
  // bytes as the data.
  EXPECT_EQ(a.wire->written.size(), 16u + 5000);
  EXPECT_TRUE(std::equal(iv->begin(), iv->end(), a.wire->written.begin()));
  // Several writes decrypt to the same bytes, and a reader that obtained the IV first does not
  // read a second one.
  Wired b(c, a.wire->written);
  auto riv = runtime::RunSync(b.conn->ObtainReadIV());
  ASSERT_TRUE(riv);
  EXPECT_EQ(Buf(riv->begin(), riv->end()), Buf(iv->begin(), iv->end()));
  Buf got;
  // The chunk differs from the 2048-byte write pieces, so read boundaries fall elsewhere and the
  // key stream must still line up.
  Buf chunk(3000);
  while (got.size() < 5000) {
    auto n = runtime::RunSync(b.conn->Read(chunk));
    ASSERT_TRUE(n);
    got.insert(got.end(), chunk.begin(), chunk.begin() + *n);
  }
  EXPECT_EQ(got, data);
}

TEST(Conn, WriteWithPrefixPutsIVHeaderAndDataInOneWrite) {
  for (auto make : {&AESCTR, &Chacha20IETF, &Xchacha20, &ChaCha20, &RC4MD5}) {
    // AESCTR accepts 16 bytes and RC4MD5 any length, while the three ChaCha forms insist on 32.
    auto c = *make(Seq(make == &RC4MD5 || make == &AESCTR ? 16 : 32));
    Wired a(c);
    ASSERT_TRUE(runtime::RunSync(a.conn->WriteWithPrefix(Bytes("head"), Bytes("body"))));
    // For a 16-byte IV this one call carries 16 + 4 + 4 = 24 bytes.
    ASSERT_EQ(a.wire->writeCalls.size(), 1u);
    // This write must carry no second IV and must continue the same key stream, or the last 4 of
    // the 12 bytes read back would be wrong.
    ASSERT_TRUE(runtime::RunSync(a.conn->Write(Bytes("more"))));
    Wired b(c, a.wire->written);
    Buf got(100);
    std::size_t total = 0;
    while (total < 12) {
      auto n = runtime::RunSync(b.conn->Read(std::span(got).subspan(total)));
      ASSERT_TRUE(n);
      total += *n;
    }
    EXPECT_EQ(Buf(got.begin(), got.begin() + 12), Bytes("headbodymore"));
  }
}

TEST(Cipher, RC4MD5KeysRC4WithTheHashOfKeyAndIV) {
  // The IV starts at 100 so that it differs from the key; swapping the two would change the hash.
  auto key = Seq(16), iv = Seq(16, 100);
  auto c = *RC4MD5(key);
  Buf a = Seq(50), b = a;
  c->Encrypter(iv)->XorKeyStream(a);
  auto k = crypto::MD5(key, iv);
  crypto::NewRC4(k)->XorKeyStream(b);
  EXPECT_EQ(a, b);
}

TEST(Packet, RoundTripAndBounds) {
  auto c = *AESCTR(Seq(16));
  Buf out(100), back(100);
  auto pkt = Pack(out, Bytes("datagram"), *c);
  ASSERT_TRUE(pkt);
  EXPECT_EQ(pkt->size(), 16u + 8);
  auto plain = Unpack(back, *pkt, *c);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Buf(plain->begin(), plain->end()), Bytes("datagram"));
  // 10 bytes cannot hold the 16-byte IV.
  EXPECT_TRUE(Unpack(back, Buf(10), *c).error() == ErrShortPacket());
  // The two packages' errors share a purpose but must compare unequal, so callers can tell them
  // apart.
  EXPECT_FALSE(ErrShortPacket() == shadowaead::ErrShortPacket());
  // One byte less than the 16 + 8 = 24 needed.
  EXPECT_TRUE(Pack(std::span(out).first(23), Bytes("datagram"), *c).error() ==
              veyra::ErrShortBuffer());
  // The packet holds 8 bytes of plaintext, so 7 is one too few.
  EXPECT_TRUE(Unpack(std::span(back).first(7), *pkt, *c).error() == veyra::ErrShortBuffer());
}

}  // namespace
}  // namespace veyra::transport::shadowsocks::shadowstream
