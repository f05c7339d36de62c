/*
 * Tests the WireGuard outbound from the decoding of a proxy entry to data moved through a real
 * tunnel. The tests start from the JSON of Base, edit it and hand it to FromMap; then they look at
 * the error, compare the text of genIpcConf, or dial. Time and name lookups are replaced where a
 * refresh is tested, so nothing has to wait or ask a real server. The last test needs root and
 * outside programs: it sends HTTP and DNS through wireguard-go, then repeats the transfer with a
 * private resolver, a dialer proxy and a relay that checks the reserved bytes.
 */
#include "engine/adapter/outbound/wireguard.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "engine/common/runtime/sync.h"
#include "engine/common/structure/structure.h"
#include "engine/common/utils/base64.h"
#include "engine/dns/nameserver_parser.h"
#include "engine/tunnel/dns_dialer.h"
#include "engine/tunnel/testing_proxy.h"
#include "engine/tunnel/tunnel.h"
#include "engine/transport/wireguard/noise.h"
#include "tests/support/ci.h"
#include "tests/support/wireguard_go.h"

namespace veyra::adapter::outbound {
namespace {

namespace wg = transport::wireguard;
using nlohmann::ordered_json;

std::string B64(std::span<const std::uint8_t> k) {
  return utils::EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}
// Two lower-case digits per byte, high half first: 0xA5 gives "a5". The configuration text carries
// keys in this form, while the proxy entry carries them in base64.
std::string Hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto c : b) {
    s += "0123456789abcdef"[c >> 4];
    s += "0123456789abcdef"[c & 15];
  }
  return s;
}

// Decodes a proxy entry as the proxy parser does.
Result<std::shared_ptr<WireGuard>> FromMap(const ordered_json& j) {
  structure::Decoder d(
      {.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = &structure::UnderscoreToDash});
  WireGuardOption opt;
  if (auto r = d.Decode(j, opt); !r) return Unexpected(r.error());
  return NewWireGuard(opt);
}

const wg::Key kPriv = wg::NewPrivateKey();
// Constants of one file are initialized in the order written, so this key has to stand before
// kPeerPub, which is computed from it.
const wg::Key kPeerPriv = wg::NewPrivateKey();
const wg::Key kPeerPub = wg::PublicKey(kPeerPriv);
const wg::Key kPsk = wg::Hash({wg::AsBytes("psk")});

// Has both address families and a pre-shared key, so a case removes or overwrites what it is
// about. Each call returns a new object, and edits do not reach other cases.
ordered_json Base(int port = 51820) {
  return {{"name", "wg"},           {"type", "wireguard"},
          {"server", "127.0.0.1"},  {"port", port},
          {"ip", "10.7.0.2"},       {"ipv6", "fd07::2"},
          {"private-key", B64(kPriv)}, {"public-key", B64(kPeerPub)},
          {"pre-shared-key", B64(kPsk)}, {"persistent-keepalive", 25},
          {"udp", true}};
}

TEST(WireGuardOutbound, ConstructionErrors) {
  struct Case {
    const char* what;
    std::function<void(ordered_json&)> edit;
    std::string error;  // the whole text, or its start when it ends with ": "
  };
  const Case cases[] = {
      {"no local address", [](ordered_json& j) { j.erase("ip"), j.erase("ipv6"); },
       "missing local address"},
      {"two reserved bytes", [](ordered_json& j) { j["reserved"] = {1, 2}; },
       "invalid reserved value, required 3 bytes, got 2"},
      {"second peer without allowed-ips",
       [](ordered_json& j) {
         // The first entry is complete, so the error has to come from the second; peers are
         // counted from 0, which makes it peer 1.
         j["peers"] = {{{"server", "127.0.0.1"}, {"port", 1}, {"public-key", B64(kPeerPub)},
                        {"allowed-ips", {"0.0.0.0/0"}}},
                       {{"server", "127.0.0.1"}, {"port", 2}, {"public-key", B64(kPeerPub)}}};
       },
       "missing allowed_ips for peer 1"},
      {"peer reserved of 4 bytes",
       [](ordered_json& j) {
         j["peers"] = {{{"server", "127.0.0.1"}, {"port", 1}, {"public-key", B64(kPeerPub)},
                        {"allowed-ips", {"0.0.0.0/0"}}, {"reserved", {1, 2, 3, 4}}}};
       },
       "invalid reserved value for peer 0, required 3 bytes, got 4"},
      {"bad base64", [](ordered_json& j) { j["private-key"] = "not*base64"; },
       "decode private key: "},
      {"bad peer key", [](ordered_json& j) { j["public-key"] = "%%%"; },
       "decode peer public key: "},
      {"bad address", [](ordered_json& j) { j["ip"] = "10.0.0.300"; }, "ip address parse error: "},
      {"missing private key", [](ordered_json& j) { j.erase("private-key"); },
       "key 'private-key' missing"},
  };
  for (const auto& c : cases) {
    auto j = Base();
    c.edit(j);
    auto w = FromMap(j);
    ASSERT_FALSE(w) << c.what;
    const std::string& msg = w.error().Message();
    // Where a row's text ends with ": ", the rest comes from the base64 or address parser and is
    // not fixed here.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(msg.starts_with(c.error)) << c.what << ": " << msg;
    else
      EXPECT_EQ(msg, c.error) << c.what;
  }
  // A base64 reserved text of three bytes is accepted; "ip" without "/" becomes a /32.
  auto j = Base();
  j["reserved"] = "AQID";
  auto w = FromMap(j);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ((*w)->Option().Reserved, (std::vector<std::uint8_t>{1, 2, 3}));
  auto pre = (*w)->Option().Prefixes();
  ASSERT_TRUE(pre);
  EXPECT_EQ((*pre)[0].String(), "10.7.0.2/32");
  EXPECT_TRUE((*w)->IsL3Protocol(constant::Metadata{}));
}

