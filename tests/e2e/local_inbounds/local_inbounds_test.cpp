// The first road end to end: curl through the HTTP, SOCKS and mixed ports, rule matching and a
// DIRECT dial to a local nginx.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/direct.h"
#include "engine/adapter/outbound/http.h"
#include "engine/adapter/outbound/reject.h"
#include "engine/common/runtime/sync.h"
#include "engine/listener/http/server.h"
#include "engine/listener/http/test_support.h"
#include "engine/listener/inner/inner.h"
#include "engine/listener/mixed/mixed.h"
#include "engine/listener/socks/socks.h"
#include "engine/log/log.h"
#include "engine/rules/parser.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

// Runs real clients, mostly curl, against the HTTP, SOCKS and mixed listeners and checks what
// arrives at a local nginx, tinyproxy or echo server. The fixture keeps one nginx for the suite
// and gives each test fresh listeners on ports chosen by the kernel. In the first tests a small
// tunnel takes the connections, matches the rules, notes the metadata and relays to nginx; the
// later ones put the engine's own tunnel behind a mixed port. That engine's mode, rules and
// proxies, like the authenticator, the allowed addresses and the in-process listener, are global,
// so tests that set them put them back at the end.
extern char** environ;

namespace veyra::e2e {
namespace {

namespace asio = boost::asio;
namespace in = adapter::inbound;
using asio::ip::tcp;
using listener::testing::Client;
using namespace std::chrono_literals;

// Only the exact value "true" counts. It decides whether a peer that cannot start fails the test
// or skips it.
bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Port 0 lets the kernel pick; the acceptor closes on return, so that the caller's server can bind
// the number.
std::uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The routing core as far as this road needs it: the first matching rule picks DIRECT or
// REJECT; DIRECT dials the destination (localhost by its loopback address; ports in `portMap`
// moved, so a target on port 80 reaches the test's nginx).
class RuleTunnel : public constant::Tunnel {
 public:
  // Tried in order, and read without mu_, as is portMap, so both are filled before the first
  // listener is made.
  std::vector<rules::common::RulePtr> rules;
  std::map<std::uint16_t, std::uint16_t> portMap;

  void HandleTCPConn(constant::StreamPtr c, constant::MetadataPtr m) override {
    // Stays in force when no rule matches, so an unmatched connection is closed.
    std::string adapter = "REJECT";
    for (auto& r : rules) {
      if (r->Match(*m).first) {
        adapter = r->Adapter();
        break;
      }
    }
    {
      // Noted before the outcome is known, so Seen() lists rejected connections too. The lock
      // covers just this step.
      std::lock_guard lock(mu_);
      seen_.push_back(*m);
    }
    if (adapter != "DIRECT") {
      c->Close();
      return;
    }
    netip::Addr ip = m->DstIP.IsValid()       ? m->DstIP
                     : m->Host == "localhost" ? *netip::Addr::Parse("127.0.0.1")
                                              : netip::Addr();
    if (!ip.IsValid()) {
      c->Close();
      return;
    }
    auto port = m->DstPort;
    // Moves only the port that is dialled; the metadata noted above keeps the one the client asked
    // for. Port 80, for example, is still seen as 80 but reaches nginx.
    if (auto it = portMap.find(port); it != portMap.end()) port = it->second;
    tcp::endpoint ep(asio::ip::make_address(ip.String()), port);
    // Fetched beforehand, because c is moved away within the call below and the order in which
    // arguments are evaluated is not fixed.
    auto ex = c->GetExecutor();
    {
      std::lock_guard lock(mu_);
      // Counted before the spawn, so the destructor cannot find zero while a relay is about to
      // start.
      ++active_;
    }
    // Nothing of this object is touched after the spawn but through the counted task.
    runtime::Spawn(ex, Direct(std::move(c), ep), "direct");
  }
  // Relays still running would outlive the test.
  ~RuleTunnel() override {
    std::unique_lock lock(mu_);
    // Returns as soon as the count is zero, and gives up after 5 s so that a stuck relay cannot
    // hang the run.
    cv_.wait_for(lock, 5s, [&] { return active_ == 0; });
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    std::lock_guard lock(mu_);
    // The bytes are copied before Drop gives the packet up. Nothing is sent on; the tests only
    // look at what arrived.
    udp_.emplace_back(reinterpret_cast<const char*>(p->Data().data()), p->Data().size());
    udpMeta_.push_back(*m);
    p->Drop();
  }
  // No test sends traffic down a path that needs the table, so a call here ends the run at once.
  constant::NatTable& GetNatTable() override { std::abort(); }

