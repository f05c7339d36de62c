/*
 * Exercises the controller through real sockets where it can: a fixture starts the server on a
 * free loopback port, call() writes one raw HTTP request, and parse() turns the bytes that come
 * back into a Reply to check. WebSocket and TLS are driven by outside clients, Python and curl,
 * and a fake stream stands in for a caller from another host. The servers, the UI folder, the
 * updater settings and the applied config are process-wide, so tests stop the server and put back
 * what they changed. Expected bodies are compared as exact text in many places, so a change of
 * wording or key order in an answer shows here.
 */
#include "engine/hub/route/route.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/common/net/test_util.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/component/updater/core.h"
#include "engine/component/updater/updater.h"
#include "engine/config/config.h"
#include "engine/hub/executor.h"
#include "engine/hub/route/router.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/ci.h"

namespace veyra::hub::route {
namespace {

// One answer taken apart by parse(). wsClient() reuses it differently: there status is the wait
// status from pclose, body is the script's output and head stays empty.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// Takes an IPv4 address as host:port, split at the last colon, and returns a connected descriptor
// that the caller must close, or -1 when the connect fails.
int connectTo(const std::string& addr) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `done` holds for what arrived, or the peer closes.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& done) {
  std::string got;
  char buf[4096];
  while (!done(got)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Splits at the first blank line. Without one, end is npos, so the whole text becomes the head and
// the body stays empty. Chunk framing is left in the body, so a chunked answer has to be searched
// rather than compared whole.
Reply parse(const std::string& raw) {
  Reply r;
  auto end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  // "HTTP/1.1 " is 9 characters, so in "HTTP/1.1 200 OK" the code is the three characters from
  // offset 9. An answer of 12 bytes or fewer, such as an empty one after a dropped connection,
  // leaves status at 0.
  if (raw.size() > 12) r.status = std::stoi(raw.substr(9, 3));
  return r;
}

// One request on a fresh connection that the server closes after the answer.
Reply call(const std::string& method, const std::string& target, const std::string& headers = "",
           const std::string& body = "") {
  int fd = connectTo(TCPAddr());
  EXPECT_GE(fd, 0);
  // Content-Length follows the extra headers directly, so each line passed in headers must end
  // with its own CRLF or the two would run together. The Host is fixed to loopback; a test that
  // needs another Host writes its request by hand.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::write(fd, req.data(), req.size());
  // The condition is constantly false, so the read ends at the peer's close. That is why the
  // request asks for Connection: close: on a connection kept open this would block.
  std::string raw = readUntil(fd, [](const std::string&) { return false; });
  ::close(fd);
  return parse(raw);
}

// With exceptions turned off, a malformed body gives a discarded value instead of a parse error
// thrown from here.
nlohmann::json jsonOf(const Reply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

// Base fixture for tests that need a running server. Serve() is called by the test itself, so a
// test can set the UI path first or build its own Config.
class Controller : public ::testing::Test {
 protected:
  void Serve(const std::string& secret) {
    Config c;
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide. The real address
    // has to be read back through TCPAddr().
    c.Addr = "127.0.0.1:0";
    c.Secret = secret;
    ReCreateServer(c);
    ASSERT_FALSE(TCPAddr().empty());
  }
  void TearDown() override {
    // The server and the UI path outlive the fixture object, so both are reset here for the next
    // test.
    Stop();
    SetUIPath("");
  }
};

// Pins how strictly the header is matched. The header name ignores case and needs no space after
// its colon, but the value must be "Bearer", one space and the exact secret: another case, a
// second space or a trailing space gives 401.
TEST_F(Controller, SecretCheck) {
  Serve("s");
  struct Case {
    std::string header;
    int status;
  } cases[] = {
      {"Authorization: Bearer s\r\n", 200},  {"Authorization: bearer s\r\n", 401},
      {"Authorization: Bearers\r\n", 401},   {"Authorization: Bearer s \r\n", 401},
      {"Authorization: Bearer  s\r\n", 401}, {"authorization:Bearer s\r\n", 200},
      {"Authorization: Bearer t\r\n", 401},  {"", 401},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/version", c.header);
    EXPECT_EQ(r.status, c.status) << c.header;
    if (c.status == 200)
      EXPECT_EQ(jsonOf(r), nlohmann::json::parse(R"({"nimb":true,"version":"1.10.0"})"));
    else
      EXPECT_EQ(r.body, R"({"message":"Unauthorized"})");
  }
  // A WebSocket request's token decides; an empty token leaves it to the header.
  EXPECT_EQ(call("GET", "/?token=s", "Upgrade: websocket\r\n").status, 200);
  // A wrong token is refused even though the header beside it carries the right secret, which
  // shows that the token is not merely a fallback.
  EXPECT_EQ(call("GET", "/?token=x", "Upgrade: websocket\r\nAuthorization: Bearer s\r\n").status,
            401);
  EXPECT_EQ(call("GET", "/?token=", "Upgrade: websocket\r\nAuthorization: Bearer s\r\n").status,
            200);
}

// With an empty secret, access rests on where the caller is and which Host it names. Both requests
// come from loopback, so the Host is the difference between the greeting and the 401.
TEST_F(Controller, NoSecretRefusesARebindingHost) {
  Serve("");
  EXPECT_EQ(call("GET", "/").body, R"({"hello":"ravlin"})");
  int fd = connectTo(TCPAddr());
  std::string req = "GET / HTTP/1.1\r\nHost: evil.test\r\nConnection: close\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  auto r = parse(readUntil(fd, [](const std::string&) { return false; }));
  ::close(fd);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"message":"Unauthorized"})");
}

// The host is judged as a whole name or address, with the port and IPv6 brackets set aside and
// case ignored. "localhost.evil" therefore fails although it starts with a good name, and "[zz]:1"
// fails because brackets alone do not make an address. An empty host passes.
TEST(ControllerUnits, HostAndEquality) {
  for (const char* ok : {"", "127.0.0.1", "127.0.0.1:9090", "[::1]:9090", "localhost:1", "LOCALHOST"})
    EXPECT_TRUE(HostSafe(ok)) << ok;
  for (const char* bad : {"evil.test", "evil.test:9090", "[zz]:1", "localhost.evil"})
    EXPECT_FALSE(HostSafe(bad)) << bad;
  EXPECT_TRUE(safeEqual("abc", "abc"));
  EXPECT_FALSE(safeEqual("abc", "abd"));
  EXPECT_FALSE(safeEqual("abc", "abcd"));
}

// Masking keeps the shape of the record: an empty text stays empty, so a reader can still tell
// unset from set, a "u:p" pair keeps its user name, and a users map keeps its keys while the
// values are hidden.
TEST(ControllerUnits, Masking) {
  auto in = nlohmann::json::parse(R"({
    "ss-config": "ss://aes-128-gcm:pw@:1", "vmess-config": "", "authentication": ["u:p"],
    "tuic-server": {"enable": true, "token": ["t1"], "users": {"id": "pw"},
                    "private-key": "-----BEGIN"}, "mode": "rule"})");
  auto out = MaskedGeneral(in);
  EXPECT_EQ(out["ss-config"], "***");
  EXPECT_EQ(out["vmess-config"], "");
  EXPECT_EQ(out["authentication"][0], "u:***");
  EXPECT_EQ(out["tuic-server"]["token"][0], "***");
  EXPECT_EQ(out["tuic-server"]["private-key"], "***");
  EXPECT_EQ(out["tuic-server"]["users"]["id"], "***");
  EXPECT_EQ(out["mode"], "rule");
}

TEST_F(Controller, FrameRoutes) {
  Serve("s");
  const std::string auth = "Authorization: Bearer s\r\n";
  auto logs = call("GET", "/logs?level=WARNING", auth);
  EXPECT_EQ(logs.status, 400);
  EXPECT_EQ(logs.body, R"({"message":"Body invalid"})");
  EXPECT_EQ(call("GET", "/restart", auth).status, 405);
  // No geo data in use: nothing to update.
  EXPECT_EQ(call("POST", "/upgrade/geo", auth).status, 204);
  EXPECT_EQ(call("POST", "/configs/geo", auth).status, 204);
  EXPECT_EQ(call("POST", "/upgrade/other", auth).status, 404);
  // CoreSettings() hands out a reference to shared settings, while saved is a copy. The copy is
  // put back right after the call and before the checks, so a failed check cannot leave the
  // altered endpoint behind.
  auto saved = component::updater::CoreSettings();
  component::updater::CoreSettings().endpoint = "https://127.0.0.1:1";
  auto core = call("POST", "/upgrade", auth);
  component::updater::CoreSettings() = saved;
  EXPECT_EQ(core.status, 500);
  EXPECT_TRUE(jsonOf(core)["message"].get<std::string>().starts_with("get Latest Version fail: "))
      << core.body;
  // The address points at loopback port 1, where no listener is expected, so the download fails
  // without leaving the machine. The folder lies under the temp directory and is removed below in
  // case the attempt created it.
  component::updater::SetDefaultUIUpdater(std::make_shared<component::updater::UIUpdater>(
      (std::filesystem::temp_directory_path() / "veyra-route-ui-none").string(),
      "https://127.0.0.1:1/ui.zip", false));
  auto ui = call("POST", "/upgrade/ui", auth);
  component::updater::SetDefaultUIUpdater(nullptr);
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "veyra-route-ui-none");
  EXPECT_EQ(ui.status, 500);
  EXPECT_TRUE(jsonOf(ui)["message"].get<std::string>().starts_with("can't download file: "))
      << ui.body;
  EXPECT_EQ(call("GET", "/nowhere", auth).status, 404);
  // A head one byte over 64 KiB is refused (the request is sized so the server reads it all,
  // and closing leaves nothing unread that would reset the connection).
  const std::string fixed = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                            auth + "X-Big: \r\nContent-Length: 0\r\n\r\n";
  // fixed has to match byte for byte what call() sends with an empty X-Big value. It is 114 bytes
  // here, so the padding is 65537 - 114 = 65423 letters and the whole head is 65537 bytes. A
  // change to the lines call() writes must be repeated in fixed.
  auto big = call("GET", "/version",
                  auth + "X-Big: " + std::string(64 * 1024 + 1 - fixed.size(), 'a') + "\r\n");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, R"({"message":"Body invalid"})");
}

