// DNS servers over QUIC for tests, on the engine's QUIC transport and HTTP/3 binding: 127.0.0.1,
// a port the OS picks, a certificate of their own (the test adds it to the trust store). The
// DoQ server answers each stream as a test shapes it (split into writes, a wrong length, the
// connection closed with a code instead); the DoH server answers RFC 8484 GETs over HTTP/3,
// with 0-RTT when asked, and records what each request looked like.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/common/dnsmsg/msg.h"
#include "engine/common/net/http3/server.h"
#include "engine/common/net/udp_conn.h"
#include "engine/common/utils/base64.h"
#include "engine/common/quic/endpoint.h"
#include "engine/component/quictls/tls.h"

namespace veyra::dns::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// A certificate for `san` ("IP:127.0.0.1", "DNS:other.test") made by openssl.
struct TestCertificate {
  fs::path dir;
  std::string certPem;
  std::shared_ptr<const component::tls::Credential> cred;
  explicit TestCertificate(const std::string& san) {
    static int seq = 0;
    dir = fs::temp_directory_path() /
          ("veyra-doq-cert-" + std::to_string(getpid()) + "-" + std::to_string(++seq));
    fs::create_directories(dir);
    const std::string d = dir.string();
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=veyra-test -addext subjectAltName=" +
        san + " -keyout " + d + "/k.pem -out " + d + "/c.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    std::ifstream in(dir / "c.pem");
    certPem.assign(std::istreambuf_iterator<char>(in), {});
    if (auto c = component::tls::Credential::FromFiles(d + "/c.pem", d + "/k.pem")) cred = *c;
  }
  ~TestCertificate() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

class DoQServer {
 public:
  // What the server does with one query.
  struct Reply {
    std::optional<dnsmsg::Msg> answer;  // none: the stream is ended without one
    int writes = 1;                     // the framed answer in this many writes, paused between
    std::optional<std::uint16_t> length;  // a length field other than the answer's
    // Close the connection with this application code instead of answering.
    std::optional<std::uint64_t> closeWith;
  };
  using Handler = std::function<Reply(const dnsmsg::Msg& query)>;
  // An answer found without blocking the server (the bench relays to a resolver this way).
  using AsyncHandler = std::function<asio::awaitable<std::optional<dnsmsg::Msg>>(dnsmsg::Msg)>;

  struct Options {
    std::string san = "IP:127.0.0.1";
    std::vector<std::string> alpn = {"doq"};
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(30);
    bool retry = false;  // a Retry for clients without a valid token
    AsyncHandler async;  // set: used instead of the handler
    bool record = true;  // keep the bytes of each query stream
    std::uint64_t maxStreams = 100;  // query streams open at once
  };

  explicit DoQServer(Handler h) : DoQServer(std::move(h), Options{}) {}
  DoQServer(Handler h, Options o)
      : h_(std::move(h)),
        async_(o.async),
        record_(o.record),
        cert_(o.san),
        work_(io_.get_executor()) {
    if (!cert_.cred) return;
    asio::ip::udp::socket sock(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = sock.local_endpoint().port();
    component::tls::ServerConfig sc;
    sc.credentials = {cert_.cred};
    sc.alpn = o.alpn;
    quic::ConnectionConfig cfg;
    cfg.isClient = false;
    cfg.idleTimeout = o.idleTimeout;
    cfg.maxIncomingStreams = o.maxStreams;
    quic::EndpointConfig ecfg;
    ecfg.retry = o.retry;
    ep_ = quic::Listen(std::make_unique<net::UdpConn>(std::move(sock)), cfg,
                       component::quictls::ServerTls(std::move(sc)), ecfg);
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    th_ = std::thread([this] { io_.run(); });
  }
  // Closing the endpoint ends every task, so the thread runs out of work and returns.
  ~DoQServer() {
    if (ep_) ep_->Close();
    {
      std::lock_guard lock(mu_);
      sessions_.clear();
    }
    work_.reset();
    if (th_.joinable()) th_.join();
  }

  bool Ok() const { return ep_ != nullptr; }
  const std::string& CertPem() const { return cert_.certPem; }
  std::uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  std::uint64_t RetriesSent() const { return ep_->RetriesSent(); }
  int Connections() {
    std::lock_guard lock(mu_);
    return conns_;
  }
  int Streams() {
    std::lock_guard lock(mu_);
    return streams_;
  }
  // The bytes each query stream carried up to its FIN, in arrival order.
  std::vector<std::vector<std::uint8_t>> Raw() {
    std::lock_guard lock(mu_);
    return raw_;
  }
  // Closes every open connection with `code` (as an idle server would) and waits until the
  // clients were told.
  void CloseAll(std::uint64_t code) {
    std::vector<std::shared_ptr<quic::Session>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(sessions_);
    }
    for (auto& s : all) s->Close(code, "");
  }

