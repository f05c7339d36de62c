/*
 * Drives the DNS server from outside, through dig and raw sockets, with dnsmasq, Unbound or no
 * upstream behind it. A fixture starts the process-wide server on a free port in the wanted mode,
 * the test sends queries over UDP or TCP, and TearDown puts the global state back. Exchange uses a
 * new socket for each query, while AskOn keeps to an open connection, which is how the tests see
 * whether a connection outlives a re-apply or a limit. The last tests leave the network out and
 * call the enhancer and the handler chain directly.
 */
#include "engine/dns/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "engine/common/runtime/sync.h"
#include "engine/component/fakeip/pool.h"
#include "engine/component/resolver/host.h"
#include "engine/log/log.h"
#include "engine/dns/test_peers.h"
#include "tests/support/dnsmasq.h"

namespace veyra::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using component::resolver::Hosts;
using dnsmsg::Msg;

netip::Addr IP(const char* s) { return *netip::Addr::Parse(s); }

NameServer Upstream(const std::string& addr) {
  NameServer ns;
  ns.Addr = addr;
  return ns;
}

// What dig printed: the status, the header flags and the answer lines with single spaces.
struct DigResult {
  std::string status, flags;
  std::vector<std::string> answers;
};

// Blocks until dig exits. One try means one query, so a retry cannot add to the counts read from
// an upstream's log, and eight seconds leave room for an answer that has to wait for the fallback.
DigResult Dig(std::uint16_t port, const std::string& args) {
  std::string cmd =
      "/usr/bin/dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=8 " + args + " 2>&1";
  DigResult r;
  FILE* f = ::popen(cmd.c_str(), "r");
  // The empty result fails the caller's check of the status.
  if (!f) return r;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  std::istringstream in(out);
  bool inAnswer = false;
  for (std::string line; std::getline(in, line);) {
    // The status ends at the comma: "status: NOERROR, id: 7" gives NOERROR, starting 8 characters
    // after the match.
    if (auto p = line.find("status: "); p != std::string::npos)
      r.status = line.substr(p + 8, line.find(',', p) - p - 8);
    // The prefix is 10 characters long and the list ends at the next semicolon, so ";; flags: qr
    // aa rd ra; QUERY: 1" gives "qr aa rd ra".
    if (line.rfind(";; flags: ", 0) == 0) r.flags = line.substr(10, line.find(';', 10) - 10);
    if (line.find("ANSWER SECTION") != std::string::npos) {
      inAnswer = true;
      continue;
    }
    if (inAnswer) {
      // A blank line closes the section; what dig prints after it does not belong to the answer.
      if (line.empty()) {
        inAnswer = false;
        continue;
      }
      // dig pads its columns with tabs and spaces. Joining the words with one space lets tests
      // compare whole lines.
      std::istringstream words(line);
      std::string w, joined;
      while (words >> w) joined += (joined.empty() ? "" : " ") + w;
      r.answers.push_back(joined);
    }
  }
  return r;
}

// One query over UDP or TCP with a bounded wait; no reply gives none.
std::optional<Msg> Exchange(std::uint16_t port, const std::vector<std::uint8_t>& wire,
                            bool overTcp = false) {
  asio::io_context io;
  boost::system::error_code ec;
  std::vector<std::uint8_t> buf(65535);
  if (!overTcp) {
    udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s.send_to(asio::buffer(wire), udp::endpoint(asio::ip::make_address("127.0.0.1"), port), 0, ec);
    pollfd p{s.native_handle(), POLLIN, 0};
    // A blocking receive has no time limit of its own, so poll supplies one: after five seconds of
    // silence there is no reply.
    if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
    std::size_t n = s.receive(asio::buffer(buf), 0, ec);
    if (ec) return std::nullopt;
    auto m = Msg::Unpack(std::span(buf.data(), n));
    if (!m) return std::nullopt;
    return *m;
  }
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return std::nullopt;
  // DNS over TCP puts the length in front, high byte first: 300 bytes are sent as 1 and 44.
  std::vector<std::uint8_t> framed = {std::uint8_t(wire.size() >> 8), std::uint8_t(wire.size())};
  framed.insert(framed.end(), wire.begin(), wire.end());
  asio::write(s, asio::buffer(framed), ec);
  std::uint8_t len[2];
  asio::read(s, asio::buffer(len), ec);
  if (ec) return std::nullopt;
  // Puts the two bytes together again: 1 and 44 give 256 + 44 = 300.
  std::size_t n = (len[0] << 8) | len[1];
  asio::read(s, asio::buffer(buf.data(), n), ec);
  if (ec) return std::nullopt;
  auto m = Msg::Unpack(std::span(buf.data(), n));
  if (!m) return std::nullopt;
  return *m;
}

