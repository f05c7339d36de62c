/*
 * Checks the key derivation and ciphers against expected bytes, then drives the Snell client code
 * over an in-memory chunk stream. The chunks queued in a ChunkLog play the server, and the writes
 * it records are compared as hex text with the bytes expected on the wire. RunSync turns each task
 * into a plain result, so every step finishes before the next check looks at the log.
 */
#include "engine/transport/snell/snell.h"

#include <gtest/gtest.h>

#include "engine/common/runtime/sync.h"
#include "engine/transport/snell/cipher.h"
#include "engine/transport/snell/test_chunk_stream.h"

namespace veyra::transport::snell {
namespace {

using namespace testing;
using runtime::RunSync;

// The stream is moved into conn, so the shared log is how a test scripts chunks and sees writes
// afterwards. It is declared first because conn's initialiser uses it.
struct Fixture {
  std::shared_ptr<ChunkLog> log = std::make_shared<ChunkLog>();
  Snell conn{std::make_unique<ChunkStream>(log)};
};

std::string HexOf(std::string_view s) { return Hex(Bytes(s)); }

TEST(SnellCipher, Argon2idVector) {
  // A fixed password and salt must keep giving the same 32 bytes; a changed derivation would leave
  // client and server with different keys.
  auto k = DeriveKey(Bytes("example-psk"), Bytes("0123456789abcdef"));
  ASSERT_TRUE(k);
  EXPECT_EQ(Hex(*k), Hex(Bytes({0x0f, 0x5f, 0x62, 0xae, 0x1d, 0x87, 0x8d, 0x6d, 0x93, 0xaf, 0xf9,
                                0xc5, 0x70, 0x47, 0x95, 0x11, 0x06, 0x61, 0xfa, 0x86, 0x3d, 0x92,
                                0x63, 0x4d, 0xe2, 0x98, 0x00, 0x34, 0x43, 0xb4, 0xed, 0x46})));
}

TEST(SnellCipher, KeySizeAndAEADByVersion) {
  auto psk = Bytes("example-psk");
  auto salt = Bytes("0123456789abcdef");
  for (int v : {1, 2, 3}) {
    auto c = NewCipher(psk, v);
    EXPECT_EQ(c->SaltSize(), 16u);
    auto a = c->Encrypter(salt);
    ASSERT_TRUE(a) << v;
    // ChaCha20-Poly1305 and AES-GCM share nonce and tag sizes; the key length tells them apart
    // through a fresh AEAD on the expected key.
    auto key = *DeriveKey(psk, salt);
    // Version 1 takes the whole 32-byte key for ChaCha20-Poly1305; versions 2 and 3 take its first
    // 16 bytes for AES-GCM.
    auto want =
        v == 1 ? crypto::NewChacha20Poly1305(key) : crypto::NewAESGCM(std::span(key).first(16));
    ASSERT_TRUE(want);
    // Four bytes of plaintext and room for the 16-byte tag. Both sides seal the same input under
    // the same nonce, so equal output shows the same cipher and key.
    std::vector<std::byte> x(4 + 16), y(4 + 16), nonce(12);
    (*a)->Seal(nonce, x, 4);
    (*want)->Seal(nonce, y, 4);
    EXPECT_EQ(x, y) << v;
  }
}

TEST(SnellHeader, ConnectAndUDPHeaders) {
  {
    Fixture f;
    ASSERT_TRUE(RunSync(WriteHeader(f.conn, "abc", 443, 3)));
    ASSERT_TRUE(RunSync(WriteHeader(f.conn, "abc", 443, 2)));
    ASSERT_TRUE(RunSync(WriteHeader(f.conn, "abc", 443, 1)));
    // Only version 2 changes the command byte, to 05; versions 3 and 1 give identical headers.
    EXPECT_EQ(f.log->writes,
              (std::vector<std::string>{"01 01 00 03 61 62 63 01 bb", "01 05 00 03 61 62 63 01 bb",
                                        "01 01 00 03 61 62 63 01 bb"}));
  }
  {
    Fixture f;
    auto r = RunSync(WriteUDPHeader(f.conn, 2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unsupport UDP version");
    // The version is checked before writing, so a refusal leaves nothing on the stream.
    EXPECT_TRUE(f.log->writes.empty());
    ASSERT_TRUE(RunSync(WriteUDPHeader(f.conn, 3)));
    EXPECT_EQ(f.log->writes, std::vector<std::string>{"01 06 00"});
  }
  {
    Fixture f;
    EXPECT_FALSE(RunSync(WriteHeader(f.conn, std::string(256, 'a'), 1, 1)));
    EXPECT_TRUE(RunSync(WriteHeader(f.conn, std::string(255, 'a'), 1, 1)));
    ASSERT_TRUE(RunSync(HalfClose(f.conn)));
    // The refused 256-byte host wrote nothing: the two entries are the header with the 255-byte
    // host and the end marker.
    EXPECT_EQ(f.log->writes.size(), 2u);
    EXPECT_EQ(f.log->writes.back(), "");  // the AEAD stream makes it a zero-length chunk
  }
}

TEST(SnellReply, FirstReadTakesTheReply) {
  struct Case {
    std::vector<std::vector<std::byte>> chunks;
    std::string data;  // what the first read returns, or
    std::string error;
  } cases[] = {
      {{Bytes({0, 'h', 'i'})}, "hi", ""},     // reply and data in one chunk
      {{Bytes({0}), Bytes("hi")}, "hi", ""},  // reply alone
      {{Cat(Bytes({2, 7, 5}), Bytes("abcde"))}, "", "server reported code: 7, message: abcde"},
      {{Bytes({2, 255, 0})}, "", "server reported code: 255, message: "},
      {{Bytes({2, 7, 5, 'a'})}, "", "unexpected EOF"},  // cut message
      {{Bytes({1})}, "", "command not support"},
      {{}, "", "EOF"},
  };
  // Each case needs a new Fixture, since a connection that has taken its reply would treat the
  // next reply byte as data.
  for (const auto& c : cases) {
    Fixture f;
    for (auto& ch : c.chunks) f.log->chunks.push_back(ch);
    std::byte buf[64];
    auto r = RunSync(f.conn.Read(buf));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), c.data);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // Once the reply is in, reads pass through: a second 00 is data.
  Fixture f;
  // The first 00 is a whole chunk, so the same read goes on to the second chunk and returns both
  // of its bytes.
  f.log->chunks = {Bytes({0}), Bytes({0, 1})};
  std::byte buf[8];
  ASSERT_EQ(*RunSync(f.conn.Read(buf)), 2u);
  EXPECT_EQ(Hex(std::span(buf, 2)), "00 01");
}

TEST(SnellUDP, WritePackets) {
  struct Case {
    const char* to;
    std::string want;
  } cases[] = {
      {"abc:53", "01 03 61 62 63 00 35 " + HexOf("data")},
      {"1.2.3.4:53", "01 00 04 01 02 03 04 00 35 " + HexOf("data")},
      {"[::1]:53",
       "01 00 06 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 35 " + HexOf("data")},
  };
  // A name has its length, 03 for abc, right after the command, while the IP forms have 00 and
  // then 04 or 06. Port 53 ends each address as 00 35.
  for (const auto& c : cases) {
    Fixture f;
    auto n = RunSync(WritePacket(f.conn, socks5::ParseAddr(c.to), Bytes("data")));
    ASSERT_TRUE(n) << c.to;
    // The count is the payload alone, not the 11, 13 or 25 bytes that went out as the packet.
    EXPECT_EQ(*n, 4u);
    EXPECT_EQ(f.log->writes, std::vector<std::string>{c.want}) << c.to;
  }
  // 7 bytes of command and address: 16376 bytes of payload fill one chunk, one more is refused.
  Fixture f;
  std::vector<std::byte> big(16376, std::byte{'x'});
  ASSERT_EQ(*RunSync(WritePacket(f.conn, socks5::ParseAddr("abc:53"), big)), 16376u);
  ASSERT_EQ(f.log->writes.size(), 1u);
  // The log holds hex text, two digits per byte with a space between bytes, so 16383 bytes give
  // 49148 characters.
  EXPECT_EQ(f.log->writes[0].size(), 16383u * 3 - 1);
  // Now 7 + 16377 = 16384, one over the limit. The write count stays at 1, which shows that no
  // part of the packet was sent.
  big.push_back(std::byte{'x'});
  EXPECT_FALSE(RunSync(WritePacket(f.conn, socks5::ParseAddr("abc:53"), big)));
  EXPECT_EQ(f.log->writes.size(), 1u);
}

TEST(SnellUDP, ReadPackets) {
  struct Case {
    std::vector<std::byte> pkt;
    std::string from, data, error;
  } cases[] = {
      {Cat(Bytes({4, 127, 0, 0, 1, 0, 53}), Bytes("data")), "127.0.0.1:53", "data", ""},
      {Bytes({4, 127, 0, 0, 1, 0, 53}), "127.0.0.1:53", "", ""},
      {Cat(Bytes({6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}), Bytes("x")),
       "[::1]:256", "x", ""},
      {Bytes({4, 127, 0, 0, 1}), "", "", "insufficient UDP length"},
      {Bytes({6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}), "", "",
       "insufficient UDP length"},
      {Bytes({5, 1, 2, 3, 4, 0, 53}), "", "", "ip version invalid"},
  };
  // The lengths sit on the edges: 7 bytes are a full IPv4 header with an empty payload, 5 lack the
  // port, and the 18-byte IPv6 packet is one short of 19.
  for (const auto& c : cases) {
    Fixture f;
    // The reply is a chunk of its own, so the read that takes it goes on to fetch the packet chunk
    // whole.
    f.log->chunks = {Bytes({0}), c.pkt};
    std::byte buf[64];
    auto p = RunSync(ReadPacket(f.conn, buf));
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_EQ(p->from->String(), c.from);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), p->n), c.data);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), c.error);
    }
  }
  // An error reply comes out of the first packet read; a long payload is cut to the buffer.
  Fixture f;
  // Code 1 with a 2-byte message: the read itself fails, so no packet decoding is tried.
  f.log->chunks = {Cat(Bytes({2, 1, 2}), Bytes("no"))};
  std::byte buf[2];
  EXPECT_EQ(RunSync(ReadPacket(f.conn, buf)).error().Message(),
            "server reported code: 1, message: no");
  Fixture g;
  g.log->chunks = {Cat(Bytes({0, 4, 1, 1, 1, 1, 0, 1}), Bytes("long"))};  // READY in the same chunk
  auto p = RunSync(ReadPacket(g.conn, buf));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->n, 2u);
  EXPECT_EQ(p->from->String(), "1.1.1.1:1");
}

TEST(SnellUDP, PacketConnFramesEachDatagram) {
  auto log = std::make_shared<ChunkLog>();
  log->chunks = {Bytes({0}), Cat(Bytes({4, 9, 9, 9, 9, 0, 7}), Bytes("pong"))};
  auto pc = NewPacketConn(std::make_unique<Snell>(std::make_unique<ChunkStream>(log)));
  auto to = constant::MakeUDPAddr(*netip::AddrPort::Parse("9.9.9.9:7"));
  // Writing before any read works, because only the read side waits for the server's reply.
  ASSERT_EQ(*RunSync(pc->WriteTo(Bytes("ping"), to)), 4u);
  EXPECT_EQ(log->writes, std::vector<std::string>{"01 00 04 09 09 09 09 00 07 " + HexOf("ping")});
  std::byte buf[16];
  auto r = RunSync(pc->ReadFrom(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 4u);
  EXPECT_EQ(r->second->String(), "9.9.9.9:7");
  // A null address leaves the destination empty, which is refused before the lock and the stream
  // are touched.
  EXPECT_FALSE(RunSync(pc->WriteTo(Bytes("x"), nullptr)));
}

}  // namespace
}  // namespace veyra::transport::snell
