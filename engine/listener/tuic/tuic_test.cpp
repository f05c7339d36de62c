/*
 * Exercises the TUIC listener at three depths: the settings derived from a record, the version
 * handlers over an in-memory connection pair, and whole servers over real QUIC sockets. A fake
 * tunnel ends each path, and the tests judge the listener by the metadata, packets and live
 * connections seen there. Clients run one after another through RunSync, so a record's position in
 * the tunnel tells which client caused it. The tunnel is declared before the listener or handler
 * given its raw pointer, and so outlives it. Two dialers replace the outbound's own sockets, to
 * spot early data or to enter a network namespace.
 */
#include "engine/listener/tuic/tuic.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "engine/adapter/outbound/tuic.h"
#include "engine/common/net/signal.h"
#include "engine/common/net/udp_conn.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/runtime/sync.h"
#include "engine/listener/http/test_support.h"
#include "engine/listener/server/server.h"
#include "engine/transport/socks5/test_stream.h"
#include "engine/transport/tuic/server/memory_pair.h"
#include "engine/transport/tuic/v4/client.h"
#include "tests/support/netns.h"

namespace veyra::listener::tuic {
namespace {

namespace asio = boost::asio;
using ::veyra::transport::testing::Bytes;

// Differs from the zero UUID, so in the settings test it does not collide with the entry whose key
// is no UUID.
constexpr const char* kUser = "00000000-0000-0000-0000-000000000009";

// One record grows through the whole test and SettingsOf runs again after each change, so every
// block depends on the fields set above it.
TEST(TuicListenerTest, Settings) {
  config::TuicServer cfg;
  auto none = SettingsOf(cfg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "tuic: no users or tokens configured");

  cfg.Users = {{kUser, "pw"}, {"not-a-uuid", "zero"}};
  auto s = SettingsOf(cfg);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(s->CWND, 32);
  EXPECT_EQ(s->MaxDatagramFrameSize, 1400);
  // The relay size is the frame size less a per-version overhead: with users alone, 1400 - 29 =
  // 1371.
  EXPECT_EQ(s->MaxUdpRelayPacketSize, 1371);
  EXPECT_EQ(s->Users.at(std::array<std::byte, 16>{}), "zero");
  EXPECT_EQ(s->Users.size(), 2u);
  EXPECT_TRUE(s->Tokens.empty());

  cfg.Token = {"t"};  // a token: the version-4 overhead, users or not
  s = SettingsOf(cfg);
  // The frame is still 1400, but the overhead is now 27: 1400 - 27 = 1373.
  EXPECT_EQ(s->MaxUdpRelayPacketSize, 1373);
  ASSERT_EQ(s->Tokens.size(), 1u);
  // Settings hold the token in the 32-byte form GenTKN derives, the same form the version-4 client
  // option takes, not the text from the record.
  EXPECT_EQ(s->Tokens[0], transport::tuic::v4::GenTKN("t"));

  cfg.MaxUdpRelayPacketSize = 100;
  cfg.MaxDatagramFrameSize = 900;  // no effect on the server
  s = SettingsOf(cfg);
  EXPECT_EQ(s->MaxUdpRelayPacketSize, 100);
  // A relay size given in the record turns the sum round: the frame becomes 100 + 27 = 127, and
  // the 900 set above plays no part.
  EXPECT_EQ(s->MaxDatagramFrameSize, 127);
}

// Both versions' clients over the in-memory pair into the listener's hand-over functions.
TEST(TuicListenerTest, HandsStreamsAndPacketsOn) {
  config::TuicServer cfg;
  cfg.Token = {"t"};
  cfg.Users = {{kUser, "pw"}};
  auto s = SettingsOf(cfg);
  ASSERT_TRUE(s);
  testing::FakeTunnel tunnel;
  // The stream handler and the packet path each get these additions, so both must be handed the
  // same ones for the inbound name to agree.
  const in::Additions adds = server::DefaultAdditions({}, "DEFAULT-TUIC");
  auto h = server::NewHandler(&tunnel, constant::Type::TUIC, adds, config::MuxOption{});
  ASSERT_TRUE(h);
  auto opts = MakeServerOptions(*s, *h, &tunnel, adds);
  ASSERT_TRUE(opts.V4 && opts.V5);

  // Pair states, clients and RunSync calls share this strand, so their handlers do not run at the
  // same time.
  auto ex = asio::make_strand(runtime::DefaultExecutor());
  std::vector<std::shared_ptr<tt::testing::PairState>> states;
  // Called by a client when it needs a connection. Each call builds a new pair, starts serving its
  // server side and returns the client side. The lambda captures by reference, so opts, ex and
  // states must outlive every dial; states also keeps each pair alive until the test ends.
  tt::v5::ConnectionDialer dial = [&]() -> constant::Task<Result<std::shared_ptr<tt::v5::ClientConnection>>> {
    auto st = std::make_shared<tt::testing::PairState>(ex);
    states.push_back(st);
    auto srv = std::make_shared<tt::testing::ServerSide>(st);
    // Both handlers sit on the same server connection, so one dialer serves the version-4 and the
    // version-5 client alike.
    tt::Handlers hs{std::make_shared<tt::v4::ServerHandler>(opts.V4, srv, "U"),
                    std::make_shared<tt::v5::ServerHandler>(opts.V5, srv, "U")};
    tt::ServeOption serve;
    // Drops the callback it is given, so no timeout fires through this hook while the test runs.
    serve.ScheduleTimeout = [](auto, auto) {};
    tt::ServeConnection(srv, hs, serve);
    co_return std::shared_ptr<tt::v5::ClientConnection>(std::make_shared<tt::testing::ClientSide>(st));
  };

  auto c4opt = std::make_shared<tt::v4::ClientOption>();
  c4opt->Token = tt::v4::GenTKN("t");
  c4opt->ScheduleRelease = [](auto) {};
  auto c5opt = std::make_shared<tt::v5::ClientOption>();
  // The record has one user, so the last key of the map is kUser in the 16-byte form the client
  // option needs.
  c5opt->Uuid = s->Users.rbegin()->first;
  c5opt->Password = "pw";
  c5opt->ScheduleRelease = [](auto) {};
  tt::v4::Client c4(c4opt, true, ex);
  tt::v5::Client c5(c5opt, false, ex);

  constant::Metadata m;
  m.Host = "a.b";
  m.DstPort = 443;
  // Opens a stream, sends four bytes and waits for four back, which needs the hand-over to the
  // tunnel to work in both directions. The client is taken by reference and must outlive the task;
  // the dialer and metadata are copied into the coroutine.
  auto echo = [](auto& client, tt::v5::ConnectionDialer d, constant::Metadata m) -> constant::Task<Result<std::vector<std::byte>>> {
    auto st = co_await client.DialContext(m, d);
    if (!st) co_return Unexpected(st.error());
    auto msg = Bytes("ping");
    if (auto w = co_await (*st)->Write(msg); !w) co_return Unexpected(w.error());
    std::vector<std::byte> got(4);
    if (auto r = co_await transport::socks5::ReadFull(**st, got); !r) co_return Unexpected(r.error());
    co_return got;
  };
  // Version 4 runs to its end before version 5 starts, which is what makes tcp[0] the token client
  // and tcp[1] the user client below.
  auto r4 = runtime::RunSync(echo(c4, dial, m), ex);
  ASSERT_TRUE(r4) << r4.error().Message();
  auto r5 = runtime::RunSync(echo(c5, dial, m), ex);
  ASSERT_TRUE(r5) << r5.error().Message();
  auto tcp = tunnel.WaitTCP(2);
  ASSERT_EQ(tcp.size(), 2u);
  EXPECT_EQ(tcp[0].Type, constant::Type::TUIC);
  EXPECT_EQ(tcp[0].Host, "a.b");
  // A token names no user, so the version-4 stream carries an empty InUser, while version 5
  // reports the UUID it authenticated with.
  EXPECT_EQ(tcp[0].InUser, "");
  EXPECT_EQ(tcp[0].InName, "DEFAULT-TUIC");
  EXPECT_EQ(tcp[1].InUser, kUser);

  auto pc = runtime::RunSync(c4.ListenPacket(dial), ex);
  ASSERT_TRUE(pc);
  auto to = constant::MakeUDPAddr(*netip::AddrPort::Parse("1.2.3.4:53"));
  // Sending reports success before the packet has reached the tunnel, so the test waits for it
  // there instead of checking at once.
  ASSERT_TRUE(runtime::RunSync((*pc)->WriteTo(Bytes("q"), to), ex));
  auto udp = tunnel.WaitUDP(1);
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(udp[0].Type, constant::Type::TUIC);
  EXPECT_EQ(udp[0].AddrPort().String(), "1.2.3.4:53");
  EXPECT_EQ(tunnel.UDPData(), std::vector<std::string>{"q"});
  (*pc)->Close();
  c4.Close();
  c5.Close();
}

// Outbounds of both versions against the listener over loopback QUIC.
TEST(TuicListenerTest, ServesOutboundsOfBothVersions) {
  testing::FakeTunnel tunnel;
  config::TuicServer cfg;
  // Port 0 lets the kernel choose, so the same text twice still gives two servers on different
  // ports.
  cfg.Listen = "127.0.0.1:0,127.0.0.1:0";
  cfg.Token = {"tk"};
  cfg.Users = {{kUser, "pw"}};
  cfg.AuthenticationTimeout = 1000;
  auto l = New(cfg, &tunnel, {});
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(l) << l.error().Message();
  const auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);  // two servers
  ASSERT_NE(addrs[0]->String(), addrs[1]->String());

