#include "engine/adapter/outbound/tuic.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/common/structure/structure.h"

namespace veyra::adapter::outbound {
namespace {

TuicOption Decode(nlohmann::ordered_json j) {
  j["name"] = "t";
  if (!j.contains("server")) j["server"] = "example.com";
  if (!j.contains("port")) j["port"] = 443;
  structure::Decoder d(
      {.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = &structure::UnderscoreToDash});
  TuicOption o;
  auto r = d.Decode(j, o);
  EXPECT_TRUE(r) << r.error().Message();
  return o;
}

TuicSettings Settings(nlohmann::ordered_json j) {
  auto s = TuicSettingsOf(Decode(std::move(j)));
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : TuicSettings{};
}

TEST(TuicOutboundTest, SizesAndStreams) {
  struct Case {
    nlohmann::ordered_json in;
    std::int64_t relay, frame;
  };
  for (const auto& c : std::vector<Case>{
           {{{"token", "x"}}, 1252, 1279},
           {{{"token", "x"}, {"max-udp-relay-packet-size", 2000}}, 1373, 1400},
           {{{"max-udp-relay-packet-size", 2000}}, 1170, 1400},
           {{{"token", "x"}, {"max-datagram-frame-size", 1000}}, 973, 1000},
       }) {
    const auto s = Settings(c.in);
    EXPECT_EQ(s.MaxUdpRelayPacketSize, c.relay) << c.in.dump();
    EXPECT_EQ(s.MaxDatagramFrameSize, c.frame) << c.in.dump();
  }
  struct Streams {
    int in;
    std::int64_t client, incoming;
  };
  for (const auto& c : std::vector<Streams>{{0, 90, 110}, {100, 90, 110}, {50, 50, 55}, {-3, 1, -3}}) {
    const auto s = Settings({{"max-open-streams", c.in}});
    EXPECT_EQ(s.ClientStreams, c.client) << c.in;
    if (c.in >= 0) EXPECT_EQ(s.IncomingStreams, c.incoming) << c.in;
  }
}

TEST(TuicOutboundTest, DefaultsAndModes) {
  auto s = Settings({{"udp-relay-mode", "QUIC"}, {"heartbeat-interval", -1}, {"request-timeout", -1}});
  EXPECT_EQ(s.RelayMode, transport::tuic::common::UdpRelayMode::kNative);
  EXPECT_EQ(s.KeepAlive, std::chrono::milliseconds(10000));
  EXPECT_LE(s.RequestTimeout.count(), 0);  // no deadline
  EXPECT_EQ(s.ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(s.StreamWindow, 1572864u);
  EXPECT_EQ(s.StreamWindowMax, 15728640u);
  EXPECT_EQ(s.ConnWindow, 6710886u);
  EXPECT_EQ(s.ConnWindowMax, 67108864u);
  EXPECT_EQ(s.CWND, 32);
  EXPECT_EQ(Settings({{"udp-relay-mode", "quic"}}).RelayMode,
            transport::tuic::common::UdpRelayMode::kQuic);
  EXPECT_EQ(Settings({}).RequestTimeout, std::chrono::milliseconds(8000));
  EXPECT_EQ(Settings({{"alpn", nlohmann::json::array({"x"})}}).ALPN, std::vector<std::string>{"x"});
}

TEST(TuicOutboundTest, VersionAndIdentity) {
  auto v4 = Settings({{"token", "tk"}, {"uuid", "00000000-0000-0000-0000-000000000001"}, {"password", "p"}});
  EXPECT_EQ(v4.Version, 4);
  EXPECT_EQ(v4.Token, transport::tuic::v4::GenTKN("tk"));
  auto none = Settings({});
  EXPECT_EQ(none.Version, 5);
  EXPECT_EQ(none.UUID, (std::array<std::byte, 16>{}));
  auto bad = Settings({{"uuid", "not-a-uuid"}});
  EXPECT_EQ(bad.UUID, (std::array<std::byte, 16>{}));
  auto good = Settings({{"uuid", "00000000-0000-0000-0000-000000000001"}});
  EXPECT_EQ(good.UUID[15], std::byte{1});
}

TEST(TuicOutboundTest, AddressNameAndErrors) {
  auto s = Settings({{"ip", "192.0.2.1"}, {"sni", "sni.example"}});
  EXPECT_EQ(s.Addr, "192.0.2.1:443");
  EXPECT_EQ(s.ServerName, "sni.example");
  EXPECT_TRUE(s.VerifyChain);
  EXPECT_EQ(Settings({}).ServerName, "example.com");

  auto off = Settings({{"disable-sni", true}, {"fingerprint", std::string(64, 'a')}});
  EXPECT_EQ(off.ServerName, "");
  EXPECT_FALSE(off.VerifyChain);

  auto o = Decode({{"ip", "192.0.2.1"}, {"udp-over-stream-version", 3}});
  auto e = TuicSettingsOf(o);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "tuic 192.0.2.1:443 unknown udp over stream protocol version: 3");
  EXPECT_EQ(Settings({{"udp-over-stream-version", 2}}).UDPOverStreamVersion, 2);
  EXPECT_EQ(Settings({}).UDPOverStreamVersion, 1);
}

}  // namespace
}  // namespace veyra::adapter::outbound
