// The SOCKS codecs against real peers on loopback: the client handshake through dante and
// microsocks to a local HTTP server, the server handshakes under curl's SOCKS clients.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/socks4/socks4.h"
#include "engine/transport/socks5/socks5.h"
#include "tests/support/peer.h"
#include "tests/support/ci.h"

// Tests the SOCKS handshakes in both directions over real sockets. As a client, FetchThrough
// connects to a proxy started by the fixture, shakes hands and fetches a page from a small HTTP
// listener. As a server, HandshakeServer accepts curl, picks the handshake by the first byte,
// records its result and answers the request itself, so no target is ever dialed. SocketStream
// adapts a socket to the stream interface that the handshakes expect. Connections run on the
// shared runtime while the test thread blocks in RunSync or waits for a record.
extern char** environ;

namespace veyra::transport {
namespace {

using veyra::testing::Peer;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using constant::Task;
using namespace std::chrono_literals;

// Only the exact text "true" counts; an unset variable or CI=1 gives false.
bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Under CI every peer is installed, so one that cannot start is a failure; elsewhere a skip.
const auto kLoopback = asio::ip::make_address("127.0.0.1");

// A Stream over a connected socket: enough for handshakes and a short exchange (no deadlines).
class SocketStream final : public constant::Stream {
 public:
  explicit SocketStream(tcp::socket s) : s_(std::move(s)) {}

