// The further SIP004 methods end to end in process: the client method over the engine's Pipe
// against a SIP004 stream of the same method, tampered recordings, and datagrams.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>

#include "engine/common/crypto/aead_extra.h"
#include "engine/common/net/pipe.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/shadowsocks/method/method.h"
#include "engine/transport/shadowsocks/shadowaead/packet.h"
#include "engine/transport/shadowsocks/shadowaead/stream.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::shadowsocks::method {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::ScriptStream;
using Buf = std::vector<std::byte>;

// Holds what is needed to build the peer's cipher without going through CreateMethod, so the two
// sides meet only on the wire.
struct Row {
  const char* name;
  std::size_t keyLen;
  crypto::AeadMaker make;
};
// keyLen is also used as the salt length in the tests below.
const Row kRows[] = {
    {"aes-128-gcm-siv", 16, &crypto::NewAESGCMSIV},
    {"aes-256-gcm-siv", 32, &crypto::NewAESGCMSIV},
    {"aegis-128l", 16, &crypto::NewAEGIS128L},
    {"aegis-256", 32, &crypto::NewAEGIS256},
    {"aez-384", 48, &crypto::NewAEZ},
    {"deoxys-ii-256-128", 32, &crypto::NewDeoxysII256},
    {"rabbit128-poly1305", 16, &crypto::NewRabbitPoly1305},
    {"lea-128-gcm", 16, &crypto::NewLEAGCM},
    {"lea-192-gcm", 24, &crypto::NewLEAGCM},
    {"lea-256-gcm", 32, &crypto::NewLEAGCM},
};
constexpr std::string_view kPassword = "correct horse";

// The server side: the SIP004 stream with the same password.
shadowaead::CipherPtr ServerCipher(const Row& r) {
  // Derives the key on its own with Kdf. A key length in the method table that differs from this
  // row would make the two sides disagree and the first read fail.
  return std::make_shared<shadowaead::MetaCipher>(core::Kdf(kPassword, r.keyLen), r.make);
}

// The generator is seeded with a fixed number, so a failing run can be repeated with the same
// bytes. The conversion to a byte keeps the low eight bits of each output.
Buf Payload(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  Buf b(n);
  for (auto& x : b) x = std::byte(g());
  return b;
}

// Reads until `want` bytes or an error; the bytes read and the error, if any.
constant::Task<std::pair<Buf, std::optional<Error>>> ReadAll(constant::Stream& s,
                                                             std::size_t want) {
  // The result can be longer than `want`, because the last read may bring up to 32768 bytes. On an
  // error the bytes read so far are returned with it, which the tampering test depends on.
  Buf got;
  std::vector<std::byte> buf(32768);
  while (got.size() < want) {
    auto n = co_await s.Read(buf);
    if (!n) co_return std::pair{std::move(got), std::optional<Error>(n.error())};
    got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
  }
  co_return std::pair{std::move(got), std::optional<Error>()};
}

// Returns an empty string on success, otherwise text that names the step that failed, so the test
// can print the reason from inside a coroutine.
constant::Task<std::string> Client(MethodPtr m, constant::StreamPtr raw, Buf data) {
  // DialConn sends the request at once, so the address travels in a chunk of its own ahead of the
  // data.
  auto c = co_await m->DialConn(std::move(raw), socks5::ParseAddr("example.com:443"));
  if (!c) co_return "dial: " + c.error().Message();
  // A piece of 50000 bytes is larger than one chunk can carry, so the writer has to split it. One
  // MiB gives 20 full pieces and a last one of 48576 bytes.
  for (std::size_t off = 0; off < data.size(); off += 50000) {
    auto part = std::span(data).subspan(off, std::min<std::size_t>(50000, data.size() - off));
    if (auto w = co_await (*c)->Write(part); !w) co_return "client write: " + w.error().Message();
  }
  auto [back, err] = co_await ReadAll(**c, data.size());
  if (err) co_return "client read: " + err->Message();
  co_return back == data ? "" : "echo differs";
}

// Reads the address first, as it leads the stream, and takes in the whole payload before echoing
// any of it. The client in turn starts to read only after its last write, so the two directions
// are used one after the other.
constant::Task<std::string> Server(shadowaead::CipherPtr c, constant::StreamPtr raw,
                                   std::size_t size) {
  auto s = shadowaead::NewConn(std::move(raw), std::move(c));
  auto dest = co_await socks5::ReadAddr0(*s);
  if (!dest) co_return "server address: " + dest.error().Message();
  if (dest->String() != "example.com:443") co_return "server address " + dest->String();
  auto [got, err] = co_await ReadAll(*s, size);
  if (err) co_return "server read: " + err->Message();
  if (auto w = co_await s->Write(got); !w) co_return "server write: " + w.error().Message();
  co_return "";
}

// Runs both halves concurrently and resumes when both have ended. A failed half reports through
// its string and not by an exception, so it does not cancel the other one.
constant::Task<std::pair<std::string, std::string>> Both(MethodPtr m, shadowaead::CipherPtr c,
                                                         constant::StreamPtr a,
                                                         constant::StreamPtr b, Buf data) {
  // Read before `data` is moved into Client; the size is needed for Server in the same expression.
  std::size_t n = data.size();
  auto [x, y] = co_await (Client(std::move(m), std::move(a), std::move(data)) &&
                          Server(std::move(c), std::move(b), n));
  co_return std::pair{x, y};
}