// One framed query on an open TCP connection; none when the connection ends first.
std::optional<Msg> AskOn(tcp::socket& s, const std::string& name) {
  boost::system::error_code ec;
  auto wire = *Msg::NewQuery(name, dnsmsg::kTypeA).Pack();
  std::vector<std::uint8_t> framed = {std::uint8_t(wire.size() >> 8), std::uint8_t(wire.size())};
  framed.insert(framed.end(), wire.begin(), wire.end());
  asio::write(s, asio::buffer(framed), ec);
  pollfd p{s.native_handle(), POLLIN, 0};
  // poll also wakes when the server closes the connection. The read below then fails and gives
  // none, the same result as for silence.
  if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
  std::uint8_t len[2];
  asio::read(s, asio::buffer(len), ec);
  if (ec) return std::nullopt;
  std::vector<std::uint8_t> body((len[0] << 8) | len[1]);
  asio::read(s, asio::buffer(body), ec);
  if (ec) return std::nullopt;
  auto m = Msg::Unpack(body);
  if (!m) return std::nullopt;
  return *m;
}

std::optional<Msg> Ask(std::uint16_t port, const std::string& name, std::uint16_t type,
                       bool overTcp = false) {
  return Exchange(port, *Msg::NewQuery(name, type).Pack(), overTcp);
}

// The printed log lines, while it lives.
class LogLines {
 public:
  LogLines() {
    // The callback writes into this object, possibly from engine threads, hence the lock. Lines
    // are joined into one string, which Has searches for a part of the text.
    log::SetOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_ += l;
    });
  }
  // Unhooked before the members go away, since the callback uses them.
  ~LogLines() { log::SetOutput(nullptr); }
  bool Has(const std::string& s) {
    std::lock_guard lock(mu_);
    return lines_.find(s) != std::string::npos;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::string lines_;
};

// One name with an address and one that leads to another name. b.example is left out on purpose,
// so that following a.example needs an upstream.
std::shared_ptr<Hosts> MakeHosts() {
  auto h = std::make_shared<Hosts>();
  (void)h->Trie().Insert("h.example", *component::resolver::NewHostValueByIPs({"10.0.0.1"}));
  (void)h->Trie().Insert("a.example", *component::resolver::NewHostValueByDomain("b.example"));
  return h;
}

std::shared_ptr<component::fakeip::Pool> MakePool() {
  component::fakeip::PoolOptions o;
  o.Prefix = *netip::Prefix::Parse("198.18.0.0/16");
  o.MemorySize = 1000;
  return std::shared_ptr<component::fakeip::Pool>(
      std::move(*component::fakeip::Pool::New(std::move(o))));
}

class ServerTest : public ::testing::Test {
 protected:
  // The server, the default local server and the read timeout are global to the process and would
  // otherwise carry over into the next test. A timeout of zero brings the default back.
  void TearDown() override {
    ReCreateServer("", nullptr, nullptr);
    component::resolver::SetDefaultLocalServer(nullptr);
    SetTCPReadTimeout(std::chrono::nanoseconds(0));
  }