  constant::Executor GetExecutor() override { return s_.get_executor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    // as_tuple returns the error as a value, where plain use_awaitable would throw it.
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::as_tuple(asio::use_awaitable));
    // The peer's close arrives here as an error too, not as a read of 0 bytes. The read loops
    // below rely on this to stop.
    if (ec) co_return Unexpected(Error::FromCode(ec));
    co_return n;
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    // async_write goes on until everything is sent or an error occurs, so on success n equals
    // data.size().
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Unexpected(Error::FromCode(ec));
    co_return n;
  }
  void Close() override {
    boost::system::error_code ec;
    // The error codes are ignored because the peer may already be gone, or the socket closed
    // before.
    s_.shutdown(tcp::socket::shutdown_both, ec);
    s_.close(ec);
  }
  constant::Addr LocalAddr() const override {
    boost::system::error_code ec;
    auto ep = s_.local_endpoint(ec);
    // A closed socket has no local endpoint, so callers must be ready for null.
    if (ec) return nullptr;
    return constant::MakeTCPAddr(
        netip::AddrPort(*netip::Addr::Parse(ep.address().to_string()), ep.port()));
  }
  constant::Addr RemoteAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  tcp::socket s_;
};

// The text is not copied and must stay valid until the write has finished; the callers pass
// literals and a constant.
Task<Result<void>> WriteText(constant::Stream& s, std::string_view text) {
  auto w = co_await s.Write(std::as_bytes(std::span(text.data(), text.size())));
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

// Reads until the end of a header block ("\r\n\r\n") or of the stream.
Task<std::string> ReadHead(constant::Stream& s) {
  std::string out;
  std::byte buf[1024];
  // The search covers all the text so far, so a terminator split over two reads is still found.
  // Bytes that follow it in the same read are kept in the result.
  while (out.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await s.Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return out;
}

Task<std::string> ReadAll(constant::Stream& s) {
  std::string out;
  std::byte buf[4096];
  for (;;) {
    auto n = co_await s.Read(buf);
    // The end of the stream and a failure look the same here: the caller gets what had arrived and
    // checks the text.
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return out;
}

// Content-Length has to match the body, 5 for "hello", or curl would report a short transfer or
// cut the text.
constexpr std::string_view kResponse =
    "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

// The +4 skips the blank line itself: for kResponse the result is "hello". A response without a
// complete header gives an empty string.
std::string Body(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// A listener on 127.0.0.1, port 0, that hands each accepted socket to `serve`. Stops (closes
// the acceptor) when destroyed; connections already served run to their end.
class Listener {
 public:
  using Serve = std::function<Task<void>(tcp::socket)>;
  explicit Listener(Serve serve)
      : strand_(asio::make_strand(runtime::DefaultExecutor())),
        acc_(std::make_shared<tcp::acceptor>(strand_, tcp::endpoint(kLoopback, 0))) {
    // The loop gets its own reference to the acceptor and uses nothing of the Listener object, so
    // it may still be running when that is destroyed.
    runtime::Spawn(strand_, Loop(acc_, std::move(serve)), "test listener");
  }
  ~Listener() {
    // The close is posted to the strand on which the loop uses the acceptor, because one acceptor
    // must not be used from two threads at once. The captured pointer keeps it alive until then,
    // and the destructor does not wait.
    asio::post(strand_, [acc = acc_] {
      boost::system::error_code ec;
      acc->close(ec);
    });
  }
  std::uint16_t Port() const { return acc_->local_endpoint().port(); }

 private:
  static Task<void> Loop(std::shared_ptr<tcp::acceptor> acc, Serve serve) {
    for (;;) {
      // Each connection gets a strand of its own, so a slow one does not hold up the accept loop
      // or the others.
      tcp::socket sock(asio::make_strand(runtime::DefaultExecutor()));
      auto [ec] = co_await acc->async_accept(sock, asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor completes the pending accept with an error, which ends the loop.
      if (ec) co_return;
      // Taken before the socket is moved, as the evaluation order of the arguments below is not
      // fixed.
      auto ex = sock.get_executor();
      runtime::Spawn(ex, serve(std::move(sock)), "test connection");
    }
  }

  asio::any_io_executor strand_;
  std::shared_ptr<tcp::acceptor> acc_;
};

// The HTTP server the proxies reach: answers every request with "hello".
Task<void> ServeHTTP(tcp::socket sock) {
  SocketStream s(std::move(sock));
  // The request is read before the reply is sent: closing a socket with unread input can reset the
  // connection and lose the reply.
  co_await ReadHead(s);
  co_await WriteText(s, kResponse);
  s.Close();
}

// The port is free again on return, when the acceptor closes, so that the proxy can bind it.
std::uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(kLoopback, 0));
  return a.local_endpoint().port();
}

std::filesystem::path TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "veyra-socks-XXXXXX").string();
  char* d = mkdtemp(tmpl.data());
  // A failure gives an empty path, which SetUp checks for.
  return d ? std::filesystem::path(d) : std::filesystem::path();
}

// GET / of the HTTP server through a SOCKS5 proxy with our client handshake.
Task<Result<std::string>> FetchThrough(std::uint16_t proxyPort, std::uint16_t httpPort,
                                       const socks5::User* user) {
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [ec] = co_await sock.async_connect(tcp::endpoint(kLoopback, proxyPort),
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Unexpected(Error::FromCode(ec));
  SocketStream s(std::move(sock));
  auto target = socks5::ParseAddr("127.0.0.1:" + std::to_string(httpPort));
  // With a null user the client offers only "no authentication". After success the same stream
  // leads to the HTTP server, so the request can be written to it directly.
  auto bound = co_await socks5::ClientHandshake(s, target, socks5::kCmdConnect, user);
  if (!bound) co_return Unexpected(bound.error());
  if (bound->empty()) co_return Unexpected("empty bound address");
  if (auto w = co_await WriteText(s, "GET / HTTP/1.0\r\nHost: x\r\n\r\n"); !w)
    co_return Unexpected(w.error());
  // The server closes after its response, and the proxy passes that on, which is what ends
  // ReadAll.
  co_return Body(co_await ReadAll(s));
}

class SocksClientInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // The peer's log lies in dir_, so the peer is stopped before the directory is removed.
    peer_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Starts a peer listening on `port`; empty text when it runs, else why not.
  std::string Start(std::vector<std::string> argv, std::uint16_t port) {
    // A bare name must be executable in one of the two directories. A name that starts with '/' is
    // a path, as for the dante script, and passes this check even though neither look-up finds it.
    if (::access(("/usr/bin/" + argv[0]).c_str(), X_OK) != 0 &&
        ::access(("/usr/sbin/" + argv[0]).c_str(), X_OK) != 0 && argv[0].front() != '/')
      return argv[0] + " is not installed";
    peer_ = std::make_unique<Peer>(argv, dir_ / "peer.log");
    // Waiting for the port keeps the first connection from being refused while the peer is still
    // starting. The log goes into the message because the directory is deleted after the test.
    if (!peer_->WaitListening(port)) return argv[0] + " did not start: " + peer_->Log();
    return "";
  }

  // Built anew for each test, on its own port, before SetUp runs.
  Listener http_{ServeHTTP};
  std::filesystem::path dir_;
  std::unique_ptr<Peer> peer_;
};

TEST_F(SocksClientInterop, Microsocks) {
  const auto port = FreePort();
  if (auto why = Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice",
                        "-P", "s3cret"},
                       port);
      !why.empty())
    PEER_UNAVAILABLE(why);
  // Only the password differs, so a refusal of the second user can come from nothing else.
  const socks5::User good{"alice", "s3cret"}, bad{"alice", "wrong"};
  auto body = runtime::RunSync(FetchThrough(port, http_.Port(), &good));
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "hello");

  auto refused = runtime::RunSync(FetchThrough(port, http_.Port(), &bad));
  ASSERT_FALSE(refused);
  // The error is compared by identity, so a dropped connection or a different refusal would not
  // pass as a rejected login.
  EXPECT_TRUE(refused.error().Is(socks5::ErrRejectedUserPass())) << refused.error().Message();
}