 private:
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto s = co_await ep_->Accept();
      if (!s) co_return;
      {
        std::lock_guard lock(mu_);
        ++conns_;
        sessions_.push_back(*s);
      }
      asio::co_spawn((*s)->GetExecutor(), Serve(*s), asio::detached);
    }
  }

  asio::awaitable<void> Serve(std::shared_ptr<quic::Session> s) {
    if (auto hs = co_await s->Handshake(); !hs) co_return;
    for (;;) {
      auto st = co_await s->AcceptStream();
      if (!st) co_return;
      // On the connection's strand the stream's calls need no hop each.
      auto q = std::shared_ptr<quic::StreamConn>(std::move(*st));
      asio::co_spawn(s->GetExecutor(), Query(s, std::move(q)), asio::detached);
    }
  }

  asio::awaitable<void> Query(std::shared_ptr<quic::Session> s,
                              std::shared_ptr<quic::StreamConn> st) {
    std::vector<std::uint8_t> in;
    std::array<std::byte, 4096> buf;  // not zeroed: the bench server runs this per query
    for (;;) {
      auto n = co_await st->Read(buf);
      if (!n) break;
      const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
      in.insert(in.end(), p, p + *n);
    }
    {
      std::lock_guard lock(mu_);
      ++streams_;
      if (record_) raw_.push_back(in);
    }
    if (in.size() < 2) co_return;
    auto q = dnsmsg::Msg::Unpack(std::span(in).subspan(2));
    if (!q) co_return;
    Reply r;
    if (async_)
      r.answer = co_await async_(*q);
    else
      r = h_(*q);
    if (r.closeWith) {
      s->Close(*r.closeWith, "");
      co_return;
    }
    if (!r.answer) {
      st->Close();
      co_return;
    }
    auto wire = r.answer->Pack();
    if (!wire) co_return;
    const std::uint16_t len = r.length ? *r.length : static_cast<std::uint16_t>(wire->size());
    std::vector<std::byte> out = {std::byte(len >> 8), std::byte(len & 0xff)};
    for (auto b : *wire) out.push_back(std::byte(b));
    const std::size_t parts = std::max(1, r.writes);
    const std::size_t step = (out.size() + parts - 1) / parts;
    for (std::size_t off = 0; off < out.size(); off += step) {
      if (off > 0) {
        // The pause lets each part leave in packets of its own.
        asio::steady_timer t(io_, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
      }
      auto part = std::span(out).subspan(off, std::min(step, out.size() - off));
      if (auto w = co_await st->Write(part); !w) co_return;
    }
    (void)st->CloseWrite();
  }

  Handler h_;
  AsyncHandler async_;
  bool record_;
  TestCertificate cert_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<quic::Endpoint> ep_;
  std::uint16_t port_ = 0;
  std::thread th_;
  std::mutex mu_;
  int conns_ = 0, streams_ = 0;
  std::vector<std::vector<std::uint8_t>> raw_;
  std::vector<std::shared_ptr<quic::Session>> sessions_;
};

class DoH3Server {
 public:
  using Handler = std::function<std::optional<dnsmsg::Msg>(const dnsmsg::Msg& query)>;
  struct Seen {
    std::string method, path, authority, userAgent;
    bool zeroRTT = false;  // the connection carried accepted early data
    int conn = 0;          // which connection (1, 2, ...)
  };
  using AsyncHandler = DoQServer::AsyncHandler;
  struct Options {
    std::uint16_t port = 0;  // 0: one the OS picks
    bool allowEarlyData = true;
    AsyncHandler async;  // set: used instead of the handler
    bool record = true;  // keep what each request looked like
    std::uint64_t maxStreams = 100;  // request streams open at once
  };

