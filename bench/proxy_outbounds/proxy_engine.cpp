// A mixed port on 127.0.0.1 whose connections all go through one proxy outbound:
//   veyra_proxy_bench_engine http|socks5|mieru SERVER_PORT
// (mieru: user "bench", password "bench", one session per connection)
// Prints the mixed port's address on its first line, then serves until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/outbound/http.h"
#include "engine/adapter/outbound/mieru.h"
#include "engine/adapter/outbound/socks5.h"
#include "engine/common/net/relay.h"
#include "engine/common/runtime/runtime.h"
#include "engine/listener/mixed/mixed.h"

namespace {

using namespace veyra;

// Stands in for the routing core: each TCP connection the mixed listener accepts goes to the
// single outbound chosen on the command line, with no rules in between. HandleTCPConn starts one
// coroutine per connection, which dials the target named in the metadata and then relays between
// the two streams. UDP packets are dropped. main builds the outbound, opens the listener on a port
// the kernel picks and then sleeps, so the connections are served away from the main thread.
class OneOutbound : public constant::Tunnel {
 public:
  explicit OneOutbound(std::shared_ptr<constant::ProxyAdapter> out) : out_(std::move(out)) {}
  void HandleTCPConn(constant::StreamPtr c, constant::MetadataPtr m) override {
    // Fetched before `c` is moved into the coroutine.
    auto ex = c->GetExecutor();
    runtime::Spawn(ex, Serve(out_, std::move(c), std::move(m)), "proxy relay");
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  // Nothing here keeps UDP state, so a call ends the program.
  constant::NatTable& GetNatTable() override { std::abort(); }

 private:
  // Static and given its arguments by value, so the coroutine owns both the client stream and the
  // outbound for as long as it runs and does not depend on `this`.
  static constant::Task<void> Serve(std::shared_ptr<constant::ProxyAdapter> out,
                                    constant::StreamPtr c, constant::MetadataPtr m) {
    auto o = co_await out->DialContext(context::Context::Background(), m, {});
    if (!o) {
      std::fprintf(stderr, "dial: %s\n", o.error().Message().c_str());
      // A failed dial closes only this client; the port goes on serving others.
      co_return c->Close();
    }
    co_await net::Relay(*c, **o);
  }
  std::shared_ptr<constant::ProxyAdapter> out_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s http|socks5|mieru SERVER_PORT\n", argv[0]);
    return 2;
  }
  std::shared_ptr<constant::ProxyAdapter> out;
  if (std::strcmp(argv[1], "http") == 0) {
    adapter::outbound::HttpOption o;
    o.Name = "hp";
    o.Server = "127.0.0.1";
    o.Port = std::atoi(argv[2]);
    auto r = adapter::outbound::NewHttp(o);
    if (!r) return std::fprintf(stderr, "%s\n", r.error().Message().c_str()), 1;
    out = *r;
  } else if (std::strcmp(argv[1], "mieru") == 0) {
    adapter::outbound::MieruOption o;
    o.Name = "mi";
    o.Server = "127.0.0.1";
    o.Port = std::atoi(argv[2]);
    o.Transport = "TCP";
    // Must equal the user and password from which the bench server derives its keys, or it finds
    // no key that fits and drops the connection.
    o.UserName = o.Password = "bench";
    o.Multiplexing = "MULTIPLEXING_OFF";
    auto r = adapter::outbound::NewMieru(o);
    if (!r) return std::fprintf(stderr, "%s\n", r.error().Message().c_str()), 1;
    out = *r;
  } else {
    adapter::outbound::Socks5Option o;
    o.Name = "s5";
    o.Server = "127.0.0.1";
    o.Port = std::atoi(argv[2]);
    auto r = adapter::outbound::NewSocks5(o);
    if (!r) return std::fprintf(stderr, "%s\n", r.error().Message().c_str()), 1;
    out = *r;
  }
  // Loopback clients only reach this port, so every source may connect.
  adapter::inbound::SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0")});
  // The listener gets a plain pointer, so the tunnel is declared first and outlives it.
  OneOutbound tunnel(out);
  auto l = listener::mixed::New("127.0.0.1:0", &tunnel, {});
  if (!l) return std::fprintf(stderr, "%s\n", l.error().Message().c_str()), 1;
  // The listener is asked for its address because port 0 in the request says nothing about the
  // real one.
  std::printf("%s\n", (*l)->Address().c_str());
  std::fflush(stdout);
  // pause returns after a handled signal, so the loop is what keeps the process alive.
  for (;;) pause();
}
