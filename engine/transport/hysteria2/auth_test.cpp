/*
 * Checks the login helpers in pairs, feeding what one end builds to the parser of the other, and
 * then the congestion choice of both ends. No socket or session is involved: headers pass directly
 * from builder to parser. The rates are bytes per second and are picked so that each side of a
 * minimum wins at least once.
 */
#include "engine/transport/hysteria2/auth.h"

#include <gtest/gtest.h>

#include <cctype>

namespace veyra::transport::hysteria2 {
namespace {

TEST(Hysteria2Auth, RequestCarriesCredentialRateAndAlphanumericPadding) {
  auto h = AuthRequestHeaders("user:pass", 12500000);
  ASSERT_GE(h.size(), 7u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{":method", "POST"}));
  EXPECT_EQ(*HeaderValue(h, ":authority"), "hysteria");
  EXPECT_EQ(*HeaderValue(h, ":path"), "/auth");
  EXPECT_EQ(*HeaderValue(h, "Hysteria-Auth"), "user:pass");  // case ignored
  auto pad = *HeaderValue(h, "hysteria-padding");
  EXPECT_GE(pad.size(), kMinAuthPadding);
  EXPECT_LE(pad.size(), kMaxAuthPadding);
  // The cast matters because isalnum is undefined for negative values, which a plain char can
  // hold.
  for (char c : pad) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  auto r = ParseAuthRequest("POST", "hysteria", "/auth", h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Auth, "user:pass");
  EXPECT_EQ(r->Rx, 12500000u);
}

TEST(Hysteria2Auth, OnlyTheExactLoginIsALogin) {
  const Headers h{{"hysteria-auth", "pw"}, {"hysteria-cc-rx", "x12"}};
  EXPECT_TRUE(ParseAuthRequest("POST", "hysteria", "/auth", h));
  EXPECT_EQ(ParseAuthRequest("POST", "hysteria", "/auth", h)->Rx, 0u);  // not a number
  EXPECT_FALSE(ParseAuthRequest("GET", "hysteria", "/auth", h));
  EXPECT_FALSE(ParseAuthRequest("POST", "example.com", "/auth", h));
  // The path is compared whole, so even a query string makes it an ordinary request.
  EXPECT_FALSE(ParseAuthRequest("POST", "hysteria", "/auth?x", h));
  EXPECT_FALSE(ParseAuthRequest("POST", "hysteria", "/auth", {{"hysteria-cc-rx", "1"}}));
}

TEST(Hysteria2Auth, AnswerIsReadBackAndOnly233Passes) {
  for (bool autoRx : {false, true}) {
    // With autoRx set, ServerAnswer drops the 2500000 and the header carries "auto", so the rate
    // reads back as 0.
    auto h = AuthResponseHeaders(ServerAnswer(true, 2500000, autoRx));
    EXPECT_EQ(h[0].second, "233");
    auto r = ParseAuthResponse(233, h);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->UDPEnabled);
    EXPECT_EQ(r->RxAuto, autoRx);
    EXPECT_EQ(r->Rx, autoRx ? 0u : 2500000u);
  }
  // 200 is in the list because an ordinary HTTP success must not pass for a login.
  for (int status : {200, 404, 401, 502}) {
    auto r = ParseAuthResponse(status, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "authentication failed, status code: " + std::to_string(status));
  }
  EXPECT_FALSE(ParseAuthResponse(233, {{"hysteria-udp", "false"}})->UDPEnabled);
}

TEST(Hysteria2Auth, CongestionChoiceOfBothEnds) {
  // A default choice has rate 0, so comparing with it also proves that no rate is left behind.
  const CongestionChoice bbr{};
  auto brutal = [](std::uint64_t r) { return CongestionChoice{true, r}; };
  // Server to client: client rx, server up, ignore-client-bandwidth.
  EXPECT_EQ(ServerSendChoice(0, 12500000, false), bbr);
  EXPECT_EQ(ServerSendChoice(5000000, 12500000, true), bbr);
  EXPECT_EQ(ServerSendChoice(5000000, 12500000, false), brutal(5000000));
  EXPECT_EQ(ServerSendChoice(50000000, 12500000, false), brutal(12500000));
  EXPECT_EQ(ServerSendChoice(50000000, 0, false), brutal(50000000));
  // Client to server: the answer, client up.
  AuthResponse autoRx;
  autoRx.RxAuto = true;
  // n0 keeps Rx at 0, the answer of a server without a limit.
  AuthResponse n0, n;
  n.Rx = 2500000;
  EXPECT_EQ(ClientSendChoice(autoRx, 12500000), bbr);
  EXPECT_EQ(ClientSendChoice(n0, 0), bbr);
  EXPECT_EQ(ClientSendChoice(n0, 12500000), brutal(12500000));
  EXPECT_EQ(ClientSendChoice(n, 12500000), brutal(2500000));
  EXPECT_EQ(ClientSendChoice(n, 1000000), brutal(1000000));
  // min(0, 2500000) is 0, and a fixed rate of 0 could send nothing, so BBR is expected.
  EXPECT_EQ(ClientSendChoice(n, 0), bbr);
  // ignore-client-bandwidth answers "auto", so both ends run BBR.
  EXPECT_EQ(ClientSendChoice(ServerAnswer(true, 0, true), 12500000), bbr);
}

}  // namespace
}  // namespace veyra::transport::hysteria2