TEST_F(Controller, MemoryStreamsAChunkASecondFirstInuseZero) {
  Serve("s");
  int fd = connectTo(TCPAddr());
  // The stream does not end by itself, so this test cannot use call(), which reads until the
  // server closes.
  std::string req = "GET /memory HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  // Stops at the end of the first JSON line. The test then closes its side while the server may
  // still be streaming.
  auto raw = readUntil(fd, [](const std::string& s) { return s.find("}\n") != std::string::npos; });
  ::close(fd);
  auto r = parse(raw);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.head.find("chunked"), std::string::npos);
  // Searched for, not compared, because the chunk size line still stands in front of the JSON.
  EXPECT_NE(r.body.find(R"({"inuse":0,"oslimit":0})"), std::string::npos) << r.body;
}

// No request here carries the secret although one is set: the UI files are open to a caller who
// has yet to type it in.
TEST_F(Controller, UIRedirectAndFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("veyra-ui-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "index.html") << "<p>ui</p>";
  SetUIPath(dir.string());
  Serve("s");
  auto r = call("GET", "/ui");
  EXPECT_EQ(r.status, 307);
  EXPECT_NE(r.head.find("Location: /ui/"), std::string::npos);
  auto f = call("GET", "/ui/");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "<p>ui</p>");
  // A target that climbs out of the UI folder is answered with 404 and not with the file.
  EXPECT_EQ(call("GET", "/ui/../../etc/passwd").status, 404);
  std::filesystem::remove_all(dir);
}