  std::vector<constant::Metadata> Seen() {
    // Returns a copy made under the lock, so a test can walk through it while connections still
    // come in.
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> Datagrams() {
    std::lock_guard lock(mu_);
    return udp_;
  }

 private:
  constant::Task<void> Direct(constant::StreamPtr c, tcp::endpoint ep) {
    co_await Dial(std::move(c), ep);
    // The count drops and the notice goes out under the lock, so the waiting destructor cannot go
    // on until this task has let go of mu_.
    std::lock_guard lock(mu_);
    --active_;
    cv_.notify_all();
  }
  // Static, so the long-running part cannot reach the tunnel's members; Direct does the counting
  // around it.
  static constant::Task<void> Dial(constant::StreamPtr c, tcp::endpoint ep) {
    tcp::socket sock(c->GetExecutor());
    // as_tuple turns a failed connect into an error code instead of an exception, so the client's
    // stream can be closed here.
    auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      c->Close();
      co_return;
    }
    net::TcpConn out(std::move(sock));
    co_await net::Relay(*c, out);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
  std::vector<constant::Metadata> seen_, udpMeta_;
  std::vector<std::string> udp_;
};

// nginx serving one file and logging each request's Host; PUT stores files under /up/. The
// same files over TLS with a throw-away certificate for "localhost" only.
class Nginx {
 public:
  Nginx() : port_(FreePort()), tlsPort_(FreePort()) {
    n_.Write("www/index.html", "hello from nginx\n");
    // nginx does not create missing directories for a PUT by default, so the target has to exist
    // beforehand.
    std::filesystem::create_directories(n_.Dir() / "www" / "up");
    std::string conf =
        "  log_format h '$http_host';\n  access_log $DIR/access.log h;\n"
        "  server { listen 127.0.0.1:" +
        std::to_string(port_) +
        "; root $DIR/www; location /up/ { dav_methods PUT; } }\n"
        "  server { listen 127.0.0.1:" +
        std::to_string(tlsPort_) +
        " ssl; root $DIR/www; ssl_certificate $DIR/cert.pem; ssl_certificate_key $DIR/key.pem; }";
    std::string why;
    ok_ = n_.Start(conf, {{"127.0.0.1", port_}, {"127.0.0.1", tlsPort_}}, why, "DNS:localhost");
  }
  bool WaitListening() const { return ok_; }
  std::uint16_t Port() const { return port_; }
  std::uint16_t TlsPort() const { return tlsPort_; }
  std::string CertFile() const { return n_.CertFile(); }
  std::string AccessLog() const { return n_.Read("access.log"); }

 private:
  veyra::testing::Nginx n_;
  std::uint16_t port_, tlsPort_;
  bool ok_ = false;
};

struct Run {
  std::string out;
  // Stays -1 when popen fails; otherwise it is the wait status from pclose, not the bare exit
  // code.
  int status = -1;
};

Run Sh(const std::string& cmd) {
  Run r;
  // Error output joins the text, so a message from curl shows up in the comparison that fails.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (auto n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

class LocalInbounds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new Nginx;
    // Both are needed; SetUp turns a false value into a skip, or into a failure under CI.
    ok_ = nginx_->WaitListening() && std::system("curl --version >/dev/null 2>&1") == 0;
    // The proxy's own TLS client trusts nginx's certificate; OpenSSL reads this when the first
    // client context is made.
    ::setenv("SSL_CERT_FILE", nginx_->CertFile().c_str(), 1);
  }
  static void TearDownTestSuite() { delete nginx_; }