// A spare wireguard-go's configuration socket: "set=1", the text, and its errno line back.
std::string UapiSet(const std::string& name, const std::string& text) {
  const std::string path = "/var/run/wireguard/" + name + ".sock";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  // The socket's file exists from bind on; listen follows a moment later.
  int fd = -1;
  // Up to 100 tries 20 ms apart, about 2 seconds. A failed try closes its socket and sets fd back
  // to -1, which keeps the loop going and tells the check below that no connection was made.
  for (int i = 0; i < 100 && fd < 0; ++i) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    ::close(fd);
    fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (fd < 0) return "connect failed";
  // The protocol ends a request with an empty line: the text closes its own last line, and the
  // added newline makes the empty one.
  const std::string req = "set=1\n" + text + "\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return "write";
  std::string reply;
  char buf[256];
  // The reply ends with an empty line as well. If the socket closes or fails first, what came so
  // far is returned, and the caller's comparison with "errno=0\n\n" fails.
  while (reply.find("\n\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

TEST(WireGuardOutbound, ConfigurationTextAndRefresh) {
  auto w = FromMap(Base(51820));
  ASSERT_TRUE(w) << w.error().Message();
  // The clock lambda refers to this variable, so adding to it moves the outbound's time without
  // waiting.
  auto now = std::chrono::steady_clock::now();
  (*w)->SetClock([&now] { return now; });
  auto text = runtime::RunSync((*w)->genIpcConf(context::Context::Background(), false));
  ASSERT_TRUE(text);
  const std::string want = "private_key=" + Hex(kPriv) + "\npublic_key=" + Hex(kPeerPub) +
                           "\nendpoint=127.0.0.1:51820\npreshared_key=" + Hex(kPsk) +
                           "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                           "persistent_keepalive_interval=25\n";
  EXPECT_EQ(*text, want);
  // Nothing changed: an empty text.
  auto again = runtime::RunSync((*w)->genIpcConf(context::Context::Background(), true));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "");

  // The families of the local addresses choose the allowed ranges.
  for (auto [key, allowed] : {std::pair{"ipv6", "allowed_ip=0.0.0.0/0\n"},
                              std::pair{"ip", "allowed_ip=::/0\n"}}) {
    auto j = Base();
    j.erase(key);
    auto one = FromMap(j);
    ASSERT_TRUE(one);
    auto t = runtime::RunSync((*one)->genIpcConf(context::Context::Background(), false));
    ASSERT_TRUE(t);
    EXPECT_NE(t->find(allowed), std::string::npos) << *t;
    // The first and the last match being at one position means that there is exactly one range
    // line.
    EXPECT_EQ(t->find("allowed_ip="), t->rfind("allowed_ip=")) << *t;
  }

  // Several peers: each with its own ranges; an unchanged refresh writes nothing.
  auto j = Base();
  j["amnezia-wg-option"] = {{"jc", 3}, {"jmin", 40}, {"jmax", 70}, {"s1", 15}, {"s2", 0},
                            {"h1", 5}, {"h2", 6}, {"h3", 7}, {"h4", 4294967295u}};
  j["peers"] = {{{"server", "127.0.0.1"}, {"port", 1}, {"public-key", B64(kPeerPub)},
                 {"allowed-ips", {"10.0.0.0/8", "fd00::/8"}}},
                {{"server", "::1"}, {"port", 2}, {"public-key", B64(kPeerPub)},
                 {"allowed-ips", {"192.168.0.0/16"}}}};
  auto multi = FromMap(j);
  ASSERT_TRUE(multi) << multi.error().Message();
  auto mt = runtime::RunSync((*multi)->genIpcConf(context::Context::Background(), false));
  ASSERT_TRUE(mt);
  // Base's own server, port 51820 and pre-shared key do not show up here, as "peers" takes their
  // place. The keepalive is repeated for each peer, and the IPv6 endpoint gets brackets to set its
  // port apart.
  EXPECT_EQ(*mt, "private_key=" + Hex(kPriv) +
                     "\njc=3\njmin=40\njmax=70\ns1=15\ns2=0\nh1=5\nh2=6\nh3=7\nh4=4294967295\n"
                     "public_key=" + Hex(kPeerPub) +
                     "\nendpoint=127.0.0.1:1\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\n"
                     "persistent_keepalive_interval=25\npublic_key=" + Hex(kPeerPub) +
                     "\nendpoint=[::1]:2\nallowed_ip=192.168.0.0/16\n"
                     "persistent_keepalive_interval=25\n");

  // A refresh once the interval has passed records its time even when nothing changed.
  j = Base();
  j["refresh-server-ip-interval"] = 60;
  auto r = FromMap(j);
  ASSERT_TRUE(r);
  (*r)->SetClock([&now] { return now; });
  // Has to come first: it starts the tunnel and sets the time from which the interval is counted.
  ASSERT_TRUE(runtime::RunSync((*r)->init0(context::Context::Background())));
  const auto started = (*r)->ServerAddrTime();
  now += std::chrono::seconds(30);
  runtime::RunSync((*r)->updateServerAddr(context::Context::Background()));
  EXPECT_EQ((*r)->ServerAddrTime(), started);
  // 30 + 31 = 61 seconds since the start, past the interval of 60, so this call refreshes where
  // the one before did not.
  now += std::chrono::seconds(31);
  runtime::RunSync((*r)->updateServerAddr(context::Context::Background()));
  EXPECT_EQ((*r)->ServerAddrTime(), now);

  // wireguard-go's own parser accepts the text.
  if (geteuid() != 0 || veyra::testing::Sh("command -v wireguard-go") != 0) {
    // On CI a missing tool fails the test, since a skip could pass unnoticed there.
    if (veyra::testing::InCI()) FAIL() << "wireguard-go (as root) is needed";
    GTEST_SKIP() << "wireguard-go or root missing: UAPI check skipped";
  }
  // Also the name of the network interface, which Linux limits to 15 characters; "vwgu" and at
  // most five digits give 9.
  const std::string name = "vwgu" + std::to_string(getpid() % 100000);
  auto dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(dir);
  // A killed earlier run with the same pid may have left its socket behind.
  std::filesystem::remove("/var/run/wireguard/" + name + ".sock");
  {
    // The variable keeps wireguard-go in the foreground, so it stays the process that Peer
    // started. The block ends before the directory is removed, as the log of this process lies in
    // it.
    veyra::testing::Peer spare({"env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", name},
                               dir / "log");
    ASSERT_TRUE(veyra::testing::WaitFile("/var/run/wireguard/" + name + ".sock",
                                         std::chrono::seconds(5)));
    EXPECT_EQ(UapiSet(name, *text), "errno=0\n\n");
    // The refresh form is accepted too.
    EXPECT_EQ(UapiSet(name, "public_key=" + Hex(kPeerPub) +
                                "\nupdate_only=true\nendpoint=127.0.0.1:51821\n"),
              "errno=0\n\n");
  }
  std::filesystem::remove_all(dir);
}

// Answers every name with the address the test sets.
class FixedResolver final : public component::resolver::Resolver {
 public:
  std::atomic<int> last{1};
  void ClearCache() override {}
  Task<Result<dnsmsg::Msg>> ExchangeContext(context::Context, dnsmsg::Msg) override {
    co_return Unexpected(Error::New("no"));
  }
  bool Invalid() const override { return true; }
  Task<Result<component::resolver::Addrs>> LookupIP(context::Context, std::string) override {
    co_return Answer();
  }
  Task<Result<component::resolver::Addrs>> LookupIPv4(context::Context, std::string) override {
    co_return Answer();
  }
  Task<Result<component::resolver::Addrs>> LookupIPv6(context::Context, std::string) override {
    co_return Unexpected(Error::New("no ipv6"));
  }
  void ResetConnection() override {}

 private:
  component::resolver::Addrs Answer() const {
    return {netip::Addr::From4({127, 0, 0, static_cast<std::uint8_t>(last.load())})};
  }
};

// An endpoint host name that now resolves to another address: the refresh text names only it.
TEST(WireGuardOutbound, RefreshAfterTheEndpointMoved) {
  auto fixed = std::make_shared<FixedResolver>();
  auto before = component::resolver::ProxyServerHostResolver();
  component::resolver::SetProxyServerHostResolver(fixed);
  auto j = Base();
  j["server"] = "wg.example";
  j["refresh-server-ip-interval"] = 60;
  auto w = FromMap(j);
  ASSERT_TRUE(w) << w.error().Message();
  auto first = runtime::RunSync((*w)->genIpcConf(context::Context::Background(), false));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_NE(first->find("endpoint=127.0.0.1:51820\n"), std::string::npos) << *first;
  fixed->last = 2;
  auto moved = runtime::RunSync((*w)->genIpcConf(context::Context::Background(), true));
  ASSERT_TRUE(moved);
  // The private key, the pre-shared key and the ranges are left out, and update_only=true keeps
  // the device from adding a peer it does not know. The interval plays no part, as genIpcConf is
  // called directly.
  EXPECT_EQ(*moved, "public_key=" + Hex(kPeerPub) + "\nupdate_only=true\nendpoint=127.0.0.2:51820\n");
  auto same = runtime::RunSync((*w)->genIpcConf(context::Context::Background(), true));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "");
  component::resolver::SetProxyServerHostResolver(before);
}

// A key that is valid base64 but 31 bytes long: construction passes, every dial fails the same.
TEST(WireGuardOutbound, ShortKeyFailsEveryDial) {
  auto j = Base();
  j["private-key"] = B64(std::span(kPriv).first(31));
  auto w = FromMap(j);
  ASSERT_TRUE(w) << w.error().Message();
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *netip::Addr::Parse("10.7.0.1");
  m->DstPort = 80;
  auto first = runtime::RunSync((*w)->DialContext(context::Context::Background(), m, {}));
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Message().starts_with("setup wireguard: ")) << first.error().Message();
  auto second = runtime::RunSync((*w)->DialContext(context::Context::Background(), m, {}));
  ASSERT_FALSE(second);
  // The device's failure was kept by the first dial, so the second returns an equal error without
  // another start.
  EXPECT_EQ(second.error(), first.error());
}

