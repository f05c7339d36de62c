/*
 * Runs the version 4 server handler against a fake connection, feeding it raw command bytes as
 * messages, unidirectional streams and a piped TCP stream. The tests follow the authentication
 * verdict, which is reached once by token or timeout, and what it does to waiting streams and
 * later packets. They also check when reply handles of an association stop working. The fixture
 * collects the packets handed to the UDP callback so that replies can be tried later.
 */
#include "engine/transport/tuic/v4/server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/net/pipe.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::tuic::v4 {
namespace {

namespace asio = boost::asio;
using ::veyra::transport::testing::Bytes;
using ::veyra::transport::testing::Hex;

// Records datagrams and the last close with a running count. Unidirectional streams are accepted
// but not kept.
class FakeConn final : public ServerConnection {
 public:
  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  Result<void> SendDatagram(std::span<const std::byte> d) override {
    std::lock_guard lock(mu);
    datagrams.emplace_back(d.begin(), d.end());
    return {};
  }
  Task<Result<void>> SendUniStream(std::span<const std::byte>) override { co_return Result<void>(); }
  constant::Addr LocalAddr() const override { return constant::MakeUDPAddr(*netip::AddrPort::Parse("127.0.0.1:443")); }
  constant::Addr RemoteAddr() const override { return constant::MakeUDPAddr(*netip::AddrPort::Parse("127.0.0.1:9")); }
  void CloseWithError(std::uint64_t c, std::string r) override {
    std::lock_guard lock(mu);
    code = c;
    reason = std::move(r);
    ++closes;
  }
  Task<Result<std::vector<std::byte>>> Export(std::span<const std::byte>, std::span<const std::byte>,
                                        std::size_t n) override {
    co_return std::vector<std::byte>(n);
  }
  std::mutex mu;
  std::vector<std::vector<std::byte>> datagrams;
  std::uint64_t code = 0;
  std::string reason;
  int closes = 0;
};

// Hashes the text just as the fixture does for its configured tokens, so equal texts authenticate.
std::vector<std::byte> Auth(std::string_view text) {
  pool::Buffer b;
  NewAuthenticate(GenTKN(text)).WriteTo(b);
  return {b.Bytes().begin(), b.Bytes().end()};
}

std::vector<std::byte> Datagram(std::uint32_t assoc, std::uint8_t type = kAddrIPv4) {
  pool::Buffer b;
  Address a = NewAddressAddrPort(*netip::AddrPort::Parse("8.8.8.8:53"));
  // Another type loses its address bytes but keeps port 53, the form an unlisted type has on the
  // wire.
  if (type != kAddrIPv4) {
    a.type = type;
    a.addr.clear();
  }
  NewPacket(assoc, 3, a, Bytes("abc")).WriteTo(b);
  return {b.Bytes().begin(), b.Bytes().end()};
}

// Accepts the tokens of "a" and "b". The UDP callback captures this object, so the fixture has to
// outlive the handler's calls.
struct Fixture {
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  std::shared_ptr<ServerOption> opt = std::make_shared<ServerOption>();
  std::shared_ptr<ServerHandler> h;
  std::mutex mu;
  std::vector<std::string> udpDst;
  std::vector<constant::UDPPacketPtr> udp;
  Fixture() {
    opt->Tokens = {GenTKN("a"), GenTKN("b")};
    opt->HandleTcpFn = [](constant::StreamPtr, socks5::Addr, std::string) -> Task<Result<void>> {
      co_return Result<void>();
    };
    opt->HandleUdpFn = [this](socks5::Addr a, constant::UDPPacketPtr p, std::string) -> Task<Result<void>> {
      std::lock_guard lock(mu);
      udpDst.push_back(Hex(a.Bytes()));
      udp.push_back(std::move(p));
      co_return Result<void>();
    };
    // The "U" turns up in the local address of each association, as in "tuic-U-7".
    h = std::make_shared<ServerHandler>(opt, conn, "U");
  }
};

TEST(TuicV4ServerTest, CommandsAndAssociations) {
  Fixture f;
  EXPECT_TRUE(runtime::RunSync(f.h->HandleUniStream(Bytes({4, 4}))));  // Heartbeat: silent
  // Uses the second configured token, so a match beyond the first entry is covered.
  ASSERT_TRUE(runtime::RunSync(f.h->HandleUniStream(Auth("b"))));
  EXPECT_TRUE(f.h->AuthOk());
  f.h->HandleTimeout();  // decided already: nothing
  EXPECT_EQ(f.conn->closes, 0);

  // The same two bytes that passed on a stream are an error as a message.
  auto hb = runtime::RunSync(f.h->HandleMessage(Bytes({4, 4})));
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().Message(), "error command type: Heartbeat");