TEST(ExtraAeadMethods, AddressAndOneMebibyteBothWaysOverPipe) {
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.name);
    auto m = CreateMethod(r.name, kPassword);
    ASSERT_TRUE(m) << m.error().Message();
    auto [a, b] = net::Pipe();
    // The strings are compared one by one, so a failure shows which side stopped and at which
    // step.
    auto [client, server] = runtime::RunSync(
        Both(*m, ServerCipher(r), std::move(a), std::move(b), Payload(1 << 20, 7)));
    EXPECT_EQ(client, "");
    EXPECT_EQ(server, "");
  }
}

// A recording of salt and chunks; one flipped bit anywhere in it stops the reader with the
// authentication error before the data it covers is handed out.
TEST(ExtraAeadMethods, FlippedBitInAnyChunkFailsTheRead) {
  // A chunk carries at most 16383 bytes, so 40000 are split into 16383 + 16383 + 7234.
  Buf data = Payload(40000, 9);  // three chunks behind the address chunk
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.name);
    auto m = *CreateMethod(r.name, kPassword);
    auto rec = std::make_unique<ScriptStream>(Buf{});
    // The stream is moved into the connection, so this pointer is the way to reach the recorded
    // bytes. It is valid while `c` lives.
    auto* wire = rec.get();
    auto c = runtime::RunSync(m->DialConn(std::move(rec), socks5::ParseAddr("example.com:443")));
    ASSERT_TRUE(c);
    ASSERT_TRUE(runtime::RunSync((*c)->Write(data)));
    const Buf clean = wire->written;
    {
      // The untouched recording must read back in full; otherwise the failures below would say
      // nothing about the flipped bit.
      auto s = shadowaead::NewConn(std::make_unique<ScriptStream>(clean), ServerCipher(r));
      ASSERT_TRUE(runtime::RunSync(socks5::ReadAddr0(*s)));
      auto [got, err] = runtime::RunSync(ReadAll(*s, data.size()));
      ASSERT_FALSE(err);
      ASSERT_EQ(got, data);
    }
    std::size_t salt = r.keyLen;
    // Behind the salt comes the sealed length, 2 + 16 = 18 bytes, so salt and salt + 2 hit the
    // length and salt + 20 the sealed address. The thirds and halves fall into data chunks, and
    // the last two positions into the end of the final chunk.
    for (std::size_t pos : {std::size_t(0), salt, salt + 2, salt + 20, clean.size() / 3,
                            clean.size() / 2, clean.size() - 17, clean.size() - 1}) {
      Buf bad = clean;
      bad[pos] ^= std::byte{0x08};
      auto s = shadowaead::NewConn(std::make_unique<ScriptStream>(bad), ServerCipher(r));
      // The address read is part of the run, because a flip in the salt or in the address chunk
      // already fails there. A damaged salt leads to another subkey, so the first open fails.
      auto res = runtime::RunSync(
          [](constant::Stream& st,
             std::size_t want) -> constant::Task<std::pair<Buf, std::optional<Error>>> {
            auto d = co_await socks5::ReadAddr0(st);
            if (!d) co_return std::pair{Buf{}, std::optional<Error>(d.error())};
            co_return co_await ReadAll(st, want);
          }(*s, data.size()));
      ASSERT_TRUE(res.second.has_value()) << pos;
      EXPECT_TRUE(res.second->Is(crypto::ErrOpen())) << pos << ": " << res.second->Message();
      // Chunks ahead of the damaged one may be delivered, so the result is a shorter, correct
      // prefix of the data. It is empty for the positions up to the address chunk.
      EXPECT_LT(res.first.size(), data.size()) << pos;
      EXPECT_TRUE(std::equal(res.first.begin(), res.first.end(), data.begin())) << pos;
    }
  }
}

TEST(ExtraAeadMethods, DatagramPackUnpackRoundTrip) {
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.name);
    auto c = ServerCipher(r);
    for (std::size_t len : {std::size_t(0), std::size_t(1), std::size_t(1400)}) {
      // The 128 spare bytes cover the largest overhead in the table: 48 bytes of salt for aez-384
      // plus 16.
      Buf plain = Payload(len, unsigned(len) + 3), buf(len + 128);
      auto pkt = shadowaead::Pack(buf, plain, *c);
      ASSERT_TRUE(pkt);
      // A packet is the salt, the payload and 16 bytes of authentication overhead; an empty
      // payload is valid too.
      ASSERT_EQ(pkt->size(), r.keyLen + len + 16);
      Buf wire(pkt->begin(), pkt->end()), out(wire.size());
      auto got = shadowaead::Unpack(out, wire, *c);
      ASSERT_TRUE(got) << len;
      EXPECT_EQ(Buf(got->begin(), got->end()), plain);
      // The middle falls into different parts: with a 16-byte salt and no payload it is offset 32
      // / 2 = 16, just behind the salt; with 1400 bytes it is 1432 / 2 = 716, inside the payload.
      wire[wire.size() / 2] ^= std::byte{0x01};
      EXPECT_FALSE(shadowaead::Unpack(out, wire, *c)) << len;
    }
  }
}

}  // namespace
}  // namespace veyra::transport::shadowsocks::method