  int i = 0;
  for (const auto& extra : std::vector<std::pair<std::string, std::string>>{
           {"token", "tk"}, {"uuid", kUser}}) {
    adapter::outbound::TuicOption o;
    o.Name = "t";
    o.Server = "127.0.0.1";
    // The token client (i = 0) dials the first server and the user client (i = 1) the second, so
    // each address is shown to serve.
    o.Port = addrs[i % 2]->AddrPort()->port();
    o.SkipCertVerify = true;
    if (extra.first == "token") o.Token = extra.second;
    else {
      o.UUID = extra.second;
      o.Password = "pw";
    }
    auto ob = adapter::outbound::NewTuic(o);
    ASSERT_TRUE(ob) << ob.error().Message();
    // The lambda captures nothing and takes the outbound as a parameter, so the coroutine frame
    // holds its own reference for as long as it runs.
    auto got = runtime::RunSync([](std::shared_ptr<adapter::outbound::Tuic> t) -> constant::Task<Result<std::string>> {
      auto m = std::make_shared<constant::Metadata>();
      m->Host = "a.b";
      m->DstPort = 80;
      auto c = co_await t->DialContext(context::Context::Background(), m, {});
      if (!c) co_return Unexpected(c.error());
      const std::string msg = "hi";
      if (auto w = co_await (*c)->Write(std::as_bytes(std::span(msg))); !w) co_return Unexpected(w.error());
      std::string b(2, '\0');
      if (auto r = co_await transport::socks5::ReadFull(**c, std::as_writable_bytes(std::span(b))); !r)
        co_return Unexpected(r.error());
      (*c)->Close();
      co_return b;
    }(*ob));
    ASSERT_TRUE(got) << extra.first << ": " << got.error().Message();
    EXPECT_EQ(*got, "hi");
    ++i;
  }
  auto tcp = tunnel.WaitTCP(2);
  ASSERT_EQ(tcp.size(), 2u);
  EXPECT_EQ(tcp[0].InUser, "");
  EXPECT_EQ(tcp[1].InUser, kUser);
  EXPECT_EQ(tcp[1].InName, "DEFAULT-TUIC");
  // Both streams were closed by their clients; the live count must fall to zero before the
  // listener is closed, or the close itself could hide a stream that never ended.
  EXPECT_TRUE(tunnel.WaitActive(0));
  EXPECT_TRUE((*l)->Close());
}

// Whether a datagram carries a 0-RTT packet: its long-header packets are walked, coalesced
// ones too (QUIC version 1 types: 0 Initial, 1 0-RTT, 2 Handshake).
bool HasZeroRtt(std::span<const std::byte> d) {
  // Reads a QUIC variable-length integer at i and moves i past it. The top two bits of the first
  // byte give the length (1, 2, 4 or 8 bytes) and the rest is big-endian value: 0x44 0xB0 has
  // prefix 01, so two bytes, and gives 0x04B0 = 1200. Yields nothing, with i unmoved, when the
  // bytes run out.
  auto varint = [&](std::size_t& i) -> std::optional<std::uint64_t> {
    if (i >= d.size()) return std::nullopt;
    const std::size_t n = std::size_t(1) << (std::uint8_t(d[i]) >> 6);
    if (i + n > d.size()) return std::nullopt;
    std::uint64_t v = std::uint8_t(d[i]) & 0x3f;
    for (std::size_t k = 1; k < n; ++k) v = v << 8 | std::uint8_t(d[i + k]);
    i += n;
    return v;
  };
  // Seven bytes are the least a long header can need here: the first byte, four of version and two
  // id lengths. The check makes the read at i + 5 valid; the later reads check their own bounds.
  for (std::size_t i = 0; i + 7 <= d.size();) {
    const auto b0 = std::uint8_t(d[i]);
    if (!(b0 & 0x80)) return false;  // a short header runs to the end
    // The type sits in bits 4 and 5, which header protection leaves readable: 0xD3 >> 4 is 0xD,
    // and 0xD & 3 is 1, a 0-RTT packet.
    const int type = (b0 >> 4) & 3;
    if (type == 1) return true;
    // Type 3 is Retry, which has no length field to step over and is not followed by another
    // packet.
    if (type == 3) return false;
    // Skips the first byte and the version. With an 8-byte destination id and an empty source id,
    // j goes from i + 5 to i + 14 and then to i + 15.
    std::size_t j = i + 5;
    j += 1 + std::size_t(std::uint8_t(d[j]));  // destination id
    if (j >= d.size()) return false;
    j += 1 + std::size_t(std::uint8_t(d[j]));  // source id
    // Only an Initial packet carries a token ahead of its length; reading one for a Handshake
    // packet would take the length for a token size.
    if (type == 0) {
      auto token = varint(j);
      if (!token) return false;
      j += *token;
    }
    auto len = varint(j);
    if (!len) return false;
    // The length covers the packet number and payload, so this lands on the next coalesced packet.
    // A length past the end of the datagram makes i too large and ends the loop.
    i = j + *len;
  }
  return false;
}

// Notes whether any datagram it sent carried a 0-RTT packet. Gated, it hands out nothing it
// received until then, so the handshake cannot complete before the early data left.
class EarlyWatch final : public net::PacketConnWrapper {
 public:
  EarlyWatch(constant::PacketConnPtr up, std::shared_ptr<std::atomic<bool>> early, bool gated)
      : PacketConnWrapper(std::move(up)),
        early_(std::move(early)),
        gated_(gated),
        sig_(std::make_shared<net::Signal>(GetExecutor())) {}
  // The flag is tested again after each wake-up, so a notification alone does not open the gate.
  // If a gated connection never sends 0-RTT, its reads stay held.
  constant::Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    while (gated_ && !*early_) co_await sig_->Wait({});
    co_return co_await up_->WaitReadFrom();
  }
  // Not a coroutine itself: the datagram is inspected when WriteTo is called, before the returned
  // task sends it.
  constant::Task<Result<std::size_t>> WriteTo(std::span<const std::byte> d, const constant::Addr& to) override {
    if (HasZeroRtt(d)) {
      *early_ = true;
      // The flag is set first, so a reader woken here finds the gate open.
      sig_->Notify();
    }
    return up_->WriteTo(d, to);
  }
  constant::PacketConn* Upstream() override { return nullptr; }  // all goes through here

