// The "ss" outbound with the "restls" plug-in: the in-test Restls server relays the handshake
// to openssl s_server (TLS 1.3 and TLS 1.2) and the data to Debian's ss-server, which reaches a
// TCP echo. 10 MiB come back byte-exact.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <fstream>
#include <random>

#include "engine/adapter/outbound/shadowsocks.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/component/ca/ca.h"
#include "engine/transport/restls/test_server.h"
#include "tests/interop/shadowsocks/ss_behind_tls.h"
#include "tests/support/ci.h"
#include "tests/support/echo.h"

namespace veyra::adapter::outbound {
namespace {

namespace stls = transport::shadowtls::testing;
namespace rt = transport::restls::testing;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testing::kMethod;
using testing::kPassword;
using testing::SsServer;

// Sends one payload through the outbound once per case and expects it back unchanged. The test
// body prepares the peers and options, then runs this coroutine, which opens a loopback port and
// joins two halves: the Restls server on that port and the client that dials it. The echo and the
// ss-server serve all cases, while s_server, the outbound and the server config are new for each.
// The config is passed by reference and read after the run, so it has to outlive the coroutine.
constant::Task<std::string> RunThrough(std::shared_ptr<ShadowSocks> ss, rt::ServerCfg& cfg,
                                       std::uint16_t echoPort, std::string data) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the kernel choose. The socket is already listening when the client half dials.
  stls::tcp::acceptor acc(ex, stls::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Both halves run concurrently and both must end; an exception in one cancels the other. Serve
  // adds nothing to the result, so the string is the client's alone.
  co_return co_await (rt::Serve(acc, cfg) && testing::EchoThrough(std::move(ss), acc.local_endpoint().port(),
                                                           echoPort, std::move(data), "restls"));
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so it is left to AddCertificate to
  // report the problem.
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(Interop, ShadowsocksBehindRestls) {
  veyra::testing::Echo echo;
  SsServer ssd;
  if (!ssd.Up()) {
    if (veyra::testing::InCI()) FAIL() << "ss-server cannot start";
    GTEST_SKIP() << "ss-server cannot start";
  }
  // The site's certificate is checked on the engine's store.
  ASSERT_TRUE(component::ca::AddCertificate(ReadFile(stls::TestPki().Path("cert.pem"))));
  // 10 << 20 is 10,485,760 bytes, and the fixed seed gives the same bytes on each run.
  std::string data(10 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = char(rng());
  // The s_server flag and the version hint of a row must name the same TLS version.
  struct Case {
    std::string sserver, hint, fingerprint, script;
  } cases[] = {{"-tls1_3", "tls13", "", ""},
               {"-tls1_2", "tls12", "", "200?10,300~50,70<2"},
               {"-tls1_3", "tls13", "chrome", "200?10,300~50,70<2"}};
  for (const auto& c : cases) {
    stls::SServer h({c.sserver});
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
    o.Plugin = "restls";
    o.ClientFingerprint = c.fingerprint;
    o.PluginOpts = nlohmann::ordered_json{{"password", "restls-secret"},
                                          {"host", "localhost"},
                                          {"version-hint", c.hint},
                                          {"restls-script", c.script}};
    auto ss = NewShadowSocks(o);
    ASSERT_TRUE(ss) << ss.error().Message();
    rt::ServerCfg cfg{"restls-secret", h.port, ssd.port};
    // The strand lets the handlers of the two halves run only one at a time, so they can share cfg
    // without a lock.
    auto ex = asio::make_strand(runtime::DefaultExecutor());
    auto r = runtime::RunSync(RunThrough(*ss, cfg, veyra::testing::BoundPort(echo.tcp), data), ex);
    EXPECT_EQ(r, "") << c.sserver << " " << c.fingerprint;
    EXPECT_TRUE(cfg.authenticated);
    EXPECT_EQ(cfg.dataDials, 1);
  }
}

}  // namespace
}  // namespace veyra::adapter::outbound
