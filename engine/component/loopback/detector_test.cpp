/*
 * Checks which connections the loopback detector refuses, and that an entry lasts only as long as
 * the connection it was made for. Connections are registered through NewConn or NewPacketConn,
 * then hand-built records are put to the matching check. Real sockets supply addresses chosen by
 * the kernel, while a fake connection supplies fixed ones, such as IPv4-mapped forms.
 */
#include "engine/component/loopback/detector.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "engine/common/runtime/sync.h"
#include "engine/component/dialer/dialer.h"

namespace veyra::component::loopback {
namespace {

namespace asio = boost::asio;
using constant::Addr;

// The text must parse, as the result is dereferenced unchecked.
netip::AddrPort AP(const char* s) { return *netip::AddrPort::Parse(s); }

// A connection that only knows its addresses.
class FakeConn : public constant::Conn {
 public:
  explicit FakeConn(Addr local, Addr remote = nullptr)
      : local_(std::move(local)), remote_(std::move(remote)) {}
  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  // Reads end at once and writes report full success, as the detector asks a connection only for
  // its addresses.
  constant::Task<Result<std::size_t>> Read(std::span<std::byte>) override {
    co_return Unexpected(ErrEOF());
  }
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> d) override {
    co_return d.size();
  }
  void Close() override {}
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return ""; }

 private:
  Addr local_, remote_;
  constant::Chain chain_;
};

// A record arriving from `src` at the inbound `in` (none: the record has no inbound address).
constant::Metadata From(const char* src, const char* in = nullptr) {
  constant::Metadata m;
  auto ap = AP(src);
  m.SrcIP = ap.addr();
  m.SrcPort = ap.port();
  if (in) {
    m.InIP = AP(in).addr();
    m.InPort = AP(in).port();
  }
  m.DstIP = *netip::Addr::Parse("198.51.100.7");
  m.DstPort = 443;
  return m;
}

TEST(Detector, ParseBoolForms) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(t)) << t;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False", "yes", "", "on"})
    EXPECT_FALSE(ParseBool(f)) << f;
}

TEST(Detector, DisabledDetectorPassesEverything) {
  auto d = NewDetectorFor(true);
  EXPECT_FALSE(d.Active());
  auto c = std::make_unique<FakeConn>(constant::MakeTCPAddr(AP("127.0.0.1:50000")));
  auto* raw = c.get();
  auto out = d.NewConn(std::move(c));
  // The same pointer comes back, so a disabled detector adds no wrapper.
  EXPECT_EQ(out.get(), raw);
  EXPECT_TRUE(d.CheckConn(From("127.0.0.1:50000")));
}

TEST(Detector, RefusesSourceOfOpenOutboundUntilItCloses) {
  // A real outbound: its local address is what a looped connection arrives from.
  auto ex = asio::make_strand(runtime::DefaultExecutor());
  // Port 0 lets the kernel pick a free one. Nothing calls accept: the kernel completes the
  // handshake from the listen backlog, which is enough for the dial to succeed.
  asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  auto c = runtime::RunSync(dialer::DialContext(context::Context::Background(), "tcp4",
                                                "127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(c) << c.error().String();
  auto d = NewDetector();
  // Holds only when DISABLE_LOOPBACK_DETECTOR is not set to true in the test's environment.
  ASSERT_TRUE(d.Active());
  // Both ends are noted as text before the connection is moved into the detector. The record then
  // comes from the local end and arrives at the remote end, as a looped connection would.
  auto local = constant::EndpointOf((*c)->LocalAddr())->String();
  auto remote = "127.0.0.1:" + std::to_string(port);
  auto conn = d.NewConn(std::move(*c));
  auto m = From(local.c_str(), remote.c_str());
  auto r = d.CheckConn(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "reject loopback connection to: 198.51.100.7:443");
  EXPECT_TRUE(r.error().Is(ErrReject()));
  // The kernel reuses an ephemeral port for other destinations: a client with the same source
  // port reaching another listener is no loop.
  auto other = "127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1);
  EXPECT_TRUE(d.CheckConn(From(local.c_str(), other.c_str())));
  // Same port on another address: both parts of the inbound's endpoint must match.
  EXPECT_TRUE(d.CheckConn(From(local.c_str(), ("127.0.0.2:" + std::to_string(port)).c_str())));
  conn->Close();
  // The very record refused above passes once Close has removed the entry.
  EXPECT_TRUE(d.CheckConn(m));
}

TEST(Detector, MappedLocalAddressMatchesPlainSource) {
  auto d = NewDetectorFor(false);
  auto conn =
      d.NewConn(std::make_unique<FakeConn>(constant::MakeTCPAddr(AP("[::ffff:10.0.0.2]:40000")),
                                           constant::MakeTCPAddr(AP("[::ffff:10.0.0.2]:7890"))));
  EXPECT_FALSE(d.CheckConn(From("10.0.0.2:40000", "10.0.0.2:7890")));
  EXPECT_FALSE(d.CheckConn(From("[::ffff:10.0.0.2]:40000", "[::ffff:10.0.0.2]:7890")));
  EXPECT_TRUE(d.CheckConn(From("10.0.0.2:40001", "10.0.0.2:7890")));
  // Without the inbound's address only the source can be compared.
  EXPECT_FALSE(d.CheckConn(From("10.0.0.2:40000")));
  constant::Metadata noSource;
  // A record without a valid source address has nothing to compare and passes.
  EXPECT_TRUE(d.CheckConn(noSource));
  conn.reset();  // dropped without Close: the entry goes too
  // Tried with and without the inbound address because the two forms are looked up in separate
  // sets, and both must be emptied.
  EXPECT_TRUE(d.CheckConn(From("10.0.0.2:40000")));
  EXPECT_TRUE(d.CheckConn(From("10.0.0.2:40000", "10.0.0.2:7890")));
}

TEST(Detector, PacketFlowsRefusedOnlyFromLocalIps) {
  auto d = NewDetectorFor(false);
  auto pc = runtime::RunSync(
      dialer::ListenPacket(context::Context::Background(), "udp4", "127.0.0.1:0", {}));
  ASSERT_TRUE(pc) << pc.error().String();
  auto port = constant::EndpointOf((*pc)->LocalAddr())->port();
  auto conn = d.NewPacketConn(std::move(*pc));
  // Packet connections are registered by local port alone, so each source here uses the matching
  // port and only its IP decides.
  auto src = [&](const char* ip) { return From(netip::JoinHostPort(ip, port).c_str()); };
  EXPECT_FALSE(d.CheckPacketConn(src("127.0.0.1")));
  EXPECT_FALSE(d.CheckPacketConn(src("127.0.0.9")));  // loopback, not only the bound address
  // A foreign host whose port happens to match.
  EXPECT_TRUE(d.CheckPacketConn(src("203.0.113.9")));
  conn->Close();
  EXPECT_TRUE(d.CheckPacketConn(src("127.0.0.1")));
}

}  // namespace
}  // namespace veyra::component::loopback
