/*
 * Exercises the SSH outbound twice over: option and key handling, which needs no server, and real
 * dials through a local sshd to an echo server. EchoOnce is the shared probe, turning one dial and
 * a two-way transfer into an error text that is empty on success. Where connections must be
 * counted, a Forwarder stands between client and sshd, recording client banners and accepted TCP
 * connections and cutting them on request. Tests stop early when ssh-keygen or sshd cannot be
 * used.
 */
#include "engine/adapter/outbound/ssh.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <regex>
#include <set>

#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/constant/path.h"
#include "engine/tunnel/testing_proxy.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/ci.h"
#include "tests/support/forwarder.h"
#include "tests/support/sshd.h"

namespace veyra::adapter::outbound {
namespace {

namespace asio = boost::asio;
using testing::Forwarder;
using testing::MakeKey;
using testing::Sshd;

SshOption Opt(std::uint16_t port) {
  SshOption o;
  o.Name = "ssh";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = Sshd::kUser;
  return o;
}

MetadataPtr Target(int port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *netip::Addr::Parse("127.0.0.1");
  m->DstPort = std::uint16_t(port);
  return m;
}

// One dial through `s` to the echo server, 256 KiB both ways; "" on success, else the error.
Task<std::string> EchoOnce(std::shared_ptr<Ssh> s, int port) {
  auto c = co_await s->DialContext(context::Context::Background(), Target(port), {});
  if (!c) co_return c.error().Message();
  std::vector<std::byte> data(256 << 10), got, buf(65536);
  // The i / 999 term shifts the pattern, since i * 13 alone repeats every 256 bytes and would hide
  // a lost or swapped block. At i = 999 the sum is 12987 + 1 = 12988, stored as 188.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::byte(i * 13 + i / 999);
  // Both lambdas capture nothing and take references to locals of EchoOnce, which stay alive
  // because the frame is suspended until both finish.
  auto writer = [](constant::Stream& st, std::vector<std::byte>& d) -> Task<bool> {
    auto w = co_await st.Write(d);
    co_return bool(w);
  };
  auto reader = [](constant::Stream& st, std::size_t n) -> Task<std::vector<std::byte>> {
    std::vector<std::byte> got, buf(65536);
    // A read error ends the loop with what has arrived, so a short echo shows up in the comparison
    // with the sent data.
    while (got.size() < n) {
      auto r = co_await st.Read(buf);
      if (!r) break;
      got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*r));
    }
    co_return got;
  };
  using namespace asio::experimental::awaitable_operators;
  // Writing and reading must overlap: the echo comes back while data is still going out, and
  // unread data could stall the writer. A failed write is a plain false, not an exception, so it
  // does not cancel the reader.
  auto both = co_await (writer(**c, data) && reader(**c, data.size()));
  (*c)->Close();
  if (!std::get<0>(both)) co_return "write failed";
  if (std::get<1>(both) != data) co_return "echo differs";
  co_return "";
}

#define REQUIRE_SSHD(d) \
  if (!(d).why.empty()) PEER_UNAVAILABLE((d).why)

TEST(SshOutbound, OptionsAndVersion) {
  auto o = Opt(22);
  o.Server = "::1";
  o.Password = "x";
  o.TFO = true;
  auto s = NewSsh(o);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Addr(), "[::1]:22");
  EXPECT_FALSE((*s)->GetProxyInfo().TFO);
  EXPECT_FALSE((*s)->SupportUDP());
  // regex_match covers the whole string, so nothing may follow the version. The pattern admits 9 +
  // 10 = 19 different banners.
  std::regex ver("SSH-2\\.0-OpenSSH_(8\\.[0-8]|7\\.[0-9])");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto v = (*NewSsh(o))->ClientVersion();
    EXPECT_TRUE(std::regex_match(v, ver)) << v;
    seen.insert(v);
  }
  // The banner is picked per outbound, so 200 constructions must show more than 10 of the 19
  // possible values; a fixed banner would give a set of one.
  EXPECT_GT(seen.size(), 10u);

  o.HostKey = {"ssh-ed25519 not-base64!"};
  auto bad = NewSsh(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("parse host key :", 0), 0u) << bad.error().Message();
  // The bad host key has to go first, or the next failure could not be put down to the missing key
  // file.
  o.HostKey.clear();
  o.PrivateKey = "missing-key-file";
  EXPECT_FALSE(NewSsh(o));
}

