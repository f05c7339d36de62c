// The "ss" outbound with the "shadow-tls" plug-in: the in-test ShadowTLS server relays the
// handshake to openssl s_server and the data to Debian's ss-server, which reaches a TCP echo.
// 10 MiB come back byte-exact.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <random>

#include "engine/adapter/outbound/shadowsocks.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/shadowtls/test_server.h"
#include "tests/interop/shadowsocks/ss_behind_tls.h"
#include "tests/support/ci.h"
#include "tests/support/echo.h"

namespace veyra::adapter::outbound {
namespace {

namespace stls = transport::shadowtls::testing;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testing::kMethod;
using testing::kPassword;
using testing::SsServer;

// Checks the same round trip for three pairs of protocol version and client fingerprint. For each
// pair the test starts an s_server, builds an outbound and a server config that agree on version
// and password, and hands both to this coroutine. It listens on a loopback port and runs the
// ShadowTLS server and the dialing client side by side until both end. An empty string means
// success, and the dial counter in the config is read only after that.
constant::Task<std::string> RunThrough(std::shared_ptr<ShadowSocks> ss, stls::ServerCfg& cfg,
                                std::uint16_t echoPort, std::string data) {
  auto ex = co_await asio::this_coro::executor;
  stls::tcp::acceptor acc(ex, stls::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The acceptor lives in this coroutine's frame, which waits for both halves, so Serve can use it
  // by reference.
  co_return co_await (stls::Serve(acc, cfg) && testing::EchoThrough(std::move(ss), acc.local_endpoint().port(),
                                                           echoPort, std::move(data), "shadow-tls"));
}

TEST(Interop, ShadowsocksBehindShadowTLS) {
  veyra::testing::Echo echo;
  SsServer ssd;
  if (!ssd.Up()) {
    if (veyra::testing::InCI()) FAIL() << "ss-server cannot start";
    GTEST_SKIP() << "ss-server cannot start";
  }
  std::string data(10 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = char(rng());
  struct Case {
    int version;
    std::string fingerprint;
  } cases[] = {{2, ""}, {3, ""}, {3, "chrome"}};
  for (const auto& c : cases) {
    std::vector<std::string> extra = {"-tls1_3"};
    // TLS 1.3 session tickets are sent after the handshake. With a count of 0 the site sends none,
    // so in version 2 no ticket records follow its handshake.
    if (c.version == 2) extra.push_back("-num_tickets=0");
    stls::SServer h(extra);
    if (!h.Up()) {
      if (veyra::testing::InCI()) FAIL() << "openssl s_server cannot start";
      GTEST_SKIP() << "openssl s_server cannot start";
    }
    ShadowSocksOption o;
    o.Name = "ss";
    o.Server = "127.0.0.1";
    o.Port = 1;  // the stream is dialed by the test
    o.Cipher = kMethod;
    o.Password = kPassword;
    o.Plugin = "shadow-tls";
    o.ClientFingerprint = c.fingerprint;
    // The password and version must match those in cfg below. Certificate checks are off here, so
    // nothing has to be added to the engine's store.
    o.PluginOpts = nlohmann::ordered_json{{"password", "stls-secret"},
                                          {"host", "localhost"},
                                          {"skip-cert-verify", true},
                                          {"version", c.version}};
    auto ss = NewShadowSocks(o);
    ASSERT_TRUE(ss) << ss.error().Message();
    stls::ServerCfg cfg{c.version, "stls-secret", h.port, ssd.port};
    auto ex = asio::make_strand(runtime::DefaultExecutor());
    // RunSync blocks until the coroutine is done, so the references to cfg stay valid. The payload
    // is passed by value because each case needs it again.
    auto r = runtime::RunSync(RunThrough(*ss, cfg, veyra::testing::BoundPort(echo.tcp), data), ex);
    EXPECT_EQ(r, "") << "v" << c.version << " " << c.fingerprint;
    EXPECT_EQ(cfg.dataDials, 1);
  }
}

}  // namespace
}  // namespace veyra::adapter::outbound
