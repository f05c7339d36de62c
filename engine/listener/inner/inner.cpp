/*
 * Hands the engine's own TCP connections to the routing core without a socket. The core sits in
 * one process-wide atomic pointer that New sets and HandleTcp loads on each call. A call builds a
 * pipe, describes the destination in metadata, gives one end to the core and returns the other.
 * New has to run first, since a null pointer makes HandleTcp fail.
 */
#include "engine/listener/inner/inner.h"

#include <atomic>
#include <charconv>

#include "engine/common/net/pipe.h"
#include "engine/common/netip/netip.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/http/http.h"

namespace veyra::listener::inner {

namespace {
std::atomic<constant::Tunnel*> installed{nullptr};
}  // namespace

void New(constant::Tunnel* tunnel) {
  installed.store(tunnel);
  // The engine's own downloads come in here from below.
  component::http::SetInnerDialer(HandleTcp);
}

Result<constant::StreamPtr> HandleTcp(const std::string& address, const std::string& proxy) {
  auto* tunnel = installed.load();
  if (!tunnel) return Unexpected(Error::New("tcp uninitialized"));
  auto [mine, theirs] = net::Pipe(runtime::Runtime::Default().NewStrand());
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::INNER;
  m->DNSMode = constant::DNSMode::Normal;
  m->Process = "ravlin";
  if (!proxy.empty()) m->SpecialProxy = proxy;
  // An address that does not split still goes to the core, with no destination set. A port such as
  // 70000 exceeds 65535 and leaves DstPort unset.
  if (auto hp = netip::SplitHostPort(address)) {
    const auto& [host, port] = *hp;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec == std::errc() && p == port.data() + port.size() && v <= 65535)
      m->DstPort = static_cast<std::uint16_t>(v);
    if (auto ip = netip::Addr::Parse(host))
      m->DstIP = *ip;
    else
      m->Host = host;
  }
  tunnel->HandleTCPConn(std::move(theirs), std::move(m));
  return constant::StreamPtr(std::move(mine));
}

}  // namespace veyra::listener::inner