  // Starts the server on a free port with the given mode over dnsmasq (when given).
  struct Setup {
    std::shared_ptr<Resolver> resolver;
    std::shared_ptr<ResolverEnhancer> enhancer;
  };
  // An empty upstream leaves the resolver without a main server, which suits tests whose answers
  // come from the fake-IP pool or the hosts table. The returned parts are the ones the running
  // server uses, so a test can look into them.
  Setup Start(DNSMode mode, const std::string& upstream, bool withHosts = false,
              bool ipv6 = false) {
    Config cfg;
    if (!upstream.empty()) cfg.Main = {Upstream(upstream)};
    cfg.EnhancedMode = mode;
    cfg.IPv6 = ipv6;
    if (mode == DNSMode::FakeIP) cfg.Pool = MakePool();
    if (withHosts) cfg.Hosts = MakeHosts();
    Setup s{NewResolver(cfg).Resolver, NewEnhancer(cfg)};
    // Free for both UDP and TCP, as the server binds the same number twice. The sockets are bound
    // when ReCreateServer returns, so a test can query at once.
    port_ = veyra::testing::FreeUdpTcpPort();
    ReCreateServer("127.0.0.1:" + std::to_string(port_), s.resolver, s.enhancer);
    return s;
  }

  std::uint16_t port_ = 0;
};

TEST_F(ServerTest, FakeIPAnswersThroughDig) {
  auto s = Start(DNSMode::FakeIP, "");
  // Asking again must give the address already assigned and not the next one from the pool, and
  // the transport must make no difference.
  for (const char* mode : {"", "", "+tcp"}) {  // the first, the same again, over TCP
    auto r = Dig(port_, std::string(mode) + " example.com A");
    EXPECT_EQ(r.status, "NOERROR") << mode;
    EXPECT_EQ(r.flags, "qr aa rd ra") << mode;
    EXPECT_EQ(r.answers, std::vector<std::string>{"example.com. 1 IN A 198.18.0.4"}) << mode;
  }
  for (const char* type : {"AAAA", "HTTPS"}) {
    auto r = Dig(port_, std::string("example.com ") + type);
    // An empty NOERROR and not NXDOMAIN: clients would take the latter to mean that the name does
    // not exist, and give up on its A record too.
    EXPECT_EQ(r.status, "NOERROR") << type;
    EXPECT_TRUE(r.answers.empty()) << type;
  }
  // The way back from address to name, which is what a fake address is for: a connection to it has
  // to be traced to the host that was asked for.
  EXPECT_EQ(s.enhancer->FindHostByIP(IP("198.18.0.4")),
            (std::pair<std::string, bool>{"example.com", true}));
  EXPECT_TRUE(s.enhancer->IsFakeIP(IP("198.18.0.4")));
  EXPECT_FALSE(s.enhancer->IsFakeIP(IP("198.18.0.1")));  // the gateway
  EXPECT_TRUE(s.enhancer->IsFakeBroadcastIP(IP("198.18.255.255")));

  // The same chain as the engine-wide local server answers relayed packets.
  component::resolver::SetDefaultLocalServer(
      std::make_shared<LocalServer>(NewHandler(s.resolver, s.enhancer)));
  auto q = Msg::NewQuery("example.com", dnsmsg::kTypeA);
  auto wire = runtime::RunSync(
      component::resolver::RelayDnsPacket(context::Context::Background(), *q.Pack(), 512));
  ASSERT_TRUE(wire);
  auto m = Msg::Unpack(*wire);
  ASSERT_TRUE(m);
  // A relayed client matches replies by id, so the query's own id has to come back.
  EXPECT_EQ(m->Id(), q.Id());
  EXPECT_EQ(m->AnswerIPs(), std::vector<netip::Addr>{IP("198.18.0.4")});
}