 private:
  std::shared_ptr<std::atomic<bool>> early_;
  const bool gated_;
  std::shared_ptr<net::Signal> sig_;
};

// Hands out loopback UDP sockets, each watched for 0-RTT packets; the second is gated when
// `gateSecond` is set.
class WatchingDialer final : public constant::Dialer {
 public:
  explicit WatchingDialer(bool gateSecond) : gateSecond_(gateSecond) {}
  std::mutex mu;
  // One flag for each socket, in the order they were opened. Shared with the socket's wrapper, so
  // the test can read it even after the connection is gone.
  std::vector<std::shared_ptr<std::atomic<bool>>> early;

  constant::Task<Result<constant::ConnPtr>> DialContext(const context::Context&, const std::string&,
                                              const std::string&) override {
    // QUIC needs only packet sockets, so an attempt to open a stream through this dialer shows up
    // as an error.
    co_return Unexpected(Error::New("no streams"));
  }
  constant::Task<Result<constant::PacketConnPtr>> ListenPacket(const context::Context&, const std::string&,
                                                     const std::string&,
                                                     const netip::AddrPort&) override {
    asio::ip::udp::socket sock(runtime::DefaultExecutor(),
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    bool gated = false;
    {
      std::lock_guard lock(mu);
      early.push_back(flag);
      // The new flag is already in the list, so size 2 means this very socket is the second one.
      // Sockets before or after it are not gated.
      gated = gateSecond_ && early.size() == 2;
    }
    co_return constant::PacketConnPtr(
        std::make_unique<EarlyWatch>(std::make_unique<net::UdpConn>(std::move(sock)), flag, gated));
  }

 private:
  const bool gateSecond_;
};

// With "reduce-rtt" the second QUIC connection (opened while the first client is full) takes
// the first one's ticket and sends its Connect in 0-RTT, which the listener accepts; without
// it no connection sends early data.
TEST(TuicListenerTest, ReduceRttDialsEarly) {
  testing::FakeTunnel tunnel;
  config::TuicServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Token = {"tk"};
  cfg.Users = {{kUser, "pw"}};
  cfg.AuthenticationTimeout = 1000;
  auto l = New(cfg, &tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  const auto port = (*l)->AddrList()[0]->AddrPort()->port();

  struct Case {
    std::string name;
    bool reduceRtt;
  };
  // Each case builds a new outbound and a new dialer, so the flags count from zero and the first
  // connection is expected to have no ticket to use.
  for (const auto& c : std::vector<Case>{{"token", true}, {"uuid", true}, {"uuid", false}}) {
    SCOPED_TRACE(c.name + (c.reduceRtt ? " reduce-rtt" : ""));
    adapter::outbound::TuicOption o;
    o.Name = "t";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.SkipCertVerify = true;
    o.ReduceRtt = c.reduceRtt;
    o.MaxOpenStreams = 2;  // one stream per client: the second dial makes a new connection
    if (c.name == "token") {
      o.Token = "tk";
    } else {
      o.UUID = kUser;
      o.Password = "pw";
    }
    auto ob = adapter::outbound::NewTuic(o);
    ASSERT_TRUE(ob) << ob.error().Message();
    // The gate is used only where early data is expected; without reduce-rtt it would hold back
    // the handshake replies for good.
    WatchingDialer d(c.reduceRtt);
    // Returns the stream still open after one echo. The caller has to keep it, because an open
    // stream is what makes the client count as full at the next dial.
    auto open = [](std::shared_ptr<adapter::outbound::Tuic> t,
                   WatchingDialer* d) -> constant::Task<Result<constant::ConnPtr>> {
      auto m = std::make_shared<constant::Metadata>();
      m->Host = "a.b";
      m->DstPort = 80;
      auto conn = co_await t->DialContextWithDialer(context::Context::Background(), *d, m);
      if (!conn) co_return Unexpected(conn.error());
      const std::string msg = "hi";
      if (auto w = co_await (*conn)->Write(std::as_bytes(std::span(msg))); !w) co_return Unexpected(w.error());
      std::string b(2, '\0');
      if (auto r = co_await transport::socks5::ReadFull(**conn, std::as_writable_bytes(std::span(b))); !r)
        co_return Unexpected(r.error());
      if (b != msg) co_return Unexpected(Error::New("echo: " + b));
      co_return std::move(*conn);
    };
    auto first = runtime::RunSync(open(*ob, &d));
    ASSERT_TRUE(first) << first.error().Message();
    // Runs while first is still held. Were that stream closed already, this dial could reuse the
    // first connection and no second socket would appear.
    auto second = runtime::RunSync(open(*ob, &d));
    ASSERT_TRUE(second) << second.error().Message();
    // Exactly one socket for each dial; this also guards the two index reads that follow.
    ASSERT_EQ(d.early.size(), 2u);
    EXPECT_FALSE(*d.early[0]);
    EXPECT_EQ(bool(*d.early[1]), c.reduceRtt);
    (*first)->Close();
    (*second)->Close();
  }
  EXPECT_TRUE(tunnel.WaitActive(0));
  EXPECT_TRUE((*l)->Close());
}

// Loopback UDP sockets of namespace A of `net`.
class NamespaceDialer final : public constant::Dialer {
 public:
  explicit NamespaceDialer(const veyra::testing::NetnsPair& net) : net_(net) {}
  constant::Task<Result<constant::ConnPtr>> DialContext(const context::Context&, const std::string&,
                                                        const std::string&) override {
    co_return Unexpected(Error::New("no streams"));
  }
  // On Linux a network namespace belongs to the calling thread, while a socket stays in the one it
  // was created in. So the socket is created and bound while the guard is held, with no co_await
  // in between that could resume on another thread.
  constant::Task<Result<constant::PacketConnPtr>> ListenPacket(const context::Context&,
                                                               const std::string&,
                                                               const std::string&,
                                                               const netip::AddrPort&) override {
    auto in = net_.Enter(veyra::testing::NetnsPair::kA);
    if (!in.Ok()) co_return Unexpected(Error::New("cannot enter namespace A"));
    boost::system::error_code ec;
    asio::ip::udp::socket sock(runtime::DefaultExecutor());
    sock.open(asio::ip::udp::v4(), ec);
    // Skipped when open failed, so the single check below reports whichever step went wrong first.
    if (!ec) sock.bind(asio::ip::udp::endpoint(asio::ip::make_address(net_.AddrA()), 0), ec);
    if (ec) co_return Unexpected(Error::New("bind in A: " + ec.message()));
    co_return constant::PacketConnPtr(std::make_unique<net::UdpConn>(std::move(sock)));
  }

 private:
  const veyra::testing::NetnsPair& net_;
};

// Version 4 between two hosts with 20 ms each way and 2% loss each way, per congestion
// controller: a 256 KiB stream echoed whole, and 20 packets relayed on one-way streams (quic
// mode), every one arriving.
TEST(TuicListenerNetnsTest, Version4UnderLoss) {
  // The delays add up to a round trip of at least 40 ms, and the fixed seeds give each direction
  // its own loss sequence.
  veyra::testing::NetnsPair net({.aToB = {.delayMs = 20, .loss = 0.02, .seed = 7},
                                 .bToA = {.delayMs = 20, .loss = 0.02, .seed = 8}});
  if (!net.Ok()) NETNS_UNAVAILABLE(net.Error());
  for (const std::string cc : {"bbr", "cubic", "new_reno"}) {
    SCOPED_TRACE(cc);
    // New for each controller, so the packet count below does not include those of the round
    // before.
    testing::FakeTunnel tunnel;
    config::TuicServer cfg;
    cfg.Listen = net.AddrB() + ":0";
    cfg.Token = {"tk"};
    cfg.AuthenticationTimeout = 5000;
    cfg.CongestionController = cc;
    // Declared outside the block so that the listener outlives the namespace guard; it holds an
    // error until New assigns it.
    Result<ServerPtr> l = Unexpected(Error::New("not started"));
    {
      // The listening socket has to be created inside B to be reachable at AddrB; the guard is
      // released at the end of the block, before any client runs.
      auto in = net.Enter(veyra::testing::NetnsPair::kB);
      ASSERT_TRUE(in.Ok());
      l = New(cfg, &tunnel, {});
    }
    ASSERT_TRUE(l) << l.error().Message();
    adapter::outbound::TuicOption o;
    o.Name = "t";
    o.Server = net.AddrB();
    o.Port = (*l)->AddrList()[0]->AddrPort()->port();
    o.SkipCertVerify = true;
    o.Token = "tk";
    // Streams are retransmitted, so all 20 packets can be demanded. Sent once each at 2% loss,
    // they would all arrive only about two times in three (0.98 to the 20th is roughly 0.67).
    o.UdpRelayMode = "quic";
    o.CongestionController = cc;
    auto ob = adapter::outbound::NewTuic(o);
    ASSERT_TRUE(ob) << ob.error().Message();
    NamespaceDialer d(net);

    auto echo = [](std::shared_ptr<adapter::outbound::Tuic> t,
                   NamespaceDialer* d) -> constant::Task<Result<void>> {
      auto m = std::make_shared<constant::Metadata>();
      m->Host = "a.b";
      m->DstPort = 80;
      auto c = co_await t->DialContextWithDialer(context::Context::Background(), *d, m);
      if (!c) co_return Unexpected(c.error());
      std::vector<std::byte> out(256 << 10);
      // i * 7 alone repeats every 256 bytes; adding i / 251 breaks that. Byte 0 is 0 and byte 256
      // is 1, and the second 16384-byte chunk starts with 65, so swapped or shifted data does not
      // compare equal.
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::byte(i * 7 + i / 251);
      std::vector<std::byte> back(out.size());
      // Written and read side by side: the echo's windows would stall a write of it all first.
      auto writer = [](constant::Conn* c, std::vector<std::byte>* out) -> constant::Task<Result<void>> {
        // 262144 bytes make 16 chunks of 16384; the min matters only for a size that is no
        // multiple of the chunk.
        for (std::size_t off = 0; off < out->size(); off += 16384) {
          auto w = co_await c->Write(std::span(*out).subspan(off, std::min<std::size_t>(16384, out->size() - off)));
          if (!w) co_return Unexpected(w.error());
        }
        co_return Result<void>();
      };
      auto reader = [](constant::Conn* c, std::vector<std::byte>* back) -> constant::Task<Result<void>> {
        co_return co_await transport::socks5::ReadFull(*c, *back);
      };
      using namespace boost::asio::experimental::awaitable_operators;
      // Waits for both tasks, which point into out, back and the connection in this frame, so
      // nothing may leave the frame earlier. Failures arrive as values, so each result is checked.
      auto [w, r] = co_await (writer(c->get(), &out) && reader(c->get(), &back));
      (*c)->Close();
      if (!w) co_return Unexpected(w.error());
      if (!r) co_return Unexpected(r.error());
      if (back != out) co_return Unexpected(Error::New("echo differs"));
      co_return Result<void>();
    };
    auto e = runtime::RunSync(echo(*ob, &d));
    EXPECT_TRUE(e) << e.error().Message();

    // Hands the packet connection back open: closing it as soon as the writes return could cut off
    // packets still being retransmitted.
    auto udp = [](std::shared_ptr<adapter::outbound::Tuic> t,
                  NamespaceDialer* d) -> constant::Task<Result<constant::PacketConnPtr>> {
      auto m = std::make_shared<constant::Metadata>();
      m->DstIP = *netip::Addr::Parse("1.2.3.4");
      m->DstPort = 53;
      m->NetWork = constant::NetWork::UDP;
      auto pc = co_await t->ListenPacketWithDialer(context::Context::Background(), *d, m);
      if (!pc) co_return Unexpected(pc.error());
      auto to = constant::MakeUDPAddr(m->AddrPort());
      for (int i = 0; i < 20; ++i) {
        const std::string msg = "q" + std::to_string(i);
        if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(msg)), to); !w)
          co_return Unexpected(w.error());
      }
      co_return std::move(*pc);
    };
    auto pc = runtime::RunSync(udp(*ob, &d));
    ASSERT_TRUE(pc) << pc.error().Message();
    std::size_t got = 0;
    // Lost packets may take longer than one wait, so up to four are made, ending early once 20 are
    // in. got takes the latest size and is not a running sum.
    for (int round = 0; round < 4 && got < 20; ++round) got = tunnel.WaitUDP(20).size();
    EXPECT_EQ(got, 20u);
    (*pc)->Close();
    EXPECT_TRUE(tunnel.WaitActive(0));
    EXPECT_TRUE((*l)->Close());
  }
}

}  // namespace
}  // namespace veyra::listener::tuic
