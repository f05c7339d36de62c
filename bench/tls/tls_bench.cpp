// The own TLS client with the "chrome" hello (and "chrome_pq" for handshakes) against the engine's
// OpenSSL TlsConn, both to one nginx (TLS 1.3) on loopback: handshakes per second, and a 1 GiB
// download. nginx runs as its own process beside this one; each case reports this process's CPU
// seconds and nginx's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <fstream>

#include "engine/common/net/tcp_conn.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/runtime/sync.h"
#include "engine/component/tls/uconn.h"
#include "tests/support/nginx.h"

namespace {

using namespace veyra;
namespace asio = boost::asio;
namespace ctls = component::tls;

constexpr std::size_t kFile = std::size_t{1} << 30;

struct Site {
  testing::Nginx nginx;
  std::uint16_t port = testing::FreePort();
  bool up = false;
  Site() {
    std::string why;
    up = nginx.Start("server { listen 127.0.0.1:" + std::to_string(port) +
                         " ssl; ssl_protocols TLSv1.3;\n"
                         " ssl_certificate $DIR/cert.pem; ssl_certificate_key $DIR/key.pem;\n"
                         " access_log off; root $DIR/www; }",
                     {{"127.0.0.1", port}}, why);
    // A sparse file: the disk is not the bottleneck.
    {
      std::ofstream f(nginx.Dir() / "www" / "big", std::ios::binary);
      f.seekp(static_cast<std::streamoff>(kFile - 1));
      f.put(0);
    }
    // Read once so its pages are cached before any case runs: reading the holes costs nginx
    // about 2.5 s of zero-filling per GiB, which would fall on whichever case ran first.
    std::ifstream f(nginx.Dir() / "www" / "big", std::ios::binary);
    std::vector<char> chunk(1 << 20);
    while (f.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
  }
};

Site& TheSite() {
  static Site s;
  return s;
}

double NginxCpuSeconds() {
  // utime + stime of every nginx process (master off: one process).
  std::ifstream pidf(TheSite().nginx.Dir() / "nginx.pid");
  int pid = 0;
  pidf >> pid;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  auto rp = s.rfind(')');
  std::istringstream in(s.substr(rp + 2));
  std::string x;
  long ut = 0, st = 0;
  for (int i = 3; i <= 15; ++i) {
    in >> x;
    if (i == 14) ut = std::stol(x);
    if (i == 15) st = std::stol(x);
  }
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double SelfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

constant::StreamPtr Connect() {
  asio::ip::tcp::socket s(asio::make_strand(runtime::DefaultExecutor()));
  s.connect({asio::ip::make_address("127.0.0.1"), TheSite().port});
  return std::make_unique<net::TcpConn>(std::move(s));
}

component::ca::TLSConfig Roots() {
  static auto ctx = [] {
    auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    c->load_verify_file(TheSite().nginx.CertFile());
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

// Handshake, then optionally download /big to the end.
// `profile` empty: OpenSSL's TlsConn.
constant::Task<bool> Run(constant::StreamPtr conn, std::string profile, bool download) {
  constant::StreamPtr s;
  if (!profile.empty()) {
    ctls::ClientConfig cfg;
    cfg.roots = Roots();
    cfg.serverName = "localhost";
    auto u = ctls::UClient(std::move(conn), cfg, *ctls::GetFingerprint(profile));
    if (!co_await u->Handshake()) co_return false;
    s = std::move(u);
  } else {
    auto t = std::make_unique<net::TlsConn>(std::move(conn), Roots(), net::TlsRole::Client);
    t->SetServerName("localhost", true);
    if (!co_await t->Handshake()) co_return false;
    s = std::move(t);
  }
  if (download) {
    std::string req = "GET /big HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (!co_await s->Write(std::as_bytes(std::span(req)))) co_return false;
    std::vector<std::byte> buf(1 << 16);
    std::size_t got = 0;
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) break;
      got += *n;
    }
    if (got < kFile) co_return false;
  }
  s->Close();
  co_return true;
}

void Report(benchmark::State& state, double self0, double peer0, double units) {
  state.counters["cpu_self_s_per_unit"] = (SelfCpuSeconds() - self0) / units;
  state.counters["cpu_nginx_s_per_unit"] = (NginxCpuSeconds() - peer0) / units;
}

// 0: OpenSSL's TlsConn; 1: "chrome"; 2: "chrome_pq" (its X25519Kyber768Draft00 share is drawn
// and sent, and nginx picks X25519).
std::string ProfileOf(std::int64_t arg) {
  return arg == 0 ? "" : arg == 1 ? "chrome" : "chrome_pq";
}

std::string LabelOf(std::int64_t arg) {
  return arg == 0 ? "OpenSSL TlsConn" : "own client, " + ProfileOf(arg) + " hello";
}

void BM_Handshake(benchmark::State& state) {
  if (!TheSite().up) {
    state.SkipWithError("nginx cannot start");
    return;
  }
  auto self0 = SelfCpuSeconds(), peer0 = NginxCpuSeconds();
  std::int64_t n = 0;
  for (auto _ : state) {
    auto c = Connect();
    auto ex = c->GetExecutor();
    if (!runtime::RunSync(Run(std::move(c), ProfileOf(state.range(0)), false), ex)) {
      state.SkipWithError("handshake failed");
      return;
    }
    ++n;
  }
  state.SetItemsProcessed(n);
  Report(state, self0, peer0, static_cast<double>(n));
  state.SetLabel(LabelOf(state.range(0)));
}
BENCHMARK(BM_Handshake)->Arg(1)->Arg(2)->Arg(0)->UseRealTime();

void BM_Download1GiB(benchmark::State& state) {
  if (!TheSite().up) {
    state.SkipWithError("nginx cannot start");
    return;
  }
  auto self0 = SelfCpuSeconds(), peer0 = NginxCpuSeconds();
  std::int64_t n = 0;
  for (auto _ : state) {
    auto c = Connect();
    auto ex = c->GetExecutor();
    if (!runtime::RunSync(Run(std::move(c), ProfileOf(state.range(0)), true), ex)) {
      state.SkipWithError("download failed");
      return;
    }
    ++n;
  }
  state.SetBytesProcessed(n * static_cast<std::int64_t>(kFile));
  Report(state, self0, peer0, static_cast<double>(n));
  state.SetLabel(LabelOf(state.range(0)));
}
BENCHMARK(BM_Download1GiB)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