TEST_F(Controller, CrossOrigin) {
  Config c;
  c.Addr = "127.0.0.1:0";
  c.Secret = "s";
  // The first entry has a wildcard and the second has a capital letter, so the cases below cover a
  // pattern match as well as a comparison that ignores case.
  c.Cors.AllowOrigins = {"https://*.dash.test", "http://Exact.test"};
  c.Cors.AllowPrivateNetwork = true;
  ReCreateServer(c);
  struct Case {
    std::string method, origin;
    bool allowed;
  } cases[] = {
      {"OPTIONS", "https://a.dash.test", true},
      {"GET", "http://exact.TEST", true},
      {"GET", "https://dash.test.evil", false},
      {"OPTIONS", "http://other.test", false},
  };
  for (const auto& k : cases) {
    auto r = call(k.method, "/version",
                  "Authorization: Bearer s\r\nOrigin: " + k.origin +
                      "\r\nAccess-Control-Request-Private-Network: true\r\n");
    const bool allowOrigin =
        r.head.find("Access-Control-Allow-Origin: " + k.origin) != std::string::npos;
    EXPECT_EQ(allowOrigin, k.allowed) << k.origin << "\n" << r.head;
    // Every case sends the private network header, yet the methods and private network answers are
    // expected just for an OPTIONS request from an allowed origin.
    const bool preflight = k.allowed && k.method == "OPTIONS";
    EXPECT_EQ(r.head.find("Access-Control-Allow-Methods: GET, POST, PUT, PATCH, DELETE") !=
                  std::string::npos,
              preflight);
    EXPECT_EQ(r.head.find("Access-Control-Allow-Private-Network: true") != std::string::npos,
              preflight);
    EXPECT_EQ(r.head.find("Access-Control-Allow-Credentials"), std::string::npos);
  }
  // A preflight needs no secret; its answer holds no state.
  EXPECT_EQ(call("OPTIONS", "/configs", "Origin: https://a.dash.test\r\n").status, 204);
}