  void SetUp() override {
    if (!ok_) {
      if (InCI()) FAIL() << "nginx, curl or openssl cannot start";
      GTEST_SKIP() << "peer unavailable: nginx, curl or openssl";
    }
    // The LAN-allowed list starts empty and closes everything.
    in::SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0"), *netip::Prefix::Parse("::/0")});
    // The order matters because the first match wins: loopback addresses and the name localhost go
    // DIRECT, and MATCH catches everything else for REJECT.
    for (auto [tp, payload, target] : {std::tuple{"IP-CIDR", "127.0.0.0/8", "DIRECT"},
                                       {"DOMAIN", "localhost", "DIRECT"},
                                       {"MATCH", "", "REJECT"}}) {
      auto r = rules::ParseRule(tp, payload, target, {}, nullptr);
      ASSERT_TRUE(r) << r.error().Message();
      tunnel_.rules.push_back(*r);
    }
    tunnel_.portMap[80] = nginx_->Port();
    // Port 0 again: the real address is known only from Address() once the listener exists.
    http_ = Must(listener::http::New("127.0.0.1:0", &tunnel_, {}));
    socks_ = Must(listener::socks::New("127.0.0.1:0", &tunnel_, {}));
    mixed_ = Must(listener::mixed::New("127.0.0.1:0", &tunnel_, {}));
    // Takes the address of the mixed listener, so UDP and TCP share one port number, which the
    // associate test relies on.
    mixedUDP_ = Must(listener::socks::NewUDP(mixed_->Address(), &tunnel_, {}));
    origin_ = "http://127.0.0.1:" + std::to_string(nginx_->Port()) + "/";
    named_ = "http://localhost:" + std::to_string(nginx_->Port()) + "/";
  }
  void TearDown() override {
    // The authenticator and the allowed addresses outlive the fixture, so a login set by one test
    // would otherwise be asked for in the next.
    listener::auth::Default()->SetAuthenticator(nullptr);
    in::SetAllowedIPs({});
  }
  // Uses EXPECT, since ASSERT cannot return from a function with a result; after a failure the
  // caller gets null.
  template <class T>
  static std::unique_ptr<T> Must(Result<std::unique_ptr<T>> r) {
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }
  // -s hides the progress meter while -S keeps error messages, and no request can take longer than
  // 10 s.
  std::string Curl(const std::string& args) { return Sh("curl -s -S --max-time 10 " + args).out; }

