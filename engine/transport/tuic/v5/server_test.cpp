/*
 * Drives ServerHandler with hand-built TUIC messages over a fake connection and checks what
 * reaches the TCP and UDP callbacks. A Fixture ties one handler to one FakeConn; Auth makes the
 * message that settles the verdict, and PacketBytes makes the UDP traffic. Work sent before the
 * verdict is spawned, since it stays suspended until authentication or a timeout, while work
 * expected to finish at once runs through RunSync. Results are read from the fixture's vectors and
 * from the close code, reason and datagrams recorded by the connection.
 */
#include "engine/transport/tuic/v5/server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "engine/common/quic/errors.h"
#include "engine/common/runtime/sync.h"
#include "engine/common/utils/uuid.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::tuic::v5 {
namespace {

namespace asio = boost::asio;
using ::veyra::transport::testing::Bytes;
using ::veyra::transport::testing::Cat;

// A connection whose exporter depends on a per-connection salt, so tokens only match where they
// were made.
class FakeConn final : public ServerConnection {
 public:
  explicit FakeConn(std::uint8_t salt) : salt(salt) {}
  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  Result<void> SendDatagram(std::span<const std::byte> d) override {
    // Guards the recorded datagrams and close details, which handler tasks may write from executor
    // threads.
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
  Task<Result<std::vector<std::byte>>> Export(std::span<const std::byte> label,
                                        std::span<const std::byte> ctx, std::size_t n) override {
    std::vector<std::byte> out(n);
    for (std::size_t i = 0; i < n; ++i)
      out[i] = std::byte(salt) ^ label[i % label.size()] ^ std::byte(i) ^
               (ctx.empty() ? std::byte{0} : ctx[i % ctx.size()]);
    co_return out;
  }

  std::uint8_t salt;
  std::mutex mu;
  std::vector<std::vector<std::byte>> datagrams;
  std::uint64_t code = 0;
  std::string reason;
  // Counted, not just flagged, so a second close after the first verdict would show.
  int closes = 0;
};

// Differs from the all-zero UUID in its last byte only; the zero one serves as the unknown user.
const std::array<std::byte, 16> kUser = [] {
  std::array<std::byte, 16> u{};
  u[15] = std::byte{1};
  return u;
}();

// One authenticated-or-not connection with its recorders. The callbacks capture this, so a Fixture
// has to stay in place and outlive the tasks it spawns.
struct Fixture {
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>(1);
  std::shared_ptr<ServerOption> opt = std::make_shared<ServerOption>();
  std::shared_ptr<ServerHandler> h;
  // Spawned tasks share this strand, so they start in the order they were queued and do not run at
  // the same moment.
  asio::strand<asio::any_io_executor> ex = asio::make_strand(runtime::DefaultExecutor());
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> tcp;  // destination, user
  std::vector<constant::UDPPacketPtr> udp;
  std::vector<std::string> udpDst;