// Debian's python3-websockets as the client: `frames` text frames from `url`, one per line,
// then the seconds between the first and the last.
Reply wsClient(const std::string& url, int frames) {
  // Frames are written without an added newline, so the one-per-line output depends on each frame
  // ending in its own. A refused handshake prints "status N" instead, which lets a test check the
  // refusal as plain text. A wait of more than 10 seconds for a frame ends the script with an
  // error.
  std::string script =
      "import asyncio, sys, time, websockets\n"
      "async def main():\n"
      "    try:\n"
      "        async with websockets.connect(sys.argv[1]) as ws:\n"
      "            t = []\n"
      "            for _ in range(int(sys.argv[2])):\n"
      "                m = await asyncio.wait_for(ws.recv(), 10)\n"
      "                assert isinstance(m, str), 'binary frame'\n"
      "                t.append(time.monotonic())\n"
      "                sys.stdout.write(m)\n"
      "            print('%.2f' % (t[-1] - t[0]))\n"
      "    except websockets.InvalidStatusCode as e:\n"
      "        print('status', e.status_code)\n"
      "asyncio.run(main())\n";
  std::string path =
      std::filesystem::temp_directory_path() / ("veyra-ws-" + std::to_string(getpid()) + ".py");
  std::ofstream(path) << script;
  // The single quotes keep the shell from acting on the ? and & in the URL, so the URL itself must
  // not contain a single quote.
  std::string cmd = "/usr/bin/python3 " + path + " '" + url + "' " + std::to_string(frames);
  Reply r;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.body.append(buf, n);
  r.status = ::pclose(p);
  std::filesystem::remove(path);
  return r;
}

// getline adds no empty entry for a final newline, so output of n frames and the gap line gives
// exactly n + 1 entries.
std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(Controller, WebSocketStreams) {
  // Looks for the Python module first. On a CI machine its absence is a failure, so this coverage
  // cannot vanish unnoticed; elsewhere the test is skipped.
  if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) {
    if (veyra::testing::InCI()) FAIL() << "python3-websockets is not installed";
    GTEST_SKIP() << "python3-websockets is not installed";
  }
  Serve("s");
  const std::string base = "ws://" + TCPAddr();
  auto traffic = linesOf(wsClient(base + "/traffic?token=s", 2).body);
  // Two frames and the gap line make three. The assertion must be fatal because the lines are
  // indexed right after it.
  ASSERT_EQ(traffic.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    auto j = nlohmann::json::parse(traffic[i], nullptr, false);
    EXPECT_TRUE(j.contains("up") && j.contains("down")) << traffic[i];
  }
  // A frame a second: the client measures the gap, which a busy machine can stretch.
  const double gap = std::stod(traffic[2]);
  // The lower bound sits a little under a second to allow for timer jitter, and the upper one
  // leaves room for a late frame while still catching a skipped one.
  EXPECT_GE(gap, 0.9);
  EXPECT_LT(gap, 2.0);
  auto memory = linesOf(wsClient(base + "/memory?token=s", 1).body);
  ASSERT_EQ(memory.size(), 2u);
  EXPECT_EQ(memory[0], R"({"inuse":0,"oslimit":0})");
  auto conns = linesOf(wsClient(base + "/connections?token=s&interval=50", 3).body);
  ASSERT_EQ(conns.size(), 4u);
  EXPECT_TRUE(nlohmann::json::parse(conns[0], nullptr, false).contains("connections"));
  // The refusal comes as an HTTP status during the handshake, before any frame, so the script's
  // whole output is the status line.
  EXPECT_EQ(wsClient(base + "/traffic?token=x", 1).body, "status 401\n");
  EXPECT_EQ(wsClient(base + "/logs?token=s&level=WARNING", 1).body, "status 400\n");
}