  static inline Nginx* nginx_ = nullptr;
  static inline bool ok_ = false;
  // Declared before the listeners, which hold a pointer to it; members are destroyed in reverse
  // order, so the listeners go first.
  RuleTunnel tunnel_;
  std::unique_ptr<listener::http::Listener> http_, socks_, mixed_;
  std::unique_ptr<listener::socks::UDPListener> mixedUDP_;
  std::string origin_, named_;
};

TEST_F(LocalInbounds, HttpProxyReachesNginxThroughRulesAndDirect) {
  EXPECT_EQ(Curl("-x http://" + http_->Address() + " " + origin_), "hello from nginx\n");
  EXPECT_EQ(Curl("-x http://" + mixed_->Address() + " " + origin_), "hello from nginx\n");
  // CONNECT
  auto v = Curl("-v -p -x http://" + http_->Address() + " " + origin_);
  EXPECT_NE(v.find("HTTP/1.1 200 Connection established"), std::string::npos) << v;
  EXPECT_NE(v.find("hello from nginx"), std::string::npos);
  // An origin-form request straight at the proxy.
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' http://" + http_->Address() + "/"), "400");
  // Port 80 explicit: the upstream sees the bare host.
  EXPECT_EQ(Curl("-x http://" + http_->Address() + " http://127.0.0.1:80/"), "hello from nginx\n");
  auto log = nginx_->AccessLog();
  EXPECT_NE(log.find("\n127.0.0.1\n"), std::string::npos) << log;
  // The rules decide: a destination outside them is rejected (502).
  EXPECT_EQ(
      Curl("-o /dev/null -w '%{http_code}' -x http://" + http_->Address() + " http://192.0.2.1/"),
      "502");
  // The second request came in by the mixed port, whose connections carry a name of their own in
  // the metadata.
  bool sawInbound = false;
  for (auto& m : tunnel_.Seen())
    if (m.InName == "DEFAULT-MIXED" && m.Type == constant::Type::HTTP) sawInbound = true;
  EXPECT_TRUE(sawInbound);
}

// curl sends "GET https://..." to the proxy when told the target; the proxy speaks TLS to nginx.
TEST_F(LocalInbounds, PlainProxyRequestForAnHttpsTarget) {
  auto tls = std::to_string(nginx_->TlsPort());
  auto get = [&](const std::string& origin) {
    // The address itself is plain http, so curl sends no CONNECT; --request-target then puts the
    // https address into the request line.
    return Curl("-w '%{http_code}' -x http://" + http_->Address() + " --request-target " + origin +
                " http://localhost:" + tls + "/");
  };
  EXPECT_EQ(get("https://localhost:" + tls + "/"), "hello from nginx\n200");
  // The certificate names "localhost" only.
  EXPECT_EQ(get("https://127.0.0.1:" + tls + "/"), "502");
}

// The proxy passes nginx's "100 Continue" on, so curl sends its body at once instead of after
// its own wait of a second.
TEST_F(LocalInbounds, ExpectContinueUpload) {
  auto file =
      std::filesystem::temp_directory_path() / ("veyra-e2e-put-" + std::to_string(getpid()));
  // 100000 bytes, written and closed within this statement before curl reads the file.
  std::ofstream(file) << std::string(100000, 'x');
  auto proxy = "-x http://" + http_->Address() + " ";
  auto res = Curl("-o /dev/null -w '%{http_code} %{time_total}' -H 'Expect: 100-continue' -T " +
                  file.string() + " " + proxy + origin_ + "up/a.txt");
  std::filesystem::remove(file);
  std::istringstream in(res);
  std::string code;
  // Starts above the limit, so output that cannot be parsed fails the time check as well.
  double seconds = 99;
  in >> code >> seconds;
  // 201 means that nginx created the file; the GET at the end shows that the whole body was
  // stored.
  EXPECT_EQ(code, "201") << res;
  // Below the one second that curl would wait if no "100 Continue" came through.
  EXPECT_LT(seconds, 0.9) << res;
  EXPECT_EQ(Curl(proxy + origin_ + "up/a.txt"), std::string(100000, 'x'));
}

TEST_F(LocalInbounds, BasicAuthentication) {
  // The authenticator is global and is asked for by the listeners already running; TearDown takes
  // it away again.
  listener::auth::Default()->SetAuthenticator(component::auth::NewAuthenticator({{"u", "p"}}));
  auto proxy = "-x http://" + http_->Address() + " ";
  auto res = Curl("-i " + proxy + origin_);
  std::istringstream lines(res);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "HTTP/1.1 407 Proxy Authentication Required\r");
  std::vector<std::string> others;
  // getline removes only the '\n', so the empty line that ends the headers reads as a lone "\r".
  while (std::getline(lines, line) && line != "\r") {
    auto name = line.substr(0, line.find(':'));
    // Content-Length frames the answer on a kept-alive connection.
    if (name != "Proxy-Connection" && name != "Connection" && name != "Keep-Alive" &&
        name != "Content-Length")
      others.push_back(line);
  }
  EXPECT_EQ(others, std::vector<std::string>{"Proxy-Authenticate: Basic\r"}) << res;
  EXPECT_EQ(Curl(proxy + "--proxy-user u:p " + origin_), "hello from nginx\n");
  // The scheme in lower case is answered with 407, as if no login had been sent, and not with the
  // 403 that a wrong password gets below.
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + proxy +
                 "--proxy-header 'Proxy-Authorization: basic dTpw' " + origin_),
            "407");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + proxy + "--proxy-user u:x " + origin_), "403");
}

