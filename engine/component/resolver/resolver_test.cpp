/*
 * Tests the lookups, the hosts table, the hosts-file cache, the system-DNS blacklist and the DNS
 * relay. Most cases install entries or a stub in the process-wide handles, run a coroutine to
 * completion and compare the result. Since those handles outlive a test, the fixture puts them
 * back afterwards. The relay is driven over a real loopback connection, and the last case queries
 * a dnsmasq process.
 */
#include "engine/component/resolver/resolver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/common/runtime/sync.h"
#include "engine/component/resolver/host.h"
#include "engine/component/resolver/hosts/hosts.h"
#include "engine/component/resolver/plain.h"
#include "tests/support/dnsmasq.h"

namespace veyra::component::resolver {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using json = nlohmann::ordered_json;
using context::Context;

// Dereferences the parse result unchecked, so s must be a valid address literal.
netip::Addr IP(const char* s) { return *netip::Addr::Parse(s); }

// A resolver that answers every lookup with a fixed list.
class FixedResolver : public Resolver {
 public:
  explicit FixedResolver(Addrs a) : a_(std::move(a)) {}
  void ClearCache() override {}
  Task<Result<dnsmsg::Msg>> ExchangeContext(Context, dnsmsg::Msg) override {
    co_return Unexpected("unused");
  }
  // Reports itself usable, so lookups call it and do not fall back to the system resolver.
  bool Invalid() const override { return true; }
  Task<Result<Addrs>> LookupIP(Context, std::string) override { co_return a_; }
  Task<Result<Addrs>> LookupIPv4(Context, std::string) override { co_return a_; }
  Task<Result<Addrs>> LookupIPv6(Context, std::string) override { co_return a_; }
  void ResetConnection() override {}

 private:
  Addrs a_;
};

class ResolverTest : public ::testing::Test {
 protected:
  // Puts back the values the process starts with; an entry or switch left behind would change the
  // outcome of later tests.
  void TearDown() override {
    SetDefaultHosts(nullptr);
    SetIPv6Disabled(true);
    SetUseSystemHosts(false);
    SetDefaultLocalServer(nullptr);
  }
  void InstallHosts(std::vector<std::pair<std::string, json>> entries) {
    auto h = std::make_shared<Hosts>();
    // The value is dereferenced unchecked, so entries must be valid. A failed ASSERT leaves only
    // this helper, before the table is installed; the calling test carries on.
    for (auto& [k, v] : entries) ASSERT_TRUE(h->Trie().Insert(k, *NewHostValue(v)));
    SetDefaultHosts(h);
  }
  template <class T>
  T Run(asio::awaitable<T> t) {
    return runtime::RunSync(std::move(t));
  }
};

TEST_F(ResolverTest, HostsSearchFollowsNameEntries) {
  InstallHosts({{"a.example", "b.example"}, {"b.example", "10.0.0.1"},
                {"loop1.example", "loop2.example"}, {"loop2.example", "loop1.example"}});
  auto h = DefaultHosts();
  // With false the search follows names to an address: a.example leads to b.example, which holds
  // 10.0.0.1.
  auto [v1, f1] = h->Search("a.example", false);
  EXPECT_TRUE(f1);
  EXPECT_EQ(v1.IPs, Addrs{IP("10.0.0.1")});
  // With true it stops at the first name entry and returns that name, b.example, without looking
  // up its address.
  auto [v2, f2] = h->Search("a.example", true);
  EXPECT_TRUE(f2);
  EXPECT_EQ(v2.Domain, "b.example");
  // b.example holds an address and not a name, so a search for a name finds nothing.
  auto [v3, f3] = h->Search("b.example", true);
  EXPECT_FALSE(f3);
  EXPECT_FALSE(v3.IsDomain);
  EXPECT_FALSE(h->Search("loop1.example", false).second);  // a cycle ends, not found
}

TEST_F(ResolverTest, NewHostValueForms) {
  // A name without a dot is refused. Messages are compared exactly, spelling included.
  EXPECT_EQ(NewHostValue("example").error().Message(), "invaild domain");
  // Dots at both ends are stripped before the name is stored.
  EXPECT_EQ(NewHostValue(".example.com.")->Domain, "example.com");
  // One element that is not an address rejects the whole array.
  EXPECT_FALSE(NewHostValue(json::array({"10.0.0.1", "x"})));
  auto one = NewHostValue(json::array({"10.0.0.1"}));
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->IsDomain);
  EXPECT_EQ(NewHostValue(5).error().Message(), "value format error, must be string or array");
  // A name value has no addresses to pick from, so asking for a random one is an error.
  EXPECT_EQ(NewHostValue("a.b")->RandIP().error().Message(), "value type is error");
}