TEST_F(Controller, DebugRoutesOnlyWhenDebugging) {
  Config c;
  c.Addr = "127.0.0.1:0";
  c.Secret = "s";
  ReCreateServer(c);
  const std::string auth = "Authorization: Bearer s\r\n";
  EXPECT_EQ(call("PUT", "/debug/gc", auth).status, 404);
  c.IsDebug = true;
  // A second call replaces the running server. Its port may differ, which is harmless because
  // call() asks TCPAddr() again for each request.
  ReCreateServer(c);
  auto gc = call("PUT", "/debug/gc", auth);
  EXPECT_EQ(gc.status, 200);
  EXPECT_EQ(gc.body, "");
  EXPECT_NE(call("GET", "/debug/status", auth).body.find("VmRSS"), std::string::npos);
  EXPECT_EQ(call("GET", "/debug/status").status, 401);
}

// A caller from another host, its bytes given and the answer collected.
class RemoteCaller final : public net::testing::FakeStream {
 public:
  // out is held by reference and must outlive the stream. The caller keeps it outside because
  // ServeConn takes ownership of the stream, leaving no object to ask for the answer afterwards.
  RemoteCaller(std::string request, std::string& out)
      : FakeStream({std::move(request)}), out_(out) {}
  // Takes the whole buffer at once, so a partial write is not exercised through this stream.
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    out_.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return data.size();
  }
  // A private but non-loopback address, which is what makes the server treat the caller as remote.
  constant::Addr RemoteAddr() const override {
    return constant::MakeTCPAddr(*netip::AddrPort::Parse("10.0.0.2:5000"));
  }

 private:
  std::string& out_;
};

// With a secret set, a remote caller gets the UI freely and needs the header for the rest, DNS
// queries included. With no secret there is nothing to prove, so all three targets are refused,
// even the UI.
TEST(ControllerUnits, RemoteCallersNeedTheSecretEverywhereButTheUI) {
  auto dir = std::filesystem::temp_directory_path() / ("veyra-rui-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "index.html") << "ui";
  SetUIPath(dir.string());
  struct Case {
    std::string secret, target, headers;
    int status;
  } cases[] = {
      {"s", "/version", "", 401},
      {"s", "/version", "Authorization: Bearer s\r\n", 200},
      {"s", "/dns-query?dns=AAABAAABAAAAAAAAAXQEdGVzdAAAAQAB", "", 401},
      {"s", "/ui/", "", 200},
      {"", "/version", "", 401},
      {"", "/ui/", "", 401},
      {"", "/dns-query?dns=AAABAAABAAAAAAAAAXQEdGVzdAAAAQAB", "", 401},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Secret = c.secret;
    cfg.DohServer = "/dns-query";
    ReCreateServer(cfg);  // no address: the settings only
    std::string out;
    // ServeConn runs to its end on this call, so out holds the full answer when it is parsed. The
    // false says the connection is not local, so the loopback check applies.
    runtime::RunSync(ServeConn(
        std::make_unique<RemoteCaller>("GET " + c.target + " HTTP/1.1\r\nHost: 10.0.0.1\r\n" +
                                           c.headers + "Connection: close\r\n\r\n",
                                       out),
        false));
    EXPECT_EQ(parse(out).status, c.status) << c.secret << " " << c.target;
  }
  Stop();
  SetUIPath("");
  std::filesystem::remove_all(dir);
}

TEST(ControllerUnits, EveryDescriptorIsClosedOnExec) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // no O_CLOEXEC, as Asio and the standard streams open theirs
  // Checks that the flag starts out clear; otherwise the check after the marking would prove
  // nothing.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  MarkAllCloseOnExec();
  for (int fd : fds) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // Descriptors 0 to 2 must stay unmarked, since the restarted program still needs its standard
  // streams.
  for (int fd : {0, 1, 2}) EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ControllerUnits, DohQueryDecoding) {
  Request get;
  get.method = "GET";
  get.SetTarget("/dns-query?dns=AAABAAABAAAAAAAAAXQEdGVzdAAAAQAB");
  auto q = DohQuery(get);
  ASSERT_TRUE(q) << q.error().Message();
  // 32 characters of 6 bits each are 192 bits, which is 24 bytes.
  EXPECT_EQ(q->size(), 24u);
  // Clears the first target's parameters so that its valid dns value cannot decide the second
  // check.
  get.queries.clear();
  get.SetTarget("/dns-query?dns=AAABAAAB%3D%3D");  // padded: not the unpadded URL alphabet
  EXPECT_FALSE(DohQuery(get));
  Request post;
  post.method = "POST";
  post.body = "x";
  // The type must match as a whole: even the right type followed by a parameter is refused, as are
  // an empty and an unrelated one.
  for (const char* type : {"application/dns-message; charset=x", "", "text/plain"}) {
    post.headers["content-type"] = type;
    auto r = DohQuery(post);
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(r.error().Message(), "invalid content-type");
  }
  post.headers["content-type"] = "application/dns-message";
  // A POST body is passed on as it came, without decoding or a check that it is a DNS message; a
  // single letter is enough.
  EXPECT_EQ(DohQuery(post).value_or(""), "x");
}

}  // namespace
}  // namespace veyra::hub::route