// Passphrase trouble must surface in NewSsh, before any dial. The final success with the same key
// file proves that the earlier refusals came from the passphrase.
TEST(SshOutbound, KeysFailOnWrongPassphrase) {
  char tmpl[] = "/tmp/veyra-sshkey-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  if (std::system("command -v ssh-keygen >/dev/null") != 0) PEER_UNAVAILABLE("no ssh-keygen");
  auto ec = MakeKey(dir, "ecdsa", "secret", true);
  auto o = Opt(22);
  o.PrivateKey = ec.priv;
  o.PrivateKeyPassphrase = "wrong";
  EXPECT_FALSE(NewSsh(o));
  o.PrivateKeyPassphrase = "";
  EXPECT_FALSE(NewSsh(o));
  o.PrivateKeyPassphrase = "secret";
  EXPECT_TRUE(NewSsh(o));
  std::filesystem::remove_all(dir);
}

TEST(SshInterop, AuthenticationsCarryTraffic) {
  char tmpl[] = "/tmp/veyra-sshkey-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  if (std::system("command -v ssh-keygen >/dev/null") != 0) PEER_UNAVAILABLE("no ssh-keygen");
  auto ed = MakeKey(dir, "ed25519", "", false);
  auto ec = MakeKey(dir, "ecdsa", "secret", true);
  Sshd d(ed.pub + ec.pub);
  REQUIRE_SSHD(d);
  testing::Echo echo;
  Forwarder fwd(d.port);
  // Has to precede NewSsh, because the third outbound names its key relative to the home
  // directory.
  constant::SetHomeDir(dir.string());

  auto pw = Opt(fwd.Port());
  pw.Password = Sshd::kPassword;
  auto inl = Opt(fwd.Port());
  inl.PrivateKey = ed.priv;
  auto file = Opt(fwd.Port());
  file.PrivateKey = "id_ecdsa_pem";  // under the home directory
  file.PrivateKeyPassphrase = "secret";
  for (auto* o : {&pw, &inl, &file}) {
    auto s = NewSsh(*o);
    ASSERT_TRUE(s) << s.error().Message();
    auto err = runtime::RunSync(EchoOnce(*s, testing::BoundPort(echo.tcp)));
    EXPECT_EQ(err, "") << o->PrivateKey;
    // The second dial must reuse the outbound's connection: three outbounds with two dials each
    // make six dials but only three accepted connections.
    auto err2 = runtime::RunSync(EchoOnce(*s, testing::BoundPort(echo.tcp)));
    EXPECT_EQ(err2, "");
    // The guard ends with the loop body, so the lock is not held during the next outbound's dials.
    std::lock_guard l(fwd.mu);
    ASSERT_FALSE(fwd.banners.empty());
    EXPECT_EQ(fwd.banners.back(), (*s)->ClientVersion());
  }
  EXPECT_EQ(fwd.accepted.load(), 3);  // one SSH connection per outbound

  // Comes after the count of accepted connections, which this dial would raise. Construction
  // succeeds because only the server can judge a password.
  auto wrong = Opt(fwd.Port());
  wrong.Password = "not-the-password";
  auto ws = NewSsh(wrong);
  ASSERT_TRUE(ws);
  EXPECT_NE(runtime::RunSync(EchoOnce(*ws, testing::BoundPort(echo.tcp))), "");
  std::filesystem::remove_all(dir);
}

TEST(SshInterop, SharesOneConnectionAndReconnects) {
  Sshd d;
  REQUIRE_SSHD(d);
  testing::Echo echo;
  Forwarder fwd(d.port);
  auto o = Opt(fwd.Port());
  o.Password = Sshd::kPassword;
  o.HostKey = {d.HostKeyLine()};
  auto s = NewSsh(o);
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<std::future<std::string>> fs;
  // All ten dials are spawned before any result is awaited, each on its own strand, so they can
  // overlap while the connection is still being made. They must still end up on a single one.
  for (int i = 0; i < 10; ++i)
    fs.push_back(asio::co_spawn(asio::make_strand(runtime::DefaultExecutor()),
                                EchoOnce(*s, testing::BoundPort(echo.tcp)), asio::use_future));
  for (auto& f : fs) EXPECT_EQ(f.get(), "");
  EXPECT_EQ(fwd.accepted.load(), 1);

  fwd.Cut();
  // The cut reaches the client's reader; the watch forgets the connection, but a dial may race
  // it and fail once on the dying connection.
  auto first = runtime::RunSync(EchoOnce(*s, testing::BoundPort(echo.tcp)));
  // One retry only: a second failure is no longer the race and fails the test.
  if (!first.empty()) first = runtime::RunSync(EchoOnce(*s, testing::BoundPort(echo.tcp)));
  EXPECT_EQ(first, "");
  EXPECT_EQ(fwd.accepted.load(), 2);
}

