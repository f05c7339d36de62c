/*
 * Builds the client's hook for opening a port-hopping connection. NewHopConn turns the port list
 * into text once and returns a closure; each call of that closure makes a new HopDialer and starts
 * OpenHopConn, which hands text and dialer to the hopping connection. That connection then gets
 * its sockets from the dialer, which carries the caller's listen function and remembers whether
 * the first socket was already asked for.
 */
#include "engine/transport/hysteria2/hop.h"

#include "engine/transport/hysteria/udp/hop_conn.h"

namespace veyra::transport::hysteria2 {

namespace hyudp = hysteria::udp;

namespace {

// The first socket under the connecting dial's context, later ones under a background one.
class HopDialer final : public hyudp::PacketDialer {
 public:
  HopDialer(context::Context ctx, netip::AddrPort server, decltype(ClientConfig::ListenPacket) l)
      : ctx_(std::move(ctx)), server_(server), listen_(std::move(l)) {}
  veyra::context::Context Context() override { return veyra::context::Context::Background(); }
  Task<Result<constant::PacketConnPtr>> ListenPacket(netip::AddrPort remote) override {
    context::Context ctx = first_ ? ctx_ : context::Context::Background();
    // Cleared before the await, so a first attempt that fails still uses up the connecting dial's
    // context.
    first_ = false;
    co_return co_await listen_(ctx, remote);
  }
  Task<Result<netip::AddrPort>> RemoteAddr(std::string) override { co_return server_; }

 private:
  context::Context ctx_;
  netip::AddrPort server_;
  decltype(ClientConfig::ListenPacket) listen_;
  bool first_ = true;  // the hopping connection opens one socket at a time
};

}  // namespace

std::string PortsText(const std::vector<std::uint16_t>& ports) {
  std::string out;
  for (std::size_t i = 0; i < ports.size();) {
    // The sum below is done in int, so after 65535 the value looked for is 65536 and a following 0
    // cannot join the run. A repeated port ends a run too.
    std::size_t j = i;
    while (j + 1 < ports.size() && ports[j + 1] == ports[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(ports[i]);
    if (j > i) out += '-' + std::to_string(ports[j]);
    i = j + 1;
  }
  return out;
}

namespace {

Task<Result<constant::PacketConnPtr>> OpenHopConn(std::string ports,
                                                  std::chrono::nanoseconds interval,
                                                  std::shared_ptr<HopDialer> dialer,
                                                  netip::AddrPort server) {
  // The text and the dialer arrive by value, so the coroutine owns them and does not depend on the
  // closure that started it.
  auto c = co_await hyudp::ObfsUDPHopClientPacketConn::New(server.String(), std::move(ports),
                                                           interval, nullptr, std::move(dialer));
  if (!c) co_return Unexpected(c.error());
  co_return constant::PacketConnPtr(std::move(*c));
}

}  // namespace

HopConnFunc NewHopConn(std::vector<std::uint16_t> ports, std::chrono::nanoseconds interval,
                       decltype(ClientConfig::ListenPacket) listen) {
  return [text = PortsText(ports), interval, listen = std::move(listen)](
             const context::Context& ctx, netip::AddrPort server) {
    // A dialer for each connect gives every connection its own context and first-socket flag.
    return OpenHopConn(text, interval, std::make_shared<HopDialer>(ctx, server, listen), server);
  };
}

}  // namespace veyra::transport::hysteria2
