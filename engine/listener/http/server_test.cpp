/*
 * Drives the HTTP proxy inbound over real loopback sockets and checks both ends: what a client
 * reads back, and what connection records and request heads arrive behind the proxy. A blocking
 * client talks to a listener started by the fixture, which hands each outgoing stream to a fake
 * routing core; that core either echoes the stream or connects it to a test origin, whatever host
 * the request named. Source filter, timeouts and splice limit are settings shared by the whole
 * process, so tests change them before the connection that depends on them and they are put back
 * afterwards. Where an origin runs on its own thread, promises order its steps against the
 * client's, and its results are read after that thread has been joined.
 */
#include "engine/listener/http/server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "engine/listener/http/test_support.h"

namespace veyra::listener::http {
namespace {

using testing::Client;
using testing::FakeTunnel;
using testing::Origin;
using testing::ScriptedOrigin;
using namespace std::chrono_literals;

// Every IPv4 and IPv6 source. Both literals are valid prefixes, so the parse results are
// dereferenced unchecked.
std::vector<netip::Prefix> All() {
  return {*netip::Prefix::Parse("0.0.0.0/0"), *netip::Prefix::Parse("::/0")};
}

// Gives each test its own origin, fake core and listener. Members are destroyed in reverse order:
// the listener goes first, then the core, whose destructor waits up to 5 s for streams still being
// served, and the origin last, so those streams keep their far end while they finish.
class HttpInbound : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty list refuses every source, loopback included, so without this no test client would
    // get an answer.
    in::SetAllowedIPs(All());
    tunnel_.redirect = origin_.Endpoint();
  }
  // Undoes the process-wide settings even when a test stopped at a failed ASSERT; otherwise a 50
  // ms or 200 ms limit would leak into the next test.
  void TearDown() override {
    in::SetAllowedIPs({});
    SetClientTimeouts({});
    SetHandshakeTimeout(kHandshakeTimeout);
  }

  // Starts a listener and returns its real address. It may be called again within a test: the new
  // listener replaces the old one, and since each asks for port 0 the two never compete for a
  // port.
  std::string Start(auth::AuthStorePtr store = nullptr) {
    auth::AuthServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:0";
    // A store around a null authenticator asks for no credentials, which lets most tests send
    // plain requests.
    cfg.AuthStore = store ? store : auth::NewAuthStore(nullptr);
    auto l = NewWithConfig(cfg, &tunnel_, {});
    EXPECT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    return listener_->Address();
  }

