/*
 * Drives a ListenerHandler through in-memory pipes and a scripted packet connection, then checks
 * the records that reach a recording tunnel. The asynchronous cases share one pattern: Await
 * spawns a coroutine on the test's io_context and runs it until no work is left, so detached
 * client tasks progress in the same run and the assertions need no locking. Streams enter through
 * NewConnection or ParseSpecialFqdn, datagrams as UDP over TCP bytes or straight through
 * NewPacketConnection. The last group connects a multiplex client to the handler and follows an
 * inner stream back to the tunnel.
 */
#include "engine/listener/handoff/handoff.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>

#include "engine/common/net/pipe.h"
#include "engine/transport/multiplex/client.h"
#include "engine/transport/uot/uot.h"

namespace veyra::listener::handoff {
namespace {

namespace asio = boost::asio;

// Stores the task's value where the caller can reach it, since a detached spawn discards it. The
// optional behind `out` must outlive the run.
template <class T>
constant::Task<void> Into(constant::Task<T> t, std::optional<T>* out) {
  out->emplace(co_await std::move(t));
}

// Runs the task to its end on the calling thread. The task must be able to finish with the work
// queued on `io`, because the optional is dereferenced without a check.
template <class T>
T Await(asio::io_context& io, constant::Task<T> t) {
  std::optional<T> out;
  asio::co_spawn(io, Into(std::move(t), &out), asio::detached);
  // A run that ended for lack of work leaves the context stopped, and a second run() would return
  // at once. Tests that call Await repeatedly on one context depend on this.
  io.restart();
  io.run();
  return std::move(*out);
}

// Records what it is handed; keeps the packets for the test to answer.
class Recorder : public constant::Tunnel {
 public:
  // Copies the record and closes the stream without relaying a byte. The multiplex test relies on
  // that early close to provoke a refusal at the client.
  void HandleTCPConn(constant::StreamPtr c, constant::MetadataPtr m) override {
    tcp.push_back(*m);
    c->Close();
  }
  // Taking ownership keeps the packet alive after the flow has ended, which lets a test try a late
  // reply.
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    udp.push_back(*m);
    packets.push_back(std::move(p));
  }
  // Aborts the run, so a test passes only if the handler never asks the tunnel for its NAT table.
  constant::NatTable& GetNatTable() override { std::abort(); }
  std::vector<constant::Metadata> tcp, udp;
  std::vector<constant::UDPPacketPtr> packets;
};

// Gives its datagrams, then fails every read with `end`; records writes.
class ScriptedPacketConn final : public constant::PacketConn {
 public:
  ScriptedPacketConn(asio::any_io_executor ex,
                     std::deque<std::pair<std::string, constant::Addr>> in, Error end)
      : ex_(ex), in_(std::move(in)), end_(std::move(end)) {}
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  constant::Executor GetExecutor() override { return ex_; }
  // Ignores the script and fails at once; datagrams come out through WaitReadFrom alone.
  constant::Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(
      std::span<std::byte>) override {
    co_return Unexpected(end_);
  }
  // Pops one scripted datagram per call and, once the queue is empty, returns the same end error
  // every time.
  constant::Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    if (in_.empty()) co_return Unexpected(end_);
    auto [data, to] = in_.front();
    in_.pop_front();
    // The result is a view, so the bytes need a stable home. push_back on a deque leaves
    // references to earlier elements valid, and nothing is erased from it, so each view lasts as
    // long as this connection.
    held_.push_back(std::move(data));
    const auto& d = held_.back();
    co_return constant::WaitReadResult{std::as_bytes(std::span(d.data(), d.size())),
                                       [this] { ++released; }, to};
  }
  constant::Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                              const constant::Addr& to) override {
    // Copies the bytes, as the caller's span need not outlive the call. `to` is dereferenced and
    // must not be null.
    writes.emplace_back(std::string(reinterpret_cast<const char*>(data.data()), data.size()),
                        to->String());
    co_return data.size();
  }
  void Close() override { closed = true; }
  // Port 443 here is what the packet flow test expects to find as the record's InPort.
  constant::Addr LocalAddr() const override {
    return constant::MakeUDPAddr(*netip::AddrPort::Parse("10.0.0.1:443"));
  }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

  std::vector<std::pair<std::string, std::string>> writes;
  // Counts release callbacks. They capture a raw `this`, so the connection must outlive every
  // packet that can still be dropped.
  int released = 0;
  // Only a marker: reads and writes do not consult it. WriteTo would still succeed after Close, so
  // an error on a late reply has to come from the handler's side.
  bool closed = false;

 private:
  asio::any_io_executor ex_;
  std::deque<std::pair<std::string, constant::Addr>> in_;
  std::deque<std::string> held_;
  Error end_;
  constant::Chain chain_;
};

