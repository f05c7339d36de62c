/*
 * Plays the server by hand on one end of a TCP pair and compares the client session's frames byte
 * for byte, from the first SYN through a half close to a second stream. Each ReadFull takes just
 * the bytes due next, so a stray frame would spoil the comparison that follows.
 */
#include "engine/transport/smux/client.h"

#include <gtest/gtest.h>

#include "engine/common/net/test_util.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/smux/frame.h"
#include "engine/transport/socks5/addr.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::smux {
namespace {

using testing::Bytes;
using testing::Hex;

// The first stream's frames on the wire, then the server's answer and FIN as the client reads
// them.
TEST(SmuxClient, FirstStreamOnTheWire) {
  runtime::RunSync([]() -> constant::Task<void> {
    auto pair = co_await net::testing::MakeTcpPair();
    auto& peer = pair.b;
    auto sess = ClientSession::New(std::move(pair.a));
    auto st = co_await sess->Open();
    EXPECT_TRUE(st);
    if (!st) co_return;
    EXPECT_TRUE(co_await (*st)->Write(Bytes("hello")));
    // The SYN is a bare 8-byte header; the PSH adds 8 bytes of header and 5 of data.
    std::array<std::byte, 8 + 13> wire;
    EXPECT_TRUE(co_await socks5::ReadFull(*peer, wire));
    EXPECT_EQ(Hex(std::span(wire).first(8)), "01 00 00 00 01 00 00 00");
    EXPECT_EQ(Hex(std::span(wire).subspan(8)), "01 02 05 00 01 00 00 00 68 65 6c 6c 6f");
    std::vector<std::byte> answer;
    AppendFrame(answer, 1, Command::PSH, 1, Bytes("hi"));
    AppendFrame(answer, 1, Command::FIN, 1);
    EXPECT_TRUE(co_await peer->Write(answer));
    std::string got = co_await net::testing::ReadAll(**st);
    EXPECT_EQ(got, "hi");
    EXPECT_TRUE((*st)->CloseWrite());
    std::array<std::byte, 8> fin;
    EXPECT_TRUE(co_await socks5::ReadFull(*peer, fin));
    EXPECT_EQ(Hex(fin), "01 01 00 00 01 00 00 00");
    // The client's ids go up in steps of two, so stream 3 follows stream 1.
    auto second = co_await sess->Open();
    EXPECT_TRUE(second);
    EXPECT_TRUE(co_await socks5::ReadFull(*peer, fin));
    EXPECT_EQ(Hex(fin), "01 00 00 00 03 00 00 00");
    sess->Close();
    EXPECT_FALSE(co_await sess->Open());
  }());
}

}  // namespace
}  // namespace veyra::transport::smux
