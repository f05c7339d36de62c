/*
 * Checks the option rules of the VLESS outbound, its refusal of vision without TLS, and its packet
 * framing. The option test builds adapters and reads back what they settled on, the vision test
 * dials a loopback listener, and the framing test runs over a scripted stream with no network. The
 * framing test follows the order real UDP use needs: StreamConnContext writes the request first,
 * then ListenPacketOnStreamConn adds the packet layer.
 */
#include "engine/adapter/outbound/vless.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"
#include "tests/support/echo.h"

namespace veyra::adapter::outbound {
namespace {

using transport::testing::Bytes;
using transport::testing::Cat;
using transport::testing::Hex;
using transport::testing::ScriptStream;

VlessOption Opt(std::uint16_t port = 443) {
  auto o = VlessOptionPreset("");
  o.Name = "vl";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  o.UDP = true;
  return o;
}

TEST(VlessOutbound, FlowsAndPacketEncodings) {
  struct Flow {
    const char* flow;
    const char* network;
    const char* err;
  } flows[] = {
      {"xtls-rprx-direct", "", "unsupported xtls flow type: xtls-rprx-direct"},
      {"xtls-rprx-vision-udp443", "", ""},
      {"xtls-rprx-vision", "", ""},
      {"short-flow", "", ""},
      {"anything-of-sixteen-or-more", "ws", ""},
  };
  // An empty err column means the flow is accepted, either because its first 16 characters match,
  // because it is too short to count, or because the network is "ws".
  for (const auto& f : flows) {
    SCOPED_TRACE(f.flow);
    auto o = Opt();
    o.Flow = f.flow;
    o.Network = f.network;
    auto v = NewVless(o);
    if (*f.err) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), f.err);
    } else {
      EXPECT_TRUE(v) << v.error().Message();
    }
  }
  struct Enc {
    const char* encoding;
    bool packetAddr, xudp, wantXUDP, wantPacketAddr;
  } encs[] = {
      {"", false, false, true, false},
      {"packet", false, true, false, true},
      {"packetaddr", false, false, false, true},
      {"", true, false, false, true},
      {"", true, true, true, false},
      {"other", false, false, true, false},
  };
  // The second row shows a known name beating the xudp flag, and the fifth shows xudp winning when
  // both flags are set without a name.
  for (const auto& e : encs) {
    SCOPED_TRACE(e.encoding);
    auto o = Opt();
    o.PacketEncoding = e.encoding;
    o.PacketAddr = e.packetAddr;
    o.XUDP = e.xudp;
    auto v = NewVless(o);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)->Option().XUDP, e.wantXUDP);
    EXPECT_EQ((*v)->Option().PacketAddr, e.wantPacketAddr);
    EXPECT_EQ((*v)->GetProxyInfo().XUDP, e.wantXUDP);
  }
}

// Accepts connections and holds them open without a byte back.
struct Holder {
  int fd = veyra::testing::Bound(SOCK_STREAM);
  std::thread t;
  Holder() {
    listen(fd, 8);
    // Started in the body, when fd is bound and listening. The loop ends when accept fails, and
    // until then the accepted sockets stay open, so a client sees neither data nor a close.
    t = std::thread([this] {
      std::vector<int> held;
      for (int c; (c = accept(fd, nullptr, nullptr)) >= 0;) held.push_back(c);
      for (int c : held) close(c);
    });
  }
  ~Holder() {
    // The shutdown makes a blocked accept fail, which ends the thread's loop; without it join
    // could wait forever.
    shutdown(fd, SHUT_RDWR);
    close(fd);
    t.join();
  }
  std::uint16_t Port() const { return veyra::testing::BoundPort(fd); }
};

TEST(VlessOutbound, VisionNeedsTLSUnderneath) {
  Holder server;
  for (const char* net : {"", "grpc", "h2", "http"}) {
    SCOPED_TRACE(net);
    auto o = Opt(server.Port());
    o.Flow = "xtls-rprx-vision";
    o.Network = net;
    auto v = NewVless(o);
    ASSERT_TRUE(v);
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->DstIP = *netip::Addr::Parse("127.0.0.1");
    m->DstPort = 80;
    // The TCP connection itself can succeed, so the error has to come from the VLESS layer. It
    // must read the same on the gun path and on the dialled path.
    auto c = runtime::RunSync((*v)->DialContext(context::Context::Background(), m, {}));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(),
              "127.0.0.1:" + std::to_string(server.Port()) +
                  R"( connect error: failed to use vision, maybe "security" is not "tls" or "reality")");
  }
}

TEST(VlessOutbound, PacketFramesAreWholeDatagrams) {
  auto o = Opt();
  o.PacketAddr = true;
  auto v = NewVless(o);
  ASSERT_TRUE(v);
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = *netip::Addr::Parse("1.2.3.4");
  m->DstPort = 53;
  // Server side: response header, then a 1000-byte frame and a 3-byte one (address first).
  auto frame = [](std::size_t n) {
    // The seven extra bytes are one for the address type, four for the IP and two for the port. A
    // 1000-byte payload thus has the length 1007, sent as 0x03 0xEF.
    auto f = Bytes({int((n + 7) >> 8), int((n + 7) & 0xff), 1, 1, 2, 3, 4, 0, 53});
    f.resize(f.size() + n, std::byte{0x61});
    return f;
  };
  auto in = Cat(Cat(Bytes({0, 0}), frame(1000)), frame(3));
  auto owned = std::make_unique<ScriptStream>(in, 333);
  // Kept to inspect what was written after ownership moves into the connection; valid while pc
  // lives.
  auto* s = owned.get();
  auto ctx = context::Context::Background();
  auto c = runtime::RunSync((*v)->StreamConnContext(ctx, NewConn(std::move(owned), **v), m));
  ASSERT_TRUE(c) << c.error().Message();
  auto pc = runtime::RunSync((*v)->ListenPacketOnStreamConn(ctx, std::move(*c), m));
  ASSERT_TRUE(pc) << pc.error().Message();
  auto to = constant::MakeUDPAddr(m->AddrPort());
  // With the seven address bytes the first payload fills a frame to exactly 8192, and the second
  // would make 8193.
  std::vector<std::byte> fits(8192 - 7), over(8192 - 6);
  auto ok = runtime::RunSync((*pc)->WriteTo(fits, to));
  ASSERT_TRUE(ok) << ok.error().Message();
  const auto sent = s->written.size();
  // The request is 48 bytes, the last 26 being the marker host and its length byte, followed by
  // the prefix and the full frame.
  EXPECT_EQ(sent, 18u + 1 + 2 + 1 + 1 + 25 + 2 + 8192);  // request, then one frame
  EXPECT_FALSE(runtime::RunSync((*pc)->WriteTo(over, to)));
  // An unchanged size shows that the refusal comes before even the length prefix is written.
  EXPECT_EQ(s->written.size(), sent);
  std::vector<std::byte> buf(600);
  auto a = runtime::RunSync((*pc)->ReadFrom(buf));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->second->String(), "1.2.3.4:53");
  // The first payload was longer than the 600-byte buffer. Getting 3 bytes now proves that its
  // tail was skipped and that reading resumed at a frame boundary.
  auto b = runtime::RunSync((*pc)->ReadFrom(buf));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->first, 3u);
}

}  // namespace
}  // namespace veyra::adapter::outbound