// The parse result is dereferenced unchecked, so `s` must be a valid literal address with a port.
constant::Addr Udp(const char* s) { return constant::MakeUDPAddr(*netip::AddrPort::Parse(s)); }

// Settings come from three places: the listener's additions, the additions in the context and the
// context's user. The record must show all of them, with "alice" replacing the listener's own
// "listener".
TEST(HandoffTest, StreamRecordOrderAndContextUserWins) {
  asio::io_context io;
  Recorder t;
  auto h = *NewListenerHandler(
      {&t, constant::Type::VLESS, {in::WithInName("vl"), in::WithInUser("listener")}, {}});
  auto ctx = WithUser(WithAdditions(context::Context::Background(), {in::WithSpecialRules("sub")}),
                      "alice");
  auto [a, b] = net::Pipe(io.get_executor());
  // The source is an IPv4 address in IPv6-mapped form, so the SrcIP check below can tell whether
  // the record carries the plain IPv4 address.
  InboundContext md{"vless", Endpoint::Parse("::ffff:1.2.3.4", 5000),
                    Endpoint::Parse("example.com", 443)};
  EXPECT_TRUE(Await(io, h->NewConnection(ctx, std::move(a), md)));
  ASSERT_EQ(t.tcp.size(), 1u);
  const auto& m = t.tcp[0];
  EXPECT_EQ(m.Type, constant::Type::VLESS);
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_EQ(m.DstPort, 443);
  EXPECT_EQ(m.SrcIP.String(), "1.2.3.4");  // unmapped
  EXPECT_EQ(m.InName, "vl");
  EXPECT_EQ(m.InUser, "alice");
  EXPECT_EQ(m.SpecialRules, "sub");
}

// Calls ParseSpecialFqdn directly, without the name check that NewConnection makes first, so an
// ordinary name has to come back as an error and not as a record.
TEST(HandoffTest, ReservedNamesAndOrdinaryOnes) {
  asio::io_context io;
  Recorder t;
  auto h = *NewListenerHandler({&t, constant::Type::VMESS, {}, {}});
  for (auto [name, text] :
       std::vector<std::pair<std::string, std::string>>{{"a.com", "not special fqdn"}}) {
    auto [a, b] = net::Pipe(io.get_executor());
    InboundContext md{"vmess", Endpoint::Parse("1.2.3.4", 1), Endpoint::Parse(name, 0)};
    auto r = Await(io, h->ParseSpecialFqdn(context::Context::Background(), std::move(a), md));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), text);
    EXPECT_EQ(IsSpecialFqdn(name), name != "a.com");
  }
  {
    // The VMess mux name is served by the Mux.Cool server: a client that closes ends it cleanly.
    auto [a, b] = net::Pipe(io.get_executor());
    // Closed before the server coroutine starts, so its first read already meets the end. A silent
    // open peer would give the session nothing to finish on.
    b->Close();
    InboundContext md{"vmess", Endpoint::Parse("1.2.3.4", 1), Endpoint::Parse("v1.mux.cool", 0)};
    auto r = Await(io, h->ParseSpecialFqdn(context::Context::Background(), std::move(a), md));
    EXPECT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(IsSpecialFqdn("v1.mux.cool"));
  }
  EXPECT_TRUE(IsSpecialFqdn("mux.veyra.arpa"));
  EXPECT_TRUE(IsSpecialFqdn("sp.v2.udp-over-tcp.arpa"));
  EXPECT_TRUE(IsSpecialFqdn("sp.udp-over-tcp.arpa"));
  // Neither the refused name nor a multiplex session without inner streams may produce a record.
  EXPECT_TRUE(t.tcp.empty());
}