TEST_F(ServerTest, HostsAnswersAndNameChains) {
  veyra::testing::Dnsmasq d({"/b.example/10.9.9.9"});
  VEYRA_REQUIRE_DNSMASQ(d);
  Start(DNSMode::Normal, d.Addr(), /*withHosts=*/true, /*ipv6=*/false);

  auto a = Dig(port_, "h.example A");
  EXPECT_EQ(a.flags, "qr aa rd ra");
  EXPECT_EQ(a.answers, std::vector<std::string>{"h.example. 10 IN A 10.0.0.1"});
  // AAAA from the table whatever the IPv6 switch, the IPv4 address in its mapped form.
  auto aaaa = Dig(port_, "h.example AAAA");
  EXPECT_EQ(aaaa.answers, std::vector<std::string>{"h.example. 10 IN AAAA ::ffff:10.0.0.1"});

  // a.example -> b.example, which the table does not hold: dnsmasq answers b.example.
  auto chain = Ask(port_, "a.example", dnsmsg::kTypeA);
  ASSERT_TRUE(chain);
  // The client asked for a.example, so the reply must repeat that question even though the
  // upstream was asked for b.example.
  ASSERT_EQ(chain->Questions().size(), 1u);
  EXPECT_EQ(chain->Questions()[0].Name, "a.example.");
  auto rr = chain->Records(dnsmsg::Section::Answer);
  // The step from the table comes first and the upstream's address second, so that a client can
  // follow the chain from its own question.
  ASSERT_EQ(rr.size(), 2u);
  EXPECT_EQ(rr[0].Type, dnsmsg::kTypeCNAME);
  EXPECT_EQ(rr[0].Name, "a.example.");
  EXPECT_EQ(rr[0].Target, "b.example.");
  EXPECT_EQ(rr[0].TTL, 10u);
  EXPECT_EQ(rr[1].Type, dnsmsg::kTypeA);
  EXPECT_EQ(rr[1].IP, IP("10.9.9.9"));
  // A CNAME question answers from the table alone.
  auto cname = Dig(port_, "a.example CNAME");
  EXPECT_EQ(cname.answers, std::vector<std::string>{"a.example. 10 IN CNAME b.example."});
}