TEST_F(ResolverTest, LookupsByFamily) {
  InstallHosts({{"dual.example", json::array({"10.0.0.2", "2001:db8::2"})}});
  Context ctx;
  // The null resolver is not reached in this test: each lookup ends at the hosts table, at a
  // literal or at an error before that.
  EXPECT_EQ(*Run(LookupIPv4WithResolver(ctx, "dual.example", nullptr)), Addrs{IP("10.0.0.2")});
  EXPECT_TRUE(Run(LookupIPv6WithResolver(ctx, "dual.example", nullptr)).error().Is(ErrIPv6Off()));
  // IPv6 is still off here, yet the combined lookup returns both addresses of the entry.
  EXPECT_EQ(Run(LookupIPWithResolver(ctx, "dual.example", nullptr))->size(), 2u);
  SetIPv6Disabled(false);
  EXPECT_EQ(*Run(LookupIPv6WithResolver(ctx, "dual.example", nullptr)), Addrs{IP("2001:db8::2")});

  // A mapped literal passes as IPv4 and keeps its mapped form instead of becoming 192.0.2.1.
  EXPECT_EQ(*Run(LookupIPv4WithResolver(ctx, "::ffff:192.0.2.1", nullptr)),
            Addrs{IP("::ffff:192.0.2.1")});
  EXPECT_TRUE(Run(LookupIPv4WithResolver(ctx, "::1", nullptr)).error().Is(ErrAddressFamily()));
  EXPECT_TRUE(Run(LookupIPv6WithResolver(ctx, "192.0.2.1", nullptr)).error().Is(ErrAddressFamily()));
}

TEST_F(ResolverTest, ResolvePicksIPv4AndWrapsNoAddress) {
  Context ctx;
  auto empty = std::make_shared<FixedResolver>(Addrs{});
  auto r = Run(ResolveIPWithResolver(ctx, "h", empty));
  ASSERT_FALSE(r);
  // The text carries the host, and Is() still finds the sentinel beneath the wrapping.
  EXPECT_EQ(r.error().Message(), "couldn't find ip: h");
  EXPECT_TRUE(r.error().Is(ErrNoAddress()));
  SetIPv6Disabled(false);
  // With IPv6 on, both addresses are candidates. The mapped one counts as IPv4 and must win even
  // though it comes second.
  auto mixed = std::make_shared<FixedResolver>(Addrs{IP("2001:db8::1"), IP("::ffff:10.0.0.1")});
  // The pick is random, so one run could hit the right address by chance; twenty make a missing
  // preference very likely to show.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(Run(ResolveIPWithResolver(ctx, "h", mixed))->String(), "::ffff:10.0.0.1");
}

TEST_F(ResolverTest, Blacklist) {
  AddSystemDnsBlacklist({"10.9.9.9"});
  // One listed address among several is enough for a match.
  EXPECT_TRUE(IsSystemDnsBlacklisted({"1.1.1.1", "10.9.9.9"}));
  RemoveSystemDnsBlacklist({"10.9.9.9"});
  EXPECT_FALSE(IsSystemDnsBlacklisted({"1.1.1.1", "10.9.9.9"}));
}

// Moved by hand in the cache test, so ageing is checked without sleeping.
std::chrono::steady_clock::time_point fakeNow{};
std::chrono::steady_clock::time_point FakeClock() { return fakeNow; }

