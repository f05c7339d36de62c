// The "ss" outbound with its plug-in layers against Debian's peers on loopback: ss-server
// behind obfs-server (http, tls) and behind ss-v2ray-plugin (WebSocket with mux, and over TLS
// with a pinned certificate). 10 MiB through a TCP echo come back byte-exact.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/outbound/shadowsocks.h"
#include "engine/common/runtime/sync.h"
#include "tests/support/echo.h"
#include "tests/support/peer.h"
#include "tests/support/ci.h"

// Drives the outbound's plug-in layers against separate server processes and checks what arrives
// at the far end. Two tests use ss-server with a plug-in in front of it: one echoes a large
// payload per plug-in configuration, the other has the target close first and times the end of the
// read. Two more put a small Python server in place of ss-server and inspect its log for the first
// WebSocket message or the TLS server name. The helper structs own processes and temporary folders
// and release them in their destructors, so each must outlive the exchange that uses it. Their
// ready or ok flag has to be checked before anything else.
extern char** environ;

namespace veyra::adapter::outbound {
namespace {

using veyra::testing::Bound;
using veyra::testing::BoundPort;
using veyra::testing::Echo;
using namespace boost::asio::experimental::awaitable_operators;

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

constexpr const char* kMethod = "aes-256-gcm";
constexpr const char* kPassword = "interop-password";

// Makes one blocking connection attempt and closes it again without sending anything. On loopback
// a port without a listener refuses at once, so a failed probe costs little.
bool Connects(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// ss-server with a plug-in on a free loopback port. The plug-in process gives no sign of
// readiness of its own, so its port is probed until it accepts (bounded to 10 s).
struct PluginServer {
  // Remains -1 when nothing was spawned, which keeps the destructor from signalling anything.
  pid_t pid = -1;
  std::uint16_t port = 0;
  bool ready = false;
  PluginServer(const std::string& plugin, const std::string& opts) {
    // Both executables are checked first, so a machine without either one ends with ready false at
    // once instead of using up the probe time.
    if (access("/usr/bin/ss-server", X_OK) != 0 || access(plugin.c_str(), X_OK) != 0) return;
    int probe = Bound(SOCK_STREAM);
    port = BoundPort(probe);
    // Released before the spawn so that the server side can bind the same number.
    close(probe);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output is discarded because readiness comes from probing the port; with no pipe there is
    // nothing to drain.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string p = std::to_string(port);
    // ss-server starts the plug-in itself, and the plug-in takes over the public port given with
    // -p. A successful probe therefore shows that the plug-in accepts connections.
    const char* argv[] = {"ss-server", "-s", "127.0.0.1", "-p", p.c_str(), "-k", kPassword,
                          "-m", kMethod, "--plugin", plugin.c_str(), "--plugin-opts",
                          opts.c_str(), nullptr};
    int rc = posix_spawn(&pid, "/usr/bin/ss-server", &fa, nullptr, const_cast<char**>(argv),
                         environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid = -1;
      return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The assignment keeps the latest probe result in ready. The clock is read only after a failed
    // probe, so at least one attempt is made, and with 20 ms pauses about 500 fit into the limit.
    while (!(ready = Connects(port)) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~PluginServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Reaps the child, so ss-server has ended before the next case starts its own.
      waitpid(pid, nullptr, 0);
    }
  }
};

std::shared_ptr<ShadowSocks> Outbound(std::uint16_t port, const std::string& plugin,
                                      nlohmann::ordered_json opts) {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = kMethod;
  o.Password = kPassword;
  o.Plugin = plugin;
  o.PluginOpts = std::move(opts);
  auto ss = NewShadowSocks(o);
  // A rejected option set fails the test here with its message and yields null, which callers must
  // test for.
  EXPECT_TRUE(ss) << ss.error().Message();
  return ss ? *ss : nullptr;
}

constant::MetadataPtr Target(std::uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *netip::Addr::Parse("127.0.0.1");
  m->DstPort = port;
  return m;
}

constant::Task<Result<void>> WriteAll(constant::Conn& c, const std::vector<std::byte>& data) {
  // For the 10 MiB payload, 10485760 bytes, this makes 104 writes of 100000 bytes and a last one
  // of 85760.
  for (std::size_t off = 0; off < data.size(); off += 100000) {
    auto w = co_await c.Write(
        std::span(data).subspan(off, std::min<std::size_t>(100000, data.size() - off)));
    if (!w) co_return Unexpected(w.error());
  }
  co_return Result<void>{};
}

constant::Task<Result<std::vector<std::byte>>> ReadN(constant::Conn& c, std::size_t n) {
  std::vector<std::byte> got(n);
  std::size_t have = 0;
  while (have < n) {
    auto r = co_await c.Read(std::span(got).subspan(have));
    if (!r) co_return Unexpected(r.error());
    // A successful read of nothing would leave have unchanged and could keep the loop spinning for
    // ever, so it counts as an error.
    if (*r == 0) co_return Unexpected(Error::New("zero-byte read"));
    have += *r;
  }
  co_return got;
}

constant::Task<std::string> Exchange(std::shared_ptr<ShadowSocks> ss, std::uint16_t tcpPort,
                                     std::vector<std::byte> data) {
  auto ctx = context::Context::Background();
  auto c = co_await ss->DialContext(ctx, Target(tcpPort), {});
  if (!c) co_return "dial: " + c.error().Message();
  // Both directions must progress at once. The payload is far larger than usual socket buffers, so
  // an echo whose replies nobody reads would soon stop accepting data.
  auto [w, r] = co_await (WriteAll(**c, data) && ReadN(**c, data.size()));
  (*c)->Close();
  if (!w) co_return "write: " + w.error().Message();
  if (!r) co_return "read: " + r.error().Message();
  if (*r != data) co_return "echo differs";
  co_return "";
}

std::vector<std::byte> Payload() {
  std::vector<std::byte> data(10 << 20);
  // Seeded with a constant, so each run and each plug-in case sends identical bytes.
  std::mt19937 rng(7);
  for (auto& b : data) b = std::byte(rng());
  return data;
}

// Pairs the settings of both ends, which must agree: a server option such as path=/ws needs the
// same path in clientOpts.
struct Case {
  const char* name;
  const char* plugin;  // server side
  std::string serverOpts;
  const char* clientPlugin;
  nlohmann::ordered_json clientOpts;
};

// A self-signed pair for "test.local" in a fresh folder, and its SHA-256 pin.
struct CertPair {
  // An empty dir means no folder was created; the destructor relies on that to decide whether
  // there is anything to remove.
  std::string dir, cert, key, pin;
  bool ok = false;
  CertPair() {
    char tmpl[] = "/tmp/veyra-v2ray-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    // mkdtemp replaces the XXXXXX in place, so the real folder name can be read from tmpl only
    // after the call.
    dir = tmpl;
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    // The -nodes flag leaves the key unencrypted, so the server can load it without a passphrase.
    std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-days 2 -subj /CN=test.local -addext subjectAltName=DNS:test.local -keyout " +
                      key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) return;
    std::string fp = "openssl x509 -noout -fingerprint -sha256 -in " + cert;
    FILE* f = popen(fp.c_str(), "r");
    char line[256] = {};
    if (f == nullptr) return;
    if (fgets(line, sizeof line, f) != nullptr) {
      std::string s(line);
      // openssl prints a label, an equals sign and the digest as colon-separated hex pairs. Only
      // the part after the equals sign is kept, and the loop below strips the line ending.
      if (auto eq = s.find('='); eq != std::string::npos) pin = s.substr(eq + 1);
      while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
    }
    pclose(f);
    // Set last, so ok implies that the certificate, the key and a non-empty pin all exist.
    ok = !pin.empty();
  }
  ~CertPair() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

TEST(SsPluginInterop, TenMiBThroughEachPlugin) {
  CertPair pair;
  ASSERT_TRUE(pair.ok) << "openssl could not make a certificate";
  // The last case does not skip certificate verification: the certificate is self-signed, so the
  // client is given its fingerprint to accept it by.
  std::vector<Case> cases = {
      {"obfs http", "/usr/bin/obfs-server", "obfs=http", "obfs", {{"mode", "http"}, {"host", "www.bing.test"}}},
      {"obfs tls", "/usr/bin/obfs-server", "obfs=tls", "obfs", {{"mode", "tls"}, {"host", "www.bing.test"}}},
      {"v2ray ws", "/usr/bin/ss-v2ray-plugin", "server;path=/ws", "v2ray-plugin",
       {{"mode", "websocket"}, {"path", "/ws"}, {"host", "test.local"}}},
      {"v2ray wss", "/usr/bin/ss-v2ray-plugin",
       "server;tls;host=test.local;cert=" + pair.cert + ";key=" + pair.key, "v2ray-plugin",
       {{"mode", "websocket"}, {"tls", true}, {"host", "test.local"}, {"fingerprint", pair.pin}}},
  };
  Echo echo;
  const auto data = Payload();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop, so each case has its own server on its own port, and it is stopped
    // before the next one starts. The echo and the payload are shared.
    PluginServer server(c.plugin, c.serverOpts);
    if (!server.ready) PEER_UNAVAILABLE(std::string("ss-server with ") + c.plugin + " could not start");
    auto ss = Outbound(server.port, c.clientPlugin, c.clientOpts);
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(runtime::RunSync(Exchange(ss, BoundPort(echo.tcp), data)), "");
  }
}

// A target that closes first: the server's End frame (or the closed WebSocket) ends the
// engine's read promptly, not at the plug-in's idle time-out.
TEST(SsPluginInterop, TargetClosingFirstEndsTheReadThroughV2rayPlugin) {
  PluginServer server("/usr/bin/ss-v2ray-plugin", "server;path=/ws");
  if (!server.ready) PEER_UNAVAILABLE("ss-server with ss-v2ray-plugin could not start");
  int lfd = Bound(SOCK_STREAM);
  // Listening starts before the thread and the dial, so a connection that arrives early waits in
  // the queue until accept takes it.
  listen(lfd, 4);
  // Serves one connection: it waits for the request, answers "bye" and closes at once, which makes
  // the target the side that ends the stream.
  std::thread target([lfd] {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    char buf[64];
    ssize_t n = read(c, buf, sizeof buf);
    if (n > 0) (void)!write(c, "bye", 3);
    close(c);
  });
  auto ss = Outbound(server.port, "v2ray-plugin", {{"mode", "websocket"}, {"path", "/ws"}});
  ASSERT_NE(ss, nullptr);
  // The lambda captures nothing and takes its arguments by value, so they live in the coroutine
  // frame for as long as the task runs.
  auto task = [](std::shared_ptr<ShadowSocks> ss, std::uint16_t port) -> constant::Task<std::string> {
    auto c = co_await ss->DialContext(context::Context::Background(), Target(port), {});
    if (!c) co_return "dial: " + c.error().Message();
    std::string hi = "hi";
    if (auto w = co_await (*c)->Write(std::as_bytes(std::span(hi))); !w) co_return "write";
    std::string got;
    std::byte buf[64];
    for (;;) {
      auto r = co_await (*c)->Read(buf);
      // The end of the stream shows up as a failed read, so got then holds everything that arrived
      // before the close.
      if (!r) break;
      got.append(reinterpret_cast<char*>(buf), *r);
    }
    (*c)->Close();
    co_return got;
  };
  // The clock starts after the server is up, so the one-second limit covers only the dial, the
  // exchange and the end of the read.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime::RunSync(task(ss, BoundPort(lfd))), "bye");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The thread uses lfd, so it has to finish before the descriptor is closed.
  target.join();
  close(lfd);
}


constexpr const char* kPython = "/usr/bin/python3";

// Prints the first message's bytes in hex, then closes.
constexpr const char* kFirstMessageServer = R"(import asyncio, sys, websockets
async def handler(ws, path=None):
    m = await ws.recv()
    print("first=" + bytes(m).hex(), flush=True)
    await ws.close()
async def main():
    async with websockets.serve(handler, "127.0.0.1", int(sys.argv[1]), compression=None):
        await asyncio.Future()
asyncio.run(main())
)";

// Prints the server name of every TLS client hello, then drops the connection.
constexpr const char* kSNIServer = R"(import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
ctx.sni_callback = lambda sock, name, c: print("sni=%s" % name, flush=True)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(8)
while True:
    c, _ = s.accept()
    try:
        ctx.wrap_socket(c, server_side=True).close()
    except Exception:
        pass
    c.close()
)";

// Runs a Python script as the server. The script and its log live in a private temporary folder,
// and the log is how a test learns what the client sent.
struct PythonPeer {
  std::filesystem::path dir;
  std::unique_ptr<veyra::testing::Peer> peer;
  std::uint16_t port = 0;
  bool ready = false;
  PythonPeer(const char* script, std::vector<std::string> extra) {
    char tmpl[] = "/tmp/veyra-ss-py-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    {
      FILE* f = std::fopen((dir / "peer.py").c_str(), "w");
      if (f == nullptr) return;
      std::fputs(script, f);
      // Closing flushes the script to disk; the interpreter started below must find the whole
      // file.
      std::fclose(f);
    }
    int probe = Bound(SOCK_STREAM);
    port = BoundPort(probe);
    close(probe);
    std::vector<std::string> argv{kPython, (dir / "peer.py").string(), std::to_string(port)};
    // The port is the script's first argument, so the extra ones start at sys.argv[2]. The TLS
    // script reads its certificate and key there.
    argv.insert(argv.end(), extra.begin(), extra.end());
    peer = std::make_unique<veyra::testing::Peer>(argv, dir / "peer.log");
    ready = peer->WaitListening(port);
  }
  ~PythonPeer() {
    // The process is stopped before the folder is removed, because its script and log are inside.
    peer.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // The value of the first log line starting with `key`.
  std::string Find(const std::string& key) const {
    std::string log = peer->Log();
    // With the log "first=ab12" and a newline, key "first=" is found at 0 and the newline at 10,
    // so 10 - 0 - 6 = 4 characters are returned: "ab12". A missing key gives an empty string.
    auto at = log.find(key);
    if (at == std::string::npos) return {};
    auto end = log.find('\n', at);
    return log.substr(at + key.size(), end - at - key.size());
  }
};

constant::Task<std::string> WriteThenDrain(std::shared_ptr<ShadowSocks> ss) {
  // The Python peers do not speak Shadowsocks, so nothing connects to this target. It only sets
  // the address the client encodes in its request.
  auto c = co_await ss->DialContext(context::Context::Background(), Target(80), {});
  if (!c) co_return "dial: " + c.error().Message();
  std::string hi = "hi";
  auto w = co_await (*c)->Write(std::as_bytes(std::span(hi)));
  if (!w) co_return "write: " + w.error().Message();
  std::byte buf[256];
  // Reads until the peer ends the connection. The WebSocket script prints and flushes its line
  // before it closes, so that line is already written when this loop ends.
  while (co_await (*c)->Read(buf)) {
  }
  (*c)->Close();
  co_return "";
}

TEST(SsPluginInterop, WithoutMuxTheFirstMessageIsTheShadowsocksStream) {
  PythonPeer py(kFirstMessageServer, {});
  if (!py.ready) PEER_UNAVAILABLE("/usr/bin/python3 with python3-websockets");
  auto ss = Outbound(py.port, "v2ray-plugin", {{"mode", "websocket"}, {"path", "/ws"}, {"mux", false}});
  ASSERT_NE(ss, nullptr);
  EXPECT_EQ(runtime::RunSync(WriteThenDrain(ss)), "");
  // The log holds two hex digits per byte, so the expected 73 bytes appear as 146 characters.
  std::string hex = py.Find("first=");
  // Salt (32), the sealed length (2 + 16), the sealed address 127.0.0.1:80 (7 + 16): the
  // method sends its request header at once, "hi" follows in the next message.
  EXPECT_EQ(hex.size(), 2u * (32 + 18 + 23)) << hex;
  EXPECT_FALSE(hex.starts_with("000c0000")) << hex;
}

TEST(SsPluginInterop, HostHeaderIsTheTLSServerName) {
  CertPair pair;
  ASSERT_TRUE(pair.ok);
  PythonPeer py(kSNIServer, {pair.cert, pair.key});
  if (!py.ready) PEER_UNAVAILABLE("/usr/bin/python3 TLS server");
  // The two host settings differ on purpose, so the logged name shows which one was used.
  // Verification is skipped because the certificate names test.local, which matches neither.
  auto ss = Outbound(py.port, "v2ray-plugin",
                     {{"mode", "websocket"}, {"tls", true}, {"host", "plain.test"},
                      {"skip-cert-verify", true}, {"headers", {{"host", "header.test"}}}});
  ASSERT_NE(ss, nullptr);
  (void)runtime::RunSync(WriteThenDrain(ss));  // the server drops it after the hello
  // The outcome of the exchange is ignored, so the log alone decides. The newline in the search
  // text marks the end of the name, so a longer name with the same beginning would not match.
  EXPECT_NE(py.peer->Log().find("sni=header.test\n"), std::string::npos) << py.peer->Log();
}

}  // namespace
}  // namespace veyra::adapter::outbound