TEST_F(LocalInbounds, SocksClientsOnSocksAndMixedPorts) {
  for (auto* l : {socks_.get(), mixed_.get()}) {
    // This option and --socks4a hand the name to the proxy instead of resolving it, so the tunnel
    // sees the host "localhost" and the DOMAIN rule decides.
    EXPECT_EQ(Curl("--socks5-hostname " + l->Address() + " " + named_), "hello from nginx\n");
    EXPECT_EQ(Curl("--socks4a " + l->Address() + " " + named_), "hello from nginx\n");
  }
  auto seen = tunnel_.Seen();
  // Two requests on each of two ports: entries 0 and 1 come from the SOCKS port, 2 and 3 from the
  // mixed one, in the order they were sent.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0].Type, constant::Type::SOCKS5);
  EXPECT_EQ(seen[0].Host, "localhost");
  EXPECT_EQ(seen[0].InName, "DEFAULT-SOCKS");
  EXPECT_EQ(seen[1].Type, constant::Type::SOCKS4);
  EXPECT_EQ(seen[3].InName, "DEFAULT-MIXED");

  Client c(socks_->Address());
  // 'G' is neither 4 nor 5, the two SOCKS versions, so the port closes the connection without a
  // reply. The mixed port would have taken this for HTTP.
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(c.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(LocalInbounds, UdpAssociateOnTheMixedPort) {
  auto addr = mixed_->Address();
  // Stays open to the end of the test, because a UDP association ends with the TCP connection that
  // asked for it.
  Client c(addr);
  auto bytes = [](std::initializer_list<int> l) {
    std::string s;
    for (int x : l) s.push_back(static_cast<char>(x));
    return s;
  };
  // SOCKS5 greeting: version 5, one method offered, 0 for no authentication; the answer repeats
  // the version and picks the method.
  c.Send(bytes({5, 1, 0}));
  ASSERT_EQ(c.Read(2), bytes({5, 0}));
  // Command 3 asks for a UDP association; address and port are zero because the client does not
  // say where it will send from.
  c.Send(bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  // The reply names the relay's address with the port as two bytes, high byte first: port 8080
  // would be 31 and 144.
  EXPECT_EQ(c.Read(10), bytes({5, 0, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff}));
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  auto send = [&](const std::string& d) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  };
  std::string head = bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 53});
  std::string frag = head;
  // Byte 2 is the fragment number; anything but 0 marks a piece of a larger datagram, which must
  // not reach the tunnel.
  frag[2] = 1;
  // The association is added right after the reply is written; until the first datagram is
  // taken, resend it.
  for (auto until = std::chrono::steady_clock::now() + 5s;
       tunnel_.Datagrams().empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms))
    send(head + "first");
  send(frag + "fragment");
  // Sent after the fragment, so once "last" has arrived a fragment that had been let through would
  // be in the list before it.
  send(head + "last");
  for (auto until = std::chrono::steady_clock::now() + 5s;
       (tunnel_.Datagrams().empty() || tunnel_.Datagrams().back() != "last") &&
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
  }
  ::close(fd);
  auto d = tunnel_.Datagrams();
  ASSERT_FALSE(d.empty());
  // "first" may be there several times because of the resending, so only the end of the list is
  // fixed.
  EXPECT_EQ(d.back(), "last");
  for (auto& x : d) EXPECT_NE(x, "fragment");
}

TEST_F(LocalInbounds, InProcessConnection) {
  // Without a tunnel the in-process dial must fail with an error and not crash.
  listener::inner::New(nullptr);
  auto before = listener::inner::HandleTcp("127.0.0.1:80", "");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), "tcp uninitialized");
  listener::inner::New(&tunnel_);
  auto c = listener::inner::HandleTcp("127.0.0.1:" + std::to_string(nginx_->Port()), "");
  ASSERT_TRUE(c) << c.error().Message();
  auto body = runtime::RunSync([&]() -> constant::Task<std::string> {
    // With HTTP/1.0 nginx closes the connection after the answer, which is what ends the read
    // loop.
    std::string_view req = "GET / HTTP/1.0\r\n\r\n";
    if (!co_await (*c)->Write(std::as_bytes(std::span(req.data(), req.size())))) co_return "";
    co_return co_await [&]() -> constant::Task<std::string> {
      std::string out;
      std::byte buf[4096];
      for (;;) {
        auto n = co_await (*c)->Read(buf);
        // End of stream and error both come back as a failed read, so whatever was gathered up to
        // then is the result.
        if (!n) co_return out;
        out.append(reinterpret_cast<char*>(buf), *n);
      }
    }();
  }());
  (*c)->Close();
  EXPECT_NE(body.find("hello from nginx"), std::string::npos) << body;
  auto seen = tunnel_.Seen();
  // Exactly one: the dial that failed without a tunnel never got this far.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Type, constant::Type::INNER);
  EXPECT_EQ(seen[0].Process, "ravlin");
  // The pointer is global while tunnel_ ends with this test, so it must not stay set.
  listener::inner::New(nullptr);
}