// An absence is hard to prove, so the AAAA query is followed by an A query that must show up in
// the log. Once that one is there, a missing AAAA means that it was not sent.
TEST_F(ServerTest, IPv6OffAnswersAAAAWithoutUpstream) {
  veyra::testing::Dnsmasq d({"/b.example/10.9.9.9"});
  VEYRA_REQUIRE_DNSMASQ(d);
  Start(DNSMode::Normal, d.Addr());
  auto r = Dig(port_, "b.example AAAA");
  EXPECT_EQ(r.status, "NOERROR");
  EXPECT_TRUE(r.answers.empty());
  // The A query reaches dnsmasq, so its log is known to be current when the AAAA is absent.
  auto a = Dig(port_, "b.example A");
  // The zero is dnsmasq's default TTL for addresses from its configuration.
  EXPECT_EQ(a.answers, std::vector<std::string>{"b.example. 0 IN A 10.9.9.9"});
  // Gives the log up to 100 times 20 ms, two seconds, to catch up.
  for (int i = 0; i < 100 && d.Queries("b.example", "A") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // another process's log
  EXPECT_EQ(d.Queries("b.example", "A"), 1);
  EXPECT_EQ(d.Queries("b.example", "AAAA"), 0) << d.Log();
}

TEST_F(ServerTest, RedirHostMapsAnswersAndDropsFakeEntriesOnModeChange) {
  veyra::testing::Dnsmasq d({"/b.example/10.9.9.9"});
  VEYRA_REQUIRE_DNSMASQ(d);
  auto fake = Start(DNSMode::FakeIP, d.Addr());
  // This query puts the fake entry in place that must be gone later.
  ASSERT_TRUE(Ask(port_, "example.com", dnsmsg::kTypeA));
  ASSERT_EQ(fake.enhancer->FindHostByIP(IP("198.18.0.4")).first, "example.com");
  // A plain mapping set by hand beside the fake entry, to show which of the two moves over.
  fake.enhancer->InsertHostByIP(IP("10.1.1.1"), "kept.example");

  Config cfg;
  cfg.Main = {Upstream(d.Addr())};
  cfg.EnhancedMode = DNSMode::Mapping;
  auto redir = NewEnhancer(cfg);
  // Done before the new chain goes live, so the old mappings are already there for its first
  // query.
  redir->PatchFrom(*fake.enhancer);
  EXPECT_FALSE(redir->FindHostByIP(IP("198.18.0.4")).second);  // only the mapping moves over
  EXPECT_EQ(redir->FindHostByIP(IP("10.1.1.1")).first, "kept.example");
  EXPECT_FALSE(redir->FakeIPEnabled());
  EXPECT_TRUE(redir->MappingEnabled());

  auto resolver = NewResolver(cfg).Resolver;
  // The address is the same, so the sockets stay and just the chain changes from fake-IP to
  // mapping.
  ReCreateServer("127.0.0.1:" + std::to_string(port_), resolver, redir);
  auto a = Ask(port_, "b.example", dnsmsg::kTypeA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->AnswerIPs(), std::vector<netip::Addr>{IP("10.9.9.9")});
  // The mapping is in place by the time the client has its answer; a connection made right after
  // it can already be traced to the name.
  EXPECT_EQ(redir->FindHostByIP(IP("10.9.9.9")), (std::pair<std::string, bool>{"b.example", true}));
}

TEST_F(ServerTest, FailuresGiveServfail) {
  veyra::testing::Dnsmasq d({"/b.example/10.9.9.9"});
  VEYRA_REQUIRE_DNSMASQ(d);
  Start(DNSMode::Normal, d.Addr());
  // No question: SERVFAIL under the query's id, over both transports.
  Msg empty;
  // A fixed id, so the check below can tell that it was echoed. The message decodes although it
  // has no question, which is why it gets a reply where junk gets none.
  empty.SetId(0x1234);
  empty.SetRcode(0);
  for (bool overTcp : {false, true}) {
    auto r = Exchange(port_, *empty.Pack(), overTcp);
    ASSERT_TRUE(r) << overTcp;
    EXPECT_EQ(r->Id(), 0x1234);
    EXPECT_EQ(r->Rcode(), dnsmsg::kRcodeServerFailure);
  }
  // The upstream gone: the resolver fails and so does the answer.
  d.Stop();
  auto r = Dig(port_, "gone.example A");
  EXPECT_EQ(r.status, "SERVFAIL");
}

// A main upstream that never answers and unbound over TCP as the fallback: the fallback race
// gets time of its own, so dig gets unbound's answer once the main's time is up.
TEST_F(ServerTest, SilentMainFallsBackToUnboundOverTCP) {
  testing::Unbound ub({"local-zone: \"test.\" static",
                       "local-data: \"a-fb.test. 300 IN A 10.5.5.5\"",
                       "access-control: 127.0.0.0/8 allow"});
  if (!ub.Ok()) {
    if (veyra::testing::InCI()) FAIL() << ub.Why();
    GTEST_SKIP() << ub.Why();
  }
  asio::io_context io;
  // Bound but not read: the kernel takes the datagrams and reports no closed port, so the main
  // upstream has to run into its timeout instead of failing at once. The socket must stay open
  // until dig has returned.
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Config cfg;
  cfg.Main = {Upstream("127.0.0.1:" + std::to_string(silent.local_endpoint().port()))};
  // TCP, so the fallback goes over a different transport from the silent main.
  cfg.Fallback = {NameServer{.Net = "tcp", .Addr = ub.Addr()}};
  port_ = veyra::testing::FreeUdpTcpPort();
  ReCreateServer("127.0.0.1:" + std::to_string(port_), NewResolver(cfg).Resolver,
                 NewEnhancer(cfg));
  const auto start = std::chrono::steady_clock::now();
  auto r = Dig(port_, "a-fb.test A");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, "NOERROR");
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_TRUE(r.answers[0].ends_with("IN A 10.5.5.5")) << r.answers[0];
  EXPECT_EQ(ub.Queries("a-fb.test.", "A"), 1) << ub.Log();
  // One main timeout plus a second for the fallback. A fallback that waited through a second full
  // timeout would go past this.
  EXPECT_LT(took, DefaultDNSTimeout + std::chrono::seconds(1));
}

