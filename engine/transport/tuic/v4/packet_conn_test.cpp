/*
 * Drives the version 4 packet connection over a fake transport that records datagrams and
 * unidirectional streams, checking what goes out, what a read returns and when writes are refused.
 * Most tests share a fixture with an input queue and a close hook; the last one builds a
 * connection by hand with a write-closed flag in their place.
 */
#include "engine/transport/tuic/v4/packet_conn.h"

#include <gtest/gtest.h>

#include "engine/common/quic/errors.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"
#include "engine/transport/tuic/v5/test_transport.h"

namespace veyra::transport::tuic::v4 {
namespace {

using ::veyra::transport::testing::Bytes;
using v5::testing::FakeTransport;

constant::Addr To() { return constant::MakeUDPAddr(*netip::AddrPort::Parse("1.2.3.4:53")); }

// Association 7 with its collaborators kept in reach, so a test can push input and inspect what
// was sent.
struct Assoc {
  std::shared_ptr<FakeTransport> t = std::make_shared<FakeTransport>();
  std::shared_ptr<InputQueue> in = std::make_shared<InputQueue>(runtime::DefaultExecutor());
  int closeHooks = 0;
  std::unique_ptr<PacketConn> pc;
  explicit Assoc(common::UdpRelayMode mode) {
    PacketConnOption o;
    o.connId = 7;
    o.transport = t;
    o.input = in;
    o.mode = mode;
    o.closeDeferFn = [this] { ++closeHooks; };
    pc = std::make_unique<PacketConn>(std::move(o));
  }
  // The close hook refers to this fixture: the close ends before it goes.
  ~Assoc() { (void)runtime::RunSync(pc->CloseAsync()); }
};

TEST(TuicV4PacketConnTest, QuicModeOneStreamPerPacket) {
  Assoc a(common::UdpRelayMode::kQuic);
  // 5000 bytes is far over the default native limit of 1252, yet passes: the size check applies to
  // native mode alone.
  std::vector<std::byte> payload(5000, std::byte{1});
  ASSERT_EQ(*runtime::RunSync(a.pc->WriteTo(payload, To())), 5000u);
  ASSERT_EQ(a.t->uniStreams.size(), 1u);
  EXPECT_TRUE(a.t->datagrams.empty());
  Reader r(a.t->uniStreams[0]);
  auto p = ReadPacket(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->assocId, 7u);
  EXPECT_EQ(p->data, payload);
  // Nothing may follow the Packet: its stream carries that one command.
  EXPECT_EQ(r.Remaining(), 0u);
}

TEST(TuicV4PacketConnTest, CloseDissociatesOnceOnAStream) {
  Assoc a(common::UdpRelayMode::kNative);
  EXPECT_TRUE(a.t->uniStreams.empty());  // opening sends nothing
  ASSERT_TRUE(runtime::RunSync(a.pc->CloseAsync()));
  // The second close succeeds too, but must neither send another Dissociate nor run the hook
  // again.
  ASSERT_TRUE(runtime::RunSync(a.pc->CloseAsync()));
  ASSERT_EQ(a.t->uniStreams.size(), 1u);
  // Version 4, type 3, then id 7 in four big-endian bytes.
  EXPECT_EQ(a.t->uniStreams[0], Bytes({4, 3, 0, 0, 0, 7}));
  EXPECT_TRUE(a.t->datagrams.empty());
  EXPECT_EQ(a.closeHooks, 1);
  auto w = runtime::RunSync(a.pc->WriteTo(Bytes("x"), To()));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrNetClosing()));
}

TEST(TuicV4PacketConnTest, ReadsTruncateAndEndWithTheQueue) {
  Assoc a(common::UdpRelayMode::kNative);
  a.in->Push(NewPacket(7, 100, NewAddressAddrPort(*netip::AddrPort::Parse("8.8.8.8:53")),
                       std::vector<std::byte>(100, std::byte{2})));
  std::vector<std::byte> buf(10);
  // Ten of the 100 bytes fit. The other 90 are not kept for the next read, which fails once the
  // queue is closed.
  auto r = runtime::RunSync(a.pc->ReadFrom(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 10u);
  EXPECT_EQ(r->second->String(), "8.8.8.8:53");
  // The client's forced close ends the input.
  a.in->Close();
  EXPECT_FALSE(runtime::RunSync(a.pc->ReadFrom(buf)));
}

TEST(TuicV4PacketConnTest, ServerReplyRefusedAfterDissociate) {
  auto t = std::make_shared<FakeTransport>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  PacketConnOption o;
  o.connId = 7;
  o.transport = t;
  o.writeClosed = flag;
  o.maxUdpRelayPacketSize = 1373;
  PacketConn pc(std::move(o));
  ASSERT_TRUE(runtime::RunSync(pc.WriteTo(Bytes("a"), To())));
  EXPECT_EQ(t->datagrams.size(), 1u);
  // One byte over the limit of 1373 set above; the error's code carries that limit.
  auto big = runtime::RunSync(pc.WriteTo(std::vector<std::byte>(1374), To()));
  ASSERT_FALSE(big);
  EXPECT_EQ(quic::QuicOf(big.error())->code, 1373u);
  // The flag is shared, so setting it from outside ends writes without any call on the connection.
  flag->store(true);
  auto w = runtime::RunSync(pc.WriteTo(Bytes("a"), To()));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrNetClosing()));
  EXPECT_TRUE(t->uniStreams.empty());  // a reply handle never dissociates
  // With no input queue set, a read fails instead of waiting.
  std::byte b[4];
  EXPECT_FALSE(runtime::RunSync(pc.ReadFrom(b)));
}

}  // namespace
}  // namespace veyra::transport::tuic::v4