  ASSERT_TRUE(runtime::RunSync(f.h->HandleMessage(Datagram(7))));
  // Same association, but with the unlisted address type 7.
  ASSERT_TRUE(runtime::RunSync(f.h->HandleMessage(Datagram(7, 7))));
  ASSERT_EQ(f.udp.size(), 2u);
  // Type 1, the four address bytes, then port 53 as 00 35.
  EXPECT_EQ(f.udpDst[0], "01 08 08 08 08 00 35");
  EXPECT_EQ(f.udpDst[1], "00 00 35");  // type 7: SOCKS type 0, then the port
  EXPECT_EQ(f.udp[0]->LocalAddr()->String(), "tuic-U-7");
  EXPECT_EQ(f.udp[0]->LocalAddr()->Network(), "tuic");
  auto to = constant::MakeUDPAddr(*netip::AddrPort::Parse("8.8.8.8:53"));
  ASSERT_TRUE(runtime::RunSync(f.udp[0]->WriteBack(Bytes("r"), to)));

  // Dissociating 7 ends the replies of both packets received under it. A later packet with the
  // same id starts afresh, and its reply works.
  ASSERT_TRUE(runtime::RunSync(f.h->HandleUniStream(Bytes({4, 3, 0, 0, 0, 7}))));
  for (auto& p : f.udp) EXPECT_FALSE(runtime::RunSync(p->WriteBack(Bytes("r"), to)));
  ASSERT_TRUE(runtime::RunSync(f.h->HandleMessage(Datagram(7))));
  ASSERT_EQ(f.udp.size(), 3u);
  EXPECT_TRUE(runtime::RunSync(f.udp[2]->WriteBack(Bytes("r"), to)));
}

TEST(TuicV4ServerTest, ConnectWaitsForTheVerdict) {
  for (bool right : {true, false}) {
    Fixture f;
    auto [client, server] = net::Pipe(runtime::DefaultExecutor());
    auto done = asio::co_spawn(runtime::DefaultExecutor(), f.h->HandleStream(std::move(server)),
                               asio::use_future);
    auto connect = Bytes({4, 1, 1, 1, 2, 3, 4, 1, 0xbb});
    ASSERT_TRUE(runtime::RunSync(client->Write(connect)));
    // The Connect has been sent but no token yet, so the handler must still be waiting.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // "z" is not among the configured tokens.
    ASSERT_TRUE(runtime::RunSync(f.h->HandleUniStream(Auth(right ? "a" : "z"))));
    std::byte resp[3];
    auto r = runtime::RunSync(socks5::ReadFull(*client, resp));
    if (right) {
      ASSERT_TRUE(r);
      // Version 4, the Response type 0xff, then 0 for success.
      EXPECT_EQ(Hex(resp), "04 ff 00");
    } else {
      EXPECT_FALSE(r);  // closed without a Response
      EXPECT_EQ(f.conn->code, 0xFFFFFFF1u);
      EXPECT_EQ(f.conn->reason, "AuthenticationFailed");
    }
    // Holds for both verdicts: a refused login shows on the connection, not in this stream's
    // result.
    EXPECT_TRUE(done.get());
  }
}

TEST(TuicV4ServerTest, TimeoutRefusesLaterAuthentication) {
  Fixture f;
  // The timeout comes first and settles the verdict as a refusal.
  f.h->HandleTimeout();
  EXPECT_EQ(f.conn->code, 0xFFFFFFF2u);
  EXPECT_EQ(f.conn->reason, "AuthenticationTimeout");
  // The right token is read without error but no longer changes the verdict.
  ASSERT_TRUE(runtime::RunSync(f.h->HandleUniStream(Auth("a"))));
  EXPECT_FALSE(f.h->AuthOk());
  // The packet is dropped quietly: the call succeeds, yet the UDP callback does not run.
  ASSERT_TRUE(runtime::RunSync(f.h->HandleMessage(Datagram(1))));
  EXPECT_TRUE(f.udp.empty());
  // Neither late command closes the connection a second time.
  EXPECT_EQ(f.conn->closes, 1);
}

}  // namespace
}  // namespace veyra::transport::tuic::v4