TEST_F(SocksClientInterop, MicrosocksWithoutAuth) {
  const auto port = FreePort();
  if (auto why = Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, port);
      !why.empty())
    PEER_UNAVAILABLE(why);
  auto body = runtime::RunSync(FetchThrough(port, http_.Port(), nullptr));
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "hello");
}

TEST_F(SocksClientInterop, DanteWithoutAuth) {
  // Checked before anything is started, so without root no peer process is left to stop.
  if (geteuid() != 0) PEER_UNAVAILABLE("dante needs root here");
  const auto port = FreePort();
  if (auto why = Start({VEYRA_DANTE_SCRIPT, dir_.string(), std::to_string(port), "none"}, port);
      !why.empty())
    PEER_UNAVAILABLE(why);
  auto body = runtime::RunSync(FetchThrough(port, http_.Port(), nullptr));
  // Dante's log is added because the client's error alone does not say why the proxy refused.
  ASSERT_TRUE(body) << body.error().Message() << "\n" << peer_->Log();
  EXPECT_EQ(*body, "hello");
}

TEST_F(SocksClientInterop, DanteWithUserPassword) {
  if (geteuid() != 0) PEER_UNAVAILABLE("dante needs root here");
  const auto port = FreePort();
  if (auto why = Start({VEYRA_DANTE_SCRIPT, dir_.string(), std::to_string(port), "username",
                        "veyratest", "pa55word"},
                       port);
      !why.empty())
    PEER_UNAVAILABLE(why);
  const socks5::User good{"veyratest", "pa55word"}, bad{"veyratest", "nope"};
  auto body = runtime::RunSync(FetchThrough(port, http_.Port(), &good));
  ASSERT_TRUE(body) << body.error().Message() << "\n" << peer_->Log();
  EXPECT_EQ(*body, "hello");

  // The same dante serves all three attempts, so a refused login must not keep it from answering
  // the next client.
  auto refused = runtime::RunSync(FetchThrough(port, http_.Port(), &bad));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(socks5::ErrRejectedUserPass())) << refused.error().Message();

  // Dante requires the login, so an offer of "no authentication" is answered with 05 FF.
  auto noMethod = runtime::RunSync(FetchThrough(port, http_.Port(), nullptr));
  ASSERT_FALSE(noMethod);
  EXPECT_TRUE(noMethod.error().Is(socks5::ErrNeedAuth())) << noMethod.error().Message();
}

// A SOCKS server built on our handshakes that answers the proxied request itself and records
// what each handshake returned.
class HandshakeServer {
 public:
  // An empty err stands for a handshake that succeeded.
  struct Record {
    std::string target, user, err;
  };

  explicit HandshakeServer(std::vector<component::auth::AuthUser> users)
      : state_(std::make_shared<State>()),
        listener_([state = state_](tcp::socket sock) { return Serve(state, std::move(sock)); }) {
    // The listener is already accepting, but the port is not known outside until the constructor
    // ends, so auth is set before a client of the test can connect.
    state_->auth = component::auth::NewAuthenticator(users);
  }
  std::uint16_t Port() const { return listener_.Port(); }

  // The record of the next handshake, waiting for it to finish.
  std::optional<Record> Next() {
    std::unique_lock lock(state_->mu);
    // The predicate is checked before waiting, so a record that was stored before this call is
    // found at once. The 10 s limit turns a missing handshake into nullopt instead of a hang.
    if (!state_->cv.wait_for(lock, 10s, [&] { return !state_->records.empty(); }))
      return std::nullopt;
    Record r = state_->records.front();
    // Records leave in the order in which they came, and each is handed out once.
    state_->records.erase(state_->records.begin());
    return r;
  }

 private:
  // Shared with every connection, since one may still be running when the server object is gone.
  // mu guards records, which the runtime writes and the test thread reads.
  struct State {
    std::shared_ptr<const component::auth::Authenticator> auth;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Record> records;
  };

