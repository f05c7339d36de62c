#include "engine/transport/wireguard/device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace veyra::transport::wireguard {
namespace {

using std::chrono::seconds;

std::string Hex(Bytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// A minimal IPv4 packet (no checksum: the device does not read it) with a payload.
std::vector<std::uint8_t> Ip4(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst,
                              std::size_t payload, std::uint8_t fill = 0xab) {
  std::vector<std::uint8_t> p(20 + payload, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  return p;
}

const netip::AddrPort kAddrA = *netip::AddrPort::Parse("127.0.0.1:1001");
const netip::AddrPort kAddrB = *netip::AddrPort::Parse("127.0.0.1:1002");

// Two devices joined by a loss-free in-memory network, on a clock the test moves.
struct Pair {
  explicit Pair(bool amnezia = false, std::string extra = "", int bUnderLoad = 64,
                std::size_t bWorkers = 1)
      : a(MakeOptions(amnezia)),
        b(MakeOptions(amnezia, bUnderLoad, bWorkers)) {
    const Key ka = NewPrivateKey(), kb = NewPrivateKey(), psk = Hash({AsBytes("psk")});
    EXPECT_TRUE(a.IpcSet("private_key=" + Hex(ka) + "\n" + extra + "public_key=" +
                         Hex(PublicKey(kb)) + "\npreshared_key=" + Hex(psk) + "\nendpoint=" +
                         kAddrB.String() + "\nallowed_ip=10.7.0.0/24\n"));
    EXPECT_TRUE(b.IpcSet("private_key=" + Hex(kb) + "\n" + extra + "public_key=" +
                         Hex(PublicKey(ka)) + "\npreshared_key=" + Hex(psk) +
                         "\nallowed_ip=10.7.0.2/32\n"));
  }

  Device::Options MakeOptions(bool amnezia, int underLoad = 64, std::size_t workers = 1) {
    Device::Options o;
    o.workers = workers;
    o.amnezia = amnezia;
    o.handshakesUnderLoad = underLoad;
    o.wallNanos = [this] { return wall_; };
    return o;
  }

  // Carries every pending datagram until the network is quiet; records what was sent.
  void Run() {
    for (int round = 0; round < 100 && (!outA.send.empty() || !outB.send.empty()); ++round) {
      auto sa = std::move(outA.send);
      auto sb = std::move(outB.send);
      outA.send.clear();
      outB.send.clear();
      for (auto& d : sa) {
        sentA.push_back(d.data);
        if (d.to == kAddrB) b.Receive(d.data, kAddrA, now, outB);
      }
      for (auto& d : sb) {
        sentB.push_back(d.data);
        if (d.to == kAddrA) a.Receive(d.data, kAddrB, now, outA);
      }
    }
  }
  // Moves both clocks without running the timers.
  void Skip(seconds s) {
    now += s;
    wall_ += std::chrono::nanoseconds(s).count();
  }
  void Advance(seconds s) {
    Skip(s);
    a.Tick(now, outA);
    b.Tick(now, outB);
  }

  std::int64_t wall_ = 1'700'000'000'000'000'000;
  TimePoint now{seconds(1000)};
  Device a, b;
  Output outA, outB;
  std::vector<std::vector<std::uint8_t>> sentA, sentB;
};

const std::array<std::uint8_t, 4> kA = {10, 7, 0, 2}, kB = {10, 7, 0, 1};

TEST(Device, HandshakeThenPacketsBothWays) {
  Pair n;
  const auto p1 = Ip4(kA, kB, 100);
  n.a.SendPacket(p1, n.now, n.outA);
  n.Run();
  ASSERT_EQ(n.outB.deliver.size(), 1u);
  EXPECT_EQ(n.outB.deliver[0], p1);
  // The first datagram is a 148-byte initiation, the reply a 92-byte response.
  EXPECT_EQ(n.sentA.front().size(), kInitiationSize);
  EXPECT_EQ(n.sentA.front()[0], 1);
  EXPECT_EQ(n.sentB.front().size(), kResponseSize);
  // Padding: 120 bytes travel as 128 plus header and tag.
  EXPECT_EQ(n.sentA.back().size(), kTransportHeaderSize + 128 + 16);

  const auto p2 = Ip4(kB, kA, 1300, 0x11);
  n.b.SendPacket(p2, n.now, n.outB);
  n.Run();
  ASSERT_EQ(n.outA.deliver.size(), 1u);
  EXPECT_EQ(n.outA.deliver[0], p2);
  EXPECT_EQ(n.a.InitiationsSent(), 1u);
  EXPECT_EQ(n.b.InitiationsSent(), 0u);
}

// Before the handshake is done at most 1,024 packets wait; the oldest go first.
TEST(Device, QueueIsBoundedDroppingTheOldest) {
  Pair n;
  for (int i = 0; i < 1100; ++i) {
    auto p = Ip4(kA, kB, 4);
    p[20] = static_cast<std::uint8_t>(i >> 8);
    p[21] = static_cast<std::uint8_t>(i);
    n.a.SendPacket(p, n.now, n.outA);
  }
  n.Run();
  ASSERT_EQ(n.outB.deliver.size(), kMaxQueuedPackets);
  EXPECT_EQ((n.outB.deliver.front()[20] << 8) | n.outB.deliver.front()[21], 1100 - 1024);
}

TEST(Device, ReplayedAndForgedTransportIsDropped) {
  Pair n;
  n.a.SendPacket(Ip4(kA, kB, 10), n.now, n.outA);
  n.Run();
  ASSERT_EQ(n.outB.deliver.size(), 1u);
  const auto data = n.sentA.back();
  n.b.Receive(data, kAddrA, n.now, n.outB);  // the same datagram again
  EXPECT_EQ(n.outB.deliver.size(), 1u);
  auto forged = data;
  forged[8] ^= 1;  // another counter: the tag no longer checks
  n.b.Receive(forged, kAddrA, n.now, n.outB);
  EXPECT_EQ(n.outB.deliver.size(), 1u);
}

// A batch is handled as the same datagrams one by one would be, however many workers open it:
// packets in order, a replay and a forgery dropped, a junk datagram between two runs ignored.
TEST(Device, ReceiveBatchKeepsOrderWithAnyNumberOfWorkers) {
  for (std::size_t workers : {1u, 2u, 4u}) {
    SCOPED_TRACE(workers);
    Pair n(false, "", 64, workers);
    n.a.SendPacket(Ip4(kA, kB, 10), n.now, n.outA);
    n.Run();
    ASSERT_EQ(n.outB.deliver.size(), 1u);
    n.outB.Clear();
    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < 64; ++i) {
      auto p = Ip4(kA, kB, 200 + i, static_cast<std::uint8_t>(i));
      sent.push_back(p);
      n.a.SendPacket(p, n.now, n.outA);
    }
    ASSERT_EQ(n.outA.send.size(), 64u);
    std::vector<std::vector<std::uint8_t>> wire;
    for (auto& d : n.outA.send) wire.push_back(d.data);
    auto forged = wire[40];
    forged.back() ^= 1;
    std::vector<Device::Incoming> batch;
    for (int i = 0; i < 32; ++i) batch.push_back({wire[i], kAddrA});
    batch.push_back({wire[5], kAddrA});
    const std::vector<std::uint8_t> junk(50, 7);
    batch.push_back({junk, kAddrA});
    batch.push_back({forged, kAddrA});
    for (int i = 32; i < 64; ++i)
      if (i != 40) batch.push_back({wire[i], kAddrA});
    n.b.ReceiveBatch(batch, n.now, n.outB);
    sent.erase(sent.begin() + 40);
    EXPECT_EQ(n.outB.deliver, sent);
    // The forged copy did not spend the counter: the genuine one still gets in.
    n.outB.Clear();
    n.b.ReceiveBatch(std::vector<Device::Incoming>{{wire[40], kAddrA}}, n.now, n.outB);
    EXPECT_EQ(n.outB.deliver.size(), 1u);
  }
}

// A decrypted packet whose source is not among the peer's allowed IPs is dropped.
TEST(Device, SourceOutsideAllowedIpsIsDropped) {
  Pair n;
  n.a.SendPacket(Ip4({192, 0, 2, 9}, kB, 10), n.now, n.outA);
  n.Run();
  EXPECT_TRUE(n.outB.deliver.empty());
  n.a.SendPacket(Ip4(kA, kB, 10), n.now, n.outA);
  n.Run();
  EXPECT_EQ(n.outB.deliver.size(), 1u);
}

TEST(Device, TimersOnTheFakeClock) {
  Pair n;
  n.a.SendPacket(Ip4(kA, kB, 10), n.now, n.outA);
  n.Run();
  ASSERT_EQ(n.a.InitiationsSent(), 1u);

  // Only receiving for 10 s: a keep-alive (an empty transport message) goes back.
  n.b.SendPacket(Ip4(kB, kA, 10), n.now, n.outB);
  n.Run();
  const std::size_t before = n.sentA.size();
  n.Advance(seconds(9));
  n.Run();
  EXPECT_EQ(n.sentA.size(), before);
  n.Advance(seconds(1));
  n.Run();
  ASSERT_EQ(n.sentA.size(), before + 1);
  EXPECT_EQ(n.sentA.back().size(), kTransportHeaderSize + 16);

  // Sending on a session older than 120 s starts a new handshake; the packet still goes.
  n.Advance(seconds(111));
  n.a.SendPacket(Ip4(kA, kB, 10), n.now, n.outA);
  const std::size_t delivered = n.outB.deliver.size();
  n.Run();
  EXPECT_EQ(n.a.InitiationsSent(), 2u);
  EXPECT_EQ(n.outB.deliver.size(), delivered + 1);
}

// A session older than 180 s never encrypts: the packet waits for a new handshake.
TEST(Device, KeysOlderThanRejectTimeNeverEncrypt) {
  Pair n;
  n.a.SendPacket(Ip4(kA, kB, 10), n.now, n.outA);
  n.Run();
  n.Skip(seconds(181));
  n.a.SendPacket(Ip4(kA, kB, 10, 0x22), n.now, n.outA);
  ASSERT_EQ(n.outA.send.size(), 1u);
  EXPECT_EQ(n.outA.send[0].data.size(), kInitiationSize);
  n.Run();
  ASSERT_EQ(n.outB.deliver.size(), 2u);
  EXPECT_EQ(n.outB.deliver[1][25], 0x22);
  // An initiation with a timestamp not newer than the last one is a replay and is ignored.
  const auto replayed = n.sentA[n.sentA.size() - 2];
  ASSERT_EQ(replayed.size(), kInitiationSize);
  const std::size_t sentBefore = n.sentB.size();
  n.now += seconds(1);
  n.b.Receive(replayed, kAddrA, n.now, n.outB);
  EXPECT_TRUE(n.outB.send.empty());
  EXPECT_EQ(n.sentB.size(), sentBefore);
  // And the responder's own old session is not used either: its packet waits.
  n.Skip(seconds(181));
  n.b.SendPacket(Ip4(kB, kA, 10), n.now, n.outB);
  for (const auto& d : n.outB.send) EXPECT_NE(d.data[0], 4);
}

// An initiation that gets no answer is sent again after 5 s (plus jitter), up to 90 s.
TEST(Device, InitiationRetriesThenGivesUp) {
  Pair n;
  n.a.SendPacket(Ip4(kA, kB, 10), n.now, n.outA);
  n.outA.Clear();  // lost
  for (int i = 0; i < 1500; ++i) {
    n.now += std::chrono::milliseconds(100);
    n.a.Tick(n.now, n.outA);
    n.outA.Clear();
  }
  EXPECT_EQ(n.a.InitiationsSent(), 18u);
}

// A cookie reply makes the next initiation carry mac2 = MAC(cookie, message up to mac2).
TEST(Device, CookieReplyGivesMac2) {
  Pair n;
  n.a.SendPacket(Ip4(kA, kB, 10), n.now, n.outA);
  ASSERT_EQ(n.outA.send.size(), 1u);
  const auto init = n.outA.send[0].data;
  n.outA.Clear();
  EXPECT_EQ(Hex(Bytes(init.data() + 132, 16)), std::string(32, '0'));

  const Key pubB = n.b.LocalPublicKey();
  const Key cookieKey = Hash({AsBytes("cookie--"), pubB});
  std::array<std::uint8_t, 16> cookie;
  RandomBytes(cookie);
  std::vector<std::uint8_t> reply(kCookieReplySize, 0);
  reply[0] = 3;
  std::memcpy(&reply[4], &init[4], 4);  // to the initiator's index
  RandomBytes(std::span(&reply[8], 24));
  XSeal(cookieKey, Bytes(&reply[8], 24), cookie, Bytes(&init[116], 16),
        std::span(&reply[32], 32));
  n.a.Receive(reply, kAddrB, n.now, n.outA);

  n.now += seconds(6);
  n.a.Tick(n.now, n.outA);
  ASSERT_EQ(n.outA.send.size(), 1u);
  const auto again = n.outA.send[0].data;
  const Mac16 want = Mac(cookie, Bytes(again.data(), 132));
  EXPECT_EQ(Hex(Bytes(again.data() + 132, 16)), Hex(want));
}

// A responder under load answers an initiation without a valid mac2 with a cookie reply; the
// initiator's next try carries the cookie's mac2 and gets its response.
TEST(Device, UnderLoadTheResponderAsksForACookie) {
  Pair n(false, "", 0);
  n.a.SendPacket(Ip4(kA, kB, 10), n.now, n.outA);
  n.Run();
  ASSERT_EQ(n.sentB.size(), 1u);
  EXPECT_EQ(n.sentB[0].size(), kCookieReplySize);
  EXPECT_EQ(n.sentB[0][0], 3);
  EXPECT_TRUE(n.outB.deliver.empty());
  n.Advance(seconds(6));  // the retry
  n.Run();
  ASSERT_EQ(n.outB.deliver.size(), 1u);
  EXPECT_EQ(n.a.InitiationsSent(), 2u);
  EXPECT_EQ(n.sentB[1].size(), kResponseSize);
}

TEST(Device, AmneziaJunkSizesAndTypes) {
  const std::string awg = "jc=3\njmin=40\njmax=70\ns1=15\ns2=20\nh1=5\nh2=6\nh3=7\nh4=8\n";
  Pair n(true, awg);
  const auto p = Ip4(kA, kB, 100);
  n.a.SendPacket(p, n.now, n.outA);
  ASSERT_EQ(n.outA.send.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(n.outA.send[i].data.size(), 40u);
    EXPECT_LE(n.outA.send[i].data.size(), 70u);
  }
  const auto& init = n.outA.send[3].data;
  ASSERT_EQ(init.size(), 163u);
  EXPECT_EQ(Hex(Bytes(init.data() + 15, 4)), "05000000");
  n.Run();
  ASSERT_EQ(n.outB.deliver.size(), 1u);
  EXPECT_EQ(n.outB.deliver[0], p);
  // The response: 20 junk bytes then type 6; transport messages carry type 8.
  EXPECT_EQ(n.sentB.back().size(), 20 + kResponseSize);
  EXPECT_EQ(Hex(Bytes(n.sentB.back().data() + 20, 4)), "06000000");
  EXPECT_EQ(Hex(Bytes(n.sentA.back().data(), 4)), "08000000");
  n.b.SendPacket(Ip4(kB, kA, 50), n.now, n.outB);
  n.Run();
  EXPECT_EQ(n.outA.deliver.size(), 1u);

  // A plain device does not understand the AmneziaWG messages.
  Device plain({});
  EXPECT_FALSE(plain.IpcSet("jc=3\n"));
}

TEST(Device, IpcSetErrorsAndPeerEdits) {
  const std::string key = Hex(NewPrivateKey());
  const std::string peer = Hex(PublicKey(NewPrivateKey()));
  struct Case {
    std::string text;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      // 31 bytes of key.
      {"private_key=" + key.substr(0, 62) + "\n", false, "invalid value for UAPI key private_key"},
      {"private_key=" + std::string(63, 'a') + "z\n", false, "invalid value for UAPI key private_key"},
      {"bogus=1\n", false, "invalid UAPI device key: bogus"},
      {"listen_port=70000\n", false, "invalid value for UAPI key listen_port"},
      {"public_key=" + peer + "\nendpoint=nowhere\n", false, "invalid value for UAPI key endpoint"},
      {"public_key=" + peer + "\nallowed_ip=10.0.0.0/33\n", false,
       "invalid value for UAPI key allowed_ip"},
      {"public_key=" + peer + "\nmystery=1\n", false, "invalid UAPI peer key: mystery"},
      {"no equals sign\n", false, "invalid UAPI line: missing '='"},
      {"private_key=" + key + "\nlisten_port=0\nreplace_peers=true\npublic_key=" + peer +
           "\nprotocol_version=1\nendpoint=[::1]:51820\npersistent_keepalive_interval=25\n"
           "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n\n",
       true, ""},
  };
  for (const auto& c : cases) {
    Device d({});
    auto r = d.IpcSet(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_EQ(r.error().Message().find(key.substr(0, 16)), std::string::npos);
    }
  }

  // update_only for an unknown peer creates nothing; remove drops a peer.
  Device d({});
  ASSERT_TRUE(d.IpcSet("private_key=" + key + "\npublic_key=" + peer +
                       "\nupdate_only=true\nendpoint=127.0.0.1:9\nallowed_ip=10.0.0.0/8\n"));
  Output out;
  const auto now = TimePoint{} + seconds(1);
  d.SendPacket(Ip4(kA, {10, 1, 1, 1}, 4), now, out);
  EXPECT_TRUE(out.send.empty());
  ASSERT_TRUE(d.IpcSet("public_key=" + peer + "\nendpoint=127.0.0.1:9\nallowed_ip=10.0.0.0/8\n"));
  d.SendPacket(Ip4(kA, {10, 1, 1, 1}, 4), now, out);
  EXPECT_EQ(out.send.size(), 1u);
  out.Clear();
  ASSERT_TRUE(d.IpcSet("public_key=" + peer + "\nremove=true\n"));
  d.SendPacket(Ip4(kA, {10, 1, 1, 1}, 4), now + seconds(10), out);
  EXPECT_TRUE(out.send.empty());
}

}  // namespace
}  // namespace veyra::transport::wireguard