namespace veyra::hub::route {
namespace {

// Adds an applied config to the running server. The group and proxy names contain a slash, so
// requests must write it as %2F, and a router that decoded before splitting the path would miss
// them. The providers are inline, so nothing is downloaded.
class Resources : public Controller {
 protected:
  void SetUp() override {
    auto cfg = config::Parse(
        "mode: rule\n"
        "proxy-groups:\n"
        "  - {name: a/b, type: select, proxies: [DIRECT]}\n"
        "proxy-providers:\n"
        "  pp: {type: inline, payload: [{name: p/1, type: socks5, server: 127.0.0.1, port: 1}]}\n"
        "rule-providers:\n"
        "  rp: {type: inline, behavior: domain, payload: [a.test]}\n"
        "rules:\n"
        "  - DOMAIN,a.com,DIRECT\n"
        "  - MATCH,a/b\n");
    ASSERT_TRUE(cfg) << cfg.error().Message();
    // Runs the apply to completion before the server starts, so the first request already sees the
    // groups, providers and rules. A parse failure above is fatal in SetUp, and the test body is
    // then not run.
    runtime::RunSync(executor::ApplyConfig(*cfg));
    Serve("s");
  }
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return call(method, target, "Authorization: Bearer s\r\n", body);
  }
};

TEST_F(Resources, ConfigsPatchAndPut) {
  struct Case {
    std::string method, body;
    int status;
    std::string message;
  } cases[] = {
      {"PATCH", R"({"mode":"proxy"})", 400, "Body invalid"},
      {"PATCH", R"({"port":"x"})", 400, "Body invalid"},
      {"PATCH", "not json", 400, "Body invalid"},
      {"PUT", R"({"path":"config.yaml"})", 400, "path is not a absolute path"},
      {"PUT", R"({"payload":"rules:\n  - DOMAIN,a.com,Nope\n"})", 400,
       "rules[0] [DOMAIN,a.com,Nope] error: proxy [Nope] not found"},
      {"PATCH", R"({"mode":"Direct"})", 204, ""},
  };
  // The order of the rows matters: the last one succeeds and sets the mode that the checks after
  // the loop expect, while the refused ones before it must leave no trace.
  for (const auto& c : cases) {
    auto r = Call(c.method, "/configs", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.message.empty()) EXPECT_EQ(jsonOf(r)["message"], c.message) << c.body;
  }
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Direct);
  // The failed PUT left the rules as they were.
  auto rules = jsonOf(Call("GET", "/rules"));
  ASSERT_EQ(rules["rules"].size(), 2u);
  EXPECT_EQ(rules["rules"][1]["proxy"], "a/b");
  EXPECT_EQ(rules["rules"][0]["size"], -1);
  auto general = jsonOf(Call("GET", "/configs"));
  // The mode was sent as "Direct" and is reported in lower case, so input ignores case and output
  // has one spelling.
  EXPECT_EQ(general["mode"], "direct");
  // An empty tun object is a valid patch that changes nothing, so tun stays disabled.
  EXPECT_EQ(Call("PATCH", "/configs", R"({"tun":{}})").status, 204);
  EXPECT_EQ(jsonOf(Call("GET", "/configs"))["tun"]["enable"], false);
  // A start that fails (before any device is made) reports the patched record disabled, with
  // the addresses it had.
  EXPECT_EQ(Call("PATCH", "/configs", R"({"tun":{"stack":"nope"}})").status, 400);
  EXPECT_EQ(Call("PATCH", "/configs",
                 R"({"tun":{"enable":true,"stack":"system","include-uid-range":["1000"]}})")
                .status,
            204);
  auto tun = jsonOf(Call("GET", "/configs"))["tun"];
  EXPECT_EQ(tun["enable"], false);
  EXPECT_EQ(tun["stack"], "System");
  EXPECT_EQ(tun["include-uid-range"], nlohmann::json::parse(R"(["1000"])"));
  EXPECT_EQ(tun["inet4-address"], nlohmann::json::parse(R"(["198.18.0.1/30"])"));
}

