/*
 * Checks the bytes Mux writes and how it takes incoming frames apart. Three tests put a scripted
 * stream beneath it and compare hex or collected data. The closing test uses a pipe instead, since
 * a peer has to be reading while a spawned task sends the End frame.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/common/net/pipe.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"
#include "engine/transport/mux/frame.h"
#include "engine/transport/v2ray-plugin/mux.h"

namespace veyra::transport::v2rayplugin {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Hex;
using testing::ScriptStream;
using namespace boost::asio::experimental::awaitable_operators;

std::string Text(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

TEST(Mux, FirstWriteOpensThenSendsOneDataFrame) {
  auto s = std::make_unique<ScriptStream>(std::vector<std::byte>{});
  // The Mux takes ownership, so this pointer is good only while `m` lives.
  auto* raw = s.get();
  Mux m(std::move(s), 0, "127.0.0.1", 0, "");
  auto w = runtime::RunSync(m.Write(Bytes("hello")));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 5u);
  ASSERT_EQ(raw->writeCalls.size(), 2u);
  // Metadata length 12, id 0, status New, no option, TCP for the empty network name, port 0,
  // address type 1 and 127.0.0.1.
  EXPECT_EQ(raw->writeCalls[0], "00 0c 00 00 01 00 01 00 00 01 7f 00 00 01");
  // Metadata length 4, id 0, status Keep, the data option, then length 5 and "hello".
  EXPECT_EQ(raw->writeCalls[1], "00 04 00 00 02 01 00 05 68 65 6c 6c 6f");

  // Over 65,535 bytes: several frames, the count without heads.
  std::vector<std::byte> big(70000, std::byte{1});
  raw->writeCalls.clear();
  raw->written.clear();
  w = runtime::RunSync(m.Write(big));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 70000u);
  ASSERT_EQ(raw->writeCalls.size(), 2u);
  // Two heads of 8 bytes make the 16. The first frame is full at 0xffff, and the second holds
  // 70,000 - 65,535 = 4,465 bytes, which is 0x1171. No opening frame shows up, as the first write
  // already sent it.
  EXPECT_EQ(raw->written.size(), 70000u + 16);
  EXPECT_EQ(Hex(std::span(raw->written).first(8)), "00 04 00 00 02 01 ff ff");
  EXPECT_EQ(Hex(std::span(raw->written).subspan(8 + 65535, 8)), "00 04 00 00 02 01 11 71");

  // With 16 address bytes the metadata is 24 long, 0x18; port 443 is 01 bb, and type 3 marks IPv6.
  auto v6 = mux::NewFrame(7, "::1", 443, mux::kNetworkUDP);
  EXPECT_EQ(Hex(v6), "00 18 00 07 01 00 02 01 bb 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01");
}

TEST(Mux, ReadSkipsFramesWithoutDataAndEndsOnEnd) {
  std::vector<std::byte> wire;
  wire = Cat(wire, Bytes({0x00, 0x04, 0x00, 0x00, 0x04, 0x00}));              // keep-alive
  wire = Cat(wire, Bytes({0x00, 0x04, 0x00, 0x00, 0x04, 0x01, 0x00, 0x02, 9, 9}));  // with data
  wire = Cat(wire, mux::NewFrame(0, "1.2.3.4", 80, mux::kNetworkTCP));      // longer metadata
  wire = Cat(wire, Bytes({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00}));  // empty data
  wire = Cat(wire, Bytes({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x02, 'o', 'k'}));
  wire = Cat(wire, Bytes({0x00, 0x04, 0x00, 0x00, 0x03, 0x00}));  // End
  // Data behind the End frame, which must not reach the reader.
  wire = Cat(wire, Bytes({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x01, 'x'}));
  Mux m(std::make_unique<ScriptStream>(wire, 3), 0, "127.0.0.1", 0, "");
  std::array<std::byte, 16> buf;
  std::string got;
  Result<std::size_t> r;
  // Runs until the first error. The check for a positive count catches a skipped frame that
  // surfaces as an empty read.
  while ((r = runtime::RunSync(m.Read(buf)))) {
    ASSERT_GT(*r, 0u);
    got += Text(std::span(buf).first(*r));
  }
  EXPECT_EQ(got, "ok");
  EXPECT_EQ(r.error(), ErrEOF());
  // The end is remembered: a further Read fails although a data frame is still waiting in the
  // stream.
  EXPECT_FALSE(runtime::RunSync(m.Read(buf)));
}

TEST(Mux, LongFrameOverSeveralReadsAndBadMetadataLengths) {
  std::vector<std::byte> data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::byte(i);
  auto wire = Cat(Bytes({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x64}), data);
  // A second frame directly behind the first shows whether Read stops at the frame's edge.
  wire = Cat(wire, Bytes({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x01, 0xee}));
  Mux m(std::make_unique<ScriptStream>(wire), 0, "127.0.0.1", 0, "");
  std::array<std::byte, 30> buf;
  std::vector<std::size_t> sizes;
  std::vector<std::byte> got;
  while (got.size() < 100) {
    auto r = runtime::RunSync(m.Read(buf));
    ASSERT_TRUE(r);
    sizes.push_back(*r);
    got.insert(got.end(), buf.begin(), buf.begin() + *r);
  }
  // The fourth read offers 30 bytes with 10 left in the frame. Taking more would swallow the next
  // head, and `ee` would not come out below.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{30, 30, 30, 10}));
  EXPECT_EQ(got, data);
  auto last = runtime::RunSync(m.Read(buf));
  ASSERT_TRUE(last);
  EXPECT_EQ(Hex(std::span(buf).first(*last)), "ee");

  // 0x0201 is 513, above the accepted range, and 3 is below it. The 600 bytes that follow make
  // sure the length check fails, not a lack of input.
  for (auto len : {Bytes({0x02, 0x01}), Bytes({0x00, 0x03})}) {
    Mux bad(std::make_unique<ScriptStream>(Cat(len, std::vector<std::byte>(600))), 0, "127.0.0.1",
            0, "");
    auto r = runtime::RunSync(bad.Read(buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid metalen");
  }
}

// Collects until the first error, which in the closing test comes from the other end being closed.
constant::Task<std::string> ReadAll(constant::Stream& s) {
  std::vector<std::byte> got;
  std::array<std::byte, 256> buf;
  for (;;) {
    auto r = co_await s.Read(buf);
    if (!r) break;
    got.insert(got.end(), buf.begin(), buf.begin() + *r);
  }
  co_return Hex(got);
}

TEST(Mux, CloseSendsEndThenCloses) {
  auto [a, b] = net::Pipe();
  auto m = std::make_unique<Mux>(std::move(a), 0, "127.0.0.1", 0, "");
  auto writer = [](Mux& m) -> constant::Task<bool> {
    auto w = co_await m.Write(Bytes("x"));
    m.Close();
    co_return bool(w);
  };
  // The && operator runs both coroutines side by side and waits for both, so the reader is still
  // active when the spawned task writes the End frame.
  auto [wrote, reader] = runtime::RunSync(
      [](Mux& m, constant::Stream& b, auto writer) -> constant::Task<std::tuple<bool, std::string>> {
        co_return co_await (writer(m) && ReadAll(b));
      }(*m, *b, writer));
  EXPECT_TRUE(wrote);
  // The opening frame, one data frame with 78 for "x", then the End frame with status 3 and no
  // data length.
  EXPECT_EQ(reader,
            "00 0c 00 00 01 00 01 00 00 01 7f 00 00 01 00 04 00 00 02 01 00 01 78 00 04 00 00 03 00");
  // A write after Close fails.
  EXPECT_FALSE(runtime::RunSync(m->Write(Bytes("y"))));
}

}  // namespace
}  // namespace veyra::transport::v2rayplugin