// Reads a stream to its end.
Task<Result<std::string>> ReadAll(constant::Conn& c) {
  std::string got;
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await c.Read(buf);
    if (!r) {
      // The end of the stream arrives as an error too, and this one counts as success. Another
      // error drops what was read.
      if (r.error().Is(ErrEOF())) co_return got;
      co_return Unexpected(r.error());
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

Task<Result<std::string>> GetHost(std::shared_ptr<WireGuard> w, constant::MetadataPtr m,
                                  std::string path) {
  auto c = co_await w->DialContext(context::Context::Background(), m, {});
  if (!c) co_return Unexpected(c.error());
  // HTTP/1.0 without keep-alive makes the server close after the body, which is what ends ReadAll.
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: wg\r\n\r\n";
  auto wr = co_await (*c)->Write(std::as_bytes(std::span(req)));
  if (!wr) co_return Unexpected(wr.error());
  auto body = co_await ReadAll(**c);
  (*c)->Close();
  if (!body) co_return Unexpected(body.error());
  const auto at = body->find("\r\n\r\n");
  if (at == std::string::npos) co_return Unexpected("no header end");
  co_return body->substr(at + 4);
}

// Leaves Host empty, so that DstIP decides the destination and no resolver takes part.
Task<Result<std::string>> Get(std::shared_ptr<WireGuard> w, std::string ip, std::string path) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *netip::Addr::Parse(ip);
  m->DstPort = 80;
  co_return co_await GetHost(std::move(w), std::move(m), std::move(path));
}

Task<Result<std::string>> Dns(std::shared_ptr<WireGuard> w) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = *netip::Addr::Parse("10.7.0.1");
  m->DstPort = 53;
  auto pc = co_await w->ListenPacketContext(context::Context::Background(), m, {});
  if (!pc) co_return Unexpected(pc.error());
  const std::uint8_t q[] = {0xbe, 0xef, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'w', 'g',
                            4,    't',  'e', 's', 't', 0, 0, 1, 0, 1};
  const auto to = constant::MakeUDPAddr(*netip::AddrPort::Parse("10.7.0.1:53"));
  (*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  std::vector<std::byte> buf(512);
  // The first datagram may wait for the handshake; a lost one is sent again.
  for (int i = 0; i < 5; ++i) {
    auto wr = co_await (*pc)->WriteTo(std::as_bytes(std::span(q)), to);
    if (!wr) co_return Unexpected(wr.error());
    // A read that fails, as by a timeout, leads to a new deadline and the next round: five rounds
    // of 2 seconds, about 10 seconds at most. Without the new deadline the later reads would fail
    // at once.
    auto r = co_await (*pc)->ReadFrom(buf);
    if (r) {
      (*pc)->Close();
      co_return std::string(reinterpret_cast<const char*>(buf.data()), r->first);
    }
    (*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
  co_return Unexpected("no answer");
}

// Sits between the engine and wireguard-go: datagrams from the engine must carry 01 02 03 in
// bytes 1 to 3, which it zeroes; replies get 09 09 09 there, which the engine must zero.
class ReservedRelay {
 public:
  explicit ReservedRelay(std::uint16_t peerPort)
      : sock_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        peer_(boost::asio::ip::make_address("127.0.0.1"), peerPort) {
    // Started in the body, not in the initializer list, because stop_ and the counters are
    // declared after thread_ and Run needs them initialized.
    thread_ = std::thread([this] { Run(); });
  }
  ~ReservedRelay() {
    // Set before the shutdown: a blocked receive that wakes without an error then finds stop_ set
    // and leaves the loop.
    stop_ = true;
    boost::system::error_code ec;
    sock_.shutdown(boost::asio::socket_base::shutdown_both, ec);
    sock_.close(ec);
    thread_.join();
  }
  std::uint16_t Port() const { return sock_.local_endpoint().port(); }
  int Bad() const { return bad_.load(); }
  int Relayed() const { return relayed_.load(); }

 private:
  void Run() {
    std::array<std::uint8_t, 65536> buf;
    // engine is the sender of the latest datagram that did not come from peer_, and replies are
    // sent there. It is local to Run, so it needs no lock.
    boost::asio::ip::udp::endpoint from, engine;
    while (!stop_) {
      boost::system::error_code ec;
      const std::size_t n = sock_.receive_from(boost::asio::buffer(buf), from, 0, ec);
      if (ec) return;
      // Bytes 1 to 3 are read or written below, so a shorter datagram is dropped.
      if (n < 4) continue;
      if (from == peer_) {
        buf[1] = buf[2] = buf[3] = 9;
        sock_.send_to(boost::asio::buffer(buf.data(), n), engine, 0, ec);
      } else {
        engine = from;
        // Counted once per datagram however many bytes differ. The datagram is still passed on, so
        // the transfer can finish and the test can report the count.
        if (buf[1] != 1 || buf[2] != 2 || buf[3] != 3) ++bad_;
        // wireguard-go reads the first four bytes as one message type, so it accepts a datagram
        // only with zeros here.
        buf[1] = buf[2] = buf[3] = 0;
        ++relayed_;
        sock_.send_to(boost::asio::buffer(buf.data(), n), peer_, 0, ec);
      }
    }
  }

  // Declared before sock_, which is built on it and has to be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket sock_;
  boost::asio::ip::udp::endpoint peer_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> bad_{0}, relayed_{0};
};

TEST(WireGuardOutbound, ThroughWireguardGo) {
  if (!veyra::testing::WireguardGoPeer::Available()) {
    if (veyra::testing::InCI()) FAIL() << "root, /dev/net/tun, wireguard-go, wg, dnsmasq, nginx";
    GTEST_SKIP() << "wireguard-go interop needs root, /dev/net/tun, wireguard-go, wg, dnsmasq, nginx";
  }
  veyra::testing::WireguardGoPeer peer("o");
  // The other side gets its own private key and our public key; an empty string means that it
  // started.
  ASSERT_EQ(peer.Start(B64(kPeerPriv), B64(wg::PublicKey(kPriv))), "");
  // 16 << 20 is 16777216 bytes, enough for many packets. The fixed seed gives the same content on
  // each run, and the varied bytes make a lost or swapped piece visible.
  std::string body(16 << 20, '\0');
  std::mt19937 rng(3);
  for (auto& c : body) c = static_cast<char>(rng());
  { std::ofstream(peer.Www() / "blob", std::ios::binary) << body; }

  auto j = Base(std::stoi(peer.Port()));
  // Start is given no pre-shared key, and a handshake with one on a single side fails.
  j.erase("pre-shared-key");
  {
    auto w = FromMap(j);
    ASSERT_TRUE(w) << w.error().Message();
    for (const char* ip : {"10.7.0.1", "fd07::1"}) {
      auto got = runtime::RunSync(Get(*w, ip, "/blob"));
      ASSERT_TRUE(got) << ip << ": " << got.error().Message();
      EXPECT_EQ(got->size(), body.size()) << ip;
      EXPECT_TRUE(*got == body) << ip;
    }
    auto answer = runtime::RunSync(Dns(*w));
    ASSERT_TRUE(answer) << answer.error().Message();
    // Guards the subtraction in the next check, which would wrap around for a shorter answer.
    ASSERT_GE(answer->size(), 4u);
    EXPECT_EQ(answer->substr(answer->size() - 4), std::string("\x0a\x07\x00\x01", 4));
    EXPECT_NE(peer.DnsmasqLog().find("wg.test from 10.7.0.2"), std::string::npos);
  }

  // "remote-dns-resolve": the name goes to dnsmasq inside the tunnel, from our tunnel address.
  {
    // What engine start-up installs: name servers dial through their outbound.
    tunnel::RegisterDNSDialer();
    dns::SetNameServerParser([](const std::vector<std::string>& servers) {
      std::vector<dns::NameServer> out;
      for (const auto& s : servers) out.push_back(dns::NameServer{.Addr = s + ":53"});
      return Result<std::vector<dns::NameServer>>(std::move(out));
    });
    auto rj = j;
    rj["remote-dns-resolve"] = true;
    rj["dns"] = {"10.7.0.1"};
    auto w = FromMap(rj);
    ASSERT_TRUE(w) << w.error().Message();
    // The lookup of wg.test above is in the log already, so only what is added after this point
    // can show that the name went through the private resolver.
    const std::size_t before = peer.DnsmasqLog().size();
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "wg.test";
    m->DstPort = 80;
    auto got = runtime::RunSync(GetHost(*w, m, "/blob"));
    // Taken out before the asserts below, which leave the test when they fail.
    dns::SetNameServerParser(nullptr);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got == body);
    const std::string log = peer.DnsmasqLog().substr(before);
    EXPECT_NE(log.find("query[A] wg.test from 10.7.0.2"), std::string::npos) << log;
  }

  // "dialer-proxy": the bind's socket comes from the proxy of that name in the tunnel's table.
  {
    auto via = std::make_shared<tunnel::testing::FakeProxy>("via");
    tunnel::UpdateProxies({{"via", via}}, {});
    auto dj = j;
    dj["dialer-proxy"] = "via";
    auto w = FromMap(dj);
    ASSERT_TRUE(w);
    auto got = runtime::RunSync(Get(*w, "10.7.0.1", "/blob"));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got == body);
    // One listen for the whole transfer: the bind opens a single socket through the proxy, and the
    // HTTP connection runs inside the tunnel over it.
    EXPECT_EQ(via->listens.load(), 1);
    // A name that is not in the table fails the start, and the next dial tries again.
    dj["dialer-proxy"] = "nowhere";
    auto lost = FromMap(dj);
    ASSERT_TRUE(lost);
    auto r = runtime::RunSync(Get(*lost, "10.7.0.1", "/blob"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("proxyName[nowhere] not found"), std::string::npos)
        << r.error().Message();
    tunnel::UpdateProxies({}, {});
  }

  // Reserved bytes through the relay; a new session (the peer's old one is on another port).
  ReservedRelay relay(static_cast<std::uint16_t>(std::stoi(peer.Port())));
  j["port"] = relay.Port();
  j["reserved"] = {1, 2, 3};
  auto w = FromMap(j);
  ASSERT_TRUE(w);
  auto got = runtime::RunSync(Get(*w, "10.7.0.1", "/blob"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == body);
  // Without this check, a relay that saw no traffic would pass with Bad() at 0.
  EXPECT_GT(relay.Relayed(), 0);
  EXPECT_EQ(relay.Bad(), 0);
}

}  // namespace
}  // namespace veyra::adapter::outbound