TEST_F(Resources, ProxiesAndGroups) {
  // The two timeouts part ways: 40000 is refused as a bad request, while 0 is accepted and runs
  // out at once, giving 504.
  auto tooLong = Call("GET", "/proxies/DIRECT/delay?timeout=40000");
  EXPECT_EQ(tooLong.status, 400);
  auto zero = Call("GET", "/proxies/DIRECT/delay?timeout=0&url=http://127.0.0.1:1/");
  EXPECT_EQ(zero.status, 504);
  EXPECT_EQ(jsonOf(zero)["message"], "Timeout");
  // DIRECT exists but is not a group that can be switched, so the answer is 400 and not the 404 of
  // an unknown name.
  auto notSel = Call("PUT", "/proxies/DIRECT", R"({"name":"REJECT"})");
  EXPECT_EQ(notSel.status, 400);
  EXPECT_EQ(jsonOf(notSel)["message"], "Must be a Selector");
  EXPECT_EQ(Call("GET", "/proxies/a%2Fb").status, 200);
  EXPECT_EQ(jsonOf(Call("GET", "/group/a%2Fb"))["name"], "a/b");
  EXPECT_EQ(Call("GET", "/group/DIRECT").status, 404);
  EXPECT_EQ(Call("GET", "/proxies/Nope").status, 404);
  auto bad = Call("PUT", "/proxies/a%2Fb", R"({"name":"Nope"})");
  EXPECT_EQ(bad.status, 400);
  // rfind with position 0 can match just at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(jsonOf(bad)["message"].get<std::string>().rfind("Selector update error: ", 0), 0u);
  EXPECT_EQ(Call("PUT", "/proxies/a%2Fb", R"({"name":"DIRECT"})").status, 204);
  EXPECT_EQ(Call("DELETE", "/proxies/a%2Fb").status, 400);  // a select group stays fixed
  EXPECT_TRUE(jsonOf(Call("GET", "/proxies"))["proxies"].contains("a/b"));
  EXPECT_EQ(jsonOf(Call("GET", "/group"))["proxies"].size(), 2u);  // a/b and GLOBAL
}

TEST_F(Resources, Providers) {
  auto all = jsonOf(Call("GET", "/providers/proxies"));
  ASSERT_TRUE(all["providers"].contains("pp")) << all.dump();
  EXPECT_EQ(all["providers"]["pp"]["proxies"][0]["name"], "p/1");
  EXPECT_EQ(jsonOf(Call("GET", "/providers/proxies/pp"))["vehicleType"], "Inline");
  EXPECT_EQ(jsonOf(Call("GET", "/providers/proxies/pp/p%2F1"))["name"], "p/1");
  auto delay = Call("GET", "/providers/proxies/pp/p%2F1/healthcheck?timeout=40000");
  EXPECT_EQ(delay.status, 400);
  EXPECT_EQ(Call("GET", "/providers/proxies/pp/healthcheck").status, 204);
  EXPECT_EQ(Call("PUT", "/providers/proxies/pp").status, 204);
  // An unknown provider, an unknown proxy inside a known provider and an unknown kind of provider
  // share one message.
  for (const char* missing : {"/providers/proxies/nope", "/providers/proxies/pp/nope",
                              "/providers/rules/nope", "/providers/other"})
    EXPECT_EQ(jsonOf(Call("GET", missing))["message"], "Resource not found") << missing;
  auto rules = jsonOf(Call("GET", "/providers/rules"));
  EXPECT_EQ(rules["providers"]["rp"]["behavior"], "Domain") << rules.dump();
  EXPECT_EQ(Call("PUT", "/providers/rules/rp").status, 204);
}