  Origin origin_;
  FakeTunnel tunnel_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(HttpInbound, ForwardsAbsoluteTargetWithBareHost) {
  Client c(Start());
  c.Send(
      "GET http://127.0.0.1:80/a?b HTTP/1.1\r\nHost: 127.0.0.1:80\r\nProxy-Connection: x\r\n"
      "Connection: X-Drop\r\nX-Drop: 1\r\nX-Keep: 2\r\n\r\n");
  // ReadAll also returns at its 5 s receive limit, so the flag is what proves that the proxy
  // closed the connection. It does so here because "Proxy-Connection: x" does not ask for
  // keep-alive.
  bool closed = false;
  auto res = c.ReadAll(&closed);
  EXPECT_TRUE(closed);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(res.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << res;
  EXPECT_NE(res.find("Connection: close\r\n"), std::string::npos) << res;
  EXPECT_EQ(res.substr(res.size() - 2), "ok");
  auto heads = origin_.WaitHeads(1);
  ASSERT_EQ(heads.size(), 1u);
  // The absolute target is reduced to path and query, and the default port leaves the Host value.
  // X-Drop must vanish because the Connection header names it as meant for this hop only, while
  // X-Keep passes.
  EXPECT_EQ(heads[0].rfind("GET /a?b HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_NE(heads[0].find("Host: 127.0.0.1\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("X-Keep: 2"), std::string::npos);
  EXPECT_EQ(heads[0].find("X-Drop"), std::string::npos);
  EXPECT_EQ(heads[0].find("Proxy-Connection"), std::string::npos);
  auto md = tunnel_.WaitTCP(1);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].Type, constant::Type::HTTP);
  EXPECT_EQ(md[0].DstPort, 80);
  EXPECT_EQ(md[0].DstIP.String(), "127.0.0.1");
  EXPECT_EQ(md[0].InName, "DEFAULT-HTTP");
  EXPECT_EQ(md[0].SrcIP.String(), "127.0.0.1");
}

// Three requests on one client connection must share one upstream stream.
TEST_F(HttpInbound, KeepAliveReusesOnePipe) {
  Client c(Start());
  for (int i = 0; i < 3; ++i) {
    c.Send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n");
    auto res = c.ReadResponse();
    EXPECT_NE(res.find("Keep-Alive: timeout=4\r\n"), std::string::npos) << res;
    EXPECT_NE(res.find("Proxy-Connection: keep-alive\r\n"), std::string::npos) << res;
    EXPECT_EQ(res.substr(res.size() - 2), "ok");
  }
  EXPECT_EQ(origin_.WaitHeads(3).size(), 3u);
  // The core records a stream before serving it, so a second stream would already be in the list
  // once the third response has been read.
  EXPECT_EQ(tunnel_.WaitTCP(1).size(), 1u);
}

TEST_F(HttpInbound, BasicAuthentication) {
  // One user "u" with password "p". The table expects 407 when no usable "Basic " value is given,
  // and 403 when one is given but does not decode to a known pair.
  auto store = auth::NewAuthStore(component::auth::NewAuthenticator({{"u", "p"}}));
  auto addr = Start(store);
  struct {
    const char* credentials;  // Proxy-Authorization value, "" for none
    const char* status;
  } cases[] = {
      {"", "407"},           {"basic dTpw", "407"},  // the scheme word is case-sensitive
      {"Basic dQ==", "403"},                         // "u": no colon
      {"Basic dTpx", "403"},                         // u:q
      {"Basic !!!!", "403"},                         // not base64
      {"Basic dTpw", "200"},                         // u:p
  };
  for (auto& tc : cases) {
    Client c(addr);
    std::string req = "GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n";
    if (*tc.credentials) req += std::string("Proxy-Authorization: ") + tc.credentials + "\r\n";
    c.Send(req + "\r\n");
    auto res = c.ReadAll();
    EXPECT_EQ(res.substr(0, 12), std::string("HTTP/1.1 ") + tc.status) << tc.credentials;
    if (std::string(tc.status) == "407") {
      EXPECT_EQ(res,
                "HTTP/1.1 407 Proxy Authentication Required\r\n"
                "Proxy-Authenticate: Basic\r\nConnection: close\r\n\r\n");
    }
  }
  // Trusted once accepted: later requests pass without credentials.
  Client c(addr);
  // A new connection starts at 407 although an earlier one was accepted, so trust belongs to the
  // connection and not to the client's address. With keep-alive requested, the 407 leaves the
  // connection open for the retry that follows.
  c.Send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().substr(0, 12), "HTTP/1.1 407");
  c.Send(
      "GET http://127.0.0.1/ HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n"
      "Proxy-Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().substr(0, 12), "HTTP/1.1 200");
  c.Send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadAll().substr(0, 12), "HTTP/1.1 200");
  // The accepted request's pipe carries its user; the later one without credentials carries
  // none, so it gets a pipe of its own.
  auto md = tunnel_.WaitTCP(3);
  // Record 0 is the table's single accepted request; the rejected ones never reach the core.
  // Records 1 and 2 come from the second client.
  ASSERT_EQ(md.size(), 3u);
  EXPECT_EQ(md[1].InUser, "u");
  EXPECT_EQ(md[2].InUser, "");
}

TEST_F(HttpInbound, ConnectKeepsBytesSentWithTheRequest) {
  tunnel_.redirect.reset();  // echo
  Client c(Start());
  // "hello" travels in the same send as the request head, so the proxy has probably read it along
  // with the head. It must hand those bytes to the tunnel, where the echo returns them behind the
  // 200 line.
  c.Send("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\nhello");
  std::string want = "HTTP/1.1 200 Connection established\r\n\r\nhello";
  EXPECT_EQ(c.Read(want.size()), want);
  auto md = tunnel_.WaitTCP(1);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].Type, constant::Type::HTTPS);
  EXPECT_EQ(md[0].Host, "example.com");
  EXPECT_EQ(md[0].DstPort, 443);
}