TEST_F(ServerTest, BadInputGetsNoAnswerAndBadStreamsClose) {
  Start(DNSMode::FakeIP, "");
  // Set before the connections below are opened, because the server reads it when it begins to
  // serve a connection. It keeps the half-sent and idle cases short.
  SetTCPReadTimeout(std::chrono::milliseconds(200));
  asio::io_context io;
  boost::system::error_code ec;
  // An undecodable datagram, then a good one: only the good one is answered.
  udp::socket u(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::endpoint server(asio::ip::make_address("127.0.0.1"), port_);
  // With the header all ones, the counts claim 65535 questions and records that forty bytes cannot
  // hold.
  std::vector<std::uint8_t> junk(40, 0xFF);
  u.send_to(asio::buffer(junk), server, 0, ec);
  auto q = Msg::NewQuery("example.com", dnsmsg::kTypeA);
  u.send_to(asio::buffer(*q.Pack()), server, 0, ec);
  std::array<std::uint8_t, 1500> buf;
  pollfd p{u.native_handle(), POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 5000), 0);
  auto got = Msg::Unpack(std::span(buf.data(), u.receive(asio::buffer(buf), 0, ec)));
  ASSERT_TRUE(got);
  // The id ties the reply to the second datagram.
  EXPECT_EQ(got->Id(), q.Id());
  EXPECT_EQ(::poll(&p, 1, 200), 0);  // nothing for the junk

  // On TCP: a zero length, a bad message, a client that sends half and stops, one that sends
  // nothing; each connection ends from the server's side.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"zero length", {0, 0}},
      {"bad message", {0, 4, 1, 2, 3, 4}},
      {"half-sent", {0, 40, 1, 2, 3}},
      {"idle", {}},
  };
  // The bad message has 4 bytes, less than the 12 of a DNS header. The half-sent one promises 40
  // and brings 3, so like the idle one it ends when the 200 ms read timeout runs out.
  for (const auto& c : cases) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    ASSERT_FALSE(ec) << c.what;
    if (!c.bytes.empty()) asio::write(s, asio::buffer(c.bytes), ec);
    pollfd tp{s.native_handle(), POLLIN, 0};
    ASSERT_GT(::poll(&tp, 1, 5000), 0) << c.what;
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(n, 0u) << c.what;
    // An orderly end of the stream and no reset, with not a byte sent before it.
    EXPECT_EQ(ec, asio::error::eof) << c.what;
  }
}

TEST_F(ServerTest, TCPConnectionsPastTheBoundAreClosed) {
  // Twice the bound in descriptors (both ends live in this process).
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // 2 * 512 + 256 = 1280: both ends of each connection, and some for the rest of the process.
  rlim_t need = 2 * kMaxTCPConns + 256;
  if (lim.rlim_cur < need) {
    // A process may raise its soft limit up to the hard one and no further without privileges, so
    // below that the test cannot run.
    if (lim.rlim_max < need) GTEST_SKIP() << "the descriptor limit is below " << need;
    lim.rlim_cur = need;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  Start(DNSMode::FakeIP, "");
  asio::io_context io;
  boost::system::error_code ec;
  tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port_);
  std::vector<tcp::socket> held;
  // The held connections sit idle, and the server closes idle ones after kTCPReadTimeout, five
  // seconds. Nothing slow may be put between here and the last check.
  for (int i = 0; i < kMaxTCPConns; ++i) {
    held.emplace_back(io);
    held.back().connect(server, ec);
    ASSERT_FALSE(ec) << i;
  }
  // Accepted in order: once the last held one is answered, all of them are being served.
  ASSERT_TRUE(AskOn(held.back(), "last.example"));
  tcp::socket over(io);
  over.connect(server, ec);
  // The connect itself succeeds: the kernel completes the handshake before the server accepts the
  // connection and turns it away.
  ASSERT_FALSE(ec);
  EXPECT_FALSE(AskOn(over, "over.example"));  // closed at once
  // The refused connection must not have cost one of the held ones its place.
  ASSERT_TRUE(AskOn(held.front(), "first.example"));
  // A held connection ends; the server serves a new one again.
  held.front().close();
  std::optional<Msg> again;
  // The place becomes free when the server's task has noticed the close, not when close() returns
  // here, so the first attempts may still be refused.
  for (int attempt = 0; attempt < 50 && !again; ++attempt) {
    tcp::socket next(io);
    next.connect(server, ec);
    again = AskOn(next, "again.example");
  }
  EXPECT_TRUE(again);
}

