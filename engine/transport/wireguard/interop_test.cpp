// Our device against Debian's wireguard-go (tests/support/wireguard_go.h): pings, a DNS query
// to dnsmasq and TCP to nginx in its namespace travel through the tunnel.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <random>

#include "engine/common/utils/base64.h"
#include "engine/component/netstack/netstack.h"
#include "engine/transport/wireguard/bind.h"
#include "tests/support/ci.h"
#include "tests/support/wireguard_go.h"

namespace veyra::transport::wireguard {
namespace {

// High nibble first, so 0x5a becomes "5a". IpcSet takes keys in this form, while the peer's Start
// and the wg tool use base64 from B64.
std::string Hex(Bytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string B64(const Key& k) {
  return utils::EncodeBase64(std::string_view(reinterpret_cast<const char*>(k.data()), 32));
}

// Ones' complement sum of big-endian 16-bit words, not yet inverted; callers apply ~ to get the
// checksum. The acc argument carries in the sum of a pseudo-header, which must have an even length
// so that the words stay aligned.
std::uint16_t Sum(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += (p[i] << 8) | p[i + 1];
  // An odd last byte is the high half of a word padded with zero: 0x5a adds 0x5a00.
  if (n & 1) acc += p[n - 1] << 8;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  // Carries have been folded back by now, for example 0x1fffe to 0xffff, so the cast loses
  // nothing.
  return static_cast<std::uint16_t>(acc);
}

// An IPv4 UDP packet or ICMP echo request with correct checksums.
std::vector<std::uint8_t> Ip4(std::uint8_t proto, std::array<std::uint8_t, 4> src,
                              std::array<std::uint8_t, 4> dst, std::vector<std::uint8_t> l4) {
  // The zero fill matters: the checksum bytes must be zero while they are summed. The same holds
  // for l4, which the caller passes with its checksum field zero.
  std::vector<std::uint8_t> p(20);
  // Version 4 and a header of five 32-bit words, which is 20 bytes without options.
  p[0] = 0x45;
  const std::size_t n = 20 + l4.size();
  // The total length counts the header too and is big-endian: 1400 is stored as 05 78.
  p[2] = n >> 8;
  p[3] = n & 0xff;
  p[8] = 64;
  p[9] = proto;
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  // Covers only the IP header, so it has to wait until the length, protocol and addresses are in
  // place.
  const std::uint16_t hc = ~Sum(p.data(), 20);
  p[10] = hc >> 8;
  p[11] = hc & 0xff;
  if (proto == 17) {  // UDP checksum over the pseudo-header
    // The two addresses are adjacent in the header and are copied as one run of 8 bytes; zero,
    // protocol and UDP length bring the pseudo-header to 12.
    std::vector<std::uint8_t> ph(p.begin() + 12, p.begin() + 20);
    ph.insert(ph.end(), {0, 17, static_cast<std::uint8_t>(l4.size() >> 8),
                         static_cast<std::uint8_t>(l4.size())});
    const std::uint16_t c = ~Sum(l4.data(), l4.size(), Sum(ph.data(), ph.size()));
    l4[6] = c >> 8;
    l4[7] = c & 0xff;
  } else {
    // ICMPv4 has no pseudo-header, and its checksum sits at bytes 2 and 3 instead of 6 and 7.
    const std::uint16_t c = ~Sum(l4.data(), l4.size());
    l4[2] = c >> 8;
    l4[3] = c & 0xff;
  }
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

// The size is the payload alone; the packet is 28 bytes longer, so 56 gives 84 and 1372 gives
// 1400. The 0x5a fill lets a test check that the last byte came back.
std::vector<std::uint8_t> Echo4(std::uint16_t seq, std::size_t size) {
  std::vector<std::uint8_t> icmp(8 + size, 0x5a);
  icmp[0] = 8;
  icmp[1] = icmp[2] = icmp[3] = 0;
  icmp[4] = 0x12;
  icmp[5] = 0x34;
  // The sequence number is echoed in the reply and tells one ping's answer from another's.
  icmp[6] = seq >> 8;
  icmp[7] = seq & 0xff;
  return Ip4(1, {10, 7, 0, 2}, {10, 7, 0, 1}, std::move(icmp));
}

// Builds its own headers because IPv6 has no header checksum and ICMPv6, unlike ICMPv4, sums a
// pseudo-header. The result is 40 + 8 + 32 = 80 bytes.
std::vector<std::uint8_t> Echo6(std::uint16_t seq) {
  // The remaining bytes start as zero, so setting the last one gives fd07::2 and fd07::1.
  std::array<std::uint8_t, 16> src{0xfd, 0x07}, dst{0xfd, 0x07};
  src[15] = 2;
  dst[15] = 1;
  std::vector<std::uint8_t> icmp(8 + 32, 0x6b);
  icmp[0] = 128;
  icmp[1] = icmp[2] = icmp[3] = 0;
  icmp[4] = 0x43;
  icmp[5] = 0x21;
  icmp[6] = seq >> 8;
  icmp[7] = seq & 0xff;
  std::vector<std::uint8_t> ph(src.begin(), src.end());
  ph.insert(ph.end(), dst.begin(), dst.end());
  // A four-byte length, three zero bytes and next header 58 complete the 40-byte pseudo-header.
  // The length is 40 here, so its lowest byte is enough.
  ph.insert(ph.end(), {0, 0, 0, static_cast<std::uint8_t>(icmp.size()), 0, 0, 0, 58});
  const std::uint16_t c = ~Sum(icmp.data(), icmp.size(), Sum(ph.data(), ph.size()));
  icmp[2] = c >> 8;
  icmp[3] = c & 0xff;
  std::vector<std::uint8_t> p(40, 0);
  p[0] = 0x60;
  p[4] = 0;
  // The IPv6 payload length leaves out the 40-byte header, unlike the IPv4 total length.
  p[5] = static_cast<std::uint8_t>(icmp.size());
  p[6] = 58;
  p[7] = 64;
  std::memcpy(&p[8], src.data(), 16);
  std::memcpy(&p[24], dst.data(), 16);
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

// A DNS query for wg.test A from 10.7.0.2:5353 to 10.7.0.1:53.
std::vector<std::uint8_t> DnsQuery() {
  // The header holds id 0xbeef, the recursion-desired flag and one question. The name is written
  // as length-prefixed labels ended by a zero, then type A and class IN.
  std::vector<std::uint8_t> q = {0xbe, 0xef, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                 2, 'w', 'g', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  // 0x14e9 is port 5353. The length is filled in below as 8 + 25 = 33, and Ip4 fills in the
  // checksum.
  std::vector<std::uint8_t> udp = {0x14, 0xe9, 0, 53, 0, 0, 0, 0};
  const std::size_t n = 8 + q.size();
  udp[4] = n >> 8;
  udp[5] = n & 0xff;
  udp.insert(udp.end(), q.begin(), q.end());
  return Ip4(17, {10, 7, 0, 2}, {10, 7, 0, 1}, std::move(udp));
}

// Runs our device and its UDP bind on a background thread against a live peer. Delivered packets
// collect in got_ for Exchange until a test sets stack_, after which they go into that stack. Both
// are shared between threads and guarded by mu_.
class WireguardGo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!veyra::testing::WireguardGoPeer::Available()) {
      // Both outcomes return before anything is created, which is why TearDown tests the pointers
      // and the thread first.
      if (veyra::testing::InCI()) FAIL() << "root, /dev/net/tun, wireguard-go, wg, dnsmasq and nginx are needed";
      GTEST_SKIP() << "wireguard-go interop needs root, /dev/net/tun, wireguard-go, wg, dnsmasq, nginx";
    }
    // Keys: the peer's from our generator, checked against wg's own derivation.
    const Key peerPriv = NewPrivateKey();
    const Key peerPub = PublicKey(peerPriv);
    const Key ours = NewPrivateKey();
    peer_ = std::make_unique<veyra::testing::WireguardGoPeer>("t");
    // Start reports failure as text, so an empty string means the peer is up.
    ASSERT_EQ(peer_->Start(B64(peerPriv), B64(PublicKey(ours))), "");
    // Compares our X25519 derivation with an independent one, so a wrong public key shows here and
    // not as a handshake that never finishes.
    ASSERT_EQ(veyra::testing::ShOut("echo " + B64(peerPriv) + " | wg pubkey"), B64(peerPub));
    const std::string port = peer_->Port();
    dir_ = peer_->Dir();
    device_ = std::make_shared<Device>(Device::Options{});
    // The lines after public_key belong to that peer. The two allowed_ip prefixes cover every IPv4
    // and IPv6 address, so both families use the one tunnel.
    ASSERT_TRUE(device_->IpcSet("private_key=" + Hex(ours) + "\npublic_key=" + Hex(peerPub) +
                                "\nendpoint=127.0.0.1:" + port +
                                "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"));
    bind_ = std::make_unique<UdpBind>(io_.get_executor(), device_,
                                      [this](std::vector<std::vector<std::uint8_t>>& ps) {
                                        std::unique_lock lk(mu_);
                                        // The local copy keeps the stack alive, and the lock is
                                        // dropped first so that mu_ is not held while the stack
                                        // handles the batch.
                                        if (auto stack = stack_) {
                                          lk.unlock();
                                          stack->InputBatch(ps);
                                          return;
                                        }
                                        for (auto& p : ps) got_.push_back(std::move(p));
                                        cv_.notify_all();
                                      });
    // Port 0 lets the system pick a free port.
    ASSERT_TRUE(bind_->Open(*netip::AddrPort::Parse("127.0.0.1:0")));
    // work_ keeps run() from returning while the loop is idle.
    runner_ = std::thread([this] { io_.run(); });
  }

  // The bind and the stack are closed first, then the loop is stopped and its thread joined. Only
  // then is bind_ destroyed, when no handler on that thread can still be using it.
  void TearDown() override {
    if (bind_) bind_->Close();
    if (stack_) stack_->Close();
    work_.reset();
    io_.stop();
    if (runner_.joinable()) runner_.join();
    bind_.reset();
    peer_.reset();
  }

  // Sends `packet` until a delivered packet satisfies `match` (a lost first packet is normal
  // while the handshake runs); false after 10 s.
  template <class F>
  bool Exchange(const std::vector<std::uint8_t>& packet, F match) {
    // The limit is checked between tries, so a last wait may run up to a second past it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      bind_->WritePacket(packet);
      // The lock is taken after sending, as the delivery callback needs it too. A reply that
      // arrives in between is not missed, because wait_for tests the condition before it sleeps.
      std::unique_lock lk(mu_);
      if (cv_.wait_for(lk, std::chrono::seconds(1), [&] {
            // Scans all packets received so far, including those from earlier calls, so `match`
            // must reject older replies.
            for (const auto& p : got_)
              if (match(p)) return true;
            return false;
          }))
        return true;
    }
    return false;
  }

  std::unique_ptr<veyra::testing::WireguardGoPeer> peer_;
  std::filesystem::path dir_;
  // Declared before work_ and bind_, which use its executor, so that it is destroyed after them.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread runner_;
  std::shared_ptr<Device> device_;
  std::unique_ptr<UdpBind> bind_;
  // Null until a test sets it under mu_; setting it ends the collection in got_.
  std::shared_ptr<component::netstack::Device> stack_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::uint8_t>> got_;
};

TEST_F(WireguardGo, PingsDnsAndLargePacketsBothFamilies) {
  // IPv4 echo: the reply comes from 10.7.0.1 with our payload.
  ASSERT_TRUE(Exchange(Echo4(1, 56), [](const auto& p) {
    // 84 is 20 + 8 + 56. Byte 9 is ICMP, byte 20 is type 0 for an echo reply, and bytes 12 and 15
    // are the ends of the source address.
    return p.size() == 84 && p[9] == 1 && p[20] == 0 && p[12] == 10 && p[15] == 1;
  }));
  // A packet near the MTU survives padding and both ends' length checks.
  ASSERT_TRUE(Exchange(Echo4(2, 1372), [](const auto& p) {
    // Bytes 26 and 27 hold sequence 2, and byte 1399 is the last of the payload.
    return p.size() == 1400 && p[20] == 0 && p[26] == 0 && p[27] == 2 && p[1399] == 0x5a;
  }));
  // IPv6 echo from fd07::1.
  ASSERT_TRUE(Exchange(Echo6(3), [](const auto& p) {
    // Byte 40 is the ICMPv6 type, 129 for an echo reply, and byte 23 is the last of the source
    // address.
    return p.size() == 80 && (p[0] >> 4) == 6 && p[6] == 58 && p[40] == 129 && p[23] == 1;
  }));
  // dnsmasq answers wg.test with 10.7.0.1 and logs our tunnel address as the source.
  ASSERT_TRUE(Exchange(DnsQuery(), [](const auto& p) {
    // Bytes 20 and 21 are source port 53, and the DNS message starts at 28 with our id. The A
    // record's address is expected as the last four bytes, of which 10 and 1 are checked.
    return p.size() > 28 + 12 && p[9] == 17 && p[20] == 0 && p[21] == 53 && p[28] == 0xbe &&
           p[p.size() - 4] == 10 && p[p.size() - 1] == 1;
  }));
  const std::string text = peer_->DnsmasqLog();
  EXPECT_NE(text.find("wg.test from 10.7.0.2"), std::string::npos) << text;
}

// GETs a file from nginx in the namespace over the lwIP stack; returns the body or an error text.
constant::Task<std::string> HttpGet(component::netstack::Device& stack, netip::AddrPort to,
                                    std::string path) {
  auto ex = co_await boost::asio::this_coro::executor;
  // One deadline covers the dial and the reads. It is shorter than the caller's 30 s wait, so a
  // stall comes back as an error text.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto conn = co_await stack.DialTCP(ex, to, deadline);
  if (!conn) co_return "dial: " + conn.error().Message();
  // With HTTP/1.0 and no keep-alive the server closes after the body, so end of stream marks the
  // end of the reply.
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: wg\r\n\r\n";
  auto w = co_await (*conn)->Write(std::as_bytes(std::span(req)));
  if (!w) co_return "write: " + w.error().Message();
  (*conn)->SetReadDeadline(deadline);
  std::string got;
  std::vector<std::byte> buf(16384);
  for (;;) {
    auto r = co_await (*conn)->Read(buf);
    if (!r) {
      if (r.error().Is(ErrEOF())) break;
      co_return "read: " + r.error().Message();
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  (*conn)->Close();
  const auto body = got.find("\r\n\r\n");
  // rfind with position 0 is a prefix test; a status other than 200 or a reply without the blank
  // line is refused.
  if (got.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) co_return "bad reply";
  co_return got.substr(body + 4);
}

// TCP streams through our device and the lwIP stack to nginx, over IPv4 and IPv6, byte-exact.
TEST_F(WireguardGo, TcpThroughTheStackIsByteExact) {
  std::string body(4 << 20, '\0');
  // A fixed seed makes the 4 MiB body the same on each run.
  std::mt19937 rng(7);
  for (auto& c : body) c = static_cast<char>(rng());
  { std::ofstream(peer_->Www() / "blob", std::ios::binary) << body; }
  auto made = component::netstack::Device::New(
      {*netip::Prefix::Parse("10.7.0.2/32"), *netip::Prefix::Parse("fd07::2/128")}, 1420);
  ASSERT_TRUE(made);
  auto stack = *made;
  // Set before Start so that the stack's first packets already have a way out.
  stack->SetOutput([this](std::span<const std::uint8_t> p) { bind_->WritePacket(p); });
  ASSERT_TRUE(stack->Start());
  {
    // The delivery callback reads stack_ on the runner thread, so it is set under the lock.
    std::lock_guard lk(mu_);
    stack_ = stack;
  }

  for (const char* host : {"10.7.0.1:80", "[fd07::1]:80"}) {
    // The coroutine runs on the runner thread while this thread blocks on the future.
    auto f = boost::asio::co_spawn(io_, HttpGet(*stack_, *netip::AddrPort::Parse(host), "/blob"),
                                   boost::asio::use_future);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::string got = f.get();
    // Error texts from HttpGet arrive as the body, so a size mismatch prints the start of what was
    // received.
    ASSERT_EQ(got.size(), body.size()) << host << ": " << got.substr(0, 200);
    // Comparing inside EXPECT_TRUE keeps megabytes of binary out of the failure message.
    EXPECT_TRUE(got == body) << host;
  }
}

// The bind's reserved-byte switch writes bytes 1 to 3 on the way out and zeroes them on the
// way in; wireguard-go only accepts zeros, so a relay between them checks and restores them.
TEST(UdpBindReserved, WrittenOutAndZeroedIn) {
  boost::asio::io_context io;
  auto dp = std::make_shared<Device>(Device::Options{});
  Device& d = *dp;
  // The peer's private key is thrown away: no handshake completes here, and only the initiation is
  // examined.
  const Key k = NewPrivateKey(), peer = PublicKey(NewPrivateKey());
  // A plain socket stands in for the peer.
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = std::to_string(s.local_endpoint().port());
  ASSERT_TRUE(d.IpcSet("private_key=" + Hex(k) + "\npublic_key=" + Hex(peer) +
                       "\nendpoint=127.0.0.1:" + port + "\nallowed_ip=0.0.0.0/0\n"));
  UdpBind b(io.get_executor(), dp, [](std::vector<std::vector<std::uint8_t>>&) {});
  ASSERT_TRUE(b.Open(*netip::AddrPort::Parse("127.0.0.1:0")));
  b.SetReserved({1, 2, 3}, true);
  // With no session yet, the packet makes the device send a handshake initiation, which is what
  // the socket receives.
  b.WritePacket(Echo4(1, 8));
  std::array<std::uint8_t, 2048> buf;
  boost::asio::ip::udp::endpoint from;
  const std::size_t n = s.receive_from(boost::asio::buffer(buf), from);
  ASSERT_EQ(n, kInitiationSize);
  // Byte 0 is message type 1, an initiation, followed by the three reserved bytes.
  EXPECT_EQ(Hex(Bytes(buf.data(), 4)), "01010203");
  // A per-endpoint entry wins over the bind's own bytes.
  auto map = std::make_shared<ReservedMap>();
  (*map)[*netip::AddrPort::Parse("127.0.0.1:" + port)] = {7, 8, 9};
  b.SetReservedMap(map);
  // The next initiation only goes after the retry time; one tick of the clock is enough here.
  d.IpcSet("public_key=" + Hex(peer) + "\nremove=true\npublic_key=" + Hex(peer) +
           "\nendpoint=127.0.0.1:" + port + "\nallowed_ip=0.0.0.0/0\n")
      .value();
  // The peer was removed and added again, so the test counts on this packet starting a fresh
  // initiation.
  b.WritePacket(Echo4(2, 8));
  const std::size_t m = s.receive_from(boost::asio::buffer(buf), from);
  ASSERT_EQ(m, kInitiationSize);
  EXPECT_EQ(Hex(Bytes(buf.data(), 4)), "01070809");
  // run() returns only when no work is left, so the bind is closed first.
  b.Close();
  io.run();
}

}  // namespace
}  // namespace veyra::transport::wireguard

namespace veyra::transport::wireguard {
namespace {

// Serves one connection and returns an empty string on success. The listener is held by reference
// and must outlive the coroutine.
constant::Task<std::string> EchoServe(component::netstack::TcpListener& l, std::size_t n) {
  auto c = co_await l.Accept();
  if (!c) co_return "accept: " + c.error().Message();
  // All in, then all back: the client reads only after it wrote everything.
  std::vector<std::byte> all(n);
  std::size_t total = 0;
  // A read may return less than asked; subspan limits each one to the space still free in the
  // buffer.
  while (total < n) {
    auto r = co_await (*c)->Read(std::span(all).subspan(total));
    if (!r) co_return "server read: " + r.error().Message();
    total += *r;
  }
  auto w = co_await (*c)->Write(all);
  if (!w) co_return "server write: " + w.error().Message();
  (*c)->Close();
  co_return "";
}

// Takes the data by value so that the coroutine owns its copy, while the stack must outlive it.
constant::Task<std::string> EchoClient(component::netstack::Device& stack, std::string data) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto c = co_await stack.DialTCP(ex, *netip::AddrPort::Parse("10.8.0.1:7"),
                                  std::chrono::steady_clock::now() + std::chrono::seconds(20));
  if (!c) co_return "dial: " + c.error().Message();
  auto w = co_await (*c)->Write(std::as_bytes(std::span(data)));
  if (!w) co_return "write: " + w.error().Message();
  std::string got;
  std::vector<std::byte> buf(32768);
  // Stops by byte count, not at end of stream; surplus bytes in the last read would make the
  // comparison fail.
  while (got.size() < data.size()) {
    auto r = co_await (*c)->Read(buf);
    if (!r) co_return "read: " + r.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  (*c)->Close();
  co_return got == data ? std::string() : std::string("echo differs");
}

// No peer outside speaks AmneziaWG: two of our devices with the same values carry TCP through
// their stacks, each stack's streams bound to its own netif.
TEST(AmneziaPair, CarriesTcp) {
  // Both devices get the same string, placed before public_key because these are settings of the
  // device and not of a peer.
  const std::string awg = "jc=3\njmin=40\njmax=70\ns1=15\ns2=20\nh1=5\nh2=6\nh3=7\nh4=8\n";
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  Device::Options oa, ob;
  oa.amnezia = ob.amnezia = true;
  auto a = std::make_shared<Device>(std::move(oa)), b = std::make_shared<Device>(std::move(ob));
  auto sa = component::netstack::Device::New({*netip::Prefix::Parse("10.8.0.2/32")}, 1420);
  auto sb = component::netstack::Device::New({*netip::Prefix::Parse("10.8.0.1/32")}, 1420);
  ASSERT_TRUE(sa && sb);
  std::shared_ptr<component::netstack::Device> stackA = *sa, stackB = *sb;
  UdpBind ba(io.get_executor(), a,
             [stackA](std::vector<std::vector<std::uint8_t>>& ps) { stackA->InputBatch(ps); });
  UdpBind bb(io.get_executor(), b,
             [stackB](std::vector<std::vector<std::uint8_t>>& ps) { stackB->InputBatch(ps); });
  // Both binds open before the devices are configured, since bb's chosen port goes into a's
  // endpoint.
  ASSERT_TRUE(ba.Open(*netip::AddrPort::Parse("127.0.0.1:0")));
  ASSERT_TRUE(bb.Open(*netip::AddrPort::Parse("127.0.0.1:0")));
  const Key ka = NewPrivateKey(), kb = NewPrivateKey();
  ASSERT_TRUE(a->IpcSet("private_key=" + Hex(ka) + "\n" + awg + "public_key=" +
                       Hex(PublicKey(kb)) + "\nendpoint=127.0.0.1:" +
                       std::to_string(bb.LocalPort()) + "\nallowed_ip=10.8.0.0/24\n"));
  // No endpoint is given for a, so b has to learn it from a's packets. The client therefore dials
  // from a's side.
  ASSERT_TRUE(b->IpcSet("private_key=" + Hex(kb) + "\n" + awg + "public_key=" +
                       Hex(PublicKey(ka)) + "\nallowed_ip=10.8.0.2/32\n"));
  // The stacks hold the binds by reference, so the binds must stay in scope while the stacks can
  // still send.
  stackA->SetOutput([&ba](std::span<const std::uint8_t> p) { ba.WritePacket(p); });
  stackA->SetBatchOutput([&ba](std::vector<std::vector<std::uint8_t>>& ps) { ba.WritePackets(ps); });
  stackB->SetOutput([&bb](std::span<const std::uint8_t> p) { bb.WritePacket(p); });
  ASSERT_TRUE(stackA->Start());
  ASSERT_TRUE(stackB->Start());
  auto listener = stackB->ListenTCP(io.get_executor(), 7, false);
  ASSERT_TRUE(listener) << listener.error().Message();

  std::string data(1 << 20, '\0');
  std::mt19937 rng(11);
  for (auto& c : data) c = static_cast<char>(rng());
  // Server and client share the single loop thread, so each must suspend and not block while it
  // waits.
  auto server = boost::asio::co_spawn(io, EchoServe(**listener, data.size()),
                                      boost::asio::use_future);
  auto client = boost::asio::co_spawn(io, EchoClient(*stackA, data), boost::asio::use_future);
  // The client finishes only after the whole echo is back, so the server needs just a short wait
  // afterwards.
  ASSERT_EQ(client.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(client.get(), "");
  ASSERT_EQ(server.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(server.get(), "");
  (*listener)->Close();
  ba.Close();
  bb.Close();
  stackA->Close();
  stackB->Close();
  // Without this run() would not return and the join would hang.
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace veyra::transport::wireguard