// UDP over TCP: the client side writes its bytes and closes; the flow ends at that end of stream.
struct UotCase {
  // The reserved destination name, which selects the UDP over TCP version.
  const char* name;
  std::string wire;   // what the client sends
  std::string error;  // empty: the flow ends cleanly
  std::string dest;   // the packet's destination when one arrives
};

// Encodes one datagram for the wire. The 512-byte buffer must hold the address and data together,
// as the encoder's result is dereferenced unchecked.
std::string Packet(const char* hostport, std::string_view data, bool connect) {
  std::byte buf[512];
  auto n = transport::uot::EncodePacket(buf, transport::socks5::ParseAddr(hostport),
                                        std::as_bytes(std::span(data)), connect);
  return std::string(reinterpret_cast<const char*>(buf), *n);
}
// Builds the request that opens a version 2 stream. With `connect` set its address is the
// destination of the whole flow; otherwise each packet's own address counts.
std::string Request(const char* hostport, bool connect) {
  auto r = transport::uot::EncodeRequest({connect, transport::socks5::ParseAddr(hostport)});
  return std::string(reinterpret_cast<const char*>(r.data()), r.size());
}

// Takes `wire` by value so the bytes live in the coroutine frame while the write is suspended. The
// write result is dropped because the server may give up on a broken request before reading it
// all.
constant::Task<void> Send(constant::StreamPtr c, std::string wire) {
  (void)co_await c->Write(std::as_bytes(std::span(wire)));
  c->Close();
}

// Starts the client's writer as a separate task before awaiting the handler, so neither side has
// to finish before the other can proceed. Entering through NewConnection also covers the dispatch
// on the reserved name.
constant::Task<Result<void>> Serve(std::shared_ptr<ListenerHandler> h, constant::StreamPtr a,
                                   constant::StreamPtr b, InboundContext md, std::string wire) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, Send(std::move(b), std::move(wire)), asio::detached);
  co_return co_await h->NewConnection(context::Context::Background(), std::move(a), md);
}

TEST(HandoffTest, UdpOverTcpVersions) {
  for (const auto& c : std::vector<UotCase>{
           {"sp.udp-over-tcp.arpa", Packet("8.8.8.8:53", "q1", false), "", "8.8.8.8:53"},
           {"sp.v2.udp-over-tcp.arpa", Request("9.9.9.9:53", true) + Packet("1.1.1.1:1", "q", true),
            "", "9.9.9.9:53"},
           {"sp.v2.udp-over-tcp.arpa",
            Request("9.9.9.9:53", false) + Packet("1.0.0.1:53", "q", false), "", "1.0.0.1:53"},
           {"sp.v2.udp-over-tcp.arpa", std::string("\x01\x09", 2), "read UoT request", ""}}) {
    asio::io_context io;
    Recorder t;
    auto h = *NewListenerHandler({&t, constant::Type::SHADOWSOCKS, {in::WithInName("ss")}, {}});
    auto [a, b] = net::Pipe(io.get_executor());
    InboundContext md{"shadowsocks", Endpoint::Parse("1.2.3.4", 5000), Endpoint::Parse(c.name, 0)};
    auto r = Await(io, Serve(h, std::move(a), std::move(b), md, c.wire));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
      ASSERT_EQ(t.udp.size(), 1u) << c.name;
      EXPECT_EQ(t.udp[0].DstIP.String() + ":" + std::to_string(t.udp[0].DstPort), c.dest);
      EXPECT_EQ(t.udp[0].InName, "ss");
      // The bytes on the wire carry no source; it comes from the outer connection's metadata.
      EXPECT_EQ(t.udp[0].SrcPort, 5000);
    } else {
      ASSERT_FALSE(r);
      // rfind with position 0 is a prefix test, leaving the wrapped cause after the prefix open.
      EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
      EXPECT_TRUE(t.udp.empty());
    }
  }
}