TEST_F(HttpInbound, BadRequests) {
  // Two kinds of failure are told apart: a request that parses but cannot be served gets a 400 in
  // its own HTTP version, while input that is no valid head, or one beyond kMaxHeadSize, is closed
  // without a word.
  auto addr = Start();
  struct {
    std::string request;
    std::string answer;  // what comes back before the close
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"
       "Connection: close\r\n\r\n"},
      {"GARBAGE\r\n\r\n", ""},
      {"GET http://127.0.0.1/ HTTP/1.1\r\nX: " + std::string(kMaxHeadSize, 'a') + "\r\n\r\n", ""},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", ""},
      // Ports that cannot be dialled are answered at once.
      {"CONNECT 127.0.0.1:70000 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n"},
      {"CONNECT :-1 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n"},
      {"CONNECT example.com:0 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n"},
      {"CONNECT example.com:http HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\nConnection: close\r\n\r\n"},
  };
  for (auto& tc : cases) {
    Client c(addr);
    c.Send(tc.request);
    bool closed = false;
    EXPECT_EQ(c.ReadAll(&closed), tc.answer) << tc.request.substr(0, 20);
    EXPECT_TRUE(closed);
  }
  // Waiting for zero records returns at once. That is enough here because each client has already
  // seen its connection close.
  EXPECT_TRUE(tunnel_.WaitTCP(0).empty()) << "nothing is dialled";
}