TEST(SshInterop, HostKeyMismatch) {
  Sshd d;
  REQUIRE_SSHD(d);
  char tmpl[] = "/tmp/veyra-sshkey-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  auto other = MakeKey(dir, "ed25519", "", false);
  auto o = Opt(d.port);
  o.Password = Sshd::kPassword;
  o.HostKey = {other.pub};
  auto s = NewSsh(o);
  ASSERT_TRUE(s) << s.error().Message();
  // The target port does not matter, as the host key is refused before a channel to it could be
  // opened.
  auto err = runtime::RunSync(EchoOnce(*s, 9));
  std::string line = d.HostKeyLine();
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  // The base64 text is the second field of the server's key line, and the message must quote the
  // key the server sent, not the configured one.
  EXPECT_EQ(err, "host key mismatch, server send :ssh-ed25519 " + b64);
  std::filesystem::remove_all(dir);
}

// A dial waiting for another's connect keeps its own deadline.
TEST(SshOutbound, ConnectWaitersKeepTheirDeadlines) {
  int silent = testing::Bound(SOCK_STREAM);  // accepts in the kernel, never answers
  listen(silent, 8);
  auto o = Opt(testing::BoundPort(silent));
  o.Password = "x";
  auto s = NewSsh(o);
  ASSERT_TRUE(s);
  // The context and outbound live in the coroutine frame, since the spawned dial runs on after the
  // spawning statement.
  auto dial = [](std::shared_ptr<Ssh> s, std::chrono::milliseconds t) -> Task<std::string> {
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), t);
    auto c = co_await s->DialContext(ctx, Target(9), {});
    cancel();
    co_return c ? std::string() : c.error().Message();
  };
  auto slow = asio::co_spawn(asio::make_strand(runtime::DefaultExecutor()),
                             dial(*s, std::chrono::seconds(20)), asio::use_future);
  auto quick = asio::co_spawn(asio::make_strand(runtime::DefaultExecutor()),
                              dial(*s, std::chrono::milliseconds(200)), asio::use_future);
  EXPECT_EQ(quick.get(), "context deadline exceeded");
  // A zero wait only polls. The slow dial must still be pending, which shows that the quick one's
  // deadline did not end the shared connect.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  close(silent);  // ends the first dial's handshake
  EXPECT_NE(slow.get(), "");
}

// "dialer-proxy": the TCP connection to the server comes from the proxy of that name.
TEST(SshInterop, DialerProxy) {
  Sshd d;
  REQUIRE_SSHD(d);
  testing::Echo echo;
  auto via = std::make_shared<tunnel::testing::FakeProxy>("via");
  tunnel::UpdateProxies({{"via", via}}, {});
  auto o = Opt(d.port);
  o.Password = Sshd::kPassword;
  o.DialerProxy = "via";
  auto s = NewSsh(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(runtime::RunSync(EchoOnce(*s, testing::BoundPort(echo.tcp))), "");
  // The proxy may be entered through either dial method, so the counts are added; exactly one use
  // is expected.
  EXPECT_EQ(via->dials.load() + via->withDialer.load(), 1);
  o.DialerProxy = "nowhere";
  // The proxy name is looked up at dial time, so construction with an unknown name succeeds and
  // the error appears in the dial.
  auto lost = NewSsh(o);
  ASSERT_TRUE(lost);
  auto err = runtime::RunSync(EchoOnce(*lost, testing::BoundPort(echo.tcp)));
  EXPECT_NE(err.find("proxyName[nowhere] not found"), std::string::npos) << err;
  // The proxy table outlives the test, so it is emptied for the tests that follow.
  tunnel::UpdateProxies({}, {});
}

}  // namespace
}  // namespace veyra::adapter::outbound