// Each case delivers one datagram and then fails the next read. The record, the close and the late
// replies must be the same whether the ending is swallowed or returned.
TEST(HandoffTest, PacketFlowEndsAndWriteBack) {
  struct Case {
    Error end;
    // True when NewPacketConnection must return the end error instead of treating it as a normal
    // finish.
    bool returned;
  };
  for (const auto& c : std::vector<Case>{
           {ErrTimeout(), false},
           {Error::FromCode(std::error_code(ECONNRESET, std::system_category())), false},
           {ErrNetClosing(), false},
           {Error::Wrap("read", {ErrEOF()}), false},
           {Error::New("bad packet"), true}}) {
    asio::io_context io;
    Recorder t;
    auto h = *NewListenerHandler({&t, constant::Type::SHADOWSOCKS, {}, {}});
    auto pc = std::make_shared<ScriptedPacketConn>(
        io.get_executor(),
        std::deque<std::pair<std::string, constant::Addr>>{{"q", Udp("8.8.8.8:53")}}, c.end);
    // The destination stays empty because each datagram brings its own.
    InboundContext md{"shadowsocks", Endpoint::Parse("1.2.3.4", 5000), {}};
    auto r = Await(io, h->NewPacketConnection(context::Context::Background(), pc, md));
    EXPECT_EQ(!r, c.returned) << c.end.Message();
    EXPECT_TRUE(pc->closed);
    ASSERT_EQ(t.udp.size(), 1u);
    EXPECT_EQ(t.udp[0].DstIP.String(), "8.8.8.8");
    EXPECT_EQ(t.udp[0].SrcPort, 5000);
    EXPECT_EQ(t.udp[0].InPort, 443);
    auto& p = t.packets[0];
    EXPECT_EQ(p->LocalAddr()->String(), "1.2.3.4:5000");
    // The flow has already ended when Await returns, so this reply must be refused rather than
    // written.
    auto late = Await(io, p->WriteBack(std::as_bytes(std::span("a", 1)), Udp("8.8.8.8:53")));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Message(), "writeBack to closed connection");
    // The connection is closed as well here, so getting the address message shows that the address
    // is checked first.
    auto none = Await(io, p->WriteBack(std::as_bytes(std::span("a", 1)), nullptr));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "address is invalid");
    p->Drop();
    // The two refused replies must not add releases of their own: the buffer goes back once.
    EXPECT_EQ(pc->released, 1);
  }
}

// Fills one metadata object step by step: with no destination the name is "<nil>", with DstIP
// alone it is an address, and with Host set as well the name wins.
TEST(HandoffTest, ConvertMetadataAndIgnoredErrors) {
  constant::Metadata m;
  m.Type = constant::Type::TROJAN;
  m.SrcIP = *netip::Addr::Parse("1.2.3.4");
  m.SrcPort = 7;
  m.DstPort = 80;
  EXPECT_EQ(ConvertMetadata(m).Destination.Fqdn, "<nil>");
  m.DstIP = *netip::Addr::Parse("5.6.7.8");
  auto md = ConvertMetadata(m);
  EXPECT_EQ(md.Protocol, "Trojan");
  EXPECT_TRUE(md.Destination.IsIP());
  EXPECT_EQ(md.Destination.String(), "5.6.7.8:80");
  m.Host = "h.test";
  EXPECT_EQ(ConvertMetadata(m).Destination.Fqdn, "h.test");
  EXPECT_TRUE(ShouldIgnorePacketError(ErrCanceled()));
  EXPECT_TRUE(
      ShouldIgnorePacketError(Error::FromCode(std::error_code(EPIPE, std::system_category()))));
  EXPECT_FALSE(ShouldIgnorePacketError(Error::New("other")));
}

}  // namespace
}  // namespace veyra::listener::handoff