  Fixture() {
    opt->Users[kUser] = "pw";
    opt->HandleTcpFn = [this](constant::StreamPtr, socks5::Addr a, std::string u) -> Task<Result<void>> {
      std::lock_guard lock(mu);
      tcp.emplace_back(a.String(), u);
      co_return Result<void>();
    };
    opt->HandleUdpFn = [this](socks5::Addr a, constant::UDPPacketPtr p, std::string) -> Task<Result<void>> {
      std::lock_guard lock(mu);
      udpDst.push_back(a.String());
      udp.push_back(std::move(p));
      co_return Result<void>();
    };
    h = std::make_shared<ServerHandler>(opt, conn, "U");
  }
  // Builds an Authenticate message valid for the connection `on`. The token comes from a temporary
  // FakeConn with the same salt, which gives equal exporter output without touching the recorded
  // state of `on`. Passing a connection with another salt, or another password, yields a
  // well-formed message whose token does not match.
  std::vector<std::byte> Auth(const FakeConn& on, std::array<std::byte, 16> uuid = kUser,
                              std::string_view pw = "pw") {
    FakeConn c(on.salt);
    auto t = runtime::RunSync(ConnectionToken(c, uuid, std::string(pw)));
    pool::Buffer b;
    NewAuthenticate(uuid, *t).WriteTo(b);
    // Copied out because the buffer ends with this function.
    return {b.Bytes().begin(), b.Bytes().end()};
  }
  template <class T>
  std::future<T> Spawn(Task<T> t) {
    return asio::co_spawn(ex, std::move(t), asio::use_future);
  }
};

// Encodes one fragment of a UDP packet. Without withAddr the address is left default, as the
// fragment test does for index 1, whose destination is carried by index 0.
std::vector<std::byte> PacketBytes(std::uint16_t assoc, std::uint16_t id, std::uint8_t total,
                                   std::uint8_t index, std::vector<std::byte> data,
                                   bool withAddr = true) {
  Address a = withAddr ? NewAddressAddrPort(*netip::AddrPort::Parse("8.8.8.8:53")) : Address{};
  pool::Buffer b;
  // Taken before the call below, which also moves data away; argument evaluation order would not
  // guarantee the old size there.
  const auto n = std::uint16_t(data.size());
  NewPacket(assoc, id, total, index, n, std::move(a), std::move(data)).WriteTo(b);
  return {b.Bytes().begin(), b.Bytes().end()};
}

// Version 5, command 1 (Connect), address type 0 (domain), length 3, "a.b", then port 0x01bb =
// 443.
const auto kConnect = Bytes({5, 1, 0, 3, 0x61, 0x2e, 0x62, 1, 0xbb});

TEST(TuicV5ServerTest, ConnectHeldUntilVerdict) {
  struct Case {
    const char* name;
    std::array<std::byte, 16> uuid;
    std::string pw;
    bool ok;
  } cases[] = {
      {"right", kUser, "pw", true},
      {"wrong password", kUser, "nope", false},
      {"unknown user", {}, "pw", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto stream = std::make_unique<::veyra::transport::testing::ScriptStream>(kConnect);
    auto held = f.Spawn(f.h->HandleStream(std::move(stream)));
    // Still pending after 20 ms: the Connect waits for the verdict instead of reaching HandleTcpFn
    // or failing.
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout) << c.name;
    EXPECT_TRUE(runtime::RunSync(f.h->HandleUniStream(f.Auth(*f.conn, c.uuid, c.pw))));
    // The held stream's task ends without an error even on refusal; the refusal shows in the close
    // code and the empty tcp list.
    EXPECT_TRUE(held.get()) << c.name;
    EXPECT_EQ(f.h->AuthOk(), c.ok) << c.name;
    if (c.ok) {
      ASSERT_EQ(f.tcp.size(), 1u);
      EXPECT_EQ(f.tcp[0].first, "a.b:443");
      EXPECT_EQ(f.tcp[0].second, utils::UUID(std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}).String());
      EXPECT_EQ(f.conn->closes, 0);
    } else {
      EXPECT_TRUE(f.tcp.empty());
      EXPECT_EQ(f.conn->code, 0xFFFFFFF1u);
      EXPECT_EQ(f.conn->reason, "AuthenticationFailed");
    }
    // Later verdicts change nothing.
    f.h->HandleTimeout();
    // This message carries the right password, yet a connection already refused stays refused and
    // is not closed a second time.
    EXPECT_TRUE(runtime::RunSync(f.h->HandleUniStream(f.Auth(*f.conn))));
    EXPECT_EQ(f.h->AuthOk(), c.ok);
    EXPECT_EQ(f.conn->closes, c.ok ? 0 : 1);
  }
}

TEST(TuicV5ServerTest, TokenOfAnotherConnectionAndTimeout) {
  Fixture f;
  // Salt 2 against the fixture's 1: user and password are right, but the token was derived from a
  // different exporter.
  FakeConn other(2);
  EXPECT_TRUE(runtime::RunSync(f.h->HandleUniStream(f.Auth(other))));
  EXPECT_FALSE(f.h->AuthOk());
  EXPECT_EQ(f.conn->code, 0xFFFFFFF1u);

  Fixture g;
  // Nothing waits for this task to park, so the timeout may come before or after it starts; both
  // orders must end it without delivering the packet.
  auto parked = g.Spawn(g.h->HandleMessage(PacketBytes(7, 1, 1, 0, Bytes("x"))));
  g.h->HandleTimeout();
  EXPECT_TRUE(parked.get());
  EXPECT_TRUE(g.udp.empty());
  EXPECT_EQ(g.conn->code, 0xFFFFFFF2u);
  EXPECT_EQ(g.conn->reason, "AuthenticationTimeout");
}

TEST(TuicV5ServerTest, PacketsAssociationsAndDissociate) {
  Fixture f;
  // Authenticates first, so the messages below are handled at once instead of parking until a
  // verdict.
  ASSERT_TRUE(runtime::RunSync(f.h->HandleUniStream(f.Auth(*f.conn))));
  // Ignored: Heartbeat, a Connect datagram; a bad one errs.
  EXPECT_TRUE(runtime::RunSync(f.h->HandleMessage(Bytes({5, 4}))));
  EXPECT_TRUE(runtime::RunSync(f.h->HandleMessage(kConnect)));
  // A Packet command that stops after one byte of its association id.
  EXPECT_FALSE(runtime::RunSync(f.h->HandleMessage(Bytes({5, 2, 0}))));
  EXPECT_TRUE(f.udp.empty());

  // Two fragments on two tasks make one packet, once.
  auto a = f.Spawn(f.h->HandleMessage(PacketBytes(7, 9, 2, 1, Bytes("lo"), false)));
  // Index 1 was queued ahead of index 0, so "hel" + "lo" has to be joined by index, not arrival,
  // and the destination has to come from index 0.
  auto b = f.Spawn(f.h->HandleMessage(PacketBytes(7, 9, 2, 0, Bytes("hel"))));
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  ASSERT_EQ(f.udp.size(), 1u);
  EXPECT_EQ(f.udpDst[0], "8.8.8.8:53");
  auto& pkt = *f.udp[0];
  EXPECT_EQ(std::vector(pkt.Data().begin(), pkt.Data().end()), Bytes("hello"));
  // Made of the name "U" given to the handler and association id 7, which tells associations of
  // one connection apart.
  EXPECT_EQ(pkt.LocalAddr()->String(), "tuic-U-7");
  EXPECT_EQ(pkt.LocalAddr()->Network(), "tuic");

  // A reply goes out as a datagram of the association.
  auto reply = runtime::RunSync(pkt.WriteBack(Bytes("re"), constant::MakeUDPAddr(*netip::AddrPort::Parse("8.8.8.8:53"))));
  ASSERT_TRUE(reply) << reply.error().Message();
  ASSERT_EQ(f.conn->datagrams.size(), 1u);
  Reader r(f.conn->datagrams[0]);
  EXPECT_EQ(ReadPacket(r)->assocId, 7);

  // Dissociate (an unknown id is fine too); old replies fail, a new packet starts afresh.
  EXPECT_TRUE(runtime::RunSync(f.h->HandleUniStream(Bytes({5, 3, 0x12, 0x34}))));
  // The id is big-endian, so 0, 7 closes the association that pkt still refers to.
  EXPECT_TRUE(runtime::RunSync(f.h->HandleUniStream(Bytes({5, 3, 0, 7}))));
  // The closed association is reported even though the destination is null.
  EXPECT_TRUE(runtime::RunSync(pkt.WriteBack(Bytes("re"), nullptr)).error().Is(ErrNetClosing()));
  // Packets are accepted on unidirectional streams as well as in datagrams; the same id 7 now
  // opens a new association.
  EXPECT_TRUE(runtime::RunSync(f.h->HandleUniStream(PacketBytes(7, 1, 1, 0, Bytes("q")))));
  ASSERT_EQ(f.udp.size(), 2u);
  EXPECT_TRUE(runtime::RunSync(f.udp[1]->WriteBack(Bytes("re"), constant::MakeUDPAddr(*netip::AddrPort::Parse("8.8.8.8:53")))));
}

// Sends 300 packets before any verdict, each with its own association id, so no two are fragments
// of one packet or share an association. Parked ones stay pending, while those over the limit
// finish immediately.
TEST(TuicV5ServerTest, WorkParkedBeforeVerdictIsCapped) {
  Fixture f;
  std::vector<std::future<Result<void>>> tasks;
  for (int i = 0; i < 300; ++i)
    tasks.push_back(f.Spawn(f.h->HandleMessage(PacketBytes(std::uint16_t(i), 1, 1, 0, Bytes("x")))));
  // The strand runs them in order: the last one refused means every earlier one parked or refused.
  tasks.back().wait();
  int done = 0;
  for (auto& t : tasks)
    if (t.wait_for(std::chrono::seconds(0)) == std::future_status::ready) ++done;
  // Finished tasks are the refused ones. If the cap were 100, 200 would be done here and 100 still
  // waiting.
  EXPECT_EQ(done, 300 - int(kMaxParkedBeforeAuth));
  ASSERT_TRUE(runtime::RunSync(f.h->HandleUniStream(f.Auth(*f.conn))));
  // Refusal is not an error for the caller: parked and dropped messages both return success, and
  // only the udp count tells them apart.
  for (auto& t : tasks) EXPECT_TRUE(t.get());
  EXPECT_EQ(f.udp.size(), kMaxParkedBeforeAuth);
}

}  // namespace
}  // namespace veyra::transport::tuic::v5