// The engine's own routing core and DIRECT outbound behind the mixed port.
TEST_F(LocalInbounds, EngineTunnelAndDirectOutbound) {
  tunnel::OnRunning();
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  // The names must equal the targets of the rules, DIRECT and REJECT, as that is how a matched
  // rule finds its proxy.
  tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())},
                         {"REJECT", adapter::NewProxy(adapter::outbound::NewReject())}},
                        {});
  // Takes over the fixture's rules but not portMap, so the addresses below carry nginx's real
  // port.
  tunnel::UpdateRules(tunnel_.rules, {}, {});
  tunnel::Tunnel engine;
  auto mixed = Must(listener::mixed::New("127.0.0.1:0", &engine, {}));
  auto port = std::to_string(nginx_->Port());
  EXPECT_EQ(Curl("-x http://" + mixed->Address() + " " + origin_), "hello from nginx\n");
  EXPECT_EQ(Curl("-p -x http://" + mixed->Address() + " " + origin_), "hello from nginx\n");
  EXPECT_EQ(Curl("--socks5-hostname " + mixed->Address() + " http://127.0.0.1:" + port + "/"),
            "hello from nginx\n");
  EXPECT_EQ(Curl("--socks4a " + mixed->Address() + " http://127.0.0.1:" + port + "/"),
            "hello from nginx\n");
  // MATCH,REJECT: the plain request gets 502.
  EXPECT_EQ(
      Curl("-o /dev/null -w '%{http_code}' -x http://" + mixed->Address() + " http://192.0.2.1/"),
      "502");
  listener::inner::New(&engine);
  auto c = listener::inner::HandleTcp("127.0.0.1:" + port, "");
  ASSERT_TRUE(c);
  auto body = runtime::RunSync([&]() -> constant::Task<std::string> {
    std::string_view req = "GET / HTTP/1.0\r\n\r\n";
    if (!co_await (*c)->Write(std::as_bytes(std::span(req.data(), req.size())))) co_return "";
    std::string out;
    std::byte buf[4096];
    for (;;) {
      auto n = co_await (*c)->Read(buf);
      if (!n) co_return out;
      out.append(reinterpret_cast<char*>(buf), *n);
    }
  }());
  (*c)->Close();
  EXPECT_NE(body.find("hello from nginx"), std::string::npos) << body;
  listener::inner::New(nullptr);
  // The listener goes first, so that no new connection can arrive while the rules and proxies are
  // emptied.
  mixed.reset();
  tunnel::UpdateRules({}, {}, {});
  tunnel::UpdateProxies({}, {});
}

// curl -> mixed port -> MATCH,hp (the http outbound) -> tinyproxy with a login -> nginx; an
// outbound with the wrong password fails the request.
TEST_F(LocalInbounds, MixedPortThroughHttpOutboundAndTinyproxy) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("veyra-e2e-tinyproxy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto port = FreePort();
  // No ConnectPort lines: CONNECT to any port.
  std::ofstream(dir / "tinyproxy.conf")
      << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
      << "Allow 127.0.0.1\nBasicAuth u p\nLogLevel Info\n";
  veyra::testing::Peer tinyproxy({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()},
                                 dir / "tinyproxy.log");
  // This peer belongs to one test only, so its absence skips this test and not the suite; under CI
  // it counts as a failure.
  if (!tinyproxy.WaitListening(port)) {
    std::filesystem::remove_all(dir);
    if (InCI()) FAIL() << "tinyproxy cannot start";
    GTEST_SKIP() << "peer unavailable: tinyproxy";
  }
  adapter::outbound::HttpOption o;
  o.Name = "hp";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = "u";
  o.Password = "p";
  auto hp = adapter::outbound::NewHttp(o);
  ASSERT_TRUE(hp) << hp.error().Message();
  // The second outbound differs from the first only in its name and password, so the 502 at the
  // end comes from the login.
  o.Name = "bad";
  o.Password = "wrong";
  auto bad = adapter::outbound::NewHttp(o);
  ASSERT_TRUE(bad);

  tunnel::OnRunning();
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::UpdateProxies({{"hp", adapter::NewProxy(*hp)},
                         {"bad", adapter::NewProxy(*bad)},
                         {"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())}},
                        {});
  std::vector<rules::common::RulePtr> ruleList;
  // denied.test has to come before MATCH, which would otherwise send it to the outbound with the
  // right password.
  for (auto [tp, payload, target] :
       {std::tuple{"DOMAIN", "denied.test", "bad"}, {"MATCH", "", "hp"}}) {
    auto r = rules::ParseRule(tp, payload, target, {}, nullptr);
    ASSERT_TRUE(r) << r.error().Message();
    ruleList.push_back(*r);
  }
  tunnel::UpdateRules(ruleList, {}, {});
  tunnel::Tunnel engine;
  auto mixed = Must(listener::mixed::New("127.0.0.1:0", &engine, {}));
  const auto nginxPort = std::to_string(nginx_->Port());
  // A plain request, a CONNECT and a SOCKS5 connection: all three fall to MATCH and leave through
  // tinyproxy.
  EXPECT_EQ(Curl("-x http://" + mixed->Address() + " " + origin_), "hello from nginx\n");
  EXPECT_EQ(Curl("-p -x http://" + mixed->Address() + " " + origin_), "hello from nginx\n");
  EXPECT_EQ(Curl("--socks5-hostname " + mixed->Address() + " " + origin_), "hello from nginx\n");
  // tinyproxy logged the CONNECTs it carried.
  EXPECT_NE(tinyproxy.Log().find("CONNECT"), std::string::npos) << tinyproxy.Log();
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -x http://" + mixed->Address() +
                 " http://denied.test:" + nginxPort + "/"),
            "502");
  // Closed before the rules and proxies it uses are taken away.
  mixed.reset();
  tunnel::UpdateRules({}, {}, {});
  tunnel::UpdateProxies({}, {});
  std::filesystem::remove_all(dir);
}