namespace veyra::listener::handoff {
namespace {

// Gives away the single pipe end on the first dial. The move empties the shared slot, so a second
// dial gets an error instead of a dead stream.
constant::Task<Result<constant::StreamPtr>> Once(std::shared_ptr<constant::StreamPtr> s) {
  if (!*s) co_return Unexpected(Error::New("dialed twice"));
  co_return std::move(*s);
}

// Leaves `out` empty until NewConnection returns, which lets the test tell an unfinished session
// from a failed one.
constant::Task<void> ServeInto(std::shared_ptr<ListenerHandler> h, context::Context ctx,
                               constant::StreamPtr c, InboundContext md,
                               std::optional<Result<void>>* out) {
  out->emplace(co_await h->NewConnection(std::move(ctx), std::move(c), std::move(md)));
}

// A multiplexed connection's streams come back as connections of their own, with the outer
// connection's context; "padding" on turns an unpadded client away.
constant::Task<std::string> DriveMux(std::shared_ptr<ListenerHandler> h, bool padded,
                                     std::optional<Result<void>>* served) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = net::Pipe(ex);
  InboundContext md{"trojan", Endpoint::Parse("1.2.3.4", 5000),
                    Endpoint::Parse(std::string(kMuxFqdn), 0)};
  // The user sits on the outer context only, so finding "bob" on an inner stream's record shows
  // that the context was carried over.
  auto ctx = WithUser(context::Context::Background(), "bob");
  asio::co_spawn(ex, ServeInto(h, ctx, std::move(a), md, served), asio::detached);
  transport::multiplex::ClientOptions o;
  o.Protocol = "smux";
  o.Padding = padded;
  auto end = std::make_shared<constant::StreamPtr>(std::move(b));
  o.Dial = [end](context::Context) { return Once(end); };
  auto client = *transport::multiplex::Client::New(std::move(o));
  std::string got;
  auto s = co_await client->DialTCP(context::Context::Background(),
                                    transport::socks5::ParseAddr("example.com:443"));
  // A refusal can surface while opening the stream or at the first read, so both paths report
  // their message.
  if (s) {
    std::byte buf[8];
    auto r = co_await (*s)->Read(buf);
    got = r ? "data" : r.error().Message();
  } else {
    got = s.error().Message();
  }
  // Ends the client's session so that the serving side can finish and fill `served` before the run
  // is over.
  client->Reset();
  co_return got;
}

// The client is unpadded in both passes; only the server's requirement changes, so the first pass
// is served and the second refused.
TEST(HandoffTest, MultiplexedStreamsComeBackHere) {
  for (bool padding : {false, true}) {
    asio::io_context io;
    Recorder t;
    ListenerConfig cfg{&t, constant::Type::TROJAN, {in::WithInName("tj"), in::WithInUser("x")}, {}};
    cfg.MuxOption.Padding = padding;
    auto h = *NewListenerHandler(cfg);
    std::optional<Result<void>> served;
    std::string read = Await(io, DriveMux(h, false, &served));
    ASSERT_TRUE(served.has_value());
    if (padding) {
      ASSERT_FALSE(*served);
      EXPECT_EQ(served->error().Message(), "mux: padding is required, refused an unpadded client");
      EXPECT_TRUE(t.tcp.empty());
      continue;
    }
    // The recorder closes what it gets before a byte was written: the client hears a refusal.
    EXPECT_EQ(read, "connection refused");
    // One record only: the outer connection, addressed to the reserved name, is not recorded
    // itself.
    ASSERT_EQ(t.tcp.size(), 1u);
    EXPECT_EQ(t.tcp[0].Host, "example.com");
    EXPECT_EQ(t.tcp[0].DstPort, 443);
    EXPECT_EQ(t.tcp[0].Type, constant::Type::TROJAN);
    EXPECT_EQ(t.tcp[0].InName, "tj");
    EXPECT_EQ(t.tcp[0].InUser, "bob");
    // The client dialed only a destination, so the source must come from the outer connection's
    // metadata.
    EXPECT_EQ(t.tcp[0].SrcIP.String(), "1.2.3.4");
  }
}

}  // namespace
}  // namespace veyra::listener::handoff