// Clients that never finish their request head are closed after the bound; a tunnel is not.
TEST_F(HttpInbound, UnfinishedHeadsAreClosedTunnelsStay) {
  // Set before the clients connect. The tunnel below is opened first, so it is older than the
  // bound by the time both unfinished clients have been closed.
  SetHandshakeTimeout(200ms);
  tunnel_.redirect.reset();  // echo
  auto addr = Start();
  Client tunnel(addr);
  tunnel.Send("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  // The status line is 35 characters and the two line ends add 4, so 39 bytes leave nothing unread
  // before the echo check.
  EXPECT_EQ(tunnel.Read(39), "HTTP/1.1 200 Connection established\r\n\r\n");
  // One client sends nothing at all, the other a head that lacks only its closing blank line.
  for (std::string sent : {"", "GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n"}) {
    Client c(addr);
    c.Send(sent);
    bool closed = false;
    EXPECT_EQ(c.ReadAll(&closed), "");
    EXPECT_TRUE(closed) << sent;
  }
  // The unfinished clients were closed after the bound had passed; the tunnels still carry bytes.
  tunnel.Send("still here");
  EXPECT_EQ(tunnel.Read(10), "still here");
}

TEST_F(HttpInbound, ClientLeavingAbortsAPendingExchange) {
  // An origin that reads the request and never answers.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one on bind and getsockname reports it for the
  // redirect.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::listen(lfd, 1);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  tunnel_.redirect = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                    ntohs(sa.sin_port));
  auto addr = Start();
  {
    Client c(addr);
    c.Send("GET http://127.0.0.1/slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }  // closed while the answer is pending
  // The kernel completes the upstream connection from the listen backlog, so accepting works even
  // though the client has already left.
  int fd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  // Turns a request that is never aborted into a failure: recv then gives -1 after 5 s, whereas an
  // orderly close by the proxy gives 0.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[1024];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, n);
  EXPECT_EQ(n, 0) << "the upstream request was not aborted";
  EXPECT_EQ(got.rfind("GET /slow HTTP/1.1\r\n", 0), 0u) << got;
  ::close(fd);
  ::close(lfd);
}

TEST_F(HttpInbound, IdlePooledUpstreamIsClosed) {
  // Fields not named keep their production defaults. The limits are read when a connection starts,
  // so this comes before the client.
  SetClientTimeouts({.IdleConn = 50ms});
  Client c(Start());
  // Counts from 1 so that i is also the number of streams expected so far: the second request
  // finds the pool empty and must open stream 2.
  for (std::size_t i = 1; i <= 2; ++i) {
    c.Send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().substr(0, 12), "HTTP/1.1 200");
    // The client stays; only the idle limit ends the pooled pipe.
    EXPECT_TRUE(tunnel_.WaitActive(0)) << "request " << i;
    EXPECT_EQ(tunnel_.WaitTCP(i).size(), i);
  }
}

TEST_F(HttpInbound, InterimAnswersAreConsumed) {
  struct {
    int interim;         // 103 answers before the final one
    // Five interim answers are tolerated and the sixth turns the exchange into a 502. Either way
    // the client must not see a 103.
    const char* status;  // what the client gets
  } cases[] = {{5, "HTTP/1.1 200"}, {6, "HTTP/1.1 502"}};
  for (auto& tc : cases) {
    // Declared before the client, so the client closes first. The proxy then lets go of the
    // upstream, the script's last ReadAll returns, and the origin's destructor can join its
    // thread.
    ScriptedOrigin origin([&](Client& c) {
      c.ReadHead();
      std::string res;
      for (int i = 0; i < tc.interim; ++i) res += "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
      c.Send(res + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      c.ReadAll();
    });
    tunnel_.redirect = origin.Endpoint();
    Client c(Start());
    c.Send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = c.ReadAll();
    EXPECT_EQ(res.substr(0, 12), tc.status) << res;
    EXPECT_EQ(res.find("103"), std::string::npos) << res;
  }
}

// A body delimited by the origin's close goes on to the client as it comes (chunked), not once
// a buffer is full.
TEST_F(HttpInbound, StreamedBodyIsForwardedAsItComes) {
  std::promise<void> seen;
  auto seenFuture = seen.get_future();
  ScriptedOrigin origin([&](Client& c) {
    c.ReadHead();
    c.Send("HTTP/1.1 200 OK\r\n\r\nfirst");
    // Holds back the rest until the client has read the first part, which a proxy that waits for a
    // full buffer could not deliver. The bound keeps the origin thread from hanging when the test
    // fails.
    seenFuture.wait_for(5s);
    // Returning from the script closes the connection, and that close is the only end mark this
    // body has.
    c.Send("second");
  });
  tunnel_.redirect = origin.Endpoint();
  Client c(Start());
  c.Send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.ReadHead();
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(c.Read(10), "5\r\nfirst\r\n");
  seen.set_value();
  EXPECT_EQ(c.ReadAll(), "6\r\nsecond\r\n0\r\n\r\n");
}

// A chunked upload whose last chunk comes in a read of its own ends once, where it should.
TEST_F(HttpInbound, ChunkedUploadEndsOnce) {
  std::promise<void> firstChunk;
  auto firstFuture = firstChunk.get_future();
  // Written on the origin's thread and read only after the inner scope has joined it, so no lock
  // is needed.
  std::string body, after;
  {
    ScriptedOrigin origin([&](Client& c) {
      c.ReadHead();
      // The first chunk is 8 bytes on the wire (3 for the size line, 3 of data, 2 for the line
      // end) and the last chunk is 5.
      body = c.Read(8);
      firstChunk.set_value();
      body += c.Read(5);
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      // Collects whatever follows the end of the body until the proxy closes; a second terminating
      // chunk would show up here.
      after = c.ReadAll();
    });
    tunnel_.redirect = origin.Endpoint();
    Client c(Start());
    c.Send(
        "POST http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n");
    // The first chunk has crossed the proxy by now, so the terminator cannot be merged into the
    // same read.
    ASSERT_EQ(firstFuture.wait_for(5s), std::future_status::ready);
    c.Send("0\r\n\r\n");
    auto res = c.ReadAll();
    EXPECT_EQ(res.substr(0, 12), "HTTP/1.1 200") << res;
  }  // the origin has finished with its connection
  EXPECT_EQ(body, "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(after, "");
}

TEST_F(HttpInbound, ExpectContinue) {
  // A head without its body; the scripts append the 5 uploaded bytes, so the client can check that
  // the upload survived the round trip.
  const std::string kFinal = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;             // the expect-continue wait
    std::function<std::string(Client&)> serve;  // after the head; returns what else came
    bool continued;                             // the client is told to send its body
    const char* status;
  } cases[] = {
      // The upstream's 100 ends the wait (far longer than the client's patience).
      {"upstream continues", 60s,
       [&](Client& c) {
         c.Send("HTTP/1.1 100 Continue\r\n\r\n");
         auto body = c.Read(5);
         // The 103 arrives after the 100 and must be swallowed as well, leaving the final answer
         // as the next thing the client reads.
         c.Send("HTTP/1.1 103 Early Hints\r\n\r\n" + kFinal + body);
         return body;
       },
       true, "HTTP/1.1 200"},
      // A silent upstream gets the body once the wait is over.
      {"upstream silent", 50ms,
       [&](Client& c) {
         auto body = c.Read(5);
         c.Send(kFinal + body);
         return body;
       },
       true, "HTTP/1.1 200"},
      // A final answer first is the answer; the body is never read, the client connection ends.
      {"upstream refuses", 60s,
       [&](Client& c) {
         c.Send("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
         // Reads until the proxy closes the upstream, so a body byte sent despite the refusal
         // would end up in the result.
         return c.ReadAll();
       },
       false, "HTTP/1.1 417"},
  };
  for (auto& tc : cases) {
    // A 60 s wait far exceeds the 5 s receive limit of both sockets, so those rows pass only if
    // the upstream's answer ends the wait, not the timer.
    SetClientTimeouts({.ExpectContinue = tc.wait});
    std::string head, rest;
    {
      ScriptedOrigin origin([&](Client& c) {
        head = c.ReadHead();
        rest = tc.serve(c);
      });
      tunnel_.redirect = origin.Endpoint();
      Client c(Start());
      c.Send(
          "PUT http://127.0.0.1/up HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n"
          "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n");
      auto first = c.ReadHead();
      if (tc.continued) {
        EXPECT_EQ(first, "HTTP/1.1 100 Continue\r\n\r\n") << tc.name;
        c.Send("hello");
        auto res = c.ReadResponse();
        EXPECT_EQ(res.substr(0, 12), tc.status) << tc.name << res;
        EXPECT_EQ(res.substr(res.size() - 5), "hello") << tc.name;
        EXPECT_EQ(res.find("103"), std::string::npos) << res;
        EXPECT_NE(res.find("Keep-Alive: timeout=4"), std::string::npos) << res;
      } else {
        EXPECT_EQ(first.substr(0, 12), tc.status) << tc.name << first;
        // The connection closes although keep-alive was requested: the client may or may not still
        // send its 5 body bytes, so the start of a next request could not be told apart from them.
        EXPECT_NE(first.find("Connection: close\r\n"), std::string::npos) << first;
        bool closed = false;
        EXPECT_EQ(c.ReadAll(&closed), "") << tc.name;
        EXPECT_TRUE(closed) << tc.name;
      }
    }
    EXPECT_NE(head.find("Expect: 100-continue\r\n"), std::string::npos) << tc.name << head;
    EXPECT_EQ(rest, tc.continued ? "hello" : "") << tc.name;
  }
}

// Bodies that pass as they are (of a known length, or until an HTTP/1.0 origin's close) skip the
// parser and are spliced where both roads are plain sockets: they arrive byte-exact with the
// bytes that came with the head, beyond a pipe's size, and through a buffer when no pipe is
// spare. A kept-alive upstream then serves the next request.
TEST_F(HttpInbound, PassedBodiesArriveByteExact) {
  struct {
    const char* name;
    bool length;           // Content-Length, else HTTP/1.0 until the close
    std::size_t size;      // body bytes
    std::size_t withHead;  // of them sent with the head, before the client has it
    std::size_t pipes;     // splice pipe limit
  } cases[] = {
      {"length", true, 300'000, 1'000, 64},
      {"length beyond a pipe", true, (3 << 20) + 123, 0, 64},
      {"until close", false, (2 << 20) + 7, 500, 64},
      {"length, no spare pipe", true, (1 << 20) + 5, 700, 0},
      {"until close, no spare pipe", false, 100'000, 1, 0},
  };
  for (auto& tc : cases) {
    // With a limit of 0 no splice pipe is available and the same bytes have to take the buffered
    // path.
    net::SetSplicePipeLimit(tc.pipes);
    std::string body(tc.size, '\0');
    // The product alone repeats every 256 bytes; the shifted index changes every 512. Byte 0 is 0
    // and byte 512 is 1, so a block that is lost, doubled or moved by 512 bytes does not compare
    // equal.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) ^ (i >> 9));
    std::promise<void> headSeen;
    auto headFuture = headSeen.get_future();
    std::vector<std::string> heads;
    {
      ScriptedOrigin origin([&](Client& c) {
        heads.push_back(c.ReadHead());
        std::string head =
            tc.length
                ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"
                : "HTTP/1.0 200 OK\r\n\r\n";
        // Puts the first withHead body bytes in the same send as the head, so they can land in the
        // proxy's head buffer and must be forwarded before the rest is passed on.
        c.Send(head + body.substr(0, tc.withHead));
        headFuture.wait_for(5s);
        c.Send(std::string_view(body).substr(tc.withHead));
        if (!tc.length) return;  // the close ends the body
        // Reached only with a Content-Length, where the connection outlives the body. The second
        // head must arrive on this same connection.
        heads.push_back(c.ReadHead());
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        c.ReadAll();
      });
      tunnel_.redirect = origin.Endpoint();
      Client c(Start());
      std::string req = "GET http://127.0.0.1/big HTTP/1.1\r\nHost: x\r\n";
      if (tc.length) req += "Proxy-Connection: keep-alive\r\n";
      c.Send(req + "\r\n");
      auto head = c.ReadHead();
      EXPECT_EQ(head.substr(0, 12), tc.length ? "HTTP/1.1 200" : "HTTP/1.0 200") << tc.name;
      EXPECT_EQ(head.find("chunked"), std::string::npos) << tc.name << head;
      // Signals the origin only after these bytes have come through, so the remainder cannot be
      // joined to them. With withHead at 0 the read returns at once.
      std::string got = c.Read(tc.withHead);
      headSeen.set_value();
      // A kept-alive connection does not close after the body, so the exact count is read there;
      // the other form ends with the close.
      got += tc.length ? c.Read(body.size() - tc.withHead) : c.ReadAll();
      EXPECT_EQ(got.size(), body.size()) << tc.name;
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
      EXPECT_TRUE(got == body) << tc.name;
      if (tc.length) {
        c.Send(req + "\r\n");
        auto next = c.ReadResponse();
        EXPECT_EQ(next.substr(0, 12), "HTTP/1.1 200") << tc.name << next;
        EXPECT_EQ(next.substr(next.size() - 2), "ok") << tc.name;
      }
    }
    // A second upstream connection would run the script from the top and record further heads.
    EXPECT_EQ(heads.size(), tc.length ? 2u : 1u) << tc.name;
  }
  // The last rows leave the process-wide limit at 0, which would keep later tests off the spliced
  // path.
  net::SetSplicePipeLimit(64);
}

TEST_F(HttpInbound, EmptyLanListClosesEverySource) {
  // The listener starts while all sources are allowed and the list is emptied afterwards, so the
  // filter has to act on new connections of a running listener.
  auto addr = Start();
  in::SetAllowedIPs({});
  Client c(addr);
  c.Send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(c.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
}

// A throw-away self-signed certificate for "localhost" and 127.0.0.1: {certificate, key} PEM.
std::pair<std::string, std::string> MakeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago, which tolerates small clock differences, until a day from now; both
  // offsets are in seconds.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is its own issuer, so it fills both roles in the extension context.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // CA:TRUE lets the certificate serve as a trust root. The alternative names cover the host name
  // and the IP address, since a target given as an address is matched against the IP entry.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so the original is freed here.
    X509_EXTENSION_free(ext);
  }
  // Signed last, because the signature covers every field set above.
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    // The pointer refers to memory owned by the BIO and is not null-terminated, so the text is
    // copied by length before the BIO is freed.
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  };
  auto cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  auto pkey =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return {cert, pkey};
}

// "https" targets: the proxy speaks TLS to the origin and checks it against the trust store.
class HttpsTargets : public HttpInbound {
 protected:
  // Runs once before the suite's tests, so the variable is set before their connections make a
  // client context.
  static void SetUpTestSuite() {
    trusted_ = MakeCertificate();
    // Same subject, issuer and serial number as the trusted one and only another key, so a
    // rejection comes from the trust check and not from a differing name.
    untrusted_ = MakeCertificate();
    // OpenSSL's default verify paths read it when a client context is made.
    auto file = std::filesystem::temp_directory_path() /
                ("veyra-http-roots-" + std::to_string(::getpid()) + ".pem");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is published.
    std::ofstream(file) << trusted_.first;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (const char* f = std::getenv("SSL_CERT_FILE")) std::filesystem::remove(f);
  }
  static std::shared_ptr<boost::asio::ssl::context> Server(
      const std::pair<std::string, std::string>& c) {
    auto ctx = net::NewTlsServerContext(c.first, c.second);
    EXPECT_TRUE(ctx) << ctx.error().Message();
    return *ctx;
  }
  static inline std::pair<std::string, std::string> trusted_, untrusted_;
};

TEST_F(HttpsTargets, OriginIsChecked) {
  Origin good(Server(trusted_)), bad(Server(untrusted_));
  struct {
    const char* target;
    Origin* origin;
    const char* status;
  } cases[] = {
      {"https://localhost/a", &good, "HTTP/1.1 200"},
      {"https://127.0.0.1:443/a", &good, "HTTP/1.1 200"},  // checked as an IP address
      {"https://localhost/a", &bad, "HTTP/1.1 502"},       // not trusted
      {"https://other.test/a", &good, "HTTP/1.1 502"},     // another name
  };
  auto addr = Start();
  for (auto& tc : cases) {
    // The core connects here whatever the target's name, so "other.test" is never resolved and
    // only the certificate check can reject it.
    tunnel_.redirect = tc.origin->Endpoint();
    Client c(addr);
    c.Send(std::string("GET ") + tc.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = c.ReadAll();
    EXPECT_EQ(res.substr(0, 12), tc.status) << tc.target << " " << res;
  }
  // Four requests were made but only two heads arrive: when the handshake fails, the request
  // itself is never sent.
  auto heads = good.WaitHeads(2);
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].rfind("GET /a HTTP/1.1\r\n", 0), 0u) << heads[0];
  // The Host value comes from the target; the "x" the client sent is replaced.
  EXPECT_NE(heads[0].find("Host: localhost\r\n"), std::string::npos) << heads[0];
  auto md = tunnel_.WaitTCP(4);
  // The rejected targets have records too, since a stream must be open before its certificate can
  // be checked.
  ASSERT_EQ(md.size(), 4u);
  EXPECT_EQ(md[0].Host, "localhost");
  EXPECT_EQ(md[0].DstPort, 443);
}

TEST_F(HttpsTargets, HandshakeIsBounded) {
  SetClientTimeouts({.TLSHandshake = 50ms});
  // Outlives the origin on purpose: its thread fills the string, which is read after the join.
  std::string got;
  {
    // Takes the client hello and never answers.
    ScriptedOrigin mute([&](Client& c) { got = c.ReadAll(); });
    tunnel_.redirect = mute.Endpoint();
    Client c(Start());
    c.Send("GET https://localhost/ HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.ReadAll().substr(0, 12), "HTTP/1.1 502");
  }
  EXPECT_EQ(got.substr(0, 1), "\x16");  // a handshake record came, then the close
}

TEST_F(HttpsTargets, PoolKeepsSchemesApart) {
  Origin tls(Server(trusted_));
  Client c(Start());
  auto get = [&](const char* target) {
    c.Send(std::string("GET ") + target +
           " HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n");
    return c.ReadResponse();
  };
  // The core copies the redirect when a stream is opened, so the later switch to the plain origin
  // affects only new streams and leaves the pooled TLS one as it is.
  tunnel_.redirect = tls.Endpoint();
  EXPECT_EQ(get("https://localhost:8443/").substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(get("https://localhost:8443/").substr(0, 12), "HTTP/1.1 200");
  // The same host and port in plain text needs a pipe of its own.
  tunnel_.redirect = origin_.Endpoint();
  EXPECT_EQ(get("http://localhost:8443/").substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(tls.WaitHeads(2).size(), 2u);
  // Two streams for three requests: the https pair shared one, and the http request did not reuse
  // it despite the equal host and port.
  EXPECT_EQ(tunnel_.WaitTCP(2).size(), 2u);
}

TEST(HeaderRules, HostPortAndCredentials) {
  EXPECT_EQ(RemoveExtraHTTPHostPort("a.com:80"), "a.com");
  EXPECT_EQ(RemoveExtraHTTPHostPort("[2001:db8::1]:443"), "[2001:db8::1]");
  EXPECT_EQ(RemoveExtraHTTPHostPort("a.com:8080"), "a.com:8080");
  EXPECT_EQ(RemoveExtraHTTPHostPort("a.com"), "a.com");
  EXPECT_EQ(ParseBasicProxyAuthorization("Basic "), "");
  // The prefix is "Basic" with its space, so "Basicx" yields nothing, the same result as a prefix
  // with no value behind it.
  EXPECT_EQ(ParseBasicProxyAuthorization("Basic x"), "x");
  EXPECT_EQ(ParseBasicProxyAuthorization("Basicx"), "");
}

}  // namespace
}  // namespace veyra::listener::http