  explicit DoH3Server(Handler h) : DoH3Server(std::move(h), Options{}) {}
  DoH3Server(Handler h, Options o)
      : h_(std::move(h)), async_(o.async), record_(o.record), cert_("IP:127.0.0.1"),
        work_(io_.get_executor()) {
    if (!cert_.cred) return;
    asio::ip::udp::socket sock(io_, {asio::ip::make_address("127.0.0.1"), o.port});
    port_ = sock.local_endpoint().port();
    component::tls::ServerConfig sc;
    sc.credentials = {cert_.cred};
    sc.alpn = {"h3"};
    sc.tickets = std::make_shared<component::tls::TicketKeys>();
    sc.allowEarlyData = o.allowEarlyData;
    quic::ConnectionConfig cfg;
    cfg.isClient = false;
    cfg.maxIncomingStreams = o.maxStreams;
    ep_ = quic::Listen(std::make_unique<net::UdpConn>(std::move(sock)), cfg,
                       component::quictls::ServerTls(std::move(sc)));
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    th_ = std::thread([this] { io_.run(); });
  }
  ~DoH3Server() {
    if (ep_) ep_->Close();
    {
      std::lock_guard lock(mu_);
      conns_.clear();
    }
    work_.reset();
    if (th_.joinable()) th_.join();
  }

  bool Ok() const { return ep_ != nullptr; }
  const std::string& CertPem() const { return cert_.certPem; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dns-query"; }
  std::uint16_t Port() const { return port_; }
  int Connections() {
    std::lock_guard lock(mu_);
    return nconns_;
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Closes every connection with H3_NO_ERROR, as an idle server does.
  void CloseAll() {
    std::vector<std::shared_ptr<net::http3::ServerConn>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(conns_);
    }
    for (auto& c : all) c->Close(net::http3::Code::kNoError);
  }

 private:
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto s = co_await ep_->Accept();
      if (!s) co_return;
      asio::co_spawn((*s)->GetExecutor(), Serve(*s), asio::detached);
    }
  }

  asio::awaitable<void> Serve(std::shared_ptr<quic::Session> s) {
    auto sc = co_await net::http3::ServerConn::New(s);
    if (!sc) co_return;
    int id = 0;
    {
      std::lock_guard lock(mu_);
      id = ++nconns_;
      conns_.push_back(*sc);
    }
    for (;;) {
      auto st = co_await (*sc)->Accept();
      if (!st) co_return;
      asio::co_spawn(s->GetExecutor(), Answer(s, *st, id), asio::detached);
    }
  }

  asio::awaitable<void> Answer(std::shared_ptr<quic::Session> s,
                               std::shared_ptr<net::http3::ServerStream> st, int conn) {
    st->Detach();  // what was written still goes out after the task ends
    const auto& rq = st->Request();
    if (record_) {
      std::lock_guard lock(mu_);
      seen_.push_back({rq.Method, rq.Path, rq.Authority, rq.Get("user-agent"),
                       s->State().used0RTT, conn});
    }
    std::optional<dnsmsg::Msg> a;
    if (auto p = rq.Path.find("dns="); p != std::string::npos) {
      auto wire = utils::DecodeBase64(rq.Path.substr(p + 4), utils::Base64::RawURL);
      if (wire) {
        auto q = dnsmsg::Msg::Unpack(
            std::span(reinterpret_cast<const std::uint8_t*>(wire->data()), wire->size()));
        if (q && async_) a = co_await async_(*q);
        else if (q) a = h_(*q);
      }
    }
    if (!a) {
      (void)co_await st->Respond(400, {});
      co_return;
    }
    auto body = a->Pack();
    if (!body) co_return;
    std::vector<net::http3::HeaderField> h = {{"content-type", "application/dns-message"}};
    (void)co_await st->RespondWith(200, std::move(h), std::move(*body));
  }

  Handler h_;
  AsyncHandler async_;
  bool record_;
  TestCertificate cert_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<quic::Endpoint> ep_;
  std::uint16_t port_ = 0;
  std::thread th_;
  std::mutex mu_;
  int nconns_ = 0;
  std::vector<std::shared_ptr<net::http3::ServerConn>> conns_;
  std::vector<Seen> seen_;
};

}  // namespace veyra::dns::testing