// An origin that echoes every connection, on a thread of its own; it holds many connections.
class EchoOrigin {
 public:
  EchoOrigin() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Started before the thread calls run(), which would return at once if it found no work.
    asio::co_spawn(io_, Accept(acceptor_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoOrigin() {
    // stop() makes run() return although the accept loop never ends by itself; without it the join
    // would wait for ever.
    io_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // The source ports of the connections accepted so far.
  std::vector<std::uint16_t> Sources() {
    std::lock_guard lock(mu_);
    return sources_;
  }

 private:
  asio::awaitable<void> Accept(tcp::acceptor& a) {
    for (;;) {
      auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(mu_);
        // Noted before the echo starts, so a client that has had its first byte back is already in
        // the list. The test below counts on that.
        sources_.push_back(s.remote_endpoint(ec).port());
      }
      asio::co_spawn(a.get_executor(), Echo(std::move(s)), asio::detached);
    }
  }
  // Takes the socket by value, so the connection lives as long as this coroutine and closes when
  // it returns.
  static asio::awaitable<void> Echo(tcp::socket s) {
    char buf[1024];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [wec, wn] =
          co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::uint16_t> sources_;
};

// A client of `hostport` whose source port is `port`, though another connection has it: the
// kernel does so by itself for connections to different destinations, and IP_LOCAL_PORT_RANGE
// (Linux 6.3) makes it certain. Null where the option is missing.
std::unique_ptr<Client> ClientFromPort(const std::string& hostport, std::uint16_t port) {
  constexpr int kIpLocalPortRange = 51;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The low 16 bits are the lower bound and the high 16 bits the upper one. With both equal the
  // range holds a single port: 40000 is 0x9C40 and gives 0x9C409C40.
  std::uint32_t range = static_cast<std::uint32_t>(port) << 16 | port;
  if (::setsockopt(fd, IPPROTO_IP, kIpLocalPortRange, &range, sizeof range) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto ap = *netip::AddrPort::Parse(hostport);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ap.port());
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  // The kernel picks the source port here, from that range of one; the connect fails if the same
  // pair of ends is already in use.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return nullptr;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  // Makes sure that the port really is the wanted one, so the caller's count of shared ports is
  // true.
  if (ntohs(local.sin_port) != port) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<Client>(fd);
}

std::string SocksRequest(std::uint16_t port) {
  return std::string{5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8),
                     static_cast<char>(port & 0xff)};
}

// Linux gives one ephemeral port to connections with different destinations, so clients of the
// mixed port often share a source port with one of the engine's own open dials. Only a
// connection from a direct dial's local end to the listener it dialled is a loop.
TEST_F(LocalInbounds, LoopCheckRefusesOnlyRealLoops) {
  tunnel::OnRunning();
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())},
                         {"REJECT", adapter::NewProxy(adapter::outbound::NewReject())}},
                        {});
  tunnel::UpdateRules(tunnel_.rules, {}, {});
  EchoOrigin origin;
  auto target = "127.0.0.1:" + std::to_string(origin.Port());
  {
    tunnel::Tunnel engine;
    auto mixed = Must(listener::mixed::New("127.0.0.1:0", &engine, {}));
    std::vector<std::unique_ptr<Client>> held;
    // Three hundred open tunnels, each with a direct dial whose local port stays taken while it is
    // held.
    for (int i = 0; i < 300; ++i) {
      auto c = std::make_unique<Client>(mixed->Address());
      // The "x" travels with the request head and must come back behind the answer: 39 bytes of
      // reply and one of echo make the 40 read below. The echo also proves that the dial has
      // reached the origin.
      c->Send("CONNECT " + target + " HTTP/1.1\r\n\r\nx");
      ASSERT_EQ(c->Read(40), "HTTP/1.1 200 Connection established\r\n\r\nx") << i;
      held.push_back(std::move(c));
    }
    // A refused client gets the SOCKS success reply and then the close, without its echo. The
    // first ones come from the very ports of the held tunnels' dials.
    auto dialPorts = origin.Sources();
    ASSERT_EQ(dialPorts.size(), 300u);
    int refused = 0, sharedPorts = 0;
    for (int i = 0; i < 1500; ++i) {
      std::unique_ptr<Client> c;
      // The first 300 clients each ask for the port of one held dial. Where that fails, an
      // ordinary client takes the place, so 1500 requests are made in any case.
      if (i < 300) c = ClientFromPort(mixed->Address(), dialPorts[i]);
      if (c) ++sharedPorts;
      if (!c) c = std::make_unique<Client>(mixed->Address());
      // Greeting, request and payload go out in one piece, without waiting for the replies in
      // between.
      c->Send(std::string{5, 1, 0} + SocksRequest(origin.Port()) + "y");
      // Two bytes answer the greeting and ten the request, so the echoed "y" is byte 12, the
      // thirteenth. A refused client gets the same first twelve and then the close.
      auto got = c->Read(13);
      if (got.size() != 13 || got.substr(0, 4) != std::string{5, 0, 5, 0} || got[12] != 'y')
        ++refused;
    }
    EXPECT_EQ(refused, 0) << sharedPorts << " clients shared a port with a held dial";
    // Without shared ports the run still passes but shows less, so it says so.
    if (sharedPorts == 0) std::printf("no client could share a port: IP_LOCAL_PORT_RANGE missing\n");
    // A real loop: DIRECT dials the mixed port itself, and the request that then arrives there
    // is refused.
    auto sub = log::Subscribe();
    auto self = netip::AddrPort::Parse(mixed->Address());
    ASSERT_TRUE(self);
    Client loop(mixed->Address());
    // The destination is the mixed port itself; the loopback rule sends it DIRECT, so the engine
    // connects to its own listener.
    loop.Send(std::string{5, 1, 0} + SocksRequest(self->port()));
    EXPECT_EQ(loop.Read(12).substr(0, 4), (std::string{5, 0, 5, 0}));
    // This second handshake travels through the tunnel and arrives at the mixed port from the
    // dial's own local end. It must be refused, so "z" never comes back from the origin.
    loop.Send(std::string{5, 1, 0} + SocksRequest(origin.Port()) + "z");
    bool closed = false;
    EXPECT_EQ(loop.ReadAll(&closed).find('z'), std::string::npos);
    EXPECT_TRUE(closed);
    bool seen = false;
    // Other log lines may come first; the loop passes over them until the refusal turns up or the
    // subscription ends.
    while (!seen) {
      auto e = sub->Receive();
      if (!e) break;
      seen = e->Payload.find("reject loopback connection") != std::string::npos;
    }
    log::UnSubscribe(sub);
    EXPECT_TRUE(seen);
  }
  // Done after the inner block, so the listener and the engine are already gone when the rules are
  // emptied.
  tunnel::UpdateRules({}, {}, {});
  tunnel::UpdateProxies({}, {});
}

}  // namespace
}  // namespace veyra::e2e
