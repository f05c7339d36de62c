// The relay group through real SOCKS5 servers on loopback: dante as the first hop, microsocks
// (binding its outgoing connections to 127.0.0.3) as the second, to a local origin that answers
// with the address it sees.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/direct.h"
#include "engine/adapter/outbound/socks5.h"
#include "engine/adapter/outboundgroup/option.h"
#include "engine/adapter/outboundgroup/relay.h"
#include "engine/adapter/provider/compatible.h"
#include "engine/common/runtime/sync.h"
#include "tests/support/peer.h"
#include "tests/support/ci.h"

namespace veyra::adapter::outboundgroup {
namespace {

using veyra::testing::Peer;

// Builds relay groups over SOCKS5 hops and judges them by what the far end sees. The fixture
// starts the two proxies on free ports, each with a log in a temporary directory, and owns an
// origin that runs on its own thread. Fetch dials through a group and returns the text from the
// origin together with the connection's chain, which the test compares with the expected path. The
// proxies must be listening before a group is dialed, and they are stopped before their directory
// is removed.
bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The acceptor closes on return, which is what lets a peer bind the port afterwards.
std::uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Answers every connection with the peer address it sees, then closes it.
class Origin {
 public:
  Origin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The address was bound with port 0, so the port chosen by the kernel has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is listening and port_ is set, so the thread never sees a
    // half-built object.
    thread_ = std::thread([this] {
      for (;;) {
        sockaddr_in peer{};
        socklen_t n = sizeof peer;
        int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &n);
        // accept fails once the destructor has shut the socket down, and this is the loop's only
        // way out.
        if (c < 0) return;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        (void)!::write(c, text, std::strlen(text));
        ::close(c);
      }
    });
  }
  // The shutdown wakes the thread from its blocking accept. Joining first would wait forever,
  // because nothing else ends the loop.
  ~Origin() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

ProxyPtr Socks5Hop(const std::string& name, std::uint16_t port) {
  outbound::Socks5Option o;
  o.Name = name;
  o.Server = "127.0.0.1";
  o.Port = port;
  return adapter::NewProxy(*outbound::NewSocks5(o));
}

// The order of the members is the order of the hops: the first is the proxy reached directly, the
// last one connects to the target.
std::shared_ptr<Relay> MakeRelay(const std::string& name, std::vector<ProxyPtr> members) {
  auto hc =
      std::make_shared<provider::HealthCheck>(members, "", 0, 0, true, constant::ExpectedStatus{});
  auto own = *provider::NewCompatibleProvider(name, members, hc);
  GroupCommonOption o;
  o.Name = name;
  return NewRelay(o, {own});
}

// The chain lists the hop nearest the target first and the group last.
struct Dialed {
  std::string seen;
  constant::Chain chain;
};

Result<Dialed> Fetch(Relay& relay, std::uint16_t originPort) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *netip::Addr::Parse("127.0.0.1");
  m->DstPort = originPort;
  // The relay is taken by reference, which holds because RunSync returns only when the coroutine
  // has finished.
  return runtime::RunSync([](Relay& r, constant::MetadataPtr md) -> constant::Task<Result<Dialed>> {
    auto c = co_await r.DialContext(context::Context::Background(), md, {});
    if (!c) co_return Unexpected(c.error());
    Dialed out;
    out.chain = (*c)->Chains();
    std::byte buf[256];
    for (;;) {
      auto n = co_await (*c)->Read(buf);
      // Nothing is sent, since the origin speaks first and then closes. Its close and a read error
      // both end the loop, and a lost reply shows up as wrong text in the caller's comparison.
      if (!n || *n == 0) break;
      out.seen.append(reinterpret_cast<const char*>(buf), *n);
    }
    (*c)->Close();
    co_return out;
  }(relay, m));
}

class RelayInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "veyra-relay-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer of tmpl. The result
    // points into that buffer and is copied to dir_ before tmpl goes away.
    char* d = mkdtemp(tmpl.data());
    ASSERT_NE(d, nullptr);
    dir_ = d;
  }
  void TearDown() override {
    // Both peers log into dir_, so they are stopped before it is deleted.
    dante_.reset();
    microsocks_.reset();
    // With an error code remove_all does not throw, so a failed clean-up does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Empty when both peers run, else why not.
  std::string StartPeers() {
    if (::access("/usr/sbin/danted", X_OK) != 0) return "danted is not installed";
    if (::access("/usr/bin/microsocks", X_OK) != 0) return "microsocks is not installed";
    dantePort_ = FreePort();
    dante_ =
        std::make_unique<Peer>(std::vector<std::string>{"bash", VEYRA_DANTE_SCRIPT, dir_.string(),
                                                        std::to_string(dantePort_), "none"},
                               dir_ / "dante.log");
    if (!dante_->WaitListening(dantePort_)) return "dante did not start: " + dante_->Log();
    // Picked only once dante is listening, so the two proxies cannot be given the same port.
    microsocksPort_ = FreePort();
    microsocks_ = std::make_unique<Peer>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p",
                                 std::to_string(microsocksPort_), "-b", "127.0.0.3"},
        dir_ / "microsocks.log");
    if (!microsocks_->WaitListening(microsocksPort_))
      return "microsocks did not start: " + microsocks_->Log();
    return "";
  }

  std::filesystem::path dir_;
  std::unique_ptr<Peer> dante_, microsocks_;
  std::uint16_t dantePort_ = 0, microsocksPort_ = 0;
  Origin origin_;
};

TEST_F(RelayInterop, DanteThenMicrosocks) {
  if (auto why = StartPeers(); !why.empty()) PEER_UNAVAILABLE(why);
  auto dante = Socks5Hop("dante-hop", dantePort_);
  auto micro = Socks5Hop("microsocks-hop", microsocksPort_);
  auto relay = MakeRelay("relay", {dante, micro});

  auto got = Fetch(*relay, origin_.Port());
  ASSERT_TRUE(got) << got.error().Message() << "\n" << dante_->Log() << microsocks_->Log();
  EXPECT_EQ(got->seen, "127.0.0.3");
  EXPECT_EQ(got->chain, (constant::Chain{"microsocks-hop", "dante-hop", "relay"}));
  // The group reports the address of its last hop.
  EXPECT_EQ(relay->Addr(), "127.0.0.1:" + std::to_string(microsocksPort_));

  // One hop besides DIRECT: that hop's own connection, without the relay in its chain.
  auto single = MakeRelay("single", {dante, adapter::NewProxy(outbound::NewDirect())});
  got = Fetch(*single, origin_.Port());
  ASSERT_TRUE(got) << got.error().Message();
  // Dante has no special source address, so the origin sees plain 127.0.0.1.
  EXPECT_EQ(got->seen, "127.0.0.1");
  EXPECT_EQ(got->chain, (constant::Chain{"dante-hop"}));

  // The first hop gone: the dial fails and nothing is counted.
  dante_.reset();
  got = Fetch(*relay, origin_.Port());
  EXPECT_FALSE(got);
  EXPECT_EQ(relay->FailedTimes(), 0);
}

}  // namespace
}  // namespace veyra::adapter::outboundgroup