TEST_F(ResolverTest, HostsFileCache) {
  // The process id keeps test processes running at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("veyra-hosts-" + std::to_string(getpid()));
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // first lookup.
  std::ofstream(path) << "127.0.0.1 MyHost.Local alias # comment\n::1 localhost\n";
  hosts::SetClockForTest(&FakeClock);
  hosts::SetHostsPathForTest(path.string());
  // Lookup ignores case. The canonical name is the first name on the line, in lower case with a
  // final dot, and the alias leads to the same one.
  auto [addrs, canon] = hosts::LookupStaticHost("MYHOST.local");
  EXPECT_EQ(addrs, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(canon, "myhost.local.");
  EXPECT_EQ(hosts::LookupStaticHost("alias").second, "myhost.local.");

  std::ofstream(path) << "10.0.0.9 myhost.local extra-padding-for-size\n";
  // At 2 s the cached copy is still valid, so the old address is expected although the file has
  // changed.
  fakeNow += std::chrono::seconds(2);
  EXPECT_EQ(hosts::LookupStaticHost("myhost.local").first, std::vector<std::string>{"127.0.0.1"});
  // Now 6 s after the first read, past the 5 s limit, so the new text is read.
  fakeNow += std::chrono::seconds(4);
  EXPECT_EQ(hosts::LookupStaticHost("myhost.local").first, std::vector<std::string>{"10.0.0.9"});

  // With system hosts on, the hosts table falls back to the file.
  SetUseSystemHosts(true);
  auto [v, found] = DefaultHosts()->Search("myhost.local", false);
  EXPECT_TRUE(found);
  EXPECT_EQ(v.IPs, Addrs{IP("10.0.0.9")});
  SetUseSystemHosts(false);
  EXPECT_FALSE(DefaultHosts()->Search("myhost.local", false).second);

  // The clock and path are process-wide and not covered by TearDown, so they are restored here.
  hosts::SetClockForTest(nullptr);
  hosts::SetHostsPathForTest("/etc/hosts");
  std::filesystem::remove(path);
}

// A loopback TCP socket as a Stream, for the relay.
class SocketStream final : public constant::Stream {
 public:
  explicit SocketStream(tcp::socket s) : s_(std::move(s)) {}
  constant::Executor GetExecutor() override { return s_.get_executor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override {
    // May return fewer bytes than the span holds, which exercises the loop in ReadFull. The peer's
    // hang-up comes back as an error, not as zero bytes.
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(b.data(), b.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Unexpected(Error::FromCode(ec));
    co_return n;
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(b.data(), b.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Unexpected(Error::FromCode(ec));
    co_return n;
  }
  void Close() override {
    // Taking the error code keeps close from throwing, which matters because the relay calls this
    // from a destructor.
    boost::system::error_code ec;
    s_.close(ec);
  }
  constant::Addr LocalAddr() const override { return nullptr; }
  constant::Addr RemoteAddr() const override { return nullptr; }
  // Does nothing, so the read timeout handed to the relay has no effect in these tests.
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  tcp::socket s_;
};

// Builds the same frame the relay reads: a 29-byte message gets the prefix 0x00 0x1D.
std::vector<std::uint8_t> Framed(const dnsmsg::Msg& m) {
  auto w = *m.Pack();
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(w.size() >> 8),
                                static_cast<std::uint8_t>(w.size())};
  out.insert(out.end(), w.begin(), w.end());
  return out;
}

TEST_F(ResolverTest, RelayDnsConn) {
  runtime::Runtime rt(2);
  // Accepts one connection, relays it, and reports the relay's result.
  auto serveOne = [&](std::vector<std::uint8_t> send, std::size_t replies) {
    return runtime::RunSync(
        [](std::vector<std::uint8_t> send, std::size_t replies)
            -> asio::awaitable<std::pair<Result<void>, std::vector<dnsmsg::Msg>>> {
          using namespace asio::experimental::awaitable_operators;
          auto ex = co_await asio::this_coro::executor;
          // Port 0 lets the system choose a free port, which the client then reads from the
          // acceptor.
          tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
          tcp::socket client(ex);
          // Connecting before accepting works because the acceptor is already listening and the
          // kernel completes the handshake.
          co_await client.async_connect(acc.local_endpoint(), asio::use_awaitable);
          tcp::socket server = co_await acc.async_accept(asio::use_awaitable);
          std::vector<dnsmsg::Msg> got;
          // The client writes, reads its replies, then hangs up, which ends the relay.
          auto clientSide = [&]() -> asio::awaitable<void> {
            co_await asio::async_write(client, asio::buffer(send), asio::use_awaitable);
            for (std::size_t i = 0; i < replies; ++i) {
              std::uint8_t len[2];
              auto [e1, n1] = co_await asio::async_read(client, asio::buffer(len),
                                                        asio::as_tuple(asio::use_awaitable));
              if (e1) break;
              std::vector<std::uint8_t> body((len[0] << 8) | len[1]);
              co_await asio::async_read(client, asio::buffer(body), asio::use_awaitable);
              got.push_back(*dnsmsg::Msg::Unpack(body));
            }
            boost::system::error_code ec;
            // Closes only the sending side: the relay reads the end of the stream and returns. The
            // error is ignored, as the relay may have closed first.
            client.shutdown(tcp::socket::shutdown_send, ec);
          };
          // Both sides must run at once, since each waits for the other. The client side returns
          // nothing, so the combined result is just the relay's.
          Result<void> result = co_await (
              RelayDnsConn(Context(), std::make_unique<SocketStream>(std::move(server)),
                           std::chrono::seconds(10)) &&
              clientSide());
          co_return std::pair{result, got};
        }(std::move(send), replies),
        rt.NewStrand());
  };
  // An over-long length prefix ends the relay without an error.
  auto [r1, g1] = serveOne({0x40, 0x01}, 0);
  // 0x40 0x01 is 16385, one more than the relay's limit of 16384, so it stops before reading a
  // body.
  EXPECT_TRUE(r1);
  // Two queries back to back, no local server: two SERVFAIL replies in order.
  auto q1 = dnsmsg::Msg::NewQuery("one.example", dnsmsg::kTypeA);
  auto q2 = dnsmsg::Msg::NewQuery("two.example", dnsmsg::kTypeAAAA);
  auto both = Framed(q1);
  auto f2 = Framed(q2);
  both.insert(both.end(), f2.begin(), f2.end());
  // Both queries go out in one write, so the relay has to split them by their length prefixes
  // alone.
  auto [r2, g2] = serveOne(both, 2);
  EXPECT_TRUE(r2);  // the end of the stream ends it quietly
  ASSERT_EQ(g2.size(), 2u);
  // Id and question come from the query even on failure, so a client can match each reply to what
  // it sent.
  EXPECT_EQ(g2[0].Id(), q1.Id());
  EXPECT_EQ(g2[0].Rcode(), dnsmsg::kRcodeServerFailure);
  EXPECT_EQ(g2[0].Questions()[0].Name, "one.example.");
  EXPECT_EQ(g2[1].Id(), q2.Id());
  EXPECT_EQ(g2[1].Questions()[0].Name, "two.example.");
}

// A local server that answers with many A records.
class ManyAnswers : public LocalServer {
 public:
  Task<Result<dnsmsg::Msg>> ServeMsg(Context, dnsmsg::Msg q) override {
    dnsmsg::Msg a;
    a.SetReplyTo(q);
    for (int i = 0; i < 200; ++i)
      a.AddAnswerIP(netip::Addr::From4({10, 0, static_cast<std::uint8_t>(i / 250),
                                        static_cast<std::uint8_t>(i % 250)}),
                    60);
    a.SetId(0);  // the relay makes it a reply to the query again
    co_return a;
  }
};

TEST_F(ResolverTest, RelayDnsPacketTruncatesToMaxSize) {
  SetDefaultLocalServer(std::make_shared<ManyAnswers>());
  auto q = dnsmsg::Msg::NewQuery("many.example", dnsmsg::kTypeA);
  // An A record takes at least 16 bytes even with a compressed name, so 200 of them need 3200 or
  // more and cannot fit in 2048.
  auto out = runtime::RunSync(RelayDnsPacket(Context(), *q.Pack(), 2048));
  ASSERT_TRUE(out);
  EXPECT_LE(out->size(), 2048u);
  auto m = dnsmsg::Msg::Unpack(*out);
  ASSERT_TRUE(m);
  // The stub set the id to 0, so a match shows that the relay put the query's id back.
  EXPECT_EQ(m->Id(), q.Id());
  EXPECT_TRUE(m->Truncated());
  auto full = runtime::RunSync(RelayDnsPacket(Context(), *q.Pack(), 0));
  EXPECT_EQ(dnsmsg::Msg::Unpack(*full)->AnswerCount(), 200u);
  // Three bytes are shorter than the 12-byte DNS header, so there is no query to answer and the
  // call fails instead of giving SERVFAIL.
  EXPECT_FALSE(runtime::RunSync(RelayDnsPacket(Context(), {1, 2, 3}, 0)));
}


TEST_F(ResolverTest, LookupThroughDnsmasq) {
  veyra::testing::Dnsmasq d;  // answers example.test names with 10.1.2.3
  VEYRA_REQUIRE_DNSMASQ(d);
  auto r = NewPlainResolver({netip::AddrPort(IP("127.0.0.1"), d.Port())});
  // IPv6 is off by default, so only an A query is sent and a single address is expected.
  auto ips = runtime::RunSync(LookupIPWithResolver(Context(), "www.example.test", r));
  ASSERT_TRUE(ips) << ips.error().Message();
  EXPECT_EQ(*ips, Addrs{IP("10.1.2.3")});
  auto one = runtime::RunSync(ResolveIPWithResolver(Context(), "www.example.test", r));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->String(), "10.1.2.3");
}

}  // namespace
}  // namespace veyra::component::resolver
