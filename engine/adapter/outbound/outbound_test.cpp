/*
 * Tests the direct, reject and DNS outbounds together with what they share in Base: dial options,
 * SOCKS addresses, rates, REALITY options and name resolution. The asynchronous tests run a
 * coroutine under RunSync and use EXPECT with co_return, since gtest's ASSERT macros contain a
 * plain return that a coroutine may not have. Waiting is replaced by a sleeper passed to
 * NewRejectDrop, and lookups by OneNameResolver, which is installed in global slots that each test
 * restores.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/direct.h"
#include "engine/adapter/outbound/dns.h"
#include "engine/adapter/outbound/reject.h"
#include "engine/common/net/pipe.h"
#include "engine/common/runtime/sync.h"
#include "engine/common/utils/uuid.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"

namespace veyra::adapter::outbound {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;

// asio::use_awaitable is tied to any_io_executor, and a coroutine can await only those of its own
// executor type, so the token names the executor explicitly.
auto Token() { return asio::use_awaitable_t<constant::Executor>(); }

// Makes new metadata on each call, which matters because a dial may write into it. A bad address
// is reported by EXPECT, as ASSERT needs a function that returns void.
MetadataPtr To(const std::string& hostport) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(m->SetRemoteAddress(hostport));
  return m;
}

TEST(Base, DialOptionsFollowTheCallersInFixedOrder) {
  BaseParams p;
  p.Interface = "en0";
  p.Prefer = constant::NewDNSPrefer("ipv6-prefer");
  p.TFO = true;
  Base b(p);
  // Options are applied in order and a later one overrides an earlier one. The caller's come
  // first, so the base's interface replaces "caller".
  auto opts = b.GetDialOptions({component::dialer::WithInterface("caller")});
  ASSERT_EQ(opts.size(), 4u);  // caller, interface, prefer, TFO; no mark, no MPTCP
  auto o = component::dialer::ApplyOptions(opts);
  EXPECT_EQ(o.interfaceName, "en0");  // the base wins over the caller
  EXPECT_EQ(o.prefer, 6);
  EXPECT_TRUE(o.tfo);
  EXPECT_FALSE(o.mpTcp);
  // An upper-case word is not a family rule.
  EXPECT_EQ(constant::NewDNSPrefer("IPV4"), constant::DNSPrefer::DualStack);
  // An "only" rule lands in network and restricts the family, while the "prefer" rule above lands
  // in prefer and leaves network for others to set.
  auto single = Base({.Prefer = constant::DNSPrefer::IPv4Only}).GetDialOptions();
  EXPECT_EQ(component::dialer::ApplyOptions(single).network, 4);
}

TEST(Base, IdentityAndDefaults) {
  Base b({.Name = "srv", .Addr = "[2001:db8::1]:443", .Type = constant::AdapterType::Http});
  auto id = b.Id();
  // The id has to stay the same over the life of the object, since it also appears in the JSON
  // below.
  EXPECT_EQ(b.Id(), id);
  EXPECT_EQ(utils::UUID::Parse(id)->Version(), 6);
  EXPECT_EQ(*b.MarshalJSON(), R"({"type":"Http","id":")" + id + R"("})");
  EXPECT_EQ(static_cast<int>(b.SupportWithDialer()), 255);
  // Base itself refuses to dial; an outbound that can dial overrides this.
  auto r = runtime::RunSync(b.DialContext(context::Context::Background(), To("a.b:1"), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no support");

  // Connections carry the server's host as their remote destination and [name] as chain.
  auto [a, c] = net::Pipe();
  auto conn = NewConn(std::move(a), b);
  // The port and the brackets are removed: "[2001:db8::1]:443" becomes "2001:db8::1".
  EXPECT_EQ(conn->RemoteDestination(), "2001:db8::1");
  EXPECT_EQ(conn->Chains(), constant::Chain{"srv"});
  // Chains grow at the end, so the outbound that made the connection stays first and the groups
  // around it follow.
  conn->AppendToChains(Base({.Name = "group"}));
  EXPECT_EQ(conn->Chains(), (constant::Chain{"srv", "group"}));
  EXPECT_EQ(ParseRemoteDestination(""), "");
}

// The layout is one type byte, the address, then the port with its high byte first. Type 1 is
// IPv4, 3 a host name with a length byte before it, and 4 IPv6.
TEST(Base, SocksAddress) {
  constant::Metadata v4;
  v4.DstIP = *netip::Addr::Parse("1.2.3.4");
  v4.DstPort = 53;
  EXPECT_EQ(*SerializesSocksAddr(v4), (Bytes{1, 1, 2, 3, 4, 0, 53}));

  constant::Metadata host;
  host.Host = "example.com";
  host.DstPort = 443;
  Bytes want{3, 11};
  for (char ch : std::string("example.com")) want.push_back(static_cast<std::uint8_t>(ch));
  // Port 443 is 1 * 256 + 187.
  want.push_back(1);
  want.push_back(187);
  EXPECT_EQ(*SerializesSocksAddr(host), want);

  constant::Metadata v6;
  v6.DstIP = *netip::Addr::Parse("2001:db8::1");
  v6.DstPort = 80;
  auto b6 = *SerializesSocksAddr(v6);
  // One type byte, 16 address bytes and 2 port bytes make 19. Index 16 is thus the last address
  // byte, the 1 in "::1".
  ASSERT_EQ(b6.size(), 19u);
  EXPECT_EQ(b6[0], 4);
  EXPECT_EQ(b6[16], 1);

  // 255 bytes still fit the length byte; 256 do not.
  host.Host = std::string(255, 'a');
  EXPECT_TRUE(SerializesSocksAddr(host));
  host.Host = std::string(256, 'a');
  auto bad = SerializesSocksAddr(host);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "host name of 256 bytes is too long for a SOCKS address");
}

// A bare number counts as megabits: 50 * 1000000 / 8 = 6250000. A small b means bits and is
// divided by 8, while a capital B means bytes, so "10 MBps" stays 10000000. Prefixes are decimal,
// and a negative number or an unknown unit gives 0 rather than an error. The Tbps case does not
// fit 32 bits.
TEST(Base, StringToBps) {
  struct Case {
    const char* in;
    std::uint64_t want;
  } cases[] = {
      {"", 0},
      {"50", 6250000},
      {"50 Mbps", 6250000},
      {"100", 12500000},
      {"+5", 625000},
      {"-5", 0},
      {"10 MBps", 10000000},
      {"1Kbps", 125},
      {"1 Gbps", 125000000},
      {"1 gbps", 0},  // unit letters are upper case only
      {"20 Mbit", 0},
      {"3 Tbps", 375000000000},
      {"7bps", 0},  // 7 bits, divided by 8
      {"8Bps", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToBps(c.in), c.want) << c.in;
}

// The key is base64url without padding. Its 43 characters carry 258 bits, enough for 32 bytes,
// while 44 would decode to 33. The characters + and / belong to the standard alphabet and are
// refused. A short ID is hex of at most 8 bytes, so 18 digits, an odd count and letters outside
// hex all fail.
TEST(Base, RealityOptions) {
  const std::string key43(43, 'A');  // 32 zero bytes are a valid X25519 encoding to decode
  struct Case {
    std::string key, sid, err;
  } cases[] = {
      {key43, "0123456789abcdef", ""},
      {key43, "", ""},
      {key43 + "A", "", "invalid REALITY public key"},
      {std::string(42, 'A') + "+", "", "invalid REALITY public key"},
      {std::string(42, 'A') + "/", "", "invalid REALITY public key"},
      {key43, "0123456789abcdef01", "invalid REALITY short ID"},
      {key43, "abc", "invalid REALITY short ID"},
      {key43, "zz", "invalid REALITY short ID"},
  };
  for (const auto& c : cases) {
    auto r = RealityOptions{c.key, c.sid}.Parse();
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_TRUE(r->has_value());
      // A missing short ID becomes eight zero bytes. The 16-digit one fills the array, and its
      // last pair "ef" sits at index 7.
      if (c.sid.empty())
        EXPECT_EQ((*r)->ShortID, (std::array<std::uint8_t, 8>{}));
      else
        EXPECT_EQ((*r)->ShortID[7], 0xef);
    } else {
      ASSERT_FALSE(r) << c.key << " " << c.sid;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  // With nothing configured, Parse succeeds but holds no value. Callers have to check both levels
  // to tell "not in use" from "wrong".
  auto none = RealityOptions{}.Parse();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(Reject, RejectEndsAtOnceAndSwallowsPackets) {
  runtime::RunSync([]() -> Task<void> {
    auto r = NewReject();
    auto c = co_await r->DialContext(context::Context::Background(), To("x.y:1"), {});
    // The dial succeeds; the rejection shows only as end-of-file at the first read.
    EXPECT_TRUE(c);
    std::byte buf[8];
    auto n = co_await (*c)->Read(buf);
    EXPECT_TRUE(!n && n.error().Is(ErrEOF()));
    EXPECT_EQ((*c)->RemoteDestination(), "");

    auto pc = co_await r->ListenPacketContext(context::Context::Background(), To("x.y:1"), {});
    EXPECT_TRUE(pc);
    EXPECT_EQ((*pc)->LocalAddr()->RawAddr()->String(), "0.0.0.0:0");
    // The full size is reported although the packet goes nowhere, and a null destination is
    // accepted.
    auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(buf)), nullptr);
    EXPECT_EQ(*w, sizeof buf);
    auto rd = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(!rd && rd.error().Is(ErrEOF()));
    EXPECT_EQ(NewPass()->Type(), constant::AdapterType::Pass);
  }());
}

// Drop accepts the dial and then keeps the reader waiting before end-of-file. The wait is
// injected, so the test can check its length without spending it.
TEST(Reject, DropHoldsTheReaderForAMinute) {
  runtime::RunSync([]() -> Task<void> {
    // The test's clock: records the wait asked for and ends it when the test says so.
    std::optional<std::chrono::steady_clock::duration> asked;
    // Null until the read has reached the sleeper, which is how the clock coroutine below knows
    // that the wait has begun.
    std::shared_ptr<asio::steady_timer> gate;
    auto sleeper = [&](std::chrono::steady_clock::duration d) -> Task<void> {
      asked = d;
      // The timer serves as an event: the hour is not meant to pass, and cancel() ends the wait.
      gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                  std::chrono::hours(1));
      boost::system::error_code ec;
      // Cancelling completes the wait with an error. redirect_error puts it into ec; otherwise it
      // would be thrown through the read.
      co_await gate->async_wait(asio::redirect_error(Token(), ec));
    };
    auto drop = NewRejectDrop(sleeper);
    EXPECT_EQ(drop->Type(), constant::AdapterType::RejectDrop);
    auto c = co_await drop->DialContext(context::Context::Background(), To("x.y:1"), {});
    bool done = false;
    auto reader = [&]() -> Task<void> {
      std::byte buf[8];
      auto n = co_await (*c)->Read(buf);
      EXPECT_TRUE(!n && n.error().Is(ErrEOF()));
      done = true;
    };
    auto clock = [&]() -> Task<void> {
      while (!gate) co_await asio::post(co_await asio::this_coro::executor, Token());
      // Ten more turns of the executor give a reader that ended too soon the time to set done
      // before it is checked.
      for (int i = 0; i < 10; ++i) co_await asio::post(co_await asio::this_coro::executor, Token());
      EXPECT_FALSE(done);
      EXPECT_EQ(*asked, std::chrono::seconds(60));
      gate->cancel();  // the minute is over
    };
    // The two must run together, because the reader can finish only after the clock has cancelled
    // the timer.
    co_await (reader() && clock());
    EXPECT_TRUE(done);
  }());
}

// A query for "a." type A, id 0x1234.
const Bytes kQuery = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1};

// Sends one packet too long to be a query and one real query, and reads one answer. Had the long
// packet been answered, that answer would come first and fail the checks on the ID.
TEST(Dns, PacketConnAnswersFromTheQueriedAddress) {
  runtime::RunSync([]() -> Task<void> {
    auto dns = NewDnsWithOption({{}, "dns-out"});
    auto pc =
        co_await dns->ListenPacketContext(context::Context::Background(), To("1.1.1.1:53"), {});
    EXPECT_TRUE(pc);
    // The local address is fixed, and its network is the outbound's name.
    EXPECT_EQ((*pc)->LocalAddr()->RawAddr()->String(), "127.0.0.1:53");
    EXPECT_EQ((*pc)->LocalAddr()->Network(), "dns-out");

    // Too long for a query: reported written, never answered.
    Bytes big(3000);
    auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(big)), nullptr);
    EXPECT_EQ(*w, 3000u);

    auto to = constant::MakeUDPAddr(*netip::AddrPort::Parse("1.1.1.1:53"));
    w = co_await (*pc)->WriteTo(std::as_bytes(std::span(kQuery)), to);
    EXPECT_EQ(*w, kQuery.size());
    std::byte buf[2048];
    auto r = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(r);
    if (!r) co_return;
    // 12 bytes is the length of a DNS header. What the answer says depends on the resolver at
    // hand, so only the header's presence and the echoed ID are checked.
    EXPECT_GE(r->first, 12u);
    EXPECT_EQ(buf[0], std::byte{0x12});
    EXPECT_EQ(buf[1], std::byte{0x34});
    // The answer seems to come from the address the query was sent to, as a client that checks the
    // source expects.
    EXPECT_EQ(r->second->String(), "1.1.1.1:53");
    (*pc)->Close();
  }());
}

TEST(Dns, CloseEndsAPendingRead) {
  runtime::RunSync([]() -> Task<void> {
    auto pc = NewDnsPacketConn();
    auto reader = [&]() -> Task<void> {
      auto r = co_await pc->WaitReadFrom();
      EXPECT_TRUE(!r && r.error().Is(ErrNetClosing()));
    };
    auto closer = [&]() -> Task<void> {
      // The reader is started first, and this one turn makes sure it is already waiting when Close
      // comes.
      co_await asio::post(co_await asio::this_coro::executor, Token());
      pc->Close();
    };
    co_await (reader() && closer());
    // After Close a write fails too, instead of being reported as done like an oversized packet.
    auto w = co_await pc->WriteTo(std::as_bytes(std::span(kQuery)), nullptr);
    EXPECT_TRUE(!w && w.error().Is(ErrNetClosing()));
  }());
}

TEST(Dns, StreamRelaysLengthPrefixedMessages) {
  runtime::RunSync([]() -> Task<void> {
    auto dns = NewDnsWithOption({{}, "dns-out"});
    auto c = co_await dns->DialContext(context::Context::Background(), To("1.1.1.1:53"), {});
    EXPECT_TRUE(c);
    // DNS over a stream puts a two-byte length, high byte first, before each message. The query
    // has 19 bytes, so the prefix is 0, 19 and setting the low byte is enough.
    Bytes framed(2 + kQuery.size());
    framed[1] = static_cast<std::uint8_t>(kQuery.size());
    std::copy(kQuery.begin(), kQuery.end(), framed.begin() + 2);
    EXPECT_TRUE(co_await (*c)->Write(std::as_bytes(std::span(framed))));
    std::byte buf[512];
    std::size_t got = 0;
    // A read may return less than asked for. The loop collects the length prefix and the ID, 4
    // bytes, before looking at them.
    while (got < 4) {
      auto n = co_await (*c)->Read(std::span(buf).subspan(got));
      EXPECT_TRUE(n);
      // EXPECT does not stop the coroutine, and without this return a failed read would loop for
      // ever.
      if (!n) co_return;
      got += *n;
    }
    // The ID follows the prefix, hence indexes 2 and 3.
    EXPECT_EQ(buf[2], std::byte{0x12});
    EXPECT_EQ(buf[3], std::byte{0x34});
    (*c)->Close();
  }());
}

TEST(Direct, RefusesAConnectionLoopedBackFromItsOwn) {
  runtime::RunSync([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free one. Nothing accepts: the kernel completes the
    // handshake from the listen queue, which is enough for the dial to succeed.
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto target = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    auto direct = NewDirect();
    EXPECT_TRUE(direct->IsL3Protocol(constant::Metadata{}));
    auto first = co_await direct->DialContext(context::Context::Background(), To(target), {});
    EXPECT_TRUE(first);
    if (!first) co_return;
    EXPECT_EQ((*first)->Chains(), constant::Chain{"DIRECT"});
    // A direct connection has no proxy server that could be named here.
    EXPECT_EQ((*first)->RemoteDestination(), "");

    // The engine sees a connection coming from DIRECT's own socket.
    auto looped = To(target);
    auto local = *constant::EndpointOf((*first)->LocalAddr());
    // Source address and port together identify the connection, so both are copied from the socket
    // of the first dial.
    looped->SrcIP = local.addr();
    looped->SrcPort = local.port();
    auto refused = co_await direct->DialContext(context::Context::Background(), looped, {});
    EXPECT_FALSE(refused);
    if (refused) co_return;
    EXPECT_EQ(refused.error().Message(), "reject loopback connection to: " + target);

    (*first)->Close();
    first->reset();
    // Once the first connection is gone, its source port may belong to any other program, so the
    // same metadata has to be let through.
    auto again = co_await direct->DialContext(context::Context::Background(), looped, {});
    EXPECT_TRUE(again) << again.error().Message();
  }());
}

// Knows one name; every other lookup fails.
class OneNameResolver final : public component::resolver::Resolver {
 public:
  void ClearCache() override {}
  Task<Result<dnsmsg::Msg>> ExchangeContext(context::Context, dnsmsg::Msg) override {
    co_return Unexpected(Error::New("no exchange"));
  }
  bool Invalid() const override { return true; }
  Task<Result<component::resolver::Addrs>> LookupIP(context::Context, std::string host) override {
    // The failure for other names lets a test see whether the error path was taken.
    if (host != "udp.test") co_return Unexpected(Error::New("no such host"));
    co_return component::resolver::Addrs{*netip::Addr::Parse("127.0.0.1")};
  }
  // The one address it knows is IPv4, so the general lookup serves here as well.
  Task<Result<component::resolver::Addrs>> LookupIPv4(context::Context c, std::string h) override {
    return LookupIP(c, h);
  }
  // Succeeds with an empty list instead of failing, so callers meet the case "no address of this
  // family".
  Task<Result<component::resolver::Addrs>> LookupIPv6(context::Context, std::string) override {
    co_return component::resolver::Addrs{};
  }
  void ResetConnection() override {}
};

TEST(Direct, UdpResolvesTheHostWithTheDirectResolver) {
  // The resolver is global to the process, so the old one is kept and put back for the tests that
  // follow.
  auto prev = component::resolver::DirectHostResolver();
  component::resolver::SetDirectHostResolver(std::make_shared<OneNameResolver>());
  runtime::RunSync([]() -> Task<void> {
    auto direct = NewDirect();
    // Kept in a variable because the test reads the resolved address back from it.
    auto m = To("udp.test:5353");
    auto pc = co_await direct->ListenPacketContext(context::Context::Background(), m, {});
    EXPECT_TRUE(pc) << pc.error().Message();
    EXPECT_EQ(m->DstIP.String(), "127.0.0.1");  // written back for the caller
    if (pc) {
      EXPECT_EQ((*pc)->Chains(), constant::Chain{"DIRECT"});
      EXPECT_EQ((*pc)->LocalAddr()->Network(), "DIRECT");
      (*pc)->Close();
    }
    auto bad = co_await direct->ListenPacketContext(context::Context::Background(),
                                                    To("other.test:53"), {});
    EXPECT_FALSE(bad);
    if (!bad) {
      // The resolver's own "no such host" is replaced by this fixed text.
      EXPECT_EQ(bad.error().Message(), "can't resolve ip");
    }
  }());
  component::resolver::SetDirectHostResolver(prev);
}

// Covers the lookup of a proxy server's own address, which has a resolver slot separate from the
// one for direct destinations.
TEST(Base, ResolveUDPAddrUsesTheProxyServerResolver) {
  auto prev = component::resolver::ProxyServerHostResolver();
  component::resolver::SetProxyServerHostResolver(std::make_shared<OneNameResolver>());
  auto bg = context::Context::Background();
  auto ok = runtime::RunSync(ResolveUDPAddr(bg, "udp", "udp.test:8053"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->String(), "127.0.0.1:8053");
  // The preference asks for IPv6, but the resolver has none, so the IPv4 address is used.
  auto v4 = runtime::RunSync(
      ResolveUDPAddrWithPrefer(bg, "udp", "udp.test:53", constant::DNSPrefer::IPv6Prefer));
  ASSERT_TRUE(v4);  // no IPv6 answer: the first address
  EXPECT_EQ(v4->String(), "127.0.0.1:53");
  // The "only" rule has no such fallback, and the same name fails.
  EXPECT_FALSE(runtime::RunSync(
      ResolveUDPAddrWithPrefer(bg, "udp", "udp.test:53", constant::DNSPrefer::IPv6Only)));
  EXPECT_FALSE(runtime::RunSync(ResolveUDPAddr(bg, "udp", "no-port")));
  component::resolver::SetProxyServerHostResolver(prev);
}

TEST(Reject, DropReadDeadlineEndsTheCallersWait) {
  runtime::RunSync([]() -> Task<void> {
    // Nobody cancels this timer before the read returns, so only the deadline of 20 milliseconds
    // can end the read.
    auto gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     std::chrono::hours(1));
    // The gate is captured by value because the sleeper may still be waiting on it after the
    // caller's read has returned.
    auto drop = NewRejectDrop([gate](std::chrono::steady_clock::duration) -> Task<void> {
      boost::system::error_code ec;
      co_await gate->async_wait(asio::redirect_error(Token(), ec));
    });
    auto c = co_await drop->DialContext(context::Context::Background(), To("x.y:1"), {});
    (*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    std::byte buf[8];
    auto n = co_await (*c)->Read(buf);
    EXPECT_TRUE(!n && n.error().Is(ErrTimeout())) << (n ? "read" : n.error().Message());
    // The deadline ended the caller's wait but not the sleeper behind it, which would otherwise
    // hold on for the rest of the hour.
    gate->cancel();  // let the held read run out
    c->reset();
  }());
}

}  // namespace
}  // namespace veyra::adapter::outbound