TEST_F(ServerTest, ReapplyOnTheSameAddressKeepsSocketsAndSwapsAnswers) {
  auto first = Start(DNSMode::FakeIP, "");
  asio::io_context io;
  boost::system::error_code ec;
  tcp::socket s(io);
  // Opened before the re-apply and used again after it: this is the connection that must survive.
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  ASSERT_FALSE(ec);
  auto before = AskOn(s, "h.example");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->AnswerIPs(), std::vector<netip::Addr>{IP("198.18.0.4")});

  // Normal mode with the hosts table now, same address.
  Config cfg;
  cfg.Hosts = MakeHosts();
  ReCreateServer("127.0.0.1:" + std::to_string(port_), NewResolver(cfg).Resolver, NewEnhancer(cfg));
  // Same socket and same question, but the address now comes from the hosts table, so the new
  // chain serves connections that were opened under the old one.
  auto after = AskOn(s, "h.example");
  ASSERT_TRUE(after) << "the connection was closed";
  EXPECT_EQ(after->AnswerIPs(), std::vector<netip::Addr>{IP("10.0.0.1")});
  auto overUdp = Ask(port_, "h.example", dnsmsg::kTypeA);
  ASSERT_TRUE(overUdp);
  EXPECT_EQ(overUdp->AnswerIPs(), std::vector<netip::Addr>{IP("10.0.0.1")});

  // Another address closes both sockets at once: the old port is free again.
  auto other = veyra::testing::FreeUdpTcpPort();
  ReCreateServer("127.0.0.1:" + std::to_string(other), NewResolver(cfg).Resolver, NewEnhancer(cfg));
  udp::socket rebind(io);
  rebind.open(udp::v4());
  // Bound without a reuse option, so a reader socket still open on this port would make it fail.
  rebind.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  EXPECT_FALSE(ec) << ec.message();
  tcp::acceptor rebindTcp(io);
  rebindTcp.open(tcp::v4());
  // Has to be set before the bind, where the kernel looks at it.
  rebindTcp.set_option(tcp::acceptor::reuse_address(true));  // the old connection lingers
  rebindTcp.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(ServerTest, ListenAddressesAndTheirLogLines) {
  Config cfg;
  auto resolver = NewResolver(cfg).Resolver;
  auto enhancer = NewEnhancer(cfg);
  auto port = std::to_string(veyra::testing::FreeUdpTcpPort());
  struct Case {
    std::string addr;
    std::vector<std::string> lines;  // empty: no server and no line
  } cases[] = {
      {"localhost:" + port,
       {"DNS server(UDP) listening at: 127.0.0.1:" + port,
        "DNS server(TCP) listening at: 127.0.0.1:" + port}},
      {"example.org:" + port,
       {"Start DNS server(UDP) error: invalid network address: example.org:" + port,
        "Start DNS server(TCP) error: invalid network address: example.org:" + port}},
      {"127.0.0.1", {"Start DNS server error: address 127.0.0.1: missing port in address"}},
      {":0", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // Stops the server of the previous case before logs are captured, so that the lines seen come
    // from this case alone.
    ReCreateServer("", nullptr, nullptr);
    LogLines logs;
    ReCreateServer(c.addr, resolver, enhancer);
    for (const auto& l : c.lines) EXPECT_TRUE(logs.Has(l)) << c.addr << ": " << logs.All();
    // An address that means no server must be silent as well: neither an error nor a listening
    // line.
    if (c.lines.empty()) {
      EXPECT_EQ(logs.All(), "") << c.addr;
      EXPECT_EQ(ServerAddress(), "") << c.addr;
    }
  }
}

// An entry is still found in the second it expires and gone in the next. TTL 10 ends at 10 s and
// is missing at 11 s; TTL 0 is kept as 1, found at 1 s and missing at 2 s.
TEST(Enhancer, MappingEntriesExpireWithTheirTTL) {
  auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The hook reads the local t by reference, so each += below moves the clock for the enhancer
  // too. It has to be removed before t goes out of scope.
  SetNowFunc([&t] { return t; });
  Config cfg;
  cfg.EnhancedMode = DNSMode::Mapping;
  auto e = NewEnhancer(cfg);
  ASSERT_TRUE(e->GetMapping());
  PutMapping(*e->GetMapping(), IP("10.0.0.1"), "ten.example", 10);
  PutMapping(*e->GetMapping(), IP("10.0.0.2"), "zero.example", 0);  // TTL 0 lives 1 s
  t += std::chrono::seconds(1);
  EXPECT_TRUE(e->FindHostByIP(IP("10.0.0.1")).second);
  EXPECT_TRUE(e->FindHostByIP(IP("10.0.0.2")).second);
  t += std::chrono::seconds(1);
  EXPECT_FALSE(e->FindHostByIP(IP("10.0.0.2")).second);
  t += std::chrono::seconds(9);
  EXPECT_FALSE(e->FindHostByIP(IP("10.0.0.1")).second);
  SetNowFunc(nullptr);
  // Normal mode keeps neither a pool nor a mapping.
  auto normal = NewEnhancer(Config{});
  EXPECT_FALSE(normal->GetMapping());
  EXPECT_FALSE(normal->MappingEnabled());
  // Without a mapping the insert has nowhere to go and is dropped, so the lookup after it finds
  // nothing.
  normal->InsertHostByIP(IP("10.0.0.3"), "x.example");
  EXPECT_FALSE(normal->FindHostByIP(IP("10.0.0.3")).second);
}

TEST(Handler, ComposeRunsTheFirstMiddlewareFirst) {
  std::string order;
  // Builds a middleware that writes its letter when a query passes through, not when the chain is
  // put together. c and next are captured by value because the handler outlives the call that made
  // it.
  auto mark = [&order](char c) -> middleware {
    return [&order, c](handler next) -> handler {
      return [&order, c, next](context::DNSContext& ctx, const Msg& r) {
        order += c;
        return next(ctx, r);
      };
    };
  };
  handler last = [&order](context::DNSContext&, const Msg& r) {
    order += 'z';
    // A coroutine lambda that captures nothing: the message is a parameter and so lives in the
    // coroutine frame, which outlasts the temporary lambda object.
    return [](Msg m) -> Task<Result<Msg>> { co_return m; }(handleMsgWithEmptyAnswer(r));
  };
  auto h = compose({mark('a'), mark('b'), mark('c')}, last);
  auto q = Msg::NewQuery("x.example", dnsmsg::kTypeA);
  auto r = runtime::RunSync(handlerWithContext(context::Context::Background(), h, q));
  ASSERT_TRUE(r);
  // The first in the list is the outermost: the query passes a, b and c and ends at the last
  // handler.
  EXPECT_EQ(order, "abcz");
  // A query without question never reaches the chain.
  order.clear();
  auto none = runtime::RunSync(handlerWithContext(context::Context::Background(), h, Msg()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "at least one question is required");
  EXPECT_EQ(order, "");
}

}  // namespace
}  // namespace veyra::dns