TEST_F(Resources, DnsCacheAndDohWithoutResolver) {
  auto q = Call("GET", "/dns/query?name=t.test");
  EXPECT_EQ(q.status, 500);
  EXPECT_EQ(jsonOf(q)["message"], "DNS section is disabled");
  EXPECT_EQ(Call("POST", "/cache/fakeip/flush").status, 204);
  EXPECT_EQ(Call("GET", "/cache/fakeip/flush").status, 404);
  // Starts from the settings in force, so the address and the secret carry over and the DNS path
  // is the one difference when the server is created again.
  Config c = CurrentConfig();
  c.DohServer = "/dns-query";
  ReCreateServer(c);
  // No secret needed from loopback; the answer is plain text.
  auto doh = call("GET", "/dns-query?dns=AAABAAABAAAAAAAAAXQEdGVzdAAAAQAB");
  EXPECT_EQ(doh.status, 500);
  EXPECT_EQ(doh.body, "DNS section is disabled");
  // A body over 65,535 bytes is not read.
  EXPECT_EQ(call("POST", "/dns-query", "Content-Type: application/dns-message\r\n",
                 std::string(70000, 'x'))
                .status,
            400);
}

TEST_F(Resources, Connections) {
  auto snap = jsonOf(Call("GET", "/connections"));
  EXPECT_TRUE(snap.contains("downloadTotal")) << snap.dump();
  // Closing an id that is not tracked is still a success, so a client need not care whether the
  // connection ended first.
  EXPECT_EQ(Call("DELETE", "/connections/not-tracked").status, 204);
  EXPECT_EQ(Call("DELETE", "/connections").status, 204);
  // Zero, a negative number and a non-number are refused before the upgrade, so the plain HTTP
  // call() can read the 400 although it asks for a WebSocket.
  for (const char* iv : {"0", "-5", "x"})
    EXPECT_EQ(call("GET", std::string("/connections?interval=") + iv,
                   "Authorization: Bearer s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n")
                  .status,
              400)
        << iv;
}

}  // namespace
}  // namespace veyra::hub::route

namespace veyra::hub::route {
namespace {

// The counterpart of call() for the unix socket, with a Host of the caller's choice. It returns
// the raw answer, or an empty text when the connect fails.
std::string unixCall(const std::string& path, const std::string& target, const std::string& host) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // snprintf cuts a path that is too long for sun_path and still ends it with a NUL; such a path
  // would then name a different file.
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  std::string raw = readUntil(fd, [](const std::string&) { return false; });
  ::close(fd);
  return raw;
}

TEST(ControllerUnix, StaleSocketReplacedOtherFileKeptModeOwnerOnly) {
  auto dir = std::filesystem::temp_directory_path() / ("veyra-cu-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::string path = (dir / "sub" / "c.sock").string();
  Config c;
  c.UnixAddr = path;  // the directory is created
  ReCreateServer(c);
  ASSERT_EQ(UnixPath(), path);
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // Read and write for the owner and nothing for others: the file mode is what limits who can
  // connect.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // With no secret the unix socket is served like loopback, a rebinding Host still refused.
  auto hello = unixCall(path, "/", "localhost");
  EXPECT_NE(hello.find(R"({"hello":"ravlin"})"), std::string::npos) << hello;
  EXPECT_NE(unixCall(path, "/", "evil.test").find("401 Unauthorized"), std::string::npos);
  ReCreateServer(c);  // the socket left by the first server is replaced
  EXPECT_EQ(UnixPath(), path);
  Stop();
  // Clears the path first so that the next line creates a regular file there. A path that is
  // already gone is no error.
  std::filesystem::remove(path);
  std::ofstream(path) << "keep";
  ReCreateServer(c);
  // The server gives way to a file that is not a socket: it does not start, reports no path and
  // leaves the file in place.
  EXPECT_EQ(UnixPath(), "");
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace veyra::hub::route

namespace veyra::hub::route {
namespace {

// curl over the TLS server with a generated pair (both texts empty).
TEST(ControllerTLS, ServesTheRouteTable) {
  Config c;
  c.TLSAddr = "127.0.0.1:0";
  c.Secret = "s";
  ReCreateServer(c);
  ASSERT_FALSE(TLSAddr().empty());
  // The -k is needed because the generated certificate is not signed by an authority that curl
  // knows.
  std::string cmd = "curl -sk -H 'Authorization: Bearer s' https://" + TLSAddr() + "/version";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  // One byte is held back so the zeroed buffer stays terminated, though the comparison uses the
  // count n.
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), R"({"nimb":true,"version":"1.10.0"})");
  Stop();
  EXPECT_EQ(TLSAddr(), "");
}

}  // namespace
}  // namespace veyra::hub::route