  static Task<void> Serve(std::shared_ptr<State> state, tcp::socket sock) {
    // The listener dispatches on the version byte and leaves it for the handshake to read.
    std::uint8_t first = 0;
    // Peeking leaves the byte in the socket's buffer, so the handshake still reads the whole
    // message from its start.
    auto [ec, n] = co_await sock.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                                               asio::as_tuple(asio::use_awaitable));
    // A client that leaves without sending a byte is not recorded.
    if (ec || n != 1) co_return;
    SocketStream s(std::move(sock));
    Record rec;
    if (first == 5) {
      auto r = co_await socks5::ServerHandshake(s, state->auth.get());
      // A handshake that fails before the request has no target, so the record gets an empty
      // string in its place.
      rec = {r.Target.empty() ? "" : r.Target.String(), r.User, r.Err.Message()};
    } else if (first == 4) {
      auto r = co_await socks4::ServerHandshake(s, state->auth.get());
      rec = {r.Target, r.User, r.Err.Message()};
    } else {
      // Recorded as an error, so the test sees it at once and does not wait out the 10 s.
      rec.err = "unknown version";
    }
    const bool ok = rec.err.empty();
    {
      // The lock covers only the insertion and is released before the next co_await, so it is
      // never held while the coroutine is suspended.
      std::lock_guard lock(state->mu);
      state->records.push_back(rec);
    }
    state->cv.notify_all();
    // The record is stored first, so the test can read it even if the exchange below fails. A
    // refused client gets no response, only the close.
    if (ok) {
      co_await ReadHead(s);
      co_await WriteText(s, kResponse);
    }
    s.Close();
  }

  // Declared before listener_, because members are built in this order and the listener's callback
  // copies the pointer.
  std::shared_ptr<State> state_;
  Listener listener_;
};

// Runs curl with `args`; returns its standard output and exit status.
std::pair<std::string, int> Curl(const std::string& args) {
  // --noproxy '' keeps a NO_PROXY of the environment from bypassing the proxy.
  std::string cmd = "curl -sS --max-time 10 --noproxy '' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {"popen failed", -1};
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for curl to exit. The loop above has drained the pipe by then, so curl cannot be
  // stuck on a full one.
  int status = pclose(p);
  // The wait status is not the exit code itself and has to be unpacked; a shell ended by a signal
  // gives -1.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(SocksServerInterop, CurlClients) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) PEER_UNAVAILABLE("curl is not installed");
  struct Case {
    const char* name;
    std::string proxy;  // curl's proxy URL without host:port
    std::string url;
    // What the server must have recorded, as opposed to what curl prints.
    std::string target, user, err;
    bool fetched;
  };
  // The socks4 and socks5 schemes make curl resolve the host itself, so their URLs hold addresses;
  // socks4a and socks5h pass the name on, and example.test needs no DNS. A wrong SOCKS5 password
  // leaves the target empty because the login comes before the request, while SOCKS4 sends user id
  // and target together, so its refusal still has both.
  const Case cases[] = {
      {"socks4", "socks4://", "http://127.0.0.1:8080/", "127.0.0.1:8080", "", "", true},
      {"socks4a names the host", "socks4a://", "http://example.test:8080/", "example.test:8080", "",
       "", true},
      {"socks4 user id", "socks4://id4@", "http://127.0.0.1:8081/", "127.0.0.1:8081", "id4", "",
       true},
      {"socks5", "socks5://", "http://127.0.0.1:8080/", "127.0.0.1:8080", "", "", true},
      {"socks5 hostname", "socks5h://", "http://example.test:443/", "example.test:443", "", "",
       true},
      {"socks5 login", "socks5h://u:p@", "http://example.test:80/", "example.test:80", "u", "",
       true},
      {"socks5 wrong password", "socks5h://u:x@", "http://example.test:80/", "", "u", "auth failed",
       false},
      {"socks4 unknown user id", "socks4://who@", "http://127.0.0.1:80/", "127.0.0.1:80", "who",
       "request rejected because the client program and identd report different user-ids", false},
  };
  HandshakeServer open({});
  // SOCKS4 carries a user id but no password, so id4 is registered with an empty one.
  HandshakeServer guarded({{"u", "p"}, {"id4", ""}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases with a user run against the server with an authenticator.
    const bool withAuth = c.proxy.find('@') != std::string::npos;
    HandshakeServer& server = withAuth ? guarded : open;
    auto [out, status] = Curl("--proxy '" + c.proxy + "127.0.0.1:" + std::to_string(server.Port()) +
                              "' '" + c.url + "'");
    if (c.fetched) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(out, "hello");
    } else {
      // Curl's exact code is left open; the reason for the refusal is checked in the server's
      // record.
      EXPECT_NE(status, 0) << out;
    }
    // Each case takes out its own record, so the next one starts with an empty list.
    auto rec = server.Next();
    ASSERT_TRUE(rec) << "no handshake seen; curl said: " << out;
    EXPECT_EQ(rec->target, c.target);
    EXPECT_EQ(rec->user, c.user);
    EXPECT_EQ(rec->err, c.err);
  }
}

}  // namespace
}  // namespace veyra::transport
