// A mixed port on 127.0.0.1 whose connections all go through one "ssh" outbound:
//   veyra_bench_ssh_engine SERVER_PORT USER PRIVATE_KEY_FILE
// Prints the mixed port on its first line, then serves until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/outbound/ssh.h"
#include "engine/common/net/relay.h"
#include "engine/common/runtime/runtime.h"
#include "engine/listener/mixed/mixed.h"

namespace {

using namespace veyra;

// Builds one outbound from the command line, wraps it in a tunnel and gives that tunnel to a local
// listener. Each TCP connection handed to the tunnel gets its own coroutine, which dials through
// the shared outbound and relays until done.
class SshTunnel : public constant::Tunnel {
 public:
  explicit SshTunnel(std::shared_ptr<adapter::outbound::Ssh> s) : ssh_(std::move(s)) {}
  void HandleTCPConn(constant::StreamPtr c, constant::MetadataPtr m) override {
    // Taken before the Spawn call because c is moved into one of its arguments.
    auto ex = c->GetExecutor();
    runtime::Spawn(ex, Serve(ssh_, std::move(c), std::move(m)), "ssh relay");
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTable& GetNatTable() override { std::abort(); }

 private:
  // Static, with its arguments held by value: the coroutine frame shares ownership of the outbound
  // and does not depend on the tunnel object.
  static constant::Task<void> Serve(std::shared_ptr<adapter::outbound::Ssh> s,
                                    constant::StreamPtr c, constant::MetadataPtr m) {
    auto out = co_await s->DialContext(context::Context::Background(), m, {});
    // A failed dial closes this client alone; the others go on.
    if (!out) {
      std::fprintf(stderr, "dial: %s\n", out.error().Message().c_str());
      co_return c->Close();
    }
    co_await net::Relay(*c, **out);
  }
  std::shared_ptr<adapter::outbound::Ssh> ssh_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SERVER_PORT USER PRIVATE_KEY_FILE\n", argv[0]);
    return 2;
  }
  std::ifstream f(argv[3]);
  std::stringstream key;
  key << f.rdbuf();
  adapter::outbound::SshOption o;
  o.Name = "ssh";
  o.Server = "127.0.0.1";
  o.Port = std::atoi(argv[1]);
  o.UserName = argv[2];
  o.PrivateKey = key.str();
  auto s = adapter::outbound::NewSsh(o);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    return 1;
  }
  // Loopback clients only reach this port, so every source may connect.
  adapter::inbound::SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0")});
  SshTunnel tunnel(*s);
  // Port 0 lets the system choose a free port, which is why the address is printed below.
  auto l = listener::mixed::New("127.0.0.1:0", &tunnel, {});
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*l)->Address().c_str());
  // Stdout to a pipe is block-buffered, and this process does not exit by itself, so a reader
  // would otherwise wait for the line.
  std::fflush(stdout);
  // pause returns after a handled signal, hence the loop; returning would destroy the listener and
  // tunnel.
  for (;;) pause();
}
