/*
 * Checks the VMess codecs against fixed byte vectors, then runs the client and the service over
 * in-memory streams. One group of tests feeds fixed keys, times and nonces to the header, body,
 * XUDP and packet address encoders and compares hex dumps. EchoServer is built from the same
 * codecs and answers a real client. The service tests capture the bytes a client writes and replay
 * them whole, damaged, late or cut into pieces. Order matters in these: a header must be read
 * before its body, and codecs and CFB streams move on with each chunk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <string>

#include "engine/common/crypto/kdf.h"
#include "engine/common/net/pipe.h"
#include "engine/common/net/test_util.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/vmess/body.h"
#include "engine/transport/vmess/client.h"
#include "engine/transport/vmess/header.h"
#include "engine/transport/vmess/packet_addr.h"
#include "engine/transport/vmess/service.h"
#include "engine/transport/vmess/xudp.h"

namespace veyra::transport::vmess {
namespace {

using constant::StreamPtr;
using constant::Task;
namespace asio = boost::asio;

// Spaces and newlines may stand between bytes but not inside one, since two characters are taken
// at a time: "01 02" gives 01 and 02. A lone last digit is dropped, and text that is not hex makes
// stoi throw.
std::vector<std::byte> Hex(std::string_view h) {
  std::vector<std::byte> out;
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ' || h[i] == '\n') {
      ++i;
      continue;
    }
    out.push_back(std::byte(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}
// Takes any range of std::byte, so arrays, vectors and keys print alike. Lower case without
// separators, which is how the expected strings are written.
template <class C>
std::string ToHex(const C& c) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : c) {
    s += d[std::to_integer<int>(b) >> 4];
    s += d[std::to_integer<int>(b) & 15];
  }
  return s;
}
// A view, not a copy: the text must outlive its use. String literals do.
std::span<const std::byte> Text(std::string_view s) { return std::as_bytes(std::span(s)); }
// Seq16(0x10) is 10 11 ... 1f, which makes a key or IV easy to spot in a dump.
Bytes16 Seq16(int from) {
  Bytes16 b;
  for (int i = 0; i < 16; ++i) b[i] = std::byte(from + i);
  return b;
}

const utils::UUID kUser = *utils::UUID::Parse("b831381d-6324-4d53-ad4f-8cda48b30811");

// The published building blocks and the note's self-check values.
TEST(VmessVectors, KeysHeaderAndBody) {
  // With no input the hash is its starting value, the 32-bit FNV offset basis.
  EXPECT_EQ(FNV1a({}), 0x811c9dc5u);
  EXPECT_EQ(FNV1a(Text("a")), 0xe40c292cu);
  EXPECT_EQ(utils::UUIDMap("example")->String(), "feb54431-301b-52bb-a6dd-e1e93e81bb9e");
  const auto cmdKey = CmdKey(kUser);
  EXPECT_EQ(ToHex(cmdKey), "b50d916ac0cec067981af8e5f38a758f");
  EXPECT_EQ(ToHex(KDF(cmdKey, {Text("AES Auth ID Encryption")})),
            "1415ba74ca8b3d041a8f583fb4116315c589ae7b6e81765b601aa166c62871f7");
  // These are the first 16 bytes of the sealed header below, and the nonce is the one it carries,
  // so the derived keys and the wire bytes check the same request.
  const auto authID = Hex("4774fe5cc901ea4f81f2159909767a36");
  const auto nonce = Hex("0102030405060708");
  EXPECT_EQ(ToHex(KDF(cmdKey, {Text("VMess Header AEAD Key_Length"), authID, nonce})),
            "f08a1155b54c95fd28eeae7e936efe47cdd85e3e78eb7e186c542d45f8a99890");
  // Another label over the same authID and nonce gives unrelated output, so one header can have
  // separate keys and nonces for its parts.
  EXPECT_EQ(ToHex(KDF(cmdKey, {Text("VMess Header AEAD Nonce"), authID, nonce})),
            "f900b1472911b64cb7b9e19c294ab405e53488b52ca32f1db9ebdc42429b6966");

  RequestHeader h;
  h.BodyIV = Seq16(0x10);
  h.BodyKey = Seq16(0x20);
  h.ResponseAuth = 0x42;
  h.Option = 0x05;
  h.Sec = Security::AES128GCM;
  h.Command = kCommandTCP;
  h.Destination = socks5::ParseAddr("example.com:443");
  // The 57 bytes are: version 01, IV, key, response auth 42, option 05, a byte with padding length
  // 0 and security 3, a zero, command 01, port 01bb, address type 02, name length 0b, the name,
  // and a 4-byte FNV1a checksum. The security byte is therefore at offset 35 and the command at
  // 37.
  const auto section = EncodeCommand(h, {});
  EXPECT_EQ(ToHex(section),
            "01101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
            "420503000101bb020b6578616d706c652e636f6d26e21687");
  const std::array<std::byte, 4> r4{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
  std::array<std::byte, 8> n8;
  std::copy(nonce.begin(), nonce.end(), n8.begin());
  // Time, random part and nonce are all passed in, so the result is repeatable. It holds the
  // 16-byte auth ID, the sealed length (2 + 16 tag), the 8-byte nonce and the sealed section (57 +
  // 16 tag), 115 bytes in all.
  const auto wire = SealAEADHeader(cmdKey, section, 1700000000, r4, n8);
  EXPECT_EQ(ToHex(wire),
            "4774fe5cc901ea4f81f2159909767a36"
            "f8a91a0b4f43419e636f96503e07d17af040"
            "0102030405060708"
            "63216714882a5c44a5fb6784aaf531c3f7d38b0919276127e2cadd45cf7bebf3"
            "40eff89ebcaa7dd5f2c1ff076c5fc317083739b53aa80cba0b80f14c6f6d9fd2"
            "7bf614c953c9f8b352");
  // And back, as a server opens it.
  auto ts = OpenAuthID(AuthIDKey(cmdKey), std::span<const std::byte, 16>(wire.data(), 16));
  ASSERT_TRUE(ts);
  EXPECT_EQ(*ts, 1700000000);
  auto len = OpenAEADLength(cmdKey, std::span<const std::byte, 16>(wire.data(), 16), n8,
                            std::span<const std::byte, 18>(wire.data() + 16, 18));
  ASSERT_TRUE(len);
  // The sealed length counts the plain section without its tag, so a reader has to fetch 16 bytes
  // more than it says.
  EXPECT_EQ(*len, section.size());
  // 42 is 16 + 18 + 8: auth ID, sealed length and nonce come before the section.
  std::vector<std::byte> sealed(wire.begin() + 42, wire.end());
  auto plain = OpenAEADSection(cmdKey, std::span<const std::byte, 16>(wire.data(), 16), n8, sealed);
  ASSERT_TRUE(plain);
  auto back = DecodeCommand(*plain);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Destination, h.Destination);

  // This stream, seeded with the body IV, masks the chunk lengths. Its first two bytes are fc91
  // and the chunk sealed below starts with fc84; the XOR of the two is 0015, or 21: 5 bytes of
  // "hello" and a 16-byte tag.
  crypto::Shake128 shake(h.BodyIV);
  std::array<std::byte, 8> first8;
  shake.Read(first8);
  EXPECT_EQ(ToHex(first8), "fc918e43ecc4b6ae");

  auto writer = BodyCodec::New(Security::AES128GCM, 0x05, h.BodyKey, h.BodyIV, nullptr);
  std::vector<std::byte> chunk;
  writer->Seal(Text("hello"), chunk);
  EXPECT_EQ(ToHex(chunk), "fc8426aca2da2078f552797282c9aa9cf67d935233aad8");
  EXPECT_EQ(ToHex(ChachaKey(h.BodyKey)),
            "35ba6d08f0e34c15b9d0b09998960eb608192e2100960d3badb6175ebb26e7ab");

  // The flag picks the derivation for an AEAD header (true) or a legacy one (false). The legacy
  // key for BodyKey equals the first 16 bytes of the ChachaKey above.
  const auto rk = ResponseKey(h.BodyKey, true), riv = ResponseKey(h.BodyIV, true);
  EXPECT_EQ(ToHex(rk), "36db1adc807ac50e4c85bd86a174b4aa");
  EXPECT_EQ(ToHex(riv), "fc2e2c73072bfa2bda03ff9307472deb");
  EXPECT_EQ(ToHex(ResponseKey(h.BodyKey, false)), "35ba6d08f0e34c15b9d0b09998960eb6");
  EXPECT_EQ(ToHex(ResponseKey(h.BodyIV, false)), "1bf42e241816ba29ff5f307bb1bc1d16");
  // The reply has the same shape as the request: a sealed length of 2 + 16 bytes, then the 4-byte
  // head with its 16-byte tag. Its first byte, 42, repeats the request's ResponseAuth.
  EXPECT_EQ(ToHex(SealAEADResponse(rk, riv, Hex("42000000"))),
            "bdbf42fa9d3621ee2883fcdb50faf39e5149"
            "9840906a977c70d8eaa10c6769ee85ddf86c5e37");

  // The legacy form depends on the ID and the exact second, and its IV on the second alone, so a
  // server must find the time before it can decrypt.
  EXPECT_EQ(ToHex(LegacyAuth(kUser, 1700000000)), "cb4c98431253a6f41d16adc57e6d3550");
  EXPECT_EQ(ToHex(LegacyCommandIV(1700000000)), "7a29d7bdc972aaefb1f54e5205589e78");
}

TEST(VmessHeader, BadCommandSectionsAreRefused) {
  RequestHeader h;
  h.Destination = socks5::ParseAddr("1.2.3.4:80");
  auto good = EncodeCommand(h, Text("pad"));
  // The unedited section must decode, or the refusals below would prove nothing.
  ASSERT_TRUE(DecodeCommand(good));
  // at and value are used by every case but "checksum". The value 0x32 keeps the high half at 3,
  // the length of "pad", and changes the low half to a security of 2, so the layout still holds.
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
    const char* want;
  } cases[] = {
      {"checksum", 0, 0, "invalid auth"},  // any byte flipped breaks the checksum
      {"security", 35, 0x32, "unknown security type"},
      {"version", 0, 2, "invalid version"},
      {"command", 37, 9, "unknown command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = good;
    bad.resize(bad.size() - 4);
    if (std::string_view(c.name) == "checksum") {
      bad = good;
      // Byte 5 lies inside the body IV, where any value is legal, so nothing but the checksum can
      // object.
      bad[5] ^= std::byte{1};
    } else {
      bad[c.at] = std::byte{c.value};
      // The checksum is made again over the edited bytes, high byte first. With the old one each
      // case would end in "invalid auth" and never reach the check it is meant for.
      const auto f = FNV1a(bad);
      for (int i = 0; i < 4; ++i) bad.push_back(std::byte((f >> (24 - 8 * i)) & 0xff));
    }
    auto r = DecodeCommand(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // 20 bytes end inside the body key, well before the security and command bytes.
  EXPECT_FALSE(DecodeCommand(std::span(good).first(20)));
}

// The server half of a handshake, from the codecs: opens the request (AEAD, or legacy within
// ±120 s), answers, then echoes the body until its end chunk and sends its own.
struct EchoServer {
  // Set before Serve starts. The test reads got and error after the run.
  utils::UUID id;
  RequestHeader got;
  std::string error;

  // Owns the stream while Run borrows it. It closes on failure too, so that a client waiting for a
  // reply sees an end, and it keeps the error text because a detached task has no caller to return
  // it to.
  Task<void> Serve(StreamPtr s) {
    auto r = co_await Run(*s);
    if (!r) error = r.error().Message();
    s->Close();
  }

  Task<Result<void>> Run(constant::Stream& s) {
    const auto cmdKey = CmdKey(id);
    std::array<std::byte, 16> auth;
    if (auto r = co_await socks5::ReadFull(s, auth); !r) co_return Unexpected(r.error());
    // The first 16 bytes have the same place in both header forms. If they open as an AEAD auth ID
    // the rest is AEAD; otherwise they are tried as a legacy one.
    bool aead = OpenAuthID(AuthIDKey(cmdKey), auth).has_value();
    std::vector<std::byte> section;
    if (aead) {
      std::array<std::byte, 18> sl;
      std::array<std::byte, 8> n8;
      if (auto r = co_await socks5::ReadFull(s, sl); !r) co_return Unexpected(r.error());
      // The nonce comes after the sealed length but is needed to open it, so both are read first.
      if (auto r = co_await socks5::ReadFull(s, n8); !r) co_return Unexpected(r.error());
      auto n = OpenAEADLength(cmdKey, auth, n8, sl);
      if (!n) co_return Unexpected(n.error());
      section.resize(*n + 16);
      if (auto r = co_await socks5::ReadFull(s, section); !r) co_return Unexpected(r.error());
      auto p = OpenAEADSection(cmdKey, auth, n8, section);
      if (!p) co_return Unexpected(p.error());
      // DecodeCommand below reads section itself, which relies on the opening having decrypted in
      // place. This cuts the 16-byte tag off the end.
      section.resize(p->size());
    } else {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      std::int64_t ts = 0;
      // The legacy auth hides its time, so each of the 241 seconds from now - 120 to now + 120 is
      // tried until one gives the same 16 bytes. A ts of 0 means none did.
      for (std::int64_t t = now - 120; t <= now + 120 && ts == 0; ++t)
        if (LegacyAuth(id, t) == auth) ts = t;
      if (ts == 0) co_return Unexpected(Error::New("no user"));
      auto cfb = std::move(*crypto::NewAESCFB(cmdKey, LegacyCommandIV(ts), false));
      // A legacy section carries no length in front. Its fixed head is decrypted first and tells
      // the full size; the same cipher then goes on with the rest, so the two XorKeyStream calls
      // must stay in this order.
      section.resize(kCommandHead);
      if (auto r = co_await socks5::ReadFull(s, section); !r) co_return Unexpected(r.error());
      cfb->XorKeyStream(section);
      const std::size_t total =
          LegacyCommandSize(std::span<const std::byte, kCommandHead>(section.data(), kCommandHead));
      // A smaller size would put the subspan below out of range.
      if (total < kCommandHead) co_return Unexpected(Error::New("bad legacy section"));
      section.resize(total);
      // Taken after the resize, which may move the vector's memory.
      auto rest = std::span(section).subspan(kCommandHead);
      if (auto r = co_await socks5::ReadFull(s, rest); !r) co_return Unexpected(r.error());
      cfb->XorKeyStream(rest);
    }
    auto h = DecodeCommand(section);
    if (!h) co_return Unexpected(h.error());
    got = *h;
    crypto::XorStreamPtr inCFB;
    // Legacy security encrypts the body itself with CFB under the body key and IV. The other kinds
    // hand the codec a null stream.
    if (h->Sec == Security::Legacy)
      inCFB = std::move(*crypto::NewAESCFB(h->BodyKey, h->BodyIV, false));
    auto in = BodyCodec::New(h->Sec, h->Option, h->BodyKey, h->BodyIV, std::move(inCFB));
    const auto rk = ResponseKey(h->BodyKey, aead), riv = ResponseKey(h->BodyIV, aead);
    // The client knows its answer by the first byte, the ResponseAuth it sent.
    std::vector<std::byte> head{std::byte{h->ResponseAuth}, std::byte{0}, std::byte{0},
                                std::byte{0}};
    crypto::XorStreamPtr outCFB;
    if (aead) {
      head = SealAEADResponse(rk, riv, head);
    } else {
      outCFB = std::move(*crypto::NewAESCFB(rk, riv, true));
      // Encrypting the head moves the cipher on by 4 bytes. A legacy body continues from that
      // point, so the same stream goes to the codec; for other kinds it is dropped, having served
      // the head alone.
      outCFB->XorKeyStream(head);
      if (h->Sec != Security::Legacy) outCFB.reset();
    }
    auto out = BodyCodec::New(h->Sec, h->Option, rk, riv, std::move(outCFB));
    // Sent before any body is read, so the client's first read does not depend on its payload.
    if (auto w = co_await s.Write(head); !w) co_return Unexpected(w.error());
    std::vector<std::byte> buf;
    for (;;) {
      std::vector<std::byte> wire;
      // Without chunks there is no end mark, so the end of the stream is the normal end here. Each
      // piece is undone with the request's codec and redone with the reply's.
      if (!in->Chunked()) {
        std::array<std::byte, 4096> b;
        auto n = co_await s.Read(b);
        if (!n) co_return IsClosedOrEOF(n.error()) ? Result<void>{} : Unexpected(n.error());
        in->Transform(std::span(b).first(*n));
        wire.assign(b.begin(), b.begin() + *n);
        out->Transform(wire);
        if (auto w = co_await s.Write(wire); !w) co_return Unexpected(w.error());
        continue;
      }
      std::array<std::byte, 18> field;
      // The size field is 2 bytes, or 18 when the length is sealed with its own tag; SizeBytes
      // says which one this codec uses.
      auto f = std::span(field).first(in->SizeBytes());
      if (auto r = co_await socks5::ReadFull(s, f); !r) co_return Unexpected(r.error());
      auto total = in->OpenSize(f);
      if (!total) co_return Unexpected(total.error());
      // The total is what is still to come of this chunk. OpenSize and OpenChunk have to
      // alternate, as both follow the codec's running state.
      buf.resize(*total);
      if (auto r = co_await socks5::ReadFull(s, buf); !r) co_return Unexpected(r.error());
      auto p = in->OpenChunk(buf);
      if (!p) co_return Unexpected(p.error());
      out->Seal(*p, wire);
      if (auto w = co_await s.Write(wire); !w) co_return Unexpected(w.error());
      // An empty payload is the end chunk. It is tested after the write, so the client gets an end
      // chunk back before Serve closes the stream.
      if (p->empty()) co_return Result<void>{};
    }
  }
};

TEST(VmessClient, EchoesThroughEverySecurityAndHeaderForm) {
  struct Case {
    const char* security;
    int alterID;
    ClientOptions opts;
    std::uint8_t wantSec;
    // The rows show the option bits: 0x05 is the usual pair, padding adds 0x08 and the
    // authenticated length 0x10, so both together give 0x1d. An alterID above 0 makes the client
    // use the legacy header.
    std::uint8_t wantOpt;
  } cases[] = {
      {"auto", 0, {}, 3, 0x05},
      {"aes-128-gcm", 0, {.GlobalPadding = true}, 3, 0x0d},
      {"aes-128-gcm", 0, {.GlobalPadding = true, .AuthenticatedLength = true}, 3, 0x1d},
      {"chacha20-poly1305", 0, {.AuthenticatedLength = true}, 4, 0x15},
      {"none", 0, {.GlobalPadding = true}, 5, 0x05},  // padding only with the AEAD ciphers
      {"zero", 0, {}, 5, 0x00},
      {"aes-128-cfb", 0, {}, 1, 0x01},
      {"aes-128-cfb", 4, {}, 1, 0x01},
      {"auto", 4, {}, 3, 0x05},
      {"zero", 4, {}, 5, 0x00},
  };
  std::string payload;
  // 40000 bytes sent in writes of 10000. Each is larger than one chunk, so splitting is tested
  // too, and the running alphabet shows lost or swapped pieces.
  for (int i = 0; i < 40000; ++i) payload += char('a' + i % 26);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.security) + " alterId " + std::to_string(c.alterID));
    auto client = Client::New(kUser.String(), c.security, c.alterID, c.opts);
    ASSERT_TRUE(client);
    auto [a, b] = net::Pipe();
    // Shared so that the test can look at the decoded header and the error after the run.
    auto server = std::make_shared<EchoServer>();
    server->id = kUser;
    // The lambdas get their state as parameters, which the coroutine frame stores. Captures would
    // live in the lambda object, which may be gone when the coroutine resumes.
    auto got = runtime::RunSync([](std::shared_ptr<const Client> client, StreamPtr a, StreamPtr b,
                                   std::shared_ptr<EchoServer> server,
                                   std::string payload) -> Task<Result<std::string>> {
      asio::co_spawn(co_await asio::this_coro::executor, server->Serve(std::move(b)),
                     asio::detached);
      // Nothing is awaited here, so the request header goes out only once the connection is used.
      auto conn = client->DialEarlyConn(std::move(a), socks5::ParseAddr("example.com:443"));
      // Writes on a task of their own, reads here until the server's end chunk.
      auto writer = [](constant::Stream& conn, std::string payload) -> Task<void> {
        // The server echoes each chunk before it reads the next. Writing everything before the
        // first read could leave both sides waiting for each other.
        for (std::size_t at = 0; at < payload.size(); at += 10000) {
          auto part = std::string_view(payload).substr(at, 10000);
          if (!co_await conn.Write(Text(part))) co_return;
        }
        (void)conn.CloseWrite();
      };
      // The writer holds a reference to the connection, which this frame keeps alive until the
      // server's end has been read, and that follows the writer's CloseWrite.
      asio::co_spawn(co_await asio::this_coro::executor, writer(*conn, payload), asio::detached);
      std::string got;
      std::array<std::byte, 3000> buf;
      for (;;) {
        auto n = co_await conn->Read(buf);
        if (!n) {
          // Closed and EOF both count as the regular end; whether the echo was complete is decided
          // by comparing it with the payload.
          if (!IsClosedOrEOF(n.error())) co_return Unexpected(n.error());
          break;
        }
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      co_return got;
    }(*client, std::move(a), std::move(b), server, payload));
    // A failure in the server shows up here as a mere end of stream, so its own message is printed
    // as well.
    ASSERT_TRUE(got) << got.error().Message() << " server: " << server->error;
    EXPECT_EQ(*got, payload);
    EXPECT_EQ(int(server->got.Sec), c.wantSec);
    EXPECT_EQ(server->got.Option, c.wantOpt);
    EXPECT_EQ(server->got.Destination.String(), "example.com:443");
  }
}

TEST(VmessClient, SecurityWords) {
  auto bad = Client::New(kUser.String(), "aes-256-gcm", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "vmess: unsupported security type: aes-256-gcm");
  // "example" is not a UUID, so it is mapped to one, the same value UUIDMap gives in the vectors
  // above.
  auto named = Client::New("example", "none", 0);
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->ID().String(), "feb54431-301b-52bb-a6dd-e1e93e81bb9e");
}

TEST(VmessBody, ChunkLimitsAndBadLengths) {
  const Bytes16 k = Seq16(1), iv = Seq16(2);
  for (std::uint8_t opt :
       {std::uint8_t(0x01), std::uint8_t(0x05), std::uint8_t(0x0d), std::uint8_t(0x1d)}) {
    SCOPED_TRACE(int(opt));
    auto w = BodyCodec::New(Security::AES128GCM, opt, k, iv, nullptr);
    // MaxPayload has to leave room for the size field, the tag and the longest padding, or a full
    // chunk would pass kMaxWriteChunk.
    std::vector<std::byte> big(w->MaxPayload(), std::byte{7});
    // Padding lengths differ from chunk to chunk, so one chunk could miss a long one.
    for (int i = 0; i < 50; ++i) {
      std::vector<std::byte> out;
      w->Seal(big, out);
      EXPECT_LE(out.size(), kMaxWriteChunk);
    }
  }
  // A length under the tag size is refused before anything is read.
  auto r = BodyCodec::New(Security::AES128GCM, 0x01, k, iv, nullptr);
  // Option 0x01 neither masks nor seals the length, so these bytes are read as plain 5, less than
  // the 16 bytes of a tag.
  std::array<std::byte, 2> field{std::byte{0}, std::byte{5}};
  EXPECT_FALSE(r->OpenSize(field));
  // A datagram that does not fit one chunk is refused, not split.
  auto client = Client::New(kUser.String(), "aes-128-gcm", 0);
  auto [a, b] = net::Pipe();
  // The last argument makes this a datagram connection, where each write must stay one chunk so
  // that packet borders survive.
  auto conn = (*client)->NewConn(std::move(a), kCommandUDP, socks5::ParseAddr("1.1.1.1:53"), true);
  std::vector<std::byte> dgram(9000);
  auto wr = runtime::RunSync(conn->Write(dgram));
  ASSERT_FALSE(wr);
  EXPECT_EQ(wr.error().Message(), "vmess: packet too large: 9000");
}

TEST(Xudp, ClientFramesAsWritten) {
  const xudp::GlobalID g{std::byte{0xa0}, std::byte{0xa1}, std::byte{0xa2}, std::byte{0xa3},
                         std::byte{0xa4}, std::byte{0xa5}, std::byte{0xa6}, std::byte{0xa7}};
  const auto dest = socks5::ParseAddr("8.8.8.8:53");
  const auto data = Hex("1234");
  std::vector<std::byte> out;
  // The first frame: 0014 counts 20 bytes of metadata, namely session 0000, status 01 (new),
  // option 01 (data follows), network 02 (UDP), port 0035, type 01 with 4 address bytes, and the
  // 8-byte ID. Then come the data length 0002 and the data.
  ASSERT_TRUE(xudp::AppendFrame(out, true, dest, g, data));
  EXPECT_EQ(ToHex(out),
            "00140000010102003501080808"
            "08a0a1a2a3a4a5a6a700021234");
  out.clear();
  // Later frames have status 02 and leave the ID out even though g is passed, so the metadata
  // shrinks from 20 to 12 bytes (000c).
  ASSERT_TRUE(xudp::AppendFrame(out, false, dest, g, data));
  EXPECT_EQ(ToHex(out),
            "000c000002010200350108080808"
            "00021234");
  out.clear();
  // With a default GlobalID even the first frame omits the field: status 01, but 12 bytes of
  // metadata.
  ASSERT_TRUE(xudp::AppendFrame(out, true, dest, xudp::GlobalID{}, data));
  EXPECT_EQ(ToHex(out),
            "000c000001010200350108080808"
            "00021234");
}

TEST(Xudp, PacketConnReadsSourcesKeepAlivesAndEnd) {
  auto [a, b] = net::Pipe();
  auto got =
      runtime::RunSync([](StreamPtr a, StreamPtr b) -> Task<Result<std::vector<std::string>>> {
        auto server = [](StreamPtr b) -> Task<void> {
          // Keep with a source, a keep-alive with data, Keep without address, End.
          auto bytes =
              Hex("000c 0000 02 01 02 0035 01 08080404 0002 abcd"
                  "0004 0005 04 01 0001 ff"
                  "0004 0000 02 01 0003 010203"
                  "0004 0000 03 00");
          (void)co_await b->Write(bytes);
          // Holds b open until the client closes. Were b dropped after the write, the final EOF
          // could come from the stream and not from the End frame.
          std::array<std::byte, 64> sink;
          (void)co_await b->Read(sink);
        };
        asio::co_spawn(co_await asio::this_coro::executor, server(std::move(b)), asio::detached);
        xudp::PacketConn pc(std::move(a), socks5::ParseAddr("8.8.8.8:53"), {});
        std::vector<std::string> out;
        std::array<std::byte, 64> buf;
        for (;;) {
          auto r = co_await pc.ReadFrom(buf);
          if (!r) {
            // The ending joins the list as its last entry, so one comparison covers the packets
            // and how the reading stopped.
            out.push_back(r.error().Message());
            break;
          }
          out.push_back(r->second->String() + " " + ToHex(std::span(buf).first(r->first)));
        }
        pc.Close();
        co_return out;
      }(std::move(a), std::move(b)));
  ASSERT_TRUE(got);
  // The keep-alive yields no entry, but its data byte ff still has to be skipped, or the next
  // frame would be read one byte off.
  EXPECT_EQ(*got, (std::vector<std::string>{"8.8.4.4:53 abcd", "8.8.8.8:53 010203", "EOF"}));
}

TEST(PacketAddr, PrefixBothWaysAndBadInput) {
  std::vector<std::byte> out;
  // Type 01, 4 address bytes and a 2-byte port make 7 bytes. The IPv6 form below has type 02 and
  // 16 address bytes, 19 in all.
  packetaddr::AppendAddress(out, *netip::AddrPort::Parse("1.2.3.4:53"));
  packetaddr::AppendAddress(out, *netip::AddrPort::Parse("[2001:db8::1]:443"));
  EXPECT_EQ(ToHex(out),
            "01010203040035"
            "0220010db8000000000000000000000001"
            "01bb");
  std::size_t used = 0;
  auto a = packetaddr::ParseAddress(out, used);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->String(), "1.2.3.4:53");
  // used tells where the data after the prefix starts, here 1 + 4 + 2. The second parse begins at
  // that offset.
  EXPECT_EQ(used, 7u);
  auto b6 = packetaddr::ParseAddress(std::span(out).subspan(7), used);
  ASSERT_TRUE(b6);
  EXPECT_EQ(b6->String(), "[2001:db8::1]:443");
  // In turn: no input, an unknown type, an IPv4 address cut short, and an IPv6 one with a single
  // byte.
  for (auto bad : {"", "03 01020304 0035", "01 0102 03", "02 00"}) {
    SCOPED_TRACE(bad);
    auto bytes = Hex(bad);
    EXPECT_FALSE(packetaddr::ParseAddress(bytes, used));
  }
}

// The request bytes a client sends for `cipher` and `alterID`, with "hi" as payload.
std::string CapturedRequest(const char* cipher, int alterID, clock::NowFunc now = nullptr) {
  // now replaces the client's clock, which lets a caller make a request that carries another time.
  auto client = Client::New(kUser.String(), cipher, alterID, {.Now = now});
  auto fake = std::make_unique<net::testing::FakeStream>();
  // The connection takes the stream over, so this pointer is good only while conn lives. The
  // return copies the bytes out before conn is destroyed.
  auto* raw = fake.get();
  auto conn =
      (*client)->NewConn(std::move(fake), kCommandTCP, socks5::ParseAddr("1.2.3.4:80"), false);
  EXPECT_TRUE(runtime::RunSync(conn->Write(Text("hi"))));
  return raw->written;
}

// Gives the service a whole request as one delivery and returns "user:payload", or the first error
// of the handshake or the read.
Result<std::string> Serve(std::shared_ptr<Service> svc, std::string request) {
  return runtime::RunSync(
      [](std::shared_ptr<Service> svc, std::string request) -> Task<Result<std::string>> {
        auto s = std::make_unique<net::testing::FakeStream>(std::deque<std::string>{request});
        auto req = co_await svc->Handshake(std::move(s));
        if (!req) co_return Unexpected(req.error());
        std::array<std::byte, 16> buf;
        auto n = co_await req->Conn->Read(buf);
        if (!n) co_return Unexpected(n.error());
        co_return req->User + ":" + std::string(reinterpret_cast<const char*>(buf.data()), *n);
      }(std::move(svc), std::move(request)));
}

TEST(VmessService, ReplaysLegacyWindowAndUsersByName) {
  // One service for the whole test, since the memory of used auth IDs has to last from one request
  // to the next.
  auto svc = std::make_shared<Service>();
  ASSERT_TRUE(svc->UpdateUsers({{"a", kUser.String(), 2}, {"", "example", 0}}));
  const auto aead = CapturedRequest("aes-128-gcm", 0);
  auto first = Serve(svc, aead);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "a:hi");
  // The same AuthID again is refused.
  auto again = Serve(svc, aead);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "vmess: replayed request");
  // The legacy header authenticates through the window of precomputed keys.
  auto legacy = Serve(svc, CapturedRequest("aes-128-cfb", 2));
  ASSERT_TRUE(legacy) << legacy.error().Message();
  EXPECT_EQ(*legacy, "a:hi");
  // A user keyed by a name-based ID, under its own (empty) name.
  auto client = Client::New("example", "none", 0);
  auto fake = std::make_unique<net::testing::FakeStream>();
  auto* raw = fake.get();
  auto conn =
      (*client)->NewConn(std::move(fake), kCommandTCP, socks5::ParseAddr("1.2.3.4:80"), false);
  ASSERT_TRUE(runtime::RunSync(conn->Write(Text("hi"))));
  // conn is still in scope, so raw remains valid here.
  auto named = Serve(svc, raw->written);
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(*named, ":hi");
  // A legacy request outside the window, and a broken header, are refused.
  auto stale = CapturedRequest("aes-128-cfb", 2, [] {
    // 400 seconds back, well beyond the 120 seconds by which a legacy time may differ.
    return std::chrono::system_clock::now() - std::chrono::seconds(400);
  });
  EXPECT_FALSE(Serve(svc, stale));
  auto broken = CapturedRequest("auto", 0);
  // Byte 20 lies in the sealed length (bytes 16 to 33). The auth ID still opens and is new, so the
  // refusal comes from the damaged length and not from the replay check.
  broken[20] ^= 1;
  EXPECT_FALSE(Serve(svc, broken));
}

// Hands out its pieces in order; an empty piece is one read that fails with a time-out, as a
// read deadline ends a read.
class TimedOutStream final : public net::testing::FakeStream {
 public:
  explicit TimedOutStream(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (pieces_.empty()) co_return Unexpected(ErrEOF());
    auto& p = pieces_.front();
    // The empty piece is removed before the error is returned, so it fails one read and the next
    // one goes on.
    if (p.empty()) {
      pieces_.pop_front();
      co_return Unexpected(ErrTimeout());
    }
    // A read never reaches into the next piece, even with room left in buf. The tests rely on this
    // to decide what arrives together.
    const std::size_t n = std::min(buf.size(), p.size());
    std::memcpy(buf.data(), p.data(), n);
    p.erase(0, n);
    // A used-up piece must go at once; left in place, it would be taken for a time-out on the next
    // read.
    if (p.empty()) pieces_.pop_front();
    co_return n;
  }

 private:
  std::deque<std::string> pieces_;
};

// Body reads that time out part-way through a chunk's length field or its payload lose nothing:
// every later read goes on where the failed one stopped.
TEST(VmessService, TimedOutBodyReadsResume) {
  auto svc = std::make_shared<Service>();
  ASSERT_TRUE(svc->UpdateUsers({{"a", kUser.String(), 0}}));
  // One cipher with a tag on each chunk and one without, so both chunk layouts are interrupted.
  for (const char* cipher : {"aes-128-gcm", "none"}) {
    SCOPED_TRACE(cipher);
    auto client = Client::New(kUser.String(), cipher, 0);
    auto fake = std::make_unique<net::testing::FakeStream>();
    auto* raw = fake.get();
    auto conn =
        (*client)->NewConn(std::move(fake), kCommandTCP, socks5::ParseAddr("1.2.3.4:80"), false);
    ASSERT_TRUE(runtime::RunSync(conn->Write(Text("hi"))));
    const std::size_t first = raw->written.size();
    // "yo" is as long as "hi", so both chunks have the same size and the header length follows.
    // With AES-GCM a chunk is 2 + 2 + 16 = 20 bytes: the first write is header + 20, the second
    // adds 20, and the difference is the header.
    ASSERT_TRUE(runtime::RunSync(conn->Write(Text("yo"))));
    // The header whole, then the two chunks a byte at a time with a time-out after each byte.
    const std::size_t header = first - (raw->written.size() - first);
    std::deque<std::string> pieces{raw->written.substr(0, header)};
    for (std::size_t i = header; i < raw->written.size(); ++i) {
      pieces.push_back(raw->written.substr(i, 1));
      pieces.push_back("");
    }
    auto got = runtime::RunSync(
        [](std::shared_ptr<Service> svc, std::deque<std::string> pieces) -> Task<Result<std::string>> {
          auto req = co_await svc->Handshake(std::make_unique<TimedOutStream>(std::move(pieces)));
          if (!req) co_return Unexpected(req.error());
          std::string out;
          std::array<std::byte, 16> buf;
          // Ends at 4 bytes. If bytes were lost, the pieces would run out and the EOF would end
          // the loop with an error.
          while (out.size() < 4) {
            auto n = co_await req->Conn->Read(buf);
            // The same connection is simply read again, so what it had gathered of a length or
            // payload must have been kept.
            if (!n && n.error().Is(ErrTimeout())) continue;
            if (!n) co_return Unexpected(n.error());
            out.append(reinterpret_cast<const char*>(buf.data()), *n);
          }
          co_return out;
        }(svc, std::move(pieces)));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "hiyo");
  }
}

// A read takes every whole chunk the stream below delivered at once (a datagram read only one),
// and a chunk cut at the end of a delivery waits for its rest.
TEST(VmessService, ReadsTakeEveryWholeChunkOfABurst) {
  auto svc = std::make_shared<Service>();
  ASSERT_TRUE(svc->UpdateUsers({{"a", kUser.String(), 0}}));
  for (bool datagram : {false, true}) {
    SCOPED_TRACE(datagram ? "datagram" : "stream");
    auto client = Client::New(kUser.String(), "aes-128-gcm", 0);
    auto fake = std::make_unique<net::testing::FakeStream>();
    auto* raw = fake.get();
    auto conn = (*client)->NewConn(std::move(fake), datagram ? kCommandUDP : kCommandTCP,
                                   socks5::ParseAddr("1.2.3.4:80"), datagram);
    // ends[i] is the total written after packet i, so neighbouring values mark where a chunk
    // begins and ends.
    std::vector<std::size_t> ends;
    for (const char* p : {"ab", "cd", "ef", "gh"}) {
      ASSERT_TRUE(runtime::RunSync(conn->Write(Text(p))));
      ends.push_back(raw->written.size());
    }
    // The four texts have equal length and so do their chunks; taking one chunk size off the first
    // total leaves the header.
    const std::size_t header = ends[0] - (ends[1] - ends[0]);
    // The second piece below stops 5 bytes into the last chunk: its 2-byte size field and 3 bytes
    // of its sealed payload.
    const std::string& w = raw->written;
    // The header, then three chunks and the start of the fourth, then its rest.
    std::deque<std::string> pieces{w.substr(0, header), w.substr(header, ends[2] + 5 - header),
                                   w.substr(ends[2] + 5)};
    auto got = runtime::RunSync(
        [](std::shared_ptr<Service> svc, std::deque<std::string> pieces)
            -> Task<Result<std::vector<std::string>>> {
          auto req = co_await svc->Handshake(std::make_unique<TimedOutStream>(std::move(pieces)));
          if (!req) co_return Unexpected(req.error());
          std::vector<std::string> reads;
          // Room for all four packets, so a short read is due to chunk borders or the delivery,
          // not to the buffer.
          std::array<std::byte, 64> buf;
          for (;;) {
            auto n = co_await req->Conn->Read(buf);
            // The stream runs dry exactly at a chunk border, so EOF is the expected finish and the
            // reads so far are the result.
            if (!n && n.error().Is(ErrEOF())) co_return reads;
            if (!n) co_return Unexpected(n.error());
            reads.emplace_back(reinterpret_cast<const char*>(buf.data()), *n);
          }
        }(svc, std::move(pieces)));
    ASSERT_TRUE(got) << got.error().Message();
    // A datagram reader must get one packet for each read even though three came together. A
    // stream reader gets those three joined, and "gh" by itself, because its chunk could not be
    // opened before the rest arrived.
    if (datagram)
      EXPECT_THAT(*got, testing::ElementsAre("ab", "cd", "ef", "gh"));
    else
      EXPECT_THAT(*got, testing::ElementsAre("abcdef", "gh"));
  }
}

}  // namespace
}  // namespace veyra::transport::vmess
