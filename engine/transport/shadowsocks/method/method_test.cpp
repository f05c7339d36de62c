/*
 * Checks how methods are created from a name and password, and how the early-data AEAD client puts
 * its request on the wire. Bad input is judged by the exact error text. For the wire form, the
 * tests build the server end from the same cipher name and password with core::PickCipher, once
 * over recorded bytes and once over an in-memory pipe. The two ends of the pipe have to run at the
 * same time, since each waits for bytes from the other.
 */
#include "engine/transport/shadowsocks/method/method.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/common/net/pipe.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/shadowsocks/shadowaead/stream.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::shadowsocks::method {
namespace {

using testing::Bytes;
using testing::ScriptStream;

TEST(CreateMethod, Errors) {
  EXPECT_TRUE(CreateMethod("none", ""));
  // Names are matched with their case, so the capitals alone make this one unknown.
  EXPECT_EQ(CreateMethod("AES-128-GCM", "x").error().Message(), "unknown method: AES-128-GCM");
  EXPECT_EQ(CreateMethod("aes-128-gcm", "").error().Message(), "missing password");
  // A 2022 method takes the key itself, in base64, as its password, so the length must fit the
  // method exactly; nothing stretches or cuts it.
  EXPECT_EQ(CreateMethod("2022-blake3-aes-128-gcm",
                         "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")
                .error()
                .Message(),
            "bad key length, required 16, got 32");
  for (const char* n : {"aes-192-gcm", "xchacha8-ietf-poly1305", "aes-256-ccm", "rc4-md5",
                        "chacha20", "aes-256-cfb"})
    EXPECT_TRUE(CreateMethod(n, "pw")) << n;
}

// The early form sends salt and one chunk of destination and first data in one write; a
// SIP004 reader with the same password reads them back.
TEST(AeadMethod, EarlyRequestIsOneWriteOfSaltAndChunk) {
  auto m = *CreateMethod("aes-128-gcm", "foobar");
  auto s = std::make_unique<ScriptStream>(std::vector<std::byte>{});
  auto* wire = s.get();
  auto c = m->DialEarlyConn(std::move(s), socks5::ParseAddr("example.com:80"));
  EXPECT_TRUE(wire->written.empty());
  ASSERT_TRUE(runtime::RunSync(c->Write(Bytes("GET / HTTP/1.1\r\n\r\n"))));
  ASSERT_EQ(wire->writeCalls.size(), 1u);
  // 16 bytes of salt, 18 for the sealed length (2 + 16 of tag), 33 of plaintext and its 16-byte
  // tag. The plaintext is the address, 1 + 1 + 11 + 2 = 15 bytes, and the 18 bytes of request
  // text.
  EXPECT_EQ(wire->written.size(), 16u + 18 + 33 + 16);
  auto reg = *core::PickCipher("aes-128-gcm", {}, "foobar");
  auto back = reg->StreamConn(std::make_unique<ScriptStream>(wire->written));
  std::vector<std::byte> got(100);
  auto n = runtime::RunSync(back->Read(got));
  ASSERT_TRUE(n);
  got.resize(*n);
  auto addr = socks5::ParseAddr("example.com:80");
  auto dest = addr.Bytes();
  EXPECT_EQ(got, testing::Cat(std::vector<std::byte>(dest.begin(), dest.end()),
                              Bytes("GET / HTTP/1.1\r\n\r\n")));
}

// A server that speaks first: the client's read sends the request header alone, and the
// server, having read the destination, answers.
constant::Task<std::string> ServerFirst(constant::StreamPtr raw) {
  auto c = *core::PickCipher("aes-128-gcm", {}, "pw");
  auto s = c->StreamConn(std::move(raw));
  auto dest = co_await socks5::ReadAddr0(*s);
  if (!dest) co_return "dest: " + dest.error().Message();
  std::string hello = "220 ready";
  if (auto w = co_await s->Write(std::as_bytes(std::span(hello))); !w) co_return "write";
  co_return dest->String();
}

constant::Task<std::string> ReadFirst(constant::StreamPtr c) {
  std::byte buf[64];
  auto n = co_await c->Read(buf);
  if (!n) co_return "read: " + n.error().Message();
  co_return std::string(reinterpret_cast<char*>(buf), *n);
}

constant::Task<std::tuple<std::string, std::string>> Both(constant::StreamPtr a,
                                                          constant::StreamPtr b) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Both coroutines must be in flight together: awaited in turn, the client's read would wait for
  // an answer that the server had not yet been started to give.
  co_return co_await (ReadFirst(std::move(a)) && ServerFirst(std::move(b)));
}

TEST(AeadMethod, ReadBeforeAnyWriteSendsTheRequest) {
  auto m = *CreateMethod("aes-128-gcm", "pw");
  auto [a, b] = net::Pipe();
  auto c = m->DialEarlyConn(std::move(a), socks5::ParseAddr("smtp.example:25"));
  auto [client, server] = runtime::RunSync(Both(std::move(c), std::move(b)));
  EXPECT_EQ(server, "smtp.example:25");
  EXPECT_EQ(client, "220 ready");
}

}  // namespace
}  // namespace veyra::transport::shadowsocks::method
