/*
 * Tests how the Trojan outbound is built and how its dials fail, without a real Trojan server.
 * Construction cases change one option on a valid base and compare the error text or the resulting
 * plan. The dial cases point the outbound at a local listener that reads but never replies, then
 * check the error, the elapsed time and the number of bytes that arrived. The byte count tells a
 * failure before the handshake from one during it.
 */
#include "engine/adapter/outbound/trojan.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/common/runtime/sync.h"
#include "tests/support/echo.h"

namespace veyra::adapter::outbound {
namespace {

// A valid base that each case then alters. The default port suits tests that only construct;
// dialing tests pass the listener's port. The password is fixed because the expected digest in
// Construction depends on it.
TrojanOption Opt(std::uint16_t port = 443) {
  auto o = TrojanOptionPreset("");
  o.Name = "tj";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = "password";
  return o;
}

// The destination named in the request, not the address dialed, which comes from the options.
// Neither dialing test gets far enough to use it.
constant::MetadataPtr Target() {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *netip::Addr::Parse("127.0.0.1");
  m->DstPort = 80;
  return m;
}

TEST(TrojanOutbound, Construction) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*set)(TrojanOption&);
    const char* err;  // "" for success
  } cases[] = {
      {"ss-opts disabled is ignored",
       [](TrojanOption& o) { o.SSOpts = {false, "nonsense", ""}; }, ""},
      {"ss-opts without password", [](TrojanOption& o) { o.SSOpts = {true, "", ""}; },
       "empty password"},
      {"ss-opts default method", [](TrojanOption& o) { o.SSOpts = {true, "", "pw"}; }, ""},
      {"ss-opts lower-case method",
       [](TrojanOption& o) { o.SSOpts = {true, "aes-256-gcm", "pw"}; }, ""},
      {"ss-opts unknown method", [](TrojanOption& o) { o.SSOpts = {true, "rc5", "pw"}; },
       "cipher not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Opt();
    c.set(o);
    auto t = NewTrojan(o);
    // An empty string has '\0' as its first character, so this branch is taken only by cases that
    // expect an error.
    if (*c.err) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(t) << t.error().Message();
  }
  auto t = NewTrojan(Opt());
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->Type(), constant::AdapterType::Trojan);
  EXPECT_EQ((*t)->HexPassword(), "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6");
  EXPECT_FALSE((*t)->GetProxyInfo().XUDP);
  EXPECT_TRUE((*t)->SupportUOT());
  EXPECT_EQ((*t)->SupportWithDialer(), constant::NetWork::ALLNet);
  // "h2" and "http" are plain TLS; "sni" is the server name.
  for (const char* net : {"h2", "http", ""}) {
    auto o = Opt();
    o.Network = net;
    o.SNI = "example.org";
    auto p = NewTrojan(o);
    ASSERT_TRUE(p);
    ASSERT_EQ((*p)->Plan().Layers.size(), 1u);
    EXPECT_EQ((*p)->Plan().Layers[0], StreamLayer::TLS);
    EXPECT_EQ((*p)->Plan().TLS[0].ServerName, "example.org");
  }
}

// A TCP server that accepts one connection, counts what arrives and never answers.
struct Silent {
  int fd = veyra::testing::Bound(SOCK_STREAM);
  std::atomic<std::size_t> got{0};
  std::thread t;
  Silent() {
    // Listening starts before the constructor returns, so a client can connect even if the thread
    // has not reached accept yet.
    listen(fd, 4);
    t = std::thread([this] {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // Runs until the peer closes or the read fails. The counter is atomic because the test reads
      // it while this thread may still be adding.
      for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) got += std::size_t(n);
      close(c);
    });
  }
  // The shutdown wakes a thread still blocked in accept, which close alone need not do. The join
  // must come before the std::thread member is destroyed, or the program terminates. It also waits
  // for the read loop, so the client's connection has to be closed by then.
  ~Silent() {
    shutdown(fd, SHUT_RDWR);
    close(fd);
    t.join();
  }
  std::uint16_t Port() const { return veyra::testing::BoundPort(fd); }
};

TEST(TrojanOutbound, RealityNeedsFingerprintAndNothingIsSent) {
  Silent server;
  auto o = Opt(server.Port());
  o.RealityOpts.PublicKey = "SkwsqBNt3WU7f2jNuTn_4DOUdTWwHuBxr6iDpu8Su0Q";
  o.RealityOpts.ShortID = "10";
  auto t = NewTrojan(o);
  ASSERT_TRUE(t) << t.error().Message();
  auto c = runtime::RunSync((*t)->DialContext(context::Context::Background(), Target(), {}));
  ASSERT_FALSE(c);
  // Searches for the text instead of comparing the whole message, so context added around it does
  // not break the test.
  EXPECT_NE(c.error().Message().find(
                "REALITY needs a client fingerprint, please set a client-fingerprint"),
            std::string::npos)
      << c.error().Message();
  EXPECT_EQ(server.got.load(), 0u);
}

TEST(TrojanOutbound, StalledTLSHandshakeEndsAfterFiveSeconds) {
  Silent server;
  auto t = NewTrojan(Opt(server.Port()));
  ASSERT_TRUE(t);
  const auto start = std::chrono::steady_clock::now();
  auto c = runtime::RunSync((*t)->DialContext(context::Context::Background(), Target(), {}));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c);
  // The window allows 100 ms of timer slack below the 5 second limit, while two such waits in a
  // row would reach the upper bound and fail.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_GT(server.got.load(), 0u);  // the client hello went out
}

}  // namespace
}  // namespace veyra::adapter::outbound
